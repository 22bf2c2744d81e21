// "md5" (RFC 1321) on the library's compression function.  Every block is
// compressed from the descriptor's own aligned block buffer.
#include "internal.h"
#include "md_buffer.h"
#include <crypto/hash.h>
#include <crypto/md5.h>
#include <drelm/cryptohash.h>
#include <drelm/init.h>
#include <drelm/string.h>

namespace {

// Implements the MD5 hash as callbacks that keep their whole state in the descriptor's context.
// Init sets the start values, update feeds data through the shared block buffering, and final
// pads, writes the digest and clears the state. Export and import copy that state out and in, so a
// hash can be paused and resumed, but only before final has cleared it.
md5_state* state_of(shash_desc* desc) { return static_cast<md5_state*>(shash_desc_ctx(desc)); }

int md5_init(shash_desc* desc)
{
    md5_state* mctx = state_of(desc);

    mctx->hash[0] = MD5_H0;
    mctx->hash[1] = MD5_H1;
    mctx->hash[2] = MD5_H2;
    mctx->hash[3] = MD5_H3;
    mctx->byte_count = 0;
    return 0;
}

int md5_update(shash_desc* desc, const u8* data, unsigned int len)
{
    md_buffer_update(state_of(desc), data, len, md5_transform);
    return 0;
}

int md5_final(shash_desc* desc, u8* out)
{
    md_buffer_final(state_of(desc), out, md5_transform);
    return 0;
}

int md5_export(shash_desc* desc, void* out)
{
    // The copy includes the byte count and the partly filled block, so an export after 70 bytes
    // keeps the 6 that are not yet compressed.
    memcpy(out, state_of(desc), sizeof(md5_state));
    return 0;
}

int md5_import(shash_desc* desc, const void* in)
{
    // Replaces the whole state, so no md5_init is needed first.
    memcpy(state_of(desc), in, sizeof(md5_state));
    return 0;
}

shash_alg alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .export_state = md5_export,
    .import_state = md5_import,
    .descsize = sizeof(md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(md5_state),
    .base = {
        .blocksize = MD5_HMAC_BLOCK_SIZE,
        .name = "md5",
    },
};

int __init md5_mod_init(void) { return crypto_register_shash(&alg); }

void __exit md5_mod_fini(void) { crypto_unregister_shash(&alg); }

}  // namespace

module_init(md5_mod_init);
module_exit(md5_mod_fini);
