// The misc device registry: small drivers share character major 10, each
// with one minor, fixed or handed out from 63 downwards, and a node in the
// class "misc". Opening a node switches the file to the driver's own
// operations. /proc/misc lists the registered devices.
#include <drelm/export.h>
#include <drelm/miscdevice.h>

#include <drelm/bitops.h>
#include <drelm/bug.h>
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kmod.h>
#include <drelm/major.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>

namespace {

// Changes to this list and to misc_minors are made under misc_mtx, which misc_open also keeps
// while a driver's own open routine runs.
LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);

// Bit i in use means dynamic minor 63 - i is taken.
constexpr int DYNAMIC_MINORS = 64;
unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];

device_class* misc_class;

// The mutex taken here stays held for the whole walk and is released in misc_seq_stop. The
// seq_file core calls stop even when start returns null at the end of the list, so the lock must
// be taken on that path too.
void* misc_seq_start(seq_file*, loff_t* pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

void* misc_seq_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file*, void*) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file* seq, void* v)
{
    const miscdevice* p = list_entry(static_cast<list_head*>(v), miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_seq_open(inode*, file* f) { return seq_open(f, &misc_seq_ops); }

const file_operations misc_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// Pins the module that owns the operations so its code cannot be unloaded while a file uses it.
// Null comes back both for null input and for a module that is going away; misc_open treats the
// two alike.
const file_operations* misc_fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

void misc_fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

// Callers hold misc_mtx; once they drop it the returned pointer may go stale, because the device
// can be deregistered.
miscdevice* misc_find(int minor)
{
    for (miscdevice* c : list_entries(&misc_list, &miscdevice::list))
        if (c->minor == minor)
            return c;
    return nullptr;
}

int misc_open(inode* ino, file* f)
{
    int minor = iminor(ino);
    int err = -ENODEV;

    mutex_lock(&misc_mtx);
    miscdevice* c = misc_find(minor);
    const file_operations* new_fops = c ? misc_fops_get(c->fops) : nullptr;
    if (!new_fops) {
        // The mutex must be dropped here: a module loaded by this request calls misc_register,
        // which takes the same mutex and would otherwise deadlock.
        mutex_unlock(&misc_mtx);
        request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        // The list may have changed while unlocked, and a finished load does not prove that the
        // minor was registered, so the search is repeated from scratch.
        c = misc_find(minor);
        new_fops = c ? misc_fops_get(c->fops) : nullptr;
        if (!new_fops)
            goto fail;
    }

    err = 0;
    {
        // The file arrives holding a reference on the old operations. On success that one is
        // dropped and the new one kept; on failure the new one is dropped and the old one taken
        // again, so the final put leaves the file with exactly one.
        const file_operations* old_fops = f->f_op;
        f->f_op = new_fops;
        if (f->f_op->open) {
            // Set before the driver's open runs, so that open can find its miscdevice through the
            // file.
            f->f_private = c;
            err = f->f_op->open(ino, f);
            if (err) {
                misc_fops_put(f->f_op);
                f->f_op = misc_fops_get(old_fops);
            }
        }
        misc_fops_put(old_fops);
    }
fail:
    mutex_unlock(&misc_mtx);
    return err;
}

const file_operations misc_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = misc_open,
};

char* misc_devnode(device* dev, umode_t* mode)
{
    // The driver data is the miscdevice that misc_register passed to device_create. A zero mode
    // leaves the caller's default untouched, and a nodename is returned as a fresh copy, which the
    // caller must free.
    miscdevice* c = static_cast<miscdevice*>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

int __init misc_init(void)
{
    proc_dir_entry* ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
    misc_class = class_create(THIS_MODULE, "misc");
    int err = PTR_ERR(misc_class);
    if (IS_ERR(misc_class))
        goto fail_remove;

    err = -EIO;
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops))
        goto fail_printk;
    misc_class->devnode = misc_devnode;
    return 0;

fail_printk:
    printk("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_destroy(misc_class);
fail_remove:
    // A failed proc_create does not stop initialisation, so the entry may be absent here.
    if (ret)
        remove_proc_entry("misc", nullptr);
    return err;
}

}  // namespace

extern "C" int misc_register(miscdevice* misc)
{
    // A self-linked node marks the device as unregistered: if registration fails below, a later
    // misc_deregister sees the empty list and returns -EINVAL.
    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);

    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS) {
            mutex_unlock(&misc_mtx);
            return -EBUSY;
        }
        // With bits 0 and 1 taken, i is 2 and the minor becomes 64 - 2 - 1 = 61. The number is
        // written back into the caller's structure.
        misc->minor = DYNAMIC_MINORS - i - 1;
        set_bit(i, misc_minors);
    } else if (misc_find(misc->minor)) {
        mutex_unlock(&misc_mtx);
        return -EBUSY;
    }

    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    // An open that arrives as soon as the node appears waits on misc_mtx, and so finds the device
    // already listed.
    misc->this_device = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        // The inverse of the mapping above: minor 61 gives bit 2, while minor 200 gives -137 and
        // fails the range test, as it has no bit in the map.
        int i = DYNAMIC_MINORS - misc->minor - 1;
        if (i < DYNAMIC_MINORS && i >= 0)
            clear_bit(i, misc_minors);
        int err = PTR_ERR(misc->this_device);
        mutex_unlock(&misc_mtx);
        return err;
    }

    // Newest first, as /proc/misc lists them.
    list_add(&misc->list, &misc_list);
    mutex_unlock(&misc_mtx);
    return 0;
}

extern "C" int misc_deregister(miscdevice* misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return -EINVAL;

    mutex_lock(&misc_mtx);
    list_del(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    int i = DYNAMIC_MINORS - misc->minor - 1;
    if (i < DYNAMIC_MINORS && i >= 0)
        clear_bit(i, misc_minors);
    mutex_unlock(&misc_mtx);
    return 0;
}

subsys_initcall(misc_init);

EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
