// The registry of terminal drivers: allocation of a driver with its per-line
// tables, registration of its device-number range and nodes, the class
// "tty" and the destruction of a driver at its last reference.
#include "tty_internal.h"

#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/export.h>

// Creates terminal drivers, publishes them and takes them down by reference count. A driver is
// allocated with one reference and its tables, is given its operations, and is then registered,
// which reserves its device numbers, puts it on the tty_drivers list and creates its nodes.
// tty_mutex guards the list, and tty_open holds it while searching. Unregistering gives back the
// numbers and leaves the list; saved settings, tables and the nodes made at registration go with
// the last reference. Flags decide which tables exist and whether lines have a character device
// each or share one.
LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);
device_class* tty_class;

// Failure comes back as an ERR_PTR, not as null. Zero lines are refused, and so is an unnumbered
// node with more than one line, since tty_line_name would give all of them the same name.
extern "C" tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags)
{
    tty_driver* driver;
    unsigned int cdevs = 1;
    int err;

    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return static_cast<tty_driver*>(ERR_PTR(-EINVAL));

    driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));

    atomic_set(&driver->kref, 1);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;

    // A driver with this flag gets no table of open terminals, which is why tty_release_checks
    // returns before it looks into ttys.
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = static_cast<tty_struct**>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
        driver->termios =
            static_cast<ktermios**>(kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL));
        if (!driver->ttys || !driver->termios) {
            err = -ENOMEM;
            goto err_free_all;
        }
    }

    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = static_cast<tty_port**>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
        if (!driver->ports) {
            err = -ENOMEM;
            goto err_free_all;
        }
        // One slot for each line's own cdev; with TTY_DRIVER_DYNAMIC_ALLOC the single slot 0
        // serves the whole range.
        cdevs = lines;
    }

    driver->cdevs = static_cast<cdev**>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
    if (!driver->cdevs) {
        err = -ENOMEM;
        goto err_free_all;
    }
    return driver;

err_free_all:
    // The record was zeroed, so tables not reached yet are null, which kfree ignores.
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver);
    return static_cast<tty_driver*>(ERR_PTR(err));
}

// Makes a line's character device for the one number (or the range).
static int tty_cdev_add(tty_driver* driver, dev_t dev, unsigned int index, unsigned int count)
{
    cdev* c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->cdev_ops = &tty_fops;
    c->cdev_owner = driver->owner;
    int err = cdev_add(c, dev, count);
    if (err) {
        // Gives back the reference from cdev_alloc. The slot stays null, which tty_cdev_del takes
        // as nothing to do.
        cdev_put(c);
        return err;
    }
    driver->cdevs[index] = c;
    return 0;
}

static void tty_cdev_del(tty_driver* driver, unsigned int index)
{
    if (driver->cdevs[index]) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
}

