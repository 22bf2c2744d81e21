// Link messages of routing netlink: the description of a device with all
// its attributes, the notifications of new, changed and removed devices,
// the get and dump handlers and the handlers that change links.
#include <net/rtnl_bridge.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/kmod.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

#include "dev_internal.h"
#include <drelm/export.h>
#include <net/sch_generic.h>

namespace {

enum {
    IFLA_ADDRESS = 1, IFLA_BROADCAST, IFLA_IFNAME_, IFLA_MTU, IFLA_LINK, IFLA_QDISC, IFLA_STATS, IFLA_COST,
    IFLA_PRIORITY, IFLA_MASTER, IFLA_WIRELESS, IFLA_PROTINFO, IFLA_TXQLEN, IFLA_MAP, IFLA_WEIGHT, IFLA_OPERSTATE,
    IFLA_LINKMODE, IFLA_LINKINFO, IFLA_NET_NS_PID, IFLA_IFALIAS, IFLA_NUM_VF, IFLA_VFINFO_LIST, IFLA_STATS64,
    IFLA_VF_PORTS, IFLA_PORT_SELF, IFLA_AF_SPEC, IFLA_GROUP, IFLA_NET_NS_FD, IFLA_EXT_MASK_, IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES, IFLA_NUM_RX_QUEUES, IFLA_CARRIER,
};

enum { IFLA_INFO_KIND = 1, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_MAX = IFLA_INFO_XSTATS };

constexpr nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    {},
    {NLA_STRING, 0},  // IFLA_INFO_KIND
    {NLA_NESTED, 0},  // IFLA_INFO_DATA
};

struct rtnl_link_ifmap {
    u64 mem_start, mem_end, base_addr;
    u16 irq;
    u8 dma, port;
    u32 pad;
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

int nla_total(int payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }

int rtnl_fill_stats(sk_buff* skb, net_device* dev)
{
    rtnl_link_stats64 s64;
    dev_get_stats(dev, &s64);
    nlattr* a = nla_reserve(skb, IFLA_STATS, 23 * 4);
    if (!a)
        return -EMSGSIZE;
    const u64* src = reinterpret_cast<const u64*>(&s64);
    u32* dst = static_cast<u32*>(nla_data(a));
    for (int i = 0; i < 23; i++)
        dst[i] = u32(src[i]);
    a = nla_reserve(skb, IFLA_STATS64, sizeof(s64));
    if (!a)
        return -EMSGSIZE;
    memcpy(nla_data(a), &s64, sizeof(s64));
    return 0;
}

net_device* find_dev(net* n, const ifinfomsg* ifm, nlattr** tb, char* ifname)
{
    ifname[0] = 0;
    if (tb[IFLA_IFNAME_])
        nla_strlcpy(ifname, tb[IFLA_IFNAME_], IFNAMSIZ);
    if (ifm->ifi_index > 0)
        return __dev_get_by_index(n, ifm->ifi_index);
    if (ifname[0])
        return __dev_get_by_name(n, ifname);
    return static_cast<net_device*>(ERR_PTR(-EINVAL));
}

int parse_link(nlmsghdr* nlh, nlattr** tb)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg))))
        return -EINVAL;
    return nla_parse(tb, IFLA_MAX,
                     reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(ifinfomsg))),
                     nlh->nlmsg_len - nlmsg_msg_size(NLMSG_ALIGN(sizeof(ifinfomsg))), ifla_policy);
}

int rtnl_getlink(sk_buff* skb, nlmsghdr* nlh, void*)
{
    nlattr* tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err = parse_link(nlh, tb);
    if (err < 0)
        return err;
    u32 ext_filter_mask = tb[IFLA_EXT_MASK_] ? nla_get_u32(tb[IFLA_EXT_MASK_]) : 0;
    net* n = sock_net(skb->sk);
    net_device* dev = find_dev(n, static_cast<ifinfomsg*>(nlmsg_data(nlh)), tb, ifname);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    if (!dev)
        return -ENODEV;
    sk_buff* nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, n, NETLINK_CB(skb).portid);
}

