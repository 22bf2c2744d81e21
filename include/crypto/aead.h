// Authenticated encryption that generates its own IVs, and the pieces
// AEAD templates and IV generators are built from.
#pragma once

#include <crypto/algapi.h>

extern "C" {
// Wraps an ordinary AEAD request with the two extra inputs of IV generation: a sequence number and
// the place for the generated IV. The setters below fill the embedded request through the plain
// AEAD helpers, so both kinds share one layout for lists, callback and transform.
struct aead_givcrypt_request {
    u64 seq;
    u8* giv;
    aead_request areq;
};
// The two leading fields are far smaller than CRYPTO_MINALIGN, so padding follows them and the
// inner request starts on that boundary.
static_assert(__builtin_offsetof(aead_givcrypt_request, areq) == CRYPTO_MINALIGN);

extern const crypto_type crypto_nivaead_type;

crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask);
int crypto_grab_aead(crypto_aead_spawn* spawn, const char* name, u32 type, u32 mask);

crypto_instance* aead_geniv_alloc(crypto_template* tmpl, crypto_attr** tb, u32 type, u32 mask);
void aead_geniv_free(crypto_instance* inst);
int aead_geniv_init(crypto_tfm* tfm);
void aead_geniv_exit(crypto_tfm* tfm);
}

static inline crypto_aead* aead_givcrypt_reqtfm(aead_givcrypt_request* req) { return crypto_aead_reqtfm(&req->areq); }
static inline int crypto_aead_givencrypt(aead_givcrypt_request* req)
{
    // The operation is found through areq.base.tfm, so aead_givcrypt_set_tfm must have run on the
    // request first.
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_aead_givdecrypt(aead_givcrypt_request* req)
{
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givdecrypt(req);
}
static inline void aead_givcrypt_set_tfm(aead_givcrypt_request* req, crypto_aead* tfm)
{
    req->areq.base.tfm = crypto_aead_tfm(tfm);
}
static inline void aead_givcrypt_set_callback(aead_givcrypt_request* req, u32 flags, crypto_completion_t fn,
                                              void* data)
{
    aead_request_set_callback(&req->areq, flags, fn, data);
}
static inline void aead_givcrypt_set_crypt(aead_givcrypt_request* req, scatterlist* src, scatterlist* dst,
                                           unsigned int nbytes, void* iv)
{
    aead_request_set_crypt(&req->areq, src, dst, nbytes, static_cast<u8*>(iv));
}
static inline void aead_givcrypt_set_assoc(aead_givcrypt_request* req, scatterlist* assoc, unsigned int assoclen)
{
    aead_request_set_assoc(&req->areq, assoc, assoclen);
}
// Only the pointer is stored, so the buffer must stay valid for as long as the request is in use.
static inline void aead_givcrypt_set_giv(aead_givcrypt_request* req, u8* giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}
static inline void aead_givcrypt_complete(aead_givcrypt_request* req, int err)
{
    // The callback receives the address of areq.base, not of this wrapper; a callback needing giv
    // or seq has to step back with container_of.
    aead_request_complete(&req->areq, err);
}
static inline u32 aead_givcrypt_flags(aead_givcrypt_request* req) { return req->areq.base.flags; }

static inline crypto_aead* aead_geniv_base(crypto_aead* geniv) { return crypto_aead_crt(geniv)->base; }
static inline crypto_alg* crypto_aead_spawn_alg(crypto_aead_spawn* spawn) { return spawn->base.alg; }
static inline void crypto_set_aead_spawn(crypto_aead_spawn* spawn, crypto_instance* inst) { spawn->base.inst = inst; }
static inline void crypto_drop_aead(crypto_aead_spawn* spawn) { crypto_drop_spawn(&spawn->base); }
static inline crypto_aead* crypto_spawn_aead(crypto_aead_spawn* spawn)
{
    return __crypto_aead_cast(crypto_spawn_tfm(&spawn->base, CRYPTO_KIND_AEAD, CRYPTO_KIND_MASK));
}
static inline void crypto_aead_set_reqsize(crypto_aead* aead, unsigned int reqsize)
{
    // This assigns rather than adds, so the caller must pass the whole size, including room for
    // any nested request.
    crypto_aead_crt(aead)->reqsize = reqsize;
}
