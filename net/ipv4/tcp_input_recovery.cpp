// TCP loss recovery: the SACK scoreboard that tags what the peer holds,
// the detection and marking of lost segments, the undo of reductions that
// proved needless, F-RTO after a timeout, and the congestion window's
// reductions in Recovery, Loss and CWR.  tcp_input.cpp calls it as ACKs
// arrive.
#include <net/tcp.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/export.h>
#include "tcp_input_recovery.h"

namespace {

void tcp_dsack_seen(tcp_sock* tp) { tp->rx_opt.sack_ok |= 4; }

// Undo state.
void tcp_init_undo(tcp_sock* tp)
{
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out;
}

bool tcp_packet_delayed(const tcp_sock* tp)
{
    return !tp->retrans_stamp ||
           (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

void tcp_undo_cwr(sock* sk, const bool undo_ssthresh)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->prior_ssthresh) {
        const inet_connection_sock* icsk = inet_csk(sk);
        if (icsk->icsk_ca_ops->undo_cwnd)
            tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
        else
            tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
        if (undo_ssthresh && tp->prior_ssthresh > tp->snd_ssthresh)
            tp->snd_ssthresh = tp->prior_ssthresh;
    } else {
        tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

bool tcp_may_undo(const tcp_sock* tp) { return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp)); }

void tcp_reset_reno_sack(tcp_sock* tp) { tp->sacked_out = 0; }

}  // namespace

extern "C" {

void tcp_update_reordering(sock* sk, const int metric, const int ts)
{
    tcp_sock* tp = tcp_sk(sk);
    if (metric > (int)tp->reordering) {
        int mib_idx;
        tp->reordering = min(TCP_MAX_REORDERING, metric);
        if (ts)
            mib_idx = NET_MIB_TCPTSREORDER;
        else if (tcp_is_reno(tp))
            mib_idx = NET_MIB_TCPRENOREORDER;
        else if (tcp_is_fack(tp))
            mib_idx = NET_MIB_TCPFACKREORDER;
        else
            mib_idx = NET_MIB_TCPSACKREORDER;
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
        tcp_disable_fack(tp);
    }
    // Any reordering seen ends early retransmit for the connection.
    if (metric > 0)
        tp->do_early_retrans = 0;
}

}  // extern "C"

namespace {

// Reno without SACK: duplicate ACKs stand in for SACKed segments, at most
// one fewer than are in flight.  True when the count had to be cut.
bool tcp_limit_reno_sacked(tcp_sock* tp)
{
    u32 holes = max(tp->lost_out, 1U);
    holes = min(holes, tp->packets_out);
    if ((tp->sacked_out + holes) > tp->packets_out) {
        tp->sacked_out = tp->packets_out - holes;
        return true;
    }
    return false;
}

// More duplicates than holes: the "lost" segments were only reordered.
void tcp_check_reno_reordering(sock* sk, const int addend)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_limit_reno_sacked(tp))
        tcp_update_reordering(sk, tp->packets_out + addend, 0);
}

void tcp_add_reno_sack(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->sacked_out++;
    tcp_check_reno_reordering(sk, 0);
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
}

}  // namespace

extern "C" {

void tcp_remove_reno_sacks(sock* sk, int acked)
{
    tcp_sock* tp = tcp_sk(sk);
    if (acked > 0) {
        if (acked - 1 >= (int)tp->sacked_out)
            tp->sacked_out = 0;
        else
            tp->sacked_out -= acked - 1;
    }
    tcp_check_reno_reordering(sk, acked);
}

}  // extern "C"

namespace {

// Counts lost segments from the head of the write queue.
u32 tcp_dupack_heuristics(const tcp_sock* tp) { return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1; }

bool tcp_head_timedout(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tp->packets_out &&
           (s32)(tcp_time_stamp - TCP_SKB_CB(tcp_write_queue_head(sk))->when) > (s32)inet_csk(sk)->icsk_rto;
}

// A lone duplicate may come from reordering: wait a quarter RTT for the
// missing segment before retransmitting, unless the RTO fires first.
bool tcp_pause_early_retransmit(sock* sk, int flag)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (sysctl_tcp_early_retrans < 2 || (flag & FLAG_ECE) || !tp->srtt)
        return false;
    unsigned long delay = max_t(unsigned long, tp->srtt >> 5, msecs_to_jiffies(2));
    if (!time_after(icsk->icsk_timeout, jiffies + delay))
        return false;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
    tp->early_retrans_delayed = 1;
    return true;
}

// Whether recovery should start now.
bool tcp_time_to_recover(sock* sk, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->frto_counter)
        return false;
    if (tp->lost_out)
        return true;
    if (tcp_dupack_heuristics(tp) > tp->reordering)
        return true;
    if (tcp_is_fack(tp) && tcp_head_timedout(sk))
        return true;
    u32 packets_out = tp->packets_out;
    if (packets_out <= tp->reordering && tp->sacked_out >= max(packets_out / 2, (u32)sysctl_tcp_reordering) &&
        !tcp_may_send_now(sk))
        return true;
    if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && tcp_stream_is_thin(tp) && tcp_dupack_heuristics(tp) > 1 &&
        tcp_is_sack(tp) && !tcp_send_head(sk))
        return true;
    // Early retransmit: too little in flight for three duplicates.
    if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out && packets_out == tp->sacked_out + 1 &&
        packets_out < 4 && !tcp_may_send_now(sk))
        return !tcp_pause_early_retransmit(sk, flag);
    return false;
}

