// The HID bus: devices handed in by transports, drivers matched to them,
// the generic probe that parses the descriptor and connects the
// consumers, and the ignore rules and group scan of new devices.
#define MODULE_PARAM_PREFIX "hid."

#include "hid-tables.h"
#include <drelm/hidraw.h>

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/traps.h>

extern "C" {
int hid_debug;
// When nonzero, hid_add_device scans the descriptor of each new device, even one listed in
// hid_have_special_driver. When zero, a listed device skips the scan and keeps the group it
// already has.
int hid_ignore_special_drivers;
}
module_param_named(debug, hid_debug, int, 0600);
module_param_named(ignore_special_drivers, hid_ignore_special_drivers, int, 0600);

namespace {

// Gives each device name its last part, so two devices with the same bus, vendor and product still
// get different names. It is raised before device_add, so a failed add uses up a number.
atomic_t hid_device_seq = ATOMIC_INIT(0);

constexpr unsigned HID_MAIN_ITEM_TAG_BEGIN_COLLECTION = 10;
constexpr unsigned HID_GLOBAL_ITEM_TAG_USAGE_PAGE = 0;
constexpr unsigned HID_LOCAL_ITEM_TAG_USAGE = 0, HID_LOCAL_ITEM_TAG_USAGE_MINIMUM = 1,
                   HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM = 2, HID_LOCAL_ITEM_TAG_DELIMITER = 10;

// All four fields must agree, and the wildcards count on the id's side only. An id with bus
// BUS_USB, vendor 0x046d and wildcards for group and product therefore matches each USB device of
// that vendor, whatever its product.
bool hid_match_one_id(const hid_device* hdev, const hid_device_id* id)
{
    return (id->bus == HID_BUS_ANY || id->bus == hdev->bus) &&
           (id->group == HID_GROUP_ANY || id->group == hdev->group) &&
           (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
           (id->product == HID_ANY_ID || id->product == hdev->product);
}

// Ids added through new_id are tried before the driver's own table, so they win when both match.
// The lock covers only the dynamic list, which store_new_id can extend at any time. The entry
// found is handed on to the driver's probe.
const hid_device_id* hid_match_device(hid_device* hdev, hid_driver* hdrv)
{
    spin_lock(&hdrv->dyn_lock);
    for (hid_dynid* dynid : list_entries(&hdrv->dyn_list, &hid_dynid::list)) {
        if (hid_match_one_id(hdev, &dynid->id)) {
            spin_unlock(&hdrv->dyn_lock);
            return &dynid->id;
        }
    }
    spin_unlock(&hdrv->dyn_lock);
    return hid_match_id(hdev, hdrv->id_table);
}

hid_driver* to_hid_driver(device_driver* drv) { return container_of(drv, hid_driver, driver); }

int hid_bus_match(device* dev, device_driver* drv)
{
    return hid_match_device(to_hid_device(dev), to_hid_driver(drv)) != nullptr;
}

// Binds under driver_lock, so probe and remove of one device can't overlap. A device that already
// has a driver is left as it is and 0 is returned. A driver without its own probe gets the generic
// sequence of parse, start and connect.
int hid_device_probe(device* dev)
{
    hid_driver* hdrv = to_hid_driver(dev->driver);
    hid_device* hdev = to_hid_device(dev);
    int ret = 0;

    if (down_interruptible(&hdev->driver_lock))
        return -EINTR;
    if (!hdev->driver) {
        const hid_device_id* id = hid_match_device(hdev, hdrv);
        if (!id) {
            ret = -ENODEV;
            goto unlock;
        }
        // Must be set before probing: hid_connect reads raw_event through hdev->driver, and the
        // input mapping calls its hooks the same way.
        hdev->driver = hdrv;
        if (hdrv->probe) {
            ret = hdrv->probe(hdev, id);
        } else {
            ret = hid_open_report(hdev);
            if (!ret)
                ret = hdev->ll_driver->start ? hdev->ll_driver->start(hdev) : 0;
            if (!ret) {
                ret = hid_connect(hdev, HID_CONNECT_DEFAULT);
                if (ret) {
                    // The transport was started above, so a failed connect has to stop it again
                    // before the error is passed on.
                    if (hdev->ll_driver->stop)
                        hdev->ll_driver->stop(hdev);
                    ret = -ENODEV;
                }
            }
        }
        // On failure the parsed report is dropped and the driver cleared, so that a later probe
        // with another driver starts afresh.
        if (ret) {
            hid_close_report(hdev);
            hdev->driver = nullptr;
        }
    }
unlock:
    up(&hdev->driver_lock);
    return ret;
}

// Undoes hid_device_probe under the same lock. A driver's own remove replaces both the disconnect
// and the stop, so it has to do them itself; closing the report and clearing the driver happen
// here in both cases.
int hid_device_remove(device* dev)
{
    hid_device* hdev = to_hid_device(dev);
    if (down_interruptible(&hdev->driver_lock))
        return -EINTR;
    hid_driver* hdrv = hdev->driver;
    if (hdrv) {
        if (hdrv->remove) {
            hdrv->remove(hdev);
        } else {
            // The consumers go first, while the transport is still running, and then the transport
            // is stopped.
            hid_disconnect(hdev);
            if (hdev->ll_driver->stop)
                hdev->ll_driver->stop(hdev);
        }
        hid_close_report(hdev);
        hdev->driver = nullptr;
    }
    up(&hdev->driver_lock);
    return 0;
}

// MODALIAS has the same form as the modalias file, without the newline. Bus 3, group 1, vendor
// 0x46d and product 0xc52b give hid:b0003g0001v0000046Dp0000C52B. Each add_uevent_var returns
// nonzero when the variable doesn't fit, and the chain stops at the first failure.
int hid_uevent(device* dev, kobj_uevent_env* env)
{
    hid_device* hdev = to_hid_device(dev);
    if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
        add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
        add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
        add_uevent_var(env, "MODALIAS=hid:b%04Xg%04Xv%08Xp%08X", hdev->bus, hdev->group, hdev->vendor,
                       hdev->product))
        return -ENOMEM;
    return 0;
}

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    hid_device* hdev = to_hid_device(dev);
    int len = snprintf(buf, 4096, "hid:b%04Xg%04Xv%08Xp%08X\n", hdev->bus, hdev->group, hdev->vendor,
                       hdev->product);
    return len < 4096 ? len : 4095;
}

