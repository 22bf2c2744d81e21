// Block groups: the group descriptors and their checksum, where
// superblock and descriptor copies lie, the block bitmap (built for
// groups never initialised on disk, read, validated and checksummed), and
// the free-space accounting every allocation consults.
#include <drelm/capability.h>
#include <drelm/cpumask.h>
#include <drelm/crc16.h>
#include <drelm/cred.h>
#include <drelm/fs.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/string.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"

// ---------------------------------------------------------------------------
// Group locks.

void ext4_lock_group(super_block* sb, ext4_group_t group)
{
    spinlock_t* lock = ext4_group_lock_ptr(sb, group);
    atomic_t* busy = &EXT4_SB(sb)->s_lock_busy;

    // The contention count (0 to 8) tells the allocator how busy the
    // locks are.
    if (spin_trylock(lock)) {
        atomic_add_unless(busy, -1, 0);
        return;
    }
    atomic_add_unless(busy, 1, 8);
    spin_lock(lock);
}

// ---------------------------------------------------------------------------
// Group geometry.

ext4_group_t ext4_get_group_number(super_block* sb, ext4_fsblk_t block)
{
    return (block - le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block)) / EXT4_BLOCKS_PER_GROUP(sb);
}

void ext4_get_group_no_and_offset(super_block* sb, ext4_fsblk_t blocknr, ext4_group_t* blockgrpp,
                                  ext4_grpblk_t* offsetp)
{
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    ext4_fsblk_t rel = blocknr - le32_to_cpu(es->s_first_data_block);
    ext4_grpblk_t offset = rel % EXT4_BLOCKS_PER_GROUP(sb);

    if (offsetp)
        *offsetp = offset >> EXT4_SB(sb)->s_cluster_bits;
    if (blockgrpp)
        *blockgrpp = rel / EXT4_BLOCKS_PER_GROUP(sb);
}

static int ext4_block_in_group(super_block* sb, ext4_fsblk_t block, ext4_group_t block_group)
{
    return ext4_get_group_number(sb, block) == block_group;
}

// Clusters in a group: the last one may be shorter.
static unsigned int num_clusters_in_group(super_block* sb, ext4_group_t block_group)
{
    unsigned int blocks;

    if (block_group == EXT4_SB(sb)->s_groups_count - 1) {
        blocks = ext4_blocks_count(EXT4_SB(sb)->s_es) - le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block) -
                 (EXT4_BLOCKS_PER_GROUP(sb) * (EXT4_SB(sb)->s_groups_count - 1));
    } else {
        blocks = EXT4_BLOCKS_PER_GROUP(sb);
    }
    return EXT4_NUM_B2C(EXT4_SB(sb), blocks);
}

static int test_root(u64 a, u64 b)
{
    u64 num = b;
    while (a > num)
        num *= b;
    return num == a;
}

static int ext4_group_sparse(ext4_group_t group)
{
    if (group <= 1)
        return 1;
    if (!(group & 1))
        return 0;
    return (test_root(group, 7) || test_root(group, 5) || test_root(group, 3));
}

int ext4_bg_has_super(super_block* sb, ext4_group_t group)
{
    // mke2fs can keep at most two backups, in the groups the superblock
    // names; reading the others' layout by the sparse rule would call their
    // free blocks used and contradict their descriptors' counts.
    if (EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
        if (group == 0)
            return 1;
        const ext4_disk_super* es = EXT4_SB(sb)->s_es;
        return group == le32_to_cpu(es->s_backup_bgs[0]) || group == le32_to_cpu(es->s_backup_bgs[1]);
    }
    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER) && !ext4_group_sparse(group))
        return 0;
    return 1;
}

static unsigned long ext4_bg_num_gdb_meta(super_block* sb, ext4_group_t group)
{
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);
    ext4_group_t first = metagroup * EXT4_DESC_PER_BLOCK(sb);
    ext4_group_t last = first + EXT4_DESC_PER_BLOCK(sb) - 1;

    if (group == first || group == first + 1 || group == last)
        return 1;
    return 0;
}

static unsigned long ext4_bg_num_gdb_nometa(super_block* sb, ext4_group_t group)
{
    if (!ext4_bg_has_super(sb, group))
        return 0;
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG))
        return le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    return EXT4_SB(sb)->s_gdb_count;
}

