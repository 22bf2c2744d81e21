// The volume table: one record per volume slot, kept twice (LEB 0 and 1 of
// the layout volume) so that a cut rewrite always leaves one good copy.
// Read and repaired at attach, created on an empty device, rewritten
// whole when a record changes.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

// The record of an unused slot. Static storage leaves its fields zero, and ubi_read_volume_table
// fills in crc before anything compares or copies it. Clearing a slot and formatting an empty
// device both store this record, and vtbl_check compares free slots with it byte by byte.
ubi_vtbl_record empty_vtbl_record;

namespace {

// vtbl_check recomputes the CRC of free slots too, so this constant has to equal ubi_crc32 over
// the first UBI_VTBL_RECORD_SIZE_CRC bytes of a zeroed record. If the CRC routine or the covered
// size changes, it must change as well.
constexpr u32 EMPTY_RECORD_CRC = 0xF116C36B;

// Writes both copies of the in-memory table; copy 0 is complete before
// copy 1 is touched.
int write_both_copies(ubi_device* ubi)
{
    ubi_volume* layout_vol = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        // Written flash pages cannot be written over, so the LEB is unmapped and the write below
        // puts it on another PEB. A failure on copy 0 leaves the function before copy 1 is
        // unmapped, so copy 1 still holds the previous table.
        int err = ubi_eba_unmap_leb(ubi, layout_vol, i);
        if (err)
            return err;
        err = ubi_eba_write_leb(ubi, layout_vol, i, ubi->vtbl, 0, ubi->vtbl_size);
        if (err)
            return err;
    }
    return 0;
}

