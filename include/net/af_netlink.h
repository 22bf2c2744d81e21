// Netlink as kernel code uses it: kernel sockets of a protocol, the
// listener test and broadcasts to a protocol's groups.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>

#define MAX_LINKS 32
#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2
#define NETLINK_SOCK_DIAG 4
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16

#define NL_CFG_F_NONROOT_RECV 0x1
#define NL_CFG_F_NONROOT_SEND 0x2

extern "C" {
struct net;
struct sock;
struct sk_buff;
struct mutex;
struct module;

// The configuration of a kernel socket.
struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(sk_buff* skb);
    mutex* cb_mutex;
    void (*bind)(int group);
};

// What a netlink packet buffer's control block carries.
struct scm_creds {
    u32 pid;
    uid_t uid;
    gid_t gid;
};

struct netlink_skb_parms {
    scm_creds creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    sock* sk;
};

sock* __netlink_kernel_create(net* net, int unit, module* module, netlink_kernel_cfg* cfg);
void netlink_kernel_release(sock* sk);
int netlink_has_listeners(sock* sk, unsigned int group);
int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data);
}

#define NETLINK_CB(skb) (*reinterpret_cast<netlink_skb_parms*>(&((skb)->cb)))
