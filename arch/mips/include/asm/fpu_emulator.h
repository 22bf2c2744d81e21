// The floating-point emulator: coprocessor-1 instructions carried out in
// software on a thread's emulated FP context, the delay-slot trampoline,
// and the context's set-up and signal-frame copies.
#pragma once

#include <drelm/types.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

struct sigcontext;

// A thread's emulated FP registers and FCSR.
typedef mips_fpu_struct fpu_context;

// Four words written just below the user stack pointer when a taken FP
// branch has an ordinary instruction in its delay slot.
struct dsemul_frame {
    u32 emul;    // the delay-slot instruction
    u32 badinst; // the break that returns to the emulator
    u32 cookie;  // marks the frame as ours
    u32 epc;     // where the branch continues
};
static_assert(sizeof(dsemul_frame) == 16);

// BREAK with code 514 in the upper half of its code field.
#define BREAK_MATH 0x0202000d

extern "C" {
int fpu_emulator_cop1Handler(pt_regs* xcp, fpu_context* ctx, int has_fpu, void** fault_addr);
int mips_dsemul(pt_regs* regs, u32 ir, unsigned long cpc);
int do_dsemulret(pt_regs* xcp);
void fpu_emulator_init_fpu(void);
int fpu_emulator_save_context(sigcontext* sc);
int fpu_emulator_restore_context(sigcontext* sc);
}
