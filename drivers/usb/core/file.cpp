// Character minors of major 180 for interface drivers without a major of
// their own: handed out by usb_register_dev, with class devices in the
// class "usbmisc", and an open that forwards to the driver's operations.
#include "usb.h"

#include <drelm/cdev.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/module.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

constexpr int MAX_USB_MINORS = 256;
const file_operations* usb_minors[MAX_USB_MINORS];
DECLARE_RWSEM(minor_rwsem);

const file_operations* fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

void fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

int usb_open(inode* ino, file* f)
{
    int err = -ENODEV;
    const file_operations* new_fops;

    down_read(&minor_rwsem);
    new_fops = fops_get(usb_minors[iminor(ino)]);
    if (!new_fops)
        goto done;

    {
        const file_operations* old_fops = f->f_op;
        f->f_op = new_fops;
        if (f->f_op->open)
            err = f->f_op->open(ino, f);
        if (err) {
            fops_put(f->f_op);
            f->f_op = fops_get(old_fops);
        }
        fops_put(old_fops);
    }
done:
    up_read(&minor_rwsem);
    return err;
}

const file_operations usb_fops = {
    .llseek = noop_llseek,
    .open = usb_open,
};

// The class lives while any minor is registered.
struct usb_class {
    kref kref;
    device_class* cls;
};
usb_class* usb_class;
DEFINE_MUTEX(init_usb_class_mutex);

char* usb_devnode(device* dev, umode_t* mode)
{
    auto* drv = (usb_class_driver*)dev_get_drvdata(dev);
    if (!drv || !drv->devnode)
        return nullptr;
    return drv->devnode(dev, mode);
}

int init_usb_class(void)
{
    int result = 0;
    if (usb_class) {
        kref_get(&usb_class->kref);
        return 0;
    }
    usb_class = (struct usb_class*)kmalloc(sizeof(*usb_class), GFP_KERNEL);
    if (!usb_class)
        return -ENOMEM;
    kref_init(&usb_class->kref);
    usb_class->cls = class_create(nullptr, "usbmisc");
    if (IS_ERR(usb_class->cls)) {
        result = PTR_ERR(usb_class->cls);
        printk(KERN_ERR "class_create failed for usb devices\n");
        kfree(usb_class);
        usb_class = nullptr;
        return result;
    }
    usb_class->cls->devnode = usb_devnode;
    return result;
}

void release_usb_class(kref*)
{
    class_destroy(usb_class->cls);
    kfree(usb_class);
    usb_class = nullptr;
}

void destroy_usb_class(void)
{
    if (usb_class)
        kref_put(&usb_class->kref, release_usb_class);
}

} // namespace

extern "C" {

int usb_major_init(void)
{
    int error = register_chrdev(USB_MAJOR, "usb", &usb_fops);
    if (error)
        printk(KERN_ERR "Unable to get major %d for usb devices\n", USB_MAJOR);
    return error;
}

void usb_major_cleanup(void) { unregister_chrdev(USB_MAJOR, "usb"); }

int usb_register_dev(usb_interface* intf, usb_class_driver* class_driver)
{
    int retval;
    int minor_base = class_driver->minor_base;
    int minor;
    char name[20];
    const char* temp;

    if (class_driver->fops == nullptr)
        return -EINVAL;
    if (intf->minor >= 0)
        return -EADDRINUSE;

    mutex_lock(&init_usb_class_mutex);
    retval = init_usb_class();
    mutex_unlock(&init_usb_class_mutex);
    if (retval)
        return retval;

    down_write(&minor_rwsem);
    for (minor = minor_base; minor < MAX_USB_MINORS; ++minor) {
        if (usb_minors[minor])
            continue;
        usb_minors[minor] = class_driver->fops;
        intf->minor = minor;
        break;
    }
    up_write(&minor_rwsem);
    if (intf->minor < 0) {
        mutex_lock(&init_usb_class_mutex);
        destroy_usb_class();
        mutex_unlock(&init_usb_class_mutex);
        return -EXFULL;
    }

    snprintf(name, sizeof(name), class_driver->name, minor - minor_base);
    temp = strrchr(name, '/');
    if (temp && (temp[1] != '\0'))
        ++temp;
    else
        temp = name;
    intf->usb_dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, minor), class_driver, "%s", temp);
    if (IS_ERR(intf->usb_dev)) {
        down_write(&minor_rwsem);
        usb_minors[minor] = nullptr;
        intf->minor = -1;
        up_write(&minor_rwsem);
        retval = PTR_ERR(intf->usb_dev);
        intf->usb_dev = nullptr;
        mutex_lock(&init_usb_class_mutex);
        destroy_usb_class();
        mutex_unlock(&init_usb_class_mutex);
    }
    return retval;
}

void usb_deregister_dev(usb_interface* intf, usb_class_driver*)
{
    if (intf->minor == -1)
        return;
    down_write(&minor_rwsem);
    usb_minors[intf->minor] = nullptr;
    up_write(&minor_rwsem);

    device_destroy(usb_class->cls, MKDEV(USB_MAJOR, intf->minor));
    intf->usb_dev = nullptr;
    intf->minor = -1;
    mutex_lock(&init_usb_class_mutex);
    destroy_usb_class();
    mutex_unlock(&init_usb_class_mutex);
}

} // extern "C"
