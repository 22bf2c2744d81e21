// The block buffering and final padding MD4 and MD5 share: 64-byte blocks
// gathered in the state's own aligned buffer, each handed to the
// algorithm's compression function.
#pragma once

#include <crypto/md5.h>
#include <drelm/string.h>

using md_transform_fn = void (*)(u32* hash, const u32* in);

inline void md_buffer_update(md5_state* mctx, const u8* data, unsigned int len, md_transform_fn transform)
{
    const u32 avail = sizeof(mctx->block) - (mctx->byte_count & 0x3f);

    mctx->byte_count += len;

    if (avail > len) {
        memcpy((char*)mctx->block + (sizeof(mctx->block) - avail), data, len);
        return;
    }

    memcpy((char*)mctx->block + (sizeof(mctx->block) - avail), data, avail);
    transform(mctx->hash, mctx->block);
    data += avail;
    len -= avail;

    while (len >= sizeof(mctx->block)) {
        memcpy(mctx->block, data, sizeof(mctx->block));
        transform(mctx->hash, mctx->block);
        data += sizeof(mctx->block);
        len -= sizeof(mctx->block);
    }

    memcpy(mctx->block, data, len);
}

// Pads, adds the bit count, writes the digest and wipes the state.
inline void md_buffer_final(md5_state* mctx, u8* out, md_transform_fn transform)
{
    const unsigned int offset = mctx->byte_count & 0x3f;
    char* p = (char*)mctx->block + offset;
    int padding = 56 - (offset + 1);

    *p++ = 0x80;
    if (padding < 0) {
        memset(p, 0x00, padding + sizeof(u64));
        transform(mctx->hash, mctx->block);
        p = (char*)mctx->block;
        padding = 56;
    }

    memset(p, 0, padding);
    mctx->block[14] = mctx->byte_count << 3;
    mctx->block[15] = mctx->byte_count >> 29;
    transform(mctx->hash, mctx->block);
    memcpy(out, mctx->hash, sizeof(mctx->hash));
    memset(mctx, 0, sizeof(*mctx));
}
