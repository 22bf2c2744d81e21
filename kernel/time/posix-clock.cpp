// Clocks presented as character devices.  Every operation holds the
// clock's semaphore for reading; unregistering takes it for writing and
// leaves a zombie whose calls fail until the last open file goes away.
#include <drelm/posix-clock.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/posix-timers.h>
#include <drelm/time.h>

namespace {

posix_clock* get_posix_clock(file* fp)
{
    auto* clk = static_cast<posix_clock*>(fp->f_private);
    if (!clk)
        return nullptr;
    down_read(&clk->rwsem);
    if (!clk->zombie)
        return clk;
    up_read(&clk->rwsem);
    return nullptr;
}

void put_posix_clock(posix_clock* clk) { up_read(&clk->rwsem); }

void drop_clock_ref(posix_clock* clk)
{
    if (atomic_dec_and_test(&clk->kref) && clk->release)
        clk->release(clk);
}

ssize_t posix_clock_read(file* fp, char* buf, size_t count, loff_t*)
{
    posix_clock* clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    ssize_t err = -EINVAL;
    if (clk->ops.read)
        err = clk->ops.read(clk, fp->f_flags, buf, count);
    put_posix_clock(clk);
    return err;
}

unsigned int posix_clock_poll(file* fp, poll_table* wait)
{
    posix_clock* clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    unsigned int result = 0;
    if (clk->ops.poll)
        result = clk->ops.poll(clk, fp, wait);
    put_posix_clock(clk);
    return result;
}

int posix_clock_fasync(int fd, file* fp, int on)
{
    posix_clock* clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = 0;
    if (clk->ops.fasync)
        err = clk->ops.fasync(clk, fd, fp, on);
    put_posix_clock(clk);
    return err;
}

int posix_clock_mmap(file* fp, vm_area_struct* vma)
{
    posix_clock* clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = -ENODEV;
    if (clk->ops.mmap)
        err = clk->ops.mmap(clk, vma);
    put_posix_clock(clk);
    return err;
}

long posix_clock_ioctl(file* fp, unsigned int cmd, unsigned long arg)
{
    posix_clock* clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = -ENOTTY;
    if (clk->ops.ioctl)
        err = clk->ops.ioctl(clk, cmd, arg);
    put_posix_clock(clk);
    return err;
}

int posix_clock_open(inode* inode, file* fp)
{
    posix_clock* clk = container_of(inode->i_cdev, posix_clock, cdev);
    int err;

    down_read(&clk->rwsem);
    if (clk->zombie) {
        err = -ENODEV;
        goto out;
    }
    err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
    if (!err) {
        atomic_inc(&clk->kref);
        fp->f_private = clk;
    }
out:
    up_read(&clk->rwsem);
    return err;
}

int posix_clock_release(inode* inode, file* fp)
{
    posix_clock* clk = static_cast<posix_clock*>(fp->f_private);
    if (!clk)
        clk = container_of(inode->i_cdev, posix_clock, cdev);
    int err = clk->ops.release ? clk->ops.release(clk) : 0;
    drop_clock_ref(clk);
    fp->f_private = nullptr;
    return err;
}

const file_operations posix_clock_file_operations = {
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

struct posix_clock_desc {
    file* fp;
    posix_clock* clk;
};

int get_clock_desc(const clockid_t id, posix_clock_desc* cd)
{
    file* fp = fget(CLOCKID_TO_FD(id));
    if (!fp)
        return -EINVAL;
    if (fp->f_op->open != posix_clock_open || !fp->f_private) {
        fput(fp);
        return -EINVAL;
    }
    cd->fp = fp;
    cd->clk = get_posix_clock(fp);
    if (!cd->clk) {
        fput(fp);
        return -ENODEV;
    }
    return 0;
}

void put_clock_desc(posix_clock_desc* cd)
{
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

int pc_clock_adjtime(clockid_t id, timex* tx)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_gettime(clockid_t id, timespec* ts)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_getres(clockid_t id, timespec* ts)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_settime(clockid_t id, const timespec* ts)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_timer_create(k_itimer* kit)
{
    posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_timer_delete(k_itimer* kit)
{
    posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

void pc_timer_gettime(k_itimer* kit, itimerspec* ts)
{
    posix_clock_desc cd;
    if (get_clock_desc(kit->it_clock, &cd))
        return;
    if (cd.clk->ops.timer_gettime)
        cd.clk->ops.timer_gettime(cd.clk, kit, ts);
    put_clock_desc(&cd);
}

int pc_timer_settime(k_itimer* kit, int flags, itimerspec* ts, itimerspec* old)
{
    posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, ts, old) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

}  // namespace

extern "C" {

int posix_clock_register(posix_clock* clk, dev_t devid)
{
    atomic_set(&clk->kref, 1);
    init_rwsem(&clk->rwsem);
    clk->zombie = false;
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.cdev_owner = clk->ops.owner;
    return cdev_add(&clk->cdev, devid, 1);
}
EXPORT_SYMBOL(posix_clock_register);

void posix_clock_unregister(posix_clock* clk)
{
    cdev_del(&clk->cdev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    drop_clock_ref(clk);
}
EXPORT_SYMBOL(posix_clock_unregister);

const k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

}  // extern "C"
