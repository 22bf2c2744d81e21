// ICMP: received messages (echo and timestamp answered, errors passed to
// the transports), and the error and reply messages this host sends, with
// a per-destination rate limit, through one control socket per CPU.
#include <net/xfrm.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/protocol.h>
#include <net/ping.h>
#include <net/raw.h>
#include <net/route.h>
#include <drelm/net.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/timekeeping.h>
#include <drelm/export.h>

extern "C" {

const icmp_err_info icmp_err_convert[] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
    {EMSGSIZE, 0},    {EOPNOTSUPP, 0},   {ENETUNREACH, 1}, {EHOSTDOWN, 1},
    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};
}

namespace {

struct icmp_bxm {
    sk_buff* skb;
    int offset;
    int data_len;
    struct {
        icmphdr icmph;
        u32 times[3];
    } data;
    int head_len;
    ip_options_data replyopts;
};

struct icmp_control {
    void (*handler)(sk_buff* skb);
    short error;
};

socket* icmp_sockets[NR_CPUS];

sock* icmp_xmit_lock(void)
{
    sock* sk = icmp_sockets[smp_processor_id()]->sk;
    local_bh_disable();
    if (unlikely(!spin_trylock(&sk->sk_lock.slock))) {
        // The output path is already using the socket on this CPU.
        local_bh_enable();
        return nullptr;
    }
    return sk;
}

void icmp_xmit_unlock(sock* sk) { spin_unlock_bh(&sk->sk_lock.slock); }

bool icmpv4_xrlim_allow(net* n, rtable* rt, flowi4* fl4, int type, int code)
{
    if (type > NR_ICMP_TYPES)
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (rt->dst.dev && (rt->dst.dev->flags & IFLAG_LOOPBACK))
        return true;
    if (!((1 << type) & n->ipv4.sysctl_icmp_ratemask))
        return true;
    inet_peer* peer = inet_getpeer_v4(fl4->daddr, 1);
    bool rc = inet_peer_xrlim_allow(peer, n->ipv4.sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return rc;
}

int icmp_glue_bits(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* icmp_param = static_cast<icmp_bxm*>(from);
    __wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, reinterpret_cast<u8*>(to),
                                         len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

void icmp_push_reply(icmp_bxm* icmp_param, flowi4* fl4, ipcm_cookie* ipc, rtable** rt)
{
    sock* sk = icmp_sockets[smp_processor_id()]->sk;
    if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
                       icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS_BH(sock_net(sk), ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(sk);
        return;
    }
    sk_buff* skb = skb_peek(&sk->sk_write_queue);
    if (skb) {
        __wsum csum = 0;
        icmphdr* icmph = icmp_hdr(skb);
        for (sk_buff* skb1 = skb; skb1 != reinterpret_cast<sk_buff*>(&sk->sk_write_queue); skb1 = skb1->next)
            csum = csum_add(csum, skb1->csum);
        csum = csum_partial_copy_nocheck(&icmp_param->data, icmph, icmp_param->head_len, csum);
        icmph->checksum = csum_fold(csum);
        skb->ip_summed = CHECKSUM_NONE;
        ip_push_pending_frames(sk, fl4);
    }
}

void icmp_reply(icmp_bxm* icmp_param, sk_buff* skb)
{
    ipcm_cookie ipc = {};
    rtable* rt = skb_rtable(skb);
    net* n = dev_net(rt->dst.dev);
    u32 daddr, saddr;
    if (ip_options_echo(&icmp_param->replyopts.opt.opt, skb))
        return;
    sock* sk = icmp_xmit_lock();
    if (!sk)
        return;
    inet_sock* inet = inet_sk(sk);
    icmp_param->data.icmph.checksum = 0;
    inet->tos = ip_hdr(skb)->tos;
    daddr = ipc.addr = ip_hdr(skb)->saddr;
    // A request to a broadcast or multicast address is answered from an
    // address of this host.
    saddr = fib_compute_spec_dst(skb);
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    if (icmp_param->replyopts.opt.opt.optlen) {
        ipc.opt = &icmp_param->replyopts.opt;
        if (ipc.opt->opt.srr)
            daddr = icmp_param->replyopts.opt.opt.faddr;
    }
    flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        goto out_unlock;
    if (icmpv4_xrlim_allow(n, rt, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
        icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
    if (rt)
        ip_rt_put(rt);
out_unlock:
    icmp_xmit_unlock(sk);
}

void icmp_socket_deliver(sk_buff* skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    int protocol = iph->protocol;
    if (!pskb_may_pull(skb, iph->ihl * 4 + 8))
        return;
    raw_icmp_error(skb, protocol, info);
    const net_protocol* ipprot = rcu_dereference(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
}

void icmp_unreach(sk_buff* skb)
{
    const iphdr* iph;
    icmphdr* icmph;
    net* n = dev_net(skb_dst(skb)->dev);
    u32 info = 0;

    if (!pskb_may_pull(skb, sizeof(iphdr)))
        goto out_err;
    icmph = icmp_hdr(skb);
    iph = reinterpret_cast<const iphdr*>(skb->data);
    if (iph->ihl < 5)
        goto out_err;
    if (icmph->type == ICMP_DEST_UNREACH) {
        switch (icmph->code & 15) {
        case ICMP_FRAG_NEEDED:
            if (ipv4_config_no_pmtu_disc) {
                if (net_msg_warn && net_ratelimit())
                    printk(KERN_INFO "icmp: %pI4: fragmentation needed and DF set\n", &iph->daddr);
            } else {
                info = ntohs(icmph->un.frag.mtu);
                if (!info)
                    goto out;
            }
            break;
        case ICMP_SR_FAILED:
            if (net_msg_warn && net_ratelimit())
                printk(KERN_INFO "icmp: %pI4: Source Route Failed\n", &iph->daddr);
            break;
        default:
            break;
        }
        if (icmph->code > NR_ICMP_UNREACH)
            goto out;
    } else if (icmph->type == ICMP_PARAMETERPROB) {
        info = ntohl(icmph->un.gateway) >> 24;
    }
    if (!n->ipv4.sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(n, iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            printk(KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
        goto out;
    }
    icmp_socket_deliver(skb, info);
out:
    return;
out_err:
    ICMP_INC_STATS_BH(n, ICMP_MIB_INERRORS);
}

void icmp_redirect(sk_buff* skb)
{
    if (skb->len < sizeof(iphdr)) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return;
    icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
}

void icmp_echo(sk_buff* skb)
{
    if (dev_net(skb->dev)->ipv4.sysctl_icmp_echo_ignore_all)
        return;
    icmp_bxm icmp_param;
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_ECHOREPLY;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = skb->len;
    icmp_param.head_len = sizeof(icmphdr);
    icmp_reply(&icmp_param, skb);
}

void icmp_timestamp(sk_buff* skb)
{
    if (skb->len < 4) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    icmp_bxm icmp_param;
    timespec tv;
    getnstimeofday(&tv);
    icmp_param.data.times[1] = htonl((tv.tv_sec % 86400) * 1000 + tv.tv_nsec / 1000000);
    icmp_param.data.times[2] = icmp_param.data.times[1];
    if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
        BUG();
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    icmp_param.data.icmph.code = 0;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = 0;
    icmp_param.head_len = sizeof(icmphdr) + 12;
    icmp_reply(&icmp_param, skb);
}

void icmp_discard(sk_buff*) {}

const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {ping_rcv, 0},        // ECHOREPLY
    {icmp_discard, 1},    {icmp_discard, 1},
    {icmp_unreach, 1},    // DEST_UNREACH
    {icmp_unreach, 1},    // SOURCE_QUENCH
    {icmp_redirect, 1},   // REDIRECT
    {icmp_discard, 1},    {icmp_discard, 1},
    {icmp_echo, 0},       // ECHO
    {icmp_discard, 1},    {icmp_discard, 1},
    {icmp_unreach, 1},    // TIME_EXCEEDED
    {icmp_unreach, 1},    // PARAMETERPROB
    {icmp_timestamp, 0},  // TIMESTAMP
    {icmp_discard, 0},    // TIMESTAMPREPLY
    {icmp_discard, 0},    {icmp_discard, 0},  // INFO_REQUEST, INFO_REPLY
    {icmp_discard, 0},    {icmp_discard, 0},  // ADDRESS, ADDRESSREPLY
};

// The namespace's ICMP settings start at their defaults.
int icmp_net_init(net* n)
{
    n->ipv4.sysctl_icmp_echo_ignore_all = 0;
    n->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
    n->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    n->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
    n->ipv4.sysctl_icmp_ratemask = 0x1818;
    n->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    return 0;
}

pernet_operations icmp_net_ops = {
    .init = icmp_net_init,
};

}  // namespace

extern "C" {

void icmp_out_count(net* n, unsigned char type)
{
    ICMPMSGOUT_INC_STATS(n, type);
    ICMP_INC_STATS(n, ICMP_MIB_OUTMSGS);
}

void icmp_send(sk_buff* skb_in, int type, int code, u32 info)
{
    iphdr* iph;
    int room;
    icmp_bxm icmp_param;
    rtable* rt = skb_rtable(skb_in);
    ipcm_cookie ipc = {};
    flowi4 fl4 = {};
    u32 saddr;
    u8 tos;
    net* n;
    sock* sk;

    if (!rt)
        return;
    n = dev_net(rt->dst.dev);
    iph = ip_hdr(skb_in);
    if (reinterpret_cast<u8*>(iph) < skb_in->head || reinterpret_cast<u8*>(iph + 1) > skb_tail_pointer(skb_in))
        return;
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;
    if (type <= NR_ICMP_TYPES && icmp_pointers[type].error) {
        if (iph->protocol == IPPROTO_ICMP) {
            u8 inner_type;
            const u8* itp = static_cast<const u8*>(skb_header_pointer(
                skb_in, skb_network_header(skb_in) + (iph->ihl << 2) + offsetof(icmphdr, type) - skb_in->data, 1,
                &inner_type));
            if (!itp)
                return;
            if (*itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
                return;
        }
    }
    sk = icmp_xmit_lock();
    if (!sk)
        return;

    saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL)) {
        net_device* dev = nullptr;
        rcu_read_lock();
        if (rt_is_input_route(rt) && n->ipv4.sysctl_icmp_errors_use_inbound_ifaddr)
            dev = dev_get_by_index_rcu(n, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
        saddr = dev ? inet_select_addr(dev, 0, RT_SCOPE_LINK) : 0;
        rcu_read_unlock();
    }
    tos = (type <= NR_ICMP_TYPES && icmp_pointers[type].error) ? ((iph->tos & IPTOS_TOS_MASK) | 0xc0) : iph->tos;

    if (ip_options_echo(&icmp_param.replyopts.opt.opt, skb_in))
        goto out_unlock;

    icmp_param.data.icmph.type = type;
    icmp_param.data.icmph.code = code;
    icmp_param.data.icmph.un.gateway = info;
    icmp_param.data.icmph.checksum = 0;
    icmp_param.skb = skb_in;
    icmp_param.offset = skb_network_offset(skb_in);
    inet_sk(sk)->tos = tos;
    ipc.addr = iph->saddr;
    ipc.opt = &icmp_param.replyopts.opt;
    ipc.tx_flags = 0;

    fl4.daddr = icmp_param.replyopts.opt.opt.srr ? icmp_param.replyopts.opt.opt.faddr : iph->saddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = RT_TOS(tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    fl4.fl4_icmp_type = type;
    fl4.fl4_icmp_code = code;
    // The output route with the IPsec look-up: an error about a protected
    // exchange leaves protected, and a refused one is not sent.
    rt = ip_route_output_flow(n, &fl4, nullptr);
    if (IS_ERR(rt))
        goto out_unlock;
    if (!icmpv4_xrlim_allow(n, rt, &fl4, type, code))
        goto ende;

    room = dst_mtu(&rt->dst);
    if (room > 576)
        room = 576;
    room -= sizeof(iphdr) + icmp_param.replyopts.opt.opt.optlen;
    room -= sizeof(icmphdr);
    icmp_param.data_len = skb_in->len - icmp_param.offset;
    if (icmp_param.data_len > room)
        icmp_param.data_len = room;
    icmp_param.head_len = sizeof(icmphdr);
    icmp_push_reply(&icmp_param, &fl4, &ipc, &rt);
ende:
    if (rt)
        ip_rt_put(rt);
out_unlock:
    icmp_xmit_unlock(sk);
}

int icmp_rcv(sk_buff* skb)
{
    icmphdr* icmph;
    rtable* rt = skb_rtable(skb);
    net* n = dev_net(rt->dst.dev);

    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        // An error about a protected flow may come back unprotected when
        // the association allows it: it is checked against the flow it
        // quotes, seen in reverse.
        sec_path* sp = skb->sp;
        if (!sp || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
            goto drop;
        if (!pskb_may_pull(skb, sizeof(*icmph) + sizeof(iphdr)))
            goto drop;
        unsigned char* nh = skb_network_header(skb);
        skb_set_network_header(skb, sizeof(*icmph));
        if (!xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb))
            goto drop;
        skb->network_header = nh;
    }

    ICMP_INC_STATS_BH(n, ICMP_MIB_INMSGS);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (!csum_fold(skb->csum))
            break;
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = 0;
        if (__skb_checksum_complete(skb))
            goto csum_error;
    }
    if (!pskb_pull(skb, sizeof(*icmph)))
        goto error;
    icmph = icmp_hdr(skb);
    ICMPMSGIN_INC_STATS_BH(n, icmph->type);
    if (icmph->type > NR_ICMP_TYPES)
        goto error;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) && n->ipv4.sysctl_icmp_echo_ignore_broadcasts)
            goto error;
        if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
            icmph->type != ICMP_ADDRESSREPLY)
            goto error;
    }
    icmp_pointers[icmph->type].handler(skb);
drop:
    kfree_skb(skb);
    return 0;
csum_error:
    ICMP_INC_STATS_BH(n, ICMP_MIB_CSUMERRORS);
error:
    ICMP_INC_STATS_BH(n, ICMP_MIB_INERRORS);
    goto drop;
}

void icmp_err(sk_buff* skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    int offset = iph->ihl << 2;
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb->data + offset);
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    net* n = dev_net(skb->dev);
    // Errors about echo requests belong to the ping sockets that sent them;
    // only those about echo replies the kernel sent change routes here.
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, info);
        return;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, n, info, 0, 0, IPPROTO_ICMP, 0);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, n, 0, 0, IPPROTO_ICMP, 0);
}

int icmp_init(void)
{
    int err = register_pernet_subsys(&icmp_net_ops);
    if (err)
        return err;
    for (unsigned int i = 0; i < NR_CPUS; i++) {
        if (!cpu_possible(i))
            continue;
        socket* s;
        int err = sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_ICMP, &s);
        if (err < 0) {
            for (unsigned int j = 0; j < i; j++) {
                if (icmp_sockets[j]) {
                    sock_release(icmp_sockets[j]);
                    icmp_sockets[j] = nullptr;
                }
            }
            return err;
        }
        icmp_sockets[i] = s;
        s->sk->sk_allocation = GFP_ATOMIC;
        s->sk->sk_sndbuf = 2 * SKB_TRUESIZE(64 * 1024);
        sock_set_flag(s->sk, SOCK_USE_WRITE_QUEUE);
        inet_sk(s->sk)->pmtudisc = IP_PMTUDISC_DONT;
        // The control sockets only send: keep them out of raw delivery.
        s->sk->sk_prot->unhash(s->sk);
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(icmp_err_convert);
EXPORT_SYMBOL(icmp_send);
