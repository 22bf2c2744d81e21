// Finding an HFS+ volume on its device: sector I/O of whole device blocks,
// optical-disc sessions, the HFS wrapper around an embedded volume, Apple
// partition maps, and the primary and backup volume headers.
#include "hfsplus_fs.h"
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/cdrom.h>
#include <drelm/completion.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>
#include <drelm/log2.h>

namespace {

// The control bit of a table-of-contents entry that marks a data track.
constexpr u8 CDROM_DATA_TRACK_BIT = 0x04;

// The device cannot transfer less than a logical block, so buffers handed to hfsplus_submit_bio
// must hold this many bytes, not just one sector.
unsigned int io_size(super_block* sb)
{
    unsigned int size = bdev_logical_block_size(sb->s_bdev);
    return size < HFSPLUS_SECTOR_SIZE ? HFSPLUS_SECTOR_SIZE : size;
}

// The completion comes last, because the waiter may then drop the bio and leave the stack frame
// that holds the completion.
void hfsplus_end_io_sync(bio* b, int err)
{
    if (err)
        clear_bit(BIO_UPTODATE, &b->bi_flags);
    complete(static_cast<completion*>(b->bi_private));
}

}  // namespace

// The buffer covers one logical block of the device; a read hands back
// where the wanted 512-byte sector lies inside it, a write sends the whole
// buffer, so a header goes out with the sectors read in beside it.
int hfsplus_submit_bio(super_block* sb, sector_t sector, void* buf, void** data, int rw)
{
    unsigned int size = io_size(sb);
    // The masks need a size that is a power of two. With 2048-byte blocks, sector 2 starts at byte
    // 1024, so offset is 1024 and the transfer begins at sector 0.
    u64 start = (u64)sector << HFSPLUS_SECTOR_SHIFT;
    unsigned int offset = (unsigned int)(start & (size - 1));
    sector &= ~(sector_t)((size >> HFSPLUS_SECTOR_SHIFT) - 1);

    // The buffer need not start on a page boundary and may then touch one page more, hence the
    // extra slot.
    bio* b = bio_alloc(GFP_NOIO, 1 + size / PAGE_SIZE);
    if (!b)
        return -EIO;
    DECLARE_COMPLETION_ONSTACK(wait);
    b->bi_sector = sector;
    b->bi_bdev = sb->s_bdev;
    b->bi_end_io = hfsplus_end_io_sync;
    b->bi_private = &wait;
    if (rw == HFSPLUS_RW_READ && data)
        *data = static_cast<char*>(buf) + offset;

    // The buffer is added page by page through virt_to_page, so it must be directly mapped memory
    // such as kmalloc returns. A short add gives up before anything is submitted.
    char* p = static_cast<char*>(buf);
    unsigned int left = size;
    while (left) {
        unsigned int page_off = offset_in_page(p);
        unsigned int len = PAGE_SIZE - page_off;
        if (len > left)
            len = left;
        if ((unsigned int)bio_add_page(b, virt_to_page(p), len, page_off) != len) {
            bio_put(b);
            return -EIO;
        }
        left -= len;
        p += len;
    }
    submit_bio(rw == HFSPLUS_RW_WRITE ? WRITE_SYNC : READ, b);
    // The completion lives on this stack frame, so there is no return before it fires. The flag is
    // read before bio_put, which may free the bio.
    wait_for_completion(&wait);
    int ret = bio_flagged(b, BIO_UPTODATE) ? 0 : -EIO;
    bio_put(b);
    return ret;
}

