// The hardware random-number core: registered sources in registration
// order, one of them current, its output read through /dev/hwrng from a
// small buffer that is consumed from its end. Two attributes of the misc
// device list the sources and select the current one.
#include <drelm/hw_random.h>

#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/miscdevice.h>
#include <drelm/mutex.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

// Bytes asked of a source's read method per refill, the size of rng_buffer, and the ceiling of
// data_avail.
constexpr size_t RNG_BUFFER_SIZE = 32;

// Guards the list, the current source, the buffer and its fill count. It is also held across calls
// into a source, so a source can't be switched or unregistered while it is filling the buffer.
DEFINE_MUTEX(rng_mutex);
LIST_HEAD(rng_list);
hwrng* current_rng;
u8* rng_buffer;
// Unread bytes, which occupy rng_buffer[0] up to data_avail - 1. With 32 unread, a read of 10
// lowers this to 22 and copies bytes 22 to 31; the next read of 10 copies bytes 12 to 21.
size_t data_avail;

int hwrng_init(hwrng* rng) { return rng->init ? rng->init(rng) : 0; }

// Accepts null because a switch may happen while no source is current.
void hwrng_cleanup(hwrng* rng)
{
    if (rng && rng->cleanup)
        rng->cleanup(rng);
}

// Bridges two source interfaces: a read method that fills the buffer directly, or data_read, which
// is handed one u32. Returns the byte count, 0 when nothing is ready, or a negative error.
inline int fetch_rng_data(hwrng* rng, void* buffer, size_t size, int wait)
{
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    // A source without data_present is taken to have data ready.
    int present = rng->data_present ? rng->data_present(rng, wait) : 1;
    if (present)
        return rng->data_read(rng, static_cast<u32*>(buffer));
    return 0;
}

int rng_dev_open(inode*, file* filp)
{
    // Only plain read-only opens.
    if ((filp->f_mode & FMODE_READ) == 0)
        return -EINVAL;
    if (filp->f_mode & FMODE_WRITE)
        return -EINVAL;
    return 0;
}

// Each pass takes the lock, refills the buffer if it is empty, copies out what fits and drops the
// lock, so one large read can draw on several refills and lets other users in between them.
ssize_t rng_dev_read(file* filp, char* buf, size_t size, loff_t*)
{
    ssize_t copied = 0;
    int err = 0;
    const bool blocking = !(filp->f_flags & O_NONBLOCK);

    while (size) {
        if (mutex_lock_interruptible(&rng_mutex)) {
            err = -ERESTARTSYS;
            break;
        }
        if (!current_rng) {
            mutex_unlock(&rng_mutex);
            err = -ENODEV;
            break;
        }
        if (!data_avail) {
            int bytes = fetch_rng_data(current_rng, rng_buffer, RNG_BUFFER_SIZE, blocking);
            if (bytes < 0) {
                mutex_unlock(&rng_mutex);
                err = bytes;
                break;
            }
            // A source may claim more than it was asked for.
            data_avail = min_t(size_t, bytes, RNG_BUFFER_SIZE);
        }
        // An empty refill ends a non-blocking read with -EAGAIN; a blocking one drops the lock
        // below and tries again.
        if (!data_avail) {
            if (!blocking) {
                mutex_unlock(&rng_mutex);
                err = -EAGAIN;
                break;
            }
        } else {
            size_t len = min_t(size_t, data_avail, size);
            // Lowered before the copy, so bytes involved in a failed copy are not handed out
            // again.
            data_avail -= len;
            if (copy_to_user(buf + copied, rng_buffer + data_avail, len)) {
                mutex_unlock(&rng_mutex);
                err = -EFAULT;
                break;
            }
            size -= len;
            copied += len;
        }
        mutex_unlock(&rng_mutex);

        // The sleep comes after the unlock, so other readers and the attributes can run meanwhile.
        if (need_resched())
            schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    // Bytes already handed out are gone from the buffer: the caller gets
    // them even when the loop stopped on an error afterwards.
    return copied ? copied : err;
}

const file_operations rng_chrdev_ops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

miscdevice rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .nodename = "hwrng",
};

