// The IPv4 output path: headers for socket traffic, finishing and
// counting, looping back multicast and broadcast, fragmentation, and the
// hand-over to the neighbour layer.
#include <drelm/netfilter.h>
#include <net/ip.h>
#include <net/arp.h>
#include <net/icmp.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/tcp.h>
#include <drelm/printk.h>
#include <drelm/export.h>

extern "C" {
int sysctl_ip_default_ttl = IPDEFTTL;
}

namespace {

int ip_finish_output2(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    rtable* rt = reinterpret_cast<rtable*>(dst);
    net_device* dev = dst->dev;
    unsigned int hh_len = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;

    if (rt->rt_type == RTN_MULTICAST) {
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTMCASTPKTS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTBCASTPKTS, skb->len);
    }
    if (unlikely((unsigned int)skb_headroom(skb) < hh_len && dev->header_ops)) {
        sk_buff* skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }
    rcu_read_lock_bh();
    u32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    neighbour* neigh = __ipv4_neigh_lookup_noref(dev, nexthop);
    if (unlikely(!neigh))
        neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
    if (!IS_ERR(neigh)) {
        if (dst->pending_confirm) {
            dst->pending_confirm = 0;
            neigh->confirmed = jiffies;
        }
        int res = neigh_output(neigh, skb);
        rcu_read_unlock_bh();
        return res;
    }
    rcu_read_unlock_bh();
    kfree_skb(skb);
    return -EINVAL;
}

int ip_finish_output(sk_buff* skb)
{
    if (skb->len > ip_skb_dst_mtu(skb) && !skb_shinfo(skb)->gso_size)
        return ip_fragment(skb, ip_finish_output2);
    return ip_finish_output2(skb);
}

void ip_copy_metadata(sk_buff* to, sk_buff* from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    skb_dst_copy(to, from);
    to->dev = from->dev;
    to->mark = from->mark;
    IPCB(to)->flags = IPCB(from)->flags;
}

int ip_loopback_finish(sk_buff* skb) { return dev_loopback_xmit(skb); }

}  // namespace

extern "C" {

void ip_send_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

int __ip_local_out(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = htons(skb->len);
    ip_send_check(iph);
    return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(sk_buff* skb)
{
    int err = __ip_local_out(skb);
    if (likely(err == 1))
        err = dst_output(skb);
    return err;
}

int ip_output(sk_buff* skb)
{
    net_device* dev = skb_dst(skb)->dev;
    IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTPKTS, skb->len);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_mc_output(sk_buff* skb)
{
    sock* sk = skb->sk;
    rtable* rt = skb_rtable(skb);
    net_device* dev = rt->dst.dev;

    IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTPKTS, skb->len);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);

    if (rt->rt_flags & RTCF_MULTICAST) {
        if (!sk || inet_sk(sk)->mc_loop) {
            sk_buff* newskb = skb_clone(skb, GFP_ATOMIC);
            if (newskb)
                NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_loopback_finish);
        }
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST) {
        sk_buff* newskb = skb_clone(skb, GFP_ATOMIC);
        if (newskb)
            NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_loopback_finish);
    }
    return ip_finish_output(skb);
}