int rtnl_dump_ifinfo(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    int s_h = cb->args[0], s_idx = cb->args[1];
    u32 ext_filter_mask = 0;
    nlattr* tb[IFLA_MAX + 1];
    if (parse_link(const_cast<nlmsghdr*>(cb->nlh), tb) >= 0 && tb[IFLA_EXT_MASK_])
        ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK_]);
    rcu_read_lock();
    cb->seq = n->dev_base_seq;
    int h;
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        int idx = 0;
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &n->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            if (rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                                 NLM_F_MULTI, ext_filter_mask) <= 0)
                goto out;
            nl_dump_check_consistent(cb, nlmsg_hdr(skb));
        cont:
            idx++;
        }
        (void)idx;
        cb->args[1] = 0;
        continue;
    out:
        cb->args[1] = idx;
        break;
    }
    rcu_read_unlock();
    cb->args[0] = h;
    return skb->len;
}

u16 rtnl_calcit(sk_buff* skb, nlmsghdr* nlh)
{
    nlattr* tb[IFLA_MAX + 1];
    u32 ext_filter_mask = 0;
    if (parse_link(nlh, tb) >= 0 && tb[IFLA_EXT_MASK_])
        ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK_]);
    if (!ext_filter_mask)
        return NLMSG_GOODSIZE;
    u16 min_ifinfo_dump_size = 0;
    rcu_read_lock();
    for (net_device* dev : list_entries(&sock_net(skb->sk)->dev_base_head, &net_device::dev_list))
        min_ifinfo_dump_size = max<u16>(min_ifinfo_dump_size, if_nlmsg_size(dev, ext_filter_mask));
    rcu_read_unlock();
    return min_ifinfo_dump_size;
}

int validate_linkmsg(net_device* dev, nlattr** tb)
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            rtnl_af_ops* found = nullptr;
            for (rtnl_af_ops* ops : list_entries(rtnl_af_ops_head(), &rtnl_af_ops::list))
                if (ops->family == nla_type(af))
                    found = ops;
            if (!found)
                return -EAFNOSUPPORT;
            if (!found->set_link_af)
                return -EOPNOTSUPP;
            if (found->validate_link_af) {
                int err = found->validate_link_af(dev, af);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

void set_operstate(net_device* dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        write_lock_bh(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock_bh(&dev_base_lock);
        netdev_state_change(dev);
    }
}

unsigned int rtnl_dev_combine_flags(const net_device* dev, const ifinfomsg* ifm)
{
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) |
                (((dev->flags & ~(IFLAG_PROMISC | IFLAG_ALLMULTI)) | (dev->gflags & (IFLAG_PROMISC | IFLAG_ALLMULTI))) &
                 ~ifm->ifi_change);
    return flags;
}

// The registered link kinds.
LIST_HEAD(link_ops);

const rtnl_link_ops* rtnl_link_ops_get(const char* kind)
{
    for (rtnl_link_ops* ops : list_entries(&link_ops, &rtnl_link_ops::list))
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}

// Room for the link-info nest of a device of a registered kind.
size_t rtnl_link_get_size(const net_device* dev)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = nla_total_size(sizeof(nlattr)) + nla_total_size(strlen(ops->kind) + 1);
    if (ops->get_size)
        size += nla_total_size(sizeof(nlattr)) + ops->get_size(dev);
    if (ops->get_xstats_size)
        size += nla_total_size(ops->get_xstats_size(dev));
    return size;
}

int rtnl_link_fill(sk_buff* skb, const net_device* dev)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    nlattr* linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
    if (!linkinfo || nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
        return -EMSGSIZE;
    if (ops->fill_xstats && ops->fill_xstats(skb, dev) < 0)
        return -EMSGSIZE;
    if (ops->fill_info) {
        nlattr* data = nla_nest_start(skb, IFLA_INFO_DATA);
        if (!data || ops->fill_info(skb, dev) < 0)
            return -EMSGSIZE;
        nla_nest_end(skb, data);
    }
    nla_nest_end(skb, linkinfo);
    return 0;
}

