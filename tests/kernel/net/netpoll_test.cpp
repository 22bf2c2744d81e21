// Polled device access on a test Ethernet device whose transmit keeps the
// frames it is given (or refuses them while told to be busy) and whose
// poll controller counts its calls: option parsing, the datagrams built,
// the busy path, the receive filter and the ARP answers while trapped.
#include <drelm/etherdevice.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/netpoll.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/rtnetlink.h>

namespace {

constexpr u8 PEER_MAC[ETH_ALEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u32 LOCAL_IP = 0x0a000001, REMOTE_IP = 0x0a000002;  // host order

struct {
    sk_buff_head sent;
    int busy;  // transmissions still to refuse
    int refused;
    int polls;
} npt;

int npt_xmit(sk_buff* skb, net_device*)
{
    if (npt.busy > 0) {
        npt.busy--;
        npt.refused++;
        return NETDEV_TX_BUSY;
    }
    skb_queue_tail(&npt.sent, skb);
    return NETDEV_TX_OK;
}

void npt_poll_controller(net_device*) { npt.polls++; }

const net_device_ops npt_ops = {.ndo_start_xmit = npt_xmit, .ndo_poll_controller = npt_poll_controller};

void npt_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &npt_ops;
    static const u8 addr[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
}

struct rx_seen {
    int calls;
    int port;
    int len;
    char data[32];
} seen;

void rx_hook(netpoll*, int port, char* msg, int len)
{
    seen.calls++;
    seen.port = port;
    seen.len = len;
    memcpy(seen.data, msg, min(len, (int)sizeof(seen.data)));
}

net_device* npt_dev()
{
    static net_device* dev;
    if (dev)
        return dev;
    skb_queue_head_init(&npt.sent);
    dev = alloc_netdev(0, "npt%d", npt_setup);
    if (!dev || register_netdev(dev))
        return dev = nullptr;
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    return dev;
}

void init_client(netpoll* np, net_device* dev)
{
    memset(np, 0, sizeof(*np));
    np->name = "npt";
    strlcpy(np->dev_name, dev->name, IFNAMSIZ);
    np->local_ip.ip = htonl(LOCAL_IP);
    np->remote_ip.ip = htonl(REMOTE_IP);
    np->local_port = 6665;
    np->remote_port = 6666;
    memcpy(np->remote_mac, PEER_MAC, ETH_ALEN);
}

// A received IPv4/UDP frame as the driver hands it on: data at the IP
// header.  ip_len and udp_len override the true lengths when not 0.
sk_buff* udp_frame(net_device* dev, u32 saddr, u32 daddr, u16 sport, u16 dport, const char* msg, int ip_len = 0,
                   int udp_len = 0, bool bad_sum = false)
{
    const int n = strlen(msg);
    const int total = ETH_HLEN + sizeof(iphdr) + sizeof(udphdr) + n;
    sk_buff* skb = alloc_skb(total + 32, GFP_KERNEL);
    skb_reserve(skb, 16);
    u8* d = static_cast<u8*>(skb_put(skb, total));
    ethhdr* eth = reinterpret_cast<ethhdr*>(d);
    memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_source, PEER_MAC, ETH_ALEN);
    eth->h_proto = htons(ETH_P_IP);
    iphdr* iph = reinterpret_cast<iphdr*>(d + ETH_HLEN);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(ip_len ? ip_len : sizeof(iphdr) + sizeof(udphdr) + n);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = htonl(saddr);
    iph->daddr = htonl(daddr);
    iph->check = ip_fast_csum(reinterpret_cast<u8*>(iph), 5);
    udphdr* uh = reinterpret_cast<udphdr*>(iph + 1);
    uh->source = htons(sport);
    uh->dest = htons(dport);
    uh->len = htons(udp_len ? udp_len : sizeof(udphdr) + n);
    uh->check = 0;
    memcpy(uh + 1, msg, n);
    uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, sizeof(udphdr) + n, IPPROTO_UDP,
                                  csum_partial(uh, sizeof(udphdr) + n, 0));
    if (!uh->check)
        uh->check = 0xffff;
    if (bad_sum)
        uh->check ^= 0x0101;
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// The frame is freed by the caller when the polled path did not take it.
bool offer(sk_buff* skb)
{
    local_bh_disable();
    bool taken = netpoll_rx(skb);
    local_bh_enable();
    if (!taken)
        kfree_skb(skb);
    return taken;
}

void drain_sent()
{
    skb_queue_purge(&npt.sent);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, netpoll, parse_options)
{
    struct {
        const char* text;
        int result;
        u16 local_port, remote_port;
        u32 local_ip, remote_ip;
        const char* dev;
        u8 mac0;
    } const cases[] = {
        {"6665@10.0.0.1/eth0,6666@10.0.0.2/00:11:22:33:44:55", 0, 6665, 6666, 0x0a000001, 0x0a000002, "eth0", 0x00},
        // Only the remote address: the rest stays as the client set it.
        {"@/,@10.0.0.9/", 0, 1, 2, 0x01010101, 0x0a000009, "keep", 0xaa},
        {"6665@10.0.0.1/eth0,6666@fe80::1/", -1, 6665, 6666, 0x0a000001, 0x02020202, "eth0", 0xaa},
        {"70000@10.0.0.1/eth0,6666@10.0.0.2/", -1, 1, 2, 0x01010101, 0x02020202, "keep", 0xaa},
        {"6665@10.0.0.1/a-device-name-too-long,6666@10.0.0.2/", -1, 6665, 2, 0x0a000001, 0x02020202, "keep", 0xaa},
        {"6665@10.0.0.1/eth0,6666@10.0.0.2/zz:11", -1, 6665, 6666, 0x0a000001, 0x0a000002, "eth0", 0xaa},
        // Blanks are warned about, and the number after them is refused.
        {"6665@10.0.0.1/eth0, 6666@10.0.0.2/", -1, 6665, 2, 0x0a000001, 0x02020202, "eth0", 0xaa},
        {"6665@10.0.0.1/eth0,6666@10.0.0.2", -1, 6665, 6666, 0x0a000001, 0x02020202, "eth0", 0xaa},
    };
    for (const auto& c : cases) {
        netpoll np;
        memset(&np, 0, sizeof(np));
        np.name = "kt";
        np.local_port = 1;
        np.remote_port = 2;
        np.local_ip.ip = htonl(0x01010101);
        np.remote_ip.ip = htonl(0x02020202);
        strlcpy(np.dev_name, "keep", IFNAMSIZ);
        memset(np.remote_mac, 0xaa, ETH_ALEN);
        char text[80];
        strlcpy(text, c.text, sizeof(text));
        KEXPECT_EQ(netpoll_parse_options(&np, text), c.result);
        KEXPECT_EQ(np.local_port, c.local_port);
        KEXPECT_EQ(np.remote_port, c.remote_port);
        KEXPECT_EQ(ntohl(np.local_ip.ip), c.local_ip);
        if (c.remote_ip != 0x02020202 || c.result == 0)
            KEXPECT_EQ(ntohl(np.remote_ip.ip), c.remote_ip);
        KEXPECT_STREQ(np.dev_name, c.dev);
        KEXPECT_EQ(np.remote_mac[0], c.mac0);
        KEXPECT_FALSE(np.ipv6);
    }
}

KTEST_STAGE(KTEST_LATE, netpoll, setup_refuses)
{
    netpoll np;
    init_client(&np, npt_dev());
    strlcpy(np.dev_name, "nosuchdev0", IFNAMSIZ);
    KEXPECT_EQ(netpoll_setup(&np), -ENODEV);
    // The loopback device has no poll controller.
    init_client(&np, npt_dev());
    strlcpy(np.dev_name, "lo", IFNAMSIZ);
    KEXPECT_EQ(netpoll_setup(&np), -EOPNOTSUPP);
}

// A 10-byte message: UDP length 18, IP length 38, both checksums right,
// the client's addresses, ports and MAC; then a device refusing twice is
// polled between the tries and sends on the third.
KTEST_STAGE(KTEST_LATE, netpoll, send_udp)
{
    net_device* dev = npt_dev();
    KASSERT_NE(dev, nullptr);
    netpoll np;
    init_client(&np, dev);
    KASSERT_EQ(netpoll_setup(&np), 0);
    KEXPECT_TRUE(dev->npinfo != nullptr);
    drain_sent();

    netpoll_send_udp(&np, "0123456789", 10);
    sk_buff* skb = skb_dequeue(&npt.sent);
    KASSERT_TRUE(skb != nullptr);
    KEXPECT_EQ(skb->len, (unsigned)(ETH_HLEN + 38));
    const ethhdr* eth = reinterpret_cast<const ethhdr*>(skb->data);
    KEXPECT_MEMEQ(eth->h_dest, PEER_MAC, ETH_ALEN);
    KEXPECT_MEMEQ(eth->h_source, dev->dev_addr, ETH_ALEN);
    KEXPECT_EQ(ntohs(eth->h_proto), ETH_P_IP);
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data + ETH_HLEN);
    KEXPECT_EQ(iph->version, 4);
    KEXPECT_EQ(iph->ihl, 5);
    KEXPECT_EQ(ntohs(iph->tot_len), 38);
    KEXPECT_EQ(iph->ttl, 64);
    KEXPECT_EQ(iph->protocol, IPPROTO_UDP);
    KEXPECT_EQ(ntohs(iph->frag_off), 0);
    KEXPECT_EQ(ip_fast_csum(reinterpret_cast<const u8*>(iph), 5), 0);
    KEXPECT_EQ(ntohl(iph->saddr), LOCAL_IP);
    KEXPECT_EQ(ntohl(iph->daddr), REMOTE_IP);
    const udphdr* uh = reinterpret_cast<const udphdr*>(iph + 1);
    KEXPECT_EQ(ntohs(uh->len), 18);
    KEXPECT_EQ(ntohs(uh->source), 6665);
    KEXPECT_EQ(ntohs(uh->dest), 6666);
    KEXPECT_EQ(csum_tcpudp_magic(iph->saddr, iph->daddr, 18, IPPROTO_UDP, csum_partial(uh, 18, 0)), 0);
    KEXPECT_MEMEQ(uh + 1, "0123456789", 10);
    const u16 first_id = ntohs(iph->id);
    kfree_skb(skb);

