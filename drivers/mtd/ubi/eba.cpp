// The eraseblock association: which PEB holds each LEB of each volume, and
// every LEB-level operation on that mapping, ordered per LEB by a
// reader/writer lock. Failed writes move the LEB to another PEB; what
// cannot be recovered switches the device to read-only.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/traps.h>

namespace {

// Only the layout volume gets a non-zero compat. validate_vid_hdr refuses the header of an
// ordinary volume whose compat is not 0, so this value must go into each new VID header.
int ubi_get_compat(int vol_id)
{
    return vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
}

// The lock entry of a LEB, or nullptr; ltree_lock held.
ubi_ltree_entry* ltree_lookup(ubi_device* ubi, int vol_id, int lnum)
{
    // The tree is ordered by volume first and LEB second, so (1, 7) sorts before (2, 0). The
    // insertion in ltree_add_entry uses the same order; changing one without the other makes
    // entries unfindable.
    rb_node* p = ubi->ltree.rb_node;
    while (p) {
        ubi_ltree_entry* le = rb_entry(p, ubi_ltree_entry, rb);
        if (vol_id < le->vol_id)
            p = p->rb_left;
        else if (vol_id > le->vol_id)
            p = p->rb_right;
        else if (lnum < le->lnum)
            p = p->rb_left;
        else if (lnum > le->lnum)
            p = p->rb_right;
        else
            return le;
    }
    return nullptr;
}

// Finds or inserts the lock entry of a LEB and counts one more user. The
// candidate is allocated before the spin lock is taken.
ubi_ltree_entry* ltree_add_entry(ubi_device* ubi, int vol_id, int lnum)
{
    // GFP_NOFS keeps memory reclaim out of file systems, which may sit on top of this device and
    // wait for the very LEB being locked.
    ubi_ltree_entry* le = static_cast<ubi_ltree_entry*>(kmalloc(sizeof(ubi_ltree_entry), GFP_NOFS));
    if (!le)
        return ERR_PTR(-ENOMEM);
    le->users = 0;
    init_rwsem(&le->mutex);
    le->vol_id = vol_id;
    le->lnum = lnum;

    spin_lock(&ubi->ltree_lock);
    ubi_ltree_entry* le1 = ltree_lookup(ubi, vol_id, lnum);
    if (le1) {
        // The entry exists already: after the swap le is the one in the tree and le1 the unused
        // candidate, dropped by the kfree below. On the insert path le1 stays null and that kfree
        // does nothing.
        swap(le, le1);
    } else {
        rb_node** p = &ubi->ltree.rb_node;
        rb_node* parent = nullptr;
        while (*p) {
            parent = *p;
            ubi_ltree_entry* le2 = rb_entry(parent, ubi_ltree_entry, rb);
            if (vol_id < le2->vol_id || (vol_id == le2->vol_id && lnum < le2->lnum))
                p = &(*p)->rb_left;
            else
                p = &(*p)->rb_right;
        }
        rb_link_node(&le->rb, parent, p);
        rb_insert_color(&le->rb, &ubi->ltree);
    }
    // The count covers waiters as well as holders. It goes up under the spin lock, before the
    // caller sleeps on the semaphore, so an unlock in between cannot free the entry under the
    // waiter.
    le->users += 1;
    spin_unlock(&ubi->ltree_lock);

    kfree(le1);
    return le;
}

// Returns 0 with the lock held, or -ENOMEM with nothing held, in which case the unlock must not be
// called. The semaphore is taken after the spin lock is dropped because down_read may sleep.
int leb_read_lock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return PTR_ERR(le);
    down_read(&le->mutex);
    return 0;
}

void leb_read_unlock(ubi_device* ubi, int vol_id, int lnum)
{
    // The release, the test for the last user and the removal stay under one hold of the spin
    // lock, so no newcomer can find an entry that is about to be freed. The lookup result is used
    // unchecked: the caller must hold the lock, which guarantees that the entry exists.
    spin_lock(&ubi->ltree_lock);
    ubi_ltree_entry* le = ltree_lookup(ubi, vol_id, lnum);
    le->users -= 1;
    ubi_assert(le->users >= 0);
    up_read(&le->mutex);
    if (le->users == 0) {
        rb_erase(&le->rb, &ubi->ltree);
        kfree(le);
    }
    spin_unlock(&ubi->ltree_lock);
}

