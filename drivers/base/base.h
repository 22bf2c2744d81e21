// What the files of the device model share: the private parts of buses,
// classes, drivers and devices, and the calls between them.
#pragma once

#include <drelm/device.h>
#include <drelm/klist.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>

extern "C" {
struct module_kobject;

// The private part of a bus, also used by classes.
struct subsys_private {
    kset subsys;
    kset* devices_kset;
    list_head interfaces;
    mutex mutex;  // "subsys mutex": the interface list and its callbacks
    kset* drivers_kset;
    klist klist_devices;
    klist klist_drivers;
    blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    bus_type* bus;
    kset glue_dirs;
    device_class* cls;
};

static inline subsys_private* to_subsys_private(kobject* obj)
{
    return container_of(obj, subsys_private, subsys.kobj);
}

struct driver_private {
    kobject kobj;
    klist klist_devices;  // the devices bound to the driver
    klist_node knode_bus;
    module_kobject* mkobj;
    device_driver* driver;
};

static inline driver_private* to_driver(kobject* obj)
{
    return container_of(obj, driver_private, kobj);
}

struct device_private {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    list_head deferred_probe;
    void* driver_data;
    device* device;
};

static inline device* knode_parent_to_dev(klist_node* n)
{
    return container_of(n, device_private, knode_parent)->device;
}
static inline device* knode_driver_to_dev(klist_node* n)
{
    return container_of(n, device_private, knode_driver)->device;
}
static inline device* knode_bus_to_dev(klist_node* n)
{
    return container_of(n, device_private, knode_bus)->device;
}

int device_private_init(device* dev);

int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
int bus_add_driver(device_driver* drv);
void bus_remove_driver(device_driver* drv);
void driver_deferred_probe_del(device* dev);
int driver_add_groups(device_driver* drv, const attribute_group** groups);
void driver_remove_groups(device_driver* drv, const attribute_group** groups);

int platform_bus_init(void);
void cpu_dev_init(void);

extern kset* devices_kset;
extern kset* bus_kset;
extern kset* system_kset;
extern device_class block_class __attribute__((weak));
extern const device_type part_type __attribute__((weak));
}

static inline int driver_match_device(device_driver* drv, device* dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}
