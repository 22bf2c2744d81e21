// Attached UBI devices: the table of devices, the geometry derived from
// the MTD device, the order in which the other pieces start and stop on a
// device, automatic resizing of one volume, the device's attributes and
// reference counting, volume notifications; and the start-up of the layer
// with the "ubi.mtd=" option.
#define MODULE_PARAM_PREFIX "ubi."

#include "ubi.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/kthread.h>
#include <drelm/log2.h>
#include <drelm/major.h>
#include <drelm/miscdevice.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/mtd/partitions.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

kmem_cache* ubi_wl_entry_slab;
device_class* ubi_class;
DEFINE_MUTEX(ubi_devices_mutex);
BLOCKING_NOTIFIER_HEAD(ubi_notifiers);

namespace {

constexpr int MTD_PARAM_LEN_MAX = 64;
constexpr int MTD_PARAM_MAX_COUNT = 3;
constexpr int UBI_VERSION_SYSFS = 1;

// "ubi.mtd=" entries, kept for start-up only.
struct mtd_dev_param {
    char name[MTD_PARAM_LEN_MAX];
    int vid_hdr_offs;
    int max_beb_per1024;
};

int __initdata mtd_devs;
mtd_dev_param __initdata mtd_dev_params[UBI_MAX_DEVICES];

ubi_device* ubi_devices[UBI_MAX_DEVICES];
DEFINE_SPINLOCK(ubi_devices_lock);

miscdevice ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_cdev_operations,
};

ssize_t ubi_version_show(device_class*, class_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", UBI_VERSION_SYSFS);
}

CLASS_ATTR(version, 0444, ubi_version_show, nullptr);

// The device attributes: each reads the record through a reference taken
// by number, so a device detached meanwhile reads as gone.
enum ubi_dev_attr_id {
    ATTR_EB_SIZE,
    ATTR_AVAIL_EBS,
    ATTR_TOTAL_EBS,
    ATTR_VOLUMES_COUNT,
    ATTR_MAX_EC,
    ATTR_RSVD_FOR_BAD,
    ATTR_BAD_PEB_COUNT,
    ATTR_MAX_VOL_COUNT,
    ATTR_MIN_IO_SIZE,
    ATTR_BGT_ENABLED,
    ATTR_MTD_NUM,
};

// Declared ahead: dev_attribute_show and dev_attrs refer to each other.
ssize_t dev_attribute_show(device* dev, device_attribute* attr, char* buf);

device_attribute dev_attrs[] = {
    __ATTR(eraseblock_size, 0444, dev_attribute_show, nullptr),
    __ATTR(avail_eraseblocks, 0444, dev_attribute_show, nullptr),
    __ATTR(total_eraseblocks, 0444, dev_attribute_show, nullptr),
    __ATTR(volumes_count, 0444, dev_attribute_show, nullptr),
    __ATTR(max_ec, 0444, dev_attribute_show, nullptr),
    __ATTR(reserved_for_bad, 0444, dev_attribute_show, nullptr),
    __ATTR(bad_peb_count, 0444, dev_attribute_show, nullptr),
    __ATTR(max_vol_count, 0444, dev_attribute_show, nullptr),
    __ATTR(min_io_size, 0444, dev_attribute_show, nullptr),
    __ATTR(bgt_enabled, 0444, dev_attribute_show, nullptr),
    __ATTR(mtd_num, 0444, dev_attribute_show, nullptr),
};