int leb_write_lock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return PTR_ERR(le);
    down_write(&le->mutex);
    return 0;
}

// 0 with the lock taken, 1 when somebody else holds it.
int leb_write_trylock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return PTR_ERR(le);
    if (down_write_trylock(&le->mutex))
        return 0;

    // Gives back the count ltree_add_entry took. The holder may have released the lock since the
    // failed attempt, which makes this caller the last user and leaves the freeing to it.
    spin_lock(&ubi->ltree_lock);
    le->users -= 1;
    ubi_assert(le->users >= 0);
    if (le->users == 0) {
        rb_erase(&le->rb, &ubi->ltree);
        kfree(le);
    }
    spin_unlock(&ubi->ltree_lock);
    return 1;
}

// Mirrors leb_read_unlock for a writer. Tasks woken by up_write have counted themselves already,
// so the entry stays in the tree while somebody waits on it.
void leb_write_unlock(ubi_device* ubi, int vol_id, int lnum)
{
    spin_lock(&ubi->ltree_lock);
    ubi_ltree_entry* le = ltree_lookup(ubi, vol_id, lnum);
    le->users -= 1;
    ubi_assert(le->users >= 0);
    up_write(&le->mutex);
    if (le->users == 0) {
        rb_erase(&le->rb, &ubi->ltree);
        kfree(le);
    }
    spin_unlock(&ubi->ltree_lock);
}

// A write into a mapped PEB failed: the data below the failed offset and
// the new data go to a fresh PEB.
int recover_peb(ubi_device* ubi, int pnum, int vol_id, int lnum, const void* buf, int offset, int len)
{
    // Runs under the write lock of the LEB taken by ubi_eba_write_leb, so the mapping stays put
    // throughout. On failure the LEB remains mapped to the old PEB and the caller turns the device
    // read-only.
    int err, idx = vol_id2idx(ubi, vol_id), new_pnum, data_size, tries = 0;
    ubi_volume* vol = ubi->volumes[idx];
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr)
        return -ENOMEM;

retry:
    new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        return new_pnum;
    }

    ubi_msg("recover PEB %d, move data to PEB %d", pnum, new_pnum);

    // The old header is the template for the new one: volume, LEB, type and padding carry over. A
    // positive code other than bit-flips means there is no usable header, and it becomes -EIO so
    // that the caller sees a negative error.
    err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
    if (err && err != UBI_READ_BITFLIPS) {
        if (err > 0)
            err = -EIO;
        goto out_put;
    }

    // Until the old PEB is erased the flash holds two PEBs for the same LEB. The higher sequence
    // number marks the newer one when the device is attached again.
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    err = ubi_io_write_vid_hdr(ubi, new_pnum, vid_hdr);
    if (err)
        goto write_error;

    // With offset 4096 and len 2048 the new PEB receives 6144 bytes: 0 to 4095 read back from the
    // old PEB and 4096 to 6143 taken from buf.
    data_size = offset + len;
    // peb_buf is one buffer per device, shared with ubi_eba_copy_leb and the torture test. The
    // mutex nests inside the LEB lock here and in the copy, an order that has to be kept.
    mutex_lock(&ubi->buf_mutex);
    memset(static_cast<char*>(ubi->peb_buf) + offset, 0xFF, len);

    // What the old PEB holds below the failed offset.
    if (offset > 0) {
        err = ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, offset);
        if (err && err != UBI_READ_BITFLIPS) {
            mutex_unlock(&ubi->buf_mutex);
            goto out_put;
        }
    }

    memcpy(static_cast<char*>(ubi->peb_buf) + offset, buf, len);

    err = ubi_io_write_data(ubi, ubi->peb_buf, new_pnum, 0, data_size);
    if (err) {
        // Dropped before the jump, since a further attempt locks the mutex again and would
        // otherwise wait for itself.
        mutex_unlock(&ubi->buf_mutex);
        goto write_error;
    }

    mutex_unlock(&ubi->buf_mutex);
    ubi_free_vid_hdr(ubi, vid_hdr);

    // The mapping moves once the new PEB holds both header and data. The old PEB is then handed
    // back with the torture flag set, because a write to it failed.
    vol->eba_tbl[lnum] = new_pnum;
    ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);

    ubi_msg("data was successfully recovered");
    return 0;

// Reached when the old PEB cannot be read. Another target would not help, so the new PEB is handed
// back and no retry is made.
out_put:
    ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;

