// The "hmac" template: the keyed-hash form of any synchronous hash whose
// block is at least its digest and whose state is at least a block.  The
// padded-key states are absorbed once per key and kept as exported states
// of the underlying hash, so each computation starts by importing one.
#include "internal.h"
#include <crypto/hash.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/string.h>

namespace {

// Computes a keyed digest as outer hash over inner hash, each started from a state that has
// already absorbed the key. hmac_setkey prepares the two states and stores them at the front of
// the transform's context, ahead of this struct. hmac_init imports the inner state into a child
// descriptor nested in the caller's, hmac_update feeds it, and hmac_final or hmac_finup closes it
// and runs the result through the outer state. A key must therefore be set before the first
// computation. hmac_create builds the instance and fixes the sizes on which this layout depends.
struct hmac_ctx {
    crypto_shash* hash;
};

inline void* align_ptr(void* p, unsigned int align) { return (void*)ALIGN((unsigned long)p, align); }

// The context holds the inner state, the outer state, padding and then hmac_ctx. With a 108-byte
// state and 16-byte alignment, the struct follows at 224, the next multiple after 216. hmac_create
// must reserve the space by the same formula.
hmac_ctx* hmac_ctx_of(crypto_shash* tfm)
{
    return static_cast<hmac_ctx*>(align_ptr((u8*)crypto_shash_ctx_aligned(tfm) + crypto_shash_statesize(tfm) * 2,
                                            crypto_tfm_ctx_alignment()));
}

// The child descriptor occupies the parent's descriptor context; hmac_init_tfm sets descsize to
// make room for it.
shash_desc* child_desc(shash_desc* desc) { return static_cast<shash_desc*>(shash_desc_ctx(desc)); }

int hmac_setkey(crypto_shash* parent, const u8* inkey, unsigned int keylen)
{
    int bs = crypto_shash_blocksize(parent);
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char* ipad = static_cast<char*>(crypto_shash_ctx_aligned(parent));
    char* opad = ipad + ss;
    hmac_ctx* ctx = hmac_ctx_of(parent);
    crypto_shash* hash = ctx->hash;
    SHASH_DESC_ON_STACK(shash, hash);

    shash->tfm = hash;
    shash->flags = crypto_shash_get_flags(parent) & TFMF_MAY_SLEEP;

    // With a 64-byte block and a 32-byte digest, a 100-byte key is hashed to 32 bytes and gets 32
    // zeros; a 64-byte key is used as it is.
    if (keylen > (unsigned int)bs) {
        int err = crypto_shash_digest(shash, inkey, keylen, (u8*)ipad);
        if (err)
            return err;
        keylen = ds;
    } else {
        memcpy(ipad, inkey, keylen);
    }

    // The count cannot go negative, since hmac_create refuses a digest longer than the block.
    memset(ipad + keylen, 0, bs - keylen);
    memcpy(opad, ipad, bs);

    for (int i = 0; i < bs; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }

    // Each step runs only if the one before returned 0, and the first error is the result. The
    // exports overwrite the pads in place, each after its pad has been absorbed; opad is still
    // intact then because it starts a full state beyond ipad. After an error the states are
    // incomplete and a key has to be set again.
    return crypto_shash_init(shash) ?: crypto_shash_update(shash, (u8*)ipad, bs)
                                      ?: crypto_shash_export(shash, ipad)
                                      ?: crypto_shash_init(shash)
                                      ?: crypto_shash_update(shash, (u8*)opad, bs)
                                      ?: crypto_shash_export(shash, opad);
}

// Exports the inner hash alone. The outer state stays with the transform, so an import has to go
// to a transform with the same key.
int hmac_export(shash_desc* pdesc, void* out)
{
    shash_desc* desc = child_desc(pdesc);
    desc->flags = pdesc->flags & TFMF_MAY_SLEEP;
    return crypto_shash_export(desc, out);
}

int hmac_import(shash_desc* pdesc, const void* in)
{
    shash_desc* desc = child_desc(pdesc);
    hmac_ctx* ctx = hmac_ctx_of(pdesc->tfm);

    // Sets the child's transform, which update, final and finup then take for granted; hmac_init
    // gets it through this function too.
    desc->tfm = ctx->hash;
    desc->flags = pdesc->flags & TFMF_MAY_SLEEP;
    return crypto_shash_import(desc, in);
}

int hmac_init(shash_desc* pdesc) { return hmac_import(pdesc, crypto_shash_ctx_aligned(pdesc->tfm)); }

int hmac_update(shash_desc* pdesc, const u8* data, unsigned int nbytes)
{
    shash_desc* desc = child_desc(pdesc);
    desc->flags = pdesc->flags & TFMF_MAY_SLEEP;
    return crypto_shash_update(desc, data, nbytes);
}

int hmac_final(shash_desc* pdesc, u8* out)
{
    crypto_shash* parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char* opad = static_cast<char*>(crypto_shash_ctx_aligned(parent)) + ss;
    shash_desc* desc = child_desc(pdesc);

    desc->flags = pdesc->flags & TFMF_MAY_SLEEP;
    // out first receives the inner digest and is then both input and output of the outer hash, so
    // no extra buffer is needed.
    return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad)
                                         ?: crypto_shash_finup(desc, out, ds, out);
}

