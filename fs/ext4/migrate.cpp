// Converting a file from the indirect block map to an extent tree in
// place.  The tree is built in a temporary inode that sits on the orphan
// list, so a crash leaves the file as it was; only the final swap of the
// block areas touches the file.  Data blocks never move.
#include <drelm/buffer_head.h>
#include <drelm/slab.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_internal.h"
#include "mballoc.h"

namespace {

// The run of physically contiguous blocks being gathered into an extent.
struct ext4_migrate_run {
    ext4_lblk_t first_block, last_block, curr_block;
    ext4_fsblk_t first_pblock, last_pblock;
};

// Turns the open run into extents of the temporary inode (an extent holds
// at most EXT_INIT_MAX_LEN blocks: longer runs become several).
int finish_range(handle_t* handle, inode* tmp, ext4_migrate_run* run)
{
    if (!run->first_pblock)
        return 0;
    int ret = 0;
    ext4_lblk_t block = run->first_block;
    ext4_fsblk_t pblock = run->first_pblock;
    u64 left = (u64)run->last_block - run->first_block + 1;
    while (left && !ret) {
        unsigned len = left > EXT_INIT_MAX_LEN ? EXT_INIT_MAX_LEN : (unsigned)left;
        ext4_extent newext{};
        newext.ee_block = cpu_to_le32(block);
        newext.ee_len = cpu_to_le16(len);
        ext4_ext_store_pblock(&newext, pblock);

        ext4_ext_path* path = ext4_ext_find_extent(tmp, block, nullptr);
        if (IS_ERR(path)) {
            ret = PTR_ERR(path);
            break;
        }
        // Restart rather than extend while the handle still holds plenty,
        // so that credits do not pile up in one transaction.
        int needed = ext4_ext_calc_credits_for_single_extent(tmp, len, path);
        if (needed && ext4_handle_valid(handle)) {
            if (handle->h_buffer_credits >= (int)EXT4_RESERVE_TRANS_BLOCKS)
                ret = ext4_journal_restart(handle, needed);
            else if (ext4_journal_extend(handle, needed))
                ret = ext4_journal_restart(handle, needed);
        }
        if (!ret)
            ret = ext4_ext_insert_extent(handle, tmp, path, &newext, 0);
        ext4_ext_free_path(path);
        block += len;
        pblock += len;
        left -= len;
    }
    run->first_pblock = 0;
    return ret;
}

int update_extent_range(handle_t* handle, inode* tmp, ext4_fsblk_t pblock, ext4_migrate_run* run)
{
    int ret = 0;
    if (run->first_pblock && pblock == run->last_pblock + 1 && run->curr_block == run->last_block + 1) {
        run->last_pblock = pblock;
        run->last_block = run->curr_block;
    } else {
        ret = finish_range(handle, tmp, run);
        run->first_pblock = run->last_pblock = pblock;
        run->first_block = run->last_block = run->curr_block;
    }
    run->curr_block++;
    return ret;
}

// Walks an indirect block of the given depth (1: it names data blocks).
int update_ind_range(handle_t* handle, inode* i, inode* tmp, ext4_fsblk_t pblock, int depth,
                     ext4_migrate_run* run)
{
    super_block* sb = i->i_sb;
    unsigned long max_entries = EXT4_ADDR_PER_BLOCK(sb);
    buffer_head* bh = sb_bread(sb, pblock);
    if (!bh)
        return -EIO;
    const __le32* slot = (const __le32*)bh->b_data;
    unsigned long long span = 1;
    for (int d = 1; d < depth; d++)
        span *= max_entries;
    int ret = 0;
    for (unsigned long k = 0; k < max_entries && !ret; k++) {
        u32 nr = le32_to_cpu(slot[k]);
        if (!nr)
            run->curr_block += (ext4_lblk_t)span;
        else if (depth == 1)
            ret = update_extent_range(handle, tmp, nr, run);
        else
            ret = update_ind_range(handle, i, tmp, nr, depth - 1, run);
    }
    brelse(bh);
    return ret;
}

// One more credit for the handle: extended when the journal allows,
// restarted otherwise.
int extend_credit_for_blkdel(handle_t* handle, int needed = 3, int threshold = EXT4_RESERVE_TRANS_BLOCKS + 1)
{
    if (!ext4_handle_valid(handle) || handle->h_buffer_credits >= threshold)
        return 0;
    if (ext4_journal_extend(handle, needed) == 0)
        return 0;
    return ext4_journal_restart(handle, needed);
}

void free_meta_block(handle_t* handle, inode* i, ext4_fsblk_t block)
{
    extend_credit_for_blkdel(handle);
    ext4_free_blocks(handle, i, nullptr, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
}

// Frees an old indirect block of the given depth and the indirect blocks
// below it (never data blocks).
int free_ind_block(handle_t* handle, inode* i, ext4_fsblk_t pblock, int depth)
{
    if (depth > 1) {
        buffer_head* bh = sb_bread(i->i_sb, pblock);
        if (!bh)
            return -EIO;
        const __le32* slot = (const __le32*)bh->b_data;
        int ret = 0;
        for (unsigned long k = 0; k < EXT4_ADDR_PER_BLOCK(i->i_sb) && !ret; k++)
            if (slot[k])
                ret = free_ind_block(handle, i, le32_to_cpu(slot[k]), depth - 1);
        brelse(bh);
        if (ret)
            return ret;
    }
    free_meta_block(handle, i, pblock);
    return 0;
}

int ext4_ext_swap_inode_data(handle_t* handle, inode* i, inode* tmp)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_incore_inode* tmp_ei = EXT4_I(tmp);

    int ret = 0;
    if (ext4_journal_extend(handle, 1) != 0)
        ret = ext4_journal_restart(handle, 1);
    if (ret)
        return ret;
    __le32 old[3] = {ei->i_data[EXT4_IND_BLOCK], ei->i_data[EXT4_DIND_BLOCK], ei->i_data[EXT4_TIND_BLOCK]};

    down_write(&ei->i_data_sem);
    // A block allocated through a shared mapping meanwhile is not in the
    // new tree: give up and keep the old map.
    if (!ext4_test_inode_state(i, EXT4_STATE_EXT_MIGRATE)) {
        up_write(&ei->i_data_sem);
        return -EAGAIN;
    }
    ext4_clear_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    ext4_set_inode_flag(i, EXT4_INODE_EXTENTS);
    memcpy(ei->i_data, tmp_ei->i_data, sizeof(ei->i_data));
    spin_lock(&i->i_lock);
    i->i_blocks += tmp->i_blocks;
    spin_unlock(&i->i_lock);
    up_write(&ei->i_data_sem);

    // The old indirect blocks go; the tree now belongs to the file whatever
    // happens here.
    for (int depth = 1; depth <= 3 && !ret; depth++)
        if (old[depth - 1])
            ret = free_ind_block(handle, i, le32_to_cpu(old[depth - 1]), depth);
    ext4_mark_inode_dirty(handle, i);
    return ret;
}

// Frees the index blocks of a subtree of the temporary inode (its leaves
// name the file's data, which stay).
int free_ext_idx(handle_t* handle, inode* i, ext4_extent_idx* ix)
{
    ext4_fsblk_t block = ext4_idx_pblock(ix);
    buffer_head* bh = sb_bread(i->i_sb, block);
    if (!bh)
        return -EIO;
    ext4_extent_header* eh = (ext4_extent_header*)bh->b_data;
    int ret = 0;
    if (eh->eh_depth != 0) {
        ext4_extent_idx* child = EXT_FIRST_INDEX(eh);
        for (int k = 0; k < le16_to_cpu(eh->eh_entries) && !ret; k++, child++)
            ret = free_ext_idx(handle, i, child);
    }
    brelse(bh);
    free_meta_block(handle, i, block);
    return ret;
}

int free_ext_block(handle_t* handle, inode* i)
{
    ext4_extent_header* eh = ext_inode_hdr(i);
    if (eh->eh_depth == 0)
        return 0;
    ext4_extent_idx* ix = EXT_FIRST_INDEX(eh);
    for (int k = 0; k < le16_to_cpu(eh->eh_entries); k++, ix++) {
        int ret = free_ext_idx(handle, i, ix);
        if (ret)
            return ret;
    }
    return 0;
}

// Builds the tree of the file's blocks in the temporary inode.
int build_tree(handle_t* handle, inode* i, inode* tmp)
{
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned long long max_entries = EXT4_ADDR_PER_BLOCK(i->i_sb);
    ext4_migrate_run run{};
    int ret = 0;

    for (int k = 0; k < EXT4_NDIR_BLOCKS && !ret; k++) {
        if (ei->i_data[k])
            ret = update_extent_range(handle, tmp, le32_to_cpu(ei->i_data[k]), &run);
        else
            run.curr_block++;
    }
    unsigned long long span = max_entries;
    for (int depth = 1; depth <= 3 && !ret; depth++, span *= max_entries) {
        __le32 slot = ei->i_data[EXT4_NDIR_BLOCKS + depth - 1];
        if (slot)
            ret = update_ind_range(handle, i, tmp, le32_to_cpu(slot), depth, &run);
        else if (depth < 3)
            run.curr_block += (ext4_lblk_t)span;
    }
    int err = finish_range(handle, tmp, &run);
    return ret ? ret : err;
}

}  // namespace

