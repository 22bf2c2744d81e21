// "sha256" and "sha224" (FIPS 180-4).  Whole blocks are compressed
// straight from the caller's data, read as big-endian words at any
// address; only partial blocks are buffered.
#include "internal.h"
#include <crypto/hash.h>
#include <crypto/sha.h>
#include <drelm/init.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

// Feeds a message through one compression function, sha256_transform, keeping eight state words, a
// byte count and a block buffer in the descriptor. Both hashes share everything but the starting
// state and the digest's length. An init must come first, then any number of updates, then a
// final, which pads, writes the digest and wipes the descriptor's state, so another message needs
// a new init. The low six bits of the count tell how full the buffer is.
inline u32 ror32(u32 word, unsigned int shift) { return (word >> shift) | (word << (32 - shift)); }
// Takes a bit from y where x has a 1 and from z where x has a 0: for a 1, z ^ (y ^ z) leaves y.
inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// A result bit is the value that at least two of the three inputs hold.
inline u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
// e0 and e1 mix the working variables, s0 and s1 the message schedule. ror32 must not be given 0,
// which would shift a u32 left by 32.
inline u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
inline u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
// The last term is a plain shift, so its low bits drop out instead of coming round again.
inline u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
inline u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Eight rounds with the working variables rotated by position.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)        \
    do {                                               \
        u32 t1 = h + e1(e) + Ch(e, f, g) + K[i] + W[i]; \
        u32 t2 = e0(a) + Maj(a, b, c);                 \
        d += t1;                                       \
        h = t1 + t2;                                   \
    } while (0)

// Rather than moving eight variables after each round, the argument list turns by one. A round
// leaves the new a in the variable passed as h, so the next round names that one first, and after
// eight rounds each name has its old role again. The caller must have a to h and W in scope.
#define SHA256_8ROUNDS(i)                             \
    SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0);    \
    SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1);    \
    SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2);    \
    SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3);    \
    SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4);    \
    SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5);    \
    SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6);    \
    SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

void sha256_transform(u32* state, const u8* input)
{
    u32 W[64];

    for (int i = 0; i < 16; i++)
        W[i] = get_unaligned_be32(input + 4 * i);
    // Builds each word from earlier ones, so the loop must run upward: W[16] needs W[14], W[9],
    // W[1] and W[0].
    for (int i = 16; i < 64; i++)
        W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];

    SHA256_8ROUNDS(0);
    SHA256_8ROUNDS(8);
    SHA256_8ROUNDS(16);
    SHA256_8ROUNDS(24);
    SHA256_8ROUNDS(32);
    SHA256_8ROUNDS(40);
    SHA256_8ROUNDS(48);
    SHA256_8ROUNDS(56);

    // Added to the old state, not stored over it; without the addition the rounds could be run
    // backwards from the result. Sums wrap at 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;

    // The message schedule is derived from the data: leave none of it.
    memset(W, 0, sizeof(W));
    // The asm claims to read memory through W, so the compiler cannot drop the memset as a write
    // that nobody reads.
    asm volatile("" : : "r"(W) : "memory");
}

sha256_state* state_of(shash_desc* desc) { return static_cast<sha256_state*>(shash_desc_ctx(desc)); }

int sha224_init(shash_desc* desc)
{
    sha256_state* sctx = state_of(desc);
    const u32 init[8] = {SHA224_H0, SHA224_H1, SHA224_H2, SHA224_H3, SHA224_H4, SHA224_H5, SHA224_H6, SHA224_H7};
    memcpy(sctx->state, init, sizeof(init));
    sctx->count = 0;
    return 0;
}

int sha256_init(shash_desc* desc)
{
    sha256_state* sctx = state_of(desc);
    const u32 init[8] = {SHA256_H0, SHA256_H1, SHA256_H2, SHA256_H3, SHA256_H4, SHA256_H5, SHA256_H6, SHA256_H7};
    memcpy(sctx->state, init, sizeof(init));
    sctx->count = 0;
    return 0;
}

