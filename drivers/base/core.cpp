// The device core: devices in /sys/devices with their standard files and
// links, their numbers under /sys/dev and in the device directory, their
// events, and their addition to and removal from buses and classes.
#include "base.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <drelm/async.h>

extern "C" {
extern bool initcall_debug;
}

// The block layer's class and partition type, compared against when the
// block layer is part of the image.
static bool is_block_class(const device_class* cls) { return &block_class && cls == &block_class; }
static bool device_is_not_partition(const device* dev)
{
    return !(&part_type && dev->type == &part_type);
}

int (*platform_notify)(device* dev);
int (*platform_notify_remove)(device* dev);
kset* devices_kset;
static kobject* dev_kobj;
kobject* sysfs_dev_block_kobj;
kobject* sysfs_dev_char_kobj;

// While set, disks keep the old layout directly under /sys/block.
int sysfs_deprecated = 1;

static int __init sysfs_deprecated_setup(char* arg)
{
    sysfs_deprecated = simple_strtol(arg, nullptr, 10);
    return 1;
}
early_param("sysfs.deprecated", sysfs_deprecated_setup);

const char* dev_driver_string(const device* dev)
{
    // Read once: unbinding may clear it under us.
    device_driver* drv = READ_ONCE(dev->driver);
    return drv ? drv->name : (dev->bus ? dev->bus->name : (dev->dev_class ? dev->dev_class->name : ""));
}

static ssize_t dev_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    device_attribute* dev_attr = container_of(attr, device_attribute, attr);
    device* dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;

    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= (ssize_t)PAGE_SIZE)
        printk("%s: %ps returned bad count\n", __func__, (void*)dev_attr->show);
    return ret;
}

static ssize_t dev_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    device_attribute* dev_attr = container_of(attr, device_attribute, attr);
    device* dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;

    if (dev_attr->store)
        ret = dev_attr->store(dev, dev_attr, buf, count);
    return ret;
}

static const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store, nullptr};

static void device_release(kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    device_private* p = dev->p;

    devres_release_all(dev);

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->dev_class && dev->dev_class->dev_release)
        dev->dev_class->dev_release(dev);
    else
        warn_slowpath_fmt("drivers/base/core.cpp", 226,
                          KERN_ERR "Device '%s' does not have a release() function, it is "
                                   "broken and must be fixed.\n",
                          dev_name(dev));
    kfree(p);
}

static const void* device_namespace(kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    if (dev->dev_class && dev->dev_class->ns_type)
        return dev->dev_class->namespace_(dev);
    return nullptr;
}

static kobj_type device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};

static int dev_uevent_filter(kset*, kobject* kobj)
{
    if (get_ktype(kobj) == &device_ktype) {
        device* dev = kobj_to_dev(kobj);
        if (dev->bus || dev->dev_class)
            return 1;
    }
    return 0;
}

static const char* dev_uevent_name(kset*, kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->dev_class)
        return dev->dev_class->name;
    return nullptr;
}

static int dev_uevent(kset*, kobject* kobj, kobj_uevent_env* env)
{
    device* dev = kobj_to_dev(kobj);
    int retval = 0;

    if (MAJOR(dev->devt)) {
        const char* tmp;
        umode_t mode = 0;
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        const char* name = device_get_devnode(dev, &mode, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            kfree(tmp);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
        }
    }

    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);

    // Each hook's result overwrites the previous one's.
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->dev_class && dev->dev_class->dev_uevent)
        retval = dev->dev_class->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

static const kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

static ssize_t show_uevent(device* dev, device_attribute*, char* buf)
{
    kobject* top_kobj = &dev->kobj;
    kobj_uevent_env* env = nullptr;
    size_t count = 0;
    int retval;

    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        goto out;

    {
        kset* ks = top_kobj->kset;
        if (!ks->uevent_ops || !ks->uevent_ops->uevent)
            goto out;
        if (ks->uevent_ops->filter && !ks->uevent_ops->filter(ks, &dev->kobj))
            goto out;

        env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
        if (!env)
            return -ENOMEM;
        // Only the subsystem's own variables: no action, path or number.
        retval = ks->uevent_ops->uevent(ks, &dev->kobj, env);
        if (retval)
            goto out;
        for (int i = 0; i < env->envp_idx; i++)
            count += sprintf(&buf[count], "%s\n", env->envp[i]);
    }
out:
    kfree(env);
    return count;
}

