// IPv4 addresses of network devices: the per-device record, inserting and
// deleting addresses with primaries, secondaries and promotion, the
// address ioctls and routing netlink messages, the global address hash,
// lifetimes, and the reaction to device events.
#include <drelm/inetdevice.h>
#include <drelm/capability.h>
#include <drelm/if.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>

#include "devinet_internal.h"
#include <drelm/export.h>

namespace {
constexpr ipv4_devconf make_devconf(bool dflt)
{
    ipv4_devconf c{};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    if (dflt)
        c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
    return c;
}
}  // namespace

extern "C" {
constinit ipv4_devconf ipv4_devconf_all = make_devconf(false);
constinit ipv4_devconf ipv4_devconf_dflt = make_devconf(true);
}

namespace {

constexpr int IN4_ADDR_HSIZE_SHIFT = 8, IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;
hlist_head inet_addr_lst[IN4_ADDR_HSIZE];
DEFINE_SPINLOCK(inet_addr_hash_lock);
BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

constexpr int IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4, IFA_CACHEINFO = 6, IFA_MAX = 7;
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

struct ifaddrmsg {
    u8 ifa_family;
    u8 ifa_prefixlen;
    u8 ifa_flags;
    u8 ifa_scope;
    u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);

struct ifa_cacheinfo {
    u32 ifa_prefered;
    u32 ifa_valid;
    u32 cstamp;
    u32 tstamp;
};

const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    {},
    {NLA_U32, 0},
    {NLA_U32, 0},
    {NLA_STRING, IFNAMSIZ - 1},
    {NLA_U32, 0},
    {},
    {NLA_BINARY, sizeof(ifa_cacheinfo)},
    {},
};

// Declared ahead: check_lifetime and check_lifetime_work refer to each other.
void check_lifetime(work_struct* work);
DECLARE_DELAYED_WORK(check_lifetime_work, check_lifetime);

u32 inet_addr_hash(net*, u32 addr)
{
    u32 val = addr * 0x9e370001u;
    return val >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(net* n, in_ifaddr* ifa)
{
    u32 hash = inet_addr_hash(n, ifa->ifa_local);
    spin_lock_guard g(&inet_addr_hash_lock);
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[hash]);
}

void inet_hash_remove(in_ifaddr* ifa)
{
    spin_lock_guard g(&inet_addr_hash_lock);
    hlist_del_init_rcu(&ifa->hash);
}

in_ifaddr* inet_alloc_ifa(void) { return static_cast<in_ifaddr*>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL)); }

