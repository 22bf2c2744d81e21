// The attach scan: both headers of every PEB are read and the picture of
// the device rebuilt from them alone: which PEB holds which LEB, which are
// free, which must be erased, which are corrupted and which belong to
// internal volumes this system does not know. Two PEBs claiming one LEB
// (a cut operation, or a wear-levelling copy) are decided here.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/hexdump.h>
#include <drelm/math64.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/traps.h>

namespace {

// Rebuilds the device state in one pass: scan_all hands each PEB to scan_peb, which puts it on a
// list of ubi_attach_info or, through ubi_add_to_av, into the tree of its volume, while counters
// gather in the same struct. late_analysis then accepts or refuses the device, and after that
// unknown erase counters are replaced by the mean. ubi_attach passes the result to the volume
// table, wear-levelling and EBA setup in that order, and frees it whether or not they succeed.
// Data reads share ubi->peb_buf and hold buf_mutex.
constexpr int UBI_UNKNOWN = -1;

ubi_ainf_peb* alloc_aeb(ubi_attach_info* ai)
{
    return static_cast<ubi_ainf_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
}

// The PEB holds a corrupted VID header over data: kept, never erased.
int add_corrupted(ubi_attach_info* ai, int pnum, int ec)
{
    ubi_ainf_peb* aeb = alloc_aeb(ai);
    if (!aeb)
        return -ENOMEM;
    // Counted only once the allocation has worked, so the counter matches the length of the corr
    // list that late_analysis prints and judges.
    ai->corr_peb_count++;
    aeb->pnum = pnum;
    aeb->ec = ec;
    aeb->vol_id = aeb->lnum = UBI_UNKNOWN;
    list_add(&aeb->list, &ai->corr);
    return 0;
}

// Checks a new VID header against what is known about its volume.
int validate_vid_hdr(const ubi_vid_hdr* vid_hdr, const ubi_ainf_volume* av, int pnum)
{
    int vol_type = vid_hdr->vol_type;
    int vol_id = be32_to_cpu(vid_hdr->vol_id);
    int used_ebs = be32_to_cpu(vid_hdr->used_ebs);
    int data_pad = be32_to_cpu(vid_hdr->data_pad);

    // The first LEB of a volume has nothing to be compared with: add_volume has just filled the
    // record from this same header.
    if (av->leb_count == 0)
        return 0;
    if (vol_id != av->vol_id) {
        ubi_err("inconsistent vol_id");
        goto bad;
    }
    // The header and the record use different constants for the type, so each side is first
    // reduced to "is it static" and the answers are compared.
    if ((av->vol_type == UBI_STATIC_VOLUME) != (vol_type == UBI_VID_STATIC)) {
        ubi_err("inconsistent vol_type");
        goto bad;
    }
    if (used_ebs != av->used_ebs) {
        ubi_err("inconsistent used_ebs");
        goto bad;
    }
    if (data_pad != av->data_pad) {
        ubi_err("inconsistent data_pad");
        goto bad;
    }
    return 0;

bad:
    ubi_err("inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

// The volume record of a VID header's volume, created on first sight.
ubi_ainf_volume* add_volume(ubi_attach_info* ai, int vol_id, const ubi_vid_hdr* vid_hdr)
{
    rb_node** p = &ai->volumes.rb_node;
    rb_node* parent = nullptr;

    while (*p) {
        parent = *p;
        ubi_ainf_volume* av = rb_entry(parent, ubi_ainf_volume, rb);
        if (vol_id == av->vol_id)
            return av;
        // Larger IDs go to the left, the reverse of the usual order. ubi_find_av descends the same
        // way, and the two must stay in step or lookups miss existing volumes.
        p = vol_id > av->vol_id ? &(*p)->rb_left : &(*p)->rb_right;
    }

    ubi_ainf_volume* av = static_cast<ubi_ainf_volume*>(kzalloc(sizeof(*av), GFP_KERNEL));
    if (!av)
        return ERR_PTR(-ENOMEM);
    av->highest_lnum = av->leb_count = 0;
    av->vol_id = vol_id;
    av->root = RB_ROOT;
    av->used_ebs = be32_to_cpu(vid_hdr->used_ebs);
    av->data_pad = be32_to_cpu(vid_hdr->data_pad);
    av->compat = vid_hdr->compat;
    av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
    // The ID is recorded on creation only, which is enough because a later header of the same
    // volume cannot raise it.
    if (vol_id > ai->highest_vol_id)
        ai->highest_vol_id = vol_id;

    // parent and p still point at the empty slot where the search ended, so nothing may change the
    // tree between the search and this link.
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->volumes);
    ai->vols_found++;
    return av;
}

// The VID header's area is corrupted while the EC header is good: a cut
// VID write leaves an empty data area (erase it), anything else is data
// that must not be thrown away.
int check_corruption(ubi_device* ubi, const ubi_vid_hdr* vid_hdr, int pnum)
{
    // peb_buf is one buffer for the whole device; the mutex is held until the content has been
    // checked and dumped.
    mutex_lock(&ubi->buf_mutex);
    memset(ubi->peb_buf, 0x00, ubi->leb_size);

    int err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) {
        // Damage of a power cut: the PEB is erased.
        err = 0;
        goto out_unlock;
    }
    if (err)
        goto out_unlock;

    // err is 0 here, so an area of nothing but 0xFF returns 0 and the caller erases the PEB. The
    // return value 1 means keep it, and a negative one ends the scan.
    if (ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->leb_size))
        goto out_unlock;

