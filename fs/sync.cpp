// The calls that push dirty data to storage: sync, syncfs, fsync,
// fdatasync and sync_file_range, and the operations the file layer uses
// for the same purpose.
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/pagemap.h>
#include <drelm/fs.h>
#include <drelm/blkdev.h>
#include <drelm/file.h>
#include <drelm/slab.h>
#include <drelm/workqueue.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/syscalls.h>
#include <drelm/mutex.h>

static int sync_blockdev_of(super_block* sb, int wait)
{
    return __sync_blockdev(sb->s_bdev, wait);
}

// The flush after everything was written back covers every file: a
// refusal is recorded for each one's next fsync too, even where nothing
// is left for it to write and flush.
static void note_refusal(super_block* sb, int err)
{
    if (sb && err)
        errseq_set(&sb->s_flush_err, err);
}

// Two phases: start everything, then write and wait for everything, and
// ask the disk to keep it: whatever a filesystem's sync_fs flushed, the
// device's own blocks are written after it.
static int __sync_filesystem(super_block* sb, int wait)
{
    if (wait)
        sync_inodes_sb(sb);
    else
        writeback_inodes_sb(sb, WB_REASON_SYNC);
    int err = sb->s_op->sync_fs ? sb->s_op->sync_fs(sb, wait) : 0;
    int e = sync_blockdev_of(sb, wait);
    int flushed = wait && sb->s_bdev ? blkdev_flush_or_lose(sb->s_bdev, nullptr) : 0;
    note_refusal(sb, flushed);
    // What the filesystem could not put on the disk is the waiting pass's
    // to report (syncfs); the device's blocks still went out.
    return e ? e : wait && err < 0 ? err : flushed;
}

extern "C" int sync_filesystem(super_block* sb)
{
    if (!rwsem_is_locked(&sb->s_umount))
        warn_slowpath_null("/usr/src/kernel/fs/sync", __LINE__);
    if (sb->s_flags & MS_RDONLY) {
        // Whatever an error left unwritten never reaches the disk.
        smp_rmb();
        return __atomic_load_n(&sb->s_rdonly_error, __ATOMIC_RELAXED);
    }
    int ret = __sync_filesystem(sb, 0);
    if (ret < 0)
        return ret;
    return __sync_filesystem(sb, 1);
}

static void sync_inodes_one_sb(super_block* sb, void*)
{
    if (!(sb->s_flags & MS_RDONLY))
        sync_inodes_sb(sb);
}

static void sync_fs_one_sb(super_block* sb, void* arg)
{
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *static_cast<int*>(arg));
}

static void fdatawrite_one_bdev(block_device* bdev, void*)
{
    filemap_fdatawrite(bdev->bd_inode->i_mapping);
}

static void fdatawait_one_bdev(block_device* bdev, void*)
{
    filemap_fdatawait(bdev->bd_inode->i_mapping);
}

// Every open device is flushed, those whose filesystem keeps nothing in
// their cache too, partitions one by one: each hears its own refusal (a
// partition's flush empties the whole disk's cache).  The device's mutex
// keeps its last close from taking the disk meanwhile.
static void flush_one_bdev(block_device* bdev, void* arg)
{
    mutex_guard g(&bdev->bd_mutex);
    if (!bdev->bd_openers)
        return;
    int err = blkdev_flush_or_lose(bdev, nullptr);
    // The filesystem may be unmounting meanwhile: its superblock is freed
    // only after a grace period.
    rcu_read_lock();
    note_refusal(rcu_dereference(bdev->bd_super), err);
    rcu_read_unlock();
    int* first = static_cast<int*>(arg);
    if (err && !*first)
        *first = err;
}

extern "C" {

// A failed write reaches the descriptors of what failed, not sync's
// status; a disk that refused to keep what sync(2) wrote is its status
// (and recorded for every user of the disk, as of a failed write).
long sys_sync(void)
{
    int nowait = 0, wait = 1, refused = 0;

    wakeup_flusher_threads(0, WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    iterate_bdevs(fdatawrite_one_bdev, nullptr);
    iterate_bdevs(fdatawait_one_bdev, nullptr);
    iterate_all_bdevs(flush_one_bdev, &refused);
    if (unlikely(laptop_mode))
        laptop_sync_completion();
    return refused;
}

}  // extern "C"

static void do_sync_work(work_struct* work)
{
    int nowait = 0;
    // Twice: the first pass may leave buffers the second one writes.
    for (int pass = 0; pass < 2; pass++) {
        iterate_supers(sync_inodes_one_sb, &nowait);
        iterate_supers(sync_fs_one_sb, &nowait);
        iterate_bdevs(fdatawrite_one_bdev, nullptr);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

extern "C" {

void emergency_sync(void)
{
    work_struct* work = static_cast<work_struct*>(kmalloc(sizeof(*work), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_sync_work);
        schedule_work(work);
    }
}

long sys_syncfs(int fd)
{
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    super_block* sb = f->f_path.dentry->d_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    // Whatever the filesystem failed to write since this descriptor last
    // asked, whoever wrote it; only this descriptor's syncfs hears it here.
    int err = file_check_and_advance_sb_err(f);
    fput(f);
    return ret ? ret : err;
}

int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync)
{
    if (!f->f_op || !f->f_op->fsync)
        return -EINVAL;
    return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, MAX_LFS_FILESIZE, datasync); }

}  // extern "C"

static int do_fsync(unsigned int fd, int datasync)
{
    file* f = fget(fd);
    int ret = -EBADF;
    if (f) {
        ret = vfs_fsync(f, datasync);
        fput(f);
    }
    return ret;
}

extern "C" {

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }

long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

int generic_write_sync(file* f, loff_t pos, loff_t count)
{
    if (!(f->f_flags & O_DSYNC) && !IS_SYNC(f->f_mapping->a_host))
        return 0;
    return vfs_fsync_range(f, pos, pos + count - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
}

// Flags of sync_file_range.
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 4;

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    int ret;
    file* f;
    address_space* mapping;
    loff_t endbyte;
    umode_t i_mode;

    ret = -EINVAL;
    if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
        goto out;

    endbyte = offset + nbytes;
    if ((s64)offset < 0)
        goto out;
    if ((s64)endbyte < 0)
        goto out;
    if (endbyte < offset)
        goto out;

    // Beyond the index space of 32-bit page indexes there is nothing.
    if (offset >= (loff_t)(0x100000000ULL << PAGE_SHIFT)) {
        ret = 0;
        goto out;
    }
    if (endbyte >= (loff_t)(0x100000000ULL << PAGE_SHIFT))
        nbytes = 0;

    if (nbytes == 0)
        endbyte = MAX_LFS_FILESIZE;
    else
        endbyte--;

    ret = -EBADF;
    f = fget(fd);
    if (!f)
        goto out;

    i_mode = file_inode(f)->i_mode;
    ret = -ESPIPE;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
        goto out_put;

    mapping = f->f_mapping;
    if (!mapping) {
        ret = -EINVAL;
        goto out_put;
    }

    ret = 0;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(f, offset, endbyte);
        if (ret < 0)
            goto out_put;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        ret = filemap_fdatawrite_range(mapping, offset, endbyte);
        if (ret < 0)
            goto out_put;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(f, offset, endbyte);
out_put:
    fput(f);
out:
    return ret;
}

long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes)
{
    return sys_sync_file_range(fd, offset, nbytes, flags);
}

}  // extern "C"
