// The device driver every usb_device binds to: it chooses a configuration
// and installs it, and announces the device to usbfs.
#include "usb.h"

namespace {

bool is_rndis(usb_interface_descriptor* desc)
{
    return desc->bInterfaceClass == USB_CLASS_COMM && desc->bInterfaceSubClass == 2 &&
           desc->bInterfaceProtocol == 0xff;
}

bool is_activesync(usb_interface_descriptor* desc)
{
    return desc->bInterfaceClass == USB_CLASS_MISC && desc->bInterfaceSubClass == 1 &&
           desc->bInterfaceProtocol == 1;
}

int generic_probe(usb_device* udev)
{
    if (!udev->authorized) {
        dev_err(&udev->dev, "Device is not authorized for usage\n");
    } else {
        int c = usb_choose_configuration(udev);
        if (c >= 0) {
            int err = usb_set_configuration(udev, c);
            if (err)
                dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
        }
    }
    usb_notify_add_device(udev);
    return 0;
}

void generic_disconnect(usb_device* udev)
{
    usb_notify_remove_device(udev);
    if (udev->actconfig)
        usb_set_configuration(udev, -1);
}

} // namespace

extern "C" {

int usb_choose_configuration(usb_device* udev)
{
    int num_configs;
    int insufficient_power = 0;
    usb_host_config* best = nullptr;

    if (usb_device_is_owned(udev))
        return 0;

    usb_host_config* c = udev->config;
    num_configs = udev->descriptor.bNumConfigurations;
    for (int i = 0; i < num_configs; (i++, c++)) {
        usb_interface_descriptor* desc = nullptr;
        if (c->desc.bNumInterfaces > 0 && c->intf_cache[0])
            desc = &c->intf_cache[0]->altsetting->desc;

        unsigned power = c->desc.bMaxPower * (udev->speed == USB_SPEED_SUPER ? 8 : 2);
        if (power > udev->bus_mA) {
            insufficient_power++;
            continue;
        }
        if (i == 0 && num_configs > 1 && desc && (is_rndis(desc) || is_activesync(desc))) {
            best = c;
            continue;
        }
        if (udev->descriptor.bDeviceClass != USB_CLASS_VENDOR_SPEC &&
            (desc && desc->bInterfaceClass != USB_CLASS_VENDOR_SPEC)) {
            best = c;
            break;
        }
        if (!best)
            best = c;
    }

    if (insufficient_power > 0)
        dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
                 insufficient_power, insufficient_power == 1 ? "" : "s");
    if (best)
        return best->desc.bConfigurationValue;
    dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs,
             num_configs == 1 ? "" : "s");
    return -1;
}

usb_device_driver usb_generic_driver = {
    .name = "usb",
    .probe = generic_probe,
    .disconnect = generic_disconnect,
    .supports_autosuspend = 1,
};

} // extern "C"