device_attribute hid_dev_attrs[] = {__ATTR_RO(modalias), __ATTR_NULL};

// Serves a window of the descriptor and cuts it at the end. With rsize 100, a read of 64 bytes at
// offset 90 yields 10 bytes, and one at offset 100 yields 0, which the reader sees as end of file.
ssize_t read_report_descriptor(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    hid_device* hdev = to_hid_device(container_of(kobj, device, kobj));
    if (off >= hdev->rsize)
        return 0;
    if (off + count > hdev->rsize)
        count = hdev->rsize - off;
    memcpy(buf, hdev->rdesc + off, count);
    return count;
}

const bin_attribute dev_bin_attr_report_desc = {
    .attr = {"report_descriptor", 0444},
    .size = HID_MAX_BUFFER_SIZE,
    .read = read_report_descriptor,
};

// Runs when the last reference to the device is dropped. hid_destroy_device has by then set
// dev_rdesc to null, so the kfree of it does nothing on that path.
void hid_device_release(device* dev)
{
    hid_device* hid = to_hid_device(dev);
    hid_close_report(hid);
    kfree(hid->dev_rdesc);
    kfree(hid);
}

// Sets the device's group from its raw descriptor: multitouch when a
// contact identifier is declared, sensor hub for physical sensor
// collections on USB and I2C, generic otherwise.
void hid_scan_usage(hid_device* hid, u32 usage)
{
    if (usage == 0x000d0051)
        hid->group = HID_GROUP_MULTITOUCH;
}

