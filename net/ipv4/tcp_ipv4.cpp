// TCP over IPv4: the receive entry from IP, active and passive opens,
// stateless replies (RST and ACK without a full sock), the protocol
// records and the address-family operations.
#include <net/xfrm.h>
#include <net/tcp.h>
#include <net/inet_ecn.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <net/filter.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/timekeeping.h>
#include <drelm/cryptohash.h>

extern "C" {
int sysctl_tcp_tw_reuse = 0;
int sysctl_tcp_low_latency = 0;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_fastopen = 0;
inet_hashinfo tcp_hashinfo;
inet_timewait_death_row tcp_death_row = {
    .twcal_hand = -1,
    .twcal_jiffie = 0,
    .twcal_timer = TIMER_INITIALIZER(inet_twdr_twcal_tick, 0, (unsigned long)&tcp_death_row),
    .twcal_row = {},
    .death_lock = __SPIN_LOCK_UNLOCKED(tcp_death_row.death_lock),
    .tw_count = 0,
    .period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS,
    .thread_slots = 0,
    .twkill_work = __WORK_INITIALIZER(tcp_death_row.twkill_work, inet_twdr_twkill_work),
    .tw_timer = TIMER_INITIALIZER(inet_twdr_hangman, 0, (unsigned long)&tcp_death_row),
    .slot = 0,
    .cells = {},
    .hashinfo = &tcp_hashinfo,
    .sysctl_tw_recycle = 0,
    .sysctl_max_tw_buckets = 16384,
};
}

namespace {

u32 tcp_v4_init_sequence(const sk_buff* skb)
{
    return secure_tcp_sequence_number(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, tcp_hdr(skb)->dest,
                                      tcp_hdr(skb)->source);
}

// Sends a segment that belongs to no full sock (a RST or an ACK), swapping
// the addresses and ports of the segment it answers; its IP options are
// echoed.
void tcp_v4_send_reply(sk_buff* in, u32 seq, u32 ack, u32 win, u8 flags, u32 tsval, u32 tsecr, int oif, u8 tos,
                       int reply_flags = 0)
{
    const tcphdr* th = tcp_hdr(in);
    const iphdr* iph = ip_hdr(in);
    struct {
        tcphdr th;
        u32 opt[3];
    } rep;
    int optlen = tsecr || tsval ? TCPOLEN_TSTAMP_ALIGNED : 0;
    int tcplen = sizeof(tcphdr) + optlen;

    memset(&rep, 0, sizeof(rep));
    rep.th.source = th->dest;
    rep.th.dest = th->source;
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.doff = tcplen / 4;
    reinterpret_cast<u8*>(&rep.th)[13] = flags;
    rep.th.window = htons(win);
    if (optlen) {
        rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        rep.opt[1] = htonl(tsval);
        rep.opt[2] = htonl(tsecr);
    }
    ip_reply_arg arg = {};
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = tcplen;
    arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, tcplen, IPPROTO_TCP, 0);
    arg.csumoffset = offsetof(tcphdr, check) / 2;
    arg.flags = reply_flags;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    ip_send_unicast_reply(dev_net(skb_dst(in)->dev), in, iph->saddr, iph->daddr, &arg, tcplen);
    TCP_INC_STATS_BH(&init_net, TCP_MIB_OUTSEGS);
}

// reply_flags carries the no-source-check flag of a transparent sock,
// whose address may not be local.
void tcp_v4_send_ack(sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags, u8 tos)
{
    tcp_v4_send_reply(skb, seq, ack, win, TCPHDR_ACK, tsval, tsecr, oif, tos, reply_flags);
}

void tcp_v4_timewait_ack(sock* sk, sk_buff* skb)
{
    inet_timewait_sock* tw = inet_twsk(sk);
    tcp_timewait_sock* tcptw = tcp_twsk(sk);
    tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                    tcptw->tw_ts_recent_stamp ? tcp_time_stamp + tcptw->tw_ts_offset : 0, tcptw->tw_ts_recent,
                    tw->tw_bound_dev_if, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos);
    inet_twsk_put(tw);
}

