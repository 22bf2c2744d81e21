// "md4" (RFC 1320): its own three-round compression function and the
// block buffering it shares with MD5.
#include "internal.h"
#include "md_buffer.h"
#include <crypto/hash.h>
#include <crypto/md5.h>
#include <drelm/init.h>
#include <drelm/string.h>

namespace {

// MD4 keeps exactly MD5's state layout.
using md4_ctx = md5_state;

// Rotates left. s must stay within 1 to 31, because a shift by 32 is undefined; the rounds use 3
// to 19.
inline u32 lshift(u32 x, unsigned int s) { return (x << s) | (x >> (32 - s)); }
// Takes the bit of y where x has a 1 and the bit of z where x has a 0.
inline u32 F(u32 x, u32 y, u32 z) { return (x & y) | ((~x) & z); }
// Majority: a result bit is 1 when at least two of the three inputs have it set.
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

// The first argument is assigned, so it must be a variable. Sums wrap modulo 2^32, as the
// algorithm requires.
#define ROUND1(a, b, c, d, k, s) (a = lshift(a + F(b, c, d) + k, s))
#define ROUND2(a, b, c, d, k, s) (a = lshift(a + G(b, c, d) + k + (u32)0x5A827999, s))
#define ROUND3(a, b, c, d, k, s) (a = lshift(a + H(b, c, d) + k + (u32)0x6ED9EBA1, s))

// Mixes one block of sixteen words into hash. The variables trade roles from step to step instead
// of being moved, so four steps update a, d, c and b in turn.
void md4_transform(u32* hash, const u32* in)
{
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

    ROUND1(a, b, c, d, in[0], 3);
    ROUND1(d, a, b, c, in[1], 7);
    ROUND1(c, d, a, b, in[2], 11);
    ROUND1(b, c, d, a, in[3], 19);
    ROUND1(a, b, c, d, in[4], 3);
    ROUND1(d, a, b, c, in[5], 7);
    ROUND1(c, d, a, b, in[6], 11);
    ROUND1(b, c, d, a, in[7], 19);
    ROUND1(a, b, c, d, in[8], 3);
    ROUND1(d, a, b, c, in[9], 7);
    ROUND1(c, d, a, b, in[10], 11);
    ROUND1(b, c, d, a, in[11], 19);
    ROUND1(a, b, c, d, in[12], 3);
    ROUND1(d, a, b, c, in[13], 7);
    ROUND1(c, d, a, b, in[14], 11);
    ROUND1(b, c, d, a, in[15], 19);

    // This round takes the words in steps of four: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
    ROUND2(a, b, c, d, in[0], 3);
    ROUND2(d, a, b, c, in[4], 5);
    ROUND2(c, d, a, b, in[8], 9);
    ROUND2(b, c, d, a, in[12], 13);
    ROUND2(a, b, c, d, in[1], 3);
    ROUND2(d, a, b, c, in[5], 5);
    ROUND2(c, d, a, b, in[9], 9);
    ROUND2(b, c, d, a, in[13], 13);
    ROUND2(a, b, c, d, in[2], 3);
    ROUND2(d, a, b, c, in[6], 5);
    ROUND2(c, d, a, b, in[10], 9);
    ROUND2(b, c, d, a, in[14], 13);
    ROUND2(a, b, c, d, in[3], 3);
    ROUND2(d, a, b, c, in[7], 5);
    ROUND2(c, d, a, b, in[11], 9);
    ROUND2(b, c, d, a, in[15], 13);

    // Here the word order is the step number with its four bits reversed: step 1 (0001) reads word
    // 8 (1000), step 3 (0011) reads word 12 (1100).
    ROUND3(a, b, c, d, in[0], 3);
    ROUND3(d, a, b, c, in[8], 9);
    ROUND3(c, d, a, b, in[4], 11);
    ROUND3(b, c, d, a, in[12], 15);
    ROUND3(a, b, c, d, in[2], 3);
    ROUND3(d, a, b, c, in[10], 9);
    ROUND3(c, d, a, b, in[6], 11);
    ROUND3(b, c, d, a, in[14], 15);
    ROUND3(a, b, c, d, in[1], 3);
    ROUND3(d, a, b, c, in[9], 9);
    ROUND3(c, d, a, b, in[5], 11);
    ROUND3(b, c, d, a, in[13], 15);
    ROUND3(a, b, c, d, in[3], 3);
    ROUND3(d, a, b, c, in[11], 9);
    ROUND3(c, d, a, b, in[7], 11);
    ROUND3(b, c, d, a, in[15], 15);

    // Adding to the old values chains this block to all the blocks before it.
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}

md4_ctx* state_of(shash_desc* desc) { return static_cast<md4_ctx*>(shash_desc_ctx(desc)); }

int md4_init(shash_desc* desc)
{
    md4_ctx* mctx = state_of(desc);

    mctx->hash[0] = 0x67452301;
    mctx->hash[1] = 0xefcdab89;
    mctx->hash[2] = 0x98badcfe;
    mctx->hash[3] = 0x10325476;
    // The count also gives the fill position in the block buffer, so zero makes the first update
    // write at its start.
    mctx->byte_count = 0;
    return 0;
}

int md4_update(shash_desc* desc, const u8* data, unsigned int len)
{
    // From a fresh state, 70 bytes compress one block and leave 6 buffered; exactly 64 compress at
    // once and leave none.
    md_buffer_update(state_of(desc), data, len, md4_transform);
    return 0;
}

int md4_final(shash_desc* desc, u8* out)
{
    // This also clears the state, so the descriptor needs md4_init before it can hash again.
    md_buffer_final(state_of(desc), out, md4_transform);
    return 0;
}

shash_alg alg = {
    .init = md4_init,
    .update = md4_update,
    .final = md4_final,
    .descsize = sizeof(md4_ctx),
    .digestsize = MD4_DIGEST_SIZE,
    .base = {
        .blocksize = MD4_HMAC_BLOCK_SIZE,
        .name = "md4",
    },
};

int __init md4_mod_init(void) { return crypto_register_shash(&alg); }

void __exit md4_mod_fini(void) { crypto_unregister_shash(&alg); }

}  // namespace

module_init(md4_mod_init);
module_exit(md4_mod_fini);
