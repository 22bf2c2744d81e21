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
