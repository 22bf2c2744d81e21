// The asynchronous hash kind and the hash walk.  Requests whose result
// address breaks the algorithm's alignment go through a bounce record that
// copies the digest out when the operation completes, now or later.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/hash.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr unsigned int HASH_MAX_SIZE = PAGE_SIZE / 8;

// The saved state of a request whose result is bounced.
struct ahash_request_priv {
    crypto_completion_t completion_fn;
    void* data;
    u8* result;
    void* ubuf[] CRYPTO_MINALIGN_ATTR;
};

int hash_walk_next(crypto_hash_walk* walk)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int offset = walk->offset;
    unsigned int nbytes = min(walk->entrylen, ((unsigned int)PAGE_SIZE) - offset);

    walk->data = static_cast<char*>(page_address(walk->pg)) + offset;

    if (offset & alignmask) {
        unsigned int unaligned = alignmask + 1 - (offset & alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }

    walk->entrylen -= nbytes;
    return nbytes;
}

int hash_walk_new_entry(crypto_hash_walk* walk)
{
    scatterlist* sg = walk->sg;

    walk->offset = sg->offset;
    walk->pg = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
    walk->offset = offset_in_page(walk->offset);
    walk->entrylen = sg->length;

    if (walk->entrylen > walk->total)
        walk->entrylen = walk->total;
    walk->total -= walk->entrylen;

    return hash_walk_next(walk);
}

int ahash_nosetkey(crypto_ahash*, const u8*, unsigned int) { return -ENOSYS; }

int ahash_no_export(ahash_request*, void*) { return -ENOSYS; }

int ahash_no_import(ahash_request*, const void*) { return -ENOSYS; }

int ahash_setkey_unaligned(crypto_ahash* tfm, const u8* key, unsigned int keylen)
{
    return crypto_setkey_aligned(key, keylen, crypto_ahash_alignmask(tfm), GFP_KERNEL,
                                 [&](const u8* k) { return tfm->setkey(tfm, k, keylen); });
}

inline unsigned int ahash_align_buffer_size(unsigned int len, unsigned long mask)
{
    return len + (mask & ~(crypto_tfm_ctx_alignment() - 1));
}

int ahash_save_req(ahash_request* req, crypto_completion_t cplt)
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);

    ahash_request_priv* priv = static_cast<ahash_request_priv*>(
        kmalloc(sizeof(*priv) + ahash_align_buffer_size(ds, alignmask),
                (req->base.flags & TFMF_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
    if (!priv)
        return -ENOMEM;

    priv->result = req->result;
    priv->completion_fn = req->base.completion_fn;
    priv->data = req->base.data;

    req->result = (u8*)PTR_ALIGN((u8*)priv->ubuf, alignmask + 1);
    req->base.completion_fn = cplt;
    req->base.data = req;
    req->priv = priv;
    return 0;
}

void ahash_restore_req(ahash_request* req)
{
    ahash_request_priv* priv = static_cast<ahash_request_priv*>(req->priv);

    req->result = priv->result;
    req->base.completion_fn = priv->completion_fn;
    req->base.data = priv->data;
    req->priv = nullptr;
    kzfree(priv);
}

// Tells the caller how a bounced operation went.  Once finished the
// request is the caller's again; while it goes on (-EINPROGRESS) it keeps
// the bounce, and the caller's callback sees its own data word meanwhile.
void ahash_notify_caller(ahash_request* areq, int err)
{
    if (err != -EINPROGRESS) {
        areq->base.completion_fn(&areq->base, err);
        return;
    }
    ahash_request_priv* priv = static_cast<ahash_request_priv*>(areq->priv);
    void* bounce_data = areq->base.data;
    areq->base.data = priv->data;
    priv->completion_fn(&areq->base, err);
    areq->base.data = bounce_data;
}

// Copies the bounced digest out on success and restores the request.
void ahash_op_unaligned_finish(ahash_request* req, int err)
{
    ahash_request_priv* priv = static_cast<ahash_request_priv*>(req->priv);

    if (err == -EINPROGRESS)
        return;
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    ahash_restore_req(req);
}

void ahash_op_unaligned_done(crypto_async_request* req, int err)
{
    ahash_request* areq = static_cast<ahash_request*>(req->data);
    ahash_op_unaligned_finish(areq, err);
    ahash_notify_caller(areq, err);
}

int ahash_op_unaligned(ahash_request* req, int (*op)(ahash_request*))
{
    int err = ahash_save_req(req, ahash_op_unaligned_done);
    if (err)
        return err;

    err = op(req);
    ahash_op_unaligned_finish(req, err);
    return err;
}

int crypto_ahash_op(ahash_request* req, int (*op)(ahash_request*))
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);

    if ((unsigned long)req->result & alignmask)
        return ahash_op_unaligned(req, op);
    return op(req);
}

// The default finup: update, then final, each possibly asynchronous.
void ahash_def_finup_finish2(ahash_request* req, int err)
{
    ahash_request_priv* priv = static_cast<ahash_request_priv*>(req->priv);

    if (err == -EINPROGRESS)
        return;
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    ahash_restore_req(req);
}

void ahash_def_finup_done2(crypto_async_request* req, int err)
{
    ahash_request* areq = static_cast<ahash_request*>(req->data);
    ahash_def_finup_finish2(areq, err);
    ahash_notify_caller(areq, err);
}

int ahash_def_finup_finish1(ahash_request* req, int err)
{
    if (err)
        goto out;

    req->base.completion_fn = ahash_def_finup_done2;
    req->base.flags &= ~TFMF_MAY_SLEEP;
    err = crypto_ahash_reqtfm(req)->final(req);

out:
    ahash_def_finup_finish2(req, err);
    return err;
}