write_error:
    // A bad new PEB: torture it and try another.
    ubi_warn("failed to write to PEB %d", new_pnum);
    ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
    // If UBI_IO_RETRIES were 3, the fourth failed target would end the loop with the last write
    // error.
    if (++tries > UBI_IO_RETRIES) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        return err;
    }
    ubi_msg("try again");
    goto retry;
}

// After a failed write to a fresh PEB: hand it back for torture and say
// whether another PEB may be tried (0) or the error stands (negative).
int retry_after_failed_write(ubi_device* ubi, int vol_id, int lnum, int pnum, int err, int tries,
                             ubi_vid_hdr* vid_hdr)
{
    // Another PEB helps only against an I/O error on a device that can have bad blocks. Other
    // failures, such as -EROFS from ubi_io_write, would repeat on the next PEB.
    if (err != -EIO || !ubi->bad_allowed) {
        ubi_ro_mode(ubi);
        return err;
    }
    int err2 = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
    if (err2 || tries > UBI_IO_RETRIES) {
        ubi_ro_mode(ubi);
        return err2 ? err2 : err;
    }
    // The failed PEB may already carry a readable header for this LEB. A fresh number makes the
    // next attempt rank above that leftover.
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    ubi_msg("try another PEB");
    return 0;
}

void print_rsvd_warning(ubi_device* ubi, const ubi_attach_info* ai)
{
    // Late in the life of the device only a reserve far too small is news.
    if (ai->max_sqnum > (1 << 18)) {
        // A tenth of the wanted reserve, but at least 1. With a level of 40 the limit is 4: five
        // reserved PEBs pass silently, four are reported. With a level of 5 the division gives 0
        // and the limit becomes 1.
        int min = ubi->beb_rsvd_level / 10;
        if (!min)
            min = 1;
        if (ubi->beb_rsvd_pebs > min)
            return;
    }
    ubi_warn("cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d", ubi->beb_rsvd_pebs,
             ubi->beb_rsvd_level);
    if (ubi->corr_peb_count)
        ubi_warn("%d PEBs are corrupted and not used", ubi->corr_peb_count);
}

// Errors of reading back a copy that are the target's fault.
bool is_error_sane(int err)
{
    // False for the five codes listed, which ubi_eba_copy_leb then returns unchanged. Other
    // errors, for example -EBADMSG from an ECC failure, are turned into UBI_COPY_TARGET_READ_ERR.
    return !(err == -EIO || err == -ENOMEM || err == UBI_READ_BAD_HDR || err == UBI_READ_BAD_HDR_ECC ||
             err == -ETIMEDOUT);
}

}  // namespace

void ubi_ro_mode(ubi_device* ubi)
{
    // The warning and the stack trace appear on the first switch; later calls change nothing. From
    // then on the write, erase and bad-marking functions in io.cpp answer -EROFS, while reads go
    // on working.
    if (!ubi->ro_mode) {
        ubi->ro_mode = 1;
        ubi_warn("switch to read-only mode");
        dump_stack();
    }
}

unsigned long long ubi_next_sqnum(ubi_device* ubi)
{
    // The counter borrows ltree_lock, so this must not be called with that spin lock held. Holding
    // a LEB lock is fine and is the usual case here.
    spin_lock(&ubi->ltree_lock);
    unsigned long long sqnum = ubi->global_sqnum++;
    spin_unlock(&ubi->ltree_lock);
    return sqnum;
}

