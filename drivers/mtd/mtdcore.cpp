// The registry of raw flash devices: device numbers, registration and
// removal, users told about every device, uses taken by number or name, the
// validating operations in front of the drivers' slots, the class "mtd" with
// its attributes, /proc/mtd and the backing-device records of flash.
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>

#include <drelm/backing-dev.h>
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/gfp.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kstrtox.h>
#include <drelm/log2.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <asm/page.h>

#include "mtdcore.h"

// The table of registered flash devices is kept here, together with the checked entry points to
// their drivers. add_mtd_device numbers a device in mtd_idr, creates its nodes and tells the
// registered users; del_mtd_device reverses this unless uses remain. mtd_table_mutex guards the
// table, the user list and the use counts: get_mtd_device and put_mtd_device take it, while the
// variants with leading underscores expect it held. The operation wrappers do not touch the table.
// They check what their operation needs, such as slot, range or write permission, and then call
// the driver's slot.
DEFINE_MUTEX(mtd_table_mutex);

namespace {

// Maps a device number to its mtd_info. A number is free for reuse once del_mtd_device has removed
// it.
DEFINE_IDR(mtd_idr);
LIST_HEAD(mtd_notifiers);

// Mapping capabilities of flash: copies only, or direct read (and write)
// mappings of memory-like devices.
constexpr unsigned int MTD_BDI_CAPS_UNMAP = 0x4;
constexpr unsigned int MTD_BDI_CAPS_ROMAP = 0x5c;
constexpr unsigned int MTD_BDI_CAPS_RWMAP = 0x7c;

constinit backing_dev_info mtd_bdi_unmappable = {.caps = MTD_BDI_CAPS_UNMAP};
constinit backing_dev_info mtd_bdi_ro_mappable = {.caps = MTD_BDI_CAPS_ROMAP};
constinit backing_dev_info mtd_bdi_rw_mappable = {.caps = MTD_BDI_CAPS_RWMAP};

proc_dir_entry* proc_mtd;

// The drvdata is null for the read-only node, which add_mtd_device creates without any, so a
// device is suspended once and not once per node.
int mtd_cls_suspend(device* dev, pm_message_t)
{
    mtd_info* mtd = static_cast<mtd_info*>(dev_get_drvdata(dev));
    return mtd ? mtd_suspend(mtd) : 0;
}

int mtd_cls_resume(device* dev)
{
    mtd_info* mtd = static_cast<mtd_info*>(dev_get_drvdata(dev));
    if (mtd)
        mtd_resume(mtd);
    return 0;
}

constinit device_class mtd_class = {
    .name = "mtd",
    .owner = THIS_MODULE,
    .suspend = mtd_cls_suspend,
    .resume = mtd_cls_resume,
};

// The read-only node goes with the read-write one.
void mtd_release(device* dev)
{
    // Runs when the last reference to the device is dropped. The read-only node has the number
    // directly above, so it can be found from the index alone.
    dev_t index = MTD_DEVT(dev_to_mtd(dev)->index);
    device_destroy(&mtd_class, index + 1);
}

struct type_name {
    u8 type;
    const char* name;
};

constexpr type_name mtd_type_names[] = {
    {MTD_TYPE_ABSENT, "absent"}, {MTD_TYPE_RAM, "ram"},          {MTD_TYPE_ROM, "rom"},
    {MTD_TYPE_NOR, "nor"},       {MTD_TYPE_NAND, "nand"},        {MTD_TYPE_DATAFLASH, "dataflash"},
    {MTD_TYPE_UBI, "ubi"},
};

mtd_info* attr_mtd(device* dev) { return static_cast<mtd_info*>(dev_get_drvdata(dev)); }

// A type missing from the table is shown as "unknown" instead of failing the read.
ssize_t mtd_type_show(device* dev, device_attribute*, char* buf)
{
    const char* type = "unknown";
    for (const type_name& t : mtd_type_names)
        if (t.type == attr_mtd(dev)->type)
            type = t.name;
    return snprintf(buf, PAGE_SIZE, "%s\n", type);
}

ssize_t mtd_flags_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%lx\n", (unsigned long)attr_mtd(dev)->flags);
}

ssize_t mtd_size_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)attr_mtd(dev)->size);
}

