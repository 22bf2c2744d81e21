// Core dumps: the configuration the sysctl files expose, the dump itself
// as the signal code reaches it, and the write helpers of the formats'
// core writers.
#pragma once

#include <drelm/completion.h>
#include <drelm/types.h>

#define CORENAME_MAX_SIZE 128

extern "C" {
struct file;
struct siginfo;
struct pt_regs;
struct task_struct;

// One dump in progress, on the dumping task's stack.
struct coredump_params {
    siginfo* cp_siginfo;
    pt_regs* cp_regs;
    file* cp_file;
    unsigned long cp_limit;
    unsigned long cp_mm_flags;
};

// A task that stopped in its exit path for a dump of its address space.
struct core_thread {
    task_struct* task;
    core_thread* next;
};

// Set on the address space while a dump of it runs.
struct core_state {
    atomic_t nr_threads;
    core_thread dumper;
    completion startup;
};

extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

void do_coredump(siginfo* info);
int zap_process(task_struct* start, int exit_code);
int dump_write(file* f, const void* addr, int nr);
int dump_seek(file* f, loff_t off);
int elf_core_dump(coredump_params* cprm);
}
