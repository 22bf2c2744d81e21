// "aes" (FIPS-197), table driven: four look-ups per output word and round,
// with the tables computed at build time from the field arithmetic, and
// the decryption schedule prepared with the key so that decryption costs
// the same as encryption.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/aes.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/unaligned.h>

namespace {

// Multiplies by 2 in the AES field: a bit shifted out at the top is folded back as 0x1b. So 0x57
// gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication with XOR as the addition. For b = 3 it combines a and xtime(a):
// 0x53 times 3 is 0x53 ^ 0xa6 = 0xf5.
constexpr u8 gf_mul(u8 a, u8 b)
{
    u8 r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// The shift works on an int, so the cast is needed to drop the bits above the byte.
constexpr u8 rotl8(u8 x, int n) { return (u8)((x << n) | (x >> (8 - n))); }

// The S-box from the field's inverses, found through powers of the
// generator 3: the inverse of 3^i is 3^(255-i).
struct sbox_table {
    u8 s[256];
};

constexpr sbox_table make_sbox()
{
    u8 pow[256]{}, log[256]{};
    u8 p = 1;
    // The 255 powers reach each non-zero byte once. pow[255] and log[0] are not filled and stay
    // zero.
    for (int i = 0; i < 255; i++) {
        pow[i] = p;
        log[p] = (u8)i;
        p = gf_mul(p, 3);
    }

    sbox_table t{};
    for (int x = 0; x < 256; x++) {
        // The remainder matters for x = 1: log is 0, and index 255 must wrap to pow[0] = 1 rather
        // than read the unfilled entry. Zero has no inverse and is mapped to itself, giving s[0] =
        // 0x63.
        u8 b = x ? pow[(255 - log[x]) % 255] : 0;
        t.s[x] = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
    }
    return t;
}

// The case n = 0 is separate because a shift by 32 is undefined for a 32-bit value; make_tables
// does call it with 0.
constexpr u32 rotl32(u32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// b0 becomes the lowest byte, matching the little-endian loads of the state, so byte n of a word
// is row n of a column.
constexpr u32 bytes(u8 b0, u8 b1, u8 b2, u8 b3) { return b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24; }

// The first index is the row of the input byte, the second its value. ft and it combine
// substitution with column mixing; fl and il only substitute, for the last round. Each table takes
// 4 KB, 16 KB together.
struct aes_tables {
    u32 ft[4][256];
    u32 fl[4][256];
    u32 it[4][256];
    u32 il[4][256];
};

constexpr aes_tables make_tables()
{
    aes_tables t{};
    const sbox_table sb = make_sbox();
    u8 inv[256]{};
    // A separate pass, because inv is filled in the order of the S-box values and must be complete
    // before the next loop reads it by x.
    for (int x = 0; x < 256; x++)
        inv[sb.s[x]] = (u8)x;

    for (int x = 0; x < 256; x++) {
        u8 s = sb.s[x];
        u8 si = inv[x];
        // One column of the mixing matrix times the substituted byte. For x = 0, s is 0x63 and the
        // word is 0xa56363c6; the tables for the other rows are this word rotated by 8, 16 and 24
        // bits.
        u32 ft = bytes(gf_mul(s, 2), s, s, gf_mul(s, 3));
        u32 it = bytes(gf_mul(si, 0x0e), gf_mul(si, 0x09), gf_mul(si, 0x0d), gf_mul(si, 0x0b));
        for (int k = 0; k < 4; k++) {
            t.ft[k][x] = rotl32(ft, 8 * k);
            t.fl[k][x] = rotl32(s, 8 * k);
            t.it[k][x] = rotl32(it, 8 * k);
            t.il[k][x] = rotl32(si, 8 * k);
        }
    }
    return t;
}

constexpr aes_tables tabs = make_tables();
// Stops the build if the field arithmetic goes wrong: it tests the S-box at 0 and 0x53 and the
// inverse at 0x63.
static_assert(tabs.fl[0][0] == 0x63 && tabs.fl[0][0x53] == 0xed && tabs.il[0][0x63] == 0);

// Round constants for the key schedule, each twice the one before in the field. Ten are enough: a
// 128-bit key uses index 43 / 4 - 1 = 9 at most, and longer keys use fewer.
constexpr u32 rco_tab[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline u8 byte_of(u32 x, int n) { return (u8)(x >> (8 * n)); }

// Substitutes each byte of a word and leaves it in place, since fl[k] already holds its result
// shifted to byte k.
inline u32 ls_box(u32 x)
{
    return tabs.fl[0][byte_of(x, 0)] ^ tabs.fl[1][byte_of(x, 1)] ^ tabs.fl[2][byte_of(x, 2)] ^
           tabs.fl[3][byte_of(x, 3)];
}

// InvMixColumns of one column, through S-box then the inverse tables.
inline u32 inv_mix_col(u32 x)
{
    // The it tables undo the S-box before they mix, so substituting first cancels that part and
    // leaves the mixing alone. fl[0] holds bare byte values and can therefore serve as an index.
    return tabs.it[0][tabs.fl[0][byte_of(x, 0)]] ^ tabs.it[1][tabs.fl[0][byte_of(x, 1)]] ^
           tabs.it[2][tabs.fl[0][byte_of(x, 2)]] ^ tabs.it[3][tabs.fl[0][byte_of(x, 3)]];
}

// Needs n from 1 to 31; the key schedule uses 8.
inline u32 ror32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Forward round: output column c takes row r from column c + r.
#define F_RN(bo, bi, n, k)                                                                                   \
    bo[n] = tabs.ft[0][byte_of(bi[n], 0)] ^ tabs.ft[1][byte_of(bi[((n) + 1) & 3], 1)] ^                      \
            tabs.ft[2][byte_of(bi[((n) + 2) & 3], 2)] ^ tabs.ft[3][byte_of(bi[((n) + 3) & 3], 3)] ^ k[n]
// The last round skips the column mixing, hence fl instead of ft. As in the other round macros, bo
// and bi must be different arrays, because each output word reads all four input words.
#define F_LN(bo, bi, n, k)                                                                                   \
    bo[n] = tabs.fl[0][byte_of(bi[n], 0)] ^ tabs.fl[1][byte_of(bi[((n) + 1) & 3], 1)] ^                      \
            tabs.fl[2][byte_of(bi[((n) + 2) & 3], 2)] ^ tabs.fl[3][byte_of(bi[((n) + 3) & 3], 3)] ^ k[n]
// Inverse round: output column c takes row r from column c - r.
#define I_RN(bo, bi, n, k)                                                                                   \
    bo[n] = tabs.it[0][byte_of(bi[n], 0)] ^ tabs.it[1][byte_of(bi[((n) + 3) & 3], 1)] ^                      \
            tabs.it[2][byte_of(bi[((n) + 2) & 3], 2)] ^ tabs.it[3][byte_of(bi[((n) + 1) & 3], 3)] ^ k[n]
#define I_LN(bo, bi, n, k)                                                                                   \
    bo[n] = tabs.il[0][byte_of(bi[n], 0)] ^ tabs.il[1][byte_of(bi[((n) + 3) & 3], 1)] ^                      \
            tabs.il[2][byte_of(bi[((n) + 2) & 3], 2)] ^ tabs.il[3][byte_of(bi[((n) + 1) & 3], 3)] ^ k[n]

// Moves k to the next round key, so k must be a pointer variable of the caller and not an
// expression.
#define F_NROUND(bo, bi, k)  \
    do {                     \
        F_RN(bo, bi, 0, k);  \
        F_RN(bo, bi, 1, k);  \
        F_RN(bo, bi, 2, k);  \
        F_RN(bo, bi, 3, k);  \
        k += 4;              \
    } while (0)
#define F_LROUND(bo, bi, k)  \
    do {                     \
        F_LN(bo, bi, 0, k);  \
        F_LN(bo, bi, 1, k);  \
        F_LN(bo, bi, 2, k);  \
        F_LN(bo, bi, 3, k);  \
    } while (0)
#define I_NROUND(bo, bi, k)  \
    do {                     \
        I_RN(bo, bi, 0, k);  \
        I_RN(bo, bi, 1, k);  \
        I_RN(bo, bi, 2, k);  \
        I_RN(bo, bi, 3, k);  \
        k += 4;              \
    } while (0)
#define I_LROUND(bo, bi, k)  \
    do {                     \
        I_LN(bo, bi, 0, k);  \
        I_LN(bo, bi, 1, k);  \
        I_LN(bo, bi, 2, k);  \
        I_LN(bo, bi, 3, k);  \
    } while (0)

// Encrypts one 16-byte block. The whole input is loaded before any output is written, so in and
// out may be the same buffer.
void aes_encrypt(crypto_tfm* tfm, u8* out, const u8* in)
{
    const crypto_aes_ctx* ctx = static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
    const u32* kp = ctx->key_enc + 4;
    const int key_len = ctx->key_length;
    u32 b0[4], b1[4];

    b0[0] = get_unaligned_le32(in) ^ ctx->key_enc[0];
    b0[1] = get_unaligned_le32(in + 4) ^ ctx->key_enc[1];
    b0[2] = get_unaligned_le32(in + 8) ^ ctx->key_enc[2];
    b0[3] = get_unaligned_le32(in + 12) ^ ctx->key_enc[3];

    // A 256-bit key passes both tests and a 192-bit key just the second, giving 14, 12 or 10
    // rounds with the ten below. The rounds are added in pairs, so the state is back in b0 when
    // the common part starts.
    if (key_len > 24) {
        F_NROUND(b1, b0, kp);
        F_NROUND(b0, b1, kp);
    }
    if (key_len > 16) {
        F_NROUND(b1, b0, kp);
        F_NROUND(b0, b1, kp);
    }

    F_NROUND(b1, b0, kp);
    F_NROUND(b0, b1, kp);
    F_NROUND(b1, b0, kp);
    F_NROUND(b0, b1, kp);
    F_NROUND(b1, b0, kp);
    F_NROUND(b0, b1, kp);
    F_NROUND(b1, b0, kp);
    F_NROUND(b0, b1, kp);
    F_NROUND(b1, b0, kp);
    // Nine full rounds precede this one. For a 128-bit key kp has then reached word 40, and the
    // round uses words 40 to 43.
    F_LROUND(b0, b1, kp);

    put_unaligned_le32(b0[0], out);
    put_unaligned_le32(b0[1], out + 4);
    put_unaligned_le32(b0[2], out + 8);
    put_unaligned_le32(b0[3], out + 12);
}

// Has the same shape as aes_encrypt, because key_dec is already stored in the order of use. It
// works only with that prepared schedule: the plain round keys in reverse would not fit the
// combined tables.
void aes_decrypt(crypto_tfm* tfm, u8* out, const u8* in)
{
    const crypto_aes_ctx* ctx = static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
    const u32* kp = ctx->key_dec + 4;
    const int key_len = ctx->key_length;
    u32 b0[4], b1[4];

    b0[0] = get_unaligned_le32(in) ^ ctx->key_dec[0];
    b0[1] = get_unaligned_le32(in + 4) ^ ctx->key_dec[1];
    b0[2] = get_unaligned_le32(in + 8) ^ ctx->key_dec[2];
    b0[3] = get_unaligned_le32(in + 12) ^ ctx->key_dec[3];

    if (key_len > 24) {
        I_NROUND(b1, b0, kp);
        I_NROUND(b0, b1, kp);
    }
    if (key_len > 16) {
        I_NROUND(b1, b0, kp);
        I_NROUND(b0, b1, kp);
    }

    I_NROUND(b1, b0, kp);
    I_NROUND(b0, b1, kp);
    I_NROUND(b1, b0, kp);
    I_NROUND(b0, b1, kp);
    I_NROUND(b1, b0, kp);
    I_NROUND(b0, b1, kp);
    I_NROUND(b1, b0, kp);
    I_NROUND(b0, b1, kp);
    I_NROUND(b1, b0, kp);
    I_LROUND(b0, b1, kp);

    put_unaligned_le32(b0[0], out);
    put_unaligned_le32(b0[1], out + 4);
    put_unaligned_le32(b0[2], out + 8);
    put_unaligned_le32(b0[3], out + 12);
}

// The key size limits give just a range; lengths within it such as 20 are refused by
// crypto_aes_expand_key.
crypto_alg aes_alg = {
    .flags = CRYPTO_KIND_CIPHER,
    .blocksize = AES_BLOCK_SIZE,
    .ctxsize = sizeof(crypto_aes_ctx),
    .alignmask = 3,
    .priority = 100,
    .name = "aes",
    .driver_name = "aes-generic",
    .u = {.cipher = {.min_keysize = AES_MIN_KEY_SIZE,
                     .max_keysize = AES_MAX_KEY_SIZE,
                     .setkey = crypto_aes_set_key,
                     .encrypt = aes_encrypt,
                     .decrypt = aes_decrypt}},
};

// Passes the registration result on, so a failure makes loading the module fail.
int __init aes_init(void) { return crypto_register_alg(&aes_alg); }

void __exit aes_fini(void) { crypto_unregister_alg(&aes_alg); }

}  // namespace

// These references give the tables external names without a second copy. Other code must declare
// them as references too, not as arrays.
const u32 (&crypto_ft_tab)[4][256] = tabs.ft;
const u32 (&crypto_fl_tab)[4][256] = tabs.fl;
const u32 (&crypto_it_tab)[4][256] = tabs.it;
const u32 (&crypto_il_tab)[4][256] = tabs.il;

extern "C" {

// Fills both schedules of ctx from the raw key. A wrong length is refused before anything is
// written, so ctx keeps its earlier key.
int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* in_key, unsigned int key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;

    ctx->key_length = key_len;

    const unsigned int nk = key_len / 4;
    // Four words for each round key, including the initial one: 16 + 28 = 44 words for 10 rounds,
    // 52 for 12 and 60 for 14.
    const unsigned int total = key_len + 28;
    u32* w = ctx->key_enc;

    for (unsigned int i = 0; i < nk; i++)
        w[i] = get_unaligned_le32(in_key + 4 * i);

    for (unsigned int i = nk; i < total; i++) {
        // Each word is the one nk places back XORed with the previous one, which is first
        // transformed at every multiple of nk. The rotation is to the right because the words are
        // little-endian. For 256-bit keys, the word halfway through each group is substituted as
        // well.
        u32 t = w[i - 1];
        if (i % nk == 0)
            t = ls_box(ror32(t, 8)) ^ rco_tab[i / nk - 1];
        else if (nk == 8 && i % nk == 4)
            t = ls_box(t);
        w[i] = w[i - nk] ^ t;
    }

    // The equivalent inverse cipher runs the round keys backwards, with
    // InvMixColumns applied to all but the first and the last.
    u32* d = ctx->key_dec;
    const unsigned int last = total - 4;
    for (unsigned int j = 0; j < 4; j++) {
        d[j] = w[last + j];
        d[last + j] = w[j];
    }
    // Reverses the order of the round keys but keeps the four words within each. With 44 words
    // last is 40, so d[4..7] comes from w[36..39] and d[36..39] from w[4..7].
    for (unsigned int r = 4; r < last; r += 4)
        for (unsigned int j = 0; j < 4; j++)
            d[r + j] = inv_mix_col(w[last - r + j]);
    return 0;
}

// The setkey entry for ciphers whose context is a crypto_aes_ctx. A bad length is also recorded in
// the transform's flags, so the caller can tell the reason for the error.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len)
{
    crypto_aes_ctx* ctx = static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm));

    int ret = crypto_aes_expand_key(ctx, in_key, key_len);
    if (!ret)
        return 0;

    tfm->flags |= TFMF_BAD_KEY_LEN;
    return -EINVAL;
}

}  // extern "C"

module_init(aes_init);
module_exit(aes_fini);

EXPORT_SYMBOL_GPL(crypto_aes_expand_key);
EXPORT_SYMBOL_GPL(crypto_aes_set_key);
EXPORT_SYMBOL(crypto_fl_tab);
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_il_tab);
EXPORT_SYMBOL(crypto_it_tab);
