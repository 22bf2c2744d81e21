// Video device nodes: node numbers and minors on major 81, the class
// "video4drelm" with its attributes, the common file operations that pass
// every call to the registering driver, and the priority counters.
#include <drelm/bitmap.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kstrtox.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "v4d2-core-priv.h"

#define VIDEO_NAME "video4drelm"

namespace {

DEFINE_MUTEX(videodev_lock);
video_device* video_device_table[VIDEO_NUM_DEVICES];
unsigned long devnode_nums[VFL_TYPE_MAX][BITS_TO_LONGS(VIDEO_NUM_DEVICES)];
DEFINE_MUTEX(v4d2_ioctl_mutex);

constexpr const char* name_base[VFL_TYPE_MAX] = {"video", "vbi", "radio", "v4d-subdev"};

ssize_t show_index(device* cd, device_attribute*, char* buf)
{
    return sprintf(buf, "%i\n", to_video_device(cd)->index);
}

ssize_t show_debug(device* cd, device_attribute*, char* buf)
{
    return sprintf(buf, "%i\n", to_video_device(cd)->debug);
}

ssize_t set_debug(device* cd, device_attribute*, const char* buf, size_t len)
{
    u16 value;
    int res = kstrtou16(buf, 0, &value);
    if (res)
        return res;
    to_video_device(cd)->debug = value;
    return len;
}

ssize_t show_name(device* cd, device_attribute*, char* buf)
{
    video_device* vdev = to_video_device(cd);
    return sprintf(buf, "%.*s\n", (int)sizeof(vdev->name), vdev->name);
}

DEVICE_ATTR(name, 0444, show_name, nullptr);
DEVICE_ATTR(debug, 0644, show_debug, set_debug);
DEVICE_ATTR(index, 0444, show_index, nullptr);
attribute* video_device_attrs[] = {&dev_attr_name.attr, &dev_attr_debug.attr, &dev_attr_index.attr, nullptr};
attribute_group video_device_group = {.attrs = video_device_attrs};
const attribute_group* video_device_groups[] = {&video_device_group, nullptr};

device_class video_class = {
    .name = VIDEO_NAME,
};

void v4d2_device_release(device* cd)
{
    video_device* vdev = to_video_device(cd);
    mutex_lock(&videodev_lock);
    if (WARN_ON(video_device_table[vdev->minor] != vdev)) {
        mutex_unlock(&videodev_lock);
        return;
    }
    video_device_table[vdev->minor] = nullptr;
    cdev_del(vdev->cdev);
    vdev->cdev = nullptr;
    clear_bit(vdev->num, devnode_nums[vdev->vfl_type]);
    mutex_unlock(&videodev_lock);

    v4d2_device* v4d2_dev = vdev->v4d2_dev;
    if (v4d2_dev && !v4d2_dev->release)
        v4d2_dev = nullptr;
    vdev->release(vdev);
    if (v4d2_dev)
        v4d2_device_put(v4d2_dev);
}

ssize_t v4d2_read(file* filp, char* buf, size_t sz, loff_t* off)
{
    video_device* vdev = video_devdata(filp);
    if (!vdev->fops->read)
        return -EINVAL;
    ssize_t ret = video_is_registered(vdev) ? vdev->fops->read(filp, buf, sz, off) : -ENODEV;
    if (vdev->debug)
        printk(KERN_DEBUG "%s: read: %zd (%d)\n", dev_name(&vdev->dev), sz, (int)ret);
    return ret;
}

ssize_t v4d2_write(file* filp, const char* buf, size_t sz, loff_t* off)
{
    video_device* vdev = video_devdata(filp);
    if (!vdev->fops->write)
        return -EINVAL;
    ssize_t ret = video_is_registered(vdev) ? vdev->fops->write(filp, buf, sz, off) : -ENODEV;
    if (vdev->debug)
        printk(KERN_DEBUG "%s: write: %zd (%d)\n", dev_name(&vdev->dev), sz, (int)ret);
    return ret;
}

unsigned int v4d2_poll(file* filp, poll_table_struct* poll)
{
    video_device* vdev = video_devdata(filp);
    if (!vdev->fops->poll)
        return POLLIN | POLLOUT | POLLRDNORM;
    unsigned int res = video_is_registered(vdev) ? vdev->fops->poll(filp, poll) : POLLERR | POLLHUP;
    if (vdev->debug)
        printk(KERN_DEBUG "%s: poll: %08x\n", dev_name(&vdev->dev), res);
    return res;
}

long v4d2_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    video_device* vdev = video_devdata(filp);
    long ret = -ENODEV;
    if (vdev->fops->unlocked_ioctl) {
        struct mutex* lock = v4d2_ioctl_get_lock(vdev, cmd);
        if (lock && mutex_lock_interruptible(lock))
            return -ERESTARTSYS;
        if (video_is_registered(vdev))
            ret = vdev->fops->unlocked_ioctl(filp, cmd, arg);
        if (lock)
            mutex_unlock(lock);
    } else if (vdev->fops->ioctl) {
        struct mutex* m = vdev->v4d2_dev ? &vdev->v4d2_dev->ioctl_lock : &v4d2_ioctl_mutex;
        if (cmd != VIDIOC_DQBUF && mutex_lock_interruptible(m))
            return -ERESTARTSYS;
        if (video_is_registered(vdev))
            ret = vdev->fops->ioctl(filp, cmd, arg);
        if (cmd != VIDIOC_DQBUF)
            mutex_unlock(m);
    } else {
        ret = -ENOTTY;
    }
    return ret;
}

