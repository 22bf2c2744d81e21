// Authenticated encryption: the kinds for algorithms that handle their IV
// themselves and for those that need a generator, the tag length, and the
// lookup that builds an algorithm's named IV generator on first use.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/aead.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// One limit for both the tag and the IV: 512 bytes with 4096-byte pages.
constexpr unsigned int MAX_AEAD_SIZE = PAGE_SIZE / 8;

aead_alg* crypto_aead_alg(crypto_aead* tfm) { return &crypto_aead_tfm(tfm)->alg->u.aead; }

int setkey_unaligned(crypto_aead* tfm, const u8* key, unsigned int keylen)
{
    aead_alg* aead = crypto_aead_alg(tfm);
    return crypto_setkey_aligned(key, keylen, crypto_aead_alignmask(tfm), GFP_ATOMIC,
                                 [&](const u8* k) { return aead->setkey(tfm, k, keylen); });
}

// Checks alignment only; the key length goes to the algorithm as it is, so the algorithm's setkey
// has to reject bad lengths.
int setkey(crypto_aead* tfm, const u8* key, unsigned int keylen)
{
    unsigned long alignmask = crypto_aead_alignmask(tfm);

    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
}

// Stands in for a missing givencrypt or givdecrypt, so callers get -ENOSYS instead of jumping
// through a null pointer.
int no_givcrypt(aead_givcrypt_request*) { return -ENOSYS; }

// Used for algorithms without an IV: with nothing to generate, the embedded request is simply
// encrypted.
int aead_null_givencrypt(aead_givcrypt_request* req) { return crypto_aead_encrypt(&req->areq); }

int aead_null_givdecrypt(aead_givcrypt_request* req) { return crypto_aead_decrypt(&req->areq); }

unsigned int crypto_aead_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

// Sets up a transform whose algorithm needs no further generator. base first points to the
// transform itself; for a generator instance, aead_geniv_init replaces it with the wrapped
// transform.
int crypto_init_aead_ops(crypto_tfm* tfm, u32, u32)
{
    aead_alg* alg = &tfm->alg->u.aead;
    aead_tfm* crt = &tfm->ops.aead;

    if (max(alg->maxauthsize, alg->ivsize) > MAX_AEAD_SIZE)
        return -EINVAL;

    // A generator instance carries the setkey copied from the algorithm it wraps, and that
    // function is installed without the alignment wrapper.
    crt->setkey = tfm->alg->flags & ALGF_IVGEN ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt ?: no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    // The tag starts at its maximum length until crypto_aead_setauthsize chooses a shorter one.
    crt->authsize = alg->maxauthsize;
    return 0;
}

// For algorithms that need a generator. The giv operations are filled in only if the IV size is
// zero; otherwise they come from a generator instance built around the algorithm.
int crypto_init_nivaead_ops(crypto_tfm* tfm, u32, u32)
{
    aead_alg* alg = &tfm->alg->u.aead;
    aead_tfm* crt = &tfm->ops.aead;

    if (max(alg->maxauthsize, alg->ivsize) > MAX_AEAD_SIZE)
        return -EINVAL;

    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    if (!alg->ivsize) {
        crt->givencrypt = aead_null_givencrypt;
        crt->givdecrypt = aead_null_givdecrypt;
    }
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

inline u32 crypto_aead_lookup_type(u32 type)
{
    return (type & ~(CRYPTO_KIND_MASK | ALGF_IVGEN)) | CRYPTO_KIND_AEAD;
}

// ALGF_IVGEN is cleared here as in the type, so an ordinary lookup accepts algorithms with or
// without that flag.
inline u32 crypto_aead_lookup_mask(u32 mask)
{
    return (mask & ~(CRYPTO_KIND_MASK | ALGF_IVGEN)) | CRYPTO_KIND_MASK;
}

// Builds and registers the generator an algorithm names; -EAGAIN tells the
// caller to look again and find it.
int crypto_nivaead_default(crypto_alg* alg, u32 type, u32 mask)
{
    // ALGF_IVGEN in the mask is what aead_geniv_alloc takes as the sign that it is building a
    // default generator. The caller's own type and mask are passed on separately.
    return crypto_build_default_geniv(alg, alg->u.aead.geniv, CRYPTO_KIND_AEAD | ALGF_IVGEN,
                                      CRYPTO_KIND_MASK | ALGF_IVGEN, type, mask);
}

int crypto_grab_nivaead(crypto_aead_spawn* spawn, const char* name, u32 type, u32 mask)
{
    type = crypto_aead_lookup_type(type);
    // ALGF_IVGEN is set in the mask but cleared in the type, so only algorithms without the flag
    // match and a generator cannot wrap another generator.
    mask = crypto_aead_lookup_mask(mask) | ALGF_IVGEN;

    // Uses the plain lookup rather than crypto_lookup_aead, which would build the default
    // generator around the very algorithm that this generator wants to wrap.
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    // Drops the lookup's reference on success and on failure alike.
    crypto_mod_put(alg);
    return err;
}

void crypto_aead_show_kind(seq_file* m, crypto_alg* alg, const char* kind, const char* geniv)
{
    const aead_alg* aead = &alg->u.aead;
    seq_printf(m, "type         : %s\n", kind);
    crypto_show_async(m, alg);
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : %s\n", geniv);
}

void crypto_aead_show(seq_file* m, crypto_alg* alg)
{
    crypto_aead_show_kind(m, alg, "aead", alg->u.aead.geniv ? alg->u.aead.geniv : "<built-in>");
}

void crypto_nivaead_show(seq_file* m, crypto_alg* alg)
{
    crypto_aead_show_kind(m, alg, "nivaead", alg->u.aead.geniv ? alg->u.aead.geniv : "");
}

int crypto_aead_report(sk_buff* skb, crypto_alg* alg)
{
    return crypto_report_aead(skb, "aead", alg->u.aead.geniv ? alg->u.aead.geniv : "<built-in>", alg);
}

int crypto_nivaead_report(sk_buff* skb, crypto_alg* alg)
{
    return crypto_report_aead(skb, "nivaead", alg->u.aead.geniv ? alg->u.aead.geniv : "", alg);
}

}  // namespace

