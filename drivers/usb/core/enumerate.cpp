// Enumeration and reset: device states and their cascade, addresses on a
// bus, the port initialisation with its two enumeration schemes, device
// registration, device reset with the drivers' pre- and post-reset calls,
// and authorisation.
#define MODULE_PARAM_PREFIX "usbcore."
#include "hub.h"

#include <drelm/kernel.h>
#include <drelm/kdev_t.h>
#include <drelm/moduleparam.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/timer.h>

extern "C" {
bool old_scheme_first;
DEFINE_MUTEX(usb_address0_mutex);
}
module_param(old_scheme_first, bool, 0644);

namespace {

int initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param(initial_descriptor_timeout, int, 0644);

bool use_new_scheme(usb_device* udev, int retry)
{
    if (udev->speed == USB_SPEED_SUPER)
        return false;
    return (retry / 2) == (int)old_scheme_first;
}

void update_devnum(usb_device* udev, int devnum)
{
    if (!udev->wusb)
        udev->devnum = devnum;
}

int hub_set_address(usb_device* udev, int devnum)
{
    int retval;
    usb_hcd* hcd = bus_to_hcd(udev->bus);

    if (!hcd->driver->address_device && devnum <= 1)
        return -EINVAL;
    if (udev->state == USB_STATE_ADDRESS)
        return 0;
    if (udev->state != USB_STATE_DEFAULT)
        return -EINVAL;
    if (hcd->driver->address_device)
        retval = hcd->driver->address_device(hcd, udev);
    else
        retval = usb_control_msg(udev, usb_sndaddr0pipe(), USB_REQ_SET_ADDRESS, 0, devnum, 0, nullptr, 0,
                                 USB_CTRL_SET_TIMEOUT);
    if (retval == 0) {
        update_devnum(udev, devnum);
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        usb_ep0_reinit(udev);
    }
    return retval;
}

// The cascade of the not-attached state below a hub.
void mark_notattached_locked(usb_device* udev) { recursively_mark_NOTATTACHED(udev); }

// A re-read of the descriptors after a reset: a different device means
// the firmware changed and the device must be enumerated afresh.
int descriptors_changed(usb_device* udev, usb_device_descriptor* old_device_descriptor)
{
    int changed = 0;
    unsigned index;
    unsigned serial_len = 0;
    unsigned len;
    unsigned old_length;
    int length;
    char* buf;

    if (memcmp(&udev->descriptor, old_device_descriptor, sizeof(*old_device_descriptor)) != 0)
        return 1;

    if (udev->serial)
        serial_len = strlen(udev->serial) + 1;
    // One byte more than the old serial, so a longer new one cannot pass
    // for the old one cut to its length.
    len = serial_len + 1;
    for (index = 0; index < udev->descriptor.bNumConfigurations; index++) {
        old_length = udev->config[index].desc.wTotalLength;
        len = max(len, old_length);
    }

    buf = (char*)kmalloc(len, GFP_NOIO);
    if (buf == nullptr) {
        dev_err(&udev->dev, "no mem to re-read configs after reset\n");
        return 1;
    }
    for (index = 0; index < udev->descriptor.bNumConfigurations; index++) {
        old_length = udev->config[index].desc.wTotalLength;
        length = usb_get_descriptor(udev, USB_DT_CONFIG, index, buf, old_length);
        if (length != (int)old_length) {
            changed = 1;
            break;
        }
        if (memcmp(buf, udev->rawdescriptors[index], old_length) != 0) {
            changed = 1;
            break;
        }
    }

    if (!changed && serial_len) {
        length = usb_string(udev, udev->descriptor.iSerialNumber, buf, serial_len + 1);
        if (length + 1 != (int)serial_len)
            changed = 1;
        else if (memcmp(buf, udev->serial, length) != 0)
            changed = 1;
    }
    kfree(buf);
    return changed;
}

int usb_reset_and_verify_device(usb_device* udev)
{
    usb_device* parent_hdev = udev->parent;
    usb_hub* parent_hub;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    usb_device_descriptor descriptor = udev->descriptor;
    int i, ret = 0;
    int port1 = udev->portnum;

    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
        return -EINVAL;
    if (!parent_hdev)
        return -EISDIR;
    parent_hub = usb_hub_to_struct_hub(parent_hdev);
    if (!parent_hub)
        return -ENODEV;

    set_bit(port1, &parent_hub->busy_bits);
    int tries = use_both_schemes ? 4 : 2;
    for (i = 0; i < tries; ++i) {
        usb_ep0_reinit(udev);
        ret = hub_port_init(parent_hub, udev, port1, i);
        if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV)
            break;
    }
    clear_bit(port1, &parent_hub->busy_bits);
    if (ret < 0)
        goto re_enumerate;

