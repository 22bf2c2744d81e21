// Offloads of IPv6.  Sending: a packet larger than the device takes is
// cut by its transport protocol behind the IPv6 header and the extension
// headers that segmentation may step over; UDP's pieces become fragments
// of one datagram.  Receiving: segments of one flow whose headers agree
// are merged by their transport protocol.
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/tcp.h>

namespace {

// Packets are handed down to transport handlers found in inet6_offloads by next-header number, and
// the IPv6 fields are repaired once those return. On sending, the header and skippable extensions
// are pulled, the transport callback cuts the packet, and ipv6_gso_segment then writes each
// piece's length and, for UDP, its fragment offset. On receiving, ipv6_gro_receive marks which
// held packets can belong to the same flow before the transport merges, and stores the protocol
// that ipv6_gro_complete later uses to finish the merged packet. Table reads are made under RCU.
constexpr u8 DEST_OPTIONS = 60;
constexpr u16 MORE_FRAGMENTS = 0x0001;

// The next pointer is saved first because kfree_skb may release the segment holding it.
void free_segments(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

// Steps over hop-by-hop options and the extension headers marked as
// skippable, removing them from the front of the data; the first other
// protocol.
int ipv6_gso_pull_exthdrs(sk_buff* skb, int proto)
{
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            const net_offload* ops = rcu_dereference(inet6_offloads[proto]);
            if (unlikely(!ops) || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        // Eight bytes are the smallest extension header and contain its length byte; the full
        // length is made linear afterwards. If either pull fails, the current protocol number is
        // returned with that header still in place.
        if (unlikely(!pskb_may_pull(skb, 8)))
            break;
        auto* opth = reinterpret_cast<const ipv6_opt_hdr*>(skb->data);
        const int len = ipv6_optlen(opth);
        if (unlikely(!pskb_may_pull(skb, len)))
            break;
        // Read again because pskb_may_pull can move the header to a new buffer.
        opth = reinterpret_cast<const ipv6_opt_hdr*>(skb->data);
        proto = opth->nexthdr;
        __skb_pull(skb, len);
    }
    return proto;
}

// Lets the transport prepare its checksum before segmentation. Without a handler for the final
// protocol the result is -EPROTONOSUPPORT.
int ipv6_gso_send_check(sk_buff* skb)
{
    if (unlikely(!pskb_may_pull(skb, sizeof(ipv6hdr))))
        return -EINVAL;
    const ipv6hdr* ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));
    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    const net_offload* ops = rcu_dereference(inet6_offloads[ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr)]);
    if (likely(ops && ops->callbacks.gso_send_check)) {
        skb_reset_transport_header(skb);
        err = ops->callbacks.gso_send_check(skb);
    }
    rcu_read_unlock();
    return err;
}

// Returns a list of segments, an error pointer, or null when the transport handler leaves the
// cutting to the device.
sk_buff* ipv6_gso_segment(sk_buff* skb, u64 features)
{
    auto* segs = static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    // A gso_type bit outside this set asks for something the handlers here do not know, so the
    // packet is refused before it is changed.
    if (unlikely(skb_shinfo(skb)->gso_type &
                 ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_GRE | SKB_GSO_TCPV6)))
        return segs;
    if (unlikely(!pskb_may_pull(skb, sizeof(ipv6hdr))))
        return segs;
    const ipv6hdr* ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));
    segs = static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
    // If the device cannot checksum IPv6, the sums are computed in software while copying, so
    // scattered pages bring nothing.
    if (!(features & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)))
        features &= ~NETIF_F_SG;

    rcu_read_lock();
    const int proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
    const net_offload* ops = rcu_dereference(inet6_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment)) {
        skb_reset_transport_header(skb);
        segs = ops->callbacks.gso_segment(skb, features);
    }
    rcu_read_unlock();
    // Null and errors pass through unchanged, as there are no pieces whose headers need repair.
    if (IS_ERR_OR_NULL(segs))
        return segs;

    unsigned int offset = 0;
    for (sk_buff* seg = segs; seg; seg = seg->next) {
        ipv6hdr* h = ipv6_hdr(seg);
        // A segment's length counts from the link header: 1514 bytes with a 14-byte link header
        // give 1514 - 14 - 40 = 1460.
        h->payload_len = htons(seg->len - seg->mac_len - sizeof(*h));
        if (proto == NEXTHDR_UDP) {
            // The fragment header sits after the part every fragment repeats.
            u8* prevhdr;
            const int unfrag = ip6_find_1stfragopt(seg, &prevhdr);
            if (unfrag < 0) {
                free_segments(segs);
                return static_cast<sk_buff*>(ERR_PTR(unfrag));
            }
            auto* fptr = reinterpret_cast<frag_hdr*>(skb_network_header(seg) + unfrag);
            // The field keeps the offset in units of 8 bytes above three low bits, so a byte
            // offset that is a multiple of 8 can be stored as it is. Without extension headers, a
            // first payload of 1456 less the 8-byte fragment header puts the next piece at 1448.
            // The last piece goes without the more-fragments bit.
            fptr->frag_off = htons(offset);
            if (seg->next)
                fptr->frag_off |= htons(MORE_FRAGMENTS);
            offset += ntohs(h->payload_len) - sizeof(frag_hdr);
        }
    }
    return segs;
}

