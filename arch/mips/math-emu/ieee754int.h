// What the library's operations share: access to the current thread's
// FCSR, the unpacked working form of each format, sticky shifts and the
// packing routines.
#pragma once

#include "ieee754.h"

#include <drelm/sched.h>

// The exception state of the thread being emulated.
static inline u32& ieee754_csr(void) { return current->thread.fpu.fcr31; }
static inline int ieee754_getrm(void) { return ieee754_csr() & 3; }
static inline bool ieee754_fs(void) { return ieee754_csr() & FPU_CSR_FS; }
static inline void ieee754_clearcx(void) { ieee754_csr() &= ~FPU_CSR_ALL_CAUSE; }
// Raising an exception sets its cause bit and its sticky flag together.
static inline void ieee754_setcx(u32 mask)
{
    ieee754_csr() |= (mask << FPU_CSR_CAUSE_SHIFT) | (mask << FPU_CSR_FLAG_SHIFT);
}
static inline u32 ieee754_getcx(void) { return (ieee754_csr() >> FPU_CSR_CAUSE_SHIFT) & 0x1f; }
static inline bool ieee754_cxtest(u32 mask) { return ieee754_getcx() & mask; }
static inline bool ieee754_enabled(u32 mask)
{
    return (ieee754_csr() >> FPU_CSR_ENABLE_SHIFT) & mask;
}
// True when a cause bit is pending whose trap is enabled.
static inline bool ieee754_trapping(void)
{
    u32 csr = ieee754_csr();
    return (csr >> FPU_CSR_CAUSE_SHIFT) & (csr >> FPU_CSR_ENABLE_SHIFT) & 0x1f;
}

static inline bool ieee754_class_nan(int c) { return c >= IEEE754_CLASS_SNAN; }

// Indexes into the special-value tables.
enum : int {
    IEEE754_SPCVAL_PZERO = 0,
    IEEE754_SPCVAL_NZERO = 1,
    IEEE754_SPCVAL_PONE = 2,
    IEEE754_SPCVAL_NONE = 3,
    IEEE754_SPCVAL_PTEN = 4,
    IEEE754_SPCVAL_NTEN = 5,
    IEEE754_SPCVAL_PINFINITY = 6,
    IEEE754_SPCVAL_NINFINITY = 7,
    IEEE754_SPCVAL_INDEF = 8,
    IEEE754_SPCVAL_PMAX = 9,
    IEEE754_SPCVAL_NMAX = 10,
    IEEE754_SPCVAL_PMIN = 11,
    IEEE754_SPCVAL_NMIN = 12,
    IEEE754_SPCVAL_PMIND = 13,
    IEEE754_SPCVAL_NMIND = 14,
    IEEE754_SPCVAL_P1E31 = 15,
    IEEE754_SPCVAL_P1E63 = 16,
};

// Single precision.
#define SP_FBITS 23
#define SP_EBIAS 127
#define SP_EMIN (-126)
#define SP_EMAX 127
#define SP_HIDDEN (1u << SP_FBITS)
#define SP_FMASK (SP_HIDDEN - 1)
// Working form: three extra bits below the fraction.
#define SP_WHIDDEN (1u << (SP_FBITS + 3))
#define SP_WCARRY (1u << (SP_FBITS + 4))

// Double precision.
#define DP_FBITS 52
#define DP_EBIAS 1023
#define DP_EMIN (-1022)
#define DP_EMAX 1023
#define DP_HIDDEN (1ull << DP_FBITS)
#define DP_FMASK (DP_HIDDEN - 1)
#define DP_WHIDDEN (1ull << (DP_FBITS + 3))
#define DP_WCARRY (1ull << (DP_FBITS + 4))

struct sp_parts {
    int s;  // sign, 0 or 1
    int e;  // unbiased exponent
    u32 m;  // significand (hidden bit included for normals)
    int c;  // class
};

