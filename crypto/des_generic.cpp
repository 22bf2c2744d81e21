// "des" (FIPS 46-3) and "des3_ede" (SP 800-67).  The permutations and the
// S-boxes combined with P are tables computed at build time from the
// standard's own tables; the round keys are the sixteen 48-bit subkeys,
// eight 6-bit groups in two words per round.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/des.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

// The standard's tables: bit numbers count from 1 at the most significant
// bit.
constexpr u8 IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                       57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry i names the S-box output bit that becomes bit i + 1 of the result: P[0] = 16 moves bit 16
// to bit 1.
constexpr u8 P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Takes 56 of the 64 key bits. The multiples of 8, the parity bits, do not occur, so they have no
// influence on the round keys. The first 28 entries fill the C half, the last 28 the D half.
constexpr u8 PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                        35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                        46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 bits of C and D, where D's bits count from 29. The first 24 entries draw on C
// alone and the last 24 on D alone.
constexpr u8 PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                        26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                        51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations before each round key is taken. They add up to 28, a full turn of a 28-bit half.
constexpr u8 SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is stored as four rows of sixteen, so an entry is found at row * 16 + column.
constexpr u8 SBOX[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0, 5, 10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2, 8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3, 11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5, 3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3, 8,  9,  14, 15, 5,  2,  8, 12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7, 6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3, 12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// Turns the standard's bit number into a mask: 1 gives the top bit, 64 the lowest. n must lie in 1
// to 64, as 0 would shift by the full width.
constexpr u64 bit64(int n) { return 1ull << (64 - n); }

// A 64-bit permutation as sixteen tables of the contribution of each input
// nibble.
struct perm_table {
    u64 t[16][16];
};

// Places each nibble value at each of the sixteen positions and permutes it alone. For IP,
// position 0 with value 8 is input bit 1; IP[39] = 1, so the entry has just output bit 40 set,
// which is 1 << 24.
constexpr perm_table make_perm(const u8* table)
{
    perm_table p{};
    for (int pos = 0; pos < 16; pos++) {
        for (int v = 0; v < 16; v++) {
            u64 in = (u64)v << (60 - 4 * pos);
            u64 out = 0;
            for (int i = 0; i < 64; i++)
                if (in & bit64(table[i]))
                    out |= bit64(i + 1);
            p.t[pos][v] = out;
        }
    }
    return p;
}

struct inverse_table {
    u8 t[64];
};

// Swaps the roles of index and value: IP[0] = 58 yields t[57] = 1, so output bit 58 takes input
// bit 1. The table must hold each number from 1 to 64 once, or some slots would stay zero.
constexpr inverse_table invert(const u8* table)
{
    inverse_table r{};
    for (int i = 0; i < 64; i++)
        r.t[table[i] - 1] = (u8)(i + 1);
    return r;
}

constexpr inverse_table FP = invert(IP);
constexpr perm_table ip_tab = make_perm(IP);
constexpr perm_table fp_tab = make_perm(FP.t);

// S-box i followed by P, indexed by the 6-bit round input of the box.
struct sp_table {
    u32 t[8][64];
};

constexpr sp_table make_sp()
{
    sp_table sp{};
    for (int box = 0; box < 8; box++) {
        for (int v = 0; v < 64; v++) {
            // The outer two of the six bits choose the row, the inner four the column. For v = 27
            // (011011) the row is 1 and the column 13, which is 5 in the first box.
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 0xf;
            // Box 0 delivers the top nibble of the word and box 7 the lowest. P then moves these
            // bits without merging them, so entries of different boxes never share a bit and des_f
            // can combine them with OR.
            u32 s = (u32)SBOX[box][row * 16 + col] << (28 - 4 * box);
            u32 out = 0;
            for (int i = 0; i < 32; i++)
                if (s & (1u << (32 - P[i])))
                    out |= 1u << (31 - i);
            sp.t[box][v] = out;
        }
    }
    return sp;
}

constexpr sp_table sp = make_sp();

// Each input bit lands on its own output bit, so the sixteen partial results are disjoint and OR
// joins them.
inline u64 permute(const perm_table& p, u64 x)
{
    u64 r = 0;
    for (int pos = 0; pos < 16; pos++)
        r |= p.t[pos][(x >> (60 - 4 * pos)) & 0xf];
    return r;
}

inline u32 rotl32(u32 x, int n)
{
    // des_f asks for up to 34 places, which the mask turns into 2. Zero is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

// The round function: expansion, key, S-boxes and P.
inline u32 des_f(u32 r, u32 k0, u32 k1)
{
    // The expansion gives box 0 the bits 32, 1, 2, 3, 4, 5 and starts each further box four bits
    // later. Rotating right by one brings bit 32 to the front, so box i reads six adjacent bits,
    // wrapping round at the end for box 7.
    u32 rr = (r >> 1) | (r << 31);
    u32 f = 0;
    for (int i = 0; i < 4; i++) {
        // Rotating left by 4 * i + 6 drops the group of box i into the low six bits. The key shift
        // does the same for its subkey group, one per byte from the top; the mask discards the
        // neighbours of both.
        f |= sp.t[i][(rotl32(rr, 4 * i + 6) ^ (k0 >> (24 - 8 * i))) & 0x3f];
        f |= sp.t[i + 4][(rotl32(rr, 4 * (i + 4) + 6) ^ (k1 >> (24 - 8 * i))) & 0x3f];
    }
    return f;
}

// Sixteen rounds as eight double rounds, the schedule walked forwards
// (step 2) or backwards (step -2), ending with the halves swapped.
inline void des_rounds(u32* l, u32* r, const u32* k, int step)
{
    u32 L = *l, R = *r;
    // The halves change roles between the two rounds instead of being exchanged, which is why R
    // feeds the first line and L the second. k must point at the first pair to be used, the last
    // pair of the schedule when step is -2.
    for (int i = 0; i < 8; i++) {
        L ^= des_f(R, k[0], k[1]);
        k += step;
        R ^= des_f(L, k[0], k[1]);
        k += step;
    }
    *l = R;
    *r = L;
}

inline void des_load(const u8* src, u32* l, u32* r)
{
    // The whole block is read into l and r before des_store writes anything, so dst may be the
    // same buffer as src.
    u64 x = permute(ip_tab, get_unaligned_be64(src));
    *l = x >> 32;
    *r = (u32)x;
}

inline void des_store(u8* dst, u32 l, u32 r) { put_unaligned_be64(permute(fp_tab, (u64)l << 32 | r), dst); }

// n counts from 1 at the top bit of the first byte: n = 57 reads key[7] shifted right by 7.
u32 get_bits(const u8* key, int n) { return (key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1; }

void des_encrypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
    const des_ctx* dctx = static_cast<des_ctx*>(crypto_tfm_ctx(tfm));
    u32 l, r;
    des_load(src, &l, &r);
    des_rounds(&l, &r, dctx->expkey, 2);
    des_store(dst, l, r);
}

void des_decrypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
    const des_ctx* dctx = static_cast<des_ctx*>(crypto_tfm_ctx(tfm));
    u32 l, r;
    des_load(src, &l, &r);
    // Decryption is the same network with the round keys in reverse, starting at the last two-word
    // pair.
    des_rounds(&l, &r, dctx->expkey + DES_EXPKEY_WORDS - 2, -2);
    des_store(dst, l, r);
}

int des_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    des_ctx* dctx = static_cast<des_ctx*>(crypto_tfm_ctx(tfm));
    u32 tmp[DES_EXPKEY_WORDS];

    (void)keylen;
    // The schedule is built in tmp so that a refused key leaves the one in the context untouched.
    int ret = des_ekey(tmp, key);
    // des_ekey returns 0 for a weak or semi-weak key. Without TFMF_FORBID_WEAK_KEYS such a key is
    // accepted.
    if (unlikely(ret == 0) && (tfm->flags & TFMF_FORBID_WEAK_KEYS)) {
        tfm->flags |= TFMF_WEAK_KEY;
        memset(tmp, 0, sizeof(tmp));
        return -EINVAL;
    }

    memcpy(dctx->expkey, tmp, sizeof(dctx->expkey));
    memset(tmp, 0, sizeof(tmp));
    return 0;
}

