// Mounting by flash device: the names "mtd:<name>", "mtd<number>" (in any
// base) and paths, one superblock per type and device holding one use of
// the device, and a failed fill that holds none.
#include "ramflash.h"

#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/mount.h>
#include <drelm/mtd/partitions.h>
#include <drelm/mtd/super.h>
#include <drelm/kdev_t.h>
#include <drelm/sprintf.h>

namespace {

int fills;
bool fail_fill;

int kt_fill(super_block* sb, void*, int)
{
    fills++;
    if (fail_fill)
        return -EIO;
    sb->s_op = &simple_super_operations;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_mode = S_IFDIR | 0755;
    root->i_fop = &simple_dir_operations;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

dentry* kt_mount(file_system_type* type, int flags, const char* name, void* data)
{
    return mount_mtd(type, flags, name, data, kt_fill);
}

file_system_type kt_mtdfs = {.name = "kt-mtdfs", .fs_flags = 0, .mount = kt_mount, .kill_sb = kill_mtd_super,
                             .owner = nullptr, .next = nullptr, .fs_supers = {}};

struct [[nodiscard]] flash {
    ramflash* rf;
    explicit flash(const char* name)
    {
        rf = ramflash_new({.eb_size = 0x10000, .page_size = 1, .oob_size = 0, .nr_blocks = 4, .ecc_strength = 0},
                          name);
        if (rf && mtd_device_parse_register(&rf->mtd, nullptr, 0, nullptr, 0)) {
            ramflash_free(rf);
            rf = nullptr;
        }
    }
    ~flash()
    {
        if (rf) {
            mtd_device_unregister(&rf->mtd);
            ramflash_free(rf);
        }
    }
};

long mount_error(const char* name, int flags = 0)
{
    vfsmount* m = vfs_kern_mount(&kt_mtdfs, flags, name, nullptr);
    if (IS_ERR(m))
        return PTR_ERR(m);
    kern_unmount(m);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mtd_super, names_and_shared_superblock)
{
    KASSERT_EQ(register_filesystem(&kt_mtdfs), 0);
    {
        flash f("kt-super");
        KASSERT_TRUE(f.rf != nullptr);
        mtd_info* mtd = &f.rf->mtd;
        char byname[32], bynumber[16], byhex[16], trailing[16];
        snprintf(byname, sizeof byname, "mtd:%s", "kt-super");
        snprintf(bynumber, sizeof bynumber, "mtd%d", mtd->index);
        snprintf(byhex, sizeof byhex, "mtd0x%x", mtd->index);
        snprintf(trailing, sizeof trailing, "mtd%da", mtd->index);

        // Two mounts, one by name and one by number: one superblock, one
        // fill, one use of the device.
        fills = 0;
        int uses = mtd->usecount;
        vfsmount* a = vfs_kern_mount(&kt_mtdfs, 0, byname, nullptr);
        KASSERT_FALSE(IS_ERR(a));
        vfsmount* b = vfs_kern_mount(&kt_mtdfs, MS_RDONLY, bynumber, nullptr);
        KEXPECT_FALSE(IS_ERR(b));
        if (!IS_ERR(b)) {
            KEXPECT_EQ(a->mnt_sb, b->mnt_sb);
            kern_unmount(b);
        }
        KEXPECT_EQ(fills, 1);
        KEXPECT_EQ(mtd->usecount, uses + 1);
        KEXPECT_EQ(a->mnt_sb->s_mtd, mtd);
        KEXPECT_EQ(MAJOR(a->mnt_sb->s_dev), 31u);
        KEXPECT_EQ(MINOR(a->mnt_sb->s_dev), (unsigned)mtd->index);
        kern_unmount(a);
        KEXPECT_EQ(mtd->usecount, uses);

        KEXPECT_EQ(mount_error(byhex), 0L);
        KEXPECT_EQ(mtd->usecount, uses);

        // Whatever is not an MTD name is a path.
        KEXPECT_EQ(mount_error("mtd:kt-nowhere"), (long)-ENOENT);
        KEXPECT_EQ(mount_error(trailing), (long)-ENOENT);
        KEXPECT_EQ(mount_error("mtd999"), (long)-ENODEV);
        KEXPECT_EQ(mount_error(nullptr), (long)-EINVAL);

        // Paths: a block node of the flash block major names the device by
        // its minor; any other major is refused, with a notice unless silent.
        KASSERT_EQ(sys_mknod("/kt-mtdblk", S_IFBLK | 0600, new_encode_dev(MKDEV(31, mtd->index))), 0L);
        KASSERT_EQ(sys_mknod("/kt-disk", S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0))), 0L);
        fills = 0;
        KEXPECT_EQ(mount_error("/kt-mtdblk"), 0L);
        KEXPECT_EQ(fills, 1);
        KEXPECT_EQ(mount_error("/kt-disk"), (long)-EINVAL);
        KEXPECT_EQ(mount_error("/kt-disk", MS_SILENT), (long)-EINVAL);
        KEXPECT_EQ(mtd->usecount, uses);
        sys_unlink("/kt-mtdblk");
        sys_unlink("/kt-disk");

        // A failed fill leaves no use behind.
        fail_fill = true;
        KEXPECT_EQ(mount_error(byname), (long)-EIO);
        fail_fill = false;
        KEXPECT_EQ(mtd->usecount, uses);
    }
    KEXPECT_EQ(unregister_filesystem(&kt_mtdfs), 0);
}