void inet_rcu_free_ifa(rcu_head* head)
{
    in_ifaddr* ifa = container_of(head, in_ifaddr, rcu_head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void inet_free_ifa(in_ifaddr* ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

void in_dev_rcu_put(rcu_head* head) { in_dev_put(container_of(head, in_device, rcu_head)); }

void set_ifa_lifetime(in_ifaddr* ifa, u32 valid_lft, u32 prefered_lft)
{
    unsigned long timeout;
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    timeout = valid_lft;
    if (valid_lft == INFINITY_LIFE_TIME) {
        ifa->ifa_flags |= IFA_F_PERMANENT;
    } else {
        ifa->ifa_valid_lft = timeout < 2147483 ? timeout : 2147483;
    }
    timeout = prefered_lft;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = timeout < 2147483 ? timeout : 2147483;
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

u32 cstamp_delta(unsigned long cstamp) { return (cstamp - INITIAL_JIFFIES) * 100 / HZ; }

int put_cacheinfo(sk_buff* skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
    ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

size_t inet_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(4) + nla_total_size(4) + nla_total_size(4) +
           nla_total_size(IFNAMSIZ) + nla_total_size(sizeof(ifa_cacheinfo));
}

int inet_fill_ifaddr(sk_buff* skb, in_ifaddr* ifa, u32 portid, u32 seq, int event, unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = ifa->ifa_dev->dev->ifindex;

    u32 preferred, valid;
    if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            long tval = (jiffies - ifa->ifa_tstamp) / HZ;
            preferred = preferred > (u32)tval ? preferred - tval : 0;
            if (valid != INFINITY_LIFE_TIME)
                valid = valid > (u32)tval ? valid - tval : 0;
        }
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return skb->len;
}

void rtmsg_ifa(int event, in_ifaddr* ifa, nlmsghdr* nlh, u32 portid)
{
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    net* n = &init_net;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, n, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(n, RTNLGRP_IPV4_IFADDR, err);
}

void __inet_del_ifa(in_device* in_dev, in_ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid)
{
    in_ifaddr* promote = nullptr;
    in_ifaddr *ifa, *ifa1 = *ifap;
    in_ifaddr* last_prim = in_dev->ifa_list;
    in_ifaddr* prev_prom = nullptr;
    int do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

    ASSERT_RTNL();

    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        in_ifaddr** ifap1 = &ifa1->ifa_next;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                inet_hash_remove(ifa);
                *ifap1 = ifa->ifa_next;
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVENT_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                promote = ifa;
                break;
            }
        }
    }

    // The routes of the promoted address and those behind it go before
    // the primary leaves, so that the primary can still be found.
    for (ifa = promote; ifa; ifa = ifa->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
            fib_del_ifaddr(ifa, ifa1);
    }

    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);

    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVENT_DOWN, ifa1);

    if (promote) {
        in_ifaddr* next_sec = promote->ifa_next;
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            if (last_prim == ifa1) {
                // The primary stood first: the promoted address takes its
                // place at the head.
                promote->ifa_next = in_dev->ifa_list;
                in_dev->ifa_list = promote;
            } else {
                promote->ifa_next = last_prim->ifa_next;
                last_prim->ifa_next = promote;
            }
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVENT_UP, promote);
        for (ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
                continue;
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

void inet_del_ifa(in_device* in_dev, in_ifaddr** ifap, int destroy)
{
    __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

int __inet_insert_ifa(in_ifaddr* ifa, nlmsghdr* nlh, u32 portid)
{
    in_device* in_dev = ifa->ifa_dev;
    in_ifaddr *ifa1, **ifap, **last_primary;

    ASSERT_RTNL();

    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    last_primary = &in_dev->ifa_list;
    for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    *ifap = ifa;
    inet_hash_insert(dev_net(in_dev->dev), ifa);

    cancel_delayed_work(&check_lifetime_work);
    schedule_delayed_work(&check_lifetime_work, 0);

    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVENT_UP, ifa);
    return 0;
}

int inet_insert_ifa(in_ifaddr* ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

int inet_set_ifa(net_device* dev, in_ifaddr* ifa)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    ipv4_devconf_setall(in_dev);
    if (ifa->ifa_dev != in_dev) {
        WARN_ON(ifa->ifa_dev);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if (ipv4_is_loopback(ifa->ifa_local))
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

in_device* inetdev_init(net_device* dev)
{
    ASSERT_RTNL();
    auto* in_dev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev)
        return nullptr;
    memcpy(&in_dev->cnf, &ipv4_devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return nullptr;
    }
    if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
        dev_disable_lro(dev);
    dev_hold(dev);
    atomic_set(&in_dev->refcnt, 1);
    devinet_sysctl_register(in_dev);
    ip_mc_init_dev(in_dev);
    if (dev->flags & IFLAG_UP)
        ip_mc_up(in_dev);
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}

void inetdev_destroy(in_device* in_dev)
{
    net_device* dev = in_dev->dev;
    in_ifaddr* ifa;
    ASSERT_RTNL();
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    while ((ifa = in_dev->ifa_list) != nullptr) {
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        inet_free_ifa(ifa);
    }
    RCU_INIT_POINTER(dev->ip_ptr, nullptr);
    devinet_sysctl_unregister(in_dev);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_ifdown(dev);
    call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

int inet_abc_len(u32 addr)
{
    int rc = -1;
    if (ipv4_is_zeronet(addr)) {
        rc = 0;
    } else {
        u32 haddr = ntohl(addr);
        if (IN_CLASSA(haddr))
            rc = 8;
        else if (IN_CLASSB(haddr))
            rc = 16;
        else if (IN_CLASSC(haddr))
            rc = 24;
    }
    return rc;
}

int inet_gifconf(net_device* dev, char* buf, int len)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ifreq ifr;
    int done = 0;
    if (!in_dev)
        return 0;
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += sizeof(ifr);
            continue;
        }
        if (len < (int)sizeof(ifr))
            break;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, ifa->ifa_label);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf, &ifr, sizeof(ifr)))
            return -EFAULT;
        buf += sizeof(ifr);
        len -= sizeof(ifr);
        done += sizeof(ifr);
    }
    return done;
}

