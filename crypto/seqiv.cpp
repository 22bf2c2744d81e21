// "seqiv": the IV is the request's sequence number, big-endian at its end,
// mixed with a random salt drawn at the transform's first use.  It serves
// block ciphers and AEAD algorithms alike.
#include "internal.h"
#include <crypto/aead.h>
#include <crypto/skcipher.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

// Wraps a cipher so that a request's IV is computed here and handed back through giv. seqiv_alloc
// builds the instance and chooses between two parallel sets of hooks, one for block ciphers and
// one for AEAD. A transform starts with a "first" hook, which draws the salt under the lock and
// puts the plain hook in its own place. The plain hook writes the IV and runs the inner cipher on
// a subrequest kept in the outer request's context. The salt lies directly behind the struct and
// is as long as the IV.
struct seqiv_ctx {
    spinlock_t lock;
    u8 salt[] __aligned(__alignof__(u32));
};

// Declared ahead: seqiv_alloc and seqiv_tmpl refer to each other.
crypto_instance* seqiv_alloc(crypto_attr** tb);

// The XOR clears the kind bits exactly when they equal the AEAD kind; flags outside the mask have
// no say.
bool seqiv_is_aead(u32 type) { return !((type ^ CRYPTO_KIND_AEAD) & CRYPTO_KIND_MASK); }

void seqiv_free(crypto_instance* inst)
{
    if (!seqiv_is_aead(inst->alg.flags))
        skcipher_geniv_free(inst);
    else
        aead_geniv_free(inst);
    // Gives back the reference seqiv_alloc took. The instance holds it all its life because a
    // transform draws its salt only at first use.
    crypto_put_default_rng();
}

crypto_template seqiv_tmpl = {
    .alloc = seqiv_alloc,
    .free = seqiv_free,
    .name = "seqiv",
};

// Zeros, then the last min(ivsize, 8) bytes of the big-endian sequence
// number, all XORed with the salt.
void seqiv_geniv(seqiv_ctx* ctx, u8* info, u64 seq, unsigned int ivsize)
{
    u8 be[8];
    unsigned int len = ivsize;

    if (ivsize > sizeof(u64)) {
        memset(info, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    put_unaligned_be64(seq, be);
    // Takes the low-order end of the number. With ivsize 16, the first 8 bytes are zero and the
    // number fills the last 8; with ivsize 4, only be[4] to be[7] are used.
    memcpy(info + ivsize - len, be + sizeof(be) - len, len);
    crypto_xor(info, ctx->salt, ivsize);
}

ablkcipher_request* skcipher_givcrypt_reqctx(skcipher_givcrypt_request* req)
{
    return static_cast<ablkcipher_request*>(ablkcipher_request_ctx(&req->creq));
}

aead_request* aead_givcrypt_reqctx(aead_givcrypt_request* req)
{
    return static_cast<aead_request*>(aead_request_ctx(&req->areq));
}

void seqiv_complete2(skcipher_givcrypt_request* req, int err)
{
    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);

    // The cipher is still at work on the buffer, so it is neither copied nor freed until a later
    // call brings the final status.
    if (err == -EINPROGRESS)
        return;
    // On success the caller's IV buffer receives what the cipher left in ours; on an error it is
    // not written.
    if (!err)
        memcpy(req->creq.info, subreq->info, crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)));
    kfree(subreq->info);
}

void seqiv_complete(crypto_async_request* base, int err)
{
    // data is the outer request only when the IV buffer was replaced, the one case in which this
    // callback is installed. The buffer is settled first, since the caller may release the request
    // once it is told of the completion.
    skcipher_givcrypt_request* req = static_cast<skcipher_givcrypt_request*>(base->data);

    seqiv_complete2(req, err);
    skcipher_givcrypt_complete(req, err);
}

// Does for iv what seqiv_complete2 does for info, with the same rule for -EINPROGRESS.
void seqiv_aead_complete2(aead_givcrypt_request* req, int err)
{
    aead_request* subreq = aead_givcrypt_reqctx(req);

    if (err == -EINPROGRESS)
        return;
    if (!err)
        memcpy(req->areq.iv, subreq->iv, crypto_aead_ivsize(aead_givcrypt_reqtfm(req)));
    kfree(subreq->iv);
}

void seqiv_aead_complete(crypto_async_request* base, int err)
{
    aead_givcrypt_request* req = static_cast<aead_givcrypt_request*>(base->data);

    seqiv_aead_complete2(req, err);
    aead_givcrypt_complete(req, err);
}

int seqiv_givencrypt(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);
    // Unless the IV buffer is replaced below, the subrequest reports straight to the caller's
    // callback with the caller's data.
    crypto_completion_t complete = req->creq.base.completion_fn;
    void* data = req->creq.base.data;
    u8* info = static_cast<u8*>(req->creq.info);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    // A misaligned IV buffer is replaced by one of our own, copied back
    // when the encryption ends.
    if (unlikely(!IS_ALIGNED((unsigned long)info, crypto_ablkcipher_alignmask(geniv) + 1))) {
        // The allocation may sleep only if the request's flags permit it. On failure nothing has
        // been started, so there is nothing to undo.
        info = static_cast<u8*>(kmalloc(ivsize, req->creq.base.flags & TFMF_MAY_SLEEP ? GFP_KERNEL : GFP_ATOMIC));
        if (!info)
            return -ENOMEM;
        complete = seqiv_complete;
        data = req;
    }

    ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, info);

    seqiv_geniv(ctx, info, req->seq, ivsize);
    // Copied before the encryption, because a cipher may overwrite info as it chains from block to
    // block.
    memcpy(req->giv, info, ivsize);

    int err = crypto_ablkcipher_encrypt(subreq);
    // Settles our buffer when the cipher finished at once. After -EINPROGRESS this call does
    // nothing, and seqiv_complete does the work later.
    if (unlikely(info != req->creq.info))
        seqiv_complete2(req, err);
    return err;
}

