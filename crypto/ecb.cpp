// The "ecb" template: a single-block cipher applied block by block over
// whole scatter lists.
#include "internal.h"
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>

namespace {

// The walk hands out whole, aligned blocks, so the child's own block
// operation runs without the kind's bouncing.
int crypto_ecb_crypt(blkcipher_desc* desc, blkcipher_walk* walk, crypto_cipher* tfm,
                     void (*fn)(crypto_tfm*, u8*, const u8*))
{
    int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes;

    // Each pass handles the stretch the walk has mapped, and blkcipher_walk_done moves to the
    // next; the loop ends when walk->nbytes is zero.
    int err = blkcipher_walk_virt(desc, walk);
    while ((nbytes = walk->nbytes)) {
        u8* wsrc = walk->src.virt.addr;
        u8* wdst = walk->dst.virt.addr;

        // The body runs before the length is tested, so a stretch must hold at least one block: a
        // smaller nbytes would wrap round in the unsigned subtraction. With 8-byte blocks, 24
        // counts down through 16 and 8 to 0, after three calls.
        do {
            fn(crypto_cipher_tfm(tfm), wdst, wsrc);
            wsrc += bsize;
            wdst += bsize;
        } while ((nbytes -= bsize) >= (unsigned int)bsize);

        // Passes on the bytes not processed, 0 when the stretch was a whole number of blocks.
        err = blkcipher_walk_done(desc, walk, nbytes);
    }
    return err;
}

int crypto_ecb_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    // The child's raw block function is the one difference between the two directions.
    return crypto_ecb_crypt(desc, &walk, ctx->child, crypto_cipher_alg(ctx->child)->encrypt);
}

int crypto_ecb_decrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    return crypto_ecb_crypt(desc, &walk, ctx->child, crypto_cipher_alg(ctx->child)->decrypt);
}

crypto_instance* crypto_ecb_alloc(crypto_attr** tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_KIND_BLKCIPHER);
    if (err)
        return ERR_PTR(err);

    // Takes a reference on the cipher named by the template's parameter; from here on each path
    // has to reach crypto_mod_put.
    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK);
    if (IS_ERR(alg))
        return ERR_CAST(alg);

    crypto_instance* inst = crypto_alloc_child_cipher_instance("ecb", alg);
    if (!IS_ERR(inst)) {
        inst->alg.u.blkcipher.encrypt = crypto_ecb_encrypt;
        inst->alg.u.blkcipher.decrypt = crypto_ecb_decrypt;
    }

    // Reached with a valid instance and with an error pointer alike, so the reference is dropped
    // once in both cases.
    crypto_mod_put(alg);
    return inst;
}

crypto_template crypto_ecb_tmpl = {
    .alloc = crypto_ecb_alloc,
    .free = crypto_free_child_cipher_instance,
    .name = "ecb",
};

int __init crypto_ecb_module_init(void) { return crypto_register_template(&crypto_ecb_tmpl); }

void __exit crypto_ecb_module_exit(void) { crypto_unregister_template(&crypto_ecb_tmpl); }

}  // namespace

module_init(crypto_ecb_module_init);
module_exit(crypto_ecb_module_exit);
