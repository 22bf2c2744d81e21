// Hashes by name against the published values of RFC 1320, RFC 1321,
// FIPS 180-4, RFC 2202 and RFC 4231 and the CRC-32C check value; the
// synchronous kind's alignment handling, the asynchronous interface and
// its hash walk, and the scatter-list interface.
#include "crypto_test_util.h"
#include <crypto/hash.h>
#include <crypto/md5.h>
#include <crypto/sha.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>

using namespace crypto_test;

namespace {

// The digest is hex text, and the length unhex returns for it is also the expected digest size, so
// a case needs no size field. The data is measured with strlen, so it can't contain a zero byte.
struct hash_case {
    const char* name;
    const char* data;
    const char* digest;
};

// These 62 bytes fit in one 64-byte block, but the padding of MD4 and MD5 adds a marker byte and
// an 8-byte length: 62 + 1 + 8 = 71, so a second block is needed.
const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eighty bytes are one full 64-byte block and 16 more, so the compression runs inside the message
// as well as for the padding.
const char digits80[] = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 bytes is the shortest message whose padding spills into a second block: 56 + 1 + 8 = 65. With
// 55 bytes everything would still fit in one.
const char sha_56[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The crc32c digests are the value's bytes with the lowest first: the check value 0xe3069283 for
// "123456789" appears as 83 92 06 e3.
const hash_case cases[] = {
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", alnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", digits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", sha_56, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", sha_56, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"crc32c", "", "00000000"},
    {"crc32c", "123456789", "839206e3"},
};

// A hash that records where its updates start and how long they are, with
// alignment mask 3: it shows how the kind splits misaligned data.
struct sum_state {
    u32 sum;
};

// Only the first eight updates are recorded, but count goes on rising, so a test sees the true
// number. sum_init doesn't reset the record; a test must set count to 0 just before the calls it
// wants to look at.
struct update_record {
    unsigned long addr[8];
    unsigned int len[8];
    int count;
} updates;

int sum_init(shash_desc* desc)
{
    static_cast<sum_state*>(shash_desc_ctx(desc))->sum = 0;
    return 0;
}

// The sum depends on the order of the bytes but not on how they are split into calls, so one
// message gives one result in any pieces. The bytes 5 and 18 give 5, then 5 * 31 + 18 = 173.
// Overflow wraps at 32 bits, which is well defined for u32.
int sum_update(shash_desc* desc, const u8* data, unsigned int len)
{
    if (updates.count < 8) {
        updates.addr[updates.count] = (unsigned long)data;
        updates.len[updates.count] = len;
    }
    // This stays outside the bounds check so that a ninth update is still counted although there
    // is no slot for it.
    updates.count++;
    sum_state* s = static_cast<sum_state*>(shash_desc_ctx(desc));
    for (unsigned int i = 0; i < len; i++)
        s->sum = s->sum * 31 + data[i];
    return 0;
}

int sum_final(shash_desc* desc, u8* out)
{
    u32 v = static_cast<sum_state*>(shash_desc_ctx(desc))->sum;
    // Copying bytewise puts no alignment demand on out. The digest is the sum in the machine's own
    // byte order, so tests compare two results with each other and not with a constant.
    memcpy(out, &v, 4);
    return 0;
}

// The mask of 3 asks for data at multiples of four. With no export, import, finup, digest or
// setkey given here, the tests also see what the kind supplies in their place.
shash_alg sum_alg = {
    .init = sum_init,
    .update = sum_update,
    .final = sum_final,
    .descsize = sizeof(sum_state),
    .digestsize = 4,
    .base = {.blocksize = 1, .alignmask = 3, .name = "ktest-sum"},
};

// Because 13 is odd, the pattern runs through all 256 byte values before it repeats: it starts 5,
// 18, 31, and p[20] is 265 - 256 = 9. A shift of fewer than 256 bytes therefore changes the data.
void fill(u8* p, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        p[i] = (u8)(i * 13 + 5);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_hash, published_values)
{
    for (const hash_case& c : cases) {
        crypto_shash* tfm = crypto_alloc_shash(c.name, 0, 0);
        KASSERT_FALSE(IS_ERR(tfm));
        u8 want[64], got[64];
        // dlen does two jobs: it is checked against the transform's digest size and it bounds the
        // comparisons below, so the unused rest of both 64-byte buffers is not compared.
        unsigned int dlen = unhex(c.digest, want);
        KEXPECT_EQ(crypto_shash_digestsize(tfm), dlen);

        shash_desc* desc = desc_alloc(tfm);
        KASSERT_TRUE(desc);
        unsigned int len = strlen(c.data);

        // At once, and byte by byte through init, update and final.
        memset(got, 0, sizeof(got));
        KEXPECT_EQ(crypto_shash_digest(desc, (const u8*)c.data, len, got), 0);
        // The check yields whether it held, so the algorithm and message are printed only on a
        // mismatch; the loop would otherwise not show which case failed.
        if (!KEXPECT_MEMEQ(got, want, dlen))
            printk("    %s of \"%s\"\n", c.name, c.data);

        // The first pass left the right digest in got. Without this clearing, a final that wrote
        // nothing would still pass.
        memset(got, 0, sizeof(got));
        KEXPECT_EQ(crypto_shash_init(desc), 0);
        // For an empty message the loop doesn't run and final follows init directly, which tests
        // the padding alone.
        for (unsigned int i = 0; i < len; i++)
            KEXPECT_EQ(crypto_shash_update(desc, (const u8*)c.data + i, 1), 0);
        KEXPECT_EQ(crypto_shash_final(desc, got), 0);
        KEXPECT_MEMEQ(got, want, dlen);
        // The descriptor was allocated for this transform and refers to it, so it goes first.
        kfree(desc);
        crypto_free_shash(tfm);
    }

    // A million 'a's, fed a thousand at a time.
    u8* a = static_cast<u8*>(kmalloc(1000, GFP_KERNEL));
    KASSERT_TRUE(a);
    memset(a, 'a', 1000);
    crypto_shash* tfm = crypto_alloc_shash("sha256", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = TFMF_MAY_SLEEP;
    crypto_shash_init(desc);
    // 1000 bytes are 15 blocks of 64 and 40 over, so the partly filled block changes from call to
    // call: 40, 16, 56, 32, 8, 48, 24, 0, and then again. That covers updates that start at eight
    // different places in a block.
    for (int i = 0; i < 1000; i++)
        crypto_shash_update(desc, a, 1000);
    u8 got[32], want[32];
    crypto_shash_final(desc, got);
    unhex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", want);
    KEXPECT_MEMEQ(got, want, 32);
    crypto_free_shash(tfm);
    kfree(a);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, state_export_and_wiping)
{
    static const char* const names[] = {"md5", "sha256", "md4", "sha224"};
    u8 data[200];
    fill(data, sizeof(data));

    for (const char* name : names) {
        crypto_shash* a = crypto_alloc_shash(name, 0, 0);
        crypto_shash* b = crypto_alloc_shash(name, 0, 0);
        KASSERT_FALSE(IS_ERR(a));
        KASSERT_FALSE(IS_ERR(b));
        shash_desc* da = desc_alloc(a);
        shash_desc* db = desc_alloc(b);
        KASSERT_TRUE(da && db);

        // A half-fed state moved to another transform ends the same.
        u8 state[128], out_a[32], out_b[32];
        // The state buffer has a fixed size and export is given no length, so an algorithm with a
        // larger state added to the names needs a larger buffer here.
        KEXPECT_LE(crypto_shash_statesize(a), sizeof(state));
        KEXPECT_EQ(crypto_shash_statesize(a), crypto_shash_descsize(a));
        crypto_shash_init(da);
        // 77 bytes are one whole block and 13 more, so the exported state must carry both the
        // chaining value and a partly filled block. The remaining 123 bytes bring the total to
        // 200.
        crypto_shash_update(da, data, 77);
        KEXPECT_EQ(crypto_shash_export(da, state), 0);
        // db was never initialised: import alone has to make it ready for update, and da must
        // remain usable after its export.
        KEXPECT_EQ(crypto_shash_import(db, state), 0);
        crypto_shash_update(da, data + 77, 123);
        crypto_shash_update(db, data + 77, 123);
        crypto_shash_final(da, out_a);
        crypto_shash_final(db, out_b);
        KEXPECT_MEMEQ(out_a, out_b, crypto_shash_digestsize(a));

        // Final leaves no trace of the message in the descriptor.
        KEXPECT_EQ(memchr_inv(shash_desc_ctx(da), 0, crypto_shash_descsize(a)), (void*)nullptr);

        // None of them takes a key.
        KEXPECT_EQ(crypto_shash_setkey(a, data, 16), -ENOSYS);
        kfree(da);
        kfree(db);
        crypto_free_shash(a);
        crypto_free_shash(b);
    }
}

KTEST_STAGE(KTEST_LATE, crypto_hash, crc32c_seed_and_pieces)
{
    crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "crc32c-generic");
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    alignas(4) u8 data[100];
    alignas(4) u8 out[4], whole[4];
    fill(data, sizeof(data));

    KEXPECT_EQ(crypto_shash_digest(desc, data, sizeof(data), whole), 0);
    crypto_shash_init(desc);
    crypto_shash_update(desc, data, 33);
    // The second piece starts at remainder 1 from a four-byte boundary, since 33 = 8 * 4 + 1, so
    // the split also covers misaligned data.
    crypto_shash_update(desc, data + 33, 67);
    crypto_shash_final(desc, out);
    KEXPECT_MEMEQ(out, whole, 4);

    // finup leaves the running value where it was.
    crypto_shash_init(desc);
    crypto_shash_update(desc, data, 52);
    // The descriptor's context begins with the running CRC as a u32. It is read before finup so
    // that the value can be compared afterwards.
    u32 running = *static_cast<u32*>(shash_desc_ctx(desc));
    crypto_shash_finup(desc, data + 52, 48, out);
    KEXPECT_MEMEQ(out, whole, 4);
    KEXPECT_EQ(*static_cast<u32*>(shash_desc_ctx(desc)), running);

    // Keys of other than four bytes are refused and leave the seed.
    for (unsigned int bad : {3u, 5u}) {
        KEXPECT_EQ(crypto_shash_setkey(tfm, data, bad), -EINVAL);
        KEXPECT_TRUE(crypto_shash_get_flags(tfm) & TFMF_BAD_KEY_LEN);
        // The flag is cleared after each refusal; otherwise the one left by the 3-byte key would
        // satisfy the check for the 5-byte key.
        crypto_shash_clear_flags(tfm, TFMF_BAD_KEY_LEN);
    }
    KEXPECT_EQ(crypto_shash_digest(desc, data, sizeof(data), out), 0);
    KEXPECT_MEMEQ(out, whole, 4);

    // A zero seed, taken as is: nothing hashed gives its complement.
    const u8 zero[4] = {};
    // The key is the seed and belongs to the transform, so the existing descriptor picks it up
    // when digest starts afresh. The published empty case gives 00000000 because the default seed
    // is all ones; a seed of 0 gives ffffffff.
    KEXPECT_EQ(crypto_shash_setkey(tfm, zero, 4), 0);
    KEXPECT_EQ(crypto_shash_digest(desc, data, 0, out), 0);
    const u8 ones[4] = {0xff, 0xff, 0xff, 0xff};
    KEXPECT_MEMEQ(out, ones, 4);
    crypto_free_shash(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, hmac_published_values)
{
    struct hmac_case {
        const char* name;
        const char* key;
        const char* data;
        const char* mac;
    };
    // Keys and messages are hex here, unlike the plain strings of the unkeyed cases, because
    // several consist of bytes that aren't text.
    static const hmac_case hcases[] = {
        {"hmac(md5)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"hmac(md5)", "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "750c783e6ab0b503eaa86e310a5db738"},
        {"hmac(md5)", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {"hmac(sha256)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"hmac(sha256)", "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    u8 key[160], data[128], want[32], got[32];

    for (const hmac_case& c : hcases) {
        unsigned int klen = unhex(c.key, key);
        unsigned int dlen = unhex(c.data, data);
        // mlen is 16 for md5 and 32 for sha256, so one loop serves both and compares only the
        // bytes that belong to the MAC.
        unsigned int mlen = unhex(c.mac, want);
        KEXPECT_EQ(digest_by_name(c.name, key, klen, data, dlen, got), 0);
        KEXPECT_MEMEQ(got, want, mlen);
    }

    // Keys longer than a block are hashed first.
    const char* text = "Test Using Larger Than Block-Size Key - Hash Key First";
    // Both lengths used below, 80 and 131, exceed the 64-byte block. The key is first reduced to a
    // digest of 16 or 32 bytes and then filled with zeros to a block. The array must hold at least
    // 131 bytes.
    memset(key, 0xaa, sizeof(key));
    KEXPECT_EQ(digest_by_name("hmac(md5)", key, 80, (const u8*)text, strlen(text), got), 0);
    unhex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", want);
    KEXPECT_MEMEQ(got, want, 16);
    KEXPECT_EQ(digest_by_name("hmac(sha256)", key, 131, (const u8*)text, strlen(text), got), 0);
    unhex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", want);
    KEXPECT_MEMEQ(got, want, 32);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, hmac_keys_at_the_block_size)
{
    // A key of exactly one block is used as it is; an empty key is a zero
    // block.  Both checked against the definition over plain sha256.
    u8 key[64], data[40], pad[64 + 32], inner[32], want[32], got[32];
    fill(data, sizeof(data));

    // 64 is the longest key that must not be hashed first, so a wrong comparison at that limit
    // would change the result. For 0 the local key block is all zeros, while the transform is told
    // that the key has no bytes.
    for (unsigned int klen : {64u, 0u}) {
        for (unsigned int i = 0; i < 64; i++)
            key[i] = klen ? (u8)(i * 7 + 1) : 0;

        // The inner message is the key block XOR 0x36 followed by the data, 64 + 40 = 104 bytes.
        // The outer one is the key block XOR 0x5c followed by the 32-byte inner digest, 96 bytes.
        u8 ipad_msg[64 + 40];
        for (int i = 0; i < 64; i++)
            ipad_msg[i] = key[i] ^ 0x36;
        memcpy(ipad_msg + 64, data, sizeof(data));
        KASSERT_EQ(digest_by_name("sha256", nullptr, 0, ipad_msg, sizeof(ipad_msg), inner), 0);
        for (int i = 0; i < 64; i++)
            pad[i] = key[i] ^ 0x5c;
        memcpy(pad + 64, inner, 32);
        KASSERT_EQ(digest_by_name("sha256", nullptr, 0, pad, sizeof(pad), want), 0);

        KEXPECT_EQ(digest_by_name("hmac(sha256)", key, klen, data, sizeof(data), got), 0);
        KEXPECT_MEMEQ(got, want, 32);
    }
}

KTEST_STAGE(KTEST_LATE, crypto_hash, hmac_instances)
{
    crypto_shash* tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    // The driver name is built from the driver name of the inner hash, while the algorithm name
    // below keeps the name that was asked for.
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "hmac(sha256-generic)");
    KEXPECT_STREQ(crypto_tfm_alg_name(crypto_shash_tfm(tfm)), "hmac(sha256)");

    // A half-fed descriptor continues on another transform with the key.
    crypto_shash* other = crypto_alloc_shash("hmac(sha256)", 0, 0);
    KASSERT_FALSE(IS_ERR(other));
    const u8 key[] = "secret key";
    u8 data[100], state[256], a[32], b[32];
    fill(data, sizeof(data));
    crypto_shash_setkey(tfm, key, sizeof(key));
    // The outer hash at the end depends on the key of the descriptor's own transform, so both
    // transforms need the same key for the results to agree. sizeof counts the closing zero byte,
    // making the key 11 bytes.
    crypto_shash_setkey(other, key, sizeof(key));
    SHASH_DESC_ON_STACK(da, tfm);
    SHASH_DESC_ON_STACK(db, other);
    da->tfm = tfm;
    db->tfm = other;
    da->flags = db->flags = 0;
    crypto_shash_init(da);
    crypto_shash_update(da, data, 30);
    KEXPECT_EQ(crypto_shash_export(da, state), 0);
    KEXPECT_EQ(crypto_shash_import(db, state), 0);
    crypto_shash_finup(da, data + 30, 70, a);
    crypto_shash_finup(db, data + 30, 70, b);
    KEXPECT_MEMEQ(a, b, 32);
    crypto_free_shash(tfm);
    crypto_free_shash(other);

    // A hash whose block is smaller than its digest cannot be used: the
    // template refuses it, and the lookup finds nothing.
    crypto_template* hmac = crypto_lookup_template("hmac");
    KASSERT_TRUE(hmac);
    // HMAC replaces a long key by its digest, which must then fit in one block; this is why such a
    // hash is refused. Calling the template directly shows its own -EINVAL, which the lookup by
    // name below turns into -ENOENT.
    KEXPECT_EQ(hmac->create(hmac, template_params(CRYPTO_KIND_SHASH, "crc32c")), -EINVAL);
    // The template lookup holds a reference on the module, which is given back once the template
    // is no longer used.
    module_put(hmac->module);
    KEXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(crc32c)", 0, 0)), -ENOENT);

    // Nested instances are built from the inside out.
    tfm = crypto_alloc_shash("hmac(hmac(md5))", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "hmac(hmac(md5-generic))");
    KEXPECT_EQ(crypto_shash_setkey(tfm, key, sizeof(key)), 0);
    crypto_free_shash(tfm);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, alignment_of_data_and_digest)
{
    // The later asynchronous test registers this same record again, so it must be unregistered
    // before this test ends.
    KASSERT_EQ(crypto_register_shash(&sum_alg), 0);
    crypto_shash* tfm = crypto_alloc_shash("ktest-sum", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    // Without an export of its own, the state is the descriptor.
    KEXPECT_EQ(crypto_shash_statesize(tfm), sizeof(sum_state));

    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    alignas(8) u8 data[64];
    fill(data, sizeof(data));
    u8 aligned_out[4];
    alignas(8) u8 outbuf[8];

    crypto_shash_init(desc);
    crypto_shash_update(desc, data + 1, 40);
    crypto_shash_final(desc, aligned_out);

    // An update at remainder 1 goes 3 bytes through the bounce buffer,
    // the rest straight from the data; the result is the same.
    updates.count = 0;
    crypto_shash_init(desc);
    crypto_shash_update(desc, data + 1, 40);
    KEXPECT_EQ(updates.count, 2);
    KEXPECT_EQ(updates.len[0], 3u);
    // An aligned address that differs from data + 1 shows that the first 3 bytes were copied. The
    // second address, data + 1 + 3 = data + 4, lies in the caller's buffer, so the other 37 bytes
    // were not.
    KEXPECT_EQ(updates.addr[0] & 3, 0ul);
    KEXPECT_NE(updates.addr[0], (unsigned long)(data + 1));
    KEXPECT_EQ(updates.addr[1], (unsigned long)(data + 4));
    KEXPECT_EQ(updates.len[1], 37u);
    // The digest takes outbuf[1] to outbuf[4], an address off the mask, so the output side is
    // tested as well as the input.
    KEXPECT_EQ(crypto_shash_final(desc, outbuf + 1), 0);
    KEXPECT_MEMEQ(outbuf + 1, aligned_out, 4);

    // digest of nothing equals init then final.
    u8 d1[4], d2[4];
    // With no bytes the sum remains 0, so both ways must give four zero bytes.
    crypto_shash_digest(desc, data, 0, d1);
    crypto_shash_init(desc);
    crypto_shash_final(desc, d2);
    KEXPECT_MEMEQ(d1, d2, 4);
    crypto_free_shash(tfm);

    // Sizes over 512 are refused at registration.
    static shash_alg big = {
        .init = sum_init,
        .update = sum_update,
        .final = sum_final,
        .descsize = 4,
        .digestsize = 513,
        .base = {.blocksize = 1, .name = "ktest-big"},
    };
    // 513 is one over the limit, so the refusal is tested right at its edge.
    KEXPECT_EQ(crypto_register_shash(&big), -EINVAL);
    KEXPECT_EQ(crypto_unregister_shash(&sum_alg), 0);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, async_interface_and_walk)
{
    crypto_ahash* tfm = crypto_alloc_ahash("sha256", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    // The asynchronous interface runs the synchronous hash underneath, so each request has to
    // carry a descriptor and the hash's state behind it.
    KEXPECT_EQ(crypto_ahash_reqsize(tfm), sizeof(shash_desc) + sizeof(sha256_state));
    KEXPECT_EQ(crypto_ahash_digestsize(tfm), 32u);

    // 5000 bytes at page offset 4000 of three pages: pieces of 96, 4096
    // and 808.
    page* pages = alloc_pages(GFP_KERNEL, 2);
    KASSERT_TRUE(pages);
    u8* area = static_cast<u8*>(page_address(pages));
    fill(area, 4 * PAGE_SIZE);

    scatterlist sg[2];
    sg_init_table(sg, 1);
    sg_set_page(sg, pages, 5000, 4000);

    ahash_request* req = ahash_request_alloc(tfm, GFP_KERNEL);
    KASSERT_TRUE(req);
    // The extra byte leaves room for a whole 32-byte digest at result + 1.
    u8 result[33], want[32];
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, sg, result, 5000);

    crypto_hash_walk walk;
    unsigned int pieces[4] = {}, n = 0;
    // The walk returns the length of each piece, 0 at the end and a negative value on error; the 0
    // passed to done reports that the piece was handled without error. Either ending stops the
    // loop, and the count below tells them apart.
    for (int len = crypto_hash_walk_first(req, &walk); len > 0; len = crypto_hash_walk_done(&walk, 0))
        if (n < 4)
            pieces[n++] = len;
    KEXPECT_EQ(n, 3u);
    KEXPECT_EQ(pieces[0], 96u);
    KEXPECT_EQ(pieces[1], 4096u);
    KEXPECT_EQ(pieces[2], 808u);

    KASSERT_EQ(digest_by_name("sha256", nullptr, 0, area + 4000, 5000, want), 0);
    KEXPECT_EQ(crypto_ahash_digest(req), 0);
    KEXPECT_MEMEQ(result, want, 32);

    // In pieces through init, update and finup; and with an odd result
    // address, which keeps its place.
    sg_init_table(sg, 2);
    // The first entry itself crosses a page: 96 bytes on page 0 and 4 on page 1. The second starts
    // at offset 4 and gives 4092 bytes, then 808 on page 2. Together, 96 + 4 + 4092 + 808 = 5000.
    sg_set_page(&sg[0], pages, 100, 4000);
    sg_set_page(&sg[1], pages + 1, 4900, 4);
    ahash_request_set_crypt(req, sg, result + 1, 5000);
    // The buffer still holds the digest from the previous run, so it is cleared before the next
    // one is checked.
    memset(result, 0, sizeof(result));
    KEXPECT_EQ(crypto_ahash_init(req), 0);
    KEXPECT_EQ(crypto_ahash_finup(req), 0);
    KEXPECT_EQ(req->result, result + 1);
    KASSERT_EQ(digest_by_name("sha256", nullptr, 0, area + 4000, 100, want), 0);
    u8* joined = static_cast<u8*>(kmalloc(5000, GFP_KERNEL));
    KASSERT_TRUE(joined);
    // The reference is built by copying the two entries one behind the other, so it doesn't rely
    // on the scatter-list code under test.
    memcpy(joined, area + 4000, 100);
    memcpy(joined + 100, area + PAGE_SIZE + 4, 4900);
    KASSERT_EQ(digest_by_name("sha256", nullptr, 0, joined, 5000, want), 0);
    KEXPECT_MEMEQ(result + 1, want, 32);
    kfree(joined);

    // An empty finup writes the digest of nothing.
    ahash_request_set_crypt(req, sg, result, 0);
    crypto_ahash_init(req);
    KEXPECT_EQ(crypto_ahash_finup(req), 0);
    unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", want);
    KEXPECT_MEMEQ(result, want, 32);

    // No key for sha256.
    KEXPECT_EQ(crypto_ahash_setkey(tfm, want, 16), -ENOSYS);
    ahash_request_free(req);
    crypto_free_ahash(tfm);

    // With alignment mask 3 an entry at offset 4001 gives 3 bytes, then
    // the rest of the page from offset 4004.  (The record was registered
    // and removed before: it starts over clean.)
    sum_alg.base.flags = 0;
    KASSERT_EQ(crypto_register_shash(&sum_alg), 0);
    tfm = crypto_alloc_ahash("ktest-sum", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    req = ahash_request_alloc(tfm, GFP_KERNEL);
    KASSERT_TRUE(req);
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    sg_init_table(sg, 1);
    sg_set_page(sg, pages, 200, 4001);
    // Offset 4001 is at remainder 1, so 3 bytes lead to 4004, then 4096 - 4004 = 92 reach the end
    // of the page, and 200 - 95 = 105 lie on the next. The mask splits a piece only where it
    // starts misaligned.
    ahash_request_set_crypt(req, sg, result, 200);
    n = 0;
    for (int len = crypto_hash_walk_first(req, &walk); len > 0; len = crypto_hash_walk_done(&walk, 0))
        if (n < 4)
            pieces[n++] = len;
    KEXPECT_EQ(n, 3u);
    KEXPECT_EQ(pieces[0], 3u);
    KEXPECT_EQ(pieces[1], 92u);
    KEXPECT_EQ(pieces[2], 105u);

    // A result address off the alignment goes through a bounce buffer and
    // receives the same digest.
    alignas(8) u8 r1[8], r2[8];
    ahash_request_set_crypt(req, sg, r1, 200);
    KEXPECT_EQ(crypto_ahash_digest(req), 0);
    ahash_request_set_crypt(req, sg, r2 + 1, 200);
    KEXPECT_EQ(crypto_ahash_digest(req), 0);
    // The request must show the caller's address again after the call, although the digest was
    // first written elsewhere.
    KEXPECT_EQ(req->result, r2 + 1);
    KEXPECT_MEMEQ(r2 + 1, r1, 4);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
    // The request and the transform are freed before this, so nothing still uses the algorithm
    // when its record is removed.
    crypto_unregister_shash(&sum_alg);
    __free_pages(pages, 2);
}

KTEST_STAGE(KTEST_LATE, crypto_hash, scatter_list_interface)
{
    crypto_hash* tfm = crypto_alloc_hash("md5", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    KEXPECT_EQ(crypto_hash_digestsize(tfm), 16u);

    u8* buf = static_cast<u8*>(kmalloc(300, GFP_KERNEL));
    KASSERT_TRUE(buf);
    fill(buf, 300);
    scatterlist sg[3];
    sg_init_table(sg, 3);
    // The entries are 10, 190 and 100 bytes that lie next to each other in buf, so hashing buf as
    // one run gives the expected digest. The first 64-byte block needs 10 bytes from one entry and
    // 54 from the next.
    sg_set_buf(&sg[0], buf, 10);
    sg_set_buf(&sg[1], buf + 10, 190);
    sg_set_buf(&sg[2], buf + 200, 100);

    hash_desc desc = {tfm, 0};
    u8 out[16], want[16];
    KASSERT_EQ(digest_by_name("md5", nullptr, 0, buf, 300, want), 0);
    KEXPECT_EQ(crypto_hash_digest(&desc, sg, 300, out), 0);
    KEXPECT_MEMEQ(out, want, 16);
    // The same descriptor serves again after digest; init starts a new message in it.
    KEXPECT_EQ(crypto_hash_init(&desc), 0);
    KEXPECT_EQ(crypto_hash_update(&desc, sg, 300), 0);
    KEXPECT_EQ(crypto_hash_final(&desc, out), 0);
    KEXPECT_MEMEQ(out, want, 16);

    // Fewer bytes than the first entry holds: hashed in place.
    KASSERT_EQ(digest_by_name("md5", nullptr, 0, buf, 5, want), 0);
    // The length given, 5, limits the hashing, and not the 10 bytes of the first entry or the 300
    // of the list.
    KEXPECT_EQ(crypto_hash_digest(&desc, sg, 5, out), 0);
    KEXPECT_MEMEQ(out, want, 16);
    kfree(buf);
    crypto_free_hash(tfm);
}
