// The synchronous hash kind: registration with the kind's defaults,
// alignment of keys, data and digests through small stack buffers, the
// scatter-list interface on a plain transform, and the adaptor that lets a
// synchronous hash serve asynchronous requests.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/hash.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Calls a hash's own methods through wrappers that first see to the alignment its mask demands.
// Registration fills in the optional methods, so the wrappers can call them without a null check.
// Two adaptors sit on top: one keeps a descriptor in each asynchronous request, the other keeps a
// single descriptor per transform for scatter-list callers. Both own an inner crypto_shash,
// created when the outer transform is set up and freed by its exit hook. List data is walked in
// mapped pieces that reach the hash as ordinary updates.
constexpr unsigned int HASH_MAX_SIZE = PAGE_SIZE / 8;

// Takes the place of a missing setkey. Its address is also a mark: crypto_init_shash_ops_async
// compares against it to learn whether the hash takes a key.
int shash_no_setkey(crypto_shash*, const u8*, unsigned int) { return -ENOSYS; }

int shash_setkey_unaligned(crypto_shash* tfm, const u8* key, unsigned int keylen)
{
    shash_alg* shash = crypto_shash_alg(tfm);
    // The hash's setkey gets the pointer k that the helper supplies. GFP_KERNEL may sleep, so a
    // misaligned key must not be set from atomic context.
    return crypto_setkey_aligned(key, keylen, crypto_shash_alignmask(tfm), GFP_KERNEL,
                                 [&](const u8* k) { return shash->setkey(tfm, k, keylen); });
}

// Adds the room needed to move a buffer's start up to the wanted alignment, given that alloca
// already aligns it for a u64. Mask 63 adds 56 bytes, the furthest the start can move; a mask of 7
// or less adds none.
inline unsigned int shash_align_buffer_size(unsigned int len, unsigned long mask)
{
    return len + (mask & ~(__alignof__(u64) - 1));
}