    if (descriptors_changed(udev, &descriptor)) {
        dev_info(&udev->dev, "device firmware changed\n");
        udev->descriptor = descriptor;
        goto re_enumerate;
    }

    if (!udev->actconfig)
        goto done;

    mutex_lock(hcd->bandwidth_mutex);
    ret = usb_hcd_alloc_bandwidth(udev, udev->actconfig, nullptr, nullptr);
    if (ret < 0) {
        dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
        mutex_unlock(hcd->bandwidth_mutex);
        goto re_enumerate;
    }
    ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
                          udev->actconfig->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0) {
        dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n",
                udev->actconfig->desc.bConfigurationValue, ret);
        mutex_unlock(hcd->bandwidth_mutex);
        goto re_enumerate;
    }
    mutex_unlock(hcd->bandwidth_mutex);
    usb_set_device_state(udev, USB_STATE_CONFIGURED);

    for (i = 0; i < udev->actconfig->desc.bNumInterfaces; i++) {
        usb_host_config* config = udev->actconfig;
        usb_interface* intf = config->interface[i];
        usb_interface_descriptor* desc = &intf->cur_altsetting->desc;
        if (desc->bAlternateSetting == 0) {
            usb_disable_interface(udev, intf, true);
            usb_enable_interface(udev, intf, true);
            ret = 0;
        } else {
            intf->resetting_device = 1;
            ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
            intf->resetting_device = 0;
        }
        if (ret < 0) {
            dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n",
                    desc->bInterfaceNumber, desc->bAlternateSetting, ret);
            goto re_enumerate;
        }
    }

done:
    return 0;

re_enumerate:
    hub_port_logical_disconnect(parent_hub, port1);
    return -ENODEV;
}

} // namespace

