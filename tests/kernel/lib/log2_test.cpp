// Powers of two, multiplicative hashing and the three-word mixing hash.
#include <drelm/ktest.h>
#include <drelm/hash.h>
#include <drelm/jhash.h>
#include <drelm/log2.h>

static_assert(ilog2(1) == 0 && ilog2(4096) == 12 && ilog2(4097) == 12 && ilog2(1ULL << 40) == 40);
static_assert(roundup_pow_of_two(5) == 8 && roundup_pow_of_two(8) == 8 && roundup_pow_of_two(1) == 1);
static_assert(roundup_pow_of_two(0x80000000ul) == 0x80000000ul);
static_assert(rounddown_pow_of_two(4095) == 2048 && order_base_2(5) == 3 && order_base_2(1) == 0);
static_assert(is_power_of_2(64) && !is_power_of_2(0) && !is_power_of_2(12));

KTEST(hash, golden_ratio_buckets)
{
    struct {
        u32 val;
        unsigned int bits;
        u32 bucket;
    } const cases[] = {
        {0, 6, 0},
        {1, 6, 0x9e370001u >> 26},
        {0x80001000, 8, (u32)(0x80001000u * 0x9e370001u) >> 24},
        {12345, 32, 12345u * 0x9e370001u},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(hash_32(c.val, c.bits), c.bucket);
    KEXPECT_EQ(hash_ptr((void*)0x1000, 4), (unsigned long)((0x1000u * 0x9e370001u) >> 28));
}

KTEST(hash, three_word_mix)
{
    // The one-word hash of 0 with seed 0 is a fixed, published value.
    KEXPECT_EQ(jhash_1word(0, 0), 0xc0b0a2c2u);
    KEXPECT_EQ(jhash_2words(0, 0, 0), 0xc0b0a2c2u);
    struct {
        u32 a, b, c, seed, hash;
    } const words3[] = {
        {0, 0, 0, 0, 0xc0b0a2c2u},
        {1, 0, 0, 0, 0xfcdfdddau},
        {0xc0a80001u, 0x0a000001u, 0x1f900050u, 0x5a5a5a5au, 0x5c5e0155u},
        {~0u, ~0u, ~0u, ~0u, 0xeb5fcda1u},
    };
    for (const auto& c : words3)
        KEXPECT_EQ(jhash_3words(c.a, c.b, c.c, c.seed), c.hash);

    // Arrays: the empty one leaves the seeded state untouched; lengths
    // past three go through the per-block mix, and one to three trailing
    // words through the final mix.
    static const u32 k[] = {0x01020304u, 0xdeadbeefu, 0, ~0u, 0x80000000u, 7, 0x12345678u};
    struct {
        u32 length, seed0, seeded;
    } const arrays[] = {
        {0, 0xdeadbeefu, 0x7ce538a8u}, {1, 0xec5b1971u, 0xb995150cu}, {2, 0x953b919fu, 0x2811ae87u},
        {3, 0xdb26fc1du, 0xa60186d3u}, {4, 0x951b95d5u, 0x1f5ae342u}, {6, 0x22a1f706u, 0xbd83d9e0u},
        {7, 0x3f7b8881u, 0x767f5f2fu},
    };
    for (const auto& c : arrays) {
        KEXPECT_EQ(jhash2(k, c.length, 0), c.seed0);
        KEXPECT_EQ(jhash2(k, c.length, 0x9e3779b9u), c.seeded);
    }
}
