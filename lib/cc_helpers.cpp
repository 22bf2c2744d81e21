// 64-bit arithmetic that the compiler turns into calls on a 32-bit processor.
// The user programs' runtime (tests/user/rt/ulib.cpp) carries the same code,
// so this file needs nothing but the compiler's own header.
#include <stdint.h>

namespace {

// Shift-and-subtract division; must not use 64-bit division itself.
uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem)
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
        uint32_t q = (uint32_t)n / (uint32_t)d;
        if (rem)
            *rem = (uint32_t)n - q * (uint32_t)d;
        return q;
    }
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    d <<= shift;
    uint64_t q = 0;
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

uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t* rem) { return udivmod64(n, d, rem); }
uint64_t __udivdi3(uint64_t n, uint64_t d) { return udivmod64(n, d, nullptr); }

uint64_t __umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    udivmod64(n, d, &r);
    return r;
}

int64_t __divdi3(int64_t n, int64_t d)
{
    bool neg = (n < 0) != (d < 0);
    uint64_t q = udivmod64(n < 0 ? -(uint64_t)n : (uint64_t)n, d < 0 ? -(uint64_t)d : (uint64_t)d, nullptr);
    return neg ? -(int64_t)q : (int64_t)q;
}

int64_t __moddi3(int64_t n, int64_t d)
{
    uint64_t r;
    udivmod64(n < 0 ? -(uint64_t)n : (uint64_t)n, d < 0 ? -(uint64_t)d : (uint64_t)d, &r);
    return n < 0 ? -(int64_t)r : (int64_t)r;
}

int64_t __ashldi3(int64_t v, int b)
{
    uint32_t lo = (uint32_t)v, hi = (uint32_t)((uint64_t)v >> 32);
    if (b == 0)
        return v;
    if (b >= 32) {
        hi = lo << (b - 32);
        lo = 0;
    } else {
        hi = (hi << b) | (lo >> (32 - b));
        lo <<= b;
    }
    return (int64_t)(((uint64_t)hi << 32) | lo);
}

uint64_t __lshrdi3(uint64_t v, int b)
{
    uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
    if (b == 0)
        return v;
    if (b >= 32) {
        lo = hi >> (b - 32);
        hi = 0;
    } else {
        lo = (lo >> b) | (hi << (32 - b));
        hi >>= b;
    }
    return ((uint64_t)hi << 32) | lo;
}

int64_t __ashrdi3(int64_t v, int b)
{
    int32_t hi = (int32_t)((uint64_t)v >> 32);
    uint32_t lo = (uint32_t)v;
    if (b == 0)
        return v;
    if (b >= 32) {
        lo = (uint32_t)(hi >> (b - 32));
        hi = hi >> 31;
    } else {
        lo = (lo >> b) | ((uint32_t)hi << (32 - b));
        hi >>= b;
    }
    return (int64_t)(((uint64_t)(uint32_t)hi << 32) | lo);
}

int64_t __muldi3(int64_t a, int64_t b)
{
    uint32_t al = (uint32_t)a, ah = (uint32_t)((uint64_t)a >> 32);
    uint32_t bl = (uint32_t)b, bh = (uint32_t)((uint64_t)b >> 32);
    uint64_t r = (uint64_t)al * bl;
    r += (uint64_t)(al * bh + ah * bl) << 32;
    return (int64_t)r;
}

int __cmpdi2(int64_t a, int64_t b) { return a < b ? 0 : a > b ? 2 : 1; }
int __ucmpdi2(uint64_t a, uint64_t b) { return a < b ? 0 : a > b ? 2 : 1; }

}  // extern "C"
#pragma clang diagnostic pop
