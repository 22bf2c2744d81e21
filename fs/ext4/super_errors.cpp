// ext4 errors: recording them in the superblock, the error behaviour of
// the mount, the error reports of other parts and the daily summary; and
// writing the superblock back, sync, freeze and the journal's parameters
// and commit callback.
#include <drelm/backing-dev.h>
#include <drelm/blkdev.h>
#include <drelm/genhd.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "super.h"

// The error report timer fires a day after the first error.
#define EXT4_DAILY_REPORT (24 * 60 * 60 * HZ)

// Copies a function name into a 32-byte field up to and including its
// terminating zero; a name of 32 characters or more fills the field
// without one.
static void save_func_name(u8* field, const char* func)
{
    for (int n = 0; n < 32; n++) {
        field[n] = func[n];
        if (!func[n])
            break;
    }
}

// Records an error in memory, from any context (a group's lock held, a
// handle running); ext4_update_super puts it in the superblock.
void __save_error_info(super_block* sb, const char* func, unsigned int line, unsigned long ino,
                       ext4_fsblk_t block)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_error_site site = {(u32)get_seconds(), line, (u32)ino, block, func};

    sbi->s_mount_state |= EXT4_ERROR_FS;
    spin_lock_irqsave_guard g(&sbi->s_error_lock);
    // The first error starts the daily summary.
    if (!sbi->s_error.count && !sbi->s_es->s_error_count)
        mod_timer(&sbi->s_err_report, jiffies + EXT4_DAILY_REPORT);
    if (!sbi->s_error.first.time && !sbi->s_es->s_first_error_time)
        sbi->s_error.first = site;
    sbi->s_error.last = site;
    sbi->s_error.count++;
}

static void put_error_site(const ext4_error_site& site, __le32* time, u8* func, __le32* line, __le32* ino,
                           __le64* block)
{
    *time = cpu_to_le32(site.time);
    save_func_name(func, site.func);
    *line = cpu_to_le32(site.line);
    *ino = cpu_to_le32(site.ino);
    *block = cpu_to_le64(site.block);
}

// The superblock's counts and error record as they are in memory, and its
// checksum over them.
static void ext4_update_super(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;

    if (!(sb->s_flags & MS_RDONLY))
        es->s_wtime = cpu_to_le32(get_seconds());
    if (sb->s_bdev->bd_part)
        es->s_kbytes_written =
            cpu_to_le64(sbi->s_kbytes_written +
                        ((part_stat_read(sb->s_bdev->bd_part, sectors[1]) - sbi->s_sectors_written_start) >> 1));
    else
        es->s_kbytes_written = cpu_to_le64(sbi->s_kbytes_written);
    if (percpu_counter_initialized(&sbi->s_freeclusters_counter))
        ext4_free_blocks_count_set(es, EXT4_C2B(sbi, percpu_counter_sum_positive(&sbi->s_freeclusters_counter)));
    if (percpu_counter_initialized(&sbi->s_freeinodes_counter))
        es->s_free_inodes_count = cpu_to_le32(percpu_counter_sum_positive(&sbi->s_freeinodes_counter));
    {
        spin_lock_irqsave_guard g(&sbi->s_error_lock);
        ext4_error_record& e = sbi->s_error;
        if (e.count) {
            es->s_state |= cpu_to_le16(EXT4_ERROR_FS);
            if (e.first.time && !es->s_first_error_time)
                put_error_site(e.first, &es->s_first_error_time, es->s_first_error_func, &es->s_first_error_line,
                               &es->s_first_error_ino, &es->s_first_error_block);
            put_error_site(e.last, &es->s_last_error_time, es->s_last_error_func, &es->s_last_error_line,
                           &es->s_last_error_ino, &es->s_last_error_block);
            le32_add_cpu(&es->s_error_count, e.count);
            e = {};
        }
    }
    ext4_superblock_csum_set(sb);
}

// The recorded errors through the journal, in a handle of their own: the
// reports come from inside handles and under locks.  Without a running
// journal the superblock is written directly.
static void ext4_error_work(work_struct* work)
{
    ext4_incore_super* sbi = container_of(work, ext4_incore_super, s_error_work);
    super_block* sb = sbi->s_sb;
    // Only this worker starts a handle for an error, and the unmount waits
    // for it after raising the flag, before the journal goes.
    jbd2_journal* journal = ext4_test_mount_flag(sb, EXT4_MF_JOURNAL_GOING) ? nullptr : READ_ONCE(sbi->s_journal);

    if (journal && !is_journal_aborted(journal) && !(sb->s_flags & MS_RDONLY)) {
        jbd2_handle handle(jbd2_journal_start(journal, 1));
        if (!handle.error() && !jbd2_journal_get_write_access(handle.get(), sbi->s_sbh)) {
            ext4_update_super(sb);
            if (!jbd2_journal_dirty_metadata(handle.get(), sbi->s_sbh))
                return;
        }
    }
    ext4_commit_super(sb);
}

