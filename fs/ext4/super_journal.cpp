// The journal at mount: finding it (an inode of the volume or an external
// device), replaying it, matching its features to the volume and the
// options, settling the data mode, moving an error it recorded into the
// superblock, processing the orphan list and marking recovery complete.
#include <drelm/blkdev.h>
#include <drelm/iocontext.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "super.h"

// Brings a volume's journal into use at mount and finishes what an unclean stop left behind.
// ext4_load_journal opens the log as an inode or a device, wipes or replays it, publishes it in
// s_journal and then has ext4_clear_journal_err copy a recorded error into the superblock. The
// load has to come first, as the feature and data-mode steps use s_journal without a null test,
// while the priority helpers and ext4_mark_recovery_complete accept a volume with no journal. An
// external device is also kept in journal_bdev until ext4_release_journal_device gives it up.
static jbd2_journal* ext4_get_journal(super_block* sb, unsigned int journal_inum)
{
    inode* journal_inode;
    jbd2_journal* journal;

    journal_inode = ext4_iget(sb, journal_inum);
    if (IS_ERR(journal_inode)) {
        ext4_msg(sb, KERN_ERR, "no journal found");
        return nullptr;
    }
    if (!journal_inode->i_nlink) {
        // Marking the inode bad comes before iput because dropping the last reference to an inode
        // without links would otherwise start deleting it and freeing its blocks.
        make_bad_inode(journal_inode);
        iput(journal_inode);
        ext4_msg(sb, KERN_ERR, "journal inode is deleted");
        return nullptr;
    }
    if (!S_ISREG(journal_inode->i_mode)) {
        ext4_msg(sb, KERN_ERR, "invalid journal inode");
        iput(journal_inode);
        return nullptr;
    }

    journal = jbd2_journal_init_inode(journal_inode);
    if (!journal) {
        ext4_msg(sb, KERN_ERR, "Could not load journal inode");
        iput(journal_inode);
        return nullptr;
    }
    journal->j_private = sb;
    ext4_init_journal_params(sb, journal);
    return journal;
}

static block_device* ext4_blkdev_get(dev_t dev, super_block* sb)
{
    block_device* bdev;
    char b[BDEVNAME_SIZE];

    // FMODE_EXCL claims the device with sb as the holder, which keeps other exclusive users off
    // it. Each blkdev_put has to name the same mode to give the claim back.
    bdev = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, sb);
    if (IS_ERR(bdev)) {
        ext4_msg(sb, KERN_ERR, "failed to open journal device %s: %ld", __bdevname(dev, b), PTR_ERR(bdev));
        return nullptr;
    }
    return bdev;
}

// Gives back the claim taken in ext4_blkdev_get. An inode journal never sets journal_bdev, so the
// error path of the load can call this for both kinds of journal, and the reset at the end turns a
// second call into a no-op.
void ext4_release_journal_device(ext4_incore_super* sbi)
{
    block_device* bdev = sbi->journal_bdev;
    if (!bdev)
        return;
    // Only a device other than the volume's own holds anything of ours.
    if (!sbi->s_sb || bdev != sbi->s_sb->s_bdev) {
        // The sync comes first because invalidate_bdev drops only clean, unused cache pages; dirty
        // ones would stay behind.
        sync_blockdev(bdev);
        invalidate_bdev(bdev);
    }
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    sbi->journal_bdev = nullptr;
}