int seqiv_aead_givencrypt(aead_givcrypt_request* req)
{
    crypto_aead* geniv = aead_givcrypt_reqtfm(req);
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_aead_ctx(geniv));
    aead_request* areq = &req->areq;
    aead_request* subreq = aead_givcrypt_reqctx(req);
    crypto_completion_t complete = areq->base.completion_fn;
    void* data = areq->base.data;
    u8* info = areq->iv;
    unsigned int ivsize = crypto_aead_ivsize(geniv);

    aead_request_set_tfm(subreq, aead_geniv_base(geniv));

    if (unlikely(!IS_ALIGNED((unsigned long)info, crypto_aead_alignmask(geniv) + 1))) {
        info = static_cast<u8*>(kmalloc(ivsize, areq->base.flags & TFMF_MAY_SLEEP ? GFP_KERNEL : GFP_ATOMIC));
        if (!info)
            return -ENOMEM;
        complete = seqiv_aead_complete;
        data = req;
    }

    aead_request_set_callback(subreq, areq->base.flags, complete, data);
    aead_request_set_crypt(subreq, areq->src, areq->dst, areq->cryptlen, info);
    // Associated data is passed on unchanged; the generated IV is not added to it here.
    aead_request_set_assoc(subreq, areq->assoc, areq->assoclen);

    seqiv_geniv(ctx, info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);

    int err = crypto_aead_encrypt(subreq);
    if (unlikely(info != areq->iv))
        seqiv_aead_complete2(req, err);
    return err;
}

int seqiv_givencrypt_first(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    // Tested again under the lock: of two requests arriving together, the second finds the hook
    // already changed and leaves the salt alone. A second draw would change the salt after IVs had
    // been made from it.
    if (crypto_ablkcipher_crt(geniv)->givencrypt == seqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = seqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);

    if (err)
        return err;
    return seqiv_givencrypt(req);
}

int seqiv_aead_givencrypt_first(aead_givcrypt_request* req)
{
    crypto_aead* geniv = aead_givcrypt_reqtfm(req);
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_aead_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    // The same handover as in seqiv_givencrypt_first, on the AEAD transform's hook.
    if (crypto_aead_crt(geniv)->givencrypt == seqiv_aead_givencrypt_first) {
        crypto_aead_crt(geniv)->givencrypt = seqiv_aead_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);

    if (err)
        return err;
    return seqiv_aead_givencrypt(req);
}

int seqiv_init(crypto_tfm* tfm)
{
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_tfm_ctx(tfm));

    spin_lock_init(&ctx->lock);
    // Makes room for the subrequest that skcipher_givcrypt_reqctx finds in the request's context.
    tfm->ops.ablkcipher.reqsize = sizeof(ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

int seqiv_aead_init(crypto_tfm* tfm)
{
    seqiv_ctx* ctx = static_cast<seqiv_ctx*>(crypto_tfm_ctx(tfm));

    spin_lock_init(&ctx->lock);
    tfm->ops.aead.reqsize = sizeof(aead_request);
    return aead_geniv_init(tfm);
}

crypto_instance* seqiv_alloc(crypto_attr** tb)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);

    // Taken before the instance is built, so a failure below must leave through put_rng. On
    // success seqiv_free releases it.
    int err = crypto_get_default_rng();
    if (err)
        return ERR_PTR(err);

    crypto_instance* inst;
    if (!seqiv_is_aead(algt->type)) {
        inst = skcipher_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
        if (IS_ERR(inst))
            goto put_rng;
        inst->alg.u.ablkcipher.givencrypt = seqiv_givencrypt_first;
        inst->alg.init = seqiv_init;
        inst->alg.exit = skcipher_geniv_exit;
        // This is the salt's share, one byte for each IV byte; the struct itself is added below
        // for both kinds.
        inst->alg.ctxsize = inst->alg.u.ablkcipher.ivsize;
    } else {
        inst = aead_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
        if (IS_ERR(inst))
            goto put_rng;
        inst->alg.u.aead.givencrypt = seqiv_aead_givencrypt_first;
        inst->alg.init = seqiv_aead_init;
        inst->alg.exit = aead_geniv_exit;
        inst->alg.ctxsize = inst->alg.u.aead.ivsize;
    }

    // Asks for at least the alignment the salt is declared with; the OR keeps a stricter mask the
    // cipher may have.
    inst->alg.alignmask |= __alignof__(u32) - 1;
    inst->alg.ctxsize += sizeof(seqiv_ctx);
    return inst;

put_rng:
    crypto_put_default_rng();
    // Here inst holds the error pointer from the failed allocation, not an instance.
    return inst;
}

int __init seqiv_module_init(void) { return crypto_register_template(&seqiv_tmpl); }

void __exit seqiv_module_exit(void) { crypto_unregister_template(&seqiv_tmpl); }

}  // namespace

module_init(seqiv_module_init);
module_exit(seqiv_module_exit);
