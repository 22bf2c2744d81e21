// Volumes of an attached device: their device-model nodes with character
// devices and attributes, their removal at detach, and resizing.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

enum vol_attr_id {
    VOL_RESERVED_EBS,
    VOL_TYPE,
    VOL_NAME,
    VOL_CORRUPTED,
    VOL_ALIGNMENT,
    VOL_USABLE_EB_SIZE,
    VOL_DATA_BYTES,
    VOL_UPD_MARKER,
};

ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf);

device_attribute vol_attrs[] = {
    __ATTR(reserved_ebs, 0444, vol_attribute_show, nullptr),
    __ATTR(type, 0444, vol_attribute_show, nullptr),
    __ATTR(name, 0444, vol_attribute_show, nullptr),
    __ATTR(corrupted, 0444, vol_attribute_show, nullptr),
    __ATTR(alignment, 0444, vol_attribute_show, nullptr),
    __ATTR(usable_eb_size, 0444, vol_attribute_show, nullptr),
    __ATTR(data_bytes, 0444, vol_attribute_show, nullptr),
    __ATTR(upd_marker, 0444, vol_attribute_show, nullptr),
};

ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf)
{
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    ubi_device* ubi = ubi_get_device(vol->ubi->ubi_num);
    if (!ubi)
        return -ENODEV;

    // The volume may have been removed meanwhile.
    spin_lock(&ubi->volumes_lock);
    if (!ubi->volumes[vol->vol_id] || ubi->volumes[vol->vol_id] != vol) {
        spin_unlock(&ubi->volumes_lock);
        ubi_put_device(ubi);
        return -ENODEV;
    }
    vol->ref_count += 1;
    spin_unlock(&ubi->volumes_lock);

    ssize_t ret;
    switch (attr - vol_attrs) {
    case VOL_RESERVED_EBS: ret = sprintf(buf, "%d\n", vol->reserved_pebs); break;
    case VOL_TYPE:
        ret = sprintf(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOLUME ? "dynamic" : "static");
        break;
    case VOL_NAME: ret = sprintf(buf, "%s\n", vol->name); break;
    case VOL_CORRUPTED: ret = sprintf(buf, "%d\n", (int)vol->corrupted); break;
    case VOL_ALIGNMENT: ret = sprintf(buf, "%d\n", vol->alignment); break;
    case VOL_USABLE_EB_SIZE: ret = sprintf(buf, "%d\n", vol->usable_leb_size); break;
    case VOL_DATA_BYTES: ret = sprintf(buf, "%lld\n", vol->used_bytes); break;
    case VOL_UPD_MARKER: ret = sprintf(buf, "%d\n", (int)vol->upd_marker); break;
    default: ret = -EINVAL; break;
    }

    spin_lock(&ubi->volumes_lock);
    vol->ref_count -= 1;
    ubi_assert(vol->ref_count >= 0);
    spin_unlock(&ubi->volumes_lock);
    ubi_put_device(ubi);
    return ret;
}

void vol_release(device* dev)
{
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    kfree(vol->eba_tbl);
    kfree(vol);
}

int volume_sysfs_init(ubi_volume* vol)
{
    for (const device_attribute& a : vol_attrs) {
        int err = device_create_file(&vol->dev, &a);
        if (err)
            return err;
    }
    return 0;
}

void volume_sysfs_close(ubi_volume* vol)
{
    for (int i = ARRAY_SIZE(vol_attrs) - 1; i >= 0; i--)
        device_remove_file(&vol->dev, &vol_attrs[i]);
    device_unregister(&vol->dev);
}

}  // namespace

