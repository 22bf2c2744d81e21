// Concatenation: one virtual flash device whose address space is its
// subdevices laid end to end; every ranged operation is split at the
// subdevice boundaries and passed on through the validating operations.
#include <drelm/mtd/concat.h>
#include <drelm/mtd/mtd.h>

#include <drelm/backing-dev.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/wait.h>

namespace {

// Several flash devices are presented as one here. mtd_concat_create checks that the subdevices
// agree, sums their sizes and returns an mtd_info with the concat operations in its slots; it
// leaves registration to the caller. An operation receives that embedded mtd_info, steps back with
// CONCAT to the record around it, subtracts subdevice sizes until the offset falls inside one, and
// works there through the mtd_ wrappers, going on at offset 0 of the next. The subdevice table is
// filled at creation and only read afterwards. mtd_concat_destroy frees the record and leaves the
// subdevices alone.
struct mtd_concat {
    mtd_info mtd;
    int num_subdev;
    mtd_info** subdev;
};

// Valid only for an mtd_info that is the mtd field of an mtd_concat; for another device the
// pointer arithmetic would give a meaningless record.
mtd_concat* CONCAT(mtd_info* mtd) { return container_of(mtd, mtd_concat, mtd); }

// Walks the subdevices for one ranged request: yields each piece as
// (subdevice, offset in it, length) until the request is used up.
// Returns -EINVAL when the request runs past the last subdevice.
template <typename Piece>
int concat_split(mtd_concat* concat, u64 ofs, u64 len, Piece piece)
{
    // With two subdevices of 0x1000 bytes, ofs 0xe00 and len 0x400, the first piece is offset
    // 0xe00, size 0x200. Then len drops to 0x200 and ofs to 0, so the second piece is offset 0,
    // size 0x200.
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        // An offset equal to the size is the first byte of the next subdevice, hence >= and not >.
        if (ofs >= subdev->size) {
            ofs -= subdev->size;
            continue;
        }
        u64 size = len;
        if (ofs + len > subdev->size)
            size = subdev->size - ofs;
        // The first nonzero result ends the walk and becomes the result. Pieces handled before it
        // are not undone.
        int err = piece(subdev, ofs, size);
        if (err)
            return err;
        len -= size;
        // Tested after the piece, so a zero length inside the device still calls piece once, with
        // size 0.
        if (len == 0)
            return 0;
        ofs = 0;
    }
    return -EINVAL;
}

// Reads piece by piece into one buffer. ECC results are remembered in ret while the walk goes on;
// other errors stop it at once.
int concat_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_concat* concat = CONCAT(mtd);
    int ret = 0;
    int err = concat_split(concat, from, len, [&](mtd_info* subdev, u64 ofs, u64 size) {
        size_t retsize;
        // mtd_read has already held the flips against the subdevice's own threshold, so a bitflip
        // arrives here as a negative code. The concatenated device's mtd_read hands negative codes
        // through unchanged.
        int e = mtd_read(subdev, ofs, size, &retsize, buf);
        if (e) {
            if (mtd_is_eccerr(e)) {
                mtd->ecc_stats.failed++;
                // An uncorrectable piece replaces a remembered bitflip, and the lambda still
                // returns 0 so that the remaining pieces are read.
                ret = e;
            } else if (mtd_is_bitflip(e)) {
                mtd->ecc_stats.corrected++;
                // Uncorrectable data outrank corrected bitflips.
                if (!ret)
                    ret = e;
            } else {
                return e;
            }
        }
        *retlen += retsize;
        // Advances by the length asked for, not by retsize, so that the next piece lands at its
        // own place in the buffer even after a short read.
        buf += size;
        return 0;
    });
    // An error that stopped the walk takes precedence over a remembered ECC result.
    return err ? err : ret;
}

// Each piece adds its written length before its error is looked at, so *retlen also counts what a
// failing piece managed to write. retsize is defined even then, because mtd_write clears it first.
int concat_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    return concat_split(CONCAT(mtd), to, len, [&](mtd_info* subdev, u64 ofs, u64 size) {
        size_t retsize;
        int e = mtd_write(subdev, ofs, size, &retsize, buf);
        *retlen += retsize;
        buf += size;
        return e;
    });
}