int hmac_finup(shash_desc* pdesc, const u8* data, unsigned int nbytes, u8* out)
{
    crypto_shash* parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char* opad = static_cast<char*>(crypto_shash_ctx_aligned(parent)) + ss;
    shash_desc* desc = child_desc(pdesc);

    desc->flags = pdesc->flags & TFMF_MAY_SLEEP;
    return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad)
                                                      ?: crypto_shash_finup(desc, out, ds, out);
}

int hmac_init_tfm(crypto_tfm* tfm)
{
    crypto_shash* parent = __crypto_shash_cast(tfm);
    crypto_instance* inst = container_of(tfm->alg, crypto_instance, alg);
    crypto_shash_spawn* spawn = static_cast<crypto_shash_spawn*>(crypto_instance_ctx(inst));

    crypto_shash* hash = crypto_spawn_shash(spawn);
    if (IS_ERR(hash))
        return PTR_ERR(hash);

    // Room for the child's descriptor header as well as its own context, as child_desc places both
    // there.
    parent->descsize = sizeof(shash_desc) + crypto_shash_descsize(hash);
    hmac_ctx_of(parent)->hash = hash;
    return 0;
}

void hmac_exit_tfm(crypto_tfm* tfm)
{
    hmac_ctx* ctx = hmac_ctx_of(__crypto_shash_cast(tfm));
    crypto_free_shash(ctx->hash);
}

int hmac_create(crypto_template* tmpl, crypto_attr** tb)
{
    shash_instance* inst;
    int err = crypto_check_attr_type(tb, CRYPTO_KIND_SHASH);
    if (err)
        return err;

    // The reference taken here is dropped at out_put_alg, on success as well as on failure.
    shash_alg* salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return PTR_ERR(salg);

    crypto_alg* alg = &salg->base;
    unsigned int ds = salg->digestsize;
    unsigned int ss = salg->statesize;

    // The padded key must fit a block and the state must hold a block.
    err = -EINVAL;
    if (ds > alg->blocksize || ss < alg->blocksize)
        goto out_put_alg;

    inst = shash_alloc_instance("hmac", alg);
    // Read before the test so that the jump carries the error; for a valid pointer the value is
    // meaningless and is replaced by the next call.
    err = PTR_ERR(inst);
    if (IS_ERR(inst))
        goto out_put_alg;

    err = crypto_init_shash_spawn(static_cast<crypto_shash_spawn*>(shash_instance_ctx(inst)), salg,
                                  shash_crypto_instance(inst));
    if (err)
        goto out_free_inst;

    inst->alg.base.priority = alg->priority;
    inst->alg.base.blocksize = alg->blocksize;
    inst->alg.base.alignmask = alg->alignmask;

    // Rounded so that the outer state, one state size after the inner, is aligned as well: with
    // alignmask 3, a size of 106 becomes 108.
    ss = ALIGN(ss, alg->alignmask + 1);
    inst->alg.digestsize = ds;
    inst->alg.statesize = ss;

    inst->alg.base.ctxsize = sizeof(hmac_ctx) + ALIGN(ss * 2, crypto_tfm_ctx_alignment());

    inst->alg.base.init = hmac_init_tfm;
    inst->alg.base.exit = hmac_exit_tfm;

    inst->alg.init = hmac_init;
    inst->alg.update = hmac_update;
    inst->alg.final = hmac_final;
    inst->alg.finup = hmac_finup;
    inst->alg.export_state = hmac_export;
    inst->alg.import_state = hmac_import;
    inst->alg.setkey = hmac_setkey;

    err = shash_register_instance(tmpl, inst);
    // A registered instance must survive, so success skips the free and leaves through the
    // reference drop with err at 0.
    if (!err)
        goto out_put_alg;

out_free_inst:
    shash_free_instance(shash_crypto_instance(inst));
out_put_alg:
    crypto_mod_put(alg);
    return err;
}

// hmac_create registers the instance itself, so the template supplies create where "ecb" supplies
// alloc.
crypto_template hmac_tmpl = {
    .free = shash_free_instance,
    .create = hmac_create,
    .name = "hmac",
};

int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }

void __exit hmac_module_exit(void) { crypto_unregister_template(&hmac_tmpl); }

}  // namespace

module_init(hmac_module_init);
module_exit(hmac_module_exit);