// The checks go from the device inwards: block size, ext4 superblock with the JOURNAL_DEV feature,
// UUID, then the journal's own superblock. A failure before the journal exists jumps to out_bdev,
// a later one to out_journal, which falls through to it. journal_bdev is set only on success;
// until then the device is given back here.
static jbd2_journal* ext4_get_dev_journal(super_block* sb, dev_t j_dev)
{
    buffer_head* bh;
    jbd2_journal* journal;
    ext4_fsblk_t start;
    ext4_fsblk_t len;
    int hblock, blocksize;
    ext4_fsblk_t sb_block;
    unsigned long offset;
    ext4_disk_super* es;
    block_device* bdev;

    bdev = ext4_blkdev_get(j_dev, sb);
    if (bdev == nullptr)
        return nullptr;

    blocksize = sb->s_blocksize;
    hblock = bdev_logical_block_size(bdev);
    // A device cannot transfer less than one logical block, so a volume with 1024-byte blocks is
    // refused on a device with 4096-byte ones.
    if (blocksize < hblock) {
        ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
        goto out_bdev;
    }

    // The superblock starts at byte 1024 whatever the block size. With 1024-byte blocks that is
    // block 1, offset 0; with 4096-byte blocks it is block 0, offset 1024.
    sb_block = EXT4_MIN_BLOCK_SIZE / blocksize;
    offset = EXT4_MIN_BLOCK_SIZE % blocksize;
    set_blocksize(bdev, blocksize);
    if (!(bh = __bread(bdev, sb_block, blocksize))) {
        ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
        goto out_bdev;
    }

    es = (ext4_disk_super*)(bh->b_data + offset);
    if ((le16_to_cpu(es->s_magic) != EXT4_SUPER_MAGIC) ||
        !(le32_to_cpu(es->s_feature_incompat) & EXT4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
        ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
        brelse(bh);
        goto out_bdev;
    }

    // Device numbers can change between boots, so the UUID stored in the volume's superblock is
    // what ties it to this log. Without the test the log of another volume could be replayed over
    // this one.
    if (memcmp(EXT4_SB(sb)->s_es->s_journal_uuid, es->s_uuid, 16)) {
        ext4_msg(sb, KERN_ERR, "journal UUID does not match");
        brelse(bh);
        goto out_bdev;
    }

    len = (u32)ext4_blocks_count(es);
    // The log follows the block that holds the superblock: it starts at block 2 with 1024-byte
    // blocks and at block 1 with 4096-byte ones.
    start = sb_block + 1;
    brelse(bh);  // the journal has its own superblock buffer

    journal = jbd2_journal_init_dev(bdev, sb->s_bdev, start, len, blocksize);
    if (!journal) {
        ext4_msg(sb, KERN_ERR, "failed to create device journal");
        goto out_bdev;
    }
    journal->j_private = sb;
    // ll_rw_block only submits the read. The journal superblock may be looked at only after the
    // wait, and only if the buffer came back up to date.
    ll_rw_block(READ | REQ_PRIO, 1, &journal->j_sb_buffer);
    wait_on_buffer(journal->j_sb_buffer);
    if (!buffer_uptodate(journal->j_sb_buffer)) {
        ext4_msg(sb, KERN_ERR, "I/O error on journal device");
        goto out_journal;
    }
    // Journal fields are big-endian on disk while ext4's own are little-endian, hence be32_to_cpu
    // here and the le conversions above.
    if (be32_to_cpu(journal->j_superblock->s_nr_users) != 1) {
        ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
                 be32_to_cpu(journal->j_superblock->s_nr_users));
        goto out_journal;
    }
    EXT4_SB(sb)->journal_bdev = bdev;
    ext4_init_journal_params(sb, journal);
    return journal;

out_journal:
    jbd2_journal_destroy(journal);
out_bdev:
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    return nullptr;
}

// Returns 0 with s_journal set, or a negative error with the journal destroyed and its device
// released. journal_devnum is the device named in the options, 0 for none, and takes precedence
// over the number in the superblock. The helpers return only null on failure, so whatever stopped
// them from opening the journal is reported as -EINVAL.
int ext4_load_journal(super_block* sb, ext4_disk_super* es, unsigned long journal_devnum)
{
    jbd2_journal* journal;
    unsigned int journal_inum = le32_to_cpu(es->s_journal_inum);
    dev_t journal_dev;
    int err = 0;
    int really_read_only;

    if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
        ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
        journal_dev = new_decode_dev(journal_devnum);
    } else {
        journal_dev = new_decode_dev(le32_to_cpu(es->s_journal_dev));
    }

    // MS_RDONLY is what the mount asked for, this is what the device permits. A read-only mount
    // that needs recovery goes ahead on a writable device and ends in -EROFS on a read-only one.
    really_read_only = bdev_read_only(sb->s_bdev);

    // A volume that needs recovery is replayed even when mounted
    // read-only: its metadata would be inconsistent otherwise.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
        if (sb->s_flags & MS_RDONLY) {
            ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
            if (really_read_only) {
                ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed");
                return -EROFS;
            }
            ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
        }
    }

    // With two candidates nothing tells which log is the current one, and replaying a stale log
    // would overwrite newer metadata.
    if (journal_inum && journal_dev) {
        ext4_msg(sb, KERN_ERR, "filesystem has both journal and inode journals!");
        return -EINVAL;
    }

    if (journal_inum) {
        if (!(journal = ext4_get_journal(sb, journal_inum)))
            return -EINVAL;
    } else {
        if (!(journal = ext4_get_dev_journal(sb, journal_dev)))
            return -EINVAL;
    }

    if (!(journal->j_flags & JBD2_BARRIER))
        ext4_msg(sb, KERN_INFO, "barriers disabled");

    // A log that needs no recovery holds nothing worth replaying.
    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER))
        err = jbd2_journal_wipe(journal, !really_read_only);
    // The load runs after a successful wipe too, since it also readies the journal for use; an
    // emptied log just leaves it nothing to replay.
    if (!err) {
        // The replay may write an older superblock over the errors
        // recorded since; keep them.
        char* save = (char*)kmalloc(EXT4_S_ERR_END - EXT4_S_ERR_START, GFP_KERNEL);
        // Saving is best effort: without memory the replay still goes ahead. The copy is put back
        // before err is looked at, so the error fields survive a failed load as well.
        if (save)
            memcpy(save, ((char*)es) + EXT4_S_ERR_START, EXT4_S_ERR_END - EXT4_S_ERR_START);
        err = jbd2_journal_load(journal);
        if (save)
            memcpy(((char*)es) + EXT4_S_ERR_START, save, EXT4_S_ERR_END - EXT4_S_ERR_START);
        kfree(save);
    }

    // The journal is destroyed before its device is released, because its buffers belong to that
    // device.
    if (err) {
        ext4_msg(sb, KERN_ERR, "error loading journal");
        jbd2_journal_destroy(journal);
        ext4_release_journal_device(EXT4_SB(sb));
        return err;
    }

    // Has to be set before the next call, which takes the journal from s_journal and not from an
    // argument.
    EXT4_SB(sb)->s_journal = journal;
    ext4_clear_journal_err(sb, es);

    // The new device number is stored only now that its journal has loaded, so a wrong number in
    // the options does not reach the disk.
    if (!really_read_only && journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
        es->s_journal_dev = cpu_to_le32(journal_devnum);
        ext4_commit_super(sb);
    }
    return 0;
}