int ubi_add_volume(ubi_device* ubi, ubi_volume* vol)
{
    int err, vol_id = vol->vol_id;
    dev_t dev;

    cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
    vol->cdev.cdev_owner = THIS_MODULE;
    dev = MKDEV(MAJOR(ubi->cdev.cdev_dev), vol->vol_id + 1);
    err = cdev_add(&vol->cdev, dev, 1);
    if (err) {
        ubi_err("cannot add character device for volume %d, error %d", vol_id, err);
        return err;
    }

    vol->dev.release = vol_release;
    vol->dev.parent = &ubi->dev;
    vol->dev.devt = dev;
    vol->dev.dev_class = ubi_class;
    dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    err = device_register(&vol->dev);
    if (err) {
        // The record now belongs to its node: the last reference frees it.
        cdev_del(&vol->cdev);
        ubi->volumes[vol_id] = nullptr;
        ubi->vol_count -= 1;
        put_device(&vol->dev);
        return err;
    }

    err = volume_sysfs_init(vol);
    if (err) {
        cdev_del(&vol->cdev);
        ubi->volumes[vol_id] = nullptr;
        ubi->vol_count -= 1;
        volume_sysfs_close(vol);
        return err;
    }
    return 0;
}

void ubi_free_volume(ubi_device* ubi, ubi_volume* vol)
{
    ubi->volumes[vol->vol_id] = nullptr;
    cdev_del(&vol->cdev);
    volume_sysfs_close(vol);
}

int ubi_resize_volume(ubi_volume_desc* desc, int reserved_pebs)
{
    int i, err, pebs, *new_mapping;
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    ubi_vtbl_record vtbl_rec;
    int vol_id = vol->vol_id;

    if (ubi->ro_mode)
        return -EROFS;

    if (vol->vol_type == UBI_STATIC_VOLUME && reserved_pebs < vol->used_ebs) {
        ubi_err("too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs == vol->reserved_pebs)
        return 0;

    new_mapping = static_cast<int*>(kmalloc(reserved_pebs * sizeof(int), GFP_KERNEL));
    if (!new_mapping)
        return -ENOMEM;
    for (i = 0; i < reserved_pebs; i++)
        new_mapping[i] = -1;

    spin_lock(&ubi->volumes_lock);
    if (vol->ref_count > 1) {
        spin_unlock(&ubi->volumes_lock);
        err = -EBUSY;
        goto out_free;
    }
    spin_unlock(&ubi->volumes_lock);

    pebs = reserved_pebs - vol->reserved_pebs;
    if (pebs > 0) {
        spin_lock(&ubi->volumes_lock);
        if (pebs > ubi->avail_pebs) {
            ubi_err("not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
            if (ubi->corr_peb_count)
                ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
            spin_unlock(&ubi->volumes_lock);
            err = -ENOSPC;
            goto out_free;
        }
        ubi->avail_pebs -= pebs;
        ubi->rsvd_pebs += pebs;
        for (i = 0; i < vol->reserved_pebs; i++)
            new_mapping[i] = vol->eba_tbl[i];
        kfree(vol->eba_tbl);
        vol->eba_tbl = new_mapping;
        spin_unlock(&ubi->volumes_lock);
    }

    vtbl_rec = ubi->vtbl[vol_id];
    vtbl_rec.reserved_pebs = cpu_to_be32(reserved_pebs);
    err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
    if (err)
        goto out_acc;

    if (pebs < 0) {
        for (i = 0; i < -pebs; i++) {
            err = ubi_eba_unmap_leb(ubi, vol, reserved_pebs + i);
            if (err)
                goto out_acc;
        }
        spin_lock(&ubi->volumes_lock);
        ubi->rsvd_pebs += pebs;
        ubi->avail_pebs -= pebs;
        ubi_update_reserved(ubi);
        for (i = 0; i < reserved_pebs; i++)
            new_mapping[i] = vol->eba_tbl[i];
        kfree(vol->eba_tbl);
        vol->eba_tbl = new_mapping;
        spin_unlock(&ubi->volumes_lock);
    }

    vol->reserved_pebs = reserved_pebs;
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
    }

    ubi_volume_notify(ubi, vol, UBI_VOLUME_RESIZED);
    return err;

out_acc:
    if (pebs > 0) {
        spin_lock(&ubi->volumes_lock);
        ubi->rsvd_pebs -= pebs;
        ubi->avail_pebs += pebs;
        spin_unlock(&ubi->volumes_lock);
        // The grown table stays installed; its new entries are unmapped.
        return err;
    }
out_free:
    kfree(new_mapping);
    return err;
}
