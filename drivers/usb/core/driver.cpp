// Interface and device drivers: registration, id matching, dynamic ids,
// the probe and unbind sequences, claiming extra interfaces, and the forced
// unbind and rebind around device resets.
#include "usb.h"

#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>

namespace {

// Walks the runtime ids under dynids.lock, since writes to new_id and remove_id change the list.
// Entries are tried in the order they were added, so the oldest matching one wins. Null means no
// dynamic id fits.
const usb_device_id* usb_match_dynamic_id(usb_interface* intf, usb_driver* drv)
{
    spin_lock_guard g(&drv->dynids.lock);
    for (usb_dynid* dynid : list_entries(&drv->dynids.list, &usb_dynid::node)) {
        if (usb_match_one_id(intf, &dynid->id))
            return &dynid->id;
    }
    return nullptr;
}

ssize_t show_dynids(device_driver* driver, char* buf)
{
    usb_driver* usb_drv = to_usb_driver(driver);
    char* p = buf;
    for (usb_dynid* dynid : list_entries(&usb_drv->dynids.list, &usb_dynid::node)) {
        // The class column appears only for entries that were added with one, so each line reads
        // back in the form accepted by new_id.
        if (dynid->id.match_flags & USB_DEVICE_ID_MATCH_INT_CLASS)
            p += snprintf(p, PAGE_SIZE - (p - buf), "%04x %04x %02x\n", dynid->id.idVendor,
                          dynid->id.idProduct, dynid->id.bInterfaceClass);
        else
            p += snprintf(p, PAGE_SIZE - (p - buf), "%04x %04x\n", dynid->id.idVendor, dynid->id.idProduct);
        // snprintf returns the length it wanted to write, not what fitted, so p can move past the
        // page. Stopping here keeps the remaining size from going negative on the next pass and
        // caps the reported length at PAGE_SIZE - 1.
        if (p >= buf + PAGE_SIZE - 1)
            return PAGE_SIZE - 1;
    }
    return p - buf;
}

// Parses hex fields, queues a new id at the list tail and then offers the driver to devices
// already present. Writing "1234 5678" gives fields = 2 and matches on vendor and product alone;
// "1234 5678 ff" gives fields = 3 and also requires interface class 0xff.
ssize_t store_new_id(device_driver* driver, const char* buf, size_t count)
{
    usb_driver* usb_drv = to_usb_driver(driver);
    u32 idVendor = 0, idProduct = 0;
    unsigned bInterfaceClass = 0;
    int fields = sscanf(buf, "%x %x %x", &idVendor, &idProduct, &bInterfaceClass);
    if (fields < 2)
        return -EINVAL;
    // Zeroed memory matters: fields the user did not supply stay 0, and so does driver_info, which
    // a driver's probe may read from the id.
    auto* dynid = (usb_dynid*)kzalloc(sizeof(usb_dynid), GFP_KERNEL);
    if (!dynid)
        return -ENOMEM;
    INIT_LIST_HEAD(&dynid->node);
    dynid->id.idVendor = idVendor;
    dynid->id.idProduct = idProduct;
    dynid->id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
    if (fields == 3) {
        dynid->id.bInterfaceClass = (u8)bInterfaceClass;
        dynid->id.match_flags |= USB_DEVICE_ID_MATCH_INT_CLASS;
    }
    // The lock covers only the insertion. It has to be dropped before driver_attach, because
    // matching takes the same non-recursive lock again in usb_match_dynamic_id.
    spin_lock(&usb_drv->dynids.lock);
    list_add_tail(&dynid->node, &usb_drv->dynids.list);
    spin_unlock(&usb_drv->dynids.lock);

    // Without this, the new id would apply only to interfaces that appear later. On failure the id
    // stays in the list even though the write reports an error.
    int retval = driver_attach(driver);
    if (retval)
        return retval;
    return count;
}

// Compares vendor and product only, so an entry added with an interface class is removed by the
// same two numbers. A pair that is not in the list still counts as a successful write, and
// interfaces already bound are left alone.
ssize_t store_remove_id(device_driver* driver, const char* buf, size_t count)
{
    usb_driver* usb_drv = to_usb_driver(driver);
    u32 idVendor, idProduct;
    if (sscanf(buf, "%x %x", &idVendor, &idProduct) < 2)
        return -EINVAL;
    spin_lock_guard g(&usb_drv->dynids.lock);
    for (usb_dynid* dynid : list_entries(&usb_drv->dynids.list, &usb_dynid::node)) {
        if (dynid->id.idVendor == idVendor && dynid->id.idProduct == idProduct) {
            list_del(&dynid->node);
            kfree(dynid);
            // One entry goes per write, so an id added twice needs two writes. Leaving the loop
            // also avoids stepping on from the entry just freed.
            break;
        }
    }
    return count;
}

driver_attribute driver_attr_new_id = {{"new_id", 0644}, show_dynids, store_new_id};
driver_attribute driver_attr_remove_id = {{"remove_id", 0644}, show_dynids, store_remove_id};

// Creates both attributes or neither: if remove_id fails, new_id is taken away again. Drivers that
// opt out or have no probe get no files, which counts as success.
int usb_create_newid_files(usb_driver* usb_drv)
{
    int error = 0;
    if (usb_drv->no_dynamic_id || !usb_drv->probe)
        return 0;
    error = driver_create_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
    if (error == 0) {
        error = driver_create_file(&usb_drv->drvwrap.driver, &driver_attr_remove_id);
        if (error)
            driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
    }
    return error;
}

void usb_remove_newid_files(usb_driver* usb_drv)
{
    // Has to be the same test as in usb_create_newid_files, so that only files that were created
    // are removed.
    if (usb_drv->no_dynamic_id || !usb_drv->probe)
        return;
    driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_remove_id);
    driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
}

