// A reduced MD4 over eight words: three rounds of eight steps.  Used for
// hashing directory names and network sequence numbers, where speed
// matters more than strength.
#include <drelm/cryptohash.h>
#include <drelm/bitops.h>

namespace {

u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

struct round_spec {
    u32 (*f)(u32, u32, u32);
    u32 k;
    u8 word[8];
    u8 shift[8];
};

constexpr round_spec rounds[3] = {
    {F, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 7, 11, 19, 3, 7, 11, 19}},
    {G, 0x5A827999, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 5, 9, 13, 3, 5, 9, 13}},
    {H, 0x6ED9EBA1, {3, 7, 2, 6, 1, 5, 0, 4}, {3, 9, 11, 15, 3, 9, 11, 15}},
};

}  // namespace

extern "C" u32 half_md4_transform(u32 buf[4], const u32 in[8])
{
    // v[0..3] are a, b, c, d; step j updates v[(4 - j % 4) % 4] with the
    // roles rotating as (a, b, c, d), (d, a, b, c), (c, d, a, b), (b, c, d, a).
    u32 v[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (const round_spec& r : rounds) {
        for (int j = 0; j < 8; j++) {
            int w = (4 - j % 4) % 4;
            u32& a = v[w];
            u32 b = v[(w + 1) % 4], c = v[(w + 2) % 4], d = v[(w + 3) % 4];
            a = rol32(a + r.f(b, c, d) + in[r.word[j]] + r.k, r.shift[j]);
        }
    }
    buf[0] += v[0];
    buf[1] += v[1];
    buf[2] += v[2];
    buf[3] += v[3];
    return buf[1];
}
