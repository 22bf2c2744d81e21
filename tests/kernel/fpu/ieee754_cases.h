// Cases of the IEEE 754 library: operands, rounding mode (library
// encoding: 0 nearest, 1 toward zero, 2 toward minus infinity, 3 toward
// plus infinity), extra FCSR bits (FS, enables), and the expected bit
// pattern with the cause and flag bits left in the FCSR.
//
// NaNs follow the processor's legacy convention: the top fraction bit set
// means signalling, so host-computed rows were converted; the default NaN is
// 0x7FBFFFFF / 0x7FF7FFFFFFFFFFFF.
#pragma once

#include <drelm/types.h>

// Two constant tables of test rows, one for single and one for double operands, let a runner check
// the library without doing any arithmetic itself. A row selects an operation by code, gives raw
// operand bits and the FCSR settings to load, and states the exact result and exception bits to
// find afterwards. Macros fill the row struct by position, and the exception constants are
// unshifted so that the same names serve for settings and expectations. Rows are independent only
// if the FCSR is reloaded before each one, because flag bits accumulate. A new operation code also
// needs a branch in both dispatchers that run the tables.
enum fp_case_op : u8 {
    FPOP_ADD,
    FPOP_SUB,
    FPOP_MUL,
    FPOP_DIV,
    FPOP_SQRT,
    FPOP_NEG,
    FPOP_ABS,
    FPOP_TINT,  // to a 32-bit integer
    FPOP_FINT,  // from a 32-bit integer held in a
    FPOP_CVT,   // single to double or double to single
    FPOP_CMP,   // b is the second operand; mask and sig below
    FPOP_NANX,  // the NaN reporting routine
};

// Exception bits within a field.
enum : u8 {
    // The five bits keep this order in each FCSR field and only the shift differs: 2 for flags, 7
    // for enables, 12 for causes. Inexact is thus 0x4 as a flag, 0x80 as an enable and 0x1000 as a
    // cause. With FS set it also reports a denormal operand flushed to zero, as in the square root
    // of 0x80000001.
    X_I = 0x01,  // inexact
    // Without FS, a denormal result raises this only if it is also inexact or if the underflow
    // enable is set. Halving 0x00800000 gives exactly 0x00400000, so the row expects no cause by
    // default and X_U alone under EN(X_U). A product just below the smallest normal that rounds up
    // to 0x00800000 still counts as underflow.
    X_U = 0x02,  // underflow
    // Every overflow row pairs this with X_I, since the true value is lost whichever replacement
    // is chosen. Doubling 0x7F7FFFFF gives infinity when rounding to nearest or up, but stays at
    // 0x7F7FFFFF toward zero or down.
    X_O = 0x04,  // overflow
    // Needs a finite nonzero dividend: 1 / +0 gives infinity with this bit, while 0 / 0 is invalid
    // instead and infinity / 0 raises nothing.
    X_Z = 0x08,  // divide by zero
    // Arithmetic that raises this returns the default NaN, and a conversion to integer returns
    // 0x7FFFFFFF even for negative input such as -1e10. A quiet NaN passes through arithmetic
    // without it, but raises it when converted to an integer or used in a signalling compare.
    X_V = 0x10,  // invalid
};

// Bit 24 of the FCSR. When it is set, denormal operands become zero of the same sign, and a tiny
// result becomes either zero or the smallest normal, depending on mode and sign. For example, half
// of 0x00800000 gives 0x00800000 when rounding up and 0 when rounding down.
#define FS_BIT 0x01000000u
// Moves exception bits into the enable field, bits 7 to 11: EN(X_U) is 0x100 and EN(X_V) is 0x800.
// An enable can change the expected result, as when the NaN routine returns 0x7FC00100 untouched
// with invalid enabled.
#define EN(x) ((u32)(x) << 7)