    ubi_err("PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
    ubi_err("this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
    ubi_dump_vid_hdr(vid_hdr);
    printk(KERN_ERR "hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buf, ubi->leb_size, true);
    err = 1;

out_unlock:
    mutex_unlock(&ubi->buf_mutex);
    return err;
}

// Reads and classifies both headers of one PEB.
int scan_peb(ubi_device* ubi, ubi_attach_info* ai, int pnum, ubi_ec_hdr* ech, ubi_vid_hdr* vidh)
{
    // Stays UBI_UNKNOWN unless a good EC header is read. set_unknown_ecs later recognises such
    // entries by this value.
    long long ec = UBI_UNKNOWN;
    int err, bitflips = 0, vol_id, ec_err = 0;

    err = ubi_io_is_bad(ubi, pnum);
    if (err < 0)
        return err;
    // A bad PEB is counted and goes on no list, so nothing later can pick it for use.
    if (err) {
        ai->bad_peb_count++;
        return 0;
    }

    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    // Without an EC header the PEB cannot count as free, even if it is blank: it has to be erased
    // and given a header first. The VID header is not read, and the PEB adds nothing to the mean.
    case UBI_READ_ALL_FF:
        ai->empty_peb_count++;
        return ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 0, &ai->erase);
    case UBI_READ_ALL_FF_BITFLIPS:
        ai->empty_peb_count++;
        return ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 1, &ai->erase);
    case UBI_READ_BAD_HDR_ECC:
    case UBI_READ_BAD_HDR:
        // A valid LEB behind a bad EC header gets moved, and a fresh EC
        // header written.
        ec_err = err;
        ec = UBI_UNKNOWN;
        bitflips = 1;
        break;
    default:
        ubi_err("'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    if (!ec_err) {
        if (ech->version != UBI_VERSION) {
            ubi_err("this UBI version is %d, image version is %d", UBI_VERSION, (int)ech->version);
            return -EINVAL;
        }

        ec = be64_to_cpu(ech->ec);
        // The limit is checked while ec is still 64 bits wide, before it is narrowed to int for
        // the lists and the volume tree.
        if (ec > UBI_MAX_ERASECOUNTER) {
            ubi_err("erase counter overflow, max is %d", (int)UBI_MAX_ERASECOUNTER);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }

        // Every PEB of one image carries one sequence number; 0 is a
        // PEB written before the image had one and fits anywhere.
        int image_seq = be32_to_cpu(ech->image_seq);
        // The first non-zero number met becomes the expected one. PEBs with 0, 7, 0, 7 pass and
        // set it to 7; a following 9 ends the attach.
        if (!ubi->image_seq)
            ubi->image_seq = image_seq;
        if (image_seq && ubi->image_seq != image_seq) {
            ubi_err("bad image sequence number %d in PEB %d, expected %d", image_seq, pnum, ubi->image_seq);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
    }

    err = ubi_io_read_vid_hdr(ubi, pnum, vidh, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_READ_ALL_FF:
        // Free means a good EC header and no VID header. If the EC header was bad or showed
        // bitflips, the PEB goes to the head of the erase list instead, to get a fresh header.
        if (ec_err || bitflips)
            err = ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
        else
            err = ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 0, &ai->free);
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_READ_ALL_FF_BITFLIPS:
        err = ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_READ_BAD_HDR_ECC:
        // Counted only when both headers failed with ECC errors. late_analysis uses the number to
        // tell a nearly blank device from one with foreign data.
        if (ec_err == UBI_READ_BAD_HDR_ECC)
            ai->maybe_bad_peb_count++;
        [[fallthrough]];
    case UBI_READ_BAD_HDR:
        if (ec_err) {
            // Both headers corrupted: what an interrupted erase leaves.
            err = ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
        } else {
            // With a good EC header the data area decides: 0 sends the PEB to be erased, 1 keeps
            // it on the corr list.
            err = check_corruption(ubi, vidh, pnum);
            if (err < 0)
                return err;
            if (!err)
                err = ubi_add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
            else
                err = add_corrupted(ai, pnum, ec);
        }
        if (err)
            return err;
        goto adjust_mean_ec;
    default:
        ubi_err("'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    vol_id = be32_to_cpu(vidh->vol_id);
    if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
        int lnum = be32_to_cpu(vidh->lnum);

        // An internal volume of another system: its compat says how to
        // treat it.
        switch (vidh->compat) {
        case UBI_COMPAT_DELETE:
            if (vol_id != UBI_INTERNAL_VOL_START + 1 && vol_id != UBI_INTERNAL_VOL_START + 2)
                ubi_msg("\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
            // This return and the one for preserved volumes skip adjust_mean_ec, so the erase
            // counters of these PEBs do not enter the mean.
            return ubi_add_to_list(ai, pnum, vol_id, lnum, ec, 1, &ai->erase);
        case UBI_COMPAT_RO:
            ubi_msg("read-only compatible internal volume %d:%d found, switch to read-only mode", vol_id,
                    lnum);
            // The break leaves only the switch: the PEB is still added to its volume below, and
            // the device as a whole becomes read-only.
            ubi->ro_mode = 1;
            break;
        case UBI_COMPAT_PRESERVE:
            ubi_msg("\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
            return ubi_add_to_list(ai, pnum, vol_id, lnum, ec, 0, &ai->alien);
        case UBI_COMPAT_REJECT:
            ubi_err("incompatible internal volume %d:%d found", vol_id, lnum);
            return -EINVAL;
        }
    }

    if (ec_err)
        ubi_warn("valid VID header but corrupted EC header at PEB %d", pnum);
    // After a bad EC header ec is UBI_UNKNOWN and bitflips is 1, so a new record is marked for
    // scrubbing.
    err = ubi_add_to_av(ubi, ai, pnum, (int)ec, vidh, bitflips);
    if (err)
        return err;

adjust_mean_ec:
    // Only counters that were really read enter the sum; adding UBI_UNKNOWN, which is -1, would
    // distort the mean.
    if (!ec_err) {
        ai->ec_sum += ec;
        ai->ec_count++;
        if (ec > ai->max_ec)
            ai->max_ec = (int)ec;
    }
    return 0;
}

// Judges the totals once the scan is complete. A negative result refuses the device; an empty one
// is accepted with is_empty set.
int late_analysis(ubi_device* ubi, ubi_attach_info* ai)
{
    int peb_count = ubi->peb_count - ai->bad_peb_count - ai->alien_peb_count;
    // One twentieth of the usable PEBs, or 8 when the division gives 0: 1000 PEBs allow up to 49
    // corrupted ones, and 15 PEBs allow up to 7, since reaching the limit already refuses.
    int max_corr = peb_count / 20 ?: 8;

    // A few corrupted PEBs are a power cut's work; many mean the flash is
    // not ours or is failing.
    if (ai->corr_peb_count) {
        ubi_err("%d PEBs are corrupted and preserved", ai->corr_peb_count);
        printk(KERN_ERR "Corrupted PEBs are:");
        for (ubi_ainf_peb* aeb : list_entries(&ai->corr, &ubi_ainf_peb::list))
            pr_cont(" %d", aeb->pnum);
        pr_cont("\n");

        if (ai->corr_peb_count >= max_corr) {
            ubi_err("too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }

    // True only if no PEB held anything else, as both counters leave out PEBs with a readable EC
    // header.
    if (ai->empty_peb_count + ai->maybe_bad_peb_count == peb_count) {
        // Both headers failing with ECC errors on a few PEBs of an
        // otherwise empty flash are bad blocks; on more, foreign data.
        if (ai->maybe_bad_peb_count <= 2) {
            ai->is_empty = 1;
            ubi_msg("empty MTD device detected");
            // A blank device has no number to take over from its EC headers, so a new one is drawn
            // for those still to be written.
            get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
        } else {
            ubi_err("MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
    }
    return 0;
}

// Frees a volume record and its PEB entries without recursion, which keeps kernel stack use
// constant whatever the size of the tree. No rebalancing is done, so the tree is unusable from the
// first step on.
void destroy_av(ubi_attach_info* ai, ubi_ainf_volume* av)
{
    rb_node* rb = av->root.rb_node;
    // Post-order walk: children are freed before their parent.
    while (rb) {
        if (rb->rb_left) {
            rb = rb->rb_left;
            continue;
        }
        if (rb->rb_right) {
            rb = rb->rb_right;
            continue;
        }
        ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
        rb = rb_parent(rb);
        // The parent's link is cleared so that the walk does not descend into the freed child
        // again. At the root there is no parent, rb becomes null and the loop ends.
        if (rb) {
            if (rb->rb_left == &aeb->rb)
                rb->rb_left = nullptr;
            else
                rb->rb_right = nullptr;
        }
        kmem_cache_free(ai->aeb_slab_cache, aeb);
    }
    kfree(av);
}

// Each entry is freed while the loop stands on it, so list_entries has to fetch the next one
// beforehand.
void free_list(ubi_attach_info* ai, list_head* head)
{
    for (ubi_ainf_peb* aeb : list_entries(head, &ubi_ainf_peb::list)) {
        list_del(&aeb->list);
        kmem_cache_free(ai->aeb_slab_cache, aeb);
    }
}

// Frees entries first, then the slab cache they came from, then ai itself. Entries taken off by
// ubi_early_get_peb are on no list any more and are not reached here, so their holder must release
// them before the cache goes.
void destroy_ai(ubi_attach_info* ai)
{
    free_list(ai, &ai->alien);
    free_list(ai, &ai->erase);
    free_list(ai, &ai->corr);
    free_list(ai, &ai->free);

    rb_node* rb = ai->volumes.rb_node;
    while (rb) {
        if (rb->rb_left) {
            rb = rb->rb_left;
            continue;
        }
        if (rb->rb_right) {
            rb = rb->rb_right;
            continue;
        }
        ubi_ainf_volume* av = rb_entry(rb, ubi_ainf_volume, rb);
        rb = rb_parent(rb);
        if (rb) {
            if (rb->rb_left == &av->rb)
                rb->rb_left = nullptr;
            else
                rb->rb_right = nullptr;
        }
        destroy_av(ai, av);
    }

    if (ai->aeb_slab_cache)
        kmem_cache_destroy(ai->aeb_slab_cache);
    kfree(ai);
}

// Every PEB whose erase counter could not be read gets the mean.
void set_unknown_ecs(ubi_attach_info* ai)
{
    for (rb_node* rb = rb_first(&ai->volumes); rb; rb = rb_next(rb)) {
        ubi_ainf_volume* av = rb_entry(rb, ubi_ainf_volume, rb);
        for (rb_node* r = rb_first(&av->root); r; r = rb_next(r)) {
            ubi_ainf_peb* aeb = rb_entry(r, ubi_ainf_peb, rb);
            if (aeb->ec == UBI_UNKNOWN)
                aeb->ec = ai->mean_ec;
        }
    }
    // The alien list is not among these; its entries keep the counter they were scanned with.
    list_head* lists[] = {&ai->free, &ai->corr, &ai->erase};
    for (list_head* head : lists)
        for (ubi_ainf_peb* aeb : list_entries(head, &ubi_ainf_peb::list))
            if (aeb->ec == UBI_UNKNOWN)
                aeb->ec = ai->mean_ec;
}

// Allocates one pair of header buffers and reuses it for every PEB, so scan_peb must copy what it
// wants to keep. The first negative result ends the scan, and the caller then discards ai with all
// it holds.
int scan_all(ubi_device* ubi, ubi_attach_info* ai)
{
    int err = -ENOMEM;
    ubi_ec_hdr* ech = ubi_alloc_ec_hdr(ubi, GFP_KERNEL);
    // One test covers both allocations: if the first fails the second is not tried, and vidh is
    // null either way.
    ubi_vid_hdr* vidh = ech ? ubi_zalloc_vid_hdr(ubi, GFP_KERNEL) : nullptr;
    if (!vidh)
        goto out_ech;

    for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
        // The loop covers the whole flash and can run long, so other tasks get a chance to run
        // between PEBs.
        cond_resched();
        err = scan_peb(ubi, ai, pnum, ech, vidh);
        if (err < 0)
            goto out_vidh;
    }

    ubi_msg("scanning is finished");

    // Guards the division when no EC header could be read, as on a blank device; mean_ec then
    // stays 0.
    if (ai->ec_count)
        ai->mean_ec = (int)div_u64(ai->ec_sum, ai->ec_count);

    err = late_analysis(ubi, ai);
    if (err)
        goto out_vidh;

    set_unknown_ecs(ai);
    err = 0;

out_vidh:
    ubi_free_vid_hdr(ubi, vidh);
out_ech:
    kfree(ech);
    return err;
}

// Returns an empty record whose lists, tree and slab cache are ready, or null with nothing left
// allocated. destroy_ai is its counterpart.
ubi_attach_info* alloc_ai(void)
{
    ubi_attach_info* ai = static_cast<ubi_attach_info*>(kzalloc(sizeof(*ai), GFP_KERNEL));
    if (!ai)
        return nullptr;
    INIT_LIST_HEAD(&ai->corr);
    INIT_LIST_HEAD(&ai->free);
    INIT_LIST_HEAD(&ai->erase);
    INIT_LIST_HEAD(&ai->alien);
    ai->volumes = RB_ROOT;
    ai->aeb_slab_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(ubi_ainf_peb), 0, 0, nullptr);
    if (!ai->aeb_slab_cache) {
        kfree(ai);
        return nullptr;
    }
    return ai;
}

// Erases a PEB from the erase list and gives it a fresh EC header with
// the new erase counter ec.
int early_erase_peb(ubi_device* ubi, int pnum, long long ec)
{
    // Checked before anything is erased, so a PEB at the limit keeps its content and its old
    // header.
    if (ec >= UBI_MAX_ERASECOUNTER) {
        ubi_err("erase counter overflow at PEB %d, EC %lld", pnum, ec);
        return -EINVAL;
    }

    ubi_ec_hdr* ec_hdr = ubi_alloc_ec_hdr(ubi, GFP_KERNEL);
    if (!ec_hdr)
        return -ENOMEM;
    ec_hdr->ec = cpu_to_be64((u64)ec);

    int err = ubi_io_sync_erase(ubi, pnum, 0);
    // A non-negative result of the erase counts as success. The header can be written only after
    // it, since flash must be erased before it is programmed.
    if (err >= 0)
        err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
    kfree(ec_hdr);
    return err;
}

}  // namespace

// Records a PEB on one of the lists of ai. Only the alien list has a counter updated here;
// corrupted PEBs go through add_corrupted, which keeps its own.
int ubi_add_to_list(ubi_attach_info* ai, int pnum, int vol_id, int lnum, int ec, int to_head, list_head* list)
{
    ubi_ainf_peb* aeb = alloc_aeb(ai);
    if (!aeb)
        return -ENOMEM;
    if (list == &ai->alien)
        ai->alien_peb_count++;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->ec = ec;
    // ubi_early_get_peb walks the erase list from the front, so PEBs put at the head are the first
    // to be erased and reused.
    if (to_head)
        list_add(&aeb->list, list);
    else
        list_add_tail(&aeb->list, list);
    return 0;
}

// Decides which of two PEBs holds the valid content of a LEB. A result of 0 or more is a set of
// bits: 1 means the PEB pnum wins over aeb, 2 that the winner showed bitflips, 4 that the newer
// one was a damaged copy. For example, 3 is a newer PEB that wins but needs scrubbing, and 5 an
// older one that wins because the recorded copy is damaged. Negative values are errors.
int ubi_compare_lebs(ubi_device* ubi, const ubi_ainf_peb* aeb, int pnum, const ubi_vid_hdr* vid_hdr)
{
    int len, err, second_is_newer, bitflips = 0, corrupted = 0;
    u32 data_crc, crc;
    ubi_vid_hdr* vh = nullptr;
    unsigned long long sqnum2 = be64_to_cpu(vid_hdr->sqnum);

    // ubi_add_to_av has already refused equal non-zero numbers, so coming from there both are 0
    // and the age cannot be told.
    if (sqnum2 == aeb->sqnum) {
        // Only headers without sequence numbers can get here.
        ubi_err("unsupported on-flash UBI format");
        return -EINVAL;
    }

    second_is_newer = sqnum2 > aeb->sqnum;

    if (second_is_newer) {
        // Without the copy flag the higher sequence number settles it and no data is read. Only a
        // wear-levelling copy may have been cut off before its data was complete.
        if (!vid_hdr->copy_flag)
            return 1;
    } else {
        if (!aeb->copy_flag)
            return 0;

        // The older record won: its data are checked, so its header is
        // needed again.
        pnum = aeb->pnum;
        // The record in aeb does not keep data_size and data_crc. From here on pnum and vid_hdr
        // mean the older-found PEB, whichever of the two is being checked.
        vh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
        if (!vh)
            return -ENOMEM;
        err = ubi_io_read_vid_hdr(ubi, pnum, vh, 0);
        if (err) {
            if (err == UBI_READ_BITFLIPS) {
                bitflips = 1;
            } else {
                ubi_err("VID of PEB %d header is bad, but it was OK earlier, err %d", pnum, err);
                if (err > 0)
                    err = -EIO;
                goto out_free_vidh;
            }
        }
        vid_hdr = vh;
    }

    // A copy a power cut may have interrupted: its data must match its CRC.
    len = be32_to_cpu(vid_hdr->data_size);
    mutex_lock(&ubi->buf_mutex);
    err = ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len);
    // Bitflips and ECC errors do not end the comparison: the data is in the buffer, and the CRC
    // below shows whether it can be used.
    if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err))
        goto out_unlock;

    data_crc = be32_to_cpu(vid_hdr->data_crc);
    crc = ubi_crc32(ubi->peb_buf, len);
    if (crc != data_crc) {
        corrupted = 1;
        // The damaged copy loses, so bitflips seen in it say nothing about the winner, whose data
        // has not been read.
        bitflips = 0;
        second_is_newer = !second_is_newer;
    } else {
        bitflips |= !!err;
    }
    mutex_unlock(&ubi->buf_mutex);
    ubi_free_vid_hdr(ubi, vh);

    if (second_is_newer)
        return 1 | (bitflips << 1) | (corrupted << 2);
    return (bitflips << 1) | (corrupted << 2);

out_unlock:
    mutex_unlock(&ubi->buf_mutex);
out_free_vidh:
    ubi_free_vid_hdr(ubi, vh);
    return err;
}

// Adds a PEB with a readable VID header to its volume, keeping one entry per LEB in the tree. If
// the LEB is already there, the loser goes to the erase list and the tree keeps its shape.
int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr,
                  int bitflips)
{
    int err, vol_id, lnum;
    unsigned long long sqnum;
    ubi_ainf_volume* av;
    ubi_ainf_peb* aeb;
    rb_node **p, *parent = nullptr;

    vol_id = be32_to_cpu(vid_hdr->vol_id);
    lnum = be32_to_cpu(vid_hdr->lnum);
    sqnum = be64_to_cpu(vid_hdr->sqnum);

    av = add_volume(ai, vol_id, vid_hdr);
    if (IS_ERR(av))
        return PTR_ERR(av);

    // Raised before any comparison, so the number of a PEB that loses counts too and later writes
    // can start above all those seen.
    if (ai->max_sqnum < sqnum)
        ai->max_sqnum = sqnum;

    p = &av->root.rb_node;
    while (*p) {
        parent = *p;
        aeb = rb_entry(parent, ubi_ainf_peb, rb);
        if (lnum != aeb->lnum) {
            p = lnum < aeb->lnum ? &(*p)->rb_left : &(*p)->rb_right;
            continue;
        }

        // Two PEBs of one LEB.
        if (aeb->sqnum == sqnum && sqnum != 0) {
            ubi_err("two LEBs with same sequence number %llu", sqnum);
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }

        int cmp_res = ubi_compare_lebs(ubi, aeb, pnum, vid_hdr);
        if (cmp_res < 0)
            return cmp_res;

        if (cmp_res & 1) {
            // The new PEB is the valid one: the old goes to be erased.
            err = validate_vid_hdr(vid_hdr, av, pnum);
            if (err)
                return err;
            // The old PEB's values are saved in a new list entry first, because the lines below
            // overwrite the tree node in place. The LEB number is unchanged, so the node keeps its
            // position. A damaged copy goes to the head of the list.
            err = ubi_add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase);
            if (err)
                return err;

            aeb->ec = ec;
            aeb->pnum = pnum;
            aeb->vol_id = vol_id;
            aeb->lnum = lnum;
            aeb->scrub = ((cmp_res & 2) || bitflips);
            aeb->copy_flag = vid_hdr->copy_flag;
            aeb->sqnum = sqnum;

            // last_data_size belongs to the highest LEB, so it follows the winner only when that
            // LEB was replaced.
            if (av->highest_lnum == lnum)
                av->last_data_size = be32_to_cpu(vid_hdr->data_size);
            return 0;
        }
        return ubi_add_to_list(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase);
    }

    err = validate_vid_hdr(vid_hdr, av, pnum);
    if (err)
        return err;

    aeb = alloc_aeb(ai);
    if (!aeb)
        return -ENOMEM;
    aeb->ec = ec;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;

    // Equality matters for LEB 0: highest_lnum starts at 0, and a strict comparison would leave
    // last_data_size unset for a volume with only that LEB.
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = be32_to_cpu(vid_hdr->data_size);
    }
    // Incremented only for a LEB not seen before. It also switches on the checks of
    // validate_vid_hdr for the next header.
    av->leb_count++;
    rb_link_node(&aeb->rb, parent, p);
    rb_insert_color(&aeb->rb, &av->root);
    return 0;
}

