// "eseqiv": the generated IV is the encryption of a block holding the
// request's sequence number, encrypted with a random salt as IV in front of
// the message, so that the message's own IV is that ciphertext block.
#include "internal.h"
#include <crypto/skcipher.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

struct eseqiv_request_ctx {
    scatterlist src[2];
    scatterlist dst[2];
    char tail[];
};

struct eseqiv_ctx {
    spinlock_t lock;
    unsigned int reqoff;
    char salt[];
};

// Declared ahead: eseqiv_alloc and eseqiv_tmpl refer to each other.
crypto_instance* eseqiv_alloc(crypto_attr** tb);

void eseqiv_free(crypto_instance* inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

crypto_template eseqiv_tmpl = {
    .alloc = eseqiv_alloc,
    .free = eseqiv_free,
    .name = "eseqiv",
};

eseqiv_request_ctx* eseqiv_reqctx(skcipher_givcrypt_request* req)
{
    return static_cast<eseqiv_request_ctx*>(ablkcipher_request_ctx(&req->creq));
}

u8* eseqiv_tail_block(crypto_ablkcipher* geniv, eseqiv_request_ctx* reqctx)
{
    return PTR_ALIGN((u8*)reqctx->tail, crypto_ablkcipher_alignmask(geniv) + 1);
}

void eseqiv_complete2(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    memcpy(req->giv, eseqiv_tail_block(geniv, eseqiv_reqctx(req)), crypto_ablkcipher_ivsize(geniv));
}

void eseqiv_complete(crypto_async_request* base, int err)
{
    skcipher_givcrypt_request* req = static_cast<skcipher_givcrypt_request*>(base->data);

    if (!err)
        eseqiv_complete2(req);
    skcipher_givcrypt_complete(req, err);
}

// head[0] holds the IV block; the caller's list follows it, merged into
// head[0] when its data lie right behind the block in memory.
void eseqiv_chain(scatterlist* head, scatterlist* sg, bool merge)
{
    if (merge) {
        head->length += sg->length;
        sg = sg_next(sg);
    }
    if (sg) {
        scatterlist* link = &head[1];
        link->page_link = (unsigned long)sg | 0x01;
        link->offset = 0;
        link->length = 0;
    } else {
        sg_mark_end(head);
    }
}

int eseqiv_givencrypt(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    eseqiv_ctx* ctx = static_cast<eseqiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    eseqiv_request_ctx* reqctx = eseqiv_reqctx(req);
    ablkcipher_request* subreq = reinterpret_cast<ablkcipher_request*>(reqctx->tail + ctx->reqoff);
    crypto_completion_t complete = req->creq.base.completion_fn;
    void* data = req->creq.base.data;
    scatterlist* osrc = req->creq.src;
    scatterlist* odst = req->creq.dst;
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    u8* giv = req->giv;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    u8* vsrc = static_cast<u8*>(page_address(sg_page(osrc))) + osrc->offset;
    u8* vdst = static_cast<u8*>(page_address(sg_page(odst))) + odst->offset;

    // Unless the data follow the caller's IV buffer, the IV block is built
    // in our own buffer and copied out when the encryption ends.
    if (vsrc != giv + ivsize && vdst != giv + ivsize) {
        giv = eseqiv_tail_block(geniv, reqctx);
        complete = eseqiv_complete;
        data = req;
    }

    ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);

    sg_init_table(reqctx->src, 2);
    sg_set_buf(reqctx->src, giv, ivsize);
    eseqiv_chain(reqctx->src, osrc, vsrc == giv + ivsize);

    scatterlist* dst = reqctx->src;
    if (osrc != odst) {
        sg_init_table(reqctx->dst, 2);
        sg_set_buf(reqctx->dst, giv, ivsize);
        eseqiv_chain(reqctx->dst, odst, vdst == giv + ivsize);
        dst = reqctx->dst;
    }

    ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);

    memcpy(req->creq.info, ctx->salt, ivsize);

    // The block encrypted first: zeros, then the sequence number.
    u8 be[8];
    unsigned int len = ivsize;
    if (ivsize > sizeof(u64)) {
        memset(giv, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    put_unaligned_be64(req->seq, be);
    memcpy(giv + ivsize - len, be + sizeof(be) - len, len);

    int err = crypto_ablkcipher_encrypt(subreq);
    if (!err && giv != req->giv)
        eseqiv_complete2(req);
    return err;
}

int eseqiv_givencrypt_first(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    eseqiv_ctx* ctx = static_cast<eseqiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8*)ctx->salt, crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);

    if (err)
        return err;
    return eseqiv_givencrypt(req);
}

// The request context: the two lists, the IV block (aligned for the
// cipher), then the sub-request on the next 128-byte boundary.
int eseqiv_init(crypto_tfm* tfm)
{
    crypto_ablkcipher* geniv = __crypto_ablkcipher_cast(tfm);
    eseqiv_ctx* ctx = static_cast<eseqiv_ctx*>(crypto_ablkcipher_ctx(geniv));

    spin_lock_init(&ctx->lock);

    unsigned int head = sizeof(eseqiv_request_ctx);
    unsigned int subreq_off =
        ALIGN(head + crypto_ablkcipher_alignmask(geniv) + crypto_ablkcipher_ivsize(geniv), crypto_tfm_ctx_alignment());

    ctx->reqoff = subreq_off - head;
    tfm->ops.ablkcipher.reqsize = subreq_off + sizeof(ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

crypto_instance* eseqiv_alloc(crypto_attr** tb)
{
    int err = crypto_get_default_rng();
    if (err)
        return ERR_PTR(err);

    crypto_instance* inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        goto put_rng;

    err = -EINVAL;
    if (inst->alg.u.ablkcipher.ivsize != inst->alg.blocksize)
        goto free_inst;

    inst->alg.u.ablkcipher.givencrypt = eseqiv_givencrypt_first;
    inst->alg.init = eseqiv_init;
    inst->alg.exit = skcipher_geniv_exit;
    inst->alg.ctxsize = sizeof(eseqiv_ctx) + inst->alg.u.ablkcipher.ivsize;
    return inst;

free_inst:
    skcipher_geniv_free(inst);
    inst = ERR_PTR(err);
put_rng:
    crypto_put_default_rng();
    return inst;
}

int __init eseqiv_module_init(void) { return crypto_register_template(&eseqiv_tmpl); }

void __exit eseqiv_module_exit(void) { crypto_unregister_template(&eseqiv_tmpl); }

}  // namespace

module_init(eseqiv_module_init);
module_exit(eseqiv_module_exit);