extern "C" {

void usb_set_device_state(usb_device* udev, int new_state)
{
    unsigned long flags;
    int wakeup = -1;

    spin_lock_irqsave(&device_state_lock, flags);
    if (udev->state == USB_STATE_NOTATTACHED) {
        ;
    } else if (new_state != USB_STATE_NOTATTACHED) {
        if (udev->parent) {
            if (udev->state == USB_STATE_SUSPENDED || new_state == USB_STATE_SUSPENDED)
                ;
            else if (new_state == USB_STATE_CONFIGURED)
                wakeup = udev->actconfig->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP;
            else
                wakeup = 0;
        }
        udev->state = new_state;
    } else {
        mark_notattached_locked(udev);
    }
    spin_unlock_irqrestore(&device_state_lock, flags);
    if (wakeup >= 0)
        device_set_wakeup_capable(&udev->dev, wakeup);
}

void choose_devnum(usb_device* udev)
{
    int devnum;
    usb_bus* bus = udev->bus;

    if (udev->wusb) {
        devnum = udev->portnum + 1;
    } else {
        devnum = find_next_zero_bit((unsigned long*)bus->devmap, 128, bus->devnum_next);
        if (devnum >= 128)
            devnum = find_next_zero_bit((unsigned long*)bus->devmap, 128, 1);
        bus->devnum_next = (devnum >= 127 ? 1 : devnum + 1);
    }
    if (devnum < 128) {
        set_bit(devnum, (unsigned long*)bus->devmap);
        udev->devnum = devnum;
    }
}

void release_devnum(usb_device* udev)
{
    if (udev->devnum > 0) {
        clear_bit(udev->devnum, (unsigned long*)udev->bus->devmap);
        udev->devnum = -1;
    }
}

void usb_ep0_reinit(usb_device* udev)
{
    usb_disable_endpoint(udev, 0 + USB_DIR_IN, true);
    usb_disable_endpoint(udev, 0 + USB_DIR_OUT, true);
    usb_enable_endpoint(udev, &udev->ep0, true);
}

int hub_port_init(usb_hub* hub, usb_device* udev, int port1, int retry_counter)
{
    usb_device* hdev = hub->hdev;
    usb_hcd* hcd = bus_to_hcd(hdev->bus);
    int i, j, retval;
    unsigned delay = HUB_SHORT_RESET_TIME;
    int oldspeed = udev->speed;
    const char* speed;
    int devnum = udev->devnum;

    if (!hdev->parent) {
        delay = HUB_ROOT_RESET_TIME;
        if (port1 == hdev->bus->otg_port)
            hdev->bus->b_hnp_enable = 0;
    }
    if (oldspeed == USB_SPEED_LOW)
        delay = HUB_LONG_RESET_TIME;

    mutex_lock(&usb_address0_mutex);

    retval = hub_port_reset(hub, port1, udev, delay, false);
    if (retval < 0)
        goto fail;
    retval = -ENODEV;
    if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed)
        goto fail;
    oldspeed = udev->speed;

    switch (udev->speed) {
    case USB_SPEED_SUPER:
    case USB_SPEED_WIRELESS:
        udev->ep0.desc.wMaxPacketSize = 512;
        break;
    case USB_SPEED_HIGH:
    case USB_SPEED_FULL:
        udev->ep0.desc.wMaxPacketSize = 64;
        break;
    case USB_SPEED_LOW:
        udev->ep0.desc.wMaxPacketSize = 8;
        break;
    default:
        goto fail;
    }

    if (udev->speed == USB_SPEED_WIRELESS)
        speed = "variable speed Wireless";
    else
        speed = usb_speed_string(udev->speed);

    if (udev->speed != USB_SPEED_SUPER)
        dev_info(&udev->dev, "%s %s USB device number %d using %s\n", (udev->config) ? "reset" : "new", speed,
                 devnum, hcd->self.controller->driver ? hcd->self.controller->driver->name : "");

    if (hdev->tt) {
        udev->tt = hdev->tt;
        udev->ttport = hdev->ttport;
    } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
        if (!hub->tt.hub) {
            dev_err(&udev->dev, "parent hub has no TT\n");
            retval = -EINVAL;
            goto fail;
        }
        udev->tt = &hub->tt;
        udev->ttport = port1;
    }

    for (i = 0; i < GET_DESCRIPTOR_TRIES; (++i, msleep(100))) {
        bool did_new_scheme = false;

        if (use_new_scheme(udev, retry_counter)) {
            usb_device_descriptor* buf;
            int r = 0;

            did_new_scheme = true;
            constexpr int GET_DESCRIPTOR_BUFSIZE = 64;
            buf = (usb_device_descriptor*)kmalloc(GET_DESCRIPTOR_BUFSIZE, GFP_NOIO);
            if (!buf) {
                retval = -ENOMEM;
                continue;
            }

            for (j = 0; j < 3; ++j) {
                buf->bMaxPacketSize0 = 0;
                r = usb_control_msg(udev, usb_rcvaddr0pipe(), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8,
                                    0, buf, GET_DESCRIPTOR_BUFSIZE, initial_descriptor_timeout);
                switch (buf->bMaxPacketSize0) {
                case 8:
                case 16:
                case 32:
                case 64:
                case 255:
                    if (buf->bDescriptorType == USB_DT_DEVICE) {
                        r = 0;
                        break;
                    }
                    [[fallthrough]];
                default:
                    if (r == 0)
                        r = -EPROTO;
                    break;
                }
                if (r == 0)
                    break;
            }
            udev->descriptor.bMaxPacketSize0 = buf->bMaxPacketSize0;
            kfree(buf);

            retval = hub_port_reset(hub, port1, udev, delay, false);
            if (retval < 0)
                goto fail;
            if (oldspeed != udev->speed) {
                retval = -ENODEV;
                goto fail;
            }
            if (r) {
                if (r != -ENODEV)
                    dev_err(&udev->dev, "device descriptor read/64, error %d\n", r);
                retval = -EMSGSIZE;
                continue;
            }
        }

        if (udev->wusb == 0) {
            for (j = 0; j < SET_ADDRESS_TRIES; ++j) {
                retval = hub_set_address(udev, devnum);
                if (retval >= 0)
                    break;
                msleep(200);
            }
            if (retval < 0) {
                if (retval != -ENODEV)
                    dev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
                goto fail;
            }
            if (udev->speed == USB_SPEED_SUPER) {
                devnum = udev->devnum;
                dev_info(&udev->dev, "%s SuperSpeed USB device number %d using %s\n",
                         (udev->config) ? "reset" : "new", devnum,
                         hcd->self.controller->driver ? hcd->self.controller->driver->name : "");
            }
            msleep(10);
            if (did_new_scheme)
                break;
        }

        retval = usb_get_device_descriptor(udev, 8);
        if (retval < 8) {
            if (retval != -ENODEV)
                dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
            if (retval >= 0)
                retval = -EMSGSIZE;
        } else {
            retval = 0;
            break;
        }
    }
    if (retval)
        goto fail;

    if (udev->speed == USB_SPEED_SUPER && udev->descriptor.bcdUSB < 0x0300) {
        dev_err(&udev->dev, "got a wrong device descriptor, warm reset device\n");
        hub_port_reset(hub, port1, udev, HUB_BH_RESET_TIME, true);
        retval = -EINVAL;
        goto fail;
    }

    {
        int i0;
        if (udev->descriptor.bMaxPacketSize0 == 0xff || udev->speed == USB_SPEED_SUPER)
            i0 = 512;
        else
            i0 = udev->descriptor.bMaxPacketSize0;
        if (udev->ep0.desc.wMaxPacketSize != i0) {
            if (udev->speed == USB_SPEED_LOW || !(i0 == 8 || i0 == 16 || i0 == 32 || i0 == 64)) {
                dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", i0);
                retval = -EMSGSIZE;
                goto fail;
            }
            if (udev->speed == USB_SPEED_FULL)
                dev_dbg(&udev->dev, "ep0 maxpacket = %d\n", i0);
            else
                dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", i0);
            udev->ep0.desc.wMaxPacketSize = i0;
            usb_ep0_reinit(udev);
        }
    }

    retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
    if (retval < (int)sizeof(udev->descriptor)) {
        if (retval != -ENODEV)
            dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
        if (retval >= 0)
            retval = -ENOMSG;
        goto fail;
    }

    if (udev->wusb == 0 && udev->descriptor.bcdUSB >= 0x0201) {
        retval = usb_get_bos_descriptor(udev);
        if (!retval) {
            if (udev->speed == USB_SPEED_HIGH) {
                if (udev->bos->ext_cap && (udev->bos->ext_cap->bmAttributes & USB_LPM_SUPPORT))
                    udev->lpm_capable = 1;
            } else if (!udev->bos->ss_cap) {
                dev_warn(&udev->dev, "No LPM exit latency info found.  Power management will be impacted.\n");
            } else if (udev->parent->parent && !udev->parent->lpm_capable) {
                dev_warn(&udev->dev,
                         "Parent hub missing LPM exit latency info.  Power management will be impacted.\n");
            } else {
                udev->lpm_capable = 1;
            }
        }
    }

    retval = 0;
    if (hcd->driver->update_device)
        hcd->driver->update_device(hcd, udev);
