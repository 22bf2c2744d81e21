// "crc32c": the CRC-32C (Castagnoli) checksum as a synchronous hash.  The
// register starts from the transform's seed (all ones unless a key sets
// it) and is complemented only when written out, least significant byte
// first.
#include "internal.h"
#include <crypto/hash.h>
#include <drelm/crc32.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/unaligned.h>

namespace {

constexpr unsigned int CHKSUM_BLOCK_SIZE = 1;
constexpr unsigned int CHKSUM_DIGEST_SIZE = 4;

struct chksum_ctx {
    u32 key;
};

struct chksum_desc_ctx {
    u32 crc;
};

chksum_ctx* tfm_ctx(crypto_shash* tfm) { return static_cast<chksum_ctx*>(crypto_shash_ctx(tfm)); }

chksum_desc_ctx* desc_ctx(shash_desc* desc) { return static_cast<chksum_desc_ctx*>(shash_desc_ctx(desc)); }

int chksum_init(shash_desc* desc)
{
    desc_ctx(desc)->crc = tfm_ctx(desc->tfm)->key;
    return 0;
}

// The key is the seed as it is, read as one little-endian word.
int chksum_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen)
{
    if (keylen != sizeof(u32)) {
        crypto_shash_set_flags(tfm, TFMF_BAD_KEY_LEN);
        return -EINVAL;
    }
    tfm_ctx(tfm)->key = get_unaligned_le32(key);
    return 0;
}

int chksum_update(shash_desc* desc, const u8* data, unsigned int length)
{
    chksum_desc_ctx* ctx = desc_ctx(desc);
    ctx->crc = __crc32c_le(ctx->crc, data, length);
    return 0;
}

int chksum_final(shash_desc* desc, u8* out)
{
    put_unaligned_le32(~desc_ctx(desc)->crc, out);
    return 0;
}

int chksum_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out)
{
    put_unaligned_le32(~__crc32c_le(desc_ctx(desc)->crc, data, len), out);
    return 0;
}

int chksum_digest(shash_desc* desc, const u8* data, unsigned int length, u8* out)
{
    put_unaligned_le32(~__crc32c_le(tfm_ctx(desc->tfm)->key, data, length), out);
    return 0;
}

int crc32c_cra_init(crypto_tfm* tfm)
{
    static_cast<chksum_ctx*>(crypto_tfm_ctx(tfm))->key = ~0u;
    return 0;
}

shash_alg alg = {
    .init = chksum_init,
    .update = chksum_update,
    .final = chksum_final,
    .finup = chksum_finup,
    .digest = chksum_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .base = {
        .blocksize = CHKSUM_BLOCK_SIZE,
        .ctxsize = sizeof(chksum_ctx),
        .alignmask = 3,
        .priority = 100,
        .name = "crc32c",
        .driver_name = "crc32c-generic",
        .init = crc32c_cra_init,
    },
};

int __init crc32c_mod_init(void) { return crypto_register_shash(&alg); }

void __exit crc32c_mod_fini(void) { crypto_unregister_shash(&alg); }

}  // namespace

module_init(crc32c_mod_init);
module_exit(crc32c_mod_fini);
