// Flow identity and hashes: both directions of a flow hash alike,
// fragments and tunnels dissect as they should, undissectable frames keep
// hash 0, and a forwarded packet keeps to its receive queue.
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/flow_keys.h>
#include <net/net_namespace.h>

namespace {

// A packet of the given protocol whose network header is `bytes`.
sk_buff* packet(u16 proto, const u8* bytes, int len)
{
    sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, len), bytes, len);
    skb_reset_network_header(skb);
    skb->protocol = htons(proto);
    return skb;
}

// IPv4 header (no options) + 4 bytes of ports.
void ipv4(u8* h, u8 proto, const u8 src[4], const u8 dst[4], u16 sport, u16 dport, u16 frag = 0)
{
    memset(h, 0, 24);
    h[0] = 0x45;
    h[6] = frag >> 8;
    h[7] = frag & 0xff;
    h[8] = 64;
    h[9] = proto;
    memcpy(h + 12, src, 4);
    memcpy(h + 16, dst, 4);
    h[20] = sport >> 8;
    h[21] = sport & 0xff;
    h[22] = dport >> 8;
    h[23] = dport & 0xff;
}

const u8 A[4] = {10, 0, 0, 2}, B[4] = {10, 0, 0, 1};

KTEST_STAGE(KTEST_LATE, flow, dissect_and_hash)
{
    u8 h[64];
    flow_keys keys;

    // A TCP flow and its reply: one hash, with ports.
    ipv4(h, 6, A, B, 80, 1234);
    sk_buff* fwd = packet(0x0800, h, 24);
    ipv4(h, 6, B, A, 1234, 80);
    sk_buff* rev = packet(0x0800, h, 24);
    __skb_get_rxhash(fwd);
    __skb_get_rxhash(rev);
    KEXPECT_NE(fwd->rxhash, 0u);
    KEXPECT_EQ(fwd->rxhash, rev->rxhash);
    KEXPECT_EQ(fwd->l4_rxhash, 1u);
    KEXPECT_TRUE(skb_flow_dissect(fwd, &keys));
    KEXPECT_EQ(keys.ip_proto, 6);
    KEXPECT_EQ(keys.thoff, 20);
    KEXPECT_EQ(ntohs(keys.port16[0]), 80);
    kfree_skb(fwd);
    kfree_skb(rev);

    // Fragments: no transport protocol, no ports.
    const u16 frags[] = {0x2000, 0x0010, 0x2010};
    for (u16 frag : frags) {
        ipv4(h, 17, A, B, 7, 7, frag);
        sk_buff* skb = packet(0x0800, h, 24);
        KEXPECT_TRUE(skb_flow_dissect(skb, &keys));
        KEXPECT_EQ(keys.ip_proto, 0);
        KEXPECT_EQ(keys.ports, 0u);
        kfree_skb(skb);
    }

    // Two 802.1Q tags, then IPv4/UDP.
    u8 v[8 + 24] = {0, 5, 0x81, 0x00, 0, 6, 0x08, 0x00};
    ipv4(v + 8, 17, A, B, 53, 53);
    sk_buff* skb = packet(0x8100, v, sizeof(v));
    KEXPECT_TRUE(skb_flow_dissect(skb, &keys));
    KEXPECT_EQ(keys.ip_proto, 17);
    KEXPECT_EQ(keys.thoff, 28);
    kfree_skb(skb);

    // GRE with the routing bit: the outer addresses, protocol 47.
    ipv4(h, 47, A, B, 0, 0);
    h[20] = 0x40;
    h[22] = 0x08;
    skb = packet(0x0800, h, 24);
    KEXPECT_TRUE(skb_flow_dissect(skb, &keys));
    KEXPECT_EQ(keys.ip_proto, 47);
    KEXPECT_EQ(keys.ports, 0u);
    kfree_skb(skb);
    // Plain GRE with a key carries IPv4/UDP inside.
    u8 g[20 + 8 + 24];
    ipv4(g, 47, A, B, 0, 0);
    memset(g + 20, 0, 8);
    g[20] = 0x20;
    g[22] = 0x08;
    ipv4(g + 28, 17, B, A, 9, 9);
    skb = packet(0x0800, g, sizeof(g));
    KEXPECT_TRUE(skb_flow_dissect(skb, &keys));
    KEXPECT_EQ(keys.ip_proto, 17);
    KEXPECT_EQ(keys.src, *reinterpret_cast<const u32*>(B));
    kfree_skb(skb);

    // ARP cannot be dissected; a header cut short neither.
    skb = packet(0x0806, h, 28);
    __skb_get_rxhash(skb);
    KEXPECT_EQ(skb->rxhash, 0u);
    kfree_skb(skb);
    skb = packet(0x0800, h, 12);
    KEXPECT_FALSE(skb_flow_dissect(skb, &keys));
    kfree_skb(skb);

    // Header lengths below the fixed part are refused; an IP-in-IP one of
    // length 0 must not send the dissector round the same header again.
    for (u8 ihl : {0, 1, 4}) {
        ipv4(h, 4, A, B, 0, 0);
        h[0] = u8(0x40 | ihl);
        skb = packet(0x0800, h, 24);
        KEXPECT_FALSE(skb_flow_dissect(skb, &keys));
        __skb_get_rxhash(skb);
        KEXPECT_EQ(skb->rxhash, 0u);
        kfree_skb(skb);
    }
}

KTEST_STAGE(KTEST_LATE, flow, transmit_queue_choice)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    KASSERT_TRUE(lo != nullptr);
    u8 h[24];
    ipv4(h, 17, A, B, 1, 2);
    sk_buff* skb = packet(0x0800, h, 24);
    // Received on queue 5 (recorded as 6), sent on a device with 4 queues.
    skb->queue_mapping = 6;
    KEXPECT_EQ(__skb_tx_hash(lo, skb, 4), 1);
    skb->queue_mapping = 0;
    for (unsigned int n = 1; n <= 8; n++)
        KEXPECT_LT(__skb_tx_hash(lo, skb, n), n);
    KEXPECT_EQ(__skb_tx_hash(lo, skb, 1), 0);
    kfree_skb(skb);
}

}  // namespace
