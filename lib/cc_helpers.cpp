// 64-bit arithmetic that the compiler turns into calls on a 32-bit processor.
#include <drelm/types.h>

namespace {

// Shift-and-subtract division; must not use 64-bit division itself.
u64 udivmod64(u64 n, u64 d, u64* rem)
{
    if (d == 0) {
        __builtin_trap();
    }
    if (d > n) {
        if (rem)
            *rem = n;
        return 0;
    }
    if ((n >> 32) == 0) {
        u32 q = (u32)n / (u32)d;
        if (rem)
            *rem = (u32)n - q * (u32)d;
        return q;
    }
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    d <<= shift;
    u64 q = 0;
    for (; shift >= 0; shift--) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    if (rem)
        *rem = n;
    return q;
}

}  // namespace

// The compiler's run-time helpers: generated code calls them by these
// names, and nothing declares them.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-prototypes"
extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64* rem) { return udivmod64(n, d, rem); }
u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d)
{
    u64 r;
    udivmod64(n, d, &r);
    return r;
}

s64 __divdi3(s64 n, s64 d)
{
    bool neg = (n < 0) != (d < 0);
    u64 q = udivmod64(n < 0 ? -(u64)n : (u64)n, d < 0 ? -(u64)d : (u64)d, nullptr);
    return neg ? -(s64)q : (s64)q;
}

s64 __moddi3(s64 n, s64 d)
{
    u64 r;
    udivmod64(n < 0 ? -(u64)n : (u64)n, d < 0 ? -(u64)d : (u64)d, &r);
    return n < 0 ? -(s64)r : (s64)r;
}

s64 __ashldi3(s64 v, int b)
{
    u32 lo = (u32)v, hi = (u32)((u64)v >> 32);
    if (b == 0)
        return v;
    if (b >= 32) {
        hi = lo << (b - 32);
        lo = 0;
    } else {
        hi = (hi << b) | (lo >> (32 - b));
        lo <<= b;
    }
    return (s64)(((u64)hi << 32) | lo);
}

u64 __lshrdi3(u64 v, int b)
{
    u32 lo = (u32)v, hi = (u32)(v >> 32);
    if (b == 0)
        return v;
    if (b >= 32) {
        lo = hi >> (b - 32);
        hi = 0;
    } else {
        lo = (lo >> b) | (hi << (32 - b));
        hi >>= b;
    }
    return ((u64)hi << 32) | lo;
}

s64 __ashrdi3(s64 v, int b)
{
    s32 hi = (s32)((u64)v >> 32);
    u32 lo = (u32)v;
    if (b == 0)
        return v;
    if (b >= 32) {
        lo = (u32)(hi >> (b - 32));
        hi = hi >> 31;
    } else {
        lo = (lo >> b) | ((u32)hi << (32 - b));
        hi >>= b;
    }
    return (s64)(((u64)(u32)hi << 32) | lo);
}

s64 __muldi3(s64 a, s64 b)
{
    u32 al = (u32)a, ah = (u32)((u64)a >> 32);
    u32 bl = (u32)b, bh = (u32)((u64)b >> 32);
    u64 r = (u64)al * bl;
    r += (u64)(al * bh + ah * bl) << 32;
    return (s64)r;
}

int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : a > b ? 2 : 1; }

}  // extern "C"
#pragma clang diagnostic pop