static ssize_t store_uevent(device* dev, device_attribute*, const char* buf, size_t count)
{
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return count;
}

static device_attribute uevent_attr = __ATTR(uevent, 0644, show_uevent, store_uevent);

static int device_add_attributes(device* dev, device_attribute* attrs)
{
    int error = 0;
    if (attrs) {
        for (int i = 0; attrs[i].attr.name; i++) {
            error = device_create_file(dev, &attrs[i]);
            if (error) {
                while (--i >= 0)
                    device_remove_file(dev, &attrs[i]);
                break;
            }
        }
    }
    return error;
}

static void device_remove_attributes(device* dev, device_attribute* attrs)
{
    if (attrs)
        for (int i = 0; attrs[i].attr.name; i++)
            device_remove_file(dev, &attrs[i]);
}

static int device_add_bin_attributes(device* dev, bin_attribute* attrs)
{
    int error = 0;
    if (attrs) {
        for (int i = 0; attrs[i].attr.name; i++) {
            error = device_create_bin_file(dev, &attrs[i]);
            if (error) {
                while (--i >= 0)
                    device_remove_bin_file(dev, &attrs[i]);
                break;
            }
        }
    }
    return error;
}

static void device_remove_bin_attributes(device* dev, bin_attribute* attrs)
{
    if (attrs)
        for (int i = 0; attrs[i].attr.name; i++)
            device_remove_bin_file(dev, &attrs[i]);
}

static int device_add_groups(device* dev, const attribute_group** groups)
{
    int error = 0;
    if (groups) {
        for (int i = 0; groups[i]; i++) {
            error = sysfs_create_group(&dev->kobj, groups[i]);
            if (error) {
                while (--i >= 0)
                    sysfs_remove_group(&dev->kobj, groups[i]);
                break;
            }
        }
    }
    return error;
}

static void device_remove_groups(device* dev, const attribute_group** groups)
{
    if (groups)
        for (int i = 0; groups[i]; i++)
            sysfs_remove_group(&dev->kobj, groups[i]);
}

