// TCP output: the header and its options, sending a segment, MSS and
// splitting, the write-queue scheduler with its window, congestion and
// Nagle tests, retransmission, and the control segments (ACK, FIN, RST,
// SYN, SYN-ACK, probes).
#include <net/tcp.h>
#include <net/inet_ecn.h>
#include <net/ip.h>
#include <net/route.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/export.h>
#include <drelm/percpu.h>
#include <drelm/softirq.h>
#include <drelm/cpumask.h>
#include <drelm/random.h>
#include <drelm/crc32.h>
#include <asm/uaccess.h>

extern "C" {
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_workaround_signed_windows = 0;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_mtu_probing = 0;
int sysctl_tcp_base_mss = TCP_BASE_MSS;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_cookie_size = 0;
}

namespace {

// Socks a CPU's small-queue tasklet resumes.
struct tsq_tasklet {
    tasklet_struct tasklet;
    list_head head;
};
DEFINE_PER_CPU(tsq_tasklet, tsq_tasklets);

// The plan of the options a segment carries.
constexpr u16 OPTION_SACK_ADVERTISE = 1 << 0;
constexpr u16 OPTION_TS = 1 << 1;
constexpr u16 OPTION_WSCALE = 1 << 3;
constexpr u16 OPTION_COOKIE_EXTENSION = 1 << 4;
constexpr u16 OPTION_FAST_OPEN_COOKIE = 1 << 8;

struct tcp_option_plan {
    u16 options;
    u8 ws;
    u8 num_sack_blocks;
    u16 mss;
    u32 tsval, tsecr;
    u8 cookie_size;
    const u8* cookie_location;
    const tcp_fo_cookie* fastopen_cookie;
};

// Room a Fast Open option takes: its bytes rounded up to a whole word.
unsigned int tcp_fastopen_option_space(const tcp_fo_cookie* foc)
{
    return (TCPOLEN_EXP_FASTOPEN_BASE + foc->len + 3) & ~3u;
}

void put_be32(u8*& p, u32 v)
{
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
    p += 4;
}

// Writes the planned options in their fixed order, padded with NOPs so
// that every option after the MSS is 32-bit aligned.
void tcp_options_write(u8* p, tcp_sock* tp, const tcp_option_plan* opts)
{
    u16 options = opts->options;
    if (opts->mss)
        put_be32(p, (TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | opts->mss);
    if (options & OPTION_TS) {
        if (options & OPTION_SACK_ADVERTISE) {
            put_be32(p, (TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) | (TCPOPT_TIMESTAMP << 8) |
                            TCPOLEN_TIMESTAMP);
            options &= ~OPTION_SACK_ADVERTISE;
        } else {
            put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        }
        put_be32(p, opts->tsval);
        put_be32(p, opts->tsecr);
    }
    if (options & OPTION_COOKIE_EXTENSION)
        p = tcp_cookie_option_write(p, opts->cookie_location, opts->cookie_size);
    if (options & OPTION_SACK_ADVERTISE)
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | TCPOLEN_SACK_PERM);
    if (options & OPTION_WSCALE)
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) | opts->ws);
    if (opts->num_sack_blocks) {
        const tcp_sack_block* sp = tp->rx_opt.dsack ? tp->duplicate_sack : tp->selective_acks;
        put_be32(p, (TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
                        (TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
        for (int i = 0; i < opts->num_sack_blocks; ++i) {
            put_be32(p, sp[i].start_seq);
            put_be32(p, sp[i].end_seq);
        }
        // A D-SACK block goes out once.  It was never counted in
        // num_sacks, which must keep describing the out-of-order queue.
        tp->rx_opt.dsack = 0;
    }
    if (options & OPTION_FAST_OPEN_COOKIE) {
        const tcp_fo_cookie* foc = opts->fastopen_cookie;
        put_be32(p, (TCPOPT_EXP << 24) | ((TCPOLEN_EXP_FASTOPEN_BASE + foc->len) << 16) | TCPOPT_FASTOPEN_MAGIC);
        memcpy(p, foc->val, foc->len);
        p += foc->len;
        if ((foc->len & 3) == 2) {
            *p++ = TCPOPT_NOP;
            *p++ = TCPOPT_NOP;
        }
    }
}

u16 tcp_advertise_mss(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    int mss = tp->advmss;
    if (dst) {
        unsigned int metric = dst_metric(dst, RTAX_ADVMSS);
        if (!metric)
            metric = dst_mtu(dst) - 40;
        if (metric < (unsigned)mss) {
            mss = metric;
            tp->advmss = mss;
        }
    }
    return (u16)mss;
}

unsigned int tcp_syn_options(sock* sk, tcp_option_plan* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    opts->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;
    if (sysctl_tcp_timestamps) {
        opts->options |= OPTION_TS;
        opts->tsval = tcp_time_stamp + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (sysctl_tcp_window_scaling) {
        opts->ws = tp->rx_opt.rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (sysctl_tcp_sack) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (!(opts->options & OPTION_TS))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    const tcp_fastopen_request* fo = tp->fastopen_req;
    if (fo && fo->cookie.len >= 0) {
        unsigned int need = tcp_fastopen_option_space(&fo->cookie);
        if (need <= remaining) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = &fo->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
        }
    }
    // Our cookie rides only beside timestamps, and keeps its bytes until
    // the size it fits changes.
    tcp_cookie_values* cvp = tp->cookie_values;
    if ((opts->options & OPTION_TS) && cvp && !tp->rx_opt.cookie_out_never) {
        int s = tcp_cookie_size_check(cvp->cookie_desired);
        if (s > 0)
            s = tcp_cookie_syn_fit(s, &remaining);
        if (s > 0) {
            opts->options |= OPTION_COOKIE_EXTENSION;
            opts->cookie_location = cvp->cookie_pair;
            opts->cookie_size = s;
            cvp->cookie_desired = s;
            if (cvp->cookie_pair_size != s) {
                get_random_bytes(cvp->cookie_pair, s);
                cvp->cookie_pair_size = s;
            }
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_synack_options(request_sock* req, unsigned int mss, tcp_option_plan* opts,
                                tcp_extend_values* xvp, const tcp_fo_cookie* foc)
{
    inet_request_sock* ireq = inet_rsk(req);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    opts->mss = mss;
    remaining -= TCPOLEN_MSS_ALIGNED;
    if (ireq->wscale_ok) {
        opts->ws = ireq->rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (ireq->tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = req->cookie_ts ? cookie_init_timestamp(req) : tcp_time_stamp;
        opts->tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (ireq->sack_ok) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (!ireq->tstamp_ok)
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (foc && foc->len >= 0) {
        unsigned int need = tcp_fastopen_option_space(foc);
        if (need <= remaining) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = foc;
            remaining -= need;
        }
    }
    // The answer's cookie has the initiator's size; its bytes are made by
    // the builder once the header is known.
    if (xvp && ireq->tstamp_ok && xvp->cookie_plus > TCPOLEN_COOKIE_BASE && !xvp->cookie_out_never) {
        unsigned int need = xvp->cookie_plus;
        if ((need & 3) == 2)
            need += 2;
        if (need <= remaining) {
            opts->options |= OPTION_COOKIE_EXTENSION;
            opts->cookie_size = xvp->cookie_plus - TCPOLEN_COOKIE_BASE;
            remaining -= need;
        } else {
            xvp->cookie_out_never = 1;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_established_options(sock* sk, tcp_option_plan* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned int size = 0;
    opts->options = 0;
    if (tp->rx_opt.tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = tcp_time_stamp + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (eff_sacks) {
        const unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
        opts->num_sack_blocks =
            min_t(unsigned int, eff_sacks, (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK);
        size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

// After an idle period the old window says nothing about the path any
// more: it halves for every RTO of silence, down to the initial window.
void tcp_cwnd_restart(sock* sk, const dst_entry* dst)
{
    tcp_sock* tp = tcp_sk(sk);
    s32 delta = tcp_time_stamp - tp->lsndtime;
    u32 restart_cwnd = tcp_init_cwnd(tp, dst);
    u32 cwnd = tp->snd_cwnd;
    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    restart_cwnd = min(restart_cwnd, cwnd);
    while ((delta -= inet_csk(sk)->icsk_rto) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tp->snd_cwnd = max(cwnd, restart_cwnd);
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_cwnd_used = 0;
}

// Data was sent: restart the idle clock and note interactive traffic.
void tcp_event_data_sent(tcp_sock* tp, sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const u32 now = tcp_time_stamp;
    if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto)
        tcp_cwnd_restart(sk, __sk_dst_get(sk));
    tp->lsndtime = now;
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato)
        icsk->icsk_ack.pingpong = 1;
}

void tcp_event_ack_sent(sock* sk, unsigned int pkts)
{
    tcp_dec_quickack_mode(sk, pkts);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
}

u16 tcp_select_window(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 cur_win = tcp_receive_window(tp);
    u32 new_win = __tcp_select_window(sk);
    // Never shrink the offered window.
    if (new_win < cur_win)
        new_win = ALIGN(cur_win, 1u << tp->rx_opt.rcv_wscale);
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    if (!tp->rx_opt.rcv_wscale && sysctl_tcp_workaround_signed_windows)
        new_win = min(new_win, (u32)MAX_TCP_WINDOW_SIGNED);
    else
        new_win = min(new_win, (u32)(65535U << tp->rx_opt.rcv_wscale));
    new_win >>= tp->rx_opt.rcv_wscale;
    if (new_win == 0)
        tp->pred_flags = 0;
    return (u16)new_win;
}

// A segment queued whatever the memory (a FIN, a SYN) counts in the send
// queue and against the protocol's limits all the same.
void tcp_charge_forced(sock* sk, sk_buff* skb)
{
    sk->sk_wmem_queued += skb->truesize;
    sk_mem_schedule_forced(sk, skb->truesize);
    sk_mem_charge(sk, skb->truesize);
}

void tcp_queue_skb(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->write_seq = TCP_SKB_CB(skb)->end_seq;
    skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    tcp_charge_forced(sk, skb);
}

void tcp_init_nondata_skb(sk_buff* skb, u32 seq, u8 flags)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum = 0;
    TCP_SKB_CB(skb)->tcp_flags = flags;
    TCP_SKB_CB(skb)->sacked = 0;
    skb_shinfo(skb)->gso_segs = 1;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_type = 0;
    TCP_SKB_CB(skb)->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    TCP_SKB_CB(skb)->end_seq = seq;
}

// A queued segment counts decr segments fewer in flight (more when
// negative): every counter it takes part in follows, so that the
// scoreboard keeps matching the queue.
void tcp_adjust_pcount(sock* sk, const sk_buff* skb, int decr)
{
    tcp_sock* tp = tcp_sk(sk);
    const u8 sacked = TCP_SKB_CB(skb)->sacked;
    tp->packets_out -= decr;
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out -= decr;
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= decr;
    if (sacked & TCPCB_LOST)
        tp->lost_out -= decr;
    // Without SACK the duplicate-ACK count stands for segments in flight.
    if (tcp_is_reno(tp) && decr > 0)
        tp->sacked_out -= min_t(u32, tp->sacked_out, decr);
    // Segments below the highest SACKed one are counted in fackets_out.
    if (tp->sacked_out && !tcp_is_reno(tp) && after(tcp_highest_sack_seq(tp), TCP_SKB_CB(skb)->seq))
        tp->fackets_out -= decr;
    if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        (tcp_is_fack(tp) || (sacked & TCPCB_SACKED_ACKED)))
        tp->lost_cnt_hint -= decr;
}

// New data left: it counts in flight and arms the retransmission timer.
void tcp_event_new_data_sent(sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned int prior_packets = tp->packets_out;
    tcp_advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    // F-RTO lets exactly one new segment past Nagle.
    if (tp->frto_counter == 2)
        tp->frto_counter = 3;
    tp->packets_out += tcp_skb_pcount(skb);
    if (!prior_packets || tp->early_retrans_delayed)
        tcp_rearm_rto(sk);
}

// Congestion window validation: an application that does not fill the
// window lets it decay.
void tcp_cwnd_validate(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->packets_out >= tp->snd_cwnd) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    } else {
        if (tp->packets_out > tp->snd_cwnd_used)
            tp->snd_cwnd_used = tp->packets_out;
        if (sysctl_tcp_slow_start_after_idle && (s32)(tcp_time_stamp - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
            tcp_cwnd_application_limited(sk);
    }
}

unsigned int tcp_cwnd_test(const tcp_sock* tp, const sk_buff* skb)
{
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 cwnd = tp->snd_cwnd;
    if (in_flight < cwnd)
        return cwnd - in_flight;
    return 0;
}

bool tcp_snd_wnd_test(const tcp_sock* tp, const sk_buff* skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

bool tcp_minshall_check(const tcp_sock* tp)
{
    return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Nagle: a small segment waits while an earlier small one is unacknowledged,
// unless the user turned the rule off or the segment carries a FIN.
bool tcp_nagle_check(const tcp_sock* tp, const sk_buff* skb, unsigned int mss_now, int nonagle)
{
    return skb->len < mss_now &&
           ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

bool tcp_nagle_test(const tcp_sock* tp, const sk_buff* skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    // F-RTO's second step sends new data whatever its size.
    if (tcp_urg_mode(tp) || tp->frto_counter == 2 || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(tp, skb, cur_mss, nonagle);
}

void tcp_minshall_update(tcp_sock* tp, unsigned int mss_now, const sk_buff* skb)
{
    if (skb->len < mss_now)
        tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
}

void tcp_connect_queue_skb(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->end_seq += skb->len;
    skb_header_release(skb);
    __tcp_add_write_queue_tail(sk, skb);
    tcp_charge_forced(sk, skb);
    tp->write_seq = tcb->end_seq;
    tp->packets_out += tcp_skb_pcount(skb);
}

}  // namespace

extern "C" {

// Builds the TCP header of a write-queue segment (on a clone, so that the
// original stays queued for retransmission) and hands it to IP.
int tcp_transmit_skb(sock* sk, sk_buff* skb, int clone_it, gfp_t gfp_mask)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    inet_sock* inet = inet_sk(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcp_option_plan opts = {};
    unsigned int tcp_options_size, tcp_header_size;
    tcp_skb_cb* tcb;
    tcphdr* th;
    int err;

    BUG_ON(!skb || !tcp_skb_pcount(skb));
    if (icsk->icsk_ca_ops->flags & TCP_CONG_RTT_STAMP)
        __net_timestamp(skb);
    if (likely(clone_it)) {
        if (unlikely(skb_cloned(skb)))
            skb = pskb_copy(skb, gfp_mask);
        else
            skb = skb_clone(skb, gfp_mask);
        if (unlikely(!skb))
            return -ENOBUFS;
    }
    tcb = TCP_SKB_CB(skb);
    if (unlikely(tcb->tcp_flags & TCPHDR_SYN))
        tcp_options_size = tcp_syn_options(sk, &opts);
    else
        tcp_options_size = tcp_established_options(sk, &opts);
    tcp_header_size = tcp_options_size + sizeof(tcphdr);

    // With nothing in flight the packet may take another device queue
    // without overtaking any of its own.
    if (tcp_packets_in_flight(tp) == 0) {
        tcp_ca_event(sk, CA_EVENT_TX_START);
        skb->ooo_okay = 1;
    } else {
        skb->ooo_okay = 0;
    }

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sysctl_tcp_limit_output_bytes > 0 ? tcp_wfree : sock_wfree;
    atomic_add(skb->truesize, &sk->sk_wmem_alloc);

    th = tcp_hdr(skb);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    *(reinterpret_cast<u16*>(th) + 6) = htons(((tcp_header_size >> 2) << 12) | tcb->tcp_flags);
    if (unlikely(tcb->tcp_flags & TCPHDR_SYN))
        th->window = htons(min(tp->rcv_wnd, 65535U));
    else
        th->window = htons(tcp_select_window(sk));
    th->check = 0;
    th->urg_ptr = 0;

    // The urgent pointer is sent while it lies within 64K of this segment.
    if (unlikely(tcp_urg_mode(tp) && before(tcb->seq, tp->snd_up))) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = htons(tp->snd_up - tcb->seq);
            th->urg = 1;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = htons(0xFFFF);
            th->urg = 1;
        }
    }
    tcp_options_write(reinterpret_cast<u8*>(th + 1), tp, &opts);
    if (likely(!(tcb->tcp_flags & TCPHDR_SYN)) && (tp->ecn_flags & TCP_ECN_OK)) {
        // Only new data is ECN-capable: pure ACKs and retransmissions go
        // out unmarked, so a router's mark always refers to fresh data.
        if (skb->len != (unsigned)tcp_header_size && !before(tcb->seq, tp->snd_nxt)) {
            inet->tos = (inet->tos & ~IPTOS_ECN_MASK) | INET_ECN_ECT_0;
            if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
                tp->ecn_flags &= ~TCP_ECN_QUEUE_CWR;
                th->cwr = 1;
                skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
            }
        } else {
            inet->tos &= ~IPTOS_ECN_MASK;
        }
        if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
            th->ece = 1;
    }

    icsk->icsk_af_ops->send_check(sk, skb);

    if (likely(tcb->tcp_flags & TCPHDR_ACK))
        tcp_event_ack_sent(sk, tcp_skb_pcount(skb));
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(tp, sk);
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

    err = icsk->icsk_af_ops->queue_xmit(skb, &inet->cork.fl);
    if (likely(err <= 0))
        return err;
    tcp_enter_cwr(sk, 1);
    // Local congestion was notified: the segment counts as sent.
    return err == NET_XMIT_CN ? 0 : err;
}

int tcp_syn_options_len(const sock* sk)
{
    tcp_option_plan o = {};
    return tcp_syn_options(const_cast<sock*>(sk), &o);
}

// Splits a queued segment after len bytes; the tail becomes a new segment
// right behind it.  Linear bytes past len are copied, page fragments move.
int tcp_fragment(sock* sk, sk_buff* skb, u32 len, unsigned int mss_now)
{
    tcp_sock* tp = tcp_sk(sk);
    if (WARN_ON(len > skb->len))
        return -EINVAL;
    if (len == skb->len)
        return 0;
    int nsize = (int)skb_headlen(skb) - (int)len;
    if (nsize < 0)
        nsize = 0;
    // A clone still in a device shares the fragment table we are about to cut.
    if (skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    sk_buff* buff = sk_stream_alloc_skb(sk, nsize, GFP_ATOMIC);
    if (!buff)
        return -ENOMEM;
    sk->sk_wmem_queued += buff->truesize;
    sk_mem_charge(sk, buff->truesize);

    const int old_factor = tcp_skb_pcount(skb);
    u32 old_end = TCP_SKB_CB(skb)->end_seq;
    TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
    TCP_SKB_CB(buff)->end_seq = old_end;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
    u8 flags = TCP_SKB_CB(skb)->tcp_flags;
    TCP_SKB_CB(skb)->tcp_flags = flags & ~(TCPHDR_FIN | TCPHDR_PSH);
    TCP_SKB_CB(buff)->tcp_flags = flags;
    TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;

    skb_split(skb, buff, len);
    int nlen = buff->data_len;
    buff->truesize += nlen;
    skb->truesize -= nlen;
    buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    TCP_SKB_CB(buff)->when = TCP_SKB_CB(skb)->when;
    buff->tstamp = skb->tstamp;
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);

    // A segment already sent keeps its packets in flight, now counted as
    // the two halves' packets, with its tags.
    if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
        const int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    skb_header_release(buff);
    tcp_insert_write_queue_after(buff, skb, sk);
    return 0;
}

// Removes len bytes from the front of a buffer: the linear part first,
// then whole or partial page fragments.
void __pskb_trim_head(sk_buff* skb, int len)
{
    int eat = min_t(int, len, skb_headlen(skb));
    if (eat) {
        __skb_pull(skb, eat);
        len -= eat;
        if (!len)
            return;
    }
    eat = len;
    int k = 0;
    skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = skb_frag_size(&shinfo->frags[i]);
        if (size <= eat) {
            skb_frag_unref(skb, i);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].page_offset += eat;
                skb_frag_size_sub(&shinfo->frags[k], eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = k;
    skb_reset_tail_pointer(skb);
    skb->data_len -= len;
    skb->len = skb->data_len;
}

// Drops len bytes already acknowledged from the head of a segment.
int tcp_trim_head(sock* sk, sk_buff* skb, u32 len)
{
    if (skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    __pskb_trim_head(skb, len);
    TCP_SKB_CB(skb)->seq += len;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->truesize -= len;
    sk->sk_wmem_queued -= len;
    sk_mem_uncharge(sk, len);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    if (tcp_skb_pcount(skb) > 1)
        tcp_set_skb_tso_segs(sk, skb, tcp_skb_mss(skb));
    return 0;
}

// Segment count, size and type of a queued buffer: one packet unless the
// route can cut it into MSS-sized ones.
void tcp_set_skb_tso_segs(const sock* sk, sk_buff* skb, unsigned int mss_now)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (skb->len <= mss_now || !sk_can_gso(sk) || skb->ip_summed == CHECKSUM_NONE) {
        shinfo->gso_segs = 1;
        shinfo->gso_size = 0;
        shinfo->gso_type = 0;
    } else {
        shinfo->gso_segs = DIV_ROUND_UP(skb->len, mss_now);
        shinfo->gso_size = mss_now;
        shinfo->gso_type = sk->sk_gso_type;
    }
}

// The MSS for a path MTU before the room of the connection's own options.
static int __tcp_mtu_to_mss(sock* sk, int pmtu)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - sizeof(tcphdr);
    if (mss_now > tp->rx_opt.mss_clamp)
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= icsk->icsk_ext_hdr_len;
    if (mss_now < 48)
        mss_now = 48;
    return mss_now;
}

int tcp_mtu_to_mss(sock* sk, int pmtu)
{
    return __tcp_mtu_to_mss(sk, pmtu) - (tcp_sk(sk)->tcp_header_len - sizeof(tcphdr));
}

int tcp_mss_to_mtu(sock* sk, int mss)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    return mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
}

void tcp_mtup_init(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_mtup.enabled = sysctl_tcp_mtu_probing > 1;
    icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + sizeof(tcphdr) + icsk->icsk_af_ops->net_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
    icsk->icsk_mtup.probe_size = 0;
}

// The MSS for a path MTU; also keeps it below half the largest window the
// peer offered, so that two segments always fit.
unsigned int tcp_sync_mss(sock* sk, u32 pmtu)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->icsk_mtup.search_high > (int)pmtu)
        icsk->icsk_mtup.search_high = pmtu;
    int mss_now = tcp_bound_to_half_wnd(tp, tcp_mtu_to_mss(sk, pmtu));
    if (icsk->icsk_mtup.enabled)
        mss_now = min(mss_now, tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
    icsk->icsk_pmtu_cookie = pmtu;
    tp->mss_cache = mss_now;
    return mss_now;
}

unsigned int tcp_current_mss(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    u32 mss_now = tp->mss_cache;
    if (dst) {
        u32 mtu = dst_mtu(dst);
        if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    tcp_option_plan opts = {};
    unsigned int header_len = tcp_established_options(sk, &opts) + sizeof(tcphdr);
    // SACK blocks of this moment shorten the segment, not the cached MSS.
    if (header_len != tp->tcp_header_len) {
        int delta = (int)header_len - tp->tcp_header_len;
        mss_now -= delta;
    }
    return mss_now;
}

// The window to offer: free receive space, rounded to the MSS (or to the
// window scale), never growing by less than an MSS so that the peer does
// not send a trickle of tiny segments.
u32 __tcp_select_window(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int mss = icsk->icsk_ack.rcv_mss;
    int free_space = tcp_space(sk);
    int full_space = min_t(int, tp->window_clamp, tcp_full_space(sk));
    int window;

    if (mss > full_space)
        mss = full_space;
    if (free_space < (full_space >> 1)) {
        icsk->icsk_ack.quick = 0;
        if (tcp_under_memory_pressure(sk))
            tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);
        if (free_space < mss)
            return 0;
    }
    if (free_space > (int)tp->rcv_ssthresh)
        free_space = tp->rcv_ssthresh;

    window = tp->rcv_wnd;
    if (tp->rx_opt.rcv_wscale) {
        window = free_space;
        if (((window >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale) != window)
            window = (((window >> tp->rx_opt.rcv_wscale) + 1) << tp->rx_opt.rcv_wscale);
    } else {
        if (window <= free_space - mss || window > free_space)
            window = (free_space / mss) * mss;
        else if (mss == full_space && free_space > window + (full_space >> 1))
            window = free_space;
    }
    return window;
}

void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale,
                               u32 init_rcv_wnd)
{
    // A receive buffer already overcommitted offers nothing, not the clamp.
    if (space < 0)
        space = 0;
    if (*window_clamp == 0)
        *window_clamp = (65535 << 14);
    space = min(*window_clamp, (u32)space);
    if (space > (int)mss)
        space = (space / mss) * mss;
    if (sysctl_tcp_workaround_signed_windows)
        *rcv_wnd = min((u32)space, MAX_TCP_WINDOW_SIGNED);
    else
        *rcv_wnd = space;
    *rcv_wscale = 0;
    if (wscale_ok) {
        space = max_t(u32, sysctl_tcp_rmem[2], sysctl_rmem_max);
        space = min_t(u32, space, *window_clamp);
        while (space > 65535 && (*rcv_wscale) < 14) {
            space >>= 1;
            (*rcv_wscale)++;
        }
    }
    // The first window is ten segments unless the route says otherwise.
    if (mss > (1 << *rcv_wscale)) {
        int init_cwnd = TCP_INIT_CWND;
        if (mss > 1460)
            init_cwnd = max_t(u32, (1460 * init_cwnd) / mss, 2);
        if (init_rcv_wnd)
            *rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);
        else
            *rcv_wnd = min(*rcv_wnd, (u32)init_cwnd * mss);
    }
    *window_clamp = min(65535U << (*rcv_wscale), *window_clamp);
}

void tcp_cwnd_application_limited(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
        !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        u32 win_used = max(tp->snd_cwnd_used, tcp_init_cwnd(tp, __sk_dst_get(sk)));
        if (win_used < tp->snd_cwnd) {
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// Sends one segment of twice the current MSS, cut from the head of the
// unsent data, to learn whether the path takes a larger MTU.  Returns 1
// when it left, 0 when this pass should stop and wait for the window or
// the flight to drain, -1 when no probe applies and sending goes on.
static int tcp_mtu_probe(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
        tp->snd_cwnd < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
        return -1;

    int mss_now = tcp_current_mss(sk);
    int probe_size = 2 * tp->mss_cache;
    int size_needed = probe_size + (tp->reordering + 1) * tp->mss_cache;
    if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high))
        return -1;
    if (tp->write_seq - tp->snd_nxt < (u32)size_needed)
        return -1;
    if (tp->snd_wnd < (u32)size_needed)
        return -1;
    if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
        return 0;
    if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
        return tp->packets_out ? 0 : -1;

    sk_buff* nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
    if (!nskb)
        return -1;
    sk->sk_wmem_queued += nskb->truesize;
    sk_mem_charge(sk, nskb->truesize);

    sk_buff* skb = tcp_send_head(sk);
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
    TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + probe_size;
    TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
    TCP_SKB_CB(nskb)->sacked = 0;
    nskb->csum = 0;
    nskb->ip_summed = skb->ip_summed;
    skb_header_release(nskb);
    __skb_queue_before(&sk->sk_write_queue, skb, nskb);
    sk->sk_send_head = nskb;

    int len = 0;
    sk_buff* next;
    tcp_for_write_queue_from_safe(skb, next, sk)
    {
        int copy = min_t(int, skb->len, probe_size - len);
        skb_copy_bits(skb, 0, skb_put(nskb, copy), copy);
        if (copy >= (int)skb->len) {
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
            // The highest-SACK pointer may rest on unsent data.
            tcp_highest_sack_combine(sk, skb, nskb);
            if (skb == tp->scoreboard_skb_hint)
                tp->scoreboard_skb_hint = nullptr;
            tcp_unlink_write_queue(skb, sk);
            sk_wmem_free_skb(sk, skb);
        } else {
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
            __pskb_trim_head(skb, copy);
            skb->ip_summed = CHECKSUM_PARTIAL;
            if (skb_shinfo(skb)->nr_frags || tcp_skb_pcount(skb) > 1)
                tcp_set_skb_tso_segs(sk, skb, mss_now);
            TCP_SKB_CB(skb)->seq += copy;
        }
        len += copy;
        if (len >= probe_size)
            break;
    }
    tcp_set_skb_tso_segs(sk, nskb, nskb->len);

    TCP_SKB_CB(nskb)->when = tcp_time_stamp;
    if (tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC))
        return -1;
    // The probe counts as two packets against the window.
    tp->snd_cwnd--;
    tcp_event_new_data_sent(sk, nskb);
    icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, nskb->len);
    tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
    tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
    return 1;
}

// A segment's packet count, recomputed when it was never set or was cut
// for another MSS.
static int tcp_init_tso_segs(const sock* sk, sk_buff* skb, unsigned int mss_now)
{
    int tso_segs = tcp_skb_pcount(skb);
    if (!tso_segs || (tso_segs > 1 && (unsigned int)tcp_skb_mss(skb) != mss_now)) {
        tcp_set_skb_tso_segs(sk, skb, mss_now);
        tso_segs = tcp_skb_pcount(skb);
    }
    return tso_segs;
}

// How much of a multi-packet segment may leave now: whole MSS-sized
// packets within the peer's window, all of them where the segment is not
// the last and the window holds it.
static unsigned int tcp_mss_split_point(const sock* sk, const sk_buff* skb, unsigned int mss_now,
                                        unsigned int max_segs)
{
    const tcp_sock* tp = tcp_sk(sk);
    const u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    const u32 max_len = mss_now * max_segs;
    if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
        return max_len;
    const u32 needed = min(skb->len, window);
    if (max_len <= needed)
        return max_len;
    return needed - needed % mss_now;
}

// Whether to hold a multi-packet segment back so that it can grow: while
// the windows allow only part of what a full segment would carry, for at
// most a tick.
static bool tcp_tso_should_defer(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const auto send_now = [tp] {
        tp->tso_deferred = 0;
        return false;
    };
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open)
        return send_now();
    if (tp->tso_deferred && ((((u32)jiffies << 1) >> 1) - (tp->tso_deferred >> 1)) > 1)
        return send_now();

    const u32 in_flight = tcp_packets_in_flight(tp);
    BUG_ON(tcp_skb_pcount(skb) <= 1 || tp->snd_cwnd <= in_flight);
    const u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    const u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
    const u32 limit = min(send_win, cong_win);

    if (limit >= min_t(u32, sk->sk_gso_max_size, sk->sk_gso_max_segs * tp->mss_cache))
        return send_now();
    // A segment in the middle of the queue gets no more data.
    if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
        return send_now();
    const int win_divisor = ACCESS_ONCE(sysctl_tcp_tso_win_divisor);
    if (win_divisor) {
        const u32 chunk = min(tp->snd_wnd, tp->snd_cwnd * tp->mss_cache) / win_divisor;
        if (limit >= chunk)
            return send_now();
    } else if (limit > tcp_max_tso_deferred_mss(tp) * tp->mss_cache) {
        return send_now();
    }
    if (!tp->tso_deferred)
        tp->tso_deferred = 1 | ((u32)jiffies << 1);
    return true;
}

// Cuts a segment whose bytes all lie in pages without copying any; one with
// a linear part goes through tcp_fragment.
static int tso_fragment(sock* sk, sk_buff* skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
    if (skb->len != skb->data_len)
        return tcp_fragment(sk, skb, len, mss_now);
    sk_buff* buff = sk_stream_alloc_skb(sk, 0, gfp);
    if (unlikely(!buff))
        return -ENOMEM;
    sk->sk_wmem_queued += buff->truesize;
    sk_mem_charge(sk, buff->truesize);
    const int nlen = skb->len - len;
    buff->truesize += nlen;
    skb->truesize -= nlen;

    TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
    TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
    const u8 flags = TCP_SKB_CB(skb)->tcp_flags;
    TCP_SKB_CB(skb)->tcp_flags = flags & ~(TCPHDR_FIN | TCPHDR_PSH);
    TCP_SKB_CB(buff)->tcp_flags = flags;
    TCP_SKB_CB(buff)->sacked = 0;
    buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);
    skb_header_release(buff);
    tcp_insert_write_queue_after(buff, skb, sk);
    return 0;
}

// Sends what the windows and Nagle allow from the send head; returns true
// when segments wait but nothing is in flight to clock them out (the
// caller then arms the zero-window probe).
bool tcp_write_xmit(sock* sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    unsigned int sent_pkts = 0;

    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }

    while ((skb = tcp_send_head(sk)) != nullptr) {
        const int tso_segs = tcp_init_tso_segs(sk, skb, mss_now);
        BUG_ON(!tso_segs);
        // A socket being repaired takes its queue as sent already; the
        // timer resends it once repair ends.
        if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE) {
            tcp_event_new_data_sent(sk, skb);
            tcp_minshall_update(tp, mss_now, skb);
            sent_pkts += tcp_skb_pcount(skb);
            if (push_one)
                break;
            continue;
        }
        unsigned int cwnd_quota = tcp_cwnd_test(tp, skb);
        if (!cwnd_quota) {
            if (push_one == 2)
                cwnd_quota = 1;  // a loss probe goes out regardless
            else
                break;
        }
        if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
            break;
        if (tso_segs == 1) {
            if (unlikely(!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
                break;
        } else if (!push_one && tcp_tso_should_defer(sk, skb)) {
            break;
        }
        // Bytes already handed down and not yet freed bound what one
        // sock may queue below; freeing them resumes it (tcp_wfree).
        if (atomic_read(&sk->sk_wmem_alloc) >= sysctl_tcp_limit_output_bytes && sysctl_tcp_limit_output_bytes > 0) {
            set_bit(TSQ_THROTTLED, &tp->tsq_flags);
            break;
        }
        unsigned int limit = mss_now;
        if (tso_segs > 1 && !tcp_urg_mode(tp))
            limit = tcp_mss_split_point(sk, skb, mss_now, min_t(unsigned int, cwnd_quota, sk->sk_gso_max_segs));
        if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
            break;
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
        if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
            break;
        tcp_event_new_data_sent(sk, skb);
        tcp_minshall_update(tp, mss_now, skb);
        sent_pkts += tcp_skb_pcount(skb);
        if (push_one)
            break;
    }
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery || inet_csk(sk)->icsk_ca_state == TCP_CA_CWR)
        tp->prr_out += sent_pkts;
    if (likely(sent_pkts)) {
        tcp_cwnd_validate(sk);
        return false;
    }
    return !tp->packets_out && tcp_send_head(sk);
}

void __tcp_push_pending_frames(sock* sk, unsigned int cur_mss, int nonagle)
{
    if (unlikely(sk->sk_state == TCP_CLOSE))
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk_gfp_atomic(sk, GFP_ATOMIC)))
        tcp_check_probe_timer(sk);
}

void tcp_push_one(sock* sk, unsigned int mss_now)
{
    sk_buff* skb = tcp_send_head(sk);
    BUG_ON(!skb || skb->len < mss_now);
    tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

bool tcp_may_send_now(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = tcp_send_head(sk);
    return skb && tcp_cwnd_test(tp, skb) &&
           tcp_nagle_test(tp, skb, tcp_current_mss(sk), tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH) &&
           tcp_snd_wnd_test(tp, skb, tcp_current_mss(sk));
}

// Only single-packet segments whose bytes all lie in the linear part can
// be merged: the merge appends to that part.
static bool tcp_can_collapse(const sock* sk, const sk_buff* skb)
{
    return tcp_skb_pcount(skb) <= 1 && !skb_is_nonlinear(skb) && !skb_cloned(skb) &&
           skb != tcp_send_head(sk) && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges the next small segment into this one before a retransmission,
// so that a retransmission repairs as much as a full segment can.
static void tcp_retrans_try_collapse(sock* sk, sk_buff* to, int space)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN) || !tcp_can_collapse(sk, to))
        return;
    space -= to->len;
    while (true) {
        sk_buff* skb = tcp_write_queue_next(sk, to);
        if (!skb || !tcp_can_collapse(sk, skb) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
            return;
        space -= skb->len;
        if (space < 0 || skb->len > (unsigned)skb_tailroom(to) || after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            return;
        skb_copy_bits(skb, 0, skb_put(to, skb->len), skb->len);
        tcp_highest_sack_combine(sk, skb, to);
        tcp_unlink_write_queue(skb, sk);
        TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(skb)->end_seq;
        TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
        TCP_SKB_CB(to)->sacked |= TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS;
        tcp_clear_retrans_hints_partial(tp);
        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = to;
        tcp_adjust_pcount(sk, skb, tcp_skb_pcount(skb));
        sk->sk_wmem_queued -= skb->truesize;
        sk_mem_uncharge(sk, skb->truesize);
        __kfree_skb(skb);
    }
}

int __tcp_retransmit_skb(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned int cur_mss;

    // Resending part of the probe's range makes its outcome unreadable.
    icsk->icsk_mtup.probe_size = 0;

    // Our own copy may still sit in a device queue.
    if (atomic_read(&sk->sk_wmem_alloc) > min(sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2), sk->sk_sndbuf))
        return -EAGAIN;
    if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
        if (before(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
            BUG();
        if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
    }
    if (icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;
    cur_mss = tcp_current_mss(sk);
    if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
        return -EAGAIN;
    if (skb->len > cur_mss) {
        if (tcp_fragment(sk, skb, cur_mss, cur_mss))
            return -ENOMEM;
    } else {
        tcp_retrans_try_collapse(sk, skb, cur_mss);
    }
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
    if (!err) {
        TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
        tp->total_retrans++;
    }
    return err;
}

int tcp_retransmit_skb(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb);
    if (err == 0) {
        // The first retransmission of an episode starts the mark above
        // which a SACK shows a retransmission lost.
        if (!tp->retrans_out)
            tp->lost_retrans_low = tp->snd_nxt;
        TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
        tp->retrans_out += tcp_skb_pcount(skb);
        if (!tp->retrans_stamp)
            tp->retrans_stamp = TCP_SKB_CB(skb)->when;
        tp->undo_retrans += tcp_skb_pcount(skb);
        // A SACK beyond this point shows the retransmission was lost too.
        TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
    }
    return err;
}

// Resends the segments marked lost, oldest first, within the congestion
// window.  In Recovery, when no new data may go, it goes on with the
// unmarked holes below the highest SACK, which are likely lost too.
void tcp_xmit_retransmit_queue(sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    sk_buff* hole = nullptr;
    u32 last_lost;
    int mib_idx;
    bool fwd_rexmitting = false;

    if (!tp->packets_out)
        return;
    if (!tp->lost_out)
        tp->retransmit_high = tp->snd_una;
    if (tp->retransmit_skb_hint) {
        skb = tp->retransmit_skb_hint;
        last_lost = TCP_SKB_CB(skb)->end_seq;
        if (after(last_lost, tp->retransmit_high))
            last_lost = tp->retransmit_high;
    } else {
        skb = tcp_write_queue_head(sk);
        last_lost = tp->snd_una;
    }
    tcp_for_write_queue_from(skb, sk)
    {
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (skb == tcp_send_head(sk))
            break;
        if (!hole)
            tp->retransmit_skb_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            return;
        if (fwd_rexmitting) {
        begin_fwd:
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                break;
            mib_idx = NET_MIB_TCPFORWARDRETRANS;
        } else if (!before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
            tp->retransmit_high = last_lost;
            if (icsk->icsk_ca_state != TCP_CA_Recovery || tcp_is_reno(tp) || tcp_may_send_now(sk))
                break;
            if (hole) {
                skb = hole;
                hole = nullptr;
            }
            fwd_rexmitting = true;
            goto begin_fwd;
        } else if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        } else {
            last_lost = TCP_SKB_CB(skb)->end_seq;
            mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? NET_MIB_TCPFASTRETRANS : NET_MIB_TCPSLOWSTARTRETRANS;
        }
        sacked = TCP_SKB_CB(skb)->sacked;
        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        if (tcp_retransmit_skb(sk, skb)) {
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPRETRANSFAIL);
            return;
        }
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
        if (icsk->icsk_ca_state == TCP_CA_Recovery || icsk->icsk_ca_state == TCP_CA_CWR)
            tp->prr_out += tcp_skb_pcount(skb);
        if (skb == tcp_write_queue_head(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    }
}

void tcp_send_fin(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = tcp_write_queue_tail(sk);
    unsigned int mss_now = tcp_current_mss(sk);
    // A FIN rides on the last unsent segment when there is one.
    if (tcp_send_head(sk) != nullptr) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(skb)->end_seq++;
        tp->write_seq++;
    } else {
        for (;;) {
            skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
            if (skb)
                break;
            yield();
        }
        skb_reserve(skb, MAX_TCP_HEADER);
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        tcp_queue_skb(sk, skb);
    }
    __tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_OFF);
}

void tcp_send_active_reset(sock* sk, gfp_t priority)
{
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, priority);
    if (!skb) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
        return;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}

