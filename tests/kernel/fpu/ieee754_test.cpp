// The IEEE 754 library on its own: tables of single and double cases with
// the bit patterns and FCSR cause and flag bits they must give, and the
// auxiliary operations.
#include "ieee754_cases.h"
#include "../../../arch/mips/math-emu/ieee754.h"

#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>

namespace {

// Feeds bit patterns to the library and compares both the returned bits and the exception state,
// which the library keeps in the current thread's saved FCSR. That word is the shared state of
// these tests: it carries the rounding mode and enables in, and the causes and flags out. The
// table runner reloads it for each row, calls the single or double dispatcher and checks
// everything afterwards. The hand-written tests clear it at points where older flags would blur a
// check, and a scope guard puts the thread's own value back.
u32& csr() { return current->thread.fpu.fcr31; }

// Keeps the test thread's FCSR as it was around a case.
struct [[nodiscard]] csr_guard {
    u32 saved = csr();
    // Runs on every way out of the scope. Without it the last rounding mode and enables would
    // remain in the thread's saved FCSR.
    ~csr_guard() { csr() = saved; }
};

u64 run_sp(const fp_case& c)
{
    u32 a = (u32)c.a, b = (u32)c.b;
    switch (c.op) {
    case FPOP_ADD: return ieee754sp_add(a, b);
    case FPOP_SUB: return ieee754sp_sub(a, b);
    case FPOP_MUL: return ieee754sp_mul(a, b);
    case FPOP_DIV: return ieee754sp_div(a, b);
    case FPOP_SQRT: return ieee754sp_sqrt(a);
    case FPOP_NEG: return ieee754sp_neg(a);
    case FPOP_ABS: return ieee754sp_abs(a);
    // The cast keeps a negative integer in the low half. Widening -2 directly to u64 would give
    // 0xFFFFFFFFFFFFFFFE and miss the expected 0xFFFFFFFE.
    case FPOP_TINT: return (u32)ieee754sp_tint(a);
    case FPOP_FINT: return ieee754sp_fint((int)a);
    case FPOP_CVT: return ieee754dp_fsp(a);
    case FPOP_CMP: return ieee754sp_cmp(a, b, c.cmpmask, c.sig);
    case FPOP_NANX: return ieee754sp_nanxcpt(a, "test");
    }
    // No row expects all ones, so an operation missing from the switch shows up as a failure.
    return ~0ull;
}

u64 run_dp(const fp_case& c)
{
    switch (c.op) {
    case FPOP_ADD: return ieee754dp_add(c.a, c.b);
    case FPOP_SUB: return ieee754dp_sub(c.a, c.b);
    case FPOP_MUL: return ieee754dp_mul(c.a, c.b);
    case FPOP_DIV: return ieee754dp_div(c.a, c.b);
    case FPOP_SQRT: return ieee754dp_sqrt(c.a);
    case FPOP_NEG: return ieee754dp_neg(c.a);
    case FPOP_ABS: return ieee754dp_abs(c.a);
    case FPOP_TINT: return (u32)ieee754dp_tint(c.a);
    case FPOP_FINT: return ieee754dp_fint((int)c.a);
    case FPOP_CVT: return ieee754sp_fdp(c.a);
    case FPOP_CMP: return ieee754dp_cmp(c.a, c.b, c.cmpmask, c.sig);
    case FPOP_NANX: return ieee754dp_nanxcpt(c.a, "test");
    }
    return ~0ull;
}

void run_table(ktest_ctx* __ktest, const char* fmt, const fp_case* cases, size_t n,
               u64 (*run)(const fp_case&))
{
    csr_guard g;
    for (size_t i = 0; i < n; i++) {
        const fp_case& c = cases[i];
        // A plain assignment, not an OR: it clears the causes and flags of the previous row. Flags
        // are sticky, so one inexact row would otherwise make later exact rows fail.
        csr() = c.rm | c.csr;
        u64 r = run(c);
        // Brings both fields down to the X_ bit positions. Causes are read with six bits, one more
        // than the X_ constants cover, so that extra bit must be clear as well.
        u32 cause = (csr() >> 12) & 0x3f, flags = (csr() >> 2) & 0x1f;
        if (r != c.result || cause != c.cause || flags != c.flags)
            ktest_fail(__ktest, __FILE__, __LINE__,
                       "%s %s: got %08x%08x cause %x flags %x, expected %08x%08x cause %x flags %x",
                       fmt, c.name, (u32)(r >> 32), (u32)r, cause, flags, (u32)(c.result >> 32),
                       (u32)c.result, c.cause, c.flags);
        // The rounding mode and the other control bits are left alone.
        if ((csr() & 0x01000f83) != (c.rm | c.csr))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s %s: control bits changed to %08x", fmt,
                       c.name, csr());
    }
}

}  // namespace

