// The sender's congestion state machine driven by ACKs: when recovery
// starts, how CWR shrinks the window, and the window checks around it.
#include <drelm/jiffies.h>
#include "tcp_sender_fixture.h"

namespace {

const int none[][2] = {{0, 0}};

// One duplicate ACK SACKing all but the head of two segments starts
// recovery only after a quarter RTT, through the retransmission timer; an
// ACK that leaves two segments unSACKed is no case for early retransmit.
KTEST_STAGE(KTEST_LATE, tcploss, early_retransmit)
{
    const struct {
        const char* what;
        int nseg, sacked_seg, sysctl;
        u32 srtt;
        bool paused;
        u8 state;
    } cases[] = {
        {"two in flight: pause", 2, 1, 2, 800, true, TCP_CA_Disorder},
        {"pause switched off", 2, 1, 1, 800, false, TCP_CA_Recovery},
        {"no RTT yet", 2, 1, 2, 0, false, TCP_CA_Recovery},
        {"three in flight, one SACKed", 3, 2, 2, 800, false, TCP_CA_Disorder},
    };
    int saved = sysctl_tcp_early_retrans;
    for (const auto& c : cases) {
        sysctl_tcp_early_retrans = c.sysctl;
        sack_fixture f;
        KASSERT_TRUE(f.open(c.nseg));
        tcp_sock* tp = f.tp;
        for (int k = 0; k < c.nseg; k++)
            TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        tp->srtt = c.srtt;
        f.hold_retransmissions();
        inet_csk_reset_xmit_timer(f.sk, ICSK_TIME_RETRANS, 1000, TCP_RTO_MAX);
        const int blk[][2] = {{c.sacked_seg * 100, c.sacked_seg * 100 + 100}};
        f.ack(S, blk, 1, S, true);
        inet_connection_sock* icsk = inet_csk(f.sk);
        bool ok = KEXPECT_EQ(icsk->icsk_ca_state, c.state);
        ok &= KEXPECT_EQ(tp->early_retrans_delayed, c.paused ? 1 : 0);
        ok &= KEXPECT_EQ(TCP_SKB_CB(f.seg[0])->sacked & TCPCB_LOST, c.state == TCP_CA_Recovery ? TCPCB_LOST : 0);
        if (c.paused) {
            // 800 / 8 is an RTT of 100; the timer stands 25 ahead, not 1000.
            ok &= KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
            ok &= KEXPECT_FALSE(time_after(icsk->icsk_timeout, jiffies + 25));
            local_bh_disable();
            tcp_retransmit_timer(f.sk);
            local_bh_enable();
            ok &= KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Recovery);
            ok &= KEXPECT_EQ(tp->early_retrans_delayed, 0);
            ok &= KEXPECT_EQ(TCP_SKB_CB(f.seg[0])->sacked & TCPCB_LOST, TCPCB_LOST);
            ok &= KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
            ok &= KEXPECT_TRUE(time_after(icsk->icsk_timeout, jiffies + 25));
        }
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
    sysctl_tcp_early_retrans = saved;
}

// CWR keeps the window at its start and lowers it toward ssthresh with
// each delivery, as Recovery does; CWR is flagged to an ECN peer.
KTEST_STAGE(KTEST_LATE, tcploss, cwr_reduces_gradually)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 12;
    tp->ecn_flags = TCP_ECN_OK;
    tcp_enter_cwr(f.sk, 1);
    KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_CWR);
    KEXPECT_EQ(tp->snd_cwnd, 12u);
    KEXPECT_EQ(tp->prior_cwnd, 12u);
    KEXPECT_EQ(tp->high_seq, S + 1000);
    KEXPECT_TRUE(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
    tp->snd_ssthresh = 6;
    const struct {
        int acked;
        u32 cwnd;
    } steps[] = {
        {200, 9},  // 8 in flight: ceil(6 * 2 / 12) = 1 more
        {400, 6},  // at ssthresh: nothing more
        {600, 6},  // below it: back up to ssthresh
    };
    for (const auto& st : steps) {
        f.ack(S + st.acked, none, 0, 0, true);
        KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_CWR);
        KEXPECT_EQ(tp->snd_cwnd, st.cwnd);
    }
}

