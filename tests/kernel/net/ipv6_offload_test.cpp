// IPv6 offloads through the device layer's dispatch: TCP segmented behind
// skippable extension headers, UDP cut into fragments of one datagram,
// refused segmentation types, and receive merging on a test device.
#include <drelm/err.h>
#include <drelm/etherdevice.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/rtnetlink.h>
#include <net/tcp.h>

namespace {

constexpr int ETH = 14, IP6 = 40;

in6_addr addr6(u8 last)
{
    in6_addr a = {};
    a.s6_addr[0] = 0xfd;
    a.s6_addr[15] = last;
    return a;
}

// Ethernet and IPv6 headers, `ext` bytes of extension headers given as
// (next header) pairs of 8 bytes each, then the transport header and
// payload bytes counting up.
sk_buff* ipv6_frame(const u8* chain, int nchain, u8 proto, int thlen, int payload, u8 tclass = 0,
                    int payload_len_delta = 0)
{
    const int ext = 8 * nchain;
    const int total = ETH + IP6 + ext + thlen + payload;
    sk_buff* skb = alloc_skb(64 + total, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* d = static_cast<u8*>(skb_put(skb, total));
    memset(d, 0, total);
    d[0] = 0x02;
    d[6] = 0x02;
    d[11] = 1;
    d[12] = 0x86;
    d[13] = 0xdd;
    auto* ip6 = reinterpret_cast<ipv6hdr*>(d + ETH);
    put_unaligned_be32(0x60000000 | (u32)tclass << 20 | 0x12345, ip6);
    ip6->payload_len = htons(ext + thlen + payload + payload_len_delta);
    ip6->nexthdr = nchain ? chain[0] : proto;
    ip6->hop_limit = 64;
    ip6->saddr = addr6(1);
    ip6->daddr = addr6(2);
    for (int i = 0; i < nchain; i++)
        d[ETH + IP6 + 8 * i] = i + 1 < nchain ? chain[i + 1] : proto;
    u8* th = d + ETH + IP6 + ext;
    for (int i = 0; i < payload; i++)
        th[thlen + i] = (u8)i;
    if (proto == IPPROTO_TCP) {
        auto* t = reinterpret_cast<tcphdr*>(th);
        t->source = htons(4000);
        t->dest = htons(80);
        t->seq = htonl(1000);
        t->doff = 5;
        t->ack = 1;
        t->window = htons(1000);
        t->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, thlen + payload, IPPROTO_TCP,
                                   csum_partial(th, thlen + payload, 0));
    } else {
        auto* u = reinterpret_cast<udphdr*>(th);
        u->source = htons(5000);
        u->dest = htons(53);
        u->len = htons(thlen + payload);
    }
    skb_reset_mac_header(skb);
    skb->mac_len = ETH;
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + IP6 + ext);
    skb->protocol = htons(ETH_P_IPV6);
    return skb;
}

// Makes the frame a large send of `type` in pieces of `mss`, with the
// transport checksum left to the segmentation.
void make_gso(sk_buff* skb, int type, int mss, int csum_offset)
{
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = type;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = csum_offset;
    const ipv6hdr* ip6 = ipv6_hdr(skb);
    const int len = skb_tail_pointer(skb) - skb_transport_header(skb);
    u16 pseudo = ~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, len, type & SKB_GSO_UDP ? IPPROTO_UDP : IPPROTO_TCP, 0);
    memcpy(skb_transport_header(skb) + csum_offset, &pseudo, 2);
}

void free_chain(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

}  // namespace

// TCP behind hop-by-hop and destination options: both are stepped over
// and repeated in every segment, each with its own length, sequence
// number and a correct checksum.
KTEST_STAGE(KTEST_LATE, ipv6_offload, tcp_behind_extension_headers)
{
    const u8 chain[] = {0, 60};  // hop-by-hop, then destination options
    sk_buff* skb = ipv6_frame(chain, 2, IPPROTO_TCP, 20, 2500);
    make_gso(skb, SKB_GSO_TCPV6, 1000, offsetof(tcphdr, check));
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    KASSERT_FALSE(IS_ERR_OR_NULL(segs));
    int n = 0;
    u32 seq = 1000;
    for (sk_buff* s = segs; s; s = s->next, n++) {
        const int want = n < 2 ? 1000 : 500;
        const ipv6hdr* ip6 = ipv6_hdr(s);
        KEXPECT_EQ(ntohs(ip6->payload_len), 16 + 20 + want);
        KEXPECT_EQ(ip6->nexthdr, 0);
        const u8* ext = reinterpret_cast<const u8*>(ip6 + 1);
        KEXPECT_EQ(ext[0], 60);
        KEXPECT_EQ(ext[8], IPPROTO_TCP);
        const tcphdr* th = reinterpret_cast<const tcphdr*>(ext + 16);
        KEXPECT_EQ(ntohl(th->seq), seq);
        KEXPECT_EQ(csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 20 + want, IPPROTO_TCP, csum_partial(th, 20 + want, 0)),
                   0);
        seq += want;
    }
    KEXPECT_EQ(n, 3);
    free_chain(segs);
    kfree_skb(skb);
}