unsigned long ext4_bg_num_gdb(super_block* sb, ext4_group_t group)
{
    unsigned long first_meta_bg = le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);

    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG) || metagroup < first_meta_bg)
        return ext4_bg_num_gdb_nometa(sb, group);
    return ext4_bg_num_gdb_meta(sb, group);
}

// Clusters of the superblock copy and the descriptor blocks (with the
// blocks reserved for their growth) at the start of a group.
unsigned int ext4_num_base_meta_clusters(super_block* sb, ext4_group_t block_group)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    unsigned num;

    num = ext4_bg_has_super(sb, block_group);

    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG) ||
        block_group < le32_to_cpu(sbi->s_es->s_first_meta_bg) * sbi->s_desc_per_block) {
        if (num) {
            num += ext4_bg_num_gdb(sb, block_group);
            num += le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
        }
    } else {
        num += ext4_bg_num_gdb(sb, block_group);
    }
    return EXT4_NUM_B2C(sbi, num);
}

// All clusters of a group that hold its metadata.  The bitmaps and the
// table normally follow the base metadata; a cluster that does not is
// counted on its own.
static unsigned ext4_num_overhead_clusters(super_block* sb, ext4_group_t block_group, ext4_group_desc* gdp)
{
    unsigned num_clusters;
    int block_cluster = -1, inode_cluster = -1, itbl_cluster = -1, c;
    ext4_fsblk_t start = ext4_group_first_block_no(sb, block_group);
    ext4_fsblk_t itbl_blk;
    ext4_incore_super* sbi = EXT4_SB(sb);

    num_clusters = ext4_num_base_meta_clusters(sb, block_group);

    if (ext4_block_in_group(sb, ext4_block_bitmap(sb, gdp), block_group)) {
        block_cluster = EXT4_B2C(sbi, ext4_block_bitmap(sb, gdp) - start);
        if (block_cluster < (int)num_clusters)
            block_cluster = -1;
        else if (block_cluster == (int)num_clusters) {
            num_clusters++;
            block_cluster = -1;
        }
    }

    if (ext4_block_in_group(sb, ext4_inode_bitmap(sb, gdp), block_group)) {
        inode_cluster = EXT4_B2C(sbi, ext4_inode_bitmap(sb, gdp) - start);
        if (inode_cluster < (int)num_clusters)
            inode_cluster = -1;
        else if (inode_cluster == (int)num_clusters) {
            num_clusters++;
            inode_cluster = -1;
        }
    }

    itbl_blk = ext4_inode_table(sb, gdp);
    for (unsigned long i = 0; i < sbi->s_itb_per_group; i++) {
        if (ext4_block_in_group(sb, itbl_blk + i, block_group)) {
            c = EXT4_B2C(sbi, itbl_blk + i - start);
            if ((c < (int)num_clusters) || (c == inode_cluster) || (c == block_cluster) || (c == itbl_cluster))
                continue;
            if (c == (int)num_clusters) {
                num_clusters++;
                continue;
            }
            num_clusters++;
            itbl_cluster = c;
        }
    }

    if (block_cluster != -1)
        num_clusters++;
    if (inode_cluster != -1)
        num_clusters++;

    return num_clusters;
}

unsigned ext4_free_clusters_after_init(super_block* sb, ext4_group_t block_group, ext4_group_desc* gdp)
{
    return num_clusters_in_group(sb, block_group) - ext4_num_overhead_clusters(sb, block_group, gdp);
}

// A group whose bitmap was never written, by its flag and by its free
// count: one that counts clusters in use besides its own metadata was
// used, and a bitmap built for it would give those clusters away.
bool ext4_block_bitmap_unused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp)
{
    return ext4_bg_flag_trusted(sb, gdp, EXT4_BG_BLOCK_UNINIT) &&
           ext4_free_group_clusters(sb, gdp) == ext4_free_clusters_after_init(sb, group, gdp);
}

// ---------------------------------------------------------------------------
// Descriptors.

