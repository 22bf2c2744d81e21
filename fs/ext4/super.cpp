// The ext4 mount: reading and checking the superblock, the geometry and
// the group descriptors, the flex-group counters, the journal and orphan
// steps, the root directory; unmount, statfs, the overhead figure and the
// superblock's own format helpers (checksum, feature sets, revision).
#include <drelm/blkdev.h>
#include <drelm/exportfs.h>
#include <drelm/genhd.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/math64.h>
#include <drelm/proc_fs.h>
#include <drelm/sprintf.h>
#include <drelm/unaligned.h>
#include <drelm/parser.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/statfs.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "mballoc.h"
#include "super.h"
#include "xattr.h"

// Takes an ext4 volume from a raw block device to a usable root dentry, and takes it down again.
// ext4_mount passes ext4_fill_super to mount_bdev; it checks the superblock, features and
// geometry, loads descriptors and flex counters, attaches the journal, then starts the allocator,
// background work and sysfs entries. Its error labels undo those steps in reverse, and
// ext4_put_super dismantles a mounted volume. The helpers share the record behind sb->s_fs_info,
// whose s_es points straight into the superblock's buffer, so a change made through it reaches the
// disk when that buffer is written.
static int ext4_fill_super(super_block* sb, void* data, int silent);
static void ext4_put_super(super_block* sb);
static int ext4_statfs(dentry* d, statfs_result* buf);
static int bdev_try_to_free_page(super_block* sb, page* p, gfp_t wait);

// ---------------------------------------------------------------------------
// Checksums and the superblock's format.

u32 ext4_chksum(ext4_incore_super* sbi, u32 crc, const void* address, unsigned int length)
{
    // The transform's state is exactly the 32-bit register; anything else
    // would make every stored checksum wrong.
    alignas(CRYPTO_MINALIGN) char buf[sizeof(shash_desc) + sizeof(u32)];
    // The descriptor and its context live on the stack, so a checksum needs no allocation and
    // concurrent callers share just the transform in s_chksum_driver.
    shash_desc* desc = (shash_desc*)buf;
    // buf has room for exactly four context bytes behind the descriptor; a driver with a larger
    // context would write past its end.
    BUG_ON(crypto_shash_descsize(sbi->s_chksum_driver) != sizeof(u32));
    desc->tfm = sbi->s_chksum_driver;
    desc->flags = 0;
    // The running CRC is put into the context and read back from it directly, with no init or
    // final step. The result is therefore the raw register, and passing it as crc to another call
    // continues the same checksum over the next piece of data.
    u32* state = (u32*)shash_desc_ctx(desc);
    *state = crc;
    int err = crypto_shash_update(desc, (const u8*)address, length);
    BUG_ON(err);
    return *state;
}

// Covers the record from its start up to, but not including, s_checksum, so storing the result
// does not alter the next computation. The seed is all ones rather than s_csum_seed, which
// ext4_fill_super derives from the UUID after this checksum has been verified.
static u32 ext4_superblock_csum(super_block* sb, ext4_disk_super* es)
{
    return ext4_chksum(EXT4_SB(sb), ~0U, es, __builtin_offsetof(ext4_disk_super, s_checksum));
}

// Returns 1 on a match and also when the volume carries no metadata checksums, so 1 does not prove
// that something was compared. With checksums on, s_chksum_driver must already be allocated.
int ext4_superblock_csum_verify(super_block* sb, ext4_disk_super* es)
{
    if (!ext4_has_metadata_csum(sb))
        return 1;
    return es->s_checksum == cpu_to_le32(ext4_superblock_csum(sb, es));
}

// Has to follow the last change to the superblock before it is written: a field altered afterwards
// leaves the stored sum stale, and the next mount would refuse the volume.
void ext4_superblock_csum_set(super_block* sb)
{
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if (!ext4_has_metadata_csum(sb))
        return;
    es->s_checksum = cpu_to_le32(ext4_superblock_csum(sb, es));
}

// Returns 1 if the feature bits allow the mount, or 0 after logging the reason. Unknown
// incompatible bits refuse both modes; the read-only-compatible bits matter just for writing, so a
// read-only mount leaves after the first test.
int ext4_feature_set_ok(super_block* sb, int readonly)
{
    // The complement of the supported mask asks for bits outside it. With 0x7 supported and 0xA on
    // disk, 0xA & ~0x7 leaves 0x8: the mount is refused and the message prints 8.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, ~EXT4_FEATURE_INCOMPAT_SUPP)) {
        ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
                 le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_incompat) & ~EXT4_FEATURE_INCOMPAT_SUPP);
        return 0;
    }
    if (readonly)
        return 1;
    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, ~EXT4_FEATURE_RO_COMPAT_SUPP)) {
        ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
                 le32_to_cpu(EXT4_SB(sb)->s_es->s_feature_ro_compat) & ~EXT4_FEATURE_RO_COMPAT_SUPP);
        return 0;
    }
    // Reached when the bits have passed the masks one by one; this rejects a combination of them.
    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC) &&
        !EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
        ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
        return 0;
    }
    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_QUOTA)) {
        ext4_msg(sb, KERN_ERR, "Filesystem with quota feature cannot be mounted RDWR without CONFIG_QUOTA");
        return 0;
    }
    return 1;
}

// Raises a revision-0 superblock to the dynamic revision. The inode size and first inode number
// stored here are the same constants that ext4_fill_super assumes for revision 0, so the layout in
// use does not change.
void ext4_update_dynamic_rev(super_block* sb)
{
    ext4_disk_super* es = EXT4_SB(sb)->s_es;

    // Later revisions carry their own inode size and first inode number. Overwriting them would
    // make the inode tables be read with the wrong spacing.
    if (le32_to_cpu(es->s_rev_level) > EXT4_GOOD_OLD_REV)
        return;

    ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended",
                 EXT4_DYNAMIC_REV);

    es->s_first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(EXT4_DYNAMIC_REV);
    // The fields between s_inode_size and s_reserved are zero on a fresh
    // revision-0 volume; leaving them so is what a checker expects.
}

// ---------------------------------------------------------------------------
// Large allocations.

void* ext4_kvmalloc(size_t size, gfp_t flags)
{
    // kmalloc needs physically contiguous memory, which a large request may not find; __vmalloc
    // then builds the area from separate pages. Memory from either source must be released with
    // ext4_kvfree, because the caller cannot tell which one served it.
    void* ret = kmalloc(size, flags | GFP_QUIET);
    if (!ret)
        ret = __vmalloc(size, flags, PAGE_KERNEL);
    return ret;
}

// Works like ext4_kvmalloc but returns zeroed memory. The fallback has to ask for zeroing by flag,
// as kzalloc's own zeroing does not extend to it.
void* ext4_kvzalloc(size_t size, gfp_t flags)
{
    void* ret = kzalloc(size, flags | GFP_QUIET);
    if (!ret)
        ret = __vmalloc(size, flags | GFP_ZEROED, PAGE_KERNEL);
    return ret;
}

// Chooses the matching release function from the address itself. Null is not a vmalloc address and
// goes to kfree, which ignores it; ext4_put_super depends on that when a volume has no flex-group
// array.
void ext4_kvfree(void* ptr)
{
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

// ---------------------------------------------------------------------------
// Size limits.

// The largest file an extent-mapped inode can hold.
static loff_t ext4_max_size(int blkbits, int has_huge_files)
{
    loff_t upper_limit = EXT4_MAX_LFS_FILESIZE;
    // Logical block numbers in an extent have 32 bits, so the map by itself allows 2^32 - 1
    // blocks. At 4 KiB blocks (blkbits 12) that is 16 TiB less 4 KiB.
    loff_t res = (((loff_t)1 << 32) - 1) << blkbits;

    // Without huge files an inode's block count is a 32-bit number of 512-byte sectors. At blkbits
    // 12, (2^32 - 1) >> 3 gives 536870911 whole blocks, and shifting back by 12 gives 2 TiB less 4
    // KiB. Shifting right first drops the sectors that do not fill a block.
    if (!has_huge_files) {
        upper_limit = ((loff_t)1 << 32) - 1;
        upper_limit >>= (blkbits - 9);
        upper_limit <<= blkbits;
    }
    if (res > upper_limit)
        res = upper_limit;
    return res;
}

// The blocks a block map addresses: 12 direct blocks and three levels of
// indirection.
static long long ext4_indirect_map_blocks(int bits)
{
    // p is the number of 4-byte block pointers that fit in one block. At 4 KiB blocks p is 1024
    // and the sum is 12 + 1024 + 1048576 + 1073741824 = 1074791436 blocks.
    long long p = 1LL << (bits - 2);
    return EXT4_NDIR_BLOCKS + p + p * p + p * p * p;
}

// The largest file a block-mapped inode can hold: its map's blocks,
// limited by the 32- or 48-bit block count.
static loff_t ext4_max_bitmap_size(int bits, int has_huge_files)
{
    long long p = 1LL << (bits - 2);
    // Pointer blocks are charged to the inode's block count too: 1 for single indirection, 1 + p
    // for double and 1 + p + p * p for triple. With p = 1024 that makes 1050627 blocks.
    long long meta_blocks = 3 + 2 * p + p * p;
    long long upper_limit;

    if (!has_huge_files) {
        // The limit is in blocks here, not bytes as in ext4_max_size. At 4 KiB blocks it is
        // 536870911; less the 1050627 pointer blocks, 535820284 remain for data, which is below
        // what the map could address and so becomes the result.
        upper_limit = (1LL << 32) - 1;
        upper_limit >>= (bits - 9);
    } else {
        // With huge files the count has 48 bits and can be kept in filesystem blocks, so no
        // conversion from sectors is made.
        upper_limit = (1LL << 48) - 1;
    }

    loff_t res = ext4_indirect_map_blocks(bits);
    if (res > upper_limit - meta_blocks)
        res = upper_limit - meta_blocks;
    res <<= bits;
    if (res > EXT4_MAX_LFS_FILESIZE)
        res = EXT4_MAX_LFS_FILESIZE;
    return res;
}

// The largest size an inode's map can describe on the volume.  The limits
// above are this kernel's, capped where its page cache stops indexing and
// by the block count; a sound volume may hold a larger sparse file, which
// stays readable up to them.
loff_t ext4_map_max_size(super_block* sb, bool extents)
{
    int bits = sb->s_blocksize_bits;
    // Logical block numbers of an extent are 32 bits wide.  Less one
    // byte: at 4 KiB blocks a read at the end of the file keeps a page
    // index (2^32 - 1) that the generic read's 32-bit index holds.
    if (extents)
        return ((loff_t)1 << (32 + bits)) - 1;
    // Pointer blocks and the inode's block count are not considered here, so the result can exceed
    // s_bitmap_maxbytes. At 4 KiB blocks it is 1074791436 << 12, about 4 TiB, where
    // ext4_max_bitmap_size without huge files stops just under 2 TiB.
    return ext4_indirect_map_blocks(bits) << bits;
}

// ---------------------------------------------------------------------------
// Group descriptors at mount.

static ext4_fsblk_t descriptor_loc(super_block* sb, ext4_fsblk_t logical_sb_block, int nr)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t bg, first_meta_bg;
    int has_super = 0;

    first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);

    // In the classic layout the descriptor blocks follow the superblock directly: with the
    // superblock in block 1, descriptor block 0 is block 2. With META_BG this still holds for the
    // descriptor blocks numbered below s_first_meta_bg.
    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG) || (unsigned)nr < first_meta_bg)
        return logical_sb_block + nr + 1;
    // From there on a descriptor block lives in the first group it describes. With 128 descriptors
    // per block, nr = 20 belongs to group 2560; it is that group's first block, or the second one
    // when a superblock copy occupies the first.
    bg = sbi->s_desc_per_block * nr;
    if (ext4_bg_has_super(sb, bg))
        has_super = 1;
    return ext4_group_first_block_no(sb, bg) + has_super;
}