struct dp_parts {
    int s;
    int e;
    u64 m;
    int c;
};

static inline ieee754sp buildsp(int s, int bexp, u32 frac)
{
    return ((u32)s << 31) | ((u32)bexp << SP_FBITS) | (frac & SP_FMASK);
}
static inline ieee754dp builddp(int s, int bexp, u64 frac)
{
    return ((u64)s << 63) | ((u64)bexp << DP_FBITS) | (frac & DP_FMASK);
}

static inline int sp_sign(ieee754sp x) { return x >> 31; }
static inline int sp_bexp(ieee754sp x) { return (x >> SP_FBITS) & 0xff; }
static inline u32 sp_frac(ieee754sp x) { return x & SP_FMASK; }
static inline int dp_sign(ieee754dp x) { return x >> 63; }
static inline int dp_bexp(ieee754dp x) { return (x >> DP_FBITS) & 0x7ff; }
static inline u64 dp_frac(ieee754dp x) { return x & DP_FMASK; }

static inline sp_parts sp_unpack(ieee754sp x)
{
    sp_parts p;
    p.s = sp_sign(x);
    int be = sp_bexp(x);
    u32 f = sp_frac(x);
    if (be == 0xff) {
        p.e = SP_EMAX + 1;
        p.m = f;
        p.c = f == 0 ? IEEE754_CLASS_INF
                     : (f & (SP_HIDDEN >> 1)) ? IEEE754_CLASS_SNAN : IEEE754_CLASS_QNAN;
    } else if (be == 0) {
        p.e = SP_EMIN;
        p.m = f;
        p.c = f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
    } else {
        p.e = be - SP_EBIAS;
        p.m = f | SP_HIDDEN;
        p.c = IEEE754_CLASS_NORM;
    }
    return p;
}

static inline dp_parts dp_unpack(ieee754dp x)
{
    dp_parts p;
    p.s = dp_sign(x);
    int be = dp_bexp(x);
    u64 f = dp_frac(x);
    if (be == 0x7ff) {
        p.e = DP_EMAX + 1;
        p.m = f;
        p.c = f == 0 ? IEEE754_CLASS_INF
                     : (f & (DP_HIDDEN >> 1)) ? IEEE754_CLASS_SNAN : IEEE754_CLASS_QNAN;
    } else if (be == 0) {
        p.e = DP_EMIN;
        p.m = f;
        p.c = f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
    } else {
        p.e = be - DP_EBIAS;
        p.m = f | DP_HIDDEN;
        p.c = IEEE754_CLASS_NORM;
    }
    return p;
}

// With FS set a denormal operand counts as a zero of its sign, and the
// replacement is inexact.  Returns true when it flushed.
static inline bool sp_flush(sp_parts& p)
{
    if (p.c == IEEE754_CLASS_DNORM && ieee754_fs()) {
        ieee754_setcx(IEEE754_INEXACT);
        p.c = IEEE754_CLASS_ZERO;
        p.m = 0;
        return true;
    }
    return false;
}
static inline bool dp_flush(dp_parts& p)
{
    if (p.c == IEEE754_CLASS_DNORM && ieee754_fs()) {
        ieee754_setcx(IEEE754_INEXACT);
        p.c = IEEE754_CLASS_ZERO;
        p.m = 0;
        return true;
    }
    return false;
}

static inline void sp_normalise(sp_parts& p)
{
    while (!(p.m & SP_HIDDEN)) {
        p.m <<= 1;
        p.e--;
    }
}
static inline void dp_normalise(dp_parts& p)
{
    while (!(p.m & DP_HIDDEN)) {
        p.m <<= 1;
        p.e--;
    }
}

