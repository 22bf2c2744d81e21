// "arc4": the RC4 keystream as a one-byte cipher, and "ecb(arc4)" over
// whole scatter lists.  The keystream position persists across calls
// until the next key.
#include "internal.h"
#include <drelm/init.h>

namespace {

// Offers one key schedule and one keystream routine through two algorithms, a cipher entry taking
// a byte per call and a block cipher entry walking scatter lists. Both end in arc4_crypt, which
// XORs keystream into the data, so encryption and decryption share their functions. The key must
// be set before any data, and two independent streams need separate contexts.
constexpr unsigned int ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned int ARC4_MAX_KEY_SIZE = 256;
constexpr unsigned int ARC4_BLOCK_SIZE = 1;

struct arc4_ctx {
    // A permutation of 0 to 255: key setup fills it in order and everything after that swaps
    // entries.
    u32 S[256];
    u32 x, y;
};

int arc4_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len)
{
    arc4_ctx* ctx = static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm));
    int j = 0, k = 0;

    ctx->x = 1;
    ctx->y = 0;

    for (int i = 0; i < 256; i++)
        ctx->S[i] = i;

    for (int i = 0; i < 256; i++) {
        u32 a = ctx->S[i];
        // For a key of bytes 1, 2 the first round gives j = 0 + 1 + 0 = 1 and swaps S[0] with
        // S[1]; the second gives j = 1 + 2 + 0 = 3 and swaps S[1] with S[3]. Then the key repeats.
        j = (j + in_key[k] + a) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        if (++k >= (int)key_len)
            k = 0;
    }
    return 0;
}

// x starts at 1: the index RC4 steps to before producing its first byte.
void arc4_crypt(arc4_ctx* ctx, u8* out, const u8* in, unsigned int len)
{
    u32* const S = ctx->S;
    u32 x = ctx->x, y = ctx->y;

    while (len--) {
        u32 a = S[x];
        y = (y + a) & 0xff;
        u32 b = S[y];
        // Both values were saved first, so the swap also holds when x equals y, and the output
        // byte is looked up after it.
        S[x] = b;
        S[y] = a;
        *out++ = *in++ ^ S[(a + b) & 0xff];
        x = (x + 1) & 0xff;
    }

    ctx->x = x;
    ctx->y = y;
}

void arc4_crypt_one(crypto_tfm* tfm, u8* out, const u8* in)
{
    // Decrypting with the same context continues the stream; it does not undo the last encryption
    // unless the key is set again.
    arc4_crypt(static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm)), out, in, 1);
}

int ecb_arc4_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    arc4_ctx* ctx = static_cast<arc4_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);

    while (walk.nbytes > 0) {
        arc4_crypt(ctx, walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        // 0 reports that the whole piece was consumed, which a one-byte block allows for any
        // length.
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

crypto_alg arc4_algs[2] = {
    {
        .flags = CRYPTO_KIND_CIPHER,
        .blocksize = ARC4_BLOCK_SIZE,
        .ctxsize = sizeof(arc4_ctx),
        .name = "arc4",
        .u = {.cipher = {.min_keysize = ARC4_MIN_KEY_SIZE,
                         .max_keysize = ARC4_MAX_KEY_SIZE,
                         .setkey = arc4_set_key,
                         .encrypt = arc4_crypt_one,
                         .decrypt = arc4_crypt_one}},
    },
    {
        .flags = CRYPTO_KIND_BLKCIPHER,
        .blocksize = ARC4_BLOCK_SIZE,
        .ctxsize = sizeof(arc4_ctx),
        .priority = 100,
        .name = "ecb(arc4)",
        .type = &crypto_blkcipher_type,
        .u = {.blkcipher = {.setkey = arc4_set_key,
                            .encrypt = ecb_arc4_crypt,
                            .decrypt = ecb_arc4_crypt,
                            .min_keysize = ARC4_MIN_KEY_SIZE,
                            .max_keysize = ARC4_MAX_KEY_SIZE}},
    },
};

int __init arc4_init(void) { return crypto_register_algs(arc4_algs, 2); }

void __exit arc4_exit(void) { crypto_unregister_algs(arc4_algs, 2); }

}  // namespace

module_init(arc4_init);
module_exit(arc4_exit);