extern "C" {

const crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
};

const crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
    .report = crypto_nivaead_report,
};

// Sets the tag length on the transform and on its base. For a plain algorithm both are the same
// object; for a generator, base is the wrapped transform that does the work, and the two lengths
// must agree.
int crypto_aead_setauthsize(crypto_aead* tfm, unsigned int authsize)
{
    crypto_aead* base = crypto_aead_crt(tfm)->base;
    aead_alg* alg = crypto_aead_alg(tfm);

    // Zero passes this check, so an algorithm that needs a minimum must refuse it in its own
    // setauthsize.
    if (authsize > alg->maxauthsize)
        return -EINVAL;

    if (alg->setauthsize) {
        // The algorithm is asked before anything is stored, so a refusal leaves both lengths
        // unchanged.
        int err = alg->setauthsize(base, authsize);
        if (err)
            return err;
    }

    crypto_aead_crt(base)->authsize = authsize;
    crypto_aead_crt(tfm)->authsize = authsize;
    return 0;
}

// Both AEAD kinds share the same kind bits in their lookup type, so the crypto_type pointer is
// what tells them apart here.
static bool aead_has_geniv(const crypto_alg* alg) { return alg->type == &crypto_aead_type; }

static unsigned int aead_alg_ivsize(const crypto_alg* alg) { return alg->u.aead.ivsize; }

static const crypto_geniv_kind aead_geniv_kind = {
    .has_geniv = aead_has_geniv,
    .ivsize = aead_alg_ivsize,
    .build_default = crypto_nivaead_default,
};

// May build a default generator through crypto_nivaead_default, so the result can be an instance
// rather than the algorithm first found under that name.
crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask)
{
    return crypto_lookup_geniv_kind(name, type, mask, &aead_geniv_kind);
}