// 0 good, 1 a CRC mismatch (the copy is corrupted), -EINVAL inconsistent.
int vtbl_check(const ubi_device* ubi, const ubi_vtbl_record* vtbl)
{
    int i, n, reserved_pebs, alignment, data_pad, vol_type, name_len, upd_marker, err = 0;
    const char* name;

    for (i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();

        // The big-endian fields go into signed ints, so a stored value of 0x80000000 or more turns
        // negative and is caught by the sign test below instead of passing as a huge number.
        reserved_pebs = be32_to_cpu(vtbl[i].reserved_pebs);
        alignment = be32_to_cpu(vtbl[i].alignment);
        data_pad = be32_to_cpu(vtbl[i].data_pad);
        upd_marker = vtbl[i].upd_marker;
        vol_type = vtbl[i].vol_type;
        name_len = be16_to_cpu(vtbl[i].name_len);
        name = &vtbl[i].name[0];

        // The CRC is tested before the fields are judged. Damaged bits give 1, which lets
        // process_lvol turn to the other copy. A record with a good CRC but senseless values was
        // written that way, gives -EINVAL and ends the attach.
        u32 crc = ubi_crc32(&vtbl[i], UBI_VTBL_RECORD_SIZE_CRC);
        if (be32_to_cpu(vtbl[i].crc) != crc) {
            ubi_err("bad CRC at record %u: %#08x, not %#08x", i, crc, be32_to_cpu(vtbl[i].crc));
            ubi_dump_vtbl_record(&vtbl[i], i);
            return 1;
        }

        // Zero reserved PEBs marks a free slot. It must match the empty record in full, so a stray
        // name or flag is refused. The checks below are skipped because a free slot's alignment of
        // 0 would fail them.
        if (reserved_pebs == 0) {
            if (memcmp(&vtbl[i], &empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }

        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
            err = 3;
            goto bad;
        }
        // Alignment 0 has to be excluded before the modulo below divides by it.
        if (alignment > ubi->leb_size || alignment == 0) {
            err = 4;
            goto bad;
        }
        // The mask yields the remainder because min_io_size is a power of two. With 2048,
        // alignment 4096 gives 0 and passes, while 3000 gives 952 and fails. Alignment 1 means no
        // alignment and is let through.
        n = alignment & (ubi->min_io_size - 1);
        if (alignment != 1 && n) {
            err = 5;
            goto bad;
        }
        // data_pad is the tail of each LEB left unused so that the usable part is a multiple of
        // the alignment. With leb_size 126976 and alignment 10240 the remainder is 4096, which
        // leaves 122880 usable bytes.
        n = ubi->leb_size % alignment;
        if (data_pad != n) {
            ubi_err("bad data_pad, has to be %d", n);
            err = 6;
            goto bad;
        }
        if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_peb_count)
            ubi_err("too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
        // The length is bounded before strnlen uses it, which keeps the read of name_len + 1 bytes
        // inside the name array.
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (name[0] == '\0') {
            err = 11;
            goto bad;
        }
        // Looking one byte past the stated length shows that the terminator sits exactly there.
        // For name_len 4, "data" gives 4 and passes; "database" gives 5 and "dat" gives 3, and
        // both are refused.
        if (name_len != (int)strnlen(name, name_len + 1)) {
            err = 12;
            goto bad;
        }
    }

    // No two volumes of one name.
    for (i = 0; i < ubi->vtbl_slots - 1; i++) {
        // Starting n above i compares each pair once. Free slots have name length 0 and are passed
        // over, or two of them would count as duplicates. The lengths must be equal first,
        // otherwise "data" would match the start of "database".
        for (n = i + 1; n < ubi->vtbl_slots; n++) {
            int len1 = be16_to_cpu(vtbl[i].name_len);
            int len2 = be16_to_cpu(vtbl[n].name_len);
            if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, len1)) {
                ubi_err("volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    }
    return 0;

// i still holds the failing slot here. The error number goes to the log alone; the caller sees
// -EINVAL.
bad:
    ubi_err("volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

// Writes copy `copy` of the table into a fresh PEB during attach.
int create_vtbl(ubi_device* ubi, ubi_attach_info* ai, int copy, void* vtbl)
{
    int err, tries = 0;
    ubi_ainf_peb* new_aeb;
    ubi_vid_hdr* vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    if (!vid_hdr)
        return -ENOMEM;

retry:
    new_aeb = ubi_early_get_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
        err = PTR_ERR(new_aeb);
        goto out_free;
    }

    vid_hdr->vol_type = UBI_LAYOUT_VOLUME_TYPE;
    vid_hdr->vol_id = cpu_to_be32(UBI_LAYOUT_VOLUME_ID);
    vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
    vid_hdr->data_size = vid_hdr->used_ebs = vid_hdr->data_pad = cpu_to_be32(0);
    vid_hdr->lnum = cpu_to_be32(copy);
    // The increment comes first, so the copy gets a number above the highest seen so far. If
    // max_sqnum is 57, this attempt carries 58 and a retry 59, and the latest attempt wins.
    vid_hdr->sqnum = cpu_to_be64(++ai->max_sqnum);

    // The header goes before the data. A cut between the two leaves a PEB that claims this LEB
    // without a full table, which the record CRCs reveal at the next attach.
    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vid_hdr);
    if (err)
        goto write_error;
    err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
    if (err)
        goto write_error;

    // The old PEB of this copy, if any, loses to the higher sequence
    // number and goes to be erased.
    err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
    // ubi_add_to_av was given the PEB number and erase counter, not this entry, so the entry is
    // freed here whether that call succeeded or not.
    kmem_cache_free(ai->aeb_slab_cache, new_aeb);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;

write_error:
    // Just -EIO is retried, five times at most, so up to six PEBs are tried. A retry hands the
    // entry to ai->erase, which owns it from then on; on the last failure, or on another error, it
    // is freed below.
    if (err == -EIO && ++tries <= 5) {
        // Another PEB, this one is erased again first.
        list_add(&new_aeb->list, &ai->erase);
        goto retry;
    }
    kmem_cache_free(ai->aeb_slab_cache, new_aeb);
out_free:
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

// Reads both copies of the table, checks them and repairs the bad one.
ubi_vtbl_record* process_lvol(ubi_device* ubi, ubi_attach_info* ai, ubi_ainf_volume* av)
{
    int err;
    void* leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
    // A copy counts as corrupted until it has been checked. A LEB that the scan did not find keeps
    // the 1 and so takes the same repair path as a damaged one.
    int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};

    for (rb_node* rb = rb_first(&av->root); rb; rb = rb_next(rb)) {
        ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
        if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) {
            ubi_err("bad LEB %d in layout volume", aeb->lnum);
            err = -EINVAL;
            goto out_free;
        }
        leb[aeb->lnum] = vzalloc(ubi->vtbl_size);
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
        if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err))
            // The record CRCs decide; the PEB is moved away later.
            aeb->scrub = 1;
        else if (err)
            goto out_free;
    }

    // Set once for the exits below that find the table unusable; create_vtbl overwrites err with
    // its own result.
    err = -EINVAL;
    if (leb[0]) {
        leb_corrupted[0] = vtbl_check(ubi, static_cast<ubi_vtbl_record*>(leb[0]));
        if (leb_corrupted[0] < 0)
            goto out_free;
    }

    // Copy 0 is written first, so a good copy 0 is the newer one. Copy 1 is judged by equality,
    // not by its own CRC: after a cut between the two writes it holds a valid but older table and
    // must be replaced.
    if (!leb_corrupted[0]) {
        if (!leb[1])
            leb_corrupted[1] = 1;
        else
            leb_corrupted[1] = memcmp(leb[0], leb[1], ubi->vtbl_size);
        if (leb_corrupted[1]) {
            ubi_warn("volume table copy #2 is corrupted");
            err = create_vtbl(ubi, ai, 1, leb[0]);
            if (err)
                goto out_free;
            ubi_msg("volume table was restored");
        }
        // The caller keeps leb[0] as ubi->vtbl and frees it later, so just the other buffer is
        // released.
        vfree(leb[1]);
        return static_cast<ubi_vtbl_record*>(leb[0]);
    }

    // Copy 0 is damaged or absent, as after a cut during its rewrite. Copy 1 has nothing to be
    // compared with and must pass the full check by itself.
    if (leb[1]) {
        leb_corrupted[1] = vtbl_check(ubi, static_cast<ubi_vtbl_record*>(leb[1]));
        if (leb_corrupted[1] < 0)
            goto out_free;
    }
    if (leb_corrupted[1]) {
        ubi_err("both volume tables are corrupted");
        goto out_free;
    }

    ubi_warn("volume table copy #1 is corrupted");
    // Restoring from copy 1 brings back the table as it was before the interrupted rewrite, so
    // that change is dropped as a whole.
    err = create_vtbl(ubi, ai, 0, leb[1]);
    if (err)
        goto out_free;
    ubi_msg("volume table was restored");
    vfree(leb[0]);
    return static_cast<ubi_vtbl_record*>(leb[1]);

out_free:
    // vfree ignores null, so this exit serves whether none, one or both buffers were allocated.
    vfree(leb[0]);
    vfree(leb[1]);
    return ERR_PTR(err);
}