void tcp_verify_retransmit_hint(tcp_sock* tp, sk_buff* skb)
{
    if (!tp->retransmit_skb_hint || before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
        tp->retransmit_skb_hint = skb;
    if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
        tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

void tcp_skb_mark_lost(tcp_sock* tp, sk_buff* skb)
{
    if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
        // retransmit_high must cover it, or the retransmit queue stops short of it.
        tcp_verify_retransmit_hint(tp, skb);
        tp->lost_out += tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
    }
}

// Retransmitted segments whose retransmission was also lost: a SACK above
// the snd_nxt of their retransmission proves it.
void tcp_mark_lost_retrans(sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    int cnt = 0;
    u32 new_low_seq = tp->snd_nxt;
    u32 received_upto = tcp_highest_sack_seq(tp);
    if (!tcp_is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
        icsk->icsk_ca_state != TCP_CA_Recovery)
        return;
    tcp_for_write_queue(skb, sk)
    {
        u32 ack_seq = TCP_SKB_CB(skb)->ack_seq;
        if (skb == tcp_send_head(sk))
            break;
        if (cnt == (int)tp->retrans_out)
            break;
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
            continue;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS))
            continue;
        if (after(received_upto, ack_seq)) {
            TCP_SKB_CB(skb)->sacked &= ~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= tcp_skb_pcount(skb);
            tcp_verify_retransmit_hint(tp, skb);
            if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
                tp->lost_out += tcp_skb_pcount(skb);
                TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
            }
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPLOSTRETRANSMIT);
        } else {
            if (before(ack_seq, new_low_seq))
                new_low_seq = ack_seq;
            cnt += tcp_skb_pcount(skb);
        }
    }
    if (tp->retrans_out)
        tp->lost_retrans_low = new_low_seq;
}

// D-SACK: a block below the cumulative ACK, or inside the first block,
// reports a duplicate; undo may follow.
bool tcp_check_dsack(sock* sk, const sk_buff* ack_skb, tcp_sack_block_wire* sp, int num_sacks, u32 prior_snd_una)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 start_seq_0 = ntohl(sp[0].start_seq);
    u32 end_seq_0 = ntohl(sp[0].end_seq);
    bool dup_sack = false;
    if (before(start_seq_0, TCP_SKB_CB(ack_skb)->ack_seq)) {
        dup_sack = true;
        tcp_dsack_seen(tp);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDSACKRECV);
    } else if (num_sacks > 1) {
        u32 end_seq_1 = ntohl(sp[1].end_seq);
        u32 start_seq_1 = ntohl(sp[1].start_seq);
        if (!after(end_seq_0, end_seq_1) && !before(start_seq_0, start_seq_1)) {
            dup_sack = true;
            tcp_dsack_seen(tp);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDSACKOFORECV);
        }
    }
    if (dup_sack && tp->undo_marker && tp->undo_retrans > 0 && !after(end_seq_0, prior_snd_una) &&
        after(end_seq_0, tp->undo_marker))
        tp->undo_retrans--;
    return dup_sack;
}

// The peer dropped data it had SACKed: treat the head as lost by RTO.
bool tcp_check_sack_reneging(sock* sk, int flag)
{
    if (flag & FLAG_SACK_RENEGING) {
        inet_connection_sock* icsk = inet_csk(sk);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKRENEGING);
        tcp_enter_loss(sk, 1);
        icsk->icsk_retransmits++;
        tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
        return true;
    }
    return false;
}

void tcp_moderate_cwnd(tcp_sock* tp)
{
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

void tcp_complete_cwr(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    // After Recovery the state is Open already; a set undo_marker tells
    // that no undo restored the window.
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

bool tcp_try_undo_recovery(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        int mib_idx = inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? NET_MIB_TCPLOSSUNDO : NET_MIB_TCPFULLUNDO;
        tcp_undo_cwr(sk, true);
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
        tp->undo_marker = 0;
    }
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        // Hold the state until something beyond high_seq is ACKed, so that
        // a Reno sender does not take duplicates of old data for new loss.
        tcp_moderate_cwnd(tp);
        return true;
    }
    tcp_set_ca_state(sk, TCP_CA_Open);
    return false;
}

void tcp_try_undo_dsack(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        tcp_undo_cwr(sk, true);
        tp->undo_marker = 0;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDSACKUNDO);
    }
}

int tcp_try_undo_partial(sock* sk, int acked)
{
    tcp_sock* tp = tcp_sk(sk);
    int failed = tcp_is_reno(tp) || tcp_dupack_heuristics(tp) > tp->reordering;
    if (tcp_may_undo(tp)) {
        if (tp->retrans_out == 0)
            tp->retrans_stamp = 0;
        tcp_update_reordering(sk, tcp_dupack_heuristics(tp) + acked, 1);
        tcp_undo_cwr(sk, false);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPARTIALUNDO);
        failed = 0;
    }
    return failed;
}

// Start of a window reduction, for Recovery and CWR alike.
void tcp_init_cwnd_reduction(sock* sk, const bool set_ssthresh)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->snd_cwnd_cnt = 0;
    tp->prior_cwnd = tp->snd_cwnd;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    if (set_ssthresh)
        tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// Proportional rate reduction: send in step with what the peer delivers
// so that the window ends near ssthresh instead of dropping at once.
void tcp_cwnd_reduction(sock* sk, int newly_acked_sacked, int fast_rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    int sndcnt = 0;
    int delta = tp->snd_ssthresh - tcp_packets_in_flight(tp);
    if (newly_acked_sacked < 0)
        newly_acked_sacked = 0;
    tp->prr_delivered += newly_acked_sacked;
    if (tcp_packets_in_flight(tp) > tp->snd_ssthresh) {
        u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
        sndcnt = (int)(dividend / (tp->prior_cwnd ? tp->prior_cwnd : 1)) - tp->prr_out;
    } else {
        sndcnt = min_t(int, delta, max_t(int, tp->prr_delivered - tp->prr_out, newly_acked_sacked) + 1);
    }
    sndcnt = max(sndcnt, (fast_rexmit ? 1 : 0));
    tp->snd_cwnd = tcp_packets_in_flight(tp) + sndcnt;
}

