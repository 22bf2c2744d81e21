// Finding algorithms by name and making transforms of them.  A lookup that
// finds nothing parks a placeholder under the name, asks for the algorithm
// to be loaded or built, and waits on the placeholder; later lookups of the
// same name wait on the same placeholder.
#include "internal.h"
#include <drelm/export.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

extern "C" {
// Keeps the global algorithm list, guarded by crypto_alg_sem, and resolves names against it.
// crypto_alg_mod_lookup tries the list through crypto_larval_lookup; if that leaves a fresh
// placeholder, it sends a request down crypto_chain, waits for the completion and then removes the
// placeholder. The semaphore is released before waiting or notifying, so a builder can take it
// meanwhile. A successful lookup returns a counted algorithm that the caller gives back with
// crypto_mod_put.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
}

namespace {

// How long a lookup waits for an algorithm being built or tested.
constexpr unsigned long LARVAL_WAIT = 60 * HZ;

void crypto_larval_destroy(crypto_alg* alg)
{
    crypto_larval* larval = container_of(alg, crypto_larval, alg);
    BUG_ON(!crypto_is_larval(alg));
    // A placeholder owns a reference on its target once one is set, and gives it back here.
    if (larval->target)
        crypto_mod_put(larval->target);
    kfree(larval);
}

// The best listed match; the caller holds crypto_alg_sem.  A driver-name
// match wins at once; among generic-name matches the highest priority wins,
// and at equal priority the one nearest the list head.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
    crypto_alg* match = nullptr;
    // One below the -1 that crypto_larval_alloc gives placeholders, so a placeholder can match
    // when nothing better is listed, yet loses to a real algorithm of priority 0 or more.
    int best = -2;

    for (crypto_alg* q : list_entries(&crypto_alg_list, &crypto_alg::list)) {
        if (crypto_is_moribund(q))
            continue;
        // Compares just the bits set in mask: with ALGF_TESTED in both type and mask, an untested
        // entry differs in that bit and is passed over.
        if ((q->flags ^ type) & mask)
            continue;
        // A request placeholder stands for one particular mask; a lookup with another mask might
        // not accept the algorithm it leads to. Test placeholders are exempt.
        if (crypto_is_larval(q) && !crypto_is_test_larval(container_of(q, crypto_larval, alg)) &&
            container_of(q, crypto_larval, alg)->mask != mask)
            continue;

        bool exact = !strcmp(q->driver_name, name);
        bool fuzzy = !strcmp(q->name, name);
        if (!exact && !(fuzzy && q->priority > best))
            continue;
        // The new candidate is pinned before the old match is dropped, so if its module is going
        // away the earlier match still stands.
        if (unlikely(!crypto_mod_get(q)))
            continue;

        best = q->priority;
        if (match)
            crypto_mod_put(match);
        match = q;
        if (exact)
            break;
    }
    return match;
}

crypto_alg* crypto_larval_wait(crypto_alg* alg)
{
    crypto_larval* larval = container_of(alg, crypto_larval, alg);

    long timeout = wait_for_completion_interruptible_timeout(&larval->completion, LARVAL_WAIT);

    alg = larval->target;
    // Negative means a signal, zero means the time ran out. The target is judged only after the
    // completion has fired.
    if (timeout < 0)
        alg = ERR_PTR(-EINTR);
    else if (!timeout)
        alg = ERR_PTR(-ETIMEDOUT);
    else if (!alg)
        alg = ERR_PTR(-ENOENT);
    else if (crypto_is_test_larval(larval) && !(alg->flags & ALGF_TESTED))
        alg = ERR_PTR(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = ERR_PTR(-EAGAIN);
    // Uses up the caller's reference on success and failure alike; crypto_alg_mod_lookup can still
    // touch the placeholder afterwards because the list's reference remains.
    crypto_mod_put(&larval->alg);
    return alg;
}

// Parks a fresh request placeholder unless a match appeared meanwhile.
crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask)
{
    crypto_larval* larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return ERR_CAST(larval);

    // One reference is for the list, dropped by crypto_larval_kill, the other for the caller,
    // dropped by crypto_larval_wait or crypto_mod_put.
    atomic_set(&larval->alg.refcnt, 2);

    down_write(&crypto_alg_sem);
    // Two tasks may both have found nothing before. Looking again under the write lock that also
    // covers list_add lets just one of them park a placeholder.
    crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        // It was not listed, so nobody else can hold it and no counting is needed.
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

}  // namespace

