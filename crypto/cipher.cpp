// The single-block cipher kind: key-length checks, and bounce buffers for
// keys and blocks that break the algorithm's alignment.
#include "internal.h"
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Sets up single-block cipher transforms and supplies the shared parts of templates that wrap such
// a cipher. crypto_init_cipher_ops installs a setkey that checks the length and, for algorithms
// with an alignment mask, wrappers that detour through an aligned copy when a pointer needs it.
// The child functions follow an instance's life: the allocator copies the cipher's properties and
// installs hooks, the init hook gets the child from the spawn in the instance context, setkey
// forwards to that child, and the exit hook frees it.
int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    cipher_alg* cia = &tfm->alg->u.cipher;
    return crypto_setkey_aligned(key, keylen, crypto_tfm_alg_alignmask(tfm), GFP_ATOMIC,
                                 [&](const u8* k) { return cia->setkey(tfm, k, keylen); });
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    cipher_alg* cia = &tfm->alg->u.cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    // Clears results of an earlier setkey so that the flags describe this call only.
    tfm->flags &= ~TFMF_RES_MASK;
    if (keylen < cia->min_keysize || keylen > cia->max_keysize) {
        tfm->flags |= TFMF_BAD_KEY_LEN;
        return -EINVAL;
    }
    // With a mask of 3, a key at an address ending in 6 gives 6 & 3 = 2 and takes the copying
    // path.
    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return cia->setkey(tfm, key, keylen);
}

void cipher_crypt_unaligned(void (*fn)(crypto_tfm*, u8*, const u8*), crypto_tfm* tfm, u8* dst, const u8* src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int size = crypto_tfm_alg_blocksize(tfm);
    // Rounding up skips at most alignmask bytes, so a 16-byte block with mask 15 needs 31 bytes to
    // fit wherever the buffer starts.
    u8* buffer = static_cast<u8*>(__builtin_alloca(size + alignmask));
    u8* tmp = (u8*)ALIGN((unsigned long)buffer, alignmask + 1);

    memcpy(tmp, src, size);
    // Source and destination are the same buffer, so fn has to work in place.
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    cipher_alg* cipher = &tfm->alg->u.cipher;

    // ORing the addresses tests both at once: a low bit set in either one survives the mask.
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
    // A mask of 0 accepts every address, so the algorithm's function is installed directly and the
    // check is avoided per block.
    ops->encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->encrypt;
    ops->decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->decrypt;
    return 0;
}

// The pieces of the templates that wrap one single-block cipher as a block
// cipher ("ecb", "ctr").
extern "C" {

// Request flags go down to the child before the key is set, and result flags come back up
// afterwards, so the caller sees on the parent why a key was refused.
int crypto_child_cipher_setkey(crypto_tfm* parent, const u8* key, unsigned int keylen)
{
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_tfm_ctx(parent));
    crypto_cipher* child = ctx->child;

    crypto_cipher_clear_flags(child, TFMF_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & TFMF_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & TFMF_RES_MASK);
    return err;
}

int crypto_child_cipher_init_tfm(crypto_tfm* tfm)
{
    crypto_instance* inst = crypto_tfm_alg_instance(tfm);
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_tfm_ctx(tfm));

    crypto_cipher* cipher = crypto_spawn_cipher(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    ctx->child = cipher;
    return 0;
}

void crypto_child_cipher_exit_tfm(crypto_tfm* tfm)
{
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_tfm_ctx(tfm));
    crypto_free_cipher(ctx->child);
}

// Returns an instance without an IV size or encrypt and decrypt functions; the template fills
// those in. Key limits are copied unchanged because the whole key goes to the child.
crypto_instance* crypto_alloc_child_cipher_instance(const char* name, crypto_alg* alg)
{
    crypto_instance* inst = crypto_alloc_instance(name, alg);
    if (IS_ERR(inst))
        return inst;

    inst->alg.flags = CRYPTO_KIND_BLKCIPHER;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.alignmask = alg->alignmask;
    inst->alg.type = &crypto_blkcipher_type;

    inst->alg.u.blkcipher.min_keysize = alg->u.cipher.min_keysize;
    inst->alg.u.blkcipher.max_keysize = alg->u.cipher.max_keysize;
    inst->alg.u.blkcipher.setkey = crypto_child_cipher_setkey;

    inst->alg.ctxsize = sizeof(crypto_cipher_child_ctx);
    inst->alg.init = crypto_child_cipher_init_tfm;
    inst->alg.exit = crypto_child_cipher_exit_tfm;
    return inst;
}

void crypto_free_child_cipher_instance(crypto_instance* inst)
{
    // The spawn lives inside the instance's memory, so it has to be dropped before the kfree.
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

}  // extern "C"