// Spreads a gathered write over the subdevices. concat_split does not fit here, since a boundary
// may fall in the middle of a vector, so the walk is done by hand on a private copy of the
// vectors.
int concat_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    mtd_concat* concat = CONCAT(mtd);
    u64 total_len = 0;
    for (unsigned long i = 0; i < count; i++)
        total_len += vecs[i].iov_len;

    // Start and total length must be whole write units, though a single vector need not be. The
    // helper is used because a plain 64-bit remainder is not available on every 32-bit platform.
    if (mtd->writesize > 1) {
        u32 rem;
        div_u64_rem(to, mtd->writesize, &rem);
        if (rem)
            return -EINVAL;
        div_u64_rem(total_len, mtd->writesize, &rem);
        if (rem)
            return -EINVAL;
    }

    // A copy: the vector at a subdevice boundary is cut and advanced.
    kvec* vecs_copy = static_cast<kvec*>(kmemdup(vecs, sizeof(kvec) * count, GFP_KERNEL));
    if (!vecs_copy)
        return -ENOMEM;

    // entry_low is the first vector with bytes still to be written; it carries over from one
    // subdevice to the next.
    unsigned long entry_low = 0;
    int err = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (to >= subdev->size) {
            to -= subdev->size;
            continue;
        }
        // size is counted down to the part of the last vector used, while wsize keeps the full
        // amount for this subdevice.
        u64 size = min_t(u64, total_len, subdev->size - to);
        u64 wsize = size;
        unsigned long entry_high;
        // Finds the vector in which this subdevice's share ends. With vectors of 3072 and 1024
        // bytes and 2048 bytes of room, entry_high stays 0 and size 2048. The next subdevice takes
        // the remaining 1024 of vector 0 and all of vector 1.
        for (entry_high = entry_low; entry_high < count; entry_high++) {
            if (size <= vecs_copy[entry_high].iov_len)
                break;
            size -= vecs_copy[entry_high].iov_len;
        }
        // The last vector is shortened for this one call, and its old length is kept so the rest
        // can be worked out afterwards.
        size_t old_iov_len = vecs_copy[entry_high].iov_len;
        vecs_copy[entry_high].iov_len = size;

        size_t retsize;
        err = mtd_writev(subdev, &vecs_copy[entry_low], entry_high - entry_low + 1, to, &retsize);

        // The vector now describes just its unwritten tail. In the example above, 3072 - 2048
        // leaves 1024 bytes, starting 2048 further on. A fully used vector is left with length 0
        // and the next search steps over it.
        vecs_copy[entry_high].iov_len = old_iov_len - size;
        vecs_copy[entry_high].iov_base = static_cast<char*>(vecs_copy[entry_high].iov_base) + size;
        entry_low = entry_high;

        if (err)
            break;
        *retlen += retsize;
        total_len -= wsize;
        if (total_len == 0)
            break;
        to = 0;
    }
    kfree(vecs_copy);
    return err;
}

// Reads data, OOB bytes or both across subdevices. ECC results are handled as in concat_read:
// counted on the concatenated device and returned at the end.
int concat_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    mtd_concat* concat = CONCAT(mtd);
    // The pieces change lengths and buffer pointers in this copy. In the caller's ops only the two
    // result counters are changed, so ops->len and ops->ooblen still hold the full request.
    mtd_oob_ops devops = *ops;
    int ret = 0;
    ops->retlen = ops->oobretlen = 0;

    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (from >= subdev->size) {
            from -= subdev->size;
            continue;
        }
        // Just the data length is cut at the boundary; ooblen goes down whole, and oobretlen tells
        // how much of it was served.
        if (from + devops.len > subdev->size)
            devops.len = subdev->size - from;

        int err = mtd_read_oob(subdev, from, &devops);
        ops->retlen += devops.retlen;
        ops->oobretlen += devops.oobretlen;
        if (err) {
            if (mtd_is_bitflip(err)) {
                mtd->ecc_stats.corrected++;
                if (!ret)
                    ret = err;
            } else if (mtd_is_eccerr(err)) {
                mtd->ecc_stats.failed++;
                ret = err;
            } else {
                return err;
            }
        }
        // The remainder comes from the caller's totals because devops.len may have been cut: of
        // 4096 bytes asked for with 2048 done, 2048 are left. When both buffers are given, using
        // up either one ends the request.
        if (devops.datbuf) {
            devops.len = ops->len - ops->retlen;
            if (!devops.len)
                return ret;
            devops.datbuf += devops.retlen;
        }
        if (devops.oobbuf) {
            devops.ooblen = ops->ooblen - ops->oobretlen;
            if (!devops.ooblen)
                return ret;
            devops.oobbuf += devops.oobretlen;
        }
        from = 0;
    }
    return -EINVAL;
}