in_ifaddr* rtm_to_ifaddr(net* n, nlmsghdr* nlh, u32* pvalid_lft, u32* pprefered_lft)
{
    nlattr* tb[IFA_MAX + 1];
    int err = -EINVAL;
    if (nlmsg_len(nlh) < (int)sizeof(ifaddrmsg))
        return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
    err = nla_parse(tb, IFA_MAX, reinterpret_cast<nlattr*>((char*)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifaddrmsg))),
                    nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(ifaddrmsg)), ifa_ipv4_policy);
    if (err < 0)
        return static_cast<in_ifaddr*>(ERR_PTR(err));
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
        return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
    net_device* dev = __dev_get_by_index(n, ifm->ifa_index);
    if (!dev)
        return static_cast<in_ifaddr*>(ERR_PTR(-ENODEV));
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return static_cast<in_ifaddr*>(ERR_PTR(-ENOBUFS));
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!ifa)
        return static_cast<in_ifaddr*>(ERR_PTR(-ENOBUFS));
    ipv4_devconf_setall(in_dev);
    in_dev_hold(in_dev);
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    INIT_HLIST_NODE(&ifa->hash);
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_CACHEINFO]) {
        auto* ci = static_cast<ifa_cacheinfo*>(nla_data(tb[IFA_CACHEINFO]));
        if (!ci->ifa_valid || ci->ifa_prefered > ci->ifa_valid) {
            inet_free_ifa(ifa);
            return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
        }
        *pvalid_lft = ci->ifa_valid;
        *pprefered_lft = ci->ifa_prefered;
    }
    return ifa;
}

in_ifaddr* find_matching_ifa(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local)
        return nullptr;
    for (in_ifaddr* ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

int inet_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    ASSERT_RTNL();
    in_ifaddr* ifa = rtm_to_ifaddr(n, nlh, &valid_lft, &prefered_lft);
    if (IS_ERR(ifa))
        return PTR_ERR(ifa);
    in_ifaddr* ifa_existing = find_matching_ifa(ifa);
    if (!ifa_existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
    }
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    ifa = ifa_existing;
    set_ifa_lifetime(ifa, valid_lft, prefered_lft);
    cancel_delayed_work(&check_lifetime_work);
    schedule_delayed_work(&check_lifetime_work, 0);
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb).portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_EVENT_UP, ifa);
    return 0;
}

int inet_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    nlattr* tb[IFA_MAX + 1];
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(ifaddrmsg))
        return -EINVAL;
    int err = nla_parse(tb, IFA_MAX, reinterpret_cast<nlattr*>((char*)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifaddrmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(ifaddrmsg)), ifa_ipv4_policy);
    if (err < 0)
        return err;
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    in_device* in_dev = inetdev_by_index(n, ifm->ifa_index);
    if (!in_dev)
        return -ENODEV;
    in_ifaddr *ifa, **ifap;
    for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] &&
            (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    int s_h = cb->args[0], s_idx = cb->args[1], s_ip_idx = cb->args[2];
    int h, idx = 0, ip_idx = 0;
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &n->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            if (h > s_h || idx > s_idx)
                s_ip_idx = 0;
            {
                in_device* in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                ip_idx = 0;
                for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
                    if (ip_idx < s_ip_idx)
                        continue;
                    if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDR,
                                         NLM_F_MULTI) <= 0) {
                        rcu_read_unlock();
                        goto done;
                    }
                }
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return skb->len;
}

void check_lifetime(work_struct*)
{
    unsigned long now, next, next_sec, next_sched;
    in_ifaddr* ifa;
    now = jiffies;
    next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

    for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
                    next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
                    change_needed = true;
            } else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
                next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
            }
        }
        rcu_read_unlock();
        if (!change_needed)
            continue;
        rtnl_lock();
        hlist_node* n;
        hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                in_ifaddr** ifap;
                for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        inet_del_ifa(ifa->ifa_dev, ifap, 1);
                        break;
                    }
                }
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }
    next_sec = round_jiffies_up(next);
    next_sched = next;
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
    schedule_delayed_work(&check_lifetime_work, next_sched - now);
}

void inetdev_changename(net_device* dev, in_device* in_dev)
{
    int named = 0;
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            char* dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, IFNAMSIZ, ":%d", named);
                dot = old;
            }
            if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
                strcat(ifa->ifa_label, dot);
            else
                strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

bool inetdev_valid_mtu(unsigned int mtu) { return mtu >= 68; }

