// IPsec policies on real traffic over the loopback device: flows that need
// associations get the discard route, -EAGAIN or the hold queue, blocked
// flows -EPERM, inbound block policies drop datagrams, and every other
// flow goes on untouched.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/xfrm.h>

namespace {

constexpr u32 LOCALHOST = htonl(0x7f000001);

void loopback_ipsec(bool on)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    in_device* in_dev = __in_dev_get_rtnl(lo);
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOXFRM, !on);
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOPOLICY, !on);
    // Decapsulated datagrams come back in on lo from a local source.
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_ACCEPT_LOCAL, on);
    rtnl_unlock();
    rt_cache_flush(&init_net);
}

struct [[nodiscard]] udp_end {
    socket* so = nullptr;
    udp_end(u16 port)
    {
        if (sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) < 0) {
            so = nullptr;
            return;
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = LOCALHOST;
        kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~udp_end()
    {
        if (so)
            sock_release(so);
    }
    int send_to(u16 port)
    {
        char buf[16] = "ipsec";
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = LOCALHOST;
        msghdr msg = {};
        msg.msg_name = &a;
        msg.msg_namelen = sizeof(a);
        msg.msg_flags = MSG_DONTWAIT;
        kvec v = {buf, sizeof(buf)};
        return kernel_sendmsg(so, &msg, &v, 1, sizeof(buf));
    }
    int receive()
    {
        char buf[32];
        msghdr msg = {};
        kvec v = {buf, sizeof(buf)};
        return kernel_recvmsg(so, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    }
};

// A UDP policy on destination port dport with ntmpl mandatory ESP
// transport templates.
xfrm_policy* udp_policy(u16 dport, int ntmpl, u8 action = XFRM_POLICY_ALLOW)
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.proto = IPPROTO_UDP;
    p->selector.dport = htons(dport);
    p->selector.dport_mask = 0xffff;
    p->action = action;
    p->xfrm_nr = ntmpl;
    for (int i = 0; i < ntmpl; i++) {
        p->xfrm_vec[i].id.proto = IPPROTO_ESP;
        p->xfrm_vec[i].encap_family = AF_INET;
        p->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
        p->xfrm_vec[i].reqid = 100 + dport;
    }
    return p;
}

KTEST_STAGE(KTEST_LATE, xfrm_traffic, output_policies)
{
    loopback_ipsec(true);
    udp_end rx1(5001), rx2(5002), rx3(5003), rx4(5004), tx(5010);
    KASSERT_TRUE(rx1.so && rx2.so && rx3.so && rx4.so && tx.so);
    KEXPECT_EQ(init_xfrm.sysctl_larval_drop, 1);

    // No policy: everything flows.
    KEXPECT_EQ(tx.send_to(5001), 16);
    KEXPECT_EQ(rx1.receive(), 16);

    xfrm_policy* need_sa = udp_policy(5001, 1);
    xfrm_policy* block = udp_policy(5003, 0, XFRM_POLICY_BLOCK);
    xfrm_policy* deep = udp_policy(5004, 6);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, need_sa, 1), 0);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, block, 1), 0);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, deep, 1), 0);

    // The association is missing: the datagram leaves by the discard route.
    KEXPECT_EQ(tx.send_to(5001), 16);
    KEXPECT_EQ(rx1.receive(), -EAGAIN);
    KEXPECT_EQ(init_xfrm.state_num, 0u);
    KEXPECT_EQ(tx.send_to(5003), -EPERM);
    KEXPECT_EQ(tx.send_to(5004), -ENOBUFS);
    // Other flows are untouched.
    KEXPECT_EQ(tx.send_to(5002), 16);
    KEXPECT_EQ(rx2.receive(), 16);

    // A socket policy that needs an association refuses with -EAGAIN.
    xfrm_policy* skpol = udp_policy(0, 1);
    skpol->selector.dport_mask = 0;
    KEXPECT_EQ(xfrm_sk_policy_insert(tx.so->sk, XFRM_POLICY_OUT, skpol), 0);
    KEXPECT_EQ(init_xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT], 1u);
    KEXPECT_EQ(skpol->index & 7, 4u);
    KEXPECT_EQ(tx.send_to(5002), -EAGAIN);
    KEXPECT_EQ(xfrm_sk_policy_insert(tx.so->sk, XFRM_POLICY_OUT, nullptr), 0);
    KEXPECT_EQ(init_xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT], 0u);
    KEXPECT_TRUE(skpol->walk.dead);
    KEXPECT_EQ(atomic_read(&skpol->refcnt), 1);
    xfrm_pol_put(skpol);
    KEXPECT_EQ(tx.send_to(5002), 16);
    KEXPECT_EQ(rx2.receive(), 16);

    // Deleted policies stop applying.
    KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), 0);
    KEXPECT_EQ(tx.send_to(5001), 16);
    KEXPECT_EQ(rx1.receive(), 16);
    KEXPECT_EQ(tx.send_to(5003), 16);
    KEXPECT_EQ(rx3.receive(), 16);
    loopback_ipsec(false);
}