namespace {

// The nine bytes leave out the terminator, so a longer type such as "Apple_HFSX" matches too.
bool has_hfs_type(const u8* type) { return !memcmp(type, "Apple_HFS", 9); }

int find_old_pmap_part(const old_pmap* pm, sector_t* part_start, sector_t* part_size, int part)
{
    // A part of 0 or more names a table slot, counting unused ones; a negative part takes the
    // first HFS entry. The start found is relative, so it is added, while the size replaces the
    // old one.
    for (int i = 0; i < APPLE_OLD_PMAP_ENTRIES; i++) {
        const old_pmap_entry* p = &pm->pdEntry[i];
        if (p->pdStart && p->pdSize && be32_to_cpu(p->pdFSID) == APPLE_OLD_PMAP_HFS &&
            (part < 0 || part == i)) {
            *part_start += be32_to_cpu(p->pdStart);
            *part_size = be32_to_cpu(p->pdSize);
            return 0;
        }
    }
    return -ENOENT;
}

int find_new_pmap_part(super_block* sb, void* buf, const new_pmap* pm, sector_t* part_start,
                       sector_t* part_size, int part)
{
    int size = (int)io_size(sb);
    int buf_size = size;
    int count = (int)be32_to_cpu(pm->pmMapBlkCnt);
    for (int i = 0;; i++) {
        if (has_hfs_type(pm->pmPartType) && (part < 0 || part == i)) {
            *part_start += be32_to_cpu(pm->pmPyPartStart);
            *part_size = be32_to_cpu(pm->pmPartBlkCnt);
            return 0;
        }
        // The count of the first entry bounds the walk: with 3, entries 0 to 2 are examined. A
        // count of 0 still allows the first.
        if (i + 1 >= count)
            return -ENOENT;
        pm = reinterpret_cast<const new_pmap*>(reinterpret_cast<const char*>(pm) + HFSPLUS_SECTOR_SIZE);
        buf_size -= HFSPLUS_SECTOR_SIZE;
        if (buf_size <= 0) {
            void* data;
            // The first entry lies at *part_start + 1, so entry i + 1 is at *part_start + 2 + i.
            // This relies on *part_start staying unchanged until a match.
            int res = hfsplus_submit_bio(sb, *part_start + HFSPLUS_VOLHEAD_SECTOR + i, buf, &data,
                                         HFSPLUS_RW_READ);
            if (res)
                return res;
            pm = static_cast<const new_pmap*>(data);
            buf_size = size - (int)(static_cast<char*>(data) - static_cast<char*>(buf));
        }
        // hfsplus_part_find has checked the first entry's signature; the later ones are checked
        // here before their fields are used.
        if (be16_to_cpu(pm->pmSig) != APPLE_NEW_PMAP_MAGIC)
            return -ENOENT;
    }
}

}  // namespace

