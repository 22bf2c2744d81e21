// The random-generator kind and the shared default generator that the IV
// generators draw their secrets from.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/rng.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/mutex.h>
#include <drelm/random.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>

extern "C" {
// Defines the random-generator kind and keeps one shared "stdrng" transform for users all over the
// kernel. The first crypto_get_default_rng creates and seeds it, later calls only raise a count,
// and the put that brings the count to zero frees it. This pointer may therefore be used only
// between a successful get and its matching put.
crypto_rng* crypto_default_rng;
}

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
// Guarded by the mutex, like the pointer; it is above zero while the shared generator exists.
int crypto_default_rng_refcnt;

// A null seed of a given length is drawn from the kernel's pool.
int rngapi_reset(crypto_rng* tfm, u8* seed, unsigned int slen)
{
    u8* buf = nullptr;

    // A null seed of length zero goes to the algorithm unchanged, with no allocation.
    if (!seed && slen) {
        buf = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        get_random_bytes(buf, slen);
        seed = buf;
    }

    int err = crypto_rng_alg(tfm)->reset(tfm, seed, slen);
    // Wipes the drawn seed before freeing it. With a caller's seed buf is still null, which kzfree
    // ignores.
    kzfree(buf);
    return err;
}

int crypto_init_rng_ops(crypto_tfm* tfm, u32, u32)
{
    rng_alg* alg = &tfm->alg->u.rng;
    rng_tfm* ops = &tfm->ops.rng;

    ops->get_random = alg->get_random;
    // Resets pass through the wrapper, while get_random goes straight to the algorithm.
    ops->reset = rngapi_reset;
    return 0;
}

unsigned int crypto_rng_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

void crypto_rng_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->u.rng.seedsize);
}

int crypto_rng_report(sk_buff* skb, crypto_alg* alg) { return crypto_report_rng(skb, alg->u.rng.seedsize); }

}  // namespace

extern "C" {

const crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
};

int crypto_get_default_rng(void)
{
    int err = 0;

    mutex_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
        err = PTR_ERR(rng);
        if (IS_ERR(rng))
            goto unlock;

        // Seeding comes before publishing: if it fails, the pointer stays null and the count
        // unchanged, so the next get starts afresh.
        err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            goto unlock;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    err = 0;

unlock:
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}

void crypto_put_default_rng(void)
{
    mutex_lock(&crypto_default_rng_lock);
    // With two users the first put leaves 1 and keeps the generator; the second reaches 0 and
    // frees it.
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
    mutex_unlock(&crypto_default_rng_lock);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_rng_type);
EXPORT_SYMBOL_GPL(crypto_default_rng);
EXPORT_SYMBOL_GPL(crypto_get_default_rng);
EXPORT_SYMBOL_GPL(crypto_put_default_rng);