ssize_t dev_attribute_show(device* dev, device_attribute* attr, char* buf)
{
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    ubi = ubi_get_device(ubi->ubi_num);
    if (!ubi)
        return -ENODEV;

    ssize_t ret;
    int value;
    switch (attr - dev_attrs) {
    case ATTR_EB_SIZE: value = ubi->leb_size; break;
    case ATTR_AVAIL_EBS: value = ubi->avail_pebs; break;
    case ATTR_TOTAL_EBS: value = ubi->good_peb_count; break;
    case ATTR_VOLUMES_COUNT: value = ubi->vol_count - UBI_INT_VOL_COUNT; break;
    case ATTR_MAX_EC: value = ubi->max_ec; break;
    case ATTR_RSVD_FOR_BAD: value = ubi->beb_rsvd_pebs; break;
    case ATTR_BAD_PEB_COUNT: value = ubi->bad_peb_count; break;
    case ATTR_MAX_VOL_COUNT: value = ubi->vtbl_slots; break;
    case ATTR_MIN_IO_SIZE: value = ubi->min_io_size; break;
    case ATTR_BGT_ENABLED: value = ubi->thread_enabled; break;
    case ATTR_MTD_NUM: value = ubi->mtd->index; break;
    default:
        ubi_put_device(ubi);
        return -EINVAL;
    }
    ret = sprintf(buf, "%d\n", value);
    ubi_put_device(ubi);
    return ret;
}

void dev_release(device* dev)
{
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    kfree(ubi);
}

int ubi_sysfs_init(ubi_device* ubi, int* ref)
{
    ubi->dev.release = dev_release;
    ubi->dev.devt = ubi->cdev.cdev_dev;
    ubi->dev.dev_class = ubi_class;
    dev_set_name(&ubi->dev, "ubi%d", ubi->ubi_num);
    // From here on the record is freed through its last reference.
    *ref = 1;
    int err = device_register(&ubi->dev);
    if (err)
        return err;

    for (const device_attribute& a : dev_attrs) {
        err = device_create_file(&ubi->dev, &a);
        if (err)
            return err;
    }
    return 0;
}

void ubi_sysfs_close(ubi_device* ubi)
{
    if (!device_is_registered(&ubi->dev))
        return;
    for (int i = ARRAY_SIZE(dev_attrs) - 1; i >= 0; i--)
        device_remove_file(&ubi->dev, &dev_attrs[i]);
    device_unregister(&ubi->dev);
}

// Frees the user volumes: registered ones through their nodes, the
// others directly.
void kill_volumes(ubi_device* ubi)
{
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        if (device_is_registered(&vol->dev)) {
            ubi_free_volume(ubi, vol);
        } else {
            ubi->volumes[i] = nullptr;
            kfree(vol->eba_tbl);
            kfree(vol);
        }
    }
}

// The device node, the attributes and every user volume's node.
int uif_init(ubi_device* ubi, int* ref)
{
    int i, err;
    dev_t dev;

    *ref = 0;
    snprintf(ubi->ubi_name, sizeof(ubi->ubi_name), "ubi%d", ubi->ubi_num);

    // Minor 0 is the device, volume V has minor V + 1.
    err = alloc_chrdev_region(&dev, 0, ubi->vtbl_slots + 1, ubi->ubi_name);
    if (err) {
        ubi_err("cannot register UBI character devices");
        return err;
    }

    ubi_assert(MINOR(dev) == 0);
    cdev_init(&ubi->cdev, &ubi_cdev_operations);
    ubi->cdev.cdev_owner = THIS_MODULE;

    err = cdev_add(&ubi->cdev, dev, 1);
    if (err) {
        ubi_err("cannot add character device");
        goto out_unreg;
    }

    err = ubi_sysfs_init(ubi, ref);
    if (err)
        goto out_sysfs;

    for (i = 0; i < ubi->vtbl_slots; i++) {
        if (ubi->volumes[i]) {
            err = ubi_add_volume(ubi, ubi->volumes[i]);
            if (err) {
                ubi_err("cannot add volume %d", i);
                goto out_volumes;
            }
        }
    }
    return 0;

out_volumes:
    kill_volumes(ubi);
out_sysfs:
    // Unregistering drops a reference; the record must outlive it.
    if (device_is_registered(&ubi->dev)) {
        get_device(&ubi->dev);
        ubi_sysfs_close(ubi);
    }
    cdev_del(&ubi->cdev);
out_unreg:
    unregister_chrdev_region(dev, ubi->vtbl_slots + 1);
    ubi_err("cannot initialize UBI %s, error %d", ubi->ubi_name, err);
    return err;
}