int tcp_send_synack(sock* sk)
{
    sk_buff* skb = tcp_write_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        printk(KERN_DEBUG "TCP: %s: wrong queue state\n", __func__);
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_CWR;
        if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
            TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_ECE;
    }
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

sk_buff* tcp_make_synack(sock* sk, dst_entry* dst, request_sock* req, tcp_extend_values* xvp, tcp_fo_cookie* foc)
{
    inet_request_sock* ireq = inet_rsk(req);
    tcp_sock* tp = tcp_sk(sk);
    const tcp_cookie_values* cvp = tp->cookie_values;
    tcp_option_plan opts = {};
    int tcp_header_size;
    int mss;
    // A constant payload rides on the first SYN-ACK of a cookie exchange;
    // a retransmission repeats it only while the listener still has the
    // same bytes: others at the same sequence numbers would corrupt the
    // peer's stream.
    int s_data_desired = cvp && cvp->s_data_constant ? cvp->s_data_desired : 0;
    if (!xvp && tcp_rsk(req)->s_data_sent &&
        (tcp_rsk(req)->s_data_sent != s_data_desired ||
         tcp_rsk(req)->s_data_crc != crc32_le(~0u, cvp->s_data_payload, s_data_desired))) {
        dst_release(dst);
        return nullptr;
    }

    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + 15 + s_data_desired, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (unlikely(!skb)) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_dst_set(skb, dst);

    mss = dst_metric(dst, RTAX_ADVMSS);
    if (!mss)
        mss = dst_mtu(dst) - 40;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;

    if (req->rcv_wnd == 0) {
        u8 rcv_wscale;
        req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
        if (sk->sk_userlocks & SOCK_RCVBUF_LOCK && (req->window_clamp > (u32)tcp_full_space(sk) || req->window_clamp == 0))
            req->window_clamp = tcp_full_space(sk);
        tcp_select_initial_window(tcp_full_space(sk), mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                                  &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok, &rcv_wscale,
                                  dst_metric(dst, RTAX_INITRWND));
        ireq->rcv_wscale = rcv_wscale;
    }
    tcp_header_size = tcp_synack_options(req, mss, &opts, xvp, foc) + sizeof(tcphdr);
    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    tcphdr* th = tcp_hdr(skb);
    memset(th, 0, sizeof(tcphdr));
    th->syn = 1;
    th->ack = 1;
    th->ece = ireq->ecn_ok;
    th->source = ireq->loc_port;
    th->dest = ireq->rmt_port;
    tcp_init_nondata_skb(skb, tcp_rsk(req)->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
    if (opts.options & OPTION_COOKIE_EXTENSION) {
        if (s_data_desired) {
            memcpy(skb_put(skb, s_data_desired), cvp->s_data_payload, s_data_desired);
            TCP_SKB_CB(skb)->end_seq += s_data_desired;
            tcp_rsk(req)->s_data_sent = s_data_desired;
            tcp_rsk(req)->s_data_crc = crc32_le(~0u, cvp->s_data_payload, s_data_desired);
        }
        // The cookie: the secret mixed with this exchange, hashed once.
        u32* mess = &xvp->cookie_bakery[TCP_COOKIE_DIGEST_WORDS];
        u32* tail = &mess[TCP_COOKIE_MESSAGE_WORDS - 1];
        u32 workspace[SHA_WORKSPACE_WORDS];
        *tail-- ^= opts.tsval;
        *tail-- ^= tcp_rsk(req)->rcv_isn + 1;
        *tail-- ^= TCP_SKB_CB(skb)->seq + 1;
        *tail-- ^= *reinterpret_cast<const u32*>(th);
        *tail ^= (u32)(unsigned long)cvp;
        sha_transform(xvp->cookie_bakery, reinterpret_cast<const char*>(mess), workspace);
        opts.cookie_location = reinterpret_cast<const u8*>(xvp->cookie_bakery);
    } else if (!xvp && tcp_rsk(req)->s_data_sent) {
        memcpy(skb_put(skb, s_data_desired), cvp->s_data_payload, s_data_desired);
        TCP_SKB_CB(skb)->end_seq += s_data_desired;
    }
    th->seq = htonl(TCP_SKB_CB(skb)->seq);
    th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
    th->window = htons(min(req->rcv_wnd, 65535U));
    tcp_options_write(reinterpret_cast<u8*>(th + 1), tp, &opts);
    th->doff = tcp_header_size >> 2;
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_OUTSEGS);
    return skb;
}