// Every group's bitmaps and inode table must lie in its own range (in
// the whole volume with flex groups) and its descriptor checksum must
// hold.  Also finds the first group whose inode table is not zeroed.
static int ext4_check_descriptors(super_block* sb, ext4_group_t* first_not_zeroed)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_fsblk_t first_block = le32_to_cpu(sbi->s_es->s_first_data_block);
    ext4_fsblk_t last_block;
    ext4_fsblk_t block_bitmap, inode_bitmap, inode_table;
    int flexbg_flag = 0;
    // grp starts at the group count, meaning that no group with an unzeroed inode table was found.
    // The caller gets that value back when the whole volume is already zeroed.
    ext4_group_t i, grp = sbi->s_groups_count;

    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG))
        flexbg_flag = 1;

    for (i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            return 0;

        // The last group may be shorter than the rest, so its end comes from the volume's block
        // count. With flex groups the same end serves for each group and first_block is not
        // advanced below, which widens the permitted range to the whole volume.
        if (i == sbi->s_groups_count - 1 || flexbg_flag)
            last_block = ext4_blocks_count(sbi->s_es) - 1;
        else
            last_block = first_block + (EXT4_BLOCKS_PER_GROUP(sb) - 1);

        if ((grp == sbi->s_groups_count) && !(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            grp = i;

        block_bitmap = ext4_block_bitmap(sb, gdp);
        if (block_bitmap < first_block || block_bitmap > last_block) {
            ext4_msg(sb, KERN_ERR, "%s: Block bitmap for group %u not in group (block %llu)!", __func__, i,
                     (unsigned long long)block_bitmap);
            return 0;
        }
        inode_bitmap = ext4_inode_bitmap(sb, gdp);
        if (inode_bitmap < first_block || inode_bitmap > last_block) {
            ext4_msg(sb, KERN_ERR, "%s: Inode bitmap for group %u not in group (block %llu)!", __func__, i,
                     (unsigned long long)inode_bitmap);
            return 0;
        }
        inode_table = ext4_inode_table(sb, gdp);
        // The table spans s_itb_per_group blocks, so its last block is tested as well as its
        // first. The final comparison catches a start so high that the sum wraps to a small
        // number, which would otherwise pass the upper bound.
        if (inode_table < first_block || inode_table + sbi->s_itb_per_group - 1 > last_block ||
            inode_table + sbi->s_itb_per_group - 1 < inode_table) {
            ext4_msg(sb, KERN_ERR, "%s: Inode table for group %u not in group (block %llu)!", __func__, i,
                     (unsigned long long)inode_table);
            return 0;
        }
        // Held over both the verification and the second computation for the message, so the two
        // look at the same descriptor contents.
        ext4_lock_group(sb, i);
        if (!ext4_group_desc_csum_verify(sb, i, gdp)) {
            ext4_msg(sb, KERN_ERR, "%s: Checksum for group %u failed (%u!=%u)", __func__, i,
                     le16_to_cpu(ext4_group_desc_csum(sb, i, gdp)), le16_to_cpu(gdp->bg_checksum));
            // A bad checksum ends a writable mount, while a read-only one reports it and carries
            // on, leaving the data readable. Both ways out must drop the group lock.
            if (!(sb->s_flags & MS_RDONLY)) {
                ext4_unlock_group(sb, i);
                return 0;
            }
        }
        ext4_unlock_group(sb, i);
        if (!flexbg_flag)
            first_block += EXT4_BLOCKS_PER_GROUP(sb);
    }
    if (first_not_zeroed)
        *first_not_zeroed = grp;

    // The superblock's free totals are recomputed from the descriptors just checked, replacing
    // whatever was stored. The field counts blocks, hence the conversion from clusters.
    ext4_free_blocks_count_set(sbi->s_es, EXT4_C2B(sbi, ext4_count_free_clusters(sb)));
    sbi->s_es->s_free_inodes_count = cpu_to_le32(ext4_count_free_inodes(sb));
    return 1;
}

// A node for an array that was replaced while readers might still hold its address. Nodes hang off
// s_retired_arrays until the volume is unmounted.
struct ext4_retired_array {
    ext4_retired_array* next;
    void* ptr;
};

// Parks ptr for ext4_free_retired_arrays instead of freeing it now. The replacement must already
// be published, or new readers would keep picking up the retired array. Null is accepted and
// ignored.
void ext4_retire_array(super_block* sb, void* ptr)
{
    if (!ptr)
        return;
    ext4_incore_super* sbi = EXT4_SB(sb);
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem, where it could wait for
    // something the caller holds.
    auto* r = static_cast<ext4_retired_array*>(kmalloc(sizeof(ext4_retired_array), GFP_NOFS));
    if (!r) {
        // Kept for good rather than freed under a reader.
        return;
    }
    r->ptr = ptr;
    // Nodes are pushed at the head of the list, and the lock keeps two concurrent pushes from
    // losing one of them.
    spin_lock_guard g(&sbi->s_md_lock);
    r->next = sbi->s_retired_arrays;
    sbi->s_retired_arrays = r;
}

// Takes no lock, so it must run when nobody can add to the list; ext4_put_super calls it just
// before freeing the record. The arrays go through ext4_kvfree because either allocator may have
// supplied them, while the nodes came from kmalloc.
void ext4_free_retired_arrays(ext4_incore_super* sbi)
{
    while (ext4_retired_array* r = sbi->s_retired_arrays) {
        sbi->s_retired_arrays = r->next;
        ext4_kvfree(r->ptr);
        kfree(r);
    }
}

// Moves the flex-group counters of a mounted filesystem to `to`. The
// allocators keep changing them meanwhile without a common lock, so the
// values copied are remembered, the new array is published, and once every
// CPU has left the read sections that may still hold the old array, what
// changed there since the copy is added to the new one.
static int ext4_move_flex_counters(ext4_incore_super* sbi, struct ext4_flex_group* from, struct ext4_flex_group* to)
{
    // The old array's capacity, which `to` must at least match. If the allocation below fails
    // nothing has been published yet, so the caller may free `to` straight away.
    ext4_group_t n = sbi->s_flex_groups_allocated;
    auto* copied = static_cast<struct ext4_flex_group*>(ext4_kvmalloc(n * sizeof(struct ext4_flex_group), GFP_KERNEL));
    if (!copied)
        return -ENOMEM;
    for (ext4_group_t i = 0; i < n; i++) {
        // The snapshot is private, so the values that went into the new array stay known exactly.
        // Reading the old array a second time for the memcpy could pick up newer values and spoil
        // the difference taken later.
        atomic64_set(&copied[i].free_clusters, atomic64_read(&from[i].free_clusters));
        atomic_set(&copied[i].free_inodes, atomic_read(&from[i].free_inodes));
        atomic_set(&copied[i].used_dirs, atomic_read(&from[i].used_dirs));
    }
    memcpy(to, copied, n * sizeof(struct ext4_flex_group));
    // Published after the memcpy, so a reader that sees the new pointer also finds its counters
    // filled.
    rcu_assign_pointer(sbi->s_flex_groups, to);
    synchronize_rcu();
    for (ext4_group_t i = 0; i < n; i++) {
        // Suppose 100 was copied, tasks still on the old array brought it to 97, and tasks on the
        // new one went from 100 to 95. Adding 97 - 100 = -3 gives 92, as if they had shared one
        // counter. Taken before synchronize_rcu returned, the difference could miss a late update.
        atomic64_add(atomic64_read(&from[i].free_clusters) - atomic64_read(&copied[i].free_clusters),
                     &to[i].free_clusters);
        atomic_add(atomic_read(&from[i].free_inodes) - atomic_read(&copied[i].free_inodes), &to[i].free_inodes);
        atomic_add(atomic_read(&from[i].used_dirs) - atomic_read(&copied[i].used_dirs), &to[i].used_dirs);
    }
    ext4_kvfree(copied);
    return 0;
}

// Makes the counter array large enough for ngroup groups. Returns 0 without doing anything if the
// volume has no flex grouping or the present array suffices; the array is not shrunk. On -ENOMEM
// the old array stays in use.
int ext4_alloc_flex_bg_array(super_block* sb, ext4_group_t ngroup)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    struct ext4_flex_group* new_groups;
    int size;

    if (!sbi->s_log_groups_per_flex)
        return 0;

    // Rounds up to whole flex groups: with 16 groups in each (log 4), 33 groups give (32 >> 4) + 1
    // = 3. ngroup must be at least 1, since ngroup - 1 would wrap at 0.
    size = ((ngroup - 1) >> sbi->s_log_groups_per_flex) + 1;
    if ((unsigned)size <= sbi->s_flex_groups_allocated)
        return 0;

    // Rounding the byte size up to a power of two leaves spare slots. The capacity is later
    // derived from this size, so growth that fits in those slots ends at the check above without a
    // new array.
    size = roundup_pow_of_two(size * sizeof(struct ext4_flex_group));
    new_groups = (struct ext4_flex_group*)ext4_kvzalloc(size, GFP_KERNEL);
    if (!new_groups) {
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", size / (int)sizeof(struct ext4_flex_group));
        return -ENOMEM;
    }

    struct ext4_flex_group* old_groups = sbi->s_flex_groups;
    // The first allocation, made during mount, has no counters to carry over, so the zeroed array
    // is published at once.
    if (!old_groups) {
        rcu_assign_pointer(sbi->s_flex_groups, new_groups);
        sbi->s_flex_groups_allocated = size / sizeof(struct ext4_flex_group);
        return 0;
    }
    int err = ext4_move_flex_counters(sbi, old_groups, new_groups);
    if (err) {
        ext4_kvfree(new_groups);
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", size / (int)sizeof(struct ext4_flex_group));
        return err;
    }
    // Raised after the new array has been published, so the capacity does not promise slots that
    // the reachable array lacks.
    sbi->s_flex_groups_allocated = size / sizeof(struct ext4_flex_group);
    ext4_retire_array(sb, old_groups);
    return 0;
}

