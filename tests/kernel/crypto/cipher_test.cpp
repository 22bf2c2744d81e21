// Single-block ciphers by name against FIPS-197, FIPS 46-3 and published
// RC4 keystreams; key checks (lengths, weak DES keys, repeated triple-DES
// parts) and the kind's handling of misaligned keys and blocks.
#include "crypto_test_util.h"
#include <crypto/aes.h>
#include <crypto/des.h>
#include <drelm/scatterlist.h>

using namespace crypto_test;

namespace {

// Lengths are not stored: the decoded key gives the key size and the decoded plaintext gives the
// expected block size.
struct block_case {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

const block_case block_cases[] = {
    // FIPS-197 appendices B and C.1 to C.3.
    {"aes", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"aes", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    // DES: the classic worked example and the "Now is t" block.
    {"des", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"des", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
};

// The first four are the weak keys, whose round keys are all equal. The other twelve are semi-weak
// and stand in pairs, each undoing the encryption of its neighbour. All bytes are written with odd
// parity.
const char* const weak_keys[] = {
    "0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
    "011f011f010e010e", "1f011f010e010e01", "01e001e001f101f1", "e001e001f101f101",
    "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
    "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
};

// RC4 of the reference definition, for keys of every length.
void rc4_reference(const u8* key, unsigned int klen, const u8* in, u8* out, unsigned int len)
{
    u8 S[256];
    for (int i = 0; i < 256; i++)
        S[i] = i;
    for (int i = 0, j = 0; i < 256; i++) {
        // Shorter keys repeat through the modulo, so klen must not be zero. The schedule always
        // takes 256 steps, whatever the key length.
        j = (j + S[i] + key[i % klen]) & 0xff;
        u8 t = S[i];
        S[i] = S[j];
        S[j] = t;
    }
    for (unsigned int n = 0, i = 0, j = 0; n < len; n++) {
        // i advances before it is used, so the first keystream byte starts from S[1], not S[0].
        // Both indices wrap at 256.
        i = (i + 1) & 0xff;
        j = (j + S[i]) & 0xff;
        u8 t = S[i];
        S[i] = S[j];
        S[j] = t;
        out[n] = in[n] ^ S[(S[i] + S[j]) & 0xff];
    }
}

}  // namespace

// Runs each table entry in both directions on a fresh handle.
KTEST_STAGE(KTEST_LATE, crypto_cipher, published_values)
{
    for (const block_case& c : block_cases) {
        crypto_cipher* tfm = crypto_alloc_cipher(c.name, 0, 0);
        KASSERT_FALSE(IS_ERR(tfm));
        u8 key[32], plain[16], want[16], out[16];
        unsigned int klen = unhex(c.key, key);
        unsigned int bs = unhex(c.plain, plain);
        unhex(c.cipher, want);
        KEXPECT_EQ(crypto_cipher_blocksize(tfm), bs);

        KEXPECT_EQ(crypto_cipher_setkey(tfm, key, klen), 0);
        crypto_cipher_encrypt_one(tfm, out, plain);
        KEXPECT_MEMEQ(out, want, bs);
        // Decrypts the published ciphertext, not the output above, so an encryption error cannot
        // hide a decryption error or be mistaken for one.
        crypto_cipher_decrypt_one(tfm, out, want);
        KEXPECT_MEMEQ(out, plain, bs);
        crypto_free_cipher(tfm);
    }
}

// First the key length checks, then the same key and block at misaligned addresses, compared with
// the aligned result.
KTEST_STAGE(KTEST_LATE, crypto_cipher, key_lengths_and_alignment)
{
    crypto_cipher* tfm = crypto_alloc_cipher("aes", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic");
    // The 4-byte alignment makes key + 1 and out + 1 certainly misaligned; without it the compiler
    // could place the arrays so that the odd offsets prove nothing. The spare bytes leave room for
    // the shifted copies.
    alignas(4) u8 key[40], plain[20], ref[16], out[20];
    unhex("000102030405060708090a0b0c0d0e0f", key);
    unhex("00112233445566778899aabbccddeeff", plain);

    // Outside the range: refused by the kind.  Inside it but not an AES
    // size: refused by the algorithm.  A good key clears the flag.
    for (unsigned int bad : {15u, 33u, 20u}) {
        KEXPECT_EQ(crypto_cipher_setkey(tfm, key, bad), -EINVAL);
        KEXPECT_TRUE(crypto_cipher_get_flags(tfm) & TFMF_BAD_KEY_LEN);
    }
    KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
    KEXPECT_FALSE(crypto_cipher_get_flags(tfm) & TFMF_BAD_KEY_LEN);
    // Computed from aligned buffers, ref is the expected value for the misaligned runs below.
    crypto_cipher_encrypt_one(tfm, ref, plain);

    // A key at an odd address, and a block encrypted in place at one.
    memmove(key + 1, key, 16);
    KEXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0);
    memcpy(out + 1, plain, 16);
    crypto_cipher_encrypt_one(tfm, out + 1, out + 1);
    KEXPECT_MEMEQ(out + 1, ref, 16);
    // Source and destination overlap: the block is read from out[1] to out[16] and written to
    // out[3] to out[18]. The result is right only if the whole input is taken in before output
    // overwrites it.
    crypto_cipher_decrypt_one(tfm, out + 3, out + 1);
    KEXPECT_MEMEQ(out + 3, plain, 16);
    crypto_free_cipher(tfm);
}

// Each weak key is tried with the flag that forbids it off, then on, with a known good key in
// place to show what a refusal leaves behind.
KTEST_STAGE(KTEST_LATE, crypto_cipher, weak_des_keys)
{
    crypto_cipher* tfm = crypto_alloc_cipher("des", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 key[8], good[8], plain[8], ref[8], out[8];
    unhex("133457799bbcdff1", good);
    unhex("0123456789abcdef", plain);
    crypto_cipher_setkey(tfm, good, 8);
    crypto_cipher_encrypt_one(tfm, ref, plain);

    for (const char* weak : weak_keys) {
        // DES ignores the lowest bit of each key byte. Flipping it turns 01 into 00 and fe into
        // ff, and the key must still be recognised as weak.
        for (u8 parity : {0, 1}) {
            unhex(weak, key);
            for (u8& b : key)
                b ^= parity;
            u32 schedule[DES_EXPKEY_WORDS];
            // A return of zero from the key expansion is its sign for a weak key; here it is
            // checked directly, without the flags of a handle.
            KEXPECT_EQ(des_ekey(schedule, key), 0ul);

            // Accepted unless the user forbids weak keys; then refused and
            // the previous key stays.
            crypto_cipher_clear_flags(tfm, ~0u);
            // This call only succeeds because the flags were cleared just before; the previous
            // pass left the forbidding flag set.
            KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 8), 0);
            crypto_cipher_set_flags(tfm, TFMF_FORBID_WEAK_KEYS);
            // The weak key was just accepted and replaced the good one, so the good key has to be
            // set again before the refusal is tested.
            crypto_cipher_setkey(tfm, good, 8);
            KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 8), -EINVAL);
            KEXPECT_TRUE(crypto_cipher_get_flags(tfm) & TFMF_WEAK_KEY);
            // Matching ref proves that the refused key did not touch the stored schedule; an
            // implementation that expands into it before checking would fail here.
            crypto_cipher_encrypt_one(tfm, out, plain);
            KEXPECT_MEMEQ(out, ref, 8);
        }
    }

