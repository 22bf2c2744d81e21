// The gzip front end: checks the member header and runs the raw inflate
// engine over the deflate stream, handing the output to flush in pieces.
#include <drelm/decompress.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/zlib.h>

static constexpr long GZIP_IOBUF_SIZE = 16 * 1024;
static constexpr long GZIP_OUTBUF_SIZE = 32 * 1024;

static long __init nofill(void* buffer, unsigned long len)
{
    (void)buffer, (void)len;
    return -1;
}

extern "C" int __init gunzip(unsigned char* buf, long len, long (*fill)(void*, unsigned long),
                             long (*flush)(void*, unsigned long), unsigned char* out_buf, long* pos,
                             void (*error)(const char* x))
{
    unsigned char* zbuf;
    z_stream* strm;
    unsigned long out_len;
    int rc = -1;

    if (flush) {
        out_len = GZIP_OUTBUF_SIZE;
        out_buf = static_cast<unsigned char*>(kmalloc(out_len, GFP_KERNEL));
    } else {
        // The caller's buffer has no stated end.
        out_len = ~0UL - (unsigned long)out_buf;
    }
    if (!out_buf) {
        error("Out of memory while allocating output buffer");
        goto gunzip_nomem1;
    }

    if (buf) {
        zbuf = buf;
    } else {
        zbuf = static_cast<unsigned char*>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
        len = 0;
    }
    if (!zbuf) {
        error("Out of memory while allocating input buffer");
        goto gunzip_nomem2;
    }

    strm = static_cast<z_stream*>(kzalloc(sizeof(*strm), GFP_KERNEL));
    if (!strm) {
        error("Out of memory while allocating z_stream");
        goto gunzip_nomem3;
    }

    // With flush the output buffer is reused, so the inflate state needs a
    // window of its own; without it the caller's buffer holds everything
    // and serves as the window.
    if (flush) {
        strm->workspace = kmalloc(zlib_inflate_workspacesize(), GFP_KERNEL);
        strm->workspace_size = 0;
    } else {
        strm->workspace = kmalloc(zlib_inflate_statesize(), GFP_KERNEL);
        strm->workspace_size = zlib_inflate_statesize();
    }
    if (!strm->workspace) {
        error("Out of memory while allocating workspace");
        goto gunzip_nomem4;
    }

    if (!fill)
        fill = nofill;

    if (len == 0)
        len = fill(zbuf, GZIP_IOBUF_SIZE);

    // Method 8 is deflate; of the header flags only a file name is skipped.
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
        if (pos)
            *pos = 0;
        error("Not a gzip file");
        goto gunzip_5;
    }

    strm->next_in = zbuf + 10;
    strm->avail_in = len - 10;
    if (zbuf[3] & 0x8) {
        do {
            if (strm->avail_in == 0) {
                error("header error");
                goto gunzip_5;
            }
            --strm->avail_in;
        } while (*strm->next_in++);
    }

    strm->next_out = out_buf;
    strm->avail_out = out_len;

    rc = zlib_inflateInit2(strm, -MAX_WBITS);

    while (rc == Z_OK) {
        if (strm->avail_in == 0) {
            len = fill(zbuf, GZIP_IOBUF_SIZE);
            if (len < 0) {
                rc = -1;
                error("read error");
                break;
            }
            strm->next_in = zbuf;
            strm->avail_in = len;
        }
        rc = zlib_inflate(strm, 0);

        if (flush && strm->next_out > out_buf) {
            long l = strm->next_out - out_buf;
            if (l != flush(out_buf, l)) {
                rc = -1;
                error("write error");
                break;
            }
            strm->next_out = out_buf;
            strm->avail_out = out_len;
        }

        if (rc == Z_STREAM_END) {
            rc = 0;
            break;
        } else if (rc != Z_OK) {
            error("uncompression error");
            rc = -1;
        }
    }

    zlib_inflateEnd(strm);
    // The CRC and size trailer is skipped unchecked.
    if (pos)
        *pos = strm->next_in - zbuf + 8;

gunzip_5:
    kfree(strm->workspace);
gunzip_nomem4:
    kfree(strm);
gunzip_nomem3:
    if (!buf)
        kfree(zbuf);
gunzip_nomem2:
    if (flush)
        kfree(out_buf);
gunzip_nomem1:
    return rc;
}