// Returns what the transport's gro_receive returns, or null if it was not reached. The transport
// relies on the same_flow marks set here.
sk_buff** ipv6_gro_receive(sk_buff** head, sk_buff* skb)
{
    sk_buff** pp = nullptr;
    // Starts at 1 so that each early exit marks the packet as not to be held; the count is taken
    // back once a handler is found.
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(ipv6hdr);
    auto* iph = static_cast<const ipv6hdr*>(skb_gro_header_fast(skb, off));
    // The fast pointer serves only when the whole header lies in the directly reachable area;
    // otherwise the slow path makes it linear or fails.
    if (skb_gro_header_hard(skb, hlen)) {
        iph = static_cast<const ipv6hdr*>(skb_gro_header_slow(skb, hlen, off));
        if (unlikely(!iph))
            goto out;
    }
    skb_gro_pull(skb, sizeof(*iph));
    skb_set_transport_header(skb, skb_gro_offset(skb));
    // Trailing bytes beyond the stated payload, such as link padding, keep the packet from being
    // held: 6 stated but 26 present adds 1.
    flush += ntohs(iph->payload_len) != skb_gro_len(skb);

    rcu_read_lock();
    {
        int proto = iph->nexthdr;
        const net_offload* ops = rcu_dereference(inet6_offloads[proto]);
        if (!ops || !ops->callbacks.gro_receive) {
            if (!pskb_pull(skb, skb_gro_offset(skb)))
                goto out_unlock;
            proto = ipv6_gso_pull_exthdrs(skb, proto);
            // The transport offset is negative here by the length of the extensions stepped over.
            // With 8 bytes of options it is -8, so the GRO offset moves from 40 to 48 for a packet
            // whose IPv6 header starts at 0.
            skb_gro_pull(skb, -skb_transport_offset(skb));
            skb_reset_transport_header(skb);
            skb_push(skb, skb_gro_offset(skb));
            ops = rcu_dereference(inet6_offloads[proto]);
            if (!ops || !ops->callbacks.gro_receive)
                goto out_unlock;
            // The pulls above may have moved the header, so the old pointer is no longer usable.
            iph = ipv6_hdr(skb);
        }
        NAPI_GRO_CB(skb)->proto = proto;
        flush--;
        const unsigned int nlen = skb_network_header_len(skb);

        // Only packets still marked same_flow are compared; clearing the mark keeps the transport
        // from merging into that one.
        for (sk_buff* p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const ipv6hdr* iph2 = ipv6_hdr(p);
            const u32 first_word = *reinterpret_cast<const u32*>(iph) ^ *reinterpret_cast<const u32*>(iph2);
            // Version and flow label must agree, and everything from the
            // next header on.
            if (nlen != skb_network_header_len(p) || (first_word & htonl(0xF00FFFFF)) ||
                memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - offsetof(ipv6hdr, nexthdr))) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            // A new traffic class ends the held packet.
            NAPI_GRO_CB(p)->flush |= !!(first_word & htonl(0x0FF00000));
            NAPI_GRO_CB(p)->flush |= flush;
        }
        NAPI_GRO_CB(skb)->flush |= flush;

        // The transport protocol checks its sum without the IPv6 header's part.
        const __wsum csum = skb->csum;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_sub(skb->csum, csum_partial(iph, skb_network_header_len(skb), 0));
        pp = ops->callbacks.gro_receive(head, skb);
        // The full sum is put back, since the subtraction was meant for the transport's check
        // alone.
        skb->csum = csum;
    }
