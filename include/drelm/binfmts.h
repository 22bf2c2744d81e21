// Program loading: the state of one load and the registry of executable
// formats.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

#define BINPRM_BUF_SIZE 128
#define MAX_ARG_STRLEN (4096 * 32)
#define MAX_ARG_STRINGS 0x7FFFFFFF
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1

// bp_unsafe bits.
#define LSM_UNSAFE_SHARE 0x1
#define LSM_UNSAFE_PTRACE 0x2
#define LSM_UNSAFE_PTRACE_CAP 0x4
#define LSM_UNSAFE_NO_NEW_PRIVS 0x8

// Dumpable modes.
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE 0
#define MMF_DUMP_SECURELY 1
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1 << MMF_DUMPABLE_BITS) - 1)

// Temporary stack area of a new address space.
#define EXEC_STACK_TOP 0x7fff8000UL
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

extern "C" {
struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct module;
struct coredump_params;
struct task_struct;

struct binprm {
    char bp_buf[BINPRM_BUF_SIZE];
    vm_area_struct* bp_vma;
    unsigned long bp_vma_pages;
    mm_struct* bp_mm;
    unsigned long bp_p;
    unsigned int bp_cred_prepared : 1;
    unsigned int bp_cap_effective : 1;
    unsigned int bp_recursion_depth;
    file* bp_file;
    cred* bp_cred;
    int bp_unsafe;
    unsigned int bp_per_clear;
    int bp_argc, bp_envc;
    const char* bp_filename;
    const char* bp_interp;
    unsigned bp_interp_flags;
    unsigned bp_interp_data;
    unsigned long bp_loader, bp_exec;
    char bp_tcomm[16];
};

struct binfmt {
    list_head fmt_list;
    module* fmt_module;
    int (*load_binary)(binprm* bprm);
    int (*load_shlib)(file* f);
    int (*core_dump)(coredump_params* cprm);
    unsigned long min_coredump;
};

extern int suid_dumpable;

void __register_binfmt(binfmt* fmt, int insert);
void unregister_binfmt(binfmt* fmt);
int prepare_binprm(binprm* bprm);
int search_binary_handler(binprm* bprm);
int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm);
int remove_arg_zero(binprm* bprm);
int bprm_change_interp(const char* interp, binprm* bprm);
int flush_old_exec(binprm* bprm);
void setup_new_exec(binprm* bprm);
int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(binprm* bprm);
void would_dump(binprm* bprm, file* f);
void set_binfmt(binfmt* new_fmt);
void set_dumpable(mm_struct* mm, int value);
int get_dumpable(mm_struct* mm);
int __get_dumpable(unsigned long mm_flags);
void set_task_comm(task_struct* tsk, const char* from);
char* get_task_comm(char* to, task_struct* tsk);
int do_execve(const char* filename, const char* const* argv, const char* const* envp);
long sys_execve(const char* filename, const char* const* argv, const char* const* envp);
long sys_uselib(const char* library);
// Maps the architecture's extra pages (the signal trampoline) into a new
// program.
int arch_setup_additional_pages(binprm* bprm, int uses_interp);
}

static inline void register_binfmt(binfmt* fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(binfmt* fmt) { __register_binfmt(fmt, 1); }
