// The kernel's interface to the liblzma stream decoder.  Memory comes from
// the kernel's allocators: small blocks from kmalloc, the dictionary and
// other large ones from vmalloc.
#define DRELM_MODNAME "xz_dec"

#include <drelm/xz.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

#include <lzma.h>

struct xz_dec {
    lzma_stream strm;
    lzma_allocator allocator;
    xz_mode mode;
    uint64_t memlimit;
};

MODULE_VERSION("1.0");

namespace {

constexpr size_t KMALLOC_LIMIT = 32768;

void* xz_alloc(void*, size_t nmemb, size_t size)
{
    if (size && nmemb > SIZE_MAX / size)
        return nullptr;
    size_t n = nmemb * size;
    if (n <= KMALLOC_LIMIT)
        return kmalloc(n, GFP_KERNEL);
    return vmalloc(n);
}

void xz_free(void*, void* ptr)
{
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

xz_ret map_result(lzma_ret ret)
{
    switch (ret) {
    case LZMA_OK: return XZ_OK;
    case LZMA_STREAM_END: return XZ_STREAM_END;
    case LZMA_UNSUPPORTED_CHECK: return XZ_UNSUPPORTED_CHECK;
    case LZMA_MEM_ERROR: return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR: return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR: return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR: return XZ_OPTIONS_ERROR;
    case LZMA_DATA_ERROR: return XZ_DATA_ERROR;
    case LZMA_BUF_ERROR: return XZ_BUF_ERROR;
    default: return XZ_PROG_ERROR;
    }
}

lzma_ret start_decoder(xz_dec* s)
{
    return lzma_stream_decoder(&s->strm, s->memlimit, 0);
}

}  // namespace

extern "C" {

xz_dec* xz_dec_init(xz_mode mode, u32 dict_max)
{
    xz_dec* s = static_cast<xz_dec*>(kzalloc(sizeof(*s), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->mode = mode;
    s->allocator = {xz_alloc, xz_free, nullptr};
    s->strm = LZMA_STREAM_INIT;
    s->strm.allocator = &s->allocator;
    // The limit bounds the dictionary; the decoder's other state is small.
    s->memlimit = (mode == XZ_SINGLE || dict_max == 0) ? UINT64_MAX : (uint64_t)dict_max + (1 << 16);
    if (start_decoder(s) != LZMA_OK) {
        kfree(s);
        return nullptr;
    }
    return s;
}

xz_ret xz_dec_run(xz_dec* s, xz_buf* b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_PROG_ERROR;
    s->strm.next_in = b->in + b->in_pos;
    s->strm.avail_in = b->in_size - b->in_pos;
    s->strm.next_out = b->out + b->out_pos;
    s->strm.avail_out = b->out_size - b->out_pos;

    lzma_ret ret;
    if (s->mode == XZ_SINGLE) {
        // All input and all room are there: run until the stream ends or
        // the decoder can make no more progress.
        do
            ret = lzma_code(&s->strm, LZMA_FINISH);
        while (ret == LZMA_OK);
    } else {
        ret = lzma_code(&s->strm, LZMA_RUN);
    }

    b->in_pos = b->in_size - s->strm.avail_in;
    b->out_pos = b->out_size - s->strm.avail_out;

    // In one call, input that ends before the stream does is corrupt data;
    // only a full output buffer is a buffer error.
    if (s->mode == XZ_SINGLE && ret == LZMA_BUF_ERROR && b->out_pos < b->out_size)
        return XZ_DATA_ERROR;
    return map_result(ret);
}

void xz_dec_reset(xz_dec* s) { start_decoder(s); }

void xz_dec_end(xz_dec* s)
{
    if (!s)
        return;
    lzma_end(&s->strm);
    kfree(s);
}

}  // extern "C"
