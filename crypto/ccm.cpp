// Counter with CBC-MAC: authenticated encryption built from a 16-byte
// block cipher.  The MAC is computed here block by block; the payload and
// the tag are encrypted by the counter-mode child in a single pass, with
// the tag block chained in front of the caller's scatter lists.
//
// "ccm(c)" builds from c and ctr(c), "ccm_base(t,c)" from exactly the two
// named algorithms, and "rfc4309(a)" wraps a CCM algorithm for ESP: a
// 3-byte salt kept with the key and an 8-byte IV per request.
#include "internal.h"
#include <crypto/aead.h>
#include <crypto/skcipher.h>
#include <drelm/export.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

namespace {

// One size serves as cipher block, IV length, MAC and largest tag. The allocators below refuse
// child algorithms that do not match it, so the fixed 16-byte buffers in this file always fit.
constexpr unsigned int kCcmBlock = 16;
// Salt and request IV make an 11-byte nonce, exactly what a flags byte and a four-byte length
// field leave of the block: 1 + 3 + 8 + 4 = 16.
constexpr unsigned int kRfc4309SaltSize = 3;
constexpr unsigned int kRfc4309IvSize = 8;

// Lives directly behind the crypto_instance in the same allocation, so both spawns must be dropped
// before the instance is freed.
struct ccm_instance_ctx {
    crypto_skcipher_spawn ctr;
    crypto_spawn cipher;
};

// Per-transform children. Both are given the same key: cipher computes the MAC, ctr encrypts
// payload and tag.
struct crypto_ccm_ctx {
    crypto_cipher* cipher;
    crypto_ablkcipher* ctr;
};

struct crypto_rfc4309_ctx {
    crypto_aead* child;
    u8 nonce[kRfc4309SaltSize];
};

// Scratch state of one request. odata is the running CBC-MAC value, then the finished MAC, and on
// encryption it is encrypted in place into the tag. idata holds ilen bytes, fewer than 16 between
// calls, that do not fill a block yet. On decryption auth_tag keeps the received tag apart from
// the recomputed one in odata.
struct crypto_ccm_req_priv_ctx {
    u8 odata[kCcmBlock];
    u8 idata[kCcmBlock];
    u8 auth_tag[kCcmBlock];
    u32 ilen;
    u32 flags;
    // Two entries each: one for the 16-byte block, one for the link to the caller's list.
    scatterlist src[2];
    scatterlist dst[2];
    // Must stay the last member: the child's own request context follows it, in the space
    // crypto_ccm_init_tfm adds behind this struct.
    ablkcipher_request abreq CRYPTO_MINALIGN_ATTR;
};

// Rounds the context address up to the algorithm's alignment. The bytes this may skip are part of
// the request size set in crypto_ccm_init_tfm, so the two must change together.
crypto_ccm_req_priv_ctx* crypto_ccm_reqctx(aead_request* req)
{
    unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return reinterpret_cast<crypto_ccm_req_priv_ctx*>(PTR_ALIGN((u8*)aead_request_ctx(req), align + 1));
}

// Stores msglen big-endian in the last csize bytes of the B0 block.  A
// length field of four bytes or more carries the whole 32-bit length.
int set_msg_len(u8* block, unsigned int msglen, unsigned int csize)
{
    // Clearing the whole field first leaves the upper bytes zero when it is wider than four bytes.
    memset(block, 0, csize);
    block += csize;

    // Fields of four bytes or more skip the range test, which also keeps the shift at 24 bits or
    // less. With two bytes, 65535 is stored as ff ff and 65536 gives -EOVERFLOW.
    if (csize >= 4)
        csize = 4;
    else if (msglen >= (1u << (8 * csize)))
        return -EOVERFLOW;

    u8 be[4];
    put_unaligned_be32(msglen, be);
    // Takes the low csize bytes of the big-endian value: for three bytes and a length of 0x012345,
    // be is 00 01 23 45 and the copy starts at be + 1.
    memcpy(block - csize, be + 4 - csize, csize);
    return 0;
}

// Keys ctr first, then the block cipher. If the second call fails, ctr already has the new key, so
// the transform is usable only after a return of 0.
int crypto_ccm_setkey(crypto_aead* aead, const u8* key, unsigned int keylen)
{
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(aead));

