// Synchronous block ciphers over scatter lists: the walk that cuts a
// request into pieces an algorithm processes in place (bouncing misaligned
// data and blocks that straddle pages), and the kind itself with its use
// through the asynchronous interface.
#include "internal.h"
#include <drelm/export.h>
#include <crypto/skcipher.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/seq_file.h>
#include <drelm/gfp.h>
#include <drelm/hardirq.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// An algorithm starts a walk, processes walk->nbytes bytes at the addresses given, and calls
// blkcipher_walk_done with the count it left over, repeating while walk->nbytes is above zero.
// blkcipher_walk_next chooses between a direct piece, a copied piece and a single gathered block,
// and blkcipher_walk_done writes the result back to match. The walk owns up to two allocations,
// page and buffer, released when nothing remains. The other half fills a transform's synchronous
// or asynchronous function table and builds IV-generator instances around an inner cipher.
constexpr unsigned int MAX_CIPHER_IVSIZE = PAGE_SIZE / 8;

unsigned int walk_alignmask(blkcipher_desc* desc) { return crypto_blkcipher_alignmask(desc->tfm); }

// The place of a bounce spot of len bytes starting at start: moved to the
// start of the page holding its last byte when it would straddle a page.
inline u8* blkcipher_get_spot(u8* start, unsigned int len)
{
    // With 4096-byte pages, 16 bytes at offset 4090 would end at 4105, so the spot moves to 4096;
    // at offset 4000 they end at 4015 and start is kept. The move is at most len - 1 bytes, which
    // the buffer sizes below allow for.
    u8* end_page = (u8*)(((unsigned long)(start + len - 1)) & PAGE_MASK);
    return start > end_page ? start : end_page;
}

inline bool scatterwalk_aligned(scatter_walk* walk, unsigned int alignmask)
{
    return !(walk->offset & alignmask);
}

// An entry may span several pages, so the whole pages contained in offset are added to its first
// page.
inline page* scatterwalk_page(scatter_walk* walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

unsigned int blkcipher_done_slow(blkcipher_walk* walk, unsigned int bsize, unsigned int alignmask)
{
    // Must repeat the steps by which blkcipher_next_slow placed dst, or the wrong bytes would be
    // written out.
    u8* addr = (u8*)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    addr = blkcipher_get_spot(addr, bsize);
    // This also moves out past the block; in was already moved when the block was gathered.
    scatterwalk_copychunks(addr, &walk->out, bsize, 1);
    return bsize;
}

unsigned int blkcipher_done_fast(blkcipher_walk* walk, unsigned int n)
{
    // A copied piece was processed in the bounce page and still has to reach the destination. A
    // direct piece is already in place, so just the offsets move.
    if (walk->flags & WALKF_COPY) {
        u8* dst = static_cast<u8*>(scatterwalk_map(&walk->out));
        memcpy(dst, walk->page, n);
    }
    walk->in.offset += n;
    walk->out.offset += n;
    return n;
}

// One block gathered into a small buffer, for a block that straddles a
// page or entry boundary.
int blkcipher_next_slow(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int bsize, unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);

    // A buffer may exist already, from an earlier gathered block or from blkcipher_copy_iv, which
    // keeps room for two blocks ahead of the IV. Failing that, the bounce page is borrowed if
    // there is one.
    if (!walk->buffer)
        walk->buffer = static_cast<u8*>(walk->page);
    if (!walk->buffer) {
        // Room for two aligned blocks plus the worst shifts for alignment and page ends. With
        // bsize 16, alignmask 15 and a context alignment of 8 this is 48 - 16 + 8 = 40: up to 8
        // bytes of padding and two blocks of 16. With alignmask 0 it is 47: a shift of up to 15
        // and the same two blocks.
        unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
        walk->buffer = static_cast<u8*>(kmalloc(n, GFP_ATOMIC));
        if (!walk->buffer)
            return blkcipher_walk_done(desc, walk, -ENOMEM);
    }

    walk->dst.virt.addr = (u8*)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    walk->dst.virt.addr = blkcipher_get_spot(walk->dst.virt.addr, bsize);
    // The input block lies behind the output block, so writing the output does not disturb the
    // input.
    walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);

    scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);

    walk->nbytes = bsize;
    walk->flags |= WALKF_SLOW;
    return 0;
}

