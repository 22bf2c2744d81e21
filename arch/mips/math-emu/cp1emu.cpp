// The coprocessor-1 instruction emulator.  The core has no FPU, so every FP
// instruction of a user program traps here; the emulator carries it out on
// the thread's emulated context and keeps going while FP instructions
// follow, so that a run of FP code costs one trap.
#include "ieee754int.h"

#include <drelm/sched.h>
#include <drelm/signal.h>
#include <asm/branch.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>

extern "C" {
static ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t);
static ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t);
static ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t);
static ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t);
static ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t);
static ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t);
static ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t);
static ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t);
static ieee754sp fpemu_sp_recip(ieee754sp x);
static ieee754sp fpemu_sp_rsqrt(ieee754sp x);
static ieee754dp fpemu_dp_recip(ieee754dp x);
static ieee754dp fpemu_dp_rsqrt(ieee754dp x);
}

namespace {

// Instruction fields.
inline u32 op_of(u32 ir) { return ir >> 26; }
inline unsigned rs_of(u32 ir) { return (ir >> 21) & 31; }  // also fmt and fr
inline unsigned rt_of(u32 ir) { return (ir >> 16) & 31; }  // also ft
inline unsigned rd_of(u32 ir) { return (ir >> 11) & 31; }  // also fs
inline unsigned fd_of(u32 ir) { return (ir >> 6) & 31; }
inline unsigned func_of(u32 ir) { return ir & 63; }
inline s32 simm_of(u32 ir) { return (s16)(ir & 0xffff); }

enum : u32 {
    spec_op = 0,
    bcond_op = 1,
    j_op = 2,
    bgtz_op = 7,
    cop0_op = 16,
    cop1_op = 17,
    cop3_op = 19,
    cop1x_op = 19,
    beql_op = 20,
    bgtzl_op = 23,
    jalx_op = 29,
    lwc1_op = 49,
    ldc1_op = 53,
    swc1_op = 57,
    sdc1_op = 61,
};

enum : unsigned {
    mfc_op = 0,
    cfc_op = 2,
    mtc_op = 4,
    ctc_op = 6,
    bc_op = 8,
    s_fmt = 16,
    d_fmt = 17,
    w_fmt = 20,
};

// Rounding modes: MIPS encoding to the library's and back (modes 2 and 3
// swap).
constexpr u8 ieee_rm[4] = {IEEE754_RN, IEEE754_RZ, IEEE754_RU, IEEE754_RD};
constexpr u8 mips_rm[4] = {0, 1, 3, 2};
static_assert(ieee_rm[2] == 3 && ieee_rm[3] == 2);

// The FCSR bit of each condition code.
constexpr u32 fpucondbit[8] = {0x00800000, 0x02000000, 0x04000000, 0x08000000,
                               0x10000000, 0x20000000, 0x40000000, 0x80000000};

// Compare masks of conditions F, UN, EQ, UEQ, OLT, ULT, OLE, ULE.
constexpr u8 cmptab[8] = {
    0,
    IEEE754_CUN,
    IEEE754_CEQ,
    IEEE754_CEQ | IEEE754_CUN,
    IEEE754_CLT,
    IEEE754_CLT | IEEE754_CUN,
    IEEE754_CLT | IEEE754_CEQ,
    IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN,
};

constexpr u32 csr_keep_all_but_cause = 0xFFFC0FFF;
constexpr u32 csr_ctc1_mask = 0xFFE3FFFC;

inline void set_rm(fpu_context* ctx, u32 rm) { ctx->fcr31 = (ctx->fcr31 & ~3u) | rm; }

// Word register n is word (n & 1) of 64-bit slot (n & ~1); doubles use the
// slot, so an odd number names the even slot below it.
inline u32 get_w(const fpu_context* ctx, unsigned n)
{
    u64 v = ctx->fpr[n & ~1u];
    return (n & 1) ? (u32)(v >> 32) : (u32)v;
}

inline void set_w(fpu_context* ctx, unsigned n, u32 w)
{
    u64& v = ctx->fpr[n & ~1u];
    if (n & 1)
        v = (v & 0xffffffffull) | ((u64)w << 32);
    else
        v = (v & ~0xffffffffull) | w;
}

inline u64 get_d(const fpu_context* ctx, unsigned n) { return ctx->fpr[n & ~1u]; }
inline void set_d(fpu_context* ctx, unsigned n, u64 v) { ctx->fpr[n & ~1u] = v; }

// User memory: an address outside the user range is a bus error, a fault
// on the access a segmentation fault; both report the address.
int read_w(unsigned long addr, u32* w, void** fault_addr)
{
    if (!access_ok(VERIFY_READ, addr, 4)) {
        *fault_addr = (void*)addr;
        return SIGBUS;
    }
    if (__get_user(*w, (u32*)addr)) {
        *fault_addr = (void*)addr;
        return SIGSEGV;
    }
    return 0;
}

int write_w(unsigned long addr, u32 w, void** fault_addr)
{
    if (!access_ok(VERIFY_WRITE, addr, 4)) {
        *fault_addr = (void*)addr;
        return SIGBUS;
    }
    if (__put_user(w, (u32*)addr)) {
        *fault_addr = (void*)addr;
        return SIGSEGV;
    }
    return 0;
}

int read_d(unsigned long addr, u64* d, void** fault_addr)
{
    if (!access_ok(VERIFY_READ, addr, 8)) {
        *fault_addr = (void*)addr;
        return SIGBUS;
    }
    u32 lo, hi;
    if (__get_user(lo, (u32*)addr) || __get_user(hi, (u32*)(addr + 4))) {
        *fault_addr = (void*)addr;
        return SIGSEGV;
    }
    *d = ((u64)hi << 32) | lo;
    return 0;
}

int write_d(unsigned long addr, u64 d, void** fault_addr)
{
    if (!access_ok(VERIFY_WRITE, addr, 8)) {
        *fault_addr = (void*)addr;
        return SIGBUS;
    }
    if (__put_user((u32)d, (u32*)addr) || __put_user((u32)(d >> 32), (u32*)(addr + 4))) {
        *fault_addr = (void*)addr;
        return SIGSEGV;
    }
    return 0;
}

bool is_branch(u32 ir)
{
    switch (op_of(ir)) {
    case spec_op:
        return func_of(ir) == 8 || func_of(ir) == 9;  // JR, JALR
    case bcond_op: {
        unsigned rt = rt_of(ir);
        return rt <= 3 || (rt >= 16 && rt <= 19);
    }
    case jalx_op:
        return true;
    default:
        break;
    }
    u32 op = op_of(ir);
    if ((op >= j_op && op <= bgtz_op) || (op >= beql_op && op <= bgtzl_op))
        return true;
    if (op >= cop0_op && op <= cop3_op)
        return rs_of(ir) == bc_op;
    return false;
}

// Folds the cause bits the library left into cause and flags, clears the
// unimplemented cause, and tells whether an enabled exception traps.
int update_csr(fpu_context* ctx)
{
    u32 cause = (ctx->fcr31 >> FPU_CSR_CAUSE_SHIFT) & 0x1f;
    ctx->fcr31 = (ctx->fcr31 & csr_keep_all_but_cause) | (cause << FPU_CSR_CAUSE_SHIFT) |
                 (cause << FPU_CSR_FLAG_SHIFT);
    if ((ctx->fcr31 >> 5) & ctx->fcr31 & 0xF80)
        return SIGFPE;
    return 0;
}

// The two computational formats, S on word registers and D on slots.
struct s_ops {
    using F = ieee754_sp_fmt;
    using V = ieee754sp;
    static constexpr bool is_single = true;
    static V get(const fpu_context* c, unsigned n) { return get_w(c, n); }
    static void set(fpu_context* c, unsigned n, V v) { set_w(c, n, v); }
    static constexpr V (*binop[4])(V, V) = {ieee754sp_add, ieee754sp_sub, ieee754sp_mul,
                                            ieee754sp_div};
    static V sqrt(V x) { return ieee754sp_sqrt(x); }
    static V abs(V x) { return ieee754sp_abs(x); }
    static V neg(V x) { return ieee754sp_neg(x); }
    static V recip(V x) { return fpemu_sp_recip(x); }
    static V rsqrt(V x) { return fpemu_sp_rsqrt(x); }
    static int tint(V x) { return ieee754sp_tint(x); }
    static int cmp(V x, V y, int c, int sig) { return ieee754sp_cmp(x, y, c, sig); }
};

struct d_ops {
    using F = ieee754_dp_fmt;
    using V = ieee754dp;
    static constexpr bool is_single = false;
    static V get(const fpu_context* c, unsigned n) { return get_d(c, n); }
    static void set(fpu_context* c, unsigned n, V v) { set_d(c, n, v); }
    static constexpr V (*binop[4])(V, V) = {ieee754dp_add, ieee754dp_sub, ieee754dp_mul,
                                            ieee754dp_div};
    static V sqrt(V x) { return ieee754dp_sqrt(x); }
    static V abs(V x) { return ieee754dp_abs(x); }
    static V neg(V x) { return ieee754dp_neg(x); }
    static V recip(V x) { return fpemu_dp_recip(x); }
    static V rsqrt(V x) { return fpemu_dp_rsqrt(x); }
    static int tint(V x) { return ieee754dp_tint(x); }
    static int cmp(V x, V y, int c, int sig) { return ieee754dp_cmp(x, y, c, sig); }
};

enum class result_kind { fmt, word, single, dbl, cond };

template <typename R>
int fpu_emu_fmt(pt_regs* xcp, fpu_context* ctx, u32 ir)
{
    using V = typename R::V;
    const unsigned fn = func_of(ir), fs = rd_of(ir), ft = rt_of(ir), fd = fd_of(ir);
    result_kind kind = result_kind::fmt;
    V rv = 0;
    u32 rw = 0;
    ieee754sp rs = 0;
    ieee754dp rdbl = 0;
    int rcond = 0;

    switch (fn) {
    case 0:
    case 1:
    case 2:
    case 3:
        rv = R::binop[fn](R::get(ctx, fs), R::get(ctx, ft));
        break;
    case 4:
        rv = R::sqrt(R::get(ctx, fs));
        break;
    case 5:
        rv = R::abs(R::get(ctx, fs));
        break;
    case 6:  // MOV: no library call, the previous cause stays
        rv = R::get(ctx, fs);
        break;
    case 7:
        rv = R::neg(R::get(ctx, fs));
        break;
    case 12:
    case 13:
    case 14:
    case 15: {  // ROUND, TRUNC, CEIL, FLOOR to a word, each in its own mode
        u32 oldrm = ctx->fcr31 & 3;
        set_rm(ctx, ieee_rm[fn & 3]);
        rw = R::tint(R::get(ctx, fs));
        set_rm(ctx, oldrm);
        kind = result_kind::word;
        break;
    }
    case 17:  // MOVF, MOVT
    case 18:  // MOVZ
    case 19: {  // MOVN
        bool move;
        if (fn == 17)
            move = ((ctx->fcr31 & fpucondbit[ft >> 2]) != 0) == (bool)(ft & 1);
        else if (fn == 18)
            move = xcp->regs[ft] == 0;
        else
            move = xcp->regs[ft] != 0;
        if (move) {
            ctx->fcr31 &= ~FPU_CSR_ALL_CAUSE;
            R::set(ctx, fd, R::get(ctx, fs));
        }
        return 0;
    }
    case 21:
        rv = R::recip(R::get(ctx, fs));
        break;
    case 22:
        rv = R::rsqrt(R::get(ctx, fs));
        break;
    case 32:  // CVT.S.D (CVT.S.S is refused)
        if constexpr (R::is_single)
            return SIGILL;
        else
            rs = ieee754sp_fdp(R::get(ctx, fs));
        kind = result_kind::single;
        break;
    case 33:  // CVT.D.S (CVT.D.D is refused)
        if constexpr (!R::is_single)
            return SIGILL;
        else
            rdbl = ieee754dp_fsp(R::get(ctx, fs));
        kind = result_kind::dbl;
        break;
    case 36:  // CVT.W under the thread's rounding mode
        rw = R::tint(R::get(ctx, fs));
        kind = result_kind::word;
        break;
    default:
        if (fn < 48)
            return SIGILL;
        {
            const unsigned cond = fn - 48;
            rcond = R::cmp(R::get(ctx, fs), R::get(ctx, ft), cmptab[cond & 7], cond & 8);
            kind = result_kind::cond;
            if ((cond & 8) && (ctx->fcr31 & (IEEE754_INVALID_OPERATION << FPU_CSR_CAUSE_SHIFT))) {
                // A signalling condition reports invalid alone.
                ctx->fcr31 = (ctx->fcr31 & csr_keep_all_but_cause) | 0x10040;
                if (ctx->fcr31 & (IEEE754_INVALID_OPERATION << FPU_CSR_ENABLE_SHIFT))
                    return SIGFPE;
                goto write_cond;
            }
        }
        break;
    }

    if (int sig = update_csr(ctx))
        return sig;

write_cond:
    switch (kind) {
    case result_kind::fmt:
        R::set(ctx, fd, rv);
        break;
    case result_kind::word:
        set_w(ctx, fd, rw);
        break;
    case result_kind::single:
        set_w(ctx, fd, rs);
        break;
    case result_kind::dbl:
        set_d(ctx, fd, rdbl);
        break;
    case result_kind::cond:
        if (rcond)
            ctx->fcr31 |= fpucondbit[fd >> 2];
        else
            ctx->fcr31 &= ~fpucondbit[fd >> 2];
        break;
    }
    return 0;
}

// Format W: conversions from a word to single or double.
int fpu_emu_w(fpu_context* ctx, u32 ir)
{
    const unsigned fs = rd_of(ir), fd = fd_of(ir);
    switch (func_of(ir)) {
    case 32: {
        ieee754sp r = ieee754sp_fint((int)get_w(ctx, fs));
        if (int sig = update_csr(ctx))
            return sig;
        set_w(ctx, fd, r);
        return 0;
    }
    case 33: {
        ieee754dp r = ieee754dp_fint((int)get_w(ctx, fs));
        if (int sig = update_csr(ctx))
            return sig;
        set_d(ctx, fd, r);
        return 0;
    }
    default:
        return SIGILL;
    }
}

// COP1X: indexed loads and stores and the fused multiply-adds.
int fpu_emu_x(pt_regs* xcp, fpu_context* ctx, u32 ir, void** fault_addr)
{
    const unsigned fr = rs_of(ir), ft = rt_of(ir), fs = rd_of(ir), fd = fd_of(ir);
    const unsigned long va = xcp->regs[fr] + xcp->regs[ft];
    int sig;

    switch (func_of(ir)) {
    case 0: {  // LWXC1
        u32 w;
        if ((sig = read_w(va, &w, fault_addr)))
            return sig;
        set_w(ctx, fd, w);
        return 0;
    }
    case 8:  // SWXC1
        return write_w(va, get_w(ctx, fs), fault_addr);
    case 1: {  // LDXC1
        u64 d;
        if ((sig = read_d(va, &d, fault_addr)))
            return sig;
        set_d(ctx, fd, d);
        return 0;
    }
    case 9:  // SDXC1
        return write_d(va, get_d(ctx, fs), fault_addr);
    case 32:
    case 40:
    case 48:
    case 56: {
        static constexpr ieee754sp (*const fused[4])(ieee754sp, ieee754sp, ieee754sp) = {
            fpemu_sp_madd, fpemu_sp_msub, fpemu_sp_nmadd, fpemu_sp_nmsub};
        // The result is written before the trap test.
        set_w(ctx, fd,
              fused[(func_of(ir) >> 3) & 3](get_w(ctx, fr), get_w(ctx, fs), get_w(ctx, ft)));
        return update_csr(ctx);
    }
    case 33:
    case 41:
    case 49:
    case 57: {
        static constexpr ieee754dp (*const fused[4])(ieee754dp, ieee754dp, ieee754dp) = {
            fpemu_dp_madd, fpemu_dp_msub, fpemu_dp_nmadd, fpemu_dp_nmsub};
        set_d(ctx, fd,
              fused[(func_of(ir) >> 3) & 3](get_d(ctx, fr), get_d(ctx, fs), get_d(ctx, ft)));
        return update_csr(ctx);
    }
    default:
        return SIGILL;
    }
}

bool slot_is_emulated(u32 ir)
{
    switch (op_of(ir)) {
    case lwc1_op:
    case ldc1_op:
    case swc1_op:
    case sdc1_op:
    case cop1_op:
    case cop1x_op:
        return true;
    case spec_op:
        return func_of(ir) == 1;  // MOVF, MOVT
    default:
        return false;
    }
}

// Emulates the instruction at EPC (or in the delay slot of the branch at
// EPC); on success moves EPC on and returns 0.
int cop1_emulate(pt_regs* xcp, fpu_context* ctx, void** fault_addr)
{
    u32 ir;
    unsigned long contpc;
    int sig;

    if ((sig = read_w(xcp->cp0_epc, &ir, fault_addr)))
        return sig;

    if (xcp->cp0_cause & CAUSEF_BD) {
        if (!is_branch(ir)) {
            // The flag is stale: the instruction at EPC is the one to run.
            xcp->cp0_cause &= ~CAUSEF_BD;
            contpc = xcp->cp0_epc + 4;
        } else {
            // The FP instruction sits in this branch's delay slot.
            unsigned long emulpc = xcp->cp0_epc + 4;
            if (__compute_return_epc(xcp) < 0)
                return SIGILL;
            if ((sig = read_w(emulpc, &ir, fault_addr)))
                return sig;
            contpc = xcp->cp0_epc;
            xcp->cp0_epc = emulpc - 4;
        }
    } else {
        contpc = xcp->cp0_epc + 4;
    }

dispatch:
    switch (op_of(ir)) {
    case lwc1_op:
    case ldc1_op:
    case swc1_op:
    case sdc1_op: {
        const unsigned long va = xcp->regs[rs_of(ir)] + simm_of(ir);
        const unsigned ft = rt_of(ir);
        if (op_of(ir) == lwc1_op) {
            u32 w;
            if ((sig = read_w(va, &w, fault_addr)))
                return sig;
            set_w(ctx, ft, w);
        } else if (op_of(ir) == ldc1_op) {
            u64 d;
            if ((sig = read_d(va, &d, fault_addr)))
                return sig;
            set_d(ctx, ft, d);
        } else if (op_of(ir) == swc1_op) {
            if ((sig = write_w(va, get_w(ctx, ft), fault_addr)))
                return sig;
        } else {
            if ((sig = write_d(va, get_d(ctx, ft), fault_addr)))
                return sig;
        }
        break;
    }

    case cop1_op:
        switch (rs_of(ir)) {
        case mfc_op:
            if (rt_of(ir))
                xcp->regs[rt_of(ir)] = get_w(ctx, rd_of(ir));
            break;
        case cfc_op: {
            u32 value = 0;
            if (rd_of(ir) == 31)
                value = (ctx->fcr31 & ~3u) | mips_rm[ctx->fcr31 & 3];
            if (rt_of(ir))
                xcp->regs[rt_of(ir)] = value;
            break;
        }
        case mtc_op:
            set_w(ctx, rd_of(ir), xcp->regs[rt_of(ir)]);
            break;
        case ctc_op: {
            u32 value = rt_of(ir) ? xcp->regs[rt_of(ir)] : 0;
            if (rd_of(ir) == 31)
                ctx->fcr31 = (value & csr_ctc1_mask) | ieee_rm[value & 3];
            if ((ctx->fcr31 >> 5) & ctx->fcr31 & 0xF80)
                return SIGFPE;
            break;
        }
        case bc_op: {
            if (xcp->cp0_cause & CAUSEF_BD)
                return SIGILL;  // a branch in another branch's delay slot
            const bool cond = ctx->fcr31 & fpucondbit[(ir >> 18) & 7];
            const bool likely = (ir >> 17) & 1;
            const bool taken = ((ir >> 16) & 1) ? cond : !cond;
            xcp->cp0_cause |= CAUSEF_BD;
            if (taken) {
                xcp->cp0_epc += 4;
                contpc = xcp->cp0_epc + ((long)simm_of(ir) << 2);
                if ((sig = read_w(xcp->cp0_epc, &ir, fault_addr)))
                    return sig;
                if (slot_is_emulated(ir))
                    goto dispatch;
                // An ordinary instruction runs natively on the trampoline.
                return mips_dsemul(xcp, ir, contpc);
            }
            if (likely)
                contpc += 4;  // the slot is skipped
            break;
        }
        case s_fmt:
            if ((sig = fpu_emu_fmt<s_ops>(xcp, ctx, ir)))
                return sig;
            break;
        case d_fmt:
            if ((sig = fpu_emu_fmt<d_ops>(xcp, ctx, ir)))
                return sig;
            break;
        case w_fmt:
            if ((sig = fpu_emu_w(ctx, ir)))
                return sig;
            break;
        default:
            return SIGILL;
        }
        break;

    case cop1x_op:
        if ((sig = fpu_emu_x(xcp, ctx, ir, fault_addr)))
            return sig;
        break;

    case spec_op: {
        if (func_of(ir) != 1)
            return SIGILL;
        // MOVF, MOVT on general registers.
        const bool cond = ctx->fcr31 & fpucondbit[(ir >> 18) & 7];
        if (cond == (bool)((ir >> 16) & 1) && rd_of(ir))
            xcp->regs[rd_of(ir)] = xcp->regs[rs_of(ir)];
        break;
    }

    default:
        return SIGILL;
    }

    xcp->cp0_epc = contpc;
    xcp->cp0_cause &= ~CAUSEF_BD;
    return 0;
}

// The fused forms round twice; the cause field ends up holding the union
// of every step's exceptions.
template <typename V>
V fused(V (*mul)(V, V), V (*addsub)(V, V), V (*negate)(V), V r, V s, V t)
{
    V p = mul(s, t);
    u32 cx = ieee754_getcx();
    p = addsub(p, r);
    cx |= ieee754_getcx();
    if (negate) {
        p = negate(p);
        cx |= ieee754_getcx();
    }
    ieee754_csr() |= cx << FPU_CSR_CAUSE_SHIFT;
    return p;
}

}  // namespace