void tcp_try_keep_open(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    int state = TCP_CA_Open;
    const sk_buff* head = tcp_write_queue_head(sk);
    if (tcp_left_out(tp) || tp->retrans_out || (head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
        state = TCP_CA_Disorder;
    if (inet_csk(sk)->icsk_ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

void tcp_try_to_open(sock* sk, int flag, int newly_acked_sacked)
{
    tcp_sock* tp = tcp_sk(sk);
    const sk_buff* head = tcp_write_queue_head(sk);
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
    if (!tp->frto_counter && !tp->retrans_out && !(head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
        tp->retrans_stamp = 0;
    if (flag & FLAG_ECE)
        tcp_enter_cwr(sk, 1);
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR) {
        tcp_try_keep_open(sk);
        if (inet_csk(sk)->icsk_ca_state != TCP_CA_Open)
            tcp_moderate_cwnd(tp);
    } else {
        tcp_cwnd_reduction(sk, newly_acked_sacked, 0);
    }
}

}  // namespace

extern "C" {

void tcp_enter_cwr(sock* sk, const int set_ssthresh)
{
    tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    tp->prior_ssthresh = 0;
    if (icsk->icsk_ca_state < TCP_CA_CWR) {
        // The window comes down in step with delivery from here on, not
        // in one cut; the peer learns of the reduction from CWR on the
        // next new data.
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk, set_ssthresh);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

namespace {
// SACK-enhanced F-RTO: SACK blocks tell which segments sent after the
// timeout arrived.
bool tcp_is_sackfrto(const tcp_sock* tp) { return sysctl_tcp_frto == 2 && tcp_is_sack(tp); }
}  // namespace

// F-RTO may judge a timeout unless the queue shows retransmissions it
// could not tell apart from new data.
bool tcp_use_frto(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (!sysctl_tcp_frto || inet_csk(sk)->icsk_mtup.probe_size)
        return false;
    if (tcp_is_sackfrto(tp))
        return true;
    if (tp->retrans_out > 1)
        return false;
    sk_buff* skb = tcp_write_queue_head(sk);
    if (tcp_skb_is_last(sk, skb))
        return true;
    skb = skb->next;
    tcp_for_write_queue_from(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
            return false;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
            break;
    }
    return true;
}

// The timeout fired: only the head is resent, and the next ACKs decide
// whether the timeout was spurious or segments were really lost.
void tcp_enter_frto(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if ((!tp->frto_counter && icsk->icsk_ca_state <= TCP_CA_Disorder) || tp->snd_una == tp->high_seq ||
        ((icsk->icsk_ca_state == TCP_CA_Loss || tp->frto_counter) && !icsk->icsk_retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        if (tp->frto_counter) {
            // A timeout during F-RTO: the halving starts from two segments.
            u32 stored_cwnd = tp->snd_cwnd;
            tp->snd_cwnd = 2;
            tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
            tp->snd_cwnd = stored_cwnd;
        } else {
            tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        }
        tcp_ca_event(sk, CA_EVENT_FRTO);
    }
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = 0;
    sk_buff* skb = tcp_write_queue_head(sk);
    if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
        tp->undo_marker = 0;
    if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
        TCP_SKB_CB(skb)->sacked &= ~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= tcp_skb_pcount(skb);
    }
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + 1);
    if (tcp_is_sackfrto(tp) &&
        (tp->frto_counter || ((1 << icsk->icsk_ca_state) & ((1 << TCP_CA_Recovery) | (1 << TCP_CA_Loss)))) &&
        after(tp->high_seq, tp->snd_una))
        tp->frto_highmark = tp->high_seq;
    else
        tp->frto_highmark = tp->snd_nxt;
    tcp_set_ca_state(sk, TCP_CA_Disorder);
    tp->high_seq = tp->snd_nxt;
    tp->frto_counter = 1;
}

// F-RTO found real loss: everything not SACKed is lost, as after a plain
// timeout, but the window keeps what is in flight.
void tcp_enter_frto_loss(sock* sk, int allowed_segments, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    tp->lost_out = 0;
    tp->retrans_out = 0;
    if (tcp_is_reno(tp))
        tcp_reset_reno_sack(tp);
    tcp_for_write_queue(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        TCP_SKB_CB(skb)->sacked &= ~TCPCB_LOST;
        if (tp->frto_counter == 1 && !(flag & FLAG_DATA_ACKED)) {
            // The retransmission made at the timeout is still in flight:
            // only the head is concerned.
            if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out += tcp_skb_pcount(skb);
            flag |= FLAG_DATA_ACKED;
        } else {
            if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
                tp->undo_marker = 0;
            TCP_SKB_CB(skb)->sacked &= ~TCPCB_SACKED_RETRANS;
        }
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
            TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
            tp->lost_out += tcp_skb_pcount(skb);
            tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
        }
    }
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
    tp->snd_cwnd = tcp_packets_in_flight(tp) + allowed_segments;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->frto_counter = 0;
    tp->bytes_acked_total = 0;
    tp->reordering = min_t(unsigned int, tp->reordering, sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
    tcp_clear_all_retrans_hints(tp);
}

// RTO fired: every segment in flight is lost; slow start again from one
// segment (how = 1 also drops SACK information, after reneging).
void tcp_enter_loss(sock* sk, int how)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    sk_buff* skb;

    if (icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->bytes_acked_total = 0;
    tcp_clear_retrans_hints_partial(tp);
    if (tcp_is_reno(tp))
        tcp_reset_reno_sack(tp);
    tp->undo_marker = tp->snd_una;
    if (how) {
        tp->sacked_out = 0;
        tp->fackets_out = 0;
    }
    tp->undo_retrans = 0;
    tp->lost_out = 0;
    tp->retrans_out = 0;

    tcp_for_write_queue(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
            tp->undo_marker = 0;
        TCP_SKB_CB(skb)->sacked &= (~TCPCB_TAGBITS) | TCPCB_SACKED_ACKED;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) || how) {
            TCP_SKB_CB(skb)->sacked &= ~TCPCB_SACKED_ACKED;
            TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
            tp->lost_out += tcp_skb_pcount(skb);
            tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
        }
    }
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
    tp->reordering = min_t(unsigned int, tp->reordering, sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
    tp->frto_counter = 0;
    tp->retransmit_skb_hint = nullptr;
}

// Marks up to `packets` segments from the head as lost (mark_head: only
// the head itself).
void tcp_mark_head_lost(sock* sk, int packets, int mark_head)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    int cnt;
    const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;

    WARN_ON(packets > (int)tp->packets_out);
    if (tp->lost_skb_hint) {
        skb = tp->lost_skb_hint;
        cnt = tp->lost_cnt_hint;
        if (mark_head && skb != tcp_write_queue_head(sk))
            return;
    } else {
        skb = tcp_write_queue_head(sk);
        cnt = 0;
    }
    tcp_for_write_queue_from(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;
        if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
            cnt += tcp_skb_pcount(skb);
        if (cnt > packets)
            break;
        tcp_skb_mark_lost(tp, skb);
        if (mark_head)
            break;
    }
}

void tcp_update_scoreboard(sock* sk, int fast_rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_is_reno(tp)) {
        tcp_mark_head_lost(sk, 1, 1);
    } else if (tcp_is_fack(tp)) {
        int lost = tp->fackets_out - tp->reordering;
        if (lost <= 0)
            lost = 1;
        tcp_mark_head_lost(sk, lost, 0);
    } else {
        int sacked_upto = tp->sacked_out - tp->reordering;
        if (sacked_upto >= 0)
            tcp_mark_head_lost(sk, sacked_upto, 0);
        else if (fast_rexmit)
            tcp_mark_head_lost(sk, 1, 1);
    }
    // Segments sent so long ago that their RTO passed are lost too.
    if (tcp_is_fack(tp) && tcp_head_timedout(sk)) {
        sk_buff* skb = tp->scoreboard_skb_hint ? tp->scoreboard_skb_hint : tcp_write_queue_head(sk);
        tcp_for_write_queue_from(skb, sk)
        {
            if (skb == tcp_send_head(sk))
                break;
            if ((s32)(tcp_time_stamp - TCP_SKB_CB(skb)->when) <= (s32)inet_csk(sk)->icsk_rto)
                break;
            tcp_skb_mark_lost(tp, skb);
        }
        tp->scoreboard_skb_hint = skb;
        WARN_ON(tcp_left_out(tp) > tp->packets_out);
    }
}

}  // extern "C"

namespace {

// The walk state of one ACK's SACK blocks.
struct tcp_sacktag_state {
    int reord;       // lowest FACK position where reordering was seen
    int fack_count;  // segments from the queue head so far
    int flag;
};

// Buffers here carry one segment each (no segmentation offload on the
// send side), so SACKed data is never shifted into its neighbour: a
// buffer that grew past one segment would leave packets_out and the
// scoreboard counting one.
bool tcp_can_shift_sacked(const sock*) { return false; }

int tcp_skb_seglen(const sk_buff* skb) { return tcp_skb_pcount(skb) == 1 ? (int)skb->len : tcp_skb_mss(skb); }

bool tcp_is_sackblock_valid(const tcp_sock* tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    // At or below snd_una only a D-SACK makes sense, and only while an
    // undo may still use it.
    if (!is_dsack || !tp->undo_marker)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    if (!before(start_seq, tp->undo_marker))
        return true;
    if (!after(end_seq, tp->undo_marker))
        return false;
    return !before(start_seq, end_seq - tp->max_window);
}

// 1 if skb now lies inside [start_seq, end_seq), 0 if not, negative when
// a needed split failed.  Splits happen at segment boundaries only.
int tcp_match_skb_to_sack(sock* sk, sk_buff* skb, u32 start_seq, u32 end_seq)
{
    bool in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
    if (in_sack)
        return 1;
    if (tcp_skb_pcount(skb) <= 1 || !after(TCP_SKB_CB(skb)->end_seq, start_seq))
        return 0;
    unsigned int mss = tcp_skb_mss(skb);
    in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq);
    unsigned int pkt_len;
    if (!in_sack) {
        pkt_len = start_seq - TCP_SKB_CB(skb)->seq;
        if (pkt_len < mss)
            pkt_len = mss;
    } else {
        pkt_len = end_seq - TCP_SKB_CB(skb)->seq;
        if (pkt_len < mss)
            return -EINVAL;
    }
    if (pkt_len > mss) {
        unsigned int new_len = (pkt_len / mss) * mss;
        if (!in_sack && new_len < pkt_len)
            new_len += mss;
        pkt_len = new_len;
    }
    // The block ends inside the last, partial segment: no split.
    if (pkt_len >= skb->len && !in_sack)
        return 0;
    int err = tcp_fragment(sk, skb, pkt_len, mss);
    if (err < 0)
        return err;
    return in_sack;
}

// The scoreboard update for one segment range; returns its new tags.
u8 tcp_sacktag_one(sock* sk, tcp_sacktag_state* state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack, int pcount)
{
    tcp_sock* tp = tcp_sk(sk);
    int fack_count = state->fack_count;

    if (dup_sack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
            tp->undo_retrans--;
        if (sacked & TCPCB_SACKED_ACKED)
            state->reord = min(fack_count, state->reord);
    }
    // Already acknowledged cumulatively (a D-SACK below snd_una).
    if (!after(end_seq, tp->snd_una))
        return sacked;

    if (!(sacked & TCPCB_SACKED_ACKED)) {
        if (sacked & TCPCB_SACKED_RETRANS) {
            // A retransmission not marked lost is still believed in
            // flight: it keeps counting there.
            if (sacked & TCPCB_LOST) {
                sacked &= ~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
                tp->lost_out -= pcount;
                tp->retrans_out -= pcount;
            }
        } else {
            if (!(sacked & TCPCB_RETRANS)) {
                if (before(start_seq, tcp_highest_sack_seq(tp)))
                    state->reord = min(fack_count, state->reord);
                if (!after(end_seq, tp->frto_highmark))
                    state->flag |= FLAG_ONLY_ORIG_SACKED;
            }
            if (sacked & TCPCB_LOST) {
                sacked &= ~TCPCB_LOST;
                tp->lost_out -= pcount;
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        state->flag |= FLAG_DATA_SACKED;
        tp->sacked_out += pcount;
        fack_count += pcount;
        // Without FACK the lost-marking count includes SACKed segments.
        if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += pcount;
        if (fack_count > (int)tp->fackets_out)
            tp->fackets_out = fack_count;
    }
    // A D-SACK of a retransmission: it arrived, so it is no longer in
    // flight.
    if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= ~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= pcount;
    }
    return sacked;
}

// Accounts `shifted` bytes (pcount segments) of skb moved into the
// previous buffer; true when skb was emptied and freed.
bool tcp_shifted_skb(sock* sk, sk_buff* skb, tcp_sacktag_state* state, unsigned int pcount, int shifted, int mss,
                     bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* prev = skb->prev;
    u32 start_seq = TCP_SKB_CB(skb)->seq;
    u32 end_seq = start_seq + shifted;

    tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, pcount);
    if (skb == tp->lost_skb_hint)
        tp->lost_cnt_hint += pcount;
    TCP_SKB_CB(prev)->end_seq += shifted;
    TCP_SKB_CB(skb)->seq += shifted;
    skb_shinfo(prev)->gso_segs += pcount;
    skb_shinfo(skb)->gso_segs -= pcount;
    if (!skb_shinfo(prev)->gso_size) {
        skb_shinfo(prev)->gso_size = mss;
        skb_shinfo(prev)->gso_type = sk->sk_gso_type;
    }
    if (skb_shinfo(skb)->gso_segs <= 1) {
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_type = 0;
    }
    TCP_SKB_CB(prev)->sacked |= (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

    if (skb->len > 0) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKSHIFTED);
        return false;
    }
    // Whole buffer absorbed: the hints move to prev, its flags survive.
    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->scoreboard_skb_hint)
        tp->scoreboard_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= tcp_skb_pcount(prev);
    }
    TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
    if (skb == tp->highest_sack)
        tcp_advance_highest_sack(sk, skb);
    tcp_unlink_write_queue(skb, sk);
    sk_wmem_free_skb(sk, skb);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKMERGED);
    return true;
}

