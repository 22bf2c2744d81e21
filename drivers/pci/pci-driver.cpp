// The PCI bus type: driver registration, matching functions against a
// driver's id table and the ids added at run time through "new_id", probe,
// remove and shutdown, the hot-plug event variables, and references to
// functions.
#include "pci.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

extern "C" {
extern device_attribute pci_dev_attrs[];
extern bus_attribute pci_bus_attrs[];
}

// Reported for functions without a driver whose resources are in use.
static pci_driver pci_compat_driver = {.name = "compat"};

static bool id_table_end(const pci_device_id* id) { return !id->vendor && !id->subvendor && !id->class_mask; }

extern "C" const pci_device_id* pci_match_id(const pci_device_id* ids, pci_dev* dev)
{
    if (!ids)
        return nullptr;
    for (; !id_table_end(ids); ids++)
        if (pci_match_one_device(ids, dev))
            return ids;
    return nullptr;
}

// Dynamic ids win over the static table.
static const pci_device_id* pci_match_device(pci_driver* drv, pci_dev* dev)
{
    spin_lock(&drv->dynids.lock);
    for (pci_dynid* dynid : list_entries(&drv->dynids.list, &pci_dynid::node)) {
        if (pci_match_one_device(&dynid->id, dev)) {
            spin_unlock(&drv->dynids.lock);
            return &dynid->id;
        }
    }
    spin_unlock(&drv->dynids.lock);
    return pci_match_id(drv->id_table, dev);
}

extern "C" int pci_add_dynid(pci_driver* drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                             unsigned int subdevice, unsigned int class_, unsigned int class_mask,
                             unsigned long driver_data)
{
    auto* dynid = (pci_dynid*)kzalloc(sizeof(pci_dynid), GFP_KERNEL);
    if (!dynid)
        return -ENOMEM;
    dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
    spin_lock(&drv->dynids.lock);
    list_add_tail(&dynid->node, &drv->dynids.list);
    spin_unlock(&drv->dynids.lock);
    return driver_attach(&drv->driver);
}

static void pci_free_dynids(pci_driver* drv)
{
    spin_lock(&drv->dynids.lock);
    pci_dynid* dynid;
    pci_dynid* n;
    list_for_each_entry_safe(dynid, n, &drv->dynids.list, node)
    {
        list_del(&dynid->node);
        kfree(dynid);
    }
    spin_unlock(&drv->dynids.lock);
}

// "vendor device [subvendor subdevice [class class_mask [driver_data]]]"
static ssize_t store_new_id(device_driver* driver, const char* buf, size_t count)
{
    pci_driver* pdrv = to_pci_driver(driver);
    u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
    unsigned long driver_data = 0;
    int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_,
                        &class_mask, &driver_data);
    if (fields < 2)
        return -EINVAL;
    // A driver with a table of its own takes only driver data it knows.
    if (const pci_device_id* ids = pdrv->id_table) {
        bool known = false;
        for (; !id_table_end(ids); ids++)
            if (driver_data == ids->driver_data) {
                known = true;
                break;
            }
        if (!known)
            return -EINVAL;
    }
    int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
    if (retval)
        return retval;
    return count;
}

static ssize_t store_remove_id(device_driver* driver, const char* buf, size_t count)
{
    pci_driver* pdrv = to_pci_driver(driver);
    u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
    int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
    if (fields < 2)
        return -EINVAL;
    int retval = -ENODEV;
    spin_lock(&pdrv->dynids.lock);
    pci_dynid* dynid;
    pci_dynid* n;
    list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node)
    {
        pci_device_id* id = &dynid->id;
        if (id->vendor == vendor && id->device == device &&
            (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
            (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
            list_del(&dynid->node);
            kfree(dynid);
            retval = 0;
            break;
        }
    }
    spin_unlock(&pdrv->dynids.lock);
    if (retval)
        return retval;
    return count;
}

static driver_attribute pci_drv_attrs[] = {
    __ATTR(new_id, 0200, nullptr, store_new_id),
    __ATTR(remove_id, 0200, nullptr, store_remove_id),
    __ATTR_NULL,
};

static int pci_bus_match(device* dev, device_driver* drv)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (!pdev->match_driver)
        return 0;
    return pci_match_device(to_pci_driver(drv), pdev) != nullptr;
}

static int pci_device_probe(device* dev)
{
    pci_driver* drv = to_pci_driver(dev->driver);
    pci_dev* pdev = to_pci_dev(dev);
    pci_dev_get(pdev);
    int error = 0;
    if (!pdev->driver && drv->probe) {
        const pci_device_id* id = pci_match_device(drv, pdev);
        if (!id) {
            error = -ENODEV;
        } else {
            pdev->driver = drv;
            int rc = drv->probe(pdev, id);
            if (rc) {
                pdev->driver = nullptr;
                // A positive answer is no error, but nothing is bound.
                error = rc > 0 ? 0 : rc;
            }
        }
    }
    if (error)
        pci_dev_put(pdev);
    return error;
}

static int pci_device_remove(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (pci_driver* drv = pdev->driver) {
        if (drv->remove)
            drv->remove(pdev);
        pdev->driver = nullptr;
    }
    // The state may change before the next driver loads.
    if (pdev->current_state == PCI_D0)
        pdev->current_state = PCI_UNKNOWN;
    pci_dev_put(pdev);
    return 0;
}

static void pci_device_shutdown(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    pci_driver* drv = pdev->driver;
    if (drv && drv->shutdown)
        drv->shutdown(pdev);
    // No more DMA; functions in D3cold or an unknown state are left alone.
    if (pdev->current_state <= PCI_D3hot)
        pci_clear_master(pdev);
}

static int pci_uevent(device* dev, kobj_uevent_env* env)
{
    if (!dev)
        return -ENODEV;
    pci_dev* pdev = to_pci_dev(dev);
    if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
        return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", pdev->vendor, pdev->device,
                       pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
                       (u8)(pdev->class_ >> 8), (u8)pdev->class_))
        return -ENOMEM;
    return 0;
}

extern "C" {
bus_type pci_bus_type = {
    .name = "pci",
    .bus_attrs = pci_bus_attrs,
    .dev_attrs = pci_dev_attrs,
    .drv_attrs = pci_drv_attrs,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
};

int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    spin_lock_init(&drv->dynids.lock);
    INIT_LIST_HEAD(&drv->dynids.list);
    return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver* drv)
{
    driver_unregister(&drv->driver);
    pci_free_dynids(drv);
}

pci_driver* pci_dev_driver(const pci_dev* dev)
{
    if (dev->driver)
        return dev->driver;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & IORESOURCE_BUSY)
            return &pci_compat_driver;
    return nullptr;
}

pci_dev* pci_dev_get(pci_dev* dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(pci_dev* dev)
{
    if (dev)
        put_device(&dev->dev);
}

static int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }
postcore_initcall(pci_driver_init);
}
