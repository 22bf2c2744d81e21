// TCP input: option parsing and RTT estimation, ACK processing (loss
// recovery and the SACK scoreboard are in tcp_input_recovery.cpp),
// in-order and out-of-order data, receive-buffer tuning, and the state
// machine with its fast path.
#include <net/tcp.h>
#include <net/inet_ecn.h>
#include <net/ip.h>
#include <net/route.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/signal.h>
#include <drelm/timekeeping.h>
#include <drelm/uio.h>
#include "tcp_input_recovery.h"

extern "C" {
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = TCP_FASTRETRANS_THRESH;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response = 0;
int sysctl_tcp_nometrics_save = 0;
int sysctl_tcp_thin_dupack = 0;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_abort_on_overflow = 0;
int sysctl_tcp_early_retrans = 2;
int sysctl_tcp_challenge_ack_limit = 100;
}

namespace {

u32 get_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 get_be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

void tcp_store_ts_recent(tcp_sock* tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = get_seconds();
}

void tcp_replace_ts_recent(tcp_sock* tp, u32 seq)
{
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
        if (tcp_paws_check(&tp->rx_opt, 0))
            tcp_store_ts_recent(tp);
    }
}

bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th)
{
    const u8* ptr = reinterpret_cast<const u8*>(th + 1);
    if (ptr[0] == TCPOPT_NOP && ptr[1] == TCPOPT_NOP && ptr[2] == TCPOPT_TIMESTAMP && ptr[3] == TCPOLEN_TIMESTAMP) {
        tp->rx_opt.saw_tstamp = 1;
        tp->rx_opt.rcv_tsval = get_be32(ptr + 4);
        tp->rx_opt.rcv_tsecr = get_be32(ptr + 8);
        return true;
    }
    return false;
}

// The fast option parse of an established connection.
bool tcp_fast_parse_options(const sk_buff* skb, const tcphdr* th, tcp_sock* tp)
{
    if (th->doff == sizeof(tcphdr) / 4) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    } else if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
        if (tcp_parse_aligned_timestamp(tp, th)) {
            tp->rx_opt.rcv_tsecr -= tp->tsoffset;
            return true;
        }
    }
    tcp_parse_options(skb, &tp->rx_opt, nullptr, 1, nullptr);
    if (tp->rx_opt.saw_tstamp)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    return true;
}

// The RTO minimum: 200 ms unless the route locks its own.
u32 tcp_rto_min_of(sock* sk)
{
    const dst_entry* dst = __sk_dst_get(sk);
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
        return dst_metric(dst, RTAX_RTO_MIN);
    return TCP_RTO_MIN;
}

void tcp_rtt_estimator(sock* sk, u32 mrtt)
{
    tcp_sock* tp = tcp_sk(sk);
    long m = mrtt;
    if (m == 0)
        m = 1;
    if (tp->srtt != 0) {
        m -= (tp->srtt >> 3);
        tp->srtt += m;
        if (m < 0) {
            m = -m;
            m -= (tp->mdev >> 2);
            if (m > 0)
                m >>= 3;
        } else {
            m -= (tp->mdev >> 2);
        }
        tp->mdev += m;
        if (tp->mdev > tp->mdev_max) {
            tp->mdev_max = tp->mdev;
            if (tp->mdev_max > tp->rttvar)
                tp->rttvar = tp->mdev_max;
        }
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max < tp->rttvar)
                tp->rttvar -= (tp->rttvar - tp->mdev_max) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max = tcp_rto_min_of(sk);
        }
    } else {
        tp->srtt = m << 3;
        tp->mdev = m << 1;
        tp->mdev_max = tp->rttvar = max(tp->mdev, tcp_rto_min_of(sk));
        tp->rtt_seq = tp->snd_nxt;
    }
}

}  // namespace

// The sending path re-arms the timer with it too.
extern "C" void tcp_rearm_rto(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->fastopen_rsk)
        return;
    if (!tp->packets_out) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    } else {
        u32 rto = inet_csk(sk)->icsk_rto;
        if (tp->early_retrans_delayed) {
            sk_buff* skb = tcp_write_queue_head(sk);
            const u32 rto_time_stamp = TCP_SKB_CB(skb)->when + rto;
            s32 delta = (s32)(rto_time_stamp - tcp_time_stamp);
            if (delta > 0)
                rto = delta;
        }
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
    }
    tp->early_retrans_delayed = 0;
}

namespace {

// Receive-side helpers: the ACK-timeout estimate from the spacing of
// arriving data and the receive MSS estimate.
void tcp_measure_rcv_mss(sock* sk, const sk_buff* skb)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const unsigned int lss = icsk->icsk_ack.last_seg_size;
    unsigned int len;
    icsk->icsk_ack.last_seg_size = 0;
    // A merged buffer stands for segments of its offload size.
    len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    if (len >= icsk->icsk_ack.rcv_mss) {
        icsk->icsk_ack.rcv_mss = len;
    } else {
        // A short segment tells the peer's MSS only when nothing but a
        // lack of data made it short.
        len += skb->data - skb_transport_header(skb);
        if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
            (len >= TCP_MIN_MSS + sizeof(tcphdr) &&
             !(tcp_flag_byte(tcp_hdr(skb)) & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
            len -= tcp_sk(sk)->tcp_header_len;
            icsk->icsk_ack.last_seg_size = len;
            if (len == lss) {
                icsk->icsk_ack.rcv_mss = len;
                return;
            }
        }
        if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
            icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
    }
}

void tcp_incr_quickack(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * icsk->icsk_ack.rcv_mss);
    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > icsk->icsk_ack.quick)
        icsk->icsk_ack.quick = min(quickacks, (unsigned)TCP_MAX_QUICKACKS);
}

bool tcp_in_quickack_mode(const sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

void tcp_rcv_rtt_update(tcp_sock* tp, u32 sample, int win_dep)
{
    u32 new_sample = tp->rcv_rtt_est.rtt;
    long m = sample;
    if (m == 0)
        m = 1;
    if (new_sample != 0) {
        if (!win_dep) {
            m -= (new_sample >> 3);
            new_sample += m;
        } else {
            m <<= 3;
            if ((u32)m < new_sample)
                new_sample = m;
        }
    } else {
        new_sample = m << 3;
    }
    if (tp->rcv_rtt_est.rtt != new_sample)
        tp->rcv_rtt_est.rtt = new_sample;
}

// The receiver's RTT sample: the time a window of data takes to arrive,
// from when rcv_nxt was a window below seq until it reaches seq.
void tcp_rcv_rtt_measure(tcp_sock* tp)
{
    if (tp->rcv_rtt_est.time != 0) {
        if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
            return;
        tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rcv_rtt_est.time, 1);
    }
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = tcp_time_stamp;
}

void tcp_rcv_rtt_measure_ts(sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->rx_opt.rcv_tsecr && (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss))
        tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rx_opt.rcv_tsecr, 0);
}

// Grows the window clamp as data arrives, at most to what the receive
// buffer can hold beyond its overhead.
int __tcp_grow_window(const sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    int truesize = tcp_win_from_space(skb->truesize) >> 1;
    int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;
    while ((int)tp->rcv_ssthresh <= window) {
        if (truesize <= (int)skb->len)
            return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_grow_window(sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->rcv_ssthresh < tp->window_clamp && (int)tp->rcv_ssthresh < tcp_space(sk) && !tcp_under_memory_pressure(sk)) {
        int incr;
        if (tcp_win_from_space(skb->truesize) <= (int)skb->len)
            incr = 2 * tp->advmss;
        else
            incr = __tcp_grow_window(sk, skb);
        if (incr) {
            incr = max_t(int, incr, 2 * skb->len);
            tp->rcv_ssthresh = min(tp->rcv_ssthresh + incr, tp->window_clamp);
            inet_csk(sk)->icsk_ack.quick |= 1;
        }
    }
}

// A CE mark asks the peer to slow down: echo it (ECE) until its CWR comes
// back, and ACK at once the first time so the echo is not delayed.
void tcp_ecn_check_ce(sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    switch (TCP_SKB_CB(skb)->ip_dsfield & IPTOS_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        // Unmarked data after marked data: a sign of loss or reordering
        // worth an immediate ACK.
        if (tp->ecn_flags & TCP_ECN_SEEN)
            tcp_enter_quickack_mode(sk);
        break;
    case INET_ECN_CE:
        if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk);
            tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
        }
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    default:
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    }
}

void tcp_event_data_recv(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 now;
    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);
    now = tcp_time_stamp;
    if (!icsk->icsk_ack.ato) {
        tcp_incr_quickack(sk);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else {
        int m = now - icsk->icsk_ack.lrcvtime;
        if (m <= (int)TCP_ATO_MIN / 2) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < (int)icsk->icsk_ack.ato) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
            if (icsk->icsk_ack.ato > icsk->icsk_rto)
                icsk->icsk_ack.ato = icsk->icsk_rto;
        } else if (m > (int)icsk->icsk_rto) {
            tcp_incr_quickack(sk);
            sk_mem_reclaim(sk);
        }
    }
    icsk->icsk_ack.lrcvtime = now;
    tcp_ecn_check_ce(sk, skb);
    if (skb->len >= 128)
        tcp_grow_window(sk, skb);
}

