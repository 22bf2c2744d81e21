// Finding an HFS volume on its device (optical-disc sessions, Apple
// partition maps), its master directory block and the alternate copy, the
// volume bitmap held in memory, and writing the volume state back.
#include "hfs_fs.h"
#include <drelm/blkdev.h>
#include <drelm/cdrom.h>
#include <drelm/slab.h>
#include <drelm/unaligned.h>

namespace {

constexpr int HFS_MDB_BLK = 2;
constexpr int HFS_PMAP_BLK = 1;
constexpr u16 HFS_NEW_PMAP_MAGIC = 0x504D;  // "PM"
constexpr u16 HFS_OLD_PMAP_MAGIC = 0x5453;  // "TS"
constexpr u32 HFS_OLD_PMAP_HFS = 0x54465331;  // "TFS1"
constexpr u8 CDROM_DATA_TRACK_BIT = 0x04;

// The buffer holding a 512-byte sector and where the sector lies in it.
buffer_head* read_sector(super_block* sb, sector_t sector, void** data)
{
    // With 2048-byte blocks the shift is 2, so sector 6 lies in block 1 at byte 3072 & 2047 =
    // 1024. The block size must be at least 512, or the shift would wrap. The caller owns the
    // returned buffer and must brelse it; when the read fails, *data is left unset.
    unsigned int shift = sb->s_blocksize_bits - HFS_SECTOR_SIZE_BITS;
    buffer_head* bh = sb_bread(sb, sector >> shift);
    if (bh)
        *data = bh->b_data + ((sector << HFS_SECTOR_SIZE_BITS) & (sb->s_blocksize - 1));
    return bh;
}

// Both results are in 512-byte sectors. With no session chosen, a device that does not answer the
// multisession query keeps start 0 and can still be mounted; a session the user did name must
// exist and be a data track.
int hfs_get_last_session(super_block* sb, sector_t* start, sector_t* size)
{
    *start = 0;
    *size = i_size_read(sb->s_bdev->bd_inode) >> HFS_SECTOR_SIZE_BITS;
    if (HFS_SB(sb)->session >= 0) {
        // CD addresses count 2048-byte blocks, so both branches shift them left by 2: block 100
        // becomes sector 400.
        cdrom_tocentry te{};
        te.cdte_track = (u8)HFS_SB(sb)->session;
        te.cdte_format = CDROM_LBA;
        if (ioctl_by_bdev(sb->s_bdev, CDROM_READ_TOC_ENTRY, (unsigned long)&te) ||
            !(te.cdte_ctrl & CDROM_DATA_TRACK_BIT)) {
            pr_err("hfs: invalid session number or type of track\n");
            return -EINVAL;
        }
        *start = (sector_t)te.cdte_addr.lba << 2;
    } else {
        cdrom_multisession ms_info{};
        ms_info.addr_format = CDROM_LBA;
        if (ioctl_by_bdev(sb->s_bdev, CDROMMULTISESSION, (unsigned long)&ms_info) == 0 && ms_info.xa_flag)
            *start = (sector_t)ms_info.addr.lba << 2;
    }
    return 0;
}

}  // namespace

// On entry *part_start is where the mapped area begins; on success it moves forward by the
// partition's start, since entries are relative to that area. On failure both values are
// untouched. With part < 0 the first HFS entry wins; otherwise part is an index from 0 over all
// entries of the map, not just the HFS ones.
int hfs_part_find(super_block* sb, sector_t* part_start, sector_t* part_size)
{
    void* data;
    buffer_head* bh = read_sector(sb, *part_start + HFS_PMAP_BLK, &data);
    if (!bh)
        return -EIO;
    int part = HFS_SB(sb)->part;
    const u8* sec = static_cast<const u8*>(data);
    int res = -ENOENT;
    switch (get_unaligned_be16(sec)) {
    case HFS_OLD_PMAP_MAGIC:
        for (int i = 0; i < 42; i++) {
            // Twelve-byte entries follow the two-byte signature: start, size, type. The last, i =
            // 41, ends at byte 2 + 12 * 42 = 506, inside the sector.
            const u8* e = sec + 2 + 12 * i;
            u32 start = get_unaligned_be32(e), size = get_unaligned_be32(e + 4);
            if (start && size && get_unaligned_be32(e + 8) == HFS_OLD_PMAP_HFS && (part < 0 || part == i)) {
                *part_start += start;
                *part_size = size;
                res = 0;
                break;
            }
        }
        break;
    case HFS_NEW_PMAP_MAGIC: {
        // The newer map has one entry per sector and the count is taken from the first. A count
        // that is too big does no harm by itself, as the walk also ends at the first sector
        // without the signature.
        u32 count = get_unaligned_be32(sec + 4);
        for (u32 i = 0; i < count; i++) {
            if (!memcmp(sec + 0x30, "Apple_HFS", 9) && (part < 0 || (u32)part == i)) {
                *part_start += get_unaligned_be32(sec + 8);
                *part_size = get_unaligned_be32(sec + 12);
                res = 0;
                break;
            }
            // Released before the next read, so one buffer is held at a time: a failed read can
            // return at once, and the other ways out of the loop leave one buffer for the brelse
            // at the end.
            brelse(bh);
            bh = read_sector(sb, *part_start + HFS_PMAP_BLK + i + 1, &data);
            if (!bh)
                return -EIO;
            sec = static_cast<const u8*>(data);
            if (get_unaligned_be16(sec) != HFS_NEW_PMAP_MAGIC)
                break;
        }
        break;
    }
    }
    brelse(bh);
    return res;
}

