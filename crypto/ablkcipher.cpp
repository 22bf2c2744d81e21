// Asynchronous block ciphers: the walk that hands out pages and offsets
// (misaligned blocks are written back at the end), the ablkcipher and
// givcipher kinds, and the lookup that builds a block cipher's default IV
// generator on first use.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/skcipher.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>
#include <drelm/hardirq.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

extern "C" {
// The generator of synchronous ciphers whose IV is one block.
const char* skcipher_default_geniv = "chainiv";
}

namespace {

// Both init functions refuse an algorithm with a larger IV. With 4096-byte pages the limit is 512
// bytes.
constexpr unsigned int MAX_CIPHER_IVSIZE = PAGE_SIZE / 8;

// A short or misaligned block waiting to be written back.
struct ablkcipher_buffer {
    // Links the buffer into walk->buffers, which must be an initialised list before the first slow
    // step.
    list_head entry;
    // A copy of the output position taken before the walk moves on, so the write-back still knows
    // where this block belongs.
    scatter_walk dst;
    unsigned int len;
    // Points into the same allocation as this struct, so one kfree releases both.
    void* data;
};

// Returns start if len bytes fit in its page, otherwise the beginning of the next page. With
// 4096-byte pages, start 0x1ff8 and len 16 end at 0x2007, so the result is 0x2000; start 0x1ff0
// ends at 0x1fff and is kept. This matters because the walk describes a block by one page and one
// offset. len must not be zero or exceed a page.
inline u8* ablkcipher_get_spot(u8* start, unsigned int len)
{
    u8* end_page = (u8*)(((unsigned long)(start + len - 1)) & PAGE_MASK);
    return start > end_page ? start : end_page;
}

// The offset may run past the first page of a scatterlist entry, so its whole pages are added:
// with 4096-byte pages, offset 5000 gives the second page, and offset_in_page gives 904.
inline page* scatterwalk_page(scatter_walk* walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

// Moves just the output walk past a bounced block, following it into further scatterlist entries
// if the block is split. The input walk needs no step here, because scatterwalk_copychunks already
// moved it in ablkcipher_next_slow.
unsigned int ablkcipher_done_slow(ablkcipher_walk* walk, unsigned int bsize)
{
    unsigned int n = bsize;

    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
        if (len_this_page > n)
            len_this_page = n;
        walk->out.offset += n;
        // The rest of the block fits in the current piece, so the offset just added is final.
        // Otherwise scatterwalk_start sets a new position in the next entry and the loop goes on
        // with what is left.
        if (n == len_this_page)
            break;
        n -= len_this_page;
        scatterwalk_start(&walk->out, sg_next(walk->out.sg));
    }
    return bsize;
}

// In the fast case nothing was copied, so input and output both still stand at the start of the
// chunk and move by the same amount.
unsigned int ablkcipher_done_fast(ablkcipher_walk* walk, unsigned int n)
{
    walk->in.offset += n;
    walk->out.offset += n;
    return n;
}

// Gathers one block from the input into a fresh buffer that serves as both source and destination.
// The result stays there until __ablkcipher_walk_complete writes it out, since the cipher may
// finish long after the walk has moved on.
int ablkcipher_next_slow(ablkcipher_request* req, ablkcipher_walk* walk, unsigned int bsize,
                         unsigned int alignmask, void** src_p, void** dst_p)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    unsigned int n = ALIGN(sizeof(ablkcipher_buffer), alignmask + 1);

    // Reserves room beyond the header for aligning the data and for moving it to a new page. The
    // last term covers alignment that kmalloc may not give: with alignmask 15 and a context
    // alignment of 8 it adds 8 bytes.
    n += aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
    // GFP_ATOMIC, because the walk may run where sleeping is not allowed. On failure
    // ablkcipher_walk_done ends the walk and frees the IV copy; src_p and dst_p are then left
    // unset.
    ablkcipher_buffer* p = static_cast<ablkcipher_buffer*>(kmalloc(n, GFP_ATOMIC));
    if (!p)
        return ablkcipher_walk_done(req, walk, -ENOMEM);