void tcp_v4_reqsk_send_ack(sock* sk, sk_buff* skb, request_sock* req)
{
    // A Fast Open child in SYN_RECV may have sent data already, and a
    // request's SYN-ACK may have carried a cookie exchange's payload.
    u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 + tcp_rsk(req)->s_data_sent
                                         : tcp_sk(sk)->snd_nxt;
    tcp_v4_send_ack(skb, seq, tcp_rsk(req)->rcv_nxt, req->rcv_wnd,
                    inet_rsk(req)->tstamp_ok ? tcp_time_stamp : 0, req->ts_recent, 0,
                    inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}

int tcp_v4_send_synack(sock* sk, dst_entry* dst, request_sock* req, request_values* rvp)
{
    const inet_request_sock* ireq = inet_rsk(req);
    flowi4 fl4;
    int err = -1;
    if (!dst && (dst = inet_csk_route_req(sk, &fl4, req)) == nullptr)
        return -1;
    sk_buff* skb = tcp_make_synack(sk, dst, req, rvp ? tcp_xv(rvp) : nullptr, nullptr);
    if (skb) {
        tcphdr* th = tcp_hdr(skb);
        th->check = 0;
        th->check = tcp_v4_check(skb->len, ireq->loc_addr, ireq->rmt_addr, csum_partial(th, skb->len, 0));
        skb->ip_summed = CHECKSUM_NONE;
        err = ip_build_and_send_pkt(skb, sk, ireq->loc_addr, ireq->rmt_addr, ireq->opt);
        if (err == NET_XMIT_CN)
            err = 0;
    }
    return err;
}

int tcp_v4_rtx_synack(sock* sk, request_sock* req, request_values* rvp)
{
    int res = tcp_v4_send_synack(sk, nullptr, req, rvp);
    if (!res) {
        if (!tcp_rsk(req)->snt_synack)
            tcp_rsk(req)->snt_synack = tcp_time_stamp;
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
    }
    return res;
}

void tcp_v4_reqsk_destructor(request_sock* req) { kfree(inet_rsk(req)->opt); }

// Verifies the checksum now for short segments, else prepares the pseudo
// header sum for the copy that verifies while reading.
int tcp_v4_checksum_init(sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (!tcp_v4_check(skb->len, iph->saddr, iph->daddr, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
    }
    skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
    if (skb->len <= 76)
        return __skb_checksum_complete(skb);
    return 0;
}

sock* tcp_v4_hnd_req(sock* sk, sk_buff* skb)
{
    tcphdr* th = tcp_hdr(skb);
    const iphdr* iph = ip_hdr(skb);
    sock* nsk;
    request_sock** prev;
    request_sock* req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
    if (req)
        return tcp_check_req(sk, skb, req, prev, false);
    nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                    ntohs(th->dest), inet_iif(skb));
    if (nsk) {
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    if (!th->syn)
        sk = cookie_v4_check(sk, skb, &IPCB(skb)->opt);
    return sk;
}

void tcp_v4_sk_rx_dst_set(sock* sk, const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (dst) {
        dst_hold(dst);
        dst_release(static_cast<dst_entry*>(sk->sk_rx_dst));
        sk->sk_rx_dst = dst;
        inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
    }
}

// The sock early demultiplexing attached, with its lookup reference.
sock* tcp_v4_steal_demuxed(sk_buff* skb)
{
    sock* sk = skb->sk;
    if (!sk || skb->destructor != sock_edemux)
        return nullptr;
    skb->sk = nullptr;
    skb->destructor = nullptr;
    return sk;
}

void tcp_v4_fill_cb(sk_buff* skb, const tcphdr* th)
{
    TCP_SKB_CB(skb)->seq = ntohl(th->seq);
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + th->syn + th->fin + skb->len - th->doff * 4;
    TCP_SKB_CB(skb)->ack_seq = ntohl(th->ack_seq);
    TCP_SKB_CB(skb)->when = 0;
    TCP_SKB_CB(skb)->ip_dsfield = ipv4_get_dsfield(ip_hdr(skb));
    TCP_SKB_CB(skb)->sacked = 0;
    TCP_SKB_CB(skb)->tcp_flags = tcp_flag_byte(th);
}

}  // namespace

extern "C" {

// Active open: route, pick the source address and port, choose the
// initial sequence number and send the SYN.
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u16 orig_sport, orig_dport;
    u32 daddr, nexthop;
    flowi4* fl4;
    rtable* rt;
    int err;
    ip_options_rcu* inet_opt;

    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    nexthop = daddr = usin->sin_addr.s_addr;
    inet_opt = inet->inet_opt;
    if (inet_opt && inet_opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }
    orig_sport = inet->inet_sport;
    orig_dport = usin->sin_port;
    fl4 = &inet->cork.fl;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, IPPROTO_TCP,
                       inet_sk_flowi_flags(sk), nexthop, inet->inet_saddr, orig_dport, orig_sport);
    rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl4->daddr;
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    inet->inet_rcv_saddr = inet->inet_saddr;

    if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
        // A new peer: forget the old one's timestamps.
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        if (likely(!tp->repair))
            tp->write_seq = 0;
    }
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
        tcp_fetch_timewait_stamp(sk, &rt->dst);

    inet->inet_dport = usin->sin_port;
    inet->inet_daddr = daddr;
    inet_csk(sk)->icsk_ext_hdr_len = 0;
    if (inet_opt)
        inet_csk(sk)->icsk_ext_hdr_len = inet_opt->opt.optlen;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

    // The sock is hashed with its port before the SYN leaves, so that the
    // SYN-ACK finds it.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(&tcp_death_row, sk);
    if (err)
        goto failure;
    if (inet->inet_sport != orig_sport || inet->inet_dport != orig_dport) {
        // The route may depend on the ports (policy routing, IPsec): look
        // it up again with the ones the connection ended up with.
        ip_rt_put(rt);
        fl4->fl4_sport = inet->inet_sport;
        fl4->fl4_dport = inet->inet_dport;
        rt = ip_route_output_flow(sock_net(sk), fl4, sk);
        if (IS_ERR(rt)) {
            err = PTR_ERR(rt);
            rt = nullptr;
            goto failure;
        }
    }
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);
    if (!tp->write_seq && likely(!tp->repair))
        tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, inet->inet_daddr, inet->inet_sport, usin->sin_port);
    inet->inet_id = tp->write_seq ^ jiffies;
    err = tcp_connect(sk);
    rt = nullptr;
    if (err)
        goto failure;
    return 0;