// The same walk as concat_read_oob, but the first error ends it, with the counters already
// including the failing piece.
int concat_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    mtd_concat* concat = CONCAT(mtd);
    mtd_oob_ops devops = *ops;

    // The concatenated device counts as writeable if one subdevice is, so this test does not cover
    // each of them. A read-only subdevice is refused by mtd_write_oob when the walk reaches it.
    if (!(mtd->flags & MTD_FLAG_WRITEABLE))
        return -EROFS;
    ops->retlen = ops->oobretlen = 0;

    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (to >= subdev->size) {
            to -= subdev->size;
            continue;
        }
        if (to + devops.len > subdev->size)
            devops.len = subdev->size - to;

        int err = mtd_write_oob(subdev, to, &devops);
        ops->retlen += devops.retlen;
        ops->oobretlen += devops.oobretlen;
        if (err)
            return err;
        if (devops.datbuf) {
            devops.len = ops->len - ops->retlen;
            if (!devops.len)
                return 0;
            devops.datbuf += devops.retlen;
        }
        if (devops.oobbuf) {
            devops.ooblen = ops->ooblen - ops->oobretlen;
            if (!devops.ooblen)
                return 0;
            devops.oobbuf += devops.oobretlen;
        }
        to = 0;
    }
    return -EINVAL;
}

// Called when a piece's erase is finished; priv carries the address of the wait queue in
// concat_dev_erase.
void concat_erase_callback(erase_info* instr)
{
    wake_up(reinterpret_cast<wait_queue_head*>(instr->priv));
}

// Erases one piece and waits for its completion.
int concat_dev_erase(mtd_info* mtd, erase_info* erase)
{
    // The queue lives on this stack frame, and the erase record points to it through priv while
    // the piece is in progress.
    wait_queue_head waitq;
    init_waitqueue_head(&waitq);
    erase->mtd = mtd;
    erase->callback = concat_erase_callback;
    erase->priv = reinterpret_cast<unsigned long>(&waitq);

    // An error returned here means the erase was not started or failed at once, so there is
    // nothing to wait for.
    int err = mtd_erase(mtd, erase);
    if (!err) {
        // The condition is the state, not the wake-up, so an erase that completed inside mtd_erase
        // passes without sleeping.
        wait_event(waitq, erase->state == ERASE_STATE_DONE || erase->state == ERASE_STATE_FAILED);
        err = erase->state == ERASE_STATE_FAILED ? -EIO : 0;
    }
    return err;
}

// The eraseblock size in force at an offset: the last region starting at
// or below it, or 0 before the first region.
u32 concat_region_erasesize(const mtd_info* mtd, u64 ofs)
{
    const mtd_erase_region* regions = mtd->eraseregions;
    int i;
    // Relies on ascending region offsets. With regions at 0 and 0x100000, offset 0xfffff stops
    // with i = 1 and 0x100000 with i = 2, so the index wanted is i - 1.
    for (i = 0; i < mtd->numeraseregions && ofs >= regions[i].offset; i++)
        ;
    return i ? regions[i - 1].erasesize : 0;
}