    u8* dst = (u8*)ALIGN((unsigned long)(p + 1), alignmask + 1);
    dst = ablkcipher_get_spot(dst, bsize);

    p->len = bsize;
    p->data = dst;

    scatterwalk_copychunks(dst, &walk->in, bsize, 0);

    // Must be saved before ablkcipher_done_slow advances walk->out. Adding at the tail keeps the
    // write-backs in the order of the walk.
    p->dst = walk->out;
    list_add_tail(&p->entry, &walk->buffers);

    walk->nbytes = bsize;
    // Tells ablkcipher_walk_done to use the slow step and to insist that the whole block was
    // processed.
    walk->flags |= WALKF_SLOW;

    *src_p = dst;
    *dst_p = dst;
    return 0;
}

// Replaces a misaligned walk->iv with an aligned copy that does not cross a page. Since walk->iv
// then differs from req->info, ablkcipher_walk_done knows that it has to copy the final IV back.
int ablkcipher_copy_iv(ablkcipher_walk* walk, crypto_tfm* tfm, unsigned int alignmask)
{
    unsigned int bs = walk->blocksize;
    unsigned int ivsize = tfm->ops.ablkcipher.ivsize;
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    // Two aligned blocks, the IV, and slack for alignment and page moves. For a 16-byte block and
    // IV with alignmask 15 this is 32 + 16 + 16 - 16 = 48, before the extra alignment term below.
    unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);

    size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    walk->iv_buffer = static_cast<u8*>(kmalloc(size, GFP_ATOMIC));
    if (!walk->iv_buffer)
        return -ENOMEM;

    u8* iv = (u8*)ALIGN((unsigned long)walk->iv_buffer, alignmask + 1);
    // Each of these two steps moves to a page-safe spot and then past one aligned block; the IV
    // takes the third area.
    iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
    iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
    iv = ablkcipher_get_spot(iv, ivsize);

    walk->iv = static_cast<u8*>(memcpy(iv, walk->iv, ivsize));
    return 0;
}

// Describes the current chunk in place, as page and offset pairs. It relies on
// ablkcipher_walk_next having clamped the length and checked the alignment on both sides.
int ablkcipher_next_fast(ablkcipher_walk* walk)
{
    walk->src.page = scatterwalk_page(&walk->in);
    walk->src.offset = offset_in_page(walk->in.offset);
    walk->dst.page = scatterwalk_page(&walk->out);
    walk->dst.offset = offset_in_page(walk->out.offset);
    return 0;
}

// Chooses how the next chunk is handed out and sets walk->nbytes to its size. It is entered from
// ablkcipher_walk_first and again from ablkcipher_walk_done while bytes remain.
int ablkcipher_walk_next(ablkcipher_request* req, ablkcipher_walk* walk)
{
    crypto_tfm* tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int n = walk->total;

    // A tail shorter than a block cannot be processed. With 16-byte blocks, a 20-byte request
    // yields 16 bytes and then fails here with 4 left.
    if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
        req->base.flags |= TFMF_BAD_BLOCK_LEN;
        return ablkcipher_walk_done(req, walk, -EINVAL);
    }

    // The flag belongs to one chunk; left over from an earlier block, it would send a fast chunk
    // through the slow step.
    walk->flags &= ~WALKF_SLOW;

    unsigned int bsize = min(walk->blocksize, n);
    // Cuts n to what both the input and the output offer in one piece, so a chunk never spans a
    // break in either.
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    // Falls back to a single bounced block if less than a block is contiguous or either side is
    // misaligned. With 16-byte blocks and 10 bytes left before a break, the block is bounced even
    // if both offsets are aligned.
    if (n < bsize || (walk->in.offset & alignmask) || (walk->out.offset & alignmask)) {
        void *src, *dst;
        int err = ablkcipher_next_slow(req, walk, bsize, alignmask, &src, &dst);
        // src and dst hold values only after a successful bounce, so both conditions are tested
        // before they are used.
        if (err >= 0 && (walk->flags & WALKF_SLOW)) {
            walk->src.page = virt_to_page(src);
            walk->dst.page = virt_to_page(dst);
            walk->src.offset = offset_in_page(src);
            walk->dst.offset = offset_in_page(dst);
        }
        return err;
    }

    walk->nbytes = n;
    return ablkcipher_next_fast(walk);
}

