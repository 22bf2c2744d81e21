// Block devices seen as files: their soft block size and size, capacity and
// media changes, syncing, invalidating and freezing a device's cache and
// the filesystem on it, and the file and page-cache operations of
// block-device special files.
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/fs.h>
#include <drelm/aio.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/swap.h>
#include <drelm/dcache.h>
#include <drelm/log2.h>
#include <drelm/printk.h>
#include <drelm/kernel.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <drelm/export.h>


// Serves a block device as a file whose bytes live in the page cache of the record's inode, and
// looks after that cache when the device changes. blkdev_open points the file's f_mapping at the
// shared cache, and later file operations find the device again through a_host. A new block size
// writes the cache out and empties it, while a new capacity or medium invalidates what can be
// dropped and may mark the partitions for a rescan. Freezes of the filesystem on the device are
// counted under bd_fsfreeze_mutex, so they nest.
static unsigned blksize_bits(unsigned size)
{
    return ilog2(size);
}

// ---------------------------------------------------------------------------
// Block sizes and sizes.

int set_blocksize(block_device* bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || !is_power_of_2(size))
        return -EINVAL;
    // A block smaller than the device can address is refused: with 4096-byte logical blocks, a
    // size of 512 passes the first test and fails here.
    if (size < bdev_logical_block_size(bdev))
        return -EINVAL;

    // Buffers of the old size must not meet buffers of the new one.
    if (bdev->bd_block_size != (unsigned)size) {
        // Dirty data is written while the old size still describes its buffers. Dropping the pages
        // afterwards makes the next access build buffers of the new size.
        sync_blockdev(bdev);
        bdev->bd_block_size = size;
        bdev->bd_inode->i_blkbits = blksize_bits(size);
        kill_bdev(bdev);
    }
    return 0;
}

// Returns the size that was set, or 0 if the device refuses it, so callers test for zero and not
// for a negative code. On refusal the superblock keeps its old values.
int sb_set_blocksize(super_block* sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = size;
    sb->s_blocksize_bits = blksize_bits(size);
    return sb->s_blocksize;
}