// Settings per virtual function: every member must be a function's
// record of known settings.  No driver here has virtual functions, so a
// well-formed setting finds no operation.
int do_setvfinfo_list(const nlattr* list)
{
    constexpr int IFLA_VF_INFO = 1, IFLA_VF_MAC = 1, IFLA_VF_SPOOFCHK = 4;
    const nlattr* attr;
    int rem;
    nla_for_each_nested(attr, list, rem) {
        if (nla_type(attr) != IFLA_VF_INFO)
            return -EINVAL;
        const nlattr* vf;
        int vrem;
        int err = -EINVAL;
        nla_for_each_nested(vf, attr, vrem) {
            if (nla_type(vf) < IFLA_VF_MAC || nla_type(vf) > IFLA_VF_SPOOFCHK)
                return -EINVAL;
            err = -EOPNOTSUPP;
            break;
        }
        if (err)
            return err;
    }
    return 0;
}

// Moves the device to the master with that index (0: none).
int do_set_master(net_device* dev, int ifindex)
{
    net_device* master_dev = netdev_master_upper_dev_get(dev);
    if (master_dev) {
        if (master_dev->ifindex == ifindex)
            return 0;
        const net_device_ops* ops = master_dev->netdev_ops;
        if (!ops->ndo_del_slave)
            return -EOPNOTSUPP;
        int err = ops->ndo_del_slave(master_dev, dev);
        if (err)
            return err;
    }
    if (ifindex) {
        master_dev = __dev_get_by_index(dev_net(dev), ifindex);
        if (!master_dev)
            return -EINVAL;
        const net_device_ops* ops = master_dev->netdev_ops;
        if (!ops->ndo_add_slave)
            return -EOPNOTSUPP;
        return ops->ndo_add_slave(master_dev, dev);
    }
    return 0;
}

int do_setlink(net_device* dev, ifinfomsg* ifm, nlattr** tb, char* ifname, bool modified)
{
    const net_device_ops* ops = dev->netdev_ops;
    int err = 0;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        net* target = rtnl_link_get_net(dev_net(dev), tb);
        if (IS_ERR(target)) {
            err = PTR_ERR(target);
            goto errout;
        }
        if (!ns_capable(target->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            goto errout;
        }
        err = dev_change_net_namespace(dev, target, ifname);
        if (err)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        auto* u = static_cast<rtnl_link_ifmap*>(nla_data(tb[IFLA_MAP]));
        ifmap k = {(unsigned long)u->mem_start, (unsigned long)u->mem_end, (unsigned short)u->base_addr,
                   (unsigned char)u->irq, u->dma, u->port};
        err = ops->ndo_set_config(dev, &k);
        if (err < 0)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_ADDRESS]) {
        size_t len = sizeof(sa_family_t) + dev->addr_len;
        auto* sa = static_cast<sockaddr*>(kmalloc(max<size_t>(len, sizeof(sockaddr)), GFP_KERNEL));
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, sa);
        kfree(sa);
        if (err)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_GROUP]) {
        if (nla_len(tb[IFLA_GROUP]) < 4) {
            err = -EINVAL;
            goto errout;
        }
        dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
        modified = true;
    }
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, static_cast<const char*>(nla_data(tb[IFLA_IFALIAS])), nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_BROADCAST]) {
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, dev);
    }
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            goto errout;
    }
    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, nla_get_u32(tb[IFLA_MASTER]));
        if (err)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        write_lock_bh(&dev_base_lock);
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
        write_unlock_bh(&dev_base_lock);
    }
    if (tb[IFLA_VFINFO_LIST]) {
        err = do_setvfinfo_list(tb[IFLA_VFINFO_LIST]);
        if (err < 0)
            goto errout;
        modified = true;
    }
    if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
        // No driver here sets port profiles.
        err = -EOPNOTSUPP;
        goto errout;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            for (rtnl_af_ops* o : list_entries(rtnl_af_ops_head(), &rtnl_af_ops::list)) {
                if (o->family != nla_type(af))
                    continue;
                err = o->set_link_af(dev, af);
                if (err < 0)
                    goto errout;
            }
            modified = true;
        }
    }
    err = 0;