    npt.busy = 2;
    npt.refused = 0;
    npt.polls = 0;
    netpoll_send_udp(&np, "again", 5);
    KEXPECT_EQ(npt.refused, 2);
    KEXPECT_GE(npt.polls, 2);
    skb = skb_dequeue(&npt.sent);
    KASSERT_TRUE(skb != nullptr);
    KEXPECT_EQ(ntohs(reinterpret_cast<const iphdr*>(skb->data + ETH_HLEN)->id), (u16)(first_id + 1));
    kfree_skb(skb);

    // Refused on every try: left to the transmit work, which sends it once
    // the device takes frames again.
    npt.busy = 1000;
    netpoll_send_udp(&np, "later", 5);
    KEXPECT_EQ(skb_queue_len(&npt.sent), 0u);
    npt.busy = 0;
    for (int i = 0; i < 100 && !skb_queue_len(&npt.sent); i++)
        msleep(10);
    KEXPECT_EQ(skb_queue_len(&npt.sent), 1u);
    drain_sent();

    netpoll_cleanup(&np);
    synchronize_rcu();
    msleep(50);
    KEXPECT_TRUE(dev->npinfo == nullptr);
}

// Frames for the client reach its hook and are taken; others, and frames
// whose lengths or checksums lie, go on to the stack untouched unless only
// polled I/O may run.
KTEST_STAGE(KTEST_LATE, netpoll, receive_filter)
{
    net_device* dev = npt_dev();
    KASSERT_NE(dev, nullptr);
    netpoll np;
    init_client(&np, dev);
    np.rx_hook = rx_hook;
    KASSERT_EQ(netpoll_setup(&np), 0);

    struct {
        const char* what;
        u32 saddr, daddr;
        u16 dport;
        int ip_len, udp_len;
        bool bad_sum;
        bool taken;
    } const cases[] = {
        {"for the client", REMOTE_IP, LOCAL_IP, 6665, 0, 0, false, true},
        {"other port", REMOTE_IP, LOCAL_IP, 7000, 0, 0, false, false},
        {"other sender", 0x0a000003, LOCAL_IP, 6665, 0, 0, false, false},
        {"other destination", REMOTE_IP, 0x0a000004, 6665, 0, 0, false, false},
        {"UDP length short", REMOTE_IP, LOCAL_IP, 6665, 0, 12, false, false},
        {"UDP length long", REMOTE_IP, LOCAL_IP, 6665, 0, 200, false, false},
        {"IP length past the frame", REMOTE_IP, LOCAL_IP, 6665, 400, 0, false, false},
        {"IP length inside the header", REMOTE_IP, LOCAL_IP, 6665, 12, 0, false, false},
        {"bad UDP checksum", REMOTE_IP, LOCAL_IP, 6665, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        seen.calls = 0;
        sk_buff* skb = udp_frame(dev, c.saddr, c.daddr, 4444, c.dport, "hello", c.ip_len, c.udp_len, c.bad_sum);
        if (!KEXPECT_EQ(offer(skb), c.taken))
            printk(KERN_INFO "netpoll-kt: case '%s'\n", c.what);
        KEXPECT_EQ(seen.calls, c.taken ? 1 : 0);
    }
    KEXPECT_EQ(seen.port, 4444);
    KEXPECT_EQ(seen.len, 5);
    KEXPECT_MEMEQ(seen.data, "hello", 5);

    // Through the receive path of the device itself.
    seen.calls = 0;
    KEXPECT_EQ(netif_rx(udp_frame(dev, REMOTE_IP, LOCAL_IP, 4444, 6665, "hi")), NET_RX_DROP);
    KEXPECT_EQ(seen.calls, 1);

    // Trapped: what the client does not want is dropped, and an ARP
    // request for its address is answered at the next poll.
    netpoll_set_trap(1);
    KEXPECT_TRUE(offer(udp_frame(dev, REMOTE_IP, LOCAL_IP, 4444, 7000, "x")));
    sk_buff* arp = arp_create(ARPOP_REQUEST, ETH_P_ARP, htonl(LOCAL_IP), dev, htonl(REMOTE_IP), nullptr, PEER_MAC,
                              nullptr);
    KASSERT_TRUE(arp != nullptr);
    memcpy(reinterpret_cast<ethhdr*>(arp->data)->h_dest, dev->dev_addr, ETH_ALEN);
    arp->protocol = eth_type_trans(arp, dev);
    KEXPECT_TRUE(offer(arp));
    drain_sent();
    local_irq_disable();
    netpoll_poll_dev(dev);
    local_irq_enable();
    netpoll_set_trap(0);
    sk_buff* reply = skb_dequeue(&npt.sent);
    KASSERT_TRUE(reply != nullptr);
    const ethhdr* eth = reinterpret_cast<const ethhdr*>(reply->data);
    KEXPECT_MEMEQ(eth->h_dest, PEER_MAC, ETH_ALEN);
    KEXPECT_EQ(ntohs(eth->h_proto), ETH_P_ARP);
    const arphdr* ah = reinterpret_cast<const arphdr*>(reply->data + ETH_HLEN);
    KEXPECT_EQ(ntohs(ah->ar_op), ARPOP_REPLY);
    const u8* p = reinterpret_cast<const u8*>(ah + 1);
    KEXPECT_MEMEQ(p, dev->dev_addr, ETH_ALEN);
    u32 sip, tip;
    memcpy(&sip, p + ETH_ALEN, 4);
    KEXPECT_MEMEQ(p + ETH_ALEN + 4, PEER_MAC, ETH_ALEN);
    memcpy(&tip, p + 2 * ETH_ALEN + 4, 4);
    KEXPECT_EQ(ntohl(sip), LOCAL_IP);
    KEXPECT_EQ(ntohl(tip), REMOTE_IP);
    kfree_skb(reply);
    drain_sent();

    netpoll_cleanup(&np);
    // Without a client the frame is the stack's again.
    synchronize_rcu();
    seen.calls = 0;
    KEXPECT_FALSE(offer(udp_frame(dev, REMOTE_IP, LOCAL_IP, 4444, 6665, "late")));
    KEXPECT_EQ(seen.calls, 0);
}

// Two clients of one device, one with a receive hook and one without,
// cleaned up in either order: the hookless client was never on the receive
// list, and the other keeps its frames until it goes itself.
KTEST_STAGE(KTEST_LATE, netpoll, clients_with_and_without_a_hook)
{
    net_device* dev = npt_dev();
    KASSERT_NE(dev, nullptr);
    for (bool hookless_first : {true, false}) {
        netpoll hooked, hookless;
        init_client(&hooked, dev);
        hooked.rx_hook = rx_hook;
        init_client(&hookless, dev);
        KASSERT_EQ(netpoll_setup(&hooked), 0);
        KASSERT_EQ(netpoll_setup(&hookless), 0);

        netpoll_cleanup(hookless_first ? &hookless : &hooked);
        synchronize_rcu();
        seen.calls = 0;
        KEXPECT_EQ(offer(udp_frame(dev, REMOTE_IP, LOCAL_IP, 4444, 6665, "still")), hookless_first);
        KEXPECT_EQ(seen.calls, hookless_first ? 1 : 0);

        netpoll_cleanup(hookless_first ? &hooked : &hookless);
        synchronize_rcu();
        msleep(50);
        KEXPECT_TRUE(dev->npinfo == nullptr);
        KEXPECT_FALSE(offer(udp_frame(dev, REMOTE_IP, LOCAL_IP, 4444, 6665, "gone")));
    }
}
