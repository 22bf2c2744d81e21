// Growing a mounted volume: extending the last group, adding one group a
// caller describes, and growing to a total size, which plans batches of up
// to a flex group of new groups and places their tables.  The on-disk work
// of adding a batch and refreshing the backup copies is in resize_groups.cpp.
#include <drelm/buffer_head.h>
#include <drelm/capability.h>
#include <drelm/jiffies.h>
#include <drelm/slab.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "resize.h"

namespace {

// A bit number, not a mask: ext4_resize_begin and ext4_resize_end hand it to the bit operations on
// s_resize_flags.
constexpr int EXT4_RESIZING = 0;

unsigned long resize_debug(super_block* sb) { return test_opt(sb, DEBUG); }

// A group-add request's record, with the free count worked out.
void ext4_input_to_rec(const ext4_new_group_input* in, ext4_new_group_rec* rec)
{
    rec->group = in->group;
    rec->block_bitmap = in->block_bitmap;
    rec->inode_bitmap = in->inode_bitmap;
    rec->inode_table = in->inode_table;
    rec->blocks_count = in->blocks_count;
    rec->reserved_blocks = in->reserved_blocks;
    // Only a placeholder. verify_group_input stores the real count in the same record before
    // ext4_group_add passes it on.
    rec->free_blocks_count = 0;
}

// Half-open: first belongs to the range, first + len does not. A length of 0 contains nothing, so
// a group without descriptor copies passes the overlap tests against its overhead.
bool in_range(ext4_fsblk_t b, ext4_fsblk_t first, ext4_fsblk_t len) { return b >= first && b < first + len; }

// Proves the device reaches a block.  Numbers past the device are refused
// before they could wrap into a sector number that exists.
bool ext4_can_read_block(super_block* sb, ext4_fsblk_t block)
{
    // The device size in filesystem blocks, rounded down, so a partial block at the end of the
    // device does not count as reachable.
    u64 dev_blocks = (u64)i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits;
    if (block >= dev_blocks)
        return false;
    // The size alone proves little, so the block is really read. Only the outcome matters, and the
    // buffer is released at once.
    buffer_head* bh = sb_bread(sb, block);
    if (!bh)
        return false;
    brelse(bh);
    return true;
}

// Checks a caller's layout for one new group and, as a side effect, fills in free_blocks_count.
// The tests form one chain: the first that fails prints its warning and leads to -EINVAL, and 0 is
// returned only when none fails.
int verify_group_input(super_block* sb, ext4_new_group_rec* input)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_fsblk_t start = ext4_blocks_count(es);
    ext4_fsblk_t end = start + input->blocks_count;
    ext4_group_t group = input->group;
    ext4_fsblk_t itend = input->inode_table + sbi->s_itb_per_group;
    unsigned overhead = ext4_group_overhead_blocks(sb, group);
    ext4_fsblk_t metaend = start + overhead;
    ext4_grpblk_t offset;
    ext4_group_t dummy;

    // Two bitmaps, the overhead and the inode table come off the group: 32768 blocks with 258 of
    // overhead and a table of 512 leave 31996. The sum is signed and 64 bits wide so that a group
    // too small for its own tables comes out negative and is refused below; the stored u32 means
    // nothing in that case.
    long long free = (long long)input->blocks_count - 2 - overhead - (long long)sbi->s_itb_per_group;
    input->free_blocks_count = (u32)free;

    if (resize_debug(sb))
        printk(KERN_DEBUG "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
               ext4_bg_has_super(sb, input->group) ? "normal" : "no-super", input->group, input->blocks_count,
               (int)free, input->reserved_blocks);

