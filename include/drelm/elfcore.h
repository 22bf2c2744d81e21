#pragma once
// Core files: the process records of their notes, and the hooks through
// which an architecture adds segments of its own to a dump (this one adds
// none).

#include <drelm/types.h>
#include <asm/elfcore.h>

// The records as the processor's core file conventions lay them out
// (process dumps and /proc/kcore).
struct core_timeval {
    s32 tv_sec;
    s32 tv_usec;
};

struct elf_siginfo {
    s32 si_signo;
    s32 si_code;
    s32 si_errno;
};

struct elf_prstatus {
    elf_siginfo pr_info;
    s16 pr_cursig;
    u32 pr_sigpend;
    u32 pr_sighold;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    core_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
    u32 pr_reg[ELF_NGREG];
    s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256 && offsetof(elf_prstatus, pr_cursig) == 12 &&
              offsetof(elf_prstatus, pr_sigpend) == 16 && offsetof(elf_prstatus, pr_pid) == 24 &&
              offsetof(elf_prstatus, pr_utime) == 40 && offsetof(elf_prstatus, pr_cstime) == 64 &&
              offsetof(elf_prstatus, pr_reg) == 72 && offsetof(elf_prstatus, pr_fpvalid) == 252);

struct elf_prpsinfo {
    char pr_state;
    char pr_sname;
    char pr_zomb;
    char pr_nice;
    u32 pr_flag;
    u32 pr_uid, pr_gid;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128 && offsetof(elf_prpsinfo, pr_flag) == 4 &&
              offsetof(elf_prpsinfo, pr_pid) == 16 && offsetof(elf_prpsinfo, pr_fname) == 32 &&
              offsetof(elf_prpsinfo, pr_psargs) == 48);

struct file;

extern "C" {
int elf_core_extra_phdrs(void);
int elf_core_write_extra_phdrs(file* file, loff_t offset);
int elf_core_write_extra_data(file* file);
size_t elf_core_extra_data_size(void);
}
