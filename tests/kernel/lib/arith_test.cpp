// 64-bit division, numeric helpers, bit counting and reversal, moving averages.
#include <drelm/ktest.h>
#include <drelm/average.h>
#include <drelm/bcd.h>
#include <drelm/bitops.h>
#include <drelm/bitrev.h>
#include <drelm/gcd.h>
#include <drelm/math.h>
#include <drelm/math64.h>
#include <drelm/reciprocal_div.h>

// Checks integer division, small numeric helpers, bit operations and a running average against
// fixed expected values. Each test is self-contained and shares no state with the others. Wide
// division is also checked by its defining property over a grid of operands, so no quotients need
// listing there. The bit operation tests take unsigned long as 32 bits wide, which decides which
// word of a map a bit lands in.
KTEST(arith, div64_32)
{
    struct {
        u64 n;
        u32 base;
        u64 quotient;
        u32 remainder;
    } const cases[] = {
        {~0ULL, 10, 1844674407370955161ULL, 5},
        {~0ULL, 1, ~0ULL, 0},
        {~0ULL, 0xffffffff, 0x100000001ULL, 0},
        {0x100000000ULL, 3, 0x55555555ULL, 1},
        {12345678901234ULL, 1000, 12345678901ULL, 234},
        {7, 9, 0, 7},
    };
    for (const auto& c : cases) {
        u64 n = c.n;
        KEXPECT_EQ(__div64_32(&n, c.base), c.remainder);
        KEXPECT_EQ(n, c.quotient);
        // Both forms divide in place and return the remainder, so n now holds the quotient and
        // must be reloaded before the second division.
        n = c.n;
        KEXPECT_EQ(do_div(n, c.base), c.remainder);
        KEXPECT_EQ(n, c.quotient);
    }
    u64 rem;
    KEXPECT_EQ(iter_div_u64_rem(3000000007ULL, 1000000000, &rem), 3u);
    KEXPECT_EQ(rem, 7ULL);
}

KTEST(arith, signed_and_wide_division)
{
    s32 rem;
    // Quotients truncate toward zero and the remainder takes the sign of the dividend: -7 = 2 * -3
    // + -1, while 7 = -2 * -3 + 1.
    KEXPECT_EQ(div_s64_rem(-7, 2, &rem), -3LL);
    KEXPECT_EQ(rem, -1);
    KEXPECT_EQ(div_s64_rem(7, -2, &rem), -3LL);
    KEXPECT_EQ(rem, 1);
    KEXPECT_EQ(div_s64_rem(-7, -2, &rem), 3LL);
    KEXPECT_EQ(rem, -1);
    KEXPECT_EQ(div64_s64(-7, 2), -3LL);

    const u64 divisors[] = {(1ULL << 40) + 1, 0xffffffffffULL, 0x100000000ULL, 3, 0x8000000000000000ULL};
    const u64 dividends[] = {~0ULL, 0x123456789abcdef0ULL, (1ULL << 40) + 1, 1, 0x8000000000000000ULL};
    for (u64 d : divisors) {
        for (u64 n : dividends) {
            u64 q = div64_u64(n, d);
            // Exact: q * d <= n < (q + 1) * d, checked without overflow.
            KEXPECT_LE(q * d, n);
            // Comparing the remainder avoids forming (q + 1) * d, which can wrap: n = ~0 and d =
            // 2^63 give q = 1, and 2 * 2^63 no longer fits in 64 bits.
            KEXPECT_LT(n - q * d, d);
            // Halving clears the top bit, so both operands are positive as s64 and negating the
            // dividend may change only the sign of the quotient.
            s64 sq = div64_s64(-(s64)(n >> 1), (s64)(d >> 1 | 1));
            KEXPECT_EQ(-sq, (s64)div64_u64(n >> 1, d >> 1 | 1));
        }
    }
}

