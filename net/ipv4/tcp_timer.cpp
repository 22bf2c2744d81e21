// TCP timers: retransmission timeouts with backoff and give-up, the
// zero-window probe, the delayed ACK, keepalive probing, the orphan's
// FIN_WAIT2 end and a listener's SYN-ACK retransmission.
#include <net/tcp.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/printk.h>
#include <drelm/log2.h>

extern "C" {
// Handles the expiry of a TCP sock's timers. The write and delayed-ACK callbacks lock the sock and
// run their handler when no user holds it; otherwise they set a deferred bit and take a reference
// for later. The write handler reads one pending event and passes it to retransmission or to
// window probing, which therefore share a timer. The keepalive callback also serves listeners and
// orphans in FIN_WAIT2. Give-up decisions meet in tcp_write_err, which ends the connection, so
// callers leave at once after it.
int sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
int sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_retries1 = TCP_RETR1;
int sysctl_tcp_retries2 = TCP_RETR2;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_thin_linear_timeouts;
}

namespace {

constexpr unsigned int KEEPALIVE_RETRY_OWNED = HZ / 20;

// A soft error noted earlier says more than a plain timeout, so it wins over ETIMEDOUT. The error
// is set before the report so that a woken user finds it, and tcp_done closes the sock last.
void tcp_write_err(sock* sk)
{
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONTIMEOUT);
}

// Kills an orphan when orphans or TCP memory are over their limits.
int tcp_out_of_resources(sock* sk, int do_reset)
{
    tcp_sock* tp = tcp_sk(sk);
    // Raises the sock's weight in tcp_check_oom: an orphan that is long silent or due no reset
    // adds 1, a soft error another 1, so such socks reach the limits sooner.
    int shift = 0;
    if (tcp_time_stamp - tp->lsndtime > 2 * TCP_RTO_MAX || !do_reset)
        shift++;
    if (sk->sk_err_soft)
        shift++;
    if (!tcp_check_oom(sk, shift))
        return 0;
    // Data sent within the time-wait length, or a closed window with nothing in flight, brings a
    // reset even if the caller asked for none, since the peer may still hold state for the
    // connection.
    if ((s32)(tcp_time_stamp - tp->lsndtime) <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
        do_reset = 1;
    if (do_reset)
        tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONMEMORY);
    return 1;
}

// Retries an orphan gets. With the setting at 0 a live path gets 8 and a dead one 0; a setting of
// 3 stays 3, unless the path is dead and a soft error was noted, which gives 0.
int tcp_orphan_retries(sock* sk, int alive)
{
    int retries = sysctl_tcp_orphan_retries;
    if (sk->sk_err_soft && !alive)
        retries = 0;
    if (retries == 0 && alive)
        retries = 8;
    return retries;
}

// Reacts to a suspected path MTU black hole. The first call turns probing on; later ones halve the
// MSS of search_low, cap it at the base MSS and keep it at 68 less the TCP header length or more.
// With a low MSS of 1000 and a base of 512, the halved 500 is taken.
void tcp_mtu_probing(inet_connection_sock* icsk, sock* sk)
{
    if (sysctl_tcp_mtu_probing) {
        if (!icsk->icsk_mtup.enabled) {
            icsk->icsk_mtup.enabled = 1;
            tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        } else {
            tcp_sock* tp = tcp_sk(sk);
            int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
            mss = min(sysctl_tcp_base_mss, mss);
            mss = max(mss, 68 - (int)tp->tcp_header_len);
            icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
            tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        }
    }
}

// The total time of boundary + 1 transmissions with exponential backoff
// from the base, each interval capped at the maximum RTO.
bool retransmits_timed_out(sock* sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
    if (!inet_csk(sk)->icsk_retransmits)
        return false;
    unsigned int start_ts = tcp_sk(sk)->retrans_stamp;
    if (unlikely(!start_ts))
        start_ts = TCP_SKB_CB(tcp_write_queue_head(sk))->when;
    // A caller's own timeout is used as it is; 0 asks for one derived from boundary. With a 200 ms
    // base and a 120 s cap the threshold is ilog2(600) = 9: boundary 3 gives 15 * 200 ms = 3 s,
    // boundary 15 gives 1023 * 200 ms + 6 * 120 s = 924.6 s.
    if (likely(timeout == 0)) {
        unsigned int rto_base = syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        unsigned int linear_backoff_thresh = ilog2(TCP_RTO_MAX / rto_base);
        if (boundary <= linear_backoff_thresh)
            timeout = ((2 << boundary) - 1) * rto_base;
        else
            timeout = ((2 << linear_backoff_thresh) - 1) * rto_base + (boundary - linear_backoff_thresh) * TCP_RTO_MAX;
    }
    return (u32)(tcp_time_stamp - start_ts) >= timeout;
}

