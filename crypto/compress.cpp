// The compressor kind, whose operations forward to the algorithm, and the
// partial-compression kind.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/compress.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>

namespace {

// Connects two compression kinds to the crypto core. For plain compressors,
// crypto_init_compress_ops installs forwarders that look up the algorithm through the transform on
// each call. For partial compression, the type descriptor supplies the sizing, setup and reporting
// hooks, and the register function ties an algorithm to that descriptor.
int crypto_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    return tfm->alg->u.compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    return tfm->alg->u.compress.decompress(tfm, src, slen, dst, dlen);
}

// The context needs just what the algorithm asks for, with nothing added for the kind.
unsigned int crypto_pcomp_extsize(crypto_alg* alg) { return alg->ctxsize; }

int crypto_pcomp_init(crypto_tfm*, u32, u32) { return 0; }

int crypto_pcomp_init_tfm(crypto_tfm*) { return 0; }

void crypto_pcomp_show(seq_file* m, crypto_alg*) { seq_printf(m, "type         : pcomp\n"); }

int crypto_pcomp_report(sk_buff* skb, crypto_alg*) { return crypto_report_pcomp(skb); }

}  // namespace

extern "C" {

int crypto_init_compress_ops(crypto_tfm* tfm)
{
    compress_tfm* ops = &tfm->ops.compress;
    ops->compress = crypto_compress;
    ops->decompress = crypto_decompress;
    return 0;
}

// maskclear and maskset make the core replace the kind bits in a caller's type and mask, so a
// lookup through crypto_alloc_pcomp matches this kind only.
const crypto_type crypto_pcomp_type = {
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .report = crypto_pcomp_report,
    .type = CRYPTO_KIND_PCOMPRESS,
    .maskclear = ~(u32)CRYPTO_KIND_MASK,
    .maskset = CRYPTO_KIND_MASK,
    .tfmsize = 0,
};

crypto_pcomp* crypto_alloc_pcomp(const char* alg_name, u32 type, u32 mask)
{
    return static_cast<crypto_pcomp*>(crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask));
}

int crypto_register_pcomp(pcomp_alg* alg)
{
    crypto_alg* base = &alg->base;
    base->type = &crypto_pcomp_type;
    // Clears the kind bits before setting them, so a leftover kind cannot mix with this one; the
    // other flags are kept.
    base->flags &= ~CRYPTO_KIND_MASK;
    base->flags |= CRYPTO_KIND_PCOMPRESS;
    return crypto_register_alg(base);
}

int crypto_unregister_pcomp(pcomp_alg* alg) { return crypto_unregister_alg(&alg->base); }

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_alloc_pcomp);
EXPORT_SYMBOL_GPL(crypto_register_pcomp);
EXPORT_SYMBOL_GPL(crypto_unregister_pcomp);
