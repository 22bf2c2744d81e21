// Adapters, their numbers and device nodes: one character-device region of
// 256 minors at major 212, with opens routed to each node's own operations.
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/dvbdev.h>
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kobject.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

int dvbdev_debug;
module_param(dvbdev_debug, int, 0644);

namespace {

constexpr int MAX_DVB_MINORS = 256;

LIST_HEAD(dvb_adapter_list);
DEFINE_MUTEX(dvbdev_register_lock);
DEFINE_MUTEX(dvbdev_mutex);
rw_semaphore minor_rwsem;
dvb_device* dvb_minors[MAX_DVB_MINORS];
device_class* dvb_class;
cdev dvb_device_cdev;

constexpr const char* dnames[] = {"video", "audio", "sec", "frontend", "demux", "dvr", "ca", "net", "osd"};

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

int dvb_device_open(inode* ino, file* f)
{
    mutex_lock(&dvbdev_mutex);
    down_read(&minor_rwsem);
    dvb_device* dvbdev = dvb_minors[iminor(ino)];
    if (dvbdev && dvbdev->fops) {
        const file_operations* new_fops = fops_get(dvbdev->fops);
        if (!new_fops)
            goto fail;
        f->f_private = dvbdev;
        const file_operations* old_fops = f->f_op;
        f->f_op = new_fops;
        int err = 0;
        if (new_fops->open)
            err = new_fops->open(ino, f);
        if (err) {
            fops_put(f->f_op);
            f->f_op = fops_get(old_fops);
        }
        fops_put(old_fops);
        up_read(&minor_rwsem);
        mutex_unlock(&dvbdev_mutex);
        return err;
    }
fail:
    up_read(&minor_rwsem);
    mutex_unlock(&dvbdev_mutex);
    return -ENODEV;
}

loff_t dvb_noop_llseek(file*, loff_t, int) { return 0; }

const file_operations dvb_device_fops = {
    .owner = THIS_MODULE,
    .llseek = dvb_noop_llseek,
    .open = dvb_device_open,
};

int get_free_adapter_num()
{
    for (int num = 0; num < DVB_MAX_ADAPTERS; num++) {
        bool taken = false;
        for (dvb_adapter* a : list_entries(&dvb_adapter_list, &dvb_adapter::list_node))
            if (a->num == num)
                taken = true;
        if (!taken)
            return num;
    }
    return -ENFILE;
}

bool adapter_num_taken(int num)
{
    for (dvb_adapter* a : list_entries(&dvb_adapter_list, &dvb_adapter::list_node))
        if (a->num == num)
            return true;
    return false;
}

int dvbdev_get_free_id(dvb_adapter* adap, int type)
{
    for (u32 id = 0; id < DVB_MAX_IDS; id++) {
        bool taken = false;
        for (dvb_device* d : list_entries(&adap->device_list, &dvb_device::list_node))
            if (d->type == type && d->id == id)
                taken = true;
        if (!taken)
            return (int)id;
    }
    return -ENFILE;
}

int dvb_uevent(device* dev, kobj_uevent_env* env)
{
    auto* dvbdev = (dvb_device*)dev_get_drvdata(dev);
    if (!dvbdev)
        return 0;
    add_uevent_var(env, "DVB_ADAPTER_NUM=%d", dvbdev->adapter->num);
    add_uevent_var(env, "DVB_DEVICE_TYPE=%s", dnames[dvbdev->type]);
    add_uevent_var(env, "DVB_DEVICE_NUM=%d", dvbdev->id);
    return 0;
}

char* dvb_devnode(device* dev, umode_t*)
{
    auto* dvbdev = (dvb_device*)dev_get_drvdata(dev);
    if (!dvbdev)
        return nullptr;
    return kasprintf(GFP_KERNEL, "dvb/adapter%d/%s%d", dvbdev->adapter->num, dnames[dvbdev->type],
                     dvbdev->id);
}

} // namespace

extern "C" void dvb_detach_fops(file* f)
{
    fops_put(f->f_op);
    f->f_op = nullptr;
}

extern "C" int dvb_generic_open(inode*, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    if (!dvbdev)
        return -ENODEV;
    if (!dvbdev->users)
        return -EBUSY;
    if ((f->f_flags & O_ACCMODE) == O_RDONLY) {
        if (!dvbdev->readers)
            return -EBUSY;
        dvbdev->readers--;
    } else {
        if (!dvbdev->writers)
            return -EBUSY;
        dvbdev->writers--;
    }
    dvbdev->users--;
    return 0;
}
EXPORT_SYMBOL(dvb_generic_open);