ext4_group_desc* ext4_get_group_desc(super_block* sb, ext4_group_t block_group, buffer_head** bh)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    // Online resize publishes a bigger descriptor array before it raises
    // the counts: read the counts first and the array after them, once.
    ext4_group_t ngroups = READ_ONCE(sbi->s_groups_count);
    smp_rmb();
    unsigned long gdb_count = READ_ONCE(sbi->s_gdb_count);
    smp_rmb();
    buffer_head** descs = rcu_dereference(sbi->s_group_desc);

    if (block_group >= ngroups) {
        ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", block_group, ngroups);
        return nullptr;
    }

    unsigned int group_desc = block_group >> EXT4_DESC_PER_BLOCK_BITS(sb);
    unsigned int offset = block_group & (EXT4_DESC_PER_BLOCK(sb) - 1);
    buffer_head* desc_bh = group_desc < gdb_count ? READ_ONCE(descs[group_desc]) : nullptr;
    if (!desc_bh) {
        ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", block_group,
                   group_desc, offset);
        return nullptr;
    }

    if (bh)
        *bh = desc_bh;
    return (ext4_group_desc*)((u8*)desc_bh->b_data + offset * EXT4_DESC_SIZE(sb));
}

static bool desc_is_64bit(super_block* sb) { return EXT4_DESC_SIZE(sb) >= EXT4_MIN_DESC_SIZE_64BIT; }

ext4_fsblk_t ext4_block_bitmap(super_block* sb, ext4_group_desc* bg)
{
    return le32_to_cpu(bg->bg_block_bitmap_lo) |
           (desc_is_64bit(sb) ? (ext4_fsblk_t)le32_to_cpu(bg->bg_block_bitmap_hi) << 32 : 0);
}

ext4_fsblk_t ext4_inode_bitmap(super_block* sb, ext4_group_desc* bg)
{
    return le32_to_cpu(bg->bg_inode_bitmap_lo) |
           (desc_is_64bit(sb) ? (ext4_fsblk_t)le32_to_cpu(bg->bg_inode_bitmap_hi) << 32 : 0);
}

ext4_fsblk_t ext4_inode_table(super_block* sb, ext4_group_desc* bg)
{
    return le32_to_cpu(bg->bg_inode_table_lo) |
           (desc_is_64bit(sb) ? (ext4_fsblk_t)le32_to_cpu(bg->bg_inode_table_hi) << 32 : 0);
}

u32 ext4_free_group_clusters(super_block* sb, ext4_group_desc* bg)
{
    return le16_to_cpu(bg->bg_free_blocks_count_lo) |
           (desc_is_64bit(sb) ? (u32)le16_to_cpu(bg->bg_free_blocks_count_hi) << 16 : 0);
}

u32 ext4_free_inodes_count(super_block* sb, ext4_group_desc* bg)
{
    return le16_to_cpu(bg->bg_free_inodes_count_lo) |
           (desc_is_64bit(sb) ? (u32)le16_to_cpu(bg->bg_free_inodes_count_hi) << 16 : 0);
}

u32 ext4_used_dirs_count(super_block* sb, ext4_group_desc* bg)
{
    return le16_to_cpu(bg->bg_used_dirs_count_lo) |
           (desc_is_64bit(sb) ? (u32)le16_to_cpu(bg->bg_used_dirs_count_hi) << 16 : 0);
}

u32 ext4_itable_unused_count(super_block* sb, ext4_group_desc* bg)
{
    return le16_to_cpu(bg->bg_itable_unused_lo) |
           (desc_is_64bit(sb) ? (u32)le16_to_cpu(bg->bg_itable_unused_hi) << 16 : 0);
}

void ext4_block_bitmap_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk)
{
    bg->bg_block_bitmap_lo = cpu_to_le32((u32)blk);
    if (desc_is_64bit(sb))
        bg->bg_block_bitmap_hi = cpu_to_le32(blk >> 32);
}

void ext4_inode_bitmap_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk)
{
    bg->bg_inode_bitmap_lo = cpu_to_le32((u32)blk);
    if (desc_is_64bit(sb))
        bg->bg_inode_bitmap_hi = cpu_to_le32(blk >> 32);
}

void ext4_inode_table_set(super_block* sb, ext4_group_desc* bg, ext4_fsblk_t blk)
{
    bg->bg_inode_table_lo = cpu_to_le32((u32)blk);
    if (desc_is_64bit(sb))
        bg->bg_inode_table_hi = cpu_to_le32(blk >> 32);
}

void ext4_free_group_clusters_set(super_block* sb, ext4_group_desc* bg, u32 count)
{
    bg->bg_free_blocks_count_lo = cpu_to_le16((u16)count);
    if (desc_is_64bit(sb))
        bg->bg_free_blocks_count_hi = cpu_to_le16(count >> 16);
}

