// Drivers: registration on a bus, their files and attribute groups, and
// walks over the devices bound to them.
#include "base.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>

static device* next_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? knode_driver_to_dev(n) : nullptr;
}

extern "C" int driver_for_each_device(device_driver* drv, device* start, void* data,
                                      int (*fn)(device*, void*))
{
    if (!drv)
        return -EINVAL;
    klist_iter i;
    device* dev;
    int error = 0;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

extern "C" device* driver_find_device(device_driver* drv, device* start, void* data,
                                      int (*match)(device*, void*))
{
    if (!drv)
        return nullptr;
    klist_iter i;
    device* dev;
    klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

extern "C" int driver_create_file(device_driver* drv, const driver_attribute* attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

extern "C" void driver_remove_file(device_driver* drv, const driver_attribute* attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

extern "C" int driver_add_groups(device_driver* drv, const attribute_group** groups)
{
    int error = 0;
    if (groups) {
        for (int i = 0; groups[i]; i++) {
            error = sysfs_create_group(&drv->p->kobj, groups[i]);
            if (error) {
                while (--i >= 0)
                    sysfs_remove_group(&drv->p->kobj, groups[i]);
                break;
            }
        }
    }
    return error;
}

extern "C" void driver_remove_groups(device_driver* drv, const attribute_group** groups)
{
    if (groups)
        for (int i = 0; groups[i]; i++)
            sysfs_remove_group(&drv->p->kobj, groups[i]);
}

extern "C" int driver_register(device_driver* drv)
{
    // Registering on a bus that does not exist is a bug in the caller.
    BUG_ON(!drv->bus->p);

    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n",
               drv->name);

    if (driver_find(drv->name, drv->bus)) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }

    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

extern "C" void driver_unregister(device_driver* drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

extern "C" device_driver* driver_find(const char* name, bus_type* bus)
{
    kobject* k = kset_find_obj(bus->p->drivers_kset, name);
    if (k) {
        // The bus's driver list keeps the driver alive.
        kobject_put(k);
        return to_driver(k)->driver;
    }
    return nullptr;
}