extern "C" {

static ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<ieee754sp>(ieee754sp_mul, ieee754sp_add, nullptr, r, s, t);
}
static ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<ieee754sp>(ieee754sp_mul, ieee754sp_sub, nullptr, r, s, t);
}
static ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<ieee754sp>(ieee754sp_mul, ieee754sp_add, ieee754sp_neg, r, s, t);
}
static ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<ieee754sp>(ieee754sp_mul, ieee754sp_sub, ieee754sp_neg, r, s, t);
}
static ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<ieee754dp>(ieee754dp_mul, ieee754dp_add, nullptr, r, s, t);
}
static ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<ieee754dp>(ieee754dp_mul, ieee754dp_sub, nullptr, r, s, t);
}
static ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<ieee754dp>(ieee754dp_mul, ieee754dp_add, ieee754dp_neg, r, s, t);
}
static ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<ieee754dp>(ieee754dp_mul, ieee754dp_sub, ieee754dp_neg, r, s, t);
}

static ieee754sp fpemu_sp_recip(ieee754sp x) { return ieee754sp_div(sp_one(0), x); }
static ieee754dp fpemu_dp_recip(ieee754dp x) { return ieee754dp_div(dp_one(0), x); }
// Two separate calls: the cause field shows only what the division raised.
static ieee754sp fpemu_sp_rsqrt(ieee754sp x) { return ieee754sp_div(sp_one(0), ieee754sp_sqrt(x)); }
static ieee754dp fpemu_dp_rsqrt(ieee754dp x) { return ieee754dp_div(dp_one(0), ieee754dp_sqrt(x)); }

int fpu_emulator_cop1Handler(pt_regs* xcp, fpu_context* ctx, int has_fpu, void** fault_addr)
{
    const unsigned long oldepc = xcp->cp0_epc;
    unsigned long prevepc;
    int sig = 0;

    do {
        prevepc = xcp->cp0_epc;
        u32 insn;
        if ((sig = read_w(xcp->cp0_epc, &insn, fault_addr)))
            return sig;
        if (insn == 0) {
            xcp->cp0_epc += 4;  // a nop needs no emulation
        } else {
            // The library works in its own rounding-mode encoding.
            set_rm(ctx, ieee_rm[ctx->fcr31 & 3]);
            sig = cop1_emulate(xcp, ctx, fault_addr);
            set_rm(ctx, mips_rm[ctx->fcr31 & 3]);
        }
        if (has_fpu || sig)
            break;
        _cond_resched();
    } while (xcp->cp0_epc > prevepc);

    // Refused after some emulated instructions: the thread runs on natively
    // to the refused one, which traps again and is then reported.
    if (sig == SIGILL && xcp->cp0_epc != oldepc)
        return 0;
    return sig;
}

}  // extern "C"