int shash_update_unaligned(shash_desc* desc, const u8* data, unsigned int len)
{
    crypto_shash* tfm = desc->tfm;
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    // Counts the bytes up to the next aligned address: with mask 3 and an address whose low bits
    // are 1, that is 4 - 1 = 3. Those go through the stack buffer, and what follows them is
    // aligned already.
    unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
    u8* ubuf = static_cast<u8*>(__builtin_alloca(shash_align_buffer_size(unaligned_len, alignmask)));
    u8* buf = (u8*)ALIGN((unsigned long)ubuf, alignmask + 1);

    // Short data can end before that address; the second update below then gets a length of 0.
    if (unaligned_len > len)
        unaligned_len = len;

    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memset(buf, 0, unaligned_len);

    // The second update runs only if the first returned 0; otherwise its error is the result.
    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int shash_final_unaligned(shash_desc* desc, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8* ubuf = static_cast<u8*>(__builtin_alloca(shash_align_buffer_size(ds, alignmask)));
    u8* buf = (u8*)ALIGN((unsigned long)ubuf, alignmask + 1);

    // The hash writes into the aligned buffer, and out is touched only if it succeeds.
    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memset(buf, 0, ds);
    return err;
}

// Serves misaligned calls and is also the default finup. It goes back through the public wrappers,
// which test data and out separately, so an aligned one of the two is still used directly.
int shash_finup_unaligned(shash_desc* desc, const u8* data, unsigned int len, u8* out)
{
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

// Doubles as the default digest. crypto_shash_finup can still choose the hash's own finup when
// both pointers are aligned.
int shash_digest_unaligned(shash_desc* desc, const u8* data, unsigned int len, u8* out)
{
    return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

// A byte-for-byte copy, so a hash relying on it must keep a state that still makes sense in
// another descriptor, without pointers into its own.
int shash_default_export(shash_desc* desc, void* out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

int shash_default_import(shash_desc* desc, const void* in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

int shash_prepare_alg(shash_alg* alg)
{
    crypto_alg* base = &alg->base;

    // The bound also limits stack use, as shash_final_unaligned puts digestsize bytes on the
    // stack.
    if (alg->digestsize > HASH_MAX_SIZE || alg->descsize > HASH_MAX_SIZE || alg->statesize > HASH_MAX_SIZE)
        return -EINVAL;

    base->type = &crypto_shash_type;
    // Only the kind bits are replaced; other flags the algorithm set are kept.
    base->flags &= ~CRYPTO_KIND_MASK;
    base->flags |= CRYPTO_KIND_SHASH;

    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    // export_state alone decides here, so a hash that brings its own must bring import_state and
    // statesize with it.
    if (!alg->export_state) {
        alg->export_state = shash_default_export;
        alg->import_state = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

// The asynchronous adaptor: one descriptor lives in each request's context.
int shash_async_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen)
{
    // The outer transform's context holds just a pointer to the inner one. The key is set there,
    // so all requests on the transform share it.
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_ahash_ctx(tfm));
    return crypto_shash_setkey(*ctx, key, keylen);
}

int shash_async_init(ahash_request* req)
{
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_ahash_ctx(crypto_ahash_reqtfm(req)));
    shash_desc* desc = static_cast<shash_desc*>(ahash_request_ctx(req));

    // The descriptor in the request must know its transform before a crypto_shash call is made on
    // it, since those calls read the alignment mask through desc->tfm.
    desc->tfm = *ctx;
    desc->flags = req->base.flags;
    return crypto_shash_init(desc);
}

int shash_async_update(ahash_request* req)
{
    // Relies on an earlier init or import on the same request to have filled in the descriptor.
    return shash_ahash_update(req, static_cast<shash_desc*>(ahash_request_ctx(req)));
}

int shash_async_final(ahash_request* req)
{
    return crypto_shash_final(static_cast<shash_desc*>(ahash_request_ctx(req)), req->result);
}

int shash_async_finup(ahash_request* req)
{
    return shash_ahash_finup(req, static_cast<shash_desc*>(ahash_request_ctx(req)));
}

int shash_async_digest(ahash_request* req)
{
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_ahash_ctx(crypto_ahash_reqtfm(req)));
    shash_desc* desc = static_cast<shash_desc*>(ahash_request_ctx(req));

    // A digest is not preceded by an init call, so the descriptor is filled in here too.
    desc->tfm = *ctx;
    desc->flags = req->base.flags;
    return shash_ahash_digest(req, desc);
}

int shash_async_export(ahash_request* req, void* out)
{
    return crypto_shash_export(static_cast<shash_desc*>(ahash_request_ctx(req)), out);
}

int shash_async_import(ahash_request* req, const void* in)
{
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_ahash_ctx(crypto_ahash_reqtfm(req)));
    shash_desc* desc = static_cast<shash_desc*>(ahash_request_ctx(req));

    // An import may be the first call on a request, so the descriptor is made ready before the
    // state is loaded.
    desc->tfm = *ctx;
    desc->flags = req->base.flags;
    return crypto_shash_import(desc, in);
}

void crypto_exit_shash_ops_async(crypto_tfm* tfm)
{
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_tfm_ctx(tfm));
    crypto_free_shash(*ctx);
}

// The scatter-list interface on a plain transform.
int shash_compat_setkey(crypto_hash* tfm, const u8* key, unsigned int keylen)
{
    shash_desc** descp = crypto_hash_compat_ctx(crypto_hash_tfm(tfm));
    return crypto_shash_setkey((*descp)->tfm, key, keylen);
}

// The state lives in the transform's one descriptor, not in the caller's hash_desc. Two messages
// therefore cannot be hashed in turns on the same transform: the second init would wipe out the
// first one's progress.
int shash_compat_init(hash_desc* hdesc)
{
    shash_desc** descp = crypto_hash_compat_ctx(crypto_hash_tfm(hdesc->tfm));
    shash_desc* desc = *descp;

    desc->flags = hdesc->flags;
    return crypto_shash_init(desc);
}

int shash_compat_update(hash_desc* hdesc, scatterlist* sg, unsigned int len)
{
    shash_desc** descp = crypto_hash_compat_ctx(crypto_hash_tfm(hdesc->tfm));
    shash_desc* desc = *descp;
    crypto_hash_walk walk;
    int nbytes;

    // nbytes changes its meaning within a turn: it is the piece's length going into the update and
    // a status coming out. crypto_hash_walk_done takes that status and returns the next length, 0
    // at the end or a negative error.
    for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8*)walk.data, nbytes);
    return nbytes;
}