int sb_min_blocksize(super_block* sb, int size)
{
    int minsize = bdev_logical_block_size(sb->s_bdev);
    // A request for 1024 on a device with 4096-byte logical blocks is raised to 4096.
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

void bd_set_size(block_device* bdev, loff_t size)
{
    unsigned bsize = bdev_logical_block_size(bdev);

    // i_size_write needs its writers serialized, which i_mutex does here.
    mutex_lock(&bdev->bd_inode->i_mutex);
    i_size_write(bdev->bd_inode, size);
    mutex_unlock(&bdev->bd_inode->i_mutex);

    // The largest power of two up to a page that divides the size.
    while (bsize < PAGE_SIZE) {
        // For 10240 bytes and 512-byte logical blocks, bits 512 and 1024 are clear in the size and
        // 2048 is set, so the loop stops at 2048. A size of zero runs up to a full page.
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_block_size = bsize;
    bdev->bd_inode->i_blkbits = blksize_bits(bsize);
}

// ---------------------------------------------------------------------------
// Capacity and media changes.

void flush_disk(block_device* bdev, bool kill_dirty)
{
    // With kill_dirty set, inodes with unsaved changes are dropped as well; a media change asks
    // for that, a resize does not. Inodes still in use only cause the warning.
    if (__invalidate_device(bdev, kill_dirty)) {
        char name[BDEVNAME_SIZE] = "";
        if (bdev->bd_disk)
            disk_name(bdev->bd_disk, 0, name);
        printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
    }
    if (!bdev->bd_disk)
        return;
    // reread_partitions acts on this flag at a later open of the whole disk.
    if (disk_part_scan_enabled(bdev->bd_disk))
        bdev->bd_invalidated = 1;
}

void check_disk_size_change(gendisk* disk, block_device* bdev)
{
    loff_t disk_size = (loff_t)get_capacity(disk) << 9;
    loff_t bdev_size = i_size_read(bdev->bd_inode);
    // A disk that grew from 2048 to 4096 sectors gives 2097152 against 1048576, so the size is
    // corrected and the cache invalidated. Equal sizes leave the cache alone.
    if (disk_size != bdev_size) {
        char name[BDEVNAME_SIZE];
        disk_name(disk, 0, name);
        printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", name, (long long)bdev_size,
               (long long)disk_size);
        i_size_write(bdev->bd_inode, disk_size);
        flush_disk(bdev, false);
    }
}

int revalidate_disk(gendisk* disk)
{
    int ret = 0;
    if (disk->fops->revalidate_disk)
        ret = disk->fops->revalidate_disk(disk);

    block_device* bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    mutex_lock(&bdev->bd_mutex);
    check_disk_size_change(disk, bdev);
    // check_disk_size_change may have just raised this flag through flush_disk; clearing it means
    // a resize noticed here does not cause a rescan at the next open.
    bdev->bd_invalidated = 0;
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    return ret;
}

// Returns 1 if the medium changed. The events are cleared as they are read, so a second call does
// not report the same change; an eject request alone is cleared and gives 0. The device must have
// bd_disk set.
int check_disk_change(block_device* bdev)
{
    gendisk* disk = bdev->bd_disk;
    unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    if (!(events & DISK_EVENT_MEDIA_CHANGE))
        return 0;

    flush_disk(bdev, true);
    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    return 1;
}

// ---------------------------------------------------------------------------
// Syncing, invalidating and freezing.

int __sync_blockdev(block_device* bdev, int wait)
{
    if (!bdev)
        return 0;
    // Without wait the write-out is only started, and errors that come later are not in the
    // result.
    if (!wait)
        return filemap_flush(bdev->bd_inode->i_mapping);
    return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(block_device* bdev)
{
    return __sync_blockdev(bdev, 1);
}

// What the cache held is lost for every user of the device when it
// refuses: the device's descriptors, and the filesystem on it (its
// syncfs, and the fsyncs that hear of its metadata), hear it as of a
// failed write, and so do those of `also` (the file an fsync flushed for).
// A flush that came after the refused one finds nothing left to fail.
// A loop device records the loss itself when its backing file failed its
// write-out: that is not recorded twice.
int blkdev_flush_or_lose(block_device* bdev, address_space* also)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    // The sample is taken before the flush, so an error recorded while it runs shows up in the
    // later check and is not recorded again.
    errseq_t since = filemap_sample_wb_err(mapping);
    int error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
    // A device without a volatile write cache has nothing to flush.
    if (!error || error == -EOPNOTSUPP)
        return 0;
    if (!filemap_check_wb_err(mapping, since))
        mapping_set_error(mapping, error);
    if (also && also != mapping)
        mapping_set_error(also, error);
    return error;
}

// A mounted filesystem is synced as a whole, since it may hold dirty data that has not reached the
// device's cache. Without one, only that cache is written.
int fsync_bdev(block_device* bdev)
{
    super_block* sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

// Dirty pages are thrown away unwritten, so a caller that needs the data calls sync_blockdev
// first, as set_blocksize does.
void kill_bdev(block_device* bdev)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    if (mapping->a_nrpages == 0)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(block_device* bdev)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    if (mapping->a_nrpages == 0)
        return;
    invalidate_bh_lrus();
    // Pages waiting in per-CPU batches carry an extra reference, which would make the invalidation
    // skip them. Unlike kill_bdev, this leaves dirty pages in place.
    lru_add_drain_all();
    invalidate_mapping_pages(mapping, 0, ~(pgoff_t)0);
}

int __invalidate_device(block_device* bdev, bool kill_dirty)
{
    int res = 0;
    super_block* sb = get_super(bdev);
    if (sb) {
        // Dentries first: they pin the inodes that are to go.
        shrink_dcache_sb(sb);
        res = invalidate_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    // This runs even without a filesystem, because the device's own cache may hold pages read
    // through its special file. The result reports only busy inodes.
    invalidate_bdev(bdev);
    return res;
}

// Only the first freeze acts on the filesystem; two freezes need two thaws. Returns the
// superblock, null if none is mounted, or an ERR_PTR code. The superblock comes back without a
// reference for the caller.
super_block* freeze_bdev(block_device* bdev)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        // Frozen already: report the filesystem without holding it.
        super_block* sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        return sb;
    }

    super_block* sb = get_active_super(bdev);
    if (sb) {
        int error = freeze_super(sb);
        deactivate_super(sb);
        if (error) {
            // Undoing the count lets the next caller try again instead of taking the filesystem
            // for frozen.
            bdev->bd_fsfreeze_count--;
            return static_cast<super_block*>(ERR_PTR(error));
        }
    }
    sync_blockdev(bdev);
    return sb;
}

