// Completing a branch whose delay slot faulted.
#pragma once

#include <asm/ptrace.h>
#include <asm/mipsregs.h>

extern "C" {
int __compute_return_epc(pt_regs* regs);
int __compute_return_epc_for_insn(pt_regs* regs, unsigned int insn);
}

static inline bool delay_slot(const pt_regs* regs) { return regs->cp0_cause & CAUSEF_BD; }

static inline unsigned long exception_epc(const pt_regs* regs)
{
    return delay_slot(regs) ? regs->cp0_epc + 4 : regs->cp0_epc;
}

// Moves EPC past the instruction just completed; negative when the branch
// could not be evaluated (its signal has then been sent).
static inline int compute_return_epc(pt_regs* regs)
{
    if (!delay_slot(regs)) {
        regs->cp0_epc += 4;
        return 0;
    }
    return __compute_return_epc(regs);
}