// An empty table, written as both copies, for an empty device.
ubi_vtbl_record* create_empty_lvol(ubi_device* ubi, ubi_attach_info* ai)
{
    ubi_vtbl_record* vtbl = static_cast<ubi_vtbl_record*>(vzalloc(ubi->vtbl_size));
    if (!vtbl)
        return ERR_PTR(-ENOMEM);
    // Zeroed memory is not enough: each slot needs the CRC of the empty record, or vtbl_check
    // would reject the table at the next attach.
    for (int i = 0; i < ubi->vtbl_slots; i++)
        memcpy(&vtbl[i], &empty_vtbl_record, UBI_VTBL_RECORD_SIZE);

    // If the device loses power after copy 0, the next attach finds one good copy and process_lvol
    // writes the second.
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = create_vtbl(ubi, ai, i, vtbl);
        if (err) {
            vfree(vtbl);
            return ERR_PTR(err);
        }
    }
    return vtbl;
}

// Volume records from the table, with the static volumes' sizes from the
// attach information.
int init_volumes(ubi_device* ubi, const ubi_attach_info* ai, const ubi_vtbl_record* vtbl)
{
    int i, reserved_pebs = 0;
    ubi_volume* vol;

    for (i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        if (be32_to_cpu(vtbl[i].reserved_pebs) == 0)
            continue;

        // Zeroed memory matters here: a static volume without data keeps used_ebs, used_bytes and
        // corrupted at 0 from this allocation.
        vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
        if (!vol)
            return -ENOMEM;

        vol->reserved_pebs = be32_to_cpu(vtbl[i].reserved_pebs);
        vol->alignment = be32_to_cpu(vtbl[i].alignment);
        vol->data_pad = be32_to_cpu(vtbl[i].data_pad);
        vol->upd_marker = vtbl[i].upd_marker;
        // The on-flash type code becomes the in-memory one, which check_av later compares with the
        // attach information. vtbl_check admitted two codes, so anything not dynamic is static.
        vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
        vol->name_len = be16_to_cpu(vtbl[i].name_len);
        vol->usable_leb_size = ubi->leb_size - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, vol->name_len);
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;

        if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
            // -1 means that no auto-resize volume has been seen. The new volume is not in
            // ubi->volumes yet and must be freed here; those already entered are freed by the
            // error path of ubi_read_volume_table.
            if (ubi->autoresize_vol_id != -1) {
                ubi_err("more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
                kfree(vol);
                return -EINVAL;
            }
            ubi->autoresize_vol_id = i;
        }

        ubi_assert(!ubi->volumes[i]);
        ubi->volumes[i] = vol;
        ubi->vol_count += 1;
        vol->ubi = ubi;
        reserved_pebs += vol->reserved_pebs;

        if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
            // A dynamic volume counts each reserved LEB as used and full. The cast widens before
            // the multiplication: 40000 LEBs of 126976 bytes make 5079040000, too much for 32
            // bits.
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
            continue;
        }

        // A static volume holds what its LEBs say.
        const ubi_ainf_volume* av = ubi_find_av(ai, i);
        if (!av || !av->leb_count)
            continue;
        // used_ebs is the number of LEBs the volume should have. If 3 of 5 were found, the volume
        // is marked corrupted with its sizes left at 0, and the attach goes on.
        if (av->leb_count != av->used_ebs) {
            ubi_warn("static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        // All LEBs but the last are full. With 3 LEBs of 126976 usable bytes and 1000 bytes in the
        // last, used_bytes is 2 * 126976 + 1000 = 254952.
        vol->used_bytes = (long long)(vol->used_ebs - 1) * vol->usable_leb_size;
        vol->used_bytes += av->last_data_size;
        vol->last_eb_bytes = av->last_data_size;
    }

    // The layout volume holds the table and has no record in it, so its description is built by
    // hand. data_pad stays 0 from the allocation.
    vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = UBI_LAYOUT_VOLUME_ALIGN;
    vol->vol_type = UBI_DYNAMIC_VOLUME;
    vol->name_len = sizeof("layout volume") - 1;
    memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, vol->name_len);
    vol->usable_leb_size = ubi->leb_size;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = (long long)vol->used_ebs * (ubi->leb_size - vol->data_pad);
    vol->vol_id = UBI_LAYOUT_VOLUME_ID;
    vol->ref_count = 1;

    // i equals vtbl_slots after the loop, the first index past the user slots, which is where
    // vol_id2idx places the layout volume.
    ubi_assert(!ubi->volumes[i]);
    ubi->volumes[vol_id2idx(ubi, vol->vol_id)] = vol;
    reserved_pebs += vol->reserved_pebs;
    ubi->vol_count += 1;
    vol->ubi = ubi;

    if (reserved_pebs > ubi->avail_pebs) {
        ubi_err("not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
        if (ubi->corr_peb_count)
            ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
    }
    ubi->rsvd_pebs += reserved_pebs;
    ubi->avail_pebs -= reserved_pebs;
    return 0;
}

