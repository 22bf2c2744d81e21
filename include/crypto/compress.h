// The partial-compression kind: compressors driven in several steps over
// a stream.  Nothing built in registers one; the kind exists for those
// that register later.
#pragma once

#include <crypto/algapi.h>

extern "C" {
struct crypto_pcomp {
    crypto_tfm base;
};

// Eight operations in front of the registered algorithm.
struct pcomp_alg {
    int (*compress_setup)(crypto_pcomp* tfm, const void* params, unsigned int len);
    int (*compress_init)(crypto_pcomp* tfm);
    int (*compress_update)(crypto_pcomp* tfm, void* req);
    int (*compress_final)(crypto_pcomp* tfm, void* req);
    int (*decompress_setup)(crypto_pcomp* tfm, const void* params, unsigned int len);
    int (*decompress_init)(crypto_pcomp* tfm);
    int (*decompress_update)(crypto_pcomp* tfm, void* req);
    int (*decompress_final)(crypto_pcomp* tfm, void* req);
    crypto_alg base;
};

extern const crypto_type crypto_pcomp_type;

crypto_pcomp* crypto_alloc_pcomp(const char* alg_name, u32 type, u32 mask);
int crypto_register_pcomp(pcomp_alg* alg);
int crypto_unregister_pcomp(pcomp_alg* alg);
}

static inline void crypto_free_pcomp(crypto_pcomp* tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