ubi_ainf_volume* ubi_find_av(const ubi_attach_info* ai, int vol_id)
{
    rb_node* p = ai->volumes.rb_node;
    while (p) {
        ubi_ainf_volume* av = rb_entry(p, ubi_ainf_volume, rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? p->rb_left : p->rb_right;
    }
    return nullptr;
}

// Drops a volume found by the scan: its PEBs move to the erase list and its record is freed, so av
// must not be used afterwards.
void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_volume* av)
{
    rb_node* rb;
    while ((rb = rb_first(&av->root))) {
        ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
        // The entry leaves the tree before it is linked into the list, and rb_first is asked again
        // each time because the erase rebalances the tree.
        rb_erase(&aeb->rb, &av->root);
        list_add_tail(&aeb->list, &ai->erase);
    }
    rb_erase(&av->rb, &ai->volumes);
    kfree(av);
    ai->vols_found--;
}

// Hands out a PEB that is ready for writing, before wear-levelling runs. The entry is taken off
// its list and belongs to the caller from then on. Failure is an error pointer, never null.
ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai)
{
    if (!list_empty(&ai->free)) {
        ubi_ainf_peb* aeb = list_entry(ai->free.next, ubi_ainf_peb, list);
        list_del(&aeb->list);
        return aeb;
    }

    // Nothing free yet: erase one of the PEBs waiting for it.
    for (ubi_ainf_peb* aeb : list_entries(&ai->erase, &ubi_ainf_peb::list)) {
        if (aeb->ec == UBI_UNKNOWN)
            aeb->ec = ai->mean_ec;
        // The addition is done in 64 bits, so a counter at the top of the int range cannot wrap
        // before the limit check. If the erase fails, the entry stays on the list and the next one
        // is tried.
        if (early_erase_peb(ubi, aeb->pnum, (long long)aeb->ec + 1))
            continue;
        // Brings the record in line with the header just written, and only after the write has
        // succeeded.
        aeb->ec += 1;
        list_del(&aeb->list);
        return aeb;
    }

    ubi_err("no free eraseblocks");
    return ERR_PTR(-ENOSPC);
}