ssize_t hwrng_attr_current_store(device*, device_attribute*, const char* buf, size_t len)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    int err = -ENODEV;
    for (hwrng* rng : list_entries(&rng_list, &hwrng::list)) {
        // The written text must be the name exactly: a trailing newline
        // is part of it.
        if (strlen(rng->name) != len || memcmp(rng->name, buf, len) != 0)
            continue;
        // Selecting the source already in use succeeds without initialising it again or dropping
        // its buffered bytes.
        if (rng == current_rng) {
            err = 0;
            break;
        }
        // The new source is brought up before the old one is shut down, so a failed init leaves
        // the old one current.
        err = hwrng_init(rng);
        if (err)
            break;
        hwrng_cleanup(current_rng);
        current_rng = rng;
        // Bytes left in the buffer came from the previous source.
        data_avail = 0;
        break;
    }
    mutex_unlock(&rng_mutex);
    return err ? err : (ssize_t)len;
}

ssize_t hwrng_attr_current_show(device*, device_attribute*, char* buf)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    ssize_t ret = snprintf(buf, PAGE_SIZE, "%s\n", current_rng ? current_rng->name : "none");
    mutex_unlock(&rng_mutex);
    return ret;
}

ssize_t hwrng_attr_available_show(device*, device_attribute*, char* buf)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    // strlcat appends to an existing string, so the page must start out as an empty one.
    buf[0] = 0;
    for (hwrng* rng : list_entries(&rng_list, &hwrng::list)) {
        strlcat(buf, rng->name, PAGE_SIZE);
        strlcat(buf, " ", PAGE_SIZE);
    }
    strlcat(buf, "\n", PAGE_SIZE);
    mutex_unlock(&rng_mutex);
    return strlen(buf);
}

DEVICE_ATTR(rng_current, 0644, hwrng_attr_current_show, hwrng_attr_current_store);
DEVICE_ATTR(rng_available, 0444, hwrng_attr_available_show, nullptr);

void unregister_miscdev()
{
    device_remove_file(rng_miscdev.this_device, &dev_attr_rng_available);
    device_remove_file(rng_miscdev.this_device, &dev_attr_rng_current);
    misc_deregister(&rng_miscdev);
}

// The misc device comes first because the attributes hang on its this_device; a failure undoes the
// earlier steps in reverse.
int register_miscdev()
{
    int err = misc_register(&rng_miscdev);
    if (err)
        return err;
    err = device_create_file(rng_miscdev.this_device, &dev_attr_rng_current);
    if (err) {
        misc_deregister(&rng_miscdev);
        return err;
    }
    err = device_create_file(rng_miscdev.this_device, &dev_attr_rng_available);
    if (err) {
        device_remove_file(rng_miscdev.this_device, &dev_attr_rng_current);
        misc_deregister(&rng_miscdev);
    }
    return err;
}

}  // namespace

extern "C" int hwrng_register(hwrng* rng)
{
    // One way of producing data is required; init, cleanup and data_present are optional.
    if (!rng->name || (!rng->data_read && !rng->read))
        return -EINVAL;

    mutex_guard guard(&rng_mutex);
    // Allocated by the first registration and kept for later ones.
    if (!rng_buffer) {
        rng_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
        if (!rng_buffer)
            return -ENOMEM;
    }
    // Names must be unique because the rng_current attribute selects a source by name.
    for (hwrng* tmp : list_entries(&rng_list, &hwrng::list))
        if (strcmp(tmp->name, rng->name) == 0)
            return -EEXIST;

    // With no current source, the new one is initialised, made current and given the device node.
    // Otherwise it only joins the list and is not initialised until it is selected.
    if (!current_rng) {
        int err = hwrng_init(rng);
        if (err)
            return err;
        current_rng = rng;
        data_avail = 0;
        err = register_miscdev();
        if (err) {
            hwrng_cleanup(rng);
            current_rng = nullptr;
            return err;
        }
    }
    // Linked last, so the failures above leave the list untouched.
    list_add_tail(&rng->list, &rng_list);
    return 0;
}
EXPORT_SYMBOL_GPL(hwrng_register);

extern "C" void hwrng_unregister(hwrng* rng)
{
    mutex_guard guard(&rng_mutex);
    list_del(&rng->list);
    if (current_rng == rng) {
        hwrng_cleanup(rng);
        current_rng = nullptr;
        data_avail = 0;
        if (!list_empty(&rng_list)) {
            // The list head's prev is its tail, the source registered most recently.
            hwrng* tail = list_entry(rng_list.prev, hwrng, list);
            if (hwrng_init(tail) == 0)
                current_rng = tail;
        }
    }
    if (list_empty(&rng_list))
        unregister_miscdev();
}
EXPORT_SYMBOL_GPL(hwrng_unregister);
