// ext4 inodes: the on-disk record and its checksum, locating and reading
// an inode's table block, turning the record into a live inode, writing
// changes back under a journal handle (growing the extra area on the
// way), the flag mirror with the VFS, and getattr.
#include <drelm/pagemap.h>
#include <drelm/kdev_t.h>
#include <drelm/sched.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/writeback.h>
#include <asm/traps.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "xattr.h"

// Tests run from strongest to weakest and the first match wins: no journal rules out journalled
// and ordered data, then come the cases that force full data journalling, and only then the
// mount's own choice.
int ext4_inode_journal_mode(inode* i)
{
    if (EXT4_SB(i->i_sb)->s_journal == nullptr)
        return EXT4_INODE_WRITEBACK_DATA_MODE;
    // Directories and symbolic links always journal their blocks.
    if (!S_ISREG(i->i_mode) || test_opt(i->i_sb, DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
        return EXT4_INODE_JOURNAL_DATA_MODE;
    // Journalled data and delayed allocation exclude each other.
    if (ext4_test_inode_flag(i, EXT4_INODE_JOURNAL_DATA) && !test_opt(i->i_sb, DELALLOC))
        return EXT4_INODE_JOURNAL_DATA_MODE;
    if (test_opt(i->i_sb, DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA)
        return EXT4_INODE_ORDERED_DATA_MODE;
    if (test_opt(i->i_sb, DATA_FLAGS) == EXT4_MOUNT_WRITEBACK_DATA)
        return EXT4_INODE_WRITEBACK_DATA_MODE;
    // A journal is present here and the mount option matched none of the three data modes, which a
    // mounted filesystem must not allow.
    BUG();
}

// ---------------------------------------------------------------------------
// Checksums.

static bool inode_has_csum_hi(super_block* sb, ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    // The high half of the checksum exists only when the record is larger than the original size
    // and the inode's extra area reaches far enough to hold the field. Without it, only 16 bits
    // are stored and compared.
    return EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS_IN_INODE(raw, ei, i_checksum_hi);
}

// The checksum fields count as zero.  They are skipped, not cleared: other
// CPUs read and write the block, its neighbours' records and the journal's
// copy of it meanwhile.
u32 ext4_inode_csum(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    // Sums the record in pieces, chaining from i_csum_seed and feeding two zero bytes wherever a
    // checksum field lies. With 256-byte records, the low field at offset 124 and the high one at
    // 130, the pieces are bytes 0-123, two zeros, 126-129, two zeros, 132-255.
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    const char* bytes = (const char*)raw;
    const __le16 zero = 0;
    unsigned int at = __builtin_offsetof(ext4_disk_inode, i_checksum_lo);

    u32 csum = ext4_chksum(sbi, ei->i_csum_seed, bytes, at);
    csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
    at += sizeof(zero);
    // If the high field does not fit, its bytes are ordinary content and the final call sums them
    // with the rest.
    if (inode_has_csum_hi(i->i_sb, raw, ei)) {
        unsigned int hi = __builtin_offsetof(ext4_disk_inode, i_checksum_hi);
        csum = ext4_chksum(sbi, csum, bytes + at, hi - at);
        csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
        at = hi + sizeof(zero);
    }
    return ext4_chksum(sbi, csum, bytes + at, EXT4_INODE_SIZE(i->i_sb) - at);
}

// Returns 1 for a match and also when the volume carries no such checksums. ei->i_extra_isize and
// ei->i_csum_seed must be set beforehand, since the sum and the choice between 16 and 32 bits
// depend on them.
static int ext4_inode_csum_verify(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    u32 provided, calculated;

    if (EXT4_SB(i->i_sb)->s_es->s_creator_os != cpu_to_le32(EXT4_OS_OWN) || !ext4_has_metadata_csum(i->i_sb))
        return 1;

    provided = le16_to_cpu(raw->i_checksum_lo);
    calculated = ext4_inode_csum(i, raw, ei);
    // With both halves present all 32 bits are compared. Otherwise the calculated sum is cut to
    // its low half, so 0x1234ABCD is compared as 0xABCD.
    if (inode_has_csum_hi(i->i_sb, raw, ei))
        provided |= ((u32)le16_to_cpu(raw->i_checksum_hi)) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

// Must run after the last change to the record, as it covers the record to its end. A sum of
// 0x1234ABCD is stored as 0xABCD in the low field and 0x1234 in the high one, if that fits.
static void ext4_inode_csum_set(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    u32 csum;

    if (EXT4_SB(i->i_sb)->s_es->s_creator_os != cpu_to_le32(EXT4_OS_OWN) || !ext4_has_metadata_csum(i->i_sb))
        return;

    csum = ext4_inode_csum(i, raw, ei);
    raw->i_checksum_lo = cpu_to_le16(csum & 0xFFFF);
    if (inode_has_csum_hi(i->i_sb, raw, ei))
        raw->i_checksum_hi = cpu_to_le16(csum >> 16);
}

// ---------------------------------------------------------------------------
// Field encodings.

static loff_t ext4_isize(ext4_disk_inode* raw)
{
    // The high word counts for regular files only. A high word of 1 with a low word of 0 gives 4
    // GiB for a regular file and 0 for a directory. The mode is taken from the record, so a writer
    // must store i_mode before comparing sizes.
    if (S_ISREG(le16_to_cpu(raw->i_mode)))
        return ((loff_t)le32_to_cpu(raw->i_size_high) << 32) | le32_to_cpu(raw->i_size_lo);
    return (loff_t)le32_to_cpu(raw->i_size_lo);
}

static void ext4_isize_set(ext4_disk_inode* raw, loff_t i_size)
{
    raw->i_size_lo = cpu_to_le32((u32)i_size);
    raw->i_size_high = cpu_to_le32((u64)i_size >> 32);
}

// Gives the count in 512-byte sectors, whichever way the record stores it. It reads the HUGE_FILE
// flag from memory, so ei->i_flags has to be loaded first.
static blkcnt_t ext4_inode_blocks(ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    inode* i = &ei->vfs_inode;
    super_block* sb = i->i_sb;
    blkcnt_t i_blocks;

    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)) {
        i_blocks = ((u64)le16_to_cpu(raw->i_blocks_high)) << 32 | le32_to_cpu(raw->i_blocks_lo);
        // With 4096-byte blocks the shift is 12 - 9 = 3, so a stored count of 10 becomes 80
        // sectors.
        if (ext4_test_inode_flag(i, EXT4_INODE_HUGE_FILE))
            return i_blocks << (sb->s_blocksize_bits - 9);  // counted in filesystem blocks
        return i_blocks;
    }
    return le32_to_cpu(raw->i_blocks_lo);
}

// Chooses the smallest encoding that holds the sector count and sets or clears HUGE_FILE to match.
// As this changes ei->i_flags, the caller has to copy the flags into the record afterwards.
static int ext4_inode_blocks_set(ext4_disk_inode* raw, ext4_incore_inode* ei)
{
    inode* i = &ei->vfs_inode;
    u64 i_blocks = i->i_blocks;
    super_block* sb = i->i_sb;

    // Up to 4294967295 sectors fit in the low word alone, a form that needs no feature bit.
    if (i_blocks <= ~0U) {
        raw->i_blocks_lo = cpu_to_le32(i_blocks);
        raw->i_blocks_high = 0;
        ext4_clear_inode_flag(i, EXT4_INODE_HUGE_FILE);
        return 0;
    }
    // Without the feature a reader takes the low word only, so a larger count is refused with
    // -EFBIG rather than stored cut short.
    if (!EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE))
        return -EFBIG;

    if (i_blocks <= 0xffffffffffffULL) {
        raw->i_blocks_lo = cpu_to_le32(i_blocks);
        raw->i_blocks_high = cpu_to_le16(i_blocks >> 32);
        ext4_clear_inode_flag(i, EXT4_INODE_HUGE_FILE);
    } else {
        // Beyond 48 bits of sectors the count is kept in filesystem blocks.
        ext4_set_inode_flag(i, EXT4_INODE_HUGE_FILE);
        // With 4096-byte blocks, 2^48 sectors become 2^45 blocks, which fit in the 48 bits of the
        // two fields again.
        i_blocks = i_blocks >> (sb->s_blocksize_bits - 9);
        raw->i_blocks_lo = cpu_to_le32(i_blocks);
        raw->i_blocks_high = cpu_to_le16(i_blocks >> 32);
    }
    return 0;
}

static void ext4_decode_extra_time(timespec* time, __le32 extra)
{
    time->tv_nsec = le32_to_cpu(extra) >> 2;  // the two epoch bits are ignored
}

// Nanoseconds sit above the two low bits: 1000 is stored as 4000 and read back as 4000 >> 2 =
// 1000. The largest value, 999999999, is below 2^30, so the shift loses nothing.
static __le32 ext4_encode_extra_time(const timespec* time) { return cpu_to_le32((u32)time->tv_nsec << 2); }

// The seconds pass through s32 so that they are sign-extended: 0xFFFFFFFF reads as -1, one second
// before 1970. The xtime argument names the field in both structures, and xtime##_extra is its
// companion in the extra area, used only if it fits.
#define EXT4_INODE_GET_XTIME(xtime, i, raw)                                     \
    do {                                                                       \
        (i)->xtime.tv_sec = (time_t)(s32)le32_to_cpu((raw)->xtime);            \
        if (EXT4_FITS_IN_INODE(raw, EXT4_I(i), xtime##_extra))                 \
            ext4_decode_extra_time(&(i)->xtime, (raw)->xtime##_extra);         \
        else                                                                   \
            (i)->xtime.tv_nsec = 0;                                            \
    } while (0)

// Without room for the companion field only whole seconds are kept, and the reading macro then
// gives zero nanoseconds.
#define EXT4_INODE_SET_XTIME(xtime, i, raw)                                     \
    do {                                                                       \
        (raw)->xtime = cpu_to_le32((u32)(i)->xtime.tv_sec);                    \
        if (EXT4_FITS_IN_INODE(raw, EXT4_I(i), xtime##_extra))                 \
            (raw)->xtime##_extra = ext4_encode_extra_time(&(i)->xtime);        \
    } while (0)

// ---------------------------------------------------------------------------
// Locating the inode's block.

int __ext4_get_inode_loc(inode* i, ext4_iloc* iloc, int in_mem)
{
    ext4_group_desc* gdp;
    buffer_head* bh;
    super_block* sb = i->i_sb;
    ext4_fsblk_t block;
    int inodes_per_block, inode_offset;

    // Cleared before the first possible failure, so that a caller's error path can pass iloc->bh
    // to brelse, which ignores null.
    iloc->bh = nullptr;
    if (!ext4_valid_inum(sb, i->i_ino))
        return -EIO;

    // Inode numbers start at 1, hence the subtraction. With 8192 inodes per group, inode 8192 is
    // the last of group 0 and inode 8193 the first of group 1.
    iloc->block_group = (i->i_ino - 1) / EXT4_INODES_PER_GROUP(sb);
    gdp = ext4_get_group_desc(sb, iloc->block_group, nullptr);
    if (!gdp)
        return -EIO;

    inodes_per_block = EXT4_SB(sb)->s_inodes_per_block;
    inode_offset = ((i->i_ino - 1) % EXT4_INODES_PER_GROUP(sb));
    // With 16 records of 256 bytes per block, inode 20 has inode_offset 19: it lies in the table's
    // second block (19 / 16 = 1), at byte 3 * 256 = 768.
    block = ext4_inode_table(sb, gdp) + (inode_offset / inodes_per_block);
    iloc->offset = (inode_offset % inodes_per_block) * EXT4_INODE_SIZE(sb);

    bh = sb_getblk(sb, block);
    if (unlikely(!bh))
        return -ENOMEM;
    if (buffer_uptodate(bh))
        goto has_buffer;

    // The state is tested again under the buffer lock, because another task may have finished
    // reading the block since the unlocked test.
    lock_buffer(bh);
    // A failed write of a neighbour leaves the buffer valid in memory.
    if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
        set_buffer_uptodate(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        goto has_buffer;
    }

    // When this is the only inode of the block in use and the bitmap is
    // cached, the block need not be read: the caller fills the record.
    if (in_mem) {
        buffer_head* bitmap_bh;
        int n, start;

        // Rounds down to the first inode of the block, which relies on inodes_per_block being a
        // power of two. For inode_offset 19 and 16 per block, start is 16 and bits 16 to 31 are
        // tested, except 19 itself.
        start = inode_offset & ~(inodes_per_block - 1);
        bitmap_bh = sb_getblk(sb, ext4_inode_bitmap(sb, gdp));
        if (unlikely(!bitmap_bh))
            goto make_io;
        // Reading the bitmap as well would cost more than it saves.
        if (!buffer_uptodate(bitmap_bh)) {
            brelse(bitmap_bh);
            goto make_io;
        }
        for (n = start; n < start + inodes_per_block; n++) {
            if (n == inode_offset)
                continue;
            if (ext4_test_bit(n, bitmap_bh->b_data))
                break;
        }
        brelse(bitmap_bh);
        // The loop ran to its end, so no neighbour is in use. The zeroed block is marked valid
        // without any read, and it still holds nothing of this inode: the caller must write the
        // whole record.
        if (n == start + inodes_per_block) {
            memset(bh->b_data, 0, bh->b_size);
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
            goto has_buffer;
        }
    }

make_io:
    // Read ahead in the inode table while the disk is busy anyway.
    if (EXT4_SB(sb)->s_inode_readahead_blks) {
        ext4_fsblk_t b, end, table;
        unsigned num;
        u32 ra_blks = EXT4_SB(sb)->s_inode_readahead_blks;

        table = ext4_inode_table(sb, gdp);
        // Aligns the window down to a multiple of ra_blks, which has to be a power of two for the
        // mask to work. With ra_blks 32, block 1050 gives a start of 1024, raised to the table's
        // start if that lies later.
        b = block & ~((ext4_fsblk_t)ra_blks - 1);
        if (table > b)
            b = table;
        end = b + ra_blks;
        num = EXT4_INODES_PER_GROUP(sb);
        // Inodes at the tail of the table that were never used are not worth reading. With 8192
        // inodes per group, 8000 of them unused and 16 per block, the table counts as 192 / 16 =
        // 12 blocks.
        if (ext4_has_group_desc_csum(sb))
            num -= ext4_itable_unused_count(sb, gdp);
        table += num / inodes_per_block;
        if (end > table)
            end = table;
        while (b <= end)
            sb_breadahead(sb, b++);
    }

    // The completion handler end_buffer_read_sync unlocks the buffer and drops one reference. This
    // extra one pays for that, and the one from sb_getblk stays for iloc->bh.
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ | REQ_PRIO, bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        EXT4_ERROR_INODE_BLOCK(i, block, "unable to read itable block");
        brelse(bh);
        return -EIO;
    }
has_buffer:
    // The reference passes to the caller, who has to release it. On the failure paths iloc->bh is
    // still null.
    iloc->bh = bh;
    return 0;
}

// The locating step of ext4_reserve_inode_write. An inode without in-inode attributes can be
// rebuilt from memory alone, so the read may be skipped for it.
int ext4_get_inode_loc(inode* i, ext4_iloc* iloc)
{
    // In-inode attributes live in the record: it must be read.
    return __ext4_get_inode_loc(i, iloc, !ext4_test_inode_state(i, EXT4_STATE_XATTR));
}

// ---------------------------------------------------------------------------
// Flags.

void ext4_set_inode_flags(inode* i)
{
    unsigned int flags = EXT4_I(i)->i_flags;

    // The mirrored bits are cleared first, so that a flag removed from the ext4 side also
    // disappears from the VFS side. Other VFS flags stay as they are.
    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC);
    if (flags & EXT4_SYNC_FL)
        i->i_flags |= S_SYNC;
    if (flags & EXT4_APPEND_FL)
        i->i_flags |= S_APPEND;
    if (flags & EXT4_IMMUTABLE_FL)
        i->i_flags |= S_IMMUTABLE;
    if (flags & EXT4_NOATIME_FL)
        i->i_flags |= S_NOATIME;
    if (flags & EXT4_DIRSYNC_FL)
        i->i_flags |= S_DIRSYNC;
}

// The reverse of ext4_set_inode_flags: VFS bits are folded into ei->i_flags, which
// ext4_fill_raw_inode does before storing the flags.
void ext4_get_inode_flags(ext4_incore_inode* ei)
{
    unsigned int vfs_fl;
    unsigned long old_fl, new_fl;

    // Concurrent changes of other ext4 flags must not be lost.
    do {
        // Both words are read afresh on each pass. If another CPU changes ei->i_flags before the
        // cmpxchg, the exchange fails and the new value is computed again from what that CPU
        // stored.
        vfs_fl = ei->vfs_inode.i_flags;
        old_fl = ei->i_flags;
        new_fl = old_fl & ~(EXT4_SYNC_FL | EXT4_APPEND_FL | EXT4_IMMUTABLE_FL | EXT4_NOATIME_FL | EXT4_DIRSYNC_FL);
        if (vfs_fl & S_SYNC)
            new_fl |= EXT4_SYNC_FL;
        if (vfs_fl & S_APPEND)
            new_fl |= EXT4_APPEND_FL;
        if (vfs_fl & S_IMMUTABLE)
            new_fl |= EXT4_IMMUTABLE_FL;
        if (vfs_fl & S_NOATIME)
            new_fl |= EXT4_NOATIME_FL;
        if (vfs_fl & S_DIRSYNC)
            new_fl |= EXT4_DIRSYNC_FL;
    } while (cmpxchg(&ei->i_flags, old_fl, new_fl) != old_fl);
}

// ---------------------------------------------------------------------------
// Reading an inode.

inode* ext4_iget(super_block* sb, unsigned long ino)
{
    ext4_iloc iloc;
    ext4_disk_inode* raw_inode;
    ext4_incore_inode* ei;
    inode* i;
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    long ret;
    int block;
    uid_t i_uid;
    gid_t i_gid;

    i = iget_locked(sb, ino);
    if (!i)
        return ERR_PTR(-ENOMEM);
    // A cached inode is already filled in and is returned as it is. A new one comes back locked,
    // and other lookups of it wait until unlock_new_inode or iget_failed.
    if (!(i->i_state & I_NEW))
        return i;

    ei = EXT4_I(i);
    iloc.bh = nullptr;

    // Passing 0 for in_mem forces a real read: nothing is in memory yet from which the record
    // could be rebuilt.
    ret = __ext4_get_inode_loc(i, &iloc, 0);
    if (ret < 0)
        goto bad_inode;
    raw_inode = ext4_raw_inode(&iloc);

    // Must come before the checksum test, since i_extra_isize decides whether the high checksum
    // field exists. The extra area has to end within the record: 128 + 32 = 160 passes for
    // 256-byte records.
    if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE) {
        ei->i_extra_isize = le16_to_cpu(raw_inode->i_extra_isize);
        if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > EXT4_INODE_SIZE(sb)) {
            EXT4_ERROR_INODE(i, "bad extra_isize (%u != %u)", EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize,
                             EXT4_INODE_SIZE(sb));
            ret = -EIO;
            goto bad_inode;
        }
    } else {
        ei->i_extra_isize = 0;
    }

    // The seed mixes the inode number and generation into the filesystem's seed, so a record
    // copied to another inode's place, or left from an earlier generation, fails the test. Both
    // values are summed in disk byte order.
    if (ext4_has_metadata_csum(sb)) {
        ext4_incore_super* sbi = EXT4_SB(sb);
        u32 csum;
        __le32 inum = cpu_to_le32(i->i_ino);
        __le32 gen = raw_inode->i_generation;
        csum = ext4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
        ei->i_csum_seed = ext4_chksum(sbi, csum, &gen, sizeof(gen));
    }

    if (!ext4_inode_csum_verify(i, raw_inode, ei)) {
        EXT4_ERROR_INODE(i, "checksum invalid");
        ret = -EIO;
        goto bad_inode;
    }

    i->i_mode = le16_to_cpu(raw_inode->i_mode);
    i_uid = (uid_t)le16_to_cpu(raw_inode->i_uid);
    i_gid = (gid_t)le16_to_cpu(raw_inode->i_gid);
    // The high halves extend the ids to 32 bits: low 4464 and high 1 give 65536 + 4464 = 70000.
    // Under NO_UID32 only the low 16 bits count.
    if (!test_opt(sb, NO_UID32)) {
        i_uid |= (uid_t)le16_to_cpu(raw_inode->i_uid_high) << 16;
        i_gid |= (gid_t)le16_to_cpu(raw_inode->i_gid_high) << 16;
    }
    i->i_uid = i_uid;
    i->i_gid = i_gid;
    set_nlink(i, le16_to_cpu(raw_inode->i_links_count));

    ei->i_state_flags = 0;
    ei->i_inline_off = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);
    // Only orphan recovery may see an inode without links: it is about
    // to finish deleting it.
    if (i->i_nlink == 0) {
        if (i->i_mode == 0 || !(EXT4_SB(sb)->s_mount_state & EXT4_ORPHAN_FS)) {
            ret = -ESTALE;
            goto bad_inode;
        }
    }
    // Loaded before the block count and the size check, which look at the HUGE_FILE and EXTENTS
    // flags through the in-memory inode.
    ei->i_flags = le32_to_cpu(raw_inode->i_flags);
    i->i_blocks = ext4_inode_blocks(raw_inode, ei);
    ei->i_file_acl = le32_to_cpu(raw_inode->i_file_acl_lo);
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_64BIT))
        ei->i_file_acl |= ((u64)le16_to_cpu(raw_inode->i_file_acl_high)) << 32;
    i->i_size = ext4_isize(raw_inode);
    // i_disksize is the size that the record holds. ext4_fill_raw_inode writes back this value,
    // not i_size.
    ei->i_disksize = i->i_size;
    // A size negative as a signed number, or past the largest file the
    // inode's block map can describe, would read zeros without end.
    if (i->i_size < 0 || i->i_size > ext4_map_max_size(sb, ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))) {
        EXT4_ERROR_INODE(i, "bad i_size value: %lld", (long long)i->i_size);
        ret = -EIO;
        goto bad_inode;
    }
    i->i_generation = le32_to_cpu(raw_inode->i_generation);
    ei->i_block_group = iloc.block_group;
    ei->i_last_alloc_group = ~0U;
    // The block map stays in disk byte order in memory.
    for (block = 0; block < EXT4_N_BLOCKS; block++)
        ei->i_data[block] = raw_inode->i_block[block];
    INIT_LIST_HEAD(&ei->i_orphan);

    // fsync cannot know which transaction last changed the inode: it
    // waits for the newest one.
    if (journal) {
        u32 tid;

        // The lock keeps the transaction from going away while its number is read. The running
        // transaction is newer than the committing one and so is tried first; with neither,
        // j_commit_sequence serves.
        read_lock(&journal->j_state_lock);
        if (journal->j_running_transaction)
            tid = journal->j_running_transaction->t_tid;
        else if (journal->j_committing_transaction)
            tid = journal->j_committing_transaction->t_tid;
        else
            tid = journal->j_commit_sequence;
        read_unlock(&journal->j_state_lock);
        ei->i_sync_tid = tid;
        ei->i_datasync_tid = tid;
    }

    if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE) {
        if (ei->i_extra_isize == 0) {
            // An unused extra area is taken whole at the next update.
            ei->i_extra_isize = EXT4_MAX_EXTRA_ISIZE;
        } else {
            // In-inode attributes begin right after the extra area and are recognised by a magic
            // word. The bounds test comes first in the condition, so an extra area that fills the
            // record does not lead to a read past its end.
            __le32* magic = (__le32*)((char*)raw_inode + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize);
            if ((char*)(magic + 1) <= (char*)raw_inode + EXT4_INODE_SIZE(sb) &&
                *magic == cpu_to_le32(EXT4_XATTR_MAGIC)) {
                ext4_set_inode_state(i, EXT4_STATE_XATTR);
                ext4_find_inline_data_nolock(i);
            } else {
                ei->i_inline_off = 0;
            }
        }
    }

    EXT4_INODE_GET_XTIME(i_ctime, i, raw_inode);
    EXT4_INODE_GET_XTIME(i_mtime, i, raw_inode);
    EXT4_INODE_GET_XTIME(i_atime, i, raw_inode);
    if (EXT4_FITS_IN_INODE(raw_inode, ei, i_crtime))
        ei->i_crtime.tv_sec = (time_t)(s32)le32_to_cpu(raw_inode->i_crtime);
    else
        ei->i_crtime.tv_sec = 0;
    if (EXT4_FITS_IN_INODE(raw_inode, ei, i_crtime_extra))
        ext4_decode_extra_time(&ei->i_crtime, raw_inode->i_crtime_extra);
    else
        ei->i_crtime.tv_nsec = 0;

    // The upper 32 bits of the version live in the extra area; without room for them the version
    // has 32 bits only.
    i->i_version = le32_to_cpu(raw_inode->i_version_lo);
    if (EXT4_INODE_SIZE(sb) > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS_IN_INODE(raw_inode, ei, i_version_hi))
        i->i_version |= (u64)(le32_to_cpu(raw_inode->i_version_hi)) << 32;

    ret = 0;
    // An attribute block number outside the filesystem's data area rejects the inode before
    // anything follows it. The map check below is left out for inline data and fast symlinks,
    // whose i_data does not hold block numbers.
    if (ei->i_file_acl && !ext4_data_block_valid(EXT4_SB(sb), ei->i_file_acl, 1)) {
        EXT4_ERROR_INODE(i, "bad extended attribute block %llu", (unsigned long long)ei->i_file_acl);
        ret = -EIO;
        goto bad_inode;
    } else if (!ext4_has_inline_data(i)) {
        if (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || (S_ISLNK(i->i_mode) && !ext4_inode_is_fast_symlink(i))) {
            if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
                ret = ext4_ext_check_inode(i);
            else
                ret = ext4_check_blockref(__func__, __LINE__, i, (__le32*)ei->i_data, EXT4_NDIR_BLOCKS);
        }
    }
    if (ret)
        goto bad_inode;

    // The operations depend on the file type. Fast symlinks get no address-space operations,
    // because their target is held in i_data itself.
    if (S_ISREG(i->i_mode)) {
        i->i_op = &ext4_file_inode_operations;
        i->i_fop = &ext4_file_operations;
        ext4_set_aops(i);
    } else if (S_ISDIR(i->i_mode)) {
        i->i_op = &ext4_dir_inode_operations;
        i->i_fop = &ext4_dir_operations;
    } else if (S_ISLNK(i->i_mode)) {
        if (ext4_inode_is_fast_symlink(i)) {
            i->i_op = &ext4_fast_symlink_inode_operations;
            // Terminates the target as a string within the array. With 15 four-byte words the
            // array has 60 bytes, so a size of 10 puts the zero at byte 10 and any size of 59 or
            // more puts it at byte 59.
            loff_t end = i->i_size < (loff_t)sizeof(ei->i_data) - 1 ? i->i_size : (loff_t)sizeof(ei->i_data) - 1;
            ((char*)ei->i_data)[end] = 0;
        } else {
            i->i_op = &ext4_symlink_inode_operations;
            ext4_set_aops(i);
        }
    } else if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode) || S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        i->i_op = &ext4_special_inode_operations;
        // A nonzero first word holds the old device encoding; otherwise the second word holds the
        // new one. ext4_fill_raw_inode writes the same two forms.
        if (raw_inode->i_block[0])
            init_special_inode(i, i->i_mode, old_decode_dev(le32_to_cpu(raw_inode->i_block[0])));
        else
            init_special_inode(i, i->i_mode, new_decode_dev(le32_to_cpu(raw_inode->i_block[1])));
    } else {
        ret = -EIO;
        EXT4_ERROR_INODE(i, "bogus i_mode (%o)", i->i_mode);
        goto bad_inode;
    }
    brelse(iloc.bh);
    // The VFS flags have to be in place before unlock_new_inode lets waiting lookups use the
    // inode.
    ext4_set_inode_flags(i);
    unlock_new_inode(i);
    return i;