// A misaligned piece, copied into the bounce page and processed there.
int blkcipher_next_copy(blkcipher_walk* walk)
{
    u8* tmp = static_cast<u8*>(walk->page);
    memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
    // Source and destination are the same address here, so the algorithm must be able to work in
    // place.
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
    return 0;
}

int blkcipher_next_fast(blkcipher_walk* walk)
{
    page* src_page = scatterwalk_page(&walk->in);
    page* dst_page = scatterwalk_page(&walk->out);
    unsigned long src_off = offset_in_page(walk->in.offset);
    unsigned long dst_off = offset_in_page(walk->out.offset);

    // Physical users get pages and offsets, so no virtual address is worked out for them.
    if (walk->flags & WALKF_PHYS) {
        walk->src.phys.page = src_page;
        walk->src.phys.offset = src_off;
        walk->dst.phys.page = dst_page;
        walk->dst.phys.offset = dst_off;
        return 0;
    }

    walk->src.virt.page = static_cast<u8*>(page_address(src_page));
    walk->dst.virt.page = static_cast<u8*>(page_address(dst_page));
    walk->src.virt.addr = walk->src.virt.page + src_off;
    walk->dst.virt.addr = walk->src.virt.addr;
    // WALKF_DIFF marks a piece whose source and destination are different memory; otherwise dst
    // keeps the address of src.
    if (src_page != dst_page || src_off != dst_off) {
        walk->flags |= WALKF_DIFF;
        walk->dst.virt.addr = walk->dst.virt.page + dst_off;
    }
    return 0;
}

// Addresses handed out by a slow or copy piece become pages and offsets.
void blkcipher_set_phys(blkcipher_walk* walk)
{
    // Both addresses are read before any phys field is written, in case the two views share
    // storage.
    u8* src = walk->src.virt.addr;
    u8* dst = walk->dst.virt.addr;
    walk->src.phys.page = virt_to_page(src);
    walk->src.phys.offset = offset_in_page(src);
    walk->dst.phys.page = virt_to_page(dst);
    walk->dst.phys.offset = offset_in_page(dst);
}

int blkcipher_walk_next(blkcipher_desc* desc, blkcipher_walk* walk)
{
    crypto_blkcipher* tfm = desc->tfm;
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);
    unsigned int n = walk->total;
    int err;

    // A request that is not a multiple of the block size fails here after its full blocks are
    // done: of 20 bytes with a block of 16, the algorithm leaves 4, and the next step finds 4 <
    // 16.
    if (unlikely(n < crypto_blkcipher_blocksize(tfm))) {
        desc->flags |= TFMF_BAD_BLOCK_LEN;
        return blkcipher_walk_done(desc, walk, -EINVAL);
    }

    // These flags describe a single piece and are worked out anew for each; WALKF_PHYS holds for
    // the whole walk and stays.
    walk->flags &= ~(WALKF_SLOW | WALKF_COPY | WALKF_DIFF);
    // One misaligned side is enough to copy. The page is kept for later pieces and freed when the
    // walk ends.
    if (!scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
        walk->flags |= WALKF_COPY;
        if (!walk->page) {
            walk->page = (void*)__get_free_page(GFP_ATOMIC);
            // Without a bounce page nothing can be processed; say so
            // instead of handing out an empty piece.
            if (!walk->page)
                return blkcipher_walk_done(desc, walk, -ENOMEM);
        }
    }

    // The walk's unit can be larger than the cipher's block, as set through
    // blkcipher_walk_virt_block, so the tail may be shorter than a unit: with a unit of 64 and 16
    // bytes left, bsize is 16.
    unsigned int bsize = min(walk->blocksize, n);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    // After both clamps n is the run available on both sides without a break. If 10 bytes remain
    // before a boundary and bsize is 16, one block is gathered in the buffer; if 40 remain, the
    // piece is 40 bytes and a 16-byte cipher hands the last 8 back as unprocessed.
    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(desc, walk, bsize, alignmask);
        // On failure blkcipher_next_slow has already ended the walk through blkcipher_walk_done,
        // so there are no addresses to convert.
        if (!err && (walk->flags & WALKF_PHYS))
            blkcipher_set_phys(walk);
        return err;
    }

    walk->nbytes = n;
    if (walk->flags & WALKF_COPY) {
        err = blkcipher_next_copy(walk);
        if (walk->flags & WALKF_PHYS)
            blkcipher_set_phys(walk);
        return err;
    }

    return blkcipher_next_fast(walk);
}