void ext4_free_inodes_set(super_block* sb, ext4_group_desc* bg, u32 count)
{
    bg->bg_free_inodes_count_lo = cpu_to_le16((u16)count);
    if (desc_is_64bit(sb))
        bg->bg_free_inodes_count_hi = cpu_to_le16(count >> 16);
}

void ext4_used_dirs_set(super_block* sb, ext4_group_desc* bg, u32 count)
{
    bg->bg_used_dirs_count_lo = cpu_to_le16((u16)count);
    if (desc_is_64bit(sb))
        bg->bg_used_dirs_count_hi = cpu_to_le16(count >> 16);
}

void ext4_itable_unused_set(super_block* sb, ext4_group_desc* bg, u32 count)
{
    bg->bg_itable_unused_lo = cpu_to_le16((u16)count);
    if (desc_is_64bit(sb))
        bg->bg_itable_unused_hi = cpu_to_le16(count >> 16);
}

// The descriptor checksum, in disk byte order: CRC32C with metadata
// checksums, else CRC-16 over the UUID, the group and the descriptor.
u16 ext4_group_desc_csum(super_block* sb, u32 block_group, ext4_group_desc* gdp)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int offset;
    u16 crc = 0;
    __le32 le_group = cpu_to_le32(block_group);

    if (ext4_has_metadata_csum(sb)) {
        // The checksum field counts as zero.  It is skipped, not cleared:
        // the block holds other groups' descriptors, changed and written
        // out meanwhile.
        const unsigned int at = __builtin_offsetof(ext4_group_desc, bg_checksum);
        const __le16 zero = 0;
        u32 csum32;

        csum32 = ext4_chksum(sbi, sbi->s_csum_seed, &le_group, sizeof(le_group));
        csum32 = ext4_chksum(sbi, csum32, gdp, at);
        csum32 = ext4_chksum(sbi, csum32, &zero, sizeof(zero));
        csum32 = ext4_chksum(sbi, csum32, (const char*)gdp + at + sizeof(zero), sbi->s_desc_size - at - sizeof(zero));

        crc = csum32 & 0xFFFF;
        return cpu_to_le16(crc);
    }

    if (!EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM))
        return 0;

    offset = __builtin_offsetof(ext4_group_desc, bg_checksum);

    crc = crc16(~0, sbi->s_es->s_uuid, sizeof(sbi->s_es->s_uuid));
    crc = crc16(crc, (u8*)&le_group, sizeof(le_group));
    crc = crc16(crc, (u8*)gdp, offset);
    offset += sizeof(gdp->bg_checksum);  // the checksum is left out
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_64BIT) && offset < (int)sbi->s_desc_size)
        crc = crc16(crc, (u8*)gdp + offset, sbi->s_desc_size - offset);

    return cpu_to_le16(crc);
}

int ext4_group_desc_csum_verify(super_block* sb, u32 block_group, ext4_group_desc* gdp)
{
    if (ext4_has_group_desc_csum(sb) && (gdp->bg_checksum != ext4_group_desc_csum(sb, block_group, gdp)))
        return 0;
    return 1;
}

void ext4_group_desc_csum_set(super_block* sb, u32 block_group, ext4_group_desc* gdp)
{
    if (!ext4_has_group_desc_csum(sb))
        return;
    gdp->bg_checksum = ext4_group_desc_csum(sb, block_group, gdp);
}

// Groups the allocator refuses count as full: their space will not come
// back for anyone waiting on it.
ext4_fsblk_t ext4_count_free_clusters(super_block* sb)
{
    ext4_fsblk_t desc_count = 0;
    ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;

    for (ext4_group_t i = 0; i < ngroups; i++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp || ext4_mb_group_refused(sb, i))
            continue;
        desc_count += ext4_free_group_clusters(sb, gdp);
    }
    return desc_count;
}

unsigned int ext4_count_free(char* bitmap, unsigned int numchars)
{
    return numchars * 8 - memweight(bitmap, numchars);
}

// ---------------------------------------------------------------------------
// Bitmap checksums.