// Window update rule: a newer segment, or the same one with a newer ACK,
// or a bigger window at the same ACK.
bool tcp_may_update_window(const tcp_sock* tp, const u32 ack, const u32 ack_seq, const u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(sock* sk, const sk_buff* skb, u32 ack, u32 ack_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    int flag = 0;
    u32 nwin = ntohs(tcp_hdr(skb)->window);
    if (likely(!tcp_hdr(skb)->syn))
        nwin <<= tp->rx_opt.snd_wscale;
    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= FLAG_WIN_UPDATE;
        tcp_update_wl(tp, ack_seq);
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            tp->pred_flags = 0;
            tcp_fast_path_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}

}  // namespace

extern "C" {

// Options are read only within the header; a length below 2 or past the
// end stops the parse.
bool tcp_parse_options_buf(const u8* ptr, int length, bool syn, tcp_options_received* opt_rx, int estab,
                           tcp_fo_cookie* foc, const char* caller)
{
    opt_rx->saw_tstamp = 0;
    while (length > 0) {
        int opcode = *ptr++;
        int opsize;
        switch (opcode) {
        case TCPOPT_EOL:
            return true;
        case TCPOPT_NOP:
            length--;
            continue;
        default:
            if (length < 2)
                return false;
            opsize = *ptr++;
            if (opsize < 2 || opsize > length)
                return false;
            switch (opcode) {
            case TCPOPT_MSS:
                if (opsize == TCPOLEN_MSS && syn && !estab) {
                    u16 in_mss = get_be16(ptr);
                    if (in_mss) {
                        if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                            in_mss = opt_rx->user_mss;
                        opt_rx->mss_clamp = in_mss;
                    }
                }
                break;
            case TCPOPT_WINDOW:
                if (opsize == TCPOLEN_WINDOW && syn && !estab && sysctl_tcp_window_scaling) {
                    u8 snd_wscale = *ptr;
                    opt_rx->wscale_ok = 1;
                    if (snd_wscale > 14) {
                        net_info_ratelimited("TCP: %s: Illegal window scaling value %d >14 received\n", caller,
                                             snd_wscale);
                        snd_wscale = 14;
                    }
                    opt_rx->snd_wscale = snd_wscale;
                }
                break;
            case TCPOPT_TIMESTAMP:
                if (opsize == TCPOLEN_TIMESTAMP &&
                    ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                    opt_rx->saw_tstamp = 1;
                    opt_rx->rcv_tsval = get_be32(ptr);
                    opt_rx->rcv_tsecr = get_be32(ptr + 4);
                }
                break;
            case TCPOPT_SACK_PERM:
                if (opsize == TCPOLEN_SACK_PERM && syn && !estab && sysctl_tcp_sack) {
                    opt_rx->sack_ok = 1;
                    tcp_sack_reset(opt_rx);
                }
                break;
            case TCPOPT_COOKIE:
                if (opsize >= 10 && opsize <= 18 && !(opsize & 1))
                    opt_rx->cookie_plus = opsize;
                break;
            case TCPOPT_EXP:
                // Fast Open cookie: only in a SYN, magic first, even length;
                // a length other than a request or a cookie size is unusable.
                if (opsize < TCPOLEN_EXP_FASTOPEN_BASE || get_be16(ptr) != TCPOPT_FASTOPEN_MAGIC || !foc || !syn ||
                    (opsize & 1))
                    break;
                foc->len = opsize - TCPOLEN_EXP_FASTOPEN_BASE;
                if (foc->len >= TCP_FASTOPEN_COOKIE_MIN && foc->len <= TCP_FASTOPEN_COOKIE_MAX)
                    memcpy(foc->val, ptr + 2, foc->len);
                else if (foc->len != 0)
                    foc->len = -1;
                break;
            default:
                break;
            }
            ptr += opsize - 2;
            length -= opsize;
        }
    }
    return true;
}

void tcp_parse_options(const sk_buff* skb, tcp_options_received* opt_rx, const u8** hvpp, int estab,
                       tcp_fo_cookie* foc)
{
    const tcphdr* th = tcp_hdr(skb);
    int length = (th->doff * 4) - sizeof(tcphdr);
    const u8* base = reinterpret_cast<const u8*>(th);
    const u8* ptr = base + sizeof(tcphdr);
    opt_rx->saw_tstamp = 0;
    // The SACK blocks are read later from the header; remember where.
    int off = length;
    const u8* p = ptr;
    while (off > 0) {
        int opcode = *p;
        if (opcode == TCPOPT_EOL)
            break;
        if (opcode == TCPOPT_NOP) {
            p++, off--;
            continue;
        }
        if (off < 2)
            break;
        int opsize = p[1];
        if (opsize < 2 || opsize > off)
            break;
        if (opcode == TCPOPT_SACK && opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
            !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
            TCP_SKB_CB(skb)->sacked = p - base;
        if (opcode == TCPOPT_COOKIE && hvpp && opsize >= 10 && opsize <= 18 && !(opsize & 1))
            *hvpp = p + 2;
        p += opsize, off -= opsize;
    }
    tcp_parse_options_buf(ptr, length, th->syn, opt_rx, estab, foc);
}

void tcp_valid_rtt_meas(sock* sk, u32 seq_rtt)
{
    tcp_rtt_estimator(sk, seq_rtt);
    tcp_set_rto(sk);
    inet_csk(sk)->icsk_backoff = 0;
}

void tcp_set_rto(sock* sk)
{
    inet_csk(sk)->icsk_rto = __tcp_set_rto(tcp_sk(sk));
    tcp_bound_rto(sk);
}

u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst)
{
    u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return min_t(u32, cwnd, tp->snd_cwnd_clamp);
}

void tcp_enter_quickack_mode(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_incr_quickack(sk);
    icsk->icsk_ack.pingpong = 0;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
}

void tcp_clear_retrans(tcp_sock* tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = 0;
    tp->sacked_out = 0;
    tp->fackets_out = 0;
}

// Memory one full received segment costs, raised until its share of the
// buffer that the window may use holds a whole segment.
int tcp_rcv_seg_mem(const tcp_sock* tp)
{
    int rcvmem = SKB_TRUESIZE(tp->advmss + MAX_TCP_HEADER);
    while (tcp_win_from_space(rcvmem) < (int)tp->advmss)
        rcvmem += 128;
    return rcvmem;
}

// Segments the first receive buffer holds: the initial window's worth of
// 1460-byte segments, in fewer larger ones on jumbo paths.
u32 tcp_init_rcv_segs(u32 advmss)
{
    if (advmss <= 1460)
        return TCP_INIT_CWND;
    return max(TCP_INIT_CWND * 1460 / advmss, 2U);
}

// Sets the buffers and clamps once a connection is established.
void tcp_init_buffer_space(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    int maxwin;
    if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
        int rcvmem = tcp_rcv_seg_mem(tp) * (int)tcp_init_rcv_segs(tp->advmss);
        if (sk->sk_rcvbuf < rcvmem)
            sk->sk_rcvbuf = min(rcvmem, sysctl_tcp_rmem[2]);
    }
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        int sndmem = SKB_TRUESIZE(tp->rx_opt.mss_clamp + MAX_TCP_HEADER) * TCP_INIT_CWND;
        if (sk->sk_sndbuf < sndmem)
            sk->sk_sndbuf = min(sndmem, sysctl_tcp_wmem[2]);
    }
    tp->rcvq_space.space = tp->rcv_wnd;
    tp->rcvq_space.time = tcp_time_stamp;
    tp->rcvq_space.seq = tp->copied_seq;
    maxwin = tcp_full_space(sk);
    if ((int)tp->window_clamp >= maxwin) {
        tp->window_clamp = maxwin;
        if (sysctl_tcp_app_win && maxwin > 4 * tp->advmss)
            tp->window_clamp = max(maxwin - (maxwin >> sysctl_tcp_app_win), 4 * (int)tp->advmss);
    }
    if (sysctl_tcp_app_win && (int)tp->window_clamp > 2 * tp->advmss && (int)tp->window_clamp + tp->advmss > maxwin)
        tp->window_clamp = max(2U * tp->advmss, (u32)(maxwin - tp->advmss));
    tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// Receive-buffer autotuning: once per RTT, size the buffer for twice what
// the reader consumed in that RTT.
void tcp_rcv_space_adjust(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    int time = tcp_time_stamp - tp->rcvq_space.time;
    int space;
    if (time < (int)(tp->rcv_rtt_est.rtt >> 3) || tp->rcv_rtt_est.rtt == 0)
        return;
    space = 2 * (tp->copied_seq - tp->rcvq_space.seq);
    space = max(tp->rcvq_space.space, space);
    if (tp->rcvq_space.space != space) {
        tp->rcvq_space.space = space;
        if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
            int new_clamp = space;
            int rcvmem = tcp_rcv_seg_mem(tp);
            space /= tp->advmss;
            if (!space)
                space = 1;
            rcvmem *= space;
            space = min(rcvmem, sysctl_tcp_rmem[2]);
            if (space > sk->sk_rcvbuf) {
                sk->sk_rcvbuf = space;
                tp->window_clamp = new_clamp;
            }
        }
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = tcp_time_stamp;
}

}  // extern "C"