    // start is the first block past the present end, so a nonzero offset means that the last group
    // is still partial and must be extended before another can follow it.
    ext4_get_group_no_and_offset(sb, start, &dummy, &offset);
    // The new group must be the next in number. Later tests rely on earlier ones: once the inode
    // table is known to lie inside the group, it cannot begin before the overhead, which starts at
    // the group's first block, so looking at the table's first and last block is enough to find an
    // overlap.
    if (group != sbi->s_groups_count)
        ext4_warning(sb, "Cannot add at group %u (only %u groups)", input->group, sbi->s_groups_count);
    else if (offset != 0)
        ext4_warning(sb, "Last group not full");
    else if (input->reserved_blocks > input->blocks_count / 5)
        ext4_warning(sb, "Reserved blocks too high (%u)", input->reserved_blocks);
    else if (free < 0 || input->blocks_count > EXT4_BLOCKS_PER_GROUP(sb))
        ext4_warning(sb, "Bad blocks count %u", input->blocks_count);
    else if (!ext4_can_read_block(sb, end - 1))
        ext4_warning(sb, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
    else if (!in_range(input->block_bitmap, start, input->blocks_count))
        ext4_warning(sb, "Block bitmap not in group (block %llu)", (unsigned long long)input->block_bitmap);
    else if (!in_range(input->inode_bitmap, start, input->blocks_count))
        ext4_warning(sb, "Inode bitmap not in group (block %llu)", (unsigned long long)input->inode_bitmap);
    else if (!in_range(input->inode_table, start, input->blocks_count) ||
             !in_range(itend - 1, start, input->blocks_count))
        ext4_warning(sb, "Inode table not in group (blocks %llu-%llu)", (unsigned long long)input->inode_table,
                     (unsigned long long)(itend - 1));
    else if (input->inode_bitmap == input->block_bitmap)
        ext4_warning(sb, "Block bitmap same as inode bitmap (%llu)", (unsigned long long)input->block_bitmap);
    else if (in_range(input->block_bitmap, input->inode_table, sbi->s_itb_per_group))
        ext4_warning(sb, "Block bitmap (%llu) in inode table (%llu-%llu)", (unsigned long long)input->block_bitmap,
                     (unsigned long long)input->inode_table, (unsigned long long)(itend - 1));
    else if (in_range(input->inode_bitmap, input->inode_table, sbi->s_itb_per_group))
        ext4_warning(sb, "Inode bitmap (%llu) in inode table (%llu-%llu)", (unsigned long long)input->inode_bitmap,
                     (unsigned long long)input->inode_table, (unsigned long long)(itend - 1));
    else if (in_range(input->block_bitmap, start, overhead))
        ext4_warning(sb, "Block bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)input->block_bitmap,
                     (unsigned long long)start, (unsigned long long)(metaend - 1));
    else if (in_range(input->inode_bitmap, start, overhead))
        ext4_warning(sb, "Inode bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)input->inode_bitmap,
                     (unsigned long long)start, (unsigned long long)(metaend - 1));
    else if (in_range(input->inode_table, start, overhead) || in_range(itend - 1, start, overhead))
        ext4_warning(sb, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
                     (unsigned long long)input->inode_table, (unsigned long long)(itend - 1),
                     (unsigned long long)start, (unsigned long long)(metaend - 1));
    else
        return 0;
    return -EINVAL;
}

// The batch's groups with their records and descriptor flags.
ext4_flex_batch* alloc_flex_batch(unsigned long flexbg_size)
{
    // Keeps the byte size of the record array within 32 bits. The flag array has smaller elements
    // and is covered by the same limit.
    if (flexbg_size >= 0xFFFFFFFFUL / sizeof(ext4_new_group_rec))
        return nullptr;
    auto* batch = static_cast<ext4_flex_batch*>(kzalloc(sizeof(ext4_flex_batch), GFP_NOFS));
    if (!batch)
        return nullptr;
    batch->groups = static_cast<ext4_new_group_rec*>(kzalloc(flexbg_size * sizeof(ext4_new_group_rec), GFP_NOFS));
    batch->bg_flags = static_cast<u16*>(kzalloc(flexbg_size * sizeof(u16), GFP_NOFS));
    // Both allocations are tried before either is tested. kfree ignores null, so whichever one
    // succeeded is released here.
    if (!batch->groups || !batch->bg_flags) {
        kfree(batch->groups);
        kfree(batch->bg_flags);
        kfree(batch);
        return nullptr;
    }
    return batch;
}

// Takes null, because ext4_resize_fs comes here also from exits it reaches before a batch exists.
void free_flex_batch(ext4_flex_batch* batch)
{
    if (!batch)
        return;
    kfree(batch->groups);
    kfree(batch->bg_flags);
    kfree(batch);
}

// Packs the batch's bitmaps and inode tables into the first free run of
// its groups: all block bitmaps, then all inode bitmaps, then the tables.
// -ENOSPC when they do not fit.
int ext4_alloc_group_tables(super_block* sb, ext4_flex_batch* batch, unsigned flexbg_size)
{
    // Expects records as ext4_setup_next_flex_gd leaves them, with the overhead already taken off
    // the free counts. Only bitmaps and tables are subtracted here.
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_new_group_rec* group_data = batch->groups;
    ext4_group_t first = group_data[0].group;
    ext4_group_t src_group = first;
    ext4_group_t last_group = first + batch->count - 1;
    // In a flex group the tables of one group may sit in another, so a group that receives such
    // blocks loses BLOCK_UNINIT: its bitmap can no longer be derived from its own layout. With
    // single-group batches the mask is all ones and changes nothing.
    u16 uninit_mask = flexbg_size > 1 ? (u16)~EXT4_BG_BLOCK_UNINIT : (u16)~0;
    // These indexes live outside the loops on purpose. After a jump to next_group, finished loops
    // fall through and the unfinished one resumes at the group whose table did not fit.
    unsigned bb_index = 0, ib_index = 0, it_index = 0;
    ext4_fsblk_t start_blk, last_blk;

next_group:
    if (src_group > last_group)
        return -ENOSPC;
    // The free run is start_blk up to but not including last_blk. The end is computed from the
    // group's first block, so this must happen before start_blk is moved past the overhead.
    start_blk = ext4_group_first_block_no(sb, src_group);
    last_blk = start_blk + group_data[src_group - first].blocks_count;
    start_blk += ext4_group_overhead_blocks(sb, src_group);
    // Groups without copies at their start continue the run.
    src_group++;
    // Groups are adjacent on disk, so one with no overhead simply lengthens the run. The first one
    // with overhead stops it and opens the next run: groups 16 to 31 with copies in 25 and 27 give
    // the runs 16-24, 25-26 and 27-31.
    for (; src_group <= last_group; src_group++) {
        if (ext4_group_overhead_blocks(sb, src_group) != 0)
            break;
        last_blk += group_data[src_group - first].blocks_count;
    }

    for (; bb_index < batch->count; bb_index++) {
        if (start_blk >= last_blk)
            goto next_group;
        group_data[bb_index].block_bitmap = start_blk++;
        // The block is charged to the group that contains it, not to the group whose bitmap it is.
        // For 16 groups starting at one without overhead, the first group holds all 32 bitmap
        // blocks and pays for them, while the others pay nothing.
        ext4_group_t g = ext4_get_group_number(sb, start_blk - 1) - first;
        group_data[g].free_blocks_count--;
        batch->bg_flags[g] &= uninit_mask;
    }
    for (; ib_index < batch->count; ib_index++) {
        if (start_blk >= last_blk)
            goto next_group;
        group_data[ib_index].inode_bitmap = start_blk++;
        ext4_group_t g = ext4_get_group_number(sb, start_blk - 1) - first;
        group_data[g].free_blocks_count--;
        batch->bg_flags[g] &= uninit_mask;
    }
    for (; it_index < batch->count; it_index++) {
        unsigned long itb = sbi->s_itb_per_group;
        // An inode table has to be contiguous. If the rest of the run is too short it stays free,
        // and the table goes to the next run whole.
        if (start_blk + itb > last_blk)
            goto next_group;
        group_data[it_index].inode_table = start_blk;
        ext4_group_t g = ext4_get_group_number(sb, start_blk);
        ext4_fsblk_t next_group_start = ext4_group_first_block_no(sb, g + 1);
        g -= first;
        // A table that runs into the next group takes blocks from both.
        while (start_blk + itb > next_group_start) {
            // With a table of 512 blocks starting 100 before the boundary, 100 are charged to this
            // group and the loop ends with 412 left, which the lines after it charge to the next
            // group. A table longer than a group goes round more than once.
            unsigned long here = next_group_start - start_blk;
            if (here > itb)
                here = itb;
            group_data[g].free_blocks_count -= here;
            batch->bg_flags[g] &= uninit_mask;
            itb -= here;
            start_blk += here;
            g++;
            next_group_start += EXT4_BLOCKS_PER_GROUP(sb);
        }
        group_data[g].free_blocks_count -= itb;
        batch->bg_flags[g] &= uninit_mask;
        // The loop has already moved start_blk over the blocks it charged, so adding the remainder
        // lands just past the table.
        start_blk += itb;
    }

    if (resize_debug(sb)) {
        printk(KERN_DEBUG "EXT4-fs: adding a flex group with %d groups, flexbg size is %d:\n", (int)batch->count,
               (int)flexbg_size);
        for (unsigned i = 0; i < batch->count; i++)
            printk(KERN_DEBUG "adding %s group %u: %u blocks (%d free)\n",
                   ext4_bg_has_super(sb, group_data[i].group) ? "normal" : "no-super", group_data[i].group,
                   group_data[i].blocks_count, (int)group_data[i].free_blocks_count);
    }
    return 0;
}

// The groups of the next batch towards n_blocks_count: from the group at
// the current end to the end of its flex group or the target's last group.
bool ext4_setup_next_flex_gd(super_block* sb, ext4_flex_batch* batch, ext4_fsblk_t n_blocks_count,
                             unsigned long flexbg_size)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_fsblk_t o_blocks_count = ext4_blocks_count(es);
    ext4_group_t group, n_group, last_group;
    ext4_grpblk_t last;