int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum)
{
    int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;

    int err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    int pnum = vol->eba_tbl[lnum];
    if (pnum >= 0) {
        // Cleared before the PEB is handed back, so the table does not name a PEB that
        // wear-levelling may erase. An unmapped LEB is not an error: the call then returns 0.
        vol->eba_tbl[lnum] = UBI_LEB_UNMAPPED;
        err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check)
{
    // Data errors come back as negative codes and may leave bytes in buf. Bit-flips do not reach
    // the caller: they set scrub, which asks wear-levelling to move the LEB to another PEB.
    int err, pnum, scrub = 0, vol_id = vol->vol_id;
    u32 crc = 0;

    err = leb_read_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    pnum = vol->eba_tbl[lnum];
    if (pnum < 0) {
        // Never written: reads as erased flash.
        leb_read_unlock(ubi, vol_id, lnum);
        // buf belongs to the caller, so it can be filled after the lock is gone.
        memset(buf, 0xFF, len);
        return 0;
    }

    // VID headers of dynamic volumes carry no CRC of the data a user writes in pieces, so there is
    // nothing to check against.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME)
        check = 0;

retry:
    if (check) {
        ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
        if (!vid_hdr) {
            err = -ENOMEM;
            goto out_unlock;
        }
        err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
        if (err && err != UBI_READ_BITFLIPS) {
            if (err > 0) {
                if (err == UBI_READ_BAD_HDR || err == UBI_READ_BAD_HDR_ECC) {
                    ubi_warn("corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
                    err = -EBADMSG;
                } else {
                    // A mapped PEB without a header: the tables are wrong.
                    ubi_ro_mode(ubi);
                }
            }
            ubi_free_vid_hdr(ubi, vid_hdr);
            goto out_unlock;
        } else if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
        }
        ubi_assert(lnum < (int)be32_to_cpu(vid_hdr->used_ebs));
        // The stored CRC covers data_size bytes from the start of the LEB. A checked read
        // therefore has to ask for exactly that much at offset 0.
        ubi_assert(len == (int)be32_to_cpu(vid_hdr->data_size));
        crc = be32_to_cpu(vid_hdr->data_crc);
        ubi_free_vid_hdr(ubi, vid_hdr);
    }

    err = ubi_io_read_data(ubi, buf, pnum, offset, len);
    if (err) {
        if (err == UBI_READ_BITFLIPS) {
            scrub = 1;
            err = 0;
        } else if (mtd_is_eccerr(err)) {
            // A dynamic volume has no second opinion on the data: the ECC error goes to the
            // caller, with whatever the flash delivered in buf.
            if (vol->vol_type == UBI_DYNAMIC_VOLUME)
                goto out_unlock;
            scrub = 1;
            // On a static volume the CRC can still prove the data right. An unchecked read starts
            // over with check set, which fetches the CRC from the header first. The second pass
            // finds check set and goes on to the comparison, so this happens once at most.
            if (!check) {
                ubi_msg("force data checking");
                check = 1;
                goto retry;
            }
        } else {
            goto out_unlock;
        }
    }

    if (check) {
        u32 crc1 = ubi_crc32(buf, len);
        if (crc1 != crc) {
            ubi_warn("CRC error: calculated %#08x, must be %#08x", crc1, crc);
            err = -EBADMSG;
            goto out_unlock;
        }
        // A matching CRC overrides an ECC error reported by the read above. Only the scrub request
        // remains of it.
        err = 0;
    }

    // The result of the scrub request becomes the return value, so an error here can accompany
    // good data in buf.
    if (scrub)
        err = ubi_wl_scrub_peb(ubi, pnum);

out_unlock:
    leb_read_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len)
{
    int err, pnum, tries = 0, vol_id = vol->vol_id;
    ubi_vid_hdr* vid_hdr;

    if (ubi->ro_mode)
        return -EROFS;

    err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;

    // A mapped LEB is written in place without touching its header, so the target range must still
    // be erased. An unmapped LEB first gets a PEB of its own.
    pnum = vol->eba_tbl[lnum];
    if (pnum >= 0) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn("failed to write data to PEB %d", pnum);
            // Moving the LEB makes sense for an I/O error on flash with bad-block handling. If
            // recovery is not possible or fails, the device goes read-only before the lock is
            // released.
            if (err == -EIO && ubi->bad_allowed)
                err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
            if (err)
                ubi_ro_mode(ubi);
        }
        leb_write_unlock(ubi, vol_id, lnum);
        return err;
    }

    // A fresh PEB: the VID header first, then the data.
    vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr) {
        leb_write_unlock(ubi, vol_id, lnum);
        return -ENOMEM;
    }

    // data_size, data_crc, used_ebs and copy_flag stay zero from the allocation. validate_vid_hdr
    // demands that for a dynamic LEB that is not a copy.
    vid_hdr->vol_type = UBI_VID_DYNAMIC;
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    vid_hdr->vol_id = cpu_to_be32(vol_id);
    vid_hdr->lnum = cpu_to_be32(lnum);
    vid_hdr->compat = ubi_get_compat(vol_id);
    vid_hdr->data_pad = cpu_to_be32(vol->data_pad);

