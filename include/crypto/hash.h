// Hashes: the synchronous kind, whose users run operations on descriptors
// they own, and the asynchronous request kind, through which any
// synchronous hash can also be driven over scatter lists.
#pragma once

#include <crypto/algapi.h>

extern "C" {
struct crypto_shash;
struct crypto_ahash;

// A synchronous hash's running state; descsize bytes follow the header.
struct shash_desc {
    // Must be set by the descriptor's owner before any operation, since the inline init, export
    // and import helpers find the algorithm through it.
    crypto_shash* tfm;
    u32 flags;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};
// The pointer and the flags are padded to 128 bytes, so ctx begins exactly at sizeof(shash_desc).
// A descriptor for a hash with a descsize of 104 therefore takes 128 + 104 = 232 bytes.
static_assert(sizeof(shash_desc) == 128);

// A synchronous hash implementation; the registry lists `base`.  The
// state operations are export_state and import_state.
struct shash_alg {
    int (*init)(shash_desc* desc);
    int (*update)(shash_desc* desc, const u8* data, unsigned int len);
    int (*final)(shash_desc* desc, u8* out);
    // Combines update and final in one call; digest below also includes init, so it needs no
    // earlier call on the descriptor.
    int (*finup)(shash_desc* desc, const u8* data, unsigned int len, u8* out);
    int (*digest)(shash_desc* desc, const u8* data, unsigned int len, u8* out);
    int (*export_state)(shash_desc* desc, void* out);
    int (*import_state)(shash_desc* desc, const void* in);
    int (*setkey)(crypto_shash* tfm, const u8* key, unsigned int keylen);
    unsigned int descsize;
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};

// The tail that both hash records share, so that either is read the same
// way from its registered crypto_alg.
struct hash_alg_common {
    // Reached by stepping back from a registered crypto_alg with container_of. The order of these
    // members and their distance from base are therefore part of the contract with the full hash
    // records.
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};
static_assert(__builtin_offsetof(shash_alg, base) - __builtin_offsetof(shash_alg, digestsize) ==
              __builtin_offsetof(hash_alg_common, base));

struct crypto_shash {
    // Kept per handle, and this copy is what crypto_shash_descsize returns, so descriptors are
    // sized from the handle and not from the algorithm record.
    unsigned int descsize;
    // The generic code works with this embedded transform, while users hold the address of the
    // enclosing handle, 128 bytes lower. The cast helpers convert between the two, and the
    // addresses must not be mixed up.
    crypto_tfm base CRYPTO_MINALIGN_ATTR;
};
static_assert(__builtin_offsetof(crypto_shash, base) == 128);

// One asynchronous operation: input list, length, result address and callback, followed by private
// space whose size comes from the handle's reqsize. A request allocated for one handle may be too
// small for another with a larger reqsize.
struct ahash_request {
    crypto_async_request base;
    unsigned int nbytes;
    scatterlist* src;
    u8* result;
    void* priv;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};

// An asynchronous hash implementation.
struct ahash_alg {
    // Unlike the synchronous operations, these take no data or output arguments: the input comes
    // from src and nbytes in the request, and the digest address from result.
    int (*init)(ahash_request* req);
    int (*update)(ahash_request* req);
    int (*final)(ahash_request* req);
    int (*finup)(ahash_request* req);
    int (*digest)(ahash_request* req);
    int (*export_state)(ahash_request* req, void* out);
    int (*import_state)(ahash_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned int keylen);
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};
// crypto_ahash_digestsize reads this record through hash_alg_common. A member added between
// digestsize and base can change the distance, and the build then stops here instead of the wrong
// word being read at run time.
static_assert(__builtin_offsetof(ahash_alg, base) - __builtin_offsetof(ahash_alg, digestsize) ==
              __builtin_offsetof(hash_alg_common, base));

// The asynchronous handle: its own operation pointers, filled from the
// algorithm or from the synchronous adaptor.
struct crypto_ahash {
    int (*init)(ahash_request* req);
    int (*update)(ahash_request* req);
    int (*final)(ahash_request* req);
    int (*finup)(ahash_request* req);
    int (*digest)(ahash_request* req);
    int (*export_state)(ahash_request* req, void* out);
    int (*import_state)(ahash_request* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned int keylen);
    // The number of context bytes that ahash_request_alloc adds after each request, so it has to
    // be final before requests are allocated for the handle.
    unsigned int reqsize;
    crypto_tfm base CRYPTO_MINALIGN_ATTR;
};
static_assert(__builtin_offsetof(crypto_ahash, base) == 128);

// Cuts a scatter list into pieces a synchronous hash can take.
struct crypto_hash_walk {
    char* data;
    unsigned int offset;
    unsigned int alignmask;
    page* pg;
    unsigned int entrylen;
    unsigned int total;
    scatterlist* sg;
    unsigned int flags;
};

// Only the front part of a larger allocation. A crypto_instance begins at alg.base, so its
// template pointer, list node and context lie beyond the end of this struct. Instances must come
// from shash_alloc_instance; one declared as a plain variable would have no room for them.
struct shash_instance {
    shash_alg alg;
};

// Laid out like shash_instance: the crypto_instance overlays alg.base and extends past the end of
// this type.
struct ahash_instance {
    ahash_alg alg;
};

struct crypto_shash_spawn {
    crypto_spawn base;
};

struct crypto_ahash_spawn {
    crypto_spawn base;
};

extern const crypto_type crypto_shash_type;
extern const crypto_type crypto_ahash_type;

crypto_shash* crypto_alloc_shash(const char* alg_name, u32 type, u32 mask);
int crypto_register_shash(shash_alg* alg);
int crypto_unregister_shash(shash_alg* alg);
int crypto_register_shashes(shash_alg* algs, int count);
int crypto_unregister_shashes(shash_alg* algs, int count);
int shash_register_instance(crypto_template* tmpl, shash_instance* inst);
void shash_free_instance(crypto_instance* inst);
int crypto_init_shash_spawn(crypto_shash_spawn* spawn, shash_alg* alg, crypto_instance* inst);
shash_alg* shash_attr_alg(crypto_attr* rta, u32 type, u32 mask);

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen);
int crypto_shash_update(shash_desc* desc, const u8* data, unsigned int len);
int crypto_shash_final(shash_desc* desc, u8* out);
int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out);
int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned int len, u8* out);

