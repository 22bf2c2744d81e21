// The generic ioctls of block device nodes: sizes, read-only state,
// read-ahead, flushing, re-reading and editing partitions, discard and
// zero-out, queue limits and geometry.  Others go to the driver.
#include <drelm/blkdev.h>
#include <drelm/blkpg.h>
#include <drelm/genhd.h>
#include <drelm/fs.h>
#include <drelm/capability.h>
#include <drelm/string.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include "blk.h"

namespace {

// Generic commands on a block device node are decoded here, in blkdev_ioctl, and whatever it does
// not know is passed to the disk driver through __blkdev_driver_ioctl. Two commands, BLKFLSBUF and
// BLKROSET, ask the driver first and use the generic code when the driver does not recognise them.
// Simple queries read the queue limits, the backing device or the inode size and leave through
// put_value. Partition edits copy a request from user space, check it, and then change the disk's
// table while holding the whole disk's bd_mutex.
template <typename T>
int put_value(unsigned long arg, T value)
{
    // The number of bytes written follows from T, so callers name the type explicitly: it must
    // match what user space reserved for that command. A non-zero count of uncopied bytes becomes
    // -EFAULT.
    return copy_to_user(reinterpret_cast<void*>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

// Whether two sector ranges share a sector.
bool overlaps(sector_t start, sector_t length, hd_struct* part)
{
    // Both ranges are half-open, so neighbours may touch: sectors 0 to 99 (start 0, length 100) do
    // not overlap a partition starting at 100, because 0 + 100 <= 100. An empty partition strictly
    // inside the range does count as overlapping.
    return !(start + length <= part->start_sect || start >= part->start_sect + part_nr_sects_read(part));
}

// Another partition of the disk than the one numbered skip overlaps.
bool any_overlap(gendisk* disk, sector_t start, sector_t length, int skip)
{
    bool found = false;
    disk_part_iter piter;
    // Empty partitions are visited too, since they still hold a number and a start sector in the
    // table.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (hd_struct* part = disk_part_iter_next(&piter)) {
        if (part->partno != skip && overlaps(start, length, part)) {
            found = true;
            break;
        }
    }
    // Reached after the break as well as after a full walk, so the iterator can drop what it still
    // holds on the current partition.
    disk_part_iter_exit(&piter);
    return found;
}

int blkpg_ioctl(block_device* bdev, blkpg_ioctl_arg* arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    blkpg_ioctl_arg a;
    blkpg_partition p;
    if (copy_from_user(&a, arg, sizeof(a)) || copy_from_user(&p, a.data, sizeof(p)))
        return -EFAULT;
    gendisk* disk = bdev->bd_disk;
    // Partitions are edited through the node of the whole disk; a partition's own node has a
    // different bd_contains.
    if (bdev != bdev->bd_contains)
        return -EINVAL;
    int partno = p.pno;
    if (partno <= 0)
        return -EINVAL;
    // Byte ranges that are negative or empty describe no partition.
    if ((a.op == BLKPG_ADD_PARTITION || a.op == BLKPG_RESIZE_PARTITION) &&
        (p.start < 0 || p.length <= 0 || p.start + p.length < 0))
        return -EINVAL;
    // Requests come in bytes and the table counts 512-byte sectors: a start of 1048576 becomes
    // sector 2048.
    sector_t start = p.start >> 9;
    sector_t length = p.length >> 9;

    switch (a.op) {
    case BLKPG_ADD_PARTITION: {
        // The overlap test and the insertion share one hold of the mutex, or two callers could
        // both pass the test and add colliding partitions. Skipping number 0 excludes nobody here,
        // as partition numbers start at 1.
        mutex_lock(&bdev->bd_mutex);
        if (any_overlap(disk, start, length, 0)) {
            mutex_unlock(&bdev->bd_mutex);
            return -EBUSY;
        }
        hd_struct* part = add_partition(disk, partno, start, length, nullptr);
        mutex_unlock(&bdev->bd_mutex);
        return IS_ERR(part) ? PTR_ERR(part) : 0;
    }
    case BLKPG_DEL_PARTITION: {
        hd_struct* part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        // The partition record is needed just for its device number, so its reference is dropped
        // right after the lookup; bdevp carries its own reference until bdput.
        block_device* bdevp = bdget(part_devt(part));
        put_device(part_to_dev(part));
        if (!bdevp)
            return -ENOMEM;
        mutex_lock(&bdevp->bd_mutex);
        // Checked under the partition's own mutex, which stays held until the deletion is done, so
        // that no new opener slips in between.
        if (bdevp->bd_openers) {
            mutex_unlock(&bdevp->bd_mutex);
            bdput(bdevp);
            return -EBUSY;
        }
        // Dirty data is written out before the cached pages are dropped; the other order would
        // lose it.
        fsync_bdev(bdevp);
        invalidate_bdev(bdevp);
        // Lock order is partition first, then whole disk, here and in the resize case. Both
        // mutexes are of one lock class, and the nesting level tells the lock checker that this is
        // intended.
        mutex_lock_nested(&bdev->bd_mutex, 1);
        delete_partition(disk, partno);
        mutex_unlock(&bdev->bd_mutex);
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        return 0;
    }
    case BLKPG_RESIZE_PARTITION: {
        // This reference is kept to the end of the case, because the record itself is read and
        // written below.
        hd_struct* part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        block_device* bdevp = bdget(part_devt(part));
        if (!bdevp) {
            put_device(part_to_dev(part));
            return -ENOMEM;
        }
        int ret = 0;
        mutex_lock(&bdevp->bd_mutex);
        mutex_lock_nested(&bdev->bd_mutex, 1);
        // A resize may move the end but not the start. The partition's own number is skipped in
        // the overlap test, as it would otherwise collide with itself.
        if (start != part->start_sect)
            ret = -EINVAL;
        else if (any_overlap(disk, start, length, partno))
            ret = -EBUSY;
        if (!ret) {
            // The record and the inode must change together: the first holds sectors, the second
            // bytes, and size queries on the partition's node read the inode.
            part_nr_sects_write(part, length);
            i_size_write(bdevp->bd_inode, p.length);
        }
        mutex_unlock(&bdev->bd_mutex);
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        put_device(part_to_dev(part));
        return ret;
    }
    default:
        return -EINVAL;
    }
}

int blkdev_reread_part(block_device* bdev)
{
    gendisk* disk = bdev->bd_disk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    // Never wait behind an open that holds the disk.
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    // Runs with bd_mutex held, as the rescan drops and re-adds the disk's partitions.
    int res = rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

// Checks a byte range against the device; in sectors on success.
int discard_range(block_device* bdev, unsigned long arg, sector_t* start, sector_t* len)
{
    u64 range[2];
    if (copy_from_user(range, reinterpret_cast<void*>(arg), sizeof(range)))
        return -EFAULT;
    // Start and length must both be multiples of 512; a length of 1000 is refused because 1000 &
    // 511 is 488.
    if ((range[0] & 511) || (range[1] & 511))
        return -EINVAL;
    *start = range[0] >> 9;
    *len = range[1] >> 9;
    sector_t dev_sectors = i_size_read(bdev->bd_inode) >> 9;
    if (*start + *len > dev_sectors || *start + *len < *start)
        return -EINVAL;
    return 0;
}

int blkdev_bszset(block_device* bdev, fmode_t mode, int* argp)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!argp)
        return -EINVAL;
    int n;
    if (get_user(n, argp))
        return -EFAULT;
    // The size changes under an exclusive claim so that no filesystem
    // uses the device meanwhile.
    if (!(mode & FMODE_EXCL)) {
        // The extra reference is for blkdev_get, which consumes one when it fails, so the caller's
        // own reference survives the -EBUSY return. The address of the local variable serves as a
        // holder unique to this call.
        bdgrab(bdev);
        if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
            return -EBUSY;
    }
    int ret = set_blocksize(bdev, n);
    // Releases just the claim taken above; a caller who opened the node exclusively keeps its own.
    if (!(mode & FMODE_EXCL))
        blkdev_put(bdev, mode | FMODE_EXCL);
    return ret;
}

// Drivers report an unknown command with different codes, and all three let the generic code take
// over. A driver that returns -EINVAL for a bad argument is therefore treated the same way.
bool is_unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

}  // namespace

