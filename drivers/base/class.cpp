// Device classes: /sys/class/<name> with the class's files, its list of
// devices with iterators over it, class interfaces that observe every
// device of a class, and compatibility directories of plain links.
#include "base.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>

static kset* class_kset;

static ssize_t class_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    class_attribute* class_attr = container_of(attr, class_attribute, attr);
    subsys_private* cp = to_subsys_private(kobj);
    if (class_attr->show)
        return class_attr->show(cp->cls, class_attr, buf);
    return -EIO;
}

static ssize_t class_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    class_attribute* class_attr = container_of(attr, class_attribute, attr);
    subsys_private* cp = to_subsys_private(kobj);
    if (class_attr->store)
        return class_attr->store(cp->cls, class_attr, buf, count);
    return -EIO;
}

static const void* class_attr_namespace(kobject* kobj, const attribute* attr)
{
    const class_attribute* class_attr = container_of(attr, class_attribute, attr);
    subsys_private* cp = to_subsys_private(kobj);
    if (class_attr->namespace_)
        return class_attr->namespace_(cp->cls, class_attr);
    return nullptr;
}

static void class_release(kobject* kobj)
{
    subsys_private* cp = to_subsys_private(kobj);
    device_class* cls = cp->cls;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(cp);
}

static const kobj_ns_type_operations* class_child_ns_type(kobject* kobj)
{
    return to_subsys_private(kobj)->cls->ns_type;
}

static const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store, class_attr_namespace};

static kobj_type class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type,
                                nullptr};

extern "C" int class_create_file(device_class* cls, const class_attribute* attr)
{
    if (!cls)
        return -EINVAL;
    return sysfs_create_file(&cls->p->subsys.kobj, &attr->attr);
}

extern "C" void class_remove_file(device_class* cls, const class_attribute* attr)
{
    if (cls)
        sysfs_remove_file(&cls->p->subsys.kobj, &attr->attr);
}

static device_class* class_get(device_class* cls)
{
    if (cls)
        kset_get(&cls->p->subsys);
    return cls;
}

static void class_put(device_class* cls)
{
    if (cls)
        kset_put(&cls->p->subsys);
}

static int add_class_attrs(device_class* cls)
{
    int error = 0;
    if (cls->class_attrs) {
        for (int i = 0; cls->class_attrs[i].attr.name; i++) {
            error = class_create_file(cls, &cls->class_attrs[i]);
            if (error) {
                while (--i >= 0)
                    class_remove_file(cls, &cls->class_attrs[i]);
                break;
            }
        }
    }
    return error;
}

static void remove_class_attrs(device_class* cls)
{
    if (cls->class_attrs)
        for (int i = 0; cls->class_attrs[i].attr.name; i++)
            class_remove_file(cls, &cls->class_attrs[i]);
}

static void klist_class_dev_get(klist_node* n)
{
    get_device(container_of(n, device, knode_class));
}

static void klist_class_dev_put(klist_node* n)
{
    put_device(container_of(n, device, knode_class));
}

extern "C" int __class_register(device_class* cls, lock_class_key* key)
{
    subsys_private* cp = static_cast<subsys_private*>(kzalloc(sizeof(*cp), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    __mutex_init(&cp->mutex, "subsys mutex", key);
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }

    if (!cls->dev_kobj)
        cls->dev_kobj = sysfs_dev_char_kobj;

    // With the old layout the block class is /sys/block itself: no kset,
    // no parent, and so no event.
    if (sysfs_deprecated && &block_class && cls == &block_class)
        cp->subsys.kobj.kset = nullptr;
    else
        cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->cls = cls;
    cls->p = cp;

    error = kset_register(&cp->subsys);
    if (error) {
        kfree(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    class_get(cls);
    error = add_class_attrs(cls);
    class_put(cls);
    return error;
}

extern "C" void class_unregister(device_class* cls)
{
    remove_class_attrs(cls);
    kset_unregister(&cls->p->subsys);
}

static void class_create_release(device_class* cls) { kfree(cls); }

extern "C" device_class* __class_create(module* owner, const char* name, lock_class_key* key)
{
    device_class* cls = static_cast<device_class*>(kzalloc(sizeof(*cls), GFP_KERNEL));
    if (!cls)
        return static_cast<device_class*>(ERR_PTR(-ENOMEM));

    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;

    int retval = __class_register(cls, key);
    if (retval) {
        kfree(cls);
        return static_cast<device_class*>(ERR_PTR(retval));
    }
    return cls;
}

extern "C" void class_destroy(device_class* cls)
{
    if (!cls || IS_ERR(cls))
        return;
    class_unregister(cls);
}

extern "C" void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start,
                                    const device_type* type)
{
    klist_node* start_knode = start ? &start->knode_class : nullptr;
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
    iter->type = type;
}

extern "C" device* class_dev_iter_next(class_dev_iter* iter)
{
    for (;;) {
        klist_node* knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device* dev = container_of(knode, device, knode_class);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

extern "C" void class_dev_iter_exit(class_dev_iter* iter) { klist_iter_exit(&iter->ki); }

extern "C" int class_for_each_device(device_class* cls, device* start, void* data,
                                     int (*fn)(device*, void*))
{
    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        warn_slowpath_fmt("drivers/base/class.cpp", 385,
                          "%s called for class '%s' before it was initialized", __func__,
                          cls->name);
        return -EINVAL;
    }

    class_dev_iter iter;
    device* dev;
    int error = 0;
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

extern "C" device* class_find_device(device_class* cls, device* start, const void* data,
                                     int (*match)(device*, const void*))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        warn_slowpath_fmt("drivers/base/class.cpp", 432,
                          "%s called for class '%s' before it was initialized", __func__,
                          cls->name);
        return nullptr;
    }

    class_dev_iter iter;
    device* dev;
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

extern "C" int class_interface_register(class_interface* intf)
{
    if (!intf || !intf->cls)
        return -ENODEV;
    device_class* parent = class_get(intf->cls);
    if (!parent)
        return -EINVAL;

    mutex_lock(&parent->p->mutex);
    list_add_tail(&intf->node, &parent->p->interfaces);
    if (intf->add_dev) {
        class_dev_iter iter;
        device* dev;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    return 0;
}

extern "C" void class_interface_unregister(class_interface* intf)
{
    device_class* parent = intf->cls;
    if (!parent)
        return;

    mutex_lock(&parent->p->mutex);
    list_del_init(&intf->node);
    if (intf->remove_dev) {
        class_dev_iter iter;
        device* dev;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            intf->remove_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&parent->p->mutex);
    class_put(parent);
}

extern "C" ssize_t show_class_attr_string(device_class*, class_attribute* attr, char* buf)
{
    class_attribute_string* cs = container_of(attr, class_attribute_string, attr);
    return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

extern "C" class_compat* class_compat_register(const char* name)
{
    class_compat* cls = static_cast<class_compat*>(kmalloc(sizeof(*cls), GFP_KERNEL));
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

extern "C" void class_compat_unregister(class_compat* cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

extern "C" int class_compat_create_link(class_compat* cls, device* dev, device* device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;

    // The "device" link leads to the device that replaced the class device.
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

extern "C" void class_compat_remove_link(class_compat* cls, device* dev, device* device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

extern "C" int __init classes_init(void)
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    if (!class_kset)
        return -ENOMEM;
    return 0;
}
