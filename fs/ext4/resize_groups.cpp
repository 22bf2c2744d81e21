// The on-disk work of adding a batch of groups: their bitmaps and inode
// tables, the descriptor blocks that describe them (taken from the resize
// inode's reserved blocks or placed in their meta group), the superblock
// totals, and the backup copies of the superblock and descriptor blocks.
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/math64.h>
#include <drelm/slab.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "resize.h"

namespace {


unsigned long resize_debug(super_block* sb) { return test_opt(sb, DEBUG); }

// The groups holding backups, in order: 1, then the powers of 3, 5 and 7
// (every group without sparse superblocks).
struct backup_seq {
    unsigned three = 1, five = 5, seven = 7;

    // Hands out one group per call and advances the state, so each walk over the backups needs a
    // fresh backup_seq. Calls on a sparse volume return 1, 3, 5, 7, 9, 25, 27, 49 and so on. The
    // sequence has no end marker; callers stop by comparing the result with a group limit.
    unsigned next(super_block* sb)
    {
        // Without sparse superblocks the first counter simply counts 1, 2, 3 and the other two
        // stay untouched.
        if (!EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER))
            return three++;
        // The smallest of the three pending powers is returned and then multiplied by its own
        // base. Just one counter starts at 1, so group 1 comes out once: three goes 1, 3, 9 while
        // five waits at 5 and seven at 7.
        unsigned* min = &three;
        int mult = 3;
        if (five < *min) {
            min = &five;
            mult = 5;
        }
        if (seven < *min) {
            min = &seven;
            mult = 7;
        }
        unsigned ret = *min;
        // Past 2^32 the sequence stops growing.
        u64 nextv = (u64)*min * mult;
        *min = nextv > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (unsigned)nextv;
        return ret;
    }
};

// Makes sure the handle has a credit left, extending or restarting it.
int extend_or_restart_transaction(handle_t* handle, int thresh)
{
    // thresh is the number of blocks the caller is about to journal. With that many credits left
    // the handle stays as it is.
    if (ext4_handle_has_enough_credits(handle, thresh))
        return 0;
    int err = ext4_journal_extend(handle, EXT4_MAX_TRANS_DATA);
    if (err < 0)
        return err;
    // A positive result means the running transaction has no room to extend. The restart then
    // moves the handle to a new transaction, so blocks changed before and after it may commit
    // separately; callers must hold no half-made change that depends on both.
    if (err) {
        err = ext4_journal_restart(handle, EXT4_MAX_TRANS_DATA);
        if (err)
            return err;
    }
    return 0;
}

// A zeroed, journalled buffer for a block that is about to be written.
buffer_head* bclean(handle_t* handle, super_block* sb, ext4_fsblk_t blk)
{
    // The block is taken without reading it from disk, since its old contents are about to be
    // wiped.
    buffer_head* bh = sb_getblk(sb, blk);
    if (!bh)
        return (buffer_head*)ERR_PTR(-ENOMEM);
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        brelse(bh);
        return (buffer_head*)ERR_PTR(err);
    }
    // Zeroing and marking up to date happen under the buffer lock, so that nobody sees the buffer
    // as valid while it still holds stale bytes. The guard unlocks on return, and the caller gets
    // a reference it must release.
    bh_lock_guard g(bh);
    memset(bh->b_data, 0, sb->s_blocksize);
    set_buffer_uptodate(bh);
    return bh;
}

// Returns a bitmap block with its contents valid, reading it if the cached buffer is not up to
// date, or null on failure. The caller releases the buffer.
buffer_head* ext4_get_bitmap(super_block* sb, ext4_fsblk_t block)
{
    buffer_head* bh = sb_getblk(sb, block);
    if (!bh)
        return nullptr;
    // A false result leaves the buffer locked for the read; a true one means the contents are
    // already valid and no lock is held.
    if (!bh_uptodate_or_lock(bh)) {
        if (bh_submit_read(bh) < 0) {
            brelse(bh);
            return nullptr;
        }
    }
    return bh;
}

// Zeroes a run of blocks directly on the device, outside the journal. That suits areas nothing
// refers to yet, such as the inode tables and reserved descriptor blocks of groups still being
// built.
int zero_blocks(super_block* sb, ext4_fsblk_t block, ext4_fsblk_t count)
{
    if (!count)
        return 0;
    // Turns filesystem blocks into 512-byte sectors: with 4096-byte blocks the shift is 12 - 9 =
    // 3, so block 100 starts at sector 800.
    int shift = sb->s_blocksize_bits - 9;
    return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS);
}