// iloc.bh may still be null here, which brelse accepts. iget_failed marks the inode bad, unlocks
// it and drops the reference, so the caller gets only the error code.
bad_inode:
    brelse(iloc.bh);
    iget_failed(i);
    return ERR_PTR(ret);
}

// ---------------------------------------------------------------------------
// Writing an inode back.

// The first file past 2 GiB says so in the superblock, durably.
static int ext4_note_large_file(handle_t* handle, super_block* sb)
{
    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE) &&
        EXT4_SB(sb)->s_es->s_rev_level != cpu_to_le32(EXT4_GOOD_OLD_REV))
        return 0;
    // Write access has to be obtained before the superblock buffer is changed, so that the journal
    // can keep the state an earlier transaction needs.
    int err = ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_sbh);
    if (err)
        return err;
    ext4_update_dynamic_rev(sb);
    EXT4_SET_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE);
    // Makes the handle synchronous: stopping it waits for the commit, which puts the feature bit
    // on disk.
    ext4_handle_sync(handle);
    return ext4_handle_dirty_super(handle, sb);
}

// Fills the record from the in-memory inode and sums it.  The caller holds
// i_raw_lock: paths the inode's mutex does not order (faults, write-out,
// direct-I/O completion, the orphan list's neighbours) update one inode on
// both CPUs at once, and a sum taken while the other CPU still writes
// fields would be stored over bytes it never covered.  Sets *size_changed
// when the record's size moved.
static int ext4_fill_raw_inode(inode* i, ext4_disk_inode* raw_inode, bool* size_changed)
{
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    uid_t i_uid = i->i_uid;
    gid_t i_gid = i->i_gid;

    // Fields that memory does not track start zeroed in a new inode.
    if (ext4_test_inode_state(i, EXT4_STATE_NEW))
        memset(raw_inode, 0, EXT4_SB(sb)->s_inode_size);

    // Flags changed through the VFS have to be folded in before ei->i_flags is stored further
    // down.
    ext4_get_inode_flags(ei);
    raw_inode->i_mode = cpu_to_le16(i->i_mode);
    if (!test_opt(sb, NO_UID32)) {
        raw_inode->i_uid = cpu_to_le16((u16)i_uid);
        raw_inode->i_gid = cpu_to_le16((u16)i_gid);
        // A deleted inode keeps no high halves, so that an old reader
        // reusing it does not inherit them.
        if (!ei->i_dtime) {
            raw_inode->i_uid_high = cpu_to_le16(i_uid >> 16);
            raw_inode->i_gid_high = cpu_to_le16(i_gid >> 16);
        } else {
            raw_inode->i_uid_high = 0;
            raw_inode->i_gid_high = 0;
        }
    } else {
        // Ids that need more than 16 bits cannot be stored under NO_UID32. An owner of 70000 is
        // written as the overflow id instead of being cut to 4464, which would be another user.
        raw_inode->i_uid = cpu_to_le16(i_uid < 65536 ? i_uid : (uid_t)fs_overflowuid);
        raw_inode->i_gid = cpu_to_le16(i_gid < 65536 ? i_gid : (gid_t)fs_overflowgid);
        raw_inode->i_uid_high = 0;
        raw_inode->i_gid_high = 0;
    }
    raw_inode->i_links_count = cpu_to_le16(i->i_nlink);

    EXT4_INODE_SET_XTIME(i_ctime, i, raw_inode);
    EXT4_INODE_SET_XTIME(i_mtime, i, raw_inode);
    EXT4_INODE_SET_XTIME(i_atime, i, raw_inode);
    if (EXT4_FITS_IN_INODE(raw_inode, ei, i_crtime))
        raw_inode->i_crtime = cpu_to_le32((u32)ei->i_crtime.tv_sec);
    if (EXT4_FITS_IN_INODE(raw_inode, ei, i_crtime_extra))
        raw_inode->i_crtime_extra = ext4_encode_extra_time(&ei->i_crtime);

    // Runs before i_flags is stored, because it may set or clear HUGE_FILE. In the opposite order,
    // the count and the flag that gives its unit could disagree on disk.
    int err = ext4_inode_blocks_set(raw_inode, ei);
    if (err)
        return err;
    raw_inode->i_dtime = cpu_to_le32(ei->i_dtime);
    raw_inode->i_flags = cpu_to_le32(ei->i_flags & 0xFFFFFFFF);
    if (EXT4_SB(sb)->s_es->s_creator_os != cpu_to_le32(EXT4_OS_HURD))
        raw_inode->i_file_acl_high = cpu_to_le16(ei->i_file_acl >> 32);
    raw_inode->i_file_acl_lo = cpu_to_le32(ei->i_file_acl);
    // Compares with the size still in the record. ext4_isize reads the mode stored above, so the
    // high word is ignored for anything but a regular file.
    if (ei->i_disksize != ext4_isize(raw_inode)) {
        ext4_isize_set(raw_inode, ei->i_disksize);
        *size_changed = true;
    }
    raw_inode->i_generation = cpu_to_le32(i->i_generation);
    if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) {
        // A device number that fits the old encoding goes into the first word, any other into the
        // second with the first set to zero. That zero is how ext4_iget tells them apart.
        if (old_valid_dev(i->i_rdev)) {
            raw_inode->i_block[0] = cpu_to_le32(old_encode_dev(i->i_rdev));
            raw_inode->i_block[1] = 0;
        } else {
            raw_inode->i_block[0] = 0;
            raw_inode->i_block[1] = cpu_to_le32(new_encode_dev(i->i_rdev));
            raw_inode->i_block[2] = 0;
        }
    } else if (!ext4_has_inline_data(i)) {
        // With inline data these bytes of the record hold file contents, so copying i_data over
        // them would destroy the data. Otherwise both sides are in disk byte order and need no
        // conversion.
        for (int block = 0; block < EXT4_N_BLOCKS; block++)
            raw_inode->i_block[block] = ei->i_data[block];
    }

    raw_inode->i_version_lo = cpu_to_le32((u32)i->i_version);
    if (ei->i_extra_isize) {
        if (EXT4_FITS_IN_INODE(raw_inode, ei, i_version_hi))
            raw_inode->i_version_hi = cpu_to_le32(i->i_version >> 32);
        raw_inode->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
    }

    // Has to stay last: a field stored after this would make the record fail
    // ext4_inode_csum_verify when it is next read.
    ext4_inode_csum_set(i, raw_inode, ei);
    return 0;
}

