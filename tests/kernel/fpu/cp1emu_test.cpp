// The coprocessor-1 emulator driven on a saved register context: FP
// instructions placed in a buffer that stands in for user code (the kernel
// address limit lets kernel memory pass for user memory), run through the
// trap handler's entry point, and checked in the registers, FCSR, EPC and
// the signal returned.
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/sigcontext.h>
#include <asm/uaccess.h>
#include <drelm/cpp.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>

namespace {

// Instruction encoders.
constexpr unsigned S = 16, D = 17, W = 20, L = 21;
constexpr u32 cop1(unsigned fmt, unsigned ft, unsigned fs, unsigned fd, unsigned func)
{
    return (17u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | func;
}
constexpr u32 arith(unsigned fmt, unsigned func, unsigned fd, unsigned fs, unsigned ft = 0)
{
    return cop1(fmt, ft, fs, fd, func);
}
constexpr u32 cop1_move(unsigned rs, unsigned rt, unsigned fs)
{
    return (17u << 26) | (rs << 21) | (rt << 16) | (fs << 11);
}
constexpr u32 mfc1(unsigned rt, unsigned fs) { return cop1_move(0, rt, fs); }
constexpr u32 cfc1(unsigned rt, unsigned fs) { return cop1_move(2, rt, fs); }
constexpr u32 mtc1(unsigned rt, unsigned fs) { return cop1_move(4, rt, fs); }
constexpr u32 ctc1(unsigned rt, unsigned fs) { return cop1_move(6, rt, fs); }
constexpr u32 mem(unsigned op, unsigned ft, int off, unsigned base)
{
    return (op << 26) | (base << 21) | (ft << 16) | ((u32)off & 0xffff);
}
constexpr u32 lwc1(unsigned ft, int off, unsigned base) { return mem(49, ft, off, base); }
constexpr u32 ldc1(unsigned ft, int off, unsigned base) { return mem(53, ft, off, base); }
constexpr u32 swc1(unsigned ft, int off, unsigned base) { return mem(57, ft, off, base); }
constexpr u32 sdc1(unsigned ft, int off, unsigned base) { return mem(61, ft, off, base); }
constexpr u32 bc1(unsigned cc, bool likely, bool tf, int off)
{
    return (17u << 26) | (8u << 21) | (cc << 18) | ((u32)likely << 17) | ((u32)tf << 16) |
           ((u32)off & 0xffff);
}
constexpr u32 c_cond(unsigned fmt, unsigned cond, unsigned fs, unsigned ft, unsigned cc = 0)
{
    return cop1(fmt, ft, fs, cc << 2, 48 + cond);
}
constexpr u32 cop1x(unsigned func, unsigned fd, unsigned fr, unsigned fs, unsigned ft)
{
    return (19u << 26) | (fr << 21) | (ft << 16) | (fs << 11) | (fd << 6) | func;
}
constexpr u32 movci(unsigned rd, unsigned rs, unsigned cc, bool tf)
{
    return (rs << 21) | (cc << 18) | ((u32)tf << 16) | (rd << 11) | 1;
}
constexpr u32 addu(unsigned rd, unsigned rs, unsigned rt)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | 0x21;
}
constexpr u32 beq(unsigned rs, unsigned rt, int off)
{
    return (4u << 26) | (rs << 21) | (rt << 16) | ((u32)off & 0xffff);
}
constexpr u32 jal(unsigned long target) { return (3u << 26) | ((target >> 2) & 0x3ffffff); }

constexpr u32 ONE_S = 0x3F800000, TWO_S = 0x40000000, THREE_S = 0x40400000;
constexpr u64 ONE_D = 0x3FF0000000000000ull, TWO_D = 0x4000000000000000ull;
constexpr u32 CSR_V_CAUSE = 0x10000, CSR_V_FLAG = 0x40, CSR_V_ENABLE = 0x800;
constexpr u32 CSR_Z_ENABLE = 0x400, CSR_O_ENABLE = 0x200;

// The buffer the instructions run from; the word after the last one is an
// integer instruction that ends a run.
u32 code[32] __aligned(64);
u32 data[16] __aligned(8);
constexpr u32 END = addu(2, 2, 2);

struct [[nodiscard]] fpu_fixture {
    pt_regs regs{};
    fpu_context* ctx = &current->thread.fpu;
    fpu_context saved = *ctx;
    mm_segment_t old_fs = get_fs();
    void* fault = nullptr;