// Works with an aligned copy of a misaligned IV, copied back at the end.
int blkcipher_copy_iv(blkcipher_walk* walk, crypto_blkcipher* tfm, unsigned int alignmask)
{
    unsigned int bs = walk->blocksize;
    unsigned int ivsize = crypto_blkcipher_ivsize(tfm);
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    // Two block spots and the IV, plus the worst shift. With a block and IV of 16, alignmask 15
    // and a context alignment of 8, this gives 32 + 16 + 16 - 16 = 48, and the next line adds 8
    // for padding.
    unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);

    size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    walk->buffer = static_cast<u8*>(kmalloc(size, GFP_ATOMIC));
    if (!walk->buffer)
        return -ENOMEM;

    u8* iv = (u8*)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    // The two block spots come first so that blkcipher_next_slow can reuse this buffer without
    // overwriting the IV behind them.
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, ivsize);

    // memcpy returns its destination, so walk->iv now differs from desc->info, which is how
    // blkcipher_walk_done knows to copy the IV back.
    walk->iv = static_cast<u8*>(memcpy(iv, walk->iv, ivsize));
    return 0;
}

int blkcipher_walk_first(blkcipher_desc* desc, blkcipher_walk* walk)
{
    crypto_blkcipher* tfm = desc->tfm;
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);

    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;

    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;

    walk->buffer = nullptr;
    walk->iv = static_cast<u8*>(desc->info);
    if (unlikely((unsigned long)walk->iv & alignmask)) {
        int err = blkcipher_copy_iv(walk, tfm, alignmask);
        if (err)
            return err;
    }

    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    // blkcipher_walk_next takes a non-null page for a bounce page it already has, so this must be
    // cleared before the first step.
    walk->page = nullptr;

    return blkcipher_walk_next(desc, walk);
}

int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    blkcipher_alg* cipher = &tfm->alg->u.blkcipher;
    // setkey has already checked the length. The callback passes on the pointer it is given, not
    // the misaligned key.
    return crypto_setkey_aligned(key, keylen, crypto_tfm_alg_alignmask(tfm), GFP_ATOMIC,
                                 [&](const u8* k) { return cipher->setkey(tfm, k, keylen); });
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen)
{
    blkcipher_alg* cipher = &tfm->alg->u.blkcipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    // Checked before the alignment test, so both routes below get a length in range. For arc4,
    // with limits 1 and 256, keys of 0 or 257 bytes stop here.
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        tfm->flags |= TFMF_BAD_KEY_LEN;
        return -EINVAL;
    }
    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return cipher->setkey(tfm, key, keylen);
}