void usb_free_dynids(usb_driver* usb_drv)
{
    spin_lock_guard g(&usb_drv->dynids.lock);
    while (!list_empty(&usb_drv->dynids.list)) {
        usb_dynid* dynid = list_entry(usb_drv->dynids.list.next, usb_dynid, node);
        list_del(&dynid->node);
        kfree(dynid);
    }
}

int usb_probe_device(device* dev)
{
    usb_device_driver* udriver = to_usb_device_driver(dev->driver);
    return udriver->probe(to_usb_device(dev));
}

int usb_unbind_device(device* dev)
{
    usb_device_driver* udriver = to_usb_device_driver(dev->driver);
    udriver->disconnect(to_usb_device(dev));
    return 0;
}

// Cancels a queued reset unless it is the one running (which would be
// waiting for this very unbind).
void usb_cancel_queued_reset(usb_interface* iface)
{
    if (iface->reset_running == 0)
        cancel_work_sync(&iface->reset_ws);
}

// Bus probe callback for interface drivers. It matches the id again because the driver's probe
// needs the entry itself, while usb_device_match only reports yes or no. Returns 0 once bound,
// otherwise a negative error with the interface back in the unbound state.
int usb_probe_interface(device* dev)
{
    usb_driver* driver = to_usb_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    const usb_device_id* id;
    int error = -ENODEV;
    int lpm_disable_error;

    intf->needs_binding = 0;
    if (usb_device_is_owned(udev))
        return error;
    if (udev->authorized == 0) {
        dev_err(&intf->dev, "Device is not authorized for usage\n");
        return error;
    }

    // The built-in table goes first, so a static entry, with its driver_info, takes precedence
    // over a dynamic id for the same interface.
    id = usb_match_id(intf, driver->id_table);
    if (!id)
        id = usb_match_dynamic_id(intf, driver);
    if (!id)
        return error;

    intf->condition = USB_INTERFACE_BINDING;

    // Link power management is held off while the driver probes. A failure here is fatal only for
    // drivers that set disable_hub_initiated_lpm; others carry on. The result is kept because the
    // enable calls below must pair with a disable that succeeded.
    lpm_disable_error = usb_unlocked_disable_lpm(udev);
    if (lpm_disable_error && driver->disable_hub_initiated_lpm) {
        dev_err(&intf->dev, "%s Failed to disable LPM for driver %s\n.", __func__, driver->name);
        error = lpm_disable_error;
        goto err;
    }

    // Set when an earlier unbind could not return the interface to altsetting 0. The flag is
    // cleared only after the switch succeeds, so a failed attempt is repeated at the next probe.
    if (intf->needs_altsetting0) {
        error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
        if (error < 0)
            goto err;
        intf->needs_altsetting0 = 0;
    }

    error = driver->probe(intf, id);
    if (error)
        goto err;

    intf->condition = USB_INTERFACE_BOUND;
    if (!lpm_disable_error)
        usb_unlocked_enable_lpm(udev);
    return error;

err:
    // The driver's probe may have stored data, asked for remote wakeup or queued a reset before
    // failing. All of it is undone so that the next driver starts clean.
    usb_set_intfdata(intf, nullptr);
    intf->needs_remote_wakeup = 0;
    intf->condition = USB_INTERFACE_UNBOUND;
    usb_cancel_queued_reset(intf);
    if (!lpm_disable_error)
        usb_unlocked_enable_lpm(udev);
    return error;
}

