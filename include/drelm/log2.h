// Base-2 logarithms and powers of two of unsigned values.
#pragma once

#include <drelm/bitops.h>

// ilog2(0) is -1.
static constexpr int ilog2(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }

static constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// The least power of two at or above n; n must be at least 1 and at most
// 2^31.
static constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1 : 1UL << (32 - __builtin_clz((unsigned)(n - 1)));
}

// The greatest power of two at or below n; n must be at least 1.
static constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << ilog2(n); }

// The exponent of roundup_pow_of_two(n) (0 for 0 and 1).
static constexpr int order_base_2(unsigned long n) { return n > 1 ? ilog2(roundup_pow_of_two(n)) : 0; }