// Reads the items one by one without building any report structures. A later finding overwrites an
// earlier one, so the group reflects the last match. A long item ends the scan with -EINVAL and
// leaves the group as found so far.
int hid_scan_report(hid_device* hid)
{
    unsigned page = 0, delim = 0, usage_min = 0;
    const u8* start = hid->dev_rdesc;
    const u8* end = start + hid->dev_rsize;
    hid_item item;

    hid->group = HID_GROUP_GENERIC;
    while ((start = fetch_item(start, end, &item)) != nullptr) {
        if (item.format != 0)
            return -EINVAL;
        u32 u = item.size == 1 ? item.data.u8_ : item.size == 2 ? item.data.u16_ : item.size == 4 ? item.data.u32_ : 0;
        if (item.type == 1 && item.tag == HID_GLOBAL_ITEM_TAG_USAGE_PAGE) {
            page = u << 16;
        } else if (item.type == 2) {
            if (delim > 1)
                break;
            // An item of one or two bytes holds just the usage id, so the current page is added:
            // page 0x0d is kept as 0x000d0000, and usage 0x51 becomes 0x000d0051, the value
            // hid_scan_usage tests. A four-byte usage already carries its page.
            if (item.size <= 2)
                u += page;
            switch (item.tag) {
            case HID_LOCAL_ITEM_TAG_DELIMITER:
                delim += !!u;
                break;
            case HID_LOCAL_ITEM_TAG_USAGE:
                hid_scan_usage(hid, u);
                break;
            case HID_LOCAL_ITEM_TAG_USAGE_MINIMUM:
                usage_min = u;
                break;
            case HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM:
                // The counter is wider than u, because a 32-bit one would wrap to 0 after a
                // maximum of 0xffffffff and the loop would not end.
                for (unsigned long long n = usage_min; n <= u; n++)
                    hid_scan_usage(hid, (u32)n);
                break;
            }
        } else if (item.type == 0 && item.tag == HID_MAIN_ITEM_TAG_BEGIN_COLLECTION) {
            if ((u & 0xff) == HID_COLLECTION_PHYSICAL && page == 0x00200000 &&
                (hid->bus == BUS_USB || hid->bus == BUS_I2C))
                hid->group = HID_GROUP_SENSOR_HUB;
        }
    }
    return 0;
}

// An ignore rule for product ranges or conditions that a plain id table can't express. hid_ignore
// compares the vendor before it calls applies, so the predicates test only the rest.
struct ignore_vendor_rule {
    u32 vendor;
    bool (*applies)(const hid_device* hdev);
};

bool in_range(u32 v, u32 lo, u32 hi) { return v >= lo && v <= hi; }

constexpr ignore_vendor_rule ignore_vendor_rules[] = {
    {0x046d, [](const hid_device* h) {
         // The single product 0x0a0e is decided by its name as well, compared in full with its
         // double blanks.
         return in_range(h->product, 0xc110, 0xc14f) ||
                (h->product == 0x0a0e && !strcmp(h->name, "HOLTEK  B-LINK USB Audio  "));
     }},
    {0x07c0, [](const hid_device* h) { return in_range(h->product, 0x1500, 0x15ff); }},
    {0x0b57, [](const hid_device* h) { return in_range(h->product, 0x5000, 0x8fff); }},
    {0x0c45, [](const hid_device* h) { return h->product == 0x1010 && h->type == HID_TYPE_USBNONE; }},
    {0x0eef, [](const hid_device* h) {
         // These two products are ignored unless the transport has typed the device as a mouse.
         return (h->product == 0x0001 || h->product == 0x0002) && h->type != HID_TYPE_USBMOUSE;
     }},
    {0x10cf, [](const hid_device* h) {
         return in_range(h->product, 0x5500, 0x5503) || in_range(h->product, 0x8061, 0x8068);
     }},
    {0x15c2, [](const hid_device* h) { return in_range(h->product, 0x0034, 0x0046); }},
    {0x16c0, [](const hid_device* h) {
         // A radio receiver: its product string is the maker's 16-character
         // web address, a blank and the model.
         return h->product == 0x05df && h->bus == BUS_USB && strnlen(h->name, sizeof(h->name)) >= 22 &&
                h->name[16] == ' ' && !strncmp(h->name + 17, "MA901", 5);
     }},
};

// Indexed by the low 16 bits of a Generic Desktop application usage. hid_connect checks that the
// index is below 9, the length of this table.
const char* const hid_kinds[] = {"Device", "Pointer", "Mouse", "Device", "Joystick",
                                 "Gamepad", "Keyboard", "Keypad", "Multi-Axis Controller"};