ssize_t mtd_erasesize_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)attr_mtd(dev)->erasesize);
}

ssize_t mtd_writesize_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)attr_mtd(dev)->writesize);
}

ssize_t mtd_subpagesize_show(device* dev, device_attribute*, char* buf)
{
    mtd_info* mtd = attr_mtd(dev);
    // The page is divided by a power of two: writesize 2048 with subpage_shift 2 gives 512.
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd->writesize >> mtd->subpage_shift);
}

ssize_t mtd_oobsize_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)attr_mtd(dev)->oobsize);
}

ssize_t mtd_numeraseregions_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", attr_mtd(dev)->numeraseregions);
}

ssize_t mtd_name_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", attr_mtd(dev)->name);
}

ssize_t mtd_ecc_strength_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", attr_mtd(dev)->ecc_strength);
}

ssize_t mtd_bitflip_threshold_show(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", attr_mtd(dev)->bitflip_threshold);
}

ssize_t mtd_bitflip_threshold_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int threshold;
    // Base 0 accepts decimal, 0x-prefixed hexadecimal and 0-prefixed octal. Text that is not a
    // number leaves the threshold untouched.
    int err = kstrtouint(buf, 0, &threshold);
    if (err)
        return err;
    // A 0 is stored as it stands, unlike at registration, where 0 is replaced by ecc_strength. On
    // a device with ECC, mtd_bitflip_result then reports -EUCLEAN even for a read without flips.
    attr_mtd(dev)->bitflip_threshold = threshold;
    // Returning count tells the writer that the whole input was used.
    return count;
}

DEVICE_ATTR(type, 0444, mtd_type_show, nullptr);
DEVICE_ATTR(flags, 0444, mtd_flags_show, nullptr);
DEVICE_ATTR(size, 0444, mtd_size_show, nullptr);
DEVICE_ATTR(erasesize, 0444, mtd_erasesize_show, nullptr);
DEVICE_ATTR(writesize, 0444, mtd_writesize_show, nullptr);
DEVICE_ATTR(subpagesize, 0444, mtd_subpagesize_show, nullptr);
DEVICE_ATTR(oobsize, 0444, mtd_oobsize_show, nullptr);
DEVICE_ATTR(numeraseregions, 0444, mtd_numeraseregions_show, nullptr);
DEVICE_ATTR(name, 0444, mtd_name_show, nullptr);
DEVICE_ATTR(ecc_strength, 0444, mtd_ecc_strength_show, nullptr);
DEVICE_ATTR(bitflip_threshold, 0644, mtd_bitflip_threshold_show, mtd_bitflip_threshold_store);

// The list ends with nullptr. A new attribute needs its DEVICE_ATTR above and an entry here, or it
// does not appear in sysfs.
attribute* mtd_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_flags.attr,           &dev_attr_size.attr,
    &dev_attr_erasesize.attr,     &dev_attr_writesize.attr,       &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,       &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    &dev_attr_ecc_strength.attr,  &dev_attr_bitflip_threshold.attr, nullptr,
};

const attribute_group mtd_group = {.attrs = mtd_attrs};
const attribute_group* mtd_groups[] = {&mtd_group, nullptr};

const device_type mtd_devtype = {
    .name = "mtd",
    .groups = mtd_groups,
    .release = mtd_release,
};

// Powers of two get a shift and a mask; anything else divides.
void mtd_derive_shift(u32 size, u32* shift, u32* mask)
{
    // 131072 gives shift 17 and mask 0x1ffff. For a size that is not a power of two both results
    // are 0, so users must check for that and divide.
    if (size && is_power_of_2(size)) {
        *shift = ilog2(size);
        *mask = size - 1;
    } else {
        *shift = 0;
        *mask = 0;
    }
}

// The range check of the wrappers: the offset inside the device and the
// length not beyond its end.
bool mtd_range_bad(const mtd_info* mtd, u64 ofs, u64 len) { return ofs > mtd->size || len > mtd->size - ofs; }

bool mtd_writeable(const mtd_info* mtd) { return mtd->flags & MTD_FLAG_WRITEABLE; }