int v4d2_mmap(file* filp, vm_area_struct* vm)
{
    video_device* vdev = video_devdata(filp);
    if (!vdev->fops->mmap)
        return -ENODEV;
    int ret = video_is_registered(vdev) ? vdev->fops->mmap(filp, vm) : -ENODEV;
    if (vdev->debug)
        printk(KERN_DEBUG "%s: mmap (%d)\n", dev_name(&vdev->dev), ret);
    return ret;
}

int v4d2_open(inode*, file* filp)
{
    mutex_lock(&videodev_lock);
    video_device* vdev = video_devdata(filp);
    if (!vdev || !video_is_registered(vdev)) {
        mutex_unlock(&videodev_lock);
        return -ENODEV;
    }
    get_device(&vdev->dev);
    mutex_unlock(&videodev_lock);
    int ret = 0;
    if (vdev->fops->open) {
        if (video_is_registered(vdev))
            ret = vdev->fops->open(filp);
        else
            ret = -ENODEV;
    }
    if (vdev->debug)
        printk(KERN_DEBUG "%s: open (%d)\n", dev_name(&vdev->dev), ret);
    if (ret)
        put_device(&vdev->dev);
    return ret;
}

int v4d2_release(inode*, file* filp)
{
    video_device* vdev = video_devdata(filp);
    int ret = 0;
    if (vdev->fops->release)
        ret = vdev->fops->release(filp);
    if (vdev->debug)
        printk(KERN_DEBUG "%s: release\n", dev_name(&vdev->dev));
    put_device(&vdev->dev);
    return ret;
}

const file_operations v4d2_fops = {
    .llseek = no_llseek,
    .read = v4d2_read,
    .write = v4d2_write,
    .poll = v4d2_poll,
    .unlocked_ioctl = v4d2_ioctl,
    .mmap = v4d2_mmap,
    .open = v4d2_open,
    .release = v4d2_release,
};

int get_index(video_device* vdev)
{
    static unsigned long used[BITS_TO_LONGS(VIDEO_NUM_DEVICES)];
    if (!vdev->parent)
        return 0;
    bitmap_zero(used, VIDEO_NUM_DEVICES);
    for (int i = 0; i < VIDEO_NUM_DEVICES; i++) {
        video_device* other = video_device_table[i];
        if (other && other != vdev && other->parent == vdev->parent && video_is_registered(other))
            set_bit(other->index, used);
    }
    return find_first_zero_bit(used, VIDEO_NUM_DEVICES);
}

}  // namespace

