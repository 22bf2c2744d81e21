// IPv4 routes inside the kernel: routes cached in next hops outlive the
// packets that borrow them, path MTU reports land in next-hop exceptions
// that later routes carry, exception chains stay short, callers that fix
// the next hop get routes of their own, identifiers come from the
// destination's peer entry, forwarded source routes move on to their next
// hop, labelled-security options are checked, and reverse-path failures
// are counted.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/if.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

// A software Ethernet device without ARP that drops what it is given.
int rtt_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops rtt_ops = {.ndo_start_xmit = rtt_xmit};

void rtt_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &rtt_ops;
    dev->flags |= IFLAG_NOARP;
}

// The test device, up with 192.168.77.1/16.
net_device* rtt_dev()
{
    static net_device* dev;
    if (dev)
        return dev;
    net_device* d = alloc_netdev(0, "rtt%d", rtt_setup);
    if (!d)
        return nullptr;
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x78, 1};
    memcpy(d->dev_addr, mac, ETH_ALEN);
    if (register_netdev(d)) {
        free_netdev(d);
        return nullptr;
    }
    rtnl_lock();
    dev_open(d);
    rtnl_unlock();
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ifreq r = {};
    strlcpy(r.ifr_name, d->name, IFNAMSIZ);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr(192, 168, 77, 1);
    int err = devinet_ioctl(&init_net, 0x8916, &r);
    sin->sin_addr.s_addr = addr(255, 255, 0, 0);
    if (!err)
        err = devinet_ioctl(&init_net, 0x891c, &r);
    set_fs(old_fs);
    if (err)
        return nullptr;
    dev = d;
    return dev;
}

rtable* output_route(u32 daddr, u8 flags = 0)
{
    flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.flowi4_flags = flags;
    return ip_route_output_key(&init_net, &fl4);
}

// An ICMP error's quoted header from 192.168.77.1 to daddr.
sk_buff* quoted_header(u32 daddr)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = addr(192, 168, 77, 1);
    iph->daddr = daddr;
    return skb;
}

void report_mtu(u32 daddr, u32 mtu)
{
    sk_buff* skb = quoted_header(daddr);
    ipv4_update_pmtu(skb, &init_net, mtu, 0, 0, IPPROTO_UDP, 0);
    kfree_skb(skb);
}

u32 mtu_to(u32 daddr)
{
    rtable* rt = output_route(daddr);
    if (IS_ERR(rt))
        return 0;
    u32 mtu = dst_mtu(&rt->dst);
    ip_rt_put(rt);
    return mtu;
}

u32 fnhe_bucket(u32 a) { return (a ^ (a >> 11) ^ (a >> 22)) & (FNHE_HASH_SIZE - 1); }

fib_nh* nexthop_of(u32 daddr)
{
    flowi4 fl4 = {};
    fl4.daddr = daddr;
    fib_result res;
    if (fib_lookup(&init_net, &fl4, &res))
        return nullptr;
    return &FIB_RES_NH(res);
}

// Output routes are cached per CPU: tests that compare them stay on one.
struct [[nodiscard]] pin_to_cpu0 {
    pin_to_cpu0() { set_cpus_allowed_ptr(current, cpumask_of(0)); }
    ~pin_to_cpu0() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
};

// A datagram as the receive path gets it.
sk_buff* local_packet(net_device* dev, u32 saddr, u32 daddr)
{
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 32);
    auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 8));
    memset(iph, 0, sizeof(iphdr) + 8);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(28);
    iph->ttl = 64;
    iph->protocol = 253;
    iph->saddr = saddr;
    iph->daddr = daddr;
    iph->check = ip_fast_csum(iph, 5);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

}  // namespace

