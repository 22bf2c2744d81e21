// 64-bit division on a processor without a 64-bit divide instruction.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

extern "C" {
u32 __div64_32(u64* dividend, u32 divisor);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
}

// Divides n in place by a 32-bit base and returns the remainder.
static __always_inline u32 __do_div(u64* n, u32 base)
{
    if ((u32)(*n >> 32) == 0) {
        u32 lo = (u32)*n;
        *n = lo / base;
        return lo % base;
    }
    return __div64_32(n, base);
}

template <typename T>
__always_inline u32 do_div_checked(T& n, u32 base)
{
    static_assert(sizeof(T) == 8, "do_div needs a 64-bit dividend");
    u64 v = n;
    u32 rem = __do_div(&v, base);
    n = (T)v;
    return rem;
}
#define do_div(n, base) do_div_checked((n), (base))

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder)
{
    *remainder = __do_div(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    __do_div(&dividend, divisor);
    return dividend;
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 remainder;
    return div_s64_rem(dividend, divisor, &remainder);
}