// Sets up a connecting sock's sequence, window and MSS state before its SYN.
void tcp_connect_init(sock* sk)
{
    const dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    u8 rcv_wscale;

    tp->tcp_header_len = sizeof(tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst_mtu(dst));
    if (!tp->window_clamp)
        tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
    unsigned int advmss = dst_metric(dst, RTAX_ADVMSS);
    if (!advmss)
        advmss = dst_mtu(dst) - 40;
    tp->advmss = advmss;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);
    if (sk->sk_userlocks & SOCK_RCVBUF_LOCK && (tp->window_clamp > (u32)tcp_full_space(sk) || tp->window_clamp == 0))
        tp->window_clamp = tcp_full_space(sk);
    tcp_select_initial_window(tcp_full_space(sk), tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(tcphdr) : 0),
                              &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale,
                              dst_metric(dst, RTAX_INITRWND));
    tp->rx_opt.rcv_wscale = rcv_wscale;
    tp->rcv_ssthresh = tp->rcv_wnd;

    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tcp_init_wl(tp, 0);
    tp->snd_una = tp->write_seq;
    tp->snd_sml = tp->write_seq;
    tp->snd_up = tp->write_seq;
    tp->snd_nxt = tp->write_seq;
    if (likely(!tp->repair))
        tp->rcv_nxt = 0;
    tp->rcv_wup = tp->rcv_nxt;
    tp->copied_seq = tp->rcv_nxt;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tcp_clear_retrans(tp);
}

