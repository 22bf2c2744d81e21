// Stack unwinding for backtraces and wait channels.
#pragma once

#include <asm/ptrace.h>

extern "C" {
struct task_struct;
unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc, unsigned long* ra);
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp, unsigned long pc,
                                      unsigned long* ra);
}

// Fills the registers a backtrace of the running code starts from: its
// program counter, stack pointer and return address.
static __attribute__((always_inline)) inline void prepare_frametrace(pt_regs* regs)
{
    __asm__ __volatile__(
        ".set push\n\t"
        ".set noat\n\t"
        "1: la $1, 1b\n\t"
        "sw $1, %0\n\t"
        "sw $29, %1\n\t"
        "sw $31, %2\n\t"
        ".set pop\n\t"
        : "=m"(regs->cp0_epc), "=m"(regs->regs[29]), "=m"(regs->regs[31])
        :
        : "memory");
}