// Checks alignment, then erases subdevice by subdevice, waiting for each piece. By the time it
// returns the whole erase has finished or failed.
int concat_erase(mtd_info* mtd, erase_info* instr)
{
    mtd_concat* concat = CONCAT(mtd);

    // No regions means one block size throughout. The masks work because eraseblock sizes are
    // taken to be powers of two.
    if (!mtd->numeraseregions) {
        if ((instr->addr & (mtd->erasesize - 1)) || (instr->len & (mtd->erasesize - 1)))
            return -EINVAL;
    } else {
        u32 start_size = concat_region_erasesize(mtd, instr->addr);
        if (!start_size || (instr->addr & (start_size - 1)))
            return -EINVAL;
        u32 end_size = concat_region_erasesize(mtd, instr->addr + instr->len);
        if (!end_size || ((instr->addr + instr->len) & (end_size - 1)))
            return -EINVAL;
    }

    // A working copy, since address, length, callback and priv are rewritten for each piece while
    // the caller's request must keep its own.
    erase_info* erase = static_cast<erase_info*>(kmalloc(sizeof(*erase), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    *erase = *instr;
    u64 length = instr->len;

    // The start of the current subdevice within the concatenated device, needed to translate a
    // failure address back.
    u64 offset = 0;
    int i;
    for (i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (erase->addr < subdev->size)
            break;
        erase->addr -= subdev->size;
        offset += subdev->size;
    }
    // mtd_erase has refused addresses past the end and answered empty requests itself, so a start
    // outside the subdevices means the sizes no longer add up.
    BUG_ON(i >= concat->num_subdev);

    int err = 0;
    for (; length > 0; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (erase->addr + length > subdev->size)
            erase->len = subdev->size - erase->addr;
        else
            erase->len = length;
        length -= erase->len;

        err = concat_dev_erase(subdev, erase);
        if (err) {
            // Range and alignment were checked above, so a subdevice calling the piece invalid
            // means the region table and the subdevices disagree.
            BUG_ON(err == -EINVAL);
            // The subdevice reports an address relative to itself: 0x2000 in a subdevice that
            // starts at 0x100000 becomes 0x102000. The unset marker must not be shifted, or it
            // would look like a real address.
            if (erase->fail_addr != MTD_FAIL_ADDR_UNSET)
                instr->fail_addr = erase->fail_addr + offset;
            break;
        }
        erase->addr = 0;
        offset += subdev->size;
    }
    // The state of the last piece tried stands for the whole request.
    instr->state = erase->state;
    kfree(erase);
    if (err)
        return err;

    // Called directly: a request on a partition of this device keeps the
    // partition's addresses.
    if (instr->callback)
        instr->callback(instr);
    return 0;
}

// Subdevices are locked in address order; the first one that fails or has no lock slot ends the
// walk with its code.
int concat_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    return concat_split(CONCAT(mtd), ofs, len,
                        [](mtd_info* subdev, u64 o, u64 size) { return mtd_lock(subdev, o, size); });
}

int concat_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    return concat_split(CONCAT(mtd), ofs, len,
                        [](mtd_info* subdev, u64 o, u64 size) { return mtd_unlock(subdev, o, size); });
}

void concat_sync(mtd_info* mtd)
{
    mtd_concat* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_sync(concat->subdev[i]);
}

// Stops at the first subdevice that refuses and returns its code.
int concat_suspend(mtd_info* mtd)
{
    mtd_concat* concat = CONCAT(mtd);
    int rc = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        rc = mtd_suspend(concat->subdev[i]);
        if (rc < 0)
            break;
    }
    return rc;
}

void concat_resume(mtd_info* mtd)
{
    mtd_concat* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_resume(concat->subdev[i]);
}

// The subdevice holding an offset, with the offset made relative to it.
mtd_info* concat_find(mtd_concat* concat, u64* ofs)
{
    // On success *ofs has been made relative to the result. On nullptr it has been reduced by
    // every subdevice size, so the caller must not use it as a device offset.
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_info* subdev = concat->subdev[i];
        if (*ofs < subdev->size)
            return subdev;
        *ofs -= subdev->size;
    }
    return nullptr;
}

int concat_block_isbad(mtd_info* mtd, u64 ofs)
{
    mtd_concat* concat = CONCAT(mtd);
    // The first subdevice decides for the whole device whether bad blocks are looked up at all.
    if (!mtd_can_have_bb(concat->subdev[0]))
        return 0;
    mtd_info* subdev = concat_find(concat, &ofs);
    return subdev ? mtd_block_isbad(subdev, ofs) : 0;
}

int concat_block_markbad(mtd_info* mtd, u64 ofs)
{
    mtd_info* subdev = concat_find(CONCAT(mtd), &ofs);
    if (!subdev)
        return -EINVAL;
    // mtd_block_markbad checks that this subdevice is writeable; the concatenated count grows only
    // after success.
    int err = mtd_block_markbad(subdev, ofs);
    if (!err)
        mtd->ecc_stats.badblocks++;
    return err;
}