// Starts a walk whose total, in and out the caller has already set. A caller must check the return
// value before nbytes, because nbytes still holds the total if copying the IV fails.
int ablkcipher_walk_first(ablkcipher_request* req, ablkcipher_walk* walk)
{
    crypto_tfm* tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;

    // A zero-length request returns 0 with nbytes 0, before iv and iv_buffer are set, so the
    // caller must not go on to ablkcipher_walk_done.
    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;

    // Null unless the IV is copied, so that the kfree at the end of the walk does nothing in the
    // common case.
    walk->iv_buffer = nullptr;
    walk->iv = static_cast<u8*>(req->info);
    if (unlikely((unsigned long)walk->iv & alignmask)) {
        int err = ablkcipher_copy_iv(walk, tfm, alignmask);
        if (err)
            return err;
    }

    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);

    return ablkcipher_walk_next(req, walk);
}

int setkey_unaligned(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen)
{
    ablkcipher_alg* cipher = &crypto_ablkcipher_tfm(tfm)->alg->u.ablkcipher;
    return crypto_setkey_aligned(key, keylen, crypto_ablkcipher_alignmask(tfm), GFP_ATOMIC,
                                 [&](const u8* k) { return cipher->setkey(tfm, k, keylen); });
}

// Checks the length against the algorithm's limits and reports a bad one through the transform's
// flags as well as the return value. A misaligned key takes the detour through setkey_unaligned,
// so the algorithm may rely on its alignmask.
int setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen)
{
    ablkcipher_alg* cipher = &crypto_ablkcipher_tfm(tfm)->alg->u.ablkcipher;
    unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);

    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        crypto_ablkcipher_set_flags(tfm, TFMF_BAD_KEY_LEN);
        return -EINVAL;
    }
    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return cipher->setkey(tfm, key, keylen);
}