int ext4_block_bitmap_csum_verify(super_block* sb, ext4_group_t, ext4_group_desc* gdp, buffer_head* bh)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    u32 hi, provided, calculated;
    int sz = EXT4_CLUSTERS_PER_GROUP(sb) / 8;

    if (!ext4_has_metadata_csum(sb))
        return 1;

    provided = le16_to_cpu(gdp->bg_block_bitmap_csum_lo);
    calculated = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, sz);
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END) {
        hi = le16_to_cpu(gdp->bg_block_bitmap_csum_hi);
        provided |= (hi << 16);
    } else {
        calculated &= 0xFFFF;
    }
    return provided == calculated;
}

void ext4_block_bitmap_csum_set(super_block* sb, ext4_group_t, ext4_group_desc* gdp, buffer_head* bh)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int sz = EXT4_CLUSTERS_PER_GROUP(sb) / 8;
    u32 csum;

    if (!ext4_has_metadata_csum(sb))
        return;

    csum = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, sz);
    gdp->bg_block_bitmap_csum_lo = cpu_to_le16(csum & 0xFFFF);
    if (sbi->s_desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END)
        gdp->bg_block_bitmap_csum_hi = cpu_to_le16(csum >> 16);
}

int ext4_inode_bitmap_csum_verify(super_block* sb, ext4_group_t, ext4_group_desc* gdp, buffer_head* bh, int sz)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    u32 hi, provided, calculated;

    if (!ext4_has_metadata_csum(sb))
        return 1;

    provided = le16_to_cpu(gdp->bg_inode_bitmap_csum_lo);
    calculated = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, sz);
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END) {
        hi = le16_to_cpu(gdp->bg_inode_bitmap_csum_hi);
        provided |= (hi << 16);
    } else {
        calculated &= 0xFFFF;
    }
    return provided == calculated;
}

void ext4_inode_bitmap_csum_set(super_block* sb, ext4_group_t, ext4_group_desc* gdp, buffer_head* bh, int sz)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    u32 csum;

    if (!ext4_has_metadata_csum(sb))
        return;

    csum = ext4_chksum(sbi, sbi->s_csum_seed, bh->b_data, sz);
    gdp->bg_inode_bitmap_csum_lo = cpu_to_le16(csum & 0xFFFF);
    if (sbi->s_desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
        gdp->bg_inode_bitmap_csum_hi = cpu_to_le16(csum >> 16);
}

// ---------------------------------------------------------------------------
// Block bitmaps.

int ext4_init_block_bitmap(super_block* sb, buffer_head* bh, ext4_group_t block_group, ext4_group_desc* gdp)
{
    unsigned int bit, bit_max;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_fsblk_t start, tmp;
    int flex_bg = 0;

    BUG_ON(!buffer_locked(bh));

    // A group whose descriptor cannot be trusted gives nothing away.
    if (!ext4_group_desc_csum_verify(sb, block_group, gdp)) {
        ext4_free_group_clusters_set(sb, gdp, 0);
        ext4_free_inodes_set(sb, gdp, 0);
        ext4_itable_unused_set(sb, gdp, 0);
        memset(bh->b_data, 0xff, sb->s_blocksize);
        ext4_block_bitmap_csum_set(sb, block_group, gdp, bh);
        return 1;
    }
    memset(bh->b_data, 0, sb->s_blocksize);

    bit_max = ext4_num_base_meta_clusters(sb, block_group);
    for (bit = 0; bit < bit_max; bit++)
        ext4_set_bit(bit, bh->b_data);

    start = ext4_group_first_block_no(sb, block_group);

    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG))
        flex_bg = 1;

    // With flex groups the bitmaps and the table may lie in another group.
    tmp = ext4_block_bitmap(sb, gdp);
    if (!flex_bg || ext4_block_in_group(sb, tmp, block_group))
        ext4_set_bit(EXT4_B2C(sbi, tmp - start), bh->b_data);

    tmp = ext4_inode_bitmap(sb, gdp);
    if (!flex_bg || ext4_block_in_group(sb, tmp, block_group))
        ext4_set_bit(EXT4_B2C(sbi, tmp - start), bh->b_data);

    tmp = ext4_inode_table(sb, gdp);
    for (; tmp < ext4_inode_table(sb, gdp) + sbi->s_itb_per_group; tmp++) {
        if (!flex_bg || ext4_block_in_group(sb, tmp, block_group))
            ext4_set_bit(EXT4_B2C(sbi, tmp - start), bh->b_data);
    }

    // The bits past the group's clusters are always in use.
    ext4_mark_bitmap_end(num_clusters_in_group(sb, block_group), sb->s_blocksize * 8, bh->b_data);
    ext4_block_bitmap_csum_set(sb, block_group, gdp, bh);
    ext4_group_desc_csum_set(sb, block_group, gdp);
    return 0;
}

