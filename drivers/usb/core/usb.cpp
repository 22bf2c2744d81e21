// USB devices and interfaces on the bus "usb": allocation, naming,
// reference counting and release, uevents, the lookups drivers use, the
// device lock for resets, and the start of the USB core.
#include "usb.h"

#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/notifier.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/timer.h>

extern "C" {
const char* usbcore_name = "usbcore";
int nousb;
}
core_param(nousb, nousb, bool, 0444);

namespace {

int usb_dev_uevent(device* dev, kobj_uevent_env* env)
{
    usb_device* udev = to_usb_device(dev);
    if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum))
        return -ENOMEM;
    if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum))
        return -ENOMEM;
    return 0;
}

char* usb_devnode(device* dev, umode_t*)
{
    usb_device* udev = to_usb_device(dev);
    return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
}

void usb_release_dev(device* dev)
{
    usb_device* udev = to_usb_device(dev);
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    usb_destroy_configuration(udev);
    usb_release_bos_descriptor(udev);
    usb_put_hcd(hcd);
    kfree(udev->product);
    kfree(udev->manufacturer);
    kfree(udev->serial);
    kfree(udev);
}

int usb_if_uevent(device* dev, kobj_uevent_env* env)
{
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    usb_host_interface* alt = intf->cur_altsetting;
    if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                       alt->desc.bInterfaceProtocol))
        return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                       udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                       udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
                       udev->descriptor.bDeviceProtocol, alt->desc.bInterfaceClass,
                       alt->desc.bInterfaceSubClass, alt->desc.bInterfaceProtocol,
                       alt->desc.bInterfaceNumber))
        return -ENOMEM;
    return 0;
}

int usb_uevent(device* dev, kobj_uevent_env* env)
{
    usb_device* udev;
    if (is_usb_device(dev))
        udev = to_usb_device(dev);
    else if (is_usb_interface(dev))
        udev = interface_to_usbdev(to_usb_interface(dev));
    else
        return 0;
    if (udev->devnum < 0 || !udev->bus)
        return -ENODEV;
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x", udev->descriptor.idVendor, udev->descriptor.idProduct,
                       udev->descriptor.bcdDevice))
        return -ENOMEM;
    if (add_uevent_var(env, "TYPE=%d/%d/%d", udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
                       udev->descriptor.bDeviceProtocol))
        return -ENOMEM;
    return 0;
}

int usb_bus_notify(notifier_block*, unsigned long action, void* data)
{
    device* dev = (device*)data;
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        if (is_usb_device(dev))
            usb_create_sysfs_dev_files(to_usb_device(dev));
        else if (is_usb_interface(dev))
            usb_create_sysfs_intf_files(to_usb_interface(dev));
        break;
    case BUS_NOTIFY_DEL_DEVICE:
        if (is_usb_device(dev))
            usb_remove_sysfs_dev_files(to_usb_device(dev));
        else if (is_usb_interface(dev))
            usb_remove_sysfs_intf_files(to_usb_interface(dev));
        break;
    }
    return 0;
}

notifier_block usb_bus_nb = {.notifier_call = usb_bus_notify};

constexpr const char* speed_names[] = {"UNKNOWN", "low-speed", "full-speed", "high-speed", "wireless",
                                       "super-speed"};

struct find_interface_arg {
    int minor;
    device_driver* drv;
};

int match_interface_minor(device* dev, void* data)
{
    auto* arg = (find_interface_arg*)data;
    if (!is_usb_interface(dev))
        return 0;
    if (dev->driver != arg->drv)
        return 0;
    return to_usb_interface(dev)->minor == arg->minor;
}

// One test of the reset-lock loop: the device and interface must still be
// in a state where a reset makes sense.
int reset_lock_check(usb_device* udev, const usb_interface* iface)
{
    if (udev->state == USB_STATE_NOTATTACHED)
        return -ENODEV;
    if (udev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
        return -EINTR;
    return 0;
}

} // namespace