int async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen)
{
    return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

int async_encrypt(ablkcipher_request* req)
{
    crypto_tfm* tfm = req->base.tfm;
    blkcipher_alg* alg = &tfm->alg->u.blkcipher;
    // The descriptor can live on the stack because the cipher is done when encrypt returns; its
    // result goes straight back to the caller.
    blkcipher_desc desc = {__crypto_blkcipher_cast(tfm), req->info, req->base.flags};

    return alg->encrypt(&desc, req->dst, req->src, req->nbytes);
}

int async_decrypt(ablkcipher_request* req)
{
    crypto_tfm* tfm = req->base.tfm;
    blkcipher_alg* alg = &tfm->alg->u.blkcipher;
    blkcipher_desc desc = {__crypto_blkcipher_cast(tfm), req->info, req->base.flags};

    return alg->decrypt(&desc, req->dst, req->src, req->nbytes);
}

unsigned int crypto_blkcipher_ctxsize(crypto_alg* alg, u32, u32 mask)
{
    blkcipher_alg* cipher = &alg->u.blkcipher;
    unsigned int len = alg->ctxsize;

    // Synchronous users get room for the transform's own IV.
    if ((mask & CRYPTO_KIND_MASK) == CRYPTO_KIND_MASK && cipher->ivsize) {
        // A context of 20 bytes with alignmask 15 and an IV of 16 takes 32 + 16 = 48 bytes. This
        // layout must agree with where crypto_init_blkcipher_ops_sync places the IV.
        len = ALIGN(len, (unsigned long)alg->alignmask + 1);
        len += cipher->ivsize;
    }
    return len;
}

int crypto_init_blkcipher_ops_async(crypto_tfm* tfm)
{
    ablkcipher_tfm* crt = &tfm->ops.ablkcipher;
    blkcipher_alg* alg = &tfm->alg->u.blkcipher;

    crt->setkey = async_setkey;
    crt->encrypt = async_encrypt;
    crt->decrypt = async_decrypt;
    // Without an IV there is nothing to generate, so the null versions serve for the IV-generating
    // calls.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    // Requests go to this transform itself, whereas skcipher_geniv_init points base at a child.
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

int crypto_init_blkcipher_ops_sync(crypto_tfm* tfm)
{
    blkcipher_tfm* crt = &tfm->ops.blkcipher;
    blkcipher_alg* alg = &tfm->alg->u.blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;

    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;

    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    // The context address is rounded up before the rounded context size is added, so the IV behind
    // it is aligned too.
    addr = ALIGN(addr, align);
    addr += ALIGN(tfm->alg->ctxsize, align);
    crt->iv = (void*)addr;
    return 0;
}

int crypto_init_blkcipher_ops(crypto_tfm* tfm, u32, u32 mask)
{
    blkcipher_alg* alg = &tfm->alg->u.blkcipher;

    // With 4096-byte pages the limit is 512 bytes, tested before either function table is filled.
    if (alg->ivsize > MAX_CIPHER_IVSIZE)
        return -EINVAL;

    // All kind bits set in mask means the caller insisted on exactly this kind and gets the
    // synchronous table; a looser mask gets the asynchronous one. crypto_blkcipher_ctxsize makes
    // the same test, and if the two differed, iv could point past the context.
    if ((mask & CRYPTO_KIND_MASK) == CRYPTO_KIND_MASK)
        return crypto_init_blkcipher_ops_sync(tfm);
    return crypto_init_blkcipher_ops_async(tfm);
}

void crypto_blkcipher_show(seq_file* m, crypto_alg* alg)
{
    const blkcipher_alg* blkcipher = &alg->u.blkcipher;
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "min keysize  : %u\n", blkcipher->min_keysize);
    seq_printf(m, "max keysize  : %u\n", blkcipher->max_keysize);
    seq_printf(m, "ivsize       : %u\n", blkcipher->ivsize);
    // A null geniv means the cipher names no generator of its own; skcipher_geniv_alloc then asks
    // crypto_default_geniv.
    seq_printf(m, "geniv        : %s\n", blkcipher->geniv ? blkcipher->geniv : "<default>");
}

int crypto_blkcipher_report(sk_buff* skb, crypto_alg* alg)
{
    const blkcipher_alg* b = &alg->u.blkcipher;
    return crypto_report_blkcipher(skb, "blkcipher", b->geniv ? b->geniv : "<default>", alg, b->min_keysize,
                                   b->max_keysize, b->ivsize);
}

}  // namespace

extern "C" {

const crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
    .report = crypto_blkcipher_report,
};

int blkcipher_walk_done(blkcipher_desc* desc, blkcipher_walk* walk, int err)
{
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        // A non-negative err is the number of bytes left unprocessed: a piece of 40 with err 8
        // gives n = 32.
        unsigned int n = walk->nbytes - err;

        if (likely(!(walk->flags & WALKF_SLOW))) {
            n = blkcipher_done_fast(walk, n);
        } else if (WARN_ON(err)) {
            // A block assembled in the buffer is processed whole or not at all.
            err = -EINVAL;
            // nbytes is still 0, so the walk ends with this error and goes straight to the
            // cleanup.
            goto out;
        } else {
            n = blkcipher_done_slow(walk, n, walk_alignmask(desc));
        }

        // A total of 100 with 32 done leaves 68 for the next step. On a negative err nbytes stays
        // 0, which ends the walk.
        nbytes = walk->total - n;
        err = 0;
    }

    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);