    // The normal end of the loop in ext4_resize_fs: the superblock's count has reached the target.
    if (o_blocks_count == n_blocks_count)
        return false;
    ext4_get_group_no_and_offset(sb, o_blocks_count, &group, &last);
    // Batches start on a group boundary. ext4_resize_fs ensures this by filling the last group
    // before its first call.
    BUG_ON(last);
    // From here on, last is the offset of the target's final block within its group, no longer
    // that of the present end.
    ext4_get_group_no_and_offset(sb, n_blocks_count - 1, &n_group, &last);

    // Setting the low bits gives the last group of the flex group, which needs flexbg_size to be a
    // power of two. Group 21 with a size of 16 gives 31, a batch of 11; if the target ends in
    // group 27, the batch has 7. The count cannot exceed flexbg_size, the length of the batch's
    // arrays.
    last_group = group | (flexbg_size - 1);
    if (last_group > n_group)
        last_group = n_group;
    batch->count = last_group - group + 1;

    u16 flags;
    // INODE_ZEROED is withheld in one case only, descriptor checksums together with the
    // INIT_INODE_TABLE option, which leaves the inode table marked as still to be zeroed. The
    // UNINIT flags are used only with descriptor checksums.
    if (ext4_has_group_desc_csum(sb)) {
        flags = EXT4_BG_INODE_UNINIT | EXT4_BG_BLOCK_UNINIT;
        if (!test_opt(sb, INIT_INODE_TABLE))
            flags |= EXT4_BG_INODE_ZEROED;
    } else {
        flags = EXT4_BG_INODE_ZEROED;
    }
    // The batch is reused from one round to the next, so each record is cleared before it is
    // filled. The overhead comes off the free count here, the bitmaps and tables in
    // ext4_alloc_group_tables.
    for (unsigned i = 0; i < batch->count; i++) {
        ext4_new_group_rec* g = &batch->groups[i];
        *g = {};
        g->group = group + i;
        g->blocks_count = EXT4_BLOCKS_PER_GROUP(sb);
        g->free_blocks_count = EXT4_BLOCKS_PER_GROUP(sb) - ext4_group_overhead_blocks(sb, group + i);
        batch->bg_flags[i] = flags;
    }