failure:
    tcp_set_state(sk, TCP_CLOSE);
    if (rt)
        ip_rt_put(rt);
    sk->sk_route_caps = 0;
    inet->inet_dport = 0;
    return err;
}

void tcp_v4_send_check(sock* sk, sk_buff* skb)
{
    const inet_sock* inet = inet_sk(sk);
    tcphdr* th = tcp_hdr(skb);
    // A multi-packet segment is cut by the device, which sums each piece:
    // it gets the pseudo-header sum and where the rest goes.
    if (skb_shinfo(skb)->gso_size && skb->ip_summed == CHECKSUM_PARTIAL) {
        th->check = ~tcp_v4_check(skb->len, inet->inet_saddr, inet->inet_daddr, 0);
        skb->csum_start = skb_transport_header(skb) - skb->head;
        skb->csum_offset = offsetof(tcphdr, check);
        return;
    }
    th->check = 0;
    // Sent data may sit in page fragments, so the sum walks the whole buffer.
    th->check = tcp_v4_check(skb->len, inet->inet_saddr, inet->inet_daddr,
                             skb_checksum(skb, skb_transport_offset(skb), skb->len, 0));
    skb->ip_summed = CHECKSUM_NONE;
}

namespace {

u32 inet_sk_first_hop(const inet_sock* inet)
{
    if (inet->inet_opt && inet->inet_opt->opt.srr)
        return inet->inet_opt->opt.faddr;
    return inet->inet_daddr;
}

rtable* inet_sk_route(sock* sk, u32 saddr)
{
    inet_sock* inet = inet_sk(sk);
    return ip_route_output_ports(sock_net(sk), &inet->cork.fl, sk, inet_sk_first_hop(inet), saddr, inet->inet_dport,
                                 inet->inet_sport, sk->sk_protocol, RT_CONN_FLAGS(sk), sk->sk_bound_dev_if);
}

// A connection still being set up whose source address went away (a
// dial-up link that came back with another) takes the address the route
// gives now, and is hashed again under it.
int inet_sk_reselect_saddr(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    const u32 old_saddr = inet->inet_saddr;
    rtable* rt = inet_sk_route(sk, 0);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    const u32 new_saddr = inet->cork.fl.saddr;
    ip_rt_put(rt);
    rt = inet_sk_route(sk, new_saddr);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    sk_setup_caps(sk, &rt->dst);
    if (new_saddr == old_saddr)
        return 0;
    if (sysctl_ip_dynaddr > 1)
        printk(KERN_INFO "IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", __func__, &old_saddr, &new_saddr);
    inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
    sk->sk_prot->unhash(sk);
    sk->sk_prot->hash(sk);
    return 0;
}

}  // namespace