// Whether a buffer's data lies all in pages, as skb_shift needs.
bool tcp_skb_shiftable(const sk_buff* skb) { return !skb_headlen(skb) && skb->len; }

// How much of skb a shift into its predecessor takes.
enum class shift_extent { shift, noop, fallback };

// The part of skb the block [start_seq, end_seq) covers, in whole segments
// of the predecessor's size: *len bytes, *pcount segments of *mss bytes.
// Nothing to shift when the block ends before a whole segment; a fallback
// to splitting when the sizes differ or the block starts inside skb.
shift_extent tcp_shift_extent(const sk_buff* skb, const sk_buff* prev, u32 start_seq, u32 end_seq, int* len, int* mss,
                              int* pcount)
{
    bool in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
    if (in_sack) {
        *len = skb->len;
        *pcount = tcp_skb_pcount(skb);
        *mss = *pcount == 1 ? (int)skb->len : tcp_skb_mss(skb);
        return *mss == tcp_skb_seglen(prev) ? shift_extent::shift : shift_extent::fallback;
    }
    if (!after(TCP_SKB_CB(skb)->end_seq, start_seq) || tcp_skb_pcount(skb) <= 1)
        return shift_extent::noop;
    if (after(start_seq, TCP_SKB_CB(skb)->seq))
        return shift_extent::fallback;
    *len = end_seq - TCP_SKB_CB(skb)->seq;
    *mss = tcp_skb_mss(skb);
    if (*mss != tcp_skb_seglen(prev))
        return shift_extent::fallback;
    if (*len < *mss)
        return shift_extent::noop;
    *pcount = *len / *mss;
    *len = *pcount * *mss;
    return shift_extent::shift;
}

