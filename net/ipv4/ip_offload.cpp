// Offloads of IPv4.  Sending: a packet larger than the device takes is cut
// by its transport protocol, and each piece gets its own header (UDP's
// pieces become fragments of one datagram).  Receiving: segments of one
// flow whose headers agree in all but length and checksum are merged by
// their transport protocol; the merged packet gets a header for its new
// length.
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <net/ip.h>
#include <net/protocol.h>

namespace {

// Pulls the IPv4 header off and leaves the data at the transport header;
// the header as it was, or nullptr when it is malformed.
const iphdr* inet_gso_pull(sk_buff* skb)
{
    if (unlikely(!pskb_may_pull(skb, sizeof(iphdr))))
        return nullptr;
    const iphdr* iph = ip_hdr(skb);
    unsigned int ihl = iph->ihl * 4;
    if (ihl < sizeof(iphdr) || unlikely(!pskb_may_pull(skb, ihl)))
        return nullptr;
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    return ip_hdr(skb);
}

int inet_gso_send_check(sk_buff* skb)
{
    const iphdr* iph = inet_gso_pull(skb);
    if (!iph)
        return -EINVAL;
    int err = -EPROTONOSUPPORT;
    rcu_read_guard rcu;
    const net_offload* ops = rcu_dereference(inet_offloads[iph->protocol]);
    if (likely(ops && ops->callbacks.gso_send_check))
        err = ops->callbacks.gso_send_check(skb);
    return err;
}

sk_buff* inet_gso_segment(sk_buff* skb, u64 features)
{
    auto* segs = static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    if (!(features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)))
        features &= ~NETIF_F_SG;
    if (unlikely(skb_shinfo(skb)->gso_type &
                 ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_GRE)))
        return segs;
    const iphdr* iph = inet_gso_pull(skb);
    if (!iph)
        return segs;
    unsigned int id = ntohs(iph->id);
    int proto = iph->protocol;
    segs = static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
    rcu_read_lock();
    const net_offload* ops = rcu_dereference(inet_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment))
        segs = ops->callbacks.gso_segment(skb, features);
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs))
        return segs;
    // UDP's pieces are fragments of one datagram: one identifier, running
    // offsets; other protocols' are datagrams of their own.
    unsigned int offset = 0;
    for (sk_buff* seg = segs; seg; seg = seg->next) {
        iphdr* h = ip_hdr(seg);
        if (proto == IPPROTO_UDP) {
            h->id = htons(id);
            h->frag_off = htons(offset >> 3);
            if (seg->next)
                h->frag_off |= htons(IP_MF);
            offset += seg->len - seg->mac_len - h->ihl * 4;
        } else {
            h->id = htons(id++);
        }
        h->tot_len = htons(seg->len - seg->mac_len);
        ip_send_check(h);
    }
    return segs;
}

sk_buff** inet_gro_receive(sk_buff** head, sk_buff* skb)
{
    sk_buff** pp = nullptr;
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(iphdr);
    auto* iph = static_cast<const iphdr*>(skb_gro_header_fast(skb, off));
    if (skb_gro_header_hard(skb, hlen)) {
        iph = static_cast<const iphdr*>(skb_gro_header_slow(skb, hlen, off));
        if (!iph) {
            NAPI_GRO_CB(skb)->flush |= flush;
            return nullptr;
        }
    }
    rcu_read_lock();
    const net_offload* ops = rcu_dereference(inet_offloads[iph->protocol]);
    if (ops && ops->callbacks.gro_receive && *reinterpret_cast<const u8*>(iph) == 0x45 &&
        !ip_fast_csum(iph, 5)) {
        // Nonzero unless the packet is exactly what was received and only
        // don't-fragment is set.
        u32 word0 = ntohl(*reinterpret_cast<const u32*>(iph));
        u32 id = ntohl(*reinterpret_cast<const u32*>(&iph->id));
        flush = (u16)((word0 ^ skb_gro_len(skb)) | (id ^ IP_DF));
        id >>= 16;
        for (sk_buff* p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const iphdr* iph2 = ip_hdr(p);
            if ((iph->protocol ^ iph2->protocol) | (iph->saddr ^ iph2->saddr) | (iph->daddr ^ iph2->daddr)) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            // Everything but length and checksum must follow on.
            NAPI_GRO_CB(p)->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                                     ((u16)(ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
            NAPI_GRO_CB(p)->flush |= flush;
        }
        NAPI_GRO_CB(skb)->flush |= flush;
        skb_gro_pull(skb, sizeof(iphdr));
        skb_set_transport_header(skb, skb_gro_offset(skb));
        pp = ops->callbacks.gro_receive(head, skb);
    }
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}

int inet_gro_complete(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = htons(skb->len - skb_network_offset(skb));
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
    rcu_read_guard rcu;
    const net_offload* ops = rcu_dereference(inet_offloads[iph->protocol]);
    int err = -ENOSYS;
    if (!WARN_ON(!ops || !ops->callbacks.gro_complete))
        err = ops->callbacks.gro_complete(skb);
    return err;
}

packet_offload ip_packet_offload = {
    .type = htons(ETH_P_IP),
    .gso_segment = inet_gso_segment,
    .gso_send_check = inet_gso_send_check,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
};

int __init ipv4_offload_init(void)
{
    if (inet_add_offload(&udp_offload, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol offload\n", __func__);
    if (inet_add_offload(&tcp_offload, IPPROTO_TCP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol offlaod\n", __func__);
    dev_add_offload(&ip_packet_offload);
    return 0;
}
fs_initcall(ipv4_offload_init);

}  // namespace
