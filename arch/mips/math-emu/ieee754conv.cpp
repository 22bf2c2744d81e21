// Conversions between single, double and 32-bit and 64-bit integers.
#include "ieee754int.h"

namespace {

using SP = ieee754_sp_fmt;
using DP = ieee754_dp_fmt;

// To a signed integer of the given width: round by the current mode and
// raise inexact when the value was not integral; NaNs, infinities and
// values out of range raise invalid and give the largest positive integer.
template <typename F, typename I>
I to_int(typename F::V x, const char* op, I (*report)(I, const char*, ...))
{
    constexpr int bits = sizeof(I) * 8;
    constexpr I indef = (I)(((u64)1 << (bits - 1)) - 1);
    auto xp = F::unpack(x);
    ieee754_clearcx();
    F::flush(xp);

    switch (xp.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN:
    case IEEE754_CLASS_INF:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return report(indef, op, x);
    case IEEE754_CLASS_ZERO:
        return 0;
    default:
        break;
    }
    // From 2^bits up nothing fits, rounded or not.
    if (xp.e >= bits) {
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return report(indef, op, x);
    }
    bool inexact;
    u64 mag = ieee754_round_int(xp.s, xp.m, F::fbits - xp.e, &inexact);
    const u64 limit = ((u64)1 << (bits - 1)) - (xp.s ? 0 : 1);
    if (mag > limit) {
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return report(indef, op, x);
    }
    if (inexact) {
        ieee754_setcx(IEEE754_INEXACT);
        report(0, op, x);
    }
    return xp.s ? (I)(0 - mag) : (I)mag;
}

// From the magnitude of an integer, rounded by the current mode.
template <typename F>
typename F::V from_mag(int sign, u64 mag, const char* op)
{
    using M = typename F::M;
    if (mag == 0)
        return F::zero(0);
    // Value = mag x 2^0; bring it to the working form (hidden bit at
    // fbits + 3), keeping what falls off as the sticky bit.
    int e = F::fbits + 3;
    while (mag >> (F::fbits + 4)) {
        mag = (mag >> 1) | (mag & 1);
        e++;
    }
    while (!(mag >> (F::fbits + 3))) {
        mag <<= 1;
        e--;
    }
    return F::xcpt(F::format(sign, e, (M)mag), op);
}

}  // namespace

