// Volumes of an attached device: creating, removing, resizing and
// renaming them with the volume-table writes and the PEB accounting, their
// device-model nodes with character devices and attributes, and their
// removal at detach.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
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

// Declared ahead: vol_attribute_show and vol_attrs refer to each other.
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

// A LEB table of n entries, every LEB unmapped.
int* new_eba_table(int n)
{
    int* tbl = static_cast<int*>(kmalloc_array(n, sizeof(int), GFP_KERNEL));
    if (!tbl)
        return nullptr;
    for (int i = 0; i < n; i++)
        tbl[i] = UBI_LEB_UNMAPPED;
    return tbl;
}

}  // namespace

int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req)
{
    int i, err, vol_id = req->vol_id;
    bool registered = false;
    ubi_vtbl_record vtbl_rec;
    ubi_volume* vol;
    long long pebs;
    dev_t dev;

    if (ubi->ro_mode)
        return -EROFS;

    vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;

    spin_lock(&ubi->volumes_lock);
    if (vol_id == UBI_VOL_NUM_AUTO) {
        for (i = 0; i < ubi->vtbl_slots; i++) {
            if (!ubi->volumes[i]) {
                vol_id = i;
                break;
            }
        }
        if (vol_id == UBI_VOL_NUM_AUTO) {
            ubi_err("out of volume IDs");
            err = -ENFILE;
            goto out_unlock;
        }
        req->vol_id = vol_id;
    }

    if (ubi->volumes[vol_id]) {
        ubi_err("volume %d already exists", vol_id);
        err = -EEXIST;
        goto out_unlock;
    }
    for (i = 0; i < ubi->vtbl_slots; i++) {
        const ubi_volume* v = ubi->volumes[i];
        if (v && v->name_len == req->name_len && !strcmp(v->name, req->name)) {
            ubi_err("volume \"%s\" exists (ID %d)", req->name, i);
            err = -EEXIST;
            goto out_unlock;
        }
    }

    // The count stays 64-bit until it is known to fit: a huge request
    // must not wrap into a small volume.
    vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
    pebs = (long long)div_u64((u64)req->bytes + vol->usable_leb_size - 1, vol->usable_leb_size);
    if (pebs > ubi->avail_pebs) {
        ubi_err("not enough PEBs, only %d available", ubi->avail_pebs);
        if (ubi->corr_peb_count)
            ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
        err = -ENOSPC;
        goto out_unlock;
    }
    vol->reserved_pebs = (int)pebs;
    ubi->avail_pebs -= vol->reserved_pebs;
    ubi->rsvd_pebs += vol->reserved_pebs;
    spin_unlock(&ubi->volumes_lock);

    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_size % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, vol->name_len);
    vol->ubi = ubi;

    // Erasures of a former volume with this id end before the new one
    // takes its LEBs.
    err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
    if (err)
        goto out_acc;

    vol->eba_tbl = new_eba_table(vol->reserved_pebs);
    if (!vol->eba_tbl) {
        err = -ENOMEM;
        goto out_acc;
    }

    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = vol->reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
    } else {
        vol->used_ebs = 0;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = 0;
    }

    cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
    vol->cdev.cdev_owner = THIS_MODULE;
    dev = MKDEV(MAJOR(ubi->cdev.cdev_dev), vol_id + 1);
    err = cdev_add(&vol->cdev, dev, 1);
    if (err) {
        ubi_err("cannot add character device");
        goto out_mapping;
    }

    vol->dev.release = vol_release;
    vol->dev.parent = &ubi->dev;
    vol->dev.devt = dev;
    vol->dev.dev_class = ubi_class;
    dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    err = device_register(&vol->dev);
    // From here on the node's last reference frees the record.
    registered = true;
    if (err) {
        ubi_err("cannot register device");
        goto out_cdev;
    }

    err = volume_sysfs_init(vol);
    if (err)
        goto out_sysfs;

    memset(&vtbl_rec, 0, sizeof(vtbl_rec));
    vtbl_rec.reserved_pebs = cpu_to_be32(vol->reserved_pebs);
    vtbl_rec.alignment = cpu_to_be32(vol->alignment);
    vtbl_rec.data_pad = cpu_to_be32(vol->data_pad);
    vtbl_rec.name_len = cpu_to_be16(vol->name_len);
    vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
    memcpy(vtbl_rec.name, vol->name, vol->name_len);
    err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
    if (err)
        goto out_sysfs;

    spin_lock(&ubi->volumes_lock);
    ubi->volumes[vol_id] = vol;
    ubi->vol_count += 1;
    spin_unlock(&ubi->volumes_lock);

    ubi_volume_notify(ubi, vol, UBI_VOLUME_ADDED);
    return 0;

out_sysfs:
    // The reference keeps the record until the accounting is undone.
    get_device(&vol->dev);
    cdev_del(&vol->cdev);
    volume_sysfs_close(vol);
    goto out_acc;
