// What a registered disk gets besides its queue: its entropy state fed by
// completions, the "bdi" link, block devices by partition, request clones,
// and superblocks of block devices.
#include "ramdisk.h"
#include "../devmodel/devmodel_fixture.h"
#include "../fs/fs_test_util.h"
#include "../../../drivers/char/random_internal.h"

#include <drelm/backing-dev.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/blkdev.h>
#include <drelm/mount.h>
#include <drelm/random.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/user_namespace.h>

KTEST_STAGE(KTEST_LATE, blk_disk, completions_feed_the_entropy_state)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktrand0"), 0);
    timing_state* state = rd.disk->random;
    KASSERT_NE(state, nullptr);
    static char buf[1024];

    // A completed request takes a timing sample.
    queue_flag_set_unlocked(QUEUE_FLAG_ADD_RANDOM, rd.q);
    state->last_time = 0;
    KEXPECT_EQ(ramdisk_submit_wait(&rd, READ, 0, buf, sizeof(buf)), 0);
    KEXPECT_NE(state->last_time, 0);
    KEXPECT_LE((long)jiffies - state->last_time, 100);

    // Queues that do not feed the pool leave it alone.
    queue_flag_clear_unlocked(QUEUE_FLAG_ADD_RANDOM, rd.q);
    state->last_time = 0;
    KEXPECT_EQ(ramdisk_submit_wait(&rd, READ, 0, buf, sizeof(buf)), 0);
    KEXPECT_EQ(state->last_time, 0);

    // A disk without the state (its allocation failed) adds nothing.
    rd.disk->random = nullptr;
    add_disk_randomness(rd.disk);
    add_disk_randomness(nullptr);
    rd.disk->random = state;
    ramdisk_destroy(&rd);
}

KTEST_STAGE(KTEST_LATE, blk_disk, registered_disk_links_its_backing_device)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktbdi0"), 0);
    backing_dev_info* bdi = &rd.q->backing_dev_info;
    KASSERT_NE(bdi->sysfs_dev, nullptr);
    char name[16];
    snprintf(name, sizeof(name), "%u:%u", MAJOR(disk_devt(rd.disk)), MINOR(disk_devt(rd.disk)));
    KEXPECT_STREQ(dev_name(bdi->sysfs_dev), name);
    KEXPECT_TRUE(dmt::links_to(&disk_to_dev(rd.disk)->kobj, "bdi", &bdi->sysfs_dev->kobj));
    ramdisk_destroy(&rd);
    KEXPECT_EQ(bdi->sysfs_dev, nullptr);
}