// The first metadata block of a group (without flex groups) that its
// bitmap shows free, or 0.
static ext4_fsblk_t ext4_valid_block_bitmap(super_block* sb, ext4_group_desc* desc, ext4_group_t block_group,
                                            buffer_head* bh)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_grpblk_t offset;
    ext4_grpblk_t next_zero_bit;
    ext4_grpblk_t max_bit = sb->s_blocksize * 8;
    ext4_fsblk_t blk;
    ext4_fsblk_t group_first_block;

    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG))
        return 0;

    group_first_block = ext4_group_first_block_no(sb, block_group);

    blk = ext4_block_bitmap(sb, desc);
    offset = EXT4_B2C(sbi, blk - group_first_block);
    if (blk < group_first_block || offset >= max_bit || !ext4_test_bit(offset, bh->b_data))
        return blk;

    blk = ext4_inode_bitmap(sb, desc);
    offset = EXT4_B2C(sbi, blk - group_first_block);
    if (blk < group_first_block || offset >= max_bit || !ext4_test_bit(offset, bh->b_data))
        return blk;

    blk = ext4_inode_table(sb, desc);
    if (blk < group_first_block)
        return blk;
    offset = EXT4_B2C(sbi, blk - group_first_block);
    ext4_grpblk_t end = EXT4_B2C(sbi, blk + sbi->s_itb_per_group - 1 - group_first_block) + 1;
    if (end > max_bit)
        return blk;
    next_zero_bit = ext4_find_next_zero_bit(bh->b_data, end, offset);
    if (next_zero_bit < end)
        return group_first_block + EXT4_C2B(sbi, next_zero_bit);
    return 0;
}

static void ext4_validate_block_bitmap(super_block* sb, ext4_group_desc* desc, ext4_group_t block_group,
                                       buffer_head* bh)
{
    ext4_fsblk_t blk;

    if (ext4_buffer_verified(bh))
        return;

    // A bitmap that fails its checks is still read (frees go to it), but
    // the allocator no longer takes anything it shows free; reported once.
    ext4_lock_group(sb, block_group);
    blk = ext4_valid_block_bitmap(sb, desc, block_group, bh);
    if (unlikely(blk != 0)) {
        bool first = ext4_mb_mark_bitmap_corrupt(sb, block_group);
        ext4_unlock_group(sb, block_group);
        if (first)
            ext4_error(sb, "bg %u: block %llu: invalid block bitmap", block_group, (unsigned long long)blk);
        return;
    }
    if (unlikely(!ext4_block_bitmap_csum_verify(sb, block_group, desc, bh))) {
        bool first = ext4_mb_mark_bitmap_corrupt(sb, block_group);
        ext4_unlock_group(sb, block_group);
        if (first)
            ext4_error(sb, "bg %u: bad block bitmap checksum", block_group);
        return;
    }
    ext4_set_buffer_verified(bh);
    ext4_unlock_group(sb, block_group);
}

buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, ext4_group_t block_group)
{
    ext4_group_desc* desc;
    buffer_head* bh;
    ext4_fsblk_t bitmap_blk;
    int bad;
    bool report_used = false, reading;

    desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return nullptr;
    bitmap_blk = ext4_block_bitmap(sb, desc);
    bh = sb_getblk(sb, bitmap_blk);
    if (unlikely(!bh)) {
        ext4_error(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                   (unsigned long long)bitmap_blk);
        return nullptr;
    }

    if (bitmap_uptodate(bh))
        goto verify;

    lock_buffer(bh);
    if (bitmap_uptodate(bh)) {
        unlock_buffer(bh);
        goto verify;
    }
    ext4_lock_group(sb, block_group);
    if (ext4_bg_flag_trusted(sb, desc, EXT4_BG_BLOCK_UNINIT)) {
        // A descriptor whose own checksum fails gets a bitmap that gives
        // nothing away.
        if (ext4_block_bitmap_unused(sb, block_group, desc) || !ext4_group_desc_csum_verify(sb, block_group, desc)) {
            bad = ext4_init_block_bitmap(sb, bh, block_group, desc);
            set_bitmap_uptodate(bh);
            set_buffer_uptodate(bh);
            ext4_unlock_group(sb, block_group);
            unlock_buffer(bh);
            // Reported only now: the report sleeps.
            if (bad)
                ext4_error(sb, "Checksum bad for group %u", block_group);
            return bh;
        }
        // Flag and count disagree: the bitmap on the disk is read, and the
        // allocator leaves the group alone as one whose bitmap disagrees.
        report_used = ext4_mb_mark_bitmap_corrupt(sb, block_group);
    }
    ext4_unlock_group(sb, block_group);
    reading = !buffer_uptodate(bh);
    if (!reading) {
        // Read earlier as a plain block: the bitmap is valid too.
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
    } else {
        // Start the read; the caller waits for it.
        set_buffer_new(bh);
        bh->b_end_io = ext4_end_bitmap_read;
        get_bh(bh);
        submit_bh(READ | REQ_PRIO, bh);
    }
    if (report_used)
        ext4_error(sb, "bg %u: block bitmap uninitialised, but %u of %u clusters free in gd", block_group,
                   ext4_free_group_clusters(sb, desc), ext4_free_clusters_after_init(sb, block_group, desc));
    if (reading)
        return bh;
verify:
    ext4_validate_block_bitmap(sb, desc, block_group, bh);
    return bh;
}

int ext4_wait_block_bitmap(super_block* sb, ext4_group_t block_group, buffer_head* bh)
{
    ext4_group_desc* desc;

    if (!buffer_new(bh))
        return 0;
    desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return 1;
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        // Nothing can be given out of a group whose bitmap cannot be read,
        // and its free clusters are no room that writeback may wait for.
        ext4_lock_group(sb, block_group);
        ext4_mb_mark_bitmap_corrupt(sb, block_group);
        ext4_unlock_group(sb, block_group);
        ext4_error(sb, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                   (unsigned long long)bh->b_blocknr);
        return 1;
    }
    clear_buffer_new(bh);
    ext4_validate_block_bitmap(sb, desc, block_group, bh);
    return 0;
}

buffer_head* ext4_read_block_bitmap(super_block* sb, ext4_group_t block_group)
{
    buffer_head* bh = ext4_read_block_bitmap_nowait(sb, block_group);
    if (!bh)
        return nullptr;
    if (ext4_wait_block_bitmap(sb, block_group, bh)) {
        put_bh(bh);
        return nullptr;
    }
    return bh;
}

// ---------------------------------------------------------------------------
// Free space.

static s64 ext4_freeclusters_watermark(void) { return 4LL * percpu_counter_batch * nr_cpu_ids; }

int ext4_has_free_clusters(ext4_incore_super* sbi, s64 nclusters, unsigned int flags)
{
    s64 free_clusters, dirty_clusters, root_clusters;
    percpu_counter* fcc = &sbi->s_freeclusters_counter;
    percpu_counter* dcc = &sbi->s_dirtyclusters_counter;

    // Free clusters of groups the allocator refuses are promised to nobody.
    s64 refused = atomic64_read(&sbi->s_mb_corrupt_clusters);
    free_clusters = percpu_counter_read_positive(fcc) - refused;
    dirty_clusters = percpu_counter_read_positive(dcc);
    root_clusters = EXT4_B2C(sbi, ext4_r_blocks_count(sbi->s_es));

    // Near the limit the rough counters are not good enough.
    if (free_clusters - (nclusters + root_clusters + dirty_clusters) < ext4_freeclusters_watermark()) {
        free_clusters = percpu_counter_sum_positive(fcc) - refused;
        dirty_clusters = percpu_counter_sum_positive(dcc);
    }
    if (free_clusters >= ((root_clusters + nclusters) + dirty_clusters))
        return 1;

    // The reserve is for its user, its group, the privileged and callers
    // that ask for it.
    if (sbi->s_resuid == current_fsuid() || (sbi->s_resgid != 0 && in_group_p(sbi->s_resgid)) ||
        capable(CAP_SYS_RESOURCE) || (flags & EXT4_ALLOC_USE_ROOT_BLOCKS)) {
        if (free_clusters >= (nclusters + dirty_clusters))
            return 1;
    }
    return 0;
}

