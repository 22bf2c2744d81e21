// The single-block cipher kind: key-length checks, and bounce buffers for
// keys and blocks that break the algorithm's alignment.
#include "internal.h"
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    cipher_alg* cia = &tfm->alg->u.cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int absize = keylen + alignmask;

    u8* buffer = static_cast<u8*>(kmalloc(absize, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;

    u8* alignbuffer = (u8*)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(alignbuffer, key, keylen);
    int ret = cia->setkey(tfm, alignbuffer, keylen);
    memset(alignbuffer, 0, keylen);
    kfree(buffer);
    return ret;
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    cipher_alg* cia = &tfm->alg->u.cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    tfm->flags &= ~TFMF_RES_MASK;
    if (keylen < cia->min_keysize || keylen > cia->max_keysize) {
        tfm->flags |= TFMF_BAD_KEY_LEN;
        return -EINVAL;
    }
    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return cia->setkey(tfm, key, keylen);
}

void cipher_crypt_unaligned(void (*fn)(crypto_tfm*, u8*, const u8*), crypto_tfm* tfm, u8* dst, const u8* src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int size = crypto_tfm_alg_blocksize(tfm);
    u8* buffer = static_cast<u8*>(__builtin_alloca(size + alignmask));
    u8* tmp = (u8*)ALIGN((unsigned long)buffer, alignmask + 1);

    memcpy(tmp, src, size);
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    cipher_alg* cipher = &tfm->alg->u.cipher;

    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->encrypt, tfm, dst, src);
        return;
    }
    cipher->encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    cipher_alg* cipher = &tfm->alg->u.cipher;

    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->decrypt, tfm, dst, src);
        return;
    }
    cipher->decrypt(tfm, dst, src);
}

}  // namespace

extern "C" int crypto_init_cipher_ops(crypto_tfm* tfm)
{
    cipher_tfm* ops = &tfm->ops.cipher;
    cipher_alg* cipher = &tfm->alg->u.cipher;

    ops->setkey = setkey;
    ops->encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->encrypt;
    ops->decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->decrypt;
    return 0;
}