// Looks in the partition map at start + 1 for the HFS partition named by
// the "part" option (the first one without it).
int hfsplus_part_find(super_block* sb, sector_t* part_start, sector_t* part_size)
{
    void* buf = kmalloc(io_size(sb), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    void* data;
    int res = hfsplus_submit_bio(sb, *part_start + HFSPLUS_VOLHEAD_SECTOR - 1, buf, &data, HFSPLUS_RW_READ);
    if (!res) {
        // The first 16 bits tell the two map formats apart. The newer one also gets buf, which it
        // refills when the map runs past the block already read.
        switch (be16_to_cpu(*static_cast<__be16*>(data))) {
        case APPLE_OLD_PMAP_MAGIC:
            res = find_old_pmap_part(static_cast<old_pmap*>(data), part_start, part_size, HFSPLUS_SB(sb)->part);
            break;
        case APPLE_NEW_PMAP_MAGIC:
            res = find_new_pmap_part(sb, buf, static_cast<new_pmap*>(data), part_start, part_size,
                                     HFSPLUS_SB(sb)->part);
            break;
        default:
            res = -ENOENT;
            break;
        }
    }
    kfree(buf);
    return res;
}

namespace {

// The start of the session named by the mount (or of the last one).
int hfsplus_get_last_session(super_block* sb, sector_t* start, sector_t* size)
{
    *start = 0;
    *size = i_size_read(sb->s_bdev->bd_inode) >> HFSPLUS_SECTOR_SHIFT;

    if (HFSPLUS_SB(sb)->session >= 0) {
        cdrom_tocentry te{};
        te.cdte_track = (u8)HFSPLUS_SB(sb)->session;
        te.cdte_format = CDROM_LBA;
        // A session asked for by number must exist and be a data track, or the mount fails. Disc
        // addresses count 2048-byte frames, so frame 100 becomes sector 400.
        if (ioctl_by_bdev(sb->s_bdev, CDROM_READ_TOC_ENTRY, (unsigned long)&te) ||
            !(te.cdte_ctrl & CDROM_DATA_TRACK_BIT)) {
            pr_err("hfs: invalid session number or type of track\n");
            return -EINVAL;
        }
        *start = (sector_t)te.cdte_addr.lba << 2;
    } else {
        cdrom_multisession ms_info{};
        ms_info.addr_format = CDROM_LBA;
        // A failed request is no error here: the start stays 0, which is what a device without
        // sessions needs.
        if (ioctl_by_bdev(sb->s_bdev, CDROMMULTISESSION, (unsigned long)&ms_info) == 0 && ms_info.xa_flag)
            *start = (sector_t)ms_info.addr.lba << 2;
    }
    return 0;
}

bool wrapper_usable(const u8* mdb, u32* ablk_size, u16* ablk_start, u16* embed_start, u16* embed_count)
{
    // Both attribute bits must be set. The outputs are filled in as the checks go on, so they
    // count only when the result is true.
    u16 attrib = get_unaligned_be16(mdb + HFSP_WRAPOFF_ATTRIB);
    if (!(attrib & HFSP_WRAP_ATTRIB_SLOCK) || !(attrib & HFSP_WRAP_ATTRIB_SPARED))
        return false;
    *ablk_size = get_unaligned_be32(mdb + HFSP_WRAPOFF_ABLKSIZE);
    // The caller turns this size into sectors by a shift, which is exact and non-zero only for a
    // whole number of sectors.
    if (*ablk_size < HFSPLUS_SECTOR_SIZE || *ablk_size % HFSPLUS_SECTOR_SIZE)
        return false;
    *ablk_start = get_unaligned_be16(mdb + HFSP_WRAPOFF_ABLKSTART);
    u16 sig = get_unaligned_be16(mdb + HFSP_WRAPOFF_EMBEDSIG);
    if (sig != HFSPLUS_VOLHEAD_SIG && sig != HFSPLUS_VOLHEAD_SIGX)
        return false;
    *embed_start = get_unaligned_be16(mdb + HFSP_WRAPOFF_EMBEDEXT);
    *embed_count = get_unaligned_be16(mdb + HFSP_WRAPOFF_EMBEDEXT + 2);
    return true;
}

}  // namespace

int hfsplus_read_wrapper(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    // A device with larger logical blocks refuses 512, and then its own smallest size is taken.
    if (!sb_set_blocksize(sb, HFSPLUS_SECTOR_SIZE) && !sb_min_blocksize(sb, HFSPLUS_SECTOR_SIZE))
        return -EINVAL;

    sector_t part_start, part_size;
    if (hfsplus_get_last_session(sb, &part_start, &part_size))
        return -EINVAL;

    unsigned int size = io_size(sb);
    sbi->header_buf = kmalloc(size, GFP_KERNEL);
    sbi->backup_header_buf = kmalloc(size, GFP_KERNEL);
    // The header pointers point into the two buffers, so all four are cleared together; a later
    // teardown then finds nothing to free twice. On success the volume keeps the buffers.
    auto fail = [&](int err) {
        kfree(sbi->backup_header_buf);
        kfree(sbi->header_buf);
        sbi->backup_header_buf = sbi->header_buf = nullptr;
        sbi->header = sbi->backup_header = nullptr;
        return err;
    };
    if (!sbi->header_buf || !sbi->backup_header_buf)
        return fail(-ENOMEM);

    // A wrapper or a partition map leads to the real header; a damaged
    // chain of them must not lead round in circles.
    for (int hops = 0;; hops++) {
        void* data;
        if (hfsplus_submit_bio(sb, part_start + HFSPLUS_VOLHEAD_SECTOR, sbi->header_buf, &data,
                               HFSPLUS_RW_READ))
            return fail(-EIO);
        sbi->header = static_cast<hfsplus_vh*>(data);
        u16 sig = be16_to_cpu(sbi->header->signature);
        if (sig == HFSPLUS_VOLHEAD_SIGX)
            set_bit(HFSPLUS_SB_HFSX, &sbi->flags);
        if (sig == HFSPLUS_VOLHEAD_SIG || sig == HFSPLUS_VOLHEAD_SIGX)
            break;
        // The count starts at 0, so at most nine places are read and eight moves made before the
        // mount gives up.
        if (hops >= 8)
            return fail(-EINVAL);
        if (sig == HFSP_WRAP_MAGIC) {
            u32 ablk_size;
            u16 ablk_start, embed_start, embed_count;
            if (!wrapper_usable(static_cast<const u8*>(data), &ablk_size, &ablk_start, &embed_start, &embed_count))
                return fail(-EINVAL);
            u32 a = ablk_size >> HFSPLUS_SECTOR_SHIFT;
            // The first term counts sectors and the second allocation blocks. With 4096-byte
            // blocks a is 8, so a first block at 24 and an embedded start of 10 move the start by
            // 24 + 80 = 104 sectors. The cast widens the product before it can wrap.
            part_start += ablk_start + (sector_t)embed_start * a;
            part_size = (sector_t)embed_count * a;
            continue;
        }
        if (hfsplus_part_find(sb, &part_start, &part_size))
            return fail(-EINVAL);
    }

    // The backup header lies two sectors before the end; this keeps that subtraction from wrapping
    // and the result from falling before the primary header.
    if (part_size < 2 * HFSPLUS_VOLHEAD_SECTOR)
        return fail(-EINVAL);
    void* data;
    if (hfsplus_submit_bio(sb, part_start + part_size - 2, sbi->backup_header_buf, &data, HFSPLUS_RW_READ))
        return fail(-EIO);
    sbi->backup_header = static_cast<hfsplus_vh*>(data);
    // Both signatures are still big-endian, so they compare without a swap.
    if (sbi->backup_header->signature != sbi->header->signature) {
        pr_warn("hfs: invalid secondary volume header\n");
        return fail(-EINVAL);
    }

    u32 blocksize = be32_to_cpu(sbi->header->blocksize);
    if (blocksize < HFSPLUS_SECTOR_SIZE || !is_power_of_2(blocksize))
        return fail(-EINVAL);
    sbi->alloc_block_size = blocksize;
    sbi->alloc_block_shift = ilog2(blocksize);

    // The device block must divide the volume's start.
    unsigned int dev_size = blocksize < PAGE_SIZE ? blocksize : PAGE_SIZE;
    // A start of 36 sectors is no multiple of 8, so 4096 is halved to 2048, where 36 is a multiple
    // of 4. The loop ends at 512 at the latest, where the mask is 0.
    while (part_start & ((dev_size >> HFSPLUS_SECTOR_SHIFT) - 1))
        dev_size >>= 1;
    if (sb_set_blocksize(sb, (int)dev_size) != (int)dev_size) {
        pr_err("hfs: unable to set blocksize to %u!\n", dev_size);
        return fail(-EINVAL);
    }
    // The alignment above makes this shift exact: start 36 with 2048-byte blocks gives block 9. It
    // uses s_blocksize_bits, so it must follow sb_set_blocksize.
    sbi->block_offset = (u32)(part_start >> (sb->s_blocksize_bits - HFSPLUS_SECTOR_SHIFT));
    sbi->part_start = part_start;
    sbi->part_sectors = part_size;
    // The device block is no larger than the allocation block, so this is not negative; 4096 over
    // 2048 gives 1, two device blocks for each allocation block.
    sbi->alloc_dev_shift = sbi->alloc_block_shift - sb->s_blocksize_bits;
    return 0;
}
