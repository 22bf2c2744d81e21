// fsync and fdatasync of ext4 files: the pages are written and waited
// for; then, with a journal, the one transaction holding the inode's last
// relevant change is waited for (with a cache flush when its commit sends
// none), and without one the inode and the new directory entries leading
// to it are written and the device's cache is flushed.
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_jbd2.h"

// Without a journal, a new file is only reachable after a crash when the
// directories that just got entries for it are on disk too.
static int ext4_sync_parent(inode* i)
{
    dentry* d = nullptr;
    inode* next;
    int ret = 0;

    if (!ext4_test_inode_state(i, EXT4_STATE_NEWENTRY))
        return 0;
    i = igrab(i);
    if (!i)
        return 0;
    while (ext4_test_inode_state(i, EXT4_STATE_NEWENTRY)) {
        ext4_clear_inode_state(i, EXT4_STATE_NEWENTRY);
        d = d_find_any_alias(i);
        if (!d)
            break;
        next = igrab(d->d_parent->d_inode);
        dput(d);
        if (!next)
            break;
        iput(i);
        i = next;
        ret = sync_mapping_buffers(i->i_mapping);
        if (ret)
            break;
        ret = sync_inode_metadata(i, 1);
        if (ret)
            break;
    }
    iput(i);
    return ret;
}

static int __sync_inode(inode* i, int datasync)
{
    int err;
    int ret;

    ret = sync_mapping_buffers(i->i_mapping);
    if (!(i->i_state & I_DIRTY))
        return ret;
    // fdatasync skips an inode dirty only in its timestamps.
    if (datasync && !(i->i_state & I_DIRTY_DATASYNC))
        return ret;

    err = sync_inode_metadata(i, 1);
    if (ret == 0)
        ret = err;
    return ret;
}

int ext4_sync_file(file* f, loff_t start, loff_t end, int datasync)
{
    inode* i = f->f_mapping->a_host;
    ext4_incore_inode* ei = EXT4_I(i);
    jbd2_journal* journal = EXT4_SB(i->i_sb)->s_journal;
    int ret, err;
    u32 commit_tid;
    bool needs_barrier = false;

    // The commit waited for below would wait for this handle.
    BUG_ON(ext4_journal_current_handle() != nullptr);

    ret = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (ret)
        return ret;
    mutex_lock(&i->i_mutex);

    if (i->i_sb->s_flags & MS_RDONLY)
        goto out;

    ret = ext4_flush_unwritten_io(i);
    if (ret < 0)
        goto out;

    if (!journal) {
        ret = __sync_inode(i, datasync);
        if (!ret && !hlist_empty(&i->i_aliases))
            ret = ext4_sync_parent(i);
        // Without a journal no commit flushes the device's write cache:
        // the pages, the inode and the directories written above may all
        // still sit in it.
        if (!ret && test_opt(i->i_sb, BARRIER))
            ret = blkdev_issue_flush(i->i_sb->s_bdev, GFP_KERNEL, nullptr);
        goto out;
    }

    // Journalled data is made durable by committing it.
    if (ext4_should_journal_data(i)) {
        ret = ext4_force_commit(i->i_sb);
        goto out;
    }

    commit_tid = datasync ? ei->i_datasync_tid : ei->i_sync_tid;
    // The data written above may sit in the device's cache; the commit
    // flushes it unless it sends no flush of its own.
    if ((journal->j_flags & JBD2_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, commit_tid))
        needs_barrier = true;
    ret = jbd2_complete_transaction(journal, commit_tid);
    if (needs_barrier) {
        err = blkdev_issue_flush(i->i_sb->s_bdev, GFP_KERNEL, nullptr);
        if (!ret)
            ret = err;
    }
out:
    mutex_unlock(&i->i_mutex);
    return ret;
}