int __blkdev_driver_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

int blkdev_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    request_queue* q = bdev_get_queue(bdev);
    int ret;

    switch (cmd) {
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        // Success or a real error from the driver is final; the generic flush runs just for
        // drivers without their own.
        if (!is_unrecognized_ioctl(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;

    case BLKROSET: {
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!is_unrecognized_ioctl(ret))
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int n;
        if (get_user(n, reinterpret_cast<int*>(arg)))
            return -EFAULT;
        set_device_ro(bdev, n);
        return 0;
    }

    case BLKDISCARD:
    case BLKSECDISCARD:
    case BLKZEROOUT: {
        if (!(mode & FMODE_WRITE))
            return -EBADF;
        sector_t start, len;
        ret = discard_range(bdev, arg, &start, &len);
        if (ret)
            return ret;
        if (cmd == BLKZEROOUT)
            return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL);
        return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, cmd == BLKSECDISCARD ? BLKDEV_DISCARD_SECURE : 0);
    }

    case HDIO_GETGEO: {
        if (!arg)
            return -EINVAL;
        if (!disk->fops->getgeo)
            return -ENOTTY;
        // The driver may override the start it is given.
        hd_geometry geo;
        // The whole structure is copied to user space, so padding and fields the driver leaves
        // alone must not carry old stack contents.
        memset(&geo, 0, sizeof(geo));
        geo.start = (unsigned long)bdev->bd_part->start_sect;
        ret = disk->fops->getgeo(bdev, &geo);
        if (ret)
            return ret;
        return copy_to_user(reinterpret_cast<void*>(arg), &geo, sizeof(geo)) ? -EFAULT : 0;
    }

    case BLKRAGET:
    case BLKFRAGET: {
        if (!arg)
            return -EINVAL;
        backing_dev_info* bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        // Converts pages to 512-byte sectors: with 4096-byte pages, 32 pages read back as 256.
        // BLKRASET does the reverse and rounds down to whole pages.
        return put_value<long>(arg, (bdi->readahead_pages * PAGE_SIZE) / 512);
    }
    case BLKROGET:
        return put_value<int>(arg, bdev_read_only(bdev) != 0);
    case BLKBSZGET:
        return put_value<int>(arg, block_size(bdev));
    case BLKSSZGET:
        return put_value<int>(arg, queue_logical_block_size(q));
    case BLKPBSZGET:
        return put_value<unsigned int>(arg, q->limits.physical_block_size);
    case BLKIOMIN:
        return put_value<unsigned int>(arg, q->limits.io_min);
    case BLKIOOPT:
        return put_value<unsigned int>(arg, q->limits.io_opt);
    case BLKALIGNOFF: {
        int off;
        // A misaligned queue reports -1 whatever the node; otherwise a partition answers with the
        // offset computed when it was added, and the whole disk with the queue's.
        if (q->limits.misaligned)
            off = -1;
        else if (bdev != bdev->bd_contains)
            off = (int)bdev->bd_part->alignment_offset;
        else
            off = (int)q->limits.alignment_offset;
        return put_value<int>(arg, off);
    }
    case BLKDISCARDZEROES:
        return put_value<unsigned int>(arg, blk_queue_discard(q) ? q->limits.discard_zeroes_data : 0);
    case BLKSECTGET:
        return put_value<unsigned short>(arg, queue_max_sectors(q));
    case BLKROTATIONAL:
        return put_value<unsigned short>(arg, !blk_queue_flag(q, QUEUE_FLAG_NONROT));

    case BLKRASET:
    case BLKFRASET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        backing_dev_info* bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        bdi->readahead_pages = (u32)(arg * 512) / PAGE_SIZE;
        return 0;
    }

    case BLKBSZSET:
        return blkdev_bszset(bdev, mode, reinterpret_cast<int*>(arg));
    case BLKPG:
        return blkpg_ioctl(bdev, reinterpret_cast<blkpg_ioctl_arg*>(arg));
    case BLKRRPART:
        return blkdev_reread_part(bdev);

    case BLKGETSIZE: {
        loff_t size = i_size_read(bdev->bd_inode);
        // Where unsigned long has 32 bits, a disk of 2^32 sectors or more does not fit and fails
        // with -EFBIG instead of reporting a truncated size. BLKGETSIZE64 returns bytes in 64 bits
        // and has no such limit.
        if ((u64)(size >> 9) > ~0ul)
            return -EFBIG;
        return put_value<unsigned long>(arg, size >> 9);
    }
    case BLKGETSIZE64:
        return put_value<u64>(arg, i_size_read(bdev->bd_inode));

    case BLKTRACESETUP:
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
        // Answered here so that trace commands do not reach the driver.
        return -ENOTTY;

    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}
