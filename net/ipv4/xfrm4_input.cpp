// IPv4 receive entries of IPsec: the protocol handler for AH, ESP and
// IP compression, ESP carried in UDP, and the end of transport-mode input.
#include <drelm/netfilter.h>
#include <drelm/export.h>
#include <drelm/string.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/xfrm.h>

namespace {

int xfrm4_rcv_encap_finish(sk_buff* skb)
{
    if (!skb_dst(skb)) {
        const iphdr* iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return 1;
        }
    }
    return dst_input(skb);
}

}  // namespace

extern "C" {

int xfrm4_extract_input(xfrm_state*, sk_buff* skb) { return xfrm4_extract_header(skb); }

int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, u32 spi, int encap_type)
{
    XFRM_SPI_SKB_CB(skb)->family = AF_INET;
    XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(iphdr, daddr);
    return xfrm_input(skb, nexthdr, spi, encap_type);
}

int xfrm4_rcv(sk_buff* skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

int xfrm4_transport_finish(sk_buff* skb, int)
{
    iphdr* iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, skb->data - skb_network_header(skb));
    iph->tot_len = htons(skb->len);
    ip_send_check(iph);
    NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish);
    return 0;
}

int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb)
{
    udp_sock* up = udp_sk(sk);
    u16 encap_type = up->encap_type;
    if (!encap_type)
        return 1;

    int len = skb->len - sizeof(udphdr);
    if (!pskb_may_pull(skb, sizeof(udphdr) + (len < 8 ? len : 8)))
        return 1;
    const u8* udpdata = skb->data + sizeof(udphdr);
    u32 w0 = 0, w1 = 0;
    if (len >= 4)
        memcpy(&w0, udpdata, 4);
    if (len >= 8)
        memcpy(&w1, udpdata + 4, 4);
    int len_strip;

    if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        if (len == 1 && udpdata[0] == 0xff)
            goto drop;
        if (len > 16 && w0 == 0 && w1 == 0)
            len_strip = sizeof(udphdr) + 8;
        else
            return 1;
    } else {
        if (len == 1 && udpdata[0] == 0xff)
            goto drop;
        if (len > 8 && w0 != 0)
            len_strip = sizeof(udphdr);
        else
            return 1;
    }

    if (skb_unclone(skb, GFP_ATOMIC))
        goto drop;
    {
        iphdr* iph = ip_hdr(skb);
        int iphlen = iph->ihl << 2;
        iph->tot_len = htons(ntohs(iph->tot_len) - len_strip);
        if (skb->len < (unsigned int)(iphlen + len_strip))
            goto drop;
        __skb_pull(skb, len_strip);
        skb_reset_transport_header(skb);
        xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(xfrm4_rcv);
EXPORT_SYMBOL(xfrm4_rcv_encap);
