// AES: the key schedule other implementations share and the lookup tables
// the generic implementation is built on.
#pragma once

#include <drelm/types.h>

#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

struct crypto_tfm;

// Round keys hold four key-schedule bytes per word, the first byte least
// significant; key_dec is the schedule of the equivalent inverse cipher.
struct crypto_aes_ctx {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;
};

// For a byte x, with S the S-box and Si its inverse: ft[0][x] holds
// 2·S(x), S(x), S(x), 3·S(x), least significant first; fl[0][x] = S(x);
// it[0][x] holds 0e·Si(x), 09·Si(x), 0d·Si(x), 0b·Si(x); il[0][x] = Si(x);
// table k of each group is table 0 rotated left by 8k bits.
extern const u32 (&crypto_ft_tab)[4][256];
extern const u32 (&crypto_fl_tab)[4][256];
extern const u32 (&crypto_it_tab)[4][256];
extern const u32 (&crypto_il_tab)[4][256];

extern "C" {
int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* in_key, unsigned int key_len);
int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len);
}