// Sets the bits of blocks [block, block + count) in the block bitmaps of
// the batch's groups that have one.
int set_flexbg_block_bitmap(super_block* sb, handle_t* handle, ext4_flex_batch* batch, ext4_fsblk_t block,
                            ext4_group_t count)
{
    // The batch's groups are taken as consecutive, so a group's index in the batch is its number
    // minus the first one.
    ext4_group_t first = batch->groups[0].group;
    while (count) {
        ext4_group_t group;
        ext4_grpblk_t bit;
        ext4_get_group_no_and_offset(sb, block, &group, &bit);
        ext4_fsblk_t start = ext4_group_first_block_no(sb, group);
        // This is unsigned: a group below the first one wraps to a huge index and fails the group
        // < batch->count test below, just like a group past the end of the batch.
        group -= first;
        // A piece ends at the group boundary, at the end of the bitmap block or at the end of the
        // run, whichever is nearest. With 32768 blocks per group, 1024 blocks starting at bit
        // 32000 become 768 blocks here and 256 from bit 0 of the next group.
        ext4_fsblk_t piece = EXT4_BLOCKS_PER_GROUP(sb) - bit;
        if (piece > sb->s_blocksize * 8 - bit)
            piece = sb->s_blocksize * 8 - bit;
        if (piece > count)
            piece = count;
        // Groups outside the batch are passed over. An uninitialized block bitmap was not written,
        // so there is nothing to set bits in, and that is accepted only for a batch of one group.
        if (group < batch->count && !(batch->bg_flags[group] & EXT4_BG_BLOCK_UNINIT)) {
            int err = extend_or_restart_transaction(handle, 1);
            if (err)
                return err;
            // No read is needed: write_new_bitmap has already filled this block, and
            // setup_new_flex_group_blocks calls here after all the bitmaps are written.
            buffer_head* bh = sb_getblk(sb, batch->groups[group].block_bitmap);
            if (!bh)
                return -ENOMEM;
            err = ext4_journal_get_write_access(handle, bh);
            if (err) {
                brelse(bh);
                return err;
            }
            ext4_set_bits(bh->b_data, (int)(block - start), (int)piece);
            err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            brelse(bh);
            if (err)
                return err;
        } else {
            BUG_ON(group < batch->count && batch->count > 1);
        }
        block += piece;
        count -= (ext4_group_t)piece;
    }
    return 0;
}

// A new group's bitmap: the first `used` bits set and those past `valid`
// up to the end of the block.
int write_new_bitmap(handle_t* handle, super_block* sb, ext4_fsblk_t block, unsigned long used, unsigned long valid)
{
    // Credits must be secured before bclean, because restarting the handle afterwards would drop
    // the write access bclean obtained.
    int err = extend_or_restart_transaction(handle, 1);
    if (err)
        return err;
    buffer_head* bh = bclean(handle, sb, block);
    if (IS_ERR(bh))
        return PTR_ERR(bh);
    if (used)
        ext4_set_bits(bh->b_data, 0, (int)used);
    // Bits beyond the valid range are set so that the allocator cannot hand out blocks or inodes
    // that do not exist. A last group of 20000 blocks under a 32768-bit bitmap gets bits 20000 to
    // 32767 set.
    ext4_mark_bitmap_end((int)valid, sb->s_blocksize * 8, bh->b_data);
    err = ext4_handle_dirty_metadata(handle, nullptr, bh);
    brelse(bh);
    return err;
}