void ahash_def_finup_done1(crypto_async_request* req, int err)
{
    ahash_request* areq = static_cast<ahash_request*>(req->data);
    err = ahash_def_finup_finish1(areq, err);
    ahash_notify_caller(areq, err);
}

int ahash_def_finup(ahash_request* req)
{
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);

    int err = ahash_save_req(req, ahash_def_finup_done1);
    if (err)
        return err;

    err = tfm->update(req);
    if (err == -EINPROGRESS)
        return err;
    return ahash_def_finup_finish1(req, err);
}

int crypto_ahash_init_tfm(crypto_tfm* tfm)
{
    crypto_ahash* hash = __crypto_ahash_cast(tfm);
    ahash_alg* alg = __crypto_ahash_alg(tfm->alg);

    hash->setkey = ahash_nosetkey;
    hash->export_state = ahash_no_export;
    hash->import_state = ahash_no_import;

    if (tfm->alg->type != &crypto_ahash_type)
        return crypto_init_shash_ops_async(tfm);

    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ?: ahash_def_finup;
    hash->digest = alg->digest;

    if (alg->setkey)
        hash->setkey = alg->setkey;
    if (alg->export_state)
        hash->export_state = alg->export_state;
    if (alg->import_state)
        hash->import_state = alg->import_state;
    return 0;
}

unsigned int crypto_ahash_extsize(crypto_alg* alg)
{
    if (alg->type != &crypto_ahash_type)
        return sizeof(crypto_shash*);
    return alg->ctxsize;
}

int ahash_prepare_alg(ahash_alg* alg)
{
    crypto_alg* base = &alg->base;

    if (alg->digestsize > HASH_MAX_SIZE || alg->statesize > HASH_MAX_SIZE)
        return -EINVAL;

    base->type = &crypto_ahash_type;
    base->flags &= ~CRYPTO_KIND_MASK;
    base->flags |= CRYPTO_KIND_AHASH;
    return 0;
}

void crypto_ahash_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : ahash\n");
    crypto_show_async(m, alg);
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(sk_buff* skb, crypto_alg* alg)
{
    return crypto_report_hash(skb, "ahash", alg->blocksize, __crypto_hash_alg_common(alg)->digestsize);
}

}  // namespace

extern "C" {

const crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .type = CRYPTO_KIND_AHASH,
    .maskclear = ~(u32)CRYPTO_KIND_MASK,
    .maskset = CRYPTO_KIND_AHASH_MASK,
    .tfmsize = __builtin_offsetof(crypto_ahash, base),
};

int crypto_hash_walk_done(crypto_hash_walk* walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int nbytes = walk->entrylen;

    walk->data -= walk->offset;

    // The first piece of a misaligned entry ended at the alignment
    // boundary; the rest of the page follows aligned.
    if (nbytes && walk->offset & alignmask && !err) {
        walk->offset = ALIGN(walk->offset, alignmask + 1);
        walk->data += walk->offset;

        nbytes = min(nbytes, ((unsigned int)PAGE_SIZE) - walk->offset);
        walk->entrylen -= nbytes;
        return nbytes;
    }

    crypto_yield(walk->flags);

    if (err)
        return err;

    if (nbytes) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }

    if (!walk->total)
        return 0;

    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk)
{
    walk->total = req->nbytes;
    if (!walk->total)
        return 0;

    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first_compat(hash_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned int len)
{
    walk->total = len;
    if (!walk->total)
        return 0;

    walk->alignmask = crypto_tfm_alg_alignmask(crypto_hash_tfm(hdesc->tfm));
    walk->sg = sg;
    walk->flags = hdesc->flags;
    return hash_walk_new_entry(walk);
}

crypto_ahash* crypto_alloc_ahash(const char* alg_name, u32 type, u32 mask)
{
    return static_cast<crypto_ahash*>(crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask));
}

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen)
{
    unsigned long alignmask = crypto_ahash_alignmask(tfm);

    if ((unsigned long)key & alignmask)
        return ahash_setkey_unaligned(tfm, key, keylen);
    return tfm->setkey(tfm, key, keylen);
}

int crypto_ahash_final(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }

int crypto_ahash_finup(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }

int crypto_ahash_digest(ahash_request* req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }

int crypto_register_ahash(ahash_alg* alg)
{
    int err = ahash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_ahash(ahash_alg* alg) { return crypto_unregister_alg(&alg->base); }

int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst)
{
    int err = ahash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, container_of(&inst->alg.base, crypto_instance, alg));
}

void ahash_free_instance(crypto_instance* inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(container_of(&inst->alg, ahash_instance, alg.base));
}

int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, ahash_alg* alg, crypto_instance* inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}

ahash_alg* ahash_attr_alg(crypto_attr* rta, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    return IS_ERR(alg) ? ERR_CAST(alg) : __crypto_ahash_alg(alg);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_hash_walk_done);
EXPORT_SYMBOL_GPL(crypto_hash_walk_first);
EXPORT_SYMBOL_GPL(crypto_hash_walk_first_compat);
EXPORT_SYMBOL_GPL(crypto_alloc_ahash);
EXPORT_SYMBOL_GPL(crypto_ahash_setkey);
EXPORT_SYMBOL_GPL(crypto_ahash_final);
EXPORT_SYMBOL_GPL(crypto_ahash_finup);
EXPORT_SYMBOL_GPL(crypto_ahash_digest);
EXPORT_SYMBOL_GPL(crypto_register_ahash);
EXPORT_SYMBOL_GPL(crypto_unregister_ahash);
EXPORT_SYMBOL_GPL(ahash_register_instance);
EXPORT_SYMBOL_GPL(ahash_free_instance);
EXPORT_SYMBOL_GPL(crypto_init_ahash_spawn);
EXPORT_SYMBOL_GPL(ahash_attr_alg);