void uif_close(ubi_device* ubi)
{
    kill_volumes(ubi);
    ubi_sysfs_close(ubi);
    cdev_del(&ubi->cdev);
    unregister_chrdev_region(ubi->cdev.cdev_dev, ubi->vtbl_slots + 1);
}

// The largest number of bad PEBs expected on the whole flash chip the
// partition lies on, rounded up.
int get_bad_peb_limit(const ubi_device* ubi, int max_beb_per1024)
{
    if (!max_beb_per1024)
        return 0;

    u64 device_size = mtd_get_device_size(ubi->mtd);
    int device_pebs = mtd_div_by_eb(device_size, ubi->mtd);
    int limit = (device_pebs / 1024) * max_beb_per1024 + ((device_pebs % 1024) * max_beb_per1024) / 1024;
    if ((limit / max_beb_per1024) * 1024 + ((limit % max_beb_per1024) * 1024) / max_beb_per1024 < device_pebs)
        limit += 1;
    return limit;
}

// Every size and offset UBI uses, derived from the MTD device.
int io_init(ubi_device* ubi, int max_beb_per1024)
{
    if (ubi->mtd->numeraseregions != 0) {
        ubi_err("multiple regions, not implemented");
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 0)
        return -EINVAL;

    ubi->peb_size = ubi->mtd->erasesize;
    ubi->peb_count = mtd_div_by_eb(ubi->mtd->size, ubi->mtd);
    ubi->flash_size = ubi->mtd->size;

    if (mtd_can_have_bb(ubi->mtd)) {
        ubi->bad_allowed = 1;
        ubi->bad_peb_limit = get_bad_peb_limit(ubi, max_beb_per1024);
    }

    if (ubi->mtd->type == MTD_TYPE_NOR) {
        ubi->nor_flash = 1;
        ubi_assert(ubi->mtd->writesize == 1);
    }

    ubi->min_io_size = ubi->mtd->writesize;
    ubi->hdrs_min_io_size = ubi->mtd->writesize >> ubi->mtd->subpage_shift;

    if (!is_power_of_2(ubi->min_io_size)) {
        ubi_err("min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }

    ubi_assert(ubi->hdrs_min_io_size > 0);
    ubi_assert(ubi->hdrs_min_io_size <= ubi->min_io_size);
    ubi_assert(ubi->min_io_size % ubi->hdrs_min_io_size == 0);

    ubi->max_write_size = ubi->mtd->writebufsize;
    if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size ||
        !is_power_of_2(ubi->max_write_size)) {
        ubi_err("bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
        return -EINVAL;
    }

    ubi->ec_hdr_alsize = ALIGN(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
    ubi->vid_hdr_alsize = ALIGN(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);

    if (ubi->vid_hdr_offset == 0) {
        ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
    } else {
        ubi->vid_hdr_aloffset = ubi->vid_hdr_offset & ~(ubi->hdrs_min_io_size - 1);
        ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
    }

    ubi->leb_start = ubi->vid_hdr_offset + UBI_VID_HDR_SIZE;
    ubi->leb_start = ALIGN(ubi->leb_start, ubi->min_io_size);

    if (ubi->vid_hdr_shift % 4) {
        ubi_err("unaligned VID header shift %d", ubi->vid_hdr_shift);
        return -EINVAL;
    }

    if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE || ubi->leb_start < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
        ubi->leb_start > ubi->peb_size - UBI_VID_HDR_SIZE || ubi->leb_start & (ubi->min_io_size - 1)) {
        ubi_err("bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
        return -EINVAL;
    }

    ubi->max_erroneous = ubi->peb_count / 10;
    if (ubi->max_erroneous < UBI_MAX_ERRONEOUS)
        ubi->max_erroneous = UBI_MAX_ERRONEOUS;

    // Both headers in one unit: writing the second would rewrite the
    // first, which flash cannot do.
    if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdrs_min_io_size) {
        ubi_warn("EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->ro_mode = 1;
    }

    ubi->leb_size = ubi->peb_size - ubi->leb_start;

    if (!(ubi->mtd->flags & MTD_FLAG_WRITEABLE)) {
        ubi_msg("MTD device %d is write-protected, attach in read-only mode", ubi->mtd->index);
        ubi->ro_mode = 1;
    }
    return 0;
}

// Grows the auto-resize volume by every available PEB, once.
int autoresize(ubi_device* ubi, int vol_id)
{
    ubi_volume_desc desc;
    ubi_volume* vol = ubi->volumes[vol_id];
    int err, old_reserved_pebs = vol->reserved_pebs;

    if (ubi->ro_mode) {
        ubi_warn("skip auto-resize because of R/O mode");
        return 0;
    }

    // The flag is cleared in the same table write that records the size.
    ubi->vtbl[vol_id].flags &= ~UBI_VTBL_AUTORESIZE_FLG;

    if (ubi->avail_pebs == 0) {
        ubi_vtbl_record vtbl_rec = ubi->vtbl[vol_id];
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            ubi_warn("cannot clean auto-resize flag for volume %d", vol_id);
    } else {
        desc.vol = vol;
        desc.mode = UBI_READWRITE;
        err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
        if (err)
            ubi_warn("cannot auto-resize volume %d", vol_id);
    }
    if (err)
        return err;

    ubi_msg("volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
            vol->reserved_pebs);
    return 0;
}

// Opens the MTD device an entry names: a number, a device name, or the
// path of its read-write character node.
mtd_info* open_mtd_by_chdev(const char* mtd_dev)
{
    path p;
    int err = kern_path(mtd_dev, LOOKUP_FOLLOW, &p);
    if (err)
        return ERR_PTR(err);

    inode* ino = p.dentry->d_inode;
    if (!ino) {
        path_put(&p);
        return ERR_PTR(-ENOENT);
    }
    umode_t mode = ino->i_mode;
    int major = imajor(ino), minor = iminor(ino);
    path_put(&p);

    if (major != MTD_CHAR_MAJOR || !S_ISCHR(mode))
        return ERR_PTR(-EINVAL);
    if (minor & 1)
        // A read-only node cannot be attached.
        return ERR_PTR(-EINVAL);
    return get_mtd_device(nullptr, minor / 2);
}

mtd_info* __init open_mtd_device(const char* mtd_dev)
{
    char* endp;
    unsigned long mtd_num = simple_strtoul(mtd_dev, &endp, 0);
    if (*endp != '\0' || endp == mtd_dev) {
        mtd_info* mtd = get_mtd_device_nm(mtd_dev);
        if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV)
            mtd = open_mtd_by_chdev(mtd_dev);
        return mtd;
    }
    if (mtd_num > INT_MAX)
        return ERR_PTR(-ENODEV);
    return get_mtd_device(nullptr, (int)mtd_num);
}

// A byte count with an optional K, M or G suffix.
int __init bytes_str_to_int(const char* str)
{
    char* endp;
    unsigned long result = simple_strtoul(str, &endp, 0);
    if (str == endp || result >= INT_MAX) {
        ubi_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }

    switch (*endp) {
    case 'G':
        result *= 1024;
        [[fallthrough]];
    case 'M':
        result *= 1024;
        [[fallthrough]];
    case 'K':
        result *= 1024;
        break;
    case '\0':
        break;
    default:
        ubi_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    return (int)result;
}

int __init ubi_mtd_param_parse(const char* val, const kernel_param*)
{
    char buf[MTD_PARAM_LEN_MAX];
    char* pbuf = &buf[0];
    char* tokens[MTD_PARAM_MAX_COUNT] = {};

    if (!val)
        return -EINVAL;

    if (mtd_devs == UBI_MAX_DEVICES) {
        ubi_err("UBI error: too many parameters, max. is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }

    size_t len = strnlen(val, MTD_PARAM_LEN_MAX);
    if (len == MTD_PARAM_LEN_MAX) {
        ubi_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    if (len == 0) {
        printk(KERN_WARNING "UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }

    strcpy(buf, val);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    for (int i = 0; i < MTD_PARAM_MAX_COUNT; i++)
        tokens[i] = strsep(&pbuf, ",");
    if (pbuf) {
        ubi_err("UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }

    mtd_dev_param* p = &mtd_dev_params[mtd_devs];
    strcpy(&p->name[0], tokens[0]);
    p->vid_hdr_offs = 0;
    p->max_beb_per1024 = 0;

    // An empty field between commas keeps the default.
    if (tokens[1] && *tokens[1]) {
        p->vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (p->vid_hdr_offs < 0)
            return p->vid_hdr_offs;
    }
    if (tokens[2] && *tokens[2]) {
        if (kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
            ubi_err("UBI error: bad value for max_beb_per1024 parameter: %s", tokens[2]);
            return -EINVAL;
        }
    }

    mtd_devs += 1;
    return 0;
}

const kernel_param_ops ubi_mtd_param_ops = {.set = ubi_mtd_param_parse, .get = nullptr, .free = nullptr};

int __init ubi_init(void)
{
    int err, i;

    if (mtd_devs > UBI_MAX_DEVICES) {
        ubi_err("too many MTD devices, maximum is %d", UBI_MAX_DEVICES);
        return -EINVAL;
    }

    ubi_class = class_create(THIS_MODULE, "ubi");
    if (IS_ERR(ubi_class)) {
        err = PTR_ERR(ubi_class);
        ubi_err("cannot create UBI class");
        goto out;
    }

    err = class_create_file(ubi_class, &class_attr_version);
    if (err) {
        ubi_err("cannot create sysfs file");
        goto out_class;
    }

    err = misc_register(&ubi_ctrl_cdev);
    if (err) {
        ubi_err("cannot register device");
        goto out_version;
    }

    ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    if (!ubi_wl_entry_slab) {
        err = -ENOMEM;
        goto out_dev_unreg;
    }

    for (i = 0; i < mtd_devs; i++) {
        mtd_dev_param* p = &mtd_dev_params[i];
        cond_resched();

        mtd_info* mtd = open_mtd_device(p->name);
        if (IS_ERR(mtd)) {
            err = PTR_ERR(mtd);
            goto out_detach;
        }

        mutex_lock(&ubi_devices_mutex);
        err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, p->vid_hdr_offs, p->max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        if (err < 0) {
            // One bad flash does not keep the others from attaching.
            ubi_err("cannot attach mtd%d", mtd->index);
            put_mtd_device(mtd);
        }
    }
    return 0;

out_detach:
    for (int k = 0; k < UBI_MAX_DEVICES; k++) {
        if (ubi_devices[k]) {
            mutex_lock(&ubi_devices_mutex);
            ubi_detach_mtd_dev(ubi_devices[k]->ubi_num, 1);
            mutex_unlock(&ubi_devices_mutex);
        }
    }
    kmem_cache_destroy(ubi_wl_entry_slab);
out_dev_unreg:
    misc_deregister(&ubi_ctrl_cdev);
out_version:
    class_remove_file(ubi_class, &class_attr_version);
out_class:
    class_destroy(ubi_class);
out:
    ubi_err("UBI error: cannot initialize UBI, error %d", err);
    return err;
}

}  // namespace

module_param_cb(mtd, &ubi_mtd_param_ops, nullptr, 0);

ubi_device* ubi_get_device(int ubi_num)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;

    spin_lock(&ubi_devices_lock);
    ubi_device* ubi = ubi_devices[ubi_num];
    if (ubi) {
        ubi_assert(ubi->ref_count >= 0);
        ubi->ref_count += 1;
        get_device(&ubi->dev);
    }
    spin_unlock(&ubi_devices_lock);
    return ubi;
}

void ubi_put_device(ubi_device* ubi)
{
    spin_lock(&ubi_devices_lock);
    ubi->ref_count -= 1;
    put_device(&ubi->dev);
    spin_unlock(&ubi_devices_lock);
}

ubi_device* ubi_get_by_major(int major)
{
    spin_lock(&ubi_devices_lock);
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_devices[i];
        if (ubi && MAJOR(ubi->cdev.cdev_dev) == (unsigned)major) {
            ubi_assert(ubi->ref_count >= 0);
            ubi->ref_count += 1;
            get_device(&ubi->dev);
            spin_unlock(&ubi_devices_lock);
            return ubi;
        }
    }
    spin_unlock(&ubi_devices_lock);
    return nullptr;
}

int ubi_major2num(int major)
{
    int ubi_num = -ENODEV;
    spin_lock(&ubi_devices_lock);
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_devices[i];
        if (ubi && MAJOR(ubi->cdev.cdev_dev) == (unsigned)major) {
            ubi_num = ubi->ubi_num;
            break;
        }
    }
    spin_unlock(&ubi_devices_lock);
    return ubi_num;
}

int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype)
{
    ubi_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    ubi_do_get_volume_info(ubi, vol, &nt.vi);
    return blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
}

int ubi_notify_all(ubi_device* ubi, int ntype, notifier_block* nb)
{
    ubi_notification nt;
    int count = 0;

    ubi_do_get_device_info(ubi, &nt.di);

    mutex_lock(&ubi->device_mutex);
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        // Volumes cannot come or go while device_mutex is held.
        if (!ubi->volumes[i])
            continue;
        ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
        if (nb)
            nb->notifier_call(nb, ntype, &nt);
        else
            blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
        count += 1;
    }
    mutex_unlock(&ubi->device_mutex);
    return count;
}

int ubi_enumerate_volumes(notifier_block* nb)
{
    int count = 0;
    // The caller holds ubi_devices_mutex: no device comes or goes.
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_devices[i];
        if (!ubi)
            continue;
        count += ubi_notify_all(ubi, UBI_VOLUME_ADDED, nb);
    }
    return count;
}

void ubi_free_internal_volumes(ubi_device* ubi)
{
    for (int i = ubi->vtbl_slots; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
        if (!ubi->volumes[i])
            continue;
        kfree(ubi->volumes[i]->eba_tbl);
        kfree(ubi->volumes[i]);
        ubi->volumes[i] = nullptr;
    }
}

int ubi_attach_mtd_dev(mtd_info* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024)
{
    ubi_device* ubi;
    int i, err, ref = 0;

    if (max_beb_per1024 < 0 || max_beb_per1024 > UBI_BEB_LIMIT_MAX)
        return -EINVAL;

    // One MTD device, one UBI device.
    for (i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi = ubi_devices[i];
        if (ubi && mtd->index == ubi->mtd->index) {
            ubi_err("mtd%d is already attached to ubi%d", mtd->index, i);
            return -EEXIST;
        }
    }

    // A volume emulated as flash on top of UBI cannot carry UBI again.
    if (mtd->type == MTD_TYPE_UBI) {
        ubi_err("refuse attaching mtd%d - it is already emulated on top of UBI", mtd->index);
        return -EINVAL;
    }

    if (ubi_num == UBI_DEV_NUM_AUTO) {
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_devices[ubi_num])
                break;
        if (ubi_num == UBI_MAX_DEVICES) {
            ubi_err("only %d UBI devices may be created", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
            return -EINVAL;
        if (ubi_devices[ubi_num]) {
            ubi_err("ubi%d already exists", ubi_num);
            return -EEXIST;
        }
    }

    ubi = static_cast<ubi_device*>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    if (!ubi)
        return -ENOMEM;

    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    ubi->autoresize_vol_id = -1;

    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    spin_lock_init(&ubi->volumes_lock);
    init_rwsem(&ubi->work_sem);
    spin_lock_init(&ubi->wl_lock);
    spin_lock_init(&ubi->ltree_lock);

    ubi_msg("attaching mtd%d to ubi%d", mtd->index, ubi_num);

    err = io_init(ubi, max_beb_per1024);
    if (err)
        goto out_free;

    err = -ENOMEM;
    ubi->peb_buf = vmalloc(ubi->peb_size);
    if (!ubi->peb_buf)
        goto out_free;

    err = ubi_attach(ubi, 0);
    if (err) {
        ubi_err("failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }

    if (ubi->autoresize_vol_id != -1)
        autoresize(ubi, ubi->autoresize_vol_id);

    err = uif_init(ubi, &ref);
    if (err)
        goto out_detach;

    ubi->bgt_thread = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_name);
    if (IS_ERR(ubi->bgt_thread)) {
        err = PTR_ERR(ubi->bgt_thread);
        ubi_err("cannot spawn \"%s\", error %d", ubi->bgt_name, err);
        goto out_uif;
    }

    ubi_msg("attached mtd%d (name \"%s\", size %llu MiB) to ubi%d", mtd->index, mtd->name,
            (unsigned long long)(ubi->flash_size >> 20), ubi_num);
    ubi_msg("PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10, ubi->leb_size);
    ubi_msg("min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
            ubi->hdrs_min_io_size);
    ubi_msg("VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset, ubi->vid_hdr_aloffset,
            ubi->leb_start);
    ubi_msg("good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
            ubi->corr_peb_count);
    ubi_msg("user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_count - UBI_INT_VOL_COUNT,
            UBI_INT_VOL_COUNT, ubi->vtbl_slots);
    ubi_msg("max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
            ubi->mean_ec, UBI_WL_THRESHOLD, (unsigned)ubi->image_seq);
    ubi_msg("available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
            ubi->avail_pebs, ubi->rsvd_pebs, ubi->beb_rsvd_pebs);

    // The device works from here on.
    spin_lock(&ubi->wl_lock);
    ubi->thread_enabled = 1;
    wake_up_process(ubi->bgt_thread);
    spin_unlock(&ubi->wl_lock);

    ubi_devices[ubi_num] = ubi;
    ubi_notify_all(ubi, UBI_VOLUME_ADDED, nullptr);
    return ubi_num;

out_uif:
    get_device(&ubi->dev);
    ubi_assert(ref);
    uif_close(ubi);
out_detach:
    ubi_wl_close(ubi);
    ubi_free_internal_volumes(ubi);
    // User volumes the interface never registered are records only.
    kill_volumes(ubi);
    vfree(ubi->vtbl);
out_free:
    vfree(ubi->peb_buf);
    if (ref)
        put_device(&ubi->dev);
    else
        kfree(ubi);
    return err;
}

int ubi_detach_mtd_dev(int ubi_num, int anyway)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -EINVAL;

    spin_lock(&ubi_devices_lock);
    put_device(&ubi->dev);
    ubi->ref_count -= 1;
    if (ubi->ref_count) {
        if (!anyway) {
            spin_unlock(&ubi_devices_lock);
            return -EBUSY;
        }
        ubi_err("%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
    }
    ubi_devices[ubi_num] = nullptr;
    spin_unlock(&ubi_devices_lock);

    ubi_assert(ubi_num == ubi->ubi_num);
    ubi_notify_all(ubi, UBI_VOLUME_REMOVED, nullptr);
    ubi_msg("detaching mtd%d from ubi%d", ubi->mtd->index, ubi_num);

    // Works are not run any more once the thread has stopped.
    if (ubi->bgt_thread)
        kthread_stop(ubi->bgt_thread);

    // The record outlives uif_close until this reference goes.
    get_device(&ubi->dev);
    uif_close(ubi);

    ubi_wl_close(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
    put_mtd_device(ubi->mtd);
    vfree(ubi->peb_buf);
    ubi_msg("mtd%d is detached from ubi%d", ubi->mtd->index, ubi->ubi_num);
    put_device(&ubi->dev);
    return 0;
}

late_initcall(ubi_init);