retry:
    // The LEB lock stays held across the attempts, so nobody sees the LEB half written or maps it
    // a second time.
    pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        leb_write_unlock(ubi, vol_id, lnum);
        return pnum;
    }

    err = ubi_io_write_vid_hdr(ubi, pnum, vid_hdr);
    if (err) {
        ubi_warn("failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        goto write_error;
    }

    // With len 0 the header alone is written, which maps the LEB to an otherwise erased PEB.
    // ubi_eba_atomic_leb_change relies on this, passing a null buf.
    if (len) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn("failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id, lnum,
                     pnum);
            goto write_error;
        }
    }

    // The table is updated last: until header and data are written, the LEB counts as unmapped,
    // and a failure needs no undoing.
    vol->eba_tbl[lnum] = pnum;
    leb_write_unlock(ubi, vol_id, lnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return 0;

write_error:
    err = retry_after_failed_write(ubi, vol_id, lnum, pnum, err, ++tries, vid_hdr);
    if (!err)
        goto retry;
    ubi_free_vid_hdr(ubi, vid_hdr);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs)
{
    // data_size keeps the true length while len may be rounded up for the flash. With a unit of
    // 2048, a last LEB of 5000 bytes is written as 6144, so buf must hold 6144 readable bytes.
    int err, pnum, tries = 0, data_size = len, vol_id = vol->vol_id;
    ubi_vid_hdr* vid_hdr;

    if (ubi->ro_mode)
        return -EROFS;

    if (lnum == used_ebs - 1)
        // The last LEB may be shorter; it is written in whole units.
        len = ALIGN(data_size, ubi->min_io_size);
    else
        ubi_assert(!(len & (ubi->min_io_size - 1)));

    vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr)
        return -ENOMEM;

    err = leb_write_lock(ubi, vol_id, lnum);
    if (err) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        return err;
    }

    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    vid_hdr->vol_id = cpu_to_be32(vol_id);
    vid_hdr->lnum = cpu_to_be32(lnum);
    vid_hdr->compat = ubi_get_compat(vol_id);
    vid_hdr->data_pad = cpu_to_be32(vol->data_pad);
    vid_hdr->vol_type = UBI_VID_STATIC;
    vid_hdr->data_size = cpu_to_be32(data_size);
    vid_hdr->used_ebs = cpu_to_be32(used_ebs);
    // The CRC covers the 5000 real bytes of that example and not the padding, matching data_size,
    // which ubi_eba_read_leb compares with the length of a checked read.
    vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, data_size));

retry:
    pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        leb_write_unlock(ubi, vol_id, lnum);
        return pnum;
    }

    err = ubi_io_write_vid_hdr(ubi, pnum, vid_hdr);
    if (err) {
        ubi_warn("failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        goto write_error;
    }

    err = ubi_io_write_data(ubi, buf, pnum, 0, len);
    if (err) {
        ubi_warn("failed to write %d bytes of data to PEB %d", len, pnum);
        goto write_error;
    }

    // A LEB of a static volume is written once while unmapped; the old contents must have been
    // unmapped beforehand, since no old PEB is handed back here.
    ubi_assert(vol->eba_tbl[lnum] < 0);
    vol->eba_tbl[lnum] = pnum;
    leb_write_unlock(ubi, vol_id, lnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return 0;

write_error:
    err = retry_after_failed_write(ubi, vol_id, lnum, pnum, err, ++tries, vid_hdr);
    if (!err)
        goto retry;
    ubi_free_vid_hdr(ubi, vid_hdr);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len)
{
    int err, pnum, tries = 0, vol_id = vol->vol_id;
    ubi_vid_hdr* vid_hdr;

    if (ubi->ro_mode)
        return -EROFS;

    // Handled before any lock is taken, because both calls below lock the LEB themselves and the
    // lock is not recursive.
    if (len == 0) {
        // Only a header: the LEB ends up mapped to an empty PEB.
        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
    }

    vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr)
        return -ENOMEM;

    // Admits one such change at a time on the whole device, so that old and new contents of many
    // LEBs do not tie up spare PEBs together. It is taken before the LEB lock and released after
    // it.
    mutex_lock(&ubi->alc_mutex);
    err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        goto out_mutex;

    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    vid_hdr->vol_id = cpu_to_be32(vol_id);
    vid_hdr->lnum = cpu_to_be32(lnum);
    vid_hdr->compat = ubi_get_compat(vol_id);
    vid_hdr->data_pad = cpu_to_be32(vol->data_pad);
    vid_hdr->vol_type = UBI_VID_DYNAMIC;
    // copy_flag with size and CRC lets a later attach tell a complete new PEB from one cut off by
    // a power loss, and fall back to the old PEB in the latter case. validate_vid_hdr refuses a
    // copy of size 0, another reason for the separate path above.
    vid_hdr->data_size = cpu_to_be32(len);
    vid_hdr->copy_flag = 1;
    vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, len));

