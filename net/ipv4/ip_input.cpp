// The IPv4 receive path: header checks and counters, input routing,
// options, local delivery through reassembly to raw sockets and the
// transport protocols, router-alert delivery and forwarding.
#include <drelm/netfilter.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/tcp.h>
#include <drelm/inetdevice.h>
#include <drelm/printk.h>
#include <drelm/export.h>

extern "C" {
int sysctl_ip_early_demux = 1;
ip_ra_chain* ip_ra_chain_head;
}

namespace {

int ip_local_deliver_finish(sk_buff* skb)
{
    net* n = dev_net(skb->dev);
    __skb_pull(skb, skb_network_header_len(skb));
    rcu_read_lock();
    {
        int protocol = ip_hdr(skb)->protocol;
        const net_protocol* ipprot;
        int raw;
    resubmit:
        raw = raw_local_deliver(skb, protocol);
        ipprot = rcu_dereference(inet_protos[protocol]);
        if (ipprot) {
            if (!ipprot->no_policy) {
                if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    kfree_skb(skb);
                    goto out;
                }
            }
            skb_dst_force(skb);
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;
                goto resubmit;
            }
            IP_INC_STATS_BH(n, IPSTATS_MIB_INDELIVERS);
        } else {
            if (!raw) {
                if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    IP_INC_STATS_BH(n, IPSTATS_MIB_INUNKNOWNPROTOS);
                    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
                }
                kfree_skb(skb);
            } else {
                IP_INC_STATS_BH(n, IPSTATS_MIB_INDELIVERS);
                consume_skb(skb);
            }
        }
    }
out:
    rcu_read_unlock();
    return 0;
}

bool ip_rcv_options(sk_buff* skb)
{
    net_device* dev = skb->dev;
    if (skb_cow(skb, skb_headroom(skb))) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        return true;
    }
    const iphdr* iph = ip_hdr(skb);
    ip_options* opt = &IPCB(skb)->opt;
    opt->optlen = iph->ihl * 4 - sizeof(iphdr);
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
        return true;
    }
    if (opt->srr) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
            if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
                printk(KERN_INFO "IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return true;
        }
        if (ip_options_rcv_srr(skb))
            return true;
    }
    return false;
}

int ip_rcv_finish(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    if (sysctl_ip_early_demux && !skb_dst(skb)) {
        const net_protocol* ipprot = rcu_dereference(inet_protos[iph->protocol]);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            iph = ip_hdr(skb);
        }
    }
    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (unlikely(err)) {
            if (err == -EXDEV)
                NET_INC_STATS_BH(dev_net(skb->dev), NET_MIB_IPRPFILTER);
            goto drop;
        }
    }
    if (iph->ihl > 5 && ip_rcv_options(skb))
        goto drop;
    {
        rtable* rt = skb_rtable(skb);
        if (rt->rt_type == RTN_MULTICAST) {
            IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTPKTS, skb->len);
        } else if (rt->rt_type == RTN_BROADCAST) {
            IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTPKTS, skb->len);
        }
    }
    return dst_input(skb);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_forward_finish(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_OUTOCTETS, skb->len);
    if (unlikely(opt->optlen))
        ip_forward_options(skb);
    return dst_output(skb);
}

}  // namespace

extern "C" {

int ip_call_ra_chain(sk_buff* skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    sock* last = nullptr;
    net_device* dev = skb->dev;
    for (ip_ra_chain* ra = rcu_dereference(ip_ra_chain_head); ra; ra = rcu_dereference(ra->next)) {
        sock* sk = ra->sk;
        if (sk && inet_sk(sk)->inet_num == protocol &&
            (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dev->ifindex)) {
            if (ip_is_fragment(ip_hdr(skb))) {
                if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
                    return 1;
            }
            if (last) {
                sk_buff* skb2 = skb_clone(skb, GFP_ATOMIC);
                if (skb2)
                    raw_rcv(last, skb2);
            }
            last = sk;
        }
    }
    if (last) {
        raw_rcv(last, skb);
        return 1;
    }
    return 0;
}

int ip_local_deliver(sk_buff* skb)
{
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

int ip_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    const iphdr* iph;
    u32 len;

    if (skb->pkt_type == PACKET_OTHERHOST)
        goto drop;

    IP_UPD_PO_STATS_BH(dev_net(dev), IPSTATS_MIB_INPKTS, skb->len);

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        goto out;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (iph->ihl < 5 || iph->version != 4)
        goto inhdr_error;
    if (!pskb_may_pull(skb, iph->ihl * 4))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (unlikely(ip_fast_csum(iph, iph->ihl)))
        goto csum_error;
    len = ntohs(iph->tot_len);
    if (skb->len < len) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INTRUNCATEDPKTS);
        goto drop;
    } else if (len < (u32)(iph->ihl * 4)) {
        goto inhdr_error;
    }
    if (pskb_trim_rcsum(skb, len)) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    skb->transport_header = skb->network_header + iph->ihl * 4;
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    skb_orphan(skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);

csum_error:
    IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_CSUMERRORS);
inhdr_error:
    IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
out:
    return NET_RX_DROP;
}

int ip_forward(sk_buff* skb)
{
    iphdr* iph;
    rtable* rt;
    ip_options* opt = &IPCB(skb)->opt;
    unsigned int mtu;

    if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        goto drop;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
        goto drop;
    if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
        return NET_RX_SUCCESS;
    if (skb->pkt_type != PACKET_HOST)
        goto drop;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    if (ip_hdr(skb)->ttl <= 1)
        goto too_many_hops;
    if (!xfrm4_route_forward(skb))
        goto drop;

    rt = skb_rtable(skb);
    if (opt->is_strictroute && rt->rt_uses_gateway)
        goto sr_failed;

    mtu = dst_mtu(&rt->dst);
    if (unlikely(skb->len > mtu && !skb_shinfo(skb)->gso_size && (ip_hdr(skb)->frag_off & htons(IP_DF))) &&
        !skb->local_df) {
        IP_INC_STATS(dev_net(rt->dst.dev), IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        goto drop;
    }
    if (skb_cow(skb, ((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15) + 16 + rt->dst.header_len))
        goto drop;
    iph = ip_hdr(skb);
    ip_decrease_ttl(iph);
    if ((rt->rt_flags & RTCF_DOREDIRECT) && !opt->srr && !skb->sp)
        ip_rt_send_redirect(skb);
    skb->priority = rt_tos2priority(iph->tos);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);

sr_failed:
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
    goto drop;
too_many_hops:
    IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_INHDRERRORS);
    icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

}  // extern "C"

EXPORT_SYMBOL(sysctl_ip_early_demux);
