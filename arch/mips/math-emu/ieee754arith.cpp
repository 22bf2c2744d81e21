// The basic operations in single and double precision: add, subtract,
// multiply, divide, negate, absolute value and compare.  Special operands
// are sorted out by one dispatch on the pair of classes; only two finite
// nonzero operands reach the integer arithmetic on the working form.
#include "ieee754int.h"

namespace {

using SP = ieee754_sp_fmt;
using DP = ieee754_dp_fmt;

constexpr int NORM = IEEE754_CLASS_NORM, ZERO = IEEE754_CLASS_ZERO, DNORM = IEEE754_CLASS_DNORM,
              INF = IEEE754_CLASS_INF, SNAN = IEEE754_CLASS_SNAN, QNAN = IEEE754_CLASS_QNAN;

constexpr int pair(int x, int y) { return ieee754_clpair(x, y); }

// The NaN rules shared by add, sub, mul and div: a signalling operand gives
// the default NaN with invalid; otherwise a quiet operand is returned, the
// first one when both are.  Returns true when the result is decided.
template <typename F>
bool nan_operands(typename F::V x, const typename F::P& xp, typename F::V y,
                  const typename F::P& yp, const char* op, typename F::V* r)
{
    if (xp.c == SNAN || yp.c == SNAN) {
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        *r = F::xcpt(F::nanxcpt(F::indef(), op), op);
        return true;
    }
    if (xp.c == QNAN) {
        *r = F::nanxcpt(x, op);
        return true;
    }
    if (yp.c == QNAN) {
        *r = F::nanxcpt(y, op);
        return true;
    }
    return false;
}

template <typename F>
typename F::V invalid(const char* op)
{
    ieee754_setcx(IEEE754_INVALID_OPERATION);
    return F::xcpt(F::indef(), op);
}

template <typename F>
typename F::V addsub(typename F::V x, typename F::V y, bool subtract, const char* op)
{
    using M = typename F::M;
    using V = typename F::V;
    auto xp = F::unpack(x);
    auto yp = F::unpack(y);
    ieee754_clearcx();
    if (F::flush(xp))
        x = F::zero(xp.s);
    if (F::flush(yp))
        y = F::zero(yp.s);

    V r;
    if (nan_operands<F>(x, xp, y, yp, op, &r))
        return r;
    if (subtract) {
        yp.s ^= 1;
        y ^= F::signbit;
    }

    switch (pair(xp.c, yp.c)) {
    case pair(INF, INF):
        if (xp.s != yp.s)
            return invalid<F>(op);
        return x;
    case pair(INF, ZERO):
    case pair(INF, NORM):
    case pair(INF, DNORM):
        return x;
    case pair(ZERO, INF):
    case pair(NORM, INF):
    case pair(DNORM, INF):
        return y;
    case pair(ZERO, ZERO):
        if (xp.s == yp.s)
            return x;
        return F::zero(ieee754_getrm() == IEEE754_RD);
    case pair(NORM, ZERO):
    case pair(DNORM, ZERO):
        return x;
    case pair(ZERO, NORM):
    case pair(ZERO, DNORM):
        return y;
    default:
        break;
    }

    if (xp.c == DNORM)
        F::normalise(xp);
    if (yp.c == DNORM)
        F::normalise(yp);

    M xm = xp.m << 3, ym = yp.m << 3;
    int xe = xp.e, xs = xp.s;
    if (xe > yp.e) {
        ym = F::srs(ym, xe - yp.e);
    } else if (yp.e > xe) {
        xm = F::srs(xm, yp.e - xe);
        xe = yp.e;
    }

    if (xs == yp.s) {
        xm += ym;
        if (xm >> (F::fbits + 4)) {
            xm = F::srs(xm, 1);
            xe++;
        }
    } else {
        if (xm >= ym) {
            xm -= ym;
        } else {
            xm = ym - xm;
            xs = yp.s;
        }
        if (xm == 0)
            return F::zero(ieee754_getrm() == IEEE754_RD);
        while (!(xm >> (F::fbits + 3))) {
            xm <<= 1;
            xe--;
        }
    }
    return F::xcpt(F::format(xs, xe, xm), op);
}

// The exact product of two significands (hidden bits at fbits), reduced to
// a working significand with a sticky bit; bumps the exponent when the
// product's top bit sits one place higher.
u32 mul_significands(u32 xm, u32 ym, int* re)
{
    u64 p = (u64)xm * ym;  // top bit at 46 or 47
    int shift = SP_FBITS - 3;
    if (p >> (2 * SP_FBITS + 1)) {
        shift++;
        (*re)++;
    }
    return (u32)(p >> shift) | ((p & ((1ull << shift) - 1)) != 0);
}

u64 mul_significands(u64 xm, u64 ym, int* re)
{
    // 53 x 53 bits in 32-bit halves: a 106-bit product in hi:lo.
    u64 xl = (u32)xm, xh = xm >> 32, yl = (u32)ym, yh = ym >> 32;
    u64 ll = xl * yl, lh = xl * yh, hl = xh * yl, hh = xh * yh;
    u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
    u64 lo = (mid << 32) | (u32)ll;
    u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    int shift = DP_FBITS - 3;  // top bit at 104 or 105
    if (hi >> (2 * DP_FBITS + 1 - 64)) {
        shift++;
        (*re)++;
    }
    u64 m = (hi << (64 - shift)) | (lo >> shift);
    return m | ((lo & ((1ull << shift) - 1)) != 0);
}

template <typename F>
typename F::V mul(typename F::V x, typename F::V y)
{
    using V = typename F::V;
    const char* op = "mul";
    auto xp = F::unpack(x);
    auto yp = F::unpack(y);
    ieee754_clearcx();
    F::flush(xp);
    F::flush(yp);

    V r;
    if (nan_operands<F>(x, xp, y, yp, op, &r))
        return r;
    const int rs = xp.s ^ yp.s;

    switch (pair(xp.c, yp.c)) {
    case pair(ZERO, INF):
    case pair(INF, ZERO):
        return invalid<F>(op);
    case pair(INF, INF):
    case pair(INF, NORM):
    case pair(INF, DNORM):
    case pair(NORM, INF):
    case pair(DNORM, INF):
        return F::inf(rs);
    case pair(ZERO, ZERO):
    case pair(ZERO, NORM):
    case pair(ZERO, DNORM):
    case pair(NORM, ZERO):
    case pair(DNORM, ZERO):
        return F::zero(rs);
    default:
        break;
    }

    if (xp.c == DNORM)
        F::normalise(xp);
    if (yp.c == DNORM)
        F::normalise(yp);
    int re = xp.e + yp.e;
    auto rm = mul_significands(xp.m, yp.m, &re);
    return F::xcpt(F::format(rs, re, rm), op);
}

template <typename F>
typename F::V div(typename F::V x, typename F::V y)
{
    using M = typename F::M;
    using V = typename F::V;
    const char* op = "div";
    auto xp = F::unpack(x);
    auto yp = F::unpack(y);
    ieee754_clearcx();
    F::flush(xp);
    F::flush(yp);

    V r;
    if (nan_operands<F>(x, xp, y, yp, op, &r))
        return r;
    const int rs = xp.s ^ yp.s;

    switch (pair(xp.c, yp.c)) {
    case pair(INF, INF):
    case pair(ZERO, ZERO):
        return invalid<F>(op);
    case pair(NORM, ZERO):
    case pair(DNORM, ZERO):
        ieee754_setcx(IEEE754_ZERO_DIVIDE);
        return F::xcpt(F::inf(rs), op);
    case pair(INF, ZERO):
    case pair(INF, NORM):
    case pair(INF, DNORM):
        return F::inf(rs);
    case pair(ZERO, INF):
    case pair(ZERO, NORM):
    case pair(ZERO, DNORM):
    case pair(NORM, INF):
    case pair(DNORM, INF):
        return F::zero(rs);
    default:
        break;
    }

    if (xp.c == DNORM)
        F::normalise(xp);
    if (yp.c == DNORM)
        F::normalise(yp);

    // Restoring division, one quotient bit per step.
    M xm = xp.m << 3, ym = yp.m << 3, rm = 0;
    int re = xp.e - yp.e;
    for (M bm = M(1) << (F::fbits + 2); bm; bm >>= 1) {
        if (xm >= ym) {
            xm -= ym;
            rm |= bm;
            if (xm == 0)
                break;
        }
        xm <<= 1;
    }
    rm <<= 1;
    if (xm)
        rm |= 1;  // sticky
    while (!(rm >> (F::fbits + 3))) {
        rm <<= 1;
        re--;
    }
    return F::xcpt(F::format(rs, re, rm), op);
}

template <typename F>
typename F::V neg(typename F::V x)
{
    auto xp = F::unpack(x);
    ieee754_clearcx();
    if (F::flush(xp))
        x = F::zero(xp.s);
    if (xp.c == SNAN) {
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        typename F::V r = F::indef();
        if (!xp.s)
            r |= F::signbit;
        return F::xcpt(r, "neg");
    }
    return x ^ F::signbit;
}

template <typename F>
typename F::V abs(typename F::V x)
{
    auto xp = F::unpack(x);
    ieee754_clearcx();
    if (F::flush(xp))
        x = F::zero(xp.s);
    if (xp.c == SNAN) {
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return F::xcpt(F::indef(), "abs");
    }
    return x & ~F::signbit;
}

// The value as a signed integer that orders like the real number, with
// both zeros equal.
template <typename F, typename S>
S ordered(typename F::V x, const typename F::P& p)
{
    if (p.c == ZERO)
        return 0;
    S mag = (S)(x & ~F::signbit);
    return p.s ? -mag : mag;
}

template <typename F, typename S>
int cmp(typename F::V x, typename F::V y, int cmp, int sig)
{
    auto xp = F::unpack(x);
    auto yp = F::unpack(y);
    F::flush(xp);
    F::flush(yp);
    // Cleared after the flush, so a flushed operand leaves only its flag.
    ieee754_clearcx();

    if (ieee754_class_nan(xp.c) || ieee754_class_nan(yp.c)) {
        if (sig || xp.c == SNAN || yp.c == SNAN)
            ieee754_setcx(IEEE754_INVALID_OPERATION);
        if (cmp & IEEE754_CUN)
            return 1;
        if ((cmp & (IEEE754_CLT | IEEE754_CGT)) && sig &&
            ieee754_enabled(IEEE754_INVALID_OPERATION))
            return ieee754si_xcpt(0, "fcmpf", x);
        return 0;
    }
    S vx = ordered<F, S>(x, xp), vy = ordered<F, S>(y, yp);
    if (vx < vy)
        return (cmp & IEEE754_CLT) != 0;
    if (vx == vy)
        return (cmp & IEEE754_CEQ) != 0;
    return (cmp & IEEE754_CGT) != 0;
}

}  // namespace

extern "C" {
ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) { return addsub<SP>(x, y, false, "add"); }
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) { return addsub<SP>(x, y, true, "sub"); }
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) { return mul<SP>(x, y); }
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return div<SP>(x, y); }
ieee754sp ieee754sp_neg(ieee754sp x) { return neg<SP>(x); }
ieee754sp ieee754sp_abs(ieee754sp x) { return abs<SP>(x); }
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int c, int sig) { return cmp<SP, s32>(x, y, c, sig); }

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) { return addsub<DP>(x, y, false, "add"); }
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) { return addsub<DP>(x, y, true, "sub"); }
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) { return mul<DP>(x, y); }
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return div<DP>(x, y); }
ieee754dp ieee754dp_neg(ieee754dp x) { return neg<DP>(x); }
ieee754dp ieee754dp_abs(ieee754dp x) { return abs<DP>(x); }
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int c, int sig) { return cmp<DP, s64>(x, y, c, sig); }
}