// Copies the in-memory inode into its record and hands the block to the
// journal; consumes one reference of the location's buffer.
static int ext4_do_update_inode(handle_t* handle, inode* i, ext4_iloc* iloc)
{
    ext4_incore_inode* ei = EXT4_I(i);
    buffer_head* bh = iloc->bh;
    super_block* sb = i->i_sb;
    bool size_changed = false;
    int err = 0;

    // A size of 2147483648 is the first to pass this test. It is done before i_raw_lock is taken,
    // because getting journal access may sleep and that is not allowed under a spinlock.
    if (ei->i_disksize > 0x7fffffffLL)
        err = ext4_note_large_file(handle, sb);
    if (!err) {
        // The guard's scope ends before the buffer goes to the journal, so the spinlock covers
        // only the filling and summing of the record.
        spin_lock_guard raw(&ei->i_raw_lock);
        err = ext4_fill_raw_inode(i, ext4_raw_inode(iloc), &size_changed);
    }
    if (!err) {
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        ext4_clear_inode_state(i, EXT4_STATE_NEW);
        // Records this transaction as the one fsync has to wait for. size_changed tells whether
        // fdatasync must wait for it too.
        ext4_update_inode_fsync_trans(handle, i, size_changed);
    }
    brelse(bh);
    ext4_std_error(sb, err);
    return err;
}