KTEST(arith, numeric_helpers)
{
    KEXPECT_EQ(int_sqrt(0xffffffff), 65535ul);
    KEXPECT_EQ(int_sqrt(24), 4ul);
    KEXPECT_EQ(int_sqrt(25), 5ul);
    KEXPECT_EQ(int_sqrt(0), 0ul);
    KEXPECT_EQ(int_sqrt(1), 1ul);
    KEXPECT_EQ(int_sqrt(2), 1ul);

    // The reciprocal is 2^32 / k rounded up, so k = 1 gives 2^32, which wraps to 0 in 32 bits.
    // Rounding down for 10 would turn 1000 / 10 into 99.
    KEXPECT_EQ(reciprocal_value(3), 0x55555556u);
    KEXPECT_EQ(reciprocal_value(10), 0x1999999Au);
    KEXPECT_EQ(reciprocal_value(1), 0u);
    KEXPECT_EQ(reciprocal_divide(1000, reciprocal_value(10)), 100u);

    KEXPECT_EQ(gcd(12, 18), 6ul);
    KEXPECT_EQ(gcd(18, 12), 6ul);
    KEXPECT_EQ(gcd(7, 0), 7ul);
    KEXPECT_EQ(gcd(0, 0), 0ul);
    KEXPECT_EQ(lcm(4, 6), 12ul);
    KEXPECT_EQ(lcm(1ul << 31, 1ul << 30), 0ul);
    // A zero argument yields the other argument, not the mathematical 0.
    KEXPECT_EQ(lcm(0, 5), 5ul);
    KEXPECT_EQ(lcm(5, 0), 5ul);

    KEXPECT_EQ(bin2bcd(99), 0x99);
    KEXPECT_EQ(bin2bcd(7), 0x07);
    KEXPECT_EQ(bcd2bin(0x12), 12u);
}

KTEST(arith, bit_counts_and_reversal)
{
    KEXPECT_EQ(hweight8(0xff), 8u);
    KEXPECT_EQ(hweight16(0x8001), 2u);
    KEXPECT_EQ(hweight32(0xffffffff), 32u);
    KEXPECT_EQ(hweight32(0x12345678), 13u);
    KEXPECT_EQ(hweight64(~0ULL), 64ul);
    KEXPECT_EQ(hweight64(0x8000000000000001ULL), 2ul);

    KEXPECT_EQ(bitrev32(0x12345678), 0x1E6A2C48u);
    KEXPECT_EQ(bitrev16(0x1234), 0x2C48);
    KEXPECT_EQ(byte_rev_table[1], 0x80);
    KEXPECT_EQ(byte_rev_table[2], 0x40);
    KEXPECT_EQ(byte_rev_table[3], 0xC0);

    // fls and ffs number bits from 1 and keep 0 for "no bit set"; the __ forms number from 0. For
    // 8, ffs gives 4 and __ffs gives 3.
    KEXPECT_EQ(fls(0), 0);
    KEXPECT_EQ(fls(1), 1);
    KEXPECT_EQ(fls(0x80000000), 32);
    KEXPECT_EQ(ffs(0), 0);
    KEXPECT_EQ(ffs(8), 4);
    KEXPECT_EQ(__ffs(8), 3ul);
    KEXPECT_EQ(__fls(9), 3ul);
    KEXPECT_EQ(fls64(1ULL << 40), 41);
    // The order is rounded up: 5 needs 2^3, and 8 is exactly 2^3.
    KEXPECT_EQ(get_count_order(5), 3);
    KEXPECT_EQ(get_count_order(8), 3);
}

KTEST(arith, atomic_bit_operations)
{
    unsigned long map[2] = {0, 0};
    KEXPECT_EQ(test_and_set_bit(33, map), 0);
    KEXPECT_EQ(map[1], 2ul);
    KEXPECT_EQ(test_and_set_bit(33, map), 1);
    set_bit(0, map);
    change_bit(31, map);
    KEXPECT_EQ(map[0], 0x80000001ul);
    KEXPECT_EQ(test_and_clear_bit(31, map), 1);
    KEXPECT_EQ(test_and_change_bit(1, map), 0);
    KEXPECT_EQ(map[0], 3ul);
    clear_bit(0, map);
    KEXPECT_TRUE(test_bit(1, map));
    KEXPECT_FALSE(test_bit(0, map));
}

KTEST(arith, moving_average)
{
    ewma avg;
    ewma_init(&avg, 1024, 8);
    ewma_add(&avg, 100);
    // The first sample is taken whole, scaled by 1024. The next one weighs 1/8: (102400 * 7 + 0) /
    // 8 = 89600, and reading drops the fraction of 87.5.
    KEXPECT_EQ(avg.internal, 102400ul);
    ewma_add(&avg, 0);
    KEXPECT_EQ(avg.internal, 89600ul);
    KEXPECT_EQ(ewma_read(&avg), 87ul);
}
