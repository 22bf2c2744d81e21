// The character devices of UBI: the control node, one node per device and
// one per volume. Volume nodes open, seek and read their volume; writing,
// updates and the ioctls come with volume management.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>

namespace {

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
    ubi_close_volume(static_cast<ubi_volume_desc*>(f->f_private));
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

}  // namespace

const file_operations ubi_vol_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

const file_operations ubi_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
};

const file_operations ubi_ctrl_cdev_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
};