// A route that a newer one pushes out of a next-hop slot stays alive while
// packets that borrowed it are still being handled.
KTEST_STAGE(KTEST_LATE, route, replaced_route_outlives_borrowers)
{
    // eth0, opened by earlier tests, reports its link later; the change
    // would flush every route in the middle of the count below.
    net_device* eth = __dev_get_by_name(&init_net, "eth0");
    for (int i = 0; eth && (eth->flags & IFLAG_UP) && !netif_carrier_ok(eth) && i < 500; i++)
        msleep(10);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();

    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    ipv4_devconf_set(__in_dev_get_rtnl(lo), IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    ipv4_devconf_set(__in_dev_get_rtnl(lo), IPV4_DEVCONF_ACCEPT_LOCAL, 1);
    rtnl_unlock();
    const u32 local = addr(127, 0, 0, 1);
    // Routes that earlier tests let go are freed before counting.
    rcu_barrier();

    local_bh_disable();
    sk_buff* first = local_packet(lo, local, local);
    KASSERT_EQ(ip_route_input_noref(first, local, local, 0, lo), 0);
    kfree_skb(first);
    local_bh_enable();
    // A stale route that the first lookup pushed out must be gone before
    // the count is taken; routes are freed after a scheduler grace period.
    rcu_barrier_sched();
    local_bh_disable();
    rcu_read_lock();
    sk_buff* borrower = local_packet(lo, local, local);
    KASSERT_EQ(ip_route_input_noref(borrower, local, local, 0, lo), 0);
    KEXPECT_TRUE(skb_dst_is_noref(borrower));
    rtable* old = skb_rtable(borrower);
    int old_genid = old->rt_genid;
    int entries = atomic_read(&ipv4_dst_ops.entries);

    rt_cache_flush(&init_net);
    sk_buff* next = local_packet(lo, local, local);
    KASSERT_EQ(ip_route_input_noref(next, local, local, 0, lo), 0);
    KEXPECT_TRUE(skb_rtable(next) != old);
    // The new route came on top; the old one is not gone yet.
    KEXPECT_EQ(atomic_read(&ipv4_dst_ops.entries), entries + 1);
    KEXPECT_EQ(old->rt_genid, old_genid);
    KEXPECT_TRUE(old->dst.input == ip_local_deliver);
    kfree_skb(next);
    skb_dst_drop(borrower);
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(borrower);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&ipv4_dst_ops.entries), entries);
}

// Path MTU reports: recorded in the next hop's exception for the
// destination and carried by the routes made afterwards, raised to the
// minimum, refused above the device's MTU, accepted up to it.
KTEST_STAGE(KTEST_LATE, route, path_mtu_reaches_later_routes)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    pin_to_cpu0 pin;
    const u32 dst = addr(192, 168, 77, 9);
    rtable* rt = output_route(dst);
    KASSERT_FALSE(IS_ERR(rt));
    KEXPECT_EQ(dst_mtu(&rt->dst), 1500u);
    rtable* again = output_route(dst);
    KEXPECT_TRUE(again == rt);
    ip_rt_put(again);

    report_mtu(dst, 1400);
    // The route without a learned MTU was killed: its holders look again.
    KEXPECT_TRUE(dst_check(&rt->dst, 0) == nullptr);
    ip_rt_put(rt);
    rt = output_route(dst);
    KASSERT_FALSE(IS_ERR(rt));
    KEXPECT_EQ(dst_mtu(&rt->dst), 1400u);
    KEXPECT_EQ(mtu_to(addr(192, 168, 77, 10)), 1500u);

    static const struct {
        u32 report, want;
    } cases[] = {
        {500, 552},    // below the minimum
        {1600, 552},   // above the device's MTU: ignored
        {1500, 1500},  // the device's MTU itself
        {1300, 1300},
    };
    for (const auto& c : cases) {
        report_mtu(dst, c.report);
        KEXPECT_EQ(dst_mtu(&rt->dst), c.want);
        KEXPECT_EQ(mtu_to(dst), c.want);
    }
    ip_rt_put(rt);
}

