// The IPsec engines end to end over loopback with a stand-in transform: a
// null "ESP" type and a transport mode registered the way a module would.
// Output builds a bundle and runs the state's counters and sequence
// numbers; input removes the header by SPI, checks the replay window and
// records the association, which the inbound check then demands.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/xfrm.h>

namespace {

constexpr u32 LOCALHOST = htonl(0x7f000001);
constexpr u32 SPI = 0x00c0ffee;
int type_outputs, type_inputs;

int null_output(xfrm_state*, sk_buff*)
{
    type_outputs++;
    return 0;
}

// Takes off the 8-byte header and says what follows it.
int null_input(xfrm_state*, sk_buff* skb)
{
    type_inputs++;
    int ihl = skb_network_header_len(skb);
    __skb_pull(skb, 8);
    skb_set_transport_header(skb, -ihl);
    return IPPROTO_UDP;
}

int transport_output(xfrm_state* x, sk_buff* skb) { return xfrm4_prepare_output(x, skb); }
int transport_output2(xfrm_state*, sk_buff*) { return 0; }

// Closes the gap the removed header left behind the IP header.
int transport_input(xfrm_state*, sk_buff* skb)
{
    int ihl = skb->data - skb_transport_header(skb);
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), ihl);
        skb->network_header = skb->transport_header;
    }
    ip_hdr(skb)->tot_len = htons(skb->len + ihl);
    skb_reset_transport_header(skb);
    return 0;
}

const xfrm_type null_esp = {
    .description = "null",
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .input = null_input,
    .output = null_output,
};
xfrm_mode transport = {
    .input2 = transport_input,
    .input = transport_input,
    .output2 = transport_output2,
    .output = transport_output,
    .encap = XFRM_MODE_TRANSPORT,
};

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
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    rtnl_unlock();
    rt_cache_flush(&init_net);
}

socket* udp_bound(u16 port)
{
    socket* so;
    if (sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) < 0)
        return nullptr;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LOCALHOST;
    kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return so;
}

int send_to(socket* so, u16 port)
{
    char buf[20] = "transformed";
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LOCALHOST;
    msghdr msg = {};
    msg.msg_name = &a;
    msg.msg_namelen = sizeof(a);
    kvec v = {buf, sizeof(buf)};
    return kernel_sendmsg(so, &msg, &v, 1, sizeof(buf));
}

int receive(socket* so)
{
    char buf[64];
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    return kernel_recvmsg(so, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
}

xfrm_state* add_null_state(u32 reqid)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.daddr.a4 = LOCALHOST;
    x->id.spi = htonl(SPI);
    x->id.proto = IPPROTO_ESP;
    x->props.saddr.a4 = LOCALHOST;
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.reqid = reqid;
    x->props.replay_window = 32;
    x->sel.family = AF_INET;
    if (xfrm_init_state(x) || xfrm_state_add(x)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

xfrm_policy* esp_policy(u16 dport, u32 reqid)
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.proto = IPPROTO_UDP;
    p->selector.dport = htons(dport);
    p->selector.dport_mask = 0xffff;
    p->xfrm_nr = 1;
    p->xfrm_vec[0].id.proto = IPPROTO_ESP;
    p->xfrm_vec[0].encap_family = AF_INET;
    p->xfrm_vec[0].mode = XFRM_MODE_TRANSPORT;
    p->xfrm_vec[0].reqid = reqid;
    p->xfrm_vec[0].allalgs = 1;
    return p;
}

// An IPv4 datagram 127.0.0.1 -> 127.0.0.1:dport whose UDP part sits
// behind an 8-byte header with our SPI and sequence seq, as the receive
// path hands it to the protocol handler.
sk_buff* esp_datagram(u16 dport, u32 seq)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    const int payload = 12;
    int total = 20 + 8 + 8 + payload;
    sk_buff* skb = alloc_skb(total + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, total));
    memset(p, 0, total);
    auto* iph = reinterpret_cast<iphdr*>(p);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(total);
    iph->ttl = 64;
    iph->protocol = IPPROTO_ESP;
    iph->saddr = LOCALHOST;
    iph->daddr = LOCALHOST;
    ip_send_check(iph);
    u32 spi = htonl(SPI), nseq = htonl(seq);
    memcpy(p + 20, &spi, 4);
    memcpy(p + 24, &nseq, 4);
    auto* uh = reinterpret_cast<udphdr*>(p + 28);
    uh->source = htons(7000);
    uh->dest = htons(dport);
    uh->len = htons(8 + payload);
    memset(p + 36, 'e', payload);
    skb_reset_network_header(skb);
    skb->dev = lo;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = htons(ETH_P_IP);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    return skb;
}

