// The interface other kernel code, above all UBIFS, uses UBI volumes
// through: opening by number, name or node path with the exclusivity
// rules, LEB read, write, change, map, unmap and erase with their argument
// checks, flushing and syncing, snapshots and volume notifiers.
#include "ubi.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/module.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>

namespace {

// The switches that count an opener in and out have no default case, so a mode not listed here
// would yield a descriptor that no counter knows about.
bool mode_valid(int mode) { return mode == UBI_READONLY || mode == UBI_READWRITE || mode == UBI_EXCLUSIVE; }

// The checks every LEB-changing operation shares.
int leb_change_checks(const ubi_volume_desc* desc, int lnum)
{
    const ubi_volume* vol = desc->vol;
    // This test comes first, so a read-only opener gets -EROFS even for a LEB number that is out
    // of range.
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    // With 10 reserved PEBs the valid numbers are 0 to 9. ubi_leb_map indexes eba_tbl with lnum
    // right after this check and relies on it.
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return 0;
}

}  // namespace

// Takes no lock and no reference; the caller must keep ubi alive during the copy.
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_size = ubi->leb_size;
    di->leb_start = ubi->leb_start;
    di->min_io_size = ubi->min_io_size;
    di->max_write_size = ubi->max_write_size;
    di->ro_mode = ubi->ro_mode;
    di->cdev = ubi->cdev.cdev_dev;
}

void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi)
{
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    // The size is a count of eraseblocks, while used_bytes below is in bytes.
    vi->size = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    // Only the pointer is handed out, so the name is valid no longer than the volume itself, which
    // an open descriptor keeps in place.
    vi->name = vol->name;
    vi->cdev = vol->cdev.cdev_dev;
}

extern "C" {

int ubi_get_device_info(int ubi_num, ubi_device_info* di)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    // The reference is held just for the copy; once it is put back, di is a snapshot that may go
    // stale.
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_put_device(ubi);
    return 0;
}

// Needs no reference of its own, because the open descriptor already pins both the volume and its
// device.
void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi)
{
    ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}