// Writes the new groups' bitmaps, tables and (classic layout) descriptor
// copies; none of it is reachable until the descriptors are in place.
int setup_new_flex_group_blocks(super_block* sb, ext4_flex_batch* batch)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_new_group_rec* group_data = batch->groups;
    int reserved_gdb = le16_to_cpu(es->s_reserved_gdt_blocks);
    bool meta_bg = EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG);
    int err = 0, err2;

    // The amount of work depends on the batch size, so the handle starts with a fixed credit and
    // the steps below top it up one block at a time.
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, EXT4_MAX_TRANS_DATA);
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    for (unsigned i = 0; i < batch->count; i++) {
        ext4_group_t group = group_data[i].group;
        ext4_fsblk_t start = ext4_group_first_block_no(sb, group);

        // In the classic layout a backup group carries copies of the descriptor blocks right after
        // its superblock copy, hence start + 1. With meta groups this step is skipped and
        // descriptor blocks are placed by add_new_gdb_meta_bg.
        if (!meta_bg && ext4_bg_has_super(sb, group)) {
            unsigned long gdblocks = ext4_bg_num_gdb(sb, group);
            ext4_fsblk_t block = start + 1;
            for (unsigned long j = 0; j < gdblocks; j++, block++) {
                err = extend_or_restart_transaction(handle, 1);
                if (err)
                    goto out;
                buffer_head* gdb = sb_getblk(sb, block);
                if (!gdb) {
                    err = -ENOMEM;
                    goto out;
                }
                err = ext4_journal_get_write_access(handle, gdb);
                if (err) {
                    brelse(gdb);
                    goto out;
                }
                // The copies take the descriptors as they stand now, before the new groups are
                // added; ext4_flex_group_add refreshes the affected blocks through update_backups
                // once the primaries are committed to the transaction.
                memcpy(gdb->b_data, sbi->s_group_desc[j]->b_data, gdb->b_size);
                set_buffer_uptodate(gdb);
                err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
                brelse(gdb);
                if (err)
                    goto out;
            }
            // block now points just past the copied descriptors, where the reserved descriptor
            // blocks begin.
            err = zero_blocks(sb, block, reserved_gdb);
            if (err)
                goto out;
        }

        // The flag in bg_flags is a promise that the table is zeroed, and it ends up in the
        // on-disk descriptor, so the zeroing has to succeed first.
        if (batch->bg_flags[i] & EXT4_BG_INODE_ZEROED) {
            err = zero_blocks(sb, group_data[i].inode_table, sbi->s_itb_per_group);
            if (err)
                goto out;
        }

        if (!(batch->bg_flags[i] & EXT4_BG_BLOCK_UNINIT)) {
            // The group's own overhead at its start is marked here. Bitmaps and inode tables may
            // lie in another group of the batch, so their bits are set later, once all the block
            // bitmaps exist.
            unsigned long overhead = ext4_group_overhead_blocks(sb, group);
            err = write_new_bitmap(handle, sb, group_data[i].block_bitmap, overhead, group_data[i].blocks_count);
            if (err)
                goto out;
        }
        if (!(batch->bg_flags[i] & EXT4_BG_INODE_UNINIT)) {
            // No inode of a new group is in use, so the first zero bits are set and just the tail
            // past the inodes per group is filled.
            err = write_new_bitmap(handle, sb, group_data[i].inode_bitmap, 0, EXT4_INODES_PER_GROUP(sb));
            if (err)
                goto out;
        }
    }

    // The tables in the block bitmaps, one run of adjacent objects at a time.
    for (int kind = 0; kind < 3; kind++) {
        auto where = [&](unsigned i) {
            return kind == 0 ? group_data[i].block_bitmap
                   : kind == 1 ? group_data[i].inode_bitmap
                               : group_data[i].inode_table;
        };
        // The three passes cover block bitmaps, inode bitmaps and inode tables. Bitmaps take one
        // block per group, a table s_itb_per_group blocks.
        ext4_group_t len = kind == 2 ? sbi->s_itb_per_group : 1;
        ext4_fsblk_t start = where(0);
        ext4_group_t count = len;
        for (unsigned i = 1; i < batch->count; i++) {
            // Objects that follow one another are merged into one call. Block bitmaps at 1000,
            // 1001 and 1002 give a single run of 3; a gap closes the run and starts another at the
            // new object.
            if (start + count == where(i)) {
                count += len;
                continue;
            }
            err = set_flexbg_block_bitmap(sb, handle, batch, start, count);
            if (err)
                goto out;
            start = where(i);
            count = len;
        }
        // The last run is still open when the loop ends and is written here; for a batch of one
        // group it is the sole run.
        err = set_flexbg_block_bitmap(sb, handle, batch, start, count);
        if (err)
            goto out;
    }

out:
    // The handle is stopped on success and failure alike. The first error wins over one from the
    // stop.
    err2 = ext4_journal_stop(handle);
    if (err2 && !err)
        err = err2;
    return err;
}

// Checks the backup list of a reserved descriptor block up to end group:
// the number of backups it lists, or an error.
int verify_reserved_gdb(super_block* sb, ext4_group_t end, buffer_head* primary)
{
    ext4_fsblk_t blk = primary->b_blocknr;
    auto* p = (__le32*)primary->b_data;
    backup_seq seq;
    int gdbackups = 0;
    unsigned grp;

    // end itself is excluded. The list holds one entry per backup group in backup_seq order, so
    // the returned count is also the index of the next free slot.
    while ((grp = seq.next(sb)) < end) {
        if (gdbackups >= (int)(sb->s_blocksize / 4))
            return -EFBIG;
        // A backup sits at the same offset in its group as the primary in group 0. For primary
        // block 3 and 32768 blocks per group the list must read 32771 for group 1 and 98307 for
        // group 3.
        u64 want = (u64)grp * EXT4_BLOCKS_PER_GROUP(sb) + blk;
        if (le32_to_cpu(*p++) != want) {
            ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", (unsigned long long)blk, grp,
                         (unsigned long long)want);
            return -EINVAL;
        }
        gdbackups++;
    }
    return gdbackups;
}

}  // namespace

// Replaces the descriptor array with n_group_desc, one block longer, whose
// new last slot is gdb_bh: the array goes out before the count that lets
// ext4_get_group_desc read the slot, and the old one stays for its readers.
void ext4_publish_group_desc(super_block* sb, buffer_head** n_group_desc, unsigned long gdb_num, buffer_head* gdb_bh)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    buffer_head** o_group_desc = sbi->s_group_desc;
    // The caller allocates room for s_gdb_count + 1 pointers, and gdb_num must equal the old
    // s_gdb_count or the new count would not cover the slot. The pointers are copied without
    // taking references, so the buffers now belong to the new array.
    memcpy(n_group_desc, o_group_desc, sbi->s_gdb_count * sizeof(buffer_head*));
    n_group_desc[gdb_num] = gdb_bh;
    rcu_assign_pointer(sbi->s_group_desc, n_group_desc);
    smp_wmb();
    WRITE_ONCE(sbi->s_gdb_count, sbi->s_gdb_count + 1);
    ext4_retire_array(sb, o_group_desc);
}

