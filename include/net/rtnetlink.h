// Routing netlink: the RTNL mutex, the handler table by family and message
// type, notifications and the link-kind and per-family registries.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <net/af_netlink.h>
#include <net/netlink.h>
#include <drelm/printk.h>
#include <asm/traps.h>
#include <drelm/holder.h>

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
#define RTM_NEWNETCONF 80
#define RTM_GETNETCONF 82
#define RTM_MAX 87
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES >> 2)
#define RTNL_FAMILY_MAX 129

#define RTNLGRP_LINK 1
#define RTNLGRP_NEIGH 3
#define RTNLGRP_IPV4_IFADDR 5
#define RTNLGRP_IPV4_MROUTE 6
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_RULE 8
#define RTNLGRP_IPV4_NETCONF 24
#define RTNLGRP_MAX 26

// The link family header.
struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

#define IFLA_IFNAME 3
#define IFLA_EXT_MASK 29
#define IFLA_MAX 33

extern "C" {
struct net;
struct net_device;
struct sk_buff;
struct nlattr;

typedef int (*rtnl_doit_func)(sk_buff* skb, nlmsghdr* nlh, void* arg);
typedef int (*rtnl_dumpit_func)(sk_buff* skb, netlink_callback* cb);
typedef u16 (*rtnl_calcit_func)(sk_buff* skb, nlmsghdr* nlh);

struct rtnl_af_ops {
    list_head list;
    int family;
    int (*fill_link_af)(sk_buff* skb, const net_device* dev);
    size_t (*get_link_af_size)(const net_device* dev);
    int (*validate_link_af)(const net_device* dev, const nlattr* attr);
    int (*set_link_af)(net_device* dev, const nlattr* attr);
};

// A kind of virtual link that routing netlink can create and delete.
struct rtnl_link_ops {
    list_head list;
    const char* kind;
    size_t priv_size;
    void (*setup)(net_device* dev);
    int maxtype;
    const nla_policy* policy;
    int (*validate)(nlattr** tb, nlattr** data);
    int (*newlink)(net* src_net, net_device* dev, nlattr** tb, nlattr** data);
    int (*changelink)(net_device* dev, nlattr** tb, nlattr** data);
    void (*dellink)(net_device* dev, list_head* head);
    size_t (*get_size)(const net_device* dev);
    int (*fill_info)(sk_buff* skb, const net_device* dev);
    size_t (*get_xstats_size)(const net_device* dev);
    int (*fill_xstats)(sk_buff* skb, const net_device* dev);
    unsigned int (*get_num_tx_queues)(void);
    unsigned int (*get_num_rx_queues)(void);
};

// The largest kind-specific attribute type a kind may declare.
#define RTNL_KIND_MAXTYPE 63

// A device's place in its creation through routing netlink.
enum { RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1 };

int __rtnl_link_register(rtnl_link_ops* ops);
int rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
net_device* rtnl_create_link(net* net, const char* ifname, const rtnl_link_ops* ops, nlattr** tb);
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm);

void rtnl_lock(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);
int rtnl_unicast(sk_buff* skb, net* net, u32 pid);
void rtnl_notify(sk_buff* skb, net* net, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags);
void rtnl_set_sk_err(net* net, u32 group, int error);
int rtnetlink_send(sk_buff* skb, net* net, u32 pid, unsigned int group, int echo);
int rtnetlink_put_metrics(sk_buff* skb, u32* metrics);
void __rtnl_af_register(rtnl_af_ops* ops);
int rtnl_af_register(rtnl_af_ops* ops);
void __rtnl_af_unregister(rtnl_af_ops* ops);
void rtnl_af_unregister(rtnl_af_ops* ops);
void rtmsg_ifinfo(int type, net_device* dev, unsigned int change);
void rtnetlink_init(void);
void rtnl_link_register_handlers(void);
list_head* rtnl_af_ops_head(void);
extern const nla_policy ifla_policy[IFLA_MAX + 1];
int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask);
size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask);
// The namespace a link request names (by process or descriptor), else src_net.
net* rtnl_link_get_net(net* src_net, nlattr** tb);
}

// Holds the configuration lock (rtnl_lock) for the life of a scope.
using rtnl_guard = scope_guard<rtnl_lock, rtnl_unlock>;
static_assert(is_scope_holder_v<rtnl_guard>);

// The configuration-lock assertion: a message with the caller's place and
// a stack dump; the caller carries on.
#define ASSERT_RTNL()                                                         \
    do {                                                                      \
        if (!rtnl_is_locked()) {                                              \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
            dump_stack();                                                     \
        }                                                                     \
    } while (0)