// A seventh destination in a bucket of six reuses the exception that was
// touched longest ago.
KTEST_STAGE(KTEST_LATE, route, exception_chains_stay_short)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    pin_to_cpu0 pin;
    fib_nh* nh = nexthop_of(addr(192, 168, 1, 20));
    KASSERT_TRUE(nh != nullptr);
    // A bucket that no earlier report used.
    u32 bucket = fnhe_bucket(addr(192, 168, 1, 20));
    for (int x = 20; nh->nh_exceptions && nh->nh_exceptions[bucket].chain && x < 250; x++)
        bucket = fnhe_bucket(addr(192, 168, 1, x));
    u32 dsts[7];
    int n = 0;
    for (int y = 1; y < 255 && n < 7; y++)
        for (int x = 20; x < 250 && n < 7; x++)
            if (fnhe_bucket(addr(192, 168, y, x)) == bucket)
                dsts[n++] = addr(192, 168, y, x);
    KASSERT_EQ(n, 7);
    for (int i = 0; i < 7; i++) {
        report_mtu(dsts[i], 1200 + i);
        msleep(2);
    }
    KASSERT_TRUE(nh->nh_exceptions != nullptr);
    int depth = 0;
    for (fib_nh_exception* f = nh->nh_exceptions[bucket].chain; f; f = f->fnhe_next)
        depth++;
    KEXPECT_EQ(depth, 6);
    KEXPECT_EQ(mtu_to(dsts[0]), 1500u);
    for (int i = 1; i < 7; i++)
        KEXPECT_EQ(mtu_to(dsts[i]), 1200u + i);
}

// A caller that fixes the next hop itself gets an uncached route to it;
// others share the one cached in the next hop.
KTEST_STAGE(KTEST_LATE, route, known_next_hop_is_not_cached)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    pin_to_cpu0 pin;
    const u32 dst = addr(192, 168, 78, 3);
    rtable* a = output_route(dst, FLOWI_FLAG_KNOWN_NH);
    rtable* b = output_route(dst, FLOWI_FLAG_KNOWN_NH);
    KASSERT_FALSE(IS_ERR(a));
    KASSERT_FALSE(IS_ERR(b));
    KEXPECT_TRUE(a != b);
    KEXPECT_TRUE(a->dst.flags & DST_NOCACHE);
    KEXPECT_EQ(a->rt_gateway, dst);
    ip_rt_put(a);
    ip_rt_put(b);
    a = output_route(dst);
    b = output_route(dst);
    KEXPECT_TRUE(a == b);
    KEXPECT_FALSE(a->dst.flags & DST_NOCACHE);
    KEXPECT_EQ(a->rt_gateway, 0u);
    ip_rt_put(a);
    ip_rt_put(b);
}

namespace {

long lookup_on_this_cpu(void* arg)
{
    rtable* rt = output_route(*static_cast<u32*>(arg));
    if (IS_ERR(rt))
        return 0;
    ip_rt_put(rt);
    return (long)rt;
}

}  // namespace

// Each CPU caches output routes of a next hop in a slot of its own.
KTEST_STAGE(KTEST_LATE, route, output_slots_per_cpu)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    u32 dst = addr(192, 168, 79, 4);
    long on0 = work_on_cpu(0, lookup_on_this_cpu, &dst);
    long on1 = work_on_cpu(1, lookup_on_this_cpu, &dst);
    KEXPECT_TRUE(on0 && on1 && on0 != on1);
    KEXPECT_EQ(work_on_cpu(0, lookup_on_this_cpu, &dst), on0);
    KEXPECT_EQ(work_on_cpu(1, lookup_on_this_cpu, &dst), on1);
}