// Disorder moderates the window to what is in flight plus the reordering
// the path has shown.
KTEST_STAGE(KTEST_LATE, tcploss, moderation_uses_reordering)
{
    const struct {
        int reordering;
        u32 cwnd;
    } cases[] = {{3, 12}, {5, 14}};
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        f.tp->snd_wnd = 65535;
        f.tp->snd_cwnd = 20;
        f.tp->reordering = c.reordering;
        const int blk[][2] = {{500, 600}};
        f.ack(S, blk, 1, S, true);
        KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Disorder);
        KEXPECT_EQ(f.tp->snd_cwnd, c.cwnd);
    }
}

// An idle-limited sender keeps at least the initial window's share.
KTEST_STAGE(KTEST_LATE, tcploss, application_limited_keeps_initial_window)
{
    const struct {
        u32 used, cwnd, new_cwnd, new_ssthresh;
    } cases[] = {
        {4, 20, 15, 15},  // (20 + 10) / 2; ssthresh 3/4 of the old window
        {12, 20, 16, 15},
        {0, 8, 8, 4},  // below the initial window: untouched
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open(0));
        f.tp->snd_cwnd = c.cwnd;
        f.tp->snd_cwnd_used = c.used;
        f.tp->snd_ssthresh = 4;
        tcp_cwnd_application_limited(f.sk);
        KEXPECT_EQ(f.tp->snd_cwnd, c.new_cwnd);
        KEXPECT_EQ(f.tp->snd_ssthresh, c.new_ssthresh);
        KEXPECT_EQ(f.tp->snd_cwnd_used, 0u);
    }
}

// A thin stream recovers on the first duplicate when asked per socket or
// system-wide, but not in initial slow start.
KTEST_STAGE(KTEST_LATE, tcploss, thin_stream_dupack)
{
    const struct {
        int sysctl, per_sock;
        u32 ssthresh;
        u8 state;
    } cases[] = {
        {0, 0, 10, TCP_CA_Disorder},
        {1, 0, 10, TCP_CA_Recovery},
        {0, 1, 10, TCP_CA_Recovery},
        {1, 0, TCP_INFINITE_SSTHRESH, TCP_CA_Disorder},
    };
    int saved = sysctl_tcp_thin_dupack;
    for (const auto& c : cases) {
        sysctl_tcp_thin_dupack = c.sysctl;
        sack_fixture f;
        KASSERT_TRUE(f.open(3));
        f.tp->do_early_retrans = 0;
        f.tp->thin_dupack = c.per_sock;
        f.tp->snd_wnd = 65535;
        f.tp->snd_cwnd = 10;
        f.tp->snd_ssthresh = c.ssthresh;
        f.hold_retransmissions();
        const int blk[][2] = {{100, 200}};
        f.ack(S, blk, 1, S, true);
        if (!KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, c.state))
            ktest_fail(__ktest, __FILE__, __LINE__, "sysctl %d per-socket %d ssthresh %u", c.sysctl, c.per_sock,
                       c.ssthresh);
    }
    sysctl_tcp_thin_dupack = saved;
}

// An ACK below snd_una still brings SACK news to recovery: in Recovery
// with FACK, a block reaching the sixth segment marks the three below
// the reordering distance lost.
KTEST_STAGE(KTEST_LATE, tcploss, old_ack_keeps_sack_flags)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->rx_opt.sack_ok |= 2;
    for (int k = 0; k < NSEG; k++)
        TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = tp->prior_cwnd = 10;
    tp->snd_ssthresh = 5;
    f.hold_retransmissions();
    tp->high_seq = tp->snd_nxt;
    tp->undo_marker = S;
    tcp_set_ca_state(f.sk, TCP_CA_Recovery);
    const int blk[][2] = {{500, 600}};
    KEXPECT_EQ(f.ack(S - 100, blk, 1, S, true), 0);
    KEXPECT_EQ(tp->sacked_out, 1u);
    KEXPECT_EQ(tp->lost_out, 3u);
    for (int k = 0; k < NSEG; k++)
        KEXPECT_EQ(f.tags(k) & TCPCB_LOST, k < 3 ? TCPCB_LOST : 0);
}

