// Round trips through the compression libraries and streams made by the
// host's own tools.
#include <drelm/ktest.h>
#include <drelm/lzo.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/xz.h>
#include <drelm/zlib.h>

extern "C" {
extern const char __initramfs_start[];
extern const unsigned long __initramfs_size;
}

namespace {

const char fox[] = "The quick brown fox jumps over the lazy dog; the quick brown fox jumps again.\n";

// fox (without its NUL), raw deflate, window 2^15, made by the host's zlib.
const u8 fox_deflated[] = {
    0x0b, 0xc9, 0x48, 0x55, 0x28, 0x2c, 0xcd, 0x4c, 0xce, 0x56, 0x48, 0x2a, 0xca, 0x2f, 0xcf, 0x53,
    0x48, 0xcb, 0xaf, 0x50, 0xc8, 0x2a, 0xcd, 0x2d, 0x28, 0x56, 0xc8, 0x2f, 0x4b, 0x2d, 0x52, 0x28,
    0x01, 0x4a, 0xe7, 0x24, 0x56, 0x55, 0x2a, 0xa4, 0xe4, 0xa7, 0x5b, 0x83, 0x79, 0xd8, 0x15, 0x27,
    0xa6, 0x27, 0x66, 0xe6, 0xe9, 0x71, 0x01, 0x00,
};

// "hello xz, hello xz, hello xz\n" made by the host's xz with a CRC64 check.
const char hello_xz_text[] = "hello xz, hello xz, hello xz\n";
const u8 hello_xz[] = {
    0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46, 0x02, 0x00, 0x21, 0x01,
    0x08, 0x00, 0x00, 0x00, 0xd8, 0x0f, 0x23, 0x13, 0xe0, 0x00, 0x1c, 0x00, 0x12, 0x5d, 0x00, 0x34,
    0x19, 0x49, 0xee, 0x8d, 0xe9, 0x17, 0xd0, 0xb5, 0x12, 0x77, 0xc3, 0x8b, 0xcd, 0xb7, 0xd8, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x19, 0x88, 0x0e, 0xee, 0xed, 0xcd, 0x39, 0x7d, 0x00, 0x01, 0x2e, 0x1d,
    0xde, 0xd0, 0x87, 0x48, 0x1f, 0xb6, 0xf3, 0x7d, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5a,
};

// Compressible text of some length: lines that repeat with variations.
void fill_text(u8* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (u8)("abcdefghij klmnop\n"[(i * 7 + i / 97) % 18]);
}

// One-shot deflate and inflate as the crypto compressor drives them.
int deflate_once(z_stream* s, const u8* in, size_t len, u8* out, size_t cap, size_t* out_len)
{
    if (zlib_deflateReset(s) != Z_OK)
        return -1;
    s->next_in = in;
    s->avail_in = len;
    s->next_out = out;
    s->avail_out = cap;
    int ret = zlib_deflate(s, Z_FINISH);
    *out_len = s->total_out;
    return ret == Z_STREAM_END ? 0 : -1;
}

int inflate_once(z_stream* s, const u8* in, size_t len, u8* out, size_t cap, size_t* out_len)
{
    if (zlib_inflateReset(s) != Z_OK)
        return -1;
    s->next_in = in;
    s->avail_in = len;
    s->next_out = out;
    s->avail_out = cap;
    int ret = zlib_inflate(s, Z_FINISH);
    *out_len = s->total_out;
    return ret == Z_STREAM_END ? 0 : ret;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, zlib, raw_deflate_round_trip)
{
    // The crypto compressor's parameters: window bits -11, memory level 8.
    int dsize = zlib_deflate_workspacesize(-11, 8);
    KEXPECT_GT(dsize, 140000);
    KEXPECT_LT(dsize, 150000);
    z_stream c = {};
    z_stream d = {};
    c.workspace = vzalloc(dsize);
    d.workspace = vzalloc(zlib_inflate_workspacesize());
    KASSERT_NE(c.workspace, (void*)nullptr);
    KASSERT_NE(d.workspace, (void*)nullptr);
    KASSERT_EQ(zlib_deflateInit2(&c, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY), Z_OK);
    KASSERT_EQ(zlib_inflateInit2(&d, -11), Z_OK);

    const size_t n = 20000;
    u8* text = static_cast<u8*>(vmalloc(n));
    u8* packed = static_cast<u8*>(vmalloc(n));
    u8* back = static_cast<u8*>(vmalloc(n));
    fill_text(text, n);
    size_t plen = 0, blen = 0;
    KEXPECT_EQ(deflate_once(&c, text, n, packed, n, &plen), 0);
    KEXPECT_LT(plen, n / 4);
    KEXPECT_EQ(inflate_once(&d, packed, plen, back, n, &blen), 0);
    KEXPECT_EQ(blen, n);
    KEXPECT_MEMEQ(back, text, n);

    // Too little room fails instead of producing a cut stream.
    KEXPECT_NE(deflate_once(&c, text, n, packed, 64, &plen), 0);
    // A cut stream and a reserved block type are refused.
    deflate_once(&c, text, n, packed, n, &plen);
    KEXPECT_NE(inflate_once(&d, packed, plen / 2, back, n, &blen), 0);
    packed[0] |= 0x06;
    KEXPECT_EQ(inflate_once(&d, packed, plen, back, n, &blen), Z_DATA_ERROR);

    zlib_deflateEnd(&c);
    zlib_inflateEnd(&d);
    vfree(c.workspace);
    vfree(d.workspace);
    vfree(text);
    vfree(packed);
    vfree(back);
}

KTEST_STAGE(KTEST_CORE, zlib, host_stream_and_state_only_workspace)
{
    // The gunzip path without a flush function: only the inflate state, the
    // output buffer serving as the window.
    z_stream d = {};
    d.workspace = kmalloc(zlib_inflate_statesize(), GFP_KERNEL);
    d.workspace_size = zlib_inflate_statesize();
    KASSERT_NE(d.workspace, (void*)nullptr);
    KASSERT_EQ(zlib_inflateInit2(&d, -MAX_WBITS), Z_OK);
    u8 out[128];
    size_t len = 0;
    KEXPECT_EQ(inflate_once(&d, fox_deflated, sizeof(fox_deflated), out, sizeof(out), &len), 0);
    KEXPECT_EQ(len, sizeof(fox) - 1);
    KEXPECT_MEMEQ(out, fox, sizeof(fox) - 1);

    // Output that does not fit would need a window of its own: a clean
    // failure, not an overrun of the small work area.
    int ret = inflate_once(&d, fox_deflated, sizeof(fox_deflated), out, 20, &len);
    KEXPECT_TRUE(ret == Z_MEM_ERROR || ret == Z_BUF_ERROR);
    zlib_inflateEnd(&d);
    kfree(d.workspace);
}

KTEST_STAGE(KTEST_CORE, lzo, round_trip_within_the_work_memory)
{
    // The work memory sits between guard bytes that must stay untouched.
    const size_t guard = 64;
    u8* wrk = static_cast<u8*>(vmalloc(LZO1X_1_MEM_COMPRESS + 2 * guard));
    KASSERT_NE(wrk, (u8*)nullptr);
    memset(wrk, 0xa5, LZO1X_1_MEM_COMPRESS + 2 * guard);

    const size_t n = 30000;
    u8* text = static_cast<u8*>(vmalloc(n));
    u8* packed = static_cast<u8*>(vmalloc(lzo1x_worst_compress(n)));
    u8* back = static_cast<u8*>(vmalloc(n));
    fill_text(text, n);

    size_t plen = 0;
    KEXPECT_EQ(lzo1x_1_compress(text, n, packed, &plen, wrk + guard), LZO_E_OK);
    KEXPECT_LT(plen, n / 2);
    for (size_t i = 0; i < guard; i++) {
        KASSERT_EQ(wrk[i], 0xa5);
        KASSERT_EQ(wrk[guard + LZO1X_1_MEM_COMPRESS + i], 0xa5);
    }

    size_t blen = n;
    KEXPECT_EQ(lzo1x_decompress_safe(packed, plen, back, &blen), LZO_E_OK);
    KEXPECT_EQ(blen, n);
    KEXPECT_MEMEQ(back, text, n);

    // The safe decompressor stays within both buffers.
    blen = n / 2;
    KEXPECT_EQ(lzo1x_decompress_safe(packed, plen, back, &blen), LZO_E_OUTPUT_OVERRUN);
    blen = n;
    KEXPECT_EQ(lzo1x_decompress_safe(packed, plen / 2, back, &blen), LZO_E_INPUT_OVERRUN);

    // A stream in the standard format: three literals and the end marker.
    const u8 abc[] = {17 + 3, 'a', 'b', 'c', 0x11, 0x00, 0x00};
    u8 small[8];
    blen = sizeof(small);
    KEXPECT_EQ(lzo1x_decompress_safe(abc, sizeof(abc), small, &blen), LZO_E_OK);
    KEXPECT_EQ(blen, (size_t)3);
    KEXPECT_MEMEQ(small, "abc", 3);

    vfree(wrk);
    vfree(text);
    vfree(packed);
    vfree(back);
}

KTEST_STAGE(KTEST_CORE, xz, single_call_results)
{
    u8 out[64];
    struct {
        size_t in_len;
        int flip;  // byte to damage, or -1
        size_t out_size;
        xz_ret result;
    } const cases[] = {
        {sizeof(hello_xz), -1, sizeof(out), XZ_STREAM_END},
        {sizeof(hello_xz) - 10, -1, sizeof(out), XZ_DATA_ERROR},  // truncated
        {sizeof(hello_xz), 0, sizeof(out), XZ_FORMAT_ERROR},      // magic
        {sizeof(hello_xz), 40, sizeof(out), XZ_DATA_ERROR},       // compressed data
        {sizeof(hello_xz), -1, 10, XZ_BUF_ERROR},                 // output too small
    };
    for (const auto& c : cases) {
        u8 in[sizeof(hello_xz)];
        memcpy(in, hello_xz, sizeof(in));
        if (c.flip >= 0)
            in[c.flip] ^= 0x40;
        xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
        KASSERT_NE(s, (xz_dec*)nullptr);
        xz_buf b = {in, 0, c.in_len, out, 0, c.out_size};
        KEXPECT_EQ(xz_dec_run(s, &b), c.result);
        if (c.result == XZ_STREAM_END) {
            KEXPECT_EQ(b.out_pos, sizeof(hello_xz_text) - 1);
            KEXPECT_MEMEQ(out, hello_xz_text, sizeof(hello_xz_text) - 1);
            KEXPECT_EQ(b.in_pos, sizeof(hello_xz));
        }
        xz_dec_end(s);
    }
}

KTEST_STAGE(KTEST_CORE, xz, incremental_byte_by_byte)
{
    xz_dec* s = xz_dec_init(XZ_DYNALLOC, 0);
    KASSERT_NE(s, (xz_dec*)nullptr);
    u8 out[64];
    xz_buf b = {hello_xz, 0, 0, out, 0, sizeof(out)};
    xz_ret ret = XZ_OK;
    while (ret == XZ_OK && b.in_size < sizeof(hello_xz)) {
        b.in_size++;
        ret = xz_dec_run(s, &b);
    }
    KEXPECT_EQ(ret, XZ_STREAM_END);
    KEXPECT_EQ(b.out_pos, sizeof(hello_xz_text) - 1);
    KEXPECT_MEMEQ(out, hello_xz_text, sizeof(hello_xz_text) - 1);
    xz_dec_end(s);

    // A dictionary above the limit is refused.
    s = xz_dec_init(XZ_PREALLOC, 4096);
    KASSERT_NE(s, (xz_dec*)nullptr);
    xz_buf big = {hello_xz, 0, sizeof(hello_xz), out, 0, sizeof(out)};
    KEXPECT_EQ(xz_dec_run(s, &big), XZ_MEMLIMIT_ERROR);
    xz_dec_end(s);
}

KTEST_STAGE(KTEST_CORE, xz, the_built_in_archive)
{
    // The image's own archive: an xz stream with a 1 MB dictionary whose
    // contents start with a newc header.
    xz_dec* s = xz_dec_init(XZ_DYNALLOC, 0);
    KASSERT_NE(s, (xz_dec*)nullptr);
    u8* out = static_cast<u8*>(vmalloc(4096));
    xz_buf b = {reinterpret_cast<const u8*>(__initramfs_start), 0, __initramfs_size, out, 0, 4096};
    xz_ret ret = xz_dec_run(s, &b);
    KEXPECT_TRUE(ret == XZ_OK || ret == XZ_STREAM_END);
    KEXPECT_GE(b.out_pos, (size_t)6);
    KEXPECT_MEMEQ(out, "070701", 6);
    xz_dec_end(s);
    vfree(out);
}
