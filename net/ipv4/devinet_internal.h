// What the interface-address code shares with the per-device settings.
#pragma once

#include <drelm/inetdevice.h>

// Netconf attributes; an index of -1 stands for "all", -2 for "default".
enum {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX,
    NETCONFA_FORWARDING,
    NETCONFA_RP_FILTER,
    NETCONFA_MC_FORWARDING,
    __NETCONFA_MAX
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)
#define NETCONFA_IFINDEX_ALL -1
#define NETCONFA_IFINDEX_DEFAULT -2

extern "C" {
struct net;
void devinet_sysctl_register(in_device* idev);
void devinet_sysctl_unregister(in_device* idev);
void devinet_netconf_init(void);
// Type is the one changed setting's attribute, or -1 for all three.
void inet_netconf_notify_devconf(net* n, int type, int ifindex, const ipv4_devconf* devconf);
// Forwarding on or off for "all": "default" and every device follow.
// Called with the RTNL held.
void inet_forward_change(int on);
// Takes the RTNL for a forwarding write without waiting for it; when it is
// busy the value written (*valp, was old) and the file position go back and
// the result asks for the write to be issued again.
int inet_forward_lock_or_restart(int* valp, int old, loff_t* ppos, loff_t pos);
}

// Settings written through netlink or ioctl count as explicitly set, so
// that later changes of "default" leave them alone.
static inline void ipv4_devconf_setall(in_device* in_dev)
{
    for (auto& w : in_dev->cnf.state)
        w = (1ul << IPV4_DEVCONF_MAX) - 1;
}