int inet_sk_rebuild_header(sock* sk)
{
    if (__sk_dst_check(sk, 0))
        return 0;
    rtable* rt = inet_sk_route(sk, inet_sk(sk)->inet_saddr);
    if (!IS_ERR(rt)) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    int err = PTR_ERR(rt);
    sk->sk_route_caps = 0;
    if (sysctl_ip_dynaddr && sk->sk_state == TCP_SYN_SENT && !(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        err = inet_sk_reselect_saddr(sk);
    if (err)
        sk->sk_err_soft = -err;
    return err;
}

// A RST in answer to a segment that has no connection.  Never for a RST.
void tcp_v4_send_reset(sock* sk, sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    if (th->rst)
        return;
    if (skb_rtable(skb) && skb_rtable(skb)->rt_type != RTN_LOCAL)
        return;
    u32 seq = 0, ack = 0;
    u8 flags = TCPHDR_RST;
    if (th->ack) {
        seq = ntohl(th->ack_seq);
    } else {
        flags |= TCPHDR_ACK;
        ack = ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);
    }
    tcp_v4_send_reply(skb, seq, ack, 0, flags, 0, 0, sk ? sk->sk_bound_dev_if : 0, ip_hdr(skb)->tos,
                      sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0);
    TCP_INC_STATS_BH(&init_net, TCP_MIB_OUTRSTS);
}

// A SYN on a listener: a request sock in the SYN table and a SYN-ACK, or a
// SYN cookie when the table is full.
int tcp_v4_conn_request(sock* sk, sk_buff* skb)
{
    tcp_options_received tmp_opt;
    tcp_extend_values tmp_ext;
    const u8* hash_location = nullptr;
    request_sock* req;
    inet_request_sock* ireq;
    tcp_sock* tp = tcp_sk(sk);
    dst_entry* dst = nullptr;
    u32 saddr = ip_hdr(skb)->saddr;
    u32 daddr = ip_hdr(skb)->daddr;
    u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false;
    bool do_fastopen;
    tcp_fo_cookie foc = {.len = -1, .val = {}};
    tcp_fo_cookie valid_foc = {.len = -1, .val = {}};
    sk_buff* skb_synack;

    if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        goto drop;
    if (inet_csk_reqsk_queue_is_full(sk) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, skb, "TCP");
        if (!want_cookie)
            goto drop;
    }
    // A full accept queue with young requests waiting: drop the SYN.
    if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
        goto drop;
    }
    req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        goto drop;
    inet_rsk(req)->opt = nullptr;

    tcp_clear_options(&tmp_opt);
    tmp_opt.mss_clamp = TCP_MSS_DEFAULT;
    tmp_opt.user_mss = tp->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp_opt, &hash_location, 0, want_cookie ? nullptr : &foc);
    switch (tcp_cookie_conn_request(sk, skb, &tmp_opt, hash_location, &tmp_ext)) {
    case -1:
        goto drop_and_free;
    case 1:
        // A cookie exchange needs a kept request, which a full SYN table
        // has no room for: the SYN gets a SYN cookie and no cookie option
        // (a listener that requires the option refuses it), so such SYNs
        // cannot grow the table past its limit.
        if (want_cookie) {
            if (tmp_ext.cookie_in_always)
                goto drop_and_free;
            tmp_ext.cookie_out_never = 1;
            tmp_ext.cookie_plus = 0;
        }
        break;
    }
    if (want_cookie && !tmp_opt.saw_tstamp)
        tcp_clear_options(&tmp_opt);
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
    tcp_openreq_init(req, &tmp_opt, skb);
    ireq = inet_rsk(req);
    ireq->loc_addr = daddr;
    ireq->rmt_addr = saddr;
    ireq->no_srccheck = inet_sk(sk)->transparent;
    ireq->opt = tcp_v4_save_options(skb);
    tcp_rsk(req)->listener = nullptr;
    tcp_rsk(req)->af_specific = nullptr;
    if (!want_cookie || tmp_opt.tstamp_ok)
        ireq->ecn_ok = tcp_hdr(skb)->ece && tcp_hdr(skb)->cwr && sock_net(sk)->ipv4.sysctl_tcp_ecn &&
                       INET_ECN_is_not_ect(TCP_SKB_CB(skb)->ip_dsfield);

    if (want_cookie) {
        isn = cookie_v4_init_sequence(sk, skb, &req->mss);
        req->cookie_ts = tmp_opt.tstamp_ok;
    } else if (!isn) {
        flowi4 fl4;
        // With tw_recycle, a peer whose timestamps went back is refused.
        if (tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle && (dst = inet_csk_route_req(sk, &fl4, req)) != nullptr &&
            fl4.daddr == saddr) {
            if (!tcp_peer_is_proven(req, dst, true)) {
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSPASSIVEREJECTED);
                goto drop_and_release;
            }
        } else if (!sysctl_tcp_syncookies &&
                   (sysctl_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_max_syn_backlog >> 2)) &&
                   !tcp_peer_is_proven(req, dst, false)) {
            // Without cookies, only peers known to be alive get the last
            // quarter of the queue.
            net_info_ratelimited("TCP: drop open request from %pI4/%u\n", &saddr, ntohs(tcp_hdr(skb)->source));
            goto drop_and_release;
        }
        isn = tcp_v4_init_sequence(skb);
    }
    tcp_rsk(req)->snt_isn = isn;
    tcp_rsk(req)->snt_synack = tcp_time_stamp;

    if (!dst) {
        flowi4 fl4;
        dst = inet_csk_route_req(sk, &fl4, req);
        if (!dst)
            goto drop_and_free;
    }
    do_fastopen = tcp_fastopen_check(sk, skb, req, &foc, &valid_foc);
    skb_synack = tcp_make_synack(sk, dst, req, &tmp_ext, valid_foc.len >= 0 ? &valid_foc : nullptr);
    if (!skb_synack)
        goto drop_and_free;
    {
        tcphdr* th = tcp_hdr(skb_synack);
        th->check = 0;
        th->check = tcp_v4_check(skb_synack->len, daddr, saddr, csum_partial(th, skb_synack->len, 0));
        skb_synack->ip_summed = CHECKSUM_NONE;
    }
    if (do_fastopen) {
        if (tcp_fastopen_create_child(sk, skb, skb_synack, req))
            goto drop_and_free;
        return 0;
    }
    {
        int err = ip_build_and_send_pkt(skb_synack, sk, daddr, saddr, ireq->opt);
        if ((err && err != NET_XMIT_CN) || want_cookie)
            goto drop_and_free;
    }
    // A cookie that was offered and not taken.
    if (foc.len > 0)
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVEFAIL);
    inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    return 0;