KTEST_STAGE(KTEST_CORE, ieee754, single_cases)
{
    run_table(__ktest, "single", sp_cases, ARRAY_SIZE(sp_cases), run_sp);
}

KTEST_STAGE(KTEST_CORE, ieee754, double_cases)
{
    run_table(__ktest, "double", dp_cases, ARRAY_SIZE(dp_cases), run_dp);
}

KTEST_STAGE(KTEST_CORE, ieee754, classes)
{
    static const struct {
        u32 x;
        int c;
    } cases[] = {
        {0x7F800001, IEEE754_CLASS_QNAN}, {0x7FC00000, IEEE754_CLASS_SNAN},
        {0x00000001, IEEE754_CLASS_DNORM}, {0x80000000, IEEE754_CLASS_ZERO},
        {0xFF800000, IEEE754_CLASS_INF},   {0x3F800000, IEEE754_CLASS_NORM},
    };
    for (auto& c : cases)
        KEXPECT_EQ(ieee754sp_class(c.x), c.c);
    KEXPECT_EQ(ieee754dp_class(0x7FF0000000000001ull), IEEE754_CLASS_QNAN);
    KEXPECT_EQ(ieee754dp_class(0x7FF8000000000000ull), IEEE754_CLASS_SNAN);
    KEXPECT_EQ(ieee754dp_class(0x000FFFFFFFFFFFFFull), IEEE754_CLASS_DNORM);
    KEXPECT_TRUE(ieee754sp_isnan(0xFF800001));
    // Infinity shares the NaN's all-ones exponent; only its zero fraction sets it apart.
    KEXPECT_FALSE(ieee754sp_isnan(0xFF800000));
    // Of two NaNs the larger fraction wins, the second on a tie.
    KEXPECT_EQ(ieee754sp_bestnan(0x7F800002, 0xFF800001), 0x7F800002u);
    // The fractions are both 1, and the differing signs do not break the tie.
    KEXPECT_EQ(ieee754sp_bestnan(0x7F800001, 0xFF800001), 0xFF800001u);
}

KTEST_STAGE(KTEST_CORE, ieee754, integer_conversions_beyond_32_bits)
{
    csr_guard g;
    csr() = 0;
    KEXPECT_EQ(ieee754sp_tuns(0x4F32D05E), 3000000000u);  // 3e9
    KEXPECT_EQ(csr() & 0x3f000, 0u);
    KEXPECT_EQ(ieee754sp_tuns(0x4F800000), 0xFFFFFFFFu);  // 2^32
    KEXPECT_EQ(csr() & 0x3f000, 0x10000u);
    // A negative value wraps modulo 2^32 instead of being clamped to 0.
    KEXPECT_EQ(ieee754dp_tuns(0xC000000000000000ull), 0xFFFFFFFEu);  // -2
    csr() = 0;
    // The conversion rounds up to 2^31, but the final exact addition's
    // causes replace the conversion's; only the flag remembers.
    KEXPECT_EQ(ieee754sp_funs(0xFFFFFFFF), 0x4F800000u);
    KEXPECT_EQ(csr() & 0x3f07c, 0x4u);
    KEXPECT_EQ(ieee754dp_funs(0x80000001), 0x41E0000000200000ull);
    KEXPECT_EQ(ieee754dp_tlong(0x43D0000000000000ull), (s64)1 << 62);
    // One past the signed range, so the largest s64 comes back with the invalid cause 0x10000. The
    // unsigned conversion below accepts the same operand.
    KEXPECT_EQ(ieee754dp_tlong(0x43E0000000000000ull), (s64)0x7FFFFFFFFFFFFFFFll);  // 2^63
    KEXPECT_EQ(csr() & 0x3f000, 0x10000u);
    KEXPECT_EQ(ieee754dp_tulong(0x43E0000000000000ull), 0x8000000000000000ull);
    KEXPECT_EQ(ieee754dp_flong(-1), 0xBFF0000000000000ull);
    KEXPECT_EQ(ieee754sp_flong((s64)1 << 40), 0x53800000u);
    csr() = 0;
    KEXPECT_EQ(ieee754dp_fulong(~0ull), 0x43F0000000000000ull);
    // 2^64 - 1 needs 64 significant bits and rounds to 2^64. Mask 0x3f07c covers causes and flags
    // together, and only the inexact flag, 0x4, may be set.
    KEXPECT_EQ(csr() & 0x3f07c, 0x4u);
    KEXPECT_EQ(ieee754sp_tlong(0xDF000000), (s64)0x8000000000000000ll);  // -2^63
}