// After skb was absorbed whole into prev, the SACKed buffer after prev
// may follow it; returns the segments it took.
int tcp_shift_next_whole(sock* sk, sk_buff* prev, tcp_sacktag_state* state, int mss)
{
    if (prev == tcp_write_queue_tail(sk))
        return 0;
    sk_buff* skb = prev->next;
    if (!tcp_skb_shiftable(skb) || skb == tcp_send_head(sk) ||
        (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED || mss != tcp_skb_seglen(skb))
        return 0;
    int len = skb->len;
    if (!skb_shift(prev, skb, len))
        return 0;
    int pcount = tcp_skb_pcount(skb);
    tcp_shifted_skb(sk, skb, state, pcount, len, mss, false);
    return pcount;
}

sk_buff* tcp_shift_fallback(sock* sk)
{
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKSHIFTFALLBACK);
    return nullptr;
}

// Moves SACKed data of skb into its SACKed predecessor.  Returns the
// predecessor (the walk continues after it), skb when nothing was done,
// or nullptr when the caller must fall back to splitting.
sk_buff* tcp_shift_skb_data(sock* sk, sk_buff* skb, tcp_sacktag_state* state, u32 start_seq, u32 end_seq, bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_can_shift_sacked(sk) ||
        (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS) ||
        !tcp_skb_shiftable(skb) || !after(TCP_SKB_CB(skb)->end_seq, tp->snd_una) ||
        unlikely(skb == tcp_write_queue_head(sk)))
        return tcp_shift_fallback(sk);
    sk_buff* prev = skb->prev;
    if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
        return tcp_shift_fallback(sk);
    int len = 0, mss = 0, pcount = 0;
    switch (tcp_shift_extent(skb, prev, start_seq, end_seq, &len, &mss, &pcount)) {
    case shift_extent::noop:
        return skb;
    case shift_extent::fallback:
        return tcp_shift_fallback(sk);
    case shift_extent::shift:
        break;
    }
    if (!after(TCP_SKB_CB(skb)->seq + len, tp->snd_una) || !skb_shift(prev, skb, len))
        return tcp_shift_fallback(sk);
    if (tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
        pcount += tcp_shift_next_whole(sk, prev, state, mss);
    state->fack_count += pcount;
    return prev;
}