    crypto_ablkcipher* ctr = ctx->ctr;
    crypto_ablkcipher_clear_flags(ctr, TFMF_REQ_MASK);
    crypto_ablkcipher_set_flags(ctr, crypto_aead_get_flags(aead) & TFMF_REQ_MASK);
    int err = crypto_ablkcipher_setkey(ctr, key, keylen);
    // Result flags go back to the parent before the error test, so that the caller can see why a
    // key was refused.
    crypto_aead_set_flags(aead, crypto_ablkcipher_get_flags(ctr) & TFMF_RES_MASK);
    if (err)
        return err;

    crypto_cipher* tfm = ctx->cipher;
    crypto_cipher_clear_flags(tfm, TFMF_REQ_MASK);
    crypto_cipher_set_flags(tfm, crypto_aead_get_flags(aead) & TFMF_REQ_MASK);
    err = crypto_cipher_setkey(tfm, key, keylen);
    crypto_aead_set_flags(aead, crypto_cipher_get_flags(tfm) & TFMF_RES_MASK);
    return err;
}

int crypto_ccm_setauthsize(crypto_aead*, unsigned int authsize)
{
    // Even sizes from 4 to 16, the ones that format_input can encode as (m - 2) / 2 in three bits.
    switch (authsize) {
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

// B0: flags, nonce and the payload length.
int format_input(u8* info, aead_request* req, unsigned int cryptlen)
{
    // The first IV byte is the length field's size minus one. The callers check its range before
    // this runs, since the offset below depends on it.
    unsigned int l = req->iv[0] + 1;
    unsigned int m = crypto_aead_authsize(crypto_aead_reqtfm(req));

    memcpy(info, req->iv, kCcmBlock);
    // The IV's first byte fills the low three bits, the tag size the next three, and 0x40 marks
    // associated data. An IV byte of 3, an 8-byte tag and associated data give 0x03 | 0x18 | 0x40
    // = 0x5b.
    info[0] |= 8 * ((m - 2) / 2);
    if (req->assoclen)
        info[0] |= 0x40;
    return set_msg_len(info + kCcmBlock - l, cryptlen, l);
}

// The length prefix of the associated data; returns its size.
unsigned int format_adata(u8* adata, unsigned int a)
{
    // Two bytes suffice below 65280; 65279 becomes fe ff. From there on a marker precedes a 32-bit
    // length, so 65280 becomes ff fe 00 00 ff 00.
    if (a < 0xff00) {
        put_unaligned_be16(a, adata);
        return 2;
    }
    adata[0] = 0xff;
    adata[1] = 0xfe;
    put_unaligned_be32(a, adata + 2);
    return 6;
}

// Feeds n bytes into the MAC: a partial block left from before is topped
// up first, full blocks are taken in place, the rest is kept.
void compute_mac(crypto_cipher* tfm, const u8* data, unsigned int n, crypto_ccm_req_priv_ctx* pctx)
{
    u8* odata = pctx->odata;
    u8* idata = pctx->idata;

    // Entered only when the new data completes the block. With 6 bytes kept and 20 new ones, 10
    // complete it and the other 10 are kept. With 6 kept and 5 new, this branch and the loop are
    // both skipped and ilen becomes 11.
    if (pctx->ilen && pctx->ilen + n >= kCcmBlock) {
        unsigned int getlen = kCcmBlock - pctx->ilen;
        memcpy(idata + pctx->ilen, data, getlen);
        crypto_xor(odata, idata, kCcmBlock);
        crypto_cipher_encrypt_one(tfm, odata, odata);
        data += getlen;
        n -= getlen;
        pctx->ilen = 0;
    }

    for (; n >= kCcmBlock; n -= kCcmBlock, data += kCcmBlock) {
        // The CBC step: xor the block into the running value, then encrypt that in place. The loop
        // starts on a block boundary, because any kept bytes were used up above or n is too small
        // to enter it.
        crypto_xor(odata, data, kCcmBlock);
        crypto_cipher_encrypt_one(tfm, odata, odata);
    }

    // Fewer than 16 bytes in total are left here, so the copy stays within idata.
    if (n) {
        memcpy(idata + pctx->ilen, data, n);
        pctx->ilen += n;
    }
}

// Absorbs len bytes of a scatter list, zero-padded to a block boundary.
void get_data_to_compute(crypto_cipher* tfm, crypto_ccm_req_priv_ctx* pctx, scatterlist* sg, unsigned int len)
{
    scatter_walk walk;
    scatterwalk_start(&walk, sg);

    while (len) {
        unsigned int n = scatterwalk_clamp(&walk, len);
        // Zero means the current entry is used up, so the walk moves on to the next one. The lists
        // must hold at least len bytes in total.
        if (!n) {
            scatterwalk_start(&walk, sg_next(walk.sg));
            n = scatterwalk_clamp(&walk, len);
        }
        compute_mac(tfm, static_cast<const u8*>(scatterwalk_map(&walk)), n, pctx);
        len -= n;
        scatterwalk_advance(&walk, n);
        scatterwalk_done(&walk, 0, len);
        if (len)
            crypto_yield(pctx->flags);
    }

    // Padding ends each section on a block boundary, so associated data and payload never share a
    // block. For 20 bytes of associated data the 2-byte prefix makes 22: one full block, then 6
    // bytes and 10 zeros. Resetting ilen lets the payload start afresh.
    if (pctx->ilen) {
        memset(pctx->idata + pctx->ilen, 0, kCcmBlock - pctx->ilen);
        crypto_xor(pctx->odata, pctx->idata, kCcmBlock);
        crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
        pctx->ilen = 0;
    }
}

// Leaves the full, unencrypted 16-byte MAC in pctx->odata. plain must be the plaintext: the source
// list when encrypting, the destination list after decrypting. The IV's first byte must have
// passed ccm_iv_valid, and pctx->flags must be set.
int crypto_ccm_auth(aead_request* req, scatterlist* plain, unsigned int cryptlen)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)));
    crypto_cipher* cipher = ctx->cipher;

    int err = format_input(pctx->odata, req, cryptlen);
    if (err)
        return err;
    // The encrypted B0 is the starting value of the chain. With neither associated data nor
    // payload it is already the MAC.
    crypto_cipher_encrypt_one(cipher, pctx->odata, pctx->odata);

    // Reset even without associated data, because compute_mac reads ilen when the payload arrives.
    pctx->ilen = 0;
    if (req->assoclen) {
        // The length prefix is placed in idata as if it were kept bytes, so the associated data
        // continues right behind it in the same block.
        pctx->ilen = format_adata(pctx->idata, req->assoclen);
        get_data_to_compute(cipher, pctx, req->assoc, req->assoclen);
    }
    if (cryptlen)
        get_data_to_compute(cipher, pctx, plain, cryptlen);
    return 0;
}

