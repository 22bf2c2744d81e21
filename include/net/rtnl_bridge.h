// Forwarding-database and bridge messages of routing netlink family 7:
// the core validates and dispatches them to the devices that keep the
// entries and settings.
#pragma once

#include <drelm/types.h>

struct net_device;
struct sk_buff;
struct netlink_callback;

// The neighbour family header.
struct ndmsg {
    u8 ndm_family;
    u8 ndm_pad1;
    u16 ndm_pad2;
    s32 ndm_ifindex;
    u16 ndm_state;
    u8 ndm_flags;
    u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

#define NDA_LLADDR 2
#define NTF_SELF 0x02
#define NTF_MASTER 0x04

extern "C" {
int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, int idx);
int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode);
void rtnl_fdb_notify(net_device* dev, const u8* addr, int type);
int rtnl_bridge_notify(net_device* dev, u16 flags);
void rtnl_bridge_init(void);
}