// Takes three hex numbers and an optional fourth: "3 46d c52b" is accepted with driver_data 0,
// while two numbers give -EINVAL. The group is a wildcard, as the input has no field for it.
ssize_t store_new_id(device_driver* drv, const char* buf, size_t count)
{
    hid_driver* hdrv = to_hid_driver(drv);
    u32 bus, vendor, product;
    unsigned long driver_data = 0;
    int ret = sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data);
    if (ret < 3)
        return -EINVAL;
    auto* dynid = (hid_dynid*)kzalloc(sizeof(hid_dynid), GFP_KERNEL);
    if (!dynid)
        return -ENOMEM;
    dynid->id.bus = bus;
    dynid->id.group = HID_GROUP_ANY;
    dynid->id.vendor = vendor;
    dynid->id.product = product;
    dynid->id.driver_data = driver_data;
    spin_lock(&hdrv->dyn_lock);
    list_add_tail(&dynid->list, &hdrv->dyn_list);
    spin_unlock(&hdrv->dyn_lock);
    // Called after the lock is released, since matching the waiting devices takes dyn_lock again
    // in hid_match_device. If it fails, the new id stays on the list.
    ret = driver_attach(&hdrv->driver);
    return ret ? ret : (ssize_t)count;
}

driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, store_new_id};

void hid_free_dynids(hid_driver* hdrv)
{
    spin_lock(&hdrv->dyn_lock);
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &hdrv->dyn_list)
    {
        list_del(pos);
        kfree(list_entry(pos, hid_dynid, list));
    }
    spin_unlock(&hdrv->dyn_lock);
}

int __init hid_init(void)
{
    if (hid_debug)
        pr_warn("hid: hid_debug is now used solely for parser and driver debugging.\n"
                "debugfs is now used for inspecting the device (report descriptor, reports)\n");
    int ret = bus_register(&hid_bus_type);
    if (ret) {
        pr_err("hid: can't register hid bus\n");
        return ret;
    }
    ret = hidraw_init();
    if (ret) {
        // The bus was registered first, so it is taken back when hidraw can't start. hid_exit
        // undoes both in reverse order.
        bus_unregister(&hid_bus_type);
        return ret;
    }
    return 0;
}
device_initcall(hid_init);

void hid_exit(void)
{
    hidraw_exit();
    bus_unregister(&hid_bus_type);
}
module_exit(hid_exit);

}  // namespace

extern "C" {

bus_type hid_bus_type = {
    .name = "hid",
    .dev_attrs = hid_dev_attrs,
    .match = hid_bus_match,
    .uevent = hid_uevent,
    .probe = hid_device_probe,
    .remove = hid_device_remove,
};
EXPORT_SYMBOL(hid_bus_type);

// An entry with bus 0 ends the table, so an id for every bus must use HID_BUS_ANY. A null table
// matches nothing, which lets a driver rely on dynamic ids alone.
const hid_device_id* hid_match_id(const hid_device* hdev, const hid_device_id* id)
{
    if (!id)
        return nullptr;
    for (; id->bus; id++)
        if (hid_match_one_id(hdev, id))
            return id;
    return nullptr;
}
EXPORT_SYMBOL(hid_match_id);

// The first test that applies decides: HID_QUIRK_NO_IGNORE beats HID_QUIRK_IGNORE, and both beat
// the rules and lists. The mouse list is consulted only for devices of the USB mouse type.
bool hid_ignore(hid_device* hdev)
{
    if (hdev->quirks & HID_QUIRK_NO_IGNORE)
        return false;
    if (hdev->quirks & HID_QUIRK_IGNORE)
        return true;
    for (const auto& rule : ignore_vendor_rules)
        if (hdev->vendor == rule.vendor && rule.applies(hdev))
            return true;
    if (hdev->type == HID_TYPE_USBMOUSE && hid_match_id(hdev, hid_mouse_ignore_list))
        return true;
    return hid_match_id(hdev, hid_ignore_list) != nullptr;
}
EXPORT_SYMBOL(hid_ignore);

// Keeps a copy of the raw descriptor, so the caller still owns its buffer. hid_add_device refuses
// a device whose dev_rdesc is still null after the transport's parse.
int hid_parse_report(hid_device* hid, const u8* start, unsigned size)
{
    hid->dev_rdesc = (u8*)kmemdup(start, size, GFP_KERNEL);
    if (!hid->dev_rdesc)
        return -ENOMEM;
    hid->dev_rsize = size;
    return 0;
}
EXPORT_SYMBOL(hid_parse_report);

// Failure comes back as an ERR_PTR, not as null. From device_initialize on, the memory is
// reference counted, so a caller gives the device up with hid_destroy_device rather than with
// kfree.
hid_device* hid_allocate_device(void)
{
    auto* hdev = (hid_device*)kzalloc(sizeof(hid_device), GFP_KERNEL);
    if (!hdev)
        return (hid_device*)ERR_PTR(-ENOMEM);
    device_initialize(&hdev->dev);
    hdev->dev.release = hid_device_release;
    hdev->dev.bus = &hid_bus_type;
    hid_close_report(hdev);
    INIT_LIST_HEAD(&hdev->inputs);
    sema_init(&hdev->driver_lock, 1);
    return hdev;
}
EXPORT_SYMBOL(hid_allocate_device);

// Ignored devices are turned away before their descriptor is fetched. The group is set before
// device_add, because that call can match drivers at once and hid_match_one_id compares the group.
int hid_add_device(hid_device* hdev)
{
    if (WARN_ON(hdev->status & HID_STAT_ADDED))
        return -EBUSY;
    if (!(hdev->quirks & HID_QUIRK_NO_IGNORE) && (hdev->quirks & HID_QUIRK_IGNORE || hid_ignore(hdev)))
        return -ENODEV;
    if (hdev->ll_driver && hdev->ll_driver->parse) {
        int ret = hdev->ll_driver->parse(hdev);
        if (ret)
            return ret;
    }
    if (!hdev->dev_rdesc)
        return -ENODEV;

    if (hid_ignore_special_drivers || !hid_match_id(hdev, hid_have_special_driver)) {
        int ret = hid_scan_report(hdev);
        // A failed scan is only reported; the device is still added with the group found up to
        // then.
        if (ret)
            hid_warn(hdev, "bad device descriptor (%d)\n", ret);
    }

    dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor, hdev->product,
                 atomic_inc_return(&hid_device_seq));
    int ret = device_add(&hdev->dev);
    // Tells hid_destroy_device that device_del is due, and makes a second hid_add_device fail.
    if (!ret)
        hdev->status |= HID_STAT_ADDED;
    return ret;
}
EXPORT_SYMBOL(hid_add_device);

