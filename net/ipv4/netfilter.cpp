// IPv4's support for the netfilter core: checksums for filter code,
// routing of a flow, and routing again of a packet whose addresses, type
// of service or mark changed while it was held by the queue handler.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/netfilter.h>
#include <drelm/skbuff.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netfilter_ipv4.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/xfrm.h>

namespace {

struct ip_rt_info {
    u32 daddr;
    u32 saddr;
    u8 tos;
    u32 mark;
};

void nf_ip_saveroute(const sk_buff* skb, nf_queued_packet* entry)
{
    auto* rt_info = static_cast<ip_rt_info*>(nf_queue_entry_reroute(entry));
    if (entry->hook == NF_INET_LOCAL_OUT) {
        const iphdr* iph = ip_hdr(skb);
        rt_info->tos = iph->tos;
        rt_info->daddr = iph->daddr;
        rt_info->saddr = iph->saddr;
        rt_info->mark = skb->mark;
    }
}

int nf_ip_reroute(sk_buff* skb, const nf_queued_packet* entry)
{
    const auto* rt_info = static_cast<const ip_rt_info*>(nf_queue_entry_reroute(entry));
    if (entry->hook == NF_INET_LOCAL_OUT) {
        const iphdr* iph = ip_hdr(skb);
        if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
              iph->saddr == rt_info->saddr))
            return ip_route_me_harder(skb, RTN_UNSPEC);
    }
    return 0;
}

u16 nf_ip_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    const iphdr* iph = ip_hdr(skb);
    u16 csum = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
            break;
        if ((protocol == 0 && !csum_fold(skb->csum)) ||
            !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            break;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        if (protocol == 0)
            skb->csum = 0;
        else
            skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
        csum = __skb_checksum_complete(skb);
    }
    return csum;
}

u16 nf_ip_checksum_partial(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol)
{
    const iphdr* iph = ip_hdr(skb);
    u16 csum = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return nf_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, dataoff + len);
    }
    return csum;
}

int nf_ip_route(net* n, dst_entry** dst, flowi* fl, bool)
{
    rtable* rt = ip_route_output_key(n, &fl->u4);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    *dst = &rt->dst;
    return 0;
}

const nf_family_info nf_ip_afinfo = {
    .family = AF_INET,
    .checksum = nf_ip_checksum,
    .checksum_partial = nf_ip_checksum_partial,
    .route = nf_ip_route,
    .saveroute = nf_ip_saveroute,
    .reroute = nf_ip_reroute,
    .route_key_size = sizeof(ip_rt_info),
};
static_assert(sizeof(ip_rt_info) == 16);

int __init ipv4_netfilter_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }

}  // namespace

device_initcall(ipv4_netfilter_init);

extern "C" {

int ip_route_me_harder(sk_buff* skb, unsigned int addr_type)
{
    net* n = dev_net(skb_dst(skb)->dev);
    const iphdr* iph = ip_hdr(skb);
    flowi4 fl4 = {};
    u8 flags = 0;
    if (skb->sk && (inet_sk(skb->sk)->transparent || inet_sk(skb->sk)->hdrincl))
        flags |= FLOWI_FLAG_ANYSRC;

    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type(n, iph->saddr);
    // A source of this host is kept; any other is chosen afresh.
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl4.saddr = iph->saddr;
        flags |= FLOWI_FLAG_ANYSRC;
    }

    fl4.daddr = iph->daddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_flags = flags;
    rtable* rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return -1;

    // The old route goes; the packet takes the new one.
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (skb_dst(skb)->error)
        return -1;

    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) &&
        __xfrm_decode_session(skb, flowi4_to_flowi(&fl4), AF_INET, 0) == 0) {
        dst_entry* dst = skb_dst(skb);
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup(n, dst, flowi4_to_flowi(&fl4), skb->sk, 0);
        if (IS_ERR(dst))
            return -1;
        skb_dst_set(skb, dst);
    }

    // A new device may need more room for its link header.
    const unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < (int)hh_len &&
        pskb_expand_head(skb, (hh_len - skb_headroom(skb) + 15) & ~15u, 0, GFP_ATOMIC))
        return -1;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ip_route_me_harder);