out_cdev:
    cdev_del(&vol->cdev);
    goto out_acc;
out_mapping:
    kfree(vol->eba_tbl);
    vol->eba_tbl = nullptr;
out_acc:
    spin_lock(&ubi->volumes_lock);
    ubi->rsvd_pebs -= vol->reserved_pebs;
    ubi->avail_pebs += vol->reserved_pebs;
out_unlock:
    spin_unlock(&ubi->volumes_lock);
    if (registered)
        put_device(&vol->dev);
    else
        kfree(vol);
    ubi_err("cannot create volume %d, error %d", vol_id, err);
    return err;
}

int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int i, err, vol_id = vol->vol_id, reserved_pebs = vol->reserved_pebs;

    ubi_assert(desc->mode == UBI_EXCLUSIVE);
    ubi_assert(vol == ubi->volumes[vol_id]);

    if (ubi->ro_mode)
        return -EROFS;

    spin_lock(&ubi->volumes_lock);
    if (vol->ref_count > 1) {
        // Somebody besides the remover has it open.
        spin_unlock(&ubi->volumes_lock);
        return -EBUSY;
    }
    ubi->volumes[vol_id] = nullptr;
    spin_unlock(&ubi->volumes_lock);

    if (!no_vtbl) {
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
        if (err)
            goto out_err;
    }

    for (i = 0; i < reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            goto out_err;
    }

    // The record stays until the remover's handle is closed.
    cdev_del(&vol->cdev);
    volume_sysfs_close(vol);

    spin_lock(&ubi->volumes_lock);
    ubi->rsvd_pebs -= reserved_pebs;
    ubi->avail_pebs += reserved_pebs;
    ubi_update_reserved(ubi);
    ubi->vol_count -= 1;
    spin_unlock(&ubi->volumes_lock);

    ubi_volume_notify(ubi, vol, UBI_VOLUME_REMOVED);
    return 0;

out_err:
    ubi_err("cannot remove volume %d, error %d", vol_id, err);
    spin_lock(&ubi->volumes_lock);
    ubi->volumes[vol_id] = vol;
    spin_unlock(&ubi->volumes_lock);
    return err;
}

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

    new_mapping = new_eba_table(reserved_pebs);
    if (!new_mapping)
        return -ENOMEM;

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

int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list)
{
    // One table write carries every change; the removals it recorded
    // follow without writing it again.
    int err = ubi_vtbl_rename_volumes(ubi, rename_list);
    if (err)
        return err;

    for (ubi_rename_entry* re : list_entries(rename_list, &ubi_rename_entry::list)) {
        if (re->remove) {
            err = ubi_remove_volume(re->desc, 1);
            if (err)
                break;
            continue;
        }

        ubi_volume* vol = re->desc->vol;
        spin_lock(&ubi->volumes_lock);
        vol->name_len = re->new_name_len;
        memcpy(vol->name, re->new_name, re->new_name_len + 1);
        spin_unlock(&ubi->volumes_lock);
        ubi_volume_notify(ubi, vol, UBI_VOLUME_RENAMED);
    }
    return err;
}

int ubi_create_root_volume(const char* name)
{
    int ubi_num = 0;
    const char* p = name;

    // Only the named forms can be created: "ubi:NAME" and "ubiX:NAME".
    if (strncmp(p, "ubi", 3))
        return -EINVAL;
    p += 3;
    if (*p >= '0' && *p <= '9') {
        char* end;
        ubi_num = simple_strtoul(p, &end, 10);
        p = end;
    }
    if ((*p != ':' && *p != '!') || !p[1])
        return -EINVAL;
    p++;

    size_t len = strlen(p);
    if (len > UBI_VOL_NAME_MAX)
        return -ENAMETOOLONG;
    if (ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;

    // A device that carries any volume is somebody's layout: it is left
    // as it is, and a missing root volume stays an error of the mount.
    int err = 0;
    mutex_lock(&ubi->device_mutex);
    if (ubi->vol_count == UBI_INT_VOL_COUNT && !ubi->ro_mode) {
        ubi_mkvol_req req;
        memset(&req, 0, sizeof(req));
        req.vol_id = 0;
        req.alignment = 1;
        req.bytes = (long long)ubi->avail_pebs * ubi->leb_size;
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = (int16_t)len;
        memcpy(req.name, p, len);
        err = req.bytes ? ubi_create_volume(ubi, &req) : -ENOSPC;
        if (!err)
            ubi_msg("created volume %d (\"%s\") of %d LEBs on empty ubi%d for the root filesystem", req.vol_id,
                    req.name, ubi->volumes[req.vol_id]->reserved_pebs, ubi_num);
        else
            ubi_err("cannot create the root volume \"%s\" on ubi%d, error %d", req.name, ubi_num, err);
    }
    mutex_unlock(&ubi->device_mutex);
    ubi_put_device(ubi);
    return err;
}
