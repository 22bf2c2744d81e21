// IPv4 output steps of IPsec: the size check before a transform, the
// preparation of the outer header and the hand-over between the IPv4
// output path and the output engine.
#include <drelm/netfilter.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/string.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/xfrm.h>

namespace {

int xfrm4_tunnel_check_size(sk_buff* skb)
{
    if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
        return 0;
    if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->local_df)
        return 0;
    u32 mtu = dst_mtu(skb_dst(skb));
    if (skb->len > mtu) {
        if (skb->sk)
            ip_local_error(skb->sk, EMSGSIZE, ip_hdr(skb)->daddr, inet_sk(skb->sk)->inet_dport, mtu);
        else
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        return -EMSGSIZE;
    }
    return 0;
}

}  // namespace

extern "C" {

int xfrm4_extract_output(xfrm_state*, sk_buff* skb)
{
    int err = xfrm4_tunnel_check_size(skb);
    if (err)
        return err;
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    return xfrm4_extract_header(skb);
}

int xfrm4_prepare_output(xfrm_state* x, sk_buff* skb)
{
    int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE | IPSKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IP);
    return x->outer_mode->output2(x, skb);
}

int xfrm4_output_finish(sk_buff* skb)
{
    if (!skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return dst_output(skb);
    }
    IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IP);
    return xfrm_output(skb);
}

int xfrm4_output(sk_buff* skb)
{
    auto* x = static_cast<xfrm_state*>(skb_dst(skb)->xfrm);
    return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev,
                        x->outer_mode->afinfo->output_finish, !(IPCB(skb)->flags & IPSKB_REROUTED));
}

}  // extern "C"

EXPORT_SYMBOL(xfrm4_prepare_output);
