// The character devices of UBI: the control node attaches and detaches
// MTD devices, a device node creates, removes, resizes and renames
// volumes, and a volume node reads its volume, takes updates, atomic LEB
// changes and direct writes, and answers the LEB requests.
#include "ubi.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>

namespace {

// An update or LEB change needs the volume to itself: the handle that
// starts it becomes the only one. Returns the handle's former mode.
int get_exclusive(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    int users, err;

    spin_lock(&vol->ubi->volumes_lock);
    users = vol->readers + vol->writers + vol->exclusive;
    ubi_assert(users > 0);
    if (users > 1) {
        ubi_err("%d users for volume %d", users, vol->vol_id);
        err = -EBUSY;
    } else {
        vol->readers = vol->writers = 0;
        vol->exclusive = 1;
        err = desc->mode;
        desc->mode = UBI_EXCLUSIVE;
    }
    spin_unlock(&vol->ubi->volumes_lock);
    return err;
}

void revoke_exclusive(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;

    spin_lock(&vol->ubi->volumes_lock);
    ubi_assert(vol->readers == 0 && vol->writers == 0);
    ubi_assert(vol->exclusive == 1 && desc->mode == UBI_EXCLUSIVE);
    vol->exclusive = 0;
    vol->writers = 1;
    desc->mode = UBI_READWRITE;
    spin_unlock(&vol->ubi->volumes_lock);
}

int vol_cdev_open(inode* ino, file* f)
{
    int vol_id = iminor(ino) - 1;
    int ubi_num = ubi_major2num(imajor(ino));
    if (ubi_num < 0)
        return ubi_num;

    int mode = (f->f_mode & FMODE_WRITE) ? UBI_READWRITE : UBI_READONLY;
    ubi_volume_desc* desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc))
        return PTR_ERR(desc);
    f->f_private = desc;
    return 0;
}

int vol_cdev_release(inode*, file* f)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;

    // The marker stays on flash: the volume reads as damaged until it is
    // updated again.
    if (vol->updating)
        ubi_warn("update of volume %d not finished, volume is damaged", vol->vol_id);
    if (vol->updating || vol->changing_leb)
        ubi_drop_update(vol);
    ubi_close_volume(desc);
    return 0;
}

loff_t vol_cdev_llseek(file* f, loff_t offset, int origin)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;
    loff_t new_offset;

    if (vol->updating) {
        ubi_err("updating");
        return -EBUSY;
    }

    switch (origin) {
    case 0:
        new_offset = offset;
        break;
    case 1:
        new_offset = f->f_pos + offset;
        break;
    case 2:
        new_offset = vol->used_bytes + offset;
        break;
    default:
        return -EINVAL;
    }

    if (new_offset < 0 || new_offset > vol->used_bytes) {
        ubi_err("bad seek %lld", new_offset);
        return -EINVAL;
    }
    f->f_pos = new_offset;
    return new_offset;
}

int vol_cdev_fsync(file* f, loff_t, loff_t, int)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    inode* ino = file_inode(f);
    mutex_lock(&ino->i_mutex);
    int err = ubi_sync(desc->vol->ubi->ubi_num);
    mutex_unlock(&ino->i_mutex);
    return err;
}

ssize_t vol_cdev_read(file* f, char* buf, size_t count, loff_t* offp)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err, lnum, off, len, tbuf_size;
    size_t count_save = count;
    char* tbuf;

    if (vol->updating) {
        ubi_err("updating");
        return -EBUSY;
    }
    if (vol->upd_marker) {
        ubi_err("damaged volume, update marker is set");
        return -EBADF;
    }
    if (*offp == vol->used_bytes || count == 0)
        return 0;
    if (*offp > vol->used_bytes)
        return 0;

    if (*offp + (loff_t)count > vol->used_bytes)
        count_save = count = vol->used_bytes - *offp;

    tbuf_size = vol->usable_leb_size;
    if (count < (size_t)tbuf_size)
        tbuf_size = ALIGN(count, ubi->min_io_size);
    tbuf = static_cast<char*>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;

    len = count > (size_t)tbuf_size ? tbuf_size : count;
    lnum = (int)div_s64_rem(*offp, vol->usable_leb_size, &off);

    do {
        cond_resched();
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;

        err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
        if (err)
            break;

        off += len;
        if (off == vol->usable_leb_size) {
            lnum += 1;
            off -= vol->usable_leb_size;
        }

        count -= len;
        *offp += len;

        if (copy_to_user(buf, tbuf, len)) {
            err = -EFAULT;
            break;
        }
        buf += len;
        len = count > (size_t)tbuf_size ? tbuf_size : count;
    } while (count);

    vfree(tbuf);
    return err ? err : count_save - count;
}

