// What the interface-address code shares with the per-device settings.
#pragma once

#include <drelm/inetdevice.h>

extern "C" {
void devinet_sysctl_register(in_device* idev);
void devinet_sysctl_unregister(in_device* idev);
}

// Settings written through netlink or ioctl count as explicitly set, so
// that later changes of "default" leave them alone.
static inline void ipv4_devconf_setall(in_device* in_dev)
{
    for (auto& w : in_dev->cnf.state)
        w = (1ul << IPV4_DEVCONF_MAX) - 1;
}
