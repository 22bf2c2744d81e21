// Square roots.  The single root is computed bit by bit; the double root is
// refined from a table estimate with the library's own double operations
// and then rounded correctly by a final chopped division.
#include "ieee754int.h"

namespace {

// Special operands shared by both precisions.  Returns true when the
// result is decided.
template <typename F>
bool sqrt_special(typename F::V x, typename F::P& xp, typename F::V* r)
{
    ieee754_clearcx();
    if (F::flush(xp)) {
        // A flushed denormal is a zero of its sign.
        *r = F::zero(xp.s);
        return true;
    }
    switch (xp.c) {
    case IEEE754_CLASS_QNAN:
        *r = F::nanxcpt(x, "sqrt");
        return true;
    case IEEE754_CLASS_SNAN:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        *r = F::xcpt(F::nanxcpt(F::indef(), "sqrt"), "sqrt");
        return true;
    case IEEE754_CLASS_ZERO:
        *r = x;
        return true;
    case IEEE754_CLASS_INF:
        if (!xp.s) {
            *r = x;
            return true;
        }
        break;
    default:
        if (!xp.s)
            return false;
        break;
    }
    // Negative infinity or a negative nonzero operand.
    ieee754_setcx(IEEE754_INVALID_OPERATION);
    *r = F::xcpt(F::indef(), "sqrt");
    return true;
}

constexpr u32 dp_sqrt_table[32] = {
    0,     1204,  3062,  5746,  9193,  13348, 18162, 23592, 29598, 36145, 43202,
    50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246,
    27478, 21581, 16499, 12183, 8588,  5674,  3403,  1742,  661,   130,
};

inline u32 hi_word(ieee754dp x) { return x >> 32; }
inline ieee754dp with_hi_word(ieee754dp x, u32 hi) { return ((u64)hi << 32) | (u32)x; }
// Adding to the exponent field directly scales by a power of two.
inline ieee754dp add_bexp(ieee754dp x, int n) { return x + ((u64)(s64)n << DP_FBITS); }

inline void set_rm(int rm)
{
    ieee754_csr() = (ieee754_csr() & ~3u) | (u32)rm;
}

}  // namespace

extern "C" ieee754sp ieee754sp_sqrt(ieee754sp x)
{
    sp_parts xp = sp_unpack(x);
    ieee754sp r;
    if (sqrt_special<ieee754_sp_fmt>(x, xp, &r))
        return r;

    if (xp.c == IEEE754_CLASS_DNORM)
        sp_normalise(xp);
    int e = xp.e;
    u32 ix = xp.m;
    if (e & 1) {
        ix <<= 1;
        e--;
    }
    ix <<= 1;

    // Restoring square root: 25 result bits, from 2^24 down.
    u32 q = 0, s = 0;
    for (u32 bit = 1u << 24; bit; bit >>= 1) {
        u32 t = s + bit;
        if (t <= ix) {
            s = t + bit;
            ix -= t;
            q += bit;
        }
        ix += ix;
    }
    if (ix) {
        ieee754_setcx(IEEE754_INEXACT);
        switch (ieee754_getrm()) {
        case IEEE754_RN:
            q += q & 1;  // the half bit
            break;
        case IEEE754_RU:
            q += 2;  // one unit in the last place
            break;
        default:
            break;
        }
    }
    // q >> 1 carries the hidden bit at 23, so adding it to the biased
    // exponent less one lets a carry from the rounding step up the exponent.
    r = (q >> 1) + ((u32)(e / 2 + SP_EBIAS - 1) << SP_FBITS);
    return ieee754sp_xcpt(r, "sqrt");
}

extern "C" ieee754dp ieee754dp_sqrt(ieee754dp x)
{
    dp_parts xp = dp_unpack(x);
    ieee754dp r;
    if (sqrt_special<ieee754_dp_fmt>(x, xp, &r))
        return r;

    if (xp.c == IEEE754_CLASS_DNORM)
        dp_normalise(xp);

    // The intermediate steps must neither trap on nor report inexact.
    u32 oldcsr = ieee754_csr();
    ieee754_csr() &= ~((IEEE754_INEXACT << FPU_CSR_ENABLE_SHIFT) |
                       (IEEE754_INEXACT << FPU_CSR_FLAG_SHIFT));
    set_rm(IEEE754_RN);

    int e = xp.e, scalx = 0;
    if (e > 512) {
        e -= 512;
        scalx += 256;
    } else if (e < -512) {
        e += 512;
        scalx -= 256;
    }
    x = builddp(0, e + DP_EBIAS, xp.m);

    // An estimate good to about 8 bits from the table.
    u32 k = (hi_word(x) >> 1) + 0x1ff80000;
    ieee754dp y = with_hi_word(x, k - dp_sqrt_table[(k >> 15) & 31]);

    // One Heron step to about 18 bits.
    ieee754dp t = ieee754dp_div(x, y);
    y = ieee754dp_add(y, t);
    y = (u64)(hi_word(y) - 0x00100006) << 32;

    // Refine to within one unit in the last place.
    t = ieee754dp_mul(y, y);
    ieee754dp z = t;
    t = add_bexp(t, 1);
    t = ieee754dp_add(t, z);
    z = ieee754dp_mul(ieee754dp_sub(x, z), y);
    t = ieee754dp_div(z, ieee754dp_add(t, x));
    t = add_bexp(t, 1);
    y = ieee754dp_add(y, t);

    // Decide the last bit with a chopped quotient.
    set_rm(IEEE754_RZ);
    ieee754_csr() &= ~(IEEE754_INEXACT << FPU_CSR_FLAG_SHIFT);
    t = ieee754dp_div(x, y);
    bool inexact = ieee754_csr() & (IEEE754_INEXACT << FPU_CSR_FLAG_SHIFT);
    if (inexact || t != y) {
        if (!inexact)
            t -= 1;
        oldcsr |= (IEEE754_INEXACT << FPU_CSR_CAUSE_SHIFT) | (IEEE754_INEXACT << FPU_CSR_FLAG_SHIFT);
        switch (oldcsr & 3) {
        case IEEE754_RU:
            y += 1;
            t += 1;
            break;
        case IEEE754_RN:
            t += 1;
            break;
        default:
            break;
        }
        y = ieee754dp_add(y, t);
        scalx -= 1;
    }
    y = add_bexp(y, scalx);
    ieee754_csr() = oldcsr;
    return ieee754dp_xcpt(y, "sqrt");
}