extern "C" int dvb_generic_release(inode*, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    if (!dvbdev)
        return -ENODEV;
    if ((f->f_flags & O_ACCMODE) == O_RDONLY)
        dvbdev->readers++;
    else
        dvbdev->writers++;
    dvbdev->users++;
    return 0;
}
EXPORT_SYMBOL(dvb_generic_release);

extern "C" int dvb_usercopy(file* f, unsigned int cmd, unsigned long arg,
                            int (*func)(file* f, unsigned int cmd, void* arg))
{
    u8 sbuf[128];
    void* mbuf = nullptr;
    void* parg = nullptr;
    unsigned size = dvb_ioc::size(cmd);

    switch (dvb_ioc::dir(cmd)) {
    case dvb_ioc::NONE:
        parg = (void*)arg;
        break;
    case dvb_ioc::READ:
    case dvb_ioc::WRITE:
    case dvb_ioc::READ | dvb_ioc::WRITE:
        if (size <= sizeof(sbuf)) {
            parg = sbuf;
        } else {
            mbuf = kmalloc(size, GFP_KERNEL);
            if (!mbuf)
                return -ENOMEM;
            parg = mbuf;
        }
        if (copy_from_user(parg, (const void*)arg, size)) {
            kfree(mbuf);
            return -EFAULT;
        }
        break;
    default:
        break;
    }

    int err = func(f, cmd, parg);
    if (err == -ENOIOCTLCMD)
        err = -ENOTTY;
    if (err >= 0) {
        unsigned dir = dvb_ioc::dir(cmd);
        if ((dir == dvb_ioc::READ || dir == (dvb_ioc::READ | dvb_ioc::WRITE)) &&
            copy_to_user((void*)arg, parg, size))
            err = -EFAULT;
    }
    kfree(mbuf);
    return err;
}
EXPORT_SYMBOL(dvb_usercopy);

extern "C" long dvb_generic_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    if (!dvbdev)
        return -ENODEV;
    if (!dvbdev->kernel_ioctl)
        return -EINVAL;
    return dvb_usercopy(f, cmd, arg, dvbdev->kernel_ioctl);
}
EXPORT_SYMBOL(dvb_generic_ioctl);

extern "C" int dvb_register_device(dvb_adapter* adap, dvb_device** pdvbdev, const dvb_device* tmpl,
                                   void* priv, int type)
{
    mutex_lock(&dvbdev_register_lock);
    int id = dvbdev_get_free_id(adap, type);
    if (id < 0) {
        mutex_unlock(&dvbdev_register_lock);
        *pdvbdev = nullptr;
        printk(KERN_ERR "%s: couldn't find free device id\n", __func__);
        return -ENFILE;
    }

    auto* dvbdev = (dvb_device*)kmalloc(sizeof(dvb_device), GFP_KERNEL);
    *pdvbdev = dvbdev;
    if (!dvbdev) {
        mutex_unlock(&dvbdev_register_lock);
        return -ENOMEM;
    }
    auto* dvbdevfops = (file_operations*)kzalloc(sizeof(file_operations), GFP_KERNEL);
    if (!dvbdevfops) {
        kfree(dvbdev);
        *pdvbdev = nullptr;
        mutex_unlock(&dvbdev_register_lock);
        return -ENOMEM;
    }

    memcpy(dvbdev, tmpl, sizeof(dvb_device));
    dvbdev->type = type;
    dvbdev->id = id;
    dvbdev->adapter = adap;
    dvbdev->priv = priv;
    dvbdev->fops = dvbdevfops;
    init_waitqueue_head(&dvbdev->wait_queue);
    memcpy(dvbdevfops, tmpl->fops, sizeof(file_operations));
    dvbdevfops->owner = adap->module;
    list_add_tail(&dvbdev->list_node, &adap->device_list);

    down_write(&minor_rwsem);
    int minor;
    for (minor = 0; minor < MAX_DVB_MINORS; minor++)
        if (!dvb_minors[minor])
            break;
    if (minor == MAX_DVB_MINORS) {
        up_write(&minor_rwsem);
        list_del(&dvbdev->list_node);
        kfree(dvbdevfops);
        kfree(dvbdev);
        *pdvbdev = nullptr;
        mutex_unlock(&dvbdev_register_lock);
        return -EINVAL;
    }
    dvbdev->minor = minor;
    dvb_minors[minor] = dvbdev;
    up_write(&minor_rwsem);
    mutex_unlock(&dvbdev_register_lock);

    device* clsdev = device_create(dvb_class, adap->device, MKDEV(DVB_MAJOR, minor), dvbdev, "dvb%d.%s%d",
                                   adap->num, dnames[type], id);
    if (IS_ERR(clsdev)) {
        printk(KERN_ERR "%s: failed to create device dvb%d.%s%d (%ld)\n", __func__, adap->num, dnames[type], id,
               PTR_ERR(clsdev));
        return (int)PTR_ERR(clsdev);
    }
    if (dvbdev_debug)
        printk(KERN_DEBUG "DVB: register adapter%d/%s%d @ minor: %i (0x%02x)\n", adap->num, dnames[type], id,
               minor, minor);
    return 0;
}
EXPORT_SYMBOL(dvb_register_device);