// Runs the scan and builds the device from it. The labels at the end undo the steps in reverse
// order, and each failure jumps to the label for what has been set up so far.
int ubi_attach(ubi_device* ubi, int)
{
    ubi_attach_info* ai = alloc_ai();
    if (!ai)
        return -ENOMEM;

    int err = scan_all(ubi, ai);
    if (err)
        goto out_ai;

    ubi->bad_peb_count = ai->bad_peb_count;
    ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
    ubi->corr_peb_count = ai->corr_peb_count;
    ubi->max_ec = ai->max_ec;
    ubi->mean_ec = ai->mean_ec;

    err = ubi_read_volume_table(ubi, ai);
    if (err)
        goto out_ai;

    err = ubi_wl_init(ubi, ai);
    if (err)
        goto out_vtbl;

    err = ubi_eba_init(ubi, ai);
    if (err)
        goto out_wl;

    // The scan data is needed only while attaching, so it is freed on success as well.
    destroy_ai(ai);
    return 0;

out_wl:
    ubi_wl_close(ubi);
out_vtbl:
    ubi_free_internal_volumes(ubi);
    // The user volumes are records only: nothing registered them yet.
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        // Slots may be empty. Each pointer is cleared after the free so that later cleanup of the
        // device does not find a stale volume.
        if (ubi->volumes[i]) {
            kfree(ubi->volumes[i]->eba_tbl);
            kfree(ubi->volumes[i]);
            ubi->volumes[i] = nullptr;
        }
    }
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
out_ai:
    destroy_ai(ai);
    return err;
}