int thaw_bdev(block_device* bdev, super_block* sb)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        return -EINVAL;
    // A null superblock means the device was frozen with no filesystem on it, so only the count
    // changes. If thaw_super fails, the count is restored and the thaw can be tried again.
    if (--bdev->bd_fsfreeze_count > 0 || !sb)
        return 0;
    int error = thaw_super(sb);
    if (error)
        bdev->bd_fsfreeze_count++;
    return error;
}

int ioctl_by_bdev(block_device* bdev, unsigned cmd, unsigned long arg)
{
    // blkdev_ioctl treats arg as a user-space address. Raising the address limit lets it be a
    // kernel pointer, and the old limit must be back before the return.
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    int res = blkdev_ioctl(bdev, 0, cmd, arg);
    set_fs(old_fs);
    return res;
}

// ---------------------------------------------------------------------------
// Page-cache operations: every block of the device is its own disk block.

static int blkdev_get_block(inode* i, sector_t iblock, buffer_head* bh, int)
{
    bh->b_bdev = I_BDEV(i);
    // Block numbers count in units of the inode's block size: with 4096-byte blocks, block 3
    // starts at byte 12288. Nothing is ever allocated, so the create argument is unused.
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_writepage(page* pg, writeback_control* wbc)
{
    return block_write_full_page(pg, blkdev_get_block, wbc);
}

static int blkdev_readpage(file*, page* pg)
{
    return block_read_full_page(pg, blkdev_get_block);
}

static int blkdev_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                              void**)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

static int blkdev_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                            void* fsdata)
{
    int ret = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
    // The page arrived from write_begin locked and with a reference; both are given back once the
    // copied bytes are committed.
    unlock_page(pg);
    page_cache_release(pg);
    return ret;
}

static int blkdev_releasepage(page* pg, gfp_t wait)
{
    // A mounted filesystem may attach its own state to the buffers of its metadata, so it gets to
    // decide first whether they can be freed.
    super_block* super = I_BDEV(pg->mapping->a_host)->bd_super;
    if (super && super->s_op->bdev_try_to_free_page)
        return super->s_op->bdev_try_to_free_page(super, pg, wait);
    return try_to_free_buffers(pg);
}

static ssize_t blkdev_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    inode* i = iocb->ki_filp->f_mapping->a_host;
    return __blockdev_direct_IO(rw, iocb, i, I_BDEV(i), iov, offset, nr_segs, blkdev_get_block, nullptr,
                                nullptr, 0);
}

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .set_page_dirty = nullptr,
    .readpages = nullptr,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .bmap = nullptr,
    .invalidatepage = nullptr,
    .releasepage = blkdev_releasepage,
    .freepage = nullptr,
    .direct_IO = blkdev_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = nullptr,
    .error_remove_page = nullptr,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

// ---------------------------------------------------------------------------
// File operations.

static loff_t block_llseek(file* f, loff_t offset, int whence)
{
    inode* bd_inode = f->f_mapping->a_host;
    loff_t retval = -EINVAL;

    mutex_guard g(&bd_inode->i_mutex);
    loff_t size = i_size_read(bd_inode);
    switch (whence) {
    case SEEK_END:
        offset += size;
        break;
    case SEEK_CUR:
        offset += f->f_pos;
        break;
    case SEEK_SET:
        break;
    default:
        return retval;
    }
    // The end itself is a valid position but nothing beyond it is: on a 1048576-byte device,
    // SEEK_END with 0 gives 1048576 and with 1 gives -EINVAL. A refused seek leaves f_pos
    // unchanged.
    if (offset >= 0 && offset <= size) {
        if (offset != f->f_pos)
            f->f_pos = offset;
        retval = offset;
    }
    return retval;
}

