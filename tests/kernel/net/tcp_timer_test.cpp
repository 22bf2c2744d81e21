// The TCP timers fired by hand on a sender holding ten unacknowledged
// segments: when a retransmission timeout gives up, how the RTO grows (and
// does not, when the resend failed locally), the zero-window and thin-stream
// rules, the delayed ACK's timeout adaptation and keepalive probing.
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <net/inet_sock.h>
#include "tcp_sender_fixture.h"

namespace {

// Nothing routes to the peer: whatever the timers send goes nowhere.  The
// receive side is set up as far as an ACK's window needs.
void address(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->rcv_wnd = tp->rcv_ssthresh = tp->window_clamp = 65535;
    tp->mss_cache = tp->advmss = 536;
    inet_csk(sk)->icsk_ack.rcv_mss = 536;
    inet_sock* inet = inet_sk(sk);
    inet->inet_daddr = htonl(0xc0000201);
    inet->inet_saddr = htonl(0xc0000202);
    inet->inet_dport = htons(9);
    inet->inet_sport = htons(40002);
}

void fire_retransmit(sock* sk)
{
    local_bh_disable();
    tcp_retransmit_timer(sk);
    local_bh_enable();
}

long timer_in(unsigned long timeout) { return (long)(timeout - jiffies); }

// A timer armed `want` ticks ahead, allowing for the ticks since and for
// the slack (under 1/256) that the timer wheel may add to long timers.
bool due_in(unsigned long timeout, long want)
{
    long t = timer_in(timeout);
    return t <= want + want / 256 && t > want - 5;
}

// Giving up: the episode's first retransmission lies `age` ticks back (the
// early cases allow for the clock moving on).
// Data waits 1023 * 200 + 6 * 120000 with 15 retries, a SYN 127 * 1000 with
// 6, and a user timeout replaces the data rule; a pending soft error is
// what the socket reports.
KTEST_STAGE(KTEST_LATE, tcptimer, retransmission_gives_up)
{
    const struct {
        const char* what;
        int state;
        u32 age, user_timeout;
        int soft_err;
        bool gives_up;
    } cases[] = {
        {"data, just early", TCP_ESTABLISHED, 924600 - 20, 0, 0, false},
        {"data, at the limit", TCP_ESTABLISHED, 924600, 0, 0, true},
        {"data, soft error reported", TCP_ESTABLISHED, 924600, 0, EHOSTUNREACH, true},
        {"user timeout, just early", TCP_ESTABLISHED, 5000 - 20, 5000, 0, false},
        {"user timeout, at the limit", TCP_ESTABLISHED, 5000, 5000, 0, true},
        {"SYN, just early", TCP_SYN_SENT, 127000 - 20, 0, 0, false},
        {"SYN, at the limit", TCP_SYN_SENT, 127000, 0, 0, true},
        {"SYN ignores the user timeout", TCP_SYN_SENT, 5000, 5000, 0, false},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        inet_connection_sock* icsk = inet_csk(f.sk);
        address(f.sk);
        f.sk->sk_state = c.state;
        for (int k = 0; k < NSEG; k++)
            TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp - c.age;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        tp->retrans_stamp = tcp_time_stamp - c.age;
        icsk->icsk_retransmits = 3;
        icsk->icsk_rto = TCP_RTO_MAX;
        icsk->icsk_user_timeout = c.user_timeout;
        f.sk->sk_err_soft = c.soft_err;
        f.hold_retransmissions();
        unsigned long aborts = mib(NET_MIB_TCPABORTONTIMEOUT);
        fire_retransmit(f.sk);
        bool ok;
        if (c.gives_up) {
            ok = KEXPECT_EQ(f.sk->sk_state, TCP_CLOSE);
            ok &= KEXPECT_EQ(f.sk->sk_err, c.soft_err ? c.soft_err : ETIMEDOUT);
            ok &= KEXPECT_EQ(mib(NET_MIB_TCPABORTONTIMEOUT) - aborts, 1ul);
        } else {
            ok = KEXPECT_EQ(f.sk->sk_state, c.state);
            ok &= KEXPECT_EQ(f.sk->sk_err, 0);
            ok &= KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
        }
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// A resend that fails here (our copy still queued, and the same for memory,
// route or window) is no timeout: no backoff, no doubled RTO, and a retry
// within min(RTO, 500).  The episode still counts as one retransmission.
KTEST_STAGE(KTEST_LATE, tcptimer, local_failure_keeps_backoff)
{
    const struct {
        u32 rto;
        long retry;
    } cases[] = {{1000, 500}, {300, 300}, {TCP_RTO_MAX, 500}};
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        inet_connection_sock* icsk = inet_csk(f.sk);
        for (int k = 0; k < NSEG; k++)
            TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        icsk->icsk_rto = c.rto;
        f.hold_retransmissions();
        unsigned long timeouts = mib(NET_MIB_TCPTIMEOUTS);
        fire_retransmit(f.sk);
        bool ok = KEXPECT_EQ(icsk->icsk_backoff, 0u);
        ok &= KEXPECT_EQ(icsk->icsk_retransmits, 1u);
        ok &= KEXPECT_EQ(icsk->icsk_rto, c.rto);
        ok &= KEXPECT_EQ(tp->retrans_stamp, 0u);
        ok &= KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
        ok &= KEXPECT_TRUE(due_in(icsk->icsk_timeout, c.retry));
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPTIMEOUTS) - timeouts, 1ul);
        // A second failure is still the same episode.
        fire_retransmit(f.sk);
        ok &= KEXPECT_EQ(icsk->icsk_backoff, 0u);
        ok &= KEXPECT_EQ(icsk->icsk_retransmits, 1u);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPTIMEOUTS) - timeouts, 1ul);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: rto %u", c.rto);
    }
}