// Returns 1 when the connection has been ended, so the caller must not arm a timer again. The
// limits are set as retry counts but judged as elapsed time.
int tcp_write_timeout(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    int retry_until;
    bool syn_set = false;
    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (icsk->icsk_retransmits)
            dst_negative_advice(sk);
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        syn_set = true;
    } else {
        if (retransmits_timed_out(sk, sysctl_tcp_retries1, 0, false)) {
            tcp_mtu_probing(icsk, sk);
            dst_negative_advice(sk);
        }
        retry_until = sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            const int alive = icsk->icsk_rto < TCP_RTO_MAX;
            retry_until = tcp_orphan_retries(sk, alive);
            int do_reset = alive || !retransmits_timed_out(sk, retry_until, 0, false);
            if (tcp_out_of_resources(sk, do_reset))
                return 1;
        }
    }
    // A user timeout, when set, replaces the computed limit outright; a handshake passes 0 and is
    // measured from the initial RTO.
    if (retransmits_timed_out(sk, retry_until, syn_set ? 0 : icsk->icsk_user_timeout, syn_set)) {
        tcp_write_err(sk);
        return 1;
    }
    return 0;
}

void tcp_probe_timer(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int max_probes;
    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        return;
    }
    max_probes = sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        // The backoff is shifted in to judge the present probe interval: under a 120 s cap, an RTO
        // of 1 s counts as alive at backoff 5 (32 s) but not at 7 (128 s).
        const int alive = ((icsk->icsk_rto << icsk->icsk_backoff) < TCP_RTO_MAX);
        max_probes = tcp_orphan_retries(sk, alive);
        if (tcp_out_of_resources(sk, alive || icsk->icsk_probes_out <= max_probes))
            return;
    }
    if (icsk->icsk_probes_out > max_probes)
        tcp_write_err(sk);
    else
        tcp_send_probe0(sk);
}

// The child of a Fast Open SYN repeats its SYN-ACK with its own timer, as
// the listener's pruner does for other requests.
void tcp_fastopen_synack_timer(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    request_sock* req = tcp_sk(sk)->fastopen_rsk;
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries + 1;

    req->rsk_ops->syn_ack_timeout(sk, req);
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    // The count goes up before the timer is set, so the wait doubles: from a count of 0 and a 1 s
    // initial timeout, the waits armed here are 2 s, 4 s, 8 s, up to the maximum RTO.
    inet_rtx_syn_ack(sk, req);
    req->num_timeout++;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX),
                              TCP_RTO_MAX);
}

}  // namespace

void tcp_retransmit_timer(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    // A delayed early retransmit borrows this timer. It is no timeout, so the backoff below is
    // left alone.
    if (tp->early_retrans_delayed) {
        tcp_resume_early_retransmit(sk);
        return;
    }
    if (tp->fastopen_rsk) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        tcp_fastopen_synack_timer(sk);
        return;
    }
    if (!tp->packets_out)
        return;
    WARN_ON(tcp_write_queue_empty(sk));

    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
        // The peer shrank its window below what we sent.  Keep probing
        // while it still answers.
        if (net_msg_warn && net_ratelimit())
            printk(KERN_DEBUG "Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
                   &inet_sk(sk)->inet_daddr, ntohs(inet_sk(sk)->inet_dport), inet_sk(sk)->inet_num, tp->snd_una,
                   tp->snd_nxt);
        if ((s32)(tcp_time_stamp - tp->rcv_tstamp) > (s32)TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk, 0);
        tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
        // Makes the next send look up the route again. The jump takes the common RTO doubling but
        // skips the retry counters, since the peer still answers.
        __sk_dst_reset(sk);
        goto out_reset_timer;
    }

    if (tcp_write_timeout(sk))
        return;

    // Counted at the first expiry alone, and before the loss state entered below hides which
    // recovery phase was interrupted.
    if (icsk->icsk_retransmits == 0) {
        int mib_idx;
        if (icsk->icsk_ca_state == TCP_CA_Recovery)
            mib_idx = tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERYFAIL : NET_MIB_TCPRENORECOVERYFAIL;
        else if (icsk->icsk_ca_state == TCP_CA_Loss)
            mib_idx = NET_MIB_TCPLOSSFAILURES;
        else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
            mib_idx = tcp_is_sack(tp) ? NET_MIB_TCPSACKFAILURES : NET_MIB_TCPRENOFAILURES;
        else
            mib_idx = NET_MIB_TCPTIMEOUTS;
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
    }

    if (tcp_use_frto(sk))
        tcp_enter_frto(sk);
    else
        tcp_enter_loss(sk, 0);

    if (tcp_retransmit_skb(sk, tcp_write_queue_head(sk)) != 0) {
        // Not sent (busy copy, window, memory, route or queue drop): no
        // backoff, retry soon.
        if (!icsk->icsk_retransmits)
            icsk->icsk_retransmits = 1;
        // A local shortage is retried after the shorter of the two times, not after a long RTO.
        // With icsk_retransmits at 1 the timeout isn't counted twice and the elapsed-time checks
        // begin to apply.
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min(icsk->icsk_rto, TCP_RESOURCE_PROBE_INTERVAL),
                                  TCP_RTO_MAX);
        return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;