unsigned int crypto_ablkcipher_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int crypto_init_ablkcipher_ops(crypto_tfm* tfm, u32, u32)
{
    ablkcipher_alg* alg = &tfm->alg->u.ablkcipher;
    ablkcipher_tfm* crt = &tfm->ops.ablkcipher;

    if (alg->ivsize > MAX_CIPHER_IVSIZE)
        return -EINVAL;

    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    // Without an IV there is nothing to generate, so the giv operations become plain encryption
    // and decryption. With an IV they are not set here.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

int no_givdecrypt(skcipher_givcrypt_request*) { return -ENOSYS; }

int crypto_init_givcipher_ops(crypto_tfm* tfm, u32, u32)
{
    ablkcipher_alg* alg = &tfm->alg->u.ablkcipher;
    ablkcipher_tfm* crt = &tfm->ops.ablkcipher;

    if (alg->ivsize > MAX_CIPHER_IVSIZE)
        return -EINVAL;

    // A generator's own setkey is installed directly, without the length and alignment checks of
    // the wrapper above.
    crt->setkey = tfm->alg->flags & ALGF_IVGEN ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt;
    // Decryption with a generator is optional and answers -ENOSYS if absent; givencrypt has no
    // such fallback, so the algorithm must supply it.
    crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

// The parameters live in a union, so the kind bits decide which member may be read.
unsigned int skcipher_alg_ivsize(const crypto_alg* alg)
{
    return (alg->flags & CRYPTO_KIND_MASK) == CRYPTO_KIND_BLKCIPHER ? alg->u.blkcipher.ivsize
                                                                    : alg->u.ablkcipher.ivsize;
}

// Builds and registers the default IV generator of a cipher that needs
// one; -EAGAIN tells the caller to look again and find it.
int crypto_givcipher_default(crypto_alg* alg, u32 type, u32 mask)
{
    const char* geniv = (alg->flags & CRYPTO_KIND_MASK) == CRYPTO_KIND_BLKCIPHER ? alg->u.blkcipher.geniv
                                                                                  : alg->u.ablkcipher.geniv;
    // An algorithm that names no generator gets one chosen from its IV size, block size and
    // ALGF_ASYNC flag.
    if (!geniv)
        geniv = crypto_default_geniv(alg);
    return crypto_build_default_geniv(alg, geniv, (type & ~CRYPTO_KIND_MASK) | CRYPTO_KIND_GIVCIPHER,
                                      mask | CRYPTO_KIND_MASK, type, mask);
}

// Drops the caller's kind bits and ALGF_IVGEN, so a lookup always asks for the block cipher
// family. The mask below must be adjusted together with it.
inline u32 crypto_skcipher_type(u32 type)
{
    type &= ~(CRYPTO_KIND_MASK | ALGF_IVGEN);
    return type | CRYPTO_KIND_BLKCIPHER;
}

// Clearing ALGF_IVGEN makes the lookup ignore that bit, and the kind is compared only on the bits
// of CRYPTO_KIND_BLKCIPHER_MASK.
inline u32 crypto_skcipher_mask(u32 mask)
{
    mask &= ~(CRYPTO_KIND_MASK | ALGF_IVGEN);
    return mask | CRYPTO_KIND_BLKCIPHER_MASK;
}

void crypto_ablkcipher_show_kind(seq_file* m, crypto_alg* alg, const char* kind, const char* nogeniv)
{
    const ablkcipher_alg* ablkcipher = &alg->u.ablkcipher;
    seq_printf(m, "type         : %s\n", kind);
    crypto_show_async(m, alg);
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
    seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
    seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
    seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ? ablkcipher->geniv : nogeniv);
}

void crypto_ablkcipher_show(seq_file* m, crypto_alg* alg)
{
    crypto_ablkcipher_show_kind(m, alg, "ablkcipher", "<default>");
}

void crypto_givcipher_show(seq_file* m, crypto_alg* alg) { crypto_ablkcipher_show_kind(m, alg, "givcipher", "<built-in>"); }

int crypto_ablkcipher_report(sk_buff* skb, crypto_alg* alg)
{
    const ablkcipher_alg* a = &alg->u.ablkcipher;
    return crypto_report_blkcipher(skb, "ablkcipher", a->geniv ? a->geniv : "<default>", alg, a->min_keysize,
                                   a->max_keysize, a->ivsize);
}

int crypto_givcipher_report(sk_buff* skb, crypto_alg* alg)
{
    const ablkcipher_alg* a = &alg->u.ablkcipher;
    return crypto_report_blkcipher(skb, "givcipher", a->geniv ? a->geniv : "<built-in>", alg, a->min_keysize,
                                   a->max_keysize, a->ivsize);
}

}  // namespace

extern "C" {

const crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
    .report = crypto_ablkcipher_report,
};

const crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
    .report = crypto_givcipher_report,
};

// Writes the bounced blocks to the output and frees them. It has to run after the cipher has
// filled the buffers, and it leaves the list empty. The next pointer is fetched beforehand because
// kfree destroys the current entry.
void __ablkcipher_walk_complete(ablkcipher_walk* walk)
{
    for (list_head *pos = walk->buffers.next, *next = pos->next; pos != &walk->buffers;
         pos = next, next = pos->next) {
        ablkcipher_buffer* p = container_of(pos, ablkcipher_buffer, entry);
        scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
        list_del(&p->entry);
        kfree(p);
    }
}

// Ends one chunk and hands out the next. A non-negative err is the number of bytes the cipher left
// unprocessed: with nbytes 100, total 4096 and err 4, 96 bytes are consumed and 4000 remain. A
// negative err ends the walk.
int ablkcipher_walk_done(ablkcipher_request* req, ablkcipher_walk* walk, int err)
{
    crypto_tfm* tfm = req->base.tfm;
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        unsigned int n = walk->nbytes - err;

        if (likely(!(walk->flags & WALKF_SLOW))) {
            // A bounced block must be consumed whole, because its single buffer is written back as
            // a unit; a remainder there ends the walk with -EINVAL.
            n = ablkcipher_done_fast(walk, n);
        } else if (WARN_ON(err)) {
            err = -EINVAL;
            goto out;
        } else {
            n = ablkcipher_done_slow(walk, n);
        }

        nbytes = walk->total - n;
        err = 0;
    }

    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);

