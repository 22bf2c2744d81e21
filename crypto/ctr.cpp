// The "ctr" template (counter mode over a single-block cipher, a stream
// cipher whose IV is the counter block) and "rfc3686" (counter mode for
// IPsec: a nonce kept with the key, an 8-byte IV per request and a block
// counter starting at 1).
#include "internal.h"
#include <crypto/skcipher.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

// Turns block ciphers into stream ciphers by encrypting a counter and XORing the result into the
// data, so one routine serves both directions. The ctr code walks the scatterlists, handles whole
// blocks in place or into a separate destination, and finishes with a partial block; the counter
// lives in the walk's IV and carries over between steps. The rfc3686 code sits above such a
// cipher: setkey splits off the nonce, and each request builds a full counter block in its own
// context and passes a subrequest to the child.
constexpr unsigned int CTR_RFC3686_NONCE_SIZE = 4;
constexpr unsigned int CTR_RFC3686_IV_SIZE = 8;
constexpr unsigned int CTR_RFC3686_BLOCK_SIZE = 16;

struct crypto_rfc3686_ctx {
    crypto_ablkcipher* child;
    u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

struct crypto_rfc3686_req_ctx {
    // The complete counter block handed to the child. It is kept in the request rather than on the
    // stack because an asynchronous child may still use it after the call returns.
    u8 iv[CTR_RFC3686_BLOCK_SIZE];
    // Stays last: the child's own request context follows it, in the space crypto_rfc3686_init_tfm
    // adds to reqsize.
    ablkcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

// Rounds up to the next aligned address: with mask 15, 0x1008 becomes 0x1010. The area must
// therefore have alignmask bytes to spare.
u8* aligned_stack_block(u8* area, unsigned int alignmask) { return (u8*)ALIGN((unsigned long)area, alignmask + 1); }

// The last 1 to bsize - 1 bytes: one more keystream block, partly used.
void crypto_ctr_crypt_final(blkcipher_walk* walk, crypto_cipher* tfm)
{
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned long alignmask = crypto_cipher_alignmask(tfm);
    u8* ctrblk = walk->iv;
    u8* keystream = aligned_stack_block(static_cast<u8*>(__builtin_alloca(bsize + alignmask)), alignmask);
    unsigned int nbytes = walk->nbytes;

    crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
    // The XOR is done in the keystream buffer and only nbytes are copied out, so nothing is
    // written past the end of a short destination.
    crypto_xor(keystream, walk->src.virt.addr, nbytes);
    memcpy(walk->dst.virt.addr, keystream, nbytes);

    crypto_inc(ctrblk, bsize);
}

// Separate destination: the counter is encrypted straight into it.
unsigned int crypto_ctr_crypt_segment(blkcipher_walk* walk, crypto_cipher* tfm)
{
    void (*fn)(crypto_tfm*, u8*, const u8*) = crypto_cipher_alg(tfm)->encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    u8* ctrblk = walk->iv;
    u8* src = walk->src.virt.addr;
    u8* dst = walk->dst.virt.addr;
    unsigned int nbytes = walk->nbytes;

    // Needs at least one whole block on entry, as the test comes after the work. With 40 bytes and
    // 16-byte blocks, nbytes goes 40, 24, 8; the loop ends after two blocks and 8 is returned as
    // unprocessed.
    do {
        fn(crypto_cipher_tfm(tfm), dst, ctrblk);
        crypto_xor(dst, src, bsize);
        crypto_inc(ctrblk, bsize);

        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);

    return nbytes;
}

// Source and destination are one buffer here, so the keystream needs its own block; encrypting the
// counter straight into the destination would destroy the data before the XOR.
unsigned int crypto_ctr_crypt_inplace(blkcipher_walk* walk, crypto_cipher* tfm)
{
    void (*fn)(crypto_tfm*, u8*, const u8*) = crypto_cipher_alg(tfm)->encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned long alignmask = crypto_cipher_alignmask(tfm);
    unsigned int nbytes = walk->nbytes;
    u8* ctrblk = walk->iv;
    u8* src = walk->src.virt.addr;
    u8* keystream = aligned_stack_block(static_cast<u8*>(__builtin_alloca(bsize + alignmask)), alignmask);

    do {
        fn(crypto_cipher_tfm(tfm), keystream, ctrblk);
        crypto_xor(src, keystream, bsize);
        crypto_inc(ctrblk, bsize);

        src += bsize;
    } while ((nbytes -= bsize) >= bsize);

    return nbytes;
}

int crypto_ctr_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    crypto_cipher_child_ctx* ctx = static_cast<crypto_cipher_child_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    crypto_cipher* child = ctx->child;
    unsigned int bsize = crypto_cipher_blocksize(child);
    blkcipher_walk walk;

