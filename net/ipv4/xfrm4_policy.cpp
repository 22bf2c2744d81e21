// IPv4 policy glue of IPsec: routes for bundle entries, source choice,
// flow keys decoded from packets, the bundle route operations, the
// net.ipv4.xfrm4_gc_thresh sysctl and the start-up of the IPv4 glue.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <net/ip.h>
#include <net/xfrm.h>

namespace {

dst_entry* xfrm4_dst_lookup(net* n, int tos, const xfrm_address_t* saddr, const xfrm_address_t* daddr)
{
    flowi4 fl4 = {};
    fl4.daddr = daddr->a4;
    fl4.flowi4_tos = tos;
    if (saddr)
        fl4.saddr = saddr->a4;
    rtable* rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt))
        return &rt->dst;
    return reinterpret_cast<dst_entry*>(rt);
}

int xfrm4_get_saddr(net* n, xfrm_address_t* saddr, xfrm_address_t* daddr)
{
    flowi4 fl4 = {};
    fl4.daddr = daddr->a4;
    rtable* rt = __ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return -EHOSTUNREACH;
    saddr->a4 = fl4.saddr;
    dst_release(&rt->dst);
    return 0;
}

int xfrm4_get_tos(const flowi* fl) { return IPTOS_RT_MASK & fl->u4.flowi4_tos; }

int xfrm4_init_path(xfrm_dst*, dst_entry*, int) { return 0; }

int xfrm4_fill_dst(xfrm_dst* xdst, net_device* dev, const flowi* fl)
{
    auto* rt = reinterpret_cast<rtable*>(xdst->route);
    xdst->u.rt.rt_iif = fl->u4.flowi4_iif;
    xdst->u.dst.dev = dev;
    dev_hold(dev);
    xdst->u.rt.rt_is_input = rt->rt_is_input;
    xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
    xdst->u.rt.rt_type = rt->rt_type;
    xdst->u.rt.rt_gateway = rt->rt_gateway;
    xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
    xdst->u.rt.rt_pmtu = rt->rt_pmtu;
    INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
    return 0;
}

// Reads len bytes at offset off from the network header into buf when the
// packet has them; the flow field stays 0 otherwise.
bool read_transport(sk_buff* skb, int off, void* buf, int len)
{
    u8* xprth = skb_network_header(skb) + off;
    if (xprth + len > skb->data && !pskb_may_pull(skb, xprth + len - skb->data))
        return false;
    memcpy(buf, skb_network_header(skb) + off, len);
    return true;
}

void _decode_session4(sk_buff* skb, flowi* fl, int reverse)
{
    const iphdr* iph = ip_hdr(skb);
    int ihl = iph->ihl * 4;
    flowi4* fl4 = &fl->u4;
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_mark = skb->mark;

    if (!ip_is_fragment(iph)) {
        switch (iph->protocol) {
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_TCP:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP: {
            u16 ports[2];
            if (read_transport(skb, ihl, ports, 4)) {
                fl4->fl4_sport = ports[!!reverse];
                fl4->fl4_dport = ports[!reverse];
            }
            break;
        }
        case IPPROTO_ICMP: {
            u8 icmp[2];
            if (read_transport(skb, ihl, icmp, 2)) {
                fl4->fl4_icmp_type = icmp[0];
                fl4->fl4_icmp_code = icmp[1];
            }
            break;
        }
        case IPPROTO_ESP: {
            u32 spi;
            if (read_transport(skb, ihl, &spi, 4))
                fl4->uli.spi = spi;
            break;
        }
        case IPPROTO_AH: {
            u32 ah[2];
            if (read_transport(skb, ihl, ah, 8))
                fl4->uli.spi = ah[1];
            break;
        }
        case IPPROTO_COMP: {
            u16 ipcomp[2];
            if (read_transport(skb, ihl, ipcomp, 4))
                fl4->uli.spi = htonl(ntohs(ipcomp[1]));
            break;
        }
        case IPPROTO_GRE: {
            u16 greflags[6];
            if (read_transport(skb, ihl, greflags, 12)) {
                if (greflags[0] & htons(0x2000)) {
                    const u32* gre_hdr = reinterpret_cast<const u32*>(greflags);
                    if (greflags[0] & htons(0x8000))
                        ++gre_hdr;
                    fl4->uli.gre_key = gre_hdr[1];
                }
            }
            break;
        }
        default:
            fl4->uli.spi = 0;
            break;
        }
    }
    iph = ip_hdr(skb);
    fl4->flowi4_proto = iph->protocol;
    fl4->daddr = reverse ? iph->saddr : iph->daddr;
    fl4->saddr = reverse ? iph->daddr : iph->saddr;
    fl4->flowi4_tos = iph->tos;
}

int xfrm4_garbage_collect(dst_ops* ops)
{
    xfrm4_policy_afinfo.garbage_collect(&init_net);
    return atomic_read(&ops->entries) > (int)ops->gc_thresh * 2;
}

void xfrm4_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu)
{
    dst_entry* path = to_xdst(dst)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_redirect(dst_entry* dst, sock* sk, sk_buff* skb)
{
    dst_entry* path = to_xdst(dst)->route;
    path->ops->redirect(path, sk, skb);
}

void xfrm4_dst_destroy(dst_entry* dst)
{
    xfrm_dst* xdst = to_xdst(dst);
    if (!(dst->_metrics & DST_METRICS_READ_ONLY))
        kfree(DST_METRICS_PTR(dst->_metrics));
    for (int i = xdst->num_pols - 1; i >= 0; i--)
        xfrm_pol_put(xdst->pols[i]);
    xdst->num_pols = 0;
    dst_release(xdst->route);
    if (dst->xfrm)
        xfrm_state_put(static_cast<xfrm_state*>(dst->xfrm));
    dst->xfrm = nullptr;
}

void xfrm4_dst_ifdown(dst_entry* dst, net_device* dev, int unregister)
{
    if (!unregister)
        return;
    xfrm_dst_ifdown(dst, dev);
}

ctl_table xfrm4_policy_table[] = {
    {.procname = "xfrm4_gc_thresh", .data = &init_xfrm.xfrm4_dst_ops.gc_thresh, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int xfrm4_net_init(net*)
{
    init_xfrm.xfrm4_hdr = register_net_sysctl(&init_net, "net/ipv4", xfrm4_policy_table);
    return init_xfrm.xfrm4_hdr ? 0 : -ENOMEM;
}

void xfrm4_net_exit(net*)
{
    if (init_xfrm.xfrm4_hdr)
        unregister_sysctl_table(init_xfrm.xfrm4_hdr);
}

pernet_operations xfrm4_net_ops = {
    .init = xfrm4_net_init,
    .exit = xfrm4_net_exit,
};

}  // namespace

extern "C" {

dst_ops xfrm4_dst_ops = {
    .family = AF_INET,
    .protocol = htons(ETH_P_IP),
    .gc_thresh = 1024,
    .gc = xfrm4_garbage_collect,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm4_dst_ifdown,
    .update_pmtu = xfrm4_update_pmtu,
    .redirect = xfrm4_redirect,
    .local_out = __ip_local_out,
};

xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .family = AF_INET,
    .dst_ops = &xfrm4_dst_ops,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .decode_session = _decode_session4,
    .get_tos = xfrm4_get_tos,
    .init_path = xfrm4_init_path,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

void xfrm4_init(void)
{
    atomic_set(&xfrm4_dst_ops.entries, 0);
    xfrm_state_register_afinfo(&xfrm4_state_afinfo);
    xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
    register_pernet_subsys(&xfrm4_net_ops);
}

}  // extern "C"
