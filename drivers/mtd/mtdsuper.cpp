// Mounting a filesystem that lives directly on a flash device: the device
// is named "mtd:<name>", "mtd<number>" or by the path of its mtdblock
// node, and one superblock per filesystem type and device is shared by
// every mount of it.
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/super.h>

#include <drelm/backing-dev.h>
#include <drelm/blkdev.h>
#include <drelm/ctype.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/major.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

int get_sb_mtd_compare(super_block* sb, void* data) { return sb->s_mtd == static_cast<mtd_info*>(data); }

int get_sb_mtd_set(super_block* sb, void* data)
{
    mtd_info* mtd = static_cast<mtd_info*>(data);
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, mtd->index);
    sb->s_bdi = mtd->bdi;
    return 0;
}

// Mounts a device whose use the caller took; the use passes to the
// superblock or is dropped here.
dentry* mount_mtd_aux(file_system_type* type, int flags, void* data, mtd_info* mtd,
                      int (*fill_super)(super_block*, void*, int))
{
    super_block* sb = sget(type, get_sb_mtd_compare, get_sb_mtd_set, flags, mtd);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return ERR_CAST(sb);
    }
    if (sb->s_root) {
        // Mounted already: the superblock holds the use it took first.
        put_mtd_device(mtd);
        return dget(sb->s_root);
    }
    int ret = fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
    if (ret < 0) {
        deactivate_locked_super(sb);
        return ERR_PTR(ret);
    }
    sb->s_flags |= MS_ACTIVE;
    return dget(sb->s_root);
}

dentry* mount_mtd_nr(file_system_type* type, int flags, void* data, int mtdnr,
                     int (*fill_super)(super_block*, void*, int))
{
    mtd_info* mtd = get_mtd_device(nullptr, mtdnr);
    if (IS_ERR(mtd))
        return ERR_CAST(mtd);
    return mount_mtd_aux(type, flags, data, mtd, fill_super);
}

}  // namespace

extern "C" {

dentry* mount_mtd(file_system_type* type, int flags, const char* dev_name, void* data,
                  int (*fill_super)(super_block*, void*, int))
{
    if (!dev_name)
        return ERR_PTR(-EINVAL);

    if (strncmp(dev_name, "mtd", 3) == 0) {
        if (dev_name[3] == ':') {
            mtd_info* mtd = get_mtd_device_nm(dev_name + 4);
            if (!IS_ERR(mtd))
                return mount_mtd_aux(type, flags, data, mtd, fill_super);
            printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
        } else if (isdigit(dev_name[3])) {
            char* endptr;
            unsigned long mtdnr = simple_strtoul(dev_name + 3, &endptr, 0);
            if (!*endptr)
                return mount_mtd_nr(type, flags, data, (int)mtdnr, fill_super);
        }
    }

    // Otherwise the path of the device's mtdblock node.
    block_device* bdev = lookup_bdev(dev_name);
    if (IS_ERR(bdev))
        return ERR_CAST(bdev);
    dev_t devt = bdev->bd_dev;
    bdput(bdev);
    if (MAJOR(devt) != MTD_BLOCK_MAJOR) {
        if (!(flags & MS_SILENT))
            printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
        return ERR_PTR(-EINVAL);
    }
    return mount_mtd_nr(type, flags, data, (int)MINOR(devt), fill_super);
}

void kill_mtd_super(super_block* sb)
{
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}

}  // extern "C"

EXPORT_SYMBOL_GPL(mount_mtd);
EXPORT_SYMBOL_GPL(kill_mtd_super);