// Sends the SYN of a Fast Open connect: with the first bytes of the
// user's data when the metrics cache holds a cookie for the peer (or none
// is needed), else the plain SYN asking for a cookie.  The data also goes
// on the write queue behind the SYN, so that a SYN retransmission can be
// plain and the data follow it.
static int tcp_send_syn_data(sock* sk, sk_buff* syn)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_fastopen_request* fo = tp->fastopen_req;
    sk_buff* syn_data = nullptr;
    sk_buff* data;
    int syn_loss = 0, space, err = 0;
    unsigned long last_syn_loss = 0;

    tp->rx_opt.mss_clamp = tp->advmss;
    tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);

    // After repeated losses of Fast Open SYNs the path is likely to drop
    // them: plain SYNs for an exponentially growing while, capped so the
    // shift stays inside the word.
    if (syn_loss > 1 && time_before(jiffies, last_syn_loss + ((60UL * HZ) << min(syn_loss, 10)))) {
        fo->cookie.len = -1;
        goto fallback;
    }
    if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
        fo->cookie.len = -1;
    else if (fo->cookie.len <= 0)
        goto fallback;

    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    // Leave room for options a middlebox may add to the SYN.
    space = __tcp_mtu_to_mss(sk, inet_csk(sk)->icsk_pmtu_cookie) - MAX_TCP_OPTION_SPACE;

    syn_data = skb_copy_expand(syn, skb_headroom(syn), space, sk->sk_allocation);
    if (!syn_data)
        goto fallback;
    for (size_t i = 0, iovlen = fo->data->msg_iovlen; i < iovlen && (int)syn_data->len < space; ++i) {
        const iovec* iov = &fo->data->msg_iov[i];
        int len = iov->iov_len;
        if ((int)syn_data->len + len > space)
            len = space - syn_data->len;
        else if (i + 1 == iovlen)
            fo->data = nullptr;  // nothing left for the send to queue
        if (copy_from_user(skb_put(syn_data, len), iov->iov_base, len))
            goto fallback;
    }

    data = pskb_copy(syn_data, sk->sk_allocation);
    if (!data)
        goto fallback;
    TCP_SKB_CB(data)->seq++;
    TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
    tcp_connect_queue_skb(sk, data);
    fo->copied = data->len;

    if (tcp_transmit_skb(sk, syn_data, 0, sk->sk_allocation) == 0) {
        tp->syn_data = fo->copied > 0;
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPFASTOPENACTIVE);
        goto done;
    }
    // The transmit consumed the buffer whatever its result.
    syn_data = nullptr;

