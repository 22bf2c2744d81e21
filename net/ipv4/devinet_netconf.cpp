// Netconf messages: forwarding, reverse-path filtering and multicast
// forwarding of "all", "default" or one device, on request and as
// notifications when they change; and the IPv4 part of link messages,
// which carries a device's settings.
#include <drelm/inetdevice.h>
#include <drelm/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

#include "devinet_internal.h"

namespace {

struct netconfmsg {
    u8 ncm_family;
};

constexpr nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    {},
    {NLA_U32, 0},  // NETCONFA_IFINDEX
    {NLA_U32, 0},  // NETCONFA_FORWARDING
    {NLA_U32, 0},  // NETCONFA_RP_FILTER
    {},
};

int inet_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4);
    if (type == -1 || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (type == -1 || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (type == -1 || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    return size;
}

int inet_netconf_fill_devconf(sk_buff* skb, int ifindex, const ipv4_devconf* devconf, u32 portid, u32 seq, int event,
                              unsigned int flags, int type)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    static_cast<netconfmsg*>(nlmsg_data(nlh))->ncm_family = AF_INET;
    if (nla_put_u32(skb, NETCONFA_IFINDEX, u32(ifindex)) < 0)
        goto nla_put_failure;
    if ((type == -1 || type == NETCONFA_FORWARDING) &&
        nla_put_u32(skb, NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING)) < 0)
        goto nla_put_failure;
    if ((type == -1 || type == NETCONFA_RP_FILTER) &&
        nla_put_u32(skb, NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER)) < 0)
        goto nla_put_failure;
    if ((type == -1 || type == NETCONFA_MC_FORWARDING) &&
        nla_put_u32(skb, NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING)) < 0)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int inet_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(in_skb->sk);
    nlattr* tb[NETCONFA_MAX + 1];
    if (nlmsg_len(nlh) < int(sizeof(netconfmsg)))
        return -EINVAL;
    int err = nla_parse(tb, NETCONFA_MAX,
                        reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(netconfmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(netconfmsg)), devconf_ipv4_policy);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = int(nla_get_u32(tb[NETCONFA_IFINDEX]));
    const ipv4_devconf* devconf;
    if (ifindex == NETCONFA_IFINDEX_ALL) {
        devconf = &ipv4_devconf_all;
    } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
        devconf = &ipv4_devconf_dflt;
    } else {
        net_device* dev = __dev_get_by_index(n, ifindex);
        in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
    }
    sk_buff* skb = nlmsg_new(inet_netconf_msgsize_devconf(-1), GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                    RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

// The IPv4 attribute of link messages: one nested attribute holding the
// device's settings, read as an array and written one setting at a time.
constexpr int IFLA_INET_CONF = 1, IFLA_INET_MAX = 1;

constexpr nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
    {},
    {NLA_NESTED, 0},
};

int inet_fill_link_af(sk_buff* skb, const net_device* dev)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENODATA;
    nlattr* nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        static_cast<u32*>(nla_data(nla))[i] = in_dev->cnf.data[i];
    return 0;
}

size_t inet_get_link_af_size(const net_device* dev)
{
    if (!__in_dev_get_rtnl(dev))
        return 0;
    return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_validate_link_af(const net_device* dev, const nlattr* nla)
{
    if (dev && !__in_dev_get_rtnl(dev))
        return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, inet_af_policy);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

int inet_set_link_af(net_device* dev, const nlattr* nla)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    if (nla_parse_nested(tb, IFLA_INET_MAX, nla, nullptr) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
            ipv4_devconf_set(in_dev, nla_type(a), nla_get_u32(a));
    }
    return 0;
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
};

}  // namespace

extern "C" {

void inet_netconf_notify_devconf(net* n, int type, int ifindex, const ipv4_devconf* devconf)
{
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(inet_netconf_msgsize_devconf(type), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, n, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, err);
}

void devinet_netconf_init(void)
{
    rtnl_af_register(&inet_af_ops);
    rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, nullptr, nullptr);
}

}  // extern "C"
