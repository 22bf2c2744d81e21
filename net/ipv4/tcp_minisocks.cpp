// The small records of TCP: TIME-WAIT socks and the segments they answer,
// connection requests and the child sock a completed handshake creates.
#include <net/tcp.h>
#include <net/ip.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/timekeeping.h>

namespace {

bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

}  // namespace

extern "C" {

// A segment for a TIME-WAIT sock: a duplicate FIN is ACKed and restarts
// the wait, a RST kills it (unless tcp_rfc1337), a new SYN with a higher
// sequence may reopen the connection, anything else in the window is
// ACKed.
int tcp_timewait_state_process(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th)
{
    tcp_options_received tmp_opt;
    tcp_timewait_sock* tcptw = tcp_twsk(reinterpret_cast<sock*>(tw));
    bool paws_reject = false;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
        tmp_opt.tstamp_ok = 1;
        tmp_opt.sack_ok = 0;
        tmp_opt.user_mss = 0;
        tcp_parse_options(skb, &tmp_opt, nullptr, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
            tmp_opt.ts_recent = tcptw->tw_ts_recent;
            tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // Only the FIN the full sock waited for is still expected.
        if (paws_reject || !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tcptw->tw_rcv_nxt,
                                          tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
            return TCP_TW_ACK;
        if (th->rst)
            goto kill;
        if (th->syn && !before(TCP_SKB_CB(skb)->seq, tcptw->tw_rcv_nxt))
            goto kill_with_rst;
        if (!th->ack || !after(TCP_SKB_CB(skb)->end_seq, tcptw->tw_rcv_nxt) ||
            TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        if (!th->fin || TCP_SKB_CB(skb)->end_seq != tcptw->tw_rcv_nxt + 1) {
        kill_with_rst:
            inet_twsk_deschedule(tw, &tcp_death_row);
            inet_twsk_put(tw);
            return TCP_TW_RST;
        }
        tw->tw_substate = TCP_TIME_WAIT;
        tcptw->tw_rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent_stamp = get_seconds();
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp && tcp_tw_remember_stamp(tw))
            inet_twsk_schedule(tw, &tcp_death_row, tw->tw_timeout, TCP_TIMEWAIT_LEN);
        else
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }

    if (!paws_reject && (TCP_SKB_CB(skb)->seq == tcptw->tw_rcv_nxt &&
                         (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq || th->rst))) {
        // In window, no data.
        if (th->rst) {
            if (sysctl_tcp_rfc1337 == 0) {
            kill:
                inet_twsk_deschedule(tw, &tcp_death_row);
                inet_twsk_put(tw);
                return TCP_TW_SUCCESS;
            }
        }
        inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = get_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }

    // A new SYN above what the old connection used opens a new one.
    if (th->syn && !th->rst && !th->ack && !paws_reject &&
        (after(TCP_SKB_CB(skb)->seq, tcptw->tw_rcv_nxt) ||
         (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }
    if (paws_reject)
        NET_INC_STATS_BH(&init_net, NET_MIB_PAWSESTABREJECTED);
    if (!th->rst) {
        // Duplicate or old: restart the wait on a retransmitted FIN.
        if (paws_reject || th->ack)
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

// Moves a closing sock to TIME-WAIT (or the FIN_WAIT2 substate) with a
// mini-sock; without room for one the sock just closes.
void tcp_time_wait(sock* sk, int state, int timeo)
{
    inet_timewait_sock* tw = nullptr;
    const inet_connection_sock* icsk = inet_csk(sk);
    const tcp_sock* tp = tcp_sk(sk);
    bool recycle_ok = false;

    if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
        recycle_ok = tcp_remember_stamp(sk);
    if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets)
        tw = inet_twsk_alloc(sk, state);
    if (tw) {
        tcp_timewait_sock* tcptw = tcp_twsk(reinterpret_cast<sock*>(tw));
        const int rto = (icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1);
        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tcptw->tw_ts_offset = tp->tsoffset;
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        if (timeo < rto)
            timeo = rto;
        // A peer whose timestamps are remembered cannot confuse a new
        // incarnation with this one: a short wait is enough.
        if (recycle_ok) {
            tw->tw_timeout = rto;
        } else {
            tw->tw_timeout = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT)
                timeo = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    } else {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_update_metrics(sk);
    tcp_done(sk);
}

void tcp_twsk_destructor(sock*) {}

// A connect may take over a TIME-WAIT four-tuple when timestamps prove
// the new connection's segments newer (tcp_tw_reuse), at a sequence above
// the old one's.
int tcp_twsk_unique(sock* sk, sock* sktw, void* twp)
{
    const tcp_timewait_sock* tcptw = tcp_twsk(sktw);
    tcp_sock* tp = tcp_sk(sk);
    if (tcptw->tw_ts_recent_stamp &&
        (twp == nullptr || (sysctl_tcp_tw_reuse && get_seconds() - tcptw->tw_ts_recent_stamp > 1))) {
        tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
        if (tp->write_seq == 0)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
        sock_hold(sktw);
        return 1;
    }
    return 0;
}

// The child of a completed handshake: a clone of the listener with the
// connection's state from the request.
sock* tcp_create_openreq_child(sock* sk, request_sock* req, sk_buff* skb)
{
    sock* newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (newsk) {
        const inet_request_sock* ireq = inet_rsk(req);
        tcp_request_sock* treq = tcp_rsk(req);
        inet_connection_sock* newicsk = inet_csk(newsk);
        tcp_sock* newtp = tcp_sk(newsk);
        tcp_sock* oldtp = tcp_sk(sk);

        newtp->pred_flags = 0;
        newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
        newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1 + treq->s_data_sent;
        tcp_prequeue_init(newtp);
        INIT_LIST_HEAD(&newtp->tsq_node);
        newtp->tsq_flags = 0;
        tcp_init_wl(newtp, treq->rcv_isn);

        newtp->srtt = 0;
        newtp->mdev = TCP_TIMEOUT_INIT;
        newicsk->icsk_rto = TCP_TIMEOUT_INIT;
        newtp->packets_out = 0;
        newtp->retrans_out = 0;
        newtp->sacked_out = 0;
        newtp->fackets_out = 0;
        newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tcp_enable_early_retrans_of(newtp);
        newtp->snd_cwnd = TCP_INIT_CWND;
        newtp->snd_cwnd_cnt = 0;
        newtp->bytes_acked_total = 0;
        newtp->frto_counter = 0;
        newtp->frto_highmark = 0;
                tcp_set_ca_state(newsk, TCP_CA_Open);
        tcp_init_xmit_timers(newsk);
        skb_queue_head_init(&newtp->out_of_order_queue);
        newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1 + treq->s_data_sent;
        newtp->rx_opt.saw_tstamp = 0;
        newtp->rx_opt.dsack = 0;
        newtp->rx_opt.num_sacks = 0;
        newtp->urg_data = 0;
        newtp->lost_skb_hint = newtp->scoreboard_skb_hint = newtp->retransmit_skb_hint = nullptr;
        newtp->highest_sack = nullptr;
        newtp->undo_marker = 0;
        newtp->retrans_stamp = 0;
        newtp->total_retrans = 0;
        // The clone copied the listener's pointer without a reference: the
        // child gets a record of its own, with only the desired size.
        newtp->cookie_values = nullptr;
        if (oldtp->cookie_values) {
            newtp->cookie_values = tcp_cookie_values_alloc(0, GFP_ATOMIC);
            if (newtp->cookie_values)
                newtp->cookie_values->cookie_desired = oldtp->cookie_values->cookie_desired;
        }
        newtp->fastopen_req = nullptr;
        newtp->fastopen_rsk = nullptr;
        newtp->syn_data = newtp->syn_fastopen = newtp->syn_data_acked = 0;
        newtp->rcv_rtt_est = {};
        newtp->rcvq_space = {};

        if (sock_flag(newsk, SOCK_KEEPOPEN))
            inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));

        newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
        if ((newtp->rx_opt.sack_ok = ireq->sack_ok) != 0) {
            if (sysctl_tcp_fack)
                tcp_enable_fack(newtp);
        }
        newtp->window_clamp = req->window_clamp;
        newtp->rcv_ssthresh = req->rcv_wnd;
        newtp->rcv_wnd = req->rcv_wnd;
        newtp->rx_opt.wscale_ok = ireq->wscale_ok;
        if (newtp->rx_opt.wscale_ok) {
            newtp->rx_opt.snd_wscale = ireq->snd_wscale;
            newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
        } else {
            newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
            newtp->window_clamp = min(newtp->window_clamp, 65535U);
        }
        newtp->snd_wnd = ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
        newtp->max_window = newtp->snd_wnd;
        if (newtp->rx_opt.tstamp_ok) {
            newtp->rx_opt.ts_recent = req->ts_recent;
            newtp->rx_opt.ts_recent_stamp = get_seconds();
            newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            newtp->rx_opt.ts_recent_stamp = 0;
            newtp->tcp_header_len = sizeof(tcphdr);
        }
        newtp->tsoffset = 0;
        if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
            newicsk->icsk_ack.last_seg_size = skb->len - newtp->tcp_header_len;
        newtp->rx_opt.mss_clamp = req->mss;
        newtp->ecn_flags = inet_rsk(req)->ecn_ok ? TCP_ECN_OK : 0;
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    }
    return newsk;
}

// A segment for a request in the SYN table: a retransmitted SYN gets the
// SYN-ACK again, the ACK that completes the handshake makes the child and
// queues it for accept.  Returns the child, the listener (ignore the
// segment) or nothing (the caller resets or drops).  With fastopen, sk is a
// Fast Open child still holding its request, and a valid segment returns sk
// for the child to process itself.
sock* tcp_check_req(sock* sk, sk_buff* skb, request_sock* req, request_sock** prev, bool fastopen)
{
    tcp_options_received tmp_opt;
    sock* child;
    const tcphdr* th = tcp_hdr(skb);
    u32 flg = tcp_flag_word(th) & (TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_ACK);
    bool paws_reject = false;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(tcphdr) >> 2)) {
        tmp_opt.tstamp_ok = inet_rsk(req)->tstamp_ok;
        tmp_opt.sack_ok = 0;
        tmp_opt.user_mss = 0;
        tcp_parse_options(skb, &tmp_opt, nullptr, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.ts_recent = req->ts_recent;
            // The request's stamp is not kept; its age is estimated from
            // the retransmissions.
            tmp_opt.ts_recent_stamp = get_seconds() - ((TCP_TIMEOUT_INIT / HZ) << req->num_timeout);
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    // A retransmitted SYN: resend the SYN-ACK.
    if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn && flg == TCP_FLAG_SYN && !paws_reject) {
        if (!inet_rtx_syn_ack(sk, req))
            req->expires = min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX) + jiffies;
        return nullptr;
    }

    // An ACK must acknowledge our SYN-ACK exactly.
    // (The child of a Fast Open SYN checks its ACKs itself: it may have
    // sent data already.)
    if ((flg & TCP_FLAG_ACK) && !fastopen &&
        (TCP_SKB_CB(skb)->ack_seq != tcp_rsk(req)->snt_isn + 1 + tcp_rsk(req)->s_data_sent))
        return sk;

    if (paws_reject || !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tcp_rsk(req)->rcv_nxt,
                                      tcp_rsk(req)->rcv_nxt + req->rcv_wnd)) {
        if (!(flg & TCP_FLAG_RST))
            req->rsk_ops->send_ack(sk, skb, req);
        if (paws_reject)
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSESTABREJECTED);
        return nullptr;
    }
    if (tmp_opt.saw_tstamp && !after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->rcv_nxt))
        req->ts_recent = tmp_opt.rcv_tsval;
    if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn)
        flg &= ~TCP_FLAG_SYN;
    if (flg & (TCP_FLAG_RST | TCP_FLAG_SYN)) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }
    if (!(flg & TCP_FLAG_ACK))
        return nullptr;

    // The handshake's RTT sample: from the SYN-ACK the peer echoes, or
    // none when a retransmission makes the SYN-ACK it answers unknown.
    if (tmp_opt.saw_tstamp && tmp_opt.rcv_tsecr)
        tcp_rsk(req)->snt_synack = tmp_opt.rcv_tsecr;
    else if (req->num_retrans)
        tcp_rsk(req)->snt_synack = 0;

    if (fastopen)
        return sk;

    // With TCP_DEFER_ACCEPT a bare ACK waits for data.
    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
        TCP_SKB_CB(skb)->end_seq == tcp_rsk(req)->rcv_isn + 1) {
        inet_rsk(req)->acked = 1;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }

    child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (child == nullptr)
        goto listen_overflow;
    inet_csk_reqsk_queue_unlink(sk, req, prev);
    inet_csk_reqsk_queue_removed(sk, req);
    inet_csk_reqsk_queue_add(sk, req, child);
    return child;

listen_overflow:
    if (!sysctl_tcp_abort_on_overflow) {
        inet_rsk(req)->acked = 1;
        return nullptr;
    }
embryonic_reset:
    if (!(flg & TCP_FLAG_RST))
        req->rsk_ops->send_reset(sk, skb);
    if (fastopen) {
        reqsk_fastopen_remove(sk, req, true);
        tcp_reset(sk);
        return nullptr;
    }
    inet_csk_reqsk_queue_drop(sk, req, prev);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_EMBRYONICRSTS);
    return nullptr;
}

// Runs the completing segment on the child, through its backlog when a
// user already holds it.
int tcp_child_process(sock* parent, sock* child, sk_buff* skb)
{
    int ret = 0;
    int state = child->sk_state;
    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent, 0);
    } else {
        // The handshake's last segment is never dropped for a full backlog.
        __sk_add_backlog(child, skb);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}

}  // extern "C"