namespace {

// Turns the next reserved descriptor block into descriptor block
// group / D; the resize inode gives it up with its copies.
int add_new_gdb(handle_t* handle, inode* resize_inode, ext4_group_t group)
{
    super_block* sb = resize_inode->i_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // With 64 descriptors per block, group 128 needs descriptor block 2, and with the superblock
    // in block 0 that is block 0 + 1 + 2 = 3.
    unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
    ext4_fsblk_t gdblock = sbi->s_sbh->b_blocknr + 1 + gdb_num;
    buffer_head *gdb_bh, *dind;
    buffer_head** n_group_desc;
    ext4_iloc iloc;
    int gdbackups, err;
    __le32* data;

    if (resize_debug(sb))
        printk(KERN_DEBUG "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", gdb_num);

    // The position of the descriptor block is computed from the superblock buffer in use, which
    // gives the primary copy only when that buffer is the primary superblock.
    if (EXT4_SB(sb)->s_sbh->b_blocknr != le32_to_cpu(es->s_first_data_block)) {
        ext4_warning(sb, "won't resize using backup superblock at %llu",
                     (unsigned long long)EXT4_SB(sb)->s_sbh->b_blocknr);
        return -EPERM;
    }

    gdb_bh = sb_bread(sb, gdblock);
    if (!gdb_bh)
        return -EIO;
    // The block still holds its backup list at this point. The list is checked before anything is
    // changed, and its length is needed below to correct the inode's block count.
    gdbackups = verify_reserved_gdb(sb, group, gdb_bh);
    if (gdbackups < 0) {
        err = gdbackups;
        goto exit_bh;
    }

    data = EXT4_I(resize_inode)->i_data + EXT4_DIND_BLOCK;
    dind = sb_bread(sb, le32_to_cpu(*data));
    if (!dind) {
        err = -EIO;
        goto exit_bh;
    }
    data = (__le32*)dind->b_data;
    // The resize inode's double-indirect block names the reserved blocks, indexed by descriptor
    // block number. A mismatch means the block was not set aside for this use and may belong to
    // something else.
    if (le32_to_cpu(data[gdb_num % EXT4_ADDR_PER_BLOCK(sb)]) != gdblock) {
        ext4_warning(sb, "new group %u GDT block %llu not reserved", group, (unsigned long long)gdblock);
        err = -EINVAL;
        goto exit_dind;
    }

    err = ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_sbh);
    if (err)
        goto exit_dind;
    err = ext4_journal_get_write_access(handle, gdb_bh);
    if (err)
        goto exit_dind;
    err = ext4_journal_get_write_access(handle, dind);
    if (err)
        ext4_std_error(sb, err);

    err = ext4_reserve_inode_write(handle, resize_inode, &iloc);
    if (err)
        goto exit_dind;

    // The longer array is allocated ahead of the first change to the resize inode, so running out
    // of memory leaves the on-disk structures as they were.
    n_group_desc = (buffer_head**)ext4_kvmalloc((gdb_num + 1) * sizeof(buffer_head*), GFP_NOFS);
    if (!n_group_desc) {
        err = -ENOMEM;
        ext4_warning(sb, "not enough memory for %lu groups", gdb_num + 1);
        brelse(iloc.bh);
        goto exit_dind;
    }

    // The reserved block and its copies leave the resize inode.
    data[gdb_num % EXT4_ADDR_PER_BLOCK(sb)] = 0;
    err = ext4_handle_dirty_metadata(handle, nullptr, dind);
    if (unlikely(err)) {
        ext4_std_error(sb, err);
        brelse(iloc.bh);
        ext4_kvfree(n_group_desc);
        goto exit_dind;
    }
    // i_blocks counts 512-byte units. With 4096-byte blocks and two backups, the primary and its
    // copies take away 3 * 8 = 24.
    resize_inode->i_blocks -= (gdbackups + 1) * (sb->s_blocksize >> 9);
    // This call takes over iloc.bh, which is why the error path after it no longer releases that
    // buffer.
    ext4_mark_iloc_dirty(handle, resize_inode, &iloc);
    // The backup list is wiped, as the block holds group descriptors from now on.
    // ext4_setup_new_descs fills in the new ones.
    memset(gdb_bh->b_data, 0, sb->s_blocksize);
    err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
    if (unlikely(err)) {
        ext4_std_error(sb, err);
        ext4_kvfree(n_group_desc);
        goto exit_dind;
    }
    // Just the indirect block is released. The reference to gdb_bh passes to the descriptor array.
    brelse(dind);

    ext4_publish_group_desc(sb, n_group_desc, gdb_num, gdb_bh);

    // This goes with the raised s_gdb_count: reserve_backup_gdb finds the first reserved block
    // from that count and the number of blocks from this field, so both must move together.
    le16_add_cpu(&es->s_reserved_gdt_blocks, -1);
    err = ext4_handle_dirty_super(handle, sb);
    if (err)
        ext4_std_error(sb, err);
    return err;

exit_dind:
    brelse(dind);
exit_bh:
    brelse(gdb_bh);
    return err;
}

