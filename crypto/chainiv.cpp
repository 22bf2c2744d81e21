// "chainiv": each message starts from the final IV state of the previous
// one, the first from random bytes.  The synchronous variant serialises a
// transform's requests under a spinlock; the asynchronous one keeps one
// request in the child at a time and runs the rest from the "crypto"
// workqueue in order.
#include "internal.h"
#include <crypto/skcipher.h>
#include <drelm/bitops.h>
#include <drelm/bottom_half.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>

namespace {

// Builds each IV from the one before it. A request hands the saved state to its caller as the IV
// in use, encrypts through a subrequest kept in its own context, and on success saves the state
// the cipher left in the IV buffer for its successor. Both variants start with a handler that
// seeds the state from the default RNG and swaps in the regular handler. The synchronous path
// holds a spinlock across the encryption. The asynchronous path treats an in-use bit as ownership
// of the chain and passes it on to the work item while requests wait.
constexpr int CHAINIV_STATE_INUSE = 0;
constexpr unsigned int CHAINIV_MAX_QUEUE = 100;

struct chainiv_ctx {
    spinlock_t lock;
    // Not counted by sizeof: chainiv_alloc adds the cipher's ivsize to ctxsize, so a 16-byte IV
    // gets 16 bytes here.
    char iv[];
};

struct async_chainiv_ctx {
    // Whoever sets the in-use bit owns iv, err and the right to queue postponed. The bit can stay
    // set while ownership moves from a request to the work item.
    unsigned long state;
    // Covers only enqueue and dequeue; iv is protected by the in-use bit instead.
    spinlock_t lock;
    int err;
    crypto_queue queue;
    work_struct postponed;
    char iv[];
};

// Declared ahead: chainiv_alloc and chainiv_tmpl refer to each other.
crypto_instance* chainiv_alloc(crypto_attr** tb);

// Releases what chainiv_alloc acquired: the instance, then the reference on the default RNG.
void chainiv_free(crypto_instance* inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

crypto_template chainiv_tmpl = {
    .alloc = chainiv_alloc,
    .free = chainiv_free,
    .name = "chainiv",
};

ablkcipher_request* skcipher_givcrypt_reqctx(skcipher_givcrypt_request* req)
{
    return static_cast<ablkcipher_request*>(ablkcipher_request_ctx(&req->creq));
}

int chainiv_givencrypt(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    chainiv_ctx* ctx = static_cast<chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);
    unsigned int ivsize;
    int err;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    // The encryption below runs under a spinlock with bottom halves off, so the child must not be
    // allowed to sleep.
    ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~TFMF_MAY_SLEEP, req->creq.base.completion_fn,
                                    req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

    // Held from reading the state to saving the next one; two requests reading the same state
    // would otherwise encrypt with the same IV.
    spin_lock_bh(&ctx->lock);

    ivsize = crypto_ablkcipher_ivsize(geniv);

    // The caller gets its own copy because the encryption changes subreq->info.
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);

    err = crypto_ablkcipher_encrypt(subreq);
    if (!err)
        memcpy(ctx->iv, subreq->info, ivsize);

    spin_unlock_bh(&ctx->lock);
    return err;
}

int chainiv_givencrypt_first(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    chainiv_ctx* ctx = static_cast<chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    // Several first callers can wait on the lock. One finds this handler still installed and seeds
    // the state; the others see the pointer changed and must not seed it again.
    if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8*)ctx->iv, crypto_ablkcipher_ivsize(geniv));
    }
    // Dropped before going on, since chainiv_givencrypt takes the same non-recursive lock.
    spin_unlock_bh(&ctx->lock);

    if (err)
        return err;
    return chainiv_givencrypt(req);
}

int chainiv_init_common(crypto_tfm* tfm)
{
    // Reserves the room in every request where skcipher_givcrypt_reqctx finds the subrequest.
    tfm->ops.ablkcipher.reqsize = sizeof(ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

int chainiv_init(crypto_tfm* tfm)
{
    chainiv_ctx* ctx = static_cast<chainiv_ctx*>(crypto_tfm_ctx(tfm));
    spin_lock_init(&ctx->lock);
    return chainiv_init_common(tfm);
}

// Lets the next queued request run, or gives the transform up.
int async_chainiv_schedule_work(async_chainiv_ctx* ctx)
{
    // Read while the in-use bit is still held; once it is cleared, another owner may overwrite
    // ctx->err.
    int err = ctx->err;

    if (!ctx->queue.qlen) {
        smp_mb__before_atomic();
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);

        // Looks again after the release. A request enqueued between the first check and the clear
        // found the bit set and left its work to this owner. If qlen is now 1 and the bit can be
        // retaken, the work is queued below; if someone else took the bit, the duty is theirs.
        if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
            return err;
    }

    bool queued = queue_work(kcrypto_wq, &ctx->postponed);
    // Only the owner of the in-use bit queues the work, and the work runs as that owner, so it
    // cannot be pending already.
    BUG_ON(!queued);
    return err;
}

int async_chainiv_postpone_request(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));

    // Enqueues before trying the bit. If the bit is held, its owner finds the request when it
    // checks the queue; if it is free, this caller becomes the owner and starts the work.
    spin_lock_bh(&ctx->lock);
    int err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
    spin_unlock_bh(&ctx->lock);

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return err;

    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

