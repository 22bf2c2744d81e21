// Mounts seen through the path walk: new ramfs mounts, bind mounts, moves,
// propagation-type requests, busy and lazy unmounts, remounts and the
// mount-flag translation of mount(2).
#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/statfs.h>
#include "fs_test_util.h"

namespace {

bool is_root_of_mount(const char* name)
{
    path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return false;
    bool r = p.dentry == p.mnt->mnt_root;
    path_put(&p);
    return r;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mount, new_mount_bind_and_unmount)
{
    kernel_ds_guard ds;
    char buf[16];
    KASSERT_EQ(sys_mkdir("/kt-mnt", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-mnt/a", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-mnt/b", 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-mnt/a/under", "u"), 0L);

    // Unknown types and missing names.
    KEXPECT_EQ(sys_mount("none", "/kt-mnt/a", "nosuchfs", 0, nullptr), -ENODEV);
    KEXPECT_EQ(sys_mount("none", "/kt-mnt/a", nullptr, 0, nullptr), -EINVAL);
    KEXPECT_EQ(sys_mount("none", "/kt-mnt/none", "ramfs", 0, nullptr), -ENOENT);

    // A new filesystem hides what was below the mount point.
    KEXPECT_EQ(sys_mount("none", "/kt-mnt/a", "ramfs", 0, nullptr), 0L);
    KEXPECT_TRUE(is_root_of_mount("/kt-mnt/a"));
    long err;
    fs_lstat("/kt-mnt/a/under", &err);
    KEXPECT_EQ(err, (long)-ENOENT);
    KEXPECT_EQ(fs_make_file("/kt-mnt/a/top", "top"), 0L);

    // A bind mount shows the same files elsewhere.
    KEXPECT_EQ(sys_mount("/kt-mnt/a", "/kt-mnt/b", nullptr, MS_BIND, nullptr), 0L);
    KEXPECT_EQ(fs_read_file("/kt-mnt/b/top", buf, sizeof(buf)), 3L);
    KEXPECT_EQ(sys_mount("", "/kt-mnt/b", nullptr, MS_BIND, nullptr), -EINVAL);

    // Links do not cross mounts.
    KEXPECT_EQ(sys_link("/kt-mnt/a/top", "/kt-mnt/toplink"), -EXDEV);
    KEXPECT_EQ(sys_rename("/kt-mnt/a/top", "/kt-mnt/top"), -EXDEV);

    // An open file keeps its mount busy; a lazy unmount detaches it anyway.
    long fd = sys_open("/kt-mnt/b/top", O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_umount("/kt-mnt/b", 0), -EBUSY);
    KEXPECT_EQ(sys_umount("/kt-mnt/b", MNT_DETACH), 0L);
    KEXPECT_FALSE(is_root_of_mount("/kt-mnt/b"));
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 3L);
    sys_close(fd);
    fs_settle();

    // Unmount arguments.
    KEXPECT_EQ(sys_umount("/kt-mnt/a", 0x10), -EINVAL);
    KEXPECT_EQ(sys_umount("/kt-mnt/a/top", 0), -EINVAL);  // not a mount root
    KEXPECT_EQ(sys_umount("/kt-mnt/a", MNT_EXPIRE | MNT_DETACH), -EINVAL);
    // An expiring unmount needs two calls on an idle mount.
    KEXPECT_EQ(sys_umount("/kt-mnt/a", MNT_EXPIRE), -EAGAIN);
    KEXPECT_EQ(sys_umount("/kt-mnt/a", MNT_EXPIRE), 0L);
    fs_lstat("/kt-mnt/a/under", &err);
    KEXPECT_EQ(err, 0L);

    sys_unlink("/kt-mnt/a/under");
    sys_rmdir("/kt-mnt/a");
    sys_rmdir("/kt-mnt/b");
    KEXPECT_EQ(sys_rmdir("/kt-mnt"), 0L);
}

KTEST_STAGE(KTEST_LATE, mount, flags_remount_and_move)
{
    kernel_ds_guard ds;
    statfs_o32 sf;
    KASSERT_EQ(sys_mkdir("/kt-mf", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-mf/m", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-mf/n", 0755), 0L);

    // The old magic in the upper half is dropped with it.
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", "ramfs", 0xC0ED0000 | MS_RDONLY | MS_NOSUID, nullptr),
               0L);
    KEXPECT_EQ(sys_statfs("/kt-mf/m", &sf), 0L);
    KEXPECT_EQ(sf.f_flags, (u32)(ST_VALID | ST_RDONLY | ST_NOSUID | ST_RELATIME));
    KEXPECT_EQ(fs_make_file("/kt-mf/m/x", "x"), -EROFS);

    // A plain remount changes the superblock and the per-mount flags.
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_REMOUNT, nullptr), 0L);
    KEXPECT_EQ(sys_statfs("/kt-mf/m", &sf), 0L);
    KEXPECT_EQ(sf.f_flags, (u32)(ST_VALID | ST_RELATIME));
    KEXPECT_EQ(fs_make_file("/kt-mf/m/x", "x"), 0L);

    // A bind remount changes only this mount; a file open for writing
    // keeps it writable.
    long fd = sys_open("/kt-mf/m/x", O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
               -EBUSY);
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
               0L);
    KEXPECT_EQ(fs_make_file("/kt-mf/m/y", "y"), -EROFS);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0L);
    KEXPECT_EQ(fs_make_file("/kt-mf/m/y", "y"), 0L);

    // Propagation requests: exactly one type, with MS_REC and per-mount
    // bits allowed beside it.
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_SHARED | MS_SLAVE, nullptr), -EINVAL);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_PRIVATE | MS_RDONLY, nullptr), -EINVAL);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_SHARED | MS_REC | MS_NOSUID, nullptr), 0L);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m", nullptr, MS_PRIVATE, nullptr), 0L);
    KEXPECT_EQ(sys_mount("none", "/kt-mf/m/x", nullptr, MS_PRIVATE, nullptr), -EINVAL);

    // Moving a mount: not below itself, and then to another place.
    KEXPECT_EQ(sys_mkdir("/kt-mf/m/sub", 0755), 0L);
    KEXPECT_EQ(sys_mount("/kt-mf/m", "/kt-mf/m/sub", nullptr, MS_MOVE, nullptr), -ELOOP);
    KEXPECT_EQ(sys_mount("/kt-mf/m", "/kt-mf/n", nullptr, MS_MOVE, nullptr), 0L);
    KEXPECT_FALSE(is_root_of_mount("/kt-mf/m"));
    KEXPECT_TRUE(is_root_of_mount("/kt-mf/n"));
    long err;
    fs_lstat("/kt-mf/n/x", &err);
    KEXPECT_EQ(err, 0L);

    KEXPECT_EQ(sys_umount("/kt-mf/n", 0), 0L);
    sys_rmdir("/kt-mf/m");
    sys_rmdir("/kt-mf/n");
    KEXPECT_EQ(sys_rmdir("/kt-mf"), 0L);
}
