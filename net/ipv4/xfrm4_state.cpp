// IPv4 state glue of IPsec: temporary selectors and properties for
// acquire states, state flags, and the mode view of an IPv4 header.
#include <drelm/export.h>
#include <drelm/string.h>
#include <net/ip.h>
#include <net/xfrm.h>

namespace {

int xfrm4_init_flags(xfrm_state* x)
{
    if (ipv4_config_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;
    return 0;
}

u16 sel_sport(const flowi4* fl)
{
    switch (fl->flowi4_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return fl->fl4_sport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(fl->fl4_icmp_type);
    case IPPROTO_MH:
        return htons(fl->uli.mht_type);
    case IPPROTO_GRE:
        return htons(ntohl(fl->uli.gre_key) >> 16);
    default:
        return 0;
    }
}

u16 sel_dport(const flowi4* fl)
{
    switch (fl->flowi4_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return fl->fl4_dport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(fl->fl4_icmp_code);
    case IPPROTO_GRE:
        return htons(ntohl(fl->uli.gre_key) & 0xffff);
    default:
        return 0;
    }
}

void __xfrm4_init_tempsel(xfrm_selector* sel, const flowi* fl)
{
    const flowi4* fl4 = &fl->u4;
    sel->daddr.a4 = fl4->daddr;
    sel->saddr.a4 = fl4->saddr;
    sel->dport = sel_dport(fl4);
    sel->dport_mask = htons(0xffff);
    sel->sport = sel_sport(fl4);
    sel->sport_mask = htons(0xffff);
    sel->family = AF_INET;
    sel->prefixlen_d = 32;
    sel->prefixlen_s = 32;
    sel->proto = fl4->flowi4_proto;
    sel->ifindex = fl4->flowi4_oif;
}

int xfrm4_init_temprop(xfrm_state* x, const xfrm_tmpl* tmpl, const xfrm_address_t* daddr,
                       const xfrm_address_t* saddr)
{
    x->id = tmpl->id;
    if (x->id.daddr.a4 == 0)
        x->id.daddr.a4 = daddr->a4;
    x->props.saddr = tmpl->saddr;
    if (x->props.saddr.a4 == 0)
        x->props.saddr.a4 = saddr->a4;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = AF_INET;
    return 0;
}

}  // namespace

extern "C" {

xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = AF_INET,
    .proto = IPPROTO_IPIP,
    .eth_proto = htons(ETH_P_IP),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_init_flags,
    .init_tempsel = __xfrm4_init_tempsel,
    .init_temprop = xfrm4_init_temprop,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
};

int xfrm4_extract_header(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    XFRM_MODE_SKB_CB(skb)->ihl = sizeof(*iph);
    XFRM_MODE_SKB_CB(skb)->id = iph->id;
    XFRM_MODE_SKB_CB(skb)->frag_off = iph->frag_off;
    XFRM_MODE_SKB_CB(skb)->tos = iph->tos;
    XFRM_MODE_SKB_CB(skb)->ttl = iph->ttl;
    XFRM_MODE_SKB_CB(skb)->optlen = iph->ihl * 4 - sizeof(*iph);
    memset(XFRM_MODE_SKB_CB(skb)->flow_lbl, 0, sizeof(XFRM_MODE_SKB_CB(skb)->flow_lbl));
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(xfrm4_extract_header);