static int device_add_attrs(device* dev)
{
    device_class* cls = dev->dev_class;
    const device_type* type = dev->type;
    int error;

    if (cls) {
        error = device_add_attributes(dev, cls->dev_attrs);
        if (error)
            return error;
        error = device_add_bin_attributes(dev, cls->dev_bin_attrs);
        if (error)
            goto err_remove_class_attrs;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_bin_attrs;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;
    return 0;

err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_bin_attrs:
    if (cls)
        device_remove_bin_attributes(dev, cls->dev_bin_attrs);
err_remove_class_attrs:
    if (cls)
        device_remove_attributes(dev, cls->dev_attrs);
    return error;
}

static void device_remove_attrs(device* dev)
{
    device_class* cls = dev->dev_class;
    const device_type* type = dev->type;

    device_remove_groups(dev, dev->groups);
    if (type)
        device_remove_groups(dev, type->groups);
    if (cls) {
        device_remove_attributes(dev, cls->dev_attrs);
        device_remove_bin_attributes(dev, cls->dev_bin_attrs);
    }
}

static ssize_t show_dev(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static device_attribute devt_attr = __ATTR(dev, 0444, show_dev, nullptr);

extern "C" int device_create_file(device* dev, const device_attribute* attr)
{
    int error = 0;
    if (dev)
        error = sysfs_create_file(&dev->kobj, &attr->attr);
    return error;
}

extern "C" void device_remove_file(device* dev, const device_attribute* attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

extern "C" int device_create_bin_file(device* dev, const bin_attribute* attr)
{
    int error = -EINVAL;
    if (dev)
        error = sysfs_create_bin_file(&dev->kobj, attr);
    return error;
}

extern "C" void device_remove_bin_file(device* dev, const bin_attribute* attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

extern "C" int device_schedule_callback_owner(device* dev, void (*func)(device*), module* owner)
{
    return sysfs_schedule_callback(&dev->kobj, reinterpret_cast<void (*)(void*)>(func), dev, owner);
}

static void klist_children_get(klist_node* n) { get_device(knode_parent_to_dev(n)); }
static void klist_children_put(klist_node* n) { put_device(knode_parent_to_dev(n)); }

static void device_pm_init(device* dev)
{
    if (dev->power.early_init)
        return;
    spin_lock_init(&dev->power.lock);
    dev->power.early_init = 1;
}

extern "C" void device_initialize(device* dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    __mutex_init(&dev->mutex, "&dev->mutex", nullptr);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    device_pm_init(dev);
}

// /sys/devices/virtual: the home of class devices without a parent.
static kobject* virtual_device_parent(device*)
{
    static kobject* virtual_dir = nullptr;
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

// A class's directory inside a parent that is not of a class (or whose
// children have a namespace of their own).
struct class_dir {
    kobject kobj;
    device_class* cls;
};

static void class_dir_release(kobject* kobj) { kfree(container_of(kobj, class_dir, kobj)); }

static const kobj_ns_type_operations* class_dir_child_ns_type(kobject* kobj)
{
    return container_of(kobj, class_dir, kobj)->cls->ns_type;
}

static kobj_type class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr,
                                    class_dir_child_ns_type, nullptr};

static kobject* class_dir_create_and_add(device_class* cls, kobject* parent_kobj)
{
    class_dir* dir = static_cast<class_dir*>(kzalloc(sizeof(*dir), GFP_KERNEL));
    if (!dir)
        return nullptr;
    dir->cls = cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = &cls->p->glue_dirs;
    if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
        kobject_put(&dir->kobj);
        return nullptr;
    }
    return &dir->kobj;
}

static DEFINE_MUTEX(gdp_mutex);

// The directory a device's own directory goes into; a reference is held on
// the result.
static kobject* get_device_parent(device* dev, device* parent)
{
    if (dev->dev_class) {
        kobject* kobj = nullptr;
        kobject* parent_kobj;

        if (sysfs_deprecated && is_block_class(dev->dev_class)) {
            if (parent && is_block_class(parent->dev_class))
                return kobject_get(&parent->kobj);
            return kobject_get(&block_class.p->subsys.kobj);
        }

        if (!parent)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->dev_class && !dev->dev_class->ns_type)
            return kobject_get(&parent->kobj);
        else
            parent_kobj = &parent->kobj;

        mutex_lock(&gdp_mutex);
        kset* glue = &dev->dev_class->p->glue_dirs;
        spin_lock(&glue->list_lock);
        for (kobject* k : list_entries(&glue->list, &kobject::entry)) {
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        }
        spin_unlock(&glue->list_lock);
        if (!kobj)
            kobj = class_dir_create_and_add(dev->dev_class, parent_kobj);
        mutex_unlock(&gdp_mutex);
        return kobj;
    }

    if (!parent && dev->bus && dev->bus->dev_root)
        return kobject_get(&dev->bus->dev_root->kobj);
    if (parent)
        return kobject_get(&parent->kobj);
    return nullptr;
}

// Drops the reference get_device_parent took: the last one of a glue
// directory removes it.
static void put_device_parent(device* dev, kobject* dir)
{
    if (!dir)
        return;
    if (dev->dev_class && dir->kset == &dev->dev_class->p->glue_dirs) {
        mutex_lock(&gdp_mutex);
        kobject_put(dir);
        mutex_unlock(&gdp_mutex);
        return;
    }
    kobject_put(dir);
}

static int device_add_class_symlinks(device* dev)
{
    if (!dev->dev_class)
        return 0;

    int error = sysfs_create_link(&dev->kobj, &dev->dev_class->p->subsys.kobj, "subsystem");
    if (error)
        return error;

    const bool device_link = dev->parent && device_is_not_partition(dev);
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }

    if (sysfs_deprecated && is_block_class(dev->dev_class))
        return 0;

    error = sysfs_create_link(&dev->dev_class->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;

out_device:
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

static void device_remove_class_symlinks(device* dev)
{
    if (!dev->dev_class)
        return;
    if (dev->parent && device_is_not_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    if (sysfs_deprecated && is_block_class(dev->dev_class))
        return;
    sysfs_delete_link(&dev->dev_class->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

extern "C" int dev_set_name(device* dev, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

static kobject* device_to_dev_kobj(device* dev)
{
    if (dev->dev_class)
        return dev->dev_class->dev_kobj;
    return sysfs_dev_char_kobj;
}

static void format_dev_t(char* buf, dev_t devt) { sprintf(buf, "%u:%u", MAJOR(devt), MINOR(devt)); }

static int device_create_sys_dev_entry(device* dev)
{
    kobject* kobj = device_to_dev_kobj(dev);
    int error = 0;
    if (kobj) {
        char devt_str[24];
        format_dev_t(devt_str, dev->devt);
        error = sysfs_create_link(kobj, &dev->kobj, devt_str);
    }
    return error;
}

static void device_remove_sys_dev_entry(device* dev)
{
    kobject* kobj = device_to_dev_kobj(dev);
    if (kobj) {
        char devt_str[24];
        format_dev_t(devt_str, dev->devt);
        sysfs_remove_link(kobj, devt_str);
    }
}

extern "C" int device_private_init(device* dev)
{
    dev->p = static_cast<device_private*>(kzalloc(sizeof(*dev->p), GFP_KERNEL));
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_probe);
    return 0;
}

extern "C" int device_add(device* dev)
{
    device* parent = nullptr;
    kobject* dir = nullptr;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        goto done;

    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }

    // A statically defined device names itself once.
    if (dev->init_name) {
        dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    // Devices of a bus with a prefix are named after it and their number.
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
        dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    parent = get_device(dev->parent);
    dir = get_device_parent(dev, parent);
    if (dir)
        dev->kobj.parent = dir;

    // The name is already set: no format.
    error = kobject_add(&dev->kobj, dev->kobj.parent, "%s", kobject_name(&dev->kobj));
    if (error)
        goto Error;

    if (platform_notify)
        platform_notify(dev);

    error = device_create_file(dev, &uevent_attr);
    if (error)
        goto attrError;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &devt_attr);
        if (error)
            goto ueventattrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto devtattrError;
        devtmpfs_create_node(dev);
    }

    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);

    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

    if (dev->dev_class) {
        device_class* cls = dev->dev_class;
        mutex_lock(&cls->p->mutex);
        klist_add_tail(&dev->knode_class, &cls->p->klist_devices);
        for (class_interface* intf : list_entries(&cls->p->interfaces, &class_interface::node))
            if (intf->add_dev)
                intf->add_dev(dev, intf);
        mutex_unlock(&cls->p->mutex);
    }
done:
    put_device(dev);
    return error;

BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
    }
devtattrError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &devt_attr);
ueventattrError:
    device_remove_file(dev, &uevent_attr);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
Error:
    put_device_parent(dev, dir);
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

extern "C" int device_register(device* dev)
{
    device_initialize(dev);
    return device_add(dev);
}

extern "C" device* get_device(device* dev)
{
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

extern "C" void put_device(device* dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

extern "C" void device_del(device* dev)
{
    device* parent = dev->parent;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &devt_attr);
    }
    if (dev->dev_class) {
        device_class* cls = dev->dev_class;
        device_remove_class_symlinks(dev);
        mutex_lock(&cls->p->mutex);
        for (class_interface* intf : list_entries(&cls->p->interfaces, &class_interface::node))
            if (intf->remove_dev)
                intf->remove_dev(dev, intf);
        klist_del(&dev->knode_class);
        mutex_unlock(&cls->p->mutex);
    }
    device_remove_file(dev, &uevent_attr);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);

    if (platform_notify_remove)
        platform_notify_remove(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    put_device_parent(dev, dev->kobj.parent);
    kobject_del(&dev->kobj);
    put_device(parent);
}

extern "C" void device_unregister(device* dev)
{
    device_del(dev);
    put_device(dev);
}

static device* next_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? knode_parent_to_dev(n) : nullptr;
}

extern "C" const char* device_get_devnode(device* dev, umode_t* mode, const char** tmp)
{
    *tmp = nullptr;

    // The type's hook, then the class's, may name the node.
    if (dev->type && dev->type->devnode)
        *tmp = dev->type->devnode(dev, mode);
    if (*tmp)
        return *tmp;
    if (dev->dev_class && dev->dev_class->devnode)
        *tmp = dev->dev_class->devnode(dev, mode);
    if (*tmp)
        return *tmp;

    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);

    // A "!" in a device name stands for a directory separator.
    char* s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char* c = s; (c = strchr(c, '!'));)
        *c = '/';
    return *tmp = s;
}