    blkcipher_walk_init(&walk, dst, src, nbytes);
    // The child's block size is passed explicitly because this algorithm declares a blocksize of
    // 1, which would let the walk split the data in the middle of a counter block.
    int err = blkcipher_walk_virt_block(desc, &walk, bsize);

    while (walk.nbytes >= bsize) {
        if (walk.src.virt.addr == walk.dst.virt.addr)
            nbytes = crypto_ctr_crypt_inplace(&walk, child);
        else
            nbytes = crypto_ctr_crypt_segment(&walk, child);

        // Hands back the bytes left over from this step, so the walk can offer them again together
        // with the data that follows.
        err = blkcipher_walk_done(desc, &walk, nbytes);
    }

    // Fewer bytes than a block remain only at the end of the data, so a keystream block is never
    // abandoned halfway through a message.
    if (walk.nbytes) {
        crypto_ctr_crypt_final(&walk, child);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

crypto_instance* crypto_ctr_alloc(crypto_attr** tb)
{
    crypto_instance* inst;

    int err = crypto_check_attr_type(tb, CRYPTO_KIND_BLKCIPHER);
    if (err)
        return ERR_PTR(err);

    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK);
    if (IS_ERR(alg))
        return ERR_CAST(alg);

    // The counter is incremented a word at a time.
    inst = ERR_PTR(-EINVAL);
    // 8 and 16 pass; 2 is too short and 6 is not a whole number of 32-bit words.
    if (alg->blocksize < 4 || alg->blocksize % 4)
        goto out_put_alg;

    inst = crypto_alloc_child_cipher_instance("ctr", alg);
    if (IS_ERR(inst))
        goto out_put_alg;

    // A stream cipher: any length, the counter block as IV.
    inst->alg.blocksize = 1;
    // The counter is handled as 32-bit words, so the mask must ask for at least that alignment
    // even when the cipher itself needs none.
    inst->alg.alignmask |= __alignof__(u32) - 1;
    inst->alg.u.blkcipher.ivsize = alg->blocksize;
    inst->alg.u.blkcipher.geniv = "chainiv";
    inst->alg.u.blkcipher.encrypt = crypto_ctr_crypt;
    inst->alg.u.blkcipher.decrypt = crypto_ctr_crypt;

out_put_alg:
    // Reached on success as well: the reference from the lookup is dropped either way, and the new
    // instance refers to the cipher through its spawn.
    crypto_mod_put(alg);
    return inst;
}

crypto_template crypto_ctr_tmpl = {
    .alloc = crypto_ctr_alloc,
    .free = crypto_free_child_cipher_instance,
    .name = "ctr",
};

// The nonce is the last four key bytes, kept whatever the child makes of
// the rest.
int crypto_rfc3686_setkey(crypto_ablkcipher* parent, const u8* key, unsigned int keylen)
{
    crypto_rfc3686_ctx* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_ablkcipher_ctx(parent));
    crypto_ablkcipher* child = ctx->child;

    // Keeps the subtractions below from wrapping, since keylen is unsigned. A 20-byte key gives
    // the child bytes 0 to 15 and the nonce bytes 16 to 19.
    if (keylen < CTR_RFC3686_NONCE_SIZE)
        return -EINVAL;

    memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
    keylen -= CTR_RFC3686_NONCE_SIZE;

    crypto_ablkcipher_clear_flags(child, TFMF_REQ_MASK);
    crypto_ablkcipher_set_flags(child, crypto_ablkcipher_get_flags(parent) & TFMF_REQ_MASK);
    int err = crypto_ablkcipher_setkey(child, key, keylen);
    crypto_ablkcipher_set_flags(parent, crypto_ablkcipher_get_flags(child) & TFMF_RES_MASK);
    return err;
}

// Finds the aligned start of the request context. Every user has to pass the same mask, and
// reqsize includes the padding this may skip.
crypto_rfc3686_req_ctx* rfc3686_reqctx(ablkcipher_request* req, unsigned int align)
{
    return reinterpret_cast<crypto_rfc3686_req_ctx*>(PTR_ALIGN((u8*)ablkcipher_request_ctx(req), align + 1));
}

int crypto_rfc3686_crypt(ablkcipher_request* req)
{
    crypto_ablkcipher* tfm = crypto_ablkcipher_reqtfm(req);
    crypto_rfc3686_ctx* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_ablkcipher_ctx(tfm));
    crypto_ablkcipher* child = ctx->child;
    crypto_rfc3686_req_ctx* rctx = rfc3686_reqctx(req, crypto_ablkcipher_alignmask(tfm));
    ablkcipher_request* subreq = &rctx->subreq;
    u8* iv = rctx->iv;

    // Nonce, the request's IV, then a block counter starting at 1.
    memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
    memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->info, CTR_RFC3686_IV_SIZE);
    // Big-endian because the counter block is incremented from its last byte upward. The parts
    // fill the block exactly: 4 + 8 + 4 = 16.
    put_unaligned_be32(1, iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE);

    ablkcipher_request_set_tfm(subreq, child);
    ablkcipher_request_set_callback(subreq, req->base.flags, req->base.completion_fn, req->base.data);
    ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->nbytes, iv);

    // Also right for decryption, because XORing with the same keystream restores the plaintext.
    return crypto_ablkcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(crypto_tfm* tfm)
{
    crypto_instance* inst = crypto_tfm_alg_instance(tfm);
    crypto_skcipher_spawn* spawn = static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst));
    crypto_rfc3686_ctx* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_tfm_ctx(tfm));
    // Request contexts already have the basic context alignment, so only the excess needs padding.
    // Mask 63 with a context alignment of 8 gives 63 & ~7 = 56; mask 7 gives 0.
    unsigned long align = crypto_tfm_alg_alignmask(tfm) & ~(crypto_tfm_ctx_alignment() - 1);

    crypto_ablkcipher* cipher = crypto_spawn_skcipher(spawn);
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    ctx->child = cipher;
    tfm->ops.ablkcipher.reqsize = align + sizeof(crypto_rfc3686_req_ctx) + crypto_ablkcipher_reqsize(cipher);
    return 0;
}

void crypto_rfc3686_exit_tfm(crypto_tfm* tfm)
{
    crypto_rfc3686_ctx* ctx = static_cast<crypto_rfc3686_ctx*>(crypto_tfm_ctx(tfm));
    crypto_free_ablkcipher(ctx->child);
}