KTEST_STAGE(KTEST_LATE, xfrm_engine, output_through_a_bundle)
{
    KASSERT_EQ(xfrm_register_type(&null_esp, AF_INET), 0);
    KASSERT_EQ(xfrm_register_mode(&transport, AF_INET), 0);
    loopback_ipsec(true);
    socket* rx = udp_bound(6001);
    socket* tx = udp_bound(6000);
    KASSERT_TRUE(rx && tx);

    xfrm_state* x = add_null_state(21);
    KASSERT_NE(x, nullptr);
    xfrm_state_hold(x);
    KEXPECT_EQ(x->km.state, XFRM_STATE_VALID);
    xfrm_policy* pol = esp_policy(6001, 21);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);

    type_outputs = 0;
    for (int i = 1; i <= 3; i++) {
        KEXPECT_EQ(send_to(tx, 6001), 20);
        KEXPECT_EQ(receive(rx), 20);
    }
    KEXPECT_EQ(type_outputs, 3);
    KEXPECT_EQ(x->replay.oseq, 3u);
    KEXPECT_EQ(x->curlft.packets, 3u);
    KEXPECT_NE(x->curlft.use_time, 0u);
    KEXPECT_NE(pol->curlft.use_time, 0u);

    // The sequence space runs out: the packet is refused and freed.
    x->replay.oseq = 0xffffffff;
    KEXPECT_EQ(send_to(tx, 6001), -EOVERFLOW);
    KEXPECT_EQ(receive(rx), -EAGAIN);
    KEXPECT_EQ(x->replay.oseq, 0xffffffffu);

    // A hard packet limit makes the state expire; the flow then has no
    // association any more and gets the discard route.
    x->replay.oseq = 10;
    x->lft.hard_packet_limit = 3;
    KEXPECT_EQ(send_to(tx, 6001), -EINVAL);
    msleep(20);
    KEXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
    KEXPECT_EQ(send_to(tx, 6001), 20);
    KEXPECT_EQ(receive(rx), -EAGAIN);

    xfrm_state_put(x);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_state_flush(&init_net, 0, false);
    sock_release(rx);
    sock_release(tx);
    loopback_ipsec(false);
}

KTEST_STAGE(KTEST_LATE, xfrm_engine, input_by_spi_and_inbound_check)
{
    loopback_ipsec(true);
    socket* rx = udp_bound(6101);
    KASSERT_TRUE(rx);
    xfrm_state* x = add_null_state(22);
    KASSERT_NE(x, nullptr);
    xfrm_state_hold(x);

    type_inputs = 0;
    KEXPECT_EQ(xfrm4_rcv(esp_datagram(6101, 1)), 0);
    KEXPECT_EQ(receive(rx), 12);
    KEXPECT_EQ(type_inputs, 1);
    KEXPECT_EQ(x->replay.seq, 1u);
    KEXPECT_EQ(x->curlft.packets, 1u);

    // A replayed sequence number is dropped before the transform runs.
    KEXPECT_EQ(xfrm4_rcv(esp_datagram(6101, 1)), 0);
    KEXPECT_EQ(receive(rx), -EAGAIN);
    KEXPECT_EQ(type_inputs, 1);
    KEXPECT_EQ(x->stats.replay, 1u);

    // An unknown SPI finds nothing; a header cut short is dropped.
    sk_buff* skb = esp_datagram(6101, 2);
    u32 other = htonl(0x1234);
    memcpy(skb->data, &other, 4);
    KEXPECT_EQ(xfrm4_rcv(skb), 0);
    skb = esp_datagram(6101, 2);
    skb_trim(skb, 6);
    KEXPECT_EQ(xfrm4_rcv(skb), 0);
    KEXPECT_EQ(receive(rx), -EAGAIN);
    KEXPECT_EQ(type_inputs, 1);

    // An inbound policy that demands the transform: transformed datagrams
    // pass, plain ones are dropped.
    xfrm_policy* pol = esp_policy(6101, 22);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 1), 0);
    KEXPECT_EQ(xfrm4_rcv(esp_datagram(6101, 5)), 0);
    KEXPECT_EQ(receive(rx), 12);
    socket* tx = udp_bound(6100);
    KEXPECT_EQ(send_to(tx, 6101), 20);
    KEXPECT_EQ(receive(rx), -EAGAIN);
    // A template for another request id does not fit the state.
    pol->xfrm_vec[0].reqid = 99;
    KEXPECT_EQ(xfrm4_rcv(esp_datagram(6101, 6)), 0);
    KEXPECT_EQ(receive(rx), -EAGAIN);
    // Without all-algorithms the state's authentication algorithm must be
    // in the template's 32-bit mask; one numbered past it never is.
    pol->xfrm_vec[0].reqid = 22;
    pol->xfrm_vec[0].allalgs = 0;
    pol->xfrm_vec[0].aalgos = 1u << 1;
    struct {
        u8 aalgo;
        u32 seq;
        int received;
    } algs[] = {{1, 7, 12}, {2, 8, -EAGAIN}, {33, 9, -EAGAIN}};
    for (auto& a : algs) {
        x->props.aalgo = a.aalgo;
        KEXPECT_EQ(xfrm4_rcv(esp_datagram(6101, a.seq)), 0);
        KEXPECT_EQ(receive(rx), a.received);
    }

    xfrm_state_put(x);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_state_flush(&init_net, 0, false);
    flush_work(&init_xfrm.state_gc_work);
    sock_release(rx);
    sock_release(tx);
    loopback_ipsec(false);
    KEXPECT_EQ(xfrm_unregister_mode(&transport, AF_INET), 0);
    KEXPECT_EQ(xfrm_unregister_type(&null_esp, AF_INET), 0);
}

}  // namespace

