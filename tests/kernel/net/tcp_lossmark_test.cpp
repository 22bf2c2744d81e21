// What the sender marks lost and what it then resends: fast retransmit
// after duplicate ACKs whatever an earlier episode left in retransmit_high,
// a D-SACK that is dropped as old ahead of a SACK block, and the Reno
// duplicate count cut to what is in flight, with and without a reordering
// update.
#include "tcp_sender_fixture.h"

namespace {

const int none[][2] = {{0, 0}};

// Three duplicate ACKs (Reno) or a SACK of the fourth segment (FACK) start
// recovery with the head lost; the head is then resent at once.  The
// retransmissions are held, so each attempt counts as a failed one.
KTEST_STAGE(KTEST_LATE, tcplossmark, fast_retransmit_resends_head)
{
    const struct {
        const char* what;
        bool sack;
        u32 retransmit_high;
    } cases[] = {
        {"Reno, mark left by an earlier episode", false, S - 1000},
        {"Reno, mark at snd_una", false, S},
        {"Reno, initial mark", false, 0},
        {"FACK, mark left by an earlier episode", true, S - 1000},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->rx_opt.sack_ok = c.sack ? 3 : 0;
        for (int k = 0; k < NSEG; k++)
            TCP_SKB_CB(f.seg[k])->when = tcp_time_stamp;
        tp->snd_wnd = 65535;
        tp->snd_wl1 = tp->rcv_nxt;
        tp->snd_cwnd = 10;
        tp->retransmit_high = c.retransmit_high;
        f.hold_retransmissions();
        unsigned long fail = mib(NET_MIB_TCPRETRANSFAIL);
        unsigned long reno = mib(NET_MIB_TCPRENORECOVERY);
        if (c.sack) {
            const int blk[][2] = {{300, 400}};
            f.ack(S, blk, 1, S, true);
        } else {
            for (int i = 0; i < 3; i++)
                f.ack(S, none, 0, S, true);
        }
        bool ok = KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Recovery);
        ok &= KEXPECT_EQ(f.tags(0) & TCPCB_LOST, TCPCB_LOST);
        ok &= KEXPECT_EQ(tp->lost_out, 1u);
        ok &= KEXPECT_EQ(f.tags(1) & TCPCB_LOST, 0);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPRENORECOVERY) - reno, c.sack ? 0ul : 1ul);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPRETRANSFAIL) - fail, 1ul);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// An ACK at snd_una that opens the window is a window update, not a
// duplicate; the same ACK again is one.
KTEST_STAGE(KTEST_LATE, tcplossmark, window_update_is_no_duplicate)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->rx_opt.sack_ok = 0;
    tp->snd_wnd = 30000;
    tp->snd_wl1 = tp->rcv_nxt;
    tp->snd_cwnd = 10;
    f.hold_retransmissions();
    int flag = f.ack(S, none, 0, S, true);
    KEXPECT_EQ(flag, 1);
    KEXPECT_EQ(tp->snd_wnd, 65535u);
    KEXPECT_EQ(tp->sacked_out, 0u);
    KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Open);
    f.ack(S, none, 0, S, true);
    KEXPECT_EQ(tp->sacked_out, 1u);
    KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Disorder);
}

// Recovery ends when everything up to high_seq is acknowledged.  If the
// ACK echoes a timestamp older than the first retransmission, the original
// transmissions arrived and the reduction is undone ("TCPFullUndo");
// otherwise the window stays reduced.
KTEST_STAGE(KTEST_LATE, tcplossmark, recovery_undo_by_timestamp)
{
    const struct {
        int tsecr_off;  // from retrans_stamp
        bool undone;
    } cases[] = {{-5, true}, {0, false}, {5, false}};
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->rx_opt.sack_ok = 3;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        tp->snd_ssthresh = 20;
        f.hold_retransmissions();
        const int blk[][2] = {{300, 400}};
        f.ack(S, blk, 1, S, true);
        KASSERT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Recovery);
        KASSERT_EQ(tp->snd_ssthresh, 5u);
        // As if the head had been resent 10 ticks ago.
        tp->undo_retrans = 1;
        tp->retrans_stamp = tcp_time_stamp - 10;
        tp->rx_opt.saw_tstamp = 1;
        tp->rx_opt.rcv_tsecr = tp->retrans_stamp + c.tsecr_off;
        unsigned long full = mib(NET_MIB_TCPFULLUNDO);
        f.ack(S + NSEG * MSS, none, 0, S, true);
        const u8 state = inet_csk(f.sk)->icsk_ca_state;
        bool ok = KEXPECT_TRUE(c.undone ? state == TCP_CA_Open : state != TCP_CA_Recovery);
        ok &= KEXPECT_EQ(tp->packets_out, 0u);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPFULLUNDO) - full, c.undone ? 1ul : 0ul);
        ok &= KEXPECT_EQ(tp->snd_ssthresh, c.undone ? 20u : 5u);
        ok &= c.undone ? KEXPECT_GE(tp->snd_cwnd, 10u) : KEXPECT_LT(tp->snd_cwnd, 10u);
        tp->rx_opt.saw_tstamp = 0;
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: echo %d from the retransmission", c.tsecr_off);
    }
}