    if (last_group == n_group) {
        unsigned i = batch->count - 1;
        // The volume's final group gets a real block bitmap, whether or not the group is full.
        if (ext4_has_group_desc_csum(sb))
            batch->bg_flags[i] &= ~EXT4_BG_BLOCK_UNINIT;
        // last is an offset, so the size is one more: with 32768 blocks per group and last at
        // 9999, the group has 10000 blocks and its free count drops by 22768.
        if ((unsigned long)last != EXT4_BLOCKS_PER_GROUP(sb) - 1) {
            batch->groups[i].blocks_count = last + 1;
            batch->groups[i].free_blocks_count -= EXT4_BLOCKS_PER_GROUP(sb) - last - 1;
        }
    }
    return true;
}

// Switches the volume to meta groups: every descriptor block added from
// now on lives in the meta group it describes.
int ext4_convert_meta_bg(super_block* sb, inode* resize_inode)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_incore_inode* ei = nullptr;
    int credits = 1;

    ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
    if (resize_inode) {
        // Conversion is allowed only after the reserved descriptor blocks are used up, since the
        // inode that holds them is emptied below.
        if (es->s_reserved_gdt_blocks) {
            ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
            return -EPERM;
        }
        ei = EXT4_I(resize_inode);
        // Nothing but the double-indirect block may be left.
        bool bad = resize_inode->i_blocks != (blkcnt_t)(sb->s_blocksize >> 9);
        // i_blocks counts 512-byte sectors, so one 4 KiB block shows as 8. The double-indirect
        // slot must be filled and every other slot empty; anything else means the inode still maps
        // blocks that this conversion would lose.
        for (int i = 0; i < EXT4_N_BLOCKS && !bad; i++) {
            if (i == EXT4_DIND_BLOCK)
                bad = !ei->i_data[i];
            else
                bad = ei->i_data[i] != 0;
        }
        if (bad) {
            ext4_error(sb, "corrupted/inconsistent resize inode");
            return -EINVAL;
        }
        // The superblock alone takes one credit. With a resize inode, the transaction also frees a
        // block and writes the inode.
        credits = 4;
    }

    // The feature change and the emptying of the resize inode share one transaction, so a crash
    // cannot leave one without the other.
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    int err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (err)
        goto errout;

    EXT4_CLEAR_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE);
    EXT4_SET_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG);
    // Rounded up, so descriptor blocks already in use keep their old places: 100 groups at 64
    // descriptors per block give 2, and the new layout starts with group 128.
    sbi->s_es->s_first_meta_bg = cpu_to_le32(DIV_ROUND_UP(sbi->s_groups_count, EXT4_DESC_PER_BLOCK(sb)));
    err = ext4_handle_dirty_super(handle, sb);
    if (err) {
        ext4_std_error(sb, err);
        goto errout;
    }

    if (resize_inode) {
        // The number is read before the slot is cleared, as it is the only reference to the block.
        // EXT4_FREE_FORGET makes the journal drop the block too, so that replay cannot write an
        // old copy over its next use.
        ext4_fsblk_t nr = le32_to_cpu(ei->i_data[EXT4_DIND_BLOCK]);
        ext4_free_blocks(handle, resize_inode, nullptr, nr, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
        ei->i_data[EXT4_DIND_BLOCK] = 0;
        resize_inode->i_blocks = 0;
        err = ext4_mark_inode_dirty(handle, resize_inode);
        if (err)
            ext4_std_error(sb, err);
    }

errout: {
    // Reached on success and failure alike, since a started handle must be stopped. An earlier
    // error takes precedence over the one from stopping.
    int ret = ext4_journal_stop(handle);
    if (!err)
        err = ret;
}
    return err;
}

}  // namespace

