// DES and triple DES: sizes, key schedules and the weak-key test.
#pragma once

#include <drelm/types.h>

#define DES_KEY_SIZE 8
#define DES_EXPKEY_WORDS 32
#define DES_BLOCK_SIZE 8
#define DES3_EDE_KEY_SIZE (3 * DES_KEY_SIZE)
#define DES3_EDE_EXPKEY_WORDS (3 * DES_EXPKEY_WORDS)
#define DES3_EDE_BLOCK_SIZE DES_BLOCK_SIZE

struct des_ctx {
    u32 expkey[DES_EXPKEY_WORDS];
};

// Ka's schedule, Kb's in decryption order, Kc's.
struct des3_ede_ctx {
    u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

extern "C" {
// Writes the encryption schedule of the 8-byte key k to pe; 0 exactly for
// the weak and semi-weak keys (parity bits are ignored).
unsigned long des_ekey(u32* pe, const u8* k);
}
