// The register frame every exception, interrupt and system call saves on the
// kernel stack.
#pragma once

#ifndef __ASSEMBLER__
#include <drelm/types.h>

extern "C" {
struct pt_regs {
    unsigned long arg_save[6];
    unsigned long regs[32];
    unsigned long cp0_status;
    unsigned long hi;
    unsigned long lo;
    unsigned long cp0_badvaddr;
    unsigned long cp0_cause;
    unsigned long cp0_epc;
};
}
static_assert(sizeof(pt_regs) == 176);

#define user_mode(regs) (((regs)->cp0_status & 0x18) == 0x10)
// The user registers a task saved at its last kernel entry, at the top of
// its kernel stack (8 KB) below 32 bytes of argument space.
static inline pt_regs* stack_user_regs(void* kstack)
{
    return (pt_regs*)((unsigned long)kstack + 8192 - 32 - sizeof(pt_regs));
}
#define task_pt_regs(task) stack_user_regs((task)->kstack)
#define instruction_pointer(regs) ((regs)->cp0_epc)
#endif

#define PT_R0 24
#define PT_R(n) (24 + 4 * (n))
#define PT_STATUS 152
#define PT_HI 156
#define PT_LO 160
#define PT_BVADDR 164
#define PT_CAUSE 168
#define PT_EPC 172
#define PT_SIZE 176

#ifndef __ASSEMBLER__
static_assert(offsetof(pt_regs, regs) == PT_R0);
static_assert(offsetof(pt_regs, cp0_status) == PT_STATUS);
static_assert(offsetof(pt_regs, hi) == PT_HI && offsetof(pt_regs, lo) == PT_LO);
static_assert(offsetof(pt_regs, cp0_badvaddr) == PT_BVADDR);
static_assert(offsetof(pt_regs, cp0_cause) == PT_CAUSE && offsetof(pt_regs, cp0_epc) == PT_EPC);
#endif