fallback:
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
    if (err)
        tp->syn_fastopen = 0;
    kfree_skb(syn_data);
done:
    // Retransmitted SYNs carry no Fast Open option.
    fo->cookie.len = -1;
    return err;
}

// Sends the SYN of an active open.
int tcp_connect(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_connect_init(sk);
    if (unlikely(tp->repair)) {
        tcp_finish_connect(sk, nullptr);
        return 0;
    }
    sk_buff* buff = alloc_skb_fclone(MAX_TCP_HEADER + 15, sk->sk_allocation);
    if (unlikely(!buff))
        return -ENOBUFS;
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
    tp->retrans_stamp = TCP_SKB_CB(buff)->when = tcp_time_stamp;
    tcp_connect_queue_skb(sk, buff);
    // A SYN must not be ECN-capable, and the TOS may still carry ECT from
    // the socket's previous connection.
    inet_sk(sk)->tos &= ~IPTOS_ECN_MASK;
    if (sock_net(sk)->ipv4.sysctl_tcp_ecn == 1) {
        TCP_SKB_CB(buff)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = TCP_ECN_OK;
    } else {
        tp->ecn_flags = 0;
    }
    int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff) : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    if (err == -ECONNREFUSED)
        return err;
    tp->snd_nxt = tp->write_seq;
    tp->pushed_seq = tp->write_seq;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}

