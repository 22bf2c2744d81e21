// Auxiliary operations of the library (no emulated instruction uses them):
// splitting values into mantissa and exponent or integral and fractional
// parts, binary exponents and scaling, floor, ceil and trunc, sign copies.
#include "ieee754int.h"

namespace {

using SP = ieee754_sp_fmt;
using DP = ieee754_dp_fmt;

inline typename SP::V build(SP, int s, int be, u32 f) { return buildsp(s, be, f); }
inline typename DP::V build(DP, int s, int be, u64 f) { return builddp(s, be, f); }

template <typename F>
bool finite_nonzero(int c)
{
    return c == IEEE754_CLASS_NORM || c == IEEE754_CLASS_DNORM;
}

// Neither flushes nor touches the FCSR.
template <typename F>
typename F::V frexp(typename F::V x, int* eptr)
{
    auto p = F::unpack(x);
    if (!finite_nonzero<F>(p.c)) {
        *eptr = 0;
        return x;
    }
    if (p.c == IEEE754_CLASS_DNORM)
        F::normalise(p);
    *eptr = p.e + 1;
    return build(F(), p.s, F::bias - 1, p.m);
}

template <typename F>
typename F::V modf(typename F::V x, typename F::V* ip)
{
    using M = typename F::M;
    auto p = F::unpack(x);
    if (!finite_nonzero<F>(p.c)) {
        *ip = x;
        return x;
    }
    if (p.c == IEEE754_CLASS_DNORM || p.e < 0) {
        *ip = F::zero(p.s);
        return x;
    }
    if (p.e >= F::fbits) {
        *ip = x;
        return F::zero(p.s);
    }
    M mask = (M(1) << (F::fbits - p.e)) - 1;
    *ip = x & ~(typename F::V)mask;
    M m = p.m & mask;
    if (!m)
        return F::zero(p.s);
    int e = p.e - F::fbits;
    while (!(m & (M(1) << F::fbits))) {
        m <<= 1;
        e--;
    }
    return build(F(), p.s, e + F::fbits + F::bias, m);
}

template <typename F>
typename F::V scalb(typename F::V x, int n)
{
    auto p = F::unpack(x);
    ieee754_clearcx();
    switch (p.c) {
    case IEEE754_CLASS_SNAN:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return F::xcpt(F::indef(), "scalb");
    case IEEE754_CLASS_QNAN:
        return F::nanxcpt(x, "scalb");
    case IEEE754_CLASS_ZERO:
    case IEEE754_CLASS_INF:
        return x;
    case IEEE754_CLASS_DNORM:
        F::normalise(p);
        break;
    default:
        break;
    }
    // Far beyond both ends the result is already an infinity or a zero.
    if (n > 4 * F::emax)
        n = 4 * F::emax;
    if (n < -4 * F::emax)
        n = -4 * F::emax;
    return F::xcpt(F::format(p.s, p.e + n, p.m << 3), "scalb");
}

template <typename F>
typename F::V logb(typename F::V x, typename F::V (*from_int)(int))
{
    auto p = F::unpack(x);
    ieee754_clearcx();
    switch (p.c) {
    case IEEE754_CLASS_SNAN:
        ieee754_setcx(IEEE754_INVALID_OPERATION);
        return F::xcpt(F::indef(), "logb");
    case IEEE754_CLASS_QNAN:
        return F::nanxcpt(x, "logb");
    case IEEE754_CLASS_ZERO:
        return F::inf(1);
    case IEEE754_CLASS_INF:
        return F::inf(0);
    case IEEE754_CLASS_DNORM:
        F::normalise(p);
        break;
    default:
        break;
    }
    return from_int(p.e);
}

}  // namespace

extern "C" {

ieee754sp ieee754sp_frexp(ieee754sp x, int* eptr) { return frexp<SP>(x, eptr); }
ieee754dp ieee754dp_frexp(ieee754dp x, int* eptr) { return frexp<DP>(x, eptr); }
ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp* ip) { return modf<SP>(x, ip); }
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp* ip) { return modf<DP>(x, ip); }
ieee754sp ieee754sp_logb(ieee754sp x) { return logb<SP>(x, ieee754sp_fint); }
ieee754dp ieee754dp_logb(ieee754dp x) { return logb<DP>(x, ieee754dp_fint); }
ieee754sp ieee754sp_scalb(ieee754sp x, int n) { return scalb<SP>(x, n); }
ieee754dp ieee754dp_scalb(ieee754dp x, int n) { return scalb<DP>(x, n); }
ieee754sp ieee754sp_ldexp(ieee754sp x, int n) { return ieee754sp_scalb(x, n); }
ieee754dp ieee754dp_ldexp(ieee754dp x, int n) { return ieee754dp_scalb(x, n); }

ieee754dp ieee754dp_floor(ieee754dp x)
{
    ieee754dp i;
    ieee754dp f = ieee754dp_modf(x, &i);
    if (ieee754dp_cmp(f, dp_zero(0), IEEE754_CLT, 0))
        return ieee754dp_sub(i, dp_one(0));
    return i;
}

ieee754dp ieee754dp_ceil(ieee754dp x)
{
    ieee754dp i;
    ieee754dp f = ieee754dp_modf(x, &i);
    if (ieee754dp_cmp(f, dp_zero(0), IEEE754_CGT, 0))
        return ieee754dp_add(i, dp_one(0));
    return i;
}

ieee754dp ieee754dp_trunc(ieee754dp x)
{
    ieee754dp i;
    ieee754dp_modf(x, &i);
    return i;
}

ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y)
{
    return (x & ~SP::signbit) | (y & SP::signbit);
}

ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y)
{
    return (x & ~DP::signbit) | (y & DP::signbit);
}

int ieee754sp_finite(ieee754sp x) { return ieee754sp_class(x) < IEEE754_CLASS_INF; }
int ieee754dp_finite(ieee754dp x) { return ieee754dp_class(x) < IEEE754_CLASS_INF; }

}  // extern "C"