// The descriptor block of a new meta group: in its first group, after
// the superblock copy if there is one.
int add_new_gdb_meta_bg(super_block* sb, handle_t* handle, ext4_group_t group)
{
    unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
    // ext4_bg_has_super yields 0 or 1, which moves the descriptor block one further when a
    // superblock copy occupies the first block.
    ext4_fsblk_t gdblock = ext4_group_first_block_no(sb, group) + ext4_bg_has_super(sb, group);
    buffer_head* gdb_bh = sb_bread(sb, gdblock);
    if (!gdb_bh)
        return -EIO;

    auto** n_group_desc = (buffer_head**)ext4_kvmalloc((gdb_num + 1) * sizeof(buffer_head*), GFP_NOFS);
    if (!n_group_desc) {
        brelse(gdb_bh);
        ext4_warning(sb, "not enough memory for %lu groups", gdb_num + 1);
        return -ENOMEM;
    }
    ext4_publish_group_desc(sb, n_group_desc, gdb_num, gdb_bh);

    int err = ext4_journal_get_write_access(handle, gdb_bh);
    if (unlikely(err)) {
        // The block stays in the array (it is the descriptor block of the
        // group count to come) and is released at unmount.
        return err;
    }
    bh_lock_guard g(gdb_bh);
    // The block is cleared under write access but not marked dirty here; ext4_setup_new_descs does
    // that in the same handle when it writes the first descriptor.
    memset(gdb_bh->b_data, 0, sb->s_blocksize);
    set_buffer_uptodate(gdb_bh);
    return 0;
}

// Lists the reserved descriptor blocks of a new backup group in each
// reserved block's backup list.
int reserve_backup_gdb(handle_t* handle, inode* resize_inode, ext4_group_t group)
{
    super_block* sb = resize_inode->i_sb;
    int reserved_gdb = le16_to_cpu(EXT4_SB(sb)->s_es->s_reserved_gdt_blocks);
    // The reserved blocks start right behind the descriptor blocks in use: with the superblock in
    // block 0 and two descriptor blocks, at block 3.
    ext4_fsblk_t blk = EXT4_SB(sb)->s_sbh->b_blocknr + 1 + EXT4_SB(sb)->s_gdb_count;
    unsigned long apb = EXT4_ADDR_PER_BLOCK(sb);
    buffer_head** primary;
    buffer_head* dind;
    ext4_iloc iloc;
    __le32 *data, *end;
    int gdbackups = 0;
    int res = 0, err = 0;

    // All reserved blocks are read and checked before the first is modified, so they are held in
    // this array between the passes. The caller enters only with a nonzero reserved count.
    primary = (buffer_head**)kmalloc(reserved_gdb * sizeof(*primary), GFP_NOFS);
    if (!primary)
        return -ENOMEM;

    data = EXT4_I(resize_inode)->i_data + EXT4_DIND_BLOCK;
    dind = sb_bread(sb, le32_to_cpu(*data));
    if (!dind) {
        err = -EIO;
        goto exit_free;
    }

    // The slot is the descriptor block number modulo the addresses per block, and the walk wraps
    // to the start of the block when it reaches the end, matching the index used in add_new_gdb.
    data = (__le32*)dind->b_data + (EXT4_SB(sb)->s_gdb_count % apb);
    end = (__le32*)dind->b_data + apb;
    for (res = 0; res < reserved_gdb; res++, blk++) {
        if (le32_to_cpu(*data) != blk) {
            ext4_warning(sb, "reserved block %llu not at offset %ld", (unsigned long long)blk,
                         (long)(data - (__le32*)dind->b_data));
            err = -EINVAL;
            goto exit_bh;
        }
        primary[res] = sb_bread(sb, blk);
        if (!primary[res]) {
            err = -EIO;
            goto exit_bh;
        }
        // Each list must hold exactly the backup groups below this one. The lists have equal
        // length once checked, so the count from the last block serves for all of them.
        gdbackups = verify_reserved_gdb(sb, group, primary[res]);
        if (gdbackups < 0) {
            // The cleanup loop releases the entries below res, and res has not moved past this one
            // yet, so it is released here.
            brelse(primary[res]);
            err = gdbackups;
            goto exit_bh;
        }
        if (++data >= end)
            data = (__le32*)dind->b_data;
    }

    for (int i = 0; i < reserved_gdb; i++) {
        err = ext4_journal_get_write_access(handle, primary[i]);
        if (err)
            goto exit_bh;
    }
    err = ext4_reserve_inode_write(handle, resize_inode, &iloc);
    if (err)
        goto exit_bh;

    // Each reserved block's next free list slot names its copy in group.
    blk = (ext4_fsblk_t)group * EXT4_BLOCKS_PER_GROUP(sb);
    for (int i = 0; i < reserved_gdb; i++) {
        data = (__le32*)primary[i]->b_data;
        // For group 27 with 32768 blocks per group and primary block 3, the entry is 884736 + 3 =
        // 884739, the value verify_reserved_gdb will expect on a later call.
        data[gdbackups] = cpu_to_le32((u32)(blk + primary[i]->b_blocknr));
        // The loop carries on after a failure so that the lists stay the same length, and the
        // first error is the one returned.
        int err2 = ext4_handle_dirty_metadata(handle, nullptr, primary[i]);
        if (!err)
            err = err2;
    }
    resize_inode->i_blocks += reserved_gdb * (sb->s_blocksize >> 9);
    ext4_mark_iloc_dirty(handle, resize_inode, &iloc);

exit_bh:
    // On success res equals reserved_gdb and the whole array is released; after a failed read or
    // check, just the blocks obtained so far.
    while (--res >= 0)
        brelse(primary[res]);
    brelse(dind);
exit_free:
    kfree(primary);
    return err;
}