// Reached through the driver core's remove callback, and directly from
// usb_driver_release_interface for interfaces that are not registered. It leaves the interface
// ready for another driver's probe.
int usb_unbind_interface(device* dev)
{
    usb_driver* driver = to_usb_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);

    intf->condition = USB_INTERFACE_UNBINDING;
    int lpm_disable_error = usb_unlocked_disable_lpm(udev);

    // Disabling the endpoints first ends outstanding transfers before disconnect runs. Drivers
    // with soft_unbind keep their endpoints working so that disconnect can still talk to the
    // device.
    if (!driver->soft_unbind)
        usb_disable_interface(udev, intf, false);

    driver->disconnect(intf);
    // Comes after disconnect so that a reset queued by the driver up to its last moment is caught
    // as well.
    usb_cancel_queued_reset(intf);

    // Nothing in this system prepares interfaces for system sleep, so a
    // non-zero setting is always put back at once.
    if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
        // Altsetting 0 is already selected, so the endpoints only need enabling again on the host
        // side, with no request to the device.
        usb_enable_interface(udev, intf, false);
    } else {
        int r = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
        // The failure is not reported to the caller; the flag makes usb_probe_interface retry the
        // switch before the next driver runs.
        if (r < 0)
            intf->needs_altsetting0 = 1;
    }

    usb_set_intfdata(intf, nullptr);
    intf->condition = USB_INTERFACE_UNBOUND;
    intf->needs_remote_wakeup = 0;
    if (!lpm_disable_error)
        usb_unlocked_enable_lpm(udev);
    // Drops usage counts the departing driver did not give back, so they cannot carry over to the
    // next one.
    atomic_set(&intf->pm_usage_cnt, 0);
    return 0;
}

} // namespace

extern "C" {

// Each field is compared only if its bit is set in match_flags, so an id with no device bits set
// accepts any device. Returns 1 for a match and 0 otherwise.
int usb_match_device(usb_device* dev, const usb_device_id* id)
{
    if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != dev->descriptor.idVendor)
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != dev->descriptor.idProduct)
        return 0;
    // The release range includes both ends: with lo 0x0100 and hi 0x0200, a device at 0x0200
    // matches and one at 0x0201 does not.
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && (id->bcdDevice_lo > dev->descriptor.bcdDevice))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && (id->bcdDevice_hi < dev->descriptor.bcdDevice))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && (id->bDeviceClass != dev->descriptor.bDeviceClass))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) &&
        (id->bDeviceSubClass != dev->descriptor.bDeviceSubClass))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) &&
        (id->bDeviceProtocol != dev->descriptor.bDeviceProtocol))
        return 0;
    return 1;
}