namespace {

// The path carried the probe: the MSS may grow to it, and the window keeps
// the same number of bytes in flight.
void tcp_mtup_probe_success(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->snd_cwnd = tp->snd_cwnd * tcp_mss_to_mtu(sk, tp->mss_cache) / icsk->icsk_mtup.probe_size;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
    icsk->icsk_mtup.probe_size = 0;
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

void tcp_cong_avoid(sock* sk, u32 ack, u32 in_flight)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_ca_ops->cong_avoid(sk, ack, in_flight);
    tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
}

// Whether an ACK may grow the window: not while recovering, and not when
// the sender did not use the window it has.
bool tcp_may_raise_cwnd(const sock* sk, const int flag)
{
    const tcp_sock* tp = tcp_sk(sk);
    return (!(flag & FLAG_ECE) || tp->snd_cwnd < tp->snd_ssthresh) &&
           !((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_Recovery) | (1 << TCP_CA_CWR)));
}

bool tcp_ack_is_dubious(const sock* sk, const int flag)
{
    return !(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

void tcp_ack_update_rtt(sock* sk, const int flag, s32 seq_rtt)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tcp_valid_rtt_meas(sk, tcp_time_stamp - tp->rx_opt.rcv_tsecr);
    else if (seq_rtt >= 0 && !(flag & FLAG_RETRANS_DATA_ACKED))
        tcp_valid_rtt_meas(sk, seq_rtt);
}

// Trims the acknowledged head off a multi-packet segment; the packets it
// no longer counts, 0 when the trim failed or took no whole packet.
static u32 tcp_tso_acked(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 packets_acked = tcp_skb_pcount(skb);
    if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
        return 0;
    packets_acked -= tcp_skb_pcount(skb);
    return packets_acked;
}

// What acknowledged data tells once it is off the queue: a path MTU probe
// that arrived, an RTT sample, reordering, and the congestion control's
// count.  reord is the lowest queue position of a segment sent once and
// acknowledged without having been SACKed; the RTTs are -1 when none was
// taken.
void tcp_ack_accounting(sock* sk, int flag, int prior_fackets, u32 prior_sacked, u32 pkts_acked, u32 reord, s32 seq_rtt,
                        s32 ca_seq_rtt)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_congestion_ops* ca_ops = icsk->icsk_ca_ops;
    if (unlikely(icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)))
        tcp_mtup_probe_success(sk);
    tcp_ack_update_rtt(sk, flag, seq_rtt);
    tcp_rearm_rto(sk);
    if (tcp_is_reno(tp)) {
        tcp_remove_reno_sacks(sk, pkts_acked);
    } else {
        if (reord < (u32)prior_fackets)
            tcp_update_reordering(sk, tp->fackets_out - reord, 0);
        int delta = tcp_is_fack(tp) ? pkts_acked : prior_sacked - tp->sacked_out;
        tp->lost_cnt_hint -= min(tp->lost_cnt_hint, delta);
    }
    tp->fackets_out -= min(pkts_acked, tp->fackets_out);
    if (ca_ops->pkts_acked) {
        s32 rtt_us = -1;
        if (!(flag & FLAG_RETRANS_DATA_ACKED) && ca_seq_rtt >= 0)
            rtt_us = ca_seq_rtt * 1000;
        ca_ops->pkts_acked(sk, pkts_acked, rtt_us);
    }
}

// Frees the segments the ACK covers and collects what it tells: RTT,
// which kinds of segments were acknowledged.
int tcp_clean_rtx_queue(sock* sk, int prior_fackets, u32 prior_snd_una, int* acked_out)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    u32 now = tcp_time_stamp;
    int fully_acked = true;
    int flag = 0;
    u32 pkts_acked = 0;
    u32 reord = tp->packets_out;
    u32 prior_sacked = tp->sacked_out;
    s32 seq_rtt = -1;
    s32 ca_seq_rtt = -1;

    while ((skb = tcp_write_queue_head(sk)) && skb != tcp_send_head(sk)) {
        tcp_skb_cb* scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sacked;
        u32 acked_pcount;
        if (after(scb->end_seq, tp->snd_una)) {
            // A multi-packet segment acknowledged in part loses its
            // acknowledged packets and stays queued with the rest.
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            acked_pcount = tcp_tso_acked(sk, skb);
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = tcp_skb_pcount(skb);
        }
        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= acked_pcount;
            flag |= FLAG_RETRANS_DATA_ACKED;
            if ((flag & FLAG_DATA_ACKED) || acked_pcount > 1)
                flag |= FLAG_NONHEAD_RETRANS_ACKED;
            ca_seq_rtt = -1;
            seq_rtt = -1;
        } else {
            ca_seq_rtt = now - scb->when;
            if (seq_rtt < 0)
                seq_rtt = ca_seq_rtt;
            if (!(sacked & TCPCB_SACKED_ACKED))
                reord = min(pkts_acked, reord);
        }
        if (sacked & TCPCB_SACKED_ACKED)
            tp->sacked_out -= acked_pcount;
        if (sacked & TCPCB_LOST)
            tp->lost_out -= acked_pcount;
        tp->packets_out -= acked_pcount;
        pkts_acked += acked_pcount;
        if (!(scb->tcp_flags & TCPHDR_SYN)) {
            flag |= FLAG_DATA_ACKED;
        } else {
            flag |= FLAG_SYN_ACKED;
            tp->retrans_stamp = 0;
        }
        if (!fully_acked)
            break;
        tcp_unlink_write_queue(skb, sk);
        sk_wmem_free_skb(sk, skb);
        tp->scoreboard_skb_hint = nullptr;
        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = nullptr;
        if (skb == tp->lost_skb_hint)
            tp->lost_skb_hint = nullptr;
        // Still above everything SACKed; none (past the queue end) must
        // stay none, or SACK walks would start low with a high count.
        if (skb == tp->highest_sack)
            tp->highest_sack = tcp_write_queue_head(sk);
    }
    if (likely(between(tp->snd_up, prior_snd_una, tp->snd_una)))
        tp->snd_up = tp->snd_una;
    if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
        flag |= FLAG_SACK_RENEGING;

    if (flag & FLAG_ACKED)
        tcp_ack_accounting(sk, flag, prior_fackets, prior_sacked, pkts_acked, reord, seq_rtt, ca_seq_rtt);
    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    // Nothing left in flight: whatever the counters say is stale.
    if (!tp->packets_out && tcp_is_sack(tp))
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
    *acked_out = pkts_acked;
    return flag;
}

// An ACK of data not yet sent is answered with an ACK (and otherwise
// ignored); an ACK of data long acknowledged is ignored.
void tcp_ack_probe(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (!after(TCP_SKB_CB(tcp_send_head(sk))->end_seq, tcp_wnd_end(tp))) {
        icsk->icsk_backoff = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
    } else {
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_when(sk, TCP_RTO_MAX), TCP_RTO_MAX);
    }
}

// A challenge ACK answers a SYN or RST inside the window that is not
// exactly where expected, at most sysctl_tcp_challenge_ack_limit a second.
void tcp_send_challenge_ack(sock* sk)
{
    static u32 challenge_timestamp;
    static unsigned int challenge_count;
    u32 now = jiffies / HZ;
    if (now != challenge_timestamp) {
        challenge_timestamp = now;
        challenge_count = 0;
    }
    if (++challenge_count <= (unsigned)sysctl_tcp_challenge_ack_limit) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

// An ACK below snd_una acknowledges nothing new, but its SACK blocks may
// still tell of data received or lost.
int tcp_ack_old(sock* sk, const sk_buff* skb, int flag, u32 prior_snd_una, int prior_sacked)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->sacked) {
        flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una);
        tcp_fastretrans_alert(sk, 0, prior_sacked, false, flag);
    }
    SOCK_DEBUG(sk, "Ack %u before %u:%u\n", TCP_SKB_CB(skb)->ack_seq, tp->snd_una, tp->snd_nxt);
    return 0;
}

// The window after an ACK while data was in flight: F-RTO may decide it;
// otherwise it grows with the data acknowledged, and a dubious ACK goes to
// loss recovery.
void tcp_ack_congestion(sock* sk, int flag, u32 ack, u32 prior_in_flight, int pkts_acked, int prior_sacked)
{
    tcp_sock* tp = tcp_sk(sk);
    bool frto_cwnd = false;
    if (tp->frto_counter)
        frto_cwnd = tcp_process_frto(sk, flag);
    if (before(tp->frto_highmark, tp->snd_una))
        tp->frto_highmark = 0;
    if (tcp_ack_is_dubious(sk, flag)) {
        if ((flag & FLAG_DATA_ACKED) && !frto_cwnd && tcp_may_raise_cwnd(sk, flag))
            tcp_cong_avoid(sk, ack, prior_in_flight);
        bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
        tcp_fastretrans_alert(sk, pkts_acked, prior_sacked, is_dupack, flag);
    } else {
        if ((flag & FLAG_DATA_ACKED) && !frto_cwnd)
            tcp_cong_avoid(sk, ack, prior_in_flight);
    }
}

}  // namespace

