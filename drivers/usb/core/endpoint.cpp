// Endpoint devices: one child device per endpoint of an interface's
// current setting (and endpoint 0 of a device), named after its address.
#include "usb.h"

#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>

struct ep_device {
    usb_endpoint_descriptor* desc;
    usb_device* udev;
    device dev;
};

namespace {

ep_device* to_ep_device(device* d) { return container_of(d, ep_device, dev); }

#define usb_ep_attr(field, format_string)                                        \
    ssize_t field##_show(device* dev, device_attribute*, char* buf)               \
    {                                                                             \
        return sprintf(buf, format_string, to_ep_device(dev)->desc->field);       \
    }                                                                             \
    DEVICE_ATTR(field, 0444, field##_show, nullptr);

usb_ep_attr(bLength, "%02x\n")
usb_ep_attr(bEndpointAddress, "%02x\n")
usb_ep_attr(bmAttributes, "%02x\n")
usb_ep_attr(bInterval, "%02x\n")

ssize_t wMaxPacketSize_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%04x\n", to_ep_device(dev)->desc->wMaxPacketSize & 0x07ff);
}
DEVICE_ATTR(wMaxPacketSize, 0444, wMaxPacketSize_show, nullptr);

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    constexpr const char* names[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    return sprintf(buf, "%s\n", names[usb_endpoint_type(to_ep_device(dev)->desc)]);
}
DEVICE_ATTR(type, 0444, type_show, nullptr);

ssize_t interval_show(device* dev, device_attribute*, char* buf)
{
    ep_device* ep = to_ep_device(dev);
    char unit;
    unsigned interval = 0;
    unsigned in = ep->desc->bEndpointAddress & USB_DIR_IN;
    bool high = ep->udev->speed == USB_SPEED_HIGH;

    switch (usb_endpoint_type(ep->desc)) {
    case USB_ENDPOINT_XFER_CONTROL:
        if (high)
            interval = ep->desc->bInterval;
        break;
    case USB_ENDPOINT_XFER_ISOC:
        interval = 1 << (ep->desc->bInterval - 1);
        break;
    case USB_ENDPOINT_XFER_BULK:
        if (high && !in)
            interval = ep->desc->bInterval;
        break;
    case USB_ENDPOINT_XFER_INT:
        if (high)
            interval = 1 << (ep->desc->bInterval - 1);
        else
            interval = ep->desc->bInterval;
        break;
    }
    interval *= high ? 125 : 1000;
    if (interval % 1000) {
        unit = 'u';
    } else {
        unit = 'm';
        interval /= 1000;
    }
    return sprintf(buf, "%d%cs\n", interval, unit);
}
DEVICE_ATTR(interval, 0444, interval_show, nullptr);

ssize_t direction_show(device* dev, device_attribute*, char* buf)
{
    ep_device* ep = to_ep_device(dev);
    const char* direction;
    if (usb_endpoint_xfer_control(ep->desc))
        direction = "both";
    else if (usb_endpoint_dir_in(ep->desc))
        direction = "in";
    else
        direction = "out";
    return sprintf(buf, "%s\n", direction);
}
DEVICE_ATTR(direction, 0444, direction_show, nullptr);

attribute* ep_dev_attrs[] = {
    &dev_attr_bLength.attr, &dev_attr_bEndpointAddress.attr, &dev_attr_bmAttributes.attr,
    &dev_attr_bInterval.attr, &dev_attr_wMaxPacketSize.attr, &dev_attr_interval.attr, &dev_attr_type.attr,
    &dev_attr_direction.attr, nullptr,
};
const attribute_group ep_dev_attr_grp = {.attrs = ep_dev_attrs};
const attribute_group* ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

void ep_device_release(device* dev) { kfree(to_ep_device(dev)); }

} // namespace

extern "C" {

const device_type usb_ep_device_type = {
    .name = "usb_endpoint",
    .release = ep_device_release,
};

int usb_create_ep_devs(device* parent, usb_host_endpoint* endpoint, usb_device* udev)
{
    auto* ep_dev = (ep_device*)kzalloc(sizeof(ep_device), GFP_KERNEL);
    if (!ep_dev)
        return -ENOMEM;
    ep_dev->desc = &endpoint->desc;
    ep_dev->udev = udev;
    ep_dev->dev.groups = ep_dev_groups;
    ep_dev->dev.type = &usb_ep_device_type;
    ep_dev->dev.parent = parent;
    dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);

    int retval = device_register(&ep_dev->dev);
    if (retval) {
        put_device(&ep_dev->dev);
        return retval;
    }
    endpoint->ep_dev = ep_dev;
    return 0;
}

void usb_remove_ep_devs(usb_host_endpoint* endpoint)
{
    ep_device* ep_dev = endpoint->ep_dev;
    if (ep_dev) {
        device_unregister(&ep_dev->dev);
        endpoint->ep_dev = nullptr;
    }
}

} // extern "C"