ssize_t vol_cdev_direct_write(file* f, const char* buf, size_t count, loff_t* offp)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int lnum, off, len, tbuf_size, err = 0;
    size_t count_save = count;
    char* tbuf;

    if (!vol->direct_writes)
        return -EPERM;
    if (vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;

    lnum = (int)div_s64_rem(*offp, vol->usable_leb_size, &off);
    if (off & (ubi->min_io_size - 1)) {
        ubi_err("unaligned position");
        return -EINVAL;
    }

    // A position at or past the end (pwrite takes any) has no room left.
    if (*offp >= vol->used_bytes)
        return -ENOSPC;
    if (*offp + (loff_t)count > vol->used_bytes)
        count_save = count = vol->used_bytes - *offp;

    if (count & (ubi->min_io_size - 1)) {
        ubi_err("unaligned write length");
        return -EINVAL;
    }

    tbuf_size = vol->usable_leb_size;
    if (count < (size_t)tbuf_size)
        tbuf_size = ALIGN(count, ubi->min_io_size);
    tbuf = static_cast<char*>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;

    len = count > (size_t)tbuf_size ? tbuf_size : count;
    while (count) {
        cond_resched();
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;

        if (copy_from_user(tbuf, buf, len)) {
            err = -EFAULT;
            break;
        }
        err = ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
        if (err)
            break;

        off += len;
        if (off == vol->usable_leb_size) {
            lnum += 1;
            off -= vol->usable_leb_size;
        }
        count -= len;
        *offp += len;
        buf += len;
        len = count > (size_t)tbuf_size ? tbuf_size : count;
    }

    vfree(tbuf);
    return err ? err : count_save - count;
}