crypto_instance* crypto_rfc3686_alloc(crypto_attr** tb)
{
    crypto_instance* inst;
    crypto_skcipher_spawn* spawn;
    crypto_alg* alg;
    int err;

    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);
    // Compares only the type bits the caller's mask marks as relevant, and refuses a request that
    // rules out this kind.
    if ((algt->type ^ CRYPTO_KIND_BLKCIPHER) & algt->mask)
        return ERR_PTR(-EINVAL);

    const char* cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return ERR_CAST(cipher_name);

    // One zeroed allocation holds the instance and, in its context area, the spawn, so a single
    // kfree releases both.
    inst = static_cast<crypto_instance*>(kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL));
    if (!inst)
        return ERR_PTR(-ENOMEM);

    spawn = static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst));

    crypto_set_skcipher_spawn(spawn, inst);
    // Passes on a caller's demand for a synchronous algorithm, so an asynchronous child is not
    // picked for it.
    err = crypto_grab_skcipher(spawn, cipher_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        goto err_free_inst;

    alg = crypto_skcipher_spawn_alg(spawn);

    // A counter-mode stream cipher of 16-byte counter blocks only.
    err = -EINVAL;
    if (crypto_skcipher_spawn_ivsize(spawn) != CTR_RFC3686_BLOCK_SIZE)
        goto err_drop_spawn;
    if (alg->blocksize != 1)
        goto err_drop_spawn;

    err = crypto_inst_setname(inst, "rfc3686", alg);
    if (err)
        goto err_drop_spawn;

    inst->alg.priority = alg->priority;
    inst->alg.blocksize = 1;
    inst->alg.alignmask = alg->alignmask;
    // Asynchronous exactly when the child is, since each request ends in a call to the child.
    inst->alg.flags = CRYPTO_KIND_ABLKCIPHER | (alg->flags & ALGF_ASYNC);
    inst->alg.type = &crypto_ablkcipher_type;

    inst->alg.u.ablkcipher.ivsize = CTR_RFC3686_IV_SIZE;
    inst->alg.u.ablkcipher.geniv = "seqiv";
    // The child may be of either cipher kind, and its limits sit in a different union member for
    // each. The nonce travels with the key, so child limits of 16 to 32 bytes become 20 to 36.
    inst->alg.u.ablkcipher.min_keysize =
        (alg->type == &crypto_blkcipher_type ? alg->u.blkcipher.min_keysize : alg->u.ablkcipher.min_keysize) +
        CTR_RFC3686_NONCE_SIZE;
    inst->alg.u.ablkcipher.max_keysize =
        (alg->type == &crypto_blkcipher_type ? alg->u.blkcipher.max_keysize : alg->u.ablkcipher.max_keysize) +
        CTR_RFC3686_NONCE_SIZE;

    inst->alg.u.ablkcipher.setkey = crypto_rfc3686_setkey;
    inst->alg.u.ablkcipher.encrypt = crypto_rfc3686_crypt;
    inst->alg.u.ablkcipher.decrypt = crypto_rfc3686_crypt;

    inst->alg.ctxsize = sizeof(crypto_rfc3686_ctx);
    inst->alg.init = crypto_rfc3686_init_tfm;
    inst->alg.exit = crypto_rfc3686_exit_tfm;
    return inst;

// The labels undo the steps in reverse; a failed grab enters at the second one because there is no
// spawn to drop yet.
err_drop_spawn:
    crypto_drop_skcipher(spawn);
err_free_inst:
    kfree(inst);
    return ERR_PTR(err);
}

void crypto_rfc3686_free(crypto_instance* inst)
{
    crypto_drop_skcipher(static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

crypto_template crypto_rfc3686_tmpl = {
    .alloc = crypto_rfc3686_alloc,
    .free = crypto_rfc3686_free,
    .name = "rfc3686",
};

// Registers both templates or neither: if the second fails, the first is withdrawn before the
// error is returned.
int __init crypto_ctr_module_init(void)
{
    int err = crypto_register_template(&crypto_ctr_tmpl);
    if (err)
        return err;

    err = crypto_register_template(&crypto_rfc3686_tmpl);
    if (err)
        crypto_unregister_template(&crypto_ctr_tmpl);
    return err;
}

void __exit crypto_ctr_module_exit(void)
{
    crypto_unregister_template(&crypto_rfc3686_tmpl);
    crypto_unregister_template(&crypto_ctr_tmpl);
}

}  // namespace

module_init(crypto_ctr_module_init);
module_exit(crypto_ctr_module_exit);