// Makes the descriptor block of each new group present and writable in this handle, creating it
// when a group is the first in its block. It must run before ext4_setup_new_descs, which takes no
// write access itself. The first error ends the loop.
int ext4_add_new_descs(handle_t* handle, super_block* sb, ext4_group_t group, inode* resize_inode,
                       ext4_group_t count)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    bool meta_bg = EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG);
    int err = 0;

    for (ext4_group_t i = 0; i < count; i++, group++) {
        // Read afresh for each group, because add_new_gdb lowers the reserved count when it uses
        // up a block.
        int reserved_gdb = ext4_bg_has_super(sb, group) ? le16_to_cpu(es->s_reserved_gdt_blocks) : 0;
        unsigned long gdb_off = group % EXT4_DESC_PER_BLOCK(sb);
        unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);

        // A nonzero offset means the descriptor block already exists: with 64 descriptors per
        // block, group 130 is entry 2 of block 2. Such a group may still be a backup group, whose
        // reserved blocks must be entered in the resize inode's lists.
        if (gdb_off) {
            err = ext4_journal_get_write_access(handle, sbi->s_group_desc[gdb_num]);
            if (!err && reserved_gdb && ext4_bg_num_gdb(sb, group)) {
                if (!resize_inode)
                    err = -EINVAL;
                else
                    err = reserve_backup_gdb(handle, resize_inode, group);
            }
        } else if (meta_bg) {
            err = add_new_gdb_meta_bg(sb, handle, group);
        } else if (!resize_inode) {
            err = -EINVAL;
        } else {
            err = add_new_gdb(handle, resize_inode, group);
        }
        if (err)
            break;
    }
    return err;
}

// Fills in the on-disk descriptors and registers the groups with the block allocator. The groups
// are still beyond s_groups_count here, which ext4_update_super raises afterwards.
int ext4_setup_new_descs(handle_t* handle, super_block* sb, ext4_flex_batch* batch)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int err = 0;

    for (unsigned i = 0; i < batch->count; i++) {
        ext4_new_group_rec* g = &batch->groups[i];
        ext4_group_t group = g->group;
        unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
        unsigned long gdb_off = group % EXT4_DESC_PER_BLOCK(sb);
        buffer_head* gdb_bh = sbi->s_group_desc[gdb_num];
        auto* gdp = (ext4_group_desc*)((char*)gdb_bh->b_data + gdb_off * EXT4_DESC_SIZE(sb));

        // The slot is cleared first, so fields not set below read as zero.
        memset(gdp, 0, EXT4_DESC_SIZE(sb));
        ext4_block_bitmap_set(sb, gdp, g->block_bitmap);
        ext4_inode_bitmap_set(sb, gdp, g->inode_bitmap);
        // Bitmap checksums are stored in the descriptor and computed over the finished bitmaps, so
        // setup_new_flex_group_blocks must have set the last bit before this point.
        if (ext4_has_metadata_csum(sb)) {
            buffer_head* bh = ext4_get_bitmap(sb, g->inode_bitmap);
            if (!bh) {
                err = -EIO;
                ext4_std_error(sb, err);
                break;
            }
            ext4_inode_bitmap_csum_set(sb, group, gdp, bh, EXT4_INODES_PER_GROUP(sb) / 8);
            brelse(bh);
            bh = ext4_get_bitmap(sb, g->block_bitmap);
            if (!bh) {
                err = -EIO;
                ext4_std_error(sb, err);
                break;
            }
            ext4_block_bitmap_csum_set(sb, group, gdp, bh);
            brelse(bh);
        }
        ext4_inode_table_set(sb, gdp, g->inode_table);
        // The batch counts free space in blocks while the descriptor counts clusters.
        ext4_free_group_clusters_set(sb, gdp, EXT4_NUM_B2C(sbi, g->free_blocks_count));
        ext4_free_inodes_set(sb, gdp, EXT4_INODES_PER_GROUP(sb));
        if (ext4_has_group_desc_csum(sb))
            ext4_itable_unused_set(sb, gdp, EXT4_INODES_PER_GROUP(sb));
        gdp->bg_flags = cpu_to_le16(batch->bg_flags[i]);
        // The descriptor's checksum covers the fields set above, flags included, so it comes last;
        // a field changed after it would make the descriptor fail verification.
        ext4_group_desc_csum_set(sb, group, gdp);

        err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
        if (unlikely(err)) {
            ext4_std_error(sb, err);
            break;
        }
        err = ext4_mb_add_groupinfo(sb, group, gdp);
        if (err)
            break;
    }
    return err;
}