// Without FACK, loss detection counts duplicates as SACKed segments + 1,
// not as the distance to the highest SACK.  Ten segments out, the sixth
// SACKed (sacked_out 1, fackets_out 6), the third already lost: an ACK
// that only SACKs starts Recovery, and the head is marked lost only when
// the measure exceeds the reordering; a partial undo raises the
// reordering by that measure.
KTEST_STAGE(KTEST_LATE, tcploss, dupack_measure_follows_fack)
{
    const struct {
        bool fack;
        u32 lost_entering, reordering_after_undo;
    } cases[] = {
        {false, 1, 3},  // measure 2: nothing more is marked; 2 + 1 acked is no reordering
        {true, 3, 7},   // fackets 6 - reordering 3 from the head; 6 + 1 acked
    };
    for (const auto& c : cases) {
        for (int phase = 0; phase < 2; phase++) {
            sack_fixture f;
            KASSERT_TRUE(f.open());
            tcp_sock* tp = f.tp;
            if (c.fack)
                tp->rx_opt.sack_ok |= 2;
            for (int k = 0; k < NSEG; k++)
                TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
            tp->snd_wnd = 65535;
            tp->snd_cwnd = tp->prior_cwnd = 10;
            tp->do_early_retrans = 0;
            f.hold_retransmissions();
            TCP_SKB_CB(f.seg[5])->sacked = TCPCB_SACKED_ACKED;
            tp->sacked_out = 1;
            tp->fackets_out = 6;
            tp->highest_sack = f.seg[5];
            inet_connection_sock* icsk = inet_csk(f.sk);
            local_bh_disable();
            if (phase == 0) {
                TCP_SKB_CB(f.seg[2])->sacked |= TCPCB_LOST;
                tp->lost_out = 1;
                tcp_set_ca_state(f.sk, TCP_CA_Disorder);
                tcp_fastretrans_alert(f.sk, 0, 1, false, FLAG_DATA_SACKED);
            } else {
                // In Recovery an ACK of one segment whose retransmission
                // was not needed (no retransmission stamp).
                tp->high_seq = tp->snd_nxt;
                tp->undo_marker = S;
                tp->undo_retrans = 1;
                tp->retrans_stamp = 0;
                tp->snd_ssthresh = 5;
                tcp_set_ca_state(f.sk, TCP_CA_Recovery);
                tcp_fastretrans_alert(f.sk, 1, 1, false, FLAG_SND_UNA_ADVANCED | FLAG_DATA_ACKED);
            }
            local_bh_enable();
            bool ok = true;
            if (phase == 0) {
                ok &= KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Recovery);
                ok &= KEXPECT_EQ(tp->lost_out, c.lost_entering);
                ok &= KEXPECT_EQ(f.tags(0) & TCPCB_LOST, c.fack ? TCPCB_LOST : 0);
            } else {
                ok &= KEXPECT_EQ(tp->reordering, c.reordering_after_undo);
            }
            if (!ok)
                ktest_fail(__ktest, __FILE__, __LINE__, "fack %d phase %d", c.fack, phase);
        }
    }
}

// An ACK that leaves nothing SACKed, lost or retransmitted returns to Open
// even while an undo is still possible; only a retransmitted head keeps
// Disorder.
KTEST_STAGE(KTEST_LATE, tcploss, disorder_ends_with_nothing_outstanding)
{
    const struct {
        u8 head_tags;
        u8 state;
    } cases[] = {
        {0, TCP_CA_Open},
        {TCPCB_EVER_RETRANS, TCP_CA_Disorder},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        tp->undo_marker = S;
        tp->undo_retrans = 1;
        TCP_SKB_CB(f.seg[0])->sacked = c.head_tags;
        tcp_set_ca_state(f.sk, TCP_CA_Disorder);
        local_bh_disable();
        tcp_fastretrans_alert(f.sk, 0, 0, false, FLAG_SND_UNA_ADVANCED | FLAG_DATA_ACKED);
        local_bh_enable();
        if (!KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, c.state))
            ktest_fail(__ktest, __FILE__, __LINE__, "head tags %#x", c.head_tags);
    }
}

// Counters left over when the last segment is acknowledged are cleared.
KTEST_STAGE(KTEST_LATE, tcploss, stale_counters_cleared_when_empty)
{
    sack_fixture f;
    KASSERT_TRUE(f.open(3));
    tcp_sock* tp = f.tp;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 10;
    tp->sacked_out = tp->lost_out = tp->retrans_out = 1;
    KEXPECT_EQ(f.ack(S + 300, none, 0, 0, true), 1);
    for (int k = 0; k < 3; k++)
        f.seg[k] = nullptr;
    KEXPECT_EQ(tp->packets_out, 0u);
    KEXPECT_EQ(tp->sacked_out, 0u);
    KEXPECT_EQ(tp->lost_out, 0u);
    KEXPECT_EQ(tp->retrans_out, 0u);
}

}  // namespace
