// The orphan list: inodes that lost their last name while open, or whose
// size is being cut across several transactions, chained on disk from the
// superblock through their deletion-time fields (newest first) and
// mirrored in memory, so that a crash never leaks their blocks.
#include <drelm/printk.h>

#include "ext4.h"
#include "ext4_jbd2.h"

// An orphan's deletion-time word holds the next orphan's number.
static inline u32& next_orphan(inode* i) { return EXT4_I(i)->i_dtime; }

int ext4_orphan_add(handle_t* handle, inode* i)
{
    super_block* sb = i->i_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_iloc iloc;
    int err = 0, rc;

    if (!sbi->s_journal)
        return 0;

    mutex_lock(&sbi->s_orphan_lock);
    if (!list_empty(&EXT4_I(i)->i_orphan))
        goto out_unlock;

    // Only files with blocks to free, or files going away, are orphans;
    // the inode's mutex (or its not being reachable) keeps the link count.
    BUG_ON(!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)) && i->i_nlink != 0);

    err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (err)
        goto out_unlock;

    err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err)
        goto out_unlock;

    // After an earlier error the inode may be on the chain already.
    if (next_orphan(i) && next_orphan(i) <= le32_to_cpu(sbi->s_es->s_inodes_count)) {
        brelse(iloc.bh);
        goto mem_insert;
    }

    next_orphan(i) = le32_to_cpu(sbi->s_es->s_last_orphan);
    sbi->s_es->s_last_orphan = cpu_to_le32(i->i_ino);
    err = ext4_handle_dirty_super(handle, sb);
    rc = ext4_mark_iloc_dirty(handle, i, &iloc);
    if (!err)
        err = rc;

mem_insert:
    // The in-memory list only follows a chain that was changed whole.
    if (!err)
        list_add(&EXT4_I(i)->i_orphan, &sbi->s_orphan);

out_unlock:
    mutex_unlock(&sbi->s_orphan_lock);
    ext4_std_error(i->i_sb, err);
    return err;
}

int ext4_orphan_del(handle_t* handle, inode* i)
{
    list_head* prev;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    u32 ino_next;
    ext4_iloc iloc;
    int err = 0;

    if (!sbi->s_journal && !(sbi->s_mount_state & EXT4_ORPHAN_FS))
        return 0;

    mutex_lock(&sbi->s_orphan_lock);
    if (list_empty(&ei->i_orphan))
        goto out;

    ino_next = next_orphan(i);
    prev = ei->i_orphan.prev;

    list_del_init(&ei->i_orphan);

    // An error path without a handle only fixes the in-memory list; the
    // chain keeps the inode for the next mount.
    if (!handle)
        goto out;

    err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err)
        goto out_err;

    if (prev == &sbi->s_orphan) {
        err = ext4_journal_get_write_access(handle, sbi->s_sbh);
        if (err)
            goto out_brelse;
        sbi->s_es->s_last_orphan = cpu_to_le32(ino_next);
        err = ext4_handle_dirty_super(handle, i->i_sb);
    } else {
        ext4_iloc iloc2;
        inode* i_prev = &list_entry(prev, ext4_incore_inode, i_orphan)->vfs_inode;

        err = ext4_reserve_inode_write(handle, i_prev, &iloc2);
        if (err)
            goto out_brelse;
        next_orphan(i_prev) = ino_next;
        err = ext4_mark_iloc_dirty(handle, i_prev, &iloc2);
    }
    if (err)
        goto out_brelse;
    next_orphan(i) = 0;
    err = ext4_mark_iloc_dirty(handle, i, &iloc);

out_err:
    ext4_std_error(i->i_sb, err);
out:
    mutex_unlock(&sbi->s_orphan_lock);
    return err;

out_brelse:
    brelse(iloc.bh);
    goto out_err;
}

inode* ext4_orphan_get(super_block* sb, unsigned long ino)
{
    unsigned long max_ino = le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count);
    ext4_group_t block_group;
    int bit;
    buffer_head* bitmap_bh;
    inode* i = nullptr;
    long err = -EIO;

    // A checker may have cleaned up already.
    if (ino > max_ino || ino == 0) {
        ext4_warning(sb, "bad orphan ino %lu!  e2fsck was run?", ino);
        return ERR_PTR(err);
    }

    block_group = (ino - 1) / EXT4_INODES_PER_GROUP(sb);
    bit = (ino - 1) % EXT4_INODES_PER_GROUP(sb);
    bitmap_bh = ext4_read_inode_bitmap(sb, block_group);
    if (!bitmap_bh) {
        ext4_warning(sb, "inode bitmap error for orphan %lu", ino);
        return ERR_PTR(err);
    }

    // A set bit is the sign of a valid orphan; the link count is not (a
    // truncation keeps its links).
    if (!ext4_test_bit(bit, bitmap_bh->b_data))
        goto bad_orphan;

    i = ext4_iget(sb, ino);
    if (IS_ERR(i)) {
        err = PTR_ERR(i);
        i = nullptr;
        goto bad_orphan;
    }

    // An orphan with links is truncated, and must be truncatable, or it
    // would never leave the chain.
    if (i->i_nlink && !ext4_can_truncate(i))
        goto bad_orphan;

    if (next_orphan(i) > max_ino)
        goto bad_orphan;
    brelse(bitmap_bh);
    return i;

bad_orphan:
    ext4_warning(sb, "bad orphan inode %lu!  e2fsck was run?", ino);
    printk(KERN_WARNING "ext4_test_bit(bit=%d, block=%llu) = %d\n", bit, (unsigned long long)bitmap_bh->b_blocknr,
           ext4_test_bit(bit, bitmap_bh->b_data));
    printk(KERN_WARNING "inode=%p\n", i);
    if (i) {
        printk(KERN_WARNING "is_bad_inode(inode)=%d\n", is_bad_inode(i));
        printk(KERN_WARNING "NEXT_ORPHAN(inode)=%u\n", next_orphan(i));
        printk(KERN_WARNING "max_ino=%lu\n", max_ino);
        printk(KERN_WARNING "i_nlink=%u\n", i->i_nlink);
        // A deleted inode that is not a valid orphan must free no blocks.
        if (i->i_nlink == 0)
            i->i_blocks = 0;
        iput(i);
    }
    brelse(bitmap_bh);
    return ERR_PTR(err);
}