// Raises the totals and finally the group count: readers that see the new
// count see everything the new groups need.
void ext4_update_super(super_block* sb, ext4_flex_batch* batch)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_fsblk_t blocks_count = 0, free_blocks = 0;

    for (unsigned i = 0; i < batch->count; i++) {
        blocks_count += batch->groups[i].blocks_count;
        free_blocks += batch->groups[i].free_blocks_count;
    }
    // The new blocks get the same whole percentage of reserved blocks as the old volume. 5000
    // reserved of 100000 gives 5, and 32768 new blocks add 163840 / 100 = 1638. The division
    // rounds down, so a share below one percent adds nothing.
    ext4_fsblk_t reserved_blocks = ext4_r_blocks_count(es) * 100;
    reserved_blocks = div64_u64(reserved_blocks, ext4_blocks_count(es));
    reserved_blocks *= blocks_count;
    reserved_blocks = div64_u64(reserved_blocks, 100);

    ext4_blocks_count_set(es, ext4_blocks_count(es) + blocks_count);
    ext4_free_blocks_count_set(es, ext4_free_blocks_count(es) + free_blocks);
    le32_add_cpu(&es->s_inodes_count, EXT4_INODES_PER_GROUP(sb) * batch->count);
    le32_add_cpu(&es->s_free_inodes_count, EXT4_INODES_PER_GROUP(sb) * batch->count);

    smp_wmb();
    WRITE_ONCE(sbi->s_groups_count, sbi->s_groups_count + batch->count);
    // Files mapped by 32-bit block numbers must stay in groups those numbers can reach. With 32768
    // blocks per group the cap is 131071 groups.
    sbi->s_blockfile_groups =
        min_t(ext4_group_t, sbi->s_groups_count, (ext4_group_t)(0xFFFFFFFFUL / EXT4_BLOCKS_PER_GROUP(sb)));

    ext4_r_blocks_count_set(es, ext4_r_blocks_count(es) + reserved_blocks);
    percpu_counter_add(&sbi->s_freeclusters_counter, EXT4_NUM_B2C(sbi, free_blocks));
    percpu_counter_add(&sbi->s_freeinodes_counter, EXT4_INODES_PER_GROUP(sb) * batch->count);

    // A batch stays within one flex group, so the first group's entry takes the totals for the
    // whole batch.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && sbi->s_log_groups_per_flex) {
        rcu_read_guard rcu;
        struct ext4_flex_group* fg = ext4_flex_counters(sbi, ext4_flex_group(sbi, batch->groups[0].group));
        atomic64_add(EXT4_NUM_B2C(sbi, free_blocks), &fg->free_clusters);
        atomic_add(EXT4_INODES_PER_GROUP(sb) * batch->count, &fg->free_inodes);
    }

    ext4_calculate_overhead(sb);

    if (resize_debug(sb))
        printk(KERN_DEBUG "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", batch->count,
               (unsigned long long)blocks_count, (unsigned long long)free_blocks,
               (unsigned long long)reserved_blocks);
}

}  // namespace

extern "C" {

// Copies a primary metadata block into its backups; a failure only marks
// the volume for checking.
void update_backups(super_block* sb, ext4_fsblk_t blk, char* data, int size, int meta_bg)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t last;
    const int bpg = EXT4_BLOCKS_PER_GROUP(sb);
    backup_seq seq;
    unsigned group = 0;
    // The superblock is smaller than most block sizes; the remainder of the backup block is
    // zeroed. Descriptor blocks are passed at full size and leave no remainder.
    int rest = sb->s_blocksize - size;
    int err = 0, err2;

    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, EXT4_MAX_TRANS_DATA);
    if (IS_ERR(handle)) {
        // No handle exists, so the stop is skipped. The number is used just in the warning.
        group = 1;
        err = PTR_ERR(handle);
        goto exit_err;
    }

    if (meta_bg) {
        // blk is the descriptor block's primary copy: its meta group is
        // found from the group that holds it.
        ext4_group_t m = ext4_get_group_number(sb, blk) / EXT4_DESC_PER_BLOCK(sb);
        // A meta group keeps its backups in its second and last groups. With 64 descriptors per
        // block and blk in group 128, these are groups 129 and 191.
        group = m * EXT4_DESC_PER_BLOCK(sb) + 1;
        last = m * EXT4_DESC_PER_BLOCK(sb) + EXT4_DESC_PER_BLOCK(sb) - 1;
    } else {
        group = seq.next(sb);
        last = sbi->s_groups_count;
    }

    // The limit is the group count already raised for the new batch, so backups in the new groups
    // are written too, while a meta group's last backup is left out until that group exists.
    while (group < sbi->s_groups_count) {
        ext4_fsblk_t backup_block;
        if (meta_bg)
            backup_block = (ext4_fsblk_t)group * bpg + ext4_bg_has_super(sb, group) +
                           le32_to_cpu(sbi->s_es->s_first_data_block);
        else
            backup_block = (ext4_fsblk_t)group * bpg + blk;

        // The handle is topped up when its credits run out, by extension or else by a restart.
        // Backups may therefore spread over several transactions.
        if (ext4_handle_valid(handle) && handle->h_buffer_credits == 0 &&
            ext4_journal_extend(handle, EXT4_MAX_TRANS_DATA) &&
            (err = ext4_journal_restart(handle, EXT4_MAX_TRANS_DATA)))
            break;

        buffer_head* bh = sb_getblk(sb, backup_block);
        if (unlikely(!bh)) {
            err = -ENOMEM;
            break;
        }
        err = ext4_journal_get_write_access(handle, bh);
        if (err) {
            brelse(bh);
            break;
        }
        // The whole block is rewritten without being read first; the lock covers the span until
        // the contents are complete and marked up to date.
        lock_buffer(bh);
        memcpy(bh->b_data, data, size);
        if (rest)
            memset(bh->b_data + size, 0, rest);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        if (unlikely(err))
            ext4_std_error(sb, err);
        brelse(bh);

        if (meta_bg) {
            if (group == last)
                break;
            // From the second group the walk jumps straight to the last one, and the test above
            // ends it there.
            group = last;
        } else {
            group = seq.next(sb);
        }
    }
    if ((err2 = ext4_journal_stop(handle)) && !err)
        err = err2;

