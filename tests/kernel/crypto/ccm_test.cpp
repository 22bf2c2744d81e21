// Counter with CBC-MAC through "ccm(aes)", "ccm_base(ctr(aes),aes)" and
// "rfc4309(ccm(aes))": published packet vectors, tags that must fail,
// the bounds of the length fields and the refused parameters.
#include "crypto_test_util.h"
#include <crypto/aead.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>

using namespace crypto_test;

namespace {

// One synchronous request; assoc and data are lowmem buffers.
int aead_run(crypto_aead* tfm, bool enc, u8* assoc, unsigned int alen, u8* data, unsigned int len, u8* iv)
{
    // The request is sized by aead_request_size because the algorithm keeps its own working state
    // behind the generic part; a plain sizeof would leave no room for it.
    aead_request* req = static_cast<aead_request*>(kzalloc(aead_request_size(tfm), GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    scatterlist asg, dsg;
    // With no associated data the entry points at one byte of data, so it is never empty; the
    // length passed to aead_request_set_assoc is still zero, so that byte is not authenticated.
    sg_init_one(&asg, alen ? assoc : data, alen ? alen : 1);
    // Encryption writes the tag straight after the payload, so the entry must reach at least len
    // plus the tag size. For decryption len already counts the tag and the entry is simply longer
    // than needed.
    sg_init_one(&dsg, data, len + crypto_aead_authsize(tfm) + 1);
    aead_request_set_tfm(req, tfm);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    // Source and destination are the same list, so every run works in place and overwrites its
    // input. A caller that wants the old bytes again must copy them back first.
    aead_request_set_crypt(req, &dsg, &dsg, len, iv);
    aead_request_set_assoc(req, &asg, alen);
    int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    kfree(req);
    return err;
}

// Returns a handle ready for use, which the caller frees, or an error pointer. A lookup error is
// passed on as it is, while a refused key or tag size frees the handle and becomes -EINVAL.
crypto_aead* keyed(const char* name, const char* key_hex, unsigned int authsize)
{
    crypto_aead* tfm = crypto_alloc_aead(name, 0, 0);
    if (IS_ERR(tfm))
        return tfm;
    u8 key[40];
    unsigned int keylen = unhex(key_hex, key);
    if (crypto_aead_setkey(tfm, key, keylen) || crypto_aead_setauthsize(tfm, authsize)) {
        crypto_free_aead(tfm);
        return static_cast<crypto_aead*>(ERR_PTR(-EINVAL));
    }
    return tfm;
}

// All values but the tag size are hexadecimal text, and their lengths come from decoding. The
// first vector has 23 payload bytes and an 8-byte tag, so its cipher string decodes to 31 bytes.
struct ccm_vector {
    const char* key;
    const char* nonce;
    const char* assoc;
    const char* plain;
    const char* cipher;  // ciphertext and tag
    unsigned int authsize;
};

const char kKeyC0[] = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const char kKey40[] = "404142434445464748494a4b4c4d4e4f";

// The nonces are 13, 7, 8 and 13 bytes long, so the length field L is 2, 8, 7 and 2 bytes wide and
// both ends of its range are covered.
constexpr ccm_vector ccm_vectors[] = {
    // RFC 3610 packet vector 1.
    {kKeyC0, "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
    // SP 800-38C examples 1 and 2.
    {kKey40, "10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4},
    {kKey40, "1011121314151617", "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
     "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
    // No associated data.
    {kKey40, "101112131415161718191a1b1c", "", "68656c6c6f20776f726c642c2063636d",
     "21d513e25581977f302d8c917203e6236da0d02c6010b649", 8},
};

// The IV block of a nonce: L' = 14 - nonce length.
void ccm_iv(const char* nonce_hex, u8* iv)
{
    // The bytes after the nonce are the counter field and must start at zero; a shorter nonce than
    // the last one would otherwise leave stale bytes there.
    memset(iv, 0, 16);
    unsigned int n = unhex(nonce_hex, iv + 1);
    // Nonce and length field share 15 bytes, and the flags byte holds L - 1. A 13-byte nonce gives
    // 1, for L = 2; a 7-byte nonce gives 7, for L = 8.
    iv[0] = (u8)(14 - n);
}

}  // namespace

// Each vector is encrypted, decrypted from the result, then decrypted again with one bit changed,
// under both names of the algorithm.
KTEST_STAGE(KTEST_LATE, crypto_ccm, published_vectors_and_forgeries)
{
    u8* buf = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    KASSERT_TRUE(buf);
    for (const char* name : {"ccm(aes)", "ccm_base(ctr(aes),aes)"}) {
        for (const ccm_vector& v : ccm_vectors) {
            crypto_aead* tfm = keyed(name, v.key, v.authsize);
            KASSERT_FALSE(IS_ERR(tfm));
            u8 assoc[32], plain[64], want[80], iv[16];
            unsigned int alen = unhex(v.assoc, assoc);
            unsigned int plen = unhex(v.plain, plain);
            unsigned int clen = unhex(v.cipher, want);
            // Checks the table itself: a mistyped vector shows up here and not as a cipher
            // failure.
            KEXPECT_EQ(clen, plen + v.authsize);

            memcpy(buf, plain, plen);
            ccm_iv(v.nonce, iv);
            KEXPECT_EQ(aead_run(tfm, true, assoc, alen, buf, plen, iv), 0);
            KEXPECT_MEMEQ(buf, want, clen);

            // The IV is rebuilt before each run, so nothing here depends on whether a run changes
            // it.
            ccm_iv(v.nonce, iv);
            // buf still holds the ciphertext and tag of the encryption above. The length is now
            // clen, because decryption counts the tag as input.
            KEXPECT_EQ(aead_run(tfm, false, assoc, alen, buf, clen, iv), 0);
            KEXPECT_MEMEQ(buf, plain, plen);

            // One bit of the ciphertext, the tag or the associated data.
            for (unsigned int flip : {0u, plen, clen - 1}) {
                // The previous decryption worked in place, so the intact ciphertext has to be
                // restored before the next bit is changed.
                memcpy(buf, want, clen);
                // The offsets hit the first ciphertext byte, the first tag byte and the last tag
                // byte. For the vector with 4 payload bytes and a 4-byte tag these are 0, 4 and 7.
                buf[flip] ^= 0x10;
                ccm_iv(v.nonce, iv);
                KEXPECT_EQ(aead_run(tfm, false, assoc, alen, buf, clen, iv), -EBADMSG);
            }
            if (alen) {
                memcpy(buf, want, clen);
                // assoc is not restored afterwards, so this check must stay the last one for the
                // vector.
                assoc[alen - 1] ^= 1;
                ccm_iv(v.nonce, iv);
                KEXPECT_EQ(aead_run(tfm, false, assoc, alen, buf, clen, iv), -EBADMSG);
            }
            crypto_free_aead(tfm);
        }
    }
    kfree(buf);

    // Both names reach the same construction.
    crypto_aead* a = crypto_alloc_aead("ccm(aes)", 0, 0);
    crypto_aead* b = crypto_alloc_aead("ccm_base(ctr(aes),aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
    KEXPECT_STREQ(crypto_aead_tfm(a)->alg->driver_name, "ccm_base(ctr(aes-generic),aes-generic)");
    KEXPECT_STREQ(crypto_aead_tfm(b)->alg->driver_name, crypto_aead_tfm(a)->alg->driver_name);
    // The IV is the whole 16-byte block with flags and counter, not just the nonce.
    KEXPECT_EQ(crypto_aead_ivsize(a), 16u);
    crypto_free_aead(a);
    crypto_free_aead(b);
}

KTEST_STAGE(KTEST_LATE, crypto_ccm, parameters_and_length_fields)
{
    crypto_aead* tfm = keyed("ccm(aes)", kKey40, 16);
    KASSERT_FALSE(IS_ERR(tfm));
    // Valid tag sizes are the even numbers from 4 to 16: 5 is odd, 18 too long, 0 and 3 too short.
    for (unsigned int size : {5u, 18u, 0u, 3u})
        KEXPECT_EQ(crypto_aead_setauthsize(tfm, size), -EINVAL);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 4), 0);
    // This size stays in force for the prefix checks below, which compare 16 tag bytes.
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);

    // 32 pages: long associated data and payloads cross page boundaries
    // inside one scatter-list entry.
    u8* big = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 5));
    u8* assoc = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 4));
    KASSERT_TRUE(big && assoc);
    for (unsigned int i = 0; i < 65536; i++)
        assoc[i] = (u8)i;
    u8 iv[16], want[16];

    // The two forms of the associated-data length prefix.
    struct {
        // Lengths below 65280 (0xff00) are encoded in two bytes, so 65279 becomes fe ff. From
        // 65280 on, the marker ff fe and a four-byte length are used: ff fe 00 00 ff 00.
        unsigned int alen;
        const char* tag;
    } prefixes[] = {{65279, "77e2a64d7a6785e5b4fd2634ecea1aa3"}, {65280, "e66ebe74076123ac836c7ffb0760fadd"}};
    for (auto& p : prefixes) {
        ccm_iv("101112131415161718191a1b1c", iv);
        // With an empty payload the output is the tag alone, at the start of big.
        KEXPECT_EQ(aead_run(tfm, true, assoc, p.alen, big, 0, iv), 0);
        unhex(p.tag, want);
        KEXPECT_MEMEQ(big, want, 16);
    }

    // L = 2: 65535 payload bytes fit the length field, 65536 do not.
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 4), 0);
    for (unsigned int i = 0; i < 65536; i++)
        big[i] = (u8)i;
    ccm_iv("101112131415161718191a1b1c", iv);
    KEXPECT_EQ(aead_run(tfm, true, assoc, 0, big, 65535, iv), 0);
    unhex("c7a89a00", want);
    KEXPECT_MEMEQ(big + 65535, want, 4);
    ccm_iv("101112131415161718191a1b1c", iv);
    // 65539 is the 65535 payload bytes plus the 4-byte tag.
    KEXPECT_EQ(aead_run(tfm, false, assoc, 0, big, 65539, iv), 0);
    KEXPECT_EQ(big[65534], (u8)65534);
    ccm_iv("101112131415161718191a1b1c", iv);
    KEXPECT_EQ(aead_run(tfm, true, assoc, 0, big, 65536, iv), -EOVERFLOW);

    // Bad IV flags and a ciphertext shorter than its tag.
    for (u8 flags : {(u8)0, (u8)8}) {
        ccm_iv("101112131415161718191a1b1c", iv);
        // These flags would mean L = 1 and L = 9, just outside the allowed 2 to 8; the rest of the
        // block stays valid.
        iv[0] = flags;
        KEXPECT_EQ(aead_run(tfm, true, assoc, 0, big, 16, iv), -EINVAL);
    }
    ccm_iv("101112131415161718191a1b1c", iv);
    // The tag size is still 4 here, so three bytes cannot even hold the tag.
    KEXPECT_EQ(aead_run(tfm, false, assoc, 0, big, 3, iv), -EINVAL);
    free_pages((unsigned long)big, 5);
    // The orders must match those of the allocations, 5 for big and 4 for assoc.
    free_pages((unsigned long)assoc, 4);
    crypto_free_aead(tfm);

    // Only 16-byte block ciphers.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_aead("ccm(des)", 0, 0)), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, crypto_ccm, rfc4309_salt_and_tags)
{
    crypto_aead* tfm = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_EQ(crypto_aead_ivsize(tfm), 8u);
    u8 key[35];
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 2), -EINVAL);
    // 27 and 35 are the 24-byte and 32-byte AES keys plus three bytes of salt; the 16-byte key
    // follows below as 19.
    for (unsigned int keylen : {27u, 35u}) {
        memset(key, 0x11, keylen);
        KEXPECT_EQ(crypto_aead_setkey(tfm, key, keylen), 0);
    }
    // Plain CCM takes all of these sizes; this wrapper accepts only 8, 12 and 16.
    for (unsigned int size : {4u, 6u, 10u, 14u})
        KEXPECT_EQ(crypto_aead_setauthsize(tfm, size), -EINVAL);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);

    // AES key plus the salt a1a2a3: the nonce is salt and IV, L = 4.
    unsigned int keylen = unhex("404142434445464748494a4b4c4d4e4f a1a2a3", key);
    KEXPECT_EQ(keylen, 19u);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, keylen), 0);
    u8* buf = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    u8 assoc[5] = {'a', 's', 's', 'o', 'c'};
    u8 iv[8], want[32];
    for (int i = 0; i < 8; i++)
        iv[i] = (u8)i;
    memcpy(buf, "hello world, ccm", 16);
    KEXPECT_EQ(aead_run(tfm, true, assoc, 5, buf, 16, iv), 0);
    unhex("a5fd5bd2af2430ddc9827aa61a673261e1c950435b5a0790704281d174a535fc", want);
    KEXPECT_MEMEQ(buf, want, 32);
    // The IV is passed again without being refilled, so this also requires that encryption left
    // its eight bytes unchanged.
    KEXPECT_EQ(aead_run(tfm, false, assoc, 5, buf, 32, iv), 0);
    KEXPECT_MEMEQ(buf, "hello world, ccm", 16);
    buf[20] ^= 4;
    KEXPECT_EQ(aead_run(tfm, false, assoc, 5, buf, 32, iv), -EBADMSG);
    kfree(buf);
    crypto_free_aead(tfm);
}