// Corrected bitflips at or above the device's threshold become -EUCLEAN.
int mtd_bitflip_result(const mtd_info* mtd, int ret_code)
{
    // A driver's read returns a negative error or a number of corrected bitflips. With
    // ecc_strength 8 and threshold 6, a result of 5 becomes 0 and a result of 6 becomes -EUCLEAN.
    if (ret_code < 0)
        return ret_code;
    if (mtd->ecc_strength == 0)
        return 0;
    return ret_code >= (int)mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_proc_show(seq_file* m, void*)
{
    seq_puts(m, "dev:    size   erasesize  name\n");
    // Held for the whole listing, so no device can be removed between finding it and printing its
    // name.
    mutex_guard g(&mtd_table_mutex);
    for (mtd_info* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size,
                   mtd->erasesize, mtd->name);
    return 0;
}

int mtd_proc_open(inode*, file* f) { return single_open(f, mtd_proc_show, nullptr); }

const file_operations mtd_proc_ops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mtd_proc_open,
    .release = single_release,
};

int __init mtd_bdi_init(backing_dev_info* bdi, const char* name)
{
    int ret = bdi_init(bdi);
    // The name is passed through "%s" so that it is not itself read as a format.
    if (!ret)
        ret = bdi_register(bdi, nullptr, "%s", name);
    if (ret)
        bdi_destroy(bdi);
    return ret;
}

// Sets up the class, the three backing-device records and /proc/mtd in turn. A failure jumps to
// the label that undoes the completed steps in reverse order.
int __init init_mtd(void)
{
    int ret = class_register(&mtd_class);
    if (ret)
        goto err_reg;
    ret = mtd_bdi_init(&mtd_bdi_unmappable, "mtd-unmap");
    if (ret)
        goto err_bdi1;
    ret = mtd_bdi_init(&mtd_bdi_ro_mappable, "mtd-romap");
    if (ret)
        goto err_bdi2;
    ret = mtd_bdi_init(&mtd_bdi_rw_mappable, "mtd-rwmap");
    if (ret)
        goto err_bdi3;
    proc_mtd = proc_create("mtd", 0, nullptr, &mtd_proc_ops);
    if (!proc_mtd) {
        ret = -ENOMEM;
        goto err_proc;
    }
    return 0;

// The labels fall through on purpose: a later failure enters higher up and so undoes more.
err_proc:
    bdi_destroy(&mtd_bdi_rw_mappable);
err_bdi3:
    bdi_destroy(&mtd_bdi_ro_mappable);
err_bdi2:
    bdi_destroy(&mtd_bdi_unmappable);
err_bdi1:
    class_unregister(&mtd_class);
err_reg:
    pr_err("Error registering mtd class or bdi: %d\n", ret);
    return ret;
}

}  // namespace