extern "C" void dvb_unregister_device(dvb_device* dvbdev)
{
    if (!dvbdev)
        return;
    down_write(&minor_rwsem);
    dvb_minors[dvbdev->minor] = nullptr;
    up_write(&minor_rwsem);
    device_destroy(dvb_class, MKDEV(DVB_MAJOR, dvbdev->minor));
    mutex_lock(&dvbdev_register_lock);
    list_del(&dvbdev->list_node);
    mutex_unlock(&dvbdev_register_lock);
    kfree((void*)dvbdev->fops);
    kfree(dvbdev);
}
EXPORT_SYMBOL(dvb_unregister_device);

extern "C" int dvb_register_adapter(dvb_adapter* adap, const char* name, module* module, device* parent,
                                    const short* adapter_nums)
{
    mutex_lock(&dvbdev_register_lock);
    int num = -ENFILE;
    for (int i = 0; i < DVB_MAX_ADAPTERS; i++) {
        int want = adapter_nums[i];
        if (want < 0 || want >= DVB_MAX_ADAPTERS)
            break;
        if (!adapter_num_taken(want)) {
            num = want;
            break;
        }
    }
    // A list that ran into a value outside 0-7 falls back to any free number.
    if (num < 0) {
        int i = 0;
        while (i < DVB_MAX_ADAPTERS && adapter_nums[i] >= 0 && adapter_nums[i] < DVB_MAX_ADAPTERS)
            i++;
        if (i < DVB_MAX_ADAPTERS)
            num = get_free_adapter_num();
    }
    if (num < 0) {
        mutex_unlock(&dvbdev_register_lock);
        return -ENFILE;
    }

    memset(adap, 0, sizeof(*adap));
    INIT_LIST_HEAD(&adap->device_list);
    printk(KERN_INFO "DVB: registering new adapter (%s)\n", name);
    adap->num = num;
    adap->name = name;
    adap->module = module;
    adap->device = parent;
    adap->mfe_shared = 0;
    adap->mfe_dvbdev = nullptr;
    mutex_init(&adap->mfe_lock);
    list_add_tail(&adap->list_node, &dvb_adapter_list);
    mutex_unlock(&dvbdev_register_lock);
    return num;
}
EXPORT_SYMBOL(dvb_register_adapter);

extern "C" int dvb_unregister_adapter(dvb_adapter* adap)
{
    mutex_lock(&dvbdev_register_lock);
    list_del(&adap->list_node);
    mutex_unlock(&dvbdev_register_lock);
    return 0;
}
EXPORT_SYMBOL(dvb_unregister_adapter);

namespace {

int __init init_dvbdev()
{
    dev_t dev = MKDEV(DVB_MAJOR, 0);
    init_rwsem(&minor_rwsem);
    int retval = register_chrdev_region(dev, MAX_DVB_MINORS, "DVB");
    if (retval) {
        printk(KERN_ERR "dvb-core: unable to get major %d\n", DVB_MAJOR);
        return retval;
    }
    cdev_init(&dvb_device_cdev, &dvb_device_fops);
    retval = cdev_add(&dvb_device_cdev, dev, MAX_DVB_MINORS);
    if (retval) {
        printk(KERN_ERR "dvb-core: unable register character device\n");
        unregister_chrdev_region(dev, MAX_DVB_MINORS);
        return retval;
    }
    dvb_class = class_create(THIS_MODULE, "dvb");
    if (IS_ERR(dvb_class)) {
        retval = (int)PTR_ERR(dvb_class);
        cdev_del(&dvb_device_cdev);
        unregister_chrdev_region(dev, MAX_DVB_MINORS);
        return retval;
    }
    dvb_class->dev_uevent = dvb_uevent;
    dvb_class->devnode = dvb_devnode;
    return 0;
}
subsys_initcall(init_dvbdev);

void __exit exit_dvbdev()
{
    class_destroy(dvb_class);
    cdev_del(&dvb_device_cdev);
    unregister_chrdev_region(MKDEV(DVB_MAJOR, 0), MAX_DVB_MINORS);
}
module_exit(exit_dvbdev);

} // namespace