// Returns 1 on success and 0 on failure, unlike the 0-or-errno functions around it.
// ext4_fill_super calls it after ext4_check_descriptors, which has already found a descriptor for
// each group, so the lookup below is not tested again.
static int ext4_fill_flex_info(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_desc* gdp = nullptr;
    ext4_group_t flex_group;
    unsigned int groups_per_flex = 0;
    int i, err;

    sbi->s_log_groups_per_flex = sbi->s_es->s_log_groups_per_flex;
    // Values outside 1 to 31 are treated as no flex grouping and the mount goes on without a
    // counter array. Shifting 1U by 32 or more would be undefined.
    if (sbi->s_log_groups_per_flex < 1 || sbi->s_log_groups_per_flex > 31) {
        sbi->s_log_groups_per_flex = 0;
        return 1;
    }
    groups_per_flex = 1U << sbi->s_log_groups_per_flex;

    err = ext4_alloc_flex_bg_array(sb, sbi->s_groups_count);
    if (err)
        goto failed;

    for (i = 0; i < (int)sbi->s_groups_count; i++) {
        gdp = ext4_get_group_desc(sb, i, nullptr);

        flex_group = ext4_flex_group(sbi, i);
        // The array starts zeroed, and groups that map to the same flex group add up in one slot.
        atomic_add(ext4_free_inodes_count(sb, gdp), &ext4_flex_counters(sbi, flex_group)->free_inodes);
        atomic64_add(ext4_free_group_clusters(sb, gdp), &ext4_flex_counters(sbi, flex_group)->free_clusters);
        atomic_add(ext4_used_dirs_count(sb, gdp), &ext4_flex_counters(sbi, flex_group)->used_dirs);
    }
    (void)groups_per_flex;
    return 1;
failed:
    return 0;
}

// ---------------------------------------------------------------------------
// Overhead.

// The clusters of group grp's window that hold metadata of any group
// (bigalloc volumes, where metadata may share clusters).
static int count_overhead(super_block* sb, ext4_group_t grp, char* buf)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_desc* gdp;
    ext4_fsblk_t first_block, last_block, b;
    ext4_group_t i, ngroups = sbi->s_groups_count;
    int s, j, count = 0;

    // Without bigalloc a cluster is a single block and cannot be shared, so the parts are simply
    // added: superblock copy, descriptor blocks, inode table and the two bitmaps. For 1 + 1 + 512
    // + 2 that is 516, and buf stays untouched.
    if (!EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
        return (ext4_bg_has_super(sb, grp) + ext4_bg_num_gdb(sb, grp) + sbi->s_itb_per_group + 2);

    first_block = le32_to_cpu(sbi->s_es->s_first_data_block) + (grp * EXT4_BLOCKS_PER_GROUP(sb));
    last_block = first_block + EXT4_BLOCKS_PER_GROUP(sb) - 1;
    // With flex groups the bitmaps and tables of one group may lie in the range of another, so the
    // descriptors of the whole volume are searched for blocks inside this window.
    for (i = 0; i < ngroups; i++) {
        gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        b = ext4_block_bitmap(sb, gdp);
        if (b >= first_block && b <= last_block) {
            // buf holds one bit per cluster, counted from the window's start. At 16 blocks per
            // cluster, offsets 3 and 9 both set bit 0, so a shared cluster is charged once. count
            // merely records that something was marked.
            ext4_set_bit(EXT4_B2C(sbi, b - first_block), buf);
            count++;
        }
        b = ext4_inode_bitmap(sb, gdp);
        if (b >= first_block && b <= last_block) {
            ext4_set_bit(EXT4_B2C(sbi, b - first_block), buf);
            count++;
        }
        b = ext4_inode_table(sb, gdp);
        if (b >= first_block && b + sbi->s_itb_per_group <= last_block)
            for (j = 0; j < (int)sbi->s_itb_per_group; j++, b++) {
                int c = EXT4_B2C(sbi, b - first_block);
                ext4_set_bit(c, buf);
                count++;
            }
        if (i != grp)
            continue;
        s = 0;
        // The superblock copy and the descriptor blocks sit at the start of the group's own
        // window; s walks them as block offsets from 0.
        if (ext4_bg_has_super(sb, grp)) {
            ext4_set_bit(s++, buf);
            count++;
        }
        for (j = ext4_bg_num_gdb(sb, grp); j > 0; j--) {
            ext4_set_bit(EXT4_B2C(sbi, s++), buf);
            count++;
        }
    }
    // No bit was set, so the caller can reuse buf without clearing it.
    if (!count)
        return 0;
    // ext4_count_free counts the zero bits, so subtracting it from the group's clusters leaves the
    // marked ones.
    return EXT4_CLUSTERS_PER_GROUP(sb) - ext4_count_free(buf, EXT4_CLUSTERS_PER_GROUP(sb) / 8);
}

// Sums the metadata in clusters into s_overhead, which ext4_statfs later subtracts from the
// volume's size. On -ENOMEM s_overhead is left as it was. For bigalloc volumes count_overhead
// scans the descriptors once per group, so the work grows with the square of the group count.
int ext4_calculate_overhead(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_group_t i, ngroups = sbi->s_groups_count;
    ext4_fsblk_t overhead = 0;
    char* buf = (char*)get_zeroed_page(GFP_KERNEL);

    if (!buf)
        return -ENOMEM;

    // The blocks before the first data block.
    overhead = EXT4_B2C(sbi, le32_to_cpu(es->s_first_data_block));

    for (i = 0; i < ngroups; i++) {
        int blks = count_overhead(sb, i, buf);
        overhead += blks;
        // Bits left from this group would be counted again for the next one. A zero result means
        // that the bitmap was not touched.
        if (blks)
            memset(buf, 0, PAGE_SIZE);
        cond_resched();
    }
    if (sbi->s_journal)
        overhead += EXT4_NUM_B2C(sbi, sbi->s_journal->j_maxlen);

    sbi->s_overhead = overhead;
    smp_wmb();
    free_page((unsigned long)buf);
    return 0;
}

// ---------------------------------------------------------------------------
// Mount-count bookkeeping.