out:
    walk->total = nbytes;
    walk->nbytes = nbytes;

    // While bytes remain, the result is that of the next step, which may itself fail and come back
    // here with a negative err.
    if (nbytes) {
        crypto_yield(req->base.flags);
        return ablkcipher_walk_next(req, walk);
    }

    // Reached once the walk is over, after success or error, so the caller's IV is updated and the
    // copy freed in both cases.
    if (walk->iv != req->info)
        memcpy(req->info, walk->iv, tfm->ops.ablkcipher.ivsize);
    kfree(walk->iv_buffer);
    return err;
}

int ablkcipher_walk_phys(ablkcipher_request* req, ablkcipher_walk* walk)
{
    walk->blocksize = crypto_tfm_alg_blocksize(req->base.tfm);
    return ablkcipher_walk_first(req, walk);
}

int skcipher_null_givencrypt(skcipher_givcrypt_request* req) { return crypto_ablkcipher_encrypt(&req->creq); }

int skcipher_null_givdecrypt(skcipher_givcrypt_request* req) { return crypto_ablkcipher_decrypt(&req->creq); }

// Picks a generator by IV and block size. An 8-byte IV with a 16-byte block gives "chainiv"; if
// both are 16, an asynchronous cipher gets "eseqiv" and a synchronous one whatever
// skcipher_default_geniv points to at that moment.
const char* crypto_default_geniv(const crypto_alg* alg)
{
    if (skcipher_alg_ivsize(alg) != alg->blocksize)
        return "chainiv";
    return alg->flags & ALGF_ASYNC ? "eseqiv" : skcipher_default_geniv;
}

static bool skcipher_has_geniv(const crypto_alg* alg)
{
    return (alg->flags & CRYPTO_KIND_MASK) == CRYPTO_KIND_GIVCIPHER;
}

static const crypto_geniv_kind skcipher_geniv_kind = {
    .has_geniv = skcipher_has_geniv,
    .ivsize = skcipher_alg_ivsize,
    .build_default = crypto_givcipher_default,
};

crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask)
{
    return crypto_lookup_geniv_kind(name, type, mask, &skcipher_geniv_kind);
}

// spawn->base.inst must be set before the call. The lookup's reference to the algorithm is dropped
// whether or not the spawn could be set up.
int crypto_grab_skcipher(crypto_skcipher_spawn* spawn, const char* name, u32 type, u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);

    crypto_alg* alg = crypto_lookup_skcipher(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}

// Failure comes back as an error pointer, never as null, so callers must test it with IS_ERR.
crypto_ablkcipher* crypto_alloc_ablkcipher(const char* alg_name, u32 type, u32 mask)
{
    crypto_tfm* tfm = crypto_alloc_tfm_with(alg_name, crypto_skcipher_type(type), crypto_skcipher_mask(mask),
                                            crypto_lookup_skcipher);
    return IS_ERR(tfm) ? ERR_CAST(tfm) : __crypto_ablkcipher_cast(tfm);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_ablkcipher_type);
EXPORT_SYMBOL_GPL(crypto_givcipher_type);
EXPORT_SYMBOL_GPL(__ablkcipher_walk_complete);
EXPORT_SYMBOL_GPL(ablkcipher_walk_done);
EXPORT_SYMBOL_GPL(ablkcipher_walk_phys);
EXPORT_SYMBOL_GPL(crypto_default_geniv);
EXPORT_SYMBOL_GPL(crypto_lookup_skcipher);
EXPORT_SYMBOL_GPL(crypto_grab_skcipher);
EXPORT_SYMBOL_GPL(crypto_alloc_ablkcipher);
