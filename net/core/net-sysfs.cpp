// The "net" device class: every interface's device-model record is a
// member named after the interface, under its hardware parent.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>

#include "dev_internal.h"

namespace {

// The interface's memory goes once the registry and every holder of the
// embedded device have let go.
void netdev_release(device* d)
{
    net_device* dev = to_net_dev(d);
    BUG_ON(dev->reg_state != DEVREG_RELEASED);
    kfree(dev->ifalias);
    kfree((char*)dev - dev->padded);
}

device_class net_class = {
    .name = "net",
    .dev_release = netdev_release,
};

}  // namespace

extern "C" {

int netdev_register_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    device_initialize(dev);
    dev->dev_class = &net_class;
    dev->platform_data = ndev;
    dev_set_name(dev, "%s", ndev->name);
    return device_add(dev);
}

void netdev_unregister_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    // The registry's release drops the last reference of its own.
    get_device(dev);
    device_del(dev);
}

int netdev_kobject_init(void) { return class_register(&net_class); }

}  // extern "C"