extern "C" {

ieee754dp ieee754dp_fsp(ieee754sp x)
{
    sp_parts xp = sp_unpack(x);
    ieee754_clearcx();
    sp_flush(xp);
    switch (xp.c) {
    case IEEE754_CLASS_SNAN:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return ieee754dp_xcpt(ieee754dp_nanxcpt(dp_indef(), "fsp"), "fsp");
    case IEEE754_CLASS_QNAN:
        return ieee754dp_nanxcpt(builddp(xp.s, 0x7ff, (u64)xp.m << (DP_FBITS - SP_FBITS)), "fsp");
    case IEEE754_CLASS_INF:
        return dp_inf(xp.s);
    case IEEE754_CLASS_ZERO:
        return dp_zero(xp.s);
    case IEEE754_CLASS_DNORM:
        sp_normalise(xp);
        break;
    default:
        break;
    }
    return builddp(xp.s, xp.e + DP_EBIAS, (u64)xp.m << (DP_FBITS - SP_FBITS));
}

ieee754sp ieee754sp_fdp(ieee754dp x)
{
    dp_parts xp = dp_unpack(x);
    ieee754_clearcx();
    dp_flush(xp);
    switch (xp.c) {
    case IEEE754_CLASS_SNAN:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return ieee754sp_xcpt(ieee754sp_nanxcpt(sp_indef(), "fdp"), "fdp");
    case IEEE754_CLASS_QNAN: {
        u32 f = (u32)(xp.m >> (DP_FBITS - SP_FBITS));
        if (!f)
            return sp_indef();
        return ieee754sp_nanxcpt(buildsp(xp.s, 0xff, f), "fdp");
    }
    case IEEE754_CLASS_INF:
        return sp_inf(xp.s);
    case IEEE754_CLASS_ZERO:
        return sp_zero(xp.s);
    case IEEE754_CLASS_DNORM:
        dp_normalise(xp);
        break;
    default:
        break;
    }
    // 53 significant bits down to the 27 of the single working form.
    u32 rm = (u32)dp_srs(xp.m, DP_FBITS - SP_FBITS - 3);
    return ieee754sp_xcpt(ieee754sp_format(xp.s, xp.e, rm), "fdp");
}

int ieee754sp_tint(ieee754sp x) { return to_int<SP, int>(x, "sp_tint", ieee754si_xcpt); }
int ieee754dp_tint(ieee754dp x) { return to_int<DP, int>(x, "dp_tint", ieee754si_xcpt); }
s64 ieee754sp_tlong(ieee754sp x) { return to_int<SP, s64>(x, "sp_tlong", ieee754di_xcpt); }
s64 ieee754dp_tlong(ieee754dp x) { return to_int<DP, s64>(x, "dp_tlong", ieee754di_xcpt); }

ieee754sp ieee754sp_fint(int x)
{
    ieee754_clearcx();
    return from_mag<SP>(x < 0, x < 0 ? 0u - (u32)x : (u32)x, "fint");
}

ieee754dp ieee754dp_fint(int x)
{
    ieee754_clearcx();
    return from_mag<DP>(x < 0, x < 0 ? 0u - (u32)x : (u32)x, "fint");
}

ieee754sp ieee754sp_flong(s64 x)
{
    ieee754_clearcx();
    return from_mag<SP>(x < 0, x < 0 ? 0ull - (u64)x : (u64)x, "sp_flong");
}

ieee754dp ieee754dp_flong(s64 x)
{
    ieee754_clearcx();
    return from_mag<DP>(x < 0, x < 0 ? 0ull - (u64)x : (u64)x, "dp_flong");
}

// The unsigned conversions go through the signed ones around 2^31 or 2^63.
unsigned int ieee754sp_tuns(ieee754sp x)
{
    ieee754sp hb = __ieee754sp_spcvals[IEEE754_SPCVAL_P1E31];
    if (ieee754sp_cmp(x, hb, IEEE754_CLT, 0))
        return (unsigned int)ieee754sp_tint(x);
    return (unsigned int)ieee754sp_tint(ieee754sp_sub(x, hb)) | (1u << 31);
}

unsigned int ieee754dp_tuns(ieee754dp x)
{
    ieee754dp hb = __ieee754dp_spcvals[IEEE754_SPCVAL_P1E31];
    if (ieee754dp_cmp(x, hb, IEEE754_CLT, 0))
        return (unsigned int)ieee754dp_tint(x);
    return (unsigned int)ieee754dp_tint(ieee754dp_sub(x, hb)) | (1u << 31);
}

u64 ieee754sp_tulong(ieee754sp x)
{
    ieee754sp hb = __ieee754sp_spcvals[IEEE754_SPCVAL_P1E63];
    if (ieee754sp_cmp(x, hb, IEEE754_CLT, 0))
        return (u64)ieee754sp_tlong(x);
    return (u64)ieee754sp_tlong(ieee754sp_sub(x, hb)) | (1ull << 63);
}

u64 ieee754dp_tulong(ieee754dp x)
{
    ieee754dp hb = __ieee754dp_spcvals[IEEE754_SPCVAL_P1E63];
    if (ieee754dp_cmp(x, hb, IEEE754_CLT, 0))
        return (u64)ieee754dp_tlong(x);
    return (u64)ieee754dp_tlong(ieee754dp_sub(x, hb)) | (1ull << 63);
}

ieee754sp ieee754sp_funs(unsigned int u)
{
    if ((int)u >= 0)
        return ieee754sp_fint((int)u);
    return ieee754sp_add(ieee754sp_fint((int)(u & ~(1u << 31))),
                         __ieee754sp_spcvals[IEEE754_SPCVAL_P1E31]);
}

ieee754dp ieee754dp_funs(unsigned int u)
{
    if ((int)u >= 0)
        return ieee754dp_fint((int)u);
    return ieee754dp_add(ieee754dp_fint((int)(u & ~(1u << 31))),
                         __ieee754dp_spcvals[IEEE754_SPCVAL_P1E31]);
}

ieee754sp ieee754sp_fulong(u64 u)
{
    if ((s64)u >= 0)
        return ieee754sp_flong((s64)u);
    return ieee754sp_add(ieee754sp_flong((s64)(u & ~(1ull << 63))),
                         __ieee754sp_spcvals[IEEE754_SPCVAL_P1E63]);
}

ieee754dp ieee754dp_fulong(u64 u)
{
    if ((s64)u >= 0)
        return ieee754dp_flong((s64)u);
    return ieee754dp_add(ieee754dp_flong((s64)(u & ~(1ull << 63))),
                         __ieee754dp_spcvals[IEEE754_SPCVAL_P1E63]);
}

}  // extern "C"