// Works for a device that was never added too. device_del comes first, as it unbinds the driver;
// put_device comes last, as it may free hdev.
void hid_destroy_device(hid_device* hdev)
{
    if (hdev->status & HID_STAT_ADDED) {
        device_del(&hdev->dev);
        hdev->status &= ~HID_STAT_ADDED;
    }
    kfree(hdev->dev_rdesc);
    hdev->dev_rdesc = nullptr;
    hdev->dev_rsize = 0;
    put_device(&hdev->dev);
}
EXPORT_SYMBOL(hid_destroy_device);

int hid_connect(hid_device* hdev, unsigned int connect_mask)
{
    if (hdev->quirks & HID_QUIRK_HIDDEV_FORCE)
        connect_mask |= HID_CONNECT_HIDDEV_FORCE | HID_CONNECT_HIDDEV;
    if (hdev->quirks & HID_QUIRK_HIDINPUT_FORCE)
        connect_mask |= HID_CONNECT_HIDINPUT_FORCE;
    // Comes after the quirks, so a forced hiddev is still dropped on a bus other than USB. The
    // list below adds just the force bit, which has no effect once HID_CONNECT_HIDDEV is gone.
    if (hdev->bus != BUS_USB)
        connect_mask &= ~HID_CONNECT_HIDDEV;
    if (hid_match_id(hdev, hid_hiddev_list))
        connect_mask |= HID_CONNECT_HIDDEV_FORCE;

    // Each connect function returns 0 on success, and its claimed bit records what hid_disconnect
    // has to undo.
    if ((connect_mask & HID_CONNECT_HIDINPUT) &&
        !hidinput_connect(hdev, connect_mask & HID_CONNECT_HIDINPUT_FORCE))
        hdev->claimed |= HID_CLAIMED_INPUT;
    if ((connect_mask & HID_CONNECT_HIDDEV) && hdev->hiddev_connect &&
        !hdev->hiddev_connect(hdev, connect_mask & HID_CONNECT_HIDDEV_FORCE))
        hdev->claimed |= HID_CLAIMED_HIDDEV;
    if ((connect_mask & HID_CONNECT_HIDRAW) && !hidraw_connect(hdev))
        hdev->claimed |= HID_CLAIMED_HIDRAW;

    // A driver with raw_event listens by itself, so the connection holds even when no consumer
    // claimed the device.
    if (!hdev->claimed && !hdev->driver->raw_event) {
        hid_err(hdev, "device has no listeners, quitting\n");
        return -ENODEV;
    }
    if ((hdev->claimed & HID_CLAIMED_INPUT) && (connect_mask & HID_CONNECT_FF) && hdev->ff_init)
        hdev->ff_init(hdev);

    char buf[64];
    int len = 0;
    buf[0] = 0;
    if (hdev->claimed & HID_CLAIMED_INPUT)
        len += snprintf(buf + len, sizeof(buf) - len, "input");
    if (hdev->claimed & HID_CLAIMED_HIDDEV)
        len += snprintf(buf + len, sizeof(buf) - len, "%shiddev%d", len ? "," : "", hdev->minor);
    if (hdev->claimed & HID_CLAIMED_HIDRAW)
        len += snprintf(buf + len, sizeof(buf) - len, "%shidraw%d", len ? "," : "", hdev->minor);

    const char* type = "Device";
    for (unsigned i = 0; i < hdev->maxcollection; i++) {
        hid_collection* col = &hdev->collection[i];
        // Names the device after its first suitable application collection: usage 0x00010006 gives
        // index 6, "Keyboard". With none, "Device" remains.
        if (col->type == HID_COLLECTION_APPLICATION && (col->usage & HID_USAGE_PAGE) == HID_UP_GENDESK &&
            (col->usage & 0xffff) < 9) {
            type = hid_kinds[col->usage & 0xffff];
            break;
        }
    }
    const char* bus = hdev->bus == BUS_USB ? "USB" : hdev->bus == BUS_BLUETOOTH ? "BLUETOOTH" : "<UNKNOWN>";

    int ret = device_create_bin_file(&hdev->dev, &dev_bin_attr_report_desc);
    if (ret)
        hid_warn(hdev, "can't create sysfs report descriptor attribute err: %d\n", ret);

    // The version is shown in its two bytes as hex, so 0x0111 prints as v1.11.
    hid_info(hdev, "%s: %s HID v%x.%02x %s [%s] on %s\n", buf, bus, hdev->version >> 8, hdev->version & 0xff,
             type, hdev->name, hdev->phys);
    return 0;
}
EXPORT_SYMBOL(hid_connect);