// Gathers a device reference, the descriptor, a module reference and an opener count, in that
// order; the labels at the end undo them in reverse. On success all of them stay held until
// ubi_close_volume. Failure is an ERR_PTR value, never null, so callers must test with IS_ERR.
ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    int err;
    ubi_volume_desc* desc;
    ubi_device* ubi;
    ubi_volume* vol;

    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return ERR_PTR(-EINVAL);
    if (!mode_valid(mode))
        return ERR_PTR(-EINVAL);

    ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return ERR_PTR(-ENODEV);

    // Internal volumes have table indexes from vtbl_slots upwards, so this bound also keeps them
    // from being opened here.
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
        err = -EINVAL;
        goto out_put_ubi;
    }

    // A GFP_KERNEL allocation may sleep, so it has to happen before the spinlock is taken.
    desc = static_cast<ubi_volume_desc*>(kmalloc(sizeof(ubi_volume_desc), GFP_KERNEL));
    if (!desc) {
        err = -ENOMEM;
        goto out_put_ubi;
    }

    // This code serves two failures: the module going away, and an empty slot in the volume table.
    err = -ENODEV;
    if (!try_module_get(THIS_MODULE))
        goto out_free;

    spin_lock(&ubi->volumes_lock);
    vol = ubi->volumes[vol_id];
    if (!vol)
        goto out_unlock;

    // Readers share; one writer beside them; an exclusive opener alone.
    err = -EBUSY;
    // With two readers and one writer, another UBI_READONLY open makes three readers, while
    // UBI_READWRITE and UBI_EXCLUSIVE both get -EBUSY.
    switch (mode) {
    case UBI_READONLY:
        if (vol->exclusive)
            goto out_unlock;
        vol->readers += 1;
        break;
    case UBI_READWRITE:
        if (vol->exclusive || vol->writers > 0)
            goto out_unlock;
        vol->writers += 1;
        break;
    case UBI_EXCLUSIVE:
        if (vol->exclusive || vol->writers || vol->readers)
            goto out_unlock;
        vol->exclusive = 1;
        break;
    }
    // The volume is pinned before the lock is dropped, since vol is used without the lock from
    // here on.
    get_device(&vol->dev);
    vol->ref_count += 1;
    spin_unlock(&ubi->volumes_lock);

    // Both fields must be set before the check below, because its error path calls
    // ubi_close_volume, which reads them.
    desc->vol = vol;
    desc->mode = mode;

    // A mutex rather than the spinlock, as the check may sleep. A second opener waits here and
    // then finds the volume already checked.
    mutex_lock(&ubi->ckvol_mutex);
    if (!vol->checked) {
        // Static data are checked once after attach.
        err = ubi_check_volume(ubi, vol_id);
        if (err < 0) {
            // Unlocked before the close, which drops the device reference that keeps this mutex
            // alive. The close releases everything taken above, so the labels below must not run
            // as well. checked stays 0, and the next open tries again.
            mutex_unlock(&ubi->ckvol_mutex);
            ubi_close_volume(desc);
            return ERR_PTR(err);
        }
        // Corruption does not fail the open; the caller gets a descriptor and can see the flag
        // through ubi_get_volume_info.
        if (err == 1) {
            ubi_warn("volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->checked = 1;
    }
    mutex_unlock(&ubi->ckvol_mutex);
    return desc;

out_unlock:
    spin_unlock(&ubi->volumes_lock);
    module_put(THIS_MODULE);
out_free:
    kfree(desc);
out_put_ubi:
    ubi_put_device(ubi);
    ubi_err("cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
    return ERR_PTR(err);
}

ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode)
{
    int i, vol_id = -1;
    size_t len;

    if (!name)
        return ERR_PTR(-EINVAL);
    // The scan stops one character past the limit, so an overlong name is detected without reading
    // it to its end.
    len = strnlen(name, UBI_VOL_NAME_MAX + 1);
    if (len > UBI_VOL_NAME_MAX)
        return ERR_PTR(-EINVAL);
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return ERR_PTR(-EINVAL);

    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return ERR_PTR(-ENODEV);

    spin_lock(&ubi->volumes_lock);
    for (i = 0; i < ubi->vtbl_slots; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (vol && len == (size_t)vol->name_len && !strcmp(name, vol->name)) {
            vol_id = i;
            break;
        }
    }
    // The lock must be released before ubi_open_volume, which takes the same spinlock.
    spin_unlock(&ubi->volumes_lock);

    // The device reference taken here is held across the call; ubi_open_volume takes another one
    // that lives on with the descriptor.
    ubi_volume_desc* ret = vol_id >= 0 ? ubi_open_volume(ubi_num, vol_id, mode) : ERR_PTR(-ENODEV);
    ubi_put_device(ubi);
    return ret;
}

ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode)
{
    if (!pathname || !*pathname)
        return ERR_PTR(-EINVAL);

    path p;
    int error = kern_path(pathname, LOOKUP_FOLLOW, &p);
    if (error)
        return ERR_PTR(error);

    // Everything needed is copied out before path_put, after which the inode may be gone. A
    // missing inode gives mode 0, which fails the character device test.
    inode* ino = p.dentry->d_inode;
    umode_t imode = ino ? ino->i_mode : 0;
    int major = ino ? imajor(ino) : 0;
    int minor = ino ? iminor(ino) : 0;
    path_put(&p);

    if (!S_ISCHR(imode))
        return ERR_PTR(-EINVAL);
    // Minor 0 is the UBI device node, not a volume.
    if (minor == 0)
        return ERR_PTR(-ENODEV);

    int ubi_num = ubi_major2num(major);
    if (ubi_num < 0)
        return ERR_PTR(-ENODEV);
    // Minor 3 is volume 2. The upper bound of the volume number and the mode are checked by
    // ubi_open_volume.
    return ubi_open_volume(ubi_num, minor - 1, mode);
}

void ubi_close_volume(ubi_volume_desc* desc)
{
    // Both pointers are saved up front: desc is freed below, and vol may go away with put_device,
    // so ubi cannot be read from it afterwards.
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;

    spin_lock(&ubi->volumes_lock);
    // The mode stored at open selects the counter to give back, so it must not change while the
    // descriptor is open.
    switch (desc->mode) {
    case UBI_READONLY:
        vol->readers -= 1;
        break;
    case UBI_READWRITE:
        vol->writers -= 1;
        break;
    case UBI_EXCLUSIVE:
        vol->exclusive = 0;
    }
    vol->ref_count -= 1;
    spin_unlock(&ubi->volumes_lock);

    kfree(desc);
    put_device(&vol->dev);
    ubi_put_device(ubi);
    module_put(THIS_MODULE);
}

// Reads are bounded by used_ebs, not by reserved_pebs as changes are. A zero-length read still
// passes through all the argument checks before it returns 0.
int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err, vol_id = vol->vol_id;

    // Offsets come from callers that read them from the flash: compared
    // without a sum that could wrap.
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 ||
        len < 0 || offset > vol->usable_leb_size - len)
        return -EINVAL;

    // The last LEB of a static volume may be partly filled. With last_eb_bytes 1000, offset 900
    // and len 100 pass (900 > 900 is false), but len 101 fails (900 > 899).
    if (vol->vol_type == UBI_STATIC_VOLUME && lnum == vol->used_ebs - 1 && offset > vol->last_eb_bytes - len)
        return -EINVAL;

    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;

    err = ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
    // Static data are not rewritten LEB by LEB, so an uncorrectable read marks the whole volume.
    // The error is returned for either volume type.
    if (err && mtd_is_eccerr(err) && vol->vol_type == UBI_STATIC_VOLUME) {
        ubi_warn("mark volume %d as corrupted", vol_id);
        vol->corrupted = 1;
    }
    return err;
}