drop_and_release:
    dst_release(dst);
drop_and_free:
    reqsk_free(req);
drop:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return 0;
}

// The child of a completed handshake on the IPv4 side.
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst)
{
    inet_request_sock* ireq;
    inet_sock* newinet;
    tcp_sock* newtp;
    sock* newsk;

    if (sk_acceptq_is_full(sk))
        goto exit_overflow;
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_nonewsk;
    newsk->sk_gso_type = SKB_GSO_TCPV4;
    tcp_v4_sk_rx_dst_set(newsk, skb);
    newtp = tcp_sk(newsk);
    newinet = inet_sk(newsk);
    ireq = inet_rsk(req);
    newinet->inet_daddr = ireq->rmt_addr;
    newinet->inet_rcv_saddr = ireq->loc_addr;
    newinet->inet_saddr = ireq->loc_addr;
    newinet->inet_opt = ireq->opt;
    ireq->opt = nullptr;
    newinet->mc_index = inet_iif(skb);
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.optlen : 0;
    newinet->inet_id = newtp->write_seq ^ jiffies;

    if (!dst) {
        dst = inet_csk_route_child_sock(sk, newsk, req);
        if (!dst)
            goto put_and_exit;
    }
    sk_setup_caps(newsk, dst);
    tcp_mtup_init(newsk);
    tcp_sync_mss(newsk, dst_mtu(dst));
    {
        unsigned int advmss = dst_metric(dst, RTAX_ADVMSS);
        if (!advmss)
            advmss = dst_mtu(dst) - 40;
        newtp->advmss = advmss;
    }
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
        newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);
    if (tcp_rsk(req)->snt_synack)
        tcp_valid_rtt_meas(newsk, tcp_time_stamp - tcp_rsk(req)->snt_synack);
    newtp->total_retrans = req->num_retrans;

    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    __inet_hash_nolisten(newsk, nullptr);
    return newsk;