KTEST_STAGE(KTEST_CORE, ieee754, auxiliary_operations)
{
    csr_guard g;
    csr() = 0x00001234 & ~3u;  // a stale field that frexp and modf leave alone
    // 0x1234 has the inexact cause, the overflow enable and three flags set, so a call that clears
    // or rewrites any of these fields is noticed by the comparison below.
    const u32 before = csr();

    int e = 99;
    KEXPECT_EQ(ieee754sp_frexp(0x41000000, &e), 0x3F000000u);  // 8 = 0.5 x 2^4
    KEXPECT_EQ(e, 4);
    KEXPECT_EQ(ieee754dp_frexp(0x0000000000000001ull, &e), 0x3FE0000000000000ull);
    // The smallest denormal is 2^-1074, which is 0.5 x 2^-1073.
    KEXPECT_EQ(e, -1073);
    KEXPECT_EQ(ieee754sp_frexp(0x7F800000, &e), 0x7F800000u);
    KEXPECT_EQ(e, 0);

    ieee754sp ip;
    KEXPECT_EQ(ieee754sp_modf(0xC0700000, &ip), 0xBF400000u);  // -3.75 = -3 + -0.75
    KEXPECT_EQ(ip, 0xC0400000u);
    ieee754dp dip;
    KEXPECT_EQ(ieee754dp_modf(0x3FD0000000000000ull, &dip), 0x3FD0000000000000ull);
    KEXPECT_EQ(dip, 0ull);
    KEXPECT_EQ(csr(), before);

    csr() = 0;
    KEXPECT_EQ(ieee754sp_logb(0x00000001), 0xC3150000u);  // -149
    KEXPECT_EQ(ieee754dp_logb(0x0000000000000001ull), 0xC090C80000000000ull);  // -1074
    KEXPECT_EQ(ieee754sp_logb(0x80000000), 0xFF800000u);
    // The logarithm of zero is minus infinity, expected here without a divide-by-zero cause.
    KEXPECT_EQ(csr() & 0x3f000, 0u);
    KEXPECT_EQ(ieee754sp_logb(0xFF800000), 0x7F800000u);
    KEXPECT_EQ(ieee754sp_logb(0x7FC00000), 0x7FBFFFFFu);
    KEXPECT_EQ(csr() & 0x3f000, 0x10000u);

    csr() = 0;
    KEXPECT_EQ(ieee754sp_scalb(0x3F800000, 3), 0x41000000u);
    KEXPECT_EQ(ieee754dp_ldexp(0x3FF0000000000000ull, -1074), 0x0000000000000001ull);
    KEXPECT_EQ(ieee754sp_scalb(0x7F7FFFFF, 1), 0x7F800000u);
    // Overflow and inexact: (X_O | X_I) << 12.
    KEXPECT_EQ(csr() & 0x3f000, 0x5000u);
    // A huge exponent must saturate to infinity, not wrap around in the exponent arithmetic.
    KEXPECT_EQ(ieee754sp_scalb(0x3F800000, 1 << 30), 0x7F800000u);

    csr() = 0;
    KEXPECT_EQ(ieee754dp_floor(0xBFD3333333333333ull), 0xBFF0000000000000ull);  // -0.3
    // Rounding -0.3 up gives zero, and the sign survives as -0.
    KEXPECT_EQ(ieee754dp_ceil(0xBFD3333333333333ull), 0x8000000000000000ull);
    KEXPECT_EQ(ieee754dp_ceil(0x3FD3333333333333ull), 0x3FF0000000000000ull);
    KEXPECT_EQ(ieee754dp_floor(0x4000000000000000ull), 0x4000000000000000ull);
    KEXPECT_EQ(ieee754dp_trunc(0xC00599999999999Aull), 0xC000000000000000ull);  // -2.7
    KEXPECT_EQ(ieee754dp_floor(0x7FF0000000000001ull), 0x7FF0000000000001ull);

    // Only the sign bit changes, even on a NaN, whose fraction stays as it was.
    KEXPECT_EQ(ieee754sp_copysign(0x7F800001, 0x80000000), 0xFF800001u);
    KEXPECT_EQ(ieee754dp_copysign(0xC000000000000000ull, 0), 0x4000000000000000ull);
    KEXPECT_TRUE(ieee754sp_finite(0x7F7FFFFF));
    KEXPECT_FALSE(ieee754sp_finite(0xFF800000));
    KEXPECT_FALSE(ieee754dp_finite(0x7FF0000000000001ull));
}