extern "C" {

// Returns 0 on success and 1 on failure, not a negative error code, so callers should test for
// nonzero. The mtd_info is not copied and must stay in place while registered.
int add_mtd_device(mtd_info* mtd)
{
    // A record set earlier, for instance by mtd_concat_create, is kept; otherwise the type decides
    // how the device may be mapped.
    if (!mtd->bdi) {
        if (mtd->type == MTD_TYPE_RAM)
            mtd->bdi = &mtd_bdi_rw_mappable;
        else if (mtd->type == MTD_TYPE_ROM)
            mtd->bdi = &mtd_bdi_ro_mappable;
        else
            mtd->bdi = &mtd_bdi_unmappable;
    }

    // Other code divides by writesize, mtd_kmalloc_up_to among it, so a device that leaves it 0 is
    // stopped here.
    BUG_ON(mtd->writesize == 0);
    mutex_lock(&mtd_table_mutex);

    // Takes the lowest free number from 0 up; an end of 0 means no upper limit.
    int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
    if (i < 0)
        goto fail_locked;

    mtd->index = i;
    mtd->usecount = 0;
    // By default a read reports -EUCLEAN only when the flips reach the full correcting strength.
    if (mtd->bitflip_threshold == 0)
        mtd->bitflip_threshold = mtd->ecc_strength;
    mtd_derive_shift(mtd->erasesize, &mtd->erasesize_shift, &mtd->erasesize_mask);
    mtd_derive_shift(mtd->writesize, &mtd->writesize_shift, &mtd->writesize_mask);

    // Chips that come up locked are unlocked for writing.
    if ((mtd->flags & MTD_FLAG_WRITEABLE) && (mtd->flags & MTD_FLAG_POWERUP_LOCK)) {
        // A driver without an unlock slot is not worth a warning. Other failures are only logged,
        // and registration goes on.
        int err = mtd_unlock(mtd, 0, mtd->size);
        if (err && err != -EOPNOTSUPP)
            printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
    }

    {
        // The record may be registered again after a removal: its device
        // starts afresh, keeping only the parent the driver set.
        device* parent = mtd->dev.parent;
        memset(&mtd->dev, 0, sizeof(mtd->dev));
        mtd->dev.parent = parent;
    }
    mtd->dev.type = &mtd_devtype;
    mtd->dev.dev_class = &mtd_class;
    mtd->dev.devt = MTD_DEVT(i);
    dev_set_name(&mtd->dev, "mtd%d", i);
    // This is where the class callbacks and the attributes get the mtd_info from; it has to be set
    // before device_register makes the attributes visible.
    dev_set_drvdata(&mtd->dev, mtd);
    if (device_register(&mtd->dev) != 0)
        goto fail_added;

    device_create(&mtd_class, mtd->dev.parent, MTD_DEVT(i) + 1, nullptr, "mtd%dro", i);

    // The add callbacks run with the mutex held, so they must take a use with __get_mtd_device;
    // get_mtd_device would wait for the same mutex forever.
    for (mtd_notifier* n : list_entries(&mtd_notifiers, &mtd_notifier::list))
        n->add(mtd);

    mutex_unlock(&mtd_table_mutex);
    // Keeps this module loaded while the device is registered; del_mtd_device gives the reference
    // back.
    __module_get(THIS_MODULE);
    return 0;

fail_added:
    idr_remove(&mtd_idr, i);
fail_locked:
    mutex_unlock(&mtd_table_mutex);
    return 1;
}

// Returns -ENODEV for a device that is not registered, -EBUSY while uses remain, and 0 once the
// device is gone.
int del_mtd_device(mtd_info* mtd)
{
    int ret;
    mutex_lock(&mtd_table_mutex);

    // Compares pointers, since the index of an unregistered record may be stale and belong to
    // another device by now.
    if (idr_find(&mtd_idr, mtd->index) != mtd) {
        ret = -ENODEV;
        goto out_error;
    }

    // Users are told even when the device turns out to be busy.
    for (mtd_notifier* n : list_entries(&mtd_notifiers, &mtd_notifier::list))
        n->remove(mtd);

    // Read after the remove callbacks, so uses they gave back with __put_mtd_device no longer
    // count.
    if (mtd->usecount) {
        printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name,
               mtd->usecount);
        ret = -EBUSY;
    } else {
        device_unregister(&mtd->dev);
        idr_remove(&mtd_idr, mtd->index);
        module_put(THIS_MODULE);
        ret = 0;
    }

out_error:
    mutex_unlock(&mtd_table_mutex);
    return ret;
}