int shash_ahash_update(ahash_request* req, shash_desc* desc);
int shash_ahash_finup(ahash_request* req, shash_desc* desc);
int shash_ahash_digest(ahash_request* req, shash_desc* desc);
int crypto_init_shash_ops_async(crypto_tfm* tfm);
int crypto_init_shash_ops_compat(crypto_tfm* tfm);

crypto_ahash* crypto_alloc_ahash(const char* alg_name, u32 type, u32 mask);
int crypto_register_ahash(ahash_alg* alg);
int crypto_unregister_ahash(ahash_alg* alg);
int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst);
void ahash_free_instance(crypto_instance* inst);
int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, ahash_alg* alg, crypto_instance* inst);
ahash_alg* ahash_attr_alg(crypto_attr* rta, u32 type, u32 mask);

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen);
int crypto_ahash_finup(ahash_request* req);
int crypto_ahash_final(ahash_request* req);
int crypto_ahash_digest(ahash_request* req);

int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk);
int crypto_hash_walk_first_compat(hash_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned int len);
int crypto_hash_walk_done(crypto_hash_walk* walk, int err);
}

// Shash handles.
static inline crypto_shash* __crypto_shash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_shash, base); }
static inline crypto_tfm* crypto_shash_tfm(crypto_shash* tfm) { return &tfm->base; }
// Both addresses are passed because the transform lies inside the handle, 128 bytes after its
// start.
static inline void crypto_free_shash(crypto_shash* tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
// Valid only for a crypto_alg that is the base of a shash_alg; container_of does not check, and
// any other record would yield a meaningless pointer.
static inline shash_alg* __crypto_shash_alg(crypto_alg* alg) { return container_of(alg, shash_alg, base); }
static inline shash_alg* crypto_shash_alg(crypto_shash* tfm) { return __crypto_shash_alg(crypto_shash_tfm(tfm)->alg); }
static inline unsigned int crypto_shash_digestsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->digestsize; }
static inline unsigned int crypto_shash_statesize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->statesize; }
static inline unsigned int crypto_shash_blocksize(crypto_shash* tfm)
{
    return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_alignmask(crypto_shash* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_descsize(crypto_shash* tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(crypto_shash* tfm) { return crypto_tfm_get_flags(crypto_shash_tfm(tfm)); }
static inline void crypto_shash_set_flags(crypto_shash* tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_shash_tfm(tfm), flags);
}
static inline void crypto_shash_clear_flags(crypto_shash* tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}
static inline void* crypto_shash_ctx(crypto_shash* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* crypto_shash_ctx_aligned(crypto_shash* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
static inline void* shash_desc_ctx(shash_desc* desc) { return desc->ctx; }

static inline int crypto_shash_init(shash_desc* desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
static inline int crypto_shash_export(shash_desc* desc, void* out)
{
    return crypto_shash_alg(desc->tfm)->export_state(desc, out);
}
static inline int crypto_shash_import(shash_desc* desc, const void* in)
{
    return crypto_shash_alg(desc->tfm)->import_state(desc, in);
}

// A descriptor of the handle's size on the caller's stack, on the
// 128-byte boundary its state needs.  The space lasts until the function
// returns: not for use inside a loop.
#define SHASH_DESC_ON_STACK(name, ctfm)                                                              \
    shash_desc* name = static_cast<shash_desc*>(                                                    \
        __builtin_alloca_with_align(sizeof(shash_desc) + crypto_shash_descsize(ctfm), CRYPTO_MINALIGN * 8))

static inline crypto_shash* crypto_spawn_shash(crypto_shash_spawn* spawn)
{
    // No cast helper is needed here: crypto_spawn_tfm2 already returns the handle, whereas
    // crypto_spawn_tfm, used for AEAD spawns, returns the inner transform.
    return static_cast<crypto_shash*>(crypto_spawn_tfm2(&spawn->base));
}
static inline void crypto_drop_shash(crypto_shash_spawn* spawn) { crypto_drop_spawn(&spawn->base); }
static inline crypto_instance* shash_crypto_instance(shash_instance* inst)
{
    // crypto_alg is the first member of crypto_instance, so this gives the address of alg.base
    // under another type. shash_instance_cast goes the opposite way.
    return container_of(&inst->alg.base, crypto_instance, alg);
}
static inline shash_instance* shash_instance_cast(crypto_instance* inst)
{
    return container_of(&inst->alg, shash_instance, alg.base);
}
static inline void* shash_instance_ctx(shash_instance* inst) { return crypto_instance_ctx(shash_crypto_instance(inst)); }
static inline shash_instance* shash_alloc_instance(const char* name, crypto_alg* alg)
{
    // The head argument is the number of bytes needed in front of the crypto_alg. As base is the
    // last member of shash_alg, the size difference is the space taken by the hash operations and
    // sizes before it.
    return static_cast<shash_instance*>(
        crypto_alloc_instance2(name, alg, sizeof(shash_alg) - sizeof(crypto_alg)));
}

// Ahash handles and requests.
static inline crypto_ahash* __crypto_ahash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_ahash, base); }
static inline crypto_tfm* crypto_ahash_tfm(crypto_ahash* tfm) { return &tfm->base; }
static inline void crypto_free_ahash(crypto_ahash* tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
// Only for algorithms registered as asynchronous hashes. A handle may also drive a synchronous
// hash, whose crypto_alg is not inside an ahash_alg; use __crypto_hash_alg_common when only the
// sizes are wanted.
static inline ahash_alg* __crypto_ahash_alg(crypto_alg* alg) { return container_of(alg, ahash_alg, base); }
static inline unsigned int crypto_ahash_alignmask(crypto_ahash* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}
static inline hash_alg_common* __crypto_hash_alg_common(crypto_alg* alg)
{
    return container_of(alg, hash_alg_common, base);
}
static inline unsigned int crypto_ahash_digestsize(crypto_ahash* tfm)
{
    return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->alg)->digestsize;
}
static inline unsigned int crypto_ahash_reqsize(crypto_ahash* tfm) { return tfm->reqsize; }
static inline void* crypto_ahash_ctx(crypto_ahash* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline crypto_ahash* crypto_ahash_reqtfm(ahash_request* req) { return __crypto_ahash_cast(req->base.tfm); }
static inline void* ahash_request_ctx(ahash_request* req) { return req->ctx; }
static inline void ahash_request_set_tfm(ahash_request* req, crypto_ahash* tfm)
{
    req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline ahash_request* ahash_request_alloc(crypto_ahash* tfm, gfp_t gfp)
{
    // With a reqsize of 200 the request gets 200 bytes of context after its header. kmalloc does
    // not clear memory, and only the transform is filled in below, so the callback, flags and data
    // fields must be set before the request is used.
    auto* req = static_cast<ahash_request*>(kmalloc(sizeof(ahash_request) + crypto_ahash_reqsize(tfm), gfp));
    // Failure is reported as a null pointer, not as an error pointer.
    if (req)
        ahash_request_set_tfm(req, tfm);
    return req;
}
// kzfree clears the memory before releasing it, since the request's context can hold intermediate
// hash state.
static inline void ahash_request_free(ahash_request* req) { kzfree(req); }
static inline void ahash_request_set_callback(ahash_request* req, u32 flags, crypto_completion_t fn, void* data)
{
    req->base.completion_fn = fn;
    req->base.data = data;
    // Replaces the whole flag word, so flags set earlier on the request are lost.
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(ahash_request* req, scatterlist* src, u8* result, unsigned int nbytes)
{
    // Only addresses are stored here. The scatter list and the result buffer must stay valid until
    // the operation has finished, which may be after the submitting call returns.
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
// Goes through the handle's own pointer rather than the algorithm record, so the caller need not
// know whether an asynchronous implementation or the synchronous adaptor is behind it.
static inline int crypto_ahash_init(ahash_request* req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(ahash_request* req) { return crypto_ahash_reqtfm(req)->update(req); }
static inline int crypto_ahash_export(ahash_request* req, void* out)
{
    return crypto_ahash_reqtfm(req)->export_state(req, out);
}
static inline int crypto_ahash_import(ahash_request* req, const void* in)
{
    return crypto_ahash_reqtfm(req)->import_state(req, in);
}
// The callback is called without a null test, so a request that may complete this way needs one
// set beforehand.
static inline void ahash_request_complete(ahash_request* req, int err) { req->base.completion_fn(&req->base, err); }
static inline u32 ahash_request_flags(ahash_request* req) { return req->base.flags; }
// Recovers the request in a completion callback, which is handed the address of the embedded base.
static inline ahash_request* ahash_request_cast(crypto_async_request* req)
{
    return container_of(req, ahash_request, base);
}

// True only when nothing is left in the current entry and nothing in the rest of the list. With
// entrylen 0 and total 512 the OR is nonzero and the result is 0; with both 0 the result is 1.
static inline int crypto_hash_walk_last(crypto_hash_walk* walk) { return !(walk->entrylen | walk->total); }

// The scatter-list hash interface's descriptor behind a plain transform.
static inline shash_desc** crypto_hash_compat_ctx(crypto_tfm* tfm)
{
    // The context holds a pointer to a descriptor, not the descriptor itself. Returning the
    // address of that slot lets callers both store the pointer and read it back.
    return static_cast<shash_desc**>(crypto_tfm_ctx(tfm));
}
