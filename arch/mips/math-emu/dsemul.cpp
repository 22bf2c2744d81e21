// Delay slots of taken FP branches that hold an ordinary instruction: the
// instruction runs natively from a small trampoline on the user stack,
// followed by a break that brings the thread back to the branch target.
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <asm/cacheflush.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>

// Marks a trampoline as the emulator's own; user code is unlikely to place
// this word right behind a break of its own.
static constexpr u32 dsemul_cookie = 0xd5e1c0de;

extern "C" int mips_dsemul(pt_regs* regs, u32 ir, unsigned long cpc)
{
    if (ir == 0) {
        // A nop needs no trampoline.
        regs->cp0_epc = cpc;
        regs->cp0_cause &= ~CAUSEF_BD;
        return 0;
    }

    // Wholly below the stack pointer, on an 8-byte boundary.
    dsemul_frame* fr = (dsemul_frame*)((regs->regs[29] - sizeof(dsemul_frame)) & ~7ul);
    if (!access_ok(VERIFY_WRITE, fr, sizeof(*fr)))
        return SIGBUS;

    int err = __put_user(ir, &fr->emul);
    err |= __put_user((u32)BREAK_MATH, &fr->badinst);
    err |= __put_user(dsemul_cookie, &fr->cookie);
    err |= __put_user((u32)cpc, &fr->epc);
    if (err)
        return SIGBUS;

    regs->cp0_epc = (unsigned long)&fr->emul;
    flush_cache_sigtramp((unsigned long)&fr->badinst);
    // Cause.BD stays set; the emulator turns this into a plain return.
    return SIGILL;
}

extern "C" int do_dsemulret(pt_regs* xcp)
{
    // EPC is the break that trapped, the second word of the frame.
    dsemul_frame* fr = (dsemul_frame*)(xcp->cp0_epc - sizeof(u32));
    if (!access_ok(VERIFY_READ, fr, sizeof(*fr)))
        return 0;

    u32 insn, cookie;
    int err = __get_user(insn, &fr->badinst);
    err |= __get_user(cookie, &fr->cookie);
    if (err || insn != BREAK_MATH || cookie != dsemul_cookie)
        return 0;

    u32 epc;
    if (__get_user(epc, &fr->epc)) {
        force_sig(SIGBUS, current);
        return 0;
    }
    xcp->cp0_epc = epc;
    return 1;
}
