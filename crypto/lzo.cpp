// "lzo": LZO1X-1 compression and bounds-checked decompression.  The
// compressor does not bound its output: callers give it a destination of
// the worst-case size.
#include "internal.h"
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/lzo.h>
#include <drelm/vmalloc.h>

namespace {

// Offers LZO as a compression algorithm whose transform context holds one pointer to the
// compressor's scratch memory. lzo_init allocates that memory when a transform is made and
// lzo_exit frees it. Compression works in it, so two compressions on one transform must not
// overlap, while decompression needs no scratch memory.
struct lzo_ctx {
    void* lzo_comp_mem;
};

int lzo_init(crypto_tfm* tfm)
{
    lzo_ctx* ctx = static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm));

    ctx->lzo_comp_mem = vmalloc(LZO1X_MEM_COMPRESS);
    if (!ctx->lzo_comp_mem)
        return -ENOMEM;
    return 0;
}

void lzo_exit(crypto_tfm* tfm)
{
    lzo_ctx* ctx = static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm));
    vfree(ctx->lzo_comp_mem);
}

int lzo_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    lzo_ctx* ctx = static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm));
    // The library reports the length through a size_t, wider than *dlen on 64-bit builds, so it
    // goes through a local. On failure *dlen keeps its old value.
    size_t tmp_len = *dlen;

    if (lzo1x_1_compress(src, slen, dst, &tmp_len, ctx->lzo_comp_mem) != LZO_E_OK)
        return -EINVAL;
    *dlen = tmp_len;
    return 0;
}

int lzo_decompress(crypto_tfm*, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    // The incoming *dlen is the room at dst; output that would exceed it ends in -EINVAL.
    size_t tmp_len = *dlen;

    if (lzo1x_decompress_safe(src, slen, dst, &tmp_len) != LZO_E_OK)
        return -EINVAL;
    *dlen = tmp_len;
    return 0;
}

constinit crypto_alg alg = {
    .flags = CRYPTO_KIND_COMPRESS,
    .ctxsize = sizeof(lzo_ctx),
    .name = "lzo",
    .u = {.compress = {.compress = lzo_compress, .decompress = lzo_decompress}},
    .init = lzo_init,
    .exit = lzo_exit,
};

int __init lzo_mod_init(void) { return crypto_register_alg(&alg); }

void __exit lzo_mod_fini(void) { crypto_unregister_alg(&alg); }

}  // namespace

module_init(lzo_mod_init);
module_exit(lzo_mod_fini);