// The journal's 64-bit and checksum features follow the volume and the
// options.
int ext4_attach_journal_features(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int compat, incompat;
    // Stays 1 in the branch that only clears features. jbd2_journal_set_features returns 0 when
    // the journal cannot take what is asked.
    int ret = 1;

    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_64BIT) &&
        !jbd2_journal_set_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
        return -EINVAL;
    }

    if (ext4_has_metadata_csum(sb)) {
        compat = 0;
        incompat = JBD2_FEATURE_INCOMPAT_CSUM_V2;
    } else {
        compat = JBD2_FEATURE_COMPAT_CHECKSUM;
        incompat = 0;
    }

    // Asynchronous commit brings the checksum feature with it: the commit block may reach the disk
    // before the blocks it covers, and the checksum is how recovery notices an incomplete
    // transaction.
    if (test_opt(sb, JOURNAL_ASYNC_COMMIT)) {
        ret = jbd2_journal_set_features(sbi->s_journal, compat, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | incompat);
    } else if (test_opt(sb, JOURNAL_CHECKSUM)) {
        ret = jbd2_journal_set_features(sbi->s_journal, compat, 0, incompat);
        jbd2_journal_clear_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    } else {
        // Features are kept in the journal's superblock, so those set by an earlier mount with
        // other options have to be removed.
        jbd2_journal_clear_features(sbi->s_journal, JBD2_FEATURE_COMPAT_CHECKSUM, 0,
                                    JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | JBD2_FEATURE_INCOMPAT_CSUM_V2);
    }
    if (!ret) {
        ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
        return -EINVAL;
    }
    return 0;
}

// The data mode in force with the journal, the commit thread's priority,
// the commit callback, and the counters the replay may have changed.
int ext4_settle_data_mode(super_block* sb, unsigned int journal_ioprio)
{
    ext4_incore_super* sbi = EXT4_SB(sb);

    // With no mode chosen the code may fall back to what the journal can do. A mode already chosen
    // is refused, not silently replaced, when revoke records are missing.
    switch (test_opt(sb, DATA_FLAGS)) {
    case 0:
        // Ordered data needs revoke records; old journals journal data.
        if (jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE))
            set_opt(sb, ORDERED_DATA);
        else
            set_opt(sb, JOURNAL_DATA);
        break;
    case EXT4_MOUNT_ORDERED_DATA:
    case EXT4_MOUNT_WRITEBACK_DATA:
        if (!jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
            ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
            return -EINVAL;
        }
        break;
    default:
        break;
    }
    ext4_set_journal_ioprio(sb, journal_ioprio);

    sbi->s_journal->j_commit_callback = ext4_journal_commit_callback;

    // These calls overwrite the counters, so this has to run before anything allocates or reserves
    // space; the dirty count restarts at 0.
    percpu_counter_set(&sbi->s_freeclusters_counter, ext4_count_free_clusters(sb));
    percpu_counter_set(&sbi->s_freeinodes_counter, ext4_count_free_inodes(sb));
    percpu_counter_set(&sbi->s_dirs_counter, ext4_count_dirs(sb));
    percpu_counter_set(&sbi->s_dirtyclusters_counter, 0);
    return 0;
}

void ext4_set_journal_ioprio(super_block* sb, unsigned int ioprio)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    if (journal && journal->j_task)
        set_task_ioprio(journal->j_task, ioprio);
}