static void destruct_tty_driver(tty_driver* driver)
{
    int num = driver->num;

    // The flag is set as the last step of tty_register_driver, so a driver that wasn't registered,
    // or failed to be, goes straight to freeing its tables.
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (int i = 0; i < num; i++) {
            ktermios* tp = driver->termios[i];
            if (tp) {
                driver->termios[i] = nullptr;
                kfree(tp);
            }
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        proc_tty_unregister_driver(driver);
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            tty_cdev_del(driver, 0);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

extern "C" void tty_driver_kref_put(tty_driver* driver)
{
    if (atomic_dec_and_test(&driver->kref))
        destruct_tty_driver(driver);
}

extern "C" void put_tty_driver(tty_driver* d) { tty_driver_kref_put(d); }

extern "C" void tty_set_operations(tty_driver* driver, const tty_operations* op)
{
    driver->ops = op;
}

// Node names: pseudo-terminal nodes carry a letter and a hex digit, other
// drivers their line number.
static void pty_line_name(tty_driver* driver, int index, char* p)
{
    // With name_base 0, index 18 gives the letter at 18 >> 4 = 1, q, and the digit 18 & 15 = 2, so
    // a slave is named ttyq2. Sixteen letters with sixteen digits cover i from 0 to 255.
    int i = index + driver->name_base;
    sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
            "pqrstuvwxyzabcde"[i >> 4], i & 0xf);
}

extern "C" void tty_line_name(tty_driver* driver, int index, char* p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        strcpy(p, driver->name);
    else
        sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

// Runs when the last reference to the device goes. A device that reached device_register must
// therefore be dropped with put_device, not freed directly.
static void tty_device_create_release(device* dev) { kfree(dev); }

extern "C" device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent,
                                            void* drvdata, const attribute_group** attr_grp)
{
    char name[64];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    device* dev = nullptr;
    int retval = -ENODEV;
    bool cdev = false;

    if (index >= driver->num) {
        printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
        return static_cast<device*>(ERR_PTR(-EINVAL));
    }

    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, index, name);
    else
        tty_line_name(driver, index, name);

    // The line's cdev is added before device_register announces the node, so an open that follows
    // at once finds it. With TTY_DRIVER_DYNAMIC_ALLOC the cdev for the range was added by
    // tty_register_driver.
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        retval = tty_cdev_add(driver, devt, index, 1);
        if (retval)
            goto error;
        cdev = true;
    }

    dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) {
        retval = -ENOMEM;
        goto error;
    }

    dev->devt = devt;
    dev->dev_class = tty_class;
    dev->parent = parent;
    dev->release = tty_device_create_release;
    dev_set_name(dev, "%s", name);
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);

    retval = device_register(dev);
    if (retval)
        goto error;
    return dev;

error:
    // dev is still null when the cdev or the allocation failed, which put_device accepts. The cdev
    // flag limits the removal to a device that this call added.
    put_device(dev);
    if (cdev)
        tty_cdev_del(driver, index);
    return static_cast<device*>(ERR_PTR(retval));
}

extern "C" device* tty_register_device(tty_driver* driver, unsigned index, device* dev)
{
    return tty_register_device_attr(driver, index, dev, nullptr, nullptr);
}

extern "C" void tty_unregister_device(tty_driver* driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        tty_cdev_del(driver, index);
}

extern "C" int tty_register_driver(tty_driver* driver)
{
    int error;
    unsigned int i;
    dev_t dev;
    device* d;

    // Major 0 asks for a free range. The numbers granted are written back, because nodes, lookups
    // and tty_devnum compute from these two fields.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = MAJOR(dev);
            driver->minor_start = MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        goto err;

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error)
            goto err_unreg_char;
    }

    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (i = 0; i < driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = PTR_ERR(d);
                goto err_unreg_devs;
            }
        }
    }
    proc_tty_register_driver(driver);
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;

err_unreg_devs:
    while (i-- > 0)
        tty_unregister_device(driver, i);

    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        tty_cdev_del(driver, 0);
err_unreg_char:
    unregister_chrdev_region(dev, driver->num);
err:
    return error;
}

// Frees neither the record nor its tables; the reference from allocation still has to be dropped
// with tty_driver_kref_put.
extern "C" int tty_unregister_driver(tty_driver* driver)
{
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    return 0;
}

extern "C" dev_t tty_devnum(tty_struct* tty)
{
    return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

// /dev/tty and /dev/ptmx are usable by everybody.
static char* tty_devnode(device* dev, umode_t* mode)
{
    // mode may be null when just a name is wanted. Returning null keeps the default node name.
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

extern "C" int __init tty_class_init(void)
{
    tty_class = class_create(nullptr, "tty");
    if (IS_ERR(tty_class))
        return PTR_ERR(tty_class);
    tty_class->devnode = tty_devnode;
    return 0;
}
// Runs at an early initcall level, so that the class exists before tty_init and ordinary drivers
// create nodes in it.
postcore_initcall(tty_class_init);

EXPORT_SYMBOL(put_tty_driver);
EXPORT_SYMBOL(tty_driver_kref_put);