exit_overflow:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
exit_nonewsk:
    dst_release(dst);
exit:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return nullptr;
put_and_exit:
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    goto exit;
}

// Processes a segment for a sock whose owner lock is held or not needed:
// the established fast path, a listener's handshake, or the state machine.
int tcp_v4_do_rcv(sock* sk, sk_buff* skb)
{
    sock* rsk;
    if (sk->sk_state == TCP_ESTABLISHED) {
        sock_rps_save_rxhash(sk, skb);
        dst_entry* dst = static_cast<dst_entry*>(sk->sk_rx_dst);
        if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || dst->obsolete > 0)) {
            dst_release(dst);
            sk->sk_rx_dst = nullptr;
        }
        if (tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len)) {
            rsk = sk;
            goto reset;
        }
        return 0;
    }
    if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb))
        goto csum_err;
    if (sk->sk_state == TCP_LISTEN) {
        sock* nsk = tcp_v4_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            sock_rps_save_rxhash(nsk, skb);
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    } else {
        sock_rps_save_rxhash(sk, skb);
    }
    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
        rsk = sk;
        goto reset;
    }
    return 0;
reset:
    tcp_v4_send_reset(rsk, skb);
discard:
    kfree_skb(skb);
    return 0;
csum_err:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    goto discard;
}

// Before IPv4 routes a packet: an established flow's sock goes with the
// buffer, and the input route the sock learnt on this interface replaces
// the route lookup.
void tcp_v4_early_demux(sk_buff* skb)
{
    // A fragment's sock is known only after reassembly.
    if (skb->pkt_type != PACKET_HOST || ip_is_fragment(ip_hdr(skb)))
        return;
    if (!pskb_may_pull(skb, ip_hdrlen(skb) + sizeof(tcphdr)))
        return;
    const iphdr* iph = ip_hdr(skb);
    const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + ip_hdrlen(skb));
    if (th->doff < sizeof(tcphdr) / 4)
        return;
    sock* sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                         ntohs(th->dest), skb->skb_iif);
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk->sk_state == TCP_TIME_WAIT)
        return;
    dst_entry* dst = static_cast<dst_entry*>(sk->sk_rx_dst);
    if (dst && dst->obsolete)
        dst = dst_check(dst, 0);
    if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
        skb_dst_set_noref(skb, dst);
}

// Called with the sock's spinlock held and no owner.
bool tcp_prequeue(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sysctl_tcp_low_latency || !tp->ucopy.task)
        return false;
    // A bare ACK is cheaper to process here than to hand over.
    if (skb->len <= tcp_hdrlen(skb) && skb_queue_empty(&tp->ucopy.prequeue))
        return false;
    skb_dst_force(skb);
    __skb_queue_tail(&tp->ucopy.prequeue, skb);
    tp->ucopy.memory += skb->truesize;
    if (tp->ucopy.memory > sk->sk_rcvbuf) {
        // The reader is not keeping up: process everything here.
        sk_buff* skb1;
        BUG_ON(sock_owned_by_user(sk));
        while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
            sk_backlog_rcv_of(sk, skb1);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPREQUEUEDROPPED);
        }
        tp->ucopy.memory = 0;
    } else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
        wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
        // Should the reader not run soon, the delayed-ACK timer processes
        // the prequeue.
        if (!inet_csk_ack_scheduled(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * tcp_rto_min(sk)) / 4, TCP_RTO_MAX);
    }
    return true;
}