// In recovery with FACK, a SACK beyond the snd_nxt recorded when the head
// was resent shows that the resend was lost too: it is no longer counted
// in flight and stays marked lost for another try.
KTEST_STAGE(KTEST_LATE, tcplossmark, lost_retransmission)
{
    const struct {
        int blk[1][2];
        bool lost;
    } cases[] = {{{{600, 700}}, true}, {{{300, 400}}, false}};
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->rx_opt.sack_ok = 3;
        inet_csk(f.sk)->icsk_ca_state = TCP_CA_Recovery;
        TCP_SKB_CB(f.seg[0])->sacked = TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        TCP_SKB_CB(f.seg[0])->ack_seq = S + 500;
        tp->lost_out = tp->retrans_out = 1;
        tp->lost_retrans_low = S + 500;
        unsigned long lost = mib(NET_MIB_TCPLOSTRETRANSMIT);
        f.ack(S, c.blk, 1, S);
        bool ok = KEXPECT_EQ(tp->retrans_out, c.lost ? 0u : 1u);
        ok &= KEXPECT_EQ(f.tags(0) & TCPCB_SACKED_RETRANS, c.lost ? 0 : TCPCB_SACKED_RETRANS);
        ok &= KEXPECT_EQ(f.tags(0) & TCPCB_LOST, TCPCB_LOST);
        ok &= KEXPECT_EQ(tp->lost_out, 1u);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPLOSTRETRANSMIT) - lost, c.lost ? 1ul : 0ul);
        if (!c.lost)
            ok &= KEXPECT_EQ(tp->lost_retrans_low, S + 500);
        inet_csk(f.sk)->icsk_ca_state = TCP_CA_Open;
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: SACK at %d", c.blk[0][0]);
    }
}

// An ACK of new data carrying ECE, whole ACK processing.
void ack_with_ece(sack_fixture& f, u32 ack)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return;
    auto* th = static_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr)));
    memset(th, 0, sizeof(*th));
    skb_reset_transport_header(skb);
    th->doff = 5;
    th->ack = 1;
    th->ece = 1;
    th->window = htons(65535);
    TCP_SKB_CB(skb)->sacked = 0;
    TCP_SKB_CB(skb)->ack_seq = ack;
    TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = f.tp->rcv_nxt;
    local_bh_disable();
    tcp_ack(f.sk, skb, FLAG_SLOWPATH);
    local_bh_enable();
    kfree_skb(skb);
}

// ECE on an ECN connection halves the window once per window of data, in
// CWR, and owes the peer a CWR; further ECE in that window changes nothing,
// and the reduction is never undone.  Without ECN, ECE is ignored.
KTEST_STAGE(KTEST_LATE, tcplossmark, ece_reduces_once)
{
    const struct {
        bool ecn;
        int aces;
        u8 state;
        u32 ssthresh;
    } cases[] = {{true, 1, TCP_CA_CWR, 5}, {true, 3, TCP_CA_CWR, 5}, {false, 2, TCP_CA_Open, 20}};
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->snd_wnd = 65535;
        tp->snd_wl1 = tp->rcv_nxt;
        tp->snd_cwnd = 10;
        tp->snd_ssthresh = 20;
        tp->ecn_flags = c.ecn ? TCP_ECN_OK : 0;
        f.hold_retransmissions();
        for (int i = 0; i < c.aces; i++)
            ack_with_ece(f, S + (i + 1) * MSS);
        bool ok = KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, c.state);
        ok &= KEXPECT_EQ(tp->snd_ssthresh, c.ssthresh);
        ok &= KEXPECT_EQ(tp->snd_una, S + c.aces * MSS);
        if (c.ecn) {
            ok &= KEXPECT_TRUE(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
            ok &= KEXPECT_EQ(tp->prior_ssthresh, 0u);
            ok &= KEXPECT_EQ(tp->undo_marker, 0u);
        }
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: ecn %d, %d ECE", c.ecn, c.aces);
    }
}