extern "C" int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*))
{
    if (!parent->p)
        return 0;
    klist_iter i;
    device* child;
    int error = 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)) && !error)
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

extern "C" device* device_find_child(device* parent, void* data, int (*match)(device*, void*))
{
    if (!parent || !parent->p)
        return nullptr;
    klist_iter i;
    device* child;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

extern "C" int __init devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}

// Root devices: top-level directories in /sys/devices for groups of
// devices that have no bus parent.
struct root_device {
    device dev;
    module* owner;
};

static root_device* to_root_device(device* d) { return container_of(d, root_device, dev); }

static void root_device_release(device* dev) { kfree(to_root_device(dev)); }

extern "C" device* __root_device_register(const char* name, module* owner)
{
    root_device* root = static_cast<root_device*>(kzalloc(sizeof(*root), GFP_KERNEL));
    if (!root)
        return static_cast<device*>(ERR_PTR(-ENOMEM));

    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return static_cast<device*>(ERR_PTR(err));
    }

    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return static_cast<device*>(ERR_PTR(err));
    }

    if (owner) {
        module_kobject* mk = &owner->mkobj;
        err = sysfs_create_link(&root->dev.kobj, reinterpret_cast<kobject*>(mk->kobj), "module");
        if (err) {
            device_unregister(&root->dev);
            return static_cast<device*>(ERR_PTR(err));
        }
        root->owner = owner;
    }
    return &root->dev;
}