extern "C" {

int tcp_ack(sock* sk, const sk_buff* skb, int flag)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 prior_snd_una = tp->snd_una;
    u32 ack_seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    int prior_packets = tp->packets_out;
    int prior_sacked = tp->sacked_out;

    // An ACK of data acknowledged before.
    if (before(ack, prior_snd_una)) {
        // Older than the window the peer could have seen: challenge.
        if (before(ack, prior_snd_una - tp->max_window)) {
            tcp_send_challenge_ack(sk);
            return -1;
        }
        return tcp_ack_old(sk, skb, flag, prior_snd_una, prior_sacked);
    }
    // An ACK of something never sent.
    if (after(ack, tp->snd_nxt)) {
        SOCK_DEBUG(sk, "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return -1;
    }
    if (tp->early_retrans_delayed)
        tcp_rearm_rto(sk);
    if (after(ack, prior_snd_una))
        flag |= FLAG_SND_UNA_ADVANCED;
    int prior_fackets = tp->fackets_out;
    u32 prior_in_flight = tcp_packets_in_flight(tp);

    // Only an acceptable ACK may move ts_recent, in every state.
    if (flag & FLAG_UPDATE_TS_RECENT)
        tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
    if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
        // Pure forward progress on the fast path.
        tcp_update_wl(tp, ack_seq);
        tp->snd_una = ack;
        flag |= FLAG_WIN_UPDATE;
        tcp_ca_event(sk, CA_EVENT_FAST_ACK);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPACKS);
    } else {
        // The slow path reads the window, the SACK blocks and the ECN echo.
        if (ack_seq != TCP_SKB_CB(skb)->end_seq)
            flag |= FLAG_DATA;
        else
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPUREACKS);
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        if (TCP_SKB_CB(skb)->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una);
        if (tcp_hdr(skb)->ece && !tcp_hdr(skb)->syn && (tp->ecn_flags & TCP_ECN_OK))
            flag |= FLAG_ECE;
        tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
    }

    sk->sk_err_soft = 0;
    icsk->icsk_probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp;
    if (!prior_packets) {
        if (flag & FLAG_DSACKING_ACK)
            tcp_fastretrans_alert(sk, 0, prior_sacked, false, flag);
        // A zero-window probe is answered: the window may have opened.
        if (tcp_send_head(sk))
            tcp_ack_probe(sk);
        return 1;
    }

    int pkts_acked = 0;
    flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, &pkts_acked);
    tp->bytes_acked_total += tp->snd_una - prior_snd_una;
    tcp_ack_congestion(sk, flag, ack, prior_in_flight, pkts_acked, prior_sacked);
    if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) {
        dst_entry* dst = __sk_dst_get(sk);
        if (dst)
            dst_confirm(dst);
    }
    return 1;
}

}  // extern "C"

// Data reception.
namespace {

bool tcp_sack_extend(tcp_sack_block* sp, u32 seq, u32 end_seq)
{
    if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
        if (before(seq, sp->start_seq))
            sp->start_seq = seq;
        if (after(end_seq, sp->end_seq))
            sp->end_seq = end_seq;
        return true;
    }
    return false;
}

void tcp_dsack_set(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
        int mib_idx = before(seq, tp->rcv_nxt) ? NET_MIB_TCPDSACKOLDSENT : NET_MIB_TCPDSACKOFOSENT;
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
        tp->rx_opt.dsack = 1;
        tp->duplicate_sack[0].start_seq = seq;
        tp->duplicate_sack[0].end_seq = end_seq;
    }
}

void tcp_dsack_extend(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack)
        tcp_dsack_set(sk, seq, end_seq);
    else
        tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

void tcp_send_dupack(sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
            u32 end_seq = TCP_SKB_CB(skb)->end_seq;
            if (after(end_seq, tp->rcv_nxt))
                end_seq = tp->rcv_nxt;
            tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
        }
    }
    tcp_send_ack(sk);
}

// Folds blocks that now touch into the first.
void tcp_sack_maybe_coalesce(tcp_sock* tp)
{
    tcp_sack_block* sp = &tp->selective_acks[0];
    tcp_sack_block* swalk = sp + 1;
    for (int this_sack = 1; this_sack < tp->rx_opt.num_sacks;) {
        if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
            tp->rx_opt.num_sacks--;
            for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
                sp[i] = sp[i + 1];
            continue;
        }
        this_sack++, swalk++;
    }
}

// The most recent block goes first, as the peer reads them.
void tcp_sack_new_ofo_skb(sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_sack_block* sp = &tp->selective_acks[0];
    int cur_sacks = tp->rx_opt.num_sacks;
    int this_sack;
    for (this_sack = 0; this_sack < cur_sacks; this_sack++, sp++) {
        if (tcp_sack_extend(sp, seq, end_seq)) {
            for (; this_sack > 0; this_sack--, sp--) {
                tcp_sack_block tmp = *sp;
                *sp = *(sp - 1);
                *(sp - 1) = tmp;
            }
            if (cur_sacks > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    if (this_sack >= TCP_NUM_SACKS) {
        this_sack--;
        tp->rx_opt.num_sacks--;
        sp--;
    }
    for (; this_sack > 0; this_sack--, sp--)
        *sp = *(sp - 1);
    sp->start_seq = seq;
    sp->end_seq = end_seq;
    tp->rx_opt.num_sacks++;
}

// Drops the blocks rcv_nxt has passed.
void tcp_sack_remove(tcp_sock* tp)
{
    tcp_sack_block* sp = &tp->selective_acks[0];
    int num_sacks = tp->rx_opt.num_sacks;
    if (skb_queue_empty(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    for (int this_sack = 0; this_sack < num_sacks;) {
        if (!before(tp->rcv_nxt, sp->start_seq)) {
            WARN_ON(before(tp->rcv_nxt, sp->end_seq));
            for (int i = this_sack + 1; i < num_sacks; i++)
                tp->selective_acks[i - 1] = tp->selective_acks[i];
            num_sacks--;
            continue;
        }
        this_sack++;
        sp++;
    }
    tp->rx_opt.num_sacks = num_sacks;
}

// Moves out-of-order segments that rcv_nxt reached to the receive queue.
// Merges in-order data into the receive queue's tail buffer, so that a
// stream of small segments does not cost a buffer each.
bool tcp_try_coalesce(sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen)
{
    int delta;
    *fragstolen = false;
    if (tcp_hdr(from)->fin || TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    atomic_add(delta, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, delta);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPRCVCOALESCE);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    return true;
}

void tcp_ofo_queue(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;
    sk_buff* skb;
    while ((skb = skb_peek(&tp->out_of_order_queue)) != nullptr) {
        if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
                dsack_high = TCP_SKB_CB(skb)->end_seq;
            tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
        }
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
            SOCK_DEBUG(sk, "ofo packet was already received\n");
            __kfree_skb(skb);
            continue;
        }
        SOCK_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
                   TCP_SKB_CB(skb)->end_seq);
        // The part already received is skipped when read.
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (tcp_hdr(skb)->fin)
            tcp_fin(sk);
    }
}

bool skb_queue_is_first(const sk_buff_head* list, const sk_buff* skb)
{
    return skb->prev == reinterpret_cast<const sk_buff*>(list);
}

// The receive buffer overflowed: stop growing the window, and grow the
// buffer itself once when the reader keeps up.
void tcp_clamp_window(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_ack.quick = 0;
    if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        !tcp_under_memory_pressure(sk) && atomic_long_read(sk->sk_prot->memory_allocated) < sock_net(sk)->ipv4.sysctl_tcp_mem[0]) {
        sk->sk_rcvbuf = min(atomic_read(&sk->sk_backlog.rmem_alloc), sysctl_tcp_rmem[2]);
    }
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf)
        tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
}

}  // namespace

extern "C" bool tcp_prune_ofo_queue(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue))
        return false;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_OFOPRUNED);
    __skb_queue_purge(&tp->out_of_order_queue);
    if (tp->rx_opt.sack_ok)
        tcp_sack_reset(&tp->rx_opt);
    sk_mem_reclaim(sk);
    return true;
}

namespace {

sk_buff* tcp_collapse_one(sock* sk, sk_buff* skb, sk_buff_head* list)
{
    sk_buff* next = skb_queue_is_last(list, skb) ? nullptr : skb->next;
    __skb_unlink(skb, list);
    __kfree_skb(skb);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPRCVCOLLAPSED);
    return next;
}

bool tcp_skb_syn_or_fin(const sk_buff* skb) { return tcp_hdr(skb)->syn || tcp_hdr(skb)->fin; }

// The first of the segments skb..tail (tail excluded) worth copying: one
// that wastes memory, starts before *start or leaves a gap after it.
// Segments with nothing at or after *start are dropped on the way, and
// *start moves past the ones kept as they are.  Null when there is none.
sk_buff* tcp_collapse_first(sock* sk, sk_buff_head* list, sk_buff* skb, sk_buff* tail, u32* start)
{
    while (skb && skb != reinterpret_cast<sk_buff*>(list) && skb != tail) {
        // Nothing new in it: drop it.
        if (!before(*start, TCP_SKB_CB(skb)->end_seq)) {
            skb = tcp_collapse_one(sk, skb, list);
            continue;
        }
        if (!tcp_skb_syn_or_fin(skb) &&
            (tcp_win_from_space(skb->truesize) > (int)skb->len || before(TCP_SKB_CB(skb)->seq, *start)))
            return skb;
        if (!skb_queue_is_last(list, skb)) {
            sk_buff* next = skb->next;
            if (next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(next)->seq)
                return skb;
        }
        *start = TCP_SKB_CB(skb)->end_seq;
        skb = skb_queue_is_last(list, skb) ? nullptr : skb->next;
    }
    return nullptr;
}

