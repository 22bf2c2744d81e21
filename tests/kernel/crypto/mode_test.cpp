// Block-cipher modes built from templates on first lookup, against
// SP 800-38A and RFC 3686; the scatter-list walks under them (blocks split
// across entries, misaligned data and IVs, short requests); the IV
// generators, the asynchronous chainiv's queue among them; authenticated
// encryption through an IV generator; and the default random generator.
#include "crypto_test_util.h"
#include <crypto/aead.h>
#include <crypto/aes.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <drelm/completion.h>
#include <drelm/gfp.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>

using namespace crypto_test;

namespace {

const char aes_key[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char sp_plain[] = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char ecb_cipher[] = "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
                          "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4";
const char ctr_iv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char ctr_cipher[] = "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
                          "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee";

// A CBC-like cipher over the identity (block = input XOR chain) that
// records the first block and IV it sees: it shows what IV generators feed
// their ciphers.
struct seen {
    u8 first[16];
    u8 iv[16];
} cbcx_seen;

int cbcx_setkey(crypto_tfm*, const u8*, unsigned int) { return 0; }

int cbcx_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    bool first = true;

    memcpy(cbcx_seen.iv, walk.iv, 16);
    while ((nbytes = walk.nbytes)) {
        u8* s = walk.src.virt.addr;
        u8* d = walk.dst.virt.addr;
        do {
            if (first)
                memcpy(cbcx_seen.first, s, 16);
            first = false;
            crypto_xor(walk.iv, s, 16);
            memcpy(d, walk.iv, 16);
            s += 16;
            d += 16;
        } while ((nbytes -= 16) >= 16);
        err = blkcipher_walk_done(desc, &walk, nbytes);
    }
    return err;
}

crypto_alg cbcx_alg = {
    .flags = CRYPTO_KIND_BLKCIPHER,
    .blocksize = 16,
    .name = "ktest-cbcx",
    .type = &crypto_blkcipher_type,
    .u = {.blkcipher = {.setkey = cbcx_setkey,
                        .encrypt = cbcx_encrypt,
                        .decrypt = cbcx_encrypt,
                        .min_keysize = 0,
                        .max_keysize = 16,
                        .ivsize = 16}},
};

// An authenticated "cipher" for the kind's plumbing: XOR with the IV's
// first byte, and a tag that sums the text.  Its IV comes from seqiv.
u8 aead_seen_iv[8];

int toy_aead_setkey(crypto_aead*, const u8*, unsigned int) { return 0; }

int toy_aead_encrypt(aead_request* req)
{
    crypto_aead* tfm = crypto_aead_reqtfm(req);
    memcpy(aead_seen_iv, req->iv, crypto_aead_ivsize(tfm));
    return 0;
}

crypto_alg toy_aead = {
    .flags = CRYPTO_KIND_AEAD,
    .blocksize = 1,
    .name = "ktest-aead",
    .type = &crypto_nivaead_type,
    .u = {.aead = {.setkey = toy_aead_setkey,
                   .encrypt = toy_aead_encrypt,
                   .decrypt = toy_aead_encrypt,
                   .geniv = "seqiv",
                   .ivsize = 8,
                   .maxauthsize = 16}},
};

crypto_alg toy_aead0 = {
    .flags = CRYPTO_KIND_AEAD,
    .blocksize = 1,
    .name = "ktest-aead0",
    .type = &crypto_nivaead_type,
    .u = {.aead = {.setkey = toy_aead_setkey,
                   .encrypt = toy_aead_encrypt,
                   .decrypt = toy_aead_encrypt,
                   .maxauthsize = 16}},
};

int blk_crypt(crypto_blkcipher* tfm, bool enc, scatterlist* dst, scatterlist* src, unsigned int n, void* iv,
              u32* flags = nullptr)
{
    blkcipher_desc desc = {tfm, iv, 0};
    int err = enc ? crypto_blkcipher_encrypt_iv(&desc, dst, src, n) : crypto_blkcipher_decrypt_iv(&desc, dst, src, n);
    if (flags)
        *flags = desc.flags;
    return err;
}

void be_add(u8* ctr, unsigned int n)
{
    while (n--)
        crypto_inc(ctr, 16);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_mode, ecb_aes)
{
    crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_blkcipher_tfm(tfm)), "ecb(aes-generic)");
    u8 key[16], plain[64], want[64];
    unhex(aes_key, key);
    unhex(sp_plain, plain);
    unhex(ecb_cipher, want);
    KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 16), 0);

    u8* buf = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    KASSERT_TRUE(buf);
    scatterlist sg[2];

    // One entry, in place, both ways.
    memcpy(buf, plain, 64);
    sg_init_one(sg, buf, 64);
    KEXPECT_EQ(blk_crypt(tfm, true, sg, sg, 64, nullptr), 0);
    KEXPECT_MEMEQ(buf, want, 64);
    KEXPECT_EQ(blk_crypt(tfm, false, sg, sg, 64, nullptr), 0);
    KEXPECT_MEMEQ(buf, plain, 64);

    // 32 bytes as 8 + 24 (a block across entries), and a misaligned
    // source copied through the bounce page, to a separate destination.
    memcpy(buf + 1, plain, 32);
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], buf + 1, 8);
    sg_set_buf(&sg[1], buf + 9, 24);
    scatterlist out;
    sg_init_one(&out, buf + 128, 32);
    KEXPECT_EQ(blk_crypt(tfm, true, &out, sg, 32, nullptr), 0);
    KEXPECT_MEMEQ(buf + 128, want, 32);

    // A length that is not a whole number of blocks.
    u32 flags = 0;
    sg_init_one(sg, buf, 15);
    KEXPECT_EQ(blk_crypt(tfm, true, sg, sg, 15, nullptr, &flags), -EINVAL);
    KEXPECT_TRUE(flags & TFMF_BAD_BLOCK_LEN);
    sg_init_one(sg, buf, 64);
    KEXPECT_EQ(blk_crypt(tfm, true, sg, sg, 40, nullptr), -EINVAL);
    kfree(buf);
    crypto_free_blkcipher(tfm);

    // ecb over something that is not a single-block cipher finds nothing.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_blkcipher("ecb(sha256)", 0, 0)), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, ecb_full_page)
{
    crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 key[16];
    crypto_blkcipher_setkey(tfm, key, unhex(aes_key, key));

    u8* page_buf = reinterpret_cast<u8*>(__get_free_page(GFP_KERNEL));
    KASSERT_TRUE(page_buf);
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        page_buf[i] = (u8)i;
    scatterlist sg;
    sg_init_one(&sg, page_buf, PAGE_SIZE);
    KEXPECT_EQ(blk_crypt(tfm, true, &sg, &sg, PAGE_SIZE, nullptr), 0);

    // Block 17 equals encrypting its plaintext alone.
    crypto_cipher* aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT_FALSE(IS_ERR(aes));
    crypto_cipher_setkey(aes, key, 16);
    u8 plain[16], one[16];
    for (int i = 0; i < 16; i++)
        plain[i] = (u8)(17 * 16 + i);
    crypto_cipher_encrypt_one(aes, one, plain);
    KEXPECT_MEMEQ(page_buf + 17 * 16, one, 16);
    free_page((unsigned long)page_buf);
    crypto_free_cipher(aes);
    crypto_free_blkcipher(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, ctr_aes)
{
    crypto_blkcipher* tfm = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_EQ(crypto_blkcipher_ivsize(tfm), 16u);
    KEXPECT_EQ(crypto_blkcipher_blocksize(tfm), 1u);
    u8 key[16], plain[64], want[64], iv[17], expect_iv[16];
    unhex(aes_key, key);
    unhex(sp_plain, plain);
    unhex(ctr_cipher, want);
    KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 16), 0);

    u8* buf = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    KASSERT_TRUE(buf);
    scatterlist sg, out;

    // In place and to a separate destination give the same bytes; the IV
    // ends as the counter after the last block.
    memcpy(buf, plain, 64);
    unhex(ctr_iv, iv);
    sg_init_one(&sg, buf, 64);
    KEXPECT_EQ(blk_crypt(tfm, true, &sg, &sg, 64, iv), 0);
    KEXPECT_MEMEQ(buf, want, 64);
    unhex(ctr_iv, expect_iv);
    be_add(expect_iv, 4);
    KEXPECT_MEMEQ(iv, expect_iv, 16);

    memcpy(buf, plain, 64);
    unhex(ctr_iv, iv);
    sg_init_one(&out, buf + 100, 64);
    KEXPECT_EQ(blk_crypt(tfm, true, &out, &sg, 64, iv), 0);
    KEXPECT_MEMEQ(buf + 100, want, 64);

    // A tail of 3 bytes: exactly 3 bytes written, the counter advanced
    // once; the IV is used from and written back to an odd address.
    memcpy(buf, plain, 64);
    memset(buf + 19, 0x55, 8);
    unhex(ctr_iv, iv + 1);
    sg_init_one(&sg, buf, 19);
    KEXPECT_EQ(blk_crypt(tfm, true, &sg, &sg, 19, iv + 1), 0);
    KEXPECT_MEMEQ(buf, want, 19);
    KEXPECT_EQ(buf[19], 0x55);
    unhex(ctr_iv, expect_iv);
    be_add(expect_iv, 2);
    KEXPECT_MEMEQ(iv + 1, expect_iv, 16);

    // A counter of all ones wraps to zero.
    memset(iv, 0xff, 16);
    sg_init_one(&sg, buf, 16);
    KEXPECT_EQ(blk_crypt(tfm, true, &sg, &sg, 16, iv), 0);
    memset(expect_iv, 0, 16);
    KEXPECT_MEMEQ(iv, expect_iv, 16);
    kfree(buf);
    crypto_free_blkcipher(tfm);

    // Counter mode needs blocks of whole words: the template refuses arc4,
    // and the lookup finds nothing.
    crypto_template* ctr = crypto_lookup_template("ctr");
    KASSERT_TRUE(ctr);
    KEXPECT_EQ(PTR_ERR(ctr->alloc(template_params(CRYPTO_KIND_BLKCIPHER, "arc4"))), -EINVAL);
    module_put(ctr->module);
    KEXPECT_EQ(PTR_ERR(crypto_alloc_blkcipher("ctr(arc4)", 0, 0)), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, rfc3686_ctr_aes)
{
    struct rfc_case {
        const char* key;
        const char* nonce;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    static const rfc_case rcases[] = {
        {"ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
         "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };

    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm)), "rfc3686(ctr(aes-generic))");
    crypto_alg* alg = crypto_ablkcipher_tfm(tfm)->alg;
    KEXPECT_EQ(alg->u.ablkcipher.min_keysize, 20u);
    KEXPECT_EQ(alg->u.ablkcipher.max_keysize, 36u);
    KEXPECT_EQ(crypto_ablkcipher_ivsize(tfm), 8u);

    ablkcipher_request* req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
    KASSERT_TRUE(req);
    ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
    u8* buf = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    KASSERT_TRUE(buf);

    for (const rfc_case& c : rcases) {
        u8 key[36], iv[8], want[32];
        unsigned int klen = unhex(c.key, key);
        klen += unhex(c.nonce, key + klen);
        unhex(c.iv, iv);
        unsigned int len = unhex(c.plain, buf);
        unhex(c.cipher, want);

        KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, klen), 0);
        scatterlist sg;
        sg_init_one(&sg, buf, len);
        ablkcipher_request_set_crypt(req, &sg, &sg, len, iv);
        KEXPECT_EQ(crypto_ablkcipher_encrypt(req), 0);
        KEXPECT_MEMEQ(buf, want, len);
        KEXPECT_EQ(crypto_ablkcipher_decrypt(req), 0);
        unhex(c.plain, want);
        KEXPECT_MEMEQ(buf, want, len);
    }

    // Too short for the nonce: refused, and no flag set.
    u8 key[3] = {1, 2, 3};
    crypto_ablkcipher_clear_flags(tfm, ~0u);
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 3), -EINVAL);
    KEXPECT_EQ(crypto_ablkcipher_get_flags(tfm), 0u);
    kfree(buf);
    ablkcipher_request_free(req);
    crypto_free_ablkcipher(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, default_iv_generator_chainiv)
{
    // ctr's IV is not its block: its default generator is chainiv, built
    // once and found by the next allocation.
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("ctr(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    crypto_alg* alg = crypto_ablkcipher_tfm(tfm)->alg;
    KEXPECT_EQ(alg->flags & CRYPTO_KIND_MASK, (u32)CRYPTO_KIND_GIVCIPHER);
    KEXPECT_TRUE(alg->flags & ALGF_IVGEN);
    KEXPECT_STREQ(alg->driver_name, "ctr(aes-generic)");
    KEXPECT_STREQ(alg->u.ablkcipher.geniv, "chainiv");
    crypto_ablkcipher* again = crypto_alloc_ablkcipher("ctr(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(again));
    KEXPECT_EQ(crypto_ablkcipher_tfm(again)->alg, alg);
    crypto_free_ablkcipher(again);

    u8 key[16];
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, unhex(aes_key, key)), 0);
    // The generator keys the transform that encrypts, which reports a bad
    // length.
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 33), -EINVAL);
    KEXPECT_TRUE(crypto_ablkcipher_get_flags(skcipher_geniv_cipher(tfm)) & TFMF_BAD_KEY_LEN);

    auto* req = static_cast<skcipher_givcrypt_request*>(
        kmalloc(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    u8* buf = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
    KASSERT_TRUE(buf);
    u8 giv1[16], giv2[16], iv[16];
    scatterlist sg;

    // Each message starts from the previous one's final counter: 32 bytes
    // advance it by two blocks.
    skcipher_givcrypt_set_tfm(req, tfm);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    sg_init_one(&sg, buf, 32);
    skcipher_givcrypt_set_crypt(req, &sg, &sg, 32, iv);
    skcipher_givcrypt_set_giv(req, giv1, 1);
    KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
    skcipher_givcrypt_set_giv(req, giv2, 2);
    KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
    be_add(giv1, 2);
    KEXPECT_MEMEQ(giv2, giv1, 16);
    kfree(buf);
    kfree(req);
    crypto_free_ablkcipher(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, iv_generators_by_name)
{
    KASSERT_EQ(crypto_register_alg(&cbcx_alg), 0);
    // The default for a one-block IV depends on the processors possible.
    KEXPECT_STREQ(crypto_default_geniv(&cbcx_alg), num_possible_cpus() > 1 ? "eseqiv" : "chainiv");

    u8* buf = static_cast<u8*>(kzalloc(128, GFP_KERNEL));
    KASSERT_TRUE(buf);
    u8 giv[2][16], iv[16], block[16];
    scatterlist sg;

    // eseqiv: the first block encrypted is the sequence number, with the
    // salt as IV; the generated IV is that block's ciphertext.
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("eseqiv(ktest-cbcx)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_name(crypto_ablkcipher_tfm(tfm)), "eseqiv(ktest-cbcx)");
    auto* req = static_cast<skcipher_givcrypt_request*>(
        kmalloc(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    skcipher_givcrypt_set_tfm(req, tfm);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    sg_init_one(&sg, buf + 32, 32);
    skcipher_givcrypt_set_crypt(req, &sg, &sg, 32, iv);
    skcipher_givcrypt_set_giv(req, giv[0], 1);
    KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
    memset(block, 0, 16);
    block[15] = 1;
    KEXPECT_MEMEQ(cbcx_seen.first, block, 16);
    crypto_xor(block, cbcx_seen.iv, 16);
    KEXPECT_MEMEQ(giv[0], block, 16);

    // Data right behind the IV buffer is encrypted together with it.
    sg_init_one(&sg, buf + 16, 32);
    skcipher_givcrypt_set_crypt(req, &sg, &sg, 32, iv);
    skcipher_givcrypt_set_giv(req, buf, 2);
    KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
    memset(block, 0, 16);
    block[15] = 2;
    crypto_xor(block, cbcx_seen.iv, 16);
    KEXPECT_MEMEQ(buf, block, 16);
    kfree(req);
    crypto_free_ablkcipher(tfm);

    // seqiv: the IV is the big-endian sequence number XOR the salt.
    tfm = crypto_alloc_ablkcipher("seqiv(ktest-cbcx)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    req = static_cast<skcipher_givcrypt_request*>(
        kmalloc(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    skcipher_givcrypt_set_tfm(req, tfm);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    sg_init_one(&sg, buf + 32, 32);
    for (int i = 0; i < 2; i++) {
        skcipher_givcrypt_set_crypt(req, &sg, &sg, 32, iv);
        skcipher_givcrypt_set_giv(req, giv[i], i + 1);
        KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
        KEXPECT_MEMEQ(cbcx_seen.iv, giv[i], 16);
    }
    crypto_xor(giv[0], giv[1], 16);
    memset(block, 0, 16);
    block[15] = 1 ^ 2;
    KEXPECT_MEMEQ(giv[0], block, 16);
    kfree(req);
    crypto_free_ablkcipher(tfm);

    // chainiv: the next message's IV is the previous one's final IV.
    tfm = crypto_alloc_ablkcipher("chainiv(ktest-cbcx)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    req = static_cast<skcipher_givcrypt_request*>(
        kmalloc(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    skcipher_givcrypt_set_tfm(req, tfm);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    u8 first_final[16];
    for (int i = 0; i < 2; i++) {
        skcipher_givcrypt_set_crypt(req, &sg, &sg, 32, iv);
        skcipher_givcrypt_set_giv(req, giv[i], i);
        KEXPECT_EQ(crypto_skcipher_givencrypt(req), 0);
        if (i == 0)
            memcpy(first_final, buf + 32 + 16, 16);
    }
    KEXPECT_MEMEQ(giv[1], first_final, 16);
    kfree(req);
    crypto_free_ablkcipher(tfm);

    // eseqiv over a cipher whose IV is not its block is refused.
    crypto_template* eseqiv = crypto_lookup_template("eseqiv");
    KASSERT_TRUE(eseqiv);
    KEXPECT_EQ(PTR_ERR(eseqiv->alloc(template_params(CRYPTO_KIND_GIVCIPHER, "ctr(aes)"))), -EINVAL);
    module_put(eseqiv->module);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, aead_with_iv_generator)
{
    KASSERT_EQ(crypto_register_alg(&toy_aead), 0);
    KASSERT_EQ(crypto_register_alg(&toy_aead0), 0);

    // An algorithm that needs a generator gets the one it names, under its
    // own names.
    crypto_aead* tfm = crypto_alloc_aead("ktest-aead", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    crypto_alg* alg = crypto_aead_tfm(tfm)->alg;
    KEXPECT_TRUE(alg->flags & ALGF_IVGEN);
    KEXPECT_STREQ(alg->driver_name, "ktest-aead-generic");
    KEXPECT_EQ(alg->type, &crypto_aead_type);

    // The tag length starts at the maximum; larger ones are refused.
    KEXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
    KEXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    KEXPECT_EQ(crypto_aead_authsize(tfm), 8u);

    // seqiv with an 8-byte IV: the sequence number XOR the salt.
    auto* req = static_cast<aead_givcrypt_request*>(
        kzalloc(sizeof(aead_givcrypt_request) + crypto_aead_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    alignas(8) u8 iv[8], giv[2][8];
    aead_givcrypt_set_tfm(req, tfm);
    aead_givcrypt_set_callback(req, 0, nullptr, nullptr);
    for (int i = 0; i < 2; i++) {
        aead_givcrypt_set_crypt(req, nullptr, nullptr, 0, iv);
        aead_givcrypt_set_giv(req, giv[i], 5 + i);
        KEXPECT_EQ(crypto_aead_givencrypt(req), 0);
        KEXPECT_MEMEQ(aead_seen_iv, giv[i], 8);
    }
    crypto_xor(giv[0], giv[1], 8);
    const u8 diff[8] = {0, 0, 0, 0, 0, 0, 0, 5 ^ 6};
    KEXPECT_MEMEQ(giv[0], diff, 8);
    kfree(req);
    crypto_free_aead(tfm);

    // Without an IV no generator is needed.
    tfm = crypto_alloc_aead("ktest-aead0", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_FALSE(crypto_aead_tfm(tfm)->alg->flags & ALGF_IVGEN);
    req = static_cast<aead_givcrypt_request*>(
        kzalloc(sizeof(aead_givcrypt_request) + crypto_aead_reqsize(tfm), GFP_KERNEL));
    KASSERT_TRUE(req);
    aead_givcrypt_set_tfm(req, tfm);
    aead_givcrypt_set_crypt(req, nullptr, nullptr, 0, iv);
    KEXPECT_EQ(crypto_aead_givencrypt(req), 0);
    kfree(req);
    crypto_free_aead(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_mode, random_generators)
{
    crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
    KASSERT_FALSE(IS_ERR(rng));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), "krng");
    KEXPECT_EQ(crypto_tfm_alg_priority(crypto_rng_tfm(rng)), 200);
    KEXPECT_EQ(crypto_rng_seedsize(rng), 0u);
    KEXPECT_EQ(crypto_rng_reset(rng, nullptr, 16), 0);
    KEXPECT_EQ(crypto_rng_reset(rng, nullptr, 0), 0);
    u8 a[32] = {}, b[32] = {};
    KEXPECT_EQ(crypto_rng_get_bytes(rng, a, 32), 0);
    KEXPECT_EQ(crypto_rng_get_bytes(rng, b, 32), 0);
    KEXPECT_NE(memcmp(a, b, 32), 0);
    crypto_free_rng(rng);

    // The shared default lives while it has holders.
    crypto_rng* before = crypto_default_rng;
    KEXPECT_EQ(crypto_get_default_rng(), 0);
    KEXPECT_EQ(crypto_get_default_rng(), 0);
    crypto_rng* shared = crypto_default_rng;
    KEXPECT_TRUE(shared);
    crypto_put_default_rng();
    KEXPECT_EQ(crypto_default_rng, shared);
    crypto_put_default_rng();
    KEXPECT_EQ(crypto_default_rng, before);
}

namespace {

// The same cipher, which can be made to hold its caller until released:
// requests that come meanwhile queue up behind it.
struct {
    bool hold;
    completion entered;
    completion release;
} gate;

int gated_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    if (gate.hold) {
        gate.hold = false;
        complete(&gate.entered);
        wait_for_completion(&gate.release);
    }
    return cbcx_encrypt(desc, dst, src, nbytes);
}

crypto_alg gated_alg = {
    .flags = CRYPTO_KIND_BLKCIPHER,
    .blocksize = 16,
    .name = "ktest-gated",
    .type = &crypto_blkcipher_type,
    .u = {.blkcipher = {.setkey = cbcx_setkey,
                        .encrypt = gated_encrypt,
                        .decrypt = gated_encrypt,
                        .min_keysize = 0,
                        .max_keysize = 16,
                        .ivsize = 16}},
};

constexpr int QUEUED = 100;

struct gated_req {
    skcipher_givcrypt_request* req;
    scatterlist sg;
    u8 data[16];
    u8 iv[16];
    u8 giv[16];
    int err;
};

gated_req* gated_reqs;
atomic_t gated_done;
completion all_done;

void gated_complete(crypto_async_request* base, int err)
{
    static_cast<gated_req*>(base->data)->err = err;
    if (atomic_inc_return(&gated_done) == QUEUED + 1)
        complete(&all_done);
}

int first_request(void* data)
{
    gated_req* r = static_cast<gated_req*>(data);
    r->err = crypto_skcipher_givencrypt(r->req);
    if (atomic_inc_return(&gated_done) == QUEUED + 1)
        complete(&all_done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_mode, async_chainiv_queue)
{
    KASSERT_EQ(crypto_register_alg(&gated_alg), 0);
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("chainiv(ktest-gated)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_TRUE(crypto_ablkcipher_tfm(tfm)->alg->flags & ALGF_ASYNC);

    // The first request enters the cipher and is held there; one hundred
    // more wait in the queue and the next is refused.
    const int total = QUEUED + 2;
    gated_reqs = static_cast<gated_req*>(kzalloc(total * sizeof(gated_req), GFP_KERNEL));
    KASSERT_TRUE(gated_reqs);
    for (int i = 0; i < total; i++) {
        gated_req* r = &gated_reqs[i];
        r->req = static_cast<skcipher_givcrypt_request*>(
            kzalloc(sizeof(skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
        KASSERT_TRUE(r->req);
        memset(r->data, i, sizeof(r->data));
        sg_init_one(&r->sg, r->data, sizeof(r->data));
        skcipher_givcrypt_set_tfm(r->req, tfm);
        skcipher_givcrypt_set_callback(r->req, 0, gated_complete, r);
        skcipher_givcrypt_set_crypt(r->req, &r->sg, &r->sg, sizeof(r->data), r->iv);
        skcipher_givcrypt_set_giv(r->req, r->giv, i);
    }
    atomic_set(&gated_done, 0);
    init_completion(&all_done);
    init_completion(&gate.entered);
    init_completion(&gate.release);
    gate.hold = true;
    KASSERT_FALSE(IS_ERR(kthread_run(first_request, &gated_reqs[0], "ktest-chainiv")));
    wait_for_completion(&gate.entered);

    for (int i = 1; i <= QUEUED; i++)
        KEXPECT_EQ(crypto_skcipher_givencrypt(gated_reqs[i].req), -EINPROGRESS);
    KEXPECT_EQ(crypto_skcipher_givencrypt(gated_reqs[QUEUED + 1].req), -EBUSY);

    // Released, they run one after another in order: each message starts
    // from the final IV of the one before it.
    complete(&gate.release);
    wait_for_completion(&all_done);
    flush_workqueue(kcrypto_wq);
    for (int i = 0; i <= QUEUED; i++) {
        KEXPECT_EQ(gated_reqs[i].err, 0);
        if (i > 0 && !KEXPECT_MEMEQ(gated_reqs[i].giv, gated_reqs[i - 1].data, 16))
            break;
    }
    for (int i = 0; i < total; i++)
        kfree(gated_reqs[i].req);
    kfree(gated_reqs);
    crypto_free_ablkcipher(tfm);
}

namespace {

// An asynchronous-kind cipher that XORs 16-byte blocks with 0x5a through
// the page-and-offset walk, noting the pieces it was handed and whether
// the caller's buffer still held plaintext before the walk completed.
unsigned int awalk_pieces[8], awalk_npieces;
bool awalk_untouched_before_complete;
const u8* awalk_watch;

int awalk_setkey(crypto_ablkcipher*, const u8*, unsigned int) { return 0; }

int awalk_crypt(ablkcipher_request* req)
{
    ablkcipher_walk walk;
    ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
    int err = ablkcipher_walk_phys(req, &walk);
    awalk_npieces = 0;
    while (walk.nbytes) {
        const u8* s = static_cast<u8*>(page_address(walk.src.page)) + walk.src.offset;
        u8* d = static_cast<u8*>(page_address(walk.dst.page)) + walk.dst.offset;
        unsigned int n = walk.nbytes - walk.nbytes % 16;
        for (unsigned int i = 0; i < n; i++)
            d[i] = s[i] ^ 0x5a;
        if (awalk_npieces < 8)
            awalk_pieces[awalk_npieces++] = n;
        err = ablkcipher_walk_done(req, &walk, walk.nbytes - n);
    }
    awalk_untouched_before_complete = awalk_watch[0] == 0 && awalk_watch[15] == 15;
    ablkcipher_walk_complete(&walk);
    return err;
}

crypto_alg awalk_alg = {
    .flags = CRYPTO_KIND_ABLKCIPHER,
    .blocksize = 16,
    .alignmask = 3,
    .name = "ktest-awalk",
    .type = &crypto_ablkcipher_type,
    .u = {.ablkcipher = {.setkey = awalk_setkey,
                         .encrypt = awalk_crypt,
                         .decrypt = awalk_crypt,
                         .min_keysize = 0,
                         .max_keysize = 16}},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_mode, async_walk_writes_blocks_back_at_the_end)
{
    KASSERT_EQ(crypto_register_alg(&awalk_alg), 0);
    crypto_ablkcipher* tfm = crypto_alloc_ablkcipher("ktest-awalk", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    ablkcipher_request* req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
    KASSERT_TRUE(req);
    ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
    u8* buf = static_cast<u8*>(kmalloc(128, GFP_KERNEL));
    KASSERT_TRUE(buf);
    scatterlist sg[2];

    struct {
        unsigned int offset;  // of the data in buf
        unsigned int first;   // length of the first entry, or 0 for one entry
        unsigned int pieces[2];
    } const cases[] = {
        {0, 8, {16, 16}},   // a block across two entries, then one in place
        {1, 0, {16, 16}},   // misaligned: every block through a buffer
        {0, 0, {32, 0}},    // aligned: one piece in place
    };
    for (const auto& c : cases) {
        u8* data = buf + c.offset;
        for (int i = 0; i < 32; i++)
            data[i] = (u8)i;
        if (c.first) {
            sg_init_table(sg, 2);
            sg_set_buf(&sg[0], data, c.first);
            sg_set_buf(&sg[1], data + c.first, 32 - c.first);
        } else {
            sg_init_one(sg, data, 32);
        }
        awalk_watch = data;
        ablkcipher_request_set_crypt(req, sg, sg, 32, nullptr);
        KEXPECT_EQ(crypto_ablkcipher_encrypt(req), 0);
        bool all = true;
        for (int i = 0; i < 32; i++)
            all &= data[i] == ((u8)i ^ 0x5a);
        KEXPECT_TRUE(all);
        KEXPECT_EQ(awalk_pieces[0], c.pieces[0]);
        if (c.pieces[1])
            KEXPECT_EQ(awalk_pieces[1], c.pieces[1]);
        // Blocks that went through a buffer reach the caller at the end.
        KEXPECT_EQ(awalk_untouched_before_complete, c.pieces[1] != 0);
    }

    // Less than a block: refused, and said so in the request's flags.
    sg_init_one(sg, buf, 15);
    ablkcipher_request_set_crypt(req, sg, sg, 15, nullptr);
    KEXPECT_EQ(crypto_ablkcipher_encrypt(req), -EINVAL);
    KEXPECT_TRUE(req->base.flags & TFMF_BAD_BLOCK_LEN);

    kfree(buf);
    ablkcipher_request_free(req);
    crypto_free_ablkcipher(tfm);
}