void ext4_init_error_record(ext4_incore_super* sbi)
{
    spin_lock_init(&sbi->s_error_lock);
    INIT_WORK(&sbi->s_error_work, ext4_error_work);
}

// Puts the recorded errors on the disk: through the journal while the
// volume goes on with one (a worker's handle), directly when the journal
// has stopped or is about to.
void ext4_write_errors(super_block* sb)
{
    if (test_opt(sb, ERRORS_CONT) && READ_ONCE(EXT4_SB(sb)->s_journal) &&
        !ext4_test_mount_flag(sb, EXT4_MF_JOURNAL_GOING))
        schedule_work(&EXT4_SB(sb)->s_error_work);
    else
        ext4_commit_super(sb);
}

// Waits for the worker: the errors it holds are on the disk or in the
// journal.
void ext4_flush_errors(super_block* sb)
{
    flush_work(&EXT4_SB(sb)->s_error_work);
}

// Before the journal goes (an unmount, a failed mount): errors reported
// from here on, by a reader of the allocator's /proc file or the journal's
// last commit, are written directly, and a worker still using the journal
// is waited for.
void ext4_errors_without_journal(super_block* sb)
{
    ext4_set_mount_flag(sb, EXT4_MF_JOURNAL_GOING);
    ext4_flush_errors(sb);
}

static void save_error_info(super_block* sb, const char* func, unsigned int line, unsigned long ino = 0,
                            ext4_fsblk_t block = 0)
{
    __save_error_info(sb, func, line, ino, block);
    ext4_write_errors(sb);
}

void ext4_handle_error(super_block* sb)
{
    if (sb->s_flags & MS_RDONLY)
        return;

    if (!test_opt(sb, ERRORS_CONT)) {
        jbd2_journal* journal = EXT4_SB(sb)->s_journal;

        ext4_mark_fs_aborted(sb);
        if (journal)
            jbd2_journal_abort(journal, -EIO);
    }
    if (test_opt(sb, ERRORS_RO)) {
        ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
        smp_wmb();
        sb->s_flags |= MS_RDONLY;
    }
    if (test_opt(sb, ERRORS_PANIC))
        panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
}

void ext4_error_inode(inode* i, const char* function, unsigned int line, ext4_fsblk_t block, const char* fmt, ...)
{
    va_list args;
    va_format vaf;

    save_error_info(i->i_sb, function, line, i->i_ino, block);
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (block)
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: %pV\n", i->i_sb->s_id,
               function, line, i->i_ino, (unsigned long long)block, current->exe_name, &vaf);
    else
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: comm %s: %pV\n", i->i_sb->s_id, function,
               line, i->i_ino, current->exe_name, &vaf);
    va_end(args);

    ext4_handle_error(i->i_sb);
}

void ext4_error_file(file* f, const char* function, unsigned int line, ext4_fsblk_t block, const char* fmt, ...)
{
    va_list args;
    va_format vaf;
    inode* i = f->f_inode;
    char pathname[80], *path;

    save_error_info(i->i_sb, function, line, i->i_ino);
    path = d_path(&f->f_path, pathname, sizeof(pathname));
    if (IS_ERR(path))
        path = (char*)"(unknown)";
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (block)
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: path %s: %pV\n",
               i->i_sb->s_id, function, line, i->i_ino, (unsigned long long)block, current->exe_name, path, &vaf);
    else
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%lu: comm %s: path %s: %pV\n", i->i_sb->s_id,
               function, line, i->i_ino, current->exe_name, path, &vaf);
    va_end(args);

    ext4_handle_error(i->i_sb);
}

const char* ext4_decode_error(super_block* sb, int errno_, char nbuf[16])
{
    const char* errstr = nullptr;

    switch (errno_) {
    case -EIO:
        errstr = "IO failure";
        break;
    case -ENOMEM:
        errstr = "Out of memory";
        break;
    case -EROFS:
        if (!sb || (EXT4_SB(sb)->s_journal && is_journal_aborted(EXT4_SB(sb)->s_journal)))
            errstr = "Journal has aborted";
        else
            errstr = "Readonly filesystem";
        break;
    default:
        // Unknown numbers print as their value, when a buffer is given.
        if (nbuf) {
            if (snprintf(nbuf, 16, "error %d", -errno_) >= 0)
                errstr = nbuf;
        }
        break;
    }
    return errstr;
}

