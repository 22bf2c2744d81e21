// The generic ioctls of block-device nodes: sizes and block sizes,
// read-only state, read-ahead, buffer flushing, partition re-reading and
// queue limits.  Commands not known here go to the driver.
#include <drelm/blkdev.h>
#include <drelm/fs.h>
#include <drelm/capability.h>
#include <drelm/string.h>
#include <drelm/mm.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>

extern "C" {
// Reading partition tables; until the partition scanner exists a re-read
// is refused as not supported.
int rescan_partitions(gendisk* disk, block_device* bdev) __attribute__((weak));
}

namespace {

// The user record of the geometry request.
struct hd_geometry_user {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
static_assert(sizeof(hd_geometry_user) == 8);

template <typename T>
int put_value(unsigned long arg, T val)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &val, sizeof(val)) ? -EFAULT : 0;
}

// Answers of a driver that does not know the command.
bool is_unrecognized_ioctl(int ret)
{
    return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD;
}

int blkdev_reread_part(block_device* bdev)
{
    gendisk* disk = bdev->bd_disk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!rescan_partitions)
        return -ENOTTY;
    // Never wait behind an open of the disk.
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    int res = rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

int blkdev_bszset(block_device* bdev, fmode_t mode, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg)
        return -EINVAL;
    int n;
    if (get_user(n, reinterpret_cast<int*>(arg)))
        return -EFAULT;

    // The block size changes only under an exclusive open, so that no
    // filesystem has its buffers pulled from under it.
    if (!(mode & FMODE_EXCL)) {
        bdgrab(bdev);
        if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
            return -EBUSY;
    }
    int ret = set_blocksize(bdev, n);
    if (!(mode & FMODE_EXCL))
        blkdev_put(bdev, mode | FMODE_EXCL);
    return ret;
}

int bdev_alignment_offset(block_device* bdev)
{
    request_queue* q = bdev_get_queue(bdev);
    if (q->limits.misaligned)
        return -1;
    if (bdev != bdev->bd_contains)
        return bdev->bd_part->alignment_offset;
    return q->limits.alignment_offset;
}

int blkdev_getgeo(block_device* bdev, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    if (!arg)
        return -EINVAL;
    if (!disk->fops->getgeo)
        return -ENOTTY;

    hd_geometry_user geo = {};
    geo.start = (unsigned long)bdev->bd_part->start_sect;
    int ret = disk->fops->getgeo(bdev, reinterpret_cast<hd_geometry*>(&geo));
    if (ret)
        return ret;
    return put_value(arg, geo);
}

}  // namespace

int __blkdev_driver_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

int blkdev_ioctl(block_device* bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
    request_queue* q = bdev_get_queue(bdev);
    backing_dev_info* bdi;
    loff_t size;
    int ret, n;

    switch (cmd) {
    case HDIO_GETGEO:
        return blkdev_getgeo(bdev, arg);
    case BLKROSET:
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!is_unrecognized_ioctl(ret))
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (get_user(n, reinterpret_cast<int*>(arg)))
            return -EFAULT;
        set_device_ro(bdev, n);
        return 0;
    case BLKROGET:
        return put_value<int>(arg, bdev_read_only(bdev) != 0);
    case BLKRRPART:
        return blkdev_reread_part(bdev);
    case BLKGETSIZE:
        size = i_size_read(bdev->bd_inode);
        if ((size >> 9) > ~0UL)
            return -EFBIG;
        return put_value<unsigned long>(arg, size >> 9);
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!is_unrecognized_ioctl(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        bdi->readahead_pages = (unsigned)(arg * 512) / PAGE_SIZE;
        return 0;
    case BLKRAGET:
    case BLKFRAGET:
        if (!arg)
            return -EINVAL;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        return put_value<long>(arg, (bdi->readahead_pages * PAGE_SIZE) / 512);
    case BLKSECTGET:
        return put_value<unsigned short>(arg, queue_max_sectors(q));
    case BLKSSZGET:
        return put_value<int>(arg, bdev_logical_block_size(bdev));
    case BLKTRACESETUP:
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
        return -ENOTTY;
    case BLKIOMIN:
        return put_value<unsigned>(arg, q->limits.io_min);
    case BLKIOOPT:
        return put_value<unsigned>(arg, q->limits.io_opt);
    case BLKALIGNOFF:
        return put_value<int>(arg, bdev_alignment_offset(bdev));
    case BLKPBSZGET:
        return put_value<unsigned>(arg, q->limits.physical_block_size);
    case BLKDISCARDZEROES:
        return put_value<unsigned>(arg, blk_queue_discard(q) && q->limits.discard_zeroes_data);
    case BLKROTATIONAL:
        return put_value<unsigned short>(arg, !blk_queue_flag(q, QUEUE_FLAG_NONROT));
    case BLKBSZGET:
        return put_value<int>(arg, block_size(bdev));
    case BLKBSZSET:
        return blkdev_bszset(bdev, mode, arg);
    case BLKGETSIZE64:
        return put_value<u64>(arg, i_size_read(bdev->bd_inode));
    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}