// Runs after the mount options are parsed, because it uses their session and part. Until mdb_bh is
// set, the error paths release the buffer themselves; from then on what was gained hangs on
// hfs_volume_info, and an error return leaves it there for the caller's hfs_mdb_put.
int hfs_mdb_get(super_block* sb)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!sb_min_blocksize(sb, HFS_SECTOR_SIZE))
        return -EINVAL;
    sector_t part_start, part_size;
    if (hfs_get_last_session(sb, &part_start, &part_size))
        return -EINVAL;

    // A damaged partition map must not lead round in circles.
    void* data;
    buffer_head* bh;
    // A sector without the HFS signature is taken as a sign of a partition map, and the search
    // repeats inside the partition found. Eight such moves are allowed; the ninth sector without a
    // signature ends the search.
    for (int hops = 0;; hops++) {
        bh = read_sector(sb, part_start + HFS_MDB_BLK, &data);
        if (!bh)
            return -EIO;
        if (static_cast<hfs_mdb*>(data)->drSigWord == cpu_to_be16(HFS_SUPER_MAGIC))
            break;
        brelse(bh);
        if (hops >= 8 || hfs_part_find(sb, &part_start, &part_size))
            return -EIO;
    }
    hfs_mdb* mdb = static_cast<hfs_mdb*>(data);
    hsb->alloc_blksz = be32_to_cpu(mdb->drAlBlkSiz);
    // The code below relies on this: the size is a divisor for the clump count, and being a
    // non-zero multiple of 512 lets the loops that shrink the block size stop at 512 at the
    // latest.
    if (!hsb->alloc_blksz || (hsb->alloc_blksz & (HFS_SECTOR_SIZE - 1))) {
        pr_err("hfs: bad allocation block size %d\n", hsb->alloc_blksz);
        brelse(bh);
        return -EIO;
    }

    // The result is the largest power of two, up to a page, that divides the allocation block and
    // on which the first allocation block is aligned. With 3072-byte allocation blocks starting at
    // sector 4, 3072 is cut to 2048, sector 4 is aligned for that, and the last loop halves it to
    // 1024, as 2048 does not divide 3072.
    unsigned int size = hsb->alloc_blksz < PAGE_SIZE ? hsb->alloc_blksz : PAGE_SIZE;
    while (size & (size - 1))
        size -= HFS_SECTOR_SIZE;
    sector_t sect = be16_to_cpu(mdb->drAlBlSt) + part_start;
    while (sect & ((size - 1) >> HFS_SECTOR_SIZE_BITS))
        size >>= 1;
    while (hsb->alloc_blksz & (size - 1))
        size >>= 1;
    brelse(bh);
    if (!sb_set_blocksize(sb, (int)size)) {
        pr_err("hfs: unable to set blocksize to %u\n", size);
        return -EIO;
    }

    // The sector has to be found anew for the new block size: sector 2 is byte 0 of block 1 with
    // 1024-byte blocks, but byte 1024 of block 0 with 2048-byte ones. This buffer stays held until
    // hfs_mdb_put, because hsb->mdb points into it.
    bh = read_sector(sb, part_start + HFS_MDB_BLK, &data);
    if (!bh)
        return -EIO;
    mdb = static_cast<hfs_mdb*>(data);
    if (mdb->drSigWord != cpu_to_be16(HFS_SUPER_MAGIC)) {
        brelse(bh);
        return -EIO;
    }
    hsb->mdb_bh = bh;
    hsb->mdb = mdb;

    hsb->part_start = (u32)part_start;
    hsb->fs_ablocks = be16_to_cpu(mdb->drNmAlBlks);
    // Device blocks per allocation block, exact because of the size chosen above: 3072 >> 10 = 3.
    // fs_start is in the same unit, so sector 4 becomes block 2.
    hsb->fs_div = (int)(hsb->alloc_blksz >> sb->s_blocksize_bits);
    hsb->clumpablks = be32_to_cpu(mdb->drClpSiz) / hsb->alloc_blksz;
    if (!hsb->clumpablks)
        hsb->clumpablks = 1;
    hsb->fs_start = (u32)((be16_to_cpu(mdb->drAlBlSt) + part_start) >> (sb->s_blocksize_bits - HFS_SECTOR_SIZE_BITS));
    hsb->free_ablocks = be16_to_cpu(mdb->drFreeBks);
    hsb->next_id = be32_to_cpu(mdb->drNxtCNID);
    hsb->root_files = be16_to_cpu(mdb->drNmFls);
    hsb->root_dirs = be16_to_cpu(mdb->drNmRtDirs);
    hsb->file_count = be32_to_cpu(mdb->drFilCnt);
    hsb->folder_count = be32_to_cpu(mdb->drDirCnt);

    // The volume bitmap lies between the master directory block and the
    // first allocation block: anywhere else its write-back would land on
    // the master directory block or on the blocks it maps.
    u32 vbm_start = be16_to_cpu(mdb->drVBMSt);
    // Rounded up twice, from bits to bytes and from bytes to sectors: 5000 allocation blocks need
    // 625 bytes, so 2 sectors. With the bitmap at sector 3, the lowest drAlBlSt accepted is then
    // 5.
    u32 vbm_sectors = ((hsb->fs_ablocks + 7U) / 8 + HFS_SECTOR_SIZE - 1) / HFS_SECTOR_SIZE;
    if (vbm_start <= HFS_MDB_BLK || vbm_start + vbm_sectors > be16_to_cpu(mdb->drAlBlSt)) {
        pr_err("hfs: volume bitmap at sector %u (%u sectors) overlaps the master directory block or the "
               "allocation blocks at sector %u\n",
               vbm_start, vbm_sectors, be16_to_cpu(mdb->drAlBlSt));
        return -EIO;
    }

    // The alternate sits in the next to last sector of the partition. It is optional: alt_mdb can
    // stay null on a mounted volume, so its users must test for that.
    if (part_size > 2) {
        buffer_head* alt = read_sector(sb, part_start + part_size - 2, &data);
        // A partition of a few sectors puts the alternate in the primary's
        // buffer, whose lock a commit holds while it takes the alternate's.
        if (alt && alt != hsb->mdb_bh && static_cast<hfs_mdb*>(data)->drSigWord == cpu_to_be16(HFS_SUPER_MAGIC)) {
            hsb->alt_mdb_bh = alt;
            hsb->alt_mdb = static_cast<hfs_mdb*>(data);
        } else {
            brelse(alt);
        }
    }
    if (!hsb->alt_mdb) {
        pr_warn("hfs: unable to locate alternate MDB\n");
        pr_warn("hfs: continuing without an alternate MDB\n");
    }

    hsb->bitmap = static_cast<__be32*>(kzalloc(HFS_BITMAP_SIZE, GFP_KERNEL));
    if (!hsb->bitmap)
        return -EIO;
    // The bitmap may begin inside a block: sector 3 with 2048-byte blocks is byte 1536 of block 0,
    // so the first round copies at most 512 bytes and later rounds start at offset 0.
    sector_t block = be16_to_cpu(mdb->drVBMSt) + part_start;
    unsigned int off = (unsigned int)((block << HFS_SECTOR_SIZE_BITS) & (sb->s_blocksize - 1));
    block >>= sb->s_blocksize_bits - HFS_SECTOR_SIZE_BITS;
    unsigned int bytes = (hsb->fs_ablocks + 8) / 8;
    char* ptr = reinterpret_cast<char*>(hsb->bitmap);
    while (bytes) {
        buffer_head* vbh = sb_bread(sb, block);
        if (!vbh) {
            pr_err("hfs: unable to read volume bitmap\n");
            return -EIO;
        }
        unsigned int len = sb->s_blocksize - off < bytes ? (unsigned int)sb->s_blocksize - off : bytes;
        memcpy(ptr, vbh->b_data + off, len);
        brelse(vbh);
        ptr += len;
        bytes -= len;
        off = 0;
        block++;
    }

    hsb->ext_tree = hfs_btree_open(sb, HFS_EXT_CNID, hfs_ext_keycmp);
    if (!hsb->ext_tree) {
        pr_err("hfs: unable to open extent tree\n");
        return -EIO;
    }
    hsb->cat_tree = hfs_btree_open(sb, HFS_CAT_CNID, hfs_cat_keycmp);
    if (!hsb->cat_tree) {
        pr_err("hfs: unable to open catalog tree\n");
        return -EIO;
    }

    // Nothing from here on fails the mount: an obstacle to writing only adds MS_RDONLY, and the
    // volume can still be read.
    u16 attrib = be16_to_cpu(mdb->drAtrb);
    if (!(attrib & HFS_SB_ATTRIB_UNMNT)) {
        pr_warn("hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (attrib & HFS_SB_ATTRIB_SLOCK) {
        pr_warn("hfs: filesystem is marked locked, mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (!(sb->s_flags & MS_RDONLY)) {
        if (const char* tree = hfs_damaged_tree(sb)) {
            pr_warn("hfs: the %s B*Tree is damaged, running fsck.hfs is recommended.  mounting read-only.\n", tree);
            sb->s_flags |= MS_RDONLY;
        }
    }
    if (!(sb->s_flags & MS_RDONLY)) {
        // Mark the volume in use before anything else reaches the disk;
        // where the disk does not keep the mark, nothing is written.
        mdb->drAtrb = cpu_to_be16((u16)((attrib & ~HFS_SB_ATTRIB_UNMNT) | HFS_SB_ATTRIB_INCNSTNT));
        mdb->drWrCnt = cpu_to_be32(be32_to_cpu(mdb->drWrCnt) + 1);
        mdb->drLsMod = hfs_mtime();
        mark_buffer_dirty(hsb->mdb_bh);
        // A completed write can still rest in the drive's cache, so success is followed by a flush
        // before the mark counts as kept.
        int err = sync_dirty_buffer(hsb->mdb_bh);
        if (err)
            set_buffer_uptodate(hsb->mdb_bh);  // its bytes are still the volume's
        else
            err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
        if (err) {
            pr_warn("hfs: unable to mark the volume in use (error %d), mounting read-only.\n", err);
            // Put back so that hfs_remount, which refuses a volume without the unmounted bit, can
            // try again later.
            mdb->drAtrb = cpu_to_be16(attrib);
            sb->s_flags |= MS_RDONLY;
        }
    }
    return 0;
}

// Needs both trees open. The name goes into the caller's warning; when both are damaged, just the
// catalog is named.
const char* hfs_damaged_tree(super_block* sb)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!hfs_btree_sound(hsb->cat_tree))
        return "catalog";
    if (!hfs_btree_sound(hsb->ext_tree))
        return "extents";
    return nullptr;
}