void __ext4_std_error(super_block* sb, const char* function, unsigned int line, int errno_)
{
    char nbuf[16];
    const char* errstr;

    // A read-only volume refusing a write outside any handle is no error.
    if (errno_ == -EROFS && journal_current_handle() == nullptr && (sb->s_flags & MS_RDONLY))
        return;

    errstr = ext4_decode_error(sb, errno_, nbuf);
    printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, line, errstr);
    save_error_info(sb, function, line);

    ext4_handle_error(sb);
}

void __ext4_abort(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
{
    va_list args;

    save_error_info(sb, function, line);
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: %pV\n", sb->s_id, function, line, &vaf);
    va_end(args);

    if ((sb->s_flags & MS_RDONLY) == 0) {
        ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
        // Aborted before read-only: fsync takes a read-only volume without
        // the flag for one mounted so.
        ext4_mark_fs_aborted(sb);
        smp_wmb();
        sb->s_flags |= MS_RDONLY;
        if (EXT4_SB(sb)->s_journal)
            jbd2_journal_abort(EXT4_SB(sb)->s_journal, -EIO);
        save_error_info(sb, function, line);
    }
    if (test_opt(sb, ERRORS_PANIC))
        panic("EXT4-fs panic from previous error\n");
}

void __ext4_grp_locked_error(const char* function, unsigned int line, super_block* sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char* fmt, ...)
{
    va_list args;

    __save_error_info(sb, function, line, ino, block);

    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: group %u, ", sb->s_id, function, line, grp);
    if (ino)
        printk(KERN_CONT "inode %lu: ", ino);
    if (block)
        printk(KERN_CONT "block %llu:", (unsigned long long)block);
    printk(KERN_CONT "%pV\n", &vaf);
    va_end(args);

    // Written by a worker: the group's lock is held.
    if (test_opt(sb, ERRORS_CONT)) {
        schedule_work(&EXT4_SB(sb)->s_error_work);
        return;
    }

    // The commit and the error behaviour sleep: leave the group lock for
    // them and give the caller its lock back as it was.
    ext4_unlock_group(sb, grp);
    ext4_commit_super(sb);
    ext4_handle_error(sb);
    ext4_lock_group(sb, grp);
}

// The daily reminder of the errors recorded on the volume.
void print_daily_error_info(unsigned long arg)
{
    super_block* sb = (super_block*)arg;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;

    if (es->s_error_count)
        ext4_msg(sb, KERN_NOTICE, "error count: %u", le32_to_cpu(es->s_error_count));
    if (es->s_first_error_time) {
        printk(KERN_NOTICE "EXT4-fs (%s): initial error at %u: %.*s:%d", sb->s_id,
               le32_to_cpu(es->s_first_error_time), (int)sizeof(es->s_first_error_func),
               (const char*)es->s_first_error_func, le32_to_cpu(es->s_first_error_line));
        if (es->s_first_error_ino)
            printk(KERN_CONT ": inode %u", le32_to_cpu(es->s_first_error_ino));
        if (es->s_first_error_block)
            printk(KERN_CONT ": block %llu", (unsigned long long)le64_to_cpu(es->s_first_error_block));
        printk(KERN_CONT "\n");
    }
    if (es->s_last_error_time) {
        printk(KERN_NOTICE "EXT4-fs (%s): last error at %u: %.*s:%d", sb->s_id, le32_to_cpu(es->s_last_error_time),
               (int)sizeof(es->s_last_error_func), (const char*)es->s_last_error_func,
               le32_to_cpu(es->s_last_error_line));
        if (es->s_last_error_ino)
            printk(KERN_CONT ": inode %u", le32_to_cpu(es->s_last_error_ino));
        if (es->s_last_error_block)
            printk(KERN_CONT ": block %llu", (unsigned long long)le64_to_cpu(es->s_last_error_block));
        printk(KERN_CONT "\n");
    }
    mod_timer(&sbi->s_err_report, jiffies + EXT4_DAILY_REPORT);
}

// ---------------------------------------------------------------------------
// Writing the superblock.

int ext4_commit_super(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    buffer_head* sbh = sbi->s_sbh;

    // An ejected medium has lost its device's backing store.
    if (!sbh || sb->s_bdev->bd_inode->i_mapping->a_bdi == &default_backing_dev_info)
        return 0;
    lock_buffer(sbh);
    if (buffer_write_io_error(sbh)) {
        // The last write failed; try again and say so.
        ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
    }
    ext4_update_super(sb);
    // Written from the buffer without marking it dirty, which a running
    // transaction holding it would take for a write behind its back; and
    // through the disk's cache, so that no later write a power cut tears
    // leaves a superblock made of two.
    clear_buffer_dirty(sbh);
    get_bh(sbh);
    sbh->b_end_io = end_buffer_write_sync;
    submit_bh(WRITE_SYNC | (test_opt(sb, BARRIER) ? REQ_FUA : 0), sbh);
    wait_on_buffer(sbh);
    if (buffer_write_io_error(sbh)) {
        ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
        clear_buffer_write_io_error(sbh);
        set_buffer_uptodate(sbh);
        return -EIO;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sync and freeze.

int ext4_sync_fs(super_block* sb, int wait)
{
    u32 target;
    ext4_incore_super* sbi = EXT4_SB(sb);
    jbd2_journal* journal = sbi->s_journal;
    int ret = 0;

    flush_workqueue(sbi->dio_unwritten_wq);
    if (journal && jbd2_journal_start_commit(journal, &target) && wait)
        ret = jbd2_log_wait_commit(journal, target);
    // A superblock a commit handed back dirty (or one changed without a
    // journal) is written here, and whatever wrote it since the last
    // flush (the flusher too) is flushed: the block device's own write-out
    // after this call is flushed by nobody, and a superblock torn by a
    // later cut would keep the volume, and its journal, from mounting.
    if (wait) {
        int err = buffer_dirty(sbi->s_sbh) ? sync_dirty_buffer(sbi->s_sbh) : 0;
        if (test_opt(sb, BARRIER)) {
            int flushed = blkdev_flush_or_lose(sb->s_bdev, nullptr);
            err = err ? err : flushed;
        }
        ret = ret ? ret : err;
    }
    // A commit that failed with nobody waiting aborted the journal without
    // the volume noticing: nothing written since is on the disk.
    if (wait && ext4_writes_lost(sb))
        return -EROFS;
    return ret;
}

// A frozen volume is clean on disk: its journal is empty and the
// needs-recovery bit clear, so that a snapshot of the device mounts as is.
int ext4_freeze(super_block* sb)
{
    int error = 0;
    jbd2_journal* journal;

    if (sb->s_flags & MS_RDONLY)
        return 0;

    journal = EXT4_SB(sb)->s_journal;

    jbd2_journal_lock_updates(journal);

    error = jbd2_journal_flush(journal);
    if (error < 0)
        goto out;

    EXT4_CLEAR_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER);
    error = ext4_commit_super(sb);
out:
    jbd2_journal_unlock_updates(journal);
    return error;
}

int ext4_unfreeze(super_block* sb)
{
    if (sb->s_flags & MS_RDONLY)
        return 0;

    EXT4_SET_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_RECOVER);
    ext4_commit_super(sb);
    return 0;
}

// ---------------------------------------------------------------------------
// The journal's side.

void ext4_init_journal_params(super_block* sb, jbd2_journal* journal)
{
    ext4_incore_super* sbi = EXT4_SB(sb);

    journal->j_commit_interval = sbi->s_commit_interval;
    journal->j_min_batch_time = sbi->s_min_batch_time;
    journal->j_max_batch_time = sbi->s_max_batch_time;

    write_lock_guard g(&journal->j_state_lock);
    if (test_opt(sb, BARRIER))
        journal->j_flags |= JBD2_BARRIER;
    else
        journal->j_flags &= ~JBD2_BARRIER;
    if (test_opt(sb, DATA_ERR_ABORT))
        journal->j_flags |= JBD2_ABORT_ON_SYNCDATA_ERR;
    else
        journal->j_flags &= ~JBD2_ABORT_ON_SYNCDATA_ERR;
}

void ext4_journal_commit_callback(jbd2_journal* journal, jbd2_transaction_s* txn)
{
    super_block* sb = (super_block*)journal->j_private;
    ext4_incore_super* sbi = EXT4_SB(sb);
    int error = is_journal_aborted(journal);

    spin_lock(&sbi->s_md_lock);
    while (!list_empty(&txn->t_private_list)) {
        ext4_journal_cb_entry* jce =
            list_entry(txn->t_private_list.next, ext4_journal_cb_entry, jce_list);
        list_del_init(&jce->jce_list);
        spin_unlock(&sbi->s_md_lock);
        jce->jce_func(sb, jce, error);
        spin_lock(&sbi->s_md_lock);
    }
    spin_unlock(&sbi->s_md_lock);
}
