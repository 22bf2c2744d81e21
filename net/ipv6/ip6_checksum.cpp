// Checksums of IPv6 transport data: the pseudo-header sum and the
// preparation of received UDP and UDP-Lite datagrams.
#include <asm/checksum.h>
#include <drelm/export.h>
#include <drelm/ip.h>
#include <drelm/net.h>
#include <drelm/printk.h>
#include <net/ipv6.h>
#include <net/udp.h>

namespace {

int udplite_checksum_init(sk_buff* skb, const udphdr* uh)
{
    if (uh->check == 0) {
        if (net_ratelimit())
            printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
        return 1;
    }
    u16 cscov = ntohs(uh->len);
    if (cscov == 0) {
        // The whole datagram is covered.
    } else if (cscov < 8 || cscov > skb->len) {
        if (net_ratelimit())
            printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        // A sum over the whole packet is no use for part of it.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

}  // namespace

extern "C" {

__sum16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, unsigned short proto, __wsum csum)
{
    u64 sum = csum;
    for (int i = 0; i < 4; i++)
        sum += saddr->s6_addr32[i];
    for (int i = 0; i < 4; i++)
        sum += daddr->s6_addr32[i];
    sum += htonl(len);
    sum += htonl(proto);
    while (sum >> 32)
        sum = (sum & 0xffffffff) + (sum >> 32);
    return csum_fold((__wsum)sum);
}

int udp6_csum_init(sk_buff* skb, void* uhp, int proto)
{
    auto* uh = static_cast<udphdr*>(uhp);
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = skb->len;

    if (proto == IPPROTO_UDPLITE) {
        int err = udplite_checksum_init(skb, uh);
        if (err)
            return err;
    }

    // IPv6 forbids a zero UDP checksum.
    if (uh->check == 0) {
        if (net_ratelimit())
            printk(KERN_INFO "IPv6: udp checksum is 0\n");
        return 1;
    }

    const ipv6hdr* ip6 = ipv6_hdr(skb);
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, proto, skb->csum))
        skb->ip_summed = CHECKSUM_UNNECESSARY;

    if (!skb_csum_unnecessary(skb))
        skb->csum = ~(__wsum)csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, proto, 0);
    return 0;
}

EXPORT_SYMBOL(csum_ipv6_magic);
EXPORT_SYMBOL(udp6_csum_init);

}  // extern "C"