int ip_queue_xmit(sk_buff* skb, flowi4* fl4)
{
    sock* sk = skb->sk;
    inet_sock* inet = inet_sk(sk);
    ip_options_rcu* inet_opt;
    rtable* rt;
    iphdr* iph;
    int res;

    rcu_read_lock();
    inet_opt = rcu_dereference(inet->inet_opt);
    rt = skb_rtable(skb);
    if (rt)
        goto packet_routed;
    rt = reinterpret_cast<rtable*>(__sk_dst_check(sk, 0));
    if (!rt) {
        u32 daddr = inet->inet_daddr;
        if (inet_opt && inet_opt->opt.srr)
            daddr = inet_opt->opt.faddr;
        rt = ip_route_output_ports(sock_net(sk), fl4, sk, daddr, inet->inet_saddr, inet->inet_dport,
                                   inet->inet_sport, sk->sk_protocol, RT_CONN_FLAGS(sk), sk->sk_bound_dev_if);
        if (IS_ERR(rt))
            goto no_route;
        // The socket takes over the lookup's reference; the packet borrows.
        sk_setup_caps(sk, &rt->dst);
    }
    skb_dst_set_noref(skb, &rt->dst);

packet_routed:
    if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
        goto no_route;
    skb_push(skb, sizeof(iphdr) + (inet_opt ? inet_opt->opt.optlen : 0));
    skb_reset_network_header(skb);
    iph = ip_hdr(skb);
    *reinterpret_cast<u16*>(iph) = htons((4 << 12) | (5 << 8) | (inet->tos & 0xff));
    if (ip_dont_fragment(sk, &rt->dst) && !skb->local_df)
        iph->frag_off = htons(IP_DF);
    else
        iph->frag_off = 0;
    iph->ttl = inet->uc_ttl >= 0 ? inet->uc_ttl : ip4_dst_hoplimit(&rt->dst);
    iph->protocol = sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    if (inet_opt && inet_opt->opt.optlen) {
        iph->ihl += inet_opt->opt.optlen >> 2;
        ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt, 0);
    }
    ip_select_ident_segs(skb, sk, skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    res = ip_local_out(skb);
    rcu_read_unlock();
    return res;

no_route:
    rcu_read_unlock();
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, ip_options_rcu* opt)
{
    inet_sock* inet = inet_sk(sk);
    rtable* rt = skb_rtable(skb);
    skb_push(skb, sizeof(iphdr) + (opt ? opt->opt.optlen : 0));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? htons(IP_DF) : 0;
    iph->ttl = inet->uc_ttl >= 0 ? inet->uc_ttl : ip4_dst_hoplimit(&rt->dst);
    iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = sk->sk_protocol;
    ip_select_ident(skb, sk);
    if (opt && opt->opt.optlen) {
        iph->ihl += opt->opt.optlen >> 2;
        ip_options_build(skb, &opt->opt, daddr, rt, 0);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out(skb);
}

int ip_fragment(sk_buff* skb, int (*output)(sk_buff*))
{
    iphdr* iph = ip_hdr(skb);
    int ptr;
    net_device* dev;
    sk_buff* skb2;
    unsigned int mtu, hlen, left, len, ll_rs;
    int offset;
    u16 not_last_frag;
    rtable* rt = skb_rtable(skb);
    int err = 0;

    dev = rt->dst.dev;
    if (unlikely(((iph->frag_off & htons(IP_DF)) && !skb->local_df) ||
                 (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > dst_mtu(&rt->dst)))) {
        IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(ip_skb_dst_mtu(skb)));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    hlen = iph->ihl * 4;
    mtu = dst_mtu(&rt->dst) - hlen;
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

    // A datagram assembled in fragment-sized buffers is sent in those
    // buffers; only the headers are written.
    if (skb_has_frag_list(skb)) {
        sk_buff *frag, *frag2;
        unsigned int first_len = skb->len;
        skb_walk_frags(skb, frag) first_len -= frag->len;
        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb))
            goto slow_path;
        skb_walk_frags(skb, frag) {
            if (frag->len > mtu || ((frag->len & 7) && frag->next) || (unsigned int)skb_headroom(frag) < hlen ||
                skb_shared(frag))
                goto slow_path_clean;
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }
        frag = skb_shinfo(skb)->frag_list;
        skb_frag_list_init(skb);
        skb->data_len = first_len - skb_headlen(skb);
        skb->len = first_len;
        iph->tot_len = htons(first_len);
        iph->frag_off = htons(IP_MF);
        ip_send_check(iph);
        offset = 0;
        for (;;) {
            if (frag) {
                frag->ip_summed = CHECKSUM_NONE;
                skb_reset_transport_header(frag);
                skb_push(frag, hlen);
                skb_reset_network_header(frag);
                memcpy(skb_network_header(frag), iph, hlen);
                ip_copy_metadata(frag, skb);
                if (offset == 0) {
                    IPCB(frag)->opt = IPCB(skb)->opt;
                    ip_options_fragment(frag);
                }
                iph = ip_hdr(frag);
                iph->tot_len = htons(frag->len);
                offset += skb->len - hlen;
                iph->frag_off = htons(offset >> 3);
                if (frag->next)
                    iph->frag_off |= htons(IP_MF);
                ip_send_check(iph);
            }
            err = output(skb);
            if (!err)
                IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGCREATES);
            if (err || !frag)
                break;
            skb = frag;
            frag = skb->next;
            skb->next = nullptr;
        }
        if (err == 0) {
            IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGOKS);
            return 0;
        }
        while (frag) {
            skb = frag->next;
            kfree_skb(frag);
            frag = skb;
        }
        IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGFAILS);
        return err;

    slow_path_clean:
        // Undo the ownership moved so far.
        skb_walk_frags(skb, frag2) {
            if (frag2 == frag)
                break;
            frag2->sk = nullptr;
            frag2->destructor = nullptr;
            skb->truesize += frag2->truesize;
        }
    }

slow_path:
    // Each fragment carries its share of a checksum the device would
    // otherwise have completed over the whole datagram.
    if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;
    iph = ip_hdr(skb);

    left = skb->len - hlen;
    ptr = hlen;
    ll_rs = ((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15) + 16;
    offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    not_last_frag = iph->frag_off & htons(IP_MF);

    while (left > 0) {
        len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7;
        skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!skb2) {
            if (net_msg_warn)
                printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }
        ip_copy_metadata(skb2, skb);
        skb_reserve(skb2, ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->transport_header = skb2->network_header + hlen;
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        skb_copy_from_linear_data(skb, skb_network_header(skb2), hlen);
        if (skb_copy_bits(skb, ptr, skb_transport_header(skb2), len))
            BUG();
        left -= len;
        iph = ip_hdr(skb2);
        iph->frag_off = htons(offset >> 3);
        // Options that are not copied go after the first fragment.
        if (offset == 0)
            ip_options_fragment(skb);
        if (left > 0 || not_last_frag)
            iph->frag_off |= htons(IP_MF);
        ptr += len;
        offset += len;
        iph->tot_len = htons(len + hlen);
        ip_send_check(iph);
        err = output(skb2);
        if (err)
            goto fail;
        IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGCREATES);
    }
    consume_skb(skb);
    IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGOKS);
    return err;
fail:
    kfree_skb(skb);
    IP_INC_STATS(dev_net(dev), IPSTATS_MIB_FRAGFAILS);
    return err;
}

}  // extern "C"

EXPORT_SYMBOL(sysctl_ip_default_ttl);