extern "C" {

// Blocks at the start of a group that tables must not use. A group with a superblock copy, 2
// descriptor blocks and 256 reserved ones has 259. A group without a copy can still be nonzero,
// through descriptor blocks alone.
unsigned long ext4_group_overhead_blocks(super_block* sb, ext4_group_t group)
{
    unsigned long bits = ext4_bg_num_gdb(sb, group);
    if (ext4_bg_has_super(sb, group))
        bits += 1 + le16_to_cpu(EXT4_SB(sb)->s_es->s_reserved_gdt_blocks);
    return bits;
}

int ext4_resize_begin(super_block* sb)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (EXT4_SB(sb)->s_mount_state & EXT4_ERROR_FS) {
        ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed\n");
        return -EPERM;
    }
    // Growing such a volume would have to move its last backup; the
    // group code places backups by the sparse rule only.
    if (EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
        ext4_warning(sb, "Online resizing not supported with sparse_super2");
        return -EOPNOTSUPP;
    }
    // A second resize is turned away with -EBUSY and does not wait. Only a caller that got 0 holds
    // the bit and may call ext4_resize_end.
    if (test_and_set_bit_lock(EXT4_RESIZING, &EXT4_SB(sb)->s_resize_flags))
        return -EBUSY;
    return 0;
}

void ext4_resize_end(super_block* sb) { clear_bit_unlock(EXT4_RESIZING, &EXT4_SB(sb)->s_resize_flags); }