int ext4_setup_super(super_block* sb, ext4_disk_super* es, int read_only)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int res = 0;

    // The MS_RDONLY set here is the return value, which ext4_fill_super turns into the mount's
    // flag. Otherwise the function returns 0.
    if (le32_to_cpu(es->s_rev_level) > EXT4_MAX_SUPP_REV) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        res = MS_RDONLY;
    }
    // A volume of a later revision is only read: its superblock is not
    // rewritten, or it would be left marked as needing recovery.
    if (read_only || res)
        goto done;
    // At most one warning is logged, for the first condition that matches. The mount limit is read
    // as signed: 0xFFFF on disk is -1 and disables the count check, while a limit of 20 with a
    // count of 20 warns.
    if (!(sbi->s_mount_state & EXT4_VALID_FS))
        ext4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (sbi->s_mount_state & EXT4_ERROR_FS)
        ext4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if ((s16)le16_to_cpu(es->s_max_mnt_count) > 0 &&
             le16_to_cpu(es->s_mnt_count) >= (u16)(s16)le16_to_cpu(es->s_max_mnt_count))
        ext4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (le32_to_cpu(es->s_checkinterval) &&
             (le32_to_cpu(es->s_lastcheck) + le32_to_cpu(es->s_checkinterval) <= get_seconds()))
        ext4_msg(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    // Without a journal the clean bit is taken off the disk copy while the volume is mounted;
    // s_mount_state keeps the old value, which ext4_put_super writes back. A crash in between
    // leaves the volume marked unclean. With a journal the RECOVER flag set below plays that part.
    if (!sbi->s_journal)
        es->s_state &= cpu_to_le16(~EXT4_VALID_FS);
    // A limit of 0 becomes 20, so that later mounts have a count to check against. Negative limits
    // stay and keep the check disabled.
    if (!(s16)le16_to_cpu(es->s_max_mnt_count))
        es->s_max_mnt_count = cpu_to_le16(20);
    es->s_mnt_count = cpu_to_le16(le16_to_cpu(es->s_mnt_count) + 1);
    es->s_mtime = cpu_to_le32(get_seconds());
    // Comes before the RECOVER flag is set, because feature flags belong to the dynamic revision.
    ext4_update_dynamic_rev(sb);
    if (sbi->s_journal)
        EXT4_SET_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER);

    // Writes the marks out during the mount rather than at some later commit, so that a crash soon
    // afterwards still finds them on disk.
    ext4_commit_super(sb);
done:
    if (test_opt(sb, DEBUG))
        printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
               sbi->s_groups_count, EXT4_BLOCKS_PER_GROUP(sb), EXT4_INODES_PER_GROUP(sb), sbi->s_mount_opt,
               sbi->s_mount_opt2);
    return res;
}

// Read-only mounts and volumes without a journal have nothing to commit and return 0; otherwise
// the journal's own result is passed on.
int ext4_force_commit(super_block* sb)
{
    if (sb->s_flags & MS_RDONLY)
        return 0;
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    if (!journal)
        return 0;
    return jbd2_journal_force_commit(journal);
}

// ---------------------------------------------------------------------------
// Operation tables.

static inode* ext4_nfs_get_inode(super_block* sb, u64 ino, u32 generation)
{
    inode* i;

    // The number comes from a file handle kept by a client, which may be old or invalid, so it is
    // checked before it is used as an index. Reserved inodes are refused, apart from the root
    // directory.
    if (ino < (u64)EXT4_FIRST_INO(sb) && ino != EXT4_ROOT_INO)
        return ERR_PTR(-ESTALE);
    // Inode numbers start at 1, so a number equal to s_inodes_count is still valid.
    if (ino > le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count))
        return ERR_PTR(-ESTALE);

    i = ext4_iget(sb, (unsigned long)ino);
    if (IS_ERR(i))
        return ERR_CAST(i);
    // The generation tells a reused inode number from the file the handle was made for. A handle
    // with generation 0 matches whatever inode is there. On a mismatch the reference taken by
    // ext4_iget has to be given back.
    if (generation && i->i_generation != generation) {
        iput(i);
        return ERR_PTR(-ESTALE);
    }
    return i;
}

// The generic helper unpacks the handle and calls back into ext4_nfs_get_inode, so the object and
// its parent (see ext4_fh_to_parent) pass the same range and generation checks.
static dentry* ext4_fh_to_dentry(super_block* sb, fid* f, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, f, fh_len, fh_type, ext4_nfs_get_inode);
}

static dentry* ext4_fh_to_parent(super_block* sb, fid* f, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, f, fh_len, fh_type, ext4_nfs_get_inode);
}

static const export_operations ext4_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .unused3 = nullptr,
    .get_parent = ext4_get_parent,
    .unused5 = nullptr,
};

static void ext4_umount_begin(super_block*) {}

// ext4_fill_super installs this table under the same condition on which it later loads a journal,
// so the freeze hooks come with a journalled mount.
static const super_operations ext4_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_fs = ext4_freeze,
    .unfreeze_fs = ext4_unfreeze,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .umount_begin = ext4_umount_begin,
    .show_options = ext4_show_options,
    .show_devname = nullptr,
    .show_path = nullptr,
    .show_stats = nullptr,
    .bdev_try_to_free_page = bdev_try_to_free_page,
    .nr_cached_objects = nullptr,
    .free_cached_objects = nullptr,
    .error_key = generic_error_key,
};

// Matches ext4_sops except that freeze_fs and unfreeze_fs are null.
static const super_operations ext4_nojournal_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_fs = nullptr,
    .unfreeze_fs = nullptr,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .umount_begin = ext4_umount_begin,
    .show_options = ext4_show_options,
    .show_devname = nullptr,
    .show_path = nullptr,
    .show_stats = nullptr,
    .bdev_try_to_free_page = bdev_try_to_free_page,
    .nr_cached_objects = nullptr,
    .free_cached_objects = nullptr,
    .error_key = generic_error_key,
};

// mount_bdev opens the device and calls ext4_fill_super when the volume is not mounted yet.
static dentry* ext4_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(fs_type, flags, dev_name, data, ext4_fill_super);
}

// kill_block_super is the counterpart of mount_bdev; for a mount that succeeded it reaches
// ext4_put_super through the superblock's operation table.
file_system_type ext4_fs_type = {
    .name = "ext4",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = ext4_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// Releases the buffers of a block-device page; the journal may still hold
// some of them.
static int bdev_try_to_free_page(super_block* sb, page* p, gfp_t wait)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;

    WARN_ON(PageChecked(p));
    // A page without buffers has nothing to release, which is reported as 0, nothing freed.
    if (!page_has_buffers(p))
        return 0;
    // The sleeping flag is masked out, so the journal's attempt is not permitted to block on
    // behalf of a caller that is trying to reclaim memory.
    if (journal)
        return jbd2_journal_try_to_free_buffers(journal, p, wait & ~GFP_CAN_SLEEP);
    return try_to_free_buffers(p);
}

// ---------------------------------------------------------------------------
// statfs.

static int ext4_statfs(dentry* d, statfs_result* buf)
{
    super_block* sb = d->d_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_fsblk_t overhead = 0, resv_blocks;
    s64 bfree;
    u64 fsid;

    resv_blocks = ext4_r_blocks_count(es);
    // With MINIX_DF the overhead stays 0 and the total is the raw block count of the volume.
    if (!test_opt(sb, MINIX_DF))
        overhead = sbi->s_overhead;

    buf->sf_type = EXT4_SUPER_MAGIC;
    buf->sf_bsize = sb->s_blocksize;
    buf->sf_blocks = ext4_blocks_count(es) - EXT4_C2B(sbi, overhead);
    // The counters keep changing while they are summed one after another, so the difference can
    // fall below zero. With 10 free, 8 dirty and 4 in corrupt groups it is -2, which is reported
    // as 0 below.
    bfree = percpu_counter_sum_positive(&sbi->s_freeclusters_counter) -
            percpu_counter_sum_positive(&sbi->s_dirtyclusters_counter) - atomic64_read(&sbi->s_mb_corrupt_clusters);
    // Delayed-allocation reservations are not free for others.
    buf->sf_bfree = EXT4_C2B(sbi, bfree > 0 ? bfree : 0);
    // Reserved blocks are left out of what ordinary users may take. With 1000 free and 1500
    // reserved the difference is meaningless, so the next test replaces it with 0.
    buf->sf_bavail = buf->sf_bfree - resv_blocks;
    if (buf->sf_bfree < resv_blocks)
        buf->sf_bavail = 0;
    buf->sf_files = le32_to_cpu(es->s_inodes_count);
    buf->sf_ffree = percpu_counter_sum_positive(&sbi->s_freeinodes_counter);
    buf->sf_namelen = EXT4_NAME_LEN;
    u64 uuid_halves[2];
    memcpy(uuid_halves, es->s_uuid, sizeof(uuid_halves));
    // Folds the 16-byte UUID into 64 bits by combining its halves. The id therefore stays the same
    // from one mount to the next and does not depend on the device's name.
    fsid = le64_to_cpu(uuid_halves[0]) ^ le64_to_cpu(uuid_halves[1]);
    buf->sf_fsid[0] = fsid & 0xFFFFFFFFUL;
    buf->sf_fsid[1] = (fsid >> 32) & 0xFFFFFFFFUL;
    return 0;
}

// ---------------------------------------------------------------------------
// Mount.

// The superblock's 1 KiB block from a leading "sb=N" option; the options
// pointer moves past it.
static ext4_fsblk_t get_sb_block(void** data)
{
    ext4_fsblk_t sb_block;
    char* options = (char*)*data;

    // Without the option the superblock is taken from 1 KiB block 1, that is, 1024 bytes into the
    // device.
    if (!options || strncmp(options, "sb=", 3) != 0)
        return 1;

    options += 3;
    char* end;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. For "sb=8193,debug" the
    // result is 8193 and the options pointer ends up at "debug".
    sb_block = simple_strtoull(options, &end, 0);
    // A malformed number falls back to block 1 and leaves *data alone, so for "sb=12x" the whole
    // text is still passed on to parse_options.
    if (*end && *end != ',') {
        printk(KERN_ERR "EXT4-fs: Invalid sb specification: %s\n", (char*)*data);
        return 1;
    }
    if (*end == ',')
        end++;
    *data = (void*)end;
    return sb_block;
}