void des3_ede_encrypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
    const des3_ede_ctx* dctx = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm));
    const u32* k = dctx->expkey;
    u32 l, r;

    des_load(src, &l, &r);
    // Between the stages the final permutation and the next initial one would cancel out, so both
    // are left out; the swapped halves from des_rounds are just what the next stage expects.
    des_rounds(&l, &r, k, 2);
    // The middle stage is a decryption although it steps forwards, because des3_ede_setkey has
    // stored the keys of Kb reversed.
    des_rounds(&l, &r, k + DES_EXPKEY_WORDS, 2);
    des_rounds(&l, &r, k + 2 * DES_EXPKEY_WORDS, 2);
    des_store(dst, l, r);
}

void des3_ede_decrypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
    const des3_ede_ctx* dctx = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm));
    const u32* k = dctx->expkey + DES3_EDE_EXPKEY_WORDS - 2;
    u32 l, r;

    des_load(src, &l, &r);
    des_rounds(&l, &r, k, -2);
    // Going backwards through the reversed keys of Kb gives their natural order, so this stage
    // encrypts, undoing the middle decryption. The outer two stages decrypt with Kc first and Ka
    // last.
    des_rounds(&l, &r, k - DES_EXPKEY_WORDS, -2);
    des_rounds(&l, &r, k - 2 * DES_EXPKEY_WORDS, -2);
    des_store(dst, l, r);
}

