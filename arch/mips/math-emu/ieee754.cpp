// What every operation of the IEEE 754 library shares: the special values,
// operand classes, exception reporting, and the rounding and packing of a
// working result into a single or double value.
#include "ieee754int.h"

#include <drelm/printk.h>

extern "C" {

const ieee754sp __ieee754sp_spcvals[17] = {
    0x00000000, 0x80000000,  // +0, -0
    0x3F800000, 0xBF800000,  // +1, -1
    0x41200000, 0xC1200000,  // +10, -10
    0x7F800000, 0xFF800000,  // +infinity, -infinity
    0x7FBFFFFF,              // default NaN
    0x7F7FFFFF, 0xFF7FFFFF,  // largest finite
    0x00800000, 0x80800000,  // smallest normal
    0x00000001, 0x80000001,  // smallest denormal
    0x4F000000,              // 2^31
    0x5F000000,              // 2^63
};

const ieee754dp __ieee754dp_spcvals[17] = {
    0x0000000000000000ull, 0x8000000000000000ull,
    0x3FF0000000000000ull, 0xBFF0000000000000ull,
    0x4024000000000000ull, 0xC024000000000000ull,
    0x7FF0000000000000ull, 0xFFF0000000000000ull,
    0x7FF7FFFFFFFFFFFFull,
    0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull,
    0x0010000000000000ull, 0x8010000000000000ull,
    0x0000000000000001ull, 0x8000000000000001ull,
    0x41E0000000000000ull,
    0x43E0000000000000ull,
};

int ieee754sp_class(ieee754sp x) { return sp_unpack(x).c; }
int ieee754dp_class(ieee754dp x) { return dp_unpack(x).c; }
int ieee754sp_isnan(ieee754sp x) { return ieee754_class_nan(ieee754sp_class(x)); }
int ieee754dp_isnan(ieee754dp x) { return ieee754_class_nan(ieee754dp_class(x)); }
int ieee754sp_issnan(ieee754sp x) { return (x & (SP_HIDDEN >> 1)) != 0; }
int ieee754dp_issnan(ieee754dp x) { return (x & (DP_HIDDEN >> 1)) != 0; }

ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y)
{
    return sp_frac(x) > sp_frac(y) ? x : y;
}

ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y)
{
    return dp_frac(x) > dp_frac(y) ? x : y;
}

// The context of one report: the operation's name and its result type
// (0 single, 1 double, 2 unused, 3 32-bit integer, 4 64-bit integer).
struct ieee754xctx {
    const char* op;
    int rt;
};

static void ieee754_xcpt(ieee754xctx* xcp)
{
    static const char* const rtnames[] = {"sp", "dp", "xp", "si", "di"};
    printk(KERN_DEBUG "floating point exception in \"%s\", type=%s\n", xcp->op,
           rtnames[xcp->rt]);
}

static void report(const char* op, int rt)
{
    if (ieee754_trapping()) {
        ieee754xctx ctx = {op, rt};
        ieee754_xcpt(&ctx);
    }
}

ieee754sp ieee754sp_xcpt(ieee754sp r, const char* op, ...)
{
    report(op, 0);
    return r;
}

ieee754dp ieee754dp_xcpt(ieee754dp r, const char* op, ...)
{
    report(op, 1);
    return r;
}

int ieee754si_xcpt(int r, const char* op, ...)
{
    report(op, 3);
    return r;
}

s64 ieee754di_xcpt(s64 r, const char* op, ...)
{
    report(op, 4);
    return r;
}

ieee754sp ieee754sp_nanxcpt(ieee754sp r, const char* op, ...)
{
    if (!ieee754sp_issnan(r))
        return r;
    ieee754_setcx(IEEE754_INVALID_OPERATION);
    if (!ieee754_enabled(IEEE754_INVALID_OPERATION)) {
        // Clearing the top fraction bit makes it quiet under our convention.
        r &= ~(SP_HIDDEN >> 1);
        return sp_frac(r) ? r : sp_indef();
    }
    ieee754xctx ctx = {op, 0};
    ieee754_xcpt(&ctx);
    return r;
}