// Delays the ACK by the ACK timeout, bounded by 200 ms and, for an
// interactive exchange, by half the RTT.
void tcp_send_delayed_ack(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    int ato = icsk->icsk_ack.ato;
    unsigned long timeout;

    if (ato > (int)TCP_DELACK_MIN) {
        const tcp_sock* tp = tcp_sk(sk);
        int max_ato = HZ / 2;
        if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        if (tp->srtt) {
            int rtt = max(tp->srtt >> 3, TCP_DELACK_MIN);
            if (rtt < max_ato)
                max_ato = rtt;
        }
        ato = min(ato, max_ato);
    }
    timeout = jiffies + ato;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        // An ACK already due soon, or blocked: send it now.
        if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->icsk_ack.timeout))
            timeout = icsk->icsk_ack.timeout;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
    sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_send_ack(sock* sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    sk_buff* buff = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!buff) {
        // Try again shortly from the delayed-ACK timer.
        inet_csk_schedule_ack(sk);
        inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
    TCP_SKB_CB(buff)->when = tcp_time_stamp;
    tcp_transmit_skb(sk, buff, 0, sk_gfp_atomic(sk, GFP_ATOMIC));
}

// A probe with an old sequence number: the peer answers with an ACK
// that shows its current window.
static int tcp_xmit_probe_skb(sock* sk, int urgent)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!skb)
        return -1;
    skb_reserve(skb, MAX_TCP_HEADER);
    tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