out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}

// The length is recomputed from the merged packet, as the header still carries that of the first
// segment.
int ipv6_gro_complete(sk_buff* skb)
{
    ipv6hdr* iph = ipv6_hdr(skb);
    iph->payload_len = htons(skb->len - skb_network_offset(skb) - sizeof(*iph));
    int err = -ENOSYS;
    rcu_read_lock();
    // The stored protocol is used because the header's own next-header field may name an
    // extension.
    const net_offload* ops = rcu_dereference(inet6_offloads[NAPI_GRO_CB(skb)->proto]);
    if (!WARN_ON(!ops || !ops->callbacks.gro_complete))
        err = ops->callbacks.gro_complete(skb);
    rcu_read_unlock();
    return err;
}

packet_offload ipv6_packet_offload = {
    .type = htons(ETH_P_IPV6),
    .gso_segment = ipv6_gso_segment,
    .gso_send_check = ipv6_gso_send_check,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
};

// TCP over IPv6.
int tcp_v6_gso_send_check(sk_buff* skb)
{
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return -EINVAL;
    const ipv6hdr* ipv6h = ipv6_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    th->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The field gets the uncomplemented pseudo-header sum; summing from csum_start onward then
    // completes it. The tilde undoes the final inversion of csum_ipv6_magic.
    th->check = ~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_TCP, 0);
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = offsetof(tcphdr, check);
    return 0;
}

// A segment is offered for merging only with a valid checksum, since merging would hide which one
// was damaged. A bad one is flagged for flushing and goes up by itself. Other ip_summed states
// pass without a check.
sk_buff** tcp6_gro_receive(sk_buff** head, sk_buff* skb)
{
    const ipv6hdr* iph = static_cast<const ipv6hdr*>(skb_gro_network_header(skb));
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (!csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_TCP, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            break;
        }
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    case CHECKSUM_NONE: {
        // No sum came from the device, so the pseudo-header sum seeds one over the TCP header and
        // data; a fold other than 0 means damage.
        __wsum wsum = ~csum_unfold(csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0));
        if (csum_fold(skb_checksum(skb, skb_gro_offset(skb), skb_gro_len(skb), wsum))) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        break;
    }
    }
    return tcp_gro_receive(head, skb);
}

// The merged packet gets a new pseudo-header sum over its full TCP length and the type
// SKB_GSO_TCPV6, so it can be cut again if it is forwarded.
int tcp6_gro_complete(sk_buff* skb)
{
    const ipv6hdr* iph = ipv6_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    th->check = ~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - skb_transport_offset(skb), IPPROTO_TCP, 0);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

const net_offload tcpv6_offload = {
    .callbacks = {.gso_segment = tcp_tso_segment,
                  .gso_send_check = tcp_v6_gso_send_check,
                  .gro_receive = tcp6_gro_receive,
                  .gro_complete = tcp6_gro_complete},
};

// UDP over IPv6: datagrams larger than the segment size leave as fragments.
int udp6_ufo_send_check(sk_buff* skb)
{
    if (!pskb_may_pull(skb, sizeof(udphdr)))
        return -EINVAL;
    const ipv6hdr* ipv6h = ipv6_hdr(skb);
    udphdr* uh = udp_hdr(skb);
    // Only the pseudo-header sum is stored; the device or udp6_ufo_fragment adds the datagram
    // itself.
    uh->check = ~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, 0);
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = offsetof(udphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    return 0;
}