void hid_disconnect(hid_device* hdev)
{
    device_remove_bin_file(&hdev->dev, &dev_bin_attr_report_desc);
    if (hdev->claimed & HID_CLAIMED_INPUT)
        hidinput_disconnect(hdev);
    if ((hdev->claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_disconnect)
        hdev->hiddev_disconnect(hdev);
    if (hdev->claimed & HID_CLAIMED_HIDRAW)
        hidraw_disconnect(hdev);
}
EXPORT_SYMBOL(hid_disconnect);

// The list and its lock are set up before driver_register, since registering matches the present
// devices at once and hid_match_device walks that list. If the new_id file can't be made, the
// driver is unregistered again.
int __hid_register_driver(hid_driver* hdrv, module* owner, const char* mod_name)
{
    hdrv->driver.name = hdrv->name;
    hdrv->driver.bus = &hid_bus_type;
    hdrv->driver.owner = owner;
    hdrv->driver.mod_name = mod_name;
    INIT_LIST_HEAD(&hdrv->dyn_list);
    spin_lock_init(&hdrv->dyn_lock);
    int ret = driver_register(&hdrv->driver);
    if (ret)
        return ret;
    ret = driver_create_file(&hdrv->driver, &driver_attr_new_id);
    if (ret)
        driver_unregister(&hdrv->driver);
    return ret;
}
EXPORT_SYMBOL(__hid_register_driver);

// The new_id file goes first, so that no id can be added any more. Unregistering then detaches the
// devices, and only after that are the ids freed, as a bound driver may have been given one of
// them.
void hid_unregister_driver(hid_driver* hdrv)
{
    driver_remove_file(&hdrv->driver, &driver_attr_new_id);
    driver_unregister(&hdrv->driver);
    hid_free_dynids(hdrv);
}
EXPORT_SYMBOL(hid_unregister_driver);

}  // extern "C"