// Leaving repair mode: the peer is asked for its window and nothing
// queued is sent with the question.
void tcp_send_window_probe(sock* sk)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
        tcp_sk(sk)->snd_nxt = tcp_sk(sk)->write_seq;
        tcp_xmit_probe_skb(sk, 0);
    }
}

int tcp_write_wakeup(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    if ((skb = tcp_send_head(sk)) != nullptr && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        // Some data fits the window: send as much of it as it takes.
        unsigned int mss = tcp_current_mss(sk);
        unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
            tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            seg_size = min(seg_size, mss);
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, skb, seg_size, mss))
                return -1;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
        int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        tcp_xmit_probe_skb(sk, 1);
    return tcp_xmit_probe_skb(sk, 0);
}

// The zero-window probe of the write timer.
void tcp_send_probe0(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    if (err <= 0) {
        if (icsk->icsk_backoff < sysctl_tcp_retries2)
            icsk->icsk_backoff++;
        icsk->icsk_probes_out++;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, TCP_RTO_MAX), TCP_RTO_MAX);
    } else {
        // Local congestion: probe again soon without counting it.
        if (!icsk->icsk_probes_out)
            icsk->icsk_probes_out = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, min(icsk->icsk_rto << icsk->icsk_backoff,
                                                            TCP_RESOURCE_PROBE_INTERVAL),
                                  TCP_RTO_MAX);
    }
}