void inetdev_send_gratuitous_arp(net_device* dev, in_device* in_dev)
{
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

int inetdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_EVENT_REGISTER) {
            in_dev = inetdev_init(dev);
            if (!in_dev)
                return notifier_from_errno(-ENOMEM);
            // Marked as set, so that "default" does not undo it.
            if (dev->flags & IFLAG_LOOPBACK) {
                ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOXFRM, 1);
                ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOPOLICY, 1);
            }
        } else if (event == NETDEV_EVENT_CHANGEMTU) {
            if (inetdev_valid_mtu(dev->mtu))
                in_dev = inetdev_init(dev);
        }
        return NOTIFY_DONE;
    }

    switch (event) {
    case NETDEV_EVENT_REGISTER:
        RCU_INIT_POINTER(dev->ip_ptr, nullptr);
        break;
    case NETDEV_EVENT_UP:
        if (!inetdev_valid_mtu(dev->mtu))
            break;
        if (dev->flags & IFLAG_LOOPBACK) {
            in_ifaddr* ifa = inet_alloc_ifa();
            if (ifa) {
                INIT_HLIST_NODE(&ifa->hash);
                ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                inet_insert_ifa(ifa);
            }
        }
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_EVENT_CHANGEADDR:
        if (!IN_DEV_ARP_NOTIFY(in_dev))
            break;
        [[fallthrough]];
    case NETDEV_EVENT_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_EVENT_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_EVENT_CHANGEMTU:
        if (inetdev_valid_mtu(dev->mtu))
            break;
        [[fallthrough]];
    case NETDEV_EVENT_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_EVENT_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        devinet_sysctl_register(in_dev);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

}  // namespace

extern "C" {

int register_inetaddr_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }

int unregister_inetaddr_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

void in_dev_finish_destroy(in_device* idev)
{
    net_device* dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    dev_put(dev);
    if (!idev->dead)
        printk(KERN_ERR "Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}

net_device* __ip_dev_find(net* n, u32 addr, bool devref)
{
    u32 hash = inet_addr_hash(n, addr);
    net_device* result = nullptr;
    in_ifaddr* ifa;
    rcu_read_guard rcu;
    hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash) {
        if (ifa->ifa_local == addr) {
            result = ifa->ifa_dev->dev;
            break;
        }
    }
    if (!result) {
        flowi4 fl4 = {};
        fl4.daddr = addr;
        fib_result res = {};
        fib_table* local = fib_get_table(n, RT_TABLE_LOCAL);
        if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
            result = FIB_RES_DEV(res);
    }
    if (result && devref)
        dev_hold(result);
    return result;
}

in_device* inetdev_by_index(net* n, int ifindex)
{
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    in_device* in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    return in_dev;
}

in_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask)
{
    ASSERT_RTNL();
    for_primary_ifa(in_dev) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    endfor_ifa(in_dev);
    return nullptr;
}

int inet_addr_onlink(in_device* in_dev, u32 a, u32 b)
{
    rcu_read_guard rcu;
    for_primary_ifa(in_dev) {
        if (inet_ifa_match(a, ifa)) {
            if (!b || inet_ifa_match(b, ifa))
                return 1;
        }
    }
    endfor_ifa(in_dev);
    return 0;
}

u32 inet_select_addr(const net_device* dev, u32 dst, int scope)
{
    u32 addr = 0;
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for_primary_ifa(in_dev) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr)
                addr = ifa->ifa_local;
        }
        endfor_ifa(in_dev);
    }
    if (!addr) {
        // Any global or site address of another device will do.
        net_device* d;
        for_each_netdev_rcu(&init_net, d) {
            in_dev = __in_dev_get_rcu(d);
            if (!in_dev)
                continue;
            for_primary_ifa(in_dev) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out_unlock;
                }
            }
            endfor_ifa(in_dev);
        }
    }
out_unlock:
    rcu_read_unlock();
    return addr;
}

static u32 confirm_addr_indev(in_device* in_dev, u32 dst, u32 local, int scope)
{
    int same = 0;
    u32 addr = 0;
    for_ifa(in_dev) {
        if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
            addr = ifa->ifa_local;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst)
                    break;
                if (inet_ifa_match(addr, ifa))
                    break;
                if (ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = 0;
            }
        }
    }
    endfor_ifa(in_dev);
    return same ? addr : 0;
}

u32 inet_confirm_addr(in_device* in_dev, u32 dst, u32 local, int scope)
{
    if (scope != RT_SCOPE_LINK)
        return confirm_addr_indev(in_dev, dst, local, scope);
    u32 addr = 0;
    rcu_read_guard rcu;
    net_device* dev;
    for_each_netdev_rcu(&init_net, dev) {
        in_device* idev = __in_dev_get_rcu(dev);
        if (idev) {
            addr = confirm_addr_indev(idev, dst, local, scope);
            if (addr)
                break;
        }
    }
    return addr;
}