int sha256_update(shash_desc* desc, const u8* data, unsigned int len)
{
    sha256_state* sctx = state_of(desc);
    unsigned int partial = sctx->count & 0x3f;
    unsigned int done = 0;
    const u8* src = data;

    sctx->count += len;

    // With 60 bytes buffered and 200 new ones, 4 complete the buffer, three blocks are taken
    // straight from data at 4, 68 and 132, and the last 4 bytes are buffered. The new count
    // agrees: 260 & 0x3f is 4.
    if (partial + len >= SHA256_BLOCK_SIZE) {
        if (partial) {
            done = SHA256_BLOCK_SIZE - partial;
            memcpy(sctx->buf + partial, data, done);
            sha256_transform(sctx->state, sctx->buf);
            src = data + done;
        }
        while (done + SHA256_BLOCK_SIZE <= len) {
            sha256_transform(sctx->state, data + done);
            done += SHA256_BLOCK_SIZE;
        }
        src = data + done;
        partial = 0;
    }
    memcpy(sctx->buf + partial, src, len - done);
    return 0;
}

int sha256_final(shash_desc* desc, u8* out)
{
    sha256_state* sctx = state_of(desc);
    static const u8 padding[64] = {0x80};
    u8 bits[8];

    // The length in bits is saved before padding, because the sha256_update calls below raise
    // count as well.
    put_unaligned_be64(sctx->count << 3, bits);

    unsigned int index = sctx->count & 0x3f;
    // Fills up to 56 bytes of a block, leaving 8 for the length. An index of 3 gives 53; an index
    // of 60 leaves no room, so 60 bytes run on into a second block. The result lies between 1 and
    // 64, so the 0x80 is always included and the array is long enough.
    unsigned int pad_len = index < 56 ? 56 - index : 120 - index;
    sha256_update(desc, padding, pad_len);
    sha256_update(desc, bits, sizeof(bits));

    for (int i = 0; i < 8; i++)
        put_unaligned_be32(sctx->state[i], out + 4 * i);

    memset(sctx, 0, sizeof(*sctx));
    return 0;
}

int sha224_final(shash_desc* desc, u8* hash)
{
    // sha256_final writes all eight words, more than a sha224 caller has to provide room for, so
    // they land here and only the first seven are passed on.
    u8 D[SHA256_DIGEST_SIZE];

    sha256_final(desc, D);
    memcpy(hash, D, SHA224_DIGEST_SIZE);
    memset(D, 0, SHA256_DIGEST_SIZE);
    asm volatile("" : : "r"(D) : "memory");
    return 0;
}

int sha256_export(shash_desc* desc, void* out)
{
    memcpy(out, state_of(desc), sizeof(sha256_state));
    return 0;
}

int sha256_import(shash_desc* desc, const void* in)
{
    memcpy(state_of(desc), in, sizeof(sha256_state));
    return 0;
}

// The sha224 entry names no export or import. shash_prepare_alg then supplies plain copies and
// sets statesize to descsize, which saves the same bytes as sha256_export.
shash_alg sha256_algs[2] = {
    {
        .init = sha256_init,
        .update = sha256_update,
        .final = sha256_final,
        .export_state = sha256_export,
        .import_state = sha256_import,
        .descsize = sizeof(sha256_state),
        .digestsize = SHA256_DIGEST_SIZE,
        .statesize = sizeof(sha256_state),
        .base = {
            .blocksize = SHA256_BLOCK_SIZE,
            .name = "sha256",
            .driver_name = "sha256-generic",
        },
    },
    {
        .init = sha224_init,
        .update = sha256_update,
        .final = sha224_final,
        .descsize = sizeof(sha256_state),
        .digestsize = SHA224_DIGEST_SIZE,
        .base = {
            .blocksize = SHA224_BLOCK_SIZE,
            .name = "sha224",
            .driver_name = "sha224-generic",
        },
    },
};

// If the second hash cannot be registered, crypto_register_shashes removes the first again.
int __init sha256_generic_mod_init(void) { return crypto_register_shashes(sha256_algs, 2); }

void __exit sha256_generic_mod_fini(void) { crypto_unregister_shashes(sha256_algs, 2); }

}  // namespace

module_init(sha256_generic_mod_init);
module_exit(sha256_generic_mod_fini);