    // A possibly weak key (four distinct round keys) is fine.
    unhex("1f1f01010e0e0101", key);
    crypto_cipher_clear_flags(tfm, ~0u);
    crypto_cipher_set_flags(tfm, TFMF_FORBID_WEAK_KEYS);
    KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 8), 0);
    crypto_free_cipher(tfm);
}

// Builds triple DES from three single DES steps and compares, then tries keys whose parts repeat.
KTEST_STAGE(KTEST_LATE, crypto_cipher, triple_des)
{
    crypto_cipher* ede = crypto_alloc_cipher("des3_ede", 0, 0);
    crypto_cipher* des = crypto_alloc_cipher("des", 0, 0);
    KASSERT_FALSE(IS_ERR(ede));
    KASSERT_FALSE(IS_ERR(des));
    u8 key[24], plain[8], out[8], step[8];
    // The spaces separate the three 8-byte parts, which land at offsets 0, 8 and 16.
    unhex("0123456789abcdef 23456789abcdef01 456789abcdef0123", key);
    unhex("5468652071756663", plain);

    // Three different parts: E(Kc, D(Kb, E(Ka, P))).
    KEXPECT_EQ(crypto_cipher_setkey(ede, key, 24), 0);
    crypto_cipher_encrypt_one(ede, out, plain);
    crypto_cipher_setkey(des, key, 8);
    crypto_cipher_encrypt_one(des, step, plain);
    crypto_cipher_setkey(des, key + 8, 8);
    crypto_cipher_decrypt_one(des, step, step);
    crypto_cipher_setkey(des, key + 16, 8);
    crypto_cipher_encrypt_one(des, step, step);
    KEXPECT_MEMEQ(out, step, 8);
    crypto_cipher_decrypt_one(ede, step, out);
    KEXPECT_MEMEQ(step, plain, 8);

    // Ka = Kb: single DES with Kc, unless weak keys are forbidden.
    memcpy(key + 8, key, 8);
    KEXPECT_EQ(crypto_cipher_setkey(ede, key, 24), 0);
    crypto_cipher_encrypt_one(ede, out, plain);
    // des still holds Kc from the last step of the chain above. With Ka = Kb the first two steps
    // cancel out, D(Ka, E(Ka, P)) = P, and only the encryption with Kc remains.
    crypto_cipher_encrypt_one(des, step, plain);
    KEXPECT_MEMEQ(out, step, 8);
    crypto_cipher_set_flags(ede, TFMF_FORBID_WEAK_KEYS);
    KEXPECT_EQ(crypto_cipher_setkey(ede, key, 24), -EINVAL);
    KEXPECT_TRUE(crypto_cipher_get_flags(ede) & TFMF_WEAK_KEY);

    // Ka = Kc is two-key triple DES, always accepted.
    unhex("0123456789abcdef 23456789abcdef01 0123456789abcdef", key);
    // The flag forbidding weak keys is still set on this handle, so the key is accepted even under
    // the strict rule.
    KEXPECT_EQ(crypto_cipher_setkey(ede, key, 24), 0);
    KEXPECT_EQ(crypto_cipher_setkey(ede, key, 23), -EINVAL);
    crypto_free_cipher(ede);
    crypto_free_cipher(des);
}

