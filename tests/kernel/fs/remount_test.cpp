// Remounting a superblock that sits on a block device: going read-only
// drops the device's cached pages, a forced remount goes on when the filesystem
// refuses it, the emergency remount makes every device filesystem
// read-only, and the superblock shrinker's answers.
#include "../block/ramdisk.h"
#include "fs_test_util.h"
#include "../klog.h"
#include <drelm/buffer_head.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/shrinker.h>
#include <drelm/workqueue.h>

namespace {

int remount_error;

int refusing_remount(super_block*, int*, char*) { return remount_error; }

super_operations remount_ops;

int test_fill_super(super_block* sb, void*, int)
{
    static const simple_file_desc files[] = {{"", nullptr, 0}};
    int err = simple_fill_super(sb, 0x6b74726d, files);
    if (!err) {
        remount_ops = *sb->s_op;
        remount_ops.remount_fs = refusing_remount;
        sb->s_op = &remount_ops;
    }
    return err;
}

dentry* test_mount(file_system_type* type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(type, flags, dev_name, data, test_fill_super);
}

file_system_type test_fs = {.name = "ktremountfs", .fs_flags = FS_REQUIRES_DEV, .mount = test_mount,
                            .kill_sb = kill_block_super};

long remount(unsigned long flags)
{
    return sys_mount(nullptr, "/kt_rmnt", nullptr, MS_REMOUNT | flags, nullptr);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, super, remount_on_a_block_device)
{
    static ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 256, true, "ktrm0"), 0);
    kernel_ds_guard ds;
    KASSERT_EQ(register_filesystem(&test_fs), 0);
    KASSERT_EQ(sys_mknod("/kt_rdev", S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0);
    sys_mkdir("/kt_rmnt", 0755);
    KASSERT_EQ(sys_mount("/kt_rdev", "/kt_rmnt", "ktremountfs", 0, nullptr), 0);
    path p;
    KASSERT_EQ(kern_path("/kt_rmnt", 0, &p), 0);
    super_block* sb = p.mnt->mnt_sb;
    path_put(&p);
    block_device* bdev = sb->s_bdev;
    KASSERT_NE(bdev, nullptr);

    // Going read-only drops the cached blocks of the device.
    buffer_head* bh = __bread(bdev, 3, bdev->bd_block_size);
    KASSERT_NE(bh, nullptr);
    brelse(bh);
    KEXPECT_GT(bdev->bd_inode->i_mapping->a_nrpages, 0ul);
    KEXPECT_EQ(remount(MS_RDONLY), 0L);
    KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
    KEXPECT_EQ(bdev->bd_inode->i_mapping->a_nrpages, 0ul);
    KEXPECT_EQ(remount(0), 0L);

    // A refusal of the filesystem stops a remount, unless it is forced.
    remount_error = -EIO;
    KEXPECT_EQ(remount(MS_RDONLY), (long)-EIO);
    KEXPECT_FALSE(sb->s_flags & MS_RDONLY);
    u64 mark = klog_mark();
    down_write(&sb->s_umount);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 1), 0);
    up_write(&sb->s_umount);
    KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
    KEXPECT_TRUE(klog_has(mark, "forced remount of a ktremountfs fs returned -5"));
    remount_error = 0;

    // The emergency remount makes it read-only too.
    KEXPECT_EQ(remount(0), 0L);
    mark = klog_mark();
    emergency_remount();
    flush_scheduled_work();
    KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
    KEXPECT_TRUE(klog_has(mark, "Emergency Remount complete"));

    // Frozen, it cannot be remounted.
    KEXPECT_EQ(freeze_super(sb), 0);
    KEXPECT_EQ(remount(0), (long)-EBUSY);
    KEXPECT_EQ(thaw_super(sb), 0);

    // The shrinker reports a hundredth of the unused objects scaled by the
    // cache pressure, and refuses to scan where filesystems may not be
    // entered.
    shrink_args query = {GFP_KERNEL, 0}, nofs = {GFP_NOFS, 10};
    int want = (sb->s_nr_dentry_unused + sb->s_nr_inodes_unused + 1) / 100 * 100;
    KEXPECT_EQ(sb->s_shrink.shrink(&sb->s_shrink, &query), want);
    KEXPECT_EQ(sb->s_shrink.shrink(&sb->s_shrink, &nofs), -1);

    KEXPECT_EQ(sys_umount("/kt_rmnt", 0), 0L);
    sys_rmdir("/kt_rmnt");
    sys_unlink("/kt_rdev");
    unregister_filesystem(&test_fs);
    ramdisk_destroy(&rd);
}
