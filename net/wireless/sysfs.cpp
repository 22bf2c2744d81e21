// The "ieee80211" device class: one directory per wiphy with its index,
// name and addresses, and system suspend and resume of the drivers.
#include "core.h"

#include <drelm/sprintf.h>
#include <drelm/timekeeping.h>

namespace {

cfg80211_registered_device* rdev_of(device* dev) { return dev_to_rdev(dev); }

ssize_t index_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", rdev_of(dev)->wiphy_idx); }

ssize_t macaddress_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%pM\n", rdev_of(dev)->wiphy.perm_addr);
}

ssize_t address_mask_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%pM\n", rdev_of(dev)->wiphy.addr_mask);
}

ssize_t addresses_show(device* dev, device_attribute*, char* buf)
{
    wiphy* w = &rdev_of(dev)->wiphy;
    if (!w->addresses)
        return sprintf(buf, "%pM\n", w->perm_addr);
    char* start = buf;
    for (int i = 0; i < w->n_addresses; i++)
        buf += sprintf(buf, "%pM\n", w->addresses[i]);
    return buf - start;
}

ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", dev_name(&rdev_of(dev)->wiphy.dev));
}

device_attribute ieee80211_dev_attrs[] = {
    __ATTR(index, 0444, index_show, nullptr),
    __ATTR(macaddress, 0444, macaddress_show, nullptr),
    __ATTR(address_mask, 0444, address_mask_show, nullptr),
    __ATTR(addresses, 0444, addresses_show, nullptr),
    __ATTR(name, 0444, name_show, nullptr),
    __ATTR_NULL,
};

void wiphy_dev_release(device* dev) { cfg80211_dev_free(rdev_of(dev)); }

int wiphy_uevent(device*, kobj_uevent_env*) { return 0; }

int wiphy_suspend(device* dev, pm_message_t)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    rdev->suspend_at = get_seconds();
    int ret = 0;
    if (rdev->ops->suspend) {
        rtnl_lock();
        if (rdev->wiphy.registered)
            ret = rdev->ops->suspend(&rdev->wiphy, nullptr);
        rtnl_unlock();
    }
    return ret;
}

int wiphy_resume(device* dev)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    cfg80211_bss_age(rdev, get_seconds() - rdev->suspend_at);
    int ret = 0;
    if (rdev->ops->resume) {
        rtnl_lock();
        if (rdev->wiphy.registered)
            ret = rdev->ops->resume(&rdev->wiphy);
        rtnl_unlock();
    }
    return ret;
}

// There is one network namespace.
const void* wiphy_namespace(device*) { return nullptr; }

}  // namespace

extern "C" {

device_class ieee80211_class = {
    .name = "ieee80211",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_attrs = ieee80211_dev_attrs,
    .dev_bin_attrs = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = wiphy_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = wiphy_dev_release,
    .suspend = wiphy_suspend,
    .resume = wiphy_resume,
    .ns_type = nullptr,
    .namespace_ = wiphy_namespace,
    .pm = nullptr,
    .p = nullptr,
};

int wiphy_sysfs_init(void) { return class_register(&ieee80211_class); }

void wiphy_sysfs_exit(void) { class_unregister(&ieee80211_class); }
}