// Checks the cipher byte by byte against known outputs, then through ecb against rc4_reference.
KTEST_STAGE(KTEST_LATE, crypto_cipher, arc4_keystream)
{
    struct rc4_case {
        const char* key;
        const char* text;
        const char* cipher;
    };
    static const rc4_case rcases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    crypto_cipher* tfm = crypto_alloc_cipher("arc4", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 out[300], want[300], in[300], key[256];

    for (const rc4_case& c : rcases) {
        unsigned int len = strlen(c.text);
        unhex(c.cipher, want);
        // Setting the key also restarts the keystream, which each case needs, since the handle is
        // shared.
        crypto_cipher_setkey(tfm, (const u8*)c.key, strlen(c.key));
        // The block is a single byte, and each call moves the keystream held in the handle one
        // byte on, so the bytes must be processed in order.
        for (unsigned int i = 0; i < len; i++)
            crypto_cipher_encrypt_one(tfm, out + i, (const u8*)c.text + i);
        KEXPECT_MEMEQ(out, want, len);
    }

    // RFC 6229, 40-bit key, the first 16 bytes of keystream.
    const u8 k5[] = {1, 2, 3, 4, 5};
    // Encrypting zeros gives the keystream itself, because the cipher only XORs it with the input.
    memset(in, 0, sizeof(in));
    crypto_cipher_setkey(tfm, k5, 5);
    for (int i = 0; i < 16; i++)
        crypto_cipher_encrypt_one(tfm, out + i, in + i);
    unhex("b2396305f03dc027ccc3524a0a1118a8", want);
    KEXPECT_MEMEQ(out, want, 16);

    // Keys of every length through ecb(arc4), in pieces of 1, 5 and the
    // rest, against the definition.
    crypto_blkcipher* ecb = crypto_alloc_blkcipher("ecb(arc4)", 0, 0);
    KASSERT_FALSE(IS_ERR(ecb));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_blkcipher_tfm(ecb)), "ecb(arc4)-generic");
    for (unsigned int i = 0; i < sizeof(in); i++)
        in[i] = (u8)(i * 3);
    for (unsigned int klen : {1u, 5u, 16u, 255u, 256u}) {
        for (unsigned int i = 0; i < klen; i++)
            key[i] = (u8)(i * 11 + klen);
        // The reference works in one pass over all 300 bytes, while the cipher below gets them in
        // pieces.
        rc4_reference(key, klen, in, want, sizeof(in));

        KEXPECT_EQ(crypto_blkcipher_setkey(ecb, key, klen), 0);
        // ECB has no IV, hence the null pointer. The keystream position belongs to the handle, not
        // to this descriptor.
        blkcipher_desc desc = {ecb, nullptr, 0};
        scatterlist sg;
        memcpy(out, in, sizeof(in));
        unsigned int done = 0;
        // The pieces are 1, 5 and 294 bytes, 300 in all. The key is not set again between them, so
        // each call must carry on where the last one stopped; a restart would spoil everything
        // after the first byte.
        for (unsigned int piece : {1u, 5u, (unsigned int)sizeof(in) - 6}) {
            sg_init_one(&sg, out + done, piece);
            KEXPECT_EQ(crypto_blkcipher_encrypt(&desc, &sg, &sg, piece), 0);
            done += piece;
        }
        KEXPECT_MEMEQ(out, want, sizeof(in));
    }
    KEXPECT_EQ(crypto_blkcipher_setkey(ecb, key, 257), -EINVAL);
    crypto_free_blkcipher(ecb);
    crypto_free_cipher(tfm);
}