out:
    walk->total = nbytes;
    walk->nbytes = nbytes;

    if (nbytes) {
        crypto_yield(desc->flags);
        // The two functions call each other, but an error from there comes back with a negative
        // err and so nbytes 0, which stops the recursion.
        return blkcipher_walk_next(desc, walk);
    }

    // Has to come before the kfree below, because an aligned IV copy lives in walk->buffer.
    if (walk->iv != desc->info)
        memcpy(desc->info, walk->iv, crypto_blkcipher_ivsize(desc->tfm));
    // When the bounce page was borrowed as the buffer, the two are equal and free_page alone
    // releases it. A null buffer is harmless to kfree.
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page((unsigned long)walk->page);
    return err;
}

int blkcipher_walk_virt(blkcipher_desc* desc, blkcipher_walk* walk)
{
    walk->flags &= ~WALKF_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(desc->tfm);
    return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_phys(blkcipher_desc* desc, blkcipher_walk* walk)
{
    walk->flags |= WALKF_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(desc->tfm);
    return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_virt_block(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int blocksize)
{
    walk->flags &= ~WALKF_PHYS;
    // This unit sets the size of gathered blocks and of the IV buffer's block spots, while
    // blkcipher_walk_next still checks the remaining length against the cipher's own block size.
    walk->blocksize = blocksize;
    return blkcipher_walk_first(desc, walk);
}

}  // extern "C"

// The generic half of IV-generator instances: a givcipher over an inner
// block cipher, whose transforms encrypt through a child transform.
namespace {

int crypto_grab_nivcipher(crypto_skcipher_spawn* spawn, const char* name, u32 type, u32 mask)
{
    // The caller's kind bits give way to those of a block cipher. ALGF_IVGEN ends up clear in type
    // and set in mask, so the lookup matches just algorithms without that bit.
    type &= ~(CRYPTO_KIND_MASK | ALGF_IVGEN);
    type |= CRYPTO_KIND_BLKCIPHER;
    mask &= ~(CRYPTO_KIND_MASK | ALGF_IVGEN);
    // The inner cipher must not itself be an IV generator.
    mask |= CRYPTO_KIND_BLKCIPHER_MASK | ALGF_IVGEN;

    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    // The lookup's reference is given back whether or not the spawn could be set up.
    crypto_mod_put(alg);
    return err;
}

}  // namespace

extern "C" {

crypto_instance* skcipher_geniv_alloc(crypto_template* tmpl, crypto_attr** tb, u32 type, u32 mask)
{
    // Brings the fields of both cipher kinds into one shape, so the instance is filled in the same
    // way for either.
    struct {
        int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
        int (*encrypt)(ablkcipher_request* req);
        int (*decrypt)(ablkcipher_request* req);
        unsigned int min_keysize;
        unsigned int max_keysize;
        unsigned int ivsize;
        const char* geniv;
    } balg;
    crypto_instance* inst;
    crypto_skcipher_spawn* spawn;
    crypto_alg* alg;
    int err;

    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_CAST(algt);
    // The XOR leaves the bits in which the request differs from an IV-generating givcipher, and
    // the mask keeps those the requester cares about; a single remaining bit refuses the request.
    if ((algt->type ^ (CRYPTO_KIND_GIVCIPHER | ALGF_IVGEN)) & algt->mask)
        return ERR_PTR(-EINVAL);

    const char* name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return ERR_CAST(name);

    // The spawn sits in the same allocation, behind the instance, so one kfree releases both.
    inst = static_cast<crypto_instance*>(kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL));
    if (!inst)
        return ERR_PTR(-ENOMEM);

    spawn = static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst));

    // Asynchronous ciphers are left out when the caller demands sync ones.
    mask |= crypto_requires_sync(algt->type, algt->mask);

    // Must come before the grab, which reads the owning instance from spawn->base.inst.
    crypto_set_skcipher_spawn(spawn, inst);
    err = crypto_grab_nivcipher(spawn, name, type, mask);
    if (err)
        goto err_free_inst;

    alg = crypto_skcipher_spawn_alg(spawn);

    if ((alg->flags & CRYPTO_KIND_MASK) == CRYPTO_KIND_BLKCIPHER) {
        balg.ivsize = alg->u.blkcipher.ivsize;
        balg.min_keysize = alg->u.blkcipher.min_keysize;
        balg.max_keysize = alg->u.blkcipher.max_keysize;
        // A synchronous cipher takes descriptors, not requests, so the wrappers above that build a
        // descriptor stand in for its functions.
        balg.setkey = async_setkey;
        balg.encrypt = async_encrypt;
        balg.decrypt = async_decrypt;
        balg.geniv = alg->u.blkcipher.geniv;
    } else {
        balg.ivsize = alg->u.ablkcipher.ivsize;
        balg.min_keysize = alg->u.ablkcipher.min_keysize;
        balg.max_keysize = alg->u.ablkcipher.max_keysize;
        balg.setkey = alg->u.ablkcipher.setkey;
        balg.encrypt = alg->u.ablkcipher.encrypt;
        balg.decrypt = alg->u.ablkcipher.decrypt;
        balg.geniv = alg->u.ablkcipher.geniv;
    }

    err = -EINVAL;
    // A cipher without an IV gives a generator nothing to do.
    if (!balg.ivsize)
        goto err_drop_alg;

    if (algt->mask & ALGF_IVGEN) {
        // The default generator takes the cipher's own names.
        if (!balg.geniv)
            balg.geniv = crypto_default_geniv(alg);
        // The cipher's preferred generator must be this very template. -EAGAIN, unlike the -EINVAL
        // above, is a result on which cryptomgr_probe tries again.
        err = -EAGAIN;
        if (strcmp(tmpl->name, balg.geniv))
            goto err_drop_alg;

        memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
        memcpy(inst->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    } else {
        err = crypto_inst_setname(inst, tmpl->name, alg);
        if (err)
            goto err_drop_alg;
    }

    inst->alg.flags = CRYPTO_KIND_GIVCIPHER | ALGF_IVGEN;
    // The instance is asynchronous exactly when its inner cipher is, so lookups that filter on
    // this bit judge it correctly.
    inst->alg.flags |= alg->flags & ALGF_ASYNC;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.alignmask = alg->alignmask;
    inst->alg.type = &crypto_givcipher_type;

    inst->alg.u.ablkcipher.ivsize = balg.ivsize;
    inst->alg.u.ablkcipher.min_keysize = balg.min_keysize;
    inst->alg.u.ablkcipher.max_keysize = balg.max_keysize;
    inst->alg.u.ablkcipher.geniv = balg.geniv;
    inst->alg.u.ablkcipher.setkey = balg.setkey;
    inst->alg.u.ablkcipher.encrypt = balg.encrypt;
    inst->alg.u.ablkcipher.decrypt = balg.decrypt;
    return inst;

// Undone in reverse order: the spawn lies inside the instance and has to be dropped while that
// memory still exists.
err_drop_alg:
    crypto_drop_skcipher(spawn);
err_free_inst:
    kfree(inst);
    return ERR_PTR(err);
}

