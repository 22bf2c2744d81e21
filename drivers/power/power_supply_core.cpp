// The class "power_supply": registration, change notification to the
// supplies a supply powers, and the external-power queries.
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include "power_supply.h"

namespace {

device_class* power_supply_class;

power_supply* to_psy(device* dev) { return (power_supply*)dev_get_drvdata(dev); }

int changed_one(device* dev, void* data)
{
    auto* from = (power_supply*)data;
    power_supply* to = to_psy(dev);
    if (!to)
        return 0;
    for (size_t i = 0; i < from->num_supplicants; i++)
        if (!strcmp(from->supplied_to[i], to->name) && to->external_power_changed)
            to->external_power_changed(to);
    return 0;
}

void power_supply_changed_work(work_struct* work)
{
    power_supply* psy = container_of(work, power_supply, changed_work);
    class_for_each_device(power_supply_class, nullptr, psy, changed_one);
    power_supply_update_leds(psy);
    kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
}

int read_online(power_supply* psy)
{
    power_supply_propval ret = {};
    if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return 0;
    return ret.intval;
}

int am_i_supplied_one(device* dev, void* data)
{
    auto* asking = (power_supply*)data;
    power_supply* from = to_psy(dev);
    for (size_t i = 0; i < from->num_supplicants; i++) {
        if (strcmp(from->supplied_to[i], asking->name))
            continue;
        if (int online = read_online(from))
            return online;
    }
    return 0;
}

int system_supplied_one(device* dev, void* data)
{
    auto* count = (unsigned*)data;
    power_supply* psy = to_psy(dev);
    (*count)++;
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
        return 0;
    return read_online(psy);
}

int match_name(device* dev, const void* data)
{
    return !strcmp(to_psy(dev)->name, (const char*)data);
}

void power_supply_dev_release(device* dev) { kfree(dev); }

int power_supply_class_init(void)
{
    power_supply_class = class_create(nullptr, "power_supply");
    if (IS_ERR(power_supply_class))
        return PTR_ERR(power_supply_class);
    power_supply_class->dev_uevent = power_supply_uevent;
    return 0;
}
subsys_initcall(power_supply_class_init);

void power_supply_class_exit(void) { class_destroy(power_supply_class); }
module_exit(power_supply_class_exit);

}  // namespace

extern "C" {

void power_supply_changed(power_supply* psy) { schedule_work(&psy->changed_work); }
EXPORT_SYMBOL_GPL(power_supply_changed);

int power_supply_am_i_supplied(power_supply* psy)
{
    return class_for_each_device(power_supply_class, nullptr, psy, am_i_supplied_one);
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

int power_supply_is_system_supplied(void)
{
    unsigned count = 0;
    int online = class_for_each_device(power_supply_class, nullptr, &count, system_supplied_one);
    // With no supply at all the system must be running from somewhere.
    if (count == 0)
        return 1;
    return online;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

int power_supply_set_battery_charged(power_supply* psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY && psy->set_charged) {
        psy->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

power_supply* power_supply_get_by_name(const char* name)
{
    device* dev = class_find_device(power_supply_class, nullptr, name, match_name);
    if (!dev)
        return nullptr;
    power_supply* psy = to_psy(dev);
    put_device(dev);
    return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

int power_supply_powers(power_supply* psy, device* dev)
{
    return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

int power_supply_register(device* parent, power_supply* psy)
{
    auto* dev = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev)
        return -ENOMEM;
    device_initialize(dev);
    dev->dev_class = power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->dev = dev;
    INIT_WORK(&psy->changed_work, power_supply_changed_work);

    int rc = dev_set_name(dev, "%s", psy->name);
    if (rc) {
        put_device(dev);
        return rc;
    }
    rc = device_add(dev);
    if (rc) {
        put_device(dev);
        return rc;
    }
    rc = power_supply_create_triggers(psy);
    if (rc) {
        device_del(dev);
        put_device(dev);
        return rc;
    }
    power_supply_changed(psy);
    return 0;
}
EXPORT_SYMBOL_GPL(power_supply_register);

void power_supply_unregister(power_supply* psy)
{
    cancel_work_sync(&psy->changed_work);
    sysfs_remove_link(&psy->dev->kobj, "powers");
    power_supply_remove_triggers(psy);
    device_unregister(psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

}