// The stripe the allocator aligns to: the option, else the superblock's
// stripe width, else its stride; values above a group are ignored.
extern "C" unsigned long ext4_stripe_size(ext4_incore_super* sbi, unsigned long option)
{
    unsigned long stride = le16_to_cpu(sbi->s_es->s_raid_stride);
    unsigned long stripe_width = le32_to_cpu(sbi->s_es->s_raid_stripe_width);
    unsigned long ret;

    // An option of 0 means that none was given. One larger than a group is dropped without a
    // message, and the superblock's values are tried instead.
    if (option && option <= sbi->s_blocks_per_group)
        ret = option;
    else if (stripe_width <= sbi->s_blocks_per_group)
        ret = stripe_width;
    else if (stride <= sbi->s_blocks_per_group)
        ret = stride;
    else
        ret = 0;

    // A stripe of one block is no striping.
    if (ret <= 1)
        ret = 0;
    return ret;
}

// Reads the partition's count of written sectors. The value taken at mount is kept in
// s_sectors_written_start, so the writes made since then can be worked out by subtraction. Without
// a partition it is 0.
static u64 ext4_sectors_written(super_block* sb)
{
    if (!sb->s_bdev || !sb->s_bdev->bd_part)
        return 0;
    return part_stat_read(sb->s_bdev->bd_part, sectors[1]);
}

