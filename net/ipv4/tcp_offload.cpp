// TCP's offloads.  Sending: a segment of many packets that the device
// cannot cut is cut here into MSS-sized packets with their own sequence
// numbers, flags and checksums.  Receiving: in-order segments of one
// connection with equal flags, acknowledgement and options are merged up
// to the first segment's size; anything unusual completes the merged
// packet.  The IPv4 wrappers add the pseudo-header work; IPv6 uses the
// same family-independent parts.
#include <drelm/netdevice.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/tcp.h>

namespace {

// Cuts large outgoing TCP packets into segments and joins received segments into larger packets,
// linked through one table of callbacks. On the way out, the checksum field must hold the
// uninverted pseudo-header sum before segmentation, which only adjusts that sum for each new
// length. On the way in, the IPv4 wrapper verifies the checksum before the shared merge code
// compares headers, and completion seeds the field again so that a merged packet can be cut once
// more. The merge test reads the fourth header word as a whole, so it covers header length and
// window as well as the flags.
u32& flag_word(tcphdr* th) { return reinterpret_cast<u32*>(th)[3]; }

// The IPv4 pseudo-header sum goes into the checksum field, and the device
// (or the software path) completes it over each piece.
int tcp_v4_gso_send_check(sk_buff* skb)
{
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return -EINVAL;
    const iphdr* iph = ip_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    th->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    // tcp_v4_check returns an inverted sum; the ~ undoes that, because the field must hold a plain
    // partial sum to which the rest is added later.
    th->check = ~tcp_v4_check(skb->len, iph->saddr, iph->daddr, 0);
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = __builtin_offsetof(tcphdr, check);
    return 0;
}

}  // namespace