int ext4_group_add(super_block* sb, const ext4_new_group_input* in)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // Nonzero only if this group carries a superblock copy, and with it its own set of reserved
    // descriptor blocks.
    int reserved_gdb = ext4_bg_has_super(sb, in->group) ? le16_to_cpu(es->s_reserved_gdt_blocks) : 0;
    inode* resize_inode = nullptr;
    ext4_new_group_rec rec;
    u16 flags = 0;
    // A batch of one group, built on the stack around rec and flags, so it must not go to
    // free_flex_batch. It points at rec itself, so the free count that verify_group_input stores
    // there is seen through the batch.
    ext4_flex_batch batch{1, &rec, &flags};
    int err;

    ext4_input_to_rec(in, &rec);
    // Zero means that the group opens a new descriptor block, as group 128 does at 64 descriptors
    // per block.
    unsigned long gdb_off = in->group % EXT4_DESC_PER_BLOCK(sb);
    if (gdb_off == 0 && !EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
        ext4_warning(sb, "Can't resize non-sparse filesystem further");
        return -EPERM;
    }
    // Unsigned addition wraps, so a sum smaller than its operand reveals the overflow. The inode
    // count below is tested in the same way.
    if (ext4_blocks_count(es) + in->blocks_count < ext4_blocks_count(es)) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (le32_to_cpu(es->s_inodes_count) + EXT4_INODES_PER_GROUP(sb) < le32_to_cpu(es->s_inodes_count)) {
        ext4_warning(sb, "inodes_count overflow");
        return -EINVAL;
    }
    // The resize inode is needed when the group has reserved blocks of its own or a new descriptor
    // block must come from the reserve. Otherwise it stays null.
    if (reserved_gdb || gdb_off == 0) {
        if (!EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE) || !le16_to_cpu(es->s_reserved_gdt_blocks)) {
            ext4_warning(sb, "No reserved GDT blocks, can't resize");
            return -EPERM;
        }
        resize_inode = ext4_iget(sb, EXT4_RESIZE_INO);
        if (IS_ERR(resize_inode)) {
            ext4_warning(sb, "Error opening resize inode");
            return PTR_ERR(resize_inode);
        }
    }

    err = verify_group_input(sb, &rec);
    // The in-memory arrays are grown to the new number of groups before the group is added. Each
    // step runs only if the previous ones succeeded, and the inode reference is dropped either
    // way.
    if (!err)
        err = ext4_alloc_flex_bg_array(sb, in->group + 1);
    if (!err)
        err = ext4_mb_alloc_groupinfo(sb, in->group + 1);
    if (!err)
        err = ext4_flex_group_add(sb, resize_inode, &batch);
    if (resize_inode)
        iput(resize_inode);
    return err;
}

// Trusts its caller for the limits: add must stay within the last group, and the device must reach
// the new end.
int ext4_group_extend_no_check(super_block* sb, ext4_fsblk_t o_blocks_count, ext4_grpblk_t add)
{
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 3);
    if (IS_ERR(handle)) {
        int err = PTR_ERR(handle);
        ext4_warning(sb, "error %d on journal start", err);
        return err;
    }
    int err = ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_sbh);
    if (err) {
        ext4_warning(sb, "error %d on journal write access", err);
        ext4_journal_stop(handle);
        return err;
    }
    ext4_blocks_count_set(es, o_blocks_count + add);
    ext4_free_blocks_count_set(es, ext4_free_blocks_count(es) + add);
    err = ext4_group_add_blocks(handle, sb, o_blocks_count, add);
    if (err) {
        ext4_journal_stop(handle);
        return err;
    }
    ext4_handle_dirty_super(handle, sb);
    err = ext4_journal_stop(handle);
    if (!err) {
        if (resize_debug(sb))
            printk(KERN_DEBUG "EXT4-fs: extended group to %llu blocks\n", (unsigned long long)ext4_blocks_count(es));
        // The backups are refreshed only after the handle has stopped without error, so a failed
        // change is not copied to them.
        update_backups(sb, EXT4_SB(sb)->s_sbh->b_blocknr, (char*)es, sizeof(ext4_disk_super), 0);
    }
    return err;
}