// A new buffer for up to copy bytes from start, with skb's headers, queued
// before skb; null when none could be allocated.
sk_buff* tcp_collapse_new_skb(sock* sk, sk_buff_head* list, sk_buff* skb, int header, int copy, u32 start)
{
    sk_buff* nskb = alloc_skb(copy + header, GFP_ATOMIC);
    if (!nskb)
        return nullptr;
    skb_reserve(nskb, header);
    memcpy(nskb->head, skb->head, header);
    nskb->mac_header = nskb->head + (skb->mac_header - skb->head);
    nskb->network_header = nskb->head + (skb->network_header - skb->head);
    nskb->transport_header = nskb->head + (skb->transport_header - skb->head);
    memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
    __skb_queue_before(list, skb, nskb);
    skb_set_owner_r(nskb, sk);
    return nskb;
}

// Copies the data of [start, end) from the segments head..tail (tail
// excluded) of a queue into fresh page-sized buffers, freeing the
// originals: many small received segments cost far more memory than the
// bytes they hold.  Segments with SYN or FIN are never merged.
void tcp_collapse(sock* sk, sk_buff_head* list, sk_buff* head, sk_buff* tail, u32 start, u32 end)
{
    sk_buff* skb = tcp_collapse_first(sk, list, head, tail, &start);
    if (!skb || tcp_skb_syn_or_fin(skb))
        return;
    while (before(start, end)) {
        int header = skb_headroom(skb);
        int copy = SKB_MAX_ORDER0 - header;
        if (copy < 0)
            return;
        if ((int)(end - start) < copy)
            copy = end - start;
        sk_buff* nskb = tcp_collapse_new_skb(sk, list, skb, header, copy, start);
        if (!nskb)
            return;
        while (copy > 0) {
            int offset = start - TCP_SKB_CB(skb)->seq;
            int size = TCP_SKB_CB(skb)->end_seq - start;
            BUG_ON(offset < 0);
            if (size > 0) {
                size = min(copy, size);
                if (skb_copy_bits(skb, offset, skb_put(nskb, size), size))
                    BUG();
                TCP_SKB_CB(nskb)->end_seq += size;
                copy -= size;
                start += size;
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list);
                if (!skb || skb == tail || tcp_skb_syn_or_fin(skb))
                    return;
            }
        }
    }
}

// Compacts every run of contiguous or overlapping out-of-order segments;
// the ranges held, and so the SACK blocks, stay the same.
void tcp_collapse_ofo_queue(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff_head* ofo = &tp->out_of_order_queue;
    sk_buff* skb = skb_peek(ofo);
    if (!skb)
        return;
    sk_buff* head = skb;
    u32 start = TCP_SKB_CB(skb)->seq;
    u32 end = TCP_SKB_CB(skb)->end_seq;
    while (true) {
        skb = skb_queue_is_last(ofo, skb) ? nullptr : skb->next;
        if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            tcp_collapse(sk, ofo, head, skb, start, end);
            if (!skb)
                return;
            head = skb;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
            continue;
        }
        if (before(TCP_SKB_CB(skb)->seq, start))
            start = TCP_SKB_CB(skb)->seq;
        if (after(TCP_SKB_CB(skb)->end_seq, end))
            end = TCP_SKB_CB(skb)->end_seq;
    }
}

}  // namespace

extern "C" {

// Frees memory when the receive buffer is full: both queues are
// compacted, then the out-of-order queue goes; -1 when the segment still
// cannot be taken.
int tcp_prune_queue(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    SOCK_DEBUG(sk, "prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_PRUNECALLED);
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf)
        tcp_clamp_window(sk);
    else if (tcp_under_memory_pressure(sk))
        tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);
    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
                     tp->rcv_nxt);
    sk_mem_reclaim(sk);
    if (atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    tcp_prune_ofo_queue(sk);
    if (atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_RCVPRUNED);
    tp->pred_flags = 0;
    return -1;
}

}  // extern "C"

namespace {

int tcp_try_rmem_schedule(sock* sk, sk_buff* skb, unsigned int size)
{
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, size)) {
        if (tcp_prune_queue(sk) < 0)
            return -1;
        if (!sk_rmem_schedule(sk, skb, size)) {
            if (!tcp_prune_ofo_queue(sk))
                return -1;
            if (!sk_rmem_schedule(sk, skb, size))
                return -1;
        }
    }
    return 0;
}

// The queued segment after which one starting at seq goes: the last
// that starts at or before it, beginning the search at skb1; null when
// it goes first.
sk_buff* tcp_ofo_place(sk_buff_head* ofo, sk_buff* skb1, u32 seq)
{
    while (after(TCP_SKB_CB(skb1)->seq, seq)) {
        if (skb_queue_is_first(ofo, skb1))
            return nullptr;
        skb1 = skb1->prev;
    }
    return skb1;
}

// Drops the queued segments after skb that it covers entirely, and notes
// what it repeats of the next one, in the D-SACK block.
void tcp_ofo_drop_covered(sock* sk, sk_buff* skb, u32 end_seq)
{
    sk_buff_head* ofo = &tcp_sk(sk)->out_of_order_queue;
    while (!skb_queue_is_last(ofo, skb)) {
        sk_buff* skb1 = skb->next;
        if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
            break;
        if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
            break;
        }
        __skb_unlink(skb1, ofo);
        tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOMERGE);
        __kfree_skb(skb1);
    }
}

// Queues an out-of-order segment in sequence order, or frees it when it
// brings nothing new; true when its range is still to be reported in a
// SACK block.
bool tcp_ofo_insert(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff_head* ofo = &tp->out_of_order_queue;
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    sk_buff* skb1 = skb_peek_tail(ofo);
    if (!skb1) {
        if (tcp_is_sack(tp)) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0].start_seq = seq;
            tp->selective_acks[0].end_seq = end_seq;
        }
        __skb_queue_head(ofo, skb);
        return false;
    }
    if (seq == TCP_SKB_CB(skb1)->end_seq) {
        // Common case: continues the last out-of-order segment.
        __skb_queue_after(ofo, skb1, skb);
        if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
            return true;
        tp->selective_acks[0].end_seq = end_seq;
        return false;
    }
    skb1 = tcp_ofo_place(ofo, skb1, seq);
    if (skb1 && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
        if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            // Everything here is a duplicate.
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOMERGE);
            __kfree_skb(skb);
            tcp_dsack_set(sk, seq, end_seq);
            return true;
        }
        if (after(seq, TCP_SKB_CB(skb1)->seq))
            tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
        else
            skb1 = skb_queue_is_first(ofo, skb1) ? nullptr : skb1->prev;
    }
    if (!skb1)
        __skb_queue_head(ofo, skb);
    else
        __skb_queue_after(ofo, skb1, skb);
    tcp_ofo_drop_covered(sk, skb, end_seq);
    return true;
}

void tcp_data_queue_ofo(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_ecn_check_ce(sk, skb);
    if (unlikely(tcp_try_rmem_schedule(sk, skb, skb->truesize))) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFODROP);
        __kfree_skb(skb);
        return;
    }
    tp->pred_flags = 0;
    inet_csk_schedule_ack(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOQUEUE);
    SOCK_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
               TCP_SKB_CB(skb)->end_seq);
    skb_set_owner_r(skb, sk);
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (tcp_ofo_insert(sk, skb) && tcp_is_sack(tp))
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
}

}  // namespace

namespace {

// Writers get room back once enough of the send queue is acknowledged.
void tcp_new_space(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
        atomic_long_read(sk->sk_prot->memory_allocated) < sock_net(sk)->ipv4.sysctl_tcp_mem[0] && tp->packets_out < tp->snd_cwnd) {
        int sndmem = SKB_TRUESIZE(max_t(u32, tp->rx_opt.mss_clamp, tp->mss_cache) + MAX_TCP_HEADER);
        int demanded = max_t(unsigned int, tp->snd_cwnd, tp->reordering + 1);
        sndmem *= 2 * demanded;
        if (sndmem > sk->sk_sndbuf)
            sk->sk_sndbuf = min(sndmem, sysctl_tcp_wmem[2]);
        tp->snd_cwnd_stamp = tcp_time_stamp;
    }
    sk->sk_write_space(sk);
}

}  // namespace

extern "C" void tcp_check_space(sock* sk)
{
    if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
        sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
        if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
            tcp_new_space(sk);
    }
}