// A SACK of only the third segment is not yet a loss with FACK.
KTEST_STAGE(KTEST_LATE, tcplossmark, fack_third_segment_is_disorder)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->rx_opt.sack_ok = 3;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 10;
    tp->do_early_retrans = 0;
    f.hold_retransmissions();
    const int blk[][2] = {{200, 300}};
    f.ack(S, blk, 1, S, true);
    KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Disorder);
    KEXPECT_EQ(tp->lost_out, 0u);
}

// A D-SACK of data acknowledged before is dropped from the walk; the SACK
// block behind it is an ordinary one: its retransmitted segment counts as
// arrived, not as a duplicate, and undo_retrans drops once, for the D-SACK.
KTEST_STAGE(KTEST_LATE, tcplossmark, old_dsack_then_sack_block)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->undo_marker = S - 500;
    tp->undo_retrans = 2;
    TCP_SKB_CB(f.seg[3])->sacked = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    tp->retrans_out = 1;
    unsigned long dsack = mib(NET_MIB_TCPDSACKRECV);
    const int b[][2] = {{-200, -100}, {300, 400}};
    int flag = f.ack(S, b, 2, S);
    KEXPECT_TRUE(flag & FLAG_DSACKING_ACK);
    KEXPECT_EQ(mib(NET_MIB_TCPDSACKRECV) - dsack, 1ul);
    KEXPECT_EQ(tp->undo_retrans, 1);
    KEXPECT_EQ(f.tags(3), TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    KEXPECT_EQ(tp->retrans_out, 1u);
    KEXPECT_EQ(tp->sacked_out, 1u);
}

// Reno: more duplicate ACKs than segments in flight prove reordering, which
// raises the metric and ends early retransmit; an MTU drop marking every
// segment lost only cuts the duplicate count.
KTEST_STAGE(KTEST_LATE, tcplossmark, reno_duplicate_limit)
{
    {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->rx_opt.sack_ok = 0;
        tp->snd_wnd = 65535;
        tp->snd_wl1 = tp->rcv_nxt;
        tp->snd_cwnd = 10;
        tp->sacked_out = NSEG - 1;
        f.hold_retransmissions();
        unsigned long reorder = mib(NET_MIB_TCPRENOREORDER);
        f.ack(S, none, 0, S, true);
        KEXPECT_EQ(tp->sacked_out, u32(NSEG - 1));
        KEXPECT_EQ(tp->reordering, u32(NSEG));
        KEXPECT_EQ(mib(NET_MIB_TCPRENOREORDER) - reorder, 1ul);
        KEXPECT_EQ(tp->do_early_retrans, 0);
    }
    {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        tp->rx_opt.sack_ok = 0;
        tp->snd_wnd = 65535;
        tp->snd_cwnd = 10;
        tp->sacked_out = 4;
        tp->tcp_header_len = sizeof(tcphdr);
        tp->mss_cache = MSS / 2;
        f.hold_retransmissions();
        unsigned long reorder = mib(NET_MIB_TCPRENOREORDER);
        tcp_simple_retransmit(f.sk);
        KEXPECT_EQ(tp->lost_out, u32(NSEG));
        KEXPECT_EQ(tp->sacked_out, 0u);
        KEXPECT_EQ(tp->reordering, 3u);
        KEXPECT_EQ(mib(NET_MIB_TCPRENOREORDER) - reorder, 0ul);
        KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_state, TCP_CA_Loss);
        KEXPECT_EQ(tp->retransmit_high, S + NSEG * MSS);
    }
}

}  // namespace