ieee754dp ieee754dp_nanxcpt(ieee754dp r, const char* op, ...)
{
    if (!ieee754dp_issnan(r))
        return r;
    ieee754_setcx(IEEE754_INVALID_OPERATION);
    if (!ieee754_enabled(IEEE754_INVALID_OPERATION)) {
        r &= ~(DP_HIDDEN >> 1);
        return dp_frac(r) ? r : dp_indef();
    }
    ieee754xctx ctx = {op, 1};
    ieee754_xcpt(&ctx);
    return r;
}

}  // extern "C"

// Rounds a working significand whose three low bits are guard, round and
// sticky; the width of the type only matters to the caller.
template <typename M>
static M get_rounding(int sn, M xm)
{
    if (xm & 7) {
        switch (ieee754_getrm()) {
        case IEEE754_RN:
            xm += 3 + ((xm >> 3) & 1);
            break;
        case IEEE754_RZ:
            break;
        case IEEE754_RD:
            if (sn)
                xm += 8;
            break;
        case IEEE754_RU:
            if (!sn)
                xm += 8;
            break;
        }
    }
    return xm;
}

// The format routines differ only in their constants.
template <typename M>
struct fmt_traits;

template <>
struct fmt_traits<u32> {
    static constexpr int fbits = SP_FBITS, emin = SP_EMIN, emax = SP_EMAX, bias = SP_EBIAS;
    static u32 srs(u32 m, int s) { return sp_srs(m, s); }
    static u32 build(int s, int be, u32 f) { return buildsp(s, be, f); }
    static u32 spc(int i) { return __ieee754sp_spcvals[i]; }
};

template <>
struct fmt_traits<u64> {
    static constexpr int fbits = DP_FBITS, emin = DP_EMIN, emax = DP_EMAX, bias = DP_EBIAS;
    static u64 srs(u64 m, int s) { return dp_srs(m, s); }
    static u64 build(int s, int be, u64 f) { return builddp(s, be, f); }
    static u64 spc(int i) { return __ieee754dp_spcvals[i]; }
};

template <typename M>
static M format(int sn, int xe, M xm)
{
    using T = fmt_traits<M>;
    constexpr M whidden = M(1) << (T::fbits + 3);
    constexpr int carry_shift = T::fbits + 4;
    const int rm = ieee754_getrm();

    if (xe < T::emin) {
        if (ieee754_fs()) {
            ieee754_setcx(IEEE754_UNDERFLOW | IEEE754_INEXACT);
            switch (rm) {
            case IEEE754_RU:
                return sn ? T::spc(IEEE754_SPCVAL_NZERO) : T::spc(IEEE754_SPCVAL_PMIN);
            case IEEE754_RD:
                return sn ? T::spc(IEEE754_SPCVAL_NMIN) : T::spc(IEEE754_SPCVAL_PZERO);
            default:
                return T::spc(IEEE754_SPCVAL_PZERO + sn);
            }
        }
        if (xe == T::emin - 1 && (get_rounding(sn, xm) >> carry_shift)) {
            // Rounding lifts it to the smallest normal: not tiny after all.
            ieee754_setcx(IEEE754_INEXACT);
            xm = get_rounding(sn, xm);
            xm >>= 1;
            xm &= ~M(7);
            xe++;
        } else {
            xm = T::srs(xm, T::emin - xe);
            xe = T::emin;
        }
    }
    if (xm & 7) {
        ieee754_setcx(IEEE754_INEXACT);
        if (!(xm & whidden))
            ieee754_setcx(IEEE754_UNDERFLOW);
        xm = get_rounding(sn, xm);
        if (xm >> carry_shift) {
            xm >>= 1;
            xe++;
        }
    }
    xm >>= 3;

    if (xe > T::emax) {
        ieee754_setcx(IEEE754_OVERFLOW | IEEE754_INEXACT);
        switch (rm) {
        case IEEE754_RN:
            return T::spc(IEEE754_SPCVAL_PINFINITY + sn);
        case IEEE754_RZ:
            return T::spc(IEEE754_SPCVAL_PMAX + sn);
        case IEEE754_RU:
            return sn ? T::spc(IEEE754_SPCVAL_NMAX) : T::spc(IEEE754_SPCVAL_PINFINITY);
        default:  // IEEE754_RD
            return sn ? T::spc(IEEE754_SPCVAL_NINFINITY) : T::spc(IEEE754_SPCVAL_PMAX);
        }
    }
    if (!(xm & (M(1) << T::fbits))) {
        // Denormal or zero.  An exact tiny result signals underflow only
        // when its trap is enabled.
        if (ieee754_enabled(IEEE754_UNDERFLOW))
            ieee754_setcx(IEEE754_UNDERFLOW);
        return T::build(sn, 0, xm);
    }
    return T::build(sn, xe + T::bias, xm);
}

