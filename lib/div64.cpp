// Software 64-bit division for the 32-bit processor.
#include <drelm/math64.h>
#include <drelm/bitops.h>

extern "C" {

// Long division one bit at a time; the quotient's high word is found first
// with a 32-bit division.
u32 __div64_32(u64* n, u32 base)
{
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = (u32)(rem >> 32);

    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }
    while ((s64)b > 0 && b < rem) {
        b = b + b;
        d = d + d;
    }
    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return (u32)rem;
}

// Repeated subtraction: cheap when the quotient is known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder)
{
    u32 ret = 0;
    while (dividend >= divisor) {
        // The empty asm keeps the compiler from turning the loop into a division.
        __asm__("" : "+rm"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder)
{
    u64 magnitude = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u32 d = divisor < 0 ? -(u32)divisor : (u32)divisor;
    u32 rem = __do_div(&magnitude, d);
    s64 quotient = (s64)magnitude;
    *remainder = dividend < 0 ? -(s32)rem : (s32)rem;
    if ((dividend < 0) != (divisor < 0))
        quotient = -quotient;
    return quotient;
}

// With a divisor above 32 bits, both operands are shifted so that the
// divisor fits in a word; the estimate is then off by at most one.
u64 div64_u64(u64 dividend, u64 divisor)
{
    u32 high = (u32)(divisor >> 32);
    if (high == 0)
        return div_u64(dividend, (u32)divisor);

    int n = 1 + fls(high);
    u64 quot = div_u64(dividend >> n, (u32)(divisor >> n));
    if (quot != 0)
        quot--;
    if (dividend - quot * divisor >= divisor)
        quot++;
    return quot;
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 a = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u64 b = divisor < 0 ? -(u64)divisor : (u64)divisor;
    s64 quot = (s64)div64_u64(a, b);
    return (dividend ^ divisor) < 0 ? -quot : quot;
}

}  // extern "C"