namespace {

void tcp_data_snd_check(sock* sk)
{
    tcp_push_pending_frames(sk);
    tcp_check_space(sk);
}

// An ACK goes out at once for every second full segment, in quick-ACK
// mode, or when data waits out of order; otherwise it is delayed.
void __tcp_ack_snd_check(sock* sk, int ofo_possible)
{
    tcp_sock* tp = tcp_sk(sk);
    if (((tp->rcv_nxt - tp->rcv_wup) > inet_csk(sk)->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
        tcp_in_quickack_mode(sk) || (ofo_possible && skb_peek(&tp->out_of_order_queue))) {
        tcp_send_ack(sk);
    } else {
        tcp_send_delayed_ack(sk);
    }
}

void tcp_ack_snd_check(sock* sk)
{
    if (!inet_csk_ack_scheduled(sk))
        return;
    __tcp_ack_snd_check(sk, 1);
}

// Urgent data: the pointer names the byte after the urgent one unless
// tcp_stdurg asks for the strict reading.
void tcp_check_urg_impl(sock* sk, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += ntohl(th->seq);
    if (after(tp->copied_seq, ptr))
        return;
    if (before(ptr, tp->rcv_nxt))
        return;
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);
    // An earlier urgent byte not yet read is taken as ordinary data.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) && tp->copied_seq != tp->rcv_nxt) {
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        tp->copied_seq++;
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    tp->urg_data = TCP_URG_NOTYET;
    tp->urg_seq = ptr;
    tp->pred_flags = 0;
}

void tcp_urg(sock* sk, sk_buff* skb, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    if (th->urg)
        tcp_check_urg_impl(sk, th);
    if (tp->urg_data == TCP_URG_NOTYET) {
        u32 ptr = tp->urg_seq - ntohl(th->seq) + (th->doff * 4) - th->syn;
        if (ptr < skb->len) {
            u8 tmp;
            if (skb_copy_bits(skb, ptr, &tmp, 1))
                BUG();
            tp->urg_data = TCP_URG_VALID | tmp;
            if (!sock_flag(sk, SOCK_DEAD))
                sk->sk_data_ready(sk, 0);
        }
    }
}

// Whether in-order data may go straight to the reader sleeping in
// tcp_recvmsg: only while that reader owns the sock and runs this
// processing itself, with everything before the segment already read.
bool tcp_ucopy_ready(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len > 0 &&
           sock_owned_by_user(sk);
}

// Copies chunk bytes from offset to the reader's vector, checksumming on
// the way when asked; softirqs run meanwhile since the copy may fault.
int tcp_ucopy_copy(sock* sk, sk_buff* skb, int offset, int chunk, bool csum)
{
    tcp_sock* tp = tcp_sk(sk);
    __set_current_state(TASK_RUNNING);
    local_bh_enable();
    int err = csum ? skb_copy_and_csum_datagram_iovec(skb, offset, tp->ucopy.iov)
                   : skb_copy_datagram_iovec(skb, offset, tp->ucopy.iov, chunk);
    if (!err) {
        tp->ucopy.len -= chunk;
        tp->copied_seq += chunk;
        tcp_rcv_space_adjust(sk);
    }
    local_bh_disable();
    return err;
}

}  // namespace

// Queues in-order data that follows hdrlen bytes of header and moves
// rcv_nxt; 1 when the data went into the tail buffer, and the caller then
// frees skb with kfree_skb_partial(skb, *fragstolen).
extern "C" int tcp_queue_rcv(sock* sk, sk_buff* skb, int hdrlen, bool* fragstolen)
{
    sk_buff* tail = skb_peek_tail(&sk->sk_receive_queue);
    __skb_pull(skb, hdrlen);
    const int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
    tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (!eaten) {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

namespace {

// Data out of the window, or wholly received before: the peer gets an ACK
// at once (it may have missed ours), and the segment is dropped.
void tcp_data_out_of_window(sock* sk, sk_buff* skb)
{
    tcp_enter_quickack_mode(sk);
    inet_csk_schedule_ack(sk);
    __kfree_skb(skb);
}

// The next data in order: straight to a waiting reader when one is there,
// else onto the receive queue; whatever it lets the out-of-order queue
// give up follows it.
void tcp_data_queue_in_order(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_receive_window(tp) == 0) {
        tcp_data_out_of_window(sk, skb);
        return;
    }
    int eaten = -1;
    bool fragstolen = false;
    if (tcp_ucopy_ready(sk) && !tp->urg_data && skb->len) {
        int chunk = min_t(unsigned int, skb->len, tp->ucopy.len);
        if (!tcp_ucopy_copy(sk, skb, 0, chunk, false))
            eaten = chunk == (int)skb->len;
    }
    if (eaten <= 0) {
        // Charged in full even when partly copied, as it stays queued
        // whole.
        if (eaten < 0 && tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
            __kfree_skb(skb);
            return;
        }
        eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
    }
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (skb->len)
        tcp_event_data_recv(sk, skb);
    if (tcp_hdr(skb)->fin)
        tcp_fin(sk);
    if (!skb_queue_empty(&tp->out_of_order_queue)) {
        tcp_ofo_queue(sk);
        // A hole was filled: ACK at once.
        if (skb_queue_empty(&tp->out_of_order_queue))
            inet_csk(sk)->icsk_ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    if (eaten > 0)
        kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, 0);
}

// Partly old: the new part is queued in order, the old part noted.
void tcp_data_queue_partial(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    SOCK_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
               TCP_SKB_CB(skb)->end_seq);
    tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
    if (!tcp_receive_window(tp)) {
        tcp_data_out_of_window(sk, skb);
        return;
    }
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        __kfree_skb(skb);
        return;
    }
    skb_set_owner_r(skb, sk);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    tcp_event_data_recv(sk, skb);
    if (tcp_hdr(skb)->fin)
        tcp_fin(sk);
    if (!skb_queue_empty(&tp->out_of_order_queue))
        tcp_ofo_queue(sk);
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, 0);
}

}  // namespace

// The data of a segment that passed the checks, by where it falls against
// rcv_nxt and the window.
extern "C" void tcp_data_queue(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
        __kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    __skb_pull(skb, th->doff * 4);
    if (th->cwr)
        tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
    tp->rx_opt.dsack = 0;

    if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
        tcp_data_queue_in_order(sk, skb);
    } else if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
        // A retransmission of data already received.
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
        tcp_data_out_of_window(sk, skb);
    } else if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
        tcp_data_out_of_window(sk, skb);
    } else {
        tcp_enter_quickack_mode(sk);
        if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            tcp_data_queue_partial(sk, skb);
        else
            tcp_data_queue_ofo(sk, skb);
    }
}

namespace {

// Whether a segment falls in the receive window.
bool tcp_sequence(const tcp_sock* tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

bool tcp_disordered_ack(const sock* sk, const sk_buff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    return th->ack && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
           !tcp_may_update_window(tp, ack, seq, ntohs(th->window) << tp->rx_opt.snd_wscale) &&
           (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024) / HZ;
}

bool tcp_paws_discard(const sock* sk, const sk_buff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

// A SYN on a synchronized connection may come from a peer that restarted:
// a challenge ACK lets it send the RST that ends ours.
void tcp_syn_challenge(sock* sk, int syn_inerr)
{
    if (syn_inerr)
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSYNCHALLENGE);
    tcp_send_challenge_ack(sk);
}

// The checks every segment of a synchronized connection passes: PAWS, the
// window, RST and SYN inside the window.  A segment that fails them is
// answered here as they say, and the caller drops it.
bool tcp_validate_incoming(sock* sk, const sk_buff* skb, const tcphdr* th, int syn_inerr)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb) && !th->rst) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSESTABREJECTED);
        tcp_send_dupack(sk, skb);
        return false;
    }
    if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq)) {
        // Out of the window: answered with an ACK unless it is a RST.
        if (th->rst)
            return false;
        if (th->syn)
            tcp_syn_challenge(sk, syn_inerr);
        else
            tcp_send_dupack(sk, skb);
        return false;
    }
    if (th->rst) {
        // Only a RST exactly at rcv_nxt resets; others are challenged.
        if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk);
        return false;
    }
    if (th->syn) {
        tcp_syn_challenge(sk, syn_inerr);
        return false;
    }
    return true;
}

void tcp_init_metrics_and_cc(sock* sk)
{
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    tcp_init_buffer_space(sk);
}

// The SYN-ACK of a Fast Open connect: remembers the peer's cookie and MSS
// and whether our SYN with data seems lost, and resends at once the data
// the SYN-ACK did not take.  True when data was resent.
bool tcp_rcv_fastopen_synack(sock* sk, sk_buff* synack, tcp_fo_cookie* cookie)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* data = tp->syn_data ? tcp_write_queue_head(sk) : nullptr;
    u16 mss = tp->rx_opt.mss_clamp;

    if (data == tcp_send_head(sk))
        data = nullptr;
    if (mss == tp->rx_opt.user_mss) {
        // The user's MSS hid what the peer announced.
        tcp_options_received opt;
        tcp_clear_options(&opt);
        opt.user_mss = opt.mss_clamp = 0;
        tcp_parse_options(synack, &opt, nullptr, 0, nullptr);
        mss = opt.mss_clamp;
    }
    if (!tp->syn_fastopen)
        cookie->len = -1;
    // A retransmitted SYN with data answered without a cookie: a path
    // that drops such SYNs.
    bool syn_drop = cookie->len <= 0 && data && tp->total_retrans;
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop);

    if (data) {
        tcp_for_write_queue_from(data, sk) {
            if (data == tcp_send_head(sk) || __tcp_retransmit_skb(sk, data))
                break;
        }
        tcp_rearm_rto(sk);
        return true;
    }
    tp->syn_data_acked = tp->syn_data;
    return false;
}

}  // namespace

extern "C" {

void tcp_reset(sock* sk)
{
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        sk->sk_err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->sk_err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->sk_err = ECONNRESET;
    }
    smp_wmb();
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
    tcp_done(sk);
}

// A FIN was received in order: the read side ends and the state moves on.
void tcp_fin(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_csk_schedule_ack(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        inet_csk(sk)->icsk_ack.pingpong = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
        break;
    case TCP_LAST_ACK:
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close: our FIN is not yet acknowledged.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        printk(KERN_ERR "TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
        break;
    }
    // Nothing out of order can be read after the FIN.
    __skb_queue_purge(&tp->out_of_order_queue);
    if (tcp_is_sack(tp))
        tcp_sack_reset(&tp->rx_opt);
    sk_mem_reclaim(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
        else
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN_BAND);
    }
}