int shash_compat_final(hash_desc* hdesc, u8* out)
{
    shash_desc** descp = crypto_hash_compat_ctx(crypto_hash_tfm(hdesc->tfm));
    return crypto_shash_final(*descp, out);
}

int shash_compat_digest(hash_desc* hdesc, scatterlist* sg, unsigned int nbytes, u8* out)
{
    unsigned int offset = sg->offset;
    int err;

    // Data lying well inside the first page piece is hashed in one call without a walk. With
    // 4096-byte pages and offset 4000, 96 bytes remain, so 64 bytes go this way if the entry is
    // long enough; 96 or more take the general path.
    if (nbytes < min(sg->length, ((unsigned int)PAGE_SIZE) - offset)) {
        shash_desc** descp = crypto_hash_compat_ctx(crypto_hash_tfm(hdesc->tfm));
        shash_desc* desc = *descp;
        desc->flags = hdesc->flags;

        u8* data = static_cast<u8*>(page_address(sg_page(sg)));
        err = crypto_shash_digest(desc, data + offset, nbytes, out);
        crypto_yield(desc->flags);
        return err;
    }

    err = shash_compat_init(hdesc);
    if (err)
        return err;
    err = shash_compat_update(hdesc, sg, nbytes);
    if (err)
        return err;
    return shash_compat_final(hdesc, out);
}

void crypto_exit_shash_ops_compat(crypto_tfm* tfm)
{
    shash_desc** descp = crypto_hash_compat_ctx(tfm);
    shash_desc* desc = *descp;

    // The inner transform is reached through the descriptor, so it must go first. kzfree clears
    // the hash state before releasing the memory.
    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

unsigned int crypto_shash_ctxsize(crypto_alg*, u32, u32 mask)
{
    // Only scatter-list use needs space here, for the pointer to its descriptor.
    if ((mask & CRYPTO_KIND_MASK) == CRYPTO_KIND_HASH_MASK)
        return sizeof(shash_desc*);
    return 0;
}

int crypto_shash_init_tfm(crypto_tfm* tfm)
{
    crypto_shash* hash = __crypto_shash_cast(tfm);
    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

int crypto_shash_init_ops(crypto_tfm* tfm, u32, u32 mask)
{
    // The same test as in crypto_shash_ctxsize, so the space for the descriptor pointer exists
    // whenever the setup that fills it runs.
    if ((mask & CRYPTO_KIND_MASK) == CRYPTO_KIND_HASH_MASK)
        return crypto_init_shash_ops_compat(tfm);
    return -EINVAL;
}

// The context of a plain transform is the size the algorithm asked for; the descriptor's state is
// counted separately in descsize.
unsigned int crypto_shash_extsize(crypto_alg* alg) { return alg->ctxsize; }

void crypto_shash_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_shash_alg(alg)->digestsize);
}

int crypto_shash_report(sk_buff* skb, crypto_alg* alg)
{
    return crypto_report_hash(skb, "shash", alg->blocksize, __crypto_shash_alg(alg)->digestsize);
}

}  // namespace

extern "C" {

// maskset makes a lookup compare all the kind bits, so it matches this kind alone. tfmsize is the
// offset of the generic transform inside crypto_shash, which means the fields particular to hashes
// lie in front of it.
const crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_shash_init_ops,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .type = CRYPTO_KIND_SHASH,
    .maskclear = ~(u32)CRYPTO_KIND_MASK,
    .maskset = CRYPTO_KIND_MASK,
    .tfmsize = __builtin_offsetof(crypto_shash, base),
};

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen)
{
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    // The mask is a power of two less one, so any of its bits set in the address means the key is
    // misaligned.
    if ((unsigned long)key & alignmask)
        return shash_setkey_unaligned(tfm, key, keylen);
    return shash->setkey(tfm, key, keylen);
}

int crypto_shash_update(shash_desc* desc, const u8* data, unsigned int len)
{
    crypto_shash* tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    if ((unsigned long)data & alignmask)
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(tfm)->update(desc, data, len);
}

