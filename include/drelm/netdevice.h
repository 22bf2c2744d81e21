// Network interfaces.  Each embeds the device-model record of its
// interface; the registry of interfaces fills in the rest of the record.
#pragma once

#include <drelm/device.h>
#include <drelm/kernel.h>
#include <drelm/types.h>

extern "C" {
#define IFNAMSIZ 16

struct net_device {
    char name[IFNAMSIZ];
    // The interface index, unique in the namespace, > 0 once registered.
    int ifindex;
    device dev;
};

static inline net_device* to_net_dev(const device* d) { return container_of(const_cast<device*>(d), net_device, dev); }
}
