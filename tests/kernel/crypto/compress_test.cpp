// The "lzo" and "deflate" compressors reached by name: round trips of
// text, incompressible and empty input, output buffers too small (an error,
// never a write past the capacity), corrupt input, and raw deflate output
// that other deflate implementations read.
#include <drelm/crypto.h>
#include <drelm/err.h>
#include <drelm/cpp.h>
#include <drelm/ktest.h>
#include <drelm/lzo.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/zlib.h>

namespace {

constexpr unsigned int SIZE = 4096;
constexpr unsigned int GUARD = 64;
constexpr u8 GUARD_BYTE = 0xa5;

const char fox[] = "The quick brown fox jumps over the lazy dog; the quick brown fox jumps again.\n";

// fox (without its NUL) as raw deflate made by the host's zlib.
const u8 fox_deflated[] = {
    0x0b, 0xc9, 0x48, 0x55, 0x28, 0x2c, 0xcd, 0x4c, 0xce, 0x56, 0x48, 0x2a, 0xca, 0x2f, 0xcf, 0x53,
    0x48, 0xcb, 0xaf, 0x50, 0xc8, 0x2a, 0xcd, 0x2d, 0x28, 0x56, 0xc8, 0x2f, 0x4b, 0x2d, 0x52, 0x28,
    0x01, 0x4a, 0xe7, 0x24, 0x56, 0x55, 0x2a, 0xa4, 0xe4, 0xa7, 0x5b, 0x83, 0x79, 0xd8, 0x15, 0x27,
    0xa6, 0x27, 0x66, 0xe6, 0xe9, 0x71, 0x01, 0x00,
};

struct buffers {
    u8* in;
    u8* out;
    u8* back;
};

// Output buffers carry a guard area after the capacity a call is given.
bool alloc_buffers(buffers* b)
{
    b->in = static_cast<u8*>(vmalloc(SIZE));
    b->out = static_cast<u8*>(vmalloc(2 * SIZE + GUARD));
    b->back = static_cast<u8*>(vmalloc(SIZE + GUARD));
    return b->in && b->out && b->back;
}

void free_buffers(buffers* b)
{
    vfree(b->in);
    vfree(b->out);
    vfree(b->back);
}

bool guard_intact(const u8* p)
{
    for (unsigned int i = 0; i < GUARD; i++)
        if (p[i] != GUARD_BYTE)
            return false;
    return true;
}

void fill_text(u8* p, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        p[i] = (u8)("abcdefghij klmnop\n"[(i * 7 + i / 97) % 18]);
}

const char* const compressors[] = {"lzo", "deflate"};

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_comp, found_by_name)
{
    for (const char* name : compressors) {
        KEXPECT_EQ(crypto_has_comp(name, 0, 0), 1);
        crypto_comp* tfm = crypto_alloc_comp(name, 0, 0);
        KASSERT_FALSE(IS_ERR(tfm));
        KEXPECT_STREQ(crypto_comp_name(tfm), name);
        crypto_free_comp(tfm);
    }
    crypto_comp* lzo = crypto_alloc_comp("lzo", 0, 0);
    KASSERT_FALSE(IS_ERR(lzo));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_comp_tfm(lzo)), "lzo-generic");
    crypto_free_comp(lzo);

    // Unknown names and names of another kind are refused.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_comp("no-such-compressor", 0, 0)), -ENOENT);
    KEXPECT_EQ(crypto_has_comp("no-such-compressor", 0, 0), 0);
    KEXPECT_EQ(crypto_has_alg(nullptr, 0, 0), 0);
    crypto_free_comp(nullptr);
}

KTEST_STAGE(KTEST_LATE, crypto_comp, round_trips)
{
    buffers b;
    KASSERT_TRUE(alloc_buffers(&b));

    // Text, incompressible bytes, a single byte and nothing at all.
    struct {
        bool random;
        unsigned int len;
    } inputs[] = {{false, SIZE}, {true, SIZE}, {false, 1}, {false, 0}, {true, 1000}};

    for (const char* name : compressors) {
        crypto_comp* tfm = crypto_alloc_comp(name, 0, 0);
        KASSERT_FALSE(IS_ERR(tfm));
        for (auto& in : inputs) {
            if (in.random)
                get_random_bytes(b.in, in.len);
            else
                fill_text(b.in, in.len);

            unsigned int clen = lzo1x_worst_compress(in.len);
            KEXPECT_EQ(crypto_comp_compress(tfm, b.in, in.len, b.out, &clen), 0);
            if (!in.random && in.len == SIZE)
                KEXPECT_LT(clen, SIZE / 4);
            if (in.random && in.len == SIZE)
                KEXPECT_GE(clen, SIZE);

            memset(b.back, GUARD_BYTE, SIZE + GUARD);
            unsigned int dlen = SIZE;
            KEXPECT_EQ(crypto_comp_decompress(tfm, b.out, clen, b.back, &dlen), 0);
            KEXPECT_EQ(dlen, in.len);
            KEXPECT_MEMEQ(b.back, b.in, in.len);
            KEXPECT_TRUE(guard_intact(b.back + SIZE));
        }
        crypto_free_comp(tfm);
    }
    free_buffers(&b);
}