out_reset_timer:
    if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
        tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH && icsk->icsk_retransmits <= 6) {
        // A thin stream keeps linear timeouts for its first retries.
        icsk->icsk_backoff = 0;
        icsk->icsk_rto = min(__tcp_set_rto(tp), TCP_RTO_MAX);
    } else {
        icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    if (retransmits_timed_out(sk, sysctl_tcp_retries1 + 1, 0, false))
        __sk_dst_reset(sk);
}

namespace {

// The armed timer owns a reference on the sock, dropped at the end. When a user holds the sock,
// the deferred bit leaves the work to the release of the lock, and an extra reference keeps the
// sock until then; test_and_set_bit takes that reference once even if the timer fires again
// meanwhile.
void tcp_write_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_write_timer_handler(sk);
    } else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_delack_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_delack_timer_handler(sk);
    } else {
        inet_csk(sk)->icsk_ack.blocked = 1;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOCKED);
        if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_synack_timer(sock* sk)
{
    inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
}

void tcp_keepalive_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 elapsed;

    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, KEEPALIVE_RETRY_OWNED);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        tcp_synack_timer(sk);
        goto out;
    }
    // The part of the FIN wait beyond the time-wait length goes to a time-wait entry: of 90 s with
    // a length of 60 s, 30 s. If nothing is left over, or linger2 is negative, a reset ends the
    // connection.
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->linger2 >= 0) {
            const int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC);
        goto death;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
        goto out;

    elapsed = keepalive_time_when(tp);
    if (tp->packets_out || tcp_send_head(sk))
        goto resched;
    elapsed = keepalive_time_elapsed(tp);
    // Idle for the full keepalive time. With a user timeout set, elapsed time decides, though at
    // least one probe must have gone out; without one, the number of probes does.
    if (elapsed >= (u32)keepalive_time_when(tp)) {
        if ((icsk->icsk_user_timeout != 0 && elapsed >= icsk->icsk_user_timeout && icsk->icsk_probes_out > 0) ||
            (icsk->icsk_user_timeout == 0 && icsk->icsk_probes_out >= keepalive_probes(tp))) {
            tcp_send_active_reset(sk, GFP_ATOMIC);
            tcp_write_err(sk);
            goto out;
        }
        // A positive result means the probe could not leave for local reasons, so it isn't counted
        // against the peer and is tried again soon.
        if (tcp_write_wakeup(sk) <= 0) {
            icsk->icsk_probes_out++;
            elapsed = keepalive_intvl_when(tp);
        } else {
            elapsed = TCP_RESOURCE_PROBE_INTERVAL;
        }
    } else {
        elapsed = keepalive_time_when(tp) - elapsed;
    }
    sk_mem_reclaim(sk);
resched:
    inet_csk_reset_keepalive_timer(sk, elapsed);
    goto out;
death:
    tcp_done(sk);
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

}  // namespace

extern "C" {

void tcp_init_xmit_timers(sock* sk) { inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer); }

void tcp_write_timer_handler(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    int event;
    if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
        goto out;
    if (time_after(icsk->icsk_timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
        goto out;
    }
    event = icsk->icsk_pending;
    // Cleared before the call, because the event's handler may arm a new event, which clearing
    // afterwards would lose.
    icsk->icsk_pending = 0;
    switch (event) {
    case ICSK_TIME_RETRANS:
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        tcp_probe_timer(sk);
        break;
    }
out:
    sk_mem_reclaim(sk);
}

void tcp_delack_timer_handler(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    sk_mem_reclaim_partial(sk);
    if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        goto out;
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        goto out;
    }
    icsk->icsk_ack.pending &= ~ICSK_ACK_TIMER;
    if (!skb_queue_empty(&tp->ucopy.prequeue)) {
        sk_buff* skb;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSCHEDULERFAILED);
        while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
            sk_backlog_rcv_of(sk, skb);
        tp->ucopy.memory = 0;
    }
    if (inet_csk_ack_scheduled(sk)) {
        // Outside pingpong mode the delay was too short, so it doubles, up to the RTO. In pingpong
        // mode the reply that should have carried the ACK didn't come, so the mode ends and the
        // delay returns to its minimum.
        if (!icsk->icsk_ack.pingpong) {
            icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
        } else {
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKS);
    }
out:
    if (tcp_under_memory_pressure(sk))
        sk_mem_reclaim(sk);
}

void tcp_syn_ack_timeout(sock*, request_sock*) { NET_INC_STATS_BH(&init_net, NET_MIB_TCPTIMEOUTS); }

// Starts the timer on the change from off to on, judged by SOCK_KEEPOPEN, so the flag must still
// hold its old value here. A listener is skipped because it uses this timer for its SYN-ACKs.
void tcp_set_keepalive(sock* sk, int val)
{
    if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}

}  // extern "C"
