// With "devtmpfs.mount=0" the kernel does not mount its device directory on
// /dev itself: the mount request does nothing and succeeds.
#include "../fs/fs_test_util.h"

#include <drelm/device.h>
#include <drelm/ktest.h>
#include <drelm/mount.h>

KTEST_STAGE(KTEST_LATE, devtmpfs, mount_switched_off)
{
    kernel_ds_guard ds;
    sys_mkdir("/kt_nodev", 0755);
    KEXPECT_EQ(devtmpfs_mount("/kt_nodev"), 0);
    long err;
    fs_lstat("/kt_nodev/null", &err);
    KEXPECT_EQ(err, -ENOENT);
    // The directory is still there to mount by hand.
    KEXPECT_EQ(sys_mount("devtmpfs", "/kt_nodev", "devtmpfs", 0, nullptr), 0);
    fs_lstat("/kt_nodev/null", &err);
    KEXPECT_EQ(err, 0);
    fs_settle();
    sys_umount("/kt_nodev", 0);
    sys_rmdir("/kt_nodev");
}