// Joining the list and hearing about the present devices happen under one hold of the mutex, so a
// device registered meanwhile is neither missed nor announced twice.
void register_mtd_user(mtd_notifier* n)
{
    mutex_guard g(&mtd_table_mutex);
    list_add(&n->list, &mtd_notifiers);
    __module_get(THIS_MODULE);
    for (mtd_info* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        n->add(mtd);
}

// The leaving user gets a remove call for each device still registered, which gives it the chance
// to drop its uses.
int unregister_mtd_user(mtd_notifier* n)
{
    mutex_guard g(&mtd_table_mutex);
    module_put(THIS_MODULE);
    for (mtd_info* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        n->remove(mtd);
    list_del(&n->list);
    return 0;
}

// Finds a device by number, by pointer or by both, and takes a use of it. The result is an ERR_PTR
// on failure, never null, and a success must be paired with put_mtd_device.
mtd_info* get_mtd_device(mtd_info* mtd, int num)
{
    mtd_info* ret = nullptr;
    mutex_guard g(&mtd_table_mutex);

    // With -1 the table is searched for the pointer itself. It is only compared, not followed,
    // until it has been found registered.
    if (num == -1) {
        int id;
        mtd_info* other;
        idr_for_each_entry(&mtd_idr, other, id) {
            if (other == mtd) {
                ret = mtd;
                break;
            }
        }
    } else if (num >= 0) {
        // A null mtd accepts whatever holds the number; otherwise the number must belong to that
        // very device.
        ret = static_cast<mtd_info*>(idr_find(&mtd_idr, num));
        if (mtd && mtd != ret)
            ret = nullptr;
    }

    if (!ret)
        return ERR_PTR(-ENODEV);
    int err = __get_mtd_device(ret);
    if (err)
        return ERR_PTR(err);
    return ret;
}

// The walk goes by ascending number, so of several devices with the same name the lowest-numbered
// one is returned. The use is taken before the mutex is released.
mtd_info* get_mtd_device_nm(const char* name)
{
    mtd_info* found = nullptr;
    mutex_guard g(&mtd_table_mutex);

    for (mtd_info* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) {
        if (!strcmp(name, mtd->name)) {
            found = mtd;
            break;
        }
    }
    if (!found)
        return ERR_PTR(-ENODEV);
    int err = __get_mtd_device(found);
    if (err)
        return ERR_PTR(err);
    return found;
}

int __get_mtd_device(mtd_info* mtd)
{
    // The driver's module is pinned before get_device is called, because that code lives in it. If
    // get_device refuses, the pin is released and usecount stays as it was.
    if (!try_module_get(mtd->owner))
        return -ENODEV;
    if (mtd->get_device) {
        int err = mtd->get_device(mtd);
        if (err) {
            module_put(mtd->owner);
            return err;
        }
    }
    mtd->usecount++;
    return 0;
}

void put_mtd_device(mtd_info* mtd)
{
    mutex_guard g(&mtd_table_mutex);
    __put_mtd_device(mtd);
}

void __put_mtd_device(mtd_info* mtd)
{
    --mtd->usecount;
    // A negative count means a use was given back more often than it was taken.
    BUG_ON(mtd->usecount < 0);
    if (mtd->put_device)
        mtd->put_device(mtd);
    // Last, because put_device is the module's own code and must finish before the module may be
    // unloaded.
    module_put(mtd->owner);
}

mtd_info* __mtd_next_device(int start)
{
    // Returns the first device numbered start or higher, or null. Loops pass index + 1 to go on,
    // which steps over gaps left by removals.
    return static_cast<mtd_info*>(idr_get_next(&mtd_idr, &start));
}

// Success means the erase was accepted; its outcome is in instr->state, which the driver may set
// later.
int mtd_erase(mtd_info* mtd, erase_info* instr)
{
    if (instr->addr > mtd->size || instr->len > mtd->size - instr->addr)
        return -EINVAL;
    if (!mtd_writeable(mtd))
        return -EROFS;
    // Cleared before the driver runs, so an address found there afterwards comes from this erase.
    instr->fail_addr = MTD_FAIL_ADDR_UNSET;
    // An empty erase is completed here with state and callback, so a caller waiting for either is
    // not left hanging.
    if (!instr->len) {
        instr->state = ERASE_STATE_DONE;
        mtd_erase_callback(instr);
        return 0;
    }
    return mtd->erase(mtd, instr);
}

// All results are cleared before the first check, so a failing call leaves no stale pointer
// behind. phys is optional.
int mtd_point(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys)
{
    *retlen = 0;
    *virt = nullptr;
    if (phys)
        *phys = 0;
    if (!mtd->point)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(mtd_info* mtd, u64 from, size_t len)
{
    // Tests the point slot rather than unpoint, so a driver that offers the first must supply the
    // second too.
    if (!mtd->point)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->unpoint(mtd, from, len);
}

// Errors come back as negative codes cast to unsigned long, in the same value as an address, so
// callers must check for the error range.
unsigned long mtd_get_unmapped_area(mtd_info* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags)
{
    if (!mtd->get_unmapped_area)
        return (unsigned long)-EOPNOTSUPP;
    if (offset > mtd->size || len > mtd->size - offset)
        return (unsigned long)-EINVAL;
    return mtd->get_unmapped_area(mtd, len, offset, flags);
}

int mtd_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (mtd_range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    // The driver's flip count does not reach the caller; it is turned into 0 or -EUCLEAN.
    return mtd_bitflip_result(mtd, mtd->read(mtd, from, len, retlen, buf));
}

int mtd_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    *retlen = 0;
    if (mtd_range_bad(mtd, to, len))
        return -EINVAL;
    // A driver without a write slot is treated as read-only, where the optional operations answer
    // -EOPNOTSUPP.
    if (!mtd->write || !mtd_writeable(mtd))
        return -EROFS;
    if (!len)
        return 0;
    return mtd->write(mtd, to, len, retlen, buf);
}

// Has its own slot and does not fall back on the ordinary write; without the slot the result is
// -EOPNOTSUPP.
int mtd_panic_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    *retlen = 0;
    if (!mtd->panic_write)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, to, len))
        return -EINVAL;
    if (!mtd_writeable(mtd))
        return -EROFS;
    if (!len)
        return 0;
    return mtd->panic_write(mtd, to, len, retlen, buf);
}