// Returns 0 with sb->s_root set, or a negative error after undoing its work. A failing step jumps
// to the label matching what exists by then, and the labels fall through from last step to first,
// so a new step needs its undo at the mirrored place. ret holds the general error code and err the
// result of individual calls, which takes precedence at the end.
static int ext4_fill_super(super_block* sb, void* data, int silent)
{
    // Copied before the options are parsed, because the closing log message prints them as the
    // caller gave them.
    char* orig_data = kstrdup((const char*)data, GFP_KERNEL);
    buffer_head* bh;
    ext4_disk_super* es = nullptr;
    ext4_incore_super* sbi;
    ext4_fsblk_t block;
    ext4_fsblk_t sb_block = get_sb_block(&data);
    ext4_fsblk_t logical_sb_block;
    unsigned long offset = 0;
    unsigned long journal_devnum = 0;
    unsigned long def_mount_opts;
    inode* root;
    const char* descr;
    int ret = -ENOMEM;
    int blocksize, clustersize;
    unsigned int db_count;
    unsigned int i;
    int needs_recovery, has_huge_files, has_bigalloc;
    u64 blocks_count;
    int err = 0;
    unsigned int journal_ioprio = EXT4_DEF_JOURNAL_IOPRIO;
    ext4_group_t first_not_zeroed;
    char devname[BDEVNAME_SIZE];
    bool proc_made = false;
    bool counters_made = false;

    if (data == nullptr && orig_data)
        ;  // no options at all
    // Zeroed memory matters: the error path reads s_chksum_driver, s_proc, s_journal and
    // s_flex_groups and takes null to mean not set up.
    sbi = (ext4_incore_super*)kzalloc(sizeof(*sbi), GFP_KERNEL);
    if (!sbi)
        goto out_free_orig;

    sbi->s_blockgroup_lock = (ext4_group_locks*)kzalloc(sizeof(ext4_group_locks), GFP_KERNEL);
    if (!sbi->s_blockgroup_lock) {
        kfree(sbi);
        goto out_free_orig;
    }
    // Set early, since the helpers called from here on find the record through sb.
    sb->s_fs_info = sbi;
    sbi->s_sb = sb;
    ext4_init_error_record(sbi);
    sbi->s_inode_readahead_blks = EXT4_DEF_INODE_READAHEAD_BLKS;
    sbi->s_sb_block = sb_block;
    sbi->s_sectors_written_start = ext4_sectors_written(sb);

    // A "/" in a device name would make a path of the /proc and sysfs names.
    for (char* cp = sb->s_id; (cp = strchr(cp, '/'));)
        *cp = '!';

    // The default result for the failures below; steps that know a more exact code overwrite it.
    ret = -EINVAL;
    // The filesystem's own block size is stored in the superblock, so a size the device supports,
    // 1 KiB or more, has to do for the first read.
    blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
    if (!blocksize) {
        ext4_msg(sb, KERN_ERR, "unable to set blocksize");
        goto out_fail;
    }

    // The superblock lies sb_block 1 KiB blocks in, which need not be on a
    // block boundary of the current size.
    if (blocksize != EXT4_MIN_BLOCK_SIZE) {
        logical_sb_block = sb_block * EXT4_MIN_BLOCK_SIZE;
        // do_div leaves the quotient in logical_sb_block and returns the remainder. With sb_block
        // 1 and 4096-byte blocks, byte 1024 becomes block 0 at offset 1024.
        offset = do_div(logical_sb_block, blocksize);
    } else {
        logical_sb_block = sb_block;
    }

    if (!(bh = sb_bread(sb, logical_sb_block))) {
        ext4_msg(sb, KERN_ERR, "unable to read superblock");
        goto out_fail;
    }
    // Points into the buffer rather than at a copy, so bh must stay held for as long as es is
    // used.
    es = (ext4_disk_super*)(bh->b_data + offset);
    sbi->s_es = es;
    sb->s_magic = le16_to_cpu(es->s_magic);
    if (sb->s_magic != EXT4_SUPER_MAGIC)
        goto cantfind_ext4;
    sbi->s_kbytes_written = le64_to_cpu(es->s_kbytes_written);

    if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
        EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM))
        ext4_warning(sb, KERN_INFO "metadata_csum and uninit_bg are redundant flags; please run fsck.");

    // The driver has to exist before the verification, which computes its checksum through it. The
    // options and geometry below are read after the sum has matched.
    if (ext4_has_metadata_csum(sb)) {
        if (es->s_checksum_type != EXT4_CRC32C_CHKSUM) {
            ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
            // The exact reason has just been logged, so the general message at cantfind_ext4 is
            // suppressed.
            silent = 1;
            goto cantfind_ext4;
        }
        sbi->s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
        if (IS_ERR(sbi->s_chksum_driver)) {
            ext4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
            ret = PTR_ERR(sbi->s_chksum_driver);
            // An error pointer left here would be taken for a real driver at failed_mount and
            // passed to crypto_free_shash.
            sbi->s_chksum_driver = nullptr;
            goto failed_mount;
        }
        if (!ext4_superblock_csum_verify(sb, es)) {
            ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
            silent = 1;
            goto cantfind_ext4;
        }
        // The checksum over the UUID is computed once and kept, so a later checksum that starts
        // from it is tied to this volume.
        sbi->s_csum_seed = ext4_chksum(sbi, ~0U, es->s_uuid, sizeof(es->s_uuid));
    }

    // The defaults: first the superblock's default option bits.
    def_mount_opts = le32_to_cpu(es->s_default_mount_opts);
    set_opt(sb, INIT_INODE_TABLE);
    if (def_mount_opts & EXT4_DEFM_DEBUG)
        set_opt(sb, DEBUG);
    if (def_mount_opts & EXT4_DEFM_BSDGROUPS)
        set_opt(sb, GRPID);
    if (def_mount_opts & EXT4_DEFM_UID16)
        set_opt(sb, NO_UID32);
    set_opt(sb, XATTR_USER);
    // The journal mode is a field of several bits, so it is compared as a whole rather than tested
    // bit by bit. A value that matches none of the three leaves the data mode unset at this point.
    if ((def_mount_opts & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_DATA)
        set_opt(sb, JOURNAL_DATA);
    else if ((def_mount_opts & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_ORDERED)
        set_opt(sb, ORDERED_DATA);
    else if ((def_mount_opts & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_WBACK)
        set_opt(sb, WRITEBACK_DATA);

    // A stored value other than panic or continue, 0 included, selects the read-only reaction to
    // errors.
    if (le16_to_cpu(sbi->s_es->s_errors) == EXT4_ERRORS_PANIC)
        set_opt(sb, ERRORS_PANIC);
    else if (le16_to_cpu(sbi->s_es->s_errors) == EXT4_ERRORS_CONTINUE)
        set_opt(sb, ERRORS_CONT);
    else
        set_opt(sb, ERRORS_RO);
    if (def_mount_opts & EXT4_DEFM_BLOCK_VALIDITY)
        set_opt(sb, BLOCK_VALIDITY);
    if (def_mount_opts & EXT4_DEFM_DISCARD)
        set_opt(sb, DISCARD);

    sbi->s_resuid = le16_to_cpu(es->s_def_resuid);
    sbi->s_resgid = le16_to_cpu(es->s_def_resgid);
    sbi->s_commit_interval = msecs_to_jiffies(EXT4_DEF_COMMIT_INTERVAL_MS);
    sbi->s_min_batch_time = EXT4_DEF_MIN_BATCH_TIME;
    sbi->s_max_batch_time = EXT4_DEF_MAX_BATCH_TIME;

    // The stored bit is a negative, so write barriers are on unless the superblock opts out.
    if ((def_mount_opts & EXT4_DEFM_NOBARRIER) == 0)
        set_opt(sb, BARRIER);

    // Delayed allocation unless the superblock says otherwise.
    if (!(def_mount_opts & EXT4_DEFM_NODELALLOC))
        set_opt(sb, DELALLOC);

    sbi->s_li_wait_mult = EXT4_DEF_LI_WAIT_MULT;

    // Then the superblock's own option text, then the caller's.
    if (es->s_mount_opts[0]) {
        char s_mount_opts[65];
        // The field may fill its 64 bytes without a terminator, so the local copy is one byte
        // longer and closed by hand. It also keeps the parser away from the superblock's buffer. A
        // parse failure here just warns, while one in the caller's options ends the mount.
        memcpy(s_mount_opts, es->s_mount_opts, 64);
        s_mount_opts[64] = 0;
        if (!parse_options(s_mount_opts, sb, &journal_devnum, &journal_ioprio, 0)) {
            ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", s_mount_opts);
        }
    }
    // Taken between the volume's defaults and the caller's options, so that the caller's changes
    // can later be told from the defaults.
    sbi->s_def_mount_opt = sbi->s_mount_opt;
    if (!parse_options((char*)data, sb, &journal_devnum, &journal_ioprio, 0))
        goto failed_mount;

    if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
        // Static, so the warning is printed once for the running system and not again for each
        // mount.
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation "
                                "and O_DIRECT support!\n");
        }
        // "nodelalloc" is explicit too, and agrees with the mode.
        if (test_opt2(sb, EXPLICIT_DELALLOC) && test_opt(sb, DELALLOC)) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
            goto failed_mount;
        }
        if (test_opt(sb, DIOREAD_NOLOCK)) {
            ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
            goto failed_mount;
        }
        // An explicit request for delayed allocation was refused above, so what remains here is
        // the default, which gives way quietly.
        if (test_opt(sb, DELALLOC))
            clear_opt(sb, DELALLOC);
    }

    // The flag is cleared first, so a value passed in by the caller does not outlive an option
    // that turned ACLs off.
    sb->s_flags = (sb->s_flags & ~MS_POSIXACL) | (test_opt(sb, POSIX_ACL) ? MS_POSIXACL : 0);

    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV &&
        (EXT4_HAS_COMPAT_FEATURE(sb, ~0U) || EXT4_HAS_RO_COMPAT_FEATURE(sb, ~0U) ||
         EXT4_HAS_INCOMPAT_FEATURE(sb, ~0U)))
        ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");

    // Only the features this system knows may be used.
    if (!ext4_feature_set_ok(sb, (sb->s_flags & MS_RDONLY)))
        goto failed_mount;

    // A shift this large would overflow before the size check below.
    if (le32_to_cpu(es->s_log_block_size) > (EXT4_MAX_BLOCK_LOG_SIZE - EXT4_MIN_BLOCK_LOG_SIZE)) {
        ext4_msg(sb, KERN_ERR, "Unsupported filesystem blocksize %d", (int)le32_to_cpu(es->s_log_block_size));
        goto failed_mount;
    }
    // With s_log_block_size 2 this is 1024 << 2 = 4096.
    blocksize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size);
    if (blocksize < EXT4_MIN_BLOCK_SIZE || blocksize > EXT4_MAX_BLOCK_SIZE) {
        ext4_msg(sb, KERN_ERR, "Unsupported filesystem blocksize %d", blocksize);
        goto failed_mount;
    }

    if (sb->s_blocksize != (unsigned long)blocksize) {
        // Both the old and the new buffer cache the superblock block;
        // release the old one before switching sizes.
        if (!sb_set_blocksize(sb, blocksize)) {
            ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
            goto failed_mount;
        }

        // The first buffer has the old block size, so the superblock is read again at the new one.
        // Going from 1 KiB to 4 KiB blocks it moves from block 1, offset 0, to block 0, offset
        // 1024.
        brelse(bh);
        logical_sb_block = sb_block * EXT4_MIN_BLOCK_SIZE;
        offset = do_div(logical_sb_block, blocksize);
        bh = sb_bread(sb, logical_sb_block);
        if (!bh) {
            ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
            goto failed_mount;
        }
        // Both pointers have to follow the new buffer, since the reference to the old one has been
        // dropped.
        es = (ext4_disk_super*)(bh->b_data + offset);
        sbi->s_es = es;
        if (es->s_magic != cpu_to_le16(EXT4_SUPER_MAGIC)) {
            ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
            goto failed_mount;
        }
    }

    has_huge_files = EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE);
    sbi->s_bitmap_maxbytes = ext4_max_bitmap_size(sb->s_blocksize_bits, has_huge_files);
    sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, has_huge_files);

    // Revision 0 does not record these two values, so fixed ones apply.
    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
        sbi->s_first_ino = le32_to_cpu(es->s_first_ino);
        // A power of two no larger than a block guarantees that inodes fill a block evenly and do
        // not straddle two. It also keeps s_inodes_per_block, a divisor below, from being 0.
        if ((sbi->s_inode_size < EXT4_GOOD_OLD_INODE_SIZE) || !is_power_of_2(sbi->s_inode_size) ||
            (sbi->s_inode_size > blocksize)) {
            ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", sbi->s_inode_size);
            goto failed_mount;
        }
        // Inodes larger than the old size have room for the extra timestamp bits, so times can be
        // kept to one nanosecond.
        if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE)
            sb->s_time_gran = 1;
    }

    sbi->s_desc_size = le16_to_cpu(es->s_desc_size);
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_64BIT)) {
        // The size must be a power of two because s_desc_per_block_bits, computed below as a
        // logarithm, has to describe the descriptors per block exactly.
        if (sbi->s_desc_size < EXT4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
            !is_power_of_2(sbi->s_desc_size)) {
            ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", sbi->s_desc_size);
            goto failed_mount;
        }
    } else {
        // Without the 64BIT feature the stored size is ignored and the classic descriptor size is
        // used.
        sbi->s_desc_size = EXT4_MIN_DESC_SIZE;
    }

    sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    sbi->s_inodes_per_block = blocksize / EXT4_INODE_SIZE(sb);
    if (sbi->s_inodes_per_block == 0 || sbi->s_inodes_per_group == 0)
        goto cantfind_ext4;
    // With 4 KiB blocks and 256-byte inodes a block holds 16 inodes, so 8192 inodes per group need
    // a table of 512 blocks.
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = blocksize / EXT4_DESC_SIZE(sb);
    // s_sbh records the buffer for unmount, which releases it through this field. A failed mount
    // releases it through bh instead, so the single reference is dropped once either way.
    sbi->s_sbh = bh;
    sbi->s_mount_state = le16_to_cpu(es->s_state);
    sbi->s_addr_per_block_bits = ilog2(EXT4_ADDR_PER_BLOCK(sb));
    sbi->s_desc_per_block_bits = ilog2(EXT4_DESC_PER_BLOCK(sb));

    for (i = 0; i < 4; i++)
        sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
    sbi->s_def_hash_version = es->s_def_hash_version;
    i = le32_to_cpu(es->s_flags);
    if (i & EXT2_FLAGS_UNSIGNED_HASH) {
        sbi->s_hash_unsigned = 3;
    } else if ((i & EXT2_FLAGS_SIGNED_HASH) == 0) {
        // Names hash with signed characters here; say so on disk at the
        // next commit.
        es->s_flags |= cpu_to_le32(EXT2_FLAGS_SIGNED_HASH);
    }

    // Clusters.
    has_bigalloc = EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC);
    if (le32_to_cpu(es->s_log_cluster_size) > (EXT4_MAX_BLOCK_LOG_SIZE + 16 - EXT4_MIN_BLOCK_LOG_SIZE)) {
        ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", 0, blocksize);
        goto failed_mount;
    }
    clustersize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_cluster_size);
    if (has_bigalloc) {
        if (clustersize < blocksize) {
            ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", clustersize, blocksize);
            goto failed_mount;
        }
        // The ratio as a shift: 64 KiB clusters (log 6) over 4 KiB blocks (log 2) give 4 bits,
        // that is, 16 blocks per cluster.
        sbi->s_cluster_bits = le32_to_cpu(es->s_log_cluster_size) - le32_to_cpu(es->s_log_block_size);
        sbi->s_clusters_per_group = le32_to_cpu(es->s_clusters_per_group);
        // A group's allocation bitmap is one block with a bit per cluster, which limits a group to
        // 32768 clusters at 4 KiB blocks.
        if (sbi->s_clusters_per_group > (unsigned long)blocksize * 8) {
            ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", sbi->s_clusters_per_group);
            goto failed_mount;
        }
        // The two counts are stored separately and must agree: 32768 clusters of 16 blocks require
        // 524288 blocks per group.
        if (sbi->s_blocks_per_group != (sbi->s_clusters_per_group * (clustersize / blocksize))) {
            ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
                     sbi->s_blocks_per_group, sbi->s_clusters_per_group);
            goto failed_mount;
        }
    } else {
        // Without bigalloc the stored cluster size has no effect; a difference is logged and the
        // block size is used, giving a ratio of 1.
        if (clustersize != blocksize) {
            ext4_warning(sb, "fragment/cluster size (%d) != block size (%d)", clustersize, blocksize);
            clustersize = blocksize;
        }
        if (sbi->s_blocks_per_group > (unsigned long)blocksize * 8) {
            ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", sbi->s_blocks_per_group);
            goto failed_mount;
        }
        sbi->s_clusters_per_group = sbi->s_blocks_per_group;
        sbi->s_cluster_bits = 0;
    }
    sbi->s_cluster_ratio = clustersize / blocksize;

    // The inode bitmap is also a single block, so the same limit applies to inodes.
    if (sbi->s_inodes_per_group > (unsigned long)blocksize * 8) {
        ext4_msg(sb, KERN_ERR, "#inodes per group too big: %lu", sbi->s_inodes_per_group);
        goto failed_mount;
    }

    // The block count must fit the page cache's index and the 32-bit
    // sector arithmetic of the block layer.
    err = generic_check_addressable(sb->s_blocksize_bits, ext4_blocks_count(es));
    if (err) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
        ret = err;
        goto failed_mount;
    }

    // This count is the divisor for the number of groups below.
    if (EXT4_BLOCKS_PER_GROUP(sb) == 0)
        goto cantfind_ext4;

    // The volume must fit on the device.
    blocks_count = sb->s_bdev->bd_inode->i_size >> sb->s_blocksize_bits;
    // A device size of 0 is taken as unknown and skips the comparison.
    if (blocks_count && ext4_blocks_count(es) > blocks_count) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
                 (unsigned long long)ext4_blocks_count(es), (unsigned long long)blocks_count);
        goto failed_mount;
    }

    if (le32_to_cpu(es->s_first_data_block) >= ext4_blocks_count(es)) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
                 le32_to_cpu(es->s_first_data_block), (unsigned long long)ext4_blocks_count(es));
        goto failed_mount;
    }
    // Adding one group less one block makes the division round up, so a short last group counts.
    // With 1000000 blocks from block 0 and 32768 per group, 1032767 / 32768 gives 31 groups.
    blocks_count = (ext4_blocks_count(es) - le32_to_cpu(es->s_first_data_block) + EXT4_BLOCKS_PER_GROUP(sb) - 1);
    blocks_count /= EXT4_BLOCKS_PER_GROUP(sb);
    // Keeps the count within 32 bits with enough margin that the rounding up for db_count below
    // cannot wrap.
    if (blocks_count > ((u64)1 << 32) - EXT4_DESC_PER_BLOCK(sb)) {
        ext4_msg(sb, KERN_WARNING,
                 "groups count too large: %u (block count %llu, first data block %u, blocks per group %lu)",
                 (u32)blocks_count, (unsigned long long)ext4_blocks_count(es),
                 le32_to_cpu(es->s_first_data_block), EXT4_BLOCKS_PER_GROUP(sb));
        goto failed_mount;
    }
    sbi->s_groups_count = blocks_count;
    // Limits block-mapped files to groups whose block numbers their pointers can hold, however
    // large the volume is.
    sbi->s_blockfile_groups = min_t(ext4_group_t, sbi->s_groups_count,
                                    (EXT4_MAX_BLOCK_FILE_PHYS / EXT4_BLOCKS_PER_GROUP(sb)));
    // Descriptor blocks, rounded up: 31 groups at 128 descriptors per block need (31 + 127) / 128
    // = 1.
    db_count = (sbi->s_groups_count + EXT4_DESC_PER_BLOCK(sb) - 1) / EXT4_DESC_PER_BLOCK(sb);
    // The array is not zeroed, so just the slots filled by the reading loop below may be released;
    // db_count keeps track of them.
    sbi->s_group_desc = (buffer_head**)ext4_kvmalloc(db_count * sizeof(buffer_head*), GFP_KERNEL);
    if (sbi->s_group_desc == nullptr) {
        ext4_msg(sb, KERN_ERR, "not enough memory");
        ret = -ENOMEM;
        goto failed_mount;
    }

    if (ext4_proc_root)
        sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
    if (sbi->s_proc) {
        ext4_register_proc_options(sb);
        proc_made = true;
    }

    // Has to come before ext4_check_descriptors, which takes these locks.
    for (i = 0; i < EXT4_NR_GROUP_LOCKS; i++)
        spin_lock_init(&sbi->s_blockgroup_lock->locks[i].lock);

    for (i = 0; i < db_count; i++) {
        block = descriptor_loc(sb, logical_sb_block, i);
        sbi->s_group_desc[i] = sb_bread(sb, block);
        if (!sbi->s_group_desc[i]) {
            ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", i);
            // Cuts the count to the buffers read so far, so that failed_mount2 does not release
            // slots which were never filled.
            db_count = i;
            goto failed_mount2;
        }
    }
    // The descriptor count is needed by the checks below.
    sbi->s_gdb_count = db_count;
    if (!ext4_check_descriptors(sb, &first_not_zeroed)) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        goto failed_mount2;
    }
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG))
        if (!ext4_fill_flex_info(sb)) {
            ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
            goto failed_mount2;
        }

    // A random starting point makes it unlikely that new inodes repeat the generations found in
    // file handles from an earlier mount.
    get_random_bytes(&sbi->s_next_generation, sizeof(u32));
    spin_lock_init(&sbi->s_next_gen_lock);

    // Prepared here and armed at the end of the mount if errors are on record. It must be set up
    // before the first jump to failed_mount3, where it is deleted.
    setup_timer(&sbi->s_err_report, print_daily_error_info, (unsigned long)sb);

    ext4_es_register_shrinker(sb);

    // The counters start from the descriptors checked above. After a failure the remaining ones
    // are skipped and the first error is kept.
    err = percpu_counter_init(&sbi->s_freeclusters_counter, ext4_count_free_clusters(sb));
    if (!err)
        err = percpu_counter_init(&sbi->s_freeinodes_counter, ext4_count_free_inodes(sb));
    if (!err)
        err = percpu_counter_init(&sbi->s_dirs_counter, ext4_count_dirs(sb));
    if (!err)
        err = percpu_counter_init(&sbi->s_dirtyclusters_counter, 0);
    if (!err)
        err = percpu_counter_init(&sbi->s_extent_cache_cnt, 0);
    // Set before err is looked at, so a failure halfway through still releases the counters that
    // were created.
    counters_made = true;
    if (err) {
        ext4_msg(sb, KERN_ERR, "insufficient memory");
        ret = err;
        goto failed_mount3;
    }

    // Until here s_stripe holds the mount option; from now on it holds the resolved value.
    sbi->s_stripe = ext4_stripe_size(sbi, sbi->s_stripe);
    sbi->s_max_writeback_mb_bump = 128;
    sbi->s_extent_max_zeroout_kb = 32;

    // The operation tables.
    if (!test_opt(sb, NOLOAD) && EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL))
        sb->s_op = &ext4_sops;
    else
        sb->s_op = &ext4_nojournal_sops;
    sb->s_export_op = &ext4_export_ops;
    sb->s_xattr = ext4_xattr_handlers;
    memcpy(sb->s_uuid, es->s_uuid, sizeof(es->s_uuid));
    // The orphan list and these locks must be usable before the journal and orphan steps further
    // down.
    INIT_LIST_HEAD(&sbi->s_orphan);
    mutex_init(&sbi->s_orphan_lock);
    spin_lock_init(&sbi->s_md_lock);

    sb->s_root = nullptr;

    // Read before the journal is loaded, so the answer reflects the superblock as it was found on
    // disk.
    needs_recovery = (es->s_last_orphan != 0 || EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER));

    // Guards against another host that has the volume mounted. It comes before the journal is
    // replayed, because replay writes to the volume; a read-only mount skips it.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_MMP) && !(sb->s_flags & MS_RDONLY))
        if (ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block)))
            goto failed_mount3;

    // The journal: found, replayed and attached.
    if (!test_opt(sb, NOLOAD) && EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
        if (ext4_load_journal(sb, es, journal_devnum))
            goto failed_mount3;
    } else if (test_opt(sb, NOLOAD) && !(sb->s_flags & MS_RDONLY) &&
               EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
        // The journal may hold newer metadata than the places it belongs to. Writing to the volume
        // without replaying it would mix the two states.
        ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
        goto failed_mount_wq;
    } else {
        // The data modes describe how file data relates to journal commits, so they have no
        // meaning without a journal. Nothing was replayed either, so no recovery is to be
        // completed later.
        clear_opt(sb, DATA_FLAGS);
        sbi->s_journal = nullptr;
        needs_recovery = 0;
        goto no_journal;
    }

    if (ext4_attach_journal_features(sb))
        goto failed_mount_wq;
    if (ext4_settle_data_mode(sb, journal_ioprio))
        goto failed_mount_wq;