void skcipher_geniv_free(crypto_instance* inst)
{
    crypto_drop_skcipher(static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

int skcipher_geniv_init(crypto_tfm* tfm)
{
    crypto_instance* inst = container_of(tfm->alg, crypto_instance, alg);
    crypto_ablkcipher* cipher =
        crypto_spawn_skcipher(static_cast<crypto_skcipher_spawn*>(crypto_instance_ctx(inst)));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    tfm->ops.ablkcipher.base = cipher;
    // Added to the size already there, so the generator's own share is kept and a request has room
    // for the child's as well.
    tfm->ops.ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
    return 0;
}

// Releases the child that skcipher_geniv_init created.
void skcipher_geniv_exit(crypto_tfm* tfm) { crypto_free_ablkcipher(tfm->ops.ablkcipher.base); }

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_blkcipher_type);
EXPORT_SYMBOL_GPL(blkcipher_walk_done);
EXPORT_SYMBOL_GPL(blkcipher_walk_virt);
EXPORT_SYMBOL_GPL(blkcipher_walk_phys);
EXPORT_SYMBOL_GPL(blkcipher_walk_virt_block);
EXPORT_SYMBOL_GPL(skcipher_geniv_alloc);
EXPORT_SYMBOL_GPL(skcipher_geniv_free);
EXPORT_SYMBOL_GPL(skcipher_geniv_init);
EXPORT_SYMBOL_GPL(skcipher_geniv_exit);