int mtd_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    ops->retlen = ops->oobretlen = 0;
    if (!mtd->read_oob)
        return -EOPNOTSUPP;
    // ops->len describes the data buffer, so it is checked only when there is one. The OOB lengths
    // are passed on to the driver unchecked.
    if (ops->datbuf && mtd_range_bad(mtd, from, ops->len))
        return -EINVAL;
    return mtd_bitflip_result(mtd, mtd->read_oob(mtd, from, ops));
}

int mtd_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    ops->retlen = ops->oobretlen = 0;
    if (!mtd->write_oob)
        return -EOPNOTSUPP;
    if (!mtd_writeable(mtd))
        return -EROFS;
    if (ops->datbuf && mtd_range_bad(mtd, to, ops->len))
        return -EINVAL;
    return mtd->write_oob(mtd, to, ops);
}

// This and the following protection-register wrappers test the slot first, so an unsupported
// device answers -EOPNOTSUPP even for length 0. They compare no range with mtd->size and pass it
// on to the driver.
int mtd_get_fact_prot_info(mtd_info* mtd, otp_info* buf, size_t len)
{
    if (!mtd->get_fact_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->get_fact_prot_info(mtd, buf, len);
}

int mtd_read_fact_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (!mtd->read_fact_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->read_fact_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_info* mtd, otp_info* buf, size_t len)
{
    if (!mtd->get_user_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->get_user_prot_info(mtd, buf, len);
}

int mtd_read_user_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (!mtd->read_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->read_user_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_info* mtd, u64 to, size_t len, size_t* retlen, u8* buf)
{
    *retlen = 0;
    if (!mtd->write_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->write_user_prot_reg(mtd, to, len, retlen, buf);
}

int mtd_lock_user_prot_reg(mtd_info* mtd, u64 from, size_t len)
{
    if (!mtd->lock_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return mtd->lock_user_prot_reg(mtd, from, len);
}

// Uses the driver's gathered write if there is one; otherwise the vectors go one after another
// through mtd_write, which checks the range of each.
int mtd_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    *retlen = 0;
    if (!mtd_writeable(mtd))
        return -EROFS;
    if (mtd->writev)
        return mtd->writev(mtd, vecs, count, to, retlen);

    size_t totlen = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t thislen;
        ret = mtd_write(mtd, to, vecs[i].iov_len, &thislen, static_cast<const u8*>(vecs[i].iov_base));
        // Added before the result is examined, so *retlen includes the part of a vector written
        // before an error or a short write ended the loop.
        totlen += thislen;
        if (ret || thislen != vecs[i].iov_len)
            break;
        to += vecs[i].iov_len;
    }
    *retlen = totlen;
    return ret;
}

int mtd_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    if (!mtd->lock)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->lock(mtd, ofs, len);
}

int mtd_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    if (!mtd->unlock)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->unlock(mtd, ofs, len);
}

int mtd_is_locked(mtd_info* mtd, u64 ofs, u64 len)
{
    if (!mtd->is_locked)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    return mtd->is_locked(mtd, ofs, len);
}

// A device without the slot has no bad blocks to report, so the answer is 0 and not an error.
int mtd_block_isbad(mtd_info* mtd, u64 ofs)
{
    if (!mtd->block_isbad)
        return 0;
    // The offset names a block and carries no length, so one equal to the size is already outside.
    if (ofs >= mtd->size)
        return -EINVAL;
    return mtd->block_isbad(mtd, ofs);
}