// Tags the queue from skb through the block [start_seq, end_seq); returns
// where it stopped.
sk_buff* tcp_sacktag_walk(sk_buff* skb, sock* sk, const tcp_sack_block* next_dup, tcp_sacktag_state* state,
                          u32 start_seq, u32 end_seq, bool dup_sack_in)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_for_write_queue_from(skb, sk)
    {
        int in_sack = 0;
        bool dup_sack = dup_sack_in;
        if (skb == tcp_send_head(sk))
            break;
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;
        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack = true;
        }
        if (in_sack <= 0) {
            sk_buff* tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
            if (tmp) {
                if (tmp != skb) {
                    skb = tmp;
                    continue;
                }
                in_sack = 0;
            } else {
                in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
            }
        }
        if (unlikely(in_sack < 0))
            break;
        if (in_sack) {
            TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
                                                      TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb));
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                tcp_advance_highest_sack(sk, skb);
        }
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Advances over segments wholly below skip_to_seq, counting them.
sk_buff* tcp_sacktag_skip(sk_buff* skb, sock* sk, tcp_sacktag_state* state, u32 skip_to_seq)
{
    tcp_for_write_queue_from(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
            break;
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

sk_buff* tcp_maybe_skipping_dsack(sk_buff* skb, sock* sk, const tcp_sack_block* next_dup, tcp_sacktag_state* state,
                                  u32 skip_to_seq)
{
    if (!next_dup)
        return skb;
    if (before(next_dup->start_seq, skip_to_seq)) {
        skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
        skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
    }
    return skb;
}

bool tcp_sack_cache_ok(const tcp_sock* tp, const tcp_sack_block* cache)
{
    return cache < tp->recv_sack_cache + TCP_NUM_SACKS;
}

// The ACK's SACK blocks worth walking, in host order in sp: valid ones
// above what was acknowledged before it.  *first_sack_index follows the
// first block (the one a D-SACK takes), -1 when it was dropped.  Returns
// how many there are.
int tcp_sack_blocks_used(sock* sk, const sk_buff* ack_skb, const tcp_sack_block_wire* wire, int num_sacks,
                         bool found_dup_sack, u32 prior_snd_una, tcp_sack_block* sp, int* first_sack_index)
{
    tcp_sock* tp = tcp_sk(sk);
    int used_sacks = 0;
    *first_sack_index = 0;
    for (int i = 0; i < num_sacks; i++) {
        bool dup_sack = !i && found_dup_sack;
        sp[used_sacks].start_seq = ntohl(wire[i].start_seq);
        sp[used_sacks].end_seq = ntohl(wire[i].end_seq);
        if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
            int mib_idx;
            if (dup_sack) {
                mib_idx = tp->undo_marker ? NET_MIB_TCPDSACKIGNOREDOLD : NET_MIB_TCPDSACKIGNOREDNOUNDO;
            } else {
                // An ACK overtaken by a later one: nothing to count.
                if (!after(sp[used_sacks].end_seq, tp->snd_una) && TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una)
                    continue;
                mib_idx = NET_MIB_TCPSACKDISCARD;
            }
            NET_INC_STATS_BH(sock_net(sk), mib_idx);
            if (i == 0)
                *first_sack_index = -1;
            continue;
        }
        if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
            // The next block takes this slot and must not pass for the D-SACK.
            if (i == 0)
                *first_sack_index = -1;
            continue;
        }
        used_sacks++;
    }
    return used_sacks;
}

// Sorts the blocks by start; the D-SACK block's place is followed.
void tcp_sack_blocks_sort(tcp_sack_block* sp, int used_sacks, int* first_sack_index)
{
    for (int i = used_sacks - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                tcp_sack_block tmp = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = tmp;
                if (j == *first_sack_index)
                    *first_sack_index = j + 1;
                else if (j + 1 == *first_sack_index)
                    *first_sack_index = j;
            }
        }
    }
}

// Where the tagging walk stands: in the write queue, and among the blocks
// of the previous ACK (the cache), which it passes in step.
struct tcp_sack_walk {
    sk_buff* skb;
    const tcp_sack_block* cache;
};

// Tags the queue for one SACK block, walking only what the previous ACK's
// blocks do not cover already.  False when the walk ends here: it was to
// resume at the highest SACKed segment and there is none.
bool tcp_sacktag_block(sock* sk, tcp_sacktag_state* state, tcp_sack_walk* walk, const tcp_sack_block* block,
                       bool dup_sack, const tcp_sack_block* next_dup)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 start_seq = block->start_seq;
    u32 end_seq = block->end_seq;
    for (;;) {
        while (tcp_sack_cache_ok(tp, walk->cache) && !after(walk->cache->end_seq, start_seq))
            walk->cache++;
        if (!tcp_sack_cache_ok(tp, walk->cache) || dup_sack || !after(end_seq, walk->cache->start_seq))
            break;
        // Overlaps what the previous ACK reported: only the edges are new.
        if (before(start_seq, walk->cache->start_seq)) {
            walk->skb = tcp_sacktag_skip(walk->skb, sk, state, start_seq);
            walk->skb = tcp_sacktag_walk(walk->skb, sk, next_dup, state, start_seq, walk->cache->start_seq, dup_sack);
        }
        if (!after(end_seq, walk->cache->end_seq))
            return true;
        walk->skb = tcp_maybe_skipping_dsack(walk->skb, sk, next_dup, state, walk->cache->end_seq);
        if (tcp_highest_sack_seq(tp) == walk->cache->end_seq) {
            // Everything above the cached block is new: go on from the
            // highest SACKed segment.
            walk->skb = tp->highest_sack;
            if (!walk->skb)
                return false;
            state->fack_count = tp->fackets_out;
            walk->cache++;
            walk->skb = tcp_sacktag_walk(walk->skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
            return true;
        }
        walk->skb = tcp_sacktag_skip(walk->skb, sk, state, walk->cache->end_seq);
        walk->cache++;
    }
    if (!before(start_seq, tcp_highest_sack_seq(tp))) {
        walk->skb = tp->highest_sack;
        if (!walk->skb)
            return false;
        state->fack_count = tp->fackets_out;
    }
    walk->skb = tcp_sacktag_skip(walk->skb, sk, state, start_seq);
    walk->skb = tcp_sacktag_walk(walk->skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
    return true;
}

// Tags the queue for the sorted blocks in turn.
void tcp_sacktag_blocks(sock* sk, tcp_sacktag_state* state, const tcp_sack_block* sp, int used_sacks,
                        bool found_dup_sack, int first_sack_index)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_sack_walk walk = {tcp_write_queue_head(sk), tp->recv_sack_cache + TCP_NUM_SACKS};
    if (tp->sacked_out) {
        walk.cache = tp->recv_sack_cache;
        while (tcp_sack_cache_ok(tp, walk.cache) && !walk.cache->start_seq && !walk.cache->end_seq)
            walk.cache++;
    }
    state->fack_count = 0;
    for (int i = 0; i < used_sacks; i++) {
        bool dup_sack = found_dup_sack && i == first_sack_index;
        const tcp_sack_block* next_dup = found_dup_sack && i + 1 == first_sack_index ? &sp[i + 1] : nullptr;
        if (!tcp_sacktag_block(sk, state, &walk, &sp[i], dup_sack, next_dup))
            return;
        if (after(sp[i].end_seq, tp->frto_highmark))
            state->flag &= ~FLAG_ONLY_ORIG_SACKED;
    }
}

