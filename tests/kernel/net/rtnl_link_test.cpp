// Virtual links of a registered kind, created, described, changed and
// deleted through routing netlink requests from a kernel socket, and the
// kind's registry.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace {

int kt_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops kt_netdev_ops = {.ndo_start_xmit = kt_xmit};

void kt_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &kt_netdev_ops;
}

int kt_changes;
int kt_changelink(net_device*, nlattr**, nlattr** data)
{
    kt_changes++;
    return data && data[1] ? 0 : -EINVAL;
}

int kt_fill_info(sk_buff* skb, const net_device*) { return nla_put_u32(skb, 1, 0x5eed); }
size_t kt_get_size(const net_device*) { return nla_total_size(4); }

const nla_policy kt_policy[2] = {{}, {NLA_U32, 0}};

rtnl_link_ops kt_ops = {
    .kind = "ktlink",
    .priv_size = 16,
    .setup = kt_setup,
    .maxtype = 1,
    .policy = kt_policy,
    .changelink = kt_changelink,
    .get_size = kt_get_size,
    .fill_info = kt_fill_info,
};

rtnl_link_ops kt_same_kind = {.kind = "ktlink", .setup = kt_setup};

// One request to the routing kernel socket; the first reply lands in
// reply (its length is returned).
int request(socket* so, const u8* msg, int len, u8* reply, int size)
{
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m = {.msg_name = &to, .msg_namelen = sizeof(to)};
    kvec v = {const_cast<u8*>(msg), (size_t)len};
    int err = kernel_sendmsg(so, &m, &v, 1, len);
    if (err < 0)
        return err;
    msghdr r = {};
    kvec rv = {reply, (size_t)size};
    return kernel_recvmsg(so, &r, &rv, 1, size, MSG_DONTWAIT);
}

// A link request: header, link header for `index`, then attributes.
struct link_req {
    u8 buf[256] = {};
    int len = 32;
    link_req(u16 type, u16 flags, int index)
    {
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | flags;
        h->nlmsg_seq = 9;
        auto* ifm = reinterpret_cast<ifinfomsg*>(buf + 16);
        ifm->ifi_index = index;
    }
    nlattr* put(u16 type, const void* data, int dlen)
    {
        auto* a = reinterpret_cast<nlattr*>(buf + len);
        a->nla_len = 4 + dlen;
        a->nla_type = type;
        if (dlen)
            memcpy(a + 1, data, dlen);
        len += NLA_ALIGN(4 + dlen);
        return a;
    }
    void end(nlattr* nest) { nest->nla_len = buf + len - reinterpret_cast<u8*>(nest); }
    int send(socket* so, u8* reply, int size)
    {
        reinterpret_cast<nlmsghdr*>(buf)->nlmsg_len = len;
        return request(so, buf, len, reply, size);
    }
};

int ack_error(const u8* reply, int n)
{
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < 36 || h->nlmsg_type != NLMSG_ERROR)
        return -1000;
    return *reinterpret_cast<const int*>(reply + 16);
}

int new_link(socket* so, u16 flags, const char* name, const char* kind, int mtu = 0)
{
    link_req r(RTM_NEWLINK, NLM_F_ACK | flags, 0);
    if (name)
        r.put(IFLA_IFNAME, name, strlen(name) + 1);
    if (mtu)
        r.put(4, &mtu, 4);
    nlattr* info = r.put(18, nullptr, 0);
    r.put(1, kind, strlen(kind) + 1);
    r.end(info);
    static u8 reply[512];
    return ack_error(reply, r.send(so, reply, sizeof(reply)));
}