// Allows length fields of 2 to 8 bytes. It must be checked before the IV is used: a first byte
// above 15 would make ccm_counter_block write in front of the buffer.
bool ccm_iv_valid(const u8* iv) { return iv[0] >= 1 && iv[0] <= 7; }

// The counter field of the caller's IV zeroed: counter block A0.
void ccm_counter_block(u8* iv) { memset(iv + 15 - iv[0], 0, iv[0] + 1); }

// block in front of the request's lists; the destination list to use.
scatterlist* ccm_chain_block(crypto_ccm_req_priv_ctx* pctx, u8* block, aead_request* req)
{
    // The block becomes the first 16 bytes of the list, so it takes counter value 0 and the
    // payload starts at 1.
    sg_init_table(pctx->src, 2);
    sg_set_buf(pctx->src, block, kCcmBlock);
    sg_chain(pctx->src, 2, req->src);
    if (req->src == req->dst)
        return pctx->src;

    // Separate lists both begin with the same block, so the block is still processed in place
    // while the payload goes from source to destination.
    sg_init_table(pctx->dst, 2);
    sg_set_buf(pctx->dst, block, kCcmBlock);
    sg_chain(pctx->dst, 2, req->dst);
    return pctx->dst;
}

// Puts the first authsize bytes of the encrypted MAC right behind the ciphertext, so the
// destination needs room for cryptlen + authsize bytes. Valid only once the counter-mode pass is
// complete.
void crypto_ccm_write_tag(aead_request* req)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    scatterwalk_map_and_copy(pctx->odata, req->dst, req->cryptlen, crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
}

// Runs when ctr finishes later. crypto_ccm_encrypt has then returned without writing the tag, so
// that step is done here before the caller is told.
void crypto_ccm_encrypt_done(crypto_async_request* areq, int err)
{
    aead_request* req = static_cast<aead_request*>(areq->data);
    if (!err)
        crypto_ccm_write_tag(req);
    aead_request_complete(req, err);
}

