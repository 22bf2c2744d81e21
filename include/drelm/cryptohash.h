// Bare compression functions of MD5, SHA-1 and a reduced MD4: one block
// each, with no padding or length handling (callers finalise themselves).
#pragma once

#include <drelm/types.h>

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64
#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES (512 / 8)
#define SHA_WORKSPACE_WORDS 16

extern "C" {
void md5_transform(u32* hash, const u32* in);
void sha_init(u32* buf);
void sha_transform(u32* digest, const char* data, u32* W);
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
}