errout:
    if (err < 0 && modified && net_ratelimit())
        printk(KERN_WARNING "A link change request failed with some changes committed already. Interface %s may "
                            "have been left with an inconsistent configuration, please check.\n",
               dev->name);
    return err;
}

int rtnl_setlink(sk_buff* skb, nlmsghdr* nlh, void*)
{
    nlattr* tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err = parse_link(nlh, tb);
    if (err < 0)
        return err;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = find_dev(sock_net(skb->sk), ifm, tb, ifname);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    if (!dev)
        return -ENODEV;
    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;
    return do_setlink(dev, ifm, tb, ifname, false);
}

int rtnl_newlink(sk_buff* skb, nlmsghdr* nlh, void*)
{
    nlattr* tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    char kind[60];
    nlattr* attr[RTNL_KIND_MAXTYPE + 1];
    const rtnl_link_ops* ops;
    int err;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net* n = sock_net(skb->sk);

replay:
    err = parse_link(nlh, tb);
    if (err < 0)
        return err;
    net_device* dev = nullptr;
    if (tb[IFLA_IFNAME_])
        nla_strlcpy(ifname, tb[IFLA_IFNAME_], IFNAMSIZ);
    else
        ifname[0] = 0;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(n, ifm->ifi_index);
    else if (ifname[0])
        dev = __dev_get_by_name(n, ifname);
    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;

    nlattr* linkinfo[IFLA_INFO_MAX + 1] = {};
    if (tb[IFLA_LINKINFO]) {
        err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy);
        if (err < 0)
            return err;
    }
    kind[0] = 0;
    ops = nullptr;
    if (linkinfo[IFLA_INFO_KIND]) {
        nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        ops = rtnl_link_ops_get(kind);
    }
    nlattr** data = nullptr;
    if (ops) {
        if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
            err = nla_parse_nested(attr, ops->maxtype, linkinfo[IFLA_INFO_DATA], ops->policy);
            if (err < 0)
                return err;
            data = attr;
        }
        if (ops->validate) {
            err = ops->validate(tb, data);
            if (err < 0)
                return err;
        }
    }

    if (dev) {
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        bool modified = false;
        if (linkinfo[IFLA_INFO_DATA]) {
            if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                return -EOPNOTSUPP;
            err = ops->changelink(dev, tb, data);
            if (err < 0)
                return err;
            modified = true;
        }
        return do_setlink(dev, ifm, tb, ifname, modified);
    }
    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        if (ifm->ifi_index == 0 && tb[IFLA_GROUP]) {
            if (nla_len(tb[IFLA_GROUP]) < 4)
                return -EINVAL;
            int group = nla_get_u32(tb[IFLA_GROUP]);
            for (net_device* d : list_entries(&n->dev_base_head, &net_device::dev_list)) {
                if (d->group != group)
                    continue;
                err = do_setlink(d, ifm, tb, nullptr, false);
                if (err < 0)
                    return err;
            }
            return 0;
        }
        return -ENODEV;
    }
    if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops) {
        if (kind[0]) {
            // The module that provides the kind may register it; the
            // request is read again once the lock is back.
            __rtnl_unlock();
            request_module("rtnl-link-%s", kind);
            rtnl_lock();
            if (rtnl_link_ops_get(kind))
                goto replay;
        }
        return -EOPNOTSUPP;
    }

    if (!ifname[0])
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
    net* dest_net = rtnl_link_get_net(n, tb);
    if (IS_ERR(dest_net))
        return PTR_ERR(dest_net);
    dev = rtnl_create_link(dest_net, ifname, ops, tb);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    dev->ifindex = ifm->ifi_index;
    err = ops->newlink ? ops->newlink(n, dev, tb, data) : register_netdevice(dev);
    if (err < 0) {
        free_netdev(dev);
        return err;
    }
    err = rtnl_configure_link(dev, ifm);
    if (err < 0)
        unregister_netdevice_queue(dev, nullptr);
    return err;
}