namespace {

// IPv4 packets decoded into flow keys: ports (and their reverse), the
// SPI of AH, ESP and IP compression headers, GRE keys, and fragments.
sk_buff* ip_packet(u8 proto, u16 frag_off, const u8* l4, int l4len)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, 20 + l4len));
    memset(p, 0, 20);
    auto* iph = reinterpret_cast<iphdr*>(p);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = 0x10;
    iph->tot_len = htons(20 + l4len);
    iph->frag_off = htons(frag_off);
    iph->protocol = proto;
    iph->saddr = htonl(0x0a000001);
    iph->daddr = htonl(0x0a000002);
    memcpy(p + 20, l4, l4len);
    skb_reset_network_header(skb);
    return skb;
}

KTEST_STAGE(KTEST_LATE, xfrm_engine, ipv4_flow_decoding)
{
    const u8 udp[8] = {0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};  // 5000 -> 53
    const u8 ah[12] = {51, 1, 0, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};
    const u8 esp[8] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 1};
    const u8 comp[4] = {17, 0, 0x12, 0x34};
    const u8 gre[12] = {0xa0, 0x00, 0x08, 0x00, 0xaa, 0xaa, 0, 0, 0x11, 0x22, 0x33, 0x44};
    struct {
        const char* what;
        u8 proto;
        u16 frag_off;
        const u8* l4;
        int len;
        int reverse;
        u16 sport, dport;
        u32 spi;
    } cases[] = {
        {"udp", IPPROTO_UDP, 0, udp, 8, 0, 5000, 53, 0},
        {"udp reversed", IPPROTO_UDP, 0, udp, 8, 1, 53, 5000, 0},
        {"second fragment", IPPROTO_UDP, 10, udp, 8, 0, 0, 0, 0},
        {"first fragment", IPPROTO_UDP, IP_MF, udp, 8, 0, 0, 0, 0},
        {"short udp", IPPROTO_UDP, 0, udp, 2, 0, 0, 0, 0},
        {"ah", IPPROTO_AH, 0, ah, 12, 0, 0, 0, 0xdeadbeef},
        {"esp", IPPROTO_ESP, 0, esp, 8, 0, 0, 0, 0x01020304},
        {"ipcomp", IPPROTO_COMP, 0, comp, 4, 0, 0, 0, 0x1234},
        {"gre key after checksum", IPPROTO_GRE, 0, gre, 12, 0, 0, 0, 0x11223344},
    };
    for (auto& c : cases) {
        int failures = __ktest->failures;
        sk_buff* skb = ip_packet(c.proto, c.frag_off, c.l4, c.len);
        flowi fl;
        memset(&fl, 0xff, sizeof(fl));
        KASSERT_EQ(__xfrm_decode_session(skb, &fl, AF_INET, c.reverse), 0);
        if (c.proto == IPPROTO_UDP) {
            KEXPECT_EQ(ntohs(fl.u4.fl4_sport), c.sport);
            KEXPECT_EQ(ntohs(fl.u4.fl4_dport), c.dport);
        } else {
            KEXPECT_EQ(ntohl(fl.u4.uli.spi), c.spi);
        }
        KEXPECT_EQ(fl.u4.flowi4_proto, c.proto);
        KEXPECT_EQ(fl.u4.flowi4_tos, 0x10);
        KEXPECT_EQ(fl.u4.daddr, htonl(c.reverse ? 0x0a000001 : 0x0a000002));
        KEXPECT_EQ(fl.u4.flowi4_oif, 0);
        if (__ktest->failures != failures)
            printk("    case: %s\n", c.what);
        kfree_skb(skb);
    }
    const u8 icmp[4] = {8, 0, 0, 0};
    sk_buff* skb = ip_packet(IPPROTO_ICMP, 0, icmp, 4);
    flowi fl;
    KASSERT_EQ(__xfrm_decode_session(skb, &fl, AF_INET, 1), 0);
    KEXPECT_EQ(fl.u4.fl4_icmp_type, 8);
    KEXPECT_EQ(fl.u4.fl4_icmp_code, 0);
    KEXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET6, 0), -EAFNOSUPPORT);
    KEXPECT_EQ(__xfrm_decode_session(skb, &fl, 41, 0), -EAFNOSUPPORT);
    kfree_skb(skb);
}

}  // namespace