unsigned int ext4_journal_thread_ioprio(super_block* sb)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    if (journal && journal->j_task && journal->j_task->io_ctx)
        return journal->j_task->io_ctx->ioprio;
    return EXT4_DEF_JOURNAL_IOPRIO;
}

// After recovery the journal is flushed and, on a read-only mount, the
// volume no longer needs recovery.
void ext4_mark_recovery_complete(super_block* sb, ext4_disk_super* es)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    (void)es;

    if (!journal)
        return;
    // Holding off new updates lets the flush end with an empty log. If the flush fails the
    // recovery flag has to stay, or the next mount would wipe a log that still needs replaying.
    jbd2_journal_lock_updates(journal);
    if (jbd2_journal_flush(journal) < 0)
        goto out;

    // The test reads sb->s_flags, so ext4_remount sets MS_RDONLY before it calls this function.
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
        EXT4_CLEAR_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER);
        ext4_commit_super(sb);
    }
out:
    jbd2_journal_unlock_updates(journal);
}

// An error the journal recorded (an abort in the previous mount) becomes
// the volume's error state.
void ext4_clear_journal_err(super_block* sb, ext4_disk_super* es)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    int j_errno;
    const char* errstr;

    j_errno = jbd2_journal_errno(journal);
    if (j_errno) {
        char nbuf[16];

        errstr = ext4_decode_error(sb, j_errno, nbuf);
        ext4_warning(sb, "Filesystem error recorded from previous mount: %s", errstr);
        ext4_warning(sb, "Marking fs in need of filesystem check.");

        EXT4_SB(sb)->s_mount_state |= EXT4_ERROR_FS;
        es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
        // The superblock is written before the journal's copy is cleared. A crash between the two
        // leaves the error recorded twice, not lost.
        ext4_commit_super(sb);

        jbd2_journal_clear_err(journal);
        jbd2_journal_update_sb_errno(journal);
    }
}

// Finishes what interrupted deletions and truncations left on the orphan
// chain: inodes without links are deleted, the others truncated to size.
void ext4_orphan_cleanup(super_block* sb, ext4_disk_super* es)
{
    // Kept so that MS_RDONLY, lifted below to let truncation and deletion write, can be put back
    // at the end.
    unsigned int s_flags = sb->s_flags;
    int nr_orphans = 0, nr_truncates = 0;

    if (!es->s_last_orphan)
        return;

    if (bdev_read_only(sb->s_bdev)) {
        ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
        return;
    }

    // A volume that may not be written cannot be cleaned up.
    if (!ext4_feature_set_ok(sb, 0)) {
        ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
        return;
    }

    if (EXT4_SB(sb)->s_mount_state & EXT4_ERROR_FS) {
        // A checker must look at a volume with errors first; the list is
        // only dropped when the mount may write.
        if (es->s_last_orphan && !(s_flags & MS_RDONLY))
            es->s_last_orphan = 0;
        return;
    }

    if (s_flags & MS_RDONLY) {
        ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
        sb->s_flags &= ~MS_RDONLY;
    }

    // Finishing an inode takes it off the chain and moves the head on. With 12 followed by 15, the
    // first round handles 12 and leaves 15 in s_last_orphan for the second.
    while (es->s_last_orphan) {
        inode* i;
        u32 head = le32_to_cpu(es->s_last_orphan);

        i = ext4_orphan_get(sb, head);
        if (IS_ERR(i)) {
            // The chain runs through the inodes themselves, so one that cannot be read hides those
            // behind it and the rest is given up.
            es->s_last_orphan = 0;
            break;
        }

        // Taking an inode off the chain goes by its place on the in-memory list, so it has to be
        // on that list before it is truncated or deleted.
        list_add(&EXT4_I(i)->i_orphan, &EXT4_SB(sb)->s_orphan);
        if (i->i_nlink) {
            ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %lu to %lld bytes", __func__, i->i_ino, i->i_size);
            mutex_lock(&i->i_mutex);
            truncate_inode_pages(i->i_mapping, i->i_size);
            ext4_truncate(i);
            mutex_unlock(&i->i_mutex);
            nr_truncates++;
        } else {
            ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %lu", __func__, i->i_ino);
            nr_orphans++;
        }
        iput(i);  // the last reference deletes an unlinked inode

        // An orphan that could not be finished stays at the head; going
        // round again would never end.
        if (le32_to_cpu(es->s_last_orphan) == head) {
            ext4_msg(sb, KERN_ERR, "orphan inode %u could not be processed, clearing the orphan list", head);
            es->s_last_orphan = 0;
            break;
        }
    }

    if (nr_orphans)
        ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
    if (nr_truncates)
        ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
    sb->s_flags = s_flags;
}