// Repeated key parts make triple DES weaker; they are refused only when
// the user asked for it.  Ka = Kc (two-key triple DES) is fine.
int des3_ede_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    des3_ede_ctx* dctx = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm));
    u32* expkey = dctx->expkey;
    u32 tmp[DES_EXPKEY_WORDS];

    (void)keylen;
    // With Ka = Kb the first two stages cancel, with Kb = Kc the last two, and single DES remains.
    // The test comes before any write to expkey, so a refusal keeps the old schedule.
    if ((!memcmp(key, key + DES_KEY_SIZE, DES_KEY_SIZE) ||
         !memcmp(key + DES_KEY_SIZE, key + 2 * DES_KEY_SIZE, DES_KEY_SIZE)) &&
        (tfm->flags & TFMF_FORBID_WEAK_KEYS)) {
        tfm->flags |= TFMF_WEAK_KEY;
        return -EINVAL;
    }

    des_ekey(expkey, key);
    des_ekey(tmp, key + DES_KEY_SIZE);
    // Kb runs in decryption order: round keys reversed.
    for (int i = 0; i < 16; i++) {
        // Pairs are reversed but the two words within a pair keep their order: i = 0 copies
        // tmp[30] and tmp[31], i = 15 copies tmp[0] and tmp[1].
        expkey[DES_EXPKEY_WORDS + 2 * i] = tmp[2 * (15 - i)];
        expkey[DES_EXPKEY_WORDS + 2 * i + 1] = tmp[2 * (15 - i) + 1];
    }
    des_ekey(expkey + 2 * DES_EXPKEY_WORDS, key + 2 * DES_KEY_SIZE);
    memset(tmp, 0, sizeof(tmp));
    return 0;
}

// The setkey functions ignore keylen and read a fixed number of bytes, so the smallest and largest
// key size of an entry must both stay equal to that number.
crypto_alg des_algs[2] = {
    {
        .flags = CRYPTO_KIND_CIPHER,
        .blocksize = DES_BLOCK_SIZE,
        .ctxsize = sizeof(des_ctx),
        .alignmask = 3,
        .name = "des",
        .u = {.cipher = {.min_keysize = DES_KEY_SIZE,
                         .max_keysize = DES_KEY_SIZE,
                         .setkey = des_setkey,
                         .encrypt = des_encrypt,
                         .decrypt = des_decrypt}},
    },
    {
        .flags = CRYPTO_KIND_CIPHER,
        .blocksize = DES3_EDE_BLOCK_SIZE,
        .ctxsize = sizeof(des3_ede_ctx),
        .alignmask = 3,
        .name = "des3_ede",
        .u = {.cipher = {.min_keysize = DES3_EDE_KEY_SIZE,
                         .max_keysize = DES3_EDE_KEY_SIZE,
                         .setkey = des3_ede_setkey,
                         .encrypt = des3_ede_encrypt,
                         .decrypt = des3_ede_decrypt}},
    },
};

int __init des_generic_mod_init(void) { return crypto_register_algs(des_algs, 2); }

void __exit des_generic_mod_fini(void) { crypto_unregister_algs(des_algs, 2); }

}  // namespace

// Writes sixteen pairs of round-key words, 32 in all, to pe from the eight key bytes at k. Returns
// 1 for an ordinary key and 0 for a weak or semi-weak one; the schedule is complete in both cases,
// and refusing the key is left to the caller.
extern "C" unsigned long des_ekey(u32* pe, const u8* k)
{
    // PC1 into the two 28-bit halves, rotated per round, then PC2.
    u32 c = 0, d = 0;
    for (int i = 0; i < 28; i++) {
        c = c << 1 | get_bits(k, PC1[i]);
        d = d << 1 | get_bits(k, PC1[i + 28]);
    }

    for (int round = 0; round < 16; round++) {
        // The rotations accumulate: c and d carry over from round to round and are not reloaded.
        for (int s = 0; s < SHIFTS[round]; s++) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        // In the joined 56-bit value, bit n of the standard sits at position 56 - n, so PC2 entry
        // 1 reads the top bit and 56 the lowest.
        u64 cd = (u64)c << 28 | d;
        u32 k0 = 0, k1 = 0;
        // Groups 0 to 3 go into the bytes of k0 from the top, groups 4 to 7 into k1 likewise;
        // group 5 is shifted by 16. des_f relies on this layout.
        for (int g = 0; g < 8; g++) {
            u32 v = 0;
            for (int b = 0; b < 6; b++)
                v = v << 1 | ((cd >> (56 - PC2[6 * g + b])) & 1);
            if (g < 4)
                k0 |= v << (24 - 8 * g);
            else
                k1 |= v << (24 - 8 * (g - 4));
        }
        pe[2 * round] = k0;
        pe[2 * round + 1] = k1;
    }

    // Weak and semi-weak keys have at most two distinct round keys.
    int distinct = 1;
    // Round 0 is counted in advance, and the search stops at the third distinct pair. If C and D
    // each consist of equal bits, rotation changes nothing: all pairs match, distinct stays 1 and
    // the result is 0.
    for (int i = 1; i < 16 && distinct <= 2; i++) {
        bool seen = false;
        for (int j = 0; j < i; j++)
            if (pe[2 * i] == pe[2 * j] && pe[2 * i + 1] == pe[2 * j + 1])
                seen = true;
        if (!seen)
            distinct++;
    }
    return distinct > 2;
}

module_init(des_generic_mod_init);
module_exit(des_generic_mod_fini);

EXPORT_SYMBOL_GPL(des_ekey);
