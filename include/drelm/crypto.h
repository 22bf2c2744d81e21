// The crypto API seen by its users: registered algorithms, transforms of
// them obtained by name, and the operations of each kind (single-block
// ciphers, compressors, block ciphers, authenticated encryption, hashes
// and random generators).
#pragma once

#include <drelm/types.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/list.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/atomic.h>

// Kinds of algorithm: the low four bits of crypto_alg::flags.
#define CRYPTO_KIND_MASK 0x0000000f
#define CRYPTO_KIND_CIPHER 0x00000001
#define CRYPTO_KIND_COMPRESS 0x00000002
#define CRYPTO_KIND_AEAD 0x00000003
#define CRYPTO_KIND_BLKCIPHER 0x00000004
#define CRYPTO_KIND_ABLKCIPHER 0x00000005
#define CRYPTO_KIND_GIVCIPHER 0x00000006
#define CRYPTO_KIND_DIGEST 0x00000008
#define CRYPTO_KIND_HASH 0x00000008
#define CRYPTO_KIND_SHASH 0x00000009
#define CRYPTO_KIND_AHASH 0x0000000a
#define CRYPTO_KIND_RNG 0x0000000c
#define CRYPTO_KIND_PCOMPRESS 0x0000000f

// Kind masks that let a lookup match several kinds.
#define CRYPTO_KIND_HASH_MASK 0x0000000e
#define CRYPTO_KIND_AHASH_MASK 0x0000000c
#define CRYPTO_KIND_BLKCIPHER_MASK 0x0000000c

// Flag bits of crypto_alg::flags above the kind.
#define ALGF_PLACEHOLDER 0x00000010
#define ALGF_DEAD 0x00000020
#define ALGF_DYING 0x00000040
#define ALGF_ASYNC 0x00000080
#define ALGF_NEED_FALLBACK 0x00000100
#define ALGF_IVGEN 0x00000200
#define ALGF_TESTED 0x00000400
#define ALGF_INSTANCE 0x00000800

// Transform flags: requests in bits 8-19, results in bits 20-31.
#define TFMF_REQ_MASK 0x000fff00
#define TFMF_RES_MASK 0xfff00000
#define TFMF_FORBID_WEAK_KEYS 0x00000100
#define TFMF_MAY_SLEEP 0x00000200
#define TFMF_MAY_BACKLOG 0x00000400
#define TFMF_WEAK_KEY 0x00100000
#define TFMF_BAD_KEY_LEN 0x00200000
#define TFMF_BAD_KEY_SCHED 0x00400000
#define TFMF_BAD_BLOCK_LEN 0x00800000
#define TFMF_BAD_FLAGS 0x01000000

#define CRYPTO_MAX_ALG_NAME 64

// Every transform context, request context and hash state starts on this
// boundary; the general allocator's blocks are aligned to it as well.
#define CRYPTO_MINALIGN 128
#define CRYPTO_MINALIGN_ATTR __aligned(CRYPTO_MINALIGN)