fail:
    if (retval) {
        hub_port_disable(hub, port1, 0);
        update_devnum(udev, devnum);
    }
    mutex_unlock(&usb_address0_mutex);
    return retval;
}

int usb_enumerate_device(usb_device* udev)
{
    int err;
    if (udev->config == nullptr) {
        err = usb_get_configuration(udev);
        if (err < 0) {
            if (err != -ENODEV)
                dev_err(&udev->dev, "can't read configurations, error %d\n", err);
            return err;
        }
    }
    if (udev->wusb == 1 && udev->authorized == 0) {
        udev->product = kstrdup("n/a (unauthorized)", GFP_KERNEL);
        udev->manufacturer = kstrdup("n/a (unauthorized)", GFP_KERNEL);
        udev->serial = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    } else {
        udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
        udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
        udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
    }
    usb_detect_interface_quirks(udev);
    return 0;
}

int usb_new_device(usb_device* udev)
{
    int err;

    if (udev->parent) {
        device_set_wakeup_capable(&udev->dev, false);
        device_set_wakeup_enable(&udev->dev, false);
    }

    err = usb_enumerate_device(udev);
    if (err < 0)
        goto fail;

    udev->dev.devt = MKDEV(USB_DEVICE_MAJOR, ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));

    if (udev->serial)
        add_device_randomness(udev->serial, strlen(udev->serial));
    if (udev->product)
        add_device_randomness(udev->product, strlen(udev->product));
    if (udev->manufacturer)
        add_device_randomness(udev->manufacturer, strlen(udev->manufacturer));

    if (udev->parent) {
        usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
        if (hub && (hub->descriptor->wHubCharacteristics & HUB_CHAR_COMPOUND)) {
            int port = udev->portnum;
            bool fixed;
            if (hub_is_superspeed(udev->parent))
                fixed = hub->descriptor->u.ss.DeviceRemovable & (1 << port);
            else
                fixed = hub->descriptor->u.hs.DeviceRemovable[port / 8] & (1 << (port % 8));
            udev->removable = fixed ? USB_DEVICE_FIXED : USB_DEVICE_REMOVABLE;
        }
    }

    err = device_add(&udev->dev);
    if (err) {
        dev_err(&udev->dev, "can't device_add, error %d\n", err);
        goto fail;
    }
    usbfs_conn_disc_event();

    if (udev->parent) {
        usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
        usb_port* port_dev = hub ? hub->ports[udev->portnum - 1] : nullptr;
        if (port_dev) {
            err = sysfs_create_link(&udev->dev.kobj, &port_dev->dev.kobj, "port");
            if (err)
                goto fail_del;
            err = sysfs_create_link(&port_dev->dev.kobj, &udev->dev.kobj, "device");
            if (err) {
                sysfs_remove_link(&udev->dev.kobj, "port");
                goto fail_del;
            }
        }
    }

    usb_create_ep_devs(&udev->dev, &udev->ep0, udev);
    return err;

