// The "ecb" template: a single-block cipher applied block by block over
// whole scatter lists.
#include "internal.h"
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>

namespace {

struct crypto_ecb_ctx {
    crypto_cipher* child;
};

int crypto_ecb_setkey(crypto_tfm* parent, const u8* key, unsigned int keylen)
{
    crypto_ecb_ctx* ctx = static_cast<crypto_ecb_ctx*>(crypto_tfm_ctx(parent));
    crypto_cipher* child = ctx->child;

    crypto_cipher_clear_flags(child, TFMF_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & TFMF_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & TFMF_RES_MASK);
    return err;
}

// The walk hands out whole, aligned blocks, so the child's own block
// operation runs without the kind's bouncing.
int crypto_ecb_crypt(blkcipher_desc* desc, blkcipher_walk* walk, crypto_cipher* tfm,
                     void (*fn)(crypto_tfm*, u8*, const u8*))
{
    int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes;

    int err = blkcipher_walk_virt(desc, walk);
    while ((nbytes = walk->nbytes)) {
        u8* wsrc = walk->src.virt.addr;
        u8* wdst = walk->dst.virt.addr;

        do {
            fn(crypto_cipher_tfm(tfm), wdst, wsrc);
            wsrc += bsize;
            wdst += bsize;
        } while ((nbytes -= bsize) >= (unsigned int)bsize);

        err = blkcipher_walk_done(desc, walk, nbytes);
    }
    return err;
}

int crypto_ecb_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    crypto_ecb_ctx* ctx = static_cast<crypto_ecb_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    return crypto_ecb_crypt(desc, &walk, ctx->child, crypto_cipher_alg(ctx->child)->encrypt);
}

int crypto_ecb_decrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    crypto_ecb_ctx* ctx = static_cast<crypto_ecb_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    return crypto_ecb_crypt(desc, &walk, ctx->child, crypto_cipher_alg(ctx->child)->decrypt);
}

int crypto_ecb_init_tfm(crypto_tfm* tfm)
{
    crypto_instance* inst = crypto_tfm_alg_instance(tfm);
    crypto_ecb_ctx* ctx = static_cast<crypto_ecb_ctx*>(crypto_tfm_ctx(tfm));

    crypto_cipher* cipher = crypto_spawn_cipher(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    ctx->child = cipher;
    return 0;
}

void crypto_ecb_exit_tfm(crypto_tfm* tfm)
{
    crypto_ecb_ctx* ctx = static_cast<crypto_ecb_ctx*>(crypto_tfm_ctx(tfm));
    crypto_free_cipher(ctx->child);
}

crypto_instance* crypto_ecb_alloc(crypto_attr** tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_KIND_BLKCIPHER);
    if (err)
        return ERR_PTR(err);

    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK);
    if (IS_ERR(alg))
        return ERR_CAST(alg);

    crypto_instance* inst = crypto_alloc_instance("ecb", alg);
    if (IS_ERR(inst))
        goto out_put_alg;

    inst->alg.flags = CRYPTO_KIND_BLKCIPHER;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.alignmask = alg->alignmask;
    inst->alg.type = &crypto_blkcipher_type;

    inst->alg.u.blkcipher.min_keysize = alg->u.cipher.min_keysize;
    inst->alg.u.blkcipher.max_keysize = alg->u.cipher.max_keysize;

    inst->alg.ctxsize = sizeof(crypto_ecb_ctx);
    inst->alg.init = crypto_ecb_init_tfm;
    inst->alg.exit = crypto_ecb_exit_tfm;

    inst->alg.u.blkcipher.setkey = crypto_ecb_setkey;
    inst->alg.u.blkcipher.encrypt = crypto_ecb_encrypt;
    inst->alg.u.blkcipher.decrypt = crypto_ecb_decrypt;

out_put_alg:
    crypto_mod_put(alg);
    return inst;
}

void crypto_ecb_free(crypto_instance* inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

crypto_template crypto_ecb_tmpl = {
    .alloc = crypto_ecb_alloc,
    .free = crypto_ecb_free,
    .name = "ecb",
};

int __init crypto_ecb_module_init(void) { return crypto_register_template(&crypto_ecb_tmpl); }

void __exit crypto_ecb_module_exit(void) { crypto_unregister_template(&crypto_ecb_tmpl); }

}  // namespace

module_init(crypto_ecb_module_init);
module_exit(crypto_ecb_module_exit);