// A connected socket's route, taken by the transmit routine, is held once:
// by the socket.
KTEST_STAGE(KTEST_LATE, route, transmit_caches_one_reference)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sock* sk = so->sk;
    inet_sock* inet = inet_sk(sk);
    lock_sock(sk);
    inet->inet_daddr = addr(192, 168, 77, 20);
    inet->inet_saddr = addr(192, 168, 77, 1);
    inet->inet_dport = htons(9);
    inet->inet_sport = htons(40000);
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + 20, GFP_KERNEL);
    skb_reserve(skb, MAX_TCP_HEADER);
    memset(skb_put(skb, 20), 0, 20);
    skb->sk = sk;
    flowi4 fl4 = {};
    KEXPECT_TRUE(ip_queue_xmit(skb, &fl4) >= 0);
    dst_entry* dst = __sk_dst_get(sk);
    KASSERT_TRUE(dst != nullptr);
    msleep(10);
    KEXPECT_EQ(atomic_read(&dst->__refcnt), 1);
    KEXPECT_EQ(sk->sk_route_caps, dst->dev->features | NETIF_F_SG | NETIF_F_HW_CSUM);
    release_sock(sk);
    sock_release(so);
}

// The capabilities a route gives a socket: the device's offloads, every
// software segmentation kind when the device segments in software, less
// what the protocol forbids; scatter-gather, checksums and the device's
// offload limits only when the socket's segments can be offloaded and the
// route adds no headers of its own.
KTEST_STAGE(KTEST_LATE, route, route_capabilities_of_a_socket)
{
    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sock* sk = so->sk;
    static net_device dev;
    static dst_entry dst;
    dst.dev = &dev;
    dev.gso_max_size = 30000;
    dev.gso_max_segs = 20;
    constexpr u64 tso = NETIF_F_TSO, sg_csum = NETIF_F_SG | NETIF_F_HW_CSUM;
    struct {
        u64 features, nocaps;
        int gso_type;
        unsigned short header_len;
        u64 caps;
        bool limits;
    } const cases[] = {
        {tso | NETIF_F_SG, 0, SKB_GSO_TCPV4, 0, tso | sg_csum, true},
        {NETIF_F_GSO, 0, SKB_GSO_TCPV4, 0, NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | sg_csum, true},
        {NETIF_F_GSO | NETIF_F_RXCSUM, NETIF_F_GSO_MASK, SKB_GSO_TCPV4, 0, NETIF_F_GSO | NETIF_F_RXCSUM, false},
        {tso | NETIF_F_IP_CSUM, 0, SKB_GSO_TCPV4, 8, NETIF_F_IP_CSUM, false},
        {NETIF_F_IP_CSUM, 0, SKB_GSO_TCPV4, 0, NETIF_F_IP_CSUM, false},
        {tso, 0, SKB_GSO_UDP, 0, tso, false},
    };
    lock_sock(sk);
    for (const auto& c : cases) {
        dev.features = c.features;
        dst.header_len = c.header_len;
        sk->sk_route_nocaps = c.nocaps;
        sk->sk_gso_type = c.gso_type;
        sk->sk_gso_max_size = 1;
        sk->sk_gso_max_segs = 1;
        sk->sk_dst_cache = nullptr;
        sk_setup_caps(sk, &dst);
        KEXPECT_EQ(__sk_dst_get(sk), &dst);
        KEXPECT_EQ(sk->sk_route_caps, c.caps);
        KEXPECT_EQ(sk->sk_gso_max_size, c.limits ? 30000u : 1u);
        KEXPECT_EQ(sk->sk_gso_max_segs, c.limits ? 20 : 1);
    }
    // The route is the test's own: the socket must not release it.
    sk->sk_dst_cache = nullptr;
    release_sock(sk);
    sock_release(so);
}

// Identifiers for datagrams that may be fragmented come from the
// destination's peer entry: a packet of ten segments takes ten, and the
// counter skips 0.
KTEST_STAGE(KTEST_LATE, route, identifiers_from_peer_entries)
{
    const u32 dst = addr(192, 168, 80, 5);
    inet_peer* peer = inet_getpeer_v4(dst, 1);
    KASSERT_TRUE(peer != nullptr);
    iphdr iph = {};
    iph.daddr = dst;
    int start = atomic_read(&peer->id_counter);
    __ip_select_ident(&iph, nullptr, 9);
    KEXPECT_EQ(atomic_read(&peer->id_counter), start + 10);
    KEXPECT_EQ(ntohs(iph.id), u16(start + 10));
    __ip_select_ident(&iph, nullptr, 0);
    KEXPECT_EQ(atomic_read(&peer->id_counter), start + 11);
    atomic_set(&peer->id_counter, -10);
    __ip_select_ident(&iph, nullptr, 9);
    KEXPECT_EQ(atomic_read(&peer->id_counter), 1);
    KEXPECT_EQ(ntohs(iph.id), 1);
    inet_putpeer(peer);
}