retry:
    pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        err = pnum;
        goto out_leb_unlock;
    }

    err = ubi_io_write_vid_hdr(ubi, pnum, vid_hdr);
    if (err) {
        ubi_warn("failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        goto write_error;
    }

    err = ubi_io_write_data(ubi, buf, pnum, 0, len);
    if (err) {
        ubi_warn("failed to write %d bytes of data to PEB %d", len, pnum);
        goto write_error;
    }

    // The new contents are complete: the old PEB may go.
    if (vol->eba_tbl[lnum] >= 0) {
        err = ubi_wl_put_peb(ubi, vol_id, lnum, vol->eba_tbl[lnum], 0);
        if (err)
            goto out_leb_unlock;
    }
    vol->eba_tbl[lnum] = pnum;

// Success passes through here too, with err at 0 from the last call. Both locks and the header are
// released on a single path.
out_leb_unlock:
    leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
    mutex_unlock(&ubi->alc_mutex);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;

write_error:
    err = retry_after_failed_write(ubi, vol_id, lnum, pnum, err, ++tries, vid_hdr);
    if (!err)
        goto retry;
    goto out_leb_unlock;
}

int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_hdr* vid_hdr)
{
    // Moves a LEB from one PEB to another for wear-levelling. Returns 0 when the mapping has
    // moved, a UBI_COPY_ code for the expected outcomes, or a negative error. The caller's vid_hdr
    // is modified on the way.
    int err, vol_id, lnum, data_size, aldata_size, idx;
    ubi_volume* vol;
    u32 crc;

    vol_id = be32_to_cpu(vid_hdr->vol_id);
    lnum = be32_to_cpu(vid_hdr->lnum);

    if (vid_hdr->vol_type == UBI_VID_STATIC) {
        data_size = be32_to_cpu(vid_hdr->data_size);
        aldata_size = ALIGN(data_size, ubi->min_io_size);
    } else {
        // A dynamic LEB does not record how much of it is in use, so the whole usable size is read
        // first and trimmed afterwards.
        data_size = aldata_size = ubi->leb_size - be32_to_cpu(vid_hdr->data_pad);
    }

    idx = vol_id2idx(ubi, vol_id);
    spin_lock(&ubi->volumes_lock);
    vol = ubi->volumes[idx];
    spin_unlock(&ubi->volumes_lock);
    if (!vol)
        return UBI_COPY_CANCELLED;

    // Sleeping here could deadlock against a holder of the LEB lock that
    // waits for wear-levelling.
    err = leb_write_trylock(ubi, vol_id, lnum);
    // Both a held lock and a failed allocation of the lock entry end up here; the move can be
    // tried again later.
    if (err)
        return UBI_COPY_RETRY;

    // The choice of the source PEB was made without this lock. Meanwhile the LEB may have been
    // unmapped or rewritten elsewhere, or the volume shrunk below lnum, and then the source holds
    // nothing worth moving. The range test comes first so that the table is not read past its end.
    if (lnum >= vol->reserved_pebs || vol->eba_tbl[lnum] != from) {
        err = UBI_COPY_CANCELLED;
        goto out_unlock_leb;
    }

    mutex_lock(&ubi->buf_mutex);
    err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
    if (err && err != UBI_READ_BITFLIPS) {
        ubi_warn("error %d while reading data from PEB %d", err, from);
        err = UBI_COPY_SOURCE_READ_ERR;
        goto out_unlock_buf;
    }

    // Trailing erased bytes are not copied, so the target stays
    // writeable there.
    if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
        aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);

    cond_resched();
    crc = ubi_crc32(ubi->peb_buf, data_size);
    cond_resched();

    // A LEB with nothing but 0xFF gets a header and no data. Marking it as a copy of size 0 would
    // fail validation when the header is read back.
    if (data_size > 0) {
        vid_hdr->copy_flag = 1;
        vid_hdr->data_size = cpu_to_be32(data_size);
        vid_hdr->data_crc = cpu_to_be32(crc);
    }
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));

    err = ubi_io_write_vid_hdr(ubi, to, vid_hdr);
    if (err) {
        if (err == -EIO)
            err = UBI_COPY_TARGET_WRITE_ERR;
        goto out_unlock_buf;
    }

    cond_resched();

    // The read back replaces the contents of vid_hdr; data_size and crc live on in local
    // variables. Even corrected bit-flips count against the target, as it was written a moment
    // ago.
    err = ubi_io_read_vid_hdr(ubi, to, vid_hdr, 1);
    if (err) {
        if (err != UBI_READ_BITFLIPS) {
            ubi_warn("error %d while reading VID header back from PEB %d", err, to);
            if (is_error_sane(err))
                err = UBI_COPY_TARGET_READ_ERR;
        } else {
            err = UBI_COPY_TARGET_BITFLIPS;
        }
        goto out_unlock_buf;
    }

    if (data_size > 0) {
        err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
        if (err) {
            if (err == -EIO)
                err = UBI_COPY_TARGET_WRITE_ERR;
            goto out_unlock_buf;
        }

        cond_resched();
        // Wipes the source data from the shared buffer, so the comparison below judges what the
        // target delivered and not what was left in memory.
        memset(ubi->peb_buf, 0xFF, aldata_size);
        err = ubi_io_read_data(ubi, ubi->peb_buf, to, 0, aldata_size);
        if (err) {
            if (err != UBI_READ_BITFLIPS) {
                ubi_warn("error %d while reading data back from PEB %d", err, to);
                if (is_error_sane(err))
                    err = UBI_COPY_TARGET_READ_ERR;
            } else {
                err = UBI_COPY_TARGET_BITFLIPS;
            }
            goto out_unlock_buf;
        }

        cond_resched();
        if (crc != ubi_crc32(ubi->peb_buf, data_size)) {
            ubi_warn("read data back from PEB %d and it is different", to);
            err = -EINVAL;
            goto out_unlock_buf;
        }
    }

    // The write lock has kept the mapping unchanged since the test above. From here on readers get
    // the target; the source PEB is not handed back here.
    ubi_assert(vol->eba_tbl[lnum] == from);
    vol->eba_tbl[lnum] = to;