// A timeout enters Loss with the window at one segment and ssthresh from
// the algorithm; a second timeout in the same episode keeps that ssthresh
// instead of halving the already collapsed window.
KTEST_STAGE(KTEST_LATE, tcptimer, repeated_timeout_keeps_ssthresh)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    const int saved = sysctl_tcp_frto;
    sysctl_tcp_frto = 0;
    tcp_sock* tp = f.tp;
    inet_connection_sock* icsk = inet_csk(f.sk);
    for (int k = 0; k < NSEG; k++)
        TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 10;
    tp->snd_ssthresh = 20;
    f.hold_retransmissions();
    fire_retransmit(f.sk);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Loss);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->snd_cwnd, 1u);
    KEXPECT_EQ(tp->lost_out, u32(NSEG));
    tp->snd_cwnd = 8;
    fire_retransmit(f.sk);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Loss);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->snd_cwnd, 1u);
    sysctl_tcp_frto = saved;
}

// A peer advertising a zero window is probed by timeouts that double the
// RTO up to 120000 without counting as retries, as long as it keeps
// acknowledging; after more than 120 s of silence the connection is given
// up.  A thin established stream (under four segments in flight) with
// linear timeouts keeps its RTT-based RTO for the first six retries.
KTEST_STAGE(KTEST_LATE, tcptimer, rto_growth)
{
    const struct {
        const char* what;
        int nseg;
        bool thin;
        u32 retransmits, rto, silent;
        u32 want_rto;
        bool gives_up;
    } cases[] = {
        {"doubles", NSEG, false, 0, 1000, 0, 2000, false},
        {"capped", NSEG, false, 0, 80000, 0, TCP_RTO_MAX, false},
        {"stays at the cap", NSEG, false, 5, TCP_RTO_MAX, 0, TCP_RTO_MAX, false},
        {"peer silent almost 120 s: still probed", NSEG, false, 5, 4000, TCP_RTO_MAX - 20, 8000, false},
        {"peer silent longer: given up", NSEG, false, 5, 4000, TCP_RTO_MAX + 1, 0, true},
        {"thin stream, linear", 2, true, 6, 4000, 0, 300, false},
        {"thin stream after six retries", 2, true, 7, 4000, 0, 8000, false},
        {"thin stream, linear timeouts off", 2, false, 0, 4000, 0, 8000, false},
        {"four in flight is not thin", 4, true, 0, 4000, 0, 8000, false},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open(c.nseg));
        tcp_sock* tp = f.tp;
        inet_connection_sock* icsk = inet_csk(f.sk);
        for (int k = 0; k < c.nseg; k++)
            TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
        tp->snd_wnd = 0;
        tp->snd_cwnd = 10;
        tp->srtt = 800;  // 100 ms
        tp->rttvar = 200;
        tp->thin_lto = c.thin;
        tp->rcv_tstamp = tcp_time_stamp - c.silent;
        icsk->icsk_retransmits = c.retransmits;
        icsk->icsk_backoff = 3;
        icsk->icsk_rto = c.rto;
        f.hold_retransmissions();
        fire_retransmit(f.sk);
        bool ok;
        if (c.gives_up) {
            ok = KEXPECT_EQ(f.sk->sk_state, TCP_CLOSE);
            ok &= KEXPECT_EQ(f.sk->sk_err, ETIMEDOUT);
        } else {
            ok = KEXPECT_EQ(f.sk->sk_state, TCP_ESTABLISHED);
            ok &= KEXPECT_EQ(icsk->icsk_rto, c.want_rto);
            ok &= KEXPECT_EQ(icsk->icsk_retransmits, c.retransmits);
            ok &= KEXPECT_EQ(icsk->icsk_backoff, c.want_rto == 300 ? 0u : 3u);
            ok &= KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Loss);
            ok &= KEXPECT_TRUE(due_in(icsk->icsk_timeout, c.want_rto));
        }
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// A delayed ACK that fires takes an interactive socket out of interactive
// mode with the minimum timeout; on a bulk socket it doubles the timeout up
// to the RTO.  One not yet due is only re-armed.
KTEST_STAGE(KTEST_LATE, tcptimer, delayed_ack_timeout)
{
    const struct {
        const char* what;
        int pingpong;
        u32 ato, rto;
        long due_in;
        u32 want_ato;
        bool sent;
    } cases[] = {
        {"interactive", 1, 200, 1000, 0, TCP_ATO_MIN, true},
        {"bulk doubles", 0, TCP_ATO_MIN, 1000, 0, 2 * TCP_ATO_MIN, true},
        {"bulk capped by the RTO", 0, 800, 1000, 0, 1000, true},
        {"bulk, small RTO", 0, 100, 150, 0, 150, true},
        {"not yet due", 1, 200, 1000, 30, 200, false},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open(0));
        address(f.sk);
        inet_connection_sock* icsk = inet_csk(f.sk);
        icsk->icsk_ack.pingpong = c.pingpong;
        icsk->icsk_ack.ato = c.ato;
        icsk->icsk_rto = c.rto;
        icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + c.due_in;
        unsigned long delayed = mib(NET_MIB_DELAYEDACKS);
        local_bh_disable();
        tcp_delack_timer_handler(f.sk);
        local_bh_enable();
        bool ok = KEXPECT_EQ(icsk->icsk_ack.ato, c.want_ato);
        ok &= KEXPECT_EQ(icsk->icsk_ack.pingpong, c.sent ? 0 : c.pingpong);
        ok &= KEXPECT_EQ(mib(NET_MIB_DELAYEDACKS) - delayed, c.sent ? 1ul : 0ul);
        ok &= KEXPECT_EQ(icsk->icsk_ack.pending & ICSK_ACK_TIMER, c.sent ? 0 : ICSK_ACK_TIMER);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// Keepalive with the defaults: the first probe after 7200 s idle, then one
// every 75 s, a reset after 9 unanswered ones; a user timeout replaces the
// count once a probe went unanswered.  Data in flight or an owner defers.
KTEST_STAGE(KTEST_LATE, tcptimer, keepalive)
{
    constexpr u32 T = 7200 * HZ, INTVL = 75 * HZ;
    const struct {
        const char* what;
        int nseg;
        bool owned;
        u32 idle, user_timeout, probes;
        long next;
        u32 want_probes;
        bool gives_up;
    } cases[] = {
        {"idle less than the time", 0, false, T - 100, 0, 0, 100, 0, false},
        {"first probe", 0, false, T, 0, 0, INTVL, 1, false},
        {"ninth probe", 0, false, T + 8 * INTVL, 0, 8, INTVL, 9, false},
        {"nine unanswered", 0, false, T + 9 * INTVL, 0, 9, 0, 9, true},
        {"user timeout not reached", 0, false, T + INTVL, T + 2 * INTVL, 1, INTVL, 2, false},
        {"user timeout reached", 0, false, T + INTVL, T + INTVL, 1, 0, 1, true},
        {"user timeout before any probe", 0, false, T, T, 0, INTVL, 1, false},
        {"data in flight", 1, false, T, 0, 0, T, 0, false},
        {"owned", 0, true, T, 0, 0, 50, 0, false},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open(c.nseg));
        sock* sk = f.sk;
        tcp_sock* tp = f.tp;
        inet_connection_sock* icsk = inet_csk(sk);
        address(sk);
        sock_set_flag(sk, SOCK_KEEPOPEN);
        icsk->icsk_ack.lrcvtime = tp->rcv_tstamp = tcp_time_stamp - c.idle;
        icsk->icsk_user_timeout = c.user_timeout;
        icsk->icsk_probes_out = c.probes;
        if (!c.owned)
            release_sock(sk);
        // The timer's own reference, dropped by its function.
        sock_hold(sk);
        sk->sk_timer.function(reinterpret_cast<unsigned long>(sk));
        if (!c.owned)
            lock_sock(sk);
        bool ok = KEXPECT_EQ(icsk->icsk_probes_out, c.want_probes);
        if (c.gives_up) {
            ok &= KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
            ok &= KEXPECT_EQ(sk->sk_err, ETIMEDOUT);
        } else {
            ok &= KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
            ok &= KEXPECT_TRUE(timer_pending(&sk->sk_timer));
            ok &= KEXPECT_TRUE(due_in(sk->sk_timer.expires, c.next));
        }
        inet_csk_delete_keepalive_timer(sk);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

}  // namespace