int crypto_ccm_encrypt(aead_request* req)
{
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(crypto_aead_reqtfm(req)));
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    u8* iv = req->iv;

    if (!ccm_iv_valid(iv))
        return -EINVAL;

    pctx->flags = req->base.flags;
    // The MAC has to come before the counter-mode pass: it needs the plaintext, which an in-place
    // request overwrites, and that pass encrypts odata as its first block.
    int err = crypto_ccm_auth(req, req->src, req->cryptlen);
    if (err)
        return err;

    ccm_counter_block(iv);
    scatterlist* dst = ccm_chain_block(pctx, pctx->odata, req);

    ablkcipher_request* abreq = &pctx->abreq;
    ablkcipher_request_set_tfm(abreq, ctx->ctr);
    ablkcipher_request_set_callback(abreq, pctx->flags, crypto_ccm_encrypt_done, req);
    // For a 40-byte payload ctr handles 56 bytes: counter 0 covers the MAC, counters 1 to 3 the
    // payload.
    ablkcipher_request_set_crypt(abreq, pctx->src, dst, req->cryptlen + kCcmBlock, iv);
    err = crypto_ablkcipher_encrypt(abreq);
    // Nonzero also covers a request that is still in progress; crypto_ccm_encrypt_done finishes
    // it, so the tag must not be written here.
    if (err)
        return err;

    crypto_ccm_write_tag(req);
    return 0;
}

// Compared without an early exit, so the time taken tells nothing about
// where a forged tag goes wrong.
bool ccm_tags_equal(const u8* a, const u8* b, unsigned int len)
{
    u8 diff = 0;
    for (unsigned int i = 0; i < len; i++)
        diff |= a[i] ^ b[i];
    return !diff;
}

// Second half of decryption, shared by the direct and the deferred path. Recomputes the MAC over
// the plaintext now in req->dst and compares it with the decrypted tag. Only authsize bytes count;
// what lies behind them in auth_tag is ignored.
int crypto_ccm_verify(aead_request* req)
{
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    // Worked out again from the request, as the completion callback has nothing else to go by.
    // crypto_ccm_decrypt has checked that it cannot wrap.
    unsigned int cryptlen = req->cryptlen - authsize;

    int err = crypto_ccm_auth(req, req->dst, cryptlen);
    if (err)
        return err;
    return ccm_tags_equal(pctx->auth_tag, pctx->odata, authsize) ? 0 : -EBADMSG;
}

void crypto_ccm_decrypt_done(crypto_async_request* areq, int err)
{
    aead_request* req = static_cast<aead_request*>(areq->data);
    // A failed comparison replaces the success code, so the caller gets -EBADMSG through its
    // completion.
    if (!err)
        err = crypto_ccm_verify(req);
    aead_request_complete(req, err);
}

int crypto_ccm_decrypt(aead_request* req)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(aead));
    crypto_ccm_req_priv_ctx* pctx = crypto_ccm_reqctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);
    u8* iv = req->iv;

    // Must precede the subtraction, which is unsigned: 10 bytes of input with a 16-byte tag would
    // wrap to a huge length.
    if (req->cryptlen < authsize)
        return -EINVAL;
    unsigned int cryptlen = req->cryptlen - authsize;

    if (!ccm_iv_valid(iv))
        return -EINVAL;

    pctx->flags = req->base.flags;
    // The received tag sits behind the ciphertext but was encrypted with counter 0, so it is
    // copied out and chained in front.
    scatterwalk_map_and_copy(pctx->auth_tag, req->src, cryptlen, authsize, 0);

    ccm_counter_block(iv);
    scatterlist* dst = ccm_chain_block(pctx, pctx->auth_tag, req);

    ablkcipher_request* abreq = &pctx->abreq;
    ablkcipher_request_set_tfm(abreq, ctx->ctr);
    ablkcipher_request_set_callback(abreq, pctx->flags, crypto_ccm_decrypt_done, req);
    // The length covers the front block and the ciphertext only; the tag at the end of the source
    // is left out.
    ablkcipher_request_set_crypt(abreq, pctx->src, dst, cryptlen + kCcmBlock, iv);
    int err = crypto_ablkcipher_decrypt(abreq);
    if (err)
        return err;

    return crypto_ccm_verify(req);
}

// Creates both children and sets the request size. If the second child cannot be created the first
// is freed, since the context is filled in only after both succeed.
int crypto_ccm_init_tfm(crypto_tfm* tfm)
{
    ccm_instance_ctx* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(crypto_tfm_alg_instance(tfm)));
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_tfm_ctx(tfm));

    crypto_cipher* cipher = crypto_spawn_cipher(&ictx->cipher);
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    crypto_ablkcipher* ctr = crypto_spawn_skcipher(&ictx->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_cipher(cipher);
        return PTR_ERR(ctr);
    }

    ctx->cipher = cipher;
    ctx->ctr = ctr;

    // Extra room for the realignment in crypto_ccm_reqctx, beyond what the context alignment
    // already gives. A mask of 15 with a context alignment of 8 gives 15 & ~7 = 8 bytes.
    unsigned long align = crypto_tfm_alg_alignmask(tfm) & ~(crypto_tfm_ctx_alignment() - 1);
    crypto_aead_set_reqsize(__crypto_aead_cast(tfm),
                            align + sizeof(crypto_ccm_req_priv_ctx) + crypto_ablkcipher_reqsize(ctr));
    return 0;
}