ssize_t vol_cdev_write(file* f, const char* buf, size_t count, loff_t* offp)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err;

    if (!vol->updating && !vol->changing_leb)
        return vol_cdev_direct_write(f, buf, count, offp);

    // One call takes at most what an int counts; the writer loops.
    if (count > INT_MAX)
        count = INT_MAX;
    bool update = vol->updating;
    if (update)
        err = ubi_more_update_data(ubi, vol, buf, (int)count);
    else
        err = ubi_more_leb_change_data(ubi, vol, buf, (int)count);
    if (err < 0) {
        ubi_err("cannot accept more %zd bytes of data, error %d", (int)count, err);
        return err;
    }
    if (err == 0)
        return count;

    // The operation is complete; a finished update is checked like a
    // freshly attached volume.
    count = err;
    if (update) {
        err = ubi_check_volume(ubi, vol->vol_id);
        if (err < 0)
            return err;
        if (err) {
            ubi_warn("volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->checked = 1;
        ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
    }
    revoke_exclusive(desc);
    return count;
}

long vol_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    ubi_volume_desc* desc = static_cast<ubi_volume_desc*>(f->f_private);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    void* argp = reinterpret_cast<void*>(arg);
    int err = 0;

    switch (cmd) {
    case UBI_IOCVOLUP: {
        long long bytes, rsvd_bytes;

        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (copy_from_user(&bytes, argp, sizeof(bytes)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY)
            return -EROFS;

        rsvd_bytes = (long long)vol->reserved_pebs * (ubi->leb_size - vol->data_pad);
        if (bytes < 0 || bytes > rsvd_bytes)
            return -EINVAL;

        err = get_exclusive(desc);
        if (err < 0)
            return err;

        err = ubi_start_update(ubi, vol, bytes);
        if (bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    case UBI_IOCEBCH: {
        ubi_leb_change_req req;

        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 ||
            req.bytes > vol->usable_leb_size)
            return -EINVAL;

        err = get_exclusive(desc);
        if (err < 0)
            return err;

        err = ubi_start_leb_change(ubi, vol, &req);
        if (req.bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    case UBI_IOCEBER: {
        int32_t lnum;

        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs)
            return -EINVAL;

        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        return ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    }
    case UBI_IOCEBMAP: {
        ubi_map_req req;

        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        return ubi_leb_map(desc, req.lnum);
    }
    case UBI_IOCEBUNMAP: {
        int32_t lnum;

        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        return ubi_leb_unmap(desc, lnum);
    }
    case UBI_IOCEBISMAP: {
        int32_t lnum;

        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        return ubi_is_mapped(desc, lnum);
    }
    case UBI_IOCSETVOLPROP: {
        ubi_set_vol_prop_req req;

        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
            return -EINVAL;
        mutex_lock(&ubi->device_mutex);
        vol->direct_writes = !!req.value;
        mutex_unlock(&ubi->device_mutex);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int verify_mkvol_req(const ubi_device* ubi, const ubi_mkvol_req* req)
{
    int n, err = -EINVAL;

    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
        goto bad;
    if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != UBI_VOL_NUM_AUTO)
        goto bad;
    if (req->alignment == 0)
        goto bad;
    if (req->bytes == 0)
        goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    if (req->alignment > ubi->leb_size)
        goto bad;
    n = req->alignment & (ubi->min_io_size - 1);
    if (req->alignment != 1 && n)
        goto bad;
    if (!req->name[0] || !req->name_len)
        goto bad;
    if (req->name_len > UBI_VOL_NAME_MAX) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    if ((int)strnlen(req->name, req->name_len + 1) != req->name_len)
        goto bad;
    return 0;

bad:
    ubi_err("bad volume creation request");
    ubi_dump_mkvol_req(req);
    return err;
}

int rename_volumes(ubi_device* ubi, ubi_rnvol_req* req)
{
    int i, n, err;
    list_head rename_list;

    if (req->count < 0 || req->count > UBI_MAX_RNVOL)
        return -EINVAL;
    if (req->count == 0)
        return 0;

    for (i = 0; i < req->count; i++) {
        if (req->ents[i].vol_id < 0 || req->ents[i].vol_id >= ubi->vtbl_slots)
            return -EINVAL;
        if (req->ents[i].name_len < 0)
            return -EINVAL;
        if (req->ents[i].name_len > UBI_VOL_NAME_MAX)
            return -ENAMETOOLONG;
        req->ents[i].name[req->ents[i].name_len] = '\0';
        n = strlen(req->ents[i].name);
        if (n != req->ents[i].name_len)
            return -EINVAL;
    }

    for (i = 0; i < req->count - 1; i++) {
        for (n = i + 1; n < req->count; n++) {
            if (req->ents[i].vol_id == req->ents[n].vol_id) {
                ubi_err("duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(req->ents[i].name, req->ents[n].name)) {
                ubi_err("duplicated volume name \"%s\"", req->ents[i].name);
                return -EINVAL;
            }
        }
    }

    INIT_LIST_HEAD(&rename_list);
    for (i = 0; i < req->count; i++) {
        int vol_id = req->ents[i].vol_id;
        int name_len = req->ents[i].name_len;
        const char* name = req->ents[i].name;

        ubi_rename_entry* re = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re) {
            err = -ENOMEM;
            goto out_free;
        }

        re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(re->desc)) {
            err = PTR_ERR(re->desc);
            ubi_err("cannot open volume %d, error %d", vol_id, err);
            kfree(re);
            goto out_free;
        }

        // Renaming a volume to the name it has is nothing to do.
        if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, name_len)) {
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }

        re->new_name_len = name_len;
        memcpy(re->new_name, name, name_len);
        list_add_tail(&re->list, &rename_list);
    }

    if (list_empty(&rename_list))
        return 0;

    // A new name taken by a volume that is not renamed itself removes
    // that volume; the removals go first.
    for (ubi_rename_entry* re : list_entries(&rename_list, &ubi_rename_entry::list)) {
        if (re->remove)
            continue;

        bool taken_by_renamed = false;
        for (ubi_rename_entry* re1 : list_entries(&rename_list, &ubi_rename_entry::list)) {
            if (!re1->remove && re->new_name_len == re1->desc->vol->name_len &&
                !memcmp(re->new_name, re1->desc->vol->name, re1->desc->vol->name_len)) {
                taken_by_renamed = true;
                break;
            }
        }
        if (taken_by_renamed)
            continue;

        ubi_volume_desc* desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            if (err == -ENODEV)
                continue;
            ubi_err("cannot open volume \"%s\", error %d", re->new_name, err);
            goto out_free;
        }

        ubi_rename_entry* re1 = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re1) {
            err = -ENOMEM;
            ubi_close_volume(desc);
            goto out_free;
        }
        re1->remove = 1;
        re1->desc = desc;
        list_add(&re1->list, &rename_list);
    }

    mutex_lock(&ubi->device_mutex);
    err = ubi_rename_volumes(ubi, &rename_list);
    mutex_unlock(&ubi->device_mutex);

out_free:
    while (!list_empty(&rename_list)) {
        ubi_rename_entry* re = list_first_entry(&rename_list, ubi_rename_entry, list);
        ubi_close_volume(re->desc);
        list_del(&re->list);
        kfree(re);
    }
    return err;
}