no_journal:
    // The overhead: from the superblock when it records it.
    if (es->s_overhead_clusters) {
        sbi->s_overhead = le32_to_cpu(es->s_overhead_clusters);
    } else {
        err = ext4_calculate_overhead(sb);
        if (err) {
            ret = err;
            goto failed_mount_wq;
        }
    }

    // Completions of unwritten-extent writes run here, at most one at a
    // time, and must make progress under memory pressure.
    EXT4_SB(sb)->dio_unwritten_wq = alloc_workqueue("ext4-dio-unwritten", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
    if (!EXT4_SB(sb)->dio_unwritten_wq) {
        printk(KERN_ERR "EXT4-fs: failed to create DIO workqueue\n");
        ret = -ENOMEM;
        goto failed_mount_wq;
    }

    // The root directory.
    root = ext4_iget(sb, EXT4_ROOT_INO);
    if (IS_ERR(root)) {
        ext4_msg(sb, KERN_ERR, "get root inode failed");
        ret = PTR_ERR(root);
        root = nullptr;
        goto failed_mount4;
    }
    // Even an empty directory holds its "." and ".." entries, so a root without blocks or size is
    // damaged. ret still carries -EINVAL here.
    if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
        ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
        // No dentry owns the inode yet, so the reference is dropped by hand. If d_make_root fails
        // below, it drops the inode itself and a second iput would be one too many.
        iput(root);
        goto failed_mount4;
    }
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        ext4_msg(sb, KERN_ERR, "get root dentry failed");
        ret = -ENOMEM;
        goto failed_mount4;
    }

    // Done once the root has been found, so an attempt that failed earlier has not raised the
    // mount count.
    if (ext4_setup_super(sb, es, sb->s_flags & MS_RDONLY))
        sb->s_flags |= MS_RDONLY;

    // Room the extra area of new and updated inodes should have.
    if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        sbi->s_want_extra_isize = EXT4_MAX_EXTRA_ISIZE;
        // The superblock can raise the wanted room above the built-in value but not lower it.
        if (EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
            if (sbi->s_want_extra_isize < le16_to_cpu(es->s_want_extra_isize))
                sbi->s_want_extra_isize = le16_to_cpu(es->s_want_extra_isize);
            if (sbi->s_want_extra_isize < le16_to_cpu(es->s_min_extra_isize))
                sbi->s_want_extra_isize = le16_to_cpu(es->s_min_extra_isize);
        }
    }
    // The figure may come from the disk and need not fit. A 256-byte inode leaves 128 bytes behind
    // the base part, so a request for 200 gives 328 > 256 and is replaced by the default.
    if (EXT4_GOOD_OLD_INODE_SIZE + sbi->s_want_extra_isize > (unsigned)sbi->s_inode_size) {
        sbi->s_want_extra_isize = EXT4_MAX_EXTRA_ISIZE;
        ext4_msg(sb, KERN_INFO, "required extra inode space notavailable");
    }

    err = ext4_setup_system_zone(sb);
    if (err) {
        ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
        ret = err;
        goto failed_mount4a;
    }

    ext4_ext_init(sb);
    err = ext4_mb_init(sb);
    if (err) {
        ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
        ret = err;
        goto failed_mount5;
    }

    // first_not_zeroed, found by ext4_check_descriptors, tells the background initialiser where
    // its work begins.
    err = ext4_register_li_request(sb, first_not_zeroed);
    if (err) {
        ret = err;
        goto failed_mount6;
    }

    err = ext4_register_sysfs(sb);
    if (err) {
        ret = err;
        goto failed_mount7;
    }

    // Marks the state while orphans are processed, which needs the allocator running because
    // deleting files frees blocks. The bit has to be cleared afterwards: ext4_put_super copies
    // s_mount_state to the disk.
    EXT4_SB(sb)->s_mount_state |= EXT4_ORPHAN_FS;
    ext4_orphan_cleanup(sb, es);
    EXT4_SB(sb)->s_mount_state &= ~EXT4_ORPHAN_FS;
    if (needs_recovery) {
        ext4_msg(sb, KERN_INFO, "recovery complete");
        // Follows the orphan cleanup because a pending orphan chain is one of the two reasons for
        // needs_recovery.
        ext4_mark_recovery_complete(sb, es);
    }
    if (EXT4_SB(sb)->s_journal) {
        if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
            descr = " journalled data mode";
        else if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA)
            descr = " ordered data mode";
        else
            descr = " writeback data mode";
    } else {
        // The message below prints "with" directly before this text, so the result reads "without
        // journal".
        descr = "out journal";
    }

    if (test_opt(sb, DISCARD)) {
        request_queue* q = bdev_get_queue(sb->s_bdev);
        if (!blk_queue_discard(q))
            ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
    }

    ext4_msg(sb, KERN_INFO, "mounted filesystem with%s. Opts: %s%s%s", descr, sbi->s_es->s_mount_opts,
             *sbi->s_es->s_mount_opts ? "; " : "", orig_data ? orig_data : "");

    // The first report of recorded errors comes five minutes after the mount: HZ is the number of
    // jiffies per second.
    if (es->s_error_count)
        mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);

    kfree(orig_data);
    return 0;