extern "C" {

const device_type usb_device_type = {
    .name = "usb_device",
    .uevent = usb_dev_uevent,
    .devnode = usb_devnode,
    .release = usb_release_dev,
};

void usb_release_interface(device* dev)
{
    usb_interface* intf = to_usb_interface(dev);
    usb_interface_cache* intfc = container_of(intf->altsetting, usb_interface_cache, altsetting[0]);
    kref_put(&intfc->ref, usb_release_interface_cache);
    kfree(intf);
}

const device_type usb_if_device_type = {
    .name = "usb_interface",
    .uevent = usb_if_uevent,
    .release = usb_release_interface,
};

bus_type usb_bus_type = {
    .name = "usb",
    .match = usb_device_match,
    .uevent = usb_uevent,
};

const char* usb_speed_string(int speed)
{
    if (speed < 0 || speed >= (int)ARRAY_SIZE(speed_names))
        speed = USB_SPEED_UNKNOWN;
    return speed_names[speed];
}

int usb_disabled(void) { return nousb; }

usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, unsigned port1)
{
    usb_device* dev = (usb_device*)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    usb_hcd* usb_hcd = usb_get_hcd(bus_to_hcd(bus));
    if (!usb_hcd) {
        kfree(dev);
        return nullptr;
    }
    if (usb_hcd->driver->alloc_dev && parent && !usb_hcd->driver->alloc_dev(usb_hcd, dev)) {
        usb_put_hcd(bus_to_hcd(bus));
        kfree(dev);
        return nullptr;
    }

    device_initialize(&dev->dev);
    dev->dev.bus = &usb_bus_type;
    dev->dev.type = &usb_device_type;
    dev->dev.groups = usb_device_groups;
    dev->dev.dma_mask = bus->controller->dma_mask;
    dev->state = USB_STATE_ATTACHED;
    dev->lpm_disable_count = 1;
    atomic_set(&dev->urbnum, 0);

    INIT_LIST_HEAD(&dev->ep0.urb_list);
    dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
    dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
    usb_enable_endpoint(dev, &dev->ep0, false);
    dev->can_submit = 1;

    if (!parent) {
        strcpy(dev->devpath, "0");
        dev->route = 0;
        dev->dev.parent = bus->controller;
        dev_set_name(&dev->dev, "usb%d", bus->busnum);
        dev->authorized = 1;
    } else {
        if (parent->devpath[0] == '0') {
            snprintf(dev->devpath, sizeof(dev->devpath), "%d", port1);
            dev->route = 0;
        } else {
            snprintf(dev->devpath, sizeof(dev->devpath), "%s.%d", parent->devpath, port1);
            unsigned nibble = port1 < 15 ? port1 : 15;
            dev->route = parent->route + (nibble << ((parent->level - 1) * 4));
        }
        dev->dev.parent = &parent->dev;
        dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
        dev->authorized = usb_hcd->authorized_default;
        dev->wusb = usb_hcd->wireless;
    }

    dev->portnum = port1;
    dev->bus = bus;
    dev->parent = parent;
    INIT_LIST_HEAD(&dev->filelist);
    return dev;
}

usb_device* usb_get_dev(usb_device* dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void usb_put_dev(usb_device* dev)
{
    if (dev)
        put_device(&dev->dev);
}

usb_interface* usb_get_intf(usb_interface* intf)
{
    if (intf)
        get_device(&intf->dev);
    return intf;
}

void usb_put_intf(usb_interface* intf)
{
    if (intf)
        put_device(&intf->dev);
}

usb_interface* usb_ifnum_to_if(const usb_device* dev, unsigned ifnum)
{
    usb_host_config* config = dev->actconfig;
    if (!config)
        return nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface* intf = config->interface[i];
        if (intf && intf->altsetting[0].desc.bInterfaceNumber == ifnum)
            return intf;
    }
    return nullptr;
}

