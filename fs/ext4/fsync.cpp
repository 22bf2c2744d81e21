// fsync and fdatasync of ext4 files: the pages are written and waited
// for; then, with a journal, the one transaction holding the inode's last
// relevant change is waited for (with a cache flush when its commit sends
// none), and without one the volume's metadata is written and the
// device's cache is flushed.  A refused flush is the loss of what the
// cache held: the file's other descriptors and the volume's hear it too.
#include <drelm/blkdev.h>
#include <drelm/mutex.h>
#include <drelm/pagemap.h>

#include "ext4.h"
#include "ext4_jbd2.h"

// Without a journal nothing orders metadata writes, and the record of an
// inode shares its block with others: fsync writes every metadata block the
// volume has changed, so that the disk holds, as of this fsync, the file's
// record and block map, the directories leading to it (their records with
// link counts and sizes too), and the group descriptors and bitmaps that
// make e2fsck see all of them in use.  Writing only the file's own blocks
// would leave the rest to whatever write-back comes first: e2fsck would
// then clear directories whose record reached the disk before their extent
// blocks, and take inodes past a group's high-water mark on the disk for
// unused ones.  fdatasync does the same: the record is no smaller a part of
// the picture.
// A metadata block whose write failed, in this call or before it (the
// flusher, another fsync), is heard once by each descriptor.
static int sync_nojournal(file* f, inode* i)
{
    super_block* sb = i->i_sb;
    int ret = sync_blockdev(sb->s_bdev);
    // No commit flushes the device's write cache: the pages and metadata
    // written above may all still sit in it.
    if (!ret && test_opt(sb, BARRIER))
        ret = blkdev_flush_or_lose(sb->s_bdev, i->i_mapping);
    return file_fsync_result(f, ret, true);
}

static int sync_file(file* f, loff_t start, loff_t end, int datasync)
{
    inode* i = f->f_mapping->a_host;
    ext4_incore_inode* ei = EXT4_I(i);
    jbd2_journal* journal = EXT4_SB(i->i_sb)->s_journal;
    int ret;

    // The commit waited for below would wait for this handle.
    BUG_ON(ext4_journal_current_handle() != nullptr);

    int data_err = filemap_write_and_wait_range(i->i_mapping, start, end);
    // Without a journal the metadata still goes out: the failure this
    // reports is then all this fsync met, and no later metadata failure
    // is left for this descriptor alone to hear.
    if (data_err && journal)
        return data_err;
    mutex_guard guard(&i->i_mutex);

    // An error that aborted the volume made it read-only too, and a journal
    // that failed a commit takes nothing more, even before anything on the
    // volume noticed it (a commit nobody waited for): what this fsync was
    // to make durable never will be.  An abort raises its flag before the
    // read-only one.
    bool read_only = i->i_sb->s_flags & MS_RDONLY;
    smp_rmb();
    if (ext4_writes_lost(i->i_sb))
        return -EROFS;
    if (read_only)
        return data_err;

    ret = ext4_flush_unwritten_io(i);
    if (ret < 0)
        return ret;

    if (!journal) {
        ret = sync_nojournal(f, i);
        return data_err ? data_err : ret;
    }

    // Journalled data is made durable by committing it.
    if (ext4_should_journal_data(i))
        return ext4_force_commit(i->i_sb);

    u32 commit_tid = datasync ? ei->i_datasync_tid : ei->i_sync_tid;
    // The data written above may sit in the device's cache; the commit
    // flushes it unless it sends no flush of its own.
    bool needs_barrier =
        (journal->j_flags & JBD2_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, commit_tid);
    ret = jbd2_complete_transaction(journal, commit_tid);
    if (needs_barrier) {
        int err = blkdev_flush_or_lose(i->i_sb->s_bdev, i->i_mapping);
        if (!ret)
            ret = err;
    }
    return ret;
}

// Whatever else failed, a write of the file's pages that failed since this
// descriptor last heard, here or in write-back (sync(2), the flusher,
// another descriptor's fsync, pages dropped for want of room), is reported
// to it once.
int ext4_sync_file(file* f, loff_t start, loff_t end, int datasync)
{
    // Without delayed allocation writepage keeps a page whose blocks find
    // no room, dirty, and says so only here: what it could write is made
    // durable, and the fsync fails.
    atomic_t* keeps = &EXT4_I(f->f_mapping->a_host)->i_room_keeps;
    const int kept_before = atomic_read(keeps);
    int ret = sync_file(f, start, end, datasync);
    if (atomic_read(keeps) != kept_before && !ret)
        ret = -ENOSPC;
    return file_fsync_result(f, ret, false);
}