cantfind_ext4:
    if (!silent)
        ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto failed_mount;

failed_mount7:
    ext4_unregister_li_request(sb);
failed_mount6:
    ext4_mb_release(sb);
failed_mount5:
    ext4_ext_release(sb);
    ext4_release_system_zone(sb);
failed_mount4a:
    // Releases the root inode together with its dentry. With s_root cleared, the generic teardown
    // does not call ext4_put_super on a mount that was already undone here.
    dput(sb->s_root);
    sb->s_root = nullptr;
failed_mount4:
    ext4_msg(sb, KERN_ERR, "mount failed");
    // Waits for queued completions, so it has to precede the destruction of the journal they may
    // still use.
    destroy_workqueue(EXT4_SB(sb)->dio_unwritten_wq);
    EXT4_SB(sb)->dio_unwritten_wq = nullptr;
failed_mount_wq:
    ext4_errors_without_journal(sb);
    if (sbi->s_journal) {
        jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
    }
failed_mount3:
    ext4_flush_errors(sb);
    ext4_es_unregister_shrinker(sb);
    del_timer_sync(&sbi->s_err_report);
    if (sbi->s_flex_groups)
        ext4_kvfree(sbi->s_flex_groups);
    sbi->s_flex_groups = nullptr;
    if (counters_made) {
        percpu_counter_destroy(&sbi->s_freeclusters_counter);
        percpu_counter_destroy(&sbi->s_freeinodes_counter);
        percpu_counter_destroy(&sbi->s_dirs_counter);
        percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
        percpu_counter_destroy(&sbi->s_extent_cache_cnt);
    }
    ext4_stop_mmpd(sb);
failed_mount2:
    // db_count is the full number here, or the number read when a descriptor could not be loaded.
    for (i = 0; i < db_count; i++)
        brelse(sbi->s_group_desc[i]);
    ext4_kvfree(sbi->s_group_desc);
failed_mount:
    if (sbi->s_chksum_driver)
        crypto_free_shash(sbi->s_chksum_driver);
    if (proc_made)
        ext4_unregister_proc_options(sb);
    if (sbi->s_proc)
        remove_proc_entry(sb->s_id, ext4_proc_root);
    // The journal was destroyed further up, so its device is no longer in use.
    ext4_release_journal_device(sbi);
    brelse(bh);
// Entered directly when no superblock buffer was obtained, past the release of bh.
out_fail:
    sb->s_fs_info = nullptr;
    kfree(sbi->s_blockgroup_lock);
    kfree(sbi);
out_free_orig:
    kfree(orig_data);
    (void)devname;
    return err ? err : ret;
}

// ---------------------------------------------------------------------------
// Unmount.

static void dump_orphan_list(super_block* sb, ext4_incore_super* sbi)
{
    ext4_msg(sb, KERN_ERR, "sb orphan head is %d", le32_to_cpu(sbi->s_es->s_last_orphan));

    printk(KERN_ERR "sb_info orphan list:\n");
    // While an inode is on the orphan list its i_dtime field holds the number of the next orphan
    // instead of a deletion time, hence the label "next".
    for (ext4_incore_inode* ei : list_entries(&sbi->s_orphan, &ext4_incore_inode::i_orphan)) {
        inode* i = &ei->vfs_inode;
        printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", i->i_sb->s_id, i->i_ino, i,
               i->i_mode, i->i_nlink, ei->i_dtime);
    }
}

// Works in a fixed order: stop the background work, close the journal, write the final superblock,
// and then free what the earlier steps needed.
static void ext4_put_super(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    int i, err;

    // Goes first so that background initialisation does not run on while the journal and the
    // allocator are taken away.
    ext4_unregister_li_request(sb);

    // Pending unwritten-extent completions have to finish while there is still a journal for them
    // to use.
    flush_workqueue(sbi->dio_unwritten_wq);
    destroy_workqueue(sbi->dio_unwritten_wq);

    ext4_errors_without_journal(sb);
    if (sbi->s_journal) {
        // Closing the journal finishes its outstanding transactions, so a failure here may mean
        // lost updates and is treated as a filesystem abort.
        err = jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
        if (err < 0)
            ext4_abort(sb, "Couldn't clean up the journal");
    }
    ext4_flush_errors(sb);

    ext4_es_unregister_shrinker(sb);
    // Also waits for a handler that is already running, which would otherwise use sb after its
    // record is gone.
    del_timer_sync(&sbi->s_err_report);
    ext4_release_system_zone(sb);
    ext4_mb_release(sb);
    ext4_ext_release(sb);
    ext4_xattr_put_super(sb);

    if (!(sb->s_flags & MS_RDONLY)) {
        // Allowed now that the journal has been closed; clearing the flag earlier could make the
        // next mount skip a needed replay. The state written next puts back the clean bit that
        // ext4_setup_super removed on a volume without a journal.
        EXT4_CLEAR_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER);
        es->s_state = cpu_to_le16(sbi->s_mount_state);
    }
    if (!(sb->s_flags & MS_RDONLY))
        ext4_commit_super(sb);

    if (sbi->s_proc) {
        ext4_unregister_proc_options(sb);
        remove_proc_entry(sb->s_id, ext4_proc_root);
    }
    ext4_unregister_sysfs(sb);

    // s_gdb_count is the number of descriptor buffers loaded at mount, each still holding one
    // reference.
    for (i = 0; i < (int)sbi->s_gdb_count; i++)
        brelse(sbi->s_group_desc[i]);
    ext4_kvfree(sbi->s_group_desc);
    ext4_kvfree(sbi->s_flex_groups);
    percpu_counter_destroy(&sbi->s_freeclusters_counter);
    percpu_counter_destroy(&sbi->s_freeinodes_counter);
    percpu_counter_destroy(&sbi->s_dirs_counter);
    percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
    percpu_counter_destroy(&sbi->s_extent_cache_cnt);
    brelse(sbi->s_sbh);

    // Every orphan should have been dealt with by now; a leftover list is
    // reported and the inodes are left on it (they are freed with their
    // last reference, and the on-disk chain keeps them for the next mount).
    if (!list_empty(&sbi->s_orphan))
        dump_orphan_list(sb, sbi);

    // Pushes the dirty buffers, the final superblock among them, to the device. The cached pages
    // are dropped afterwards, so a later opener reads from the device itself.
    sync_blockdev(sb->s_bdev);
    invalidate_bdev(sb->s_bdev);
    ext4_release_journal_device(sbi);
    ext4_stop_mmpd(sb);
    sb->s_fs_info = nullptr;
    // The kobject's release frees nothing of the record; wait for it so
    // that no attribute file can reach the record afterwards.
    kobject_put(&sbi->s_kobj);
    wait_for_completion(&sbi->s_kobj_unregister);
    // Kept until this late because the superblock commit above may need the driver for its
    // checksum.
    if (sbi->s_chksum_driver)
        crypto_free_shash(sbi->s_chksum_driver);
    // The volume has no users left who could still be reading a replaced array. This must precede
    // the release of the record that holds the list.
    ext4_free_retired_arrays(sbi);
    kfree(sbi->s_blockgroup_lock);
    kfree(sbi);
}