int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;

    if (vol_id < 0 || vol_id >= ubi->vtbl_slots)
        return -EINVAL;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    // The masks work because min_io_size is a power of two. With 2048, offset 4096 gives 0 and
    // passes, while 512 leaves 512 and is refused.
    if (lnum < 0 || lnum >= vol->reserved_pebs || offset < 0 || len < 0 ||
        offset > vol->usable_leb_size - len || offset & (ubi->min_io_size - 1) || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;

    if (vol_id < 0 || vol_id >= ubi->vtbl_slots)
        return -EINVAL;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs || len < 0 || len > vol->usable_leb_size ||
        len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    // An empty change leaves the old contents in place; it does not unmap the LEB.
    if (len == 0)
        return 0;
    return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

int ubi_leb_erase(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;

    int err = leb_change_checks(desc, lnum);
    if (err)
        return err;
    err = ubi_eba_unmap_leb(ubi, vol, lnum);
    if (err)
        return err;
    // Unmapping leaves the erasure to the queued works; the flush runs those for this LEB before
    // returning, which is the difference from ubi_leb_unmap.
    return ubi_wl_flush(ubi, vol->vol_id, lnum);
}

int ubi_leb_unmap(ubi_volume_desc* desc, int lnum)
{
    int err = leb_change_checks(desc, lnum);
    if (err)
        return err;
    return ubi_eba_unmap_leb(desc->vol->ubi, desc->vol, lnum);
}

int ubi_leb_map(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    int err = leb_change_checks(desc, lnum);
    if (err)
        return err;
    // Mapping is only for an unmapped LEB; one that already has a PEB is refused and left as it
    // is.
    if (vol->eba_tbl[lnum] >= 0)
        return -EBADMSG;
    // A write of length 0 assigns a PEB without storing data, so the null buffer is not read.
    return ubi_eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}

// Returns 1 or 0, or a negative error, so a plain truth test would take an error for "mapped".
int ubi_is_mapped(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return vol->eba_tbl[lnum] >= 0;
}

// UBI_ALL may be given for vol_id, lnum or both to widen the flush.
int ubi_flush(int ubi_num, int vol_id, int lnum)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_put_device(ubi);
    return err;
}

int ubi_sync(int ubi_num)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    // Syncs the underlying MTD device only; pending UBI works are the business of ubi_flush.
    mtd_sync(ubi->mtd);
    ubi_put_device(ubi);
    return 0;
}

int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing)
{
    // Registered before the existing volumes are announced, so a volume added in between is not
    // missed.
    int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
    if (err != 0)
        return err;
    if (ignore_existing)
        return 0;

    // Announced to this notifier alone; no device comes or goes meanwhile.
    mutex_lock(&ubi_devices_mutex);
    ubi_enumerate_volumes(nb);
    mutex_unlock(&ubi_devices_mutex);
    return err;
}

int ubi_unregister_volume_notifier(notifier_block* nb)
{
    // The blocking chain takes its semaphore for writing here, so this waits for running callbacks
    // and would deadlock if called from one of them.
    return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

}  // extern "C"

// Loadable modules can link only against exported names, so a new call in this interface needs its
// own line here.
EXPORT_SYMBOL_GPL(ubi_get_device_info);
EXPORT_SYMBOL_GPL(ubi_get_volume_info);
EXPORT_SYMBOL_GPL(ubi_open_volume);
EXPORT_SYMBOL_GPL(ubi_open_volume_nm);
EXPORT_SYMBOL_GPL(ubi_open_volume_path);
EXPORT_SYMBOL_GPL(ubi_close_volume);
EXPORT_SYMBOL_GPL(ubi_leb_read);
EXPORT_SYMBOL_GPL(ubi_leb_write);
EXPORT_SYMBOL_GPL(ubi_leb_change);
EXPORT_SYMBOL_GPL(ubi_leb_erase);
EXPORT_SYMBOL_GPL(ubi_leb_unmap);
EXPORT_SYMBOL_GPL(ubi_leb_map);
EXPORT_SYMBOL_GPL(ubi_is_mapped);
EXPORT_SYMBOL_GPL(ubi_flush);
EXPORT_SYMBOL_GPL(ubi_sync);
EXPORT_SYMBOL_GPL(ubi_register_volume_notifier);
EXPORT_SYMBOL_GPL(ubi_unregister_volume_notifier);