void tcp_finish_connect(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    if (skb) {
        icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
    }
    icsk->icsk_af_ops->rebuild_header(sk);
    tcp_init_metrics_and_cc(sk);
    tp->lsndtime = tcp_time_stamp;
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    if (!tp->rx_opt.snd_wscale)
        __tcp_fast_path_on(tp, tp->snd_wnd);
    else
        tp->pred_flags = 0;
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT_BAND);
    }
}

}  // extern "C"

namespace {

// Header prediction: the segment is the next in order, with the flags and
// window expected, and acknowledges nothing beyond what was sent.
bool tcp_header_predicted(const tcp_sock* tp, const sk_buff* skb, const tcphdr* th)
{
    return (tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
           !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt);
}

// On the fast path the timestamp becomes ts_recent when nothing was
// received since our last ACK.
void tcp_fast_path_ts_recent(tcp_sock* tp, int tcp_header_len)
{
    if (tcp_header_len == (int)(sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) && tp->rcv_nxt == tp->rcv_wup)
        tcp_store_ts_recent(tp);
}

void tcp_drop_bad_checksum(sock* sk, sk_buff* skb)
{
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    __kfree_skb(skb);
}

// What the fast path did with a predicted segment: took it whole, left it
// to the slow path untouched, or checked it but found no memory to queue
// it, which leaves it to the steps after the slow path's checks.
enum class fast_path { done, slow_path, no_memory };

// Predicted data: straight into the reader's vector when the reader waits
// for it, else onto the receive queue; then its ACK, and an ACK of ours.
fast_path tcp_rcv_fast_data(sock* sk, sk_buff* skb, int tcp_header_len, unsigned int len)
{
    tcp_sock* tp = tcp_sk(sk);
    bool eaten = false;
    bool fragstolen = false;
    int payload = len - tcp_header_len;
    if (payload <= tp->ucopy.len && tcp_ucopy_ready(sk) &&
        !tcp_ucopy_copy(sk, skb, tcp_header_len, payload, !skb_csum_unnecessary(skb))) {
        eaten = true;
        tcp_fast_path_ts_recent(tp, tcp_header_len);
        tcp_rcv_rtt_measure_ts(sk, skb);
        __skb_pull(skb, tcp_header_len);
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPHITSTOUSER);
    } else {
        if (tcp_checksum_complete(skb)) {
            tcp_drop_bad_checksum(sk, skb);
            return fast_path::done;
        }
        if ((int)skb->truesize > sk->sk_forward_alloc)
            return fast_path::no_memory;
        tcp_fast_path_ts_recent(tp, tcp_header_len);
        tcp_rcv_rtt_measure_ts(sk, skb);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPHITS);
        skb_dst_drop(skb);
        eaten = tcp_queue_rcv(sk, skb, tcp_header_len, &fragstolen);
    }
    tcp_event_data_recv(sk, skb);
    if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
        tcp_ack(sk, skb, FLAG_DATA);
        tcp_data_snd_check(sk);
        // Data sent just now may have carried our ACK already.
        if (inet_csk_ack_scheduled(sk))
            __tcp_ack_snd_check(sk, 0);
    } else {
        __tcp_ack_snd_check(sk, 0);
    }
    if (eaten)
        kfree_skb_partial(skb, fragstolen);
    sk->sk_data_ready(sk, 0);
    return fast_path::done;
}

// A predicted segment: a pure ACK, or data in order.  Only the aligned
// timestamp may come as an option, and it must pass PAWS.
fast_path tcp_rcv_fast_path(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len)
{
    tcp_sock* tp = tcp_sk(sk);
    int tcp_header_len = tp->tcp_header_len;
    if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
        if (!tcp_parse_aligned_timestamp(tp, th))
            return fast_path::slow_path;
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
        if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
            return fast_path::slow_path;
    }
    if (len > (unsigned)tcp_header_len)
        return tcp_rcv_fast_data(sk, skb, tcp_header_len, len);
    if (len < (unsigned)tcp_header_len) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
        __kfree_skb(skb);
        return fast_path::done;
    }
    // A pure ACK.
    tcp_fast_path_ts_recent(tp, tcp_header_len);
    tcp_ack(sk, skb, 0);
    __kfree_skb(skb);
    tcp_data_snd_check(sk);
    return fast_path::done;
}

// The steps from the ACK on, for a segment that passed the checks: its
// ACK, urgent data and data, then what we have to send.
void tcp_rcv_acceptable(sock* sk, sk_buff* skb, const tcphdr* th)
{
    skb_sole_owner seg(skb);
    if (tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) < 0)
        return;
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, seg.release());
    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
}

// The slow path's checks: the checksum, and those of a synchronized
// connection.  A segment that fails them is dropped.
bool tcp_rcv_slow_checks(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len)
{
    if (len < (unsigned)(th->doff << 2) || tcp_checksum_complete(skb)) {
        tcp_drop_bad_checksum(sk, skb);
        return false;
    }
    if ((!th->ack && !th->rst) || !tcp_validate_incoming(sk, skb, th, 1)) {
        __kfree_skb(skb);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// The established state: header prediction picks in-order data and pure
// ACKs; anything else takes the slow path through the full checks.
int tcp_rcv_established(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len)
{
    tcp_sock* tp = tcp_sk(sk);
    // Accepted connections, and those whose route went stale, learn it here
    // so early demultiplexing can skip the route lookup.
    if (!sk->sk_rx_dst)
        inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
    tp->rx_opt.saw_tstamp = 0;
    fast_path fast = tcp_header_predicted(tp, skb, th) ? tcp_rcv_fast_path(sk, skb, th, len) : fast_path::slow_path;
    if (fast == fast_path::done)
        return 0;
    // A predicted segment the fast path had no memory for passed the slow
    // path's checks already.
    if (fast == fast_path::slow_path && !tcp_rcv_slow_checks(sk, skb, th, len))
        return 0;
    tcp_rcv_acceptable(sk, skb, th);
    return 0;
}

}  // extern "C"

namespace {

// What a step of the state machine leaves of a segment's processing: the
// next step, nothing more (the segment is dropped), or a RST that the
// caller sends (the segment is then still the caller's).
enum class rcv_step { next, stop, reset };

// The caller answers the segment with a RST and frees it.
int tcp_hand_back_for_reset(skb_sole_owner& seg)
{
    (void)seg.release();
    return 1;
}

// A listener answers a SYN with a request sock of its own, an ACK with a
// RST, and drops anything else.
int tcp_rcv_listen(sock* sk, sk_buff* skb, const tcphdr* th)
{
    if (th->ack)
        return 1;
    if (th->rst || !th->syn || th->fin) {
        __kfree_skb(skb);
        return 0;
    }
    if (inet_csk(sk)->icsk_af_ops->conn_request(sk, skb) < 0)
        return 1;
    kfree_skb(skb);
    return 0;
}

// A segment SYN-SENT refuses: what its options set is forgotten.
rcv_step tcp_synsent_refuse(tcp_sock* tp, int saved_clamp, rcv_step step)
{
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = saved_clamp;
    return step;
}

// The SYN-ACK is accepted: the connection takes the peer's sequence
// numbers, window and options and is established.
void tcp_synsent_connect(sock* sk, sk_buff* skb, const tcphdr* th, const u8* hash_location)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    // ECN stays on only if the peer answered our offer with ECE alone.
    if (!th->ece || th->cwr)
        tp->ecn_flags &= ~TCP_ECN_OK;
    tcp_init_wl(tp, TCP_SKB_CB(skb)->seq);
    tcp_ack(sk, skb, FLAG_SLOWPATH);

    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
    tp->snd_wnd = ntohs(th->window);
    if (!tp->rx_opt.wscale_ok) {
        tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
        tp->window_clamp = min(tp->window_clamp, 65535U);
    }
    if (tp->rx_opt.saw_tstamp) {
        tp->rx_opt.tstamp_ok = 1;
        tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
        tcp_store_ts_recent(tp);
    } else {
        tp->tcp_header_len = sizeof(tcphdr);
    }
    if (tcp_is_sack(tp) && sysctl_tcp_fack)
        tcp_enable_fack(tp);
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    tp->copied_seq = tp->rcv_nxt;
    tcp_cookie_synack_received(tp, hash_location);
    tcp_cookie_synack_data(sk, skb, hash_location);
    smp_mb();
    tcp_finish_connect(sk, skb);
}

// A segment with ACK in SYN-SENT: it must acknowledge our SYN; with RST it
// refuses the connection, with SYN it completes it.
rcv_step tcp_rcv_synsent_ack(sock* sk, sk_buff* skb, const tcphdr* th, const u8* hash_location, tcp_fo_cookie* foc,
                             int saved_clamp)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
        return tcp_synsent_refuse(tp, saved_clamp, rcv_step::reset);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
        !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp)) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSACTIVEREJECTED);
        return tcp_synsent_refuse(tp, saved_clamp, rcv_step::reset);
    }
    if (th->rst) {
        tcp_reset(sk);
        return rcv_step::stop;
    }
    if (!th->syn)
        return tcp_synsent_refuse(tp, saved_clamp, rcv_step::stop);

    tcp_synsent_connect(sk, skb, th, hash_location);
    if ((tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, foc))
        return rcv_step::next;
    if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
        // Someone waits to send: the first data carries the ACK.
        inet_csk_schedule_ack(sk);
        icsk->icsk_ack.lrcvtime = tcp_time_stamp;
        tcp_enter_quickack_mode(sk);
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return rcv_step::stop;
    }
    tcp_send_ack(sk);
    return rcv_step::next;
}