// A UDP datagram of more than three segment sizes leaves as fragments of
// one datagram: running offsets, more-fragments on all but the last, one
// identification.
KTEST_STAGE(KTEST_LATE, ipv6_offload, udp_fragments)
{
    sk_buff* skb = ipv6_frame(nullptr, 0, IPPROTO_UDP, 8, 3500);
    make_gso(skb, SKB_GSO_UDP, 1000, offsetof(udphdr, check));
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    KASSERT_FALSE(IS_ERR_OR_NULL(segs));
    int n = 0;
    unsigned int offset = 0;
    u32 ident = 0;
    for (sk_buff* s = segs; s; s = s->next, n++) {
        const ipv6hdr* ip6 = ipv6_hdr(s);
        KEXPECT_EQ(ip6->nexthdr, NEXTHDR_FRAGMENT);
        const frag_hdr* fh = reinterpret_cast<const frag_hdr*>(ip6 + 1);
        KEXPECT_EQ(fh->nexthdr, IPPROTO_UDP);
        KEXPECT_EQ(ntohs(fh->frag_off) & ~7u, offset);
        KEXPECT_EQ(!!(ntohs(fh->frag_off) & IP6_MF), s->next != nullptr);
        if (n == 0)
            ident = fh->identification;
        KEXPECT_EQ(fh->identification, ident);
        offset += ntohs(ip6->payload_len) - sizeof(frag_hdr);
    }
    KEXPECT_EQ(n, 4);
    KEXPECT_EQ(offset, 3508u);
    free_chain(segs);
    kfree_skb(skb);

    // A segmentation type of IPv4 is refused.
    skb = ipv6_frame(nullptr, 0, IPPROTO_TCP, 20, 2500);
    make_gso(skb, SKB_GSO_TCPV4, 1000, offsetof(tcphdr, check));
    segs = __skb_gso_segment(skb, 0, true);
    KEXPECT_EQ(PTR_ERR(segs), (long)-EINVAL);
    kfree_skb(skb);
}

namespace {

int delivered, delivered_len[4];
int count_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (delivered < 4)
        delivered_len[delivered] = skb->len;
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}
packet_type ipv6_ptype = {.type = htons(ETH_P_IPV6), .func = count_rcv};

int xmit_drop(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops dev_ops = {.ndo_start_xmit = xmit_drop};
void dev_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &dev_ops;
}
int no_poll(napi_struct*, int) { return 0; }

// A received TCP segment in sequence after `seq_offset` bytes.
sk_buff* rx_tcp(net_device* dev, int seq_offset, u8 tclass = 0, int payload_len_delta = 0)
{
    sk_buff* skb = ipv6_frame(nullptr, 0, IPPROTO_TCP, 20, 100, tclass, payload_len_delta);
    auto* th = reinterpret_cast<tcphdr*>(skb_transport_header(skb));
    th->seq = htonl(1000 + seq_offset);
    th->check = 0;
    const ipv6hdr* ip6 = ipv6_hdr(skb);
    th->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 120, IPPROTO_TCP, csum_partial(th, 120, 0));
    memcpy(skb->data, dev->dev_addr, ETH_ALEN);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

}  // namespace

// Receive merging: one flow merges; a new traffic class flushes the held
// packet; a payload length that disagrees with the data is not held.
KTEST_STAGE(KTEST_LATE, ipv6_offload, gro_flows)
{
    net_device* dev = alloc_netdev(0, "gro6t%d", dev_setup);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    dev->features |= NETIF_F_GRO;
    static napi_struct napi;
    netif_napi_add(dev, &napi, no_poll, 64);
    dev_add_pack(&ipv6_ptype);
    local_bh_disable();

    delivered = 0;
    KEXPECT_EQ((int)napi_gro_receive(&napi, rx_tcp(dev, 0)), GRO_HELD);
    KEXPECT_EQ((int)napi_gro_receive(&napi, rx_tcp(dev, 100)), GRO_MERGED);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(delivered_len[0], IP6 + 20 + 200);

    delivered = 0;
    KEXPECT_EQ((int)napi_gro_receive(&napi, rx_tcp(dev, 0)), GRO_HELD);
    KEXPECT_EQ((int)napi_gro_receive(&napi, rx_tcp(dev, 100, 0x20)), GRO_HELD);
    KEXPECT_EQ(delivered, 1);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(delivered, 2);

    delivered = 0;
    KEXPECT_EQ((int)napi_gro_receive(&napi, rx_tcp(dev, 0, 0, 8)), GRO_NORMAL);
    KEXPECT_EQ(delivered, 1);
    napi_gro_flush(&napi, false);

    local_bh_enable();
    netif_napi_del(&napi);
    dev_remove_pack(&ipv6_ptype);
    unregister_netdev(dev);
}