// Finishes what ext4_reserve_inode_write began and uses up the caller's reference to iloc->bh, on
// failure as well. The caller must not touch the buffer afterwards unless it holds another
// reference.
int ext4_mark_iloc_dirty(handle_t* handle, inode* i, ext4_iloc* iloc)
{
    int err;

    if (i->i_sb->s_flags & MS_I_VERSION) {
        spin_lock(&i->i_lock);
        i->i_version++;
        spin_unlock(&i->i_lock);
    }

    // ext4_do_update_inode releases one reference itself. The extra one keeps the buffer alive
    // until the put_bh below, which drops the caller's.
    get_bh(iloc->bh);
    err = ext4_do_update_inode(handle, i, iloc);
    put_bh(iloc->bh);
    return err;
}

// On success iloc->bh is referenced and open for writing under this handle, and
// ext4_mark_iloc_dirty should follow. On failure it is null and there is nothing to release.
int ext4_reserve_inode_write(handle_t* handle, inode* i, ext4_iloc* iloc)
{
    int err;

    err = ext4_get_inode_loc(i, iloc);
    if (!err) {
        err = ext4_journal_get_write_access(handle, iloc->bh);
        if (err) {
            brelse(iloc->bh);
            iloc->bh = nullptr;
        }
    }
    ext4_std_error(i->i_sb, err);
    return err;
}

