// Powers of two and multiplicative hashing.
#include <drelm/ktest.h>
#include <drelm/hash.h>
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
