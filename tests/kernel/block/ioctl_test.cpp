// The generic block ioctls on the RAM test disk and one of its partitions,
// called as the block-device file layer does, with kernel buffers in place
// of user memory.
#include "part_disk.h"
#include "../fs/fs_test_util.h"
#include <drelm/blkdev.h>
#include <drelm/blkpg.h>

using namespace ktblk;

namespace {

long ioctl_val(block_device* bdev, unsigned int cmd, unsigned long arg, fmode_t mode = FMODE_READ | FMODE_WRITE)
{
    kernel_ds_guard ds;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

template <typename T>
long ioctl_ptr(block_device* bdev, unsigned int cmd, T* arg, fmode_t mode = FMODE_READ | FMODE_WRITE)
{
    return ioctl_val(bdev, cmd, reinterpret_cast<unsigned long>(arg), mode);
}

long blkpg(block_device* bdev, int op, int pno, long long start, long long length)
{
    blkpg_partition p = {};
    p.start = start;
    p.length = length;
    p.pno = pno;
    blkpg_ioctl_arg a = {op, 0, sizeof(p), &p};
    return ioctl_ptr(bdev, BLKPG, &a);
}

// A block device of one partition of the disk.
struct [[nodiscard]] part_bdev {
    block_device bdev;
    inode bd_inode;
    hd_struct* part;
    part_bdev(part_disk& d, int partno)
    {
        memset(this, 0, sizeof(*this));
        part = disk_get_part(d.rd.disk, partno);
        bdev.bd_disk = d.rd.disk;
        bdev.bd_contains = &d.rd.bdev;
        bdev.bd_part = part;
        bdev.bd_block_size = 512;
        bdev.bd_inode = &bd_inode;
        inode_init_once(&bd_inode);
        if (part)
            bd_inode.i_size = part_nr_sects_read(part) << 9;
        mutex_init(&bdev.bd_mutex);
    }
    ~part_bdev()
    {
        if (part)
            put_device(part_to_dev(part));
    }
};

int driver_ioctl(block_device*, fmode_t, unsigned int cmd, unsigned long)
{
    // The driver handles the read-only state itself and nothing else.
    return cmd == BLKROSET ? 0 : -ENOTTY;
}

int fake_getgeo(block_device*, hd_geometry* geo)
{
    geo->heads = 4;
    geo->sectors = 32;
    geo->cylinders = 256;
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_ioctl, sizes_and_queue_values)
{
    part_disk d(32768, nullptr);
    KASSERT_EQ(d.err, 0);
    block_device* bdev = &d.rd.bdev;

    u64 size64 = 0;
    unsigned long size = 0;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKGETSIZE64, &size64), 0);
    KEXPECT_EQ(size64, (u64)32768 * 512);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKGETSIZE, &size), 0);
    KEXPECT_EQ(size, 32768ul);
    // A 4 TiB device does not fit the 32-bit count.
    loff_t saved = d.rd.bd_inode.i_size;
    d.rd.bd_inode.i_size = 4ll << 40;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKGETSIZE, &size), -EFBIG);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKGETSIZE64, &size64), 0);
    KEXPECT_EQ(size64, 4ull << 40);
    d.rd.bd_inode.i_size = saved;

    struct {
        unsigned int cmd;
        long value;
    } const ints[] = {
        {BLKSSZGET, 512}, {BLKPBSZGET, 512}, {BLKIOMIN, 512}, {BLKIOOPT, 0},
        {BLKALIGNOFF, 0}, {BLKDISCARDZEROES, 0}, {BLKBSZGET, 512}, {BLKROGET, 0},
    };
    for (const auto& c : ints) {
        int v = -99;
        KEXPECT_EQ(ioctl_ptr(bdev, c.cmd, &v), 0);
        KEXPECT_EQ(v, c.value);
    }
    unsigned short us = 0;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKSECTGET, &us), 0);
    KEXPECT_EQ(us, 255);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROTATIONAL, &us), 0);
    KEXPECT_EQ(us, 1);
    queue_flag_set_unlocked(QUEUE_FLAG_NONROT, d.rd.q);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROTATIONAL, &us), 0);
    KEXPECT_EQ(us, 0);
    int v;
    d.rd.q->limits.misaligned = 1;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKALIGNOFF, &v), 0);
    KEXPECT_EQ(v, -1);
    d.rd.q->limits.misaligned = 0;

    // Read-ahead in sectors, stored in pages.
    long ra = 0;
    KEXPECT_EQ(ioctl_val(bdev, BLKRASET, 256), 0);
    KEXPECT_EQ(d.rd.q->backing_dev_info.readahead_pages, 32ul);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKRAGET, &ra), 0);
    KEXPECT_EQ(ra, 256);
    KEXPECT_EQ(ioctl_val(bdev, BLKFRAGET, 0), -EINVAL);

    // Read-only state, unless the driver keeps it itself.
    int one = 1, zero = 0;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROSET, &one), 0);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROGET, &v), 0);
    KEXPECT_EQ(v, 1);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROSET, &zero), 0);
    d.rd.fops.ioctl = driver_ioctl;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKROSET, &one), 0);
    KEXPECT_EQ(bdev_read_only(bdev), 0);
    KEXPECT_EQ(ioctl_val(bdev, 0x12345678, 0), -ENOTTY);
    d.rd.fops.ioctl = nullptr;

    // Geometry: the driver's, with the start of the block device.
    hd_geometry geo;
    KEXPECT_EQ(ioctl_ptr(bdev, HDIO_GETGEO, &geo), -ENOTTY);
    d.rd.fops.getgeo = fake_getgeo;
    KEXPECT_EQ(ioctl_val(bdev, HDIO_GETGEO, 0), -EINVAL);
    KEXPECT_EQ(ioctl_ptr(bdev, HDIO_GETGEO, &geo), 0);
    KEXPECT_TRUE(geo.heads == 4 && geo.sectors == 32 && geo.cylinders == 256 && geo.start == 0);

    // Tracing is not provided; unknown requests without a driver ioctl.
    const unsigned int trace[] = {BLKTRACESETUP, BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN};
    for (unsigned int cmd : trace)
        KEXPECT_EQ(ioctl_val(bdev, cmd, 0), -ENOTTY);

    // Discard and zero-out ranges: write mode, whole sectors, inside.
    u64 range[2] = {0, 1000};
    KEXPECT_EQ(ioctl_ptr(bdev, BLKDISCARD, range, FMODE_READ), -EBADF);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKDISCARD, range), -EINVAL);
    range[1] = 32769ull * 512;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKZEROOUT, range), -EINVAL);
    range[0] = 512;
    range[1] = 512;
    // Zero-out writes zeros over exactly the range, across more than one page.
    memset(d.rd.data, 0x5a, 16 * 512);
    range[1] = 9 * 512;
    KEXPECT_EQ(ioctl_ptr(bdev, BLKZEROOUT, range), 0);
    int wrong = 0;
    for (int k = 0; k < 16 * 512; k++)
        wrong += d.rd.data[k] != (k >= 512 && k < 10 * 512 ? 0 : 0x5a);
    KEXPECT_EQ(wrong, 0);
    range[1] = 512;
    // The RAM disk cannot discard.
    KEXPECT_EQ(ioctl_ptr(bdev, BLKDISCARD, range), -EOPNOTSUPP);
    KEXPECT_EQ(ioctl_ptr(bdev, BLKSECDISCARD, range), -EOPNOTSUPP);
    KEXPECT_EQ(ioctl_val(bdev, BLKBSZSET, 0), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, blk_ioctl, reread_and_partition_editing)
{
    part_disk d(32768, "/images/msdos.img");
    KASSERT_EQ(d.err, 0);
    block_device* bdev = &d.rd.bdev;

    KEXPECT_EQ(ioctl_val(bdev, BLKRRPART, 0), 0);
    KEXPECT_EQ(nr_partitions(d.rd.disk), 6);

    part_bdev p1(d, 1);
    KASSERT_TRUE(p1.part != nullptr);
    // Only the whole disk re-reads and edits.
    KEXPECT_EQ(ioctl_val(&p1.bdev, BLKRRPART, 0), -EINVAL);
    KEXPECT_EQ(blkpg(&p1.bdev, BLKPG_ADD_PARTITION, 9, 30000 * 512ll, 512), -EINVAL);
    u64 size64;
    KEXPECT_EQ(ioctl_ptr(&p1.bdev, BLKGETSIZE64, &size64), 0);
    KEXPECT_EQ(size64, 4096ull * 512);
    // A re-read never waits behind an open.
    mutex_lock(&bdev->bd_mutex);
    KEXPECT_EQ(ioctl_val(bdev, BLKRRPART, 0), -EBUSY);
    mutex_unlock(&bdev->bd_mutex);

    struct {
        int op, pno;
        long long start, length;
        long result;
    } const cases[] = {
        // Starting inside partition 3 (26624-28671).
        {BLKPG_ADD_PARTITION, 9, 27000 * 512ll, 512, -EBUSY},
        // Right after its end.
        {BLKPG_ADD_PARTITION, 9, 28672 * 512ll, 1024 * 512ll, 0},
        {BLKPG_ADD_PARTITION, 10, 28672 * 512ll, 512, -EBUSY},
        {BLKPG_ADD_PARTITION, 0, 30000 * 512ll, 512, -EINVAL},
        {BLKPG_ADD_PARTITION, 10, 30000 * 512ll, -512, -EINVAL},
        {BLKPG_ADD_PARTITION, 10, -512, 1024, -EINVAL},
        // Partition numbers are bound by the disk's minors.
        {BLKPG_ADD_PARTITION, 16, 31000 * 512ll, 512, -EINVAL},
        {BLKPG_DEL_PARTITION, 11, 0, 0, -ENXIO},
        {BLKPG_RESIZE_PARTITION, 11, 0, 512, -ENXIO},
        {7, 1, 0, 512, -EINVAL},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(blkpg(bdev, c.op, c.pno, c.start, c.length), c.result);
    hd_struct* p9 = disk_get_part(d.rd.disk, 9);
    KASSERT_TRUE(p9 != nullptr);
    KEXPECT_EQ(p9->start_sect, (sector_t)28672);
    KEXPECT_EQ(part_nr_sects_read(p9), (sector_t)1024);
    KEXPECT_EQ(p9->info, nullptr);
    put_device(part_to_dev(p9));

    // Re-reading drops what was added by hand.
    KEXPECT_EQ(ioctl_val(bdev, BLKRRPART, 0), 0);
    KEXPECT_EQ(disk_get_part(d.rd.disk, 9), nullptr);
}