// An aggregate initialised by position, so the field order is part of the contract with the row
// macros. Most fields are plain integers, and after a reordering many values would still fit the
// wrong field without a compile error.
struct fp_case {
    // Printed when a row fails. All rows are checked at the same source line, so together with the
    // single or double prefix this text is what identifies the failing one.
    const char* name;
    // Holds an fp_case_op value. The table decides the operand format, so FPOP_CVT widens in
    // sp_cases and narrows in dp_cases.
    u8 op;
    // Goes into the lowest two FCSR bits and must stay within 0 to 3, since a larger value would
    // spill into the flag field. The square root of 2 in single precision ends in F3 for mode 0
    // and in F4 for mode 3.
    u8 rm;
    // Set of relations for which the compare answers 1, built from the M_ constants. It is passed
    // on for FPOP_CMP alone and is zero in other rows.
    u8 cmpmask;
    // Nonzero makes a quiet NaN raise invalid too. The answer itself does not change: a quiet NaN
    // lt 1 is 0 either way. A signalling NaN raises invalid even when this is 0.
    u8 sig;
    // May hold FS and enable bits only. After the call the runner compares the control bits under
    // 0x01000f83 with rm | csr, so a flag preset here, such as 0x4, would fall outside that mask
    // and fail the row even if the library behaved correctly.
    u32 csr;
    // Raw bit patterns, not numeric values. Single rows use the low 32 bits, and FPOP_FINT reads
    // those as a signed integer, so 0xFFFFFFFF means -1. Operations with one operand leave b at 0
    // and never receive it.
    u64 a, b;
    // Compared over all 64 bits, so a single or a 32-bit integer must have a zero upper half. The
    // integer -2 is written 0xFFFFFFFE, without sign extension.
    u64 result;
    // Exceptions of the last operation, in X_ bits before shifting. The match is exact: an extra
    // cause fails the row just as a missing one does.
    u8 cause;
    // Accumulated exceptions, also matched exactly. They equal the causes in every row but one:
    // comparing a flushed denormal with 0 leaves the inexact flag without its cause.
    u8 flags;
};

// For rows without compare settings whose causes and flags agree, so cx fills both fields. That
// holds because a row starts with clear flags, and whatever one operation causes is then all that
// the flags contain. An argument of X_O | X_I therefore expects 5 in both.
#define FC(name, op, rm, csr, a, b, r, cx) {name, op, rm, 0, 0, csr, a, b, r, cx, cx}
#define FCF(name, op, rm, csr, a, b, r, cx, fl) {name, op, rm, 0, 0, csr, a, b, r, cx, fl}
// Fixes the rounding mode at 0, as a compare rounds nothing, and takes causes and flags apart
// because a compare with flushed operands leaves them different.
#define FCMP(name, mask, sig, csr, a, b, r, cx, fl) {name, FPOP_CMP, 0, mask, sig, csr, a, b, r, cx, fl}

// Compare masks.
#define M_LT 1
// Zeros of either sign are equal, so -0 eq +0 answers 1. Combined with M_LT it forms "le", mask 3.
#define M_EQ 2
// True when a is greater than b. Without FS a denormal still counts as above zero, so 0x00000001
// gt -0 answers 1.
#define M_GT 4
// Holds when either operand is a NaN, and then none of the other three relations does. Mask 10,
// M_EQ | M_UN, therefore answers 1 for a quiet NaN against 1, while M_LT alone answers 0.
#define M_UN 8