extern "C" {

sk_buff* tcp_tso_segment(sk_buff* skb, u64 features)
{
    auto* einval = static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return einval;
    tcphdr* th = tcp_hdr(skb);
    const unsigned int thlen = th->doff * 4;
    if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
        return einval;
    // Taken before the header is pulled, so it is the complement of header plus payload. Adding a
    // new length to it gives the length change in ones' complement: for 20 + 2500 bytes it is
    // 63015, and adding 1020 gives 64035, which stands for -1500.
    const unsigned int oldlen = (u16)~skb->len;
    __skb_pull(skb, thlen);
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    // At least two segments must result, since the loop below steps to skb->next before testing
    // for one.
    if (unlikely(skb->len <= mss))
        return einval;

    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it; a packet from a doubtful source has its
        // type checked and its count set here.
        const int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~(SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE)) ||
                     !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))))
            return einval;
        skb_shinfo(skb)->gso_segs = DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }

    sk_buff* segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;

    // The first segments carry mss bytes each: one checksum adjustment
    // serves them all.
    u32 delta = htonl(oldlen + (thlen + mss));
    skb = segs;
    th = tcp_hdr(skb);
    u32 seq = ntohl(th->seq);
    // csum_fold inverts its result, and the outer ~ restores the uninverted form the field had.
    const u16 newcheck = ~csum_fold((__wsum)((u32)th->check + delta));
    do {
        // The loop body runs only for segments that have a successor, so FIN and PSH survive on
        // the last one alone.
        th->fin = th->psh = 0;
        th->check = newcheck;
        // Without checksum offload the sum is finished here: skb->csum covers the payload, and
        // summing the header takes in the seed just stored in th->check.
        if (skb->ip_summed != CHECKSUM_PARTIAL)
            th->check = csum_fold(csum_partial(skb_transport_header(skb), thlen, skb->csum));
        seq += mss;
        skb = skb->next;
        th = tcp_hdr(skb);
        th->seq = htonl(seq);
        // CWR stays on the first segment only.
        th->cwr = 0;
    } while (skb->next);

    // The last segment may be shorter than mss, so its length is measured, paged data included.
    delta = htonl(oldlen + (skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
    th->check = ~csum_fold((__wsum)((u32)th->check + delta));
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        th->check = csum_fold(csum_partial(skb_transport_header(skb), thlen, skb->csum));
    return segs;
}

sk_buff** tcp_gro_receive(sk_buff** head, sk_buff* skb)
{
    sk_buff** pp = nullptr;
    sk_buff* p = nullptr;
    unsigned int mss = 1;
    // Stays 1 on the early exits, so a segment with a malformed or unreadable header is marked for
    // flushing.
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(tcphdr);
    auto* th = static_cast<tcphdr*>(skb_gro_header_fast(skb, off));
    if (skb_gro_header_hard(skb, hlen)) {
        th = static_cast<tcphdr*>(skb_gro_header_slow(skb, hlen, off));
        if (!th)
            goto out;
    }
    {
        unsigned int thlen = th->doff * 4;
        if (thlen < sizeof(tcphdr))
            goto out;
        hlen = off + thlen;
        if (skb_gro_header_hard(skb, hlen)) {
            th = static_cast<tcphdr*>(skb_gro_header_slow(skb, hlen, off));
            if (!th)
                goto out;
        }
        skb_gro_pull(skb, thlen);
        unsigned int len = skb_gro_len(skb);
        u32 flags = flag_word(th);

        for (; (p = *head); head = &p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            tcphdr* th2 = tcp_hdr(p);
            // Compares both ports in one 32-bit read; a mismatch clears same_flow on the held
            // packet.
            if (*reinterpret_cast<u32*>(&th->source) ^ *reinterpret_cast<u32*>(&th2->source)) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            break;
        }
        if (p) {
            tcphdr* th2 = tcp_hdr(p);
            flush = NAPI_GRO_CB(p)->flush;
            flush |= (flags & TCP_FLAG_CWR) != 0;
            flush |= ((flags ^ flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH)) != 0;
            flush |= th->ack_seq != th2->ack_seq;
            for (unsigned int i = sizeof(tcphdr); i < thlen; i += 4)
                flush |= *reinterpret_cast<u32*>(reinterpret_cast<u8*>(th) + i) !=
                         *reinterpret_cast<u32*>(reinterpret_cast<u8*>(th2) + i);
            mss = skb_shinfo(p)->gso_size;
            // The unsigned subtraction also rejects an empty segment: with mss 1448, len 1448
            // passes, while 1449 and 0 (which wraps) both flush.
            flush |= (len - 1) >= mss;
            // The segment must start exactly where the held payload ends.
            flush |= (ntohl(th2->seq) + skb_gro_len(p)) != ntohl(th->seq);
            if (flush || skb_gro_receive(head, skb)) {
                mss = 1;
            } else {
                // skb_gro_receive may have put a different packet at *head, so p is read again
                // before its flags are updated.
                p = *head;
                flag_word(tcp_hdr(p)) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);
            }
        }
        // A segment shorter than mss ends the merge, even when it was just merged itself. With no
        // match or a failed merge mss is 1, so only an empty segment counts as short.
        flush = len < mss;
        flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0;
        // Returning head asks the caller to complete the held packet, either because skb could not
        // join it or because skb was its last piece.
        if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
            pp = head;
    }
out:
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}

int tcp_gro_complete(sk_buff* skb)
{
    tcphdr* th = tcp_hdr(skb);
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = __builtin_offsetof(tcphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    if (th->cwr)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    return 0;
}

}  // extern "C"

namespace {

sk_buff** tcp4_gro_receive(sk_buff** head, sk_buff* skb)
{
    auto* iph = static_cast<const iphdr*>(skb_gro_network_header(skb));
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        // A zero result means the hardware's sum and the pseudo-header agree; otherwise the
        // segment is flushed unmerged.
        if (!tcp_v4_check(skb_gro_len(skb), iph->saddr, iph->daddr, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            break;
        }
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    case CHECKSUM_NONE: {
        __wsum wsum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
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

int tcp4_gro_complete(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    th->check = ~tcp_v4_check(skb->len - skb_transport_offset(skb), iph->saddr, iph->daddr, 0);
    // This assignment overwrites gso_type, so it has to precede tcp_gro_complete, which ORs in the
    // ECN bit.
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}

}  // namespace

extern "C" const net_offload tcp_offload = {
    .callbacks = {.gso_segment = tcp_tso_segment,
                  .gso_send_check = tcp_v4_gso_send_check,
                  .gro_receive = tcp4_gro_receive,
                  .gro_complete = tcp4_gro_complete},
};
