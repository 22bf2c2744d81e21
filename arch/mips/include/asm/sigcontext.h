// The register image and frames a signal handler sees on its stack (o32).
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

extern "C" {
struct sigcontext {
    u32 sc_spare0;
    u32 sc_spare1;
    u64 sc_pc;
    u64 sc_regs[32];
    u64 sc_fpregs[32];
    u32 sc_acx;
    u32 sc_fpc_csr;
    u32 sc_fpc_eir;
    u32 sc_used_math;
    u32 sc_dsp;
    u32 sc_pad;
    u64 sc_mdhi;
    u64 sc_mdlo;
    u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};

// The 128-bit signal mask as stored in frames.
struct user_sigmask {
    u32 sig[4];
};

struct user_stack {
    u32 ss_sp;
    u32 ss_size;
    s32 ss_flags;
};

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    user_stack uc_stack;
    u32 uc_pad;
    sigcontext uc_mcontext;
    user_sigmask uc_sigmask;
};

struct sigframe {
    u32 sf_ass[4];
    u32 sf_pad[2];
    sigcontext sf_sc;
    user_sigmask sf_mask;
};

struct rt_sigframe {
    u32 rs_ass[4];
    u32 rs_pad[2];
    u8 rs_info[128];
    ucontext rs_uc;
};
}

static_assert(sizeof(sigcontext) == 592);
static_assert(offsetof(sigcontext, sc_pc) == 0x8 && offsetof(sigcontext, sc_regs) == 0x10);
static_assert(offsetof(sigcontext, sc_fpregs) == 0x110 && offsetof(sigcontext, sc_fpc_csr) == 0x214);
static_assert(offsetof(sigcontext, sc_used_math) == 0x21c && offsetof(sigcontext, sc_dsp) == 0x220);
static_assert(offsetof(sigcontext, sc_mdhi) == 0x228 && offsetof(sigcontext, sc_hi1) == 0x238);
static_assert(sizeof(ucontext) == 632 && offsetof(ucontext, uc_mcontext) == 0x18);
static_assert(offsetof(ucontext, uc_sigmask) == 0x268);
static_assert(sizeof(sigframe) == 632 && offsetof(sigframe, sf_sc) == 0x18 && offsetof(sigframe, sf_mask) == 0x268);
static_assert(sizeof(rt_sigframe) == 784 && offsetof(rt_sigframe, rs_info) == 0x18);
static_assert(offsetof(rt_sigframe, rs_uc) == 0x98);

// The signal ABI of a process: frame builders, trampoline offsets and the
// call that restarts through the restart block.
struct sig_action;
struct siginfo;
struct sigset_t;
struct pt_regs;
extern "C" {
struct mips_abi {
    int (*setup_frame)(void* sig_return, sig_action* ka, pt_regs* regs, int signr, sigset_t* set);
    unsigned long signal_return_offset;
    int (*setup_rt_frame)(void* sig_return, sig_action* ka, pt_regs* regs, int signr, sigset_t* set,
                          siginfo* info);
    unsigned long rt_signal_return_offset;
    unsigned long restart;
};
extern const mips_abi mips_abi;
}