int mtd_block_markbad(mtd_info* mtd, u64 ofs)
{
    if (!mtd->block_markbad)
        return -EOPNOTSUPP;
    if (ofs >= mtd->size)
        return -EINVAL;
    if (!mtd_writeable(mtd))
        return -EROFS;
    return mtd->block_markbad(mtd, ofs);
}

void mtd_sync(mtd_info* mtd)
{
    if (mtd->sync)
        mtd->sync(mtd);
}

int mtd_suspend(mtd_info* mtd)
{
    return mtd->suspend ? mtd->suspend(mtd) : 0;
}

void mtd_resume(mtd_info* mtd)
{
    if (mtd->resume)
        mtd->resume(mtd);
}

// Allocates the largest buffer it can get up to *size and stores the size obtained there. The
// caller must use that value, check for null and release the buffer with kfree.
void* mtd_kmalloc_up_to(const mtd_info* mtd, size_t* size)
{
    // The larger tries give up early and quietly, since a smaller one follows.
    constexpr gfp_t flags = GFP_CAN_SLEEP | GFP_QUIET | GFP_NO_KSWAPD | GFP_NO_RETRY;
    size_t min_alloc = max_t(size_t, mtd->writesize, PAGE_SIZE);

    if (*size > KMALLOC_MAX_SIZE)
        *size = KMALLOC_MAX_SIZE;
    // Each round halves the size and rounds up to whole write units: with writesize 2048, 100000
    // goes to 50000 and then to 51200. The loop ends at the larger of one page and one write unit.
    while (*size > min_alloc) {
        void* kbuf = kmalloc(*size, flags);
        if (kbuf)
            return kbuf;
        *size >>= 1;
        *size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
    }
    // The last try may wait for memory; it can still fail.
    return kmalloc(*size, GFP_KERNEL);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(add_mtd_device);
EXPORT_SYMBOL_GPL(del_mtd_device);
EXPORT_SYMBOL_GPL(register_mtd_user);
EXPORT_SYMBOL_GPL(unregister_mtd_user);
EXPORT_SYMBOL_GPL(get_mtd_device);
EXPORT_SYMBOL_GPL(get_mtd_device_nm);
EXPORT_SYMBOL_GPL(__get_mtd_device);
EXPORT_SYMBOL_GPL(put_mtd_device);
EXPORT_SYMBOL_GPL(__put_mtd_device);
EXPORT_SYMBOL_GPL(mtd_erase);
EXPORT_SYMBOL_GPL(mtd_point);
EXPORT_SYMBOL_GPL(mtd_unpoint);
EXPORT_SYMBOL_GPL(mtd_get_unmapped_area);
EXPORT_SYMBOL_GPL(mtd_read);
EXPORT_SYMBOL_GPL(mtd_write);
EXPORT_SYMBOL_GPL(mtd_panic_write);
EXPORT_SYMBOL_GPL(mtd_read_oob);
EXPORT_SYMBOL_GPL(mtd_write_oob);
EXPORT_SYMBOL_GPL(mtd_get_fact_prot_info);
EXPORT_SYMBOL_GPL(mtd_read_fact_prot_reg);
EXPORT_SYMBOL_GPL(mtd_get_user_prot_info);
EXPORT_SYMBOL_GPL(mtd_read_user_prot_reg);
EXPORT_SYMBOL_GPL(mtd_write_user_prot_reg);
EXPORT_SYMBOL_GPL(mtd_lock_user_prot_reg);
EXPORT_SYMBOL_GPL(mtd_writev);
EXPORT_SYMBOL_GPL(mtd_lock);
EXPORT_SYMBOL_GPL(mtd_unlock);
EXPORT_SYMBOL_GPL(mtd_is_locked);
EXPORT_SYMBOL_GPL(mtd_block_isbad);
EXPORT_SYMBOL_GPL(mtd_block_markbad);
EXPORT_SYMBOL_GPL(mtd_kmalloc_up_to);

// Runs init_mtd at boot, or on loading when built as a module. The class must be registered before
// add_mtd_device can register devices in it.
device_initcall(init_mtd);