KTEST_STAGE(KTEST_LATE, blk_disk, block_devices_and_request_clones)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktbdev0"), 0);
    // One record per device number, found again by number; no partition
    // scanner reads a table, so the disk has no partitions.
    block_device* bdev = bdget_disk(rd.disk, 0);
    KASSERT_NE(bdev, nullptr);
    KEXPECT_EQ(bdev->bd_dev, disk_devt(rd.disk));
    block_device* again = bdget(disk_devt(rd.disk));
    KEXPECT_EQ(again, bdev);
    bdput(again);
    bdput(bdev);
    KEXPECT_EQ(invalidate_partition(rd.disk, 0), 0);
    KEXPECT_EQ(disk_get_part(rd.disk, 1), nullptr);

    // A request clone gets bios of its own from the shared bio set, over
    // the source's data.
    request src, clone;
    blk_rq_init(rd.q, &src);
    static char buf[512];
    src.bio = src.biotail = ramdisk_bio(&rd, 8, buf, sizeof(buf));
    KASSERT_NE(src.bio, nullptr);
    KASSERT_EQ(blk_rq_prep_clone(&clone, &src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
    KASSERT_NE(clone.bio, nullptr);
    KEXPECT_NE(clone.bio, src.bio);
    KEXPECT_EQ(clone.bio->bi_sector, 8u);
    KEXPECT_EQ(clone.bio->bi_size, 512u);
    KEXPECT_EQ(clone.bio->bi_io_vec[0].bv_page, src.bio->bi_io_vec[0].bv_page);
    KEXPECT_EQ(clone.bio->bi_pool, fs_bio_set);
    blk_rq_unprep_clone(&clone);
    bio_put(src.bio);
    ramdisk_destroy(&rd);
}

namespace {

dentry* bdev_mount(file_system_type* type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(type, flags, dev_name, data, [](super_block*, void*, int) { return -EINVAL; });
}

// Superblocks made by mount_bdev hold the device open; those made by sget
// alone do not.
void kill_bdev_fs(super_block* sb)
{
    if (sb->s_mode & FMODE_EXCL)
        kill_block_super(sb);
    else
        generic_shutdown_super(sb);
}

file_system_type bdev_fs = {.name = "ktbdevfs", .mount = bdev_mount, .kill_sb = kill_bdev_fs};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_disk, superblocks_of_block_devices)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktsb0"), 0);
    // A second block device of the same disk.
    static block_device other_bdev;
    other_bdev = rd.bdev;
    KASSERT_EQ(register_filesystem(&bdev_fs), 0);

    // One superblock per device, found by the device.
    super_block* s = sget(&bdev_fs, test_bdev_super, set_bdev_super, 0, &rd.bdev);
    KASSERT_TRUE(!IS_ERR(s));
    KEXPECT_EQ(s->s_bdev, &rd.bdev);
    KEXPECT_EQ(s->s_dev, rd.bdev.bd_dev);
    KEXPECT_EQ(s->s_bdi, &rd.q->backing_dev_info);
    KEXPECT_TRUE(test_bdev_super(s, &rd.bdev));
    KEXPECT_FALSE(test_bdev_super(s, &other_bdev));
    s->s_flags |= MS_BORN | MS_ACTIVE;
    up_write(&s->s_umount);

    super_block* again = sget(&bdev_fs, test_bdev_super, set_bdev_super, 0, &rd.bdev);
    KEXPECT_EQ(again, s);
    if (!IS_ERR(again))
        deactivate_locked_super(again);
    super_block* second = sget(&bdev_fs, test_bdev_super, set_bdev_super, 0, &other_bdev);
    KASSERT_TRUE(!IS_ERR(second));
    KEXPECT_NE(second, s);
    KEXPECT_EQ(second->s_bdev, &other_bdev);
    deactivate_locked_super(second);
    deactivate_super(s);

    // Mounting opens the device by its path and claims it for the
    // filesystem type; a failed fill gives the device back.
    {
        kernel_ds_guard ds;
        sys_mkdir("/kt_bdevmnt", 0755);
        KEXPECT_EQ(sys_mount("/kt_nonode", "/kt_bdevmnt", "ktbdevfs", 0, nullptr), -ENOENT);
        KASSERT_EQ(sys_mknod("/kt_sbnode", S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0);
        KEXPECT_EQ(sys_mount("/kt_sbnode", "/kt_bdevmnt", "ktbdevfs", 0, nullptr), -EINVAL);
        block_device* bdev = bdget_disk(rd.disk, 0);
        KASSERT_NE(bdev, nullptr);
        KEXPECT_EQ(bdev->bd_openers, 0);
        KEXPECT_EQ(bdev->bd_holders, 0);
        KEXPECT_EQ(bdev->bd_holder, nullptr);
        bdput(bdev);
        sys_unlink("/kt_sbnode");
        sys_rmdir("/kt_bdevmnt");
    }
    unregister_filesystem(&bdev_fs);
    ramdisk_destroy(&rd);
}

KTEST_STAGE(KTEST_LATE, mount_policy, proc_and_sysfs_mounts_are_noted)
{
    kernel_ds_guard ds;
    user_namespace ns = {};
    update_mnt_policy(&ns);
    KEXPECT_FALSE(ns.may_mount_proc);
    KEXPECT_FALSE(ns.may_mount_sysfs);

    sys_mkdir("/kt_pol_proc", 0755);
    sys_mkdir("/kt_pol_sys", 0755);
    KASSERT_EQ(sys_mount("proc", "/kt_pol_proc", "proc", 0, nullptr), 0);
    update_mnt_policy(&ns);
    KEXPECT_TRUE(ns.may_mount_proc);
    KEXPECT_FALSE(ns.may_mount_sysfs);
    KASSERT_EQ(sys_mount("sysfs", "/kt_pol_sys", "sysfs", 0, nullptr), 0);
    update_mnt_policy(&ns);
    KEXPECT_TRUE(ns.may_mount_proc);
    KEXPECT_TRUE(ns.may_mount_sysfs);
    sys_umount("/kt_pol_sys", 0);
    sys_umount("/kt_pol_proc", 0);
    sys_rmdir("/kt_pol_sys");
    sys_rmdir("/kt_pol_proc");
}
