// Routing netlink family 7: forwarding-database entries and bridge port
// settings.  The entries live in the devices (a port's master bridge, or
// a device with its own switch); this code checks the request, picks the
// device by the request's MASTER and SELF bits and announces the result.
#include <net/rtnl_bridge.h>

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/export.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/socket.h>
#include <net/af_netlink.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

namespace {

constexpr int NDA_MAX = 5;
constexpr int IFLA_AF_SPEC = 26, IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1;
constexpr u16 BRIDGE_FLAGS_MASTER = 1, BRIDGE_FLAGS_SELF = 2;

// The attributes after a message's family header of `hdrlen` bytes.
nlattr* attrs_after(const nlmsghdr* nlh, int hdrlen)
{
    return reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
int attrs_len(const nlmsghdr* nlh, int hdrlen) { return nlh->nlmsg_len - nlmsg_msg_size(NLMSG_ALIGN(hdrlen)); }

nlattr* nlmsg_find_attr(const nlmsghdr* nlh, int hdrlen, int type)
{
    if (attrs_len(nlh, hdrlen) < 0)
        return nullptr;
    return nla_find(attrs_after(nlh, hdrlen), attrs_len(nlh, hdrlen), type);
}

enum {
    IFLA_ADDRESS_ = 1,
    IFLA_IFNAME_ = 3,
    IFLA_MTU_ = 4,
    IFLA_LINK_ = 5,
    IFLA_MASTER_ = 10,
    IFLA_OPERSTATE_ = 16,
    IFLA_EXT_MASK_ = 29,
};

bool is_bridge_port(const net_device* dev) { return dev->priv_flags & PRIV_BRIDGE_PORT; }

int nlmsg_populate_fdb_fill(sk_buff* skb, net_device* dev, const u8* addr, u32 pid, u32 seq, int type,
                            unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

size_t rtnl_fdb_nlmsg_size(void) { return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(ETH_ALEN); }

// Checks shared by add and delete; the device on success.
net_device* fdb_request(net* n, nlmsghdr* nlh, nlattr** tb, const char* what, int* err)
{
    *err = nla_parse(tb, NDA_MAX, attrs_after(nlh, sizeof(ndmsg)), attrs_len(nlh, sizeof(ndmsg)), nullptr);
    if (*err < 0)
        return nullptr;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex == 0) {
        printk(KERN_INFO "PF_BRIDGE: %s with invalid ifindex\n", what);
        *err = -EINVAL;
        return nullptr;
    }
    net_device* dev = __dev_get_by_index(n, ndm->ndm_ifindex);
    if (!dev) {
        printk(KERN_INFO "PF_BRIDGE: %s with unknown ifindex\n", what);
        *err = -ENODEV;
        return nullptr;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        printk(KERN_INFO "PF_BRIDGE: %s with invalid address\n", what);
        *err = -EINVAL;
        return nullptr;
    }
    const u8* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    if (is_multicast_ether_addr(addr) || is_zero_ether_addr(addr)) {
        printk(KERN_INFO "PF_BRIDGE: %s with invalid ether address\n", what);
        *err = -EINVAL;
        return nullptr;
    }
    return dev;
}

int rtnl_fdb_add(sk_buff* skb, nlmsghdr* nlh, void*)
{
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg))
        return -EINVAL;
    nlattr* tb[NDA_MAX + 1];
    int err;
    net_device* dev = fdb_request(sock_net(skb->sk), nlh, tb, "RTM_NEWNEIGH", &err);
    if (!dev)
        return err;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    const u8* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    err = -EOPNOTSUPP;