void crypto_ccm_exit_tfm(crypto_tfm* tfm)
{
    crypto_ccm_ctx* ctx = static_cast<crypto_ccm_ctx*>(crypto_tfm_ctx(tfm));
    crypto_free_cipher(ctx->cipher);
    crypto_free_ablkcipher(ctx->ctr);
}

// An instance under construction with the spawns taken so far; whatever is
// still held when it goes out of scope unbuilt is dropped and freed.
struct [[nodiscard]] ccm_instance_builder {
    // Null means there is nothing to clean up: not allocated yet, or already handed over by
    // release().
    crypto_instance* inst = nullptr;
    ccm_instance_ctx* ictx = nullptr;
    bool cipher_spawned = false;
    bool ctr_spawned = false;

    ccm_instance_builder() = default;
    // Not copyable, since two owners would drop the spawns and free the instance twice.
    ccm_instance_builder(const ccm_instance_builder&) = delete;
    ccm_instance_builder& operator=(const ccm_instance_builder&) = delete;
    ~ccm_instance_builder()
    {
        if (!inst)
            return;
        // Only spawns that were really taken are dropped, and before kfree, because ictx points
        // into the memory of inst.
        if (ctr_spawned)
            crypto_drop_skcipher(&ictx->ctr);
        if (cipher_spawned)
            crypto_drop_spawn(&ictx->cipher);
        kfree(inst);
    }

    // Clearing inst disarms the destructor; from here on the caller owns the instance and its
    // spawns.
    crypto_instance* release()
    {
        crypto_instance* built = inst;
        inst = nullptr;
        return built;
    }
};

// Holds a looked-up algorithm's reference for the routine's length.
struct [[nodiscard]] alg_ref {
    // May hold an error pointer from a failed lookup; the destructor then has no reference to give
    // back.
    crypto_alg* alg;
    explicit alg_ref(crypto_alg* a) : alg(a) {}
    alg_ref(const alg_ref&) = delete;
    alg_ref& operator=(const alg_ref&) = delete;
    ~alg_ref()
    {
        if (!IS_ERR(alg))
            crypto_mod_put(alg);
    }
};

// Checks the requested type, takes the block cipher and the counter-mode algorithm as spawns, and
// fills in the new algorithm from both. Returns the instance or an error pointer; each early
// return relies on the two guards to undo what was done. full_name must be a buffer of
// CRYPTO_MAX_ALG_NAME bytes, as all of it is copied.
crypto_instance* crypto_ccm_alloc_common(crypto_attr** tb, const char* full_name, const char* ctr_name,
                                         const char* cipher_name)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);
    // Refuses a request if a type bit selected by its mask differs from the AEAD kind; bits
    // outside the mask do not matter.
    if ((algt->type ^ CRYPTO_KIND_AEAD) & algt->mask)
        return ERR_PTR(-EINVAL);

    alg_ref cipher{crypto_alg_mod_lookup(cipher_name, CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK)};
    if (IS_ERR(cipher.alg))
        return ERR_CAST(cipher.alg);
    if (cipher.alg->blocksize != kCcmBlock)
        return ERR_PTR(-EINVAL);

    // Declared after the reference, so on every return it is destroyed first, while the cipher
    // algorithm is still held.
    ccm_instance_builder b;
    b.inst = static_cast<crypto_instance*>(kzalloc(sizeof(*b.inst) + sizeof(*b.ictx), GFP_KERNEL));
    if (!b.inst)
        return ERR_PTR(-ENOMEM);
    b.ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(b.inst));

    int err = crypto_init_spawn(&b.ictx->cipher, cipher.alg, b.inst, CRYPTO_KIND_MASK);
    if (err)
        return ERR_PTR(err);
    // Set only after success, so that the destructor never drops a spawn that was not taken.
    b.cipher_spawned = true;

    crypto_set_skcipher_spawn(&b.ictx->ctr, b.inst);
    err = crypto_grab_skcipher(&b.ictx->ctr, ctr_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        return ERR_PTR(err);
    b.ctr_spawned = true;

    crypto_alg* ctr = crypto_skcipher_spawn_alg(&b.ictx->ctr);

    // A stream cipher over 16-byte counter blocks only.
    if (ctr->blocksize != 1 || crypto_skcipher_spawn_ivsize(&b.ictx->ctr) != kCcmBlock)
        return ERR_PTR(-EINVAL);

    crypto_alg* alg = &b.inst->alg;
    // snprintf returns the length it needed, so a result of CRYPTO_MAX_ALG_NAME or more means a
    // cut-off name, which is refused.
    if (snprintf(alg->driver_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->driver_name,
                 cipher.alg->driver_name) >= CRYPTO_MAX_ALG_NAME)
        return ERR_PTR(-ENAMETOOLONG);
    memcpy(alg->name, full_name, CRYPTO_MAX_ALG_NAME);

    // Only ctr can make the algorithm asynchronous; the block cipher is called directly, one block
    // at a time.
    alg->flags = CRYPTO_KIND_AEAD | (ctr->flags & ALGF_ASYNC);
    alg->priority = cipher.alg->priority + ctr->priority;
    alg->blocksize = 1;
    // Alignment masks are powers of two minus one, so or-ing them yields the strictest: 15 | 0 | 3
    // = 15.
    alg->alignmask = cipher.alg->alignmask | ctr->alignmask | (__alignof__(u32) - 1);
    alg->type = &crypto_aead_type;
    alg->u.aead.ivsize = kCcmBlock;
    alg->u.aead.maxauthsize = kCcmBlock;
    alg->ctxsize = sizeof(crypto_ccm_ctx);
    alg->init = crypto_ccm_init_tfm;
    alg->exit = crypto_ccm_exit_tfm;
    alg->u.aead.setkey = crypto_ccm_setkey;
    alg->u.aead.setauthsize = crypto_ccm_setauthsize;
    alg->u.aead.encrypt = crypto_ccm_encrypt;
    alg->u.aead.decrypt = crypto_ccm_decrypt;
    return b.release();
}