unsigned long concat_get_unmapped_area(mtd_info* mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags)
{
    u64 ofs = offset;
    mtd_info* subdev = concat_find(CONCAT(mtd), &ofs);
    if (!subdev)
        return (unsigned long)-ENOSYS;
    // The mapping has to lie in one subdevice: a length running past its end is refused by
    // mtd_get_unmapped_area with -EINVAL.
    return mtd_get_unmapped_area(subdev, len, (unsigned long)ofs, flags);
}

// Calls fn(erasesize, length of the stretch) for every stretch of equal
// eraseblock size in address order.
template <typename Fn>
void for_each_erase_run(mtd_info** subdev, int n, Fn fn)
{
    // Neighbouring calls can carry the same size, for instance from two like subdevices; merging
    // them is left to fn.
    for (int i = 0; i < n; i++) {
        if (subdev[i]->numeraseregions == 0) {
            fn(subdev[i]->erasesize, subdev[i]->size);
        } else {
            const mtd_erase_region* r = subdev[i]->eraseregions;
            // The cast makes the product 64 bits wide; two 32-bit factors could overflow for a
            // region of 4 GiB or more.
            for (int j = 0; j < subdev[i]->numeraseregions; j++)
                fn(r[j].erasesize, (u64)r[j].numblocks * r[j].erasesize);
        }
    }
}

}  // namespace