KTEST_STAGE(KTEST_LATE, xfrm_traffic, inbound_block)
{
    loopback_ipsec(true);
    udp_end rx(5021), other(5022), tx(5020);
    KASSERT_TRUE(rx.so && other.so && tx.so);
    xfrm_policy* block = udp_policy(5021, 0, XFRM_POLICY_BLOCK);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, block, 1), 0);
    KEXPECT_EQ(tx.send_to(5021), 16);
    KEXPECT_EQ(rx.receive(), -EAGAIN);
    KEXPECT_EQ(tx.send_to(5022), 16);
    KEXPECT_EQ(other.receive(), 16);
    // An allow policy without templates lets plain datagrams in; one that
    // demands a transform does not.
    xfrm_policy* allow = udp_policy(5021, 0);
    KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, allow, 0), 0);
    KEXPECT_EQ(tx.send_to(5021), 16);
    KEXPECT_EQ(rx.receive(), 16);
    xfrm_policy* demand = udp_policy(5021, 1);
    KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, demand, 0), 0);
    KEXPECT_EQ(tx.send_to(5021), 16);
    KEXPECT_EQ(rx.receive(), -EAGAIN);
    // An optional transport template is satisfied without a transform.
    demand->xfrm_vec[0].optional = 1;
    KEXPECT_EQ(tx.send_to(5021), 16);
    KEXPECT_EQ(rx.receive(), 16);
    KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), 0);
    loopback_ipsec(false);
}

KTEST_STAGE(KTEST_LATE, xfrm_traffic, hold_queue_and_icmp_lookups)
{
    loopback_ipsec(true);
    flowi4 fl4 = {};
    fl4.daddr = LOCALHOST;
    fl4.flowi4_proto = IPPROTO_UDP;
    fl4.fl4_dport = htons(5031);
    rtable* rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT_FALSE(IS_ERR(rt));

    // Without policies the route comes back as it is; an ICMP error
    // lookup without a policy is refused.
    dst_hold(&rt->dst);
    dst_entry* d = xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
    KEXPECT_EQ(d, &rt->dst);
    dst_release(d);
    dst_hold(&rt->dst);
    KEXPECT_EQ(PTR_ERR(xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 1)), -ENOENT);

    xfrm_policy* pol = udp_policy(5031, 1);
    xfrm_pol_hold(pol);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
    // Larval drop on: a discard route for the flow.
    dst_hold(&rt->dst);
    d = xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
    KASSERT_FALSE(IS_ERR(d));
    KEXPECT_NE(d, &rt->dst);
    KEXPECT_TRUE(d->output == dst_discard);
    dst_release(d);

    // Larval drop off and a flow that may not sleep: the hold queue takes
    // 101 packets and refuses the next.
    init_xfrm.sysctl_larval_drop = 0;
    dst_hold(&rt->dst);
    d = xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
    KASSERT_FALSE(IS_ERR(d));
    KEXPECT_TRUE(d->flags & DST_XFRM_QUEUE);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 102; i++) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        skb_dst_set(skb, dst_clone(d));
        int err = dst_output(skb);
        if (err == 0)
            accepted++;
        else if (err == -EAGAIN)
            refused++;
    }
    KEXPECT_EQ(accepted, 101);
    KEXPECT_EQ(refused, 1);
    KEXPECT_EQ(skb_queue_len(&pol->polq.hold_queue), 101u);
    dst_release(d);

    // Above twice the collection threshold no further bundle entry is
    // made (flows of their own, so that the flow cache answers none).
    dst_ops* ops = &init_xfrm.xfrm4_dst_ops;
    unsigned int thresh = ops->gc_thresh;
    int base = atomic_read(&ops->entries);
    ops->gc_thresh = (base + 4) / 2;
    dst_entry* held[8];
    int made = 0;
    for (int i = 0; i < 8; i++) {
        flowi4 own = fl4;
        own.fl4_sport = htons(40000 + i);
        dst_hold(&rt->dst);
        held[i] = xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(&own), nullptr, 0);
        if (!IS_ERR(held[i]))
            made++;
        else
            KEXPECT_EQ(PTR_ERR(held[i]), -ENOBUFS);
    }
    KEXPECT_EQ(base + made, (int)ops->gc_thresh * 2 + 1);
    for (int i = 0; i < 8; i++)
        if (!IS_ERR(held[i]))
            dst_release(held[i]);
    ops->gc_thresh = thresh;
    init_xfrm.sysctl_larval_drop = 1;

    // Deleting the policy drops what it held.
    KEXPECT_EQ(xfrm_policy_delete(pol, XFRM_POLICY_OUT), 0);
    KEXPECT_EQ(skb_queue_len(&pol->polq.hold_queue), 0u);
    KEXPECT_FALSE(timer_pending(&pol->polq.hold_timer));
    xfrm_pol_put(pol);
    dst_release(&rt->dst);
    loopback_ipsec(false);
}

}  // namespace
