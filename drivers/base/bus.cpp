// Buses: /sys/bus/<bus> with its devices and drivers directories and
// control files, the bus's lists of devices and drivers with iterators,
// bus notifier chains, system subsystems under /sys/devices/system, and
// subsystem interfaces.
#include "base.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

kset* bus_kset;
kset* system_kset;

static bus_type* bus_get(bus_type* bus)
{
    if (bus) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

static void bus_put(bus_type* bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

static ssize_t drv_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    driver_attribute* drv_attr = container_of(attr, driver_attribute, attr);
    driver_private* drv_priv = to_driver(kobj);
    if (drv_attr->show)
        return drv_attr->show(drv_priv->driver, buf);
    return -EIO;
}

static ssize_t drv_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    driver_attribute* drv_attr = container_of(attr, driver_attribute, attr);
    driver_private* drv_priv = to_driver(kobj);
    if (drv_attr->store)
        return drv_attr->store(drv_priv->driver, buf, count);
    return -EIO;
}

static const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store, nullptr};

static void driver_release(kobject* kobj)
{
    driver_private* drv_priv = to_driver(kobj);
    // A second unregister of the driver finds no private part.
    drv_priv->driver->p = nullptr;
    kfree(drv_priv);
}

static kobj_type driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

// Bus files read as empty and take nothing when they have no operation.
static ssize_t bus_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    bus_attribute* bus_attr = container_of(attr, bus_attribute, attr);
    subsys_private* subsys_priv = to_subsys_private(kobj);
    if (bus_attr->show)
        return bus_attr->show(subsys_priv->bus, buf);
    return 0;
}

static ssize_t bus_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    bus_attribute* bus_attr = container_of(attr, bus_attribute, attr);
    subsys_private* subsys_priv = to_subsys_private(kobj);
    if (bus_attr->store)
        return bus_attr->store(subsys_priv->bus, buf, count);
    return 0;
}

static const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store, nullptr};