extern "C" {

crypto_alg* crypto_mod_get(crypto_alg* alg)
{
    return try_module_get(alg->module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg* alg)
{
    // Read first, because the put may free alg.
    module* owner = alg->module;
    crypto_alg_put(alg);
    module_put(owner);
}

crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask)
{
    crypto_larval* larval = static_cast<crypto_larval*>(kzalloc(sizeof(*larval), GFP_KERNEL));
    if (!larval)
        return ERR_PTR(-ENOMEM);

    larval->mask = mask;
    // The requested bits go into the flags so that later lookups with the same type and mask match
    // this placeholder.
    larval->alg.flags = ALGF_PLACEHOLDER | type;
    larval->alg.priority = -1;
    larval->alg.destroy = crypto_larval_destroy;
    INIT_LIST_HEAD(&larval->alg.users);
    strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}

void crypto_larval_kill(crypto_alg* alg)
{
    crypto_larval* larval = container_of(alg, crypto_larval, alg);

    down_write(&crypto_alg_sem);
    list_del(&alg->list);
    up_write(&crypto_alg_sem);
    // Completed after unlisting, so new lookups no longer find the placeholder while the present
    // waiters wake.
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}

crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
    down_read(&crypto_alg_sem);
    crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
    up_read(&crypto_alg_sem);
    return alg;
}

crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask)
{
    if (!name)
        return ERR_PTR(-ENOENT);

    // With ALGF_PLACEHOLDER left in mask, an ordinary lookup would pass over the placeholders it
    // should wait on. Type bits outside mask are then dropped, so they do not reach a new
    // placeholder's flags.
    mask &= ~(ALGF_PLACEHOLDER | ALGF_DEAD);
    type &= mask;

    crypto_alg* alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        request_module("%s", name);
        if (!((type ^ ALGF_NEED_FALLBACK) & mask & ALGF_NEED_FALLBACK))
            request_module("%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }

    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;

    return crypto_larval_add(name, type, mask);
}

int crypto_probing_notify(unsigned long val, void* v)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    // NOTIFY_DONE means that nobody on the chain took up the message, as before the manager is
    // loaded; one load and one retry follow.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask)
{
    // By default only algorithms that passed their test stage are seen.
    if (!((type | mask) & ALGF_TESTED)) {
        type |= ALGF_TESTED;
        mask |= ALGF_TESTED;
    }

    crypto_alg* larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    crypto_alg* alg;
    if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        // Nobody took the request, so the reference that crypto_larval_wait would have used up is
        // dropped here.
        crypto_mod_put(larval);
        alg = ERR_PTR(-ENOENT);
    }
    // Drops the list's reference and wakes other lookups waiting on the same placeholder, whatever
    // the outcome.
    crypto_larval_kill(larval);
    return alg;
}

crypto_alg* crypto_find_alg(const char* alg_name, const crypto_type* frontend, u32 type, u32 mask)
{
    if (frontend) {
        // Clearing comes before setting; the other way round could wipe the frontend's own bits.
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
        if (frontend->lookup)
            return frontend->lookup(alg_name, type, mask);
    }
    return crypto_alg_mod_lookup(alg_name, type, mask);
}

int crypto_has_alg(const char* name, u32 type, u32 mask)
{
    // This is a full lookup, so it may sleep and may build an instance.
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

void crypto_shoot_alg(crypto_alg* alg)
{
    down_write(&crypto_alg_sem);
    // Lookups test flags under the read lock, so the write lock keeps them out during the change.
    alg->flags |= ALGF_DYING;
    up_write(&crypto_alg_sem);
}

int crypto_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }

int crypto_unregister_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_alg_list);
EXPORT_SYMBOL_GPL(crypto_alg_sem);
EXPORT_SYMBOL_GPL(crypto_chain);
EXPORT_SYMBOL_GPL(crypto_mod_get);
EXPORT_SYMBOL_GPL(crypto_mod_put);
EXPORT_SYMBOL_GPL(crypto_larval_alloc);
EXPORT_SYMBOL_GPL(crypto_larval_kill);
EXPORT_SYMBOL_GPL(crypto_alg_lookup);
EXPORT_SYMBOL_GPL(crypto_larval_lookup);
EXPORT_SYMBOL_GPL(crypto_probing_notify);
EXPORT_SYMBOL_GPL(crypto_alg_mod_lookup);
EXPORT_SYMBOL_GPL(crypto_find_alg);
EXPORT_SYMBOL_GPL(crypto_has_alg);
EXPORT_SYMBOL_GPL(crypto_shoot_alg);
EXPORT_SYMBOL_GPL(crypto_register_notifier);
EXPORT_SYMBOL_GPL(crypto_unregister_notifier);