fail_del:
    device_del(&udev->dev);
fail:
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    return err;
}

int usb_reset_device(usb_device* udev)
{
    int ret;
    int i;
    usb_host_config* config = udev->actconfig;

    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
        return -EINVAL;

    // Allocations during the reset must not wait for I/O to this device.
    unsigned noio_flag = current->task_flags & TSKF_MEMALLOC_NOIO;
    current->task_flags |= TSKF_MEMALLOC_NOIO;

    if (config) {
        for (i = 0; i < config->desc.bNumInterfaces; ++i) {
            usb_interface* cintf = config->interface[i];
            int unbind = 0;
            if (cintf->dev.driver) {
                usb_driver* drv = to_usb_driver(cintf->dev.driver);
                if (drv->pre_reset && drv->post_reset)
                    unbind = (drv->pre_reset)(cintf);
                else if (cintf->condition == USB_INTERFACE_BOUND)
                    unbind = 1;
                if (unbind)
                    usb_forced_unbind_intf(cintf);
            }
        }
    }

    ret = usb_reset_and_verify_device(udev);

    if (config) {
        for (i = config->desc.bNumInterfaces - 1; i >= 0; --i) {
            usb_interface* cintf = config->interface[i];
            int rebind = cintf->needs_binding;
            if (!rebind && cintf->dev.driver) {
                usb_driver* drv = to_usb_driver(cintf->dev.driver);
                if (drv->post_reset)
                    rebind = (drv->post_reset)(cintf);
                else if (cintf->condition == USB_INTERFACE_BOUND)
                    rebind = 1;
            }
            if (ret == 0 && rebind)
                usb_rebind_intf(cintf);
        }
    }

    current->task_flags = (current->task_flags & ~TSKF_MEMALLOC_NOIO) | noio_flag;
    return ret;
}

void usb_queue_reset_device(usb_interface* iface) { schedule_work(&iface->reset_ws); }

int usb_deauthorize_device(usb_device* usb_dev)
{
    usb_lock_device(usb_dev);
    if (usb_dev->authorized == 0)
        goto out_unauthorized;

    usb_dev->authorized = 0;
    usb_set_configuration(usb_dev, -1);

    kfree(usb_dev->product);
    usb_dev->product = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    kfree(usb_dev->manufacturer);
    usb_dev->manufacturer = kstrdup("n/a (unauthorized)", GFP_KERNEL);
    kfree(usb_dev->serial);
    usb_dev->serial = kstrdup("n/a (unauthorized)", GFP_KERNEL);

    usb_destroy_configuration(usb_dev);
    usb_dev->descriptor.bNumConfigurations = 0;

out_unauthorized:
    usb_unlock_device(usb_dev);
    return 0;
}

int usb_authorize_device(usb_device* usb_dev)
{
    usb_device_lock_guard g(usb_dev);
    if (usb_dev->authorized == 1)
        return 0;

    int result = usb_get_device_descriptor(usb_dev, sizeof(usb_dev->descriptor));
    if (result < 0) {
        dev_err(&usb_dev->dev, "can't re-read device descriptor for authorization: %d\n", result);
        return result;
    }

    kfree(usb_dev->product);
    usb_dev->product = nullptr;
    kfree(usb_dev->manufacturer);
    usb_dev->manufacturer = nullptr;
    kfree(usb_dev->serial);
    usb_dev->serial = nullptr;

    usb_dev->authorized = 1;
    result = usb_enumerate_device(usb_dev);
    if (result < 0)
        return result;

    int c = usb_choose_configuration(usb_dev);
    if (c >= 0) {
        result = usb_set_configuration(usb_dev, c);
        if (result)
            dev_err(&usb_dev->dev, "can't set config #%d, error %d\n", c, result);
    }
    dev_info(&usb_dev->dev, "authorized to connect\n");
    return result < 0 ? result : 0;
}

} // extern "C"