int ext4_group_extend(super_block* sb, ext4_disk_super* es, ext4_fsblk_t n_blocks_count)
{
    ext4_fsblk_t o_blocks_count = ext4_blocks_count(es);
    ext4_grpblk_t last;
    ext4_group_t group;

    if (resize_debug(sb))
        ext4_msg(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks",
                 (unsigned long long)o_blocks_count, (unsigned long long)n_blocks_count);
    if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
        return 0;
    if (n_blocks_count < o_blocks_count) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        return -EINVAL;
    }
    ext4_get_group_no_and_offset(sb, o_blocks_count, &group, &last);
    // The last group is already full, so growth would need a new group, which this call does not
    // add.
    if (last == 0) {
        ext4_warning(sb, "need to use ext2online to resize further");
        return -EPERM;
    }
    // With 32768 blocks per group and 100000 blocks in the volume, last is 1696 and add 31072. A
    // target of 110000 cuts add to 10000; a target of 200000 stops at 131072 with a warning and
    // still counts as success.
    ext4_grpblk_t add = EXT4_BLOCKS_PER_GROUP(sb) - last;
    if (o_blocks_count + add < o_blocks_count) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (o_blocks_count + add > n_blocks_count)
        add = n_blocks_count - o_blocks_count;
    if (o_blocks_count + add < n_blocks_count)
        ext4_warning(sb, "will only finish group (%llu blocks, %u new)", (unsigned long long)(o_blocks_count + add),
                     add);
    if (!ext4_can_read_block(sb, o_blocks_count + add - 1)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    return ext4_group_extend_no_check(sb, o_blocks_count, add);
}

int ext4_resize_fs(super_block* sb, ext4_fsblk_t n_blocks_count)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_flex_batch* batch = nullptr;
    inode* resize_inode = nullptr;
    ext4_grpblk_t add, offset;
    unsigned long n_desc_blocks, o_desc_blocks;
    ext4_group_t n_group, o_group;
    ext4_fsblk_t o_blocks_count, n_blocks_count_retry = 0;
    unsigned long last_update_time = 0;
    bool reported = false;
    unsigned long flexbg_size = 1;
    int err = 0;

    // Without 64-bit block numbers the count has 32 bits on disk.
    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_64BIT) && n_blocks_count > 0xFFFFFFFFULL) {
        ext4_warning(sb, "can't resize past 2^32 blocks without the 64bit feature");
        return -EINVAL;
    }
    // Tests the full target, before it may be lowered below. Later passes return to this same
    // number, so once is enough. A target of 0 wraps to the highest block number here and is
    // refused as well.
    if (!ext4_can_read_block(sb, n_blocks_count - 1)) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }

retry:
    // Read afresh on each pass, as the previous one may have grown the volume.
    o_blocks_count = ext4_blocks_count(es);
    ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", (unsigned long long)o_blocks_count,
             (unsigned long long)n_blocks_count);
    if (n_blocks_count < o_blocks_count) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        err = -EINVAL;
        goto out_quiet;
    }
    if (n_blocks_count == o_blocks_count)
        goto out_quiet;

    ext4_get_group_no_and_offset(sb, n_blocks_count - 1, &n_group, &offset);
    // The inode count has 32 bits on disk: at 8192 inodes per group, 524287 groups are the most
    // that fit.
    if ((u64)(n_group + 1) * EXT4_INODES_PER_GROUP(sb) > 0xFFFFFFFFULL) {
        ext4_warning(sb, "resize would cause inodes_count overflow");
        err = -EINVAL;
        goto out_quiet;
    }
    // offset now belongs to the old last block; the step that fills the last group depends on it.
    ext4_get_group_no_and_offset(sb, o_blocks_count - 1, &o_group, &offset);

    n_desc_blocks = DIV_ROUND_UP((u64)n_group + 1, EXT4_DESC_PER_BLOCK(sb));
    o_desc_blocks = DIV_ROUND_UP(sbi->s_groups_count, EXT4_DESC_PER_BLOCK(sb));

    if (EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_RESIZE_INODE)) {
        if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG)) {
            ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
            err = -EINVAL;
            goto out_release;
        }
        // Growth is limited to what the reserved descriptor blocks can describe, and the full
        // target is kept for a later pass. With 2 blocks in use, 3 reserved and 64 descriptors
        // each, 320 groups are the limit; a target of 400 groups needs 7 blocks and is lowered to
        // 320.
        if (n_desc_blocks > o_desc_blocks + le16_to_cpu(es->s_reserved_gdt_blocks)) {
            n_blocks_count_retry = n_blocks_count;
            n_desc_blocks = o_desc_blocks + le16_to_cpu(es->s_reserved_gdt_blocks);
            n_group = n_desc_blocks * EXT4_DESC_PER_BLOCK(sb);
            // Groups start after the first data block: the lowered target
            // ends on a group boundary with 1 KiB blocks too.
            n_blocks_count = (ext4_fsblk_t)n_group * EXT4_BLOCKS_PER_GROUP(sb) + le32_to_cpu(es->s_first_data_block);
            // Until here n_group was a count of groups; from now on it is the number of the last
            // one again.
            n_group--;
        }
        // The reference is kept across a retry, so the inode is not opened twice.
        if (!resize_inode) {
            resize_inode = ext4_iget(sb, EXT4_RESIZE_INO);
            if (IS_ERR(resize_inode)) {
                ext4_warning(sb, "Error opening resize inode");
                err = PTR_ERR(resize_inode);
                // Cleared so that the exit path does not call iput on an error pointer.
                resize_inode = nullptr;
                goto out_release;
            }
        }
    }

    if ((!resize_inode && !EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_META_BG)) ||
        n_blocks_count == o_blocks_count) {
        // Two ways lead here: the volume has neither a resize inode nor meta groups, or the
        // lowered target equals the present size because no reserve is left. Equal sizes at the
        // start of the pass have already left through out_quiet.
        err = ext4_convert_meta_bg(sb, resize_inode);
        if (err)
            goto out_release;
        if (resize_inode) {
            iput(resize_inode);
            resize_inode = nullptr;
        }
        // The feature flags have changed, so the next pass skips the resize inode's limit and aims
        // at the full target.
        if (n_blocks_count_retry) {
            n_blocks_count = n_blocks_count_retry;
            n_blocks_count_retry = 0;
            goto retry;
        }
    }

    // Fill the last group first.
    if (n_group == o_group)
        add = n_blocks_count - o_blocks_count;
    else
        add = EXT4_BLOCKS_PER_GROUP(sb) - (offset + 1);
    // If the target lies beyond the last group, that group is filled up: an old end at offset 1695
    // gives 32768 - 1696 = 31072 blocks. A full group gives 0. This has to precede the batches,
    // which must start on a group boundary.
    if (add > 0) {
        err = ext4_group_extend_no_check(sb, o_blocks_count, add);
        if (err)
            goto out;
    }
    if (ext4_blocks_count(es) == n_blocks_count)
        goto out;

    // Both arrays are sized once for this pass's whole target, so no batch has to grow them.
    err = ext4_alloc_flex_bg_array(sb, n_group + 1);
    if (err)
        goto out;
    err = ext4_mb_alloc_groupinfo(sb, n_group + 1);
    if (err)
        goto out;

    // A log of 4 gives batches of up to 16 groups. If the feature is off, or the log is 0 or too
    // large to use, batches keep the size of 1.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && es->s_log_groups_per_flex &&
        es->s_log_groups_per_flex < 31)
        flexbg_size = 1UL << es->s_log_groups_per_flex;
    batch = alloc_flex_batch(flexbg_size);
    if (!batch) {
        err = -ENOMEM;
        goto out;
    }

    // Each round plans a batch, places its tables and then adds it; the next round starts from the
    // block count in the superblock. Progress is reported about every ten seconds, and the first
    // round only starts the clock.
    while (ext4_setup_next_flex_gd(sb, batch, n_blocks_count, flexbg_size)) {
        if (reported && time_after(jiffies, last_update_time + HZ * 10)) {
            ext4_msg(sb, KERN_INFO, "resized to %llu blocks", (unsigned long long)ext4_blocks_count(es));
            last_update_time = jiffies;
        }
        if (!reported) {
            reported = true;
            last_update_time = jiffies;
        }
        if (ext4_alloc_group_tables(sb, batch, flexbg_size) != 0)
            break;
        err = ext4_flex_group_add(sb, resize_inode, batch);
        if (unlikely(err))
            break;
    }

    // The lowered target was handled without error, so the full one is tried again. Once the
    // reserve is used up, that pass lowers the target to the present size and converts to meta
    // groups. The batch is freed first, because the next pass allocates its own.
    if (!err && n_blocks_count_retry) {
        n_blocks_count = n_blocks_count_retry;
        n_blocks_count_retry = 0;
        free_flex_batch(batch);
        batch = nullptr;
        goto retry;
    }

out:
out_release:
    free_flex_batch(batch);
    if (resize_inode)
        iput(resize_inode);
    ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)n_blocks_count);
    return err;

// Taken only near the top of a pass, where no batch is held: none was allocated yet, or the retry
// freed it. An inode kept from an earlier pass still has to be released.
out_quiet:
    if (resize_inode)
        iput(resize_inode);
    return err;
}

}  // extern "C"
