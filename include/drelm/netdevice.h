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
    // The hardware type (ARPHRD_*).
    unsigned short type;
    device dev;
};

struct net;
// Services of the device layer that the socket layer calls; until that
// layer exists they are absent and their callers refuse.
int dev_ioctl(net* net, unsigned int cmd, void* arg) __attribute__((weak));
net_device* __dev_get_by_index(net* net, int ifindex) __attribute__((weak));
net_device* __dev_get_by_name(net* net, const char* name) __attribute__((weak));
net_device* dev_get_by_name_rcu(net* net, const char* name) __attribute__((weak));
net_device* dev_get_by_index_rcu(net* net, int ifindex) __attribute__((weak));
void netdev_run_todo(void) __attribute__((weak));
void netdev_rx_csum_fault(net_device* dev) __attribute__((weak));
void net_enable_timestamp(void);
void net_disable_timestamp(void);

static inline net_device* to_net_dev(const device* d) { return container_of(const_cast<device*>(d), net_device, dev); }
}