usb_host_interface* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum)
{
    for (unsigned i = 0; i < intf->num_altsetting; i++)
        if (intf->altsetting[i].desc.bAlternateSetting == altnum)
            return &intf->altsetting[i];
    return nullptr;
}

usb_host_interface* usb_find_alt_setting(usb_host_config* config, unsigned iface_num, unsigned alt_num)
{
    usb_interface_cache* intf_cache = nullptr;
    if (!config)
        return nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface_cache* c = config->intf_cache[i];
        if (c && c->altsetting[0].desc.bInterfaceNumber == iface_num) {
            intf_cache = c;
            break;
        }
    }
    if (!intf_cache)
        return nullptr;
    for (unsigned i = 0; i < intf_cache->num_altsetting; i++)
        if (intf_cache->altsetting[i].desc.bAlternateSetting == alt_num)
            return &intf_cache->altsetting[i];
    printk(KERN_DEBUG "Did not find alt setting %u for intf %u, config %u\n", alt_num, iface_num,
           config->desc.bConfigurationValue);
    return nullptr;
}

usb_interface* usb_find_interface(usb_driver* drv, int minor)
{
    find_interface_arg arg = {minor, &drv->drvwrap.driver};
    device* dev = bus_find_device(&usb_bus_type, nullptr, &arg, match_interface_minor);
    // The caller keeps the interface alive by other means.
    put_device(dev);
    return dev ? to_usb_interface(dev) : nullptr;
}

int __usb_get_extra_descriptor(char* buffer, unsigned size, unsigned char type, void** ptr)
{
    while (size >= sizeof(usb_descriptor_header)) {
        auto* header = (usb_descriptor_header*)buffer;
        if (header->bLength < 2) {
            printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", usbcore_name,
                   header->bDescriptorType, header->bLength);
            return -1;
        }
        // A descriptor running past the buffer counts as not found.
        if (header->bLength > size)
            return -1;
        if (header->bDescriptorType == type) {
            *ptr = header;
            return 0;
        }
        buffer += header->bLength;
        size -= header->bLength;
    }
    return -1;
}

int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface)
{
    int err = reset_lock_check(udev, iface);
    if (err)
        return err;
    unsigned long deadline = jiffies + HZ;
    while (!usb_trylock_device(udev)) {
        if (time_after_eq(jiffies, deadline))
            return -EBUSY;
        msleep(15);
        err = reset_lock_check(udev, iface);
        if (err)
            return err;
    }
    return 0;
}

int usb_get_current_frame_number(usb_device* dev) { return usb_hcd_get_frame_number(dev); }

} // extern "C"

namespace {

int __init usb_init(void)
{
    if (nousb) {
        pr_info("%s: USB support disabled\n", usbcore_name);
        return 0;
    }
    int retval = bus_register(&usb_bus_type);
    if (retval)
        return retval;
    retval = bus_register_notifier(&usb_bus_type, &usb_bus_nb);
    if (retval)
        goto bus_notifier_failed;
    retval = usb_major_init();
    if (retval)
        goto major_init_failed;
    retval = usb_register_driver(&usbfs_driver, nullptr, usbcore_name);
    if (retval)
        goto driver_register_failed;
    retval = usb_devio_init();
    if (retval)
        goto usb_devio_init_failed;
    retval = usb_hub_init();
    if (retval)
        goto hub_init_failed;
    retval = usb_register_device_driver(&usb_generic_driver, nullptr);
    if (!retval)
        return 0;

    usb_hub_cleanup();
hub_init_failed:
    usb_devio_cleanup();
usb_devio_init_failed:
    usb_deregister(&usbfs_driver);
driver_register_failed:
    usb_major_cleanup();
major_init_failed:
    bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
bus_notifier_failed:
    bus_unregister(&usb_bus_type);
    return retval;
}
subsys_initcall(usb_init);

} // namespace
