// The IPv4 side of a network device: its addresses, its settings and its
// multicast state.
#pragma once

#include <drelm/types.h>
#include <drelm/netdevice.h>
#include <drelm/rcupdate.h>
#include <drelm/timer.h>
#include <drelm/spinlock.h>
#include <drelm/in.h>
#include <net/net_namespace.h>
#include <asm/atomic.h>

// Indexes (from 1) of ipv4_devconf.data.
enum {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    __IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)

// Address flags.
#define IFA_F_SECONDARY 0x01
#define IFA_F_TEMPORARY IFA_F_SECONDARY
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80

#define INFINITY_LIFE_TIME 0xFFFFFFFFu

// Route scopes: a larger value is narrower.
enum rt_scope_t : u8 {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255
};

extern "C" {
struct neigh_parms;
struct ip_mc_list;
struct ctl_table_header;

struct ipv4_devconf {
    void* sysctl;
    int data[IPV4_DEVCONF_MAX];
    unsigned long state[(IPV4_DEVCONF_MAX + 31) / 32];
};

struct in_device {
    net_device* dev;
    atomic_t refcnt;
    int dead;
    struct in_ifaddr* ifa_list;
    ip_mc_list* mc_list;
    ip_mc_list** mc_hash;
    int mc_count;
    spinlock_t mc_tomb_lock;
    ip_mc_list* mc_tomb;
    unsigned long mr_v1_seen;
    unsigned long mr_v2_seen;
    unsigned long mr_maxdelay;
    unsigned char mr_qrv;
    unsigned char mr_gq_running;
    unsigned char mr_ifc_count;
    timer_list mr_gq_timer;
    timer_list mr_ifc_timer;
    neigh_parms* arp_parms;
    ipv4_devconf cnf;
    rcu_head rcu_head;
};

struct in_ifaddr {
    hlist_node hash;
    in_ifaddr* ifa_next;
    in_device* ifa_dev;
    rcu_head rcu_head;
    u32 ifa_local;
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_broadcast;
    unsigned char ifa_scope;
    unsigned char ifa_flags;
    unsigned char ifa_prefixlen;
    char ifa_label[IFNAMSIZ];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
net_device* __ip_dev_find(net* net, u32 addr, bool devref);
int inet_addr_onlink(in_device* in_dev, u32 a, u32 b);
int devinet_ioctl(net* net, unsigned int cmd, void* arg);
void devinet_init(void);
in_device* inetdev_by_index(net* net, int ifindex);
u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
u32 inet_confirm_addr(in_device* in_dev, u32 dst, u32 local, int scope);
in_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask);
void in_dev_finish_destroy(in_device* idev);
void devinet_sysctl_init(void);
}

static inline void ipv4_devconf_set(in_device* in_dev, int index, int val)
{
    in_dev->cnf.state[(index - 1) / 32] |= 1ul << ((index - 1) % 32);
    in_dev->cnf.data[index - 1] = val;
}
static inline int ipv4_devconf_get(const in_device* in_dev, int index) { return in_dev->cnf.data[index - 1]; }
#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF(ipv4_devconf_all, attr)
#define IN_DEV_CONF_GET(in_dev, attr) ipv4_devconf_get((in_dev), IPV4_DEVCONF_##attr)
#define IN_DEV_ANDCONF(in_dev, attr) (IPV4_DEVCONF_ALL(dev_net(in_dev->dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) (IPV4_DEVCONF_ALL(dev_net(in_dev->dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(dev_net(in_dev->dev), attr) > IN_DEV_CONF_GET((in_dev), attr) \
         ? IPV4_DEVCONF_ALL(dev_net(in_dev->dev), attr) : IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF((in_dev), BOOTP_RELAY)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_IDTAG(in_dev) IN_DEV_CONF_GET(in_dev, TAG)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET(in_dev, MEDIUM_ID)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET)
#define IN_DEV_RX_REDIRECTS(in_dev) \
    ((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) || \
     (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)

#define for_primary_ifa(in_dev)                                              \
    {                                                                         \
        in_ifaddr* ifa;                                                       \
        for (ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
#define for_ifa(in_dev)                                                       \
    {                                                                         \
        in_ifaddr* ifa;                                                       \
        for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define endfor_ifa(in_dev) }

static inline in_device* __in_dev_get_rcu(const net_device* dev)
{
    return static_cast<in_device*>(rcu_dereference(dev->ip_ptr));
}
static inline in_device* __in_dev_get_rtnl(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }
static inline in_device* in_dev_get(const net_device* dev)
{
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev)
        atomic_inc(&in_dev->refcnt);
    rcu_read_unlock();
    return in_dev;
}
static inline void in_dev_put(in_device* idev)
{
    if (atomic_dec_and_test(&idev->refcnt))
        in_dev_finish_destroy(idev);
}
#define __in_dev_put(idev) atomic_dec(&(idev)->refcnt)
#define in_dev_hold(idev) atomic_inc(&(idev)->refcnt)

static inline bool inet_ifa_match(u32 addr, const in_ifaddr* ifa)
{
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool inet_addr_match_mask(u32 a1, u32 a2, u32 mask) { return !((a1 ^ a2) & mask); }
static inline u32 inet_make_mask(int logmask)
{
    if (logmask)
        return htonl(~((1u << (32 - logmask)) - 1));
    return 0;
}
static inline int inet_mask_len(u32 mask)
{
    u32 hmask = ntohl(mask);
    if (!hmask)
        return 0;
    return 32 - __builtin_ctz(hmask);
}
static inline bool bad_mask(u32 mask, u32 addr)
{
    if (addr & (mask = ~mask))
        return true;
    mask = ntohl(mask);
    if (mask & (mask + 1))
        return true;
    return false;
}