    if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && is_bridge_port(dev)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        const net_device_ops* ops = br_dev ? br_dev->netdev_ops : nullptr;
        err = ops && ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags) : -EOPNOTSUPP;
        if (err)
            return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if ((ndm->ndm_flags & NTF_SELF) && dev->netdev_ops->ndo_fdb_add) {
        err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags);
        if (!err) {
            rtnl_fdb_notify(dev, addr, RTM_NEWNEIGH);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

int rtnl_fdb_del(sk_buff* skb, nlmsghdr* nlh, void*)
{
    if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg))
        return -EINVAL;
    nlattr* tb[NDA_MAX + 1];
    int err;
    net_device* dev = fdb_request(sock_net(skb->sk), nlh, tb, "RTM_DELNEIGH", &err);
    if (!dev)
        return err;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    const u8* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    err = -EOPNOTSUPP;

    if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && is_bridge_port(dev)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        const net_device_ops* ops = br_dev ? br_dev->netdev_ops : nullptr;
        err = ops && ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, tb, dev, addr) : -EOPNOTSUPP;
        if (err)
            return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if ((ndm->ndm_flags & NTF_SELF) && dev->netdev_ops->ndo_fdb_del) {
        err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr);
        if (!err) {
            rtnl_fdb_notify(dev, addr, RTM_DELNEIGH);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

int nlmsg_populate_fdb(sk_buff* skb, netlink_callback* cb, net_device* dev, int* idx, netdev_hw_addr_list* list)
{
    const u32 portid = NETLINK_CB(cb->skb).portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &list->list, list)
    {
        if (*idx >= cb->args[0]) {
            int err = nlmsg_populate_fdb_fill(skb, dev, ha->addr, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
            if (err < 0)
                return err;
        }
        *idx += 1;
    }
    return 0;
}

int rtnl_fdb_dump(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    int idx = 0;
    rcu_read_lock();
    net_device* dev;
    for_each_netdev_rcu(n, dev)
    {
        if (is_bridge_port(dev)) {
            net_device* br_dev = netdev_master_upper_dev_get_rcu(dev);
            if (br_dev && br_dev->netdev_ops->ndo_fdb_dump)
                idx = br_dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
        }
        if (dev->netdev_ops->ndo_fdb_dump)
            idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return skb->len;
}

int rtnl_bridge_getlink(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    const u32 portid = NETLINK_CB(cb->skb).portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    // The mask follows a 4-byte family header.
    nlattr* extfilt = nlmsg_find_attr(cb->nlh, 4, IFLA_EXT_MASK_);
    if (extfilt)
        filter_mask = *static_cast<u32*>(nla_data(extfilt));

    int idx = 0;
    rcu_read_lock();
    net_device* dev;
    for_each_netdev_rcu(n, dev)
    {
        const net_device_ops* ops = dev->netdev_ops;
        net_device* br_dev = netdev_master_upper_dev_get_rcu(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] &&
                br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
        if (ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] && ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return skb->len;
}

// Room for one bridge link message of each device asked (the payload of
// a 152-byte message).
constexpr size_t BRIDGE_NOTIFY_PAYLOAD = 136;

// The bridge flags of a set or delete request: its IFLA_AF_SPEC nest and
// the flags member inside it, when present.
nlattr* bridge_flags_attr(nlmsghdr* nlh)
{
    nlattr* spec = nlmsg_find_attr(nlh, sizeof(ifinfomsg), IFLA_AF_SPEC);
    if (!spec)
        return nullptr;
    int rem = nla_len(spec);
    for (nlattr* attr = static_cast<nlattr*>(nla_data(spec)); nla_ok(attr, rem); attr = nla_next(attr, &rem)) {
        if (nla_type(attr) == IFLA_BRIDGE_FLAGS && nla_len(attr) >= (int)sizeof(u16))
            return attr;
    }
    return nullptr;
}

int bridge_change(sk_buff* skb, nlmsghdr* nlh, bool set)
{
    if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg))
        return -EINVAL;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    if (ifm->ifi_family != AF_BRIDGE)
        return -EPFNOSUPPORT;
    net_device* dev = __dev_get_by_index(sock_net(skb->sk), ifm->ifi_index);
    if (!dev) {
        printk(KERN_INFO "PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
        return -ENODEV;
    }
    nlattr* attr = bridge_flags_attr(nlh);
    u16 flags = attr ? *static_cast<u16*>(nla_data(attr)) : 0;
    const u16 oflags = flags;
    int err = -EOPNOTSUPP;

    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev)
            return -EOPNOTSUPP;
        auto op = set ? br_dev->netdev_ops->ndo_bridge_setlink : br_dev->netdev_ops->ndo_bridge_dellink;
        if (!op)
            return -EOPNOTSUPP;
        err = op(dev, nlh);
        if (err)
            return err;
        flags &= ~BRIDGE_FLAGS_MASTER;
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        auto op = set ? dev->netdev_ops->ndo_bridge_setlink : dev->netdev_ops->ndo_bridge_dellink;
        err = op ? op(dev, nlh) : -EOPNOTSUPP;
        if (!err)
            flags &= ~BRIDGE_FLAGS_SELF;
    }
    if (attr)
        memcpy(nla_data(attr), &flags, sizeof(flags));
    if (!err)
        err = rtnl_bridge_notify(dev, oflags);
    return err;
}

int rtnl_bridge_setlink(sk_buff* skb, nlmsghdr* nlh, void*) { return bridge_change(skb, nlh, true); }
int rtnl_bridge_dellink(sk_buff* skb, nlmsghdr* nlh, void*) { return bridge_change(skb, nlh, false); }

}  // namespace

extern "C" {

void rtnl_fdb_notify(net_device* dev, const u8* addr, int type)
{
    net* n = dev_net(dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(rtnl_fdb_nlmsg_size(), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = nlmsg_populate_fdb_fill(skb, dev, addr, 0, 0, type, NLM_F_MULTI);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, n, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(n, RTNLGRP_NEIGH, err);
}

int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, int idx)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->uc);
    if (!err)
        nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
    return idx;
}

int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    ifm->ifi_family = AF_BRIDGE;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;

    const u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    net_device* br_dev = netdev_master_upper_dev_get(dev);
    nlattr* br_afspec;
    if (nla_put_string(skb, IFLA_IFNAME_, dev->name) || nla_put_u32(skb, IFLA_MTU_, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE_, operstate) || (br_dev && nla_put_u32(skb, IFLA_MASTER_, br_dev->ifindex)) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS_, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK_, dev->iflink)))
        goto nla_put_failure;
    br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!br_afspec)
        goto nla_put_failure;
    if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) || nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
        nla_nest_cancel(skb, br_afspec);
        goto nla_put_failure;
    }
    nla_nest_end(skb, br_afspec);
    nlmsg_end(skb, nlh);
    return skb->len;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_bridge_notify(net_device* dev, u16 flags)
{
    net* n = dev_net(dev);
    net_device* br_dev = netdev_master_upper_dev_get(dev);
    int err = -ENOMEM;
    sk_buff* skb = nlmsg_new(BRIDGE_NOTIFY_PAYLOAD, GFP_ATOMIC);
    if (!skb)
        goto errout;
    if ((!flags || (flags & BRIDGE_FLAGS_MASTER)) && br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
        err = br_dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    if ((flags & BRIDGE_FLAGS_SELF) && dev->netdev_ops->ndo_bridge_getlink) {
        err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return 0;
errout:
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(n, RTNLGRP_LINK, err);
    return err;
}

void rtnl_bridge_init(void)
{
    rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

}  // extern "C"

EXPORT_SYMBOL(ndo_dflt_fdb_dump);
EXPORT_SYMBOL(ndo_dflt_bridge_getlink);
EXPORT_SYMBOL(rtnl_fdb_notify);
EXPORT_SYMBOL(rtnl_bridge_notify);