extern "C" {
struct crypto_ablkcipher;
struct crypto_aead;
struct crypto_blkcipher;
struct crypto_hash;
struct crypto_rng;
struct crypto_tfm;
struct crypto_type;
struct aead_givcrypt_request;
struct skcipher_givcrypt_request;
struct scatterlist;
struct module;
struct seq_file;
struct sk_buff;

typedef void (*crypto_completion_t)(struct crypto_async_request* req, int err);

// The header of every asynchronous request.
struct crypto_async_request {
    list_head list;
    crypto_completion_t completion_fn;
    void* data;
    crypto_tfm* tfm;
    u32 flags;
};

struct ablkcipher_request {
    crypto_async_request base;
    unsigned int nbytes;
    void* info;
    scatterlist* src;
    scatterlist* dst;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};

struct aead_request {
    crypto_async_request base;
    unsigned int assoclen;
    unsigned int cryptlen;
    u8* iv;
    scatterlist* assoc;
    scatterlist* src;
    scatterlist* dst;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};

// The caller's side of a synchronous block-cipher operation.
struct blkcipher_desc {
    crypto_blkcipher* tfm;
    void* info;
    u32 flags;
};

// The caller's side of the scatter-list hash interface.
struct hash_desc {
    crypto_hash* tfm;
    u32 flags;
};

// Per-kind operations of an algorithm (the union crypto_alg::u).
struct ablkcipher_alg {
    int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
    int (*encrypt)(ablkcipher_request* req);
    int (*decrypt)(ablkcipher_request* req);
    int (*givencrypt)(skcipher_givcrypt_request* req);
    int (*givdecrypt)(skcipher_givcrypt_request* req);
    const char* geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct aead_alg {
    int (*setkey)(crypto_aead* tfm, const u8* key, unsigned int keylen);
    int (*setauthsize)(crypto_aead* tfm, unsigned int authsize);
    int (*encrypt)(aead_request* req);
    int (*decrypt)(aead_request* req);
    int (*givencrypt)(aead_givcrypt_request* req);
    int (*givdecrypt)(aead_givcrypt_request* req);
    const char* geniv;
    unsigned int ivsize;
    unsigned int maxauthsize;
};

struct blkcipher_alg {
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
    int (*encrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
    int (*decrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
    const char* geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct cipher_alg {
    unsigned int min_keysize;
    unsigned int max_keysize;
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
    void (*encrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
};

// dlen holds the capacity of dst on entry and the bytes produced on success.
struct compress_alg {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
};

struct rng_alg {
    int (*get_random)(crypto_rng* tfm, u8* rdata, unsigned int dlen);
    int (*reset)(crypto_rng* tfm, u8* seed, unsigned int slen);
    unsigned int seedsize;
};

// One registered implementation of an algorithm.
struct crypto_alg {
    list_head list;
    list_head users;
    u32 flags;
    unsigned int blocksize;
    unsigned int ctxsize;
    unsigned int alignmask;
    int priority;
    atomic_t refcnt;
    char name[CRYPTO_MAX_ALG_NAME];
    char driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type* type;
    union {
        ablkcipher_alg ablkcipher;
        aead_alg aead;
        blkcipher_alg blkcipher;
        cipher_alg cipher;
        compress_alg compress;
        rng_alg rng;
        unsigned long words[9];
    } u;
    int (*init)(crypto_tfm* tfm);
    void (*exit)(crypto_tfm* tfm);
    void (*destroy)(crypto_alg* alg);
    module* module;
};
static_assert(sizeof(((crypto_alg*)nullptr)->u) == 9 * sizeof(void*));

// Per-kind operations of a transform (the union crypto_tfm::ops).
struct ablkcipher_tfm {
    int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
    int (*encrypt)(ablkcipher_request* req);
    int (*decrypt)(ablkcipher_request* req);
    int (*givencrypt)(skcipher_givcrypt_request* req);
    int (*givdecrypt)(skcipher_givcrypt_request* req);
    crypto_ablkcipher* base;
    unsigned int ivsize;
    unsigned int reqsize;
};

struct aead_tfm {
    int (*setkey)(crypto_aead* tfm, const u8* key, unsigned int keylen);
    int (*encrypt)(aead_request* req);
    int (*decrypt)(aead_request* req);
    int (*givencrypt)(aead_givcrypt_request* req);
    int (*givdecrypt)(aead_givcrypt_request* req);
    crypto_aead* base;
    unsigned int ivsize;
    unsigned int authsize;
    unsigned int reqsize;
};

struct blkcipher_tfm {
    void* iv;
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
    int (*encrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
    int (*decrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
};

struct cipher_tfm {
    int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
    void (*encrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct hash_tfm {
    int (*init)(hash_desc* desc);
    int (*update)(hash_desc* desc, scatterlist* sg, unsigned int nsg);
    int (*final)(hash_desc* desc, u8* out);
    int (*digest)(hash_desc* desc, scatterlist* sg, unsigned int nsg, u8* out);
    int (*setkey)(crypto_hash* tfm, const u8* key, unsigned int keylen);
    unsigned int digestsize;
};

struct compress_tfm {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
};

struct rng_tfm {
    int (*get_random)(crypto_rng* tfm, u8* rdata, unsigned int dlen);
    int (*reset)(crypto_rng* tfm, u8* seed, unsigned int slen);
};

// One user's working instance of an algorithm; its context (key schedule,
// working state) follows the header on the 128-byte boundary.
struct crypto_tfm {
    u32 flags;
    union {
        ablkcipher_tfm ablkcipher;
        aead_tfm aead;
        blkcipher_tfm blkcipher;
        cipher_tfm cipher;
        hash_tfm hash;
        compress_tfm compress;
        rng_tfm rng;
        unsigned long words[9];
    } ops;
    void (*exit)(crypto_tfm* tfm);
    crypto_alg* alg;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(crypto_tfm) == 128 && __builtin_offsetof(crypto_tfm, ctx) == 128);
static_assert(sizeof(((crypto_tfm*)nullptr)->ops) == 9 * sizeof(void*));

// The kinds' handles: a transform seen through the kind's operations.
struct crypto_ablkcipher { crypto_tfm base; };
struct crypto_aead { crypto_tfm base; };
struct crypto_blkcipher { crypto_tfm base; };
struct crypto_cipher { crypto_tfm base; };
struct crypto_comp { crypto_tfm base; };
struct crypto_hash { crypto_tfm base; };
struct crypto_rng { crypto_tfm base; };

// The registry (algorithms, lookups, transforms).
int crypto_register_alg(crypto_alg* alg);
int crypto_unregister_alg(crypto_alg* alg);
int crypto_register_algs(crypto_alg* algs, int count);
int crypto_unregister_algs(crypto_alg* algs, int count);
int crypto_has_alg(const char* name, u32 type, u32 mask);

crypto_tfm* crypto_alloc_base(const char* alg_name, u32 type, u32 mask);
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);

crypto_ablkcipher* crypto_alloc_ablkcipher(const char* alg_name, u32 type, u32 mask);
crypto_aead* crypto_alloc_aead(const char* alg_name, u32 type, u32 mask);
int crypto_aead_setauthsize(crypto_aead* tfm, unsigned int authsize);

// The shared random generator that the IV generators seed from.
extern crypto_rng* crypto_default_rng;
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
}

static inline void crypto_free_tfm(crypto_tfm* tfm) { crypto_destroy_tfm(tfm, tfm); }

static inline crypto_alg* crypto_tfm_alg(crypto_tfm* tfm) { return tfm->alg; }
static inline const char* crypto_tfm_alg_name(crypto_tfm* tfm) { return tfm->alg->name; }
static inline const char* crypto_tfm_alg_driver_name(crypto_tfm* tfm) { return tfm->alg->driver_name; }
static inline int crypto_tfm_alg_priority(crypto_tfm* tfm) { return tfm->alg->priority; }
static inline u32 crypto_tfm_alg_type(crypto_tfm* tfm) { return tfm->alg->flags & CRYPTO_KIND_MASK; }
static inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm* tfm) { return tfm->alg->blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm* tfm) { return tfm->alg->alignmask; }
static inline u32 crypto_tfm_get_flags(crypto_tfm* tfm) { return tfm->flags; }
static inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->flags |= flags; }
static inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->flags &= ~flags; }
static inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return tfm->ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }

// The lookup words of a kind: the kind bits forced, the kind mask added.
static inline u32 crypto_kind_type(u32 type, u32 kind) { return (type & ~CRYPTO_KIND_MASK) | kind; }
static inline u32 crypto_kind_mask(u32 mask) { return mask | CRYPTO_KIND_MASK; }

// Single-block ciphers (kind 1).
static inline crypto_cipher* __crypto_cipher_cast(crypto_tfm* tfm) { return (crypto_cipher*)tfm; }
static inline crypto_tfm* crypto_cipher_tfm(crypto_cipher* tfm) { return &tfm->base; }
static inline crypto_cipher* crypto_alloc_cipher(const char* alg_name, u32 type, u32 mask)
{
    return __crypto_cipher_cast(
        crypto_alloc_base(alg_name, crypto_kind_type(type, CRYPTO_KIND_CIPHER), crypto_kind_mask(mask)));
}
static inline void crypto_free_cipher(crypto_cipher* tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline int crypto_has_cipher(const char* alg_name, u32 type, u32 mask)
{
    return crypto_has_alg(alg_name, crypto_kind_type(type, CRYPTO_KIND_CIPHER), crypto_kind_mask(mask));
}
static inline cipher_tfm* crypto_cipher_crt(crypto_cipher* tfm) { return &crypto_cipher_tfm(tfm)->ops.cipher; }
static inline unsigned int crypto_cipher_blocksize(crypto_cipher* tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline unsigned int crypto_cipher_alignmask(crypto_cipher* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(crypto_cipher* tfm) { return crypto_tfm_get_flags(crypto_cipher_tfm(tfm)); }
static inline void crypto_cipher_set_flags(crypto_cipher* tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}
static inline void crypto_cipher_clear_flags(crypto_cipher* tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}
static inline int crypto_cipher_setkey(crypto_cipher* tfm, const u8* key, unsigned int keylen)
{
    return crypto_cipher_crt(tfm)->setkey(crypto_cipher_tfm(tfm), key, keylen);
}
static inline void crypto_cipher_encrypt_one(crypto_cipher* tfm, u8* dst, const u8* src)
{
    crypto_cipher_crt(tfm)->encrypt_one(crypto_cipher_tfm(tfm), dst, src);
}
static inline void crypto_cipher_decrypt_one(crypto_cipher* tfm, u8* dst, const u8* src)
{
    crypto_cipher_crt(tfm)->decrypt_one(crypto_cipher_tfm(tfm), dst, src);
}

// Compressors (kind 2).
static inline crypto_comp* __crypto_comp_cast(crypto_tfm* tfm) { return (crypto_comp*)tfm; }
static inline crypto_tfm* crypto_comp_tfm(crypto_comp* tfm) { return &tfm->base; }
static inline crypto_comp* crypto_alloc_comp(const char* alg_name, u32 type, u32 mask)
{
    return __crypto_comp_cast(
        crypto_alloc_base(alg_name, crypto_kind_type(type, CRYPTO_KIND_COMPRESS), crypto_kind_mask(mask)));
}
static inline void crypto_free_comp(crypto_comp* tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_has_comp(const char* alg_name, u32 type, u32 mask)
{
    return crypto_has_alg(alg_name, crypto_kind_type(type, CRYPTO_KIND_COMPRESS), crypto_kind_mask(mask));
}
static inline const char* crypto_comp_name(crypto_comp* tfm) { return crypto_tfm_alg_name(crypto_comp_tfm(tfm)); }
static inline compress_tfm* crypto_comp_crt(crypto_comp* tfm) { return &crypto_comp_tfm(tfm)->ops.compress; }
static inline int crypto_comp_compress(crypto_comp* tfm, const u8* src, unsigned int slen, u8* dst,
                                       unsigned int* dlen)
{
    return crypto_comp_crt(tfm)->compress(crypto_comp_tfm(tfm), src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(crypto_comp* tfm, const u8* src, unsigned int slen, u8* dst,
                                         unsigned int* dlen)
{
    return crypto_comp_crt(tfm)->decompress(crypto_comp_tfm(tfm), src, slen, dst, dlen);
}

// Synchronous block ciphers (kind 4) over scatter lists.
static inline crypto_blkcipher* __crypto_blkcipher_cast(crypto_tfm* tfm) { return (crypto_blkcipher*)tfm; }
static inline crypto_tfm* crypto_blkcipher_tfm(crypto_blkcipher* tfm) { return &tfm->base; }
static inline crypto_blkcipher* crypto_alloc_blkcipher(const char* alg_name, u32 type, u32 mask)
{
    type &= ~(CRYPTO_KIND_MASK | ALGF_ASYNC);
    type |= CRYPTO_KIND_BLKCIPHER;
    mask |= CRYPTO_KIND_MASK | ALGF_ASYNC;
    return __crypto_blkcipher_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_blkcipher(crypto_blkcipher* tfm) { crypto_free_tfm(crypto_blkcipher_tfm(tfm)); }
static inline blkcipher_tfm* crypto_blkcipher_crt(crypto_blkcipher* tfm)
{
    return &crypto_blkcipher_tfm(tfm)->ops.blkcipher;
}
static inline blkcipher_alg* crypto_blkcipher_alg(crypto_blkcipher* tfm)
{
    return &crypto_blkcipher_tfm(tfm)->alg->u.blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(crypto_blkcipher* tfm) { return crypto_blkcipher_alg(tfm)->ivsize; }
static inline unsigned int crypto_blkcipher_blocksize(crypto_blkcipher* tfm)
{
    return crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(tfm));
}
static inline unsigned int crypto_blkcipher_alignmask(crypto_blkcipher* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_blkcipher_tfm(tfm));
}
static inline u32 crypto_blkcipher_get_flags(crypto_blkcipher* tfm)
{
    return crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm));
}
static inline void crypto_blkcipher_set_flags(crypto_blkcipher* tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline void crypto_blkcipher_clear_flags(crypto_blkcipher* tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline int crypto_blkcipher_setkey(crypto_blkcipher* tfm, const u8* key, unsigned int keylen)
{
    return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
// With the transform's own IV.
static inline int crypto_blkcipher_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src,
                                           unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src,
                                           unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
// With the IV the caller put in desc->info.
static inline int crypto_blkcipher_encrypt_iv(blkcipher_desc* desc, scatterlist* dst, scatterlist* src,
                                              unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(blkcipher_desc* desc, scatterlist* dst, scatterlist* src,
                                              unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline void crypto_blkcipher_set_iv(crypto_blkcipher* tfm, const u8* src, unsigned int len)
{
    memcpy(crypto_blkcipher_crt(tfm)->iv, src, len);
}
static inline void crypto_blkcipher_get_iv(crypto_blkcipher* tfm, u8* dst, unsigned int len)
{
    memcpy(dst, crypto_blkcipher_crt(tfm)->iv, len);
}

// Asynchronous block ciphers (kinds 4 to 6 through the request interface).
static inline crypto_tfm* crypto_ablkcipher_tfm(crypto_ablkcipher* tfm) { return &tfm->base; }
static inline crypto_ablkcipher* __crypto_ablkcipher_cast(crypto_tfm* tfm) { return (crypto_ablkcipher*)tfm; }
static inline void crypto_free_ablkcipher(crypto_ablkcipher* tfm) { crypto_free_tfm(crypto_ablkcipher_tfm(tfm)); }
static inline ablkcipher_tfm* crypto_ablkcipher_crt(crypto_ablkcipher* tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->ops.ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(crypto_ablkcipher* tfm)
{
    return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(crypto_ablkcipher* tfm)
{
    return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_alignmask(crypto_ablkcipher* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_reqsize(crypto_ablkcipher* tfm)
{
    return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline u32 crypto_ablkcipher_get_flags(crypto_ablkcipher* tfm)
{
    return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}
static inline void crypto_ablkcipher_set_flags(crypto_ablkcipher* tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void crypto_ablkcipher_clear_flags(crypto_ablkcipher* tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline int crypto_ablkcipher_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen)
{
    ablkcipher_tfm* crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_ablkcipher* crypto_ablkcipher_reqtfm(ablkcipher_request* req)
{
    return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(ablkcipher_request* req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(ablkcipher_request* req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void ablkcipher_request_set_tfm(ablkcipher_request* req, crypto_ablkcipher* tfm)
{
    req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline unsigned int ablkcipher_request_size(crypto_ablkcipher* tfm)
{
    return sizeof(ablkcipher_request) + crypto_ablkcipher_reqsize(tfm);
}
static inline ablkcipher_request* ablkcipher_request_cast(crypto_async_request* req)
{
    return container_of(req, ablkcipher_request, base);
}
static inline ablkcipher_request* ablkcipher_request_alloc(crypto_ablkcipher* tfm, gfp_t gfp)
{
    auto* req = static_cast<ablkcipher_request*>(kmalloc(ablkcipher_request_size(tfm), gfp));
    if (req)
        ablkcipher_request_set_tfm(req, tfm);
    return req;
}
static inline void ablkcipher_request_free(ablkcipher_request* req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(ablkcipher_request* req, u32 flags, crypto_completion_t fn,
                                                   void* data)
{
    req->base.completion_fn = fn;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(ablkcipher_request* req, scatterlist* src, scatterlist* dst,
                                                unsigned int nbytes, void* iv)
{
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}

// Authenticated encryption (kind 3).
static inline crypto_tfm* crypto_aead_tfm(crypto_aead* tfm) { return &tfm->base; }
static inline crypto_aead* __crypto_aead_cast(crypto_tfm* tfm) { return (crypto_aead*)tfm; }
static inline void crypto_free_aead(crypto_aead* tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }
static inline aead_tfm* crypto_aead_crt(crypto_aead* tfm) { return &crypto_aead_tfm(tfm)->ops.aead; }
static inline unsigned int crypto_aead_ivsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->authsize; }
static inline unsigned int crypto_aead_blocksize(crypto_aead* tfm)
{
    return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(crypto_aead* tfm)
{
    return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline u32 crypto_aead_get_flags(crypto_aead* tfm) { return crypto_tfm_get_flags(crypto_aead_tfm(tfm)); }
static inline void crypto_aead_set_flags(crypto_aead* tfm, u32 flags) { crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags); }
static inline void crypto_aead_clear_flags(crypto_aead* tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline int crypto_aead_setkey(crypto_aead* tfm, const u8* key, unsigned int keylen)
{
    aead_tfm* crt = crypto_aead_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_aead* crypto_aead_reqtfm(aead_request* req) { return __crypto_aead_cast(req->base.tfm); }
static inline int crypto_aead_encrypt(aead_request* req) { return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req); }
static inline int crypto_aead_decrypt(aead_request* req) { return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req); }
static inline void aead_request_set_tfm(aead_request* req, crypto_aead* tfm)
{
    req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
static inline unsigned int aead_request_size(crypto_aead* tfm) { return sizeof(aead_request) + crypto_aead_reqsize(tfm); }
static inline void aead_request_set_callback(aead_request* req, u32 flags, crypto_completion_t fn, void* data)
{
    req->base.completion_fn = fn;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void aead_request_set_crypt(aead_request* req, scatterlist* src, scatterlist* dst,
                                          unsigned int cryptlen, u8* iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_assoc(aead_request* req, scatterlist* assoc, unsigned int assoclen)
{
    req->assoc = assoc;
    req->assoclen = assoclen;
}

// The scatter-list hash interface (kind 8 over a synchronous hash).
static inline crypto_hash* __crypto_hash_cast(crypto_tfm* tfm) { return (crypto_hash*)tfm; }
static inline crypto_tfm* crypto_hash_tfm(crypto_hash* tfm) { return &tfm->base; }
static inline crypto_hash* crypto_alloc_hash(const char* alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_KIND_MASK;
    mask &= ~CRYPTO_KIND_MASK;
    type |= CRYPTO_KIND_HASH;
    mask |= CRYPTO_KIND_HASH_MASK;
    return __crypto_hash_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_hash(crypto_hash* tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline hash_tfm* crypto_hash_crt(crypto_hash* tfm) { return &crypto_hash_tfm(tfm)->ops.hash; }
static inline unsigned int crypto_hash_digestsize(crypto_hash* tfm) { return crypto_hash_crt(tfm)->digestsize; }
static inline int crypto_hash_init(hash_desc* desc) { return crypto_hash_crt(desc->tfm)->init(desc); }
static inline int crypto_hash_update(hash_desc* desc, scatterlist* sg, unsigned int nbytes)
{
    return crypto_hash_crt(desc->tfm)->update(desc, sg, nbytes);
}
static inline int crypto_hash_final(hash_desc* desc, u8* out) { return crypto_hash_crt(desc->tfm)->final(desc, out); }
static inline int crypto_hash_digest(hash_desc* desc, scatterlist* sg, unsigned int nbytes, u8* out)
{
    return crypto_hash_crt(desc->tfm)->digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(crypto_hash* tfm, const u8* key, unsigned int keylen)
{
    return crypto_hash_crt(tfm)->setkey(tfm, key, keylen);
}

// Random generators (kind 12).
static inline crypto_tfm* crypto_rng_tfm(crypto_rng* tfm) { return &tfm->base; }
static inline crypto_rng* __crypto_rng_cast(crypto_tfm* tfm) { return (crypto_rng*)tfm; }
static inline crypto_rng* crypto_alloc_rng(const char* alg_name, u32 type, u32 mask)
{
    return __crypto_rng_cast(
        crypto_alloc_base(alg_name, crypto_kind_type(type, CRYPTO_KIND_RNG), crypto_kind_mask(mask)));
}
static inline void crypto_free_rng(crypto_rng* tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }
static inline rng_tfm* crypto_rng_crt(crypto_rng* tfm) { return &crypto_rng_tfm(tfm)->ops.rng; }
static inline rng_alg* crypto_rng_alg(crypto_rng* tfm) { return &crypto_rng_tfm(tfm)->alg->u.rng; }
static inline int crypto_rng_get_bytes(crypto_rng* tfm, u8* rdata, unsigned int dlen)
{
    return crypto_rng_crt(tfm)->get_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(crypto_rng* tfm, u8* seed, unsigned int slen)
{
    return crypto_rng_crt(tfm)->reset(tfm, seed, slen);
}
static inline unsigned int crypto_rng_seedsize(crypto_rng* tfm) { return crypto_rng_alg(tfm)->seedsize; }