// Rows differing only in mode show where the discarded part goes. For 2/3 the fraction is 0x2AAAAA
// plus two thirds of a unit, so it ends in AA toward zero or down and in AB to nearest or up; for
// -2/3, down enlarges the magnitude and gives AB. Clearing the signalling bit turns 0x7FC00100
// into 0x7F800100, but would turn 0x7FC00000 into infinity, hence the default NaN there. Only the
// widening conversions expect more than 32 result bits.
static const fp_case sp_cases[] = {
    // Division rounds in every mode.
    FC("2/3 nearest", FPOP_DIV, 0, 0, 0x40000000, 0x40400000, 0x3F2AAAAB, X_I),
    FC("2/3 toward zero", FPOP_DIV, 1, 0, 0x40000000, 0x40400000, 0x3F2AAAAA, X_I),
    FC("2/3 down", FPOP_DIV, 2, 0, 0x40000000, 0x40400000, 0x3F2AAAAA, X_I),
    FC("2/3 up", FPOP_DIV, 3, 0, 0x40000000, 0x40400000, 0x3F2AAAAB, X_I),
    FC("-2/3 down", FPOP_DIV, 2, 0, 0xC0000000, 0x40400000, 0xBF2AAAAB, X_I),
    FC("1 + 2^-24 ties to even", FPOP_ADD, 0, 0, 0x3F800000, 0x33800000, 0x3F800000, X_I),
    FC("1 + 2^-24 up", FPOP_ADD, 3, 0, 0x3F800000, 0x33800000, 0x3F800001, X_I),
    FC("1 + 3*2^-24 ties up to even", FPOP_ADD, 0, 0, 0x3F800001, 0x33800000, 0x3F800002, X_I),
    FC("exact sum", FPOP_ADD, 0, 0, 0x3F800000, 0x40000000, 0x40400000, 0),
    FC("product 1.5 * 1.5", FPOP_MUL, 0, 0, 0x3FC00000, 0x3FC00000, 0x40100000, 0),

    // NaN operands: a signalling one gives the default NaN with invalid; a
    // quiet one is returned unchanged, the first when both are quiet.
    FC("1 + qNaN", FPOP_ADD, 0, 0, 0x3F800000, 0x7F800001, 0x7F800001, 0),
    FC("qNaN + 1", FPOP_ADD, 0, 0, 0x7F800001, 0x3F800000, 0x7F800001, 0),
    FC("qNaN + qNaN keeps the first", FPOP_ADD, 0, 0, 0x7F800005, 0x7F800003, 0x7F800005, 0),
    FC("negative qNaN + 1", FPOP_ADD, 0, 0, 0xFF800001, 0x3F800000, 0xFF800001, 0),
    FC("sNaN + 1", FPOP_ADD, 0, 0, 0x7FC00000, 0x3F800000, 0x7FBFFFFF, X_V),
    FC("qNaN + sNaN", FPOP_ADD, 0, 0, 0x7F800001, 0xFFC00001, 0x7FBFFFFF, X_V),
    FC("1 - qNaN keeps its sign", FPOP_SUB, 0, 0, 0x3F800000, 0x7F800003, 0x7F800003, 0),
    FC("qNaN * 0", FPOP_MUL, 0, 0, 0x7F812345, 0x00000000, 0x7F812345, 0),
    FC("sNaN / 1", FPOP_DIV, 0, 0, 0x7FFFFFFF, 0x3F800000, 0x7FBFFFFF, X_V),

    // Special operands of the four operations.
    FC("inf - inf", FPOP_SUB, 0, 0, 0x7F800000, 0x7F800000, 0x7FBFFFFF, X_V),
    FC("inf + -inf", FPOP_ADD, 0, 0, 0x7F800000, 0xFF800000, 0x7FBFFFFF, X_V),
    FC("inf + inf", FPOP_ADD, 0, 0, 0x7F800000, 0x7F800000, 0x7F800000, 0),
    FC("1 - inf", FPOP_SUB, 0, 0, 0x3F800000, 0x7F800000, 0xFF800000, 0),
    FC("+0 + -0 nearest", FPOP_ADD, 0, 0, 0x00000000, 0x80000000, 0x00000000, 0),
    FC("+0 + -0 down", FPOP_ADD, 2, 0, 0x00000000, 0x80000000, 0x80000000, 0),
    FC("-0 + -0", FPOP_ADD, 0, 0, 0x80000000, 0x80000000, 0x80000000, 0),
    FC("+0 - +0 down", FPOP_SUB, 2, 0, 0x00000000, 0x00000000, 0x80000000, 0),
    FC("+0 - -0", FPOP_SUB, 2, 0, 0x00000000, 0x80000000, 0x00000000, 0),
    FC("-0 - +0", FPOP_SUB, 0, 0, 0x80000000, 0x00000000, 0x80000000, 0),
    FC("0 - b", FPOP_SUB, 0, 0, 0x00000000, 0x40400000, 0xC0400000, 0),
    FC("denormal + 0 stays", FPOP_ADD, 0, 0, 0x00000007, 0x80000000, 0x00000007, 0),
    FC("exact cancellation nearest", FPOP_ADD, 0, 0, 0x3F800000, 0xBF800000, 0x00000000, 0),
    FC("exact cancellation down", FPOP_ADD, 2, 0, 0x3F800000, 0xBF800000, 0x80000000, 0),
    FC("0 * inf", FPOP_MUL, 0, 0, 0x00000000, 0x7F800000, 0x7FBFFFFF, X_V),
    FC("-2 * inf", FPOP_MUL, 0, 0, 0xC0000000, 0x7F800000, 0xFF800000, 0),
    FC("-0 * 5", FPOP_MUL, 0, 0, 0x80000000, 0x40A00000, 0x80000000, 0),
    FC("1 / +0", FPOP_DIV, 0, 0, 0x3F800000, 0x00000000, 0x7F800000, X_Z),
    FC("-1 / +0", FPOP_DIV, 0, 0, 0xBF800000, 0x00000000, 0xFF800000, X_Z),
    FC("0 / 0", FPOP_DIV, 0, 0, 0x00000000, 0x80000000, 0x7FBFFFFF, X_V),
    FC("inf / inf", FPOP_DIV, 0, 0, 0x7F800000, 0xFF800000, 0x7FBFFFFF, X_V),
    FC("inf / 0", FPOP_DIV, 0, 0, 0xFF800000, 0x00000000, 0xFF800000, 0),
    FC("3 / inf", FPOP_DIV, 0, 0, 0x40400000, 0xFF800000, 0x80000000, 0),

    // Denormals, underflow and the flush-to-zero bit.
    FC("denormal * denormal", FPOP_MUL, 0, 0, 0x00000003, 0x00000005, 0x00000000, X_U | X_I),
    FC("denormal * denormal, FS", FPOP_MUL, 0, FS_BIT, 0x00000003, 0x00000005, 0x00000000, X_I),
    FC("exact denormal result", FPOP_MUL, 0, 0, 0x00800000, 0x3F000000, 0x00400000, 0),
    FC("exact denormal, underflow enabled", FPOP_MUL, 0, EN(X_U), 0x00800000, 0x3F000000,
       0x00400000, X_U),
    FC("tiny positive, FS, up", FPOP_MUL, 3, FS_BIT, 0x00800000, 0x3F000000, 0x00800000,
       X_U | X_I),
    FC("tiny negative, FS, up", FPOP_MUL, 3, FS_BIT, 0x80800000, 0x3F000000, 0x80000000,
       X_U | X_I),
    FC("tiny positive, FS, down", FPOP_MUL, 2, FS_BIT, 0x00800000, 0x3F000000, 0x00000000,
       X_U | X_I),
    FC("tiny negative, FS, down", FPOP_MUL, 2, FS_BIT, 0x80800000, 0x3F000000, 0x80800000,
       X_U | X_I),
    FC("tiny negative, FS, nearest", FPOP_MUL, 0, FS_BIT, 0x80800000, 0x3F000000, 0x80000000,
       X_U | X_I),
    FC("rounds up to the smallest normal", FPOP_MUL, 0, 0, 0x3FFFFFFF, 0x00400000, 0x00800000,
       X_U | X_I),
    FC("denormal / denormal, FS", FPOP_DIV, 0, FS_BIT, 0x00000001, 0x00000002, 0x7FBFFFFF,
       X_V | X_I),
    FC("denormal / denormal", FPOP_DIV, 0, 0, 0x00000001, 0x00000002, 0x3F000000, 0),

    // Overflow of the largest finite value in every mode and sign.
    FC("max * 2 nearest", FPOP_MUL, 0, 0, 0x7F7FFFFF, 0x40000000, 0x7F800000, X_O | X_I),
    FC("max * 2 toward zero", FPOP_MUL, 1, 0, 0x7F7FFFFF, 0x40000000, 0x7F7FFFFF, X_O | X_I),
    FC("max * 2 down", FPOP_MUL, 2, 0, 0x7F7FFFFF, 0x40000000, 0x7F7FFFFF, X_O | X_I),
    FC("max * 2 up", FPOP_MUL, 3, 0, 0x7F7FFFFF, 0x40000000, 0x7F800000, X_O | X_I),
    FC("-max * 2 nearest", FPOP_MUL, 0, 0, 0xFF7FFFFF, 0x40000000, 0xFF800000, X_O | X_I),
    FC("-max * 2 toward zero", FPOP_MUL, 1, 0, 0xFF7FFFFF, 0x40000000, 0xFF7FFFFF, X_O | X_I),
    FC("-max * 2 down", FPOP_MUL, 2, 0, 0xFF7FFFFF, 0x40000000, 0xFF800000, X_O | X_I),
    FC("-max * 2 up", FPOP_MUL, 3, 0, 0xFF7FFFFF, 0x40000000, 0xFF7FFFFF, X_O | X_I),

    // Square root.
    FC("sqrt 4", FPOP_SQRT, 0, 0, 0x40800000, 0, 0x40000000, 0),
    FC("sqrt 2 nearest", FPOP_SQRT, 0, 0, 0x40000000, 0, 0x3FB504F3, X_I),
    FC("sqrt 2 up", FPOP_SQRT, 3, 0, 0x40000000, 0, 0x3FB504F4, X_I),
    FC("sqrt 2 down", FPOP_SQRT, 2, 0, 0x40000000, 0, 0x3FB504F3, X_I),
    FC("sqrt -0", FPOP_SQRT, 0, 0, 0x80000000, 0, 0x80000000, 0),
    FC("sqrt -1", FPOP_SQRT, 0, 0, 0xBF800000, 0, 0x7FBFFFFF, X_V),
    FC("sqrt -inf", FPOP_SQRT, 0, 0, 0xFF800000, 0, 0x7FBFFFFF, X_V),
    FC("sqrt +inf", FPOP_SQRT, 0, 0, 0x7F800000, 0, 0x7F800000, 0),
    FC("sqrt qNaN", FPOP_SQRT, 0, 0, 0xFF800010, 0, 0xFF800010, 0),
    FC("sqrt sNaN", FPOP_SQRT, 0, 0, 0x7FC00001, 0, 0x7FBFFFFF, X_V),
    FC("sqrt negative denormal", FPOP_SQRT, 0, 0, 0x80000001, 0, 0x7FBFFFFF, X_V),
    FC("sqrt negative denormal, FS", FPOP_SQRT, 0, FS_BIT, 0x80000001, 0, 0x80000000, X_I),
    FC("sqrt smallest denormal", FPOP_SQRT, 0, 0, 0x00000001, 0, 0x1A3504F3, X_I),

    // Negate and absolute value never round.
    FC("neg sNaN", FPOP_NEG, 0, 0, 0x7FC00000, 0, 0xFFBFFFFF, X_V),
    FC("abs sNaN", FPOP_ABS, 0, 0, 0xFFC00123, 0, 0x7FBFFFFF, X_V),
    FC("neg qNaN flips its sign", FPOP_NEG, 0, 0, 0x7F800123, 0, 0xFF800123, 0),
    FC("abs qNaN", FPOP_ABS, 0, 0, 0xFF800123, 0, 0x7F800123, 0),
    FC("neg denormal", FPOP_NEG, 0, 0, 0x00000005, 0, 0x80000005, 0),
    FC("neg denormal, FS", FPOP_NEG, 0, FS_BIT, 0x00000005, 0, 0x80000000, X_I),

    // To a 32-bit integer.
    FC("tint 2^31", FPOP_TINT, 0, 0, 0x4F000000, 0, 0x7FFFFFFF, X_V),
    FC("tint -2^31", FPOP_TINT, 0, 0, 0xCF000000, 0, 0x80000000, 0),
    FC("tint -1e10", FPOP_TINT, 0, 0, 0xD01502F9, 0, 0x7FFFFFFF, X_V),
    FC("tint +inf", FPOP_TINT, 0, 0, 0x7F800000, 0, 0x7FFFFFFF, X_V),
    FC("tint -inf", FPOP_TINT, 0, 0, 0xFF800000, 0, 0x7FFFFFFF, X_V),
    FC("tint qNaN", FPOP_TINT, 0, 0, 0x7F800001, 0, 0x7FFFFFFF, X_V),
    FC("tint -2.5 nearest", FPOP_TINT, 0, 0, 0xC0200000, 0, 0xFFFFFFFE, X_I),
    FC("tint -2.5 toward zero", FPOP_TINT, 1, 0, 0xC0200000, 0, 0xFFFFFFFE, X_I),
    FC("tint -2.5 down", FPOP_TINT, 2, 0, 0xC0200000, 0, 0xFFFFFFFD, X_I),
    FC("tint -2.5 up", FPOP_TINT, 3, 0, 0xC0200000, 0, 0xFFFFFFFE, X_I),
    FC("tint 3.5 nearest", FPOP_TINT, 0, 0, 0x40600000, 0, 0x00000004, X_I),
    FC("tint 7", FPOP_TINT, 0, 0, 0x40E00000, 0, 0x00000007, 0),
    FC("tint denormal nearest", FPOP_TINT, 0, 0, 0x00000001, 0, 0, X_I),
    FC("tint denormal up", FPOP_TINT, 3, 0, 0x00000001, 0, 1, X_I),
    FC("tint negative denormal down", FPOP_TINT, 2, 0, 0x80000001, 0, 0xFFFFFFFF, X_I),
    FC("tint denormal up, FS", FPOP_TINT, 3, FS_BIT, 0x00000001, 0, 0, X_I),

    // From a 32-bit integer.
    FC("fint 16777217 nearest", FPOP_FINT, 0, 0, 16777217, 0, 0x4B800000, X_I),
    FC("fint 16777217 up", FPOP_FINT, 3, 0, 16777217, 0, 0x4B800001, X_I),
    FC("fint INT_MIN", FPOP_FINT, 0, 0, 0x80000000, 0, 0xCF000000, 0),
    FC("fint -1", FPOP_FINT, 0, 0, 0xFFFFFFFF, 0, 0xBF800000, 0),
    FC("fint 0", FPOP_FINT, 0, 0, 0, 0, 0x00000000, 0),

    // Single to double is exact.
    FC("fsp qNaN", FPOP_CVT, 0, 0, 0x7F800001, 0, 0x7FF0000020000000ull, 0),
    FC("fsp sNaN", FPOP_CVT, 0, 0, 0x7FC00000, 0, 0x7FF7FFFFFFFFFFFFull, X_V),
    FC("fsp smallest denormal", FPOP_CVT, 0, 0, 0x00000001, 0, 0x36A0000000000000ull, 0),
    FC("fsp denormal, FS", FPOP_CVT, 0, FS_BIT, 0x80000001, 0, 0x8000000000000000ull, X_I),
    FC("fsp -inf", FPOP_CVT, 0, 0, 0xFF800000, 0, 0xFFF0000000000000ull, 0),
    FC("fsp 1.5", FPOP_CVT, 0, 0, 0x3FC00000, 0, 0x3FF8000000000000ull, 0),

    // Compares: unordered operands, signalling forms, flushed operands.
    FCMP("qNaN ueq 1", M_EQ | M_UN, 0, 0, 0x7F800001, 0x3F800000, 1, 0, 0),
    FCMP("qNaN ueq 1 signalling", M_EQ | M_UN, 1, 0, 0x7F800001, 0x3F800000, 1, X_V, X_V),
    FCMP("qNaN lt 1", M_LT, 0, 0, 0x7F800001, 0x3F800000, 0, 0, 0),
    FCMP("qNaN lt 1 signalling", M_LT, 1, 0, 0x7F800001, 0x3F800000, 0, X_V, X_V),
    FCMP("sNaN eq sNaN", M_EQ, 0, 0, 0x7FC00000, 0x7FC00000, 0, X_V, X_V),
    FCMP("-0 eq +0", M_EQ, 0, 0, 0x80000000, 0x00000000, 1, 0, 0),
    FCMP("1 lt 2", M_LT, 0, 0, 0x3F800000, 0x40000000, 1, 0, 0),
    FCMP("-2 lt -1", M_LT, 0, 0, 0xC0000000, 0xBF800000, 1, 0, 0),
    FCMP("-inf lt -max", M_LT, 0, 0, 0xFF800000, 0xFF7FFFFF, 1, 0, 0),
    FCMP("2 le 1", M_LT | M_EQ, 0, 0, 0x40000000, 0x3F800000, 0, 0, 0),
    FCMP("denormal eq 0, FS", M_EQ, 0, FS_BIT, 0x00000001, 0x00000000, 1, 0, X_I),
    FCMP("denormal gt 0", M_GT, 0, 0, 0x00000001, 0x80000000, 1, 0, 0),

    // The NaN reporting routine quietens a signalling NaN.
    FC("nanxcpt sNaN", FPOP_NANX, 0, 0, 0x7FC00100, 0, 0x7F800100, X_V),
    FC("nanxcpt bare sNaN", FPOP_NANX, 0, 0, 0x7FC00000, 0, 0x7FBFFFFF, X_V),
    FC("nanxcpt sNaN, invalid enabled", FPOP_NANX, 0, EN(X_V), 0x7FC00100, 0, 0x7FC00100, X_V),
    FC("nanxcpt qNaN", FPOP_NANX, 0, 0, 0x7F800100, 0, 0x7F800100, 0),
};