extern "C" {

video_device* video_device_alloc(void) { return (video_device*)kzalloc(sizeof(video_device), GFP_KERNEL); }
EXPORT_SYMBOL(video_device_alloc);

void video_device_release(video_device* vdev) { kfree(vdev); }
EXPORT_SYMBOL(video_device_release);

void video_device_release_empty(video_device*) {}
EXPORT_SYMBOL(video_device_release_empty);

video_device* video_devdata(file* f) { return video_device_table[iminor(file_inode(f))]; }
EXPORT_SYMBOL(video_devdata);

void v4d2_prio_init(v4d2_prio_state* global) { memset(global, 0, sizeof(*global)); }
EXPORT_SYMBOL(v4d2_prio_init);

int v4d2_prio_change(v4d2_prio_state* global, v4d2_priority* local, v4d2_priority new_prio)
{
    if (new_prio < V4D2_PRIORITY_BACKGROUND || new_prio > V4D2_PRIORITY_RECORD)
        return -EINVAL;
    if (*local == new_prio)
        return 0;
    atomic_inc(&global->prios[new_prio]);
    if (*local >= V4D2_PRIORITY_BACKGROUND && *local <= V4D2_PRIORITY_RECORD)
        atomic_dec(&global->prios[*local]);
    *local = new_prio;
    return 0;
}
EXPORT_SYMBOL(v4d2_prio_change);

void v4d2_prio_open(v4d2_prio_state* global, v4d2_priority* local)
{
    v4d2_prio_change(global, local, V4D2_PRIORITY_DEFAULT);
}
EXPORT_SYMBOL(v4d2_prio_open);

void v4d2_prio_close(v4d2_prio_state* global, v4d2_priority local)
{
    if (local >= V4D2_PRIORITY_BACKGROUND && local <= V4D2_PRIORITY_RECORD)
        atomic_dec(&global->prios[local]);
}
EXPORT_SYMBOL(v4d2_prio_close);

v4d2_priority v4d2_prio_max(v4d2_prio_state* global)
{
    if (atomic_read(&global->prios[V4D2_PRIORITY_RECORD]) > 0)
        return V4D2_PRIORITY_RECORD;
    if (atomic_read(&global->prios[V4D2_PRIORITY_INTERACTIVE]) > 0)
        return V4D2_PRIORITY_INTERACTIVE;
    if (atomic_read(&global->prios[V4D2_PRIORITY_BACKGROUND]) > 0)
        return V4D2_PRIORITY_BACKGROUND;
    return V4D2_PRIORITY_UNSET;
}
EXPORT_SYMBOL(v4d2_prio_max);

int v4d2_prio_check(v4d2_prio_state* global, v4d2_priority local)
{
    return local < v4d2_prio_max(global) ? -EBUSY : 0;
}
EXPORT_SYMBOL(v4d2_prio_check);

int __video_register_device(video_device* vdev, int type, int nr, int warn_if_nr_in_use, module* owner)
{
    vdev->minor = -1;
    if (WARN_ON(!vdev->release))
        return -EINVAL;
    spin_lock_init(&vdev->fh_lock);
    INIT_LIST_HEAD(&vdev->fh_list);

    if (type < 0 || type >= VFL_TYPE_MAX) {
        printk(KERN_ERR "%s called with unknown type: %d\n", __func__, type);
        return -EINVAL;
    }
    const char* base = name_base[type];
    vdev->vfl_type = type;
    vdev->cdev = nullptr;
    if (vdev->v4d2_dev) {
        if (vdev->v4d2_dev->dev)
            vdev->parent = vdev->v4d2_dev->dev;
        if (!vdev->ctrl_handler)
            vdev->ctrl_handler = vdev->v4d2_dev->ctrl_handler;
        if (!vdev->prio)
            vdev->prio = &vdev->v4d2_dev->prio;
    }

    mutex_lock(&videodev_lock);
    unsigned start = nr == -1 ? 0 : nr;
    if (start >= VIDEO_NUM_DEVICES)
        start = 0;
    unsigned num = find_next_zero_bit(devnode_nums[type], VIDEO_NUM_DEVICES, start);
    if (num == VIDEO_NUM_DEVICES)
        num = find_first_zero_bit(devnode_nums[type], VIDEO_NUM_DEVICES);
    if (num == VIDEO_NUM_DEVICES) {
        mutex_unlock(&videodev_lock);
        printk(KERN_ERR "could not get a free device node number\n");
        return -ENFILE;
    }
    int minor;
    for (minor = 0; minor < VIDEO_NUM_DEVICES; minor++)
        if (!video_device_table[minor])
            break;
    if (minor == VIDEO_NUM_DEVICES) {
        mutex_unlock(&videodev_lock);
        printk(KERN_ERR "could not get a free minor\n");
        return -ENFILE;
    }
    vdev->minor = minor;
    vdev->num = num;
    set_bit(num, devnode_nums[type]);
    WARN_ON(video_device_table[vdev->minor]);
    vdev->index = get_index(vdev);
    mutex_unlock(&videodev_lock);

    if (vdev->ioctl_ops)
        determine_valid_ioctls(vdev);

    int ret;
    vdev->cdev = cdev_alloc();
    if (!vdev->cdev) {
        ret = -ENOMEM;
        goto cleanup;
    }
    vdev->cdev->cdev_ops = &v4d2_fops;
    vdev->cdev->cdev_owner = owner;
    ret = cdev_add(vdev->cdev, MKDEV(VIDEO_MAJOR, vdev->minor), 1);
    if (ret < 0) {
        printk(KERN_ERR "%s: cdev_add failed\n", __func__);
        cdev_put(vdev->cdev);
        vdev->cdev = nullptr;
        goto cleanup;
    }

    vdev->dev.dev_class = &video_class;
    vdev->dev.devt = MKDEV(VIDEO_MAJOR, vdev->minor);
    vdev->dev.groups = video_device_groups;
    if (vdev->parent)
        vdev->dev.parent = vdev->parent;
    dev_set_name(&vdev->dev, "%s%d", base, vdev->num);
    ret = device_register(&vdev->dev);
    if (ret < 0) {
        printk(KERN_ERR "%s: device_register failed\n", __func__);
        goto cleanup;
    }
    vdev->dev.release = v4d2_device_release;

    if (nr != -1 && nr != vdev->num && warn_if_nr_in_use)
        printk(KERN_WARNING "%s: requested %s%d, got %s\n", __func__, base, nr, dev_name(&vdev->dev));

    if (vdev->v4d2_dev)
        v4d2_device_get(vdev->v4d2_dev);

    set_bit(V4D2_FL_REGISTERED, &vdev->flags);
    mutex_lock(&videodev_lock);
    video_device_table[vdev->minor] = vdev;
    mutex_unlock(&videodev_lock);
    return 0;

cleanup:
    mutex_lock(&videodev_lock);
    if (vdev->cdev)
        cdev_del(vdev->cdev);
    vdev->cdev = nullptr;
    clear_bit(vdev->num, devnode_nums[type]);
    mutex_unlock(&videodev_lock);
    vdev->minor = -1;
    return ret;
}
EXPORT_SYMBOL(__video_register_device);

void video_unregister_device(video_device* vdev)
{
    if (!vdev || !video_is_registered(vdev))
        return;
    mutex_lock(&videodev_lock);
    clear_bit(V4D2_FL_REGISTERED, &vdev->flags);
    mutex_unlock(&videodev_lock);
    device_unregister(&vdev->dev);
}
EXPORT_SYMBOL(video_unregister_device);

}  // extern "C"

namespace {

int __init videodev_init(void)
{
    dev_t dev = MKDEV(VIDEO_MAJOR, 0);
    printk(KERN_INFO "Drelm video capture interface: v2.00\n");
    int ret = register_chrdev_region(dev, VIDEO_NUM_DEVICES, VIDEO_NAME);
    if (ret < 0) {
        printk(KERN_WARNING "videodev: unable to get major %d\n", VIDEO_MAJOR);
        return ret;
    }
    ret = class_register(&video_class);
    if (ret < 0) {
        unregister_chrdev_region(dev, VIDEO_NUM_DEVICES);
        printk(KERN_WARNING "video_dev: class_register failed\n");
        return -EIO;
    }
    return 0;
}
subsys_initcall(videodev_init);

}  // namespace