int crypto_grab_aead(crypto_aead_spawn* spawn, const char* name, u32 type, u32 mask)
{
    type = crypto_aead_lookup_type(type);
    mask = crypto_aead_lookup_mask(mask);

    crypto_alg* alg = crypto_lookup_aead(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}

crypto_aead* crypto_alloc_aead(const char* alg_name, u32 type, u32 mask)
{
    crypto_tfm* tfm = crypto_alloc_tfm_with(alg_name, crypto_aead_lookup_type(type), crypto_aead_lookup_mask(mask),
                                            crypto_lookup_aead);
    return IS_ERR(tfm) ? ERR_CAST(tfm) : __crypto_aead_cast(tfm);
}

// Builds the common part of a generator instance around the algorithm named in tb[1]. The result
// is an instance or an error pointer. Fields not set here, such as ctxsize and givencrypt, stay
// zero from kzalloc until the calling template fills them in.
crypto_instance* aead_geniv_alloc(crypto_template* tmpl, crypto_attr** tb, u32 type, u32 mask)
{
    crypto_instance* inst;
    crypto_aead_spawn* spawn;
    // Declared ahead of the gotos, because C++ does not allow a jump to a label to skip an
    // initialised declaration in the same scope.
    crypto_alg* alg;
    int err;

    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);
    // XOR marks the bits that differ from a generator's type, and the mask keeps those the
    // requester cares about. A request with ALGF_IVGEN in its mask but not in its type is refused.
    if ((algt->type ^ (CRYPTO_KIND_AEAD | ALGF_IVGEN)) & algt->mask)
        return ERR_PTR(-EINVAL);

    const char* name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return ERR_CAST(name);

    // The spawn lies directly behind the instance in one allocation and is reached through
    // crypto_instance_ctx.
    inst = static_cast<crypto_instance*>(kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL));
    if (!inst)
        return ERR_PTR(-ENOMEM);

    spawn = static_cast<crypto_aead_spawn*>(crypto_instance_ctx(inst));
    // If the requester insists on a synchronous algorithm, the wrapped one must be synchronous
    // too, since the instance inherits ALGF_ASYNC from it.
    mask |= crypto_requires_sync(algt->type, algt->mask);

    // Must come before the grab, which reads the instance from spawn->base.inst.
    crypto_set_aead_spawn(spawn, inst);
    err = crypto_grab_nivaead(spawn, name, type, mask);
    if (err)
        goto err_free_inst;

    alg = crypto_aead_spawn_alg(spawn);

    // Preset for the checks that follow, which leave through err_drop_alg without setting a code
    // of their own.
    err = -EINVAL;
    // A generator has no use for an algorithm without an IV.
    if (!alg->u.aead.ivsize)
        goto err_drop_alg;

    if (algt->mask & ALGF_IVGEN) {
        // The default generator must be the one the algorithm names, and
        // takes its names.
        if (!alg->u.aead.geniv || strcmp(tmpl->name, alg->u.aead.geniv))
            goto err_drop_alg;

        memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
        memcpy(inst->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    } else {
        // A generator asked for explicitly gets a name made from the template and the algorithm,
        // so it does not take the plain algorithm's name.
        err = crypto_inst_setname(inst, tmpl->name, alg);
        if (err)
            goto err_drop_alg;
    }

    inst->alg.flags = CRYPTO_KIND_AEAD | ALGF_IVGEN;
    inst->alg.flags |= alg->flags & ALGF_ASYNC;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.alignmask = alg->alignmask;
    inst->alg.type = &crypto_aead_type;

    inst->alg.u.aead.ivsize = alg->u.aead.ivsize;
    inst->alg.u.aead.maxauthsize = alg->u.aead.maxauthsize;
    inst->alg.u.aead.geniv = alg->u.aead.geniv;
    // These functions are the wrapped algorithm's own and expect its context. They must therefore
    // run on the transform in base, as crypto_aead_setauthsize does for setauthsize.
    inst->alg.u.aead.setkey = alg->u.aead.setkey;
    inst->alg.u.aead.setauthsize = alg->u.aead.setauthsize;
    inst->alg.u.aead.encrypt = alg->u.aead.encrypt;
    inst->alg.u.aead.decrypt = alg->u.aead.decrypt;
    return inst;

// The labels undo the steps in reverse order: the spawn is released first, because it lives in the
// memory that kfree returns.
err_drop_alg:
    crypto_drop_aead(spawn);
err_free_inst:
    kfree(inst);
    return ERR_PTR(err);
}

// Undoes aead_geniv_alloc. The spawn must be dropped before the instance that contains it is
// freed.
void aead_geniv_free(crypto_instance* inst)
{
    crypto_drop_aead(static_cast<crypto_aead_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

// Creates the wrapped transform and stores it in base, where aead_geniv_exit finds it to free it.
// On error base is left alone.
int aead_geniv_init(crypto_tfm* tfm)
{
    crypto_instance* inst = container_of(tfm->alg, crypto_instance, alg);
    crypto_aead* aead = crypto_spawn_aead(static_cast<crypto_aead_spawn*>(crypto_instance_ctx(inst)));
    if (IS_ERR(aead))
        return PTR_ERR(aead);

    tfm->ops.aead.base = aead;
    // Adds to reqsize rather than setting it, so a generator must store the size of its own
    // request part before calling this.
    tfm->ops.aead.reqsize += crypto_aead_reqsize(aead);
    return 0;
}

void aead_geniv_exit(crypto_tfm* tfm) { crypto_free_aead(tfm->ops.aead.base); }

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_aead_type);
EXPORT_SYMBOL_GPL(crypto_nivaead_type);
EXPORT_SYMBOL_GPL(crypto_aead_setauthsize);
EXPORT_SYMBOL_GPL(crypto_lookup_aead);
EXPORT_SYMBOL_GPL(crypto_grab_aead);
EXPORT_SYMBOL_GPL(crypto_alloc_aead);
EXPORT_SYMBOL_GPL(aead_geniv_alloc);
EXPORT_SYMBOL_GPL(aead_geniv_free);
EXPORT_SYMBOL_GPL(aead_geniv_init);
EXPORT_SYMBOL_GPL(aead_geniv_exit);