// Compares what the scan found for one volume with its description from init_volumes. One mismatch
// fails the attach with -EINVAL; the number tells the log which test it was.
int check_av(const ubi_volume* vol, const ubi_ainf_volume* av)
{
    int err;
    // LEB numbers start at 0, so with 10 reserved PEBs the highest number allowed is 9, while the
    // count tested next may be 10.
    if (av->highest_lnum >= vol->reserved_pebs) {
        err = 1;
        goto bad;
    }
    if (av->leb_count > vol->reserved_pebs) {
        err = 2;
        goto bad;
    }
    if (av->vol_type != vol->vol_type) {
        err = 3;
        goto bad;
    }
    if (av->used_ebs > vol->reserved_pebs) {
        err = 4;
        goto bad;
    }
    if (av->data_pad != vol->data_pad) {
        err = 5;
        goto bad;
    }
    return 0;

bad:
    ubi_err("bad attaching information, error %d", err);
    ubi_dump_av(av);
    ubi_dump_vol_info(vol);
    return -EINVAL;
}

// The attach information must fit the table: volumes without a slot are
// dropped (their PEBs erased), the others must agree with their records.
int check_attaching_info(const ubi_device* ubi, ubi_attach_info* ai)
{
    if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
        ubi_err("found %d volumes while attaching, maximum is %d + %d", ai->vols_found, UBI_INT_VOL_COUNT,
                ubi->vtbl_slots);
        return -EINVAL;
    }
    // Ids from UBI_INTERNAL_VOL_START upwards belong to internal volumes such as the layout
    // volume, so a large id is an error just in the gap below that start.
    if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT &&
        ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err("too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }

    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        cond_resched();
        ubi_ainf_volume* av = ubi_find_av(ai, idx2vol_id(ubi, i));
        const ubi_volume* vol = ubi->volumes[i];
        if (!vol) {
            if (av)
                ubi_remove_av(ai, av);
            continue;
        }
        if (av) {
            int err = check_av(vol, av);
            if (err)
                return err;
        }
    }

    // A user volume id just past the slots has no record at all.
    if (ubi->vtbl_slots < UBI_MAX_VOLUMES) {
        // The loop above takes index vtbl_slots for the layout volume and so does not look up a
        // user volume with that id, and the range test lets the id through because it adds
        // UBI_INT_VOL_COUNT.
        ubi_ainf_volume* av = ubi_find_av(ai, ubi->vtbl_slots);
        if (av)
            ubi_remove_av(ai, av);
    }
    return 0;
}

}  // namespace