long ubi_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    void* argp = reinterpret_cast<void*>(arg);
    int err = 0;

    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;

    ubi_device* ubi = ubi_get_by_major(imajor(file_inode(f)));
    if (!ubi)
        return -ENODEV;

    switch (cmd) {
    case UBI_IOCMKVOL: {
        ubi_mkvol_req req;

        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        err = verify_mkvol_req(ubi, &req);
        if (err)
            break;

        mutex_lock(&ubi->device_mutex);
        err = ubi_create_volume(ubi, &req);
        mutex_unlock(&ubi->device_mutex);
        if (err)
            break;

        if (put_user(req.vol_id, static_cast<int32_t*>(argp)))
            err = -EFAULT;
        break;
    }
    case UBI_IOCRMVOL: {
        int32_t vol_id;

        if (get_user(vol_id, static_cast<int32_t*>(argp))) {
            err = -EFAULT;
            break;
        }
        ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        mutex_lock(&ubi->device_mutex);
        err = ubi_remove_volume(desc, 0);
        mutex_unlock(&ubi->device_mutex);
        // The record goes with the last handle.
        ubi_close_volume(desc);
        break;
    }
    case UBI_IOCRSVOL: {
        ubi_rsvol_req req;

        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) {
            err = -EINVAL;
            break;
        }
        ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        int usable = desc->vol->usable_leb_size;
        long long pebs = (long long)div_u64((u64)req.bytes + usable - 1, usable);
        if (pebs > INT_MAX) {
            err = -ENOSPC;
        } else {
            mutex_lock(&ubi->device_mutex);
            err = ubi_resize_volume(desc, (int)pebs);
            mutex_unlock(&ubi->device_mutex);
        }
        ubi_close_volume(desc);
        break;
    }
    case UBI_IOCRNVOL: {
        ubi_rnvol_req* req = static_cast<ubi_rnvol_req*>(kmalloc(sizeof(ubi_rnvol_req), GFP_KERNEL));
        if (!req) {
            err = -ENOMEM;
            break;
        }
        if (copy_from_user(req, argp, sizeof(ubi_rnvol_req)))
            err = -EFAULT;
        else
            err = rename_volumes(ubi, req);
        kfree(req);
        break;
    }
    default:
        err = -ENOTTY;
        break;
    }

    ubi_put_device(ubi);
    return err;
}

long ctrl_cdev_ioctl(file*, unsigned int cmd, unsigned long arg)
{
    void* argp = reinterpret_cast<void*>(arg);
    int err = 0;

    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;

    switch (cmd) {
    case UBI_IOCATT: {
        ubi_attach_req req;

        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO))
            return -EINVAL;

        mtd_info* mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd))
            return PTR_ERR(mtd);

        mutex_lock(&ubi_devices_mutex);
        err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
        mutex_unlock(&ubi_devices_mutex);
        if (err < 0) {
            put_mtd_device(mtd);
            return err;
        }
        if (put_user((int32_t)err, static_cast<int32_t*>(argp)))
            return -EFAULT;
        return 0;
    }
    case UBI_IOCDET: {
        int32_t ubi_num;

        if (get_user(ubi_num, static_cast<int32_t*>(argp)))
            return -EFAULT;
        mutex_lock(&ubi_devices_mutex);
        err = ubi_detach_mtd_dev(ubi_num, 0);
        mutex_unlock(&ubi_devices_mutex);
        return err;
    }
    default:
        return -ENOTTY;
    }
}

}  // namespace

const file_operations ubi_vol_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

const file_operations ubi_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};