extern "C" void root_device_unregister(device* dev)
{
    root_device* root = to_root_device(dev);
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

static void device_create_release(device* dev) { kfree(dev); }

extern "C" device* device_create_vargs(device_class* cls, device* parent, dev_t devt,
                                       void* drvdata, const char* fmt, va_list args)
{
    if (!cls || IS_ERR(cls))
        return static_cast<device*>(ERR_PTR(-ENODEV));

    device* dev = static_cast<device*>(kzalloc(sizeof(*dev), GFP_KERNEL));
    if (!dev)
        return static_cast<device*>(ERR_PTR(-ENOMEM));

    dev->devt = devt;
    dev->dev_class = cls;
    dev->parent = parent;
    dev->release = device_create_release;
    int retval = dev_set_drvdata(dev, drvdata);
    if (!retval)
        retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (retval) {
        // Not initialised yet: there is no reference to drop.
        kfree(dev->p);
        kfree(dev);
        return static_cast<device*>(ERR_PTR(retval));
    }

    retval = device_register(dev);
    if (retval) {
        put_device(dev);
        return static_cast<device*>(ERR_PTR(retval));
    }
    return dev;
}

extern "C" device* device_create(device_class* cls, device* parent, dev_t devt, void* drvdata,
                                 const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device* dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}

static int __match_devt(device* dev, const void* data)
{
    return dev->devt == *static_cast<const dev_t*>(data);
}

extern "C" void device_destroy(device_class* cls, dev_t devt)
{
    device* dev = class_find_device(cls, nullptr, &devt, __match_devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

extern "C" int device_rename(device* dev, const char* new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    int error;
    char* old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->dev_class) {
        error = sysfs_rename_link(&dev->dev_class->p->subsys.kobj, &dev->kobj, old_device_name,
                                  new_name);
        if (error)
            goto out;
    }
    error = kobject_rename(&dev->kobj, new_name);
out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

static int device_move_class_links(device* dev, device* old_parent, device* new_parent)
{
    int error = 0;
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
        error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    return error;
}

extern "C" int device_move(device* dev, device* new_parent, int)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    new_parent = get_device(new_parent);
    // Besides the kobject's own reference on its directory, the device
    // holds the one taken when the directory was looked up.
    kobject* old_dir = dev->kobj.parent;
    kobject* new_dir = get_device_parent(dev, new_parent);
    device* old_parent;
    int error = kobject_move(&dev->kobj, new_dir);
    if (error) {
        put_device_parent(dev, new_dir);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

    if (dev->dev_class) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // Put things back as they were.
            device_move_class_links(dev, new_parent, old_parent);
            kobject* back = get_device_parent(dev, old_parent);
            if (!kobject_move(&dev->kobj, back)) {
                if (new_parent)
                    klist_remove(&dev->p->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
                put_device_parent(dev, new_dir);
                put_device(new_parent);
            } else {
                // Stuck in the new place: it keeps that directory and parent.
                put_device_parent(dev, old_dir);
                put_device(old_parent);
            }
            put_device_parent(dev, back);
            goto out;
        }
    }
    put_device_parent(dev, old_dir);
    put_device(old_parent);
out:
    put_device(dev);
    return error;
}

extern "C" void device_shutdown(void)
{
    spin_lock(&devices_kset->list_lock);
    // Devices join the list when added, so children come before parents
    // when it is walked from its tail; each is taken off so that it is
    // visited once.
    while (!list_empty(&devices_kset->list)) {
        device* dev = kobj_to_dev(container_of(devices_kset->list.prev, kobject, entry));
        device* parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);

        if (parent)
            device_lock(parent);
        device_lock(dev);

        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }

        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
    async_synchronize_full();
}