// The cache holds this ACK's blocks, empty entries first.
void tcp_sack_cache_store(tcp_sock* tp, const tcp_sack_block* sp, int used_sacks)
{
    int i;
    for (i = 0; i < TCP_NUM_SACKS - used_sacks; i++)
        tp->recv_sack_cache[i].start_seq = tp->recv_sack_cache[i].end_seq = 0;
    for (int j = 0; j < used_sacks; j++)
        tp->recv_sack_cache[i++] = sp[j];
}

void tcp_mtup_probe_failed(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
    icsk->icsk_mtup.probe_size = 0;
}

}  // namespace

extern "C" {

// The SACK scoreboard: tags the segments the peer's SACK blocks cover and
// keeps the SACKed, lost and FACK counts.  The blocks of the previous ACK
// are cached so that an ACK repeating them walks only what is new.
int tcp_sacktag_write_queue(sock* sk, const sk_buff* ack_skb, u32 prior_snd_una)
{
    tcp_sock* tp = tcp_sk(sk);
    // The SACK option tcp_parse_options found: kind, length, the blocks.
    const u8* opt = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    u8 opt_len = opt[1];
    int num_sacks = min(TCP_NUM_SACKS, (opt_len - TCPOLEN_SACK_BASE) >> 3);
    tcp_sack_block_wire wire[TCP_NUM_SACKS];
    tcp_sacktag_state state;
    state.flag = 0;
    state.reord = tp->packets_out;

    if (!tp->sacked_out) {
        if (WARN_ON(tp->fackets_out))
            tp->fackets_out = 0;
        tcp_highest_sack_reset(sk);
    }
    if (num_sacks < 0)
        num_sacks = 0;
    memcpy(wire, opt + TCPOLEN_SACK_BASE, num_sacks * sizeof(wire[0]));
    bool found_dup_sack = num_sacks && tcp_check_dsack(sk, ack_skb, wire, num_sacks, prior_snd_una);
    if (found_dup_sack)
        state.flag |= FLAG_DSACKING_ACK;

    // An ACK this old says nothing about the queue.
    if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
        return 0;
    if (tp->packets_out) {
        tcp_sack_block sp[TCP_NUM_SACKS];
        int first_sack_index;
        int used_sacks =
            tcp_sack_blocks_used(sk, ack_skb, wire, num_sacks, found_dup_sack, prior_snd_una, sp, &first_sack_index);
        tcp_sack_blocks_sort(sp, used_sacks, &first_sack_index);
        tcp_sacktag_blocks(sk, &state, sp, used_sacks, found_dup_sack, first_sack_index);
        tcp_sack_cache_store(tp, sp, used_sacks);
        tcp_mark_lost_retrans(sk);
        WARN_ON((int)(tp->sacked_out + tp->lost_out) > (int)tp->packets_out);
        if (state.reord < (int)tp->fackets_out && (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker) &&
            (!tp->frto_highmark || after(tp->snd_una, tp->frto_highmark)))
            tcp_update_reordering(sk, tp->fackets_out - state.reord, 0);
    }
    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    WARN_ON((int)tcp_packets_in_flight(tp) < 0);
    return state.flag;
}

void tcp_enter_recovery(sock* sk, bool ece_ack)
{
    tcp_sock* tp = tcp_sk(sk);
    NET_INC_STATS_BH(sock_net(sk), tcp_is_reno(tp) ? NET_MIB_TCPRENORECOVERY : NET_MIB_TCPSACKRECOVERY);
    tp->prior_ssthresh = 0;
    tcp_init_undo(tp);
    // Coming from CWR the window is being reduced already.
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        if (!ece_ack)
            tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk, true);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

// The pause for reordering is over and no ACK filled the hole.
void tcp_resume_early_retransmit(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_rearm_rto(sk);
    if (!tp->do_early_retrans)
        return;
    tcp_enter_recovery(sk, false);
    tcp_update_scoreboard(sk, 1);
    tcp_xmit_retransmit_queue(sk);
}

bool tcp_may_undo_loss(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        sk_buff* skb;
        tcp_for_write_queue(skb, sk)
        {
            if (skb == tcp_send_head(sk))
                break;
            TCP_SKB_CB(skb)->sacked &= ~TCPCB_LOST;
        }
        tcp_clear_all_retrans_hints(tp);
        tp->lost_out = 0;
        tcp_undo_cwr(sk, true);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPLOSSUNDO);
        inet_csk(sk)->icsk_retransmits = 0;
        tp->undo_marker = 0;
        if (tcp_is_sack(tp))
            tcp_set_ca_state(sk, TCP_CA_Open);
        return true;
    }
    return false;
}

}  // extern "C"