// Replaces one record in memory and rewrites the whole table. A null vtbl_rec clears the slot. The
// CRC is set in the caller's record, so its other fields must be final before the call. Nothing
// here locks ubi->vtbl, so calls must not overlap.
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec)
{
    ubi_assert(idx >= 0 && idx < ubi->vtbl_slots);

    if (!vtbl_rec) {
        vtbl_rec = &empty_vtbl_record;
    } else {
        u32 crc = ubi_crc32(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC);
        vtbl_rec->crc = cpu_to_be32(crc);
    }
    // Memory changes first because write_both_copies takes its data from ubi->vtbl.
    memcpy(&ubi->vtbl[idx], vtbl_rec, sizeof(ubi_vtbl_record));
    return write_both_copies(ubi);
}

// Applies a list of renames and removals in memory and writes the table once. After a power cut
// the flash therefore shows the whole batch or none of it, and two volumes can swap names without
// a duplicate reaching the flash.
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list)
{
    for (ubi_rename_entry* re : list_entries(rename_list, &ubi_rename_entry::list)) {
        ubi_volume* vol = re->desc->vol;
        ubi_vtbl_record* vtbl_rec = &ubi->vtbl[vol->vol_id];

        if (re->remove) {
            memcpy(vtbl_rec, &empty_vtbl_record, sizeof(ubi_vtbl_record));
            continue;
        }
        vtbl_rec->name_len = cpu_to_be16(re->new_name_len);
        memcpy(vtbl_rec->name, re->new_name, re->new_name_len);
        // The rest of the name field is zeroed, terminator included. Renaming "database" to "data"
        // without this would leave "base" behind, and vtbl_check would find 5 characters instead
        // of 4.
        memset(vtbl_rec->name + re->new_name_len, 0, UBI_VOL_NAME_MAX + 1 - re->new_name_len);
        // The CRC covers name_len and name, so it is computed after both are set.
        vtbl_rec->crc = cpu_to_be32(ubi_crc32(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
    }
    return write_both_copies(ubi);
}

// Works out the table size, loads or creates the table, builds the volumes and checks them against
// the scan. On failure the table and volumes are freed and their pointers cleared.
int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai)
{
    int err;
    ubi_ainf_volume* av;

    // Must precede create_empty_lvol and process_lvol, which both use the empty record.
    empty_vtbl_record.crc = cpu_to_be32(EMPTY_RECORD_CRC);

    // As many slots as fit in one LEB, up to the maximum. With 172-byte records, a 126976-byte LEB
    // would hold 738, cut to 128; 128 * 172 = 22016 bytes, rounded up to 22528 for 2048-byte
    // pages.
    ubi->vtbl_slots = ubi->leb_size / UBI_VTBL_RECORD_SIZE;
    if (ubi->vtbl_slots > UBI_MAX_VOLUMES)
        ubi->vtbl_slots = UBI_MAX_VOLUMES;
    ubi->vtbl_size = ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE;
    ubi->vtbl_size = ALIGN(ubi->vtbl_size, ubi->min_io_size);

    av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
    if (!av) {
        // No table: the scan found an empty device, or this is no UBI image.
        if (ai->is_empty) {
            ubi->vtbl = create_empty_lvol(ubi, ai);
            if (IS_ERR(ubi->vtbl)) {
                err = PTR_ERR(ubi->vtbl);
                // An error pointer must not stay in ubi->vtbl, where it would pass for a table.
                ubi->vtbl = nullptr;
                return err;
            }
        } else {
            ubi_err("the layout volume was not found");
            return -EINVAL;
        }
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_err("too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        ubi->vtbl = process_lvol(ubi, ai, av);
        if (IS_ERR(ubi->vtbl)) {
            err = PTR_ERR(ubi->vtbl);
            ubi->vtbl = nullptr;
            return err;
        }
    }

    // Set before init_volumes, which moves PEBs from the available to the reserved count.
    // Corrupted PEBs are kept aside and cannot be handed out, so they are subtracted.
    ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;

    err = init_volumes(ubi, ai, ubi->vtbl);
    if (err)
        goto out_free;
    err = check_attaching_info(ubi, ai);
    if (err)
        goto out_free;
    return 0;

out_free:
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    // kfree ignores null, so this also cleans up after an init_volumes that stopped halfway.
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        kfree(ubi->volumes[i]);
        ubi->volumes[i] = nullptr;
    }
    return err;
}