extern "C" {

// Needs at least one subdevice, as the first one supplies the starting values. Returns nullptr on
// failure with nothing left allocated. The subdev array is copied, but name is kept as a pointer
// and must outlive the device.
mtd_info* mtd_concat_create(mtd_info* subdev[], int num_devs, const char* name)
{
    printk(KERN_NOTICE "Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++)
        printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdev[i]->name);
    printk(KERN_NOTICE "into device \"%s\"\n", name);

    // One block holds the record and, behind it, the pointer table, so a single kfree releases
    // both.
    size_t size = sizeof(mtd_concat) + num_devs * sizeof(mtd_info*);
    mtd_concat* concat = static_cast<mtd_concat*>(kzalloc(size, GFP_KERNEL));
    if (!concat) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    concat->subdev = reinterpret_cast<mtd_info**>(concat + 1);

    mtd_info* mtd = &concat->mtd;
    mtd->type = subdev[0]->type;
    mtd->flags = subdev[0]->flags;
    mtd->size = subdev[0]->size;
    mtd->erasesize = subdev[0]->erasesize;
    mtd->writesize = subdev[0]->writesize;
    mtd->writebufsize = subdev[0]->writebufsize;
    mtd->subpage_shift = subdev[0]->subpage_shift;
    mtd->oobsize = subdev[0]->oobsize;
    mtd->oobavail = subdev[0]->oobavail;
    // The optional slots follow the first subdevice. An absent slot stays null from kzalloc, which
    // makes the wrappers in front report the operation as unsupported or fall back.
    if (subdev[0]->writev)
        mtd->writev = concat_writev;
    if (subdev[0]->read_oob)
        mtd->read_oob = concat_read_oob;
    if (subdev[0]->write_oob)
        mtd->write_oob = concat_write_oob;
    if (subdev[0]->block_isbad)
        mtd->block_isbad = concat_block_isbad;
    if (subdev[0]->block_markbad)
        mtd->block_markbad = concat_block_markbad;
    mtd->ecc_stats.badblocks = subdev[0]->ecc_stats.badblocks;
    mtd->bdi = subdev[0]->bdi;
    concat->subdev[0] = subdev[0];

    // Each further subdevice is compared with what has been gathered so far; a mismatch frees the
    // record and gives up.
    for (int i = 1; i < num_devs; i++) {
        if (mtd->type != subdev[i]->type) {
            kfree(concat);
            printk("Incompatible device type on \"%s\"\n", subdev[i]->name);
            return nullptr;
        }
        if (mtd->flags != subdev[i]->flags) {
            // Writeable if any subdevice is; every other bit must agree.
            if ((mtd->flags ^ subdev[i]->flags) & ~MTD_FLAG_WRITEABLE) {
                kfree(concat);
                printk("Incompatible device flags on \"%s\"\n", subdev[i]->name);
                return nullptr;
            }
            mtd->flags |= subdev[i]->flags & MTD_FLAG_WRITEABLE;
        }
        // Differing mapping capabilities cannot be described by one subdevice's record, so the
        // default one is used.
        if (mtd->bdi != subdev[i]->bdi)
            mtd->bdi = &default_backing_dev_info;
        mtd->size += subdev[i]->size;
        mtd->ecc_stats.badblocks += subdev[i]->ecc_stats.badblocks;
        // The negated pointers compare presence, not address: different drivers may be joined if
        // they all have the OOB slot or all lack it.
        if (mtd->writesize != subdev[i]->writesize || mtd->subpage_shift != subdev[i]->subpage_shift ||
            mtd->oobsize != subdev[i]->oobsize || !mtd->read_oob != !subdev[i]->read_oob ||
            !mtd->write_oob != !subdev[i]->write_oob) {
            kfree(concat);
            printk("Incompatible OOB or ECC data on \"%s\"\n", subdev[i]->name);
            return nullptr;
        }
        concat->subdev[i] = subdev[i];
        if (subdev[i]->writebufsize > mtd->writebufsize)
            mtd->writebufsize = subdev[i]->writebufsize;
    }

    mtd->ecclayout = subdev[0]->ecclayout;
    concat->num_subdev = num_devs;
    mtd->name = name;
    mtd->erase = concat_erase;
    mtd->read = concat_read;
    mtd->write = concat_write;
    mtd->sync = concat_sync;
    mtd->lock = concat_lock;
    mtd->unlock = concat_unlock;
    mtd->suspend = concat_suspend;
    mtd->resume = concat_resume;
    mtd->get_unmapped_area = concat_get_unmapped_area;

    // Erase regions: one per stretch of equal eraseblock size.
    u32 max_erasesize = subdev[0]->erasesize;
    u32 curr_erasesize = subdev[0]->erasesize;
    int num_erase_region = 1;
    for_each_erase_run(subdev, num_devs, [&](u32 erasesize, u64) {
        if (erasesize != curr_erasesize) {
            curr_erasesize = erasesize;
            num_erase_region++;
        }
        if (erasesize > max_erasesize)
            max_erasesize = erasesize;
    });

    // A uniform device needs no table, and numeraseregions 0 makes concat_erase use erasesize
    // alone.
    if (num_erase_region == 1) {
        mtd->erasesize = curr_erasesize;
        mtd->numeraseregions = 0;
        return mtd;
    }

    // With mixed block sizes the device reports the largest; the exact sizes are in the region
    // table.
    mtd->erasesize = max_erasesize;
    mtd->numeraseregions = num_erase_region;
    mtd_erase_region* regions =
        static_cast<mtd_erase_region*>(kcalloc(num_erase_region, sizeof(mtd_erase_region), GFP_KERNEL));
    if (!regions) {
        kfree(concat);
        printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
        return nullptr;
    }
    mtd->eraseregions = regions;

    int n = -1;
    u64 position = 0;
    u64 begin = 0;
    curr_erasesize = 0;
    // A region is opened when the size changes, and its block count is filled in when the next one
    // opens. For 1 MiB of 64 KiB blocks followed by 1 MiB of 128 KiB blocks, region 0 gets 16
    // blocks and region 1 starts at 0x100000.
    for_each_erase_run(subdev, num_devs, [&](u32 erasesize, u64 length) {
        if (n < 0 || erasesize != curr_erasesize) {
            if (n >= 0)
                regions[n].numblocks = (u32)div_u64(position - begin, curr_erasesize);
            n++;
            regions[n].offset = position;
            regions[n].erasesize = erasesize;
            regions[n].lockmap = nullptr;
            curr_erasesize = erasesize;
            begin = position;
        }
        position += length;
    });
    // No size change follows the last region, so it is closed here; in the example it gets 8
    // blocks.
    regions[n].numblocks = (u32)div_u64(position - begin, curr_erasesize);
    return mtd;
}

void mtd_concat_destroy(mtd_info* mtd)
{
    mtd_concat* concat = CONCAT(mtd);
    // The region table exists only when the count is nonzero. It is a separate allocation and must
    // go before the record that points to it.
    if (concat->mtd.numeraseregions)
        kfree(concat->mtd.eraseregions);
    kfree(concat);
}

}  // extern "C"

EXPORT_SYMBOL(mtd_concat_create);
EXPORT_SYMBOL(mtd_concat_destroy);