KTEST_STAGE(KTEST_LATE, crypto_comp, small_output_is_an_error)
{
    buffers b;
    KASSERT_TRUE(alloc_buffers(&b));
    fill_text(b.in, SIZE);

    for (const char* name : compressors) {
        crypto_comp* tfm = crypto_alloc_comp(name, 0, 0);
        KASSERT_FALSE(IS_ERR(tfm));

        unsigned int clen = 2 * SIZE;
        KASSERT_EQ(crypto_comp_compress(tfm, b.in, SIZE, b.out, &clen), 0);

        // Decompression into one byte less than the data, and into nothing.
        for (unsigned int cap : {SIZE - 1, 100u, 0u}) {
            memset(b.back, GUARD_BYTE, SIZE + GUARD);
            unsigned int dlen = cap;
            KEXPECT_EQ(crypto_comp_decompress(tfm, b.out, clen, b.back, &dlen), -EINVAL);
            KEXPECT_EQ(dlen, cap);
            KEXPECT_TRUE(guard_intact(b.back + cap));
        }

        // Truncated and corrupted input.
        unsigned int dlen = SIZE;
        KEXPECT_EQ(crypto_comp_decompress(tfm, b.out, clen / 2, b.back, &dlen), -EINVAL);
        KEXPECT_EQ(dlen, SIZE);
        for (unsigned int i = 0; i < clen; i += 3)
            b.out[i] ^= 0x5a;
        memset(b.back, GUARD_BYTE, SIZE + GUARD);
        dlen = SIZE;
        int ret = crypto_comp_decompress(tfm, b.out, clen, b.back, &dlen);
        KEXPECT_TRUE(ret == -EINVAL || (ret == 0 && dlen <= SIZE));
        KEXPECT_TRUE(guard_intact(b.back + SIZE));
        crypto_free_comp(tfm);
    }

    // Deflate respects the capacity when compressing: one byte short of
    // the stream fails and leaves the length alone.
    crypto_comp* tfm = crypto_alloc_comp("deflate", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    unsigned int clen = 2 * SIZE;
    KASSERT_EQ(crypto_comp_compress(tfm, b.in, SIZE, b.out, &clen), 0);
    unsigned int short_len = clen - 1;
    memset(b.out, GUARD_BYTE, 2 * SIZE + GUARD);
    KEXPECT_EQ(crypto_comp_compress(tfm, b.in, SIZE, b.out, &short_len), -EINVAL);
    KEXPECT_EQ(short_len, clen - 1);
    KEXPECT_TRUE(guard_intact(b.out + clen - 1));
    crypto_free_comp(tfm);
    free_buffers(&b);
}

KTEST_STAGE(KTEST_LATE, crypto_comp, deflate_is_raw_and_interoperable)
{
    crypto_comp* tfm = crypto_alloc_comp("deflate", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 out[256], back[256];
    const unsigned int len = sizeof(fox) - 1;

    // A stream made elsewhere decodes; trailing bytes after its end are
    // not looked at.
    u8 padded[sizeof(fox_deflated) + 5];
    memcpy(padded, fox_deflated, sizeof(fox_deflated));
    memset(padded + sizeof(fox_deflated), 0xff, 5);
    unsigned int dlen = sizeof(back);
    KEXPECT_EQ(crypto_comp_decompress(tfm, padded, sizeof(padded), back, &dlen), 0);
    KEXPECT_EQ(dlen, len);
    KEXPECT_MEMEQ(back, fox, len);

    // Our own output is a raw stream (no zlib header, no checksum) that
    // the library's own inflate with the full window reads back.
    unsigned int clen = sizeof(out);
    KASSERT_EQ(crypto_comp_compress(tfm, (const u8*)fox, len, out, &clen), 0);
    KEXPECT_FALSE(out[0] == 0x78 && ((out[0] << 8) | out[1]) % 31 == 0);

    z_stream s = {};
    s.workspace = vzalloc(zlib_inflate_workspacesize());
    KASSERT_TRUE(s.workspace);
    KASSERT_EQ(zlib_inflateInit2(&s, -15), Z_OK);
    s.next_in = out;
    s.avail_in = clen;
    s.next_out = back;
    s.avail_out = sizeof(back);
    KEXPECT_EQ(zlib_inflate(&s, Z_FINISH), Z_STREAM_END);
    KEXPECT_EQ(s.total_out, (unsigned long)len);
    KEXPECT_EQ(s.avail_in, 0u);
    KEXPECT_MEMEQ(back, fox, len);
    zlib_inflateEnd(&s);

    // A stream cut off after a sync flush, without its final block, is
    // refused whether or not its data fill the output exactly.
    z_stream d = {};
    d.workspace = vzalloc(zlib_deflate_workspacesize(-11, 8));
    KASSERT_TRUE(d.workspace);
    KASSERT_EQ(zlib_deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY), Z_OK);
    d.next_in = (const u8*)fox;
    d.avail_in = len;
    d.next_out = out;
    d.avail_out = sizeof(out);
    KEXPECT_EQ(zlib_deflate(&d, Z_SYNC_FLUSH), Z_OK);
    unsigned int cut = d.total_out;
    zlib_deflateEnd(&d);
    for (unsigned int cap : {len, (unsigned int)sizeof(back)}) {
        dlen = cap;
        KEXPECT_EQ(crypto_comp_decompress(tfm, out, cut, back, &dlen), -EINVAL);
        KEXPECT_EQ(dlen, cap);
    }

    vfree(s.workspace);
    vfree(d.workspace);
    crypto_free_comp(tfm);
}