int crypto_shash_final(shash_desc* desc, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    // Here it is the output address that matters; the descriptor's state is not checked.
    if ((unsigned long)out & alignmask)
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(tfm)->final(desc, out);
}

int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    // ORing the addresses tests both at once, and one misaligned pointer is enough to leave the
    // direct path.
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_finup_unaligned(desc, data, len, out);
    return shash->finup(desc, data, len, out);
}

int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned int len, u8* out)
{
    crypto_shash* tfm = desc->tfm;
    shash_alg* shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_digest_unaligned(desc, data, len, out);
    return shash->digest(desc, data, len, out);
}

int shash_ahash_update(ahash_request* req, shash_desc* desc)
{
    crypto_hash_walk walk;
    int nbytes;

    // As in shash_compat_update, the update's status is handed to crypto_hash_walk_done, which
    // ends the loop on an error.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8*)walk.data, nbytes);
    return nbytes;
}

int shash_ahash_finup(ahash_request* req, shash_desc* desc)
{
    crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);

    // With no data there is no last piece to give to finup, so the digest is taken from the state
    // as it stands.
    if (!nbytes)
        return crypto_shash_final(desc, req->result);

    do {
        // The last piece goes to finup, which lets a hash with its own version handle data and
        // padding together. It also writes the result, so no final call may follow.
        nbytes = crypto_hash_walk_last(&walk) ? crypto_shash_finup(desc, (const u8*)walk.data, nbytes, req->result)
                                              : crypto_shash_update(desc, (const u8*)walk.data, nbytes);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);

    return nbytes;
}

int shash_ahash_digest(ahash_request* req, shash_desc* desc)
{
    scatterlist* sg = req->src;
    unsigned int offset = sg->offset;
    unsigned int nbytes = req->nbytes;
    int err;

    // The same shortcut as in shash_compat_digest, with the same strict comparison. Longer data
    // starts with an init and is walked by shash_ahash_finup.
    if (nbytes < min(sg->length, ((unsigned int)PAGE_SIZE) - offset)) {
        u8* data = static_cast<u8*>(page_address(sg_page(sg)));
        err = crypto_shash_digest(desc, data + offset, nbytes, req->result);
        crypto_yield(desc->flags);
    } else {
        err = crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
    }
    return err;
}

int crypto_init_shash_ops_async(crypto_tfm* tfm)
{
    crypto_alg* calg = tfm->alg;
    shash_alg* alg = __crypto_shash_alg(calg);
    crypto_ahash* crt = __crypto_ahash_cast(tfm);
    crypto_shash** ctx = static_cast<crypto_shash**>(crypto_tfm_ctx(tfm));

    // Takes a reference on the algorithm for the inner transform. If that cannot be created, the
    // reference is given back below.
    if (!crypto_mod_get(calg))
        return -EAGAIN;

    crypto_shash* shash = static_cast<crypto_shash*>(crypto_create_tfm(calg, &crypto_shash_type));
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }

    *ctx = shash;
    // Installed only once the inner transform exists, because the hook frees it.
    tfm->exit = crypto_exit_shash_ops_async;

    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;

    // For a hash without a key, crt->setkey is left as it was.
    if (alg->setkey != shash_no_setkey)
        crt->setkey = shash_async_setkey;
    // Every registered hash has state operations, its own or the default
    // copy of the descriptor's state.
    crt->export_state = shash_async_export;
    crt->import_state = shash_async_import;

    // Each request needs room for a descriptor with the hash's state directly behind it, which is
    // where the async functions look for it.
    crt->reqsize = sizeof(shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

int crypto_init_shash_ops_compat(crypto_tfm* tfm)
{
    hash_tfm* crt = &tfm->ops.hash;
    crypto_alg* calg = tfm->alg;
    shash_alg* alg = __crypto_shash_alg(calg);
    shash_desc** descp = crypto_hash_compat_ctx(tfm);

    if (!crypto_mod_get(calg))
        return -EAGAIN;

    crypto_shash* shash = static_cast<crypto_shash*>(crypto_create_tfm(calg, &crypto_shash_type));
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }

    // One block holds the descriptor and the hash's state. It belongs to the transform because a
    // hash_desc caller supplies no space for it.
    shash_desc* desc = static_cast<shash_desc*>(
        kmalloc(sizeof(*desc) + crypto_shash_descsize(shash), GFP_KERNEL));
    if (!desc) {
        // The exit hook is not installed yet, so the inner transform has to be freed here.
        crypto_free_shash(shash);
        return -ENOMEM;
    }

    *descp = desc;
    // Set once for the transform's life; shash_compat_init refreshes only the flags.
    desc->tfm = shash;
    tfm->exit = crypto_exit_shash_ops_compat;

    crt->init = shash_compat_init;
    crt->update = shash_compat_update;
    crt->final = shash_compat_final;
    crt->digest = shash_compat_digest;
    // Installed for every hash, unlike in the async adaptor; one without a key answers through
    // shash_no_setkey with -ENOSYS.
    crt->setkey = shash_compat_setkey;
    crt->digestsize = alg->digestsize;
    return 0;
}

