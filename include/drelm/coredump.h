// Core dumps: the configuration the sysctl files expose, the dump itself
// as the signal code reaches it, and the write helpers of the formats'
// core writers.
#pragma once

#include <drelm/types.h>

#define CORENAME_MAX_SIZE 128

extern "C" {
struct file;
struct siginfo;
struct pt_regs;

// One dump in progress, on the dumping task's stack.
struct coredump_params {
    siginfo* cp_siginfo;
    pt_regs* cp_regs;
    file* cp_file;
    unsigned long cp_limit;
    unsigned long cp_mm_flags;
};

extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

void do_coredump(siginfo* info);
}
