// "deflate": raw deflate through zlib with a 2 KB window.  Each transform
// owns one compression and one decompression stream with their work areas;
// every call starts from a reset stream.
#include "internal.h"
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/vmalloc.h>
#include <drelm/zlib.h>

namespace {

// Compresses and decompresses whole buffers as raw deflate data, with no zlib header or checksum
// around them. deflate_init allocates a workspace for each direction and prepares both streams,
// and deflate_exit takes them down again. In between, deflate_compress and deflate_decompress
// reset their stream, point it at the caller's buffers and run it to its end. Since the streams
// belong to the transform and not to the call, two calls in the same direction on one transform
// must not overlap.
constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
// Base-2 logarithm of the window: 2^11 = 2048 bytes. The calls below pass it negated, which is how
// zlib is asked for raw deflate; both directions have to agree on that sign.
constexpr int DEFLATE_DEF_WINBITS = 11;
constexpr int DEFLATE_DEF_MEMLEVEL = DEF_MEM_LEVEL;

struct deflate_ctx {
    z_stream comp_stream;
    z_stream decomp_stream;
};

int deflate_comp_init(deflate_ctx* ctx)
{
    z_stream* stream = &ctx->comp_stream;

    stream->workspace = vzalloc(zlib_deflate_workspacesize(-DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL));
    if (!stream->workspace)
        return -ENOMEM;
    if (zlib_deflateInit2(stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL,
                          Z_DEFAULT_STRATEGY) != Z_OK) {
        // The workspace is released here because deflate_init returns at once on this error and
        // does not call deflate_comp_exit.
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

int deflate_decomp_init(deflate_ctx* ctx)
{
    z_stream* stream = &ctx->decomp_stream;

    stream->workspace = vzalloc(zlib_inflate_workspacesize());
    if (!stream->workspace)
        return -ENOMEM;
    if (zlib_inflateInit2(stream, -DEFLATE_DEF_WINBITS) != Z_OK) {
        vfree(stream->workspace);
        stream->workspace = nullptr;
        return -EINVAL;
    }
    return 0;
}

void deflate_comp_exit(deflate_ctx* ctx)
{
    // The stream is ended before its workspace is freed, as zlib keeps the stream's state in that
    // memory.
    zlib_deflateEnd(&ctx->comp_stream);
    vfree(ctx->comp_stream.workspace);
}

void deflate_decomp_exit(deflate_ctx* ctx)
{
    zlib_inflateEnd(&ctx->decomp_stream);
    vfree(ctx->decomp_stream.workspace);
}

int deflate_init(crypto_tfm* tfm)
{
    deflate_ctx* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));

    int ret = deflate_comp_init(ctx);
    if (ret)
        return ret;
    // If this second step fails it has already freed its own workspace, so undoing the compression
    // side leaves nothing allocated.
    ret = deflate_decomp_init(ctx);
    if (ret)
        deflate_comp_exit(ctx);
    return ret;
}

void deflate_exit(crypto_tfm* tfm)
{
    deflate_ctx* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));

    deflate_comp_exit(ctx);
    deflate_decomp_exit(ctx);
}

// One shot: a destination too small for the whole stream is an error, not
// a truncated stream.
int deflate_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    deflate_ctx* dctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    z_stream* stream = &dctx->comp_stream;

    // The reset keeps workspace and parameters but clears the totals, so total_out below counts
    // this call's output alone.
    if (zlib_deflateReset(stream) != Z_OK)
        return -EINVAL;

    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    // *dlen is the capacity of dst on entry and the number of bytes produced on success; a failed
    // call leaves it unchanged.
    stream->avail_out = *dlen;

    if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END)
        return -EINVAL;
    *dlen = stream->total_out;
    return 0;
}

int deflate_decompress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen)
{
    deflate_ctx* dctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
    z_stream* stream = &dctx->decomp_stream;

    if (zlib_inflateReset(stream) != Z_OK)
        return -EINVAL;

    stream->next_in = src;
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;

    int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
    // All input taken and room left but no end seen yet: one dummy byte
    // lets the decoder finish a stream whose last block ended the input.
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        static const u8 zerostuff = 0;
        stream->next_in = &zerostuff;
        stream->avail_in = 1;
        ret = zlib_inflate(stream, Z_FINISH);
    }
    // A damaged stream, a truncated one and one that does not fit in dst all end here with the
    // same error.
    if (ret != Z_STREAM_END)
        return -EINVAL;
    *dlen = stream->total_out;
    return 0;
}

constinit crypto_alg alg = {
    .flags = CRYPTO_KIND_COMPRESS,
    .ctxsize = sizeof(deflate_ctx),
    .name = "deflate",
    .u = {.compress = {.compress = deflate_compress, .decompress = deflate_decompress}},
    .init = deflate_init,
    .exit = deflate_exit,
};

int __init deflate_mod_init(void) { return crypto_register_alg(&alg); }

void __exit deflate_mod_fini(void) { crypto_unregister_alg(&alg); }

}  // namespace

module_init(deflate_mod_init);
module_exit(deflate_mod_fini);