// The receive entry from IP: header checks, the checksum, the sock lookup
// and delivery directly or through the owner's backlog.
int tcp_v4_rcv(sk_buff* skb)
{
    const iphdr* iph;
    const tcphdr* th;
    sock* sk;
    int ret;

    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;
    TCP_INC_STATS_BH(&init_net, TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    if (th->doff < sizeof(tcphdr) / 4)
        goto bad_packet;
    if (!pskb_may_pull(skb, th->doff * 4))
        goto discard_it;
    if (!skb_csum_unnecessary(skb) && tcp_v4_checksum_init(skb))
        goto csum_error;

    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
    tcp_v4_fill_cb(skb, th);

    sk = tcp_v4_steal_demuxed(skb);
    if (!sk)
        sk = __inet_lookup(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest,
                           inet_iif(skb));
    if (!sk)
        goto no_tcp_socket;
process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;
    if (unlikely(iph->ttl < inet_sk(sk)->min_ttl)) {
        NET_INC_STATS_BH(&init_net, NET_MIB_TCPMINTTLDROP);
        goto discard_and_relse;
    }
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    skb->dev = nullptr;

    bh_lock_sock(sk);
    ret = 0;
    if (!sock_owned_by_user(sk)) {
        if (sysctl_tcp_low_latency || !tcp_prequeue(sk, skb))
            ret = tcp_v4_do_rcv(sk, skb);
    } else if (unlikely(sk_add_backlog(sk, skb, sk->sk_rcvbuf + sk->sk_sndbuf))) {
        bh_unlock_sock(sk);
        NET_INC_STATS_BH(&init_net, NET_MIB_TCPBACKLOGDROP);
        goto discard_and_relse;
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return ret;

no_tcp_socket:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    if (skb->len < th->doff * 4u || tcp_checksum_complete(skb)) {
    csum_error:
        TCP_INC_STATS_BH(&init_net, TCP_MIB_CSUMERRORS);
    bad_packet:
        TCP_INC_STATS_BH(&init_net, TCP_MIB_INERRS);
    } else {
        tcp_v4_send_reset(nullptr, skb);
    }
discard_it:
    kfree_skb(skb);
    return 0;

discard_and_relse:
    sock_put(sk);
    goto discard_it;

do_time_wait:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    if (skb->len < th->doff * 4u || tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        sock* sk2 = __inet_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                          ntohs(th->dest), inet_iif(skb));
        if (sk2) {
            inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
            inet_twsk_put(inet_twsk(sk));
            sk = sk2;
            goto process;
        }
        [[fallthrough]];
    }
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:;
    }
    goto discard_it;
}

// ICMP errors for a connection: unreachables abort a connect that gets
// them (or are kept as soft errors), "fragmentation needed" lowers the MSS.
void tcp_v4_err(sk_buff* icmp_skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(icmp_skb->data);
    const tcphdr* th = reinterpret_cast<const tcphdr*>(icmp_skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(icmp_skb)->type;
    const int code = icmp_hdr(icmp_skb)->code;
    sock* sk;
    int err;

    if (icmp_skb->len < iph->ihl * 4u + 8) {
        ICMP_INC_STATS_BH(&init_net, ICMP_MIB_INERRORS);
        return;
    }
    sk = __inet_lookup(dev_net(icmp_skb->dev), &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
                       inet_iif(icmp_skb));
    if (!sk) {
        ICMP_INC_STATS_BH(&init_net, ICMP_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }
    bh_lock_sock(sk);
    if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
        NET_INC_STATS_BH(&init_net, NET_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (unlikely(iph->ttl < inet_sk(sk)->min_ttl)) {
        NET_INC_STATS_BH(&init_net, NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    // The owner may free a Fast Open child's request while it runs its
    // backlog without the spinlock: do not look into the request then.
    if (sock_owned_by_user(sk) && tcp_sk(sk)->fastopen_rsk)
        goto out;
    {
        tcp_sock* tp = tcp_sk(sk);
        inet_connection_sock* icsk = inet_csk(sk);
        u32 seq = ntohl(th->seq);
        // A Fast Open child's SYN-ACK is quoted with the request's ISN.
        request_sock* fastopen = tp->fastopen_rsk;
        if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt) &&
            !(fastopen && seq == tcp_rsk(fastopen)->snt_isn)) {
            NET_INC_STATS_BH(&init_net, NET_MIB_OUTOFWINDOWICMPS);
            goto out;
        }
        switch (type) {
        case ICMP_REDIRECT:
            // Only a route the socket still trusts learns the new gateway.
            if (dst_entry* dst = __sk_dst_check(sk, 0))
                dst->ops->redirect(dst, sk, icmp_skb);
            goto out;
        case ICMP_SOURCE_QUENCH:
            goto out;
        case ICMP_PARAMETERPROB:
            err = EPROTO;
            break;
        case ICMP_DEST_UNREACH:
            if (code > NR_ICMP_UNREACH)
                goto out;
            if (code == ICMP_FRAG_NEEDED) {
                if (sk->sk_state == TCP_LISTEN)
                    goto out;
                tp->mtu_info = info;
                if (!sock_owned_by_user(sk)) {
                    tcp_v4_mtu_reduced(sk);
                } else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags)) {
                    sock_hold(sk);
                }
                goto out;
            }
            err = icmp_err_convert[code].errno_;
            // The path answers again: undo one backoff step of the
            // segment it quotes, retransmitting now if that is overdue.
            if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && seq == tp->snd_una &&
                icsk->icsk_retransmits && icsk->icsk_backoff && !sock_owned_by_user(sk) &&
                !tcp_write_queue_empty(sk)) {
                icsk->icsk_backoff--;
                icsk->icsk_rto = tp->srtt ? __tcp_set_rto(tp) : TCP_TIMEOUT_INIT;
                icsk->icsk_rto = min(icsk->icsk_rto << icsk->icsk_backoff, TCP_RTO_MAX);
                u32 remaining =
                    icsk->icsk_rto - min(icsk->icsk_rto, tcp_time_stamp - TCP_SKB_CB(tcp_write_queue_head(sk))->when);
                if (remaining)
                    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
                else
                    tcp_retransmit_timer(sk);
            }
            break;
        case ICMP_TIME_EXCEEDED:
            err = EHOSTUNREACH;
            break;
        default:
            goto out;
        }
        if (fastopen && fastopen->sk)
            goto out;
        switch (sk->sk_state) {
        case TCP_LISTEN: {
            // An error for a pending request drops just that request.
            if (sock_owned_by_user(sk))
                goto out;
            request_sock** prev;
            request_sock* req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
            if (!req)
                goto out;
            if (seq != tcp_rsk(req)->snt_isn) {
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_OUTOFWINDOWICMPS);
                goto out;
            }
            inet_csk_reqsk_queue_drop(sk, req, prev);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
            goto out;
        }
        case TCP_SYN_SENT:
        case TCP_SYN_RECV:
            if (!sock_owned_by_user(sk)) {
                sk->sk_err = err;
                sk->sk_error_report(sk);
                tcp_done(sk);
            } else {
                sk->sk_err_soft = err;
            }
            goto out;
        }
        if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        } else {
            sk->sk_err_soft = err;
        }
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_v4_mtu_reduced(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    u32 mtu = tcp_sk(sk)->mtu_info;
    if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
        return;
    dst_entry* dst = inet_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    // Told of a smaller path than the route allows while refusing to
    // fragment: the error a timeout would report.
    if (mtu < dst_mtu(dst) && ip_dont_fragment(sk, dst))
        sk->sk_err_soft = EMSGSIZE;
    mtu = dst_mtu(dst);
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
        tcp_sync_mss(sk, mtu);
        tcp_simple_retransmit(sk);
    }
}