static ssize_t blkdev_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    inode* bd_inode = iocb->ki_filp->f_mapping->a_host;
    loff_t size = i_size_read(bd_inode);
    if (pos >= size)
        return 0;

    // A read stops at the end of the device.
    size -= pos;
    // With 1000 bytes left, a request for 4096 is cut to 1000. iov_shorten changes the caller's
    // array in place, hence the cast.
    if (size < 0x7fffffff)
        nr_segs = iov_shorten(const_cast<iovec*>(iov), nr_segs, size);
    return generic_file_aio_read(iocb, iov, nr_segs, pos);
}

ssize_t blkdev_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    file* f = iocb->ki_filp;
    blk_plug plug;

    BUG_ON(iocb->ki_pos != pos);
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    if (ret > 0 || ret == -EIOCBQUEUED) {
        // The write has moved ki_pos on, so the sync is given the saved starting position. A
        // failed sync replaces the byte count, but a queued request keeps -EIOCBQUEUED.
        ssize_t err = generic_write_sync(f, pos, ret);
        if (err < 0 && ret > 0)
            ret = err;
    }
    blk_finish_plug(&plug);
    return ret;
}

int blkdev_fsync(file* f, loff_t start, loff_t end, int)
{
    // The pages must reach the device before its write cache is flushed, or the flush would not
    // cover them.
    int error = file_write_and_wait_range(f, start, end);
    if (error)
        return error;
    return file_fsync_result(f, blkdev_flush_or_lose(I_BDEV(f->f_mapping->a_host), nullptr), false);
}

static long block_ioctl(file* f, unsigned cmd, unsigned long arg)
{
    block_device* bdev = I_BDEV(f->f_mapping->a_host);
    fmode_t mode = f->f_mode;
    // O_NDELAY can be changed with fcntl after the open, so the bit is worked out again for each
    // call, on a local copy of the mode.
    if (f->f_flags & O_NDELAY)
        mode |= FMODE_NDELAY;
    else
        mode &= ~FMODE_NDELAY;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

static int blkdev_open(inode* i, file* f)
{
    // Block devices are always opened for large files.
    f->f_flags |= O_LARGEFILE;
    if (f->f_flags & O_NDELAY)
        f->f_mode |= FMODE_NDELAY;
    if (f->f_flags & O_EXCL)
        f->f_mode |= FMODE_EXCL;
    // Access mode 3 is the Linux value for a descriptor meant for ioctls, neither plain read nor
    // write.
    if ((f->f_flags & O_ACCMODE) == 3)
        f->f_mode |= FMODE_WRITE_IOCTL;

    block_device* bdev = bd_acquire(i);
    if (!bdev)
        return -ENOMEM;
    f->f_mapping = bdev->bd_inode->i_mapping;
    // The open file is its own holder, so two O_EXCL opens of one device conflict even within one
    // process. On failure the reference from bd_acquire has already been dropped.
    return blkdev_get(bdev, f->f_mode, f);
}

static int blkdev_close(inode*, file* f)
{
    // f_mode still carries the FMODE_EXCL set at open, which is how the claim is released.
    return blkdev_put(I_BDEV(f->f_mapping->a_host), f->f_mode);
}

// do_sync_read and do_sync_write wrap the aio methods, so plain and asynchronous calls end in the
// same two functions.
const file_operations def_blk_fops = {
    .owner = nullptr,
    .llseek = block_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = blkdev_aio_read,
    .aio_write = blkdev_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = block_ioctl,
    .compat_ioctl = nullptr,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .flush = nullptr,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .setlease = nullptr,
    .show_fdinfo = nullptr,
};

EXPORT_SYMBOL(blkdev_aio_write);
EXPORT_SYMBOL(blkdev_fsync);