// A segment without ACK in SYN-SENT: only a SYN is taken, a simultaneous
// open, which moves to SYN-RECEIVED and answers with a SYN-ACK.
rcv_step tcp_rcv_synsent_no_ack(sock* sk, const sk_buff* skb, const tcphdr* th, int saved_clamp)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (th->rst || (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0)) || !th->syn)
        return tcp_synsent_refuse(tp, saved_clamp, rcv_step::stop);
    tcp_set_state(sk, TCP_SYN_RECV);
    if (tp->rx_opt.saw_tstamp) {
        tp->rx_opt.tstamp_ok = 1;
        tcp_store_ts_recent(tp);
        tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        tp->tcp_header_len = sizeof(tcphdr);
    }
    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
    tp->snd_wnd = ntohs(th->window);
    tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
    tp->max_window = tp->snd_wnd;
    // The peer's SYN must offer ECN too, as an answer would.
    if (!(th->ece && th->cwr))
        tp->ecn_flags &= ~TCP_ECN_OK;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    tcp_send_synack(sk);
    return rcv_step::stop;
}

// SYN-SENT: our SYN waits for the peer's SYN-ACK, or for its SYN when both
// open at once.  On the next step the connection is established: the
// caller takes urgent data and sends what waited.
int tcp_rcv_syn_sent(sock* sk, sk_buff* skb, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    skb_sole_owner seg(skb);
    int saved_clamp = tp->rx_opt.mss_clamp;
    const u8* hash_location = nullptr;
    tcp_fo_cookie foc = {.len = -1, .val = {}};
    tcp_parse_options(skb, &tp->rx_opt, &hash_location, 0, &foc);
    if (tp->rx_opt.saw_tstamp)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    rcv_step step = th->ack ? tcp_rcv_synsent_ack(sk, skb, th, hash_location, &foc, saved_clamp)
                            : tcp_rcv_synsent_no_ack(sk, skb, th, saved_clamp);
    switch (step) {
    case rcv_step::reset:
        return tcp_hand_back_for_reset(seg);
    case rcv_step::stop:
        return 0;
    case rcv_step::next:
        break;
    }
    tcp_urg(sk, skb, th);
    seg.reset();
    tcp_data_snd_check(sk);
    return 0;
}

// SYN-RECEIVED, its handshake acknowledged: the connection is established.
// A Fast Open child was set up when its SYN came, and its reader may have
// consumed data already.
void tcp_synrecv_established(sock* sk, const sk_buff* skb, const tcphdr* th, request_sock* req)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (req) {
        if (tcp_rsk(req)->snt_synack)
            tcp_valid_rtt_meas(sk, tcp_time_stamp - tcp_rsk(req)->snt_synack);
        tp->total_retrans = req->num_retrans;
        reqsk_fastopen_remove(sk, req, false);
    } else {
        tp->copied_seq = tp->rcv_nxt;
    }
    smp_mb();
    tcp_set_state(sk, TCP_ESTABLISHED);
    sk->sk_state_change(sk);
    if (sk->sk_socket)
        sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT_BAND);
    tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
    tp->snd_wnd = ntohs(th->window) << tp->rx_opt.snd_wscale;
    tcp_init_wl(tp, TCP_SKB_CB(skb)->seq);
    if (tp->rx_opt.tstamp_ok)
        tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
    if (req) {
        tcp_rearm_rto(sk);
    } else {
        icsk->icsk_af_ops->rebuild_header(sk);
        tcp_init_metrics_and_cc(sk);
        tcp_mtup_init(sk);
    }
    tp->lsndtime = tcp_time_stamp;
    tcp_initialize_rcv_mss(sk);
    tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

// FIN-WAIT-2 of an orphan: nobody reads, so the connection ends on data
// after the FIN or when the linger time is negative, and otherwise waits
// out its linger time in a timer or in TIME-WAIT.
rcv_step tcp_orphan_fin_wait2(sock* sk, const sk_buff* skb, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->linger2 < 0 ||
        (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt))) {
        tcp_done(sk);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONDATA);
        return rcv_step::reset;
    }
    int tmo = tcp_fin_time(sk);
    if (tmo > TCP_TIMEWAIT_LEN) {
        inet_csk_reset_keepalive_timer(sk, tmo - TCP_TIMEWAIT_LEN);
    } else if (th->fin || sock_owned_by_user(sk)) {
        // A FIN may follow at once; the keepalive timer moves the sock to
        // TIME-WAIT otherwise.
        inet_csk_reset_keepalive_timer(sk, tmo);
    } else {
        tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
        return rcv_step::stop;
    }
    return rcv_step::next;
}

// FIN-WAIT-1: once our FIN is acknowledged the sending side is closed and
// the state is FIN-WAIT-2.  A Fast Open child may get here before its
// handshake completed.
rcv_step tcp_fin_wait1_ack(sock* sk, const sk_buff* skb, const tcphdr* th, request_sock* req, bool acceptable)
{
    tcp_sock* tp = tcp_sk(sk);
    if (req) {
        if (!acceptable)
            return rcv_step::reset;
        reqsk_fastopen_remove(sk, req, false);
        tcp_rearm_rto(sk);
    }
    if (tp->snd_una != tp->write_seq)
        return rcv_step::next;
    tcp_set_state(sk, TCP_FIN_WAIT2);
    sk->sk_shutdown |= SEND_SHUTDOWN;
    dst_entry* dst = __sk_dst_get(sk);
    if (dst)
        dst_confirm(dst);
    if (sock_flag(sk, SOCK_DEAD))
        return tcp_orphan_fin_wait2(sk, skb, th);
    sk->sk_state_change(sk);
    return rcv_step::next;
}

// The segment's ACK, and the state change it brings when it acknowledges
// our SYN or FIN: SYN-RECEIVED becomes ESTABLISHED, FIN-WAIT-1 becomes
// FIN-WAIT-2, CLOSING ends in TIME-WAIT and LAST-ACK in CLOSED.
rcv_step tcp_rcv_state_ack(sock* sk, const sk_buff* skb, const tcphdr* th, request_sock* req)
{
    tcp_sock* tp = tcp_sk(sk);
    bool acceptable = tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) > 0;
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
        if (!acceptable)
            return rcv_step::reset;
        tcp_synrecv_established(sk, skb, th, req);
        return rcv_step::next;
    case TCP_FIN_WAIT1:
        return tcp_fin_wait1_ack(sk, skb, th, req, acceptable);
    case TCP_CLOSING:
        if (tp->snd_una != tp->write_seq)
            return rcv_step::next;
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        return rcv_step::stop;
    case TCP_LAST_ACK:
        if (tp->snd_una != tp->write_seq)
            return rcv_step::next;
        tcp_update_metrics(sk);
        tcp_done(sk);
        return rcv_step::stop;
    default:
        return rcv_step::next;
    }
}

// The segment's data, in the states that still take it: before the peer's
// FIN all of it; after the FIN only a repeat of old data, which
// tcp_data_queue answers as a duplicate.  Data after the user closed the
// receive side resets the connection.
rcv_step tcp_rcv_state_data(sock* sk, skb_sole_owner& seg, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    const sk_buff* skb = seg.get();
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            return rcv_step::next;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
            after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONDATA);
            tcp_reset(sk);
            return rcv_step::reset;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, seg.release());
        return rcv_step::next;
    default:
        return rcv_step::next;
    }
}

// The states after SYN-SENT: a Fast Open child's request is checked
// first, then the segment as on any synchronized connection, its ACK with
// the state change it brings, urgent data and data; then what we have to
// send.
int tcp_rcv_synchronized(sock* sk, sk_buff* skb, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    skb_sole_owner seg(skb);
    request_sock* req = tp->fastopen_rsk;
    if (req) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        if (!tcp_check_req(sk, skb, req, nullptr, true))
            return 0;
    }
    if (!tcp_validate_incoming(sk, skb, th, 0) || (!th->ack && !th->rst))
        return 0;
    switch (tcp_rcv_state_ack(sk, skb, th, req)) {
    case rcv_step::reset:
        return tcp_hand_back_for_reset(seg);
    case rcv_step::stop:
        return 0;
    case rcv_step::next:
        break;
    }
    tcp_urg(sk, skb, th);
    if (tcp_rcv_state_data(sk, seg, th) == rcv_step::reset)
        return tcp_hand_back_for_reset(seg);
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    return 0;
}

}  // namespace

extern "C" {

// Every state but ESTABLISHED and TIME_WAIT; returns non-zero when the
// caller should answer with a RST (the segment is then still the
// caller's, otherwise it was consumed here).
int tcp_rcv_state_process(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int)
{
    tcp_sk(sk)->rx_opt.saw_tstamp = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        __kfree_skb(skb);
        return 0;
    case TCP_LISTEN:
        return tcp_rcv_listen(sk, skb, th);
    case TCP_SYN_SENT:
        return tcp_rcv_syn_sent(sk, skb, th);
    default:
        return tcp_rcv_synchronized(sk, skb, th);
    }
}

}  // extern "C"
