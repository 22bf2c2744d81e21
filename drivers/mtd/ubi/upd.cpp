// Replacing a volume's contents from user space: a whole-volume update
// guarded by the update marker of its volume-table record, and the atomic
// change of one LEB, both fed through the volume's character device.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>

namespace {

// The marker is on flash before any old LEB is unmapped, so a cut update
// is recognised as damaged at the next attach.
int set_update_marker(ubi_device* ubi, ubi_volume* vol)
{
    if (vol->upd_marker) {
        ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
        return 0;
    }

    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    vtbl_rec.upd_marker = 1;

    mutex_lock(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 1;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

int clear_update_marker(ubi_device* ubi, ubi_volume* vol, long long bytes)
{
    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    ubi_assert(vol->upd_marker && vtbl_rec.upd_marker);
    vtbl_rec.upd_marker = 0;

    if (vol->vol_type == UBI_STATIC_VOLUME) {
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        u32 rem;
        vol->used_ebs = (int)div_u64_rem((u64)bytes, vol->usable_leb_size, &rem);
        if (rem) {
            vol->used_ebs += 1;
            vol->last_eb_bytes = (int)rem;
        } else {
            vol->last_eb_bytes = vol->usable_leb_size;
        }
    }

    mutex_lock(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 0;
    mutex_unlock(&ubi->device_mutex);
    return err;
}

int write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int len, int used_ebs)
{
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        int l = ALIGN(len, ubi->min_io_size);
        memset(static_cast<char*>(buf) + len, 0xFF, l - len);
        len = ubi_calc_data_len(ubi, buf, l);
        // A LEB of nothing but erased bytes is left unmapped.
        if (len == 0)
            return 0;
        return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
    }

    // The static LEB's CRC covers exactly len bytes; the rest of the
    // buffer is zeroed so that nothing stale is written with them.
    memset(static_cast<char*>(buf) + len, 0, vol->usable_leb_size - len);
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

void free_upd_buf(ubi_volume* vol)
{
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
}

}  // namespace

int ubi_start_update(ubi_device* ubi, ubi_volume* vol, long long bytes)
{
    int i, err;

    ubi_assert(!vol->updating && !vol->changing_leb);
    vol->updating = 1;

    err = set_update_marker(ubi, vol);
    if (err)
        return err;

    for (i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            return err;
    }

    if (bytes == 0) {
        err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, 0);
        if (err)
            return err;
        vol->updating = 0;
        return 0;
    }

    vol->upd_buf = vmalloc(ubi->leb_size);
    if (!vol->upd_buf)
        return -ENOMEM;

    vol->upd_ebs = (int)div_u64((u64)bytes + vol->usable_leb_size - 1, vol->usable_leb_size);
    vol->upd_bytes = bytes;
    vol->upd_received = 0;
    return 0;
}

int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const char* buf, int count)
{
    int lnum, offs, err = 0, len, to_write = count;
    u32 rem;

    if (ubi->ro_mode)
        return -EROFS;

    lnum = (int)div_u64_rem((u64)vol->upd_received, vol->usable_leb_size, &rem);
    offs = (int)rem;
    if (vol->upd_received + count > vol->upd_bytes)
        to_write = count = (int)(vol->upd_bytes - vol->upd_received);

    char* ubuf = static_cast<char*>(vol->upd_buf);

    if (offs != 0) {
        // Complete the LEB collected partly by the previous call.
        len = vol->usable_leb_size - offs;
        if (len > count)
            len = count;

        if (copy_from_user(ubuf + offs, buf, len))
            return -EFAULT;

        if (offs + len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            int flush_len = offs + len;
            err = write_leb(ubi, vol, lnum, ubuf, flush_len, vol->upd_ebs);
            if (err)
                return err;
        }

        vol->upd_received += len;
        count -= len;
        buf += len;
        lnum += 1;
    }

    while (count) {
        len = count > vol->usable_leb_size ? vol->usable_leb_size : count;

        if (copy_from_user(ubuf, buf, len))
            return -EFAULT;

        if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_leb(ubi, vol, lnum, ubuf, len, vol->upd_ebs);
            if (err)
                break;
        }

        vol->upd_received += len;
        count -= len;
        lnum += 1;
        buf += len;
    }

    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, vol->upd_bytes);
        if (err)
            return err;
        vol->updating = 0;
        err = to_write;
        free_upd_buf(vol);
    }
    return err;
}

int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_leb_change_req* req)
{
    ubi_assert(!vol->updating && !vol->changing_leb);

    if (req->bytes == 0)
        return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);

    vol->upd_bytes = req->bytes;
    vol->upd_received = 0;
    vol->changing_leb = 1;
    vol->ch_lnum = req->lnum;

    vol->upd_buf = vmalloc(ALIGN((int)req->bytes, ubi->min_io_size));
    if (!vol->upd_buf)
        return -ENOMEM;
    return 0;
}

int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const char* buf, int count)
{
    int err;

    if (ubi->ro_mode)
        return -EROFS;

    if (vol->upd_received + count > vol->upd_bytes)
        count = (int)(vol->upd_bytes - vol->upd_received);

    char* ubuf = static_cast<char*>(vol->upd_buf);
    if (copy_from_user(ubuf + vol->upd_received, buf, count))
        return -EFAULT;

    vol->upd_received += count;
    if (vol->upd_received == vol->upd_bytes) {
        int len = ALIGN((int)vol->upd_received, ubi->min_io_size);
        memset(ubuf + vol->upd_bytes, 0xFF, len - vol->upd_bytes);
        len = ubi_calc_data_len(ubi, ubuf, len);
        err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, ubuf, len);
        if (err)
            return err;
    }

    err = count;
    if (vol->upd_received == vol->upd_bytes) {
        vol->changing_leb = 0;
        free_upd_buf(vol);
    } else {
        err = 0;
    }
    return err;
}

void ubi_drop_update(ubi_volume* vol)
{
    vol->updating = 0;
    vol->changing_leb = 0;
    free_upd_buf(vol);
}