int ext4_claim_free_clusters(ext4_incore_super* sbi, s64 nclusters, unsigned int flags)
{
    if (ext4_has_free_clusters(sbi, nclusters, flags)) {
        percpu_counter_add(&sbi->s_dirtyclusters_counter, nclusters);
        return 0;
    }
    return -ENOSPC;
}

int ext4_should_retry_alloc(super_block* sb, int* retries)
{
    if (!ext4_has_free_clusters(EXT4_SB(sb), 1, 0) || (*retries)++ > 3 || !EXT4_SB(sb)->s_journal)
        return 0;
    // Blocks freed by the running transaction come back once it commits.
    // With none freed a commit gives nothing back: forced for every call
    // refused, the commits would keep the disk from every other writer.
    // A commit that ended since the call was refused may have freed what
    // it needs, so that call tries once more, without a commit.
    if (!ext4_free_pending(sb))
        return *retries == 1;
    return jbd2_journal_force_commit_nested(EXT4_SB(sb)->s_journal);
}

bool ext4_free_pending(super_block* sb)
{
    smp_mb();
    return atomic_read(&EXT4_SB(sb)->s_mb_free_pending) > 0;
}

// Metadata blocks that a mapping of delayed data took and gives back
// when it fails after all: they count against the reservation no more, or
// the mapping tried again would count them twice.
void ext4_unclaim_meta_blocks(inode* i, unsigned long count)
{
    if (!ext4_test_inode_state(i, EXT4_STATE_DELALLOC_RESERVED))
        return;
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock_guard g(&ei->i_block_reservation_lock);
    ei->i_allocated_meta_blocks -= min((unsigned long)ei->i_allocated_meta_blocks, count);
}

ext4_fsblk_t ext4_new_meta_blocks(handle_t* handle, inode* i, ext4_fsblk_t goal, unsigned int flags,
                                  unsigned long* count, int* errp)
{
    ext4_alloc_request ar;
    ext4_fsblk_t ret;

    memset(&ar, 0, sizeof(ar));
    ar.inode = i;
    ar.goal = goal;
    ar.len = count ? *count : 1;
    ar.flags = flags;

    ret = ext4_mb_new_blocks(handle, &ar, errp);
    if (count)
        *count = ar.len;
    // Metadata allocated while delayed data is mapped counts against the
    // inode's reservation.
    if (!(*errp) && ext4_test_inode_state(i, EXT4_STATE_DELALLOC_RESERVED)) {
        spin_lock(&EXT4_I(i)->i_block_reservation_lock);
        EXT4_I(i)->i_allocated_meta_blocks += ar.len;
        spin_unlock(&EXT4_I(i)->i_block_reservation_lock);
        inode_add_bytes(i, (loff_t)EXT4_C2B(EXT4_SB(i->i_sb), ar.len) << i->i_sb->s_blocksize_bits);
        mark_inode_dirty_sync(i);
    }
    return ret;
}

#define EXT4_FLEX_SIZE_DIR_ALLOC_SCHEME 4

ext4_fsblk_t ext4_inode_to_goal_block(inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_group_t block_group;
    ext4_grpblk_t colour;
    int flex_size = ext4_flex_bg_size(EXT4_SB(i->i_sb));
    ext4_fsblk_t bg_start;
    ext4_fsblk_t last_block;

    block_group = ei->i_block_group;
    if (flex_size >= EXT4_FLEX_SIZE_DIR_ALLOC_SCHEME) {
        // The first group of a flex group is kept for directories and
        // special files; regular files start one later.
        block_group &= ~(flex_size - 1);
        if (S_ISREG(i->i_mode))
            block_group++;
    }
    bg_start = ext4_group_first_block_no(i->i_sb, block_group);
    last_block = ext4_blocks_count(EXT4_SB(i->i_sb)->s_es) - 1;

    // Delayed allocation places whole runs; colouring only helps the
    // block-at-a-time allocations of concurrent writers.
    if (test_opt(i->i_sb, DELALLOC))
        return bg_start;

    if (bg_start + EXT4_BLOCKS_PER_GROUP(i->i_sb) <= last_block)
        colour = (task_pid_nr(current) % 16) * (EXT4_BLOCKS_PER_GROUP(i->i_sb) / 16);
    else
        colour = (task_pid_nr(current) % 16) * ((last_block - bg_start) / 16);
    return bg_start + colour;
}
