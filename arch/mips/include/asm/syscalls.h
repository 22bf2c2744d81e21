// The architecture's own system calls and the entry code's calls into C
// (scall32-o32.S, entry.S).
#pragma once

#include <drelm/types.h>

extern "C" {
struct pt_regs;
struct sigset_t;
struct user_sigaction;

long sysm_pipe(void);
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_set_thread_area(unsigned long addr);
long mips_sysmips(long cmd, long arg1, long arg2, pt_regs* regs);
long sys_cachectl(char* addr, int nbytes, int op);
long sys_sigaction(int sig, const user_sigaction* act, user_sigaction* oact);
long sys_sigsuspend(sigset_t* uset);
// The bodies of sigreturn and rt_sigreturn, entered with the caller's frame
// (signal.cpp's entry stubs).
void sys_sigreturn_frame(pt_regs* regs);
void sys_rt_sigreturn_frame(pt_regs* regs);

// A system call whose arguments on the user stack cannot be read.
__attribute__((noreturn)) void bad_stack(void);
// Signal delivery and other work on the way back to user mode.
void do_notify_resume(pt_regs* regs, void* unused, u32 thread_info_flags);
// Leaves a system call through the given frame (a sigreturn's).
__attribute__((noreturn)) void mips_syscall_exit_frame(pt_regs* regs);
}