int rtnl_dellink(sk_buff* skb, nlmsghdr* nlh, void*)
{
    nlattr* tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err = parse_link(nlh, tb);
    if (err < 0)
        return err;
    net_device* dev = find_dev(sock_net(skb->sk), static_cast<ifinfomsg*>(nlmsg_data(nlh)), tb, ifname);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    if (!dev)
        return -ENODEV;
    // Physical devices have no link kind to delete them.
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (!ops)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

}  // namespace

extern "C" {

int __rtnl_link_register(rtnl_link_ops* ops)
{
    if (ops->maxtype > RTNL_KIND_MAXTYPE)
        return -EINVAL;
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    if (!ops->dellink)
        ops->dellink = unregister_netdevice_queue;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(rtnl_link_ops* ops)
{
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Every device of the kind goes, all unregistered together, then the kind.
void __rtnl_link_unregister(rtnl_link_ops* ops)
{
    LIST_HEAD(list_kill);
    for (net* n : list_entries(&net_namespace_list, &net::list)) {
        net_device *dev, *tmp;
        list_for_each_entry_safe(dev, tmp, &n->dev_base_head, dev_list) {
            if (dev->rtnl_link_ops == ops)
                ops->dellink(dev, &list_kill);
        }
    }
    unregister_netdevice_many(&list_kill);
    list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_ops* ops)
{
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
}

// A device of a kind, set up from the request's attributes but not yet
// registered.
net_device* rtnl_create_link(net*, const char* ifname, const rtnl_link_ops* ops, nlattr** tb)
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();

    net_device* dev = alloc_netdev_mqs(ops->priv_size, ifname, ops->setup, num_tx_queues, num_rx_queues);
    if (!dev)
        return static_cast<net_device*>(ERR_PTR(-ENOMEM));
    dev->rtnl_link_ops = ops;
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU])
        dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP] && nla_len(tb[IFLA_GROUP]) >= 4)
        dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
    return dev;
}

// The last step of a creation: the requested flags, then the device is
// announced as a whole.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm)
{
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            return err;
    }
    dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u);
    __dev_notify_flags(dev, old_flags);
    return 0;
}

net* rtnl_link_get_net(net* src_net, nlattr** tb)
{
    if (tb[IFLA_NET_NS_PID])
        return get_net_ns_by_pid(nla_get_u32(tb[IFLA_NET_NS_PID]));
    if (tb[IFLA_NET_NS_FD])
        return get_net_ns_by_fd(nla_get_u32(tb[IFLA_NET_NS_FD]));
    return src_net;
}

constexpr nla_policy ifla_policy[IFLA_MAX + 1] = {
    {},
    {NLA_BINARY, 32},   // IFLA_ADDRESS
    {NLA_BINARY, 32},   // IFLA_BROADCAST
    {NLA_STRING, 15},   // IFLA_IFNAME
    {NLA_U32, 0},       // IFLA_MTU
    {NLA_U32, 0},       // IFLA_LINK
    {}, {}, {}, {},     // IFLA_QDISC, IFLA_STATS, IFLA_COST, IFLA_PRIORITY
    {NLA_U32, 0},       // IFLA_MASTER
    {}, {},             // IFLA_WIRELESS, IFLA_PROTINFO
    {NLA_U32, 0},       // IFLA_TXQLEN
    {NLA_UNSPEC, 32},   // IFLA_MAP
    {NLA_U32, 0},       // IFLA_WEIGHT
    {NLA_U8, 0},        // IFLA_OPERSTATE
    {NLA_U8, 0},        // IFLA_LINKMODE
    {NLA_NESTED, 0},    // IFLA_LINKINFO
    {NLA_U32, 0},       // IFLA_NET_NS_PID
    {NLA_STRING, 255},  // IFLA_IFALIAS
    {},                 // IFLA_NUM_VF
    {NLA_NESTED, 0},    // IFLA_VFINFO_LIST
    {},                 // IFLA_STATS64
    {NLA_NESTED, 0},    // IFLA_VF_PORTS
    {NLA_NESTED, 0},    // IFLA_PORT_SELF
    {NLA_NESTED, 0},    // IFLA_AF_SPEC
    {},                 // IFLA_GROUP: its handlers check its length
    {NLA_U32, 0},       // IFLA_NET_NS_FD
    {NLA_U32, 0},       // IFLA_EXT_MASK
    {NLA_U32, 0},       // IFLA_PROMISCUITY
    {NLA_U32, 0},       // IFLA_NUM_TX_QUEUES
    {NLA_U32, 0},       // IFLA_NUM_RX_QUEUES
    {NLA_U8, 0},        // IFLA_CARRIER
};