// Grows the extra area of the record to the size the mount wants,
// moving in-inode attributes out of the way when there are any.
static int ext4_expand_extra_isize(inode* i, unsigned int new_extra_isize, ext4_iloc iloc, handle_t* handle)
{
    ext4_disk_inode* raw_inode;
    __le32* magic;

    if (EXT4_I(i)->i_extra_isize >= new_extra_isize)
        return 0;

    raw_inode = ext4_raw_inode(&iloc);
    magic = (__le32*)((char*)raw_inode + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize);

    // With no attributes in the way the whole new area is simply zeroed, the fields already in use
    // included. Those are written again from memory when ext4_mark_inode_dirty goes on to
    // ext4_mark_iloc_dirty.
    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR) || *magic != cpu_to_le32(EXT4_XATTR_MAGIC)) {
        memset((char*)raw_inode + EXT4_GOOD_OLD_INODE_SIZE, 0, new_extra_isize);
        EXT4_I(i)->i_extra_isize = new_extra_isize;
        return 0;
    }
    // Existing attributes start where the larger area would end up, so they have to be moved
    // before the area can grow.
    return ext4_expand_extra_isize_ea(i, new_extra_isize, raw_inode, handle);
}

// Reserves the record, tries to grow its extra area and then writes it. Failure to grow is not an
// error for the caller: ret is kept apart from err and the inode is written at its old size.
int ext4_mark_inode_dirty(handle_t* handle, inode* i)
{
    ext4_iloc iloc;
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    // One warning per mount is enough for all inodes that cannot grow.
    static unsigned int mnt_count;
    int err, ret;

    err = ext4_reserve_inode_write(handle, i, &iloc);
    if (!err && ext4_handle_valid(handle) && EXT4_I(i)->i_extra_isize < sbi->s_want_extra_isize &&
        !ext4_test_inode_state(i, EXT4_STATE_NO_EXPAND)) {
        // The attribute block may be written through this handle too;
        // without the credits the inode simply stays as it is.
        if (jbd2_journal_extend(handle, ext4_data_trans_credits(i->i_sb)) == 0) {
            ret = ext4_expand_extra_isize(i, sbi->s_want_extra_isize, iloc, handle);
            if (ret) {
                // Remembered on the inode, so that later updates do not repeat an attempt that has
                // failed.
                ext4_set_inode_state(i, EXT4_STATE_NO_EXPAND);
                if (mnt_count != le16_to_cpu(sbi->s_es->s_mnt_count)) {
                    ext4_warning(i->i_sb, "Unable to expand inode %lu. Delete some EAs or run e2fsck.", i->i_ino);
                    mnt_count = le16_to_cpu(sbi->s_es->s_mnt_count);
                }
            }
        }
    }
    if (!err)
        err = ext4_mark_iloc_dirty(handle, i, &iloc);
    return err;
}