    fpu_fixture()
    {
        set_fs(KERNEL_DS);
        memset(ctx, 0, sizeof(*ctx));
    }
    ~fpu_fixture()
    {
        *ctx = saved;
        set_fs(old_fs);
    }

    unsigned long at(int i) const { return (unsigned long)&code[i]; }

    // Emulates from code[0]; has_fpu set means a single instruction.
    int run(std::initializer_list<u32> insns, int has_fpu = 0)
    {
        // Branch targets land on the run-ending instruction too.
        for (u32& w : code)
            w = END;
        int n = 0;
        for (u32 w : insns)
            code[n++] = w;
        regs.cp0_epc = at(0);
        fault = nullptr;
        return fpu_emulator_cop1Handler(&regs, ctx, has_fpu, &fault);
    }

    u32 w(unsigned n) const { return (n & 1) ? (u32)(ctx->fpr[n & ~1u] >> 32) : (u32)ctx->fpr[n]; }
    void set_w(unsigned n, u32 v)
    {
        u64& slot = ctx->fpr[n & ~1u];
        slot = (n & 1) ? ((slot & 0xffffffffull) | ((u64)v << 32)) : ((slot & ~0xffffffffull) | v);
    }
    u32 cause() const { return (ctx->fcr31 >> 12) & 0x3f; }
};

}  // namespace

KTEST_STAGE(KTEST_CORE, cp1emu, control_register_moves)
{
    fpu_fixture f;
    // Everything but the enables: no trap; the reserved bits 18-20 read 0
    // and both directed modes survive the double conversion.
    for (u32 rm : {2u, 3u}) {
        f.regs.regs[8] = (0xFFFFFFFFu & ~0xF80u & ~3u) | rm;
        KEXPECT_EQ(f.run({ctc1(8, 31), cfc1(9, 31)}), 0);
        KEXPECT_EQ(f.regs.regs[9], (0xFFE3F07Cu | rm));
        KEXPECT_EQ(f.ctx->fcr31 & 3, rm);
        KEXPECT_EQ(f.regs.cp0_epc, f.at(2));
    }

    // Other control registers read 0; writing one is ignored but the FCSR
    // is still tested for an enabled cause.
    f.regs.regs[9] = 0x1234;
    KEXPECT_EQ(f.run({cfc1(9, 0)}), 0);
    KEXPECT_EQ(f.regs.regs[9], 0u);
    f.ctx->fcr31 = CSR_V_CAUSE | CSR_V_ENABLE;
    f.regs.regs[8] = 0;
    KEXPECT_EQ(f.run({ctc1(8, 25)}), SIGFPE);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));

    // Writing a cause together with its enable traps at once; the value
    // stays and EPC stays on the CTC1.
    f.ctx->fcr31 = 0;
    f.regs.regs[8] = CSR_V_CAUSE | CSR_V_ENABLE;
    KEXPECT_EQ(f.run({ctc1(8, 31)}), SIGFPE);
    KEXPECT_EQ(f.ctx->fcr31, CSR_V_CAUSE | CSR_V_ENABLE);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));
}