sk_buff* udp6_ufo_fragment(sk_buff* skb, u64 features)
{
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    // A datagram that fits in one piece should not have come here.
    if (unlikely(skb->len <= mss))
        return static_cast<sk_buff*>(ERR_PTR(-EINVAL));

    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it; check the type of unverified packets.
        const int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE)) || !(type & SKB_GSO_UDP)))
            return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
        // Rounded up so that the short last piece counts: 4000 bytes at 1448 make 3. The null
        // below tells the caller that nothing was cut.
        skb_shinfo(skb)->gso_segs = DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }

    // The checksum over the whole datagram, before it is cut.
    int offset = skb_checksum_start_offset(skb);
    // The checksum field already holds the pseudo-header sum from udp6_ufo_send_check, so summing
    // over it includes the addresses.
    __wsum csum = skb_checksum(skb, offset, skb->len - offset, 0);
    offset += skb->csum_offset;
    __sum16 folded = csum_fold(csum);
    memcpy(skb->data + offset, &folded, sizeof(folded));
    skb->ip_summed = CHECKSUM_NONE;

    // Room for the fragment header in front of the link header.
    if ((skb_mac_header(skb) < skb->head + sizeof(frag_hdr)) && pskb_expand_head(skb, sizeof(frag_hdr), 0, GFP_ATOMIC))
        return static_cast<sk_buff*>(ERR_PTR(-EINVAL));

    u8* prevhdr;
    // Searched after the possible expansion, because prevhdr points into the buffer that
    // pskb_expand_head may replace.
    const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return static_cast<sk_buff*>(ERR_PTR(unfrag_ip6hlen));
    // The old value moves into the fragment header, which takes its place in the chain of headers.
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    // Counted from the link header: 14 + 40 = 54 bytes without extensions. Moving them 8 bytes
    // forward opens a gap of exactly one fragment header behind them.
    const unsigned int unfrag_len = skb_network_header(skb) - skb_mac_header(skb) + unfrag_ip6hlen;
    u8* mac_start = skb_mac_header(skb);
    memmove(mac_start - sizeof(frag_hdr), mac_start, unfrag_len);

    // Both offsets follow the moved headers, so the fragment header below is found in the gap.
    skb->mac_header -= sizeof(frag_hdr);
    skb->network_header -= sizeof(frag_hdr);
    auto* fptr = reinterpret_cast<frag_hdr*>(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    fptr->frag_off = 0;
    // Chosen once before the cut, so all pieces copy the same identification; ipv6_gso_segment
    // fills in their offsets later.
    ipv6_select_ident(fptr, skb_dst(skb));

    return skb_segment(skb, features);
}

const net_offload udpv6_offload = {
    .callbacks = {.gso_segment = udp6_ufo_fragment, .gso_send_check = udp6_ufo_send_check},
};

// These records have no callbacks: the flag alone lets ipv6_gso_pull_exthdrs walk over the header.
const net_offload rthdr_offload = {.flags = INET6_PROTO_GSO_EXTHDR};
const net_offload dstopt_offload = {.flags = INET6_PROTO_GSO_EXTHDR};

// Registers both or neither: if the second fails, the first is taken out again.
int ipv6_exthdrs_offload_init(void)
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, DEST_OPTIONS);
    if (ret)
        inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}

// A failed registration is logged and start-up continues without that protocol's offload. The
// packet type comes last, so the protocol table is filled before packets can reach it.
int __init ipv6_offload_init(void)
{
    if (inet6_add_offload(&tcpv6_offload, NEXTHDR_TCP) < 0)
        printk(KERN_CRIT "%s: Cannot add TCP protocol offload\n", __func__);
    if (inet6_add_offload(&udpv6_offload, NEXTHDR_UDP) < 0)
        printk(KERN_CRIT "%s: Cannot add UDP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        printk(KERN_CRIT "%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    return 0;
}

}  // namespace

fs_initcall(ipv6_offload_init);
