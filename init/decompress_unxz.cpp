// The xz front end: runs the xz stream decoder over a member, either in one
// call over a whole buffer or incrementally between fill and flush.
#include <drelm/decompress.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/xz.h>

static constexpr size_t XZ_IOBUF_SIZE = 4096;

extern "C" int __init unxz(unsigned char* in, long in_size, long (*fill)(void*, unsigned long),
                           long (*flush)(void*, unsigned long), unsigned char* out, long* in_used,
                           void (*error)(const char* x))
{
    xz_buf b;
    xz_dec* s;
    xz_ret ret;
    bool must_free_in = false;

    // Incremental decoding grows the dictionary as the stream asks.
    if (!fill && !flush)
        s = xz_dec_init(XZ_SINGLE, 0);
    else
        s = xz_dec_init(XZ_DYNALLOC, 0);
    if (!s)
        goto error_alloc_state;

    if (flush) {
        b.out = static_cast<u8*>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!b.out)
            goto error_alloc_out;
        b.out_size = XZ_IOBUF_SIZE;
    } else {
        b.out = out;
        b.out_size = (size_t)-1;
    }

    if (!in) {
        must_free_in = true;
        in = static_cast<unsigned char*>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
        if (!in)
            goto error_alloc_in;
        in_size = 0;
    }

    b.in = in;
    b.in_pos = 0;
    b.in_size = (size_t)in_size;
    b.out_pos = 0;

    if (in_used)
        *in_used = 0;

    if (!fill && !flush) {
        ret = xz_dec_run(s, &b);
    } else {
        do {
            if (b.in_pos == b.in_size && fill) {
                if (in_used)
                    *in_used += b.in_pos;
                b.in_pos = 0;
                in_size = fill(in, XZ_IOBUF_SIZE);
                if (in_size < 0) {
                    // The input ended inside the stream.
                    ret = XZ_BUF_ERROR;
                    break;
                }
                b.in_size = (size_t)in_size;
            }

            ret = xz_dec_run(s, &b);

            // Output goes on when the buffer is full, and once more when
            // the decoder stops with some of it still pending.
            if (flush && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
                if (flush(b.out, b.out_pos) != (long)b.out_pos)
                    ret = XZ_BUF_ERROR;
                b.out_pos = 0;
            }
        } while (ret == XZ_OK);

        if (must_free_in)
            kfree(in);
        if (flush)
            kfree(b.out);
    }

    if (in_used)
        *in_used += b.in_pos;

    xz_dec_end(s);

    switch (ret) {
    case XZ_STREAM_END:
        return 0;
    case XZ_MEM_ERROR:
        error("XZ decompressor ran out of memory");
        break;
    case XZ_FORMAT_ERROR:
        error("Input is not in the XZ format (wrong magic bytes)");
        break;
    case XZ_OPTIONS_ERROR:
        error("Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        error("XZ-compressed data is corrupt");
        break;
    default:
        error("Bug in the XZ decompressor");
        break;
    }
    return -1;

error_alloc_in:
    if (flush)
        kfree(b.out);
error_alloc_out:
    xz_dec_end(s);
error_alloc_state:
    error("XZ decompressor ran out of memory");
    return -1;
}
