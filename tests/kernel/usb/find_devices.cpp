#include "find_devices.h"

#include <drelm/timer.h>
#include <drelm/usb/hcd.h>

namespace {

struct search {
    u16 vendor, product;
    usb_device** found;
    int want, n;
};

// A hub's port table is set up and torn down under the hub's device lock
// (its driver binds and unbinds with it held), so it is read only with
// that lock held; children are locked below their parent, as enumeration
// does.
void walk(usb_device* hub, search& s, int depth)
{
    usb_lock_device(hub);
    int port;
    usb_device* child;
    usb_hub_for_each_child(hub, port, child)
    {
        if (child->descriptor.idVendor == s.vendor && child->descriptor.idProduct == s.product &&
            child->actconfig && s.n < s.want)
            s.found[s.n++] = usb_get_dev(child);
        if (child->maxchild && depth < 6)
            walk(child, s, depth + 1);
    }
    usb_unlock_device(hub);
}

} // namespace

int kt_find_usb_devices(u16 vendor, u16 product, usb_device** found, int want, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        search s{vendor, product, found, want, 0};
        mutex_lock(&usb_bus_list_lock);
        for (usb_bus* bus : list_entries(&usb_bus_list, &usb_bus::bus_list))
            if (bus->root_hub)
                walk(bus->root_hub, s, 0);
        mutex_unlock(&usb_bus_list_lock);
        if (s.n == want)
            return s.n;
        while (s.n)
            usb_put_dev(found[--s.n]);
        msleep(50);
    }
    return 0;
}