out_unlock_buf:
    mutex_unlock(&ubi->buf_mutex);
out_unlock_leb:
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length)
{
    const u8* p = static_cast<const u8*>(buf);
    int i;
    ubi_assert(!(length & (ubi->min_io_size - 1)));
    // Example with a unit of 512 and length 4096: if the last byte other than 0xFF is at index
    // 700, the result is 701 rounded up to 1024. For an erased buffer i ends at -1 and the result
    // is 0.
    for (i = length - 1; i >= 0; i--)
        if (p[i] != 0xFF)
            break;
    return ALIGN(i + 1, ubi->min_io_size);
}

int ubi_check_pattern(const void* buf, u8 patt, int size)
{
    const u8* p = static_cast<const u8*>(buf);
    // Returns 1 for a full match and 0 at the first difference; a size of 0 counts as a match.
    for (int i = 0; i < size; i++)
        if (p[i] != patt)
            return 0;
    return 1;
}

int ubi_check_volume(ubi_device* ubi, int vol_id)
{
    // Returns 0 for an intact volume, 1 for corrupted data and a negative error when the check
    // could not be carried out. Dynamic volumes have no data CRC to check and pass at once.
    ubi_volume* vol = ubi->volumes[vol_id];
    if (vol->vol_type != UBI_STATIC_VOLUME)
        return 0;

    void* buf = vmalloc(vol->usable_leb_size);
    if (!buf)
        return -ENOMEM;

    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        cond_resched();
        // The last LEB is read at its real length: the checked read asserts that the length equals
        // the data_size stored in the header.
        int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            // Covers both an ECC failure and a CRC mismatch, which ubi_eba_read_leb reports as
            // -EBADMSG.
            if (mtd_is_eccerr(err))
                err = 1;
            break;
        }
    }
    vfree(buf);
    return err;
}

