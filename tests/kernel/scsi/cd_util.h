// Helpers of the CD-ROM tests: a RAM host that is removed with the test,
// the drive attached to a unit, and ioctls on the drive opened without
// waiting for a disc, with kernel buffers as the user memory.
#pragma once

#include "ramhost.h"
#include <drelm/cdrom.h>
#include <drelm/fs.h>
#include <drelm/uaccess.h>
#include "../../../drivers/scsi/sr.h"

struct [[nodiscard]] kt_host_guard {
    kt_host h = {};
    int err = -EINVAL;
    void add() { err = kt_host_add(&h); }
    ~kt_host_guard() { kt_host_remove(&h); }
};

inline scsi_cd* kt_cd_of(kt_host* h, int target)
{
    scsi_device* sdev = kt_sdev(h, target);
    if (!sdev)
        return nullptr;
    scsi_cd* cd = static_cast<scsi_cd*>(dev_get_drvdata(&sdev->sdev_gendev));
    scsi_device_put(sdev);
    return cd;
}

inline int kt_open_cd(scsi_cd* cd, fmode_t mode)
{
    block_device* bdev = bdget_disk(cd->disk, 0);
    if (!bdev)
        return -ENODEV;
    return blkdev_get(bdev, mode, nullptr);
}

inline void kt_close_cd(scsi_cd* cd, fmode_t mode)
{
    block_device* bdev = bdget_disk(cd->disk, 0);
    blkdev_put(bdev, mode);
    bdput(bdev);
}

// The command log of h (when given) starts after the open, so it holds
// only what the ioctl sent.
inline int kt_cd_ioctl(scsi_cd* cd, unsigned int cmd, unsigned long arg, kt_host* h = nullptr)
{
    const fmode_t mode = FMODE_READ | FMODE_NDELAY;
    block_device* bdev = bdget_disk(cd->disk, 0);
    if (!bdev)
        return -ENODEV;
    int ret = blkdev_get(bdev, mode, nullptr);
    if (ret)
        return ret;
    if (h)
        kt_clear_log(h);
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ret = cdrom_ioctl(&cd->cdi, bdev, mode, cmd, arg);
    set_fs(old);
    blkdev_put(bdev, mode);
    return ret;
}

template <typename T>
inline int kt_cd_ioctl(scsi_cd* cd, unsigned int cmd, T* arg, kt_host* h = nullptr)
{
    return kt_cd_ioctl(cd, cmd, reinterpret_cast<unsigned long>(arg), h);
}