// Integer limits can be told apart only by the causes: 2^31 - 0.5 gives 0x7FFFFFFF both ways, but
// to nearest it rounds to 2^31 and is invalid, while toward zero it is merely inexact. Narrowing a
// quiet NaN keeps its top 23 fraction bits, so 0xFFF0123456789ABC becomes 0xFF8091A2. If those
// bits are all zero, as for 0x7FF0000000000001, the result would read as infinity, and the default
// NaN is expected instead.
static const fp_case dp_cases[] = {
    FC("2/3 nearest", FPOP_DIV, 0, 0, 0x4000000000000000ull, 0x4008000000000000ull,
       0x3FE5555555555555ull, X_I),
    FC("2/3 up", FPOP_DIV, 3, 0, 0x4000000000000000ull, 0x4008000000000000ull,
       0x3FE5555555555556ull, X_I),
    FC("1 + 2^-53 ties to even", FPOP_ADD, 0, 0, 0x3FF0000000000000ull, 0x3CA0000000000000ull,
       0x3FF0000000000000ull, X_I),
    FC("1 + 2^-53 up", FPOP_ADD, 3, 0, 0x3FF0000000000000ull, 0x3CA0000000000000ull,
       0x3FF0000000000001ull, X_I),
    FC("0.1 * 3", FPOP_MUL, 0, 0, 0x3FB999999999999Aull, 0x4008000000000000ull,
       0x3FD3333333333334ull, X_I),
    FC("1e308 * 10 overflows", FPOP_MUL, 0, 0, 0x7FE1CCF385EBC8A0ull, 0x4024000000000000ull,
       0x7FF0000000000000ull, X_O | X_I),
    FC("1e308 * 10 toward zero", FPOP_MUL, 1, 0, 0x7FE1CCF385EBC8A0ull, 0x4024000000000000ull,
       0x7FEFFFFFFFFFFFFFull, X_O | X_I),
    FC("smallest normal / 2", FPOP_DIV, 0, 0, 0x0010000000000000ull, 0x4000000000000000ull,
       0x0008000000000000ull, 0),
    FC("smallest denormal / 2", FPOP_DIV, 0, 0, 0x0000000000000001ull, 0x4000000000000000ull,
       0x0000000000000000ull, X_U | X_I),
    FC("smallest denormal / 2 up", FPOP_DIV, 3, 0, 0x0000000000000001ull, 0x4000000000000000ull,
       0x0000000000000001ull, X_U | X_I),
    FC("1 + qNaN", FPOP_ADD, 0, 0, 0x3FF0000000000000ull, 0x7FF0000000000001ull,
       0x7FF0000000000001ull, 0),
    FC("sNaN + 1", FPOP_ADD, 0, 0, 0x7FF8000000000000ull, 0x3FF0000000000000ull,
       0x7FF7FFFFFFFFFFFFull, X_V),
    FC("fill pattern + fill pattern", FPOP_ADD, 0, 0, 0x7FF800007FF80000ull,
       0x7FF800007FF80000ull, 0x7FF7FFFFFFFFFFFFull, X_V),
    FC("1 / -0", FPOP_DIV, 0, 0, 0x3FF0000000000000ull, 0x8000000000000000ull,
       0xFFF0000000000000ull, X_Z),
    FC("exact cancellation down", FPOP_SUB, 2, 0, 0x4000000000000000ull, 0x4000000000000000ull,
       0x8000000000000000ull, 0),

    FC("sqrt 2 nearest", FPOP_SQRT, 0, 0, 0x4000000000000000ull, 0, 0x3FF6A09E667F3BCDull, X_I),
    FC("sqrt 2 down", FPOP_SQRT, 2, 0, 0x4000000000000000ull, 0, 0x3FF6A09E667F3BCCull, X_I),
    FC("sqrt 2 toward zero", FPOP_SQRT, 1, 0, 0x4000000000000000ull, 0, 0x3FF6A09E667F3BCCull,
       X_I),
    FC("sqrt 2 up", FPOP_SQRT, 3, 0, 0x4000000000000000ull, 0, 0x3FF6A09E667F3BCDull, X_I),
    FC("sqrt 4", FPOP_SQRT, 0, 0, 0x4010000000000000ull, 0, 0x4000000000000000ull, 0),
    FC("sqrt smallest denormal", FPOP_SQRT, 0, 0, 0x0000000000000001ull, 0,
       0x1E60000000000000ull, 0),
    FC("sqrt largest finite", FPOP_SQRT, 0, 0, 0x7FEFFFFFFFFFFFFFull, 0, 0x5FEFFFFFFFFFFFFFull,
       X_I),
    FC("sqrt 1e-300", FPOP_SQRT, 0, 0, 0x01A56E1FC2F8F359ull, 0, 0x20CA2FE76A3F9475ull, X_I),
    FC("sqrt -0", FPOP_SQRT, 0, 0, 0x8000000000000000ull, 0, 0x8000000000000000ull, 0),
    FC("sqrt -1", FPOP_SQRT, 0, 0, 0xBFF0000000000000ull, 0, 0x7FF7FFFFFFFFFFFFull, X_V),
    FC("sqrt keeps inexact disabled", FPOP_SQRT, 0, EN(X_I), 0x4000000000000000ull, 0,
       0x3FF6A09E667F3BCDull, X_I),

    FC("tint -2^31 - 0.5 nearest", FPOP_TINT, 0, 0, 0xC1E0000000100000ull, 0, 0x80000000, X_I),
    FC("tint -2^31 - 0.5 down", FPOP_TINT, 2, 0, 0xC1E0000000100000ull, 0, 0x7FFFFFFF, X_V),
    FC("tint 2^31 - 0.5 nearest", FPOP_TINT, 0, 0, 0x41DFFFFFFFE00000ull, 0, 0x7FFFFFFF, X_V),
    FC("tint 2^31 - 0.5 toward zero", FPOP_TINT, 1, 0, 0x41DFFFFFFFE00000ull, 0, 0x7FFFFFFF,
       X_I),
    FC("tint 1e300", FPOP_TINT, 0, 0, 0x7E37E43C8800759Cull, 0, 0x7FFFFFFF, X_V),
    FC("tint -0.5 down", FPOP_TINT, 2, 0, 0xBFE0000000000000ull, 0, 0xFFFFFFFF, X_I),
    FC("tint -0.5 nearest", FPOP_TINT, 0, 0, 0xBFE0000000000000ull, 0, 0, X_I),

    FC("fint INT_MIN", FPOP_FINT, 0, 0, 0x80000000, 0, 0xC1E0000000000000ull, 0),
    FC("fint 2^31-1", FPOP_FINT, 0, 0, 0x7FFFFFFF, 0, 0x41DFFFFFFFC00000ull, 0),

    // Double to single rounds.
    FC("fdp quiet NaN without single fraction", FPOP_CVT, 0, 0, 0x7FF0000000000001ull, 0,
       0x7FBFFFFF, 0),
    FC("fdp quiet NaN keeps its top fraction", FPOP_CVT, 0, 0, 0xFFF0123456789ABCull, 0,
       0xFF8091A2, 0),
    FC("fdp sNaN", FPOP_CVT, 0, 0, 0x7FF8000000000000ull, 0, 0x7FBFFFFF, X_V),
    FC("fdp 1e300 nearest", FPOP_CVT, 0, 0, 0x7E37E43C8800759Cull, 0, 0x7F800000, X_O | X_I),
    FC("fdp 1e300 toward zero", FPOP_CVT, 1, 0, 0x7E37E43C8800759Cull, 0, 0x7F7FFFFF, X_O | X_I),
    FC("fdp 1 + 2^-24 ties to even", FPOP_CVT, 0, 0, 0x3FF0000010000000ull, 0, 0x3F800000, X_I),
    FC("fdp 1 + 3*2^-24 ties to even", FPOP_CVT, 0, 0, 0x3FF0000030000000ull, 0, 0x3F800002,
       X_I),
    FC("fdp double denormal nearest", FPOP_CVT, 0, 0, 0x0000000000000001ull, 0, 0x00000000,
       X_U | X_I),
    FC("fdp double denormal up", FPOP_CVT, 3, 0, 0x0000000000000001ull, 0, 0x00000001,
       X_U | X_I),
    FC("fdp single denormal range", FPOP_CVT, 0, 0, 0x3800000000000000ull, 0, 0x00400000, 0),

    FCMP("qNaN ueq 1", M_EQ | M_UN, 0, 0, 0x7FF0000000000001ull, 0x3FF0000000000000ull, 1, 0, 0),
    FCMP("qNaN ueq 1 signalling", M_EQ | M_UN, 1, 0, 0x7FF0000000000001ull,
         0x3FF0000000000000ull, 1, X_V, X_V),
    FCMP("qNaN lt 1 signalling", M_LT, 1, 0, 0x7FF0000000000001ull, 0x3FF0000000000000ull, 0,
         X_V, X_V),
    FCMP("-1 lt -0.5", M_LT, 0, 0, 0xBFF0000000000000ull, 0xBFE0000000000000ull, 1, 0, 0),
    FCMP("+0 eq -0", M_EQ, 0, 0, 0x0000000000000000ull, 0x8000000000000000ull, 1, 0, 0),

    FC("neg sNaN", FPOP_NEG, 0, 0, 0x7FF8000000000000ull, 0, 0xFFF7FFFFFFFFFFFFull, X_V),
    FC("abs -2", FPOP_ABS, 0, 0, 0xC000000000000000ull, 0, 0x4000000000000000ull, 0),
};