void ubi_calculate_reserved(ubi_device* ubi)
{
    // The reserve shrinks as blocks go bad: a limit of 40 with 5 bad PEBs asks for 35 more. Beyond
    // the limit it would go negative and is held at 0.
    ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
    if (ubi->beb_rsvd_level < 0) {
        ubi->beb_rsvd_level = 0;
        ubi_warn("number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
                 "handling, will use available PEBs (if any)",
                 ubi->bad_peb_count, ubi->bad_peb_limit);
    }
}

void ubi_update_reserved(ubi_device* ubi)
{
    int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
    if (need <= 0 || ubi->avail_pebs == 0)
        return;
    // Takes what is there. With a level of 35, 30 reserved and 3 available, need is 5 but 3 PEBs
    // move, leaving 33 reserved and none available.
    need = min(need, ubi->avail_pebs);
    ubi->avail_pebs -= need;
    ubi->rsvd_pebs += need;
    ubi->beb_rsvd_pebs += need;
    ubi_msg("reserved more %d PEBs for bad PEB handling", need);
}

int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai)
{
    // Needs ubi->volumes filled in and wear-levelling running, because leftover PEBs are handed to
    // it below. The locks are set up first since ubi_wl_put_peb may already be reached from here.
    int i, j, err, num_volumes;

    spin_lock_init(&ubi->ltree_lock);
    mutex_init(&ubi->alc_mutex);
    ubi->ltree = RB_ROOT;
    // Numbering continues above the highest number found on flash; starting lower would make new
    // writes look older than existing ones.
    ubi->global_sqnum = ai->max_sqnum + 1;
    num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;

    for (i = 0; i < num_volumes; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        cond_resched();

        // The count comes from the volume table: its product with the
        // entry size must not wrap to a small table.
        vol->eba_tbl = static_cast<int*>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        if (!vol->eba_tbl) {
            err = -ENOMEM;
            goto out_free;
        }
        for (j = 0; j < vol->reserved_pebs; j++)
            vol->eba_tbl[j] = UBI_LEB_UNMAPPED;

        ubi_ainf_volume* av = ubi_find_av(ai, idx2vol_id(ubi, i));
        // The attach found no PEB of this volume, so its table stays unmapped throughout.
        if (!av)
            continue;

        for (rb_node* rb = rb_first(&av->root); rb;) {
            ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
            rb = rb_next(rb);
            if (aeb->lnum >= vol->reserved_pebs) {
                // Left over from a shrink a power cut interrupted. Wear-
                // levelling already knows the PEB: it is erased there.
                err = ubi_wl_put_peb(ubi, vol->vol_id, aeb->lnum, aeb->pnum, 0);
                if (err)
                    goto out_free;
                continue;
            }
            vol->eba_tbl[aeb->lnum] = aeb->pnum;
        }
    }

    if (ubi->avail_pebs < EBA_RESERVED_PEBS) {
        ubi_warn("not enough physical eraseblocks (%d < %d), continuing anyway!", ubi->avail_pebs,
                 EBA_RESERVED_PEBS);
        if (ubi->corr_peb_count)
            ubi_warn("%d PEBs are corrupted and not used", ubi->corr_peb_count);
        // Sets aside whatever remains. avail_pebs and rsvd_pebs change by the same amount in each
        // of these steps, which keeps their sum constant.
        ubi->rsvd_pebs += ubi->avail_pebs;
        ubi->avail_pebs = 0;
    } else {
        ubi->avail_pebs -= EBA_RESERVED_PEBS;
        ubi->rsvd_pebs += EBA_RESERVED_PEBS;
    }

    if (ubi->bad_allowed) {
        ubi_calculate_reserved(ubi);
        if (ubi->avail_pebs < ubi->beb_rsvd_level) {
            // The reserve is limited to what is left: with 20 available and a level of 35, 20 are
            // reserved and avail_pebs drops to 0 below. ubi_update_reserved can top it up later.
            ubi->beb_rsvd_pebs = ubi->avail_pebs;
            print_rsvd_warning(ubi, ai);
        } else {
            ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
        }
        ubi->avail_pebs -= ubi->beb_rsvd_pebs;
        ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
    }
    return 0;

out_free:
    for (i = 0; i < num_volumes; i++) {
        if (!ubi->volumes[i])
            continue;
        kfree(ubi->volumes[i]->eba_tbl);
        // Cleared so that a later cleanup of the volume does not free the table twice.
        ubi->volumes[i]->eba_tbl = nullptr;
    }
    return err;
}