// A forwarded packet with a loose source route: receive processing chose
// the next hop A; forwarding makes A the destination, writes this host in
// A's slot and moves the pointer past it.
KTEST_STAGE(KTEST_LATE, route, forwarded_source_route_moves_on)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    const u32 a = addr(192, 168, 81, 1), b = addr(192, 168, 81, 2), us = addr(192, 168, 77, 1);
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* h = static_cast<u8*>(skb_put(skb, 32));
    memset(h, 0, 32);
    auto* iph = reinterpret_cast<iphdr*>(h);
    iph->version = 4;
    iph->ihl = 8;
    iph->tot_len = htons(32);
    iph->ttl = 10;
    iph->saddr = addr(192, 168, 77, 50);
    iph->daddr = us;
    u8* opt = h + 20;
    opt[0] = 131, opt[1] = 11, opt[2] = 4;
    memcpy(opt + 3, &a, 4);
    memcpy(opt + 7, &b, 4);
    opt[11] = 0;
    skb_reset_network_header(skb);
    rtable* rt = output_route(a);
    KASSERT_FALSE(IS_ERR(rt));
    skb_dst_set(skb, &rt->dst);
    ip_options* o = &IPCB(skb)->opt;
    memset(o, 0, sizeof(*o));
    o->optlen = 12;
    o->srr = 20;
    o->srr_is_hit = 1;
    o->nexthop = a;
    ip_forward_options(skb);
    KEXPECT_EQ(iph->daddr, a);
    KEXPECT_EQ(opt[2], 8);
    u32 slot;
    memcpy(&slot, opt + 3, 4);
    KEXPECT_EQ(slot, iph->saddr);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
    kfree_skb(skb);
}

// Security label options from a privileged socket: checked, not refused.
KTEST_STAGE(KTEST_LATE, route, security_label_options_are_checked)
{
    static const struct {
        const char* what;
        u8 bytes[12];
        int len, want;
    } cases[] = {
        {"well formed", {134, 8, 0, 0, 0, 1, 1, 2}, 8, 0},
        {"two tags", {134, 10, 0, 0, 0, 7, 1, 2, 5, 2}, 10, 0},
        {"too short", {134, 6, 0, 0, 0, 1}, 6, -EINVAL},
        {"no domain", {134, 8, 0, 0, 0, 0, 1, 2}, 8, -EINVAL},
        {"tag past the end", {134, 8, 0, 0, 0, 1, 1, 3}, 8, -EINVAL},
        {"tag of length 0", {134, 8, 0, 0, 0, 1, 1, 0}, 8, -EINVAL},
        {"twice", {134, 8, 0, 0, 0, 1, 1, 2, 134, 2}, 10, -EINVAL},
    };
    for (const auto& c : cases) {
        ip_options_rcu* slot = nullptr;
        int err = ip_options_get(&init_net, &slot, const_cast<u8*>(c.bytes), c.len);
        if (!KEXPECT_EQ(err, c.want))
            printk(KERN_INFO "case: %s\n", c.what);
        if (!err)
            KEXPECT_EQ(slot->opt.cipso, 20);
        kfree(slot);
    }
}

