// Transforms: one user's working instance of an algorithm, laid out as a
// 128-byte header and the algorithm's context (plain kinds), or with the
// kind's handle in front of it (handle kinds).  Releasing a transform wipes
// the whole block, so no key material survives in freed memory.
#include "internal.h"
#include <drelm/export.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

namespace {

unsigned int crypto_ctxsize(crypto_alg* alg, u32 type, u32 mask)
{
    const crypto_type* type_obj = alg->type;
    unsigned int len = alg->alignmask & ~(crypto_tfm_ctx_alignment() - 1);

    if (type_obj)
        return len + type_obj->ctxsize(alg, type, mask);

    switch (alg->flags & CRYPTO_KIND_MASK) {
    case CRYPTO_KIND_CIPHER:
    case CRYPTO_KIND_COMPRESS:
        return len + alg->ctxsize;
    default:
        BUG();
    }
}

int crypto_init_ops(crypto_tfm* tfm, u32 type, u32 mask)
{
    const crypto_type* type_obj = tfm->alg->type;
    if (type_obj)
        return type_obj->init(tfm, type, mask);

    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_KIND_CIPHER:
        return crypto_init_cipher_ops(tfm);
    case CRYPTO_KIND_COMPRESS:
        return crypto_init_compress_ops(tfm);
    default:
        BUG();
    }
}

// The kind's own tear-down; the cipher and compressor kinds have none.
void crypto_exit_ops(crypto_tfm* tfm)
{
    if (tfm->alg->type && tfm->exit)
        tfm->exit(tfm);
}

}  // namespace

extern "C" {

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask)
{
    unsigned int tfm_size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
    crypto_tfm* tfm = static_cast<crypto_tfm*>(kzalloc(tfm_size, GFP_KERNEL));
    if (!tfm)
        return ERR_PTR(-ENOMEM);

    tfm->alg = alg;
    int err = crypto_init_ops(tfm, type, mask);
    if (err)
        goto out_free_tfm;

    // A kind exit hook means the kind runs the algorithm's own hooks.
    if (!tfm->exit && alg->init && (err = alg->init(tfm)))
        goto cra_init_failed;
    return tfm;

cra_init_failed:
    crypto_exit_ops(tfm);
out_free_tfm:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(tfm);
    return ERR_PTR(err);
}

crypto_tfm* crypto_alloc_base(const char* alg_name, u32 type, u32 mask)
{
    return crypto_alloc_tfm_with(alg_name, type, mask, crypto_alg_mod_lookup);
}

crypto_tfm* crypto_alloc_tfm_with(const char* alg_name, u32 type, u32 mask,
                                  crypto_alg* (*lookup)(const char* name, u32 type, u32 mask))
{
    for (;;) {
        int err;
        crypto_alg* alg = lookup(alg_name, type, mask);
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}

void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend)
{
    unsigned int tfmsize = frontend->tfmsize;
    unsigned int total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg);
    char* mem = static_cast<char*>(kzalloc(total, GFP_KERNEL));
    if (!mem)
        return ERR_PTR(-ENOMEM);

    crypto_tfm* tfm = reinterpret_cast<crypto_tfm*>(mem + tfmsize);
    tfm->alg = alg;

    int err = frontend->init_tfm(tfm);
    if (err)
        goto out_free_tfm;
    if (!tfm->exit && alg->init && (err = alg->init(tfm)))
        goto cra_init_failed;
    return mem;

cra_init_failed:
    crypto_exit_ops(tfm);
out_free_tfm:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(mem);
    return ERR_PTR(err);
}

void* crypto_alloc_tfm(const char* alg_name, const crypto_type* frontend, u32 type, u32 mask)
{
    for (;;) {
        int err;
        crypto_alg* alg = crypto_find_alg(alg_name, frontend, type, mask);
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            void* tfm = crypto_create_tfm(alg, frontend);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm)
{
    if (unlikely(!mem))
        return;

    crypto_alg* alg = tfm->alg;
    if (!tfm->exit && alg->exit)
        alg->exit(tfm);
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kzfree(mem);
}

}  // extern "C"

void crypto_yield(u32 flags)
{
    if (flags & TFMF_MAY_SLEEP)
        cond_resched();
}

EXPORT_SYMBOL_GPL(__crypto_alloc_tfm);
EXPORT_SYMBOL_GPL(crypto_alloc_base);
EXPORT_SYMBOL_GPL(crypto_create_tfm);
EXPORT_SYMBOL_GPL(crypto_alloc_tfm);
EXPORT_SYMBOL_GPL(crypto_destroy_tfm);
