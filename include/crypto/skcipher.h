// Block ciphers that generate their own IVs: the IV-generating request,
// the givcipher kind, and the pieces IV-generator templates are built from.
#pragma once

#include <crypto/algapi.h>

extern "C" {
struct skcipher_givcrypt_request {
    u64 seq;
    u8* giv;
    ablkcipher_request creq;
};
static_assert(__builtin_offsetof(skcipher_givcrypt_request, creq) == CRYPTO_MINALIGN);

extern const crypto_type crypto_givcipher_type;
extern const char* skcipher_default_geniv;

int skcipher_null_givencrypt(skcipher_givcrypt_request* req);
int skcipher_null_givdecrypt(skcipher_givcrypt_request* req);
const char* crypto_default_geniv(const crypto_alg* alg);
crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_skcipher_spawn* spawn, const char* name, u32 type, u32 mask);

crypto_instance* skcipher_geniv_alloc(crypto_template* tmpl, crypto_attr** tb, u32 type, u32 mask);
void skcipher_geniv_free(crypto_instance* inst);
int skcipher_geniv_init(crypto_tfm* tfm);
void skcipher_geniv_exit(crypto_tfm* tfm);
}

static inline crypto_ablkcipher* skcipher_givcrypt_reqtfm(skcipher_givcrypt_request* req)
{
    return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline int crypto_skcipher_givencrypt(skcipher_givcrypt_request* req)
{
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(skcipher_givcrypt_request* req)
{
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}
static inline void skcipher_givcrypt_set_tfm(skcipher_givcrypt_request* req, crypto_ablkcipher* tfm)
{
    req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline void skcipher_givcrypt_set_callback(skcipher_givcrypt_request* req, u32 flags,
                                                  crypto_completion_t fn, void* data)
{
    ablkcipher_request_set_callback(&req->creq, flags, fn, data);
}
static inline void skcipher_givcrypt_set_crypt(skcipher_givcrypt_request* req, scatterlist* src,
                                               scatterlist* dst, unsigned int nbytes, void* iv)
{
    ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(skcipher_givcrypt_request* req, u8* giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}
static inline void skcipher_givcrypt_complete(skcipher_givcrypt_request* req, int err)
{
    ablkcipher_request_complete(&req->creq, err);
}
static inline u32 skcipher_givcrypt_flags(skcipher_givcrypt_request* req) { return req->creq.base.flags; }

// The transform an IV generator encrypts with.
static inline crypto_ablkcipher* skcipher_geniv_cipher(crypto_ablkcipher* geniv)
{
    return crypto_ablkcipher_crt(geniv)->base;
}

static inline crypto_alg* crypto_skcipher_spawn_alg(crypto_skcipher_spawn* spawn) { return spawn->base.alg; }
static inline void crypto_set_skcipher_spawn(crypto_skcipher_spawn* spawn, crypto_instance* inst)
{
    spawn->base.inst = inst;
}
static inline void crypto_drop_skcipher(crypto_skcipher_spawn* spawn) { crypto_drop_spawn(&spawn->base); }
static inline crypto_ablkcipher* crypto_spawn_skcipher(crypto_skcipher_spawn* spawn)
{
    return __crypto_ablkcipher_cast(
        crypto_spawn_tfm(&spawn->base, CRYPTO_KIND_BLKCIPHER, CRYPTO_KIND_BLKCIPHER_MASK));
}
static inline unsigned int crypto_skcipher_spawn_ivsize(crypto_skcipher_spawn* spawn)
{
    crypto_alg* alg = crypto_skcipher_spawn_alg(spawn);
    return alg->type == &crypto_blkcipher_type ? alg->u.blkcipher.ivsize : alg->u.ablkcipher.ivsize;
}
static inline void crypto_ablkcipher_set_reqsize(crypto_ablkcipher* tfm, unsigned int reqsize)
{
    crypto_ablkcipher_crt(tfm)->reqsize = reqsize;
}