size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask)
{
    size_t size = NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total(IFNAMSIZ) + nla_total(IFALIASZ) + nla_total(IFNAMSIZ) +
                  nla_total(sizeof(rtnl_link_ifmap)) + nla_total(23 * 4) + nla_total(sizeof(rtnl_link_stats64)) +
                  nla_total(MAX_ADDR_LEN) + nla_total(MAX_ADDR_LEN) + 11 * nla_total(4) +
                  ((ext_filter_mask & 1) ? nla_total(4) : NLA_HDRLEN);
    size += rtnl_link_get_size(dev);
    size += 8;  // the per-family nest
    for (rtnl_af_ops* ops : list_entries(rtnl_af_ops_head(), &rtnl_af_ops::list))
        if (ops->get_link_af_size)
            size += 8 + ops->get_link_af_size(dev);
    return size;
}

int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
                     u32 ext_filter_mask)
{
    ASSERT_RTNL();
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    net_device* upper = netdev_master_upper_dev_get(dev);
    rtnl_link_ifmap map = {dev->mem_start, dev->mem_end, dev->base_addr, (u16)dev->irq, dev->dma, dev->if_port, 0};
    nlattr* af_spec;
    if (nla_put_string(skb, IFLA_IFNAME_, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_GROUP, dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, dev->iflink)) ||
        (upper && nla_put_u32(skb, IFLA_MASTER, upper->ifindex)) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
        (dev->qdisc && nla_put_string(skb, IFLA_QDISC, qdisc_kind(dev->qdisc))) ||
        (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
        nla_put(skb, IFLA_MAP, sizeof(map), &map))
        goto nla_put_failure;
    if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        goto nla_put_failure;
    if (rtnl_fill_stats(skb, dev))
        goto nla_put_failure;
    // No driver here offers virtual functions: a device with a parent
    // reports none when asked.
    if ((ext_filter_mask & 1) && dev->dev.parent && nla_put_u32(skb, IFLA_NUM_VF, 0))
        goto nla_put_failure;
    if (dev->rtnl_link_ops && rtnl_link_fill(skb, dev) < 0)
        goto nla_put_failure;
    af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!af_spec)
        goto nla_put_failure;
    for (rtnl_af_ops* ops : list_entries(rtnl_af_ops_head(), &rtnl_af_ops::list)) {
        if (!ops->fill_link_af)
            continue;
        nlattr* af = nla_nest_start(skb, ops->family);
        if (!af)
            goto nla_put_failure;
        int err = ops->fill_link_af(skb, dev);
        if (err == -ENODATA)
            nla_nest_cancel(skb, af);
        else if (err < 0)
            goto nla_put_failure;
        else
            nla_nest_end(skb, af);
    }
    nla_nest_end(skb, af_spec);
    nlmsg_end(skb, nlh);
    return skb->len;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void rtmsg_ifinfo(int type, net_device* dev, unsigned int change)
{
    net* n = &init_net;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(if_nlmsg_size(dev, 0), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(n, RTNLGRP_LINK, err);
}

void rtnl_link_register_handlers(void)
{
    rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
    rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
    rtnl_bridge_init();
}

}  // extern "C"

EXPORT_SYMBOL(ifla_policy);