// Derives both names from one cipher name: "aes" leads to "ctr(aes)" and "ccm(aes)".
crypto_instance* crypto_ccm_alloc(crypto_attr** tb)
{
    const char* cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return ERR_CAST(cipher_name);

    char ctr_name[CRYPTO_MAX_ALG_NAME];
    char full_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return ERR_PTR(-ENAMETOOLONG);
    if (snprintf(full_name, CRYPTO_MAX_ALG_NAME, "ccm(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return ERR_PTR(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

// The first parameter is the counter-mode algorithm and the second the block cipher, the same
// order as in the name built here.
crypto_instance* crypto_ccm_base_alloc(crypto_attr** tb)
{
    const char* ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return ERR_CAST(ctr_name);

    const char* cipher_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(cipher_name))
        return ERR_CAST(cipher_name);

    char full_name[CRYPTO_MAX_ALG_NAME];
    if (snprintf(full_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr_name, cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return ERR_PTR(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

// Counterpart of crypto_ccm_alloc_common for a finished instance. It serves both templates,
// because their instances have the same layout.
void crypto_ccm_free(crypto_instance* inst)
{
    ccm_instance_ctx* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
    crypto_drop_spawn(&ictx->cipher);
    crypto_drop_skcipher(&ictx->ctr);
    kfree(inst);
}

crypto_template crypto_ccm_base_tmpl = {
    .alloc = crypto_ccm_base_alloc,
    .free = crypto_ccm_free,
    .name = "ccm_base",
};

crypto_template crypto_ccm_tmpl = {
    .alloc = crypto_ccm_alloc,
    .free = crypto_ccm_free,
    .name = "ccm",
};

struct crypto_rfc4309_req_ctx {
    aead_request subreq;
};

// The IV block sits behind the child's request, at the child's alignment.
u8* rfc4309_iv_block(aead_request* req, crypto_aead* child)
{
    aead_request* subreq = static_cast<aead_request*>(aead_request_ctx(req));
    u8* end = (u8*)(subreq + 1) + crypto_aead_reqsize(child);
    return (u8*)ALIGN((unsigned long)end, crypto_aead_alignmask(child) + 1);
}

// Builds the child's request inside the parent's context and returns it ready to run; encryption
// and decryption differ only in the call made with it.
aead_request* crypto_rfc4309_crypt(aead_request* req)
{
    crypto_aead* aead = crypto_aead_reqtfm(req);
    crypto_rfc4309_ctx* ctx = static_cast<crypto_rfc4309_ctx*>(crypto_aead_ctx(aead));
    crypto_aead* child = ctx->child;
    aead_request* subreq = static_cast<aead_request*>(aead_request_ctx(req));
    u8* iv = rfc4309_iv_block(req, child);

    // A four-byte length field: L' = 3.  The counter bytes are CCM's.
    iv[0] = 3;
    memcpy(iv + 1, ctx->nonce, kRfc4309SaltSize);
    // Byte 0 is the length code, 1 to 3 the salt and 4 to 11 the request's IV. Bytes 12 to 15 are
    // left unset, because CCM overwrites them in B0 and clears them for the counter.
    memcpy(iv + 1 + kRfc4309SaltSize, req->iv, kRfc4309IvSize);

    aead_request_set_tfm(subreq, child);
    // The caller's own completion goes to the child, as there is nothing left to do here once the
    // child is done.
    aead_request_set_callback(subreq, req->base.flags, req->base.completion_fn, req->base.data);
    aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
    aead_request_set_assoc(subreq, req->assoc, req->assoclen);
    return subreq;
}

int crypto_rfc4309_encrypt(aead_request* req) { return crypto_aead_encrypt(crypto_rfc4309_crypt(req)); }

int crypto_rfc4309_decrypt(aead_request* req) { return crypto_aead_decrypt(crypto_rfc4309_crypt(req)); }

// The salt is the last three bytes of the key material: of 19 bytes, 16 go to the child as key and
// 3 stay in the context.
int crypto_rfc4309_setkey(crypto_aead* parent, const u8* key, unsigned int keylen)
{
    crypto_rfc4309_ctx* ctx = static_cast<crypto_rfc4309_ctx*>(crypto_aead_ctx(parent));
    crypto_aead* child = ctx->child;

    // Checked first so that the subtraction cannot wrap. A length of exactly 3 passes and leaves
    // it to the child to judge an empty key.
    if (keylen < kRfc4309SaltSize)
        return -EINVAL;

    keylen -= kRfc4309SaltSize;
    memcpy(ctx->nonce, key + keylen, kRfc4309SaltSize);

    crypto_aead_clear_flags(child, TFMF_REQ_MASK);
    crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & TFMF_REQ_MASK);
    int err = crypto_aead_setkey(child, key, keylen);
    crypto_aead_set_flags(parent, crypto_aead_get_flags(child) & TFMF_RES_MASK);
    return err;
}

int crypto_rfc4309_setauthsize(crypto_aead* parent, unsigned int authsize)
{
    crypto_rfc4309_ctx* ctx = static_cast<crypto_rfc4309_ctx*>(crypto_aead_ctx(parent));

    // Narrower than CCM itself, which also takes 4, 6, 10 and 14. A refused size leaves the child
    // unchanged.
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(ctx->child, authsize);
}

int crypto_rfc4309_init_tfm(crypto_tfm* tfm)
{
    crypto_aead_spawn* spawn = static_cast<crypto_aead_spawn*>(crypto_instance_ctx(crypto_tfm_alg_instance(tfm)));
    crypto_rfc4309_ctx* ctx = static_cast<crypto_rfc4309_ctx*>(crypto_tfm_ctx(tfm));

    crypto_aead* aead = crypto_spawn_aead(spawn);
    if (IS_ERR(aead))
        return PTR_ERR(aead);

    ctx->child = aead;

    // Room for the child's request, its context, the rounding in rfc4309_iv_block and the IV block
    // itself. Any change to that layout has to be matched here.
    unsigned long align = crypto_aead_alignmask(aead) & ~(crypto_tfm_ctx_alignment() - 1);
    crypto_aead_set_reqsize(__crypto_aead_cast(tfm),
                            sizeof(aead_request) + ALIGN(crypto_aead_reqsize(aead), crypto_tfm_ctx_alignment()) +
                                align + kCcmBlock);
    return 0;
}

void crypto_rfc4309_exit_tfm(crypto_tfm* tfm)
{
    crypto_rfc4309_ctx* ctx = static_cast<crypto_rfc4309_ctx*>(crypto_tfm_ctx(tfm));
    crypto_free_aead(ctx->child);
}

struct [[nodiscard]] rfc4309_instance_builder {
    // Same ownership rule as in the CCM builder: a non-null inst is still owned here, and spawn
    // points into its memory, so it is dropped before the free.
    crypto_instance* inst = nullptr;
    crypto_aead_spawn* spawn = nullptr;
    bool spawned = false;

    rfc4309_instance_builder() = default;
    rfc4309_instance_builder(const rfc4309_instance_builder&) = delete;
    rfc4309_instance_builder& operator=(const rfc4309_instance_builder&) = delete;
    ~rfc4309_instance_builder()
    {
        if (!inst)
            return;
        if (spawned)
            crypto_drop_aead(spawn);
        kfree(inst);
    }
};

// Wraps the one algorithm named in tb[1], which is checked by its properties rather than its name.
// Until the hand-over at the end, each error return frees the instance through the builder.
crypto_instance* crypto_rfc4309_alloc(crypto_attr** tb)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);
    if ((algt->type ^ CRYPTO_KIND_AEAD) & algt->mask)
        return ERR_PTR(-EINVAL);

    const char* ccm_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ccm_name))
        return ERR_CAST(ccm_name);

    rfc4309_instance_builder b;
    b.inst = static_cast<crypto_instance*>(kzalloc(sizeof(*b.inst) + sizeof(*b.spawn), GFP_KERNEL));
    if (!b.inst)
        return ERR_PTR(-ENOMEM);
    b.spawn = static_cast<crypto_aead_spawn*>(crypto_instance_ctx(b.inst));

    crypto_set_aead_spawn(b.spawn, b.inst);
    int err = crypto_grab_aead(b.spawn, ccm_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        return ERR_PTR(err);
    b.spawned = true;

    crypto_alg* inner = crypto_aead_spawn_alg(b.spawn);

    // A CCM algorithm takes the whole 16-byte IV block.
    if (inner->u.aead.ivsize != kCcmBlock || inner->blocksize != 1)
        return ERR_PTR(-EINVAL);

    crypto_alg* alg = &b.inst->alg;
    // Both names wrap the child's: one its generic name, the other its driver name. Either being
    // cut off fails the allocation.
    if (snprintf(alg->name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", inner->name) >= CRYPTO_MAX_ALG_NAME ||
        snprintf(alg->driver_name, CRYPTO_MAX_ALG_NAME, "rfc4309(%s)", inner->driver_name) >= CRYPTO_MAX_ALG_NAME)
        return ERR_PTR(-ENAMETOOLONG);

    alg->flags = CRYPTO_KIND_AEAD | (inner->flags & ALGF_ASYNC);
    alg->priority = inner->priority;
    alg->blocksize = 1;
    alg->alignmask = inner->alignmask;
    alg->type = &crypto_nivaead_type;
    // Users of this algorithm supply 8 IV bytes, although the child takes 16; crypto_rfc4309_crypt
    // fills in the rest.
    alg->u.aead.ivsize = kRfc4309IvSize;
    alg->u.aead.maxauthsize = kCcmBlock;
    alg->u.aead.geniv = "seqiv";
    alg->ctxsize = sizeof(crypto_rfc4309_ctx);
    alg->init = crypto_rfc4309_init_tfm;
    alg->exit = crypto_rfc4309_exit_tfm;
    alg->u.aead.setkey = crypto_rfc4309_setkey;
    alg->u.aead.setauthsize = crypto_rfc4309_setauthsize;
    alg->u.aead.encrypt = crypto_rfc4309_encrypt;
    alg->u.aead.decrypt = crypto_rfc4309_decrypt;

    // Taking inst out of the builder keeps its destructor from freeing the finished instance.
    crypto_instance* built = b.inst;
    b.inst = nullptr;
    return built;
}

void crypto_rfc4309_free(crypto_instance* inst)
{
    crypto_drop_aead(static_cast<crypto_aead_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

crypto_template crypto_rfc4309_tmpl = {
    .alloc = crypto_rfc4309_alloc,
    .free = crypto_rfc4309_free,
    .name = "rfc4309",
};

// Registered in this order and unregistered in reverse.
crypto_template* const ccm_templates[] = {&crypto_ccm_base_tmpl, &crypto_ccm_tmpl, &crypto_rfc4309_tmpl};

int __init crypto_ccm_module_init(void)
{
    for (size_t i = 0; i < ARRAY_SIZE(ccm_templates); i++) {
        int err = crypto_register_template(ccm_templates[i]);
        if (err) {
            // Undoes only what succeeded: if entry 2 fails, entries 1 and 0 are unregistered. The
            // failed entry itself is skipped, because i is lowered before it is used.
            while (i--)
                crypto_unregister_template(ccm_templates[i]);
            return err;
        }
    }
    return 0;
}

void __exit crypto_ccm_module_exit(void)
{
    // The test comes before the decrement, so the unsigned index runs 2, 1, 0 and the loop ends
    // without using a wrapped value.
    for (size_t i = ARRAY_SIZE(ccm_templates); i--;)
        crypto_unregister_template(ccm_templates[i]);
}

}  // namespace

module_init(crypto_ccm_module_init);
module_exit(crypto_ccm_module_exit);