crypto_shash* crypto_alloc_shash(const char* alg_name, u32 type, u32 mask)
{
    return static_cast<crypto_shash*>(crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask));
}

int crypto_register_shash(shash_alg* alg)
{
    // Must come before the registration, since other code can find the algorithm afterwards and
    // will expect its type and default methods to be in place.
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_shash(shash_alg* alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(shash_alg* algs, int count)
{
    int i, ret;

    for (i = 0; i < count; i++) {
        ret = crypto_register_shash(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;

err:
    // i is the entry that failed, so undoing starts one below it. If entry 2 fails, 1 and then 0
    // are removed; if entry 0 fails, nothing is.
    for (--i; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
    return ret;
}

int crypto_unregister_shashes(shash_alg* algs, int count)
{
    // Goes backwards through the array. A failure is logged and the remaining entries are still
    // removed, and the return value is 0 even then.
    for (int i = count - 1; i >= 0; --i) {
        int ret = crypto_unregister_shash(&algs[i]);
        if (ret)
            printk(KERN_ERR "Failed to unregister %s %s: %d\n", algs[i].base.driver_name, algs[i].base.name, ret);
    }
    return 0;
}

int shash_register_instance(crypto_template* tmpl, shash_instance* inst)
{
    // A hash built by a template gets the same size limits and defaults as one registered
    // directly.
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_instance(crypto_instance* inst)
{
    // The instance's context must begin with a crypto_spawn. It lies inside the instance's memory,
    // so it is dropped before the kfree, which releases the enclosing shash_instance.
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(shash_instance_cast(inst));
}

int crypto_init_shash_spawn(crypto_shash_spawn* spawn, shash_alg* alg, crypto_instance* inst)
{
    // Naming crypto_shash_type ties the spawn to this kind, so transforms made from it are set up
    // as crypto_shash.
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}

shash_alg* shash_attr_alg(crypto_attr* rta, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
    // An error pointer is passed on before the step from the embedded crypto_alg to its shash_alg,
    // which makes sense only for a real algorithm.
    return IS_ERR(alg) ? ERR_CAST(alg) : __crypto_shash_alg(alg);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_alloc_shash);
EXPORT_SYMBOL_GPL(crypto_shash_setkey);
EXPORT_SYMBOL_GPL(crypto_shash_update);
EXPORT_SYMBOL_GPL(crypto_shash_final);
EXPORT_SYMBOL_GPL(crypto_shash_finup);
EXPORT_SYMBOL_GPL(crypto_shash_digest);
EXPORT_SYMBOL_GPL(shash_ahash_update);
EXPORT_SYMBOL_GPL(shash_ahash_finup);
EXPORT_SYMBOL_GPL(shash_ahash_digest);
EXPORT_SYMBOL_GPL(crypto_register_shash);
EXPORT_SYMBOL_GPL(crypto_unregister_shash);
EXPORT_SYMBOL_GPL(crypto_register_shashes);
EXPORT_SYMBOL_GPL(crypto_unregister_shashes);
EXPORT_SYMBOL_GPL(shash_register_instance);
EXPORT_SYMBOL_GPL(shash_free_instance);
EXPORT_SYMBOL_GPL(crypto_init_shash_spawn);
EXPORT_SYMBOL_GPL(shash_attr_alg);