extern "C" ieee754sp ieee754sp_format(int sn, int xe, u32 xm) { return format<u32>(sn, xe, xm); }
extern "C" ieee754dp ieee754dp_format(int sn, int xe, u64 xm) { return format<u64>(sn, xe, xm); }

// Rounds the magnitude m x 2^-shift to an integer by the current mode.
u64 ieee754_round_int(int sign, u64 m, int shift, bool* inexact)
{
    *inexact = false;
    if (shift <= 0)
        return m << -shift;
    u64 r;
    int cmp;  // the discarded part against one half
    bool rest;
    if (shift >= 64) {
        // m never reaches 2^63 here, so the rest is below one half.
        r = 0;
        rest = m != 0;
        cmp = -1;
    } else {
        r = m >> shift;
        u64 low = m & ((1ull << shift) - 1);
        u64 half = 1ull << (shift - 1);
        rest = low != 0;
        cmp = low < half ? -1 : low == half ? 0 : 1;
    }
    if (!rest)
        return r;
    *inexact = true;
    switch (ieee754_getrm()) {
    case IEEE754_RN:
        if (cmp > 0 || (cmp == 0 && (r & 1)))
            r++;
        break;
    case IEEE754_RZ:
        break;
    case IEEE754_RU:
        if (!sign)
            r++;
        break;
    case IEEE754_RD:
        if (sign)
            r++;
        break;
    }
    return r;
}

// Debug printers.
static void dump_bits(u64 f, int n)
{
    for (int i = n - 1; i >= 0; i--)
        printk(KERN_CONT "%c", (f >> i) & 1 ? '1' : '0');
}

static void dump_value(int c, int s, int e, u64 f, int fbits)
{
    printk(KERN_CONT "\t=");
    const char sc = s ? '-' : '+';
    switch (c) {
    case IEEE754_CLASS_NORM:
        printk(KERN_CONT "%c1.", sc);
        dump_bits(f, fbits);
        printk(KERN_CONT "e%d", e);
        break;
    case IEEE754_CLASS_ZERO:
        printk(KERN_CONT "%cZero", sc);
        break;
    case IEEE754_CLASS_DNORM:
        printk(KERN_CONT "%c0.", sc);
        dump_bits(f, fbits);
        printk(KERN_CONT "e%d", e);
        break;
    case IEEE754_CLASS_INF:
        printk(KERN_CONT "%cInfinity", sc);
        break;
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN:
        printk(KERN_CONT "Nan %c", sc);
        dump_bits(f, fbits);
        break;
    default:
        printk(KERN_CONT "Illegal/Unknown IEEE754 value class");
        break;
    }
    printk(KERN_CONT "\n");
}

extern "C" ieee754sp ieee754sp_dump(const char* name, ieee754sp x)
{
    printk("%s=", name);
    printk(KERN_CONT "<%08x>\n", x);
    sp_parts p = sp_unpack(x);
    dump_value(p.c, p.s, sp_bexp(x) - SP_EBIAS, sp_frac(x), SP_FBITS);
    return x;
}

extern "C" ieee754dp ieee754dp_dump(const char* name, ieee754dp x)
{
    printk("%s=", name);
    printk(KERN_CONT "<%08x,%08x>\n", (u32)(x >> 32), (u32)x);
    dp_parts p = dp_unpack(x);
    dump_value(p.c, p.s, dp_bexp(x) - DP_EBIAS, dp_frac(x), DP_FBITS);
    return x;
}