// Opens a small transaction of its own for a change made outside one. The update may touch the
// inode's block and, through ext4_note_large_file, the superblock's. Errors cannot be returned
// from here.
void ext4_dirty_inode(inode* i, int)
{
    handle_t* handle;

    handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle))
        return;
    ext4_mark_inode_dirty(handle, i);
    ext4_journal_stop(handle);
}

int ext4_write_inode(inode* i, writeback_control* wbc)
{
    int err;

    // A task that is itself freeing memory must not wait for a journal commit, which may need
    // memory to proceed.
    if (current->task_flags & TSKF_MEMALLOC)
        return 0;

    if (EXT4_SB(i->i_sb)->s_journal) {
        // Inodes reach the disk through the journal; a handle held here
        // would deadlock the commit.
        if (ext4_journal_current_handle()) {
            dump_stack();
            return -EIO;
        }
        // Without a demand for integrity there is nothing to do: the change already belongs to a
        // transaction, which will commit in its own time.
        if (wbc->sync_mode != WB_SYNC_ALL)
            return 0;
        err = ext4_force_commit(i->i_sb);
    } else {
        ext4_iloc iloc;

        // Without a journal the record was already copied into its buffer when the inode was
        // marked dirty, so only that buffer has to be written.
        err = __ext4_get_inode_loc(i, &iloc, 0);
        if (err)
            return err;
        if (wbc->sync_mode == WB_SYNC_ALL)
            sync_dirty_buffer(iloc.bh);
        // A buffer that has been submitted for I/O and is still not up to date is the sign of a
        // failed transfer.
        if (buffer_req(iloc.bh) && !buffer_uptodate(iloc.bh)) {
            EXT4_ERROR_INODE_BLOCK(i, iloc.bh->b_blocknr, "IO error syncing inode");
            err = -EIO;
            // Write-back (sync(2)) drops what this returns: every
            // descriptor of the volume hears of it at its fsync.
            mapping_set_error(i->i_sb->s_bdev->bd_inode->i_mapping, err);
        }
        brelse(iloc.bh);
    }
    return err;
}

int ext4_getattr(vfsmount*, dentry* d, stat_result* stat)
{
    inode* i = d->d_inode;
    unsigned long long delalloc_blocks;

    generic_fillattr(i, stat);

    // Blocks awaiting allocation already count for the user.
    delalloc_blocks = EXT4_C2B(EXT4_SB(i->i_sb), EXT4_I(i)->i_reserved_data_blocks);
    // The reservation is counted in clusters, converted to blocks above and here to 512-byte
    // units. Three reserved blocks of 4096 bytes add 3 << 3 = 24.
    stat->sr_blocks += delalloc_blocks << (i->i_sb->s_blocksize_bits - 9);
    return 0;
}