net_device* get_dev(const char* name)
{
    rtnl_lock();
    net_device* dev = __dev_get_by_name(&init_net, name);
    rtnl_unlock();
    return dev;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rtnl, link_kinds)
{
    socket* so;
    KASSERT_EQ(sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &so), 0);
    static u8 reply[4096];

    KASSERT_EQ(rtnl_link_register(&kt_ops), 0);
    KEXPECT_EQ(rtnl_link_register(&kt_same_kind), -EEXIST);

    // Creation: the named device exists with the requested MTU, belongs to
    // the kind and has finished its set-up.
    KEXPECT_EQ(new_link(so, NLM_F_CREATE | NLM_F_EXCL, "kt0", "ktlink", 1400), 0);
    net_device* dev = get_dev("kt0");
    KASSERT_NE(dev, nullptr);
    KEXPECT_EQ(dev->mtu, 1400u);
    KEXPECT_EQ(dev->rtnl_link_ops, &kt_ops);
    KEXPECT_EQ(dev->rtnl_link_state, (u16)RTNL_LINK_INITIALIZED);
    KEXPECT_EQ(dev->addr_assign_type, NET_ADDR_PERM);
    // Without a name the kind's name with the first free number.
    KEXPECT_EQ(new_link(so, NLM_F_CREATE, nullptr, "ktlink"), 0);
    KEXPECT_NE(get_dev("ktlink0"), nullptr);
    // Existing devices and refused attributes.
    KEXPECT_EQ(new_link(so, NLM_F_CREATE | NLM_F_EXCL, "kt0", "ktlink"), -EEXIST);
    KEXPECT_EQ(new_link(so, NLM_F_CREATE, "kt9", "nosuchkind"), -EOPNOTSUPP);
    {
        link_req r(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE, 0);
        r.put(IFLA_IFNAME, "kt8", 4);
        u32 master = 1;
        r.put(10, &master, 4);
        nlattr* info = r.put(18, nullptr, 0);
        r.put(1, "ktlink", 7);
        r.end(info);
        KEXPECT_EQ(ack_error(reply, r.send(so, reply, sizeof(reply))), -EOPNOTSUPP);
        KEXPECT_EQ(get_dev("kt8"), nullptr);
    }

    // The description carries the kind and its data.
    {
        link_req r(RTM_GETLINK, 0, dev->ifindex);
        int n = r.send(so, reply, sizeof(reply));
        KASSERT_TRUE(n > 32);
        KEXPECT_EQ(reinterpret_cast<nlmsghdr*>(reply)->nlmsg_type, (u16)RTM_NEWLINK);
        auto* attrs = reinterpret_cast<nlattr*>(reply + 32);
        nlattr* info = nla_find(attrs, n - 32, 18);
        KASSERT_NE(info, nullptr);
        nlattr* kind = nla_find_nested(info, 1);
        nlattr* data = nla_find_nested(info, 2);
        KASSERT_NE(kind, nullptr);
        KEXPECT_EQ(strcmp(static_cast<char*>(nla_data(kind)), "ktlink"), 0);
        KASSERT_NE(data, nullptr);
        nlattr* word = nla_find_nested(data, 1);
        KASSERT_NE(word, nullptr);
        KEXPECT_EQ(nla_get_u32(word), 0x5eedu);
    }

    // Kind data goes to the kind's change operation.
    {
        link_req r(RTM_NEWLINK, NLM_F_ACK, dev->ifindex);
        nlattr* info = r.put(18, nullptr, 0);
        r.put(1, "ktlink", 7);
        nlattr* data = r.put(2, nullptr, 0);
        u32 v = 3;
        r.put(1, &v, 4);
        r.end(data);
        r.end(info);
        kt_changes = 0;
        KEXPECT_EQ(ack_error(reply, r.send(so, reply, sizeof(reply))), 0);
        KEXPECT_EQ(kt_changes, 1);
    }

    // Deletion through the kind; a device without one stays.
    {
        link_req r(RTM_DELLINK, NLM_F_ACK, dev->ifindex);
        KEXPECT_EQ(ack_error(reply, r.send(so, reply, sizeof(reply))), 0);
        KEXPECT_EQ(get_dev("kt0"), nullptr);
        link_req lo(RTM_DELLINK, NLM_F_ACK, 1);
        KEXPECT_EQ(ack_error(reply, lo.send(so, reply, sizeof(reply))), -EOPNOTSUPP);
    }

    // Unregistering the kind takes its remaining devices with it.
    rtnl_link_unregister(&kt_ops);
    KEXPECT_EQ(get_dev("ktlink0"), nullptr);
    KEXPECT_EQ(new_link(so, NLM_F_CREATE, "kt0", "ktlink"), -EOPNOTSUPP);
    sock_release(so);
}