// Resumes sending on a sock the small-queue limit stopped.
static void tcp_tsq_handler(sock* sk)
{
    if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK))
        tcp_write_xmit(sk, tcp_current_mss(sk), 0, 0, GFP_ATOMIC);
}

static void tcp_tasklet_func(unsigned long data)
{
    auto* tsq = reinterpret_cast<tsq_tasklet*>(data);
    LIST_HEAD(list);
    unsigned long flags;

    local_irq_save(flags);
    list_splice_init(&tsq->head, &list);
    local_irq_restore(flags);

    while (!list_empty(&list)) {
        tcp_sock* tp = list_first_entry(&list, tcp_sock, tsq_node);
        list_del(&tp->tsq_node);
        sock* sk = reinterpret_cast<sock*>(tp);
        bh_lock_sock(sk);
        if (!sock_owned_by_user(sk))
            tcp_tsq_handler(sk);
        else
            set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags);
        bh_unlock_sock(sk);
        clear_bit(TSQ_QUEUED, &tp->tsq_flags);
        sk_free(sk);
    }
}

void tcp_release_cb(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    constexpr unsigned long deferred_all = (1ul << TCP_TSQ_DEFERRED) | (1ul << TCP_WRITE_TIMER_DEFERRED) |
                                           (1ul << TCP_DELACK_TIMER_DEFERRED) | (1ul << TCP_MTU_REDUCED_DEFERRED);
    unsigned long flags = __atomic_load_n(&tp->tsq_flags, __ATOMIC_RELAXED);
    unsigned long nflags;
    do {
        if (!(flags & deferred_all))
            return;
        nflags = flags & ~deferred_all;
    } while (!__atomic_compare_exchange_n(&tp->tsq_flags, &flags, nflags, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    if (flags & (1ul << TCP_TSQ_DEFERRED))
        tcp_tsq_handler(sk);
    if (flags & (1ul << TCP_WRITE_TIMER_DEFERRED)) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << TCP_DELACK_TIMER_DEFERRED)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << TCP_MTU_REDUCED_DEFERRED)) {
        sk->sk_prot->mtu_reduced(sk);
        __sock_put(sk);
    }
}

// A sent packet is freed: a sock the small-queue limit stopped is handed
// to this CPU's tasklet once, keeping one unit of its write allocation as
// a reference until the tasklet has run.
void tcp_wfree(sk_buff* skb)
{
    sock* sk = skb->sk;
    tcp_sock* tp = tcp_sk(sk);
    if (test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) && !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
        unsigned long flags;
        atomic_sub(skb->truesize - 1, &sk->sk_wmem_alloc);
        local_irq_save(flags);
        tsq_tasklet* tsq = &__get_cpu_var(tsq_tasklets);
        list_add(&tp->tsq_node, &tsq->head);
        tasklet_schedule(&tsq->tasklet);
        local_irq_restore(flags);
    } else {
        sock_wfree(skb);
    }
}

void tcp_tasklet_init(void)
{
    int i;
    for_each_possible_cpu(i)
    {
        tsq_tasklet* tsq = &per_cpu(tsq_tasklets, i);
        INIT_LIST_HEAD(&tsq->head);
        tasklet_init(&tsq->tasklet, tcp_tasklet_func, (unsigned long)tsq);
    }
}

}  // extern "C"

EXPORT_SYMBOL(tcp_select_initial_window);
