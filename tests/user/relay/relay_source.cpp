// A relay channel for the user program: the files "chan0" and "chan1" (4
// sub-buffers of 1000 bytes, one per CPU) on the mountable filesystem
// "relaytestfs", fed through the device "relaysrc".  Each write is one
// record on the writer's CPU; ioctl 1 flushes the channel, ioctl 2 closes it.
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/miscdevice.h>
#include <drelm/mount.h>
#include <drelm/mutex.h>
#include <drelm/relay.h>
#include <drelm/smp.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/uaccess.h>

namespace {

// Records written to the device end up in per-CPU relay buffers that user space reads through
// files on a small filesystem. The init function mounts that filesystem inside the kernel first,
// which sets src_sb, and relay_open then calls back into src_create to place the buffer files
// there. chan_mutex guards chan between writes and ioctls; once the channel is closed, chan is
// null and both return -ENODEV.
super_block* src_sb;
vfsmount* src_mnt;
rchan* chan;
DEFINE_MUTEX(chan_mutex);

int src_fill_super(super_block* sb, void*, int)
{
    static const simple_file_desc none[] = {{"", nullptr, 0}};
    int err = simple_fill_super(sb, 0x52454c59, none);
    if (!err)
        src_sb = sb;
    return err;
}

dentry* src_mount(file_system_type* t, int flags, const char*, void* data)
{
    // mount_single shares one superblock among all mounts, so a mount from user space shows the
    // files created under the kernel's own mount.
    return mount_single(t, flags, data, src_fill_super);
}

file_system_type src_fs_type = {
    .name = "relaytestfs",
    .mount = src_mount,
    .kill_sb = kill_litter_super,
};

// The unnamed last argument is the global-buffer flag; leaving it untouched keeps one buffer per
// CPU. The reference from d_alloc_name is held until src_remove drops it.
dentry* src_create(const char* name, dentry* parent, umode_t mode, rchan_buf* buf, int*)
{
    dentry* d = d_alloc_name(parent ? parent : src_sb->s_root, name);
    if (!d)
        return nullptr;
    inode* ino = new_inode(src_sb);
    if (!ino) {
        dput(d);
        return nullptr;
    }
    ino->i_ino = get_next_ino();
    ino->i_mode = S_IFREG | mode;
    ino->i_fop = &relay_file_operations;
    ino->i_private = buf;
    d_add(d, ino);
    return d;
}

int src_remove(dentry* d)
{
    d->d_inode->i_private = nullptr;
    d_drop(d);
    dput(d);
    return 0;
}

rchan_callbacks src_callbacks = {.create_buf_file = src_create, .remove_buf_file = src_remove};

ssize_t src_write(file*, const char* ubuf, size_t count, loff_t*)
{
    char rec[1024];
    if (count > sizeof rec)
        return -EINVAL;
    // Copied before the locks are taken, because a user page fault may sleep and that is not
    // allowed with interrupts off.
    if (copy_from_user(rec, ubuf, count))
        return -EFAULT;
    mutex_guard guard(&chan_mutex);
    if (!chan)
        return -ENODEV;
    // With interrupts off the task cannot move to another CPU or be interrupted between choosing
    // the buffer and advancing its offset.
    irq_save_guard irqs;
    rchan_buf* buf = chan->buf[smp_processor_id()];
    // At offset 960 a 40-byte record still fits exactly, while 41 bytes need a switch to the next
    // sub-buffer. A zero return means there is no room.
    if (buf->offset + count > chan->subbuf_size && !relay_switch_subbuf(buf, count))
        return -ENOSPC;
    memcpy((char*)buf->data + buf->offset, rec, count);
    buf->offset += count;
    return count;
}

long src_ioctl(file*, unsigned int cmd, unsigned long)
{
    mutex_guard guard(&chan_mutex);
    if (!chan)
        return -ENODEV;
    switch (cmd) {
    case 1:
        relay_flush(chan);
        return 0;
    case 2:
        relay_close(chan);
        // Cleared under the mutex so that no later call reaches the closed channel.
        chan = nullptr;
        return 0;
    }
    return -ENOTTY;
}

const file_operations src_fops = {
    .write = src_write,
    .unlocked_ioctl = src_ioctl,
};

miscdevice src_dev = {MISC_DYNAMIC_MINOR, "relaysrc", &src_fops, {}, nullptr, nullptr, nullptr, 0666};

int __init relay_source_init(void)
{
    int err = register_filesystem(&src_fs_type);
    if (err)
        return err;
    src_mnt = kern_mount(&src_fs_type);
    if (IS_ERR(src_mnt))
        return PTR_ERR(src_mnt);
    chan = relay_open("chan", nullptr, 1000, 4, &src_callbacks, nullptr);
    if (!chan)
        return -ENOMEM;
    return misc_register(&src_dev);
}
device_initcall(relay_source_init);

}  // namespace