// Sticky right shifts: bits shifted out survive as a 1 in bit 0.
static inline u32 sp_srs(u32 m, int s)
{
    if (s <= 0)
        return m;
    if (s > SP_FBITS + 3)
        return m != 0;
    return (m >> s) | ((m & ((1u << s) - 1)) != 0);
}
static inline u64 dp_srs(u64 m, int s)
{
    if (s <= 0)
        return m;
    if (s > DP_FBITS + 3)
        return m != 0;
    return (m >> s) | ((m & ((1ull << s) - 1)) != 0);
}

static inline ieee754sp sp_zero(int s) { return (u32)s << 31; }
static inline ieee754dp dp_zero(int s) { return (u64)s << 63; }
static inline ieee754sp sp_inf(int s) { return buildsp(s, 0xff, 0); }
static inline ieee754dp dp_inf(int s) { return builddp(s, 0x7ff, 0); }
static inline ieee754sp sp_indef(void) { return __ieee754sp_spcvals[IEEE754_SPCVAL_INDEF]; }
static inline ieee754dp dp_indef(void) { return __ieee754dp_spcvals[IEEE754_SPCVAL_INDEF]; }
static inline ieee754sp sp_one(int s) { return __ieee754sp_spcvals[IEEE754_SPCVAL_PONE + s]; }
static inline ieee754dp dp_one(int s) { return __ieee754dp_spcvals[IEEE754_SPCVAL_PONE + s]; }

extern "C" {
// Pack a working result (three extra bits, hidden bit at SP_FBITS + 3).
ieee754sp ieee754sp_format(int sn, int xe, u32 xm);
ieee754dp ieee754dp_format(int sn, int xe, u64 xm);
}

// The integer conversions share one rounding step; see ieee754.cpp.
u64 ieee754_round_int(int sign, u64 m, int shift, bool* inexact);

// The two formats side by side, so that operations whose steps only differ
// in their constants are written once.
struct ieee754_sp_fmt {
    using V = ieee754sp;
    using M = u32;
    using P = sp_parts;
    static constexpr int fbits = SP_FBITS, emin = SP_EMIN, emax = SP_EMAX, bias = SP_EBIAS;
    static constexpr V signbit = 0x80000000u;
    static P unpack(V x) { return sp_unpack(x); }
    static bool flush(P& p) { return sp_flush(p); }
    static void normalise(P& p) { sp_normalise(p); }
    static M srs(M m, int s) { return sp_srs(m, s); }
    static V format(int s, int e, M m) { return ieee754sp_format(s, e, m); }
    static V zero(int s) { return sp_zero(s); }
    static V inf(int s) { return sp_inf(s); }
    static V indef(void) { return sp_indef(); }
    static V spc(int i) { return __ieee754sp_spcvals[i]; }
    static V xcpt(V r, const char* op) { return ieee754sp_xcpt(r, op); }
    static V nanxcpt(V r, const char* op) { return ieee754sp_nanxcpt(r, op); }
};

struct ieee754_dp_fmt {
    using V = ieee754dp;
    using M = u64;
    using P = dp_parts;
    static constexpr int fbits = DP_FBITS, emin = DP_EMIN, emax = DP_EMAX, bias = DP_EBIAS;
    static constexpr V signbit = 0x8000000000000000ull;
    static P unpack(V x) { return dp_unpack(x); }
    static bool flush(P& p) { return dp_flush(p); }
    static void normalise(P& p) { dp_normalise(p); }
    static M srs(M m, int s) { return dp_srs(m, s); }
    static V format(int s, int e, M m) { return ieee754dp_format(s, e, m); }
    static V zero(int s) { return dp_zero(s); }
    static V inf(int s) { return dp_inf(s); }
    static V indef(void) { return dp_indef(); }
    static V spc(int i) { return __ieee754dp_spcvals[i]; }
    static V xcpt(V r, const char* op) { return ieee754dp_xcpt(r, op); }
    static V nanxcpt(V r, const char* op) { return ieee754dp_nanxcpt(r, op); }
};

// A pair of operand classes as one number, for dispatching on both at once.
static constexpr int ieee754_clpair(int x, int y) { return x * 8 + y; }