exit_err:
    // The primary copies are already in place when this runs, so the error is not returned.
    // Clearing the valid flag in memory and in the superblock makes the next check look at the
    // volume.
    if (err) {
        ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
        sbi->s_mount_state &= ~EXT4_VALID_FS;
        sbi->s_es->s_state &= cpu_to_le16(~EXT4_VALID_FS);
        mark_buffer_dirty(sbi->s_sbh);
    }
}

// Adds the batch in three stages: the new groups' own blocks, then one handle for descriptors and
// superblock, then the backups. The batch must start exactly where the volume ends now. An error
// from the first two stages is returned; trouble with backups is not.
int ext4_flex_group_add(super_block* sb, inode* resize_inode, ext4_flex_batch* batch)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_fsblk_t o_blocks_count = ext4_blocks_count(es);
    ext4_grpblk_t last;
    ext4_group_t group;
    int err, err2;

    BUG_ON(batch->count == 0 || batch->groups == nullptr || batch->bg_flags == nullptr);
    // The first block past the end must have offset 0 in its group, so a partly filled last group
    // has to be completed before this call. Its group number must match both the batch and the
    // current group count.
    ext4_get_group_no_and_offset(sb, o_blocks_count, &group, &last);
    BUG_ON(last);
    BUG_ON(group != batch->groups[0].group);
    BUG_ON(sbi->s_groups_count != group);

    // This runs under its own handle. If it fails, the descriptors and totals are still untouched
    // and the volume keeps its old size.
    err = setup_new_flex_group_blocks(sb, batch);
    if (err)
        return err;

    unsigned reserved_gdb = le16_to_cpu(es->s_reserved_gdt_blocks);
    // Four credits per group plus one for each reserved descriptor block that a new backup group
    // may have to update: 16 groups and 256 reserved blocks ask for 320.
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 4 * batch->count + reserved_gdb);
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    // The superblock is made writable first, since the totals are changed by ext4_update_super,
    // which takes no access itself and cannot report a failure.
    err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (!err)
        err = ext4_add_new_descs(handle, sb, group, resize_inode, batch->count);
    if (!err)
        err = ext4_setup_new_descs(handle, sb, batch);
    if (!err) {
        // The totals and the group count are raised only after the descriptors of the whole batch
        // are ready.
        ext4_update_super(sb, batch);
        err = ext4_handle_dirty_super(handle, sb);
    }
    // The stop comes before the backups, for which update_backups opens handles of its own.
    err2 = ext4_journal_stop(handle);
    if (!err)
        err = err2;

    if (!err) {
        bool meta_bg = EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG);
        unsigned long first_meta = le32_to_cpu(es->s_first_meta_bg);
        update_backups(sb, sbi->s_sbh->b_blocknr, (char*)es, sizeof(ext4_disk_super), 0);
        unsigned long gdb_num = group / EXT4_DESC_PER_BLOCK(sb);
        // A batch can span several descriptor blocks: with 64 per block, groups 120 to 135 touch
        // blocks 1 and 2, and both get their backups refreshed.
        unsigned long gdb_last = (group + batch->count - 1) / EXT4_DESC_PER_BLOCK(sb);
        for (; gdb_num <= gdb_last; gdb_num++) {
            buffer_head* gdb_bh = sbi->s_group_desc[gdb_num];
            // On a volume with meta groups, descriptor blocks below s_first_meta_bg keep the
            // classic layout, so the placement of backups is chosen per block.
            update_backups(sb, gdb_bh->b_blocknr, gdb_bh->b_data, gdb_bh->b_size,
                           meta_bg && gdb_num >= first_meta);
        }
    }
    return err;
}

}  // extern "C"