extern "C" int bus_create_file(bus_type* bus, bus_attribute* attr)
{
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

extern "C" void bus_remove_file(bus_type* bus, bus_attribute* attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

static kobj_type bus_ktype = {nullptr, &bus_sysfs_ops, nullptr, nullptr, nullptr};

static int bus_uevent_filter(kset*, kobject* kobj) { return get_ktype(kobj) == &bus_ktype; }

static const kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

// Manually detach a device from its driver.
static ssize_t driver_unbind(device_driver* drv, const char* buf, size_t count)
{
    bus_type* bus = bus_get(drv->bus);
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    ssize_t err = -ENODEV;
    if (dev && dev->driver == drv) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        err = count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
static driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, driver_unbind);

// Manually attach a device to a driver that matches it.
static ssize_t driver_bind(device_driver* drv, const char* buf, size_t count)
{
    bus_type* bus = bus_get(drv->bus);
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    ssize_t err = -ENODEV;
    if (dev && !dev->driver && driver_match_device(drv, dev)) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        err = driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        if (err > 0)
            err = count;
        else if (err == 0)
            err = -ENODEV;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
static driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, driver_bind);

static ssize_t show_drivers_autoprobe(bus_type* bus, char* buf)
{
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t store_drivers_autoprobe(bus_type* bus, const char* buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

static int bus_rescan_devices_helper(device* dev, void*)
{
    int ret = 0;
    if (!dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        ret = device_attach(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return ret < 0 ? ret : 0;
}

static ssize_t store_drivers_probe(bus_type* bus, const char* buf, size_t count)
{
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    ssize_t err = count;
    if (bus_rescan_devices_helper(dev, nullptr) != 0)
        err = -EINVAL;
    put_device(dev);
    return err;
}

static bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);
static bus_attribute bus_attr_drivers_autoprobe =
    __ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);

static device* next_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? knode_bus_to_dev(n) : nullptr;
}

extern "C" int bus_for_each_dev(bus_type* bus, device* start, void* data,
                                int (*fn)(device*, void*))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    device* dev;
    int error = 0;
    klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

extern "C" device* bus_find_device(bus_type* bus, device* start, void* data,
                                   int (*match)(device*, void*))
{
    if (!bus || !bus->p)
        return nullptr;
    klist_iter i;
    device* dev;
    klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

static int match_name(device* dev, void* data)
{
    return sysfs_streq(dev_name(dev), static_cast<const char*>(data));
}

extern "C" device* bus_find_device_by_name(bus_type* bus, device* start, const char* name)
{
    return bus_find_device(bus, start, const_cast<char*>(name), match_name);
}

extern "C" device* subsys_find_device_by_id(bus_type* subsys, unsigned int id, device* hint)
{
    if (!subsys)
        return nullptr;
    klist_iter i;
    device* dev;

    if (hint) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }

    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

static device_driver* next_driver(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

extern "C" int bus_for_each_drv(bus_type* bus, device_driver* start, void* data,
                                int (*fn)(device_driver*, void*))
{
    if (!bus)
        return -EINVAL;
    klist_iter i;
    device_driver* drv;
    int error = 0;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

static int device_add_attrs(bus_type* bus, device* dev)
{
    int error = 0;
    if (!bus->dev_attrs)
        return 0;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
        error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0)
                device_remove_file(dev, &bus->dev_attrs[i]);
            break;
        }
    }
    return error;
}

static void device_remove_attrs(bus_type* bus, device* dev)
{
    if (bus->dev_attrs)
        for (int i = 0; bus->dev_attrs[i].attr.name; i++)
            device_remove_file(dev, &bus->dev_attrs[i]);
}

extern "C" int bus_add_device(device* dev)
{
    bus_type* bus = bus_get(dev->bus);
    int error = 0;
    if (!bus)
        return 0;

    error = device_add_attrs(bus, dev);
    if (error)
        goto out_put;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_id;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;

out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_id:
    device_remove_attrs(bus, dev);
out_put:
    bus_put(dev->bus);
    return error;
}

extern "C" void bus_probe_device(device* dev)
{
    bus_type* bus = dev->bus;
    if (!bus)
        return;

    if (bus->p->drivers_autoprobe) {
        int ret = device_attach(dev);
        WARN_ON(ret < 0);
    }

    mutex_lock(&bus->p->mutex);
    for (subsys_interface* sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
        if (sif->add_dev)
            sif->add_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);
}

extern "C" void bus_remove_device(device* dev)
{
    bus_type* bus = dev->bus;
    if (!bus)
        return;

    mutex_lock(&bus->p->mutex);
    for (subsys_interface* sif : list_entries(&bus->p->interfaces, &subsys_interface::node))
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&bus->p->mutex);

    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_attrs(dev->bus, dev);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);

    device_release_driver(dev);
    bus_put(dev->bus);
}

static int driver_add_attrs(bus_type* bus, device_driver* drv)
{
    int error = 0;
    if (!bus->drv_attrs)
        return 0;
    for (int i = 0; bus->drv_attrs[i].attr.name; i++) {
        error = driver_create_file(drv, &bus->drv_attrs[i]);
        if (error) {
            while (--i >= 0)
                driver_remove_file(drv, &bus->drv_attrs[i]);
            break;
        }
    }
    return error;
}

static void driver_remove_attrs(bus_type* bus, device_driver* drv)
{
    if (bus->drv_attrs)
        for (int i = 0; bus->drv_attrs[i].attr.name; i++)
            driver_remove_file(drv, &bus->drv_attrs[i]);
}

static int add_bind_files(device_driver* drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

static void remove_bind_files(device_driver* drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

static int add_probe_files(bus_type* bus)
{
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

static void remove_probe_files(bus_type* bus)
{
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

static ssize_t driver_uevent_store(device_driver* drv, const char* buf, size_t count)
{
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return count;
}
static driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);

extern "C" int bus_add_driver(device_driver* drv)
{
    bus_type* bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;

    int error;
    driver_private* priv = static_cast<driver_private*>(kzalloc(sizeof(*priv), GFP_KERNEL));
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;

    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (drv->bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error) {
            klist_remove(&priv->knode_bus);
            goto out_unregister;
        }
    }
    module_add_driver(drv->owner, drv);

    // The driver works without its control files: failures are reported.
    error = driver_create_file(drv, &driver_attr_uevent);
    if (error)
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
    error = driver_add_attrs(bus, drv);
    if (error)
        printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", __func__, drv->name);
    if (!drv->suppress_bind_attrs) {
        error = add_bind_files(drv);
        if (error)
            printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
    }
    return 0;

out_unregister:
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

extern "C" void bus_remove_driver(device_driver* drv)
{
    if (!drv->bus)
        return;

    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_attrs(drv->bus, drv);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    bus_type* bus = drv->bus;
    kobject_put(&drv->p->kobj);
    bus_put(bus);
}

extern "C" int bus_rescan_devices(bus_type* bus)
{
    return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

extern "C" int device_reprobe(device* dev)
{
    if (dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return bus_rescan_devices_helper(dev, nullptr);
}

static int bus_add_attrs(bus_type* bus)
{
    int error = 0;
    if (bus->bus_attrs) {
        for (int i = 0; bus->bus_attrs[i].attr.name; i++) {
            error = bus_create_file(bus, &bus->bus_attrs[i]);
            if (error) {
                while (--i >= 0)
                    bus_remove_file(bus, &bus->bus_attrs[i]);
                break;
            }
        }
    }
    return error;
}

static void bus_remove_attrs(bus_type* bus)
{
    if (bus->bus_attrs)
        for (int i = 0; bus->bus_attrs[i].attr.name; i++)
            bus_remove_file(bus, &bus->bus_attrs[i]);
}

static void klist_devices_get(klist_node* n) { get_device(knode_bus_to_dev(n)); }
static void klist_devices_put(klist_node* n) { put_device(knode_bus_to_dev(n)); }

static ssize_t bus_uevent_store(bus_type* bus, const char* buf, size_t count)
{
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return count;
}
static bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

extern "C" int __bus_register(bus_type* bus, lock_class_key* key)
{
    int retval;
    subsys_private* priv = static_cast<subsys_private*>(kzalloc(sizeof(*priv), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;

    priv->bus = bus;
    bus->p = priv;
    __init_rwsem(&priv->bus_notifier.rwsem, "&(&priv->bus_notifier)->rwsem", nullptr);
    priv->bus_notifier.head = nullptr;

    retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out;

    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;

    retval = kset_register(&priv->subsys);
    if (retval) {
        kfree(priv->subsys.kobj.name);
        goto out;
    }

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;

    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }

    INIT_LIST_HEAD(&priv->interfaces);
    __mutex_init(&priv->mutex, "subsys mutex", key);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_add_attrs(bus);
    if (retval)
        goto bus_attrs_fail;
    return 0;

bus_attrs_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    kset_unregister(&priv->subsys);
out:
    kfree(priv);
    bus->p = nullptr;
    return retval;
}

extern "C" void bus_unregister(bus_type* bus)
{
    if (bus->dev_root)
        device_unregister(bus->dev_root);
    bus_remove_attrs(bus);
    remove_probe_files(bus);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&bus->p->subsys);
    kfree(bus->p);
    bus->p = nullptr;
}

extern "C" int bus_register_notifier(bus_type* bus, notifier_block* nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

extern "C" int bus_unregister_notifier(bus_type* bus, notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

extern "C" kset* bus_get_kset(bus_type* bus) { return &bus->p->subsys; }

extern "C" klist* bus_get_device_klist(bus_type* bus) { return &bus->p->klist_devices; }

// Inserts a before the first device of the list that it does not follow.
static void device_insertion_sort_klist(device* a, list_head* list,
                                        int (*compare)(const device* a, const device* b))
{
    for (klist_node* n : list_entries(list, &klist_node::n_node)) {
        device* b = knode_bus_to_dev(n);
        if (compare(a, b) <= 0) {
            list_move_tail(&a->p->knode_bus.n_node, &b->p->knode_bus.n_node);
            return;
        }
    }
    list_move_tail(&a->p->knode_bus.n_node, list);
}

extern "C" int bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b))
{
    LIST_HEAD(sorted_devices);
    klist* device_klist = bus_get_device_klist(bus);

    spin_lock(&device_klist->k_lock);
    list_head* pos = device_klist->k_list.next;
    while (pos != &device_klist->k_list) {
        list_head* next = pos->next;
        device* dev = knode_bus_to_dev(container_of(pos, klist_node, n_node));
        device_insertion_sort_klist(dev, &sorted_devices, compare);
        pos = next;
    }
    list_splice(&sorted_devices, &device_klist->k_list);
    spin_unlock(&device_klist->k_lock);
    return 0;
}

extern "C" void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start,
                                     const device_type* type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

extern "C" device* subsys_dev_iter_next(subsys_dev_iter* iter)
{
    for (;;) {
        klist_node* knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device* dev = knode_bus_to_dev(knode);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

extern "C" void subsys_dev_iter_exit(subsys_dev_iter* iter) { klist_iter_exit(&iter->ki); }

extern "C" int subsys_interface_register(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    bus_type* subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;

    mutex_lock(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        subsys_dev_iter iter;
        device* dev;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    return 0;
}

extern "C" void subsys_interface_unregister(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return;
    bus_type* subsys = sif->subsys;

    mutex_lock(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
        subsys_dev_iter iter;
        device* dev;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&subsys->p->mutex);
    bus_put(subsys);
}

static void system_root_device_release(device* dev) { kfree(dev); }

extern "C" int subsys_system_register(bus_type* subsys, const attribute_group** groups)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;

    device* dev = static_cast<device*>(kzalloc(sizeof(*dev), GFP_KERNEL));
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0) {
        kfree(dev);
        goto err_dev;
    }
    dev->kobj.parent = &system_kset->kobj;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0) {
        put_device(dev);
        goto err_dev;
    }
    subsys->dev_root = dev;
    return 0;

err_dev:
    bus_unregister(subsys);
    return err;
}

extern "C" int __init buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}