int devinet_ioctl(net* n, unsigned int cmd, void* arg)
{
    ifreq ifr;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    in_device* in_dev;
    in_ifaddr** ifap = nullptr;
    in_ifaddr* ifa = nullptr;
    net_device* dev;
    char* colon;
    int ret = -EFAULT;
    int tryaddrmatch = 0;

    if (copy_from_user(&ifr, arg, sizeof(ifreq)))
        goto out;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;

    colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;
    dev_load(n, ifr.ifr_name);

    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK: {
        sockaddr_in sin_orig = *sin;
        tryaddrmatch = sin_orig.sin_family == AF_INET;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        if (tryaddrmatch)
            sin->sin_addr = sin_orig.sin_addr;
        break;
    }
    case SIOCSIFFLAGS:
        ret = -EPERM;
        if (!capable(CAP_NET_ADMIN))
            goto out;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        ret = -EPERM;
        if (!capable(CAP_NET_ADMIN))
            goto out;
        ret = -EINVAL;
        if (sin->sin_family != AF_INET)
            goto out;
        break;
    default:
        ret = -EINVAL;
        goto out;
    }

    rtnl_lock();
    ret = -ENODEV;
    dev = __dev_get_by_name(n, ifr.ifr_name);
    if (!dev)
        goto done;
    if (colon)
        *colon = ':';

    in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin->sin_addr.s_addr == ifa->ifa_local)
                    break;
            }
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr.ifr_name, ifa->ifa_label))
                    break;
        }
    }

    ret = -EADDRNOTAVAIL;
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
        goto done;

    switch (cmd) {
    case SIOCGIFADDR:
        sin->sin_addr.s_addr = ifa->ifa_local;
        goto rarok;
    case SIOCGIFBRDADDR:
        sin->sin_addr.s_addr = ifa->ifa_broadcast;
        goto rarok;
    case SIOCGIFDSTADDR:
        sin->sin_addr.s_addr = ifa->ifa_address;
        goto rarok;
    case SIOCGIFNETMASK:
        sin->sin_addr.s_addr = ifa->ifa_mask;
        goto rarok;
    case SIOCSIFFLAGS:
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa)
                break;
            ret = 0;
            if (!(ifr.ifr_flags & IFLAG_UP))
                inet_del_ifa(in_dev, ifap, 1);
            break;
        }
        ret = dev_change_flags(dev, ifr.ifr_flags);
        break;
    case SIOCSIFADDR:
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0)
            break;
        if (!ifa) {
            ret = -ENOBUFS;
            ifa = inet_alloc_ifa();
            if (!ifa)
                break;
            INIT_HLIST_NODE(&ifa->hash);
            if (colon)
                memcpy(ifa->ifa_label, ifr.ifr_name, IFNAMSIZ);
            else
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->sin_addr.s_addr)
                break;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
        if (!(dev->flags & IFLAG_POINTOPOINT)) {
            ifa->ifa_prefixlen = inet_abc_len(ifa->ifa_address);
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFLAG_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        ret = inet_set_ifa(dev, ifa);
        break;
    case SIOCSIFBRDADDR:
        ret = 0;
        if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = sin->sin_addr.s_addr;
            inet_insert_ifa(ifa);
        }
        break;
    case SIOCSIFDSTADDR:
        ret = 0;
        if (ifa->ifa_address == sin->sin_addr.s_addr)
            break;
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0)
            break;
        ret = 0;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_address = sin->sin_addr.s_addr;
        inet_insert_ifa(ifa);
        break;
    case SIOCSIFNETMASK:
        ret = -EINVAL;
        if (bad_mask(sin->sin_addr.s_addr, 0))
            break;
        ret = 0;
        if (ifa->ifa_mask != sin->sin_addr.s_addr) {
            u32 old_mask = ifa->ifa_mask;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_mask = sin->sin_addr.s_addr;
            ifa->ifa_prefixlen = inet_mask_len(ifa->ifa_mask);
            // A broadcast address the user set stays; the derived one follows.
            if ((dev->flags & IFLAG_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
            inet_insert_ifa(ifa);
        }
        break;
    }
done:
    rtnl_unlock();
out:
    return ret;
rarok:
    rtnl_unlock();
    ret = copy_to_user(arg, &ifr, sizeof(ifreq)) ? -EFAULT : 0;
    goto out;
}

void devinet_init(void)
{
    for (auto& h : inet_addr_lst)
        INIT_HLIST_HEAD(&h);
    devinet_sysctl_init();
    register_gifconf(PF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
    schedule_delayed_work(&check_lifetime_work, 0);
    rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
    devinet_netconf_init();
}

}  // extern "C"

EXPORT_SYMBOL(in_dev_finish_destroy);
EXPORT_SYMBOL(register_inetaddr_notifier);
EXPORT_SYMBOL(unregister_inetaddr_notifier);