namespace {

// Everything up to high_seq is acknowledged: Loss, CWR or Recovery ends.
// True when a Reno sender holds the state a while longer (see
// tcp_try_undo_recovery) and the ACK needs nothing more.
bool tcp_end_ca_state(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    switch (icsk->icsk_ca_state) {
    case TCP_CA_Loss:
        icsk->icsk_retransmits = 0;
        return tcp_try_undo_recovery(sk);
    case TCP_CA_CWR:
        if (tp->snd_una != tp->high_seq) {
            tcp_complete_cwr(sk);
            tcp_set_ca_state(sk, TCP_CA_Open);
        }
        return false;
    case TCP_CA_Recovery:
        if (tcp_is_reno(tp))
            tcp_reset_reno_sack(tp);
        if (tcp_try_undo_recovery(sk))
            return true;
        tcp_complete_cwr(sk);
        return false;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

// Loss recovery: decides on entering, continuing or leaving Recovery or
// Loss for each ACK that is dubious (duplicate, SACK, ECE, or in a
// non-Open state), and retransmits what it marked lost.
void tcp_fastretrans_alert(sock* sk, int pkts_acked, int prior_sacked, bool is_dupack, int flag)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_dupack_heuristics(tp) > tp->reordering);
    int fast_rexmit = 0;
    int newly_acked_sacked = 0;

    if (WARN_ON(!tp->packets_out && tp->sacked_out))
        tp->sacked_out = 0;
    if (WARN_ON(!tp->sacked_out && tp->fackets_out))
        tp->fackets_out = 0;
    if (flag & FLAG_ECE)
        tp->prior_ssthresh = 0;
    if (tcp_check_sack_reneging(sk, flag))
        return;
    WARN_ON(tcp_left_out(tp) > tp->packets_out);

    if (icsk->icsk_ca_state == TCP_CA_Open) {
        WARN_ON(tp->retrans_out != 0);
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq) && tcp_end_ca_state(sk)) {
        return;
    }

    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & FLAG_SND_UNA_ADVANCED)) {
            if (tcp_is_reno(tp) && is_dupack)
                tcp_add_reno_sack(sk);
        } else {
            do_lost = tcp_try_undo_partial(sk, pkts_acked);
        }
        newly_acked_sacked = pkts_acked + (int)tp->sacked_out - prior_sacked;
        break;
    case TCP_CA_Loss:
        if (flag & FLAG_DATA_ACKED)
            icsk->icsk_retransmits = 0;
        if (tcp_is_reno(tp) && (flag & FLAG_SND_UNA_ADVANCED))
            tcp_reset_reno_sack(tp);
        if (!tcp_may_undo_loss(sk)) {
            if (icsk->icsk_ca_state != TCP_CA_Open)
                tcp_moderate_cwnd(tp);
            tcp_xmit_retransmit_queue(sk);
            return;
        }
        if (icsk->icsk_ca_state != TCP_CA_Open)
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (flag & FLAG_SND_UNA_ADVANCED)
                tcp_reset_reno_sack(tp);
            if (is_dupack)
                tcp_add_reno_sack(sk);
        }
        newly_acked_sacked = pkts_acked + (int)tp->sacked_out - prior_sacked;
        if (icsk->icsk_ca_state <= TCP_CA_Disorder)
            tcp_try_undo_dsack(sk);
        if (!tcp_time_to_recover(sk, flag)) {
            tcp_try_to_open(sk, flag, newly_acked_sacked);
            return;
        }
        if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
            tp->snd_una == tp->mtu_probe.probe_seq_start) {
            tcp_mtup_probe_failed(sk);
            // The cut made when the probe left is given back: the loss
            // says nothing about congestion.
            tp->snd_cwnd++;
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_enter_recovery(sk, flag & FLAG_ECE);
        fast_rexmit = 1;
    }
    if (do_lost || (tcp_is_fack(tp) && tcp_head_timedout(sk)))
        tcp_update_scoreboard(sk, fast_rexmit);
    tcp_cwnd_reduction(sk, newly_acked_sacked, fast_rexmit);
    tcp_xmit_retransmit_queue(sk);
}

// The ACKs after an F-RTO timeout: new data acknowledged twice without
// the retransmission shows the timeout was spurious; anything else ends
// in Loss.  True when the window was decided here.
bool tcp_process_frto(sock* sk, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
    if (flag & FLAG_DATA_ACKED)
        inet_csk(sk)->icsk_retransmits = 0;
    if ((flag & FLAG_NONHEAD_RETRANS_ACKED) || (tp->frto_counter >= 2 && (flag & FLAG_RETRANS_DATA_ACKED)))
        tp->undo_marker = 0;
    if (!before(tp->snd_una, tp->frto_highmark)) {
        tcp_enter_frto_loss(sk, tp->frto_counter == 1 ? 2 : 3, flag);
        return true;
    }
    if (!tcp_is_sackfrto(tp)) {
        // A window update alone is neither proof nor disproof.
        if (!(flag & FLAG_ANY_PROGRESS) && (flag & FLAG_NOT_DUP))
            return true;
        if (!(flag & FLAG_DATA_ACKED)) {
            tcp_enter_frto_loss(sk, tp->frto_counter == 1 ? 0 : 3, flag);
            return true;
        }
    } else {
        if (!(flag & FLAG_DATA_ACKED) && tp->frto_counter == 1) {
            // Wait for the retransmission's ACK without sending new data.
            if (!tcp_packets_in_flight(tp)) {
                tcp_enter_frto_loss(sk, 2, flag);
                return true;
            }
            tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp));
            return true;
        }
        if (tp->frto_counter >= 2 &&
            (!(flag & FLAG_FORWARD_PROGRESS) || ((flag & FLAG_DATA_SACKED) && !(flag & FLAG_ONLY_ORIG_SACKED)))) {
            if (!(flag & FLAG_FORWARD_PROGRESS) && (flag & FLAG_NOT_DUP))
                return true;
            tcp_enter_frto_loss(sk, 3, flag);
            return true;
        }
    }
    if (tp->frto_counter == 1) {
        // Two new segments go out; their ACKs decide.
        tp->snd_cwnd = tcp_packets_in_flight(tp) + 2;
        tp->frto_counter = 2;
        if (!tcp_may_send_now(sk))
            tcp_enter_frto_loss(sk, 2, flag);
        return true;
    }
    switch (sysctl_tcp_frto_response) {
    case 1:
        tp->snd_cwnd = min(tp->snd_cwnd, tp->snd_ssthresh);
        tp->snd_cwnd_cnt = 0;
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
        tcp_moderate_cwnd(tp);
        break;
    case 2:
        if (!(flag & FLAG_ECE)) {
            tcp_undo_cwr(sk, true);
            break;
        }
        [[fallthrough]];
    default:
        tp->prior_ssthresh = 0;
        if (inet_csk(sk)->icsk_ca_state <= TCP_CA_Disorder)
            tcp_enter_cwr(sk, 0);
        break;
    }
    tp->frto_counter = 0;
    tp->undo_marker = 0;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSPURIOUSRTOS);
    return false;
}

// The MSS went down: every segment now too large is lost and sent again
// without a congestion response.
void tcp_simple_retransmit(sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    unsigned int mss = tcp_current_mss(sk);
    u32 prior_lost = tp->lost_out;
    tcp_for_write_queue(skb, sk)
    {
        if (skb == tcp_send_head(sk))
            break;
        if (skb->len > mss && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
            if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
                TCP_SKB_CB(skb)->sacked &= ~TCPCB_SACKED_RETRANS;
                tp->retrans_out -= tcp_skb_pcount(skb);
            }
            tcp_skb_mark_lost(tp, skb);
        }
    }
    tcp_clear_retrans_hints_partial(tp);
    if (prior_lost == tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_limit_reno_sacked(tp);
    if (icsk->icsk_ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

}  // extern "C"

EXPORT_SYMBOL(tcp_simple_retransmit);
