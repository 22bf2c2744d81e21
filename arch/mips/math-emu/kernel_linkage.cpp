// The emulated FP context of a thread: its set-up at the first FP
// instruction of a program, and its copies into and out of signal frames.
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <asm/fpu_emulator.h>
#include <asm/sigcontext.h>
#include <asm/uaccess.h>

static_assert(offsetof(sigcontext, sc_fpregs) == 272);
static_assert(offsetof(sigcontext, sc_fpc_csr) == 532);

// Each half is a signalling NaN as a single and the whole a signalling NaN
// as a double, so reading a register never written raises invalid.
static constexpr u64 fpr_fill = 0x7FF800007FF80000ull;

static bool banner_pending = true;

extern "C" void fpu_emulator_init_fpu(void)
{
    if (banner_pending) {
        banner_pending = false;
        printk("Zentrix/MIPS FPU Emulator v1.5\n");
    }
    fpu_context* ctx = &current->thread.fpu;
    ctx->fcr31 = 0;
    for (u64& r : ctx->fpr)
        r = fpr_fill;
}

extern "C" int fpu_emulator_save_context(sigcontext* sc)
{
    const fpu_context* ctx = &current->thread.fpu;
    int err = 0;
    for (int i = 0; i < 32; i++) {
        u32* slot = (u32*)&sc->sc_fpregs[i];
        err |= __put_user((u32)ctx->fpr[i], slot);
        err |= __put_user((u32)(ctx->fpr[i] >> 32), slot + 1);
    }
    err |= __put_user(ctx->fcr31, &sc->sc_fpc_csr);
    return err;
}

extern "C" int fpu_emulator_restore_context(sigcontext* sc)
{
    fpu_context* ctx = &current->thread.fpu;
    int err = 0;
    for (int i = 0; i < 32; i++) {
        const u32* slot = (const u32*)&sc->sc_fpregs[i];
        u32 lo, hi;
        int e = __get_user(lo, slot);
        e |= __get_user(hi, slot + 1);
        ctx->fpr[i] = e ? 0 : ((u64)hi << 32) | lo;
        err |= e;
    }
    u32 csr;
    int e = __get_user(csr, &sc->sc_fpc_csr);
    if (!e)
        ctx->fcr31 = csr;
    return err | e;
}
