// The interrupt path's fast pool: its register-held mix must leave the
// pool, count and rotation exactly as the byte-at-a-time feedback register
// does, from every count phase, for whole rounds of four bytes and for the
// bytes left over.
#include <drelm/bitops.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include "../../../drivers/char/random_internal.h"

namespace {

constexpr u32 twist[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                          0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

// The mix one byte at a time, as the pool's shift register is defined.
void reference_mix(fast_pool* f, const void* in, int nbytes)
{
    const auto* bytes = static_cast<const signed char*>(in);
    unsigned rot = f->rotate;
    unsigned count = f->count;
    while (nbytes-- > 0) {
        u32 w = rol32(static_cast<u32>(static_cast<s32>(*bytes++)), rot & 31);
        unsigned k = count & 3;
        w ^= f->pool[k] ^ f->pool[(count + 1) & 3];
        f->pool[k] = (w >> 3) ^ twist[w & 7];
        rot += k ? 7 : 14;
        count++;
    }
    f->count = static_cast<u16>(count);
    f->rotate = static_cast<u8>(rot);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, random_pool, fast_mix_matches_the_shift_register)
{
    // Bytes with the sign bit set take the widening path too.
    unsigned char input[21];
    for (unsigned i = 0; i < sizeof(input); i++)
        input[i] = static_cast<unsigned char>(i * 0x9d + 0x71);

    constexpr struct {
        u16 count;
        u8 rotate;
    } starts[] = {{0, 0}, {1, 31}, {2, 7}, {3, 250}, {1023, 14}, {0xfffe, 3}};
    constexpr int lengths[] = {0, 1, 2, 3, 4, 5, 7, 16, 21};

    for (const auto& start : starts) {
        for (int len : lengths) {
            fast_pool a = {{0x01234567, 0x89abcdef, 0xdeadbeef, 0x0badf00d}, 0, start.count, start.rotate, 0};
            fast_pool b = a;
            fast_mix(&a, input, len);
            reference_mix(&b, input, len);
            KEXPECT_EQ(memcmp(a.pool, b.pool, sizeof(a.pool)), 0);
            KEXPECT_EQ(a.count, b.count);
            KEXPECT_EQ(a.rotate, b.rotate);
        }
    }
}