// A packet whose source fails the reverse-path check is dropped and
// counted.
KTEST_STAGE(KTEST_LATE, route, reverse_path_failures_are_counted)
{
    net_device* dev = rtt_dev();
    KASSERT_TRUE(dev != nullptr);
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_RP_FILTER, 1);
    rtnl_unlock();
    unsigned long before = net_stats_read(&init_net, NET_MIB_IPRPFILTER);
    sk_buff* skb = local_packet(dev, addr(10, 99, 0, 1), addr(192, 168, 77, 1));
    local_bh_disable();
    ip_rcv(skb, dev, nullptr, dev);
    local_bh_enable();
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_IPRPFILTER), before + 1);
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_RP_FILTER, 0);
    rtnl_unlock();
}

// A datagram on lo from one of our own addresses to another: without
// filtering the source is still looked up, since lo is the interface local
// delivery names; a local source then needs accept_local. With redirects
// off everywhere nothing is looked up.
KTEST_STAGE(KTEST_LATE, route, local_sources_need_accept_local)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    in_device* in_dev = __in_dev_get_rtnl(lo);
    int accept_local = ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_LOCAL);
    int redirects = ipv4_devconf_get(in_dev, IPV4_DEVCONF_SEND_REDIRECTS);
    int all_redirects = IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS);
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    rtnl_unlock();
    const u32 local = addr(127, 0, 0, 1);
    struct {
        int accept_local, redirects;
        int result;
    } cases[] = {{0, 1, -EINVAL}, {1, 1, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        rtnl_lock();
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_ACCEPT_LOCAL, c.accept_local);
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_SEND_REDIRECTS, c.redirects);
        IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = c.redirects;
        rtnl_unlock();
        rt_cache_flush(&init_net);
        sk_buff* skb = local_packet(lo, local, local);
        local_bh_disable();
        KEXPECT_EQ(ip_route_input_noref(skb, local, local, 0, lo), c.result);
        kfree_skb(skb);
        local_bh_enable();
    }
    rtnl_lock();
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_ACCEPT_LOCAL, accept_local);
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_SEND_REDIRECTS, redirects);
    IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = all_redirects;
    rtnl_unlock();
    rt_cache_flush(&init_net);
}

// Packets without a route: with forwarding on, each sender gets a burst
// of at most five unreachable errors; with it off, none, only counted.
KTEST_STAGE(KTEST_LATE, route, unreachable_errors_are_rate_limited)
{
    net_device* dev = rtt_dev();
    KASSERT_TRUE(dev != nullptr);
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_FORWARDING, 1);
    rtnl_unlock();
    int ratemask = init_net.ipv4.sysctl_icmp_ratemask;
    init_net.ipv4.sysctl_icmp_ratemask = 0;
    unsigned long sent = icmpmsg_stats_read(&init_net, 0x100 + (ICMP_DEST_UNREACH));
    unsigned long no_routes = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES);
    local_bh_disable();
    for (int i = 0; i < 10; i++)
        ip_rcv(local_packet(dev, addr(192, 168, 77, 61), addr(10, 123, 0, 1)), dev, nullptr, dev);
    local_bh_enable();
    KEXPECT_EQ(icmpmsg_stats_read(&init_net, 0x100 + (ICMP_DEST_UNREACH)), sent + 5);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES), no_routes + 10);

    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_FORWARDING, 0);
    rtnl_unlock();
    rt_cache_flush(&init_net);
    sent = icmpmsg_stats_read(&init_net, 0x100 + (ICMP_DEST_UNREACH));
    no_routes = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES);
    local_bh_disable();
    for (int i = 0; i < 3; i++)
        ip_rcv(local_packet(dev, addr(192, 168, 77, 62), addr(10, 123, 0, 1)), dev, nullptr, dev);
    local_bh_enable();
    KEXPECT_EQ(icmpmsg_stats_read(&init_net, 0x100 + (ICMP_DEST_UNREACH)), sent);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES), no_routes + 3);
    init_net.ipv4.sysctl_icmp_ratemask = ratemask;
}