int tcp_v4_init_sock(sock* sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_write_queue_purge(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    __skb_queue_purge(&tp->ucopy.prequeue);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    if (tp->cookie_values) {
        kref_put(&tp->cookie_values->kref, tcp_cookie_values_release);
        tp->cookie_values = nullptr;
    }
    // A Fast Open child lets go of its request before it is destroyed.
    WARN_ON(tp->fastopen_rsk);
    tcp_free_fastopen_req(tp);
    sk_sockets_allocated_dec(sk);
}

// The SYN's IP options, reversed for the replies; none when it had none or
// they cannot be echoed.
ip_options_rcu* tcp_v4_save_options(sk_buff* skb)
{
    const ip_options* opt = &IPCB(skb)->opt;
    if (!opt->optlen)
        return nullptr;
    auto* dopt = static_cast<ip_options_rcu*>(kmalloc(sizeof(ip_options_rcu) + opt->optlen, GFP_ATOMIC));
    if (dopt && ip_options_echo(&dopt->opt, skb)) {
        kfree(dopt);
        dopt = nullptr;
    }
    return dopt;
}

const inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = tcp_v4_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};

request_sock_ops tcp_request_sock_ops = {
    .family = PF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v4_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .clear_sk = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = init_net.ipv4.sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(tcp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .name = "TCP",
};

int tcp_sk_init(net* net)
{
    net->ipv4.sysctl_tcp_ecn = 2;
    return 0;
}

void tcp_sk_exit(net*) {}

void tcp_sk_exit_batch(list_head*)
{
    inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

namespace {
pernet_operations tcp_sk_ops = {
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
};
}  // namespace

void tcp_v4_init(void)
{
    inet_hashinfo_init(&tcp_hashinfo);
    if (register_pernet_subsys(&tcp_sk_ops))
        panic("Failed to create the TCP control socket.\n");
}

}  // extern "C"