KTEST_STAGE(KTEST_CORE, cp1emu, register_halves_and_memory)
{
    fpu_fixture f;
    f.regs.regs[8] = 0x11111111;
    f.regs.regs[9] = 0x22222222;
    // MTC1 to an odd register writes the high word of the even slot.
    KEXPECT_EQ(f.run({mtc1(8, 2), mtc1(9, 3), mfc1(10, 3), mfc1(0, 2)}), 0);
    KEXPECT_EQ(f.ctx->fpr[2], 0x2222222211111111ull);
    KEXPECT_EQ(f.regs.regs[10], 0x22222222u);
    KEXPECT_EQ(f.regs.regs[0], 0u);

    // LDC1 to an odd register fills the even slot below it, low word first.
    data[0] = 0xaaaa0000;
    data[1] = 0xbbbb1111;
    data[2] = 0xcccc2222;
    f.regs.regs[4] = (unsigned long)data;
    KEXPECT_EQ(f.run({ldc1(5, 0, 4), lwc1(7, 8, 4), swc1(5, 12, 4), sdc1(6, 4, 4)}), 0);
    KEXPECT_EQ(f.ctx->fpr[4], 0xbbbb1111aaaa0000ull);
    KEXPECT_EQ(f.w(7), 0xcccc2222u);
    KEXPECT_EQ(data[3], 0xbbbb1111u);  // word register 5: high half of slot 4
    KEXPECT_EQ(data[1], 0u);  // slot 6: low word zero, high word from LWC1
    KEXPECT_EQ(data[2], 0xcccc2222u);

    // Indexed forms: base plus index.
    f.regs.regs[5] = 8;
    KEXPECT_EQ(f.run({cop1x(0, 12, 4, 0, 5), cop1x(8, 0, 4, 12, 5 /* SWXC1 back */)}), 0);
    KEXPECT_EQ(f.w(12), 0xcccc2222u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, arithmetic_and_fcsr)
{
    fpu_fixture f;
    // Divide by zero without its enable: infinity, cause and flag set.
    f.set_w(0, ONE_S);
    f.set_w(1, 0);
    KEXPECT_EQ(f.run({arith(S, 3, 2, 0, 1)}), 0);
    KEXPECT_EQ(f.w(2), 0x7F800000u);
    KEXPECT_EQ(f.ctx->fcr31, 0x8020u);

    // With the enable: SIGFPE, destination untouched, EPC on the division.
    f.ctx->fcr31 = CSR_Z_ENABLE;
    f.set_w(2, 0x12345678);
    KEXPECT_EQ(f.run({arith(S, 3, 2, 0, 1)}), SIGFPE);
    KEXPECT_EQ(f.w(2), 0x12345678u);
    KEXPECT_EQ(f.ctx->fcr31, CSR_Z_ENABLE | 0x8020u);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));

    // The rounding mode comes from the thread's FCSR in its own encoding.
    f.ctx->fcr31 = 3;  // toward minus infinity
    f.set_w(0, TWO_S);
    f.set_w(1, THREE_S);
    KEXPECT_EQ(f.run({arith(S, 3, 2, 0, 1)}), 0);
    KEXPECT_EQ(f.w(2), 0x3F2AAAAAu);
    KEXPECT_EQ(f.ctx->fcr31, 3u | 0x1004u);

    // Double operands use slots.
    f.ctx->fcr31 = 0;
    f.ctx->fpr[4] = TWO_D;
    f.ctx->fpr[6] = ONE_D;
    KEXPECT_EQ(f.run({arith(D, 0, 8, 4, 6), arith(D, 4, 10, 5 /* odd: slot 4 */)}), 0);
    KEXPECT_EQ(f.ctx->fpr[8], 0x4008000000000000ull);
    KEXPECT_EQ(f.ctx->fpr[10], 0x3FF6A09E667F3BCDull);
    KEXPECT_EQ(f.cause(), 0x1u);

    // Conversions between the formats and from words.
    f.ctx->fcr31 = 0;
    f.set_w(12, 16777217);
    f.set_w(14, 0x7F800001);
    KEXPECT_EQ(f.run({cop1(W, 0, 12, 13, 32), cop1(W, 0, 12, 16, 33), arith(S, 33, 18, 14),
                      arith(D, 32, 20, 16)}),
               0);
    KEXPECT_EQ(f.w(13), 0x4B800000u);
    KEXPECT_EQ(f.ctx->fpr[16], 0x4170000010000000ull);
    KEXPECT_EQ(f.ctx->fpr[18], 0x7FF0000020000000ull);
    KEXPECT_EQ(f.w(20), 0x4B800000u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, roundings_to_words)
{
    fpu_fixture f;
    f.set_w(0, 0xC0200000);  // -2.5
    f.ctx->fcr31 = 0;
    // ROUND, TRUNC, CEIL, FLOOR, then CVT.W in the thread's mode.
    KEXPECT_EQ(f.run({arith(S, 12, 2, 0), arith(S, 13, 3, 0), arith(S, 14, 4, 0),
                      arith(S, 15, 5, 0), arith(S, 36, 6, 0)}),
               0);
    KEXPECT_EQ(f.w(2), (u32)-2);
    KEXPECT_EQ(f.w(3), (u32)-2);
    KEXPECT_EQ(f.w(4), (u32)-2);
    KEXPECT_EQ(f.w(5), (u32)-3);
    KEXPECT_EQ(f.w(6), (u32)-2);
    f.ctx->fcr31 = 3;  // toward minus infinity
    KEXPECT_EQ(f.run({arith(S, 36, 6, 0), arith(S, 12, 7, 0)}), 0);
    KEXPECT_EQ(f.w(6), (u32)-3);
    KEXPECT_EQ(f.w(7), (u32)-2);
    KEXPECT_EQ(f.ctx->fcr31 & 3, 3u);
    // Out of range: invalid and the largest integer.
    f.ctx->fcr31 = 0;
    f.set_w(0, 0x4F000000);
    KEXPECT_EQ(f.run({arith(S, 36, 2, 0)}), 0);
    KEXPECT_EQ(f.w(2), 0x7FFFFFFFu);
    KEXPECT_EQ(f.ctx->fcr31, 0x10040u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, compares_and_conditional_moves)
{
    fpu_fixture f;
    f.set_w(0, 0x7F800001);  // a quiet NaN
    f.set_w(1, ONE_S);

    // LT (signalling) with invalid disabled: condition clear, invalid raised.
    f.ctx->fcr31 = 0x00800000;
    KEXPECT_EQ(f.run({c_cond(S, 12, 0, 1)}), 0);
    KEXPECT_EQ(f.ctx->fcr31, 0x10040u);
    // OLT: clear, nothing raised.
    f.ctx->fcr31 = 0x00800000;
    KEXPECT_EQ(f.run({c_cond(S, 4, 0, 1)}), 0);
    KEXPECT_EQ(f.ctx->fcr31, 0u);
    // NGLE: set (and invalid, being signalling).
    f.ctx->fcr31 = 0;
    KEXPECT_EQ(f.run({c_cond(S, 9, 0, 1, 5)}), 0);
    KEXPECT_EQ(f.ctx->fcr31, 0x20000000u | 0x10040u);
    // LT with invalid enabled traps and leaves the condition code alone.
    f.ctx->fcr31 = CSR_V_ENABLE | 0x00800000;
    KEXPECT_EQ(f.run({c_cond(S, 12, 0, 1)}), SIGFPE);
    KEXPECT_EQ(f.ctx->fcr31, CSR_V_ENABLE | 0x00800000 | 0x10040u);
    // Ordered doubles.
    f.ctx->fcr31 = 0;
    f.ctx->fpr[2] = ONE_D;
    f.ctx->fpr[4] = TWO_D;
    KEXPECT_EQ(f.run({c_cond(D, 6, 2, 4, 7)}), 0);  // OLE
    KEXPECT_EQ(f.ctx->fcr31, 0x80000000u);

    // MOVZ.S whose test fails leaves even a stale cause alone; when it
    // moves, the cause field is cleared (the flags stay).
    f.ctx->fcr31 = 0x1004;
    f.set_w(2, 0x11);
    f.set_w(3, 0x22);
    f.regs.regs[9] = 1;
    KEXPECT_EQ(f.run({arith(S, 18, 3, 2, 9)}), 0);
    KEXPECT_EQ(f.w(3), 0x22u);
    KEXPECT_EQ(f.ctx->fcr31, 0x1004u);
    KEXPECT_EQ(f.run({arith(S, 19, 3, 2, 9)}), 0);  // MOVN
    KEXPECT_EQ(f.w(3), 0x11u);
    KEXPECT_EQ(f.ctx->fcr31, 0x4u);

    // MOVT.S on condition code 2 and MOVF on the general registers.
    f.ctx->fcr31 = 0x04000000;
    f.set_w(4, 0x44);
    f.regs.regs[10] = 0x55;
    f.regs.regs[11] = 0x66;
    KEXPECT_EQ(f.run({arith(S, 17, 5, 4, (2 << 2) | 1), movci(11, 10, 2, false),
                      movci(12, 10, 2, true)}),
               0);
    KEXPECT_EQ(f.w(5), 0x44u);
    KEXPECT_EQ(f.regs.regs[11], 0x66u);
    KEXPECT_EQ(f.regs.regs[12], 0x55u);

    // MOV after an inexact operation keeps the cause; ABS clears it.
    f.ctx->fcr31 = 0;
    f.set_w(6, TWO_S);
    f.set_w(7, THREE_S);
    KEXPECT_EQ(f.run({arith(S, 3, 8, 6, 7), arith(S, 6, 9, 8)}), 0);
    KEXPECT_EQ(f.cause(), 0x1u);
    KEXPECT_EQ(f.run({arith(S, 5, 9, 8)}), 0);
    KEXPECT_EQ(f.cause(), 0u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, fused_and_reciprocals)
{
    fpu_fixture f;
    // Two roundings: (1 + 2^-23)^2 - (1 + 2^-22) is +0 with inexact.
    f.set_w(0, 0x3F800001);  // fs, ft
    f.set_w(1, 0x3F800002);  // fr
    KEXPECT_EQ(f.run({cop1x(40, 2, 1, 0, 0)}), 0);  // MSUB.S
    KEXPECT_EQ(f.w(2), 0u);
    KEXPECT_EQ(f.cause(), 0x1u);

    // NMADD of zero times infinity: the default NaN with its sign set.
    f.ctx->fcr31 = 0;
    f.set_w(3, 0);
    f.set_w(4, 0x7F800000);
    KEXPECT_EQ(f.run({cop1x(48, 5, 1, 3, 4)}), 0);
    KEXPECT_EQ(f.w(5), 0xFFBFFFFFu);
    KEXPECT_EQ(f.cause(), 0x10u);

    // An overflowing MADD with the trap enabled still stores its result.
    f.ctx->fcr31 = CSR_O_ENABLE;
    f.set_w(6, 0x7F7FFFFF);
    f.set_w(7, TWO_S);
    KEXPECT_EQ(f.run({cop1x(32, 8, 7, 6, 7)}), SIGFPE);
    KEXPECT_EQ(f.w(8), 0x7F800000u);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));

    // Double MADD: 2 * 2 + 1.
    f.ctx->fcr31 = 0;
    f.ctx->fpr[10] = TWO_D;
    f.ctx->fpr[12] = ONE_D;
    KEXPECT_EQ(f.run({cop1x(33, 14, 12, 10, 10)}), 0);
    KEXPECT_EQ(f.ctx->fpr[14], 0x4014000000000000ull);

    // RSQRT of -1: default NaN, invalid flag, no cause, so no trap.
    f.ctx->fcr31 = CSR_V_ENABLE;
    f.set_w(16, 0xBF800000);
    KEXPECT_EQ(f.run({arith(S, 22, 17, 16)}), 0);
    KEXPECT_EQ(f.w(17), 0x7FBFFFFFu);
    KEXPECT_EQ(f.ctx->fcr31, CSR_V_ENABLE | CSR_V_FLAG);
    // RECIP of +0: infinity with divide by zero.
    f.ctx->fcr31 = 0;
    f.set_w(16, 0);
    KEXPECT_EQ(f.run({arith(S, 21, 17, 16)}), 0);
    KEXPECT_EQ(f.w(17), 0x7F800000u);
    KEXPECT_EQ(f.ctx->fcr31, 0x8020u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, refused_instructions)
{
    static const struct {
        const char* name;
        u32 insn;
    } refused[] = {
        {"add.l", arith(L, 0, 2, 4, 6)},
        {"cvt.s.s", arith(S, 32, 2, 4)},
        {"cvt.d.d", arith(D, 33, 2, 4)},
        {"cvt.l.s", arith(S, 37, 2, 4)},
        {"round.l.d", arith(D, 8, 2, 4)},
        {"dmfc1", cop1_move(1, 8, 2)},
        {"mfhc1", cop1_move(3, 8, 2)},
        {"prefx", cop1x(15, 0, 4, 0, 5)},
        {"madd with format 2", cop1x(34, 2, 4, 6, 8)},
        {"special other than movci", addu(2, 3, 4)},
        {"cop1 rs 9", cop1_move(9, 0, 0)},
        {"load word", (35u << 26)},
    };
    fpu_fixture f;
    for (auto& r : refused) {
        int sig = f.run({r.insn});
        if (sig != SIGILL || f.regs.cp0_epc != f.at(0))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: signal %d, epc %lx", r.name, sig,
                       f.regs.cp0_epc - f.at(0));
    }
    // After an emulated instruction a refused one ends the run quietly.
    f.set_w(0, ONE_S);
    KEXPECT_EQ(f.run({arith(S, 6, 1, 0), arith(S, 32, 2, 4)}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(1));
    // A run ends at the first integer instruction; nops are skipped.
    KEXPECT_EQ(f.run({arith(S, 6, 1, 0), 0, arith(S, 6, 2, 1)}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(3));
    KEXPECT_EQ(f.w(2), ONE_S);
    // With an FPU only one instruction is emulated.
    KEXPECT_EQ(f.run({arith(S, 6, 1, 0), arith(S, 6, 2, 1)}, 1), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(1));
}

KTEST_STAGE(KTEST_CORE, cp1emu, fp_branches)
{
    fpu_fixture f;
    f.set_w(0, ONE_S);
    f.set_w(1, TWO_S);

    // Taken with an FP instruction in the slot: both emulated, EPC at the
    // target.
    f.ctx->fcr31 = 0x00800000;
    KEXPECT_EQ(f.run({bc1(0, false, true, 3), arith(S, 0, 2, 0, 1)}), 0);
    KEXPECT_EQ(f.w(2), 0x40400000u);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(4));
    KEXPECT_EQ(f.regs.cp0_cause & CAUSEF_BD, 0u);

    // Taken with a nop: EPC at the target at once.
    KEXPECT_EQ(f.run({bc1(0, false, true, 5), 0}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(6));

    // Not taken: the slot is next; the likely form skips it.
    f.ctx->fcr31 = 0;
    KEXPECT_EQ(f.run({bc1(0, false, true, 5), END}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(1));
    KEXPECT_EQ(f.run({bc1(0, true, true, 5), END}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(2));
    // BC1F on condition code 3.
    f.ctx->fcr31 = 0x04000000;  // cc2 only
    KEXPECT_EQ(f.run({bc1(3, false, false, 9), 0}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(10));

    // A taken branch whose slot holds an integer instruction goes through
    // the trampoline below the stack pointer.
    static u32 stack[16] __aligned(8);
    f.ctx->fcr31 = 0x00800000;
    f.regs.regs[29] = (unsigned long)&stack[12] + 4;  // frame rounds down to stack[8]
    u32 slot = addu(3, 4, 5);
    KEXPECT_EQ(f.run({bc1(0, false, true, 7), slot}), 0);
    KEXPECT_EQ(f.regs.cp0_epc, (unsigned long)&stack[8]);
    KEXPECT_EQ(stack[8], slot);
    KEXPECT_EQ(stack[9], (u32)BREAK_MATH);
    KEXPECT_EQ(stack[11], (u32)f.at(8));
    // The break at the trampoline returns to the branch target.
    pt_regs after = f.regs;
    after.cp0_epc = (unsigned long)&stack[9];
    KEXPECT_EQ(do_dsemulret(&after), 1);
    KEXPECT_EQ(after.cp0_epc, f.at(8));

    // A BC1 in another branch's delay slot is refused.
    f.regs.cp0_cause = CAUSEF_BD;
    f.regs.regs[29] = 0;
    KEXPECT_EQ(f.run({beq(0, 0, 4), bc1(0, false, true, 2)}), SIGILL);
    f.regs.cp0_cause = 0;
}

KTEST_STAGE(KTEST_CORE, cp1emu, delay_slots_of_ordinary_branches)
{
    fpu_fixture f;
    f.set_w(0, ONE_S);
    f.set_w(1, TWO_S);

    // The trap came from the slot of a taken BEQ: EPC is on the branch.
    f.regs.cp0_cause = CAUSEF_BD;
    KEXPECT_EQ(f.run({beq(0, 0, 5), arith(S, 0, 2, 0, 1)}), 0);
    KEXPECT_EQ(f.w(2), 0x40400000u);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(6));
    KEXPECT_EQ(f.regs.cp0_cause & CAUSEF_BD, 0u);

    // After JAL the return address is the JAL's address + 8.
    f.regs.cp0_cause = CAUSEF_BD;
    KEXPECT_EQ(f.run({jal(f.at(20)), arith(S, 0, 3, 0, 0)}), 0);
    KEXPECT_EQ(f.regs.regs[31], f.at(2));
    KEXPECT_EQ(f.regs.cp0_epc, f.at(20));
    KEXPECT_EQ(f.w(3), 0x40000000u);

    // BD set but no branch at EPC: the instruction at EPC is the one.
    f.regs.cp0_cause = CAUSEF_BD;
    KEXPECT_EQ(f.run({arith(S, 1, 4, 1, 0)}), 0);
    KEXPECT_EQ(f.w(4), ONE_S);
    KEXPECT_EQ(f.regs.cp0_cause & CAUSEF_BD, 0u);
}

KTEST_STAGE(KTEST_CORE, cp1emu, bad_addresses)
{
    fpu_fixture f;
    // Under the user limit, an instruction at a kernel address is a bus
    // error reported with that address.
    set_fs(USER_DS);
    f.regs.regs[4] = (unsigned long)data;
    code[0] = lwc1(2, 4, 4);
    code[1] = END;
    f.regs.cp0_epc = f.at(0);
    KEXPECT_EQ(fpu_emulator_cop1Handler(&f.regs, f.ctx, 0, &f.fault), SIGBUS);
    KEXPECT_EQ(f.fault, (void*)f.at(0));
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));

    // A load or store that faults is a segmentation fault with the data
    // address; the rounding mode is back in the thread's encoding.
    set_fs(KERNEL_DS);
    f.ctx->fcr31 = 3;
    f.regs.regs[4] = 0x00001000;
    KEXPECT_EQ(f.run({ldc1(2, 8, 4)}), SIGSEGV);
    KEXPECT_EQ(f.fault, (void*)0x00001008);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(0));
    KEXPECT_EQ(f.ctx->fcr31, 3u);
    KEXPECT_EQ(f.run({swc1(2, 0, 4)}), SIGSEGV);
    KEXPECT_EQ(f.fault, (void*)0x00001000);
    // The same after an emulated instruction: the signal is delivered for
    // the faulting one, with EPC on it.
    KEXPECT_EQ(f.run({arith(S, 6, 1, 0), lwc1(2, 0, 4)}), SIGSEGV);
    KEXPECT_EQ(f.regs.cp0_epc, f.at(1));
}

KTEST_STAGE(KTEST_CORE, cp1emu, context_set_up_and_signal_frames)
{
    fpu_fixture f;
    f.ctx->fcr31 = 0x1234;
    fpu_emulator_init_fpu();
    KEXPECT_EQ(f.ctx->fcr31, 0u);
    bool filled = true;
    for (u64 r : f.ctx->fpr)
        filled = filled && r == 0x7FF800007FF80000ull;
    KEXPECT_TRUE(filled);

    // A register used before it was written is a signalling NaN.
    KEXPECT_EQ(f.run({arith(D, 0, 4, 0, 2)}), 0);
    KEXPECT_EQ(f.ctx->fpr[4], 0x7FF7FFFFFFFFFFFFull);
    KEXPECT_EQ(f.ctx->fcr31, 0x10040u);

    // Round trip through a signal context.
    static sigcontext sc;
    memset(&sc, 0, sizeof(sc));
    for (int i = 0; i < 32; i++)
        f.ctx->fpr[i] = 0x0101010100000000ull * (i + 1) + i;
    f.ctx->fcr31 = 0xFFFFFFFF;
    KEXPECT_EQ(fpu_emulator_save_context(&sc), 0);
    KEXPECT_EQ(((u32*)&sc)[272 / 4 + 1], 0x01010101u);
    KEXPECT_EQ(((u32*)&sc)[532 / 4], 0xFFFFFFFFu);
    memset(f.ctx, 0, sizeof(*f.ctx));
    KEXPECT_EQ(fpu_emulator_restore_context(&sc), 0);
    KEXPECT_EQ(f.ctx->fpr[31], 0x2020202000000000ull + 31);
    KEXPECT_EQ(f.ctx->fcr31, 0xFFFFFFFFu);  // loaded without masking

    // An unwritable frame reports the fault after trying every store.
    set_fs(KERNEL_DS);
    KEXPECT_EQ(fpu_emulator_save_context((sigcontext*)0x00001000), -EFAULT);
    KEXPECT_EQ(fpu_emulator_restore_context((sigcontext*)0x00001000), -EFAULT);
    bool zeroed = true;
    for (u64 r : f.ctx->fpr)
        zeroed = zeroed && r == 0;
    KEXPECT_TRUE(zeroed);
}

KTEST_STAGE(KTEST_CORE, cp1emu, trampoline_recognition)
{
    fpu_fixture f;
    static u32 frame[4] __aligned(8);
    pt_regs r{};
    // A break of the program's own, with no cookie behind it.
    frame[0] = 0;
    frame[1] = BREAK_MATH;
    frame[2] = 0;
    frame[3] = 0x00400000;
    r.cp0_epc = (unsigned long)&frame[1];
    KEXPECT_EQ(do_dsemulret(&r), 0);
    KEXPECT_EQ(r.cp0_epc, (unsigned long)&frame[1]);

    // A nop in the slot needs no trampoline.
    r.cp0_cause = CAUSEF_BD;
    KEXPECT_EQ(mips_dsemul(&r, 0, 0x00400100), 0);
    KEXPECT_EQ(r.cp0_epc, 0x00400100ul);
    KEXPECT_EQ(r.cp0_cause, 0ul);

    // A frame outside the user range is a bus error with nothing written.
    set_fs(USER_DS);
    r.regs[29] = 0x80002000;
    r.cp0_epc = 0x1234;
    KEXPECT_EQ(mips_dsemul(&r, addu(1, 2, 3), 0x00400100), SIGBUS);
    KEXPECT_EQ(r.cp0_epc, 0x1234ul);
    // So is an unmapped one (the stores fault).
    r.regs[29] = 0x7FFF0004;
    KEXPECT_EQ(mips_dsemul(&r, addu(1, 2, 3), 0x00400100), SIGBUS);
}
