// Raw HID device nodes.  Each reader has a ring of report copies filled in
// the receive context (head) and emptied by read (tail); the minors lock
// serialises connect, disconnect, open, release, write and the ioctls.
#include <drelm/cdev.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/hid.h>
#include <drelm/hidraw.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/barrier.h>
#include <asm/uaccess.h>

namespace {

int hidraw_major;
cdev hidraw_cdev;
device_class* hidraw_class;
hidraw* hidraw_table[HIDRAW_MAX_DEVICES];
DEFINE_MUTEX(minors_lock);

// Request encoding of this machine: number, type, size, direction.
constexpr unsigned kIocNone = 1u, kIocRead = 2u, kIocWrite = 4u;
constexpr unsigned ioc_nr(unsigned cmd) { return cmd & 0xff; }
constexpr unsigned ioc_type(unsigned cmd) { return (cmd >> 8) & 0xff; }
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
constexpr unsigned ioc_dir(unsigned cmd) { return cmd >> 29; }
static_assert(ioc_dir(HIDIOCGRDESC) == kIocRead && ioc_size(HIDIOCGRDESC) == 4100 &&
              ioc_nr(HIDIOCGRAWINFO) == 3 && ioc_type(HIDIOCGRAWINFO) == 'H');
static_assert(kIocNone != kIocWrite);

constexpr int kMaxReport = 4096;
constexpr int kPowerFullOn = 0x20;
constexpr int kPowerNormal = 0x2;

bool ring_empty(const hidraw_list* list) { return READ_ONCE(list->head) == list->tail; }

ssize_t hidraw_read(file* f, char* buffer, size_t count, loff_t*)
{
    auto* list = (hidraw_list*)f->f_private;
    mutex_guard g(&list->read_mutex);
    for (;;) {
        while (ring_empty(list)) {
            if (signal_pending(current))
                return -ERESTARTSYS;
            if (!list->hidraw->exist)
                return -EIO;
            if (f->f_flags & O_NONBLOCK)
                return -EAGAIN;
            // The read mutex is dropped while sleeping so that another
            // thread of this file can still try a non-blocking read.
            DEFINE_WAIT(wait);
            prepare_to_wait(&list->hidraw->wait, &wait, TASK_INTERRUPTIBLE);
            if (ring_empty(list) && list->hidraw->exist && !signal_pending(current)) {
                mutex_unlock(&list->read_mutex);
                schedule();
                mutex_lock(&list->read_mutex);
            }
            finish_wait(&list->hidraw->wait, &wait);
        }

        // The slot was filled before the head moved past it.
        smp_rmb();
        hidraw_report* r = &list->buffer[list->tail];
        ssize_t ret = 0;
        if (r->value) {
            size_t len = (size_t)r->len < count ? (size_t)r->len : count;
            if (copy_to_user(buffer, r->value, len))
                return -EFAULT;
            ret = len;
        }
        kfree(r->value);
        r->value = nullptr;
        // Done with the slot before the producer may fill it again.
        smp_mb();
        WRITE_ONCE(list->tail, (list->tail + 1) & (HIDRAW_BUFFER_SIZE - 1));
        if (ret)
            return ret;
    }
}

// Sends a report through the transport; the caller holds the minors lock.
ssize_t hidraw_send_report(file* f, const char* buffer, size_t count, unsigned char report_type)
{
    unsigned int minor = iminor(f->f_path.dentry->d_inode);
    if (!hidraw_table[minor])
        return -ENODEV;
    hid_device* dev = hidraw_table[minor]->hid;
    if (!dev->hid_output_raw_report)
        return -ENODEV;
    if (count > kMaxReport) {
        hid_warn(dev, "pid %d passed too large report\n", task_pid_nr(current));
        return -EINVAL;
    }
    if (count < 2) {
        hid_warn(dev, "pid %d passed too short report\n", task_pid_nr(current));
        return -EINVAL;
    }
    auto* buf = (u8*)kmalloc(count, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ssize_t ret;
    if (copy_from_user(buf, buffer, count))
        ret = -EFAULT;
    else
        ret = dev->hid_output_raw_report(dev, buf, count, report_type);
    kfree(buf);
    return ret;
}

ssize_t hidraw_write(file* f, const char* buffer, size_t count, loff_t*)
{
    mutex_guard g(&minors_lock);
    return hidraw_send_report(f, buffer, count, HID_OUTPUT_REPORT);
}

ssize_t hidraw_get_report(file* f, char* buffer, size_t count, unsigned char report_type)
{
    unsigned int minor = iminor(f->f_path.dentry->d_inode);
    hid_device* dev = hidraw_table[minor]->hid;
    if (!dev->hid_get_raw_report)
        return -ENODEV;
    if (count > kMaxReport) {
        printk(KERN_WARNING "hidraw: pid %d passed too large report\n", task_pid_nr(current));
        return -EINVAL;
    }
    if (count < 2) {
        printk(KERN_WARNING "hidraw: pid %d passed too short report\n", task_pid_nr(current));
        return -EINVAL;
    }
    auto* buf = (u8*)kmalloc(count, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ssize_t ret;
    unsigned char report_number;
    if (copy_from_user(&report_number, buffer, 1)) {
        ret = -EFAULT;
    } else {
        ret = dev->hid_get_raw_report(dev, report_number, buf, count, report_type);
        if (ret >= 0) {
            size_t len = (size_t)ret < count ? (size_t)ret : count;
            ret = copy_to_user(buffer, buf, len) ? -EFAULT : (ssize_t)len;
        }
    }
    kfree(buf);
    return ret;
}

unsigned int hidraw_poll(file* f, poll_table* wait)
{
    auto* list = (hidraw_list*)f->f_private;
    poll_wait(f, &list->hidraw->wait, wait);
    if (!ring_empty(list))
        return POLLIN | POLLRDNORM;
    if (!list->hidraw->exist)
        return POLLERR | POLLHUP;
    return 0;
}

// Takes the reader out of its device; frees the device when it went away
// and this was its last file.  The caller holds the minors lock.
void drop_reader(hidraw_list* list, bool last_release)
{
    hidraw* dev = list->hidraw;
    {
        spin_lock_irqsave_guard g(&dev->list_lock);
        list_del(&list->node);
    }
    if (--dev->open)
        return;
    if (!last_release)
        return;
    if (dev->exist) {
        if (dev->hid->ll_driver->power)
            dev->hid->ll_driver->power(dev->hid, kPowerNormal);
        dev->hid->ll_driver->close(dev->hid);
    } else {
        kfree(dev);
    }
}

int hidraw_open(inode* inode, file* f)
{
    unsigned int minor = iminor(inode);
    auto* list = (hidraw_list*)kzalloc(sizeof(hidraw_list), GFP_KERNEL);
    if (!list)
        return -ENOMEM;

    mutex_guard g(&minors_lock);
    if (minor >= HIDRAW_MAX_DEVICES || !hidraw_table[minor]) {
        kfree(list);
        return -ENODEV;
    }
    hidraw* dev = hidraw_table[minor];
    list->hidraw = dev;
    mutex_init(&list->read_mutex);
    {
        spin_lock_irqsave_guard g(&dev->list_lock);
        list_add_tail(&list->node, &dev->list);
    }
    f->f_private = list;

    if (!dev->open++) {
        const hid_ll_driver* ll = dev->hid->ll_driver;
        int err = ll->power ? ll->power(dev->hid, kPowerFullOn) : 0;
        if (err >= 0) {
            err = ll->open(dev->hid);
            if (err < 0 && ll->power)
                ll->power(dev->hid, kPowerNormal);
        }
        if (err < 0) {
            drop_reader(list, false);
            f->f_private = nullptr;
            kfree(list);
            return err;
        }
    }
    return 0;
}

int hidraw_fasync(int fd, file* f, int on)
{
    auto* list = (hidraw_list*)f->f_private;
    return fasync_helper(fd, f, on, &list->fasync);
}

int hidraw_release(inode*, file* f)
{
    auto* list = (hidraw_list*)f->f_private;
    {
        mutex_guard g(&minors_lock);
        drop_reader(list, true);
    }
    for (hidraw_report& r : list->buffer)
        kfree(r.value);
    kfree(list);
    return 0;
}

long hidraw_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    unsigned int minor = iminor(f->f_path.dentry->d_inode);
    void* user_arg = (void*)arg;

    mutex_guard g(&minors_lock);
    hidraw* dev = hidraw_table[minor];
    if (!dev)
        return -ENODEV;
    hid_device* hid = dev->hid;

    switch (cmd) {
    case HIDIOCGRDESCSIZE:
        return put_user((int)hid->rsize, (int*)user_arg) ? -EFAULT : 0;
    case HIDIOCGRDESC: {
        u32 len;
        if (get_user(len, (u32*)user_arg))
            return -EFAULT;
        if (len > HID_MAX_DESCRIPTOR_SIZE - 1)
            return -EINVAL;
        if (len > hid->rsize)
            len = hid->rsize;
        auto* desc = (hidraw_report_descriptor*)user_arg;
        return copy_to_user(desc->value, hid->rdesc, len) ? -EFAULT : 0;
    }
    case HIDIOCGRAWINFO: {
        hidraw_devinfo info = {hid->bus, (s16)hid->vendor, (s16)hid->product};
        return copy_to_user(user_arg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    default:
        break;
    }

    if (ioc_type(cmd) != 'H')
        return -EINVAL;
    unsigned len = ioc_size(cmd);
    if (ioc_nr(cmd) == 6)
        return hidraw_send_report(f, (const char*)user_arg, len, HID_FEATURE_REPORT);
    if (ioc_nr(cmd) == 7)
        return hidraw_get_report(f, (char*)user_arg, len, HID_FEATURE_REPORT);
    if (ioc_dir(cmd) != kIocRead)
        return -EINVAL;
    const char* text = ioc_nr(cmd) == 4 ? hid->name : ioc_nr(cmd) == 5 ? hid->phys : nullptr;
    if (!text)
        return -ENOTTY;
    size_t n = strlen(text) + 1;
    if (n > len)
        n = len;
    return copy_to_user(user_arg, text, n) ? -EFAULT : (long)n;
}

const file_operations hidraw_ops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .unlocked_ioctl = hidraw_ioctl,
    .open = hidraw_open,
    .release = hidraw_release,
    .fasync = hidraw_fasync,
};

}  // namespace

extern "C" {

int hidraw_report_event(hid_device* hid, u8* data, int len)
{
    auto* dev = (hidraw*)hid->hidraw;
    // Reports that race with the unplugging go nowhere.
    if (!dev)
        return 0;
    int ret = 0;
    spin_lock_irqsave_guard g(&dev->list_lock);
    for (hidraw_list* list : list_entries(&dev->list, &hidraw_list::node)) {
        int new_head = (list->head + 1) & (HIDRAW_BUFFER_SIZE - 1);
        // A full ring keeps what it holds; the new report is lost for it.
        if (new_head == READ_ONCE(list->tail))
            continue;
        list->buffer[list->head].value = (u8*)kmemdup(data, len, GFP_ATOMIC);
        if (!list->buffer[list->head].value) {
            ret = -ENOMEM;
            break;
        }
        list->buffer[list->head].len = len;
        smp_wmb();
        WRITE_ONCE(list->head, new_head);
        kill_fasync(&list->fasync, SIGIO, POLL_IN);
    }
    wake_up_interruptible(&dev->wait);
    return ret;
}
EXPORT_SYMBOL_GPL(hidraw_report_event);

int hidraw_connect(hid_device* hid)
{
    auto* dev = (hidraw*)kzalloc(sizeof(hidraw), GFP_KERNEL);
    if (!dev)
        return -ENOMEM;
    // Ready before an open can find it in the table.
    init_waitqueue_head(&dev->wait);
    INIT_LIST_HEAD(&dev->list);
    spin_lock_init(&dev->list_lock);
    dev->hid = hid;
    dev->exist = 1;

    {
        mutex_guard g(&minors_lock);
        int minor = 0;
        while (minor < HIDRAW_MAX_DEVICES && hidraw_table[minor])
            minor++;
        if (minor == HIDRAW_MAX_DEVICES) {
            kfree(dev);
            return -EINVAL;
        }
        dev->minor = minor;
        dev->dev = device_create(hidraw_class, &hid->dev, MKDEV(hidraw_major, minor), nullptr,
                                 "%s%d", "hidraw", minor);
        if (IS_ERR(dev->dev)) {
            int err = PTR_ERR(dev->dev);
            kfree(dev);
            return err;
        }
        hidraw_table[minor] = dev;
    }

    hid->hidraw = dev;
    hid->minor = dev->minor;
    return 0;
}
EXPORT_SYMBOL_GPL(hidraw_connect);

void hidraw_disconnect(hid_device* hid)
{
    auto* dev = (hidraw*)hid->hidraw;
    mutex_guard g(&minors_lock);
    hid->hidraw = nullptr;
    dev->exist = 0;
    device_destroy(hidraw_class, MKDEV(hidraw_major, dev->minor));
    hidraw_table[dev->minor] = nullptr;
    if (dev->open) {
        hid->ll_driver->close(hid);
        wake_up_interruptible(&dev->wait);
    } else {
        kfree(dev);
    }
}
EXPORT_SYMBOL_GPL(hidraw_disconnect);

int hidraw_init(void)
{
    dev_t dev_id;
    int result = alloc_chrdev_region(&dev_id, 0, HIDRAW_MAX_DEVICES, "hidraw");
    if (result < 0) {
        pr_warn("hid: can't get major number\n");
        return result;
    }
    hidraw_major = MAJOR(dev_id);

    hidraw_class = class_create(nullptr, "hidraw");
    if (IS_ERR(hidraw_class)) {
        result = PTR_ERR(hidraw_class);
        unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
        return result;
    }
    cdev_init(&hidraw_cdev, &hidraw_ops);
    result = cdev_add(&hidraw_cdev, dev_id, HIDRAW_MAX_DEVICES);
    if (result < 0) {
        class_destroy(hidraw_class);
        unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
        return result;
    }
    pr_info("hidraw: raw HID events driver\n");
    return 0;
}

void hidraw_exit(void)
{
    dev_t dev_id = MKDEV(hidraw_major, 0);
    cdev_del(&hidraw_cdev);
    class_destroy(hidraw_class);
    unregister_chrdev_region(dev_id, HIDRAW_MAX_DEVICES);
}

}