// Must be entered with the in-use bit held, which is what protects ctx->iv here without a
// spinlock. The closing call to async_chainiv_schedule_work either releases the bit or passes it
// to the work item.
int async_chainiv_givencrypt_tail(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);

    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (!ctx->err)
        memcpy(ctx->iv, subreq->info, ivsize);

    return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);

    // Filled in before the bit is tried, because a postponed request later goes straight to the
    // tail, which adds only the IV.
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, req->creq.base.flags, req->creq.base.completion_fn, req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return async_chainiv_postpone_request(req);

    // The bit was free but older requests are waiting, so this one joins behind them. The bit is
    // cleared first because the postpone path takes it itself; finding it still set, that path
    // would return without queueing the work.
    if (ctx->queue.qlen) {
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        return async_chainiv_postpone_request(req);
    }

    return async_chainiv_givencrypt_tail(req);
}

int async_chainiv_givencrypt_first(skcipher_givcrypt_request* req)
{
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return async_chainiv_givencrypt(req);

    if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8*)ctx->iv, crypto_ablkcipher_ivsize(geniv));
    }
    // Released even when seeding failed, and before the regular handler, which has to take the bit
    // again.
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);

    if (err)
        return err;
    return async_chainiv_givencrypt(req);
}

// One postponed request per run; its tail queues the work for the next.
void async_chainiv_do_postponed(work_struct* work)
{
    async_chainiv_ctx* ctx = container_of(work, async_chainiv_ctx, postponed);

    spin_lock_bh(&ctx->lock);
    // The queue links the embedded creq.base, so the offset leads back to the enclosing request.
    auto* req = static_cast<skcipher_givcrypt_request*>(
        __crypto_dequeue_request(&ctx->queue, __builtin_offsetof(skcipher_givcrypt_request, creq.base)));
    spin_unlock_bh(&ctx->lock);

    // With nothing to run, the work still owns the in-use bit and gives it up through the
    // scheduler.
    if (!req) {
        async_chainiv_schedule_work(ctx);
        return;
    }

    ablkcipher_request* subreq = skcipher_givcrypt_reqctx(req);
    // The workqueue runs in process context, so sleeping is fine here even if the submitter could
    // not.
    subreq->base.flags |= TFMF_MAY_SLEEP;

    int err = async_chainiv_givencrypt_tail(req);

    local_bh_disable();
    skcipher_givcrypt_complete(req, err);
    local_bh_enable();
}

int async_chainiv_init(crypto_tfm* tfm)
{
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_tfm_ctx(tfm));

    spin_lock_init(&ctx->lock);
    crypto_init_queue(&ctx->queue, CHAINIV_MAX_QUEUE);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    return chainiv_init_common(tfm);
}

void async_chainiv_exit(crypto_tfm* tfm)
{
    async_chainiv_ctx* ctx = static_cast<async_chainiv_ctx*>(crypto_tfm_ctx(tfm));

    // A running or queued request would go on using the context after the transform is freed.
    BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
    skcipher_geniv_exit(tfm);
}

crypto_instance* chainiv_alloc(crypto_attr** tb)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);

    // Taken before the instance exists and dropped if building it fails; otherwise it is held
    // until chainiv_free.
    int err = crypto_get_default_rng();
    if (err)
        return ERR_PTR(err);

    crypto_instance* inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }

    inst->alg.u.ablkcipher.givencrypt = chainiv_givencrypt_first;
    inst->alg.init = chainiv_init;
    inst->alg.exit = skcipher_geniv_exit;
    inst->alg.ctxsize = sizeof(chainiv_ctx);

    // Handler, init, exit and ctxsize are replaced together because they must agree on one context
    // layout.
    if (!crypto_requires_sync(algt->type, algt->mask)) {
        inst->alg.flags |= ALGF_ASYNC;
        inst->alg.u.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
        inst->alg.init = async_chainiv_init;
        inst->alg.exit = async_chainiv_exit;
        inst->alg.ctxsize = sizeof(async_chainiv_ctx);
    }

    // Comes last so that the IV is added to whichever context size was chosen.
    inst->alg.ctxsize += inst->alg.u.ablkcipher.ivsize;
    return inst;
}

int __init chainiv_module_init(void)
{
    // Ciphers whose IV is one block default to eseqiv where requests of
    // one transform may run on several processors.
    skcipher_default_geniv = num_possible_cpus() > 1 ? "eseqiv" : "chainiv";
    return crypto_register_template(&chainiv_tmpl);
}

void __exit chainiv_module_exit(void) { crypto_unregister_template(&chainiv_tmpl); }

}  // namespace

module_init(chainiv_module_init);
module_exit(chainiv_module_exit);