// The mark in memory; the next commit writes it.
void hfs_mdb_set_in_use(super_block* sb, bool in_use)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    // The lock keeps the read, change and write of drAtrb whole against others who take it. The
    // buffer is not marked dirty here, so without a commit the disk keeps the old mark.
    lock_buffer(hsb->mdb_bh);
    u16 attrib = be16_to_cpu(hsb->mdb->drAtrb);
    if (in_use)
        attrib = (u16)((attrib & ~HFS_SB_ATTRIB_UNMNT) | HFS_SB_ATTRIB_INCNSTNT);
    else
        attrib = (u16)((attrib | HFS_SB_ATTRIB_UNMNT) & ~HFS_SB_ATTRIB_INCNSTNT);
    hsb->mdb->drAtrb = cpu_to_be16(attrib);
    unlock_buffer(hsb->mdb_bh);
}

// Also cleans up after a mount that failed part way: hfs_fill_super allocates the structure
// zeroed, so members not reached are null. The delayed work must be cancelled first, because
// flush_mdb uses the structure freed here.
void hfs_mdb_put(super_block* sb)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!hsb)
        return;
    hfs_btree_close(hsb->ext_tree);
    hfs_btree_close(hsb->cat_tree);
    brelse(hsb->mdb_bh);
    brelse(hsb->alt_mdb_bh);
    unload_nls(hsb->nls_io);
    unload_nls(hsb->nls_disk);
    kfree(hsb->bitmap);
    kfree(hsb->pending_frees);
    kfree(hsb);
    sb->s_fs_info = nullptr;
}
