// Port devices: one device "port%d" per downstream port of every hub,
// carrying the port's state that outlives the devices plugged into it.
#include "hub.h"

#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>

namespace {

ssize_t connect_type_show(device* dev, device_attribute*, char* buf)
{
    const char* result;
    switch (to_usb_port(dev)->connect_type) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG:
        result = "hotplug";
        break;
    case USB_PORT_CONNECT_TYPE_HARD_WIRED:
        result = "hardwired";
        break;
    case USB_PORT_NOT_USED:
        result = "not used";
        break;
    default:
        result = "unknown";
        break;
    }
    return sprintf(buf, "%s\n", result);
}
DEVICE_ATTR(connect_type, 0444, connect_type_show, nullptr);

attribute* port_dev_attrs[] = {&dev_attr_connect_type.attr, nullptr};
const attribute_group port_dev_attr_grp = {.attrs = port_dev_attrs};
const attribute_group* port_dev_group[] = {&port_dev_attr_grp, nullptr};

void usb_port_device_release(device* dev) { kfree(to_usb_port(dev)); }

const dev_pm_ops usb_port_pm_ops = {};

} // namespace

extern "C" {

const device_type usb_port_device_type = {
    .name = "usb_port",
    .release = usb_port_device_release,
    .pm = &usb_port_pm_ops,
};

int usb_hub_create_port_device(usb_hub* hub, int port1)
{
    auto* port_dev = (usb_port*)kzalloc(sizeof(usb_port), GFP_KERNEL);
    if (!port_dev)
        return -ENOMEM;

    hub->ports[port1 - 1] = port_dev;
    port_dev->portnum = port1;
    port_dev->power_is_on = 1;
    port_dev->dev.parent = hub->intfdev;
    port_dev->dev.groups = port_dev_group;
    port_dev->dev.type = &usb_port_device_type;
    dev_set_name(&port_dev->dev, "port%d", port1);

    int retval = device_register(&port_dev->dev);
    if (retval) {
        // The record stays in the hub's table, unregistered, so that the
        // hub code can go on reading every port's state.
        return retval;
    }
    return 0;
}

void usb_hub_remove_port_device(usb_hub* hub, int port1)
{
    usb_port* port_dev = hub->ports[port1 - 1];
    if (!port_dev)
        return;
    hub->ports[port1 - 1] = nullptr;
    if (device_is_registered(&port_dev->dev))
        device_unregister(&port_dev->dev);
    else
        put_device(&port_dev->dev);
}

} // extern "C"