int usb_match_one_id_intf(usb_device* dev, usb_host_interface* intf, const usb_device_id* id)
{
    // On a vendor-specific device the interface class numbers have no standard meaning, so an id
    // that tests interface fields must also name the vendor. An id with only the interface class
    // flag is refused here even if the class is equal.
    if (dev->descriptor.bDeviceClass == USB_CLASS_VENDOR_SPEC && !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) &&
        (id->match_flags & (USB_DEVICE_ID_MATCH_INT_INFO | USB_DEVICE_ID_MATCH_INT_NUMBER)))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && (id->bInterfaceClass != intf->desc.bInterfaceClass))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) &&
        (id->bInterfaceSubClass != intf->desc.bInterfaceSubClass))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) &&
        (id->bInterfaceProtocol != intf->desc.bInterfaceProtocol))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) &&
        (id->bInterfaceNumber != intf->desc.bInterfaceNumber))
        return 0;
    return 1;
}

int usb_match_one_id(usb_interface* interface, const usb_device_id* id)
{
    if (!id)
        return 0;
    usb_device* dev = interface_to_usbdev(interface);
    if (!usb_match_device(dev, id))
        return 0;
    // Tests the altsetting in use now, so the answer can change after the interface switches to
    // another one.
    return usb_match_one_id_intf(dev, interface->cur_altsetting, id);
}

const usb_device_id* usb_match_id(usb_interface* interface, const usb_device_id* id)
{
    if (!id)
        return nullptr;
    // An entry with all five of these fields zero ends the table, whatever its match_flags say. A
    // catch-all entry therefore needs a non-zero driver_info to be seen at all, and a table
    // without a terminator would be read past its end.
    for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++) {
        if (usb_match_one_id(interface, id))
            return id;
    }
    return nullptr;
}

int usb_device_match(device* dev, device_driver* drv)
{
    // Whole devices pair with any device driver without an id check; the driver's own probe
    // decides. Interfaces pair only with interface drivers, by static id first and then by dynamic
    // id.
    if (is_usb_device(dev))
        return is_usb_device_driver(drv);
    if (is_usb_interface(dev)) {
        if (is_usb_device_driver(drv))
            return 0;
        usb_interface* intf = to_usb_interface(dev);
        usb_driver* usb_drv = to_usb_driver(drv);
        if (usb_match_id(intf, usb_drv->id_table))
            return 1;
        if (usb_match_dynamic_id(intf, usb_drv))
            return 1;
    }
    return 0;
}

// Lets a driver take a further interface, typically from its own probe, without probe being called
// for it. An interface that already has a driver gives -EBUSY.
int usb_driver_claim_interface(usb_driver* driver, usb_interface* iface, void* priv)
{
    device* dev = &iface->dev;
    int retval = 0;

    if (dev->driver)
        return -EBUSY;

    dev->driver = &driver->drvwrap.driver;
    usb_set_intfdata(iface, priv);
    iface->needs_binding = 0;
    iface->condition = USB_INTERFACE_BOUND;

    usb_device* udev = interface_to_usbdev(iface);
    int lpm_disable_error = usb_unlocked_disable_lpm(udev);
    if (lpm_disable_error && driver->disable_hub_initiated_lpm) {
        dev_err(&iface->dev, "%s Failed to disable LPM for driver %s\n.", __func__, driver->name);
        return -ENOMEM;
    }
    // The driver core can link only a registered device. For one not yet registered, the driver
    // pointer set above is enough, and the core completes the binding when the device is added.
    if (device_is_registered(dev))
        retval = device_bind_driver(dev);
    if (!lpm_disable_error)
        usb_unlocked_enable_lpm(udev);
    return retval;
}

// Does nothing unless this driver owns the interface and it is fully bound.
void usb_driver_release_interface(usb_driver* driver, usb_interface* iface)
{
    device* dev = &iface->dev;
    if (!dev->driver || dev->driver != &driver->drvwrap.driver)
        return;
    // Makes repeated calls harmless. If disconnect releases the interface being unbound, the
    // condition is already USB_INTERFACE_UNBINDING and the call returns here instead of unbinding
    // twice.
    if (iface->condition != USB_INTERFACE_BOUND)
        return;
    iface->condition = USB_INTERFACE_UNBINDING;

    if (device_is_registered(dev)) {
        device_release_driver(dev);
    } else {
        // The core does not know of this binding, so its work is done by hand: take the device
        // lock, run the unbind, then clear the driver pointer. The pointer goes last because
        // usb_unbind_interface reads it.
        device_lock(dev);
        usb_unbind_interface(dev);
        dev->driver = nullptr;
        device_unlock(dev);
    }
}