namespace {

// What ip_fragment hands on: each fragment's buffer, data length, offset
// field and more-fragments bit.
struct piece {
    const sk_buff* skb;
    unsigned int data_len, offset;
    bool more;
    bool sum_ok;
};
piece pieces[8];
int npieces;

int capture_piece(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    if (npieces < 8)
        pieces[npieces++] = {skb, ntohs(iph->tot_len) - iph->ihl * 4u, unsigned(ntohs(iph->frag_off) & IP_OFFSET),
                             (ntohs(iph->frag_off) & IP_MF) != 0, ip_fast_csum(iph, iph->ihl) == 0};
    kfree_skb(skb);
    return 0;
}

sk_buff* datagram_head(rtable* rt, unsigned int data, u16 frag_off)
{
    sk_buff* skb = alloc_skb(64 + 20 + data, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* iph = static_cast<iphdr*>(skb_put(skb, 20 + data));
    memset(iph, 0, 20 + data);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->frag_off = htons(frag_off);
    iph->saddr = addr(192, 168, 77, 1);
    iph->daddr = addr(192, 168, 82, 7);
    iph->tot_len = htons(20 + data);
    skb_reset_network_header(skb);
    skb_dst_set(skb, dst_clone(&rt->dst));
    skb->local_df = 1;
    return skb;
}

}  // namespace

// A 3000-byte datagram on a 1500-byte route leaves as 1480, 1480 and 20
// bytes at offsets 0, 185 and 370, whether it is one buffer (copied) or
// was assembled in fragment-sized buffers (sent in them); a middle
// fragment keeps more-fragments on every piece and continues its offset.
KTEST_STAGE(KTEST_LATE, route, fragments_of_a_datagram)
{
    KASSERT_TRUE(rtt_dev() != nullptr);
    rtable* rt = output_route(addr(192, 168, 82, 7));
    KASSERT_FALSE(IS_ERR(rt));
    KASSERT_EQ(dst_mtu(&rt->dst), 1500u);

    for (bool assembled : {false, true}) {
        sk_buff* skb = datagram_head(rt, assembled ? 1480 : 2980, 0);
        sk_buff* parts[2] = {};
        if (assembled) {
            sk_buff** tail = &skb_shinfo(skb)->frag_list;
            const unsigned int sizes[2] = {1480, 20};
            for (int i = 0; i < 2; i++) {
                sk_buff* f = alloc_skb(64 + sizes[i], GFP_KERNEL);
                skb_reserve(f, 64);
                memset(skb_put(f, sizes[i]), 0, sizes[i]);
                *tail = parts[i] = f;
                tail = &f->next;
                skb->len += f->len;
                skb->data_len += f->len;
                skb->truesize += f->truesize;
            }
        }
        unsigned long creates = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_FRAGCREATES), oks = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_FRAGOKS);
        npieces = 0;
        KEXPECT_EQ(ip_fragment(skb, capture_piece), 0);
        KASSERT_EQ(npieces, 3);
        static const piece want[3] = {{nullptr, 1480, 0, true, true}, {nullptr, 1480, 185, true, true},
                                      {nullptr, 20, 370, false, true}};
        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(pieces[i].data_len, want[i].data_len);
            KEXPECT_EQ(pieces[i].offset, want[i].offset);
            KEXPECT_EQ(pieces[i].more, want[i].more);
            KEXPECT_TRUE(pieces[i].sum_ok);
        }
        if (assembled) {
            KEXPECT_TRUE(pieces[1].skb == parts[0]);
            KEXPECT_TRUE(pieces[2].skb == parts[1]);
        }
        KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_FRAGCREATES), creates + 3);
        KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_FRAGOKS), oks + 1);
    }

    npieces = 0;
    sk_buff* middle = datagram_head(rt, 1600, IP_MF | 100);
    KEXPECT_EQ(ip_fragment(middle, capture_piece), 0);
    KASSERT_EQ(npieces, 2);
    KEXPECT_EQ(pieces[0].offset, 100u);
    KEXPECT_EQ(pieces[1].offset, 100u + 185);
    KEXPECT_TRUE(pieces[0].more && pieces[1].more);
    KEXPECT_EQ(pieces[1].data_len, 120u);
    ip_rt_put(rt);
}