extern "C" int ext4_ext_migrate(inode* i)
{
    super_block* sb = i->i_sb;

    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ||
        ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return -EINVAL;
    if (S_ISLNK(i->i_mode) && i->i_blocks == 0)
        return 0;

    handle_t* handle = ext4_journal_start(i, EXT4_HT_MIGRATE, 4);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    u32 goal = (((u32)i->i_ino - 1) / EXT4_INODES_PER_GROUP(sb)) * EXT4_INODES_PER_GROUP(sb) + 1;
    uid_t owner[2] = {i->i_uid, i->i_gid};
    inode* tmp = ext4_new_inode(handle, sb->s_root->d_inode, S_IFREG, nullptr, goal, owner);
    if (IS_ERR(tmp)) {
        ext4_journal_stop(handle);
        return PTR_ERR(tmp);
    }
    // Size only for the tree code; no links, so the inode dies with its
    // last reference, and a crash finds it on the orphan list.
    i_size_write(tmp, i_size_read(i));
    clear_nlink(tmp);
    ext4_ext_tree_init(handle, tmp);
    ext4_orphan_add(handle, tmp);
    ext4_journal_stop(handle);

    down_read(&EXT4_I(i)->i_data_sem);
    ext4_set_inode_state(i, EXT4_STATE_EXT_MIGRATE);
    up_read(&EXT4_I(i)->i_data_sem);

    int retval;
    handle = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
    if (IS_ERR(handle)) {
        // Only the in-memory list: the on-disk entry is cleaned at the next
        // mount.
        ext4_orphan_del(nullptr, tmp);
        retval = PTR_ERR(handle);
    } else {
        retval = build_tree(handle, i, tmp);
        if (!retval)
            retval = ext4_ext_swap_inode_data(handle, i, tmp);
        // -EAGAIN and the walk's errors come before the exchange: the tree
        // blocks are the temporary inode's to free.
        if (retval && !ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
            free_ext_block(handle, tmp);

        if (ext4_journal_extend(handle, 1) != 0)
            ext4_journal_restart(handle, 1);
        // Whatever the tree named now belongs to the file (or was freed):
        // the temporary inode leaves with nothing.
        i_size_write(tmp, 0);
        tmp->i_blocks = 0;
        ext4_ext_tree_init(handle, tmp);
        ext4_journal_stop(handle);
    }
    unlock_new_inode(tmp);
    iput(tmp);
    return retval;
}