// The interface must have a driver when this is called, since the pointer is converted without a
// check. needs_binding records that a driver is to be attached again later.
void usb_forced_unbind_intf(usb_interface* intf)
{
    usb_driver* driver = to_usb_driver(intf->dev.driver);
    usb_driver_release_interface(driver, intf);
    intf->needs_binding = 1;
}

void usb_rebind_intf(usb_interface* intf)
{
    if (intf->dev.driver)
        usb_forced_unbind_intf(intf);
    intf->needs_binding = 0;
    // device_attach returns 1 when a driver was bound and 0 when none matched; only a negative
    // value is an error, so staying unbound is not warned about.
    int rc = device_attach(&intf->dev);
    if (rc < 0)
        dev_warn(&intf->dev, "rebind failed: %d\n", rc);
}

int usb_register_device_driver(usb_device_driver* new_udriver, module* owner)
{
    if (usb_disabled())
        return -ENODEV;
    // Everything is filled in before driver_register, which may match and probe devices present
    // before it returns.
    new_udriver->drvwrap.for_devices = 1;
    new_udriver->drvwrap.driver.name = new_udriver->name;
    new_udriver->drvwrap.driver.bus = &usb_bus_type;
    new_udriver->drvwrap.driver.probe = usb_probe_device;
    new_udriver->drvwrap.driver.remove = usb_unbind_device;
    new_udriver->drvwrap.driver.owner = owner;

    int retval = driver_register(&new_udriver->drvwrap.driver);
    if (!retval)
        pr_info("%s: registered new device driver %s\n", usbcore_name, new_udriver->name);
    else
        printk(KERN_ERR "%s: error %d registering device \tdriver %s\n", usbcore_name, retval,
               new_udriver->name);
    return retval;
}

void usb_deregister_device_driver(usb_device_driver* udriver)
{
    pr_info("%s: deregistering device driver %s\n", usbcore_name, udriver->name);
    driver_unregister(&udriver->drvwrap.driver);
}

int usb_register_driver(usb_driver* new_driver, module* owner, const char* mod_name)
{
    if (usb_disabled())
        return -ENODEV;

    new_driver->drvwrap.for_devices = 0;
    new_driver->drvwrap.driver.name = new_driver->name;
    new_driver->drvwrap.driver.bus = &usb_bus_type;
    new_driver->drvwrap.driver.probe = usb_probe_interface;
    new_driver->drvwrap.driver.remove = usb_unbind_interface;
    new_driver->drvwrap.driver.owner = owner;
    new_driver->drvwrap.driver.mod_name = mod_name;
    // The lock and list must be ready before registration, because matching can reach
    // usb_match_dynamic_id while driver_register is still running.
    spin_lock_init(&new_driver->dynids.lock);
    INIT_LIST_HEAD(&new_driver->dynids.list);

    int retval = driver_register(&new_driver->drvwrap.driver);
    if (retval)
        return retval;
    // The files hang off the driver's sysfs directory, which exists only after registration. If
    // they cannot be made, unregistering also unbinds any interface the driver picked up in the
    // meantime.
    retval = usb_create_newid_files(new_driver);
    if (retval) {
        driver_unregister(&new_driver->drvwrap.driver);
        printk(KERN_ERR "%s: error %d registering interface \tdriver %s\n", usbcore_name, retval,
               new_driver->name);
        return retval;
    }
    pr_info("%s: registered new interface driver %s\n", usbcore_name, new_driver->name);
    return 0;
}

// The order matters. Removing the files first stops new ids from arriving, unregistering then
// unbinds the interfaces and ends matching, and only after that can the id list be freed with
// nothing left to walk it.
void usb_deregister(usb_driver* driver)
{
    pr_info("%s: deregistering interface driver %s\n", usbcore_name, driver->name);
    usb_remove_newid_files(driver);
    driver_unregister(&driver->drvwrap.driver);
    usb_free_dynids(driver);
}

} // extern "C"
