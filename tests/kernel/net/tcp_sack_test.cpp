// The sender's SACK scoreboard: which blocks count, what they tag, the
// counts and the reordering they imply, and the cache that spares a
// repeated ACK any walk.
#include "tcp_sender_fixture.h"

namespace {

// Blocks that may not be used are dropped and counted; the valid one tags
// exactly the segments it covers.
KTEST_STAGE(KTEST_LATE, tcpsack, blocks_validated_and_counted)
{
    struct block_case {
        const char* what;
        int block[2];
        int undo_marker;  // offset from S, 0: none
        int discard, dsack_recv, ignored_noundo, ignored_old;
        int flag;
        u32 sacked_out;
    };
    const block_case cases[] = {
        {"starts at snd_una", {0, 100}, 0, 1, 0, 0, 0, 0, 0},
        {"ends beyond snd_nxt", {900, 1100}, 0, 1, 0, 0, 0, 0, 0},
        {"empty", {300, 300}, 0, 1, 0, 0, 0, 0, 0},
        {"D-SACK without undo", {-200, -100}, 0, 0, 1, 1, 0, FLAG_DSACKING_ACK, 0},
        {"D-SACK below the undo window", {-70000, -69900}, -500, 0, 1, 0, 1, FLAG_DSACKING_ACK, 0},
        {"two segments", {300, 500}, 0, 0, 0, 0, 0, FLAG_DATA_SACKED, 2},
        {"partial segment", {650, 750}, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        f.tp->undo_marker = c.undo_marker ? S + c.undo_marker : 0;
        f.tp->undo_retrans = c.undo_marker ? 1 : 0;
        unsigned long discard = mib(NET_MIB_TCPSACKDISCARD), recv = mib(NET_MIB_TCPDSACKRECV);
        unsigned long noundo = mib(NET_MIB_TCPDSACKIGNOREDNOUNDO), old = mib(NET_MIB_TCPDSACKIGNOREDOLD);
        int flag = f.ack(S, &c.block, 1, S);
        bool ok = KEXPECT_EQ(mib(NET_MIB_TCPSACKDISCARD) - discard, (unsigned long)c.discard);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPDSACKRECV) - recv, (unsigned long)c.dsack_recv);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPDSACKIGNOREDNOUNDO) - noundo, (unsigned long)c.ignored_noundo);
        ok &= KEXPECT_EQ(mib(NET_MIB_TCPDSACKIGNOREDOLD) - old, (unsigned long)c.ignored_old);
        ok &= KEXPECT_EQ(flag & (FLAG_DSACKING_ACK | FLAG_DATA_SACKED), c.flag);
        ok &= KEXPECT_EQ(f.tp->sacked_out, c.sacked_out);
        for (int k = 0; k < NSEG; k++) {
            bool in = c.sacked_out && k >= 3 && k < 5;
            ok &= KEXPECT_EQ(f.tags(k) & TCPCB_SACKED_ACKED, in ? TCPCB_SACKED_ACKED : 0);
        }
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// A D-SACK of a retransmission above the undo marker and not above the
// previous snd_una gives one retransmission back to the undo count.
KTEST_STAGE(KTEST_LATE, tcpsack, dsack_counts_toward_undo)
{
    const struct {
        int block[2];
        int undo_retrans;
    } cases[] = {
        {{-200, -100}, 1},  // above the marker: counted
        {{-600, -500}, 2},  // ends at the marker: not
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        f.tp->undo_marker = S - 500;
        f.tp->undo_retrans = 2;
        int flag = f.ack(S, &c.block, 1, S);
        KEXPECT_TRUE(flag & FLAG_DSACKING_ACK);
        KEXPECT_EQ(f.tp->undo_retrans, c.undo_retrans);
        KEXPECT_EQ(f.tp->sacked_out, 0u);
    }
}

// Tags of segments with retransmissions: a lost one that was resent and is
// now SACKed leaves both counts; a resent one not marked lost is believed
// in flight still, unless a D-SACK reports it.
KTEST_STAGE(KTEST_LATE, tcpsack, retransmissions_tagged)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    TCP_SKB_CB(f.seg[2])->sacked = TCPCB_SACKED_RETRANS | TCPCB_LOST | TCPCB_EVER_RETRANS;
    TCP_SKB_CB(f.seg[3])->sacked = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    TCP_SKB_CB(f.seg[4])->sacked = TCPCB_LOST;
    tp->lost_out = 2;
    tp->retrans_out = 2;
    const int b1[][2] = {{200, 500}};
    f.ack(S, b1, 1, S);
    KEXPECT_EQ(f.tags(2), TCPCB_SACKED_ACKED | TCPCB_EVER_RETRANS);
    KEXPECT_EQ(f.tags(3), TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    KEXPECT_EQ(f.tags(4), TCPCB_SACKED_ACKED);
    KEXPECT_EQ(tp->lost_out, 0u);
    KEXPECT_EQ(tp->retrans_out, 1u);
    KEXPECT_EQ(tp->sacked_out, 3u);
    KEXPECT_EQ(tp->fackets_out, 5u);
    // A D-SACK inside the SACKed block: the resent copy arrived too.
    const int b2[][2] = {{300, 400}, {200, 500}};
    int flag = f.ack(S, b2, 2, S);
    KEXPECT_TRUE(flag & FLAG_DSACKING_ACK);
    KEXPECT_EQ(f.tags(3), TCPCB_SACKED_ACKED | TCPCB_EVER_RETRANS);
    KEXPECT_EQ(tp->retrans_out, 0u);
    KEXPECT_EQ(tp->sacked_out, 3u);
}

// SACKing a never-resent segment below the highest SACKed one is
// reordering: the metric rises to the distance, FACK and early retransmit
// are switched off.
KTEST_STAGE(KTEST_LATE, tcpsack, reordering_detected)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->rx_opt.sack_ok |= 2;
    unsigned long fack_reorder = mib(NET_MIB_TCPFACKREORDER);
    const int b1[][2] = {{800, 900}};
    f.ack(S, b1, 1, S);
    KEXPECT_EQ(tp->fackets_out, 9u);
    KEXPECT_EQ(tp->reordering, 3);
    const int b2[][2] = {{200, 300}, {800, 900}};
    f.ack(S, b2, 2, S);
    KEXPECT_EQ(tp->reordering, 9 - 2);
    KEXPECT_EQ(mib(NET_MIB_TCPFACKREORDER) - fack_reorder, 1ul);
    KEXPECT_FALSE(tcp_is_fack(tp));
    KEXPECT_EQ(tp->do_early_retrans, 0);
    KEXPECT_EQ(tp->sacked_out, 2u);
}

// The blocks of the previous ACK are cached: repeating them walks no
// segment, and a block grown by one segment walks that segment only.  A
// walked segment shows as one shift fallback.
KTEST_STAGE(KTEST_LATE, tcpsack, cache_spares_known_blocks)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    const struct {
        int blocks[2][2];
        int n;
        unsigned long walked;
        u32 sacked_out;
    } steps[] = {
        {{{300, 500}}, 1, 2, 2},
        {{{300, 500}}, 1, 0, 2},
        {{{300, 600}}, 1, 1, 3},
        {{{800, 900}, {300, 600}}, 2, 1, 4},
        {{{800, 900}, {300, 600}}, 2, 0, 4},
        {{{700, 900}, {300, 600}}, 2, 1, 5},
        {{{100, 200}, {300, 600}}, 2, 1, 6},
    };
    for (const auto& s : steps) {
        unsigned long fallback = mib(NET_MIB_TCPSACKSHIFTFALLBACK);
        f.ack(S, s.blocks, s.n, S);
        KEXPECT_EQ(mib(NET_MIB_TCPSACKSHIFTFALLBACK) - fallback, s.walked);
        KEXPECT_EQ(tp->sacked_out, s.sacked_out);
        if (__ktest->failures)
            return;
    }
    const u8 want[NSEG] = {0, 1, 0, 1, 1, 1, 0, 1, 1, 0};
    for (int k = 0; k < NSEG; k++)
        KEXPECT_EQ(f.tags(k) & TCPCB_SACKED_ACKED, want[k]);
    KEXPECT_EQ(tp->fackets_out, 9u);
}

// When the ACK frees the segment highest_sack names (here: none, the
// last segment being SACKed), the next block above everything SACKed must
// not start its walk low with fackets_out as its count.
KTEST_STAGE(KTEST_LATE, tcpsack, highest_sack_survives_cumulative_ack)
{
    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 20;
    const int b1[][2] = {{900, 1000}};
    f.ack(S, b1, 1, S);
    KEXPECT_TRUE(tp->highest_sack == nullptr);
    KEXPECT_EQ(tp->fackets_out, 10u);
    f.seg[0] = nullptr;
    KASSERT_TRUE(f.ack(S + 100, b1, 1, S, true) >= 0);
    KEXPECT_EQ(tp->snd_una, S + 100);
    KEXPECT_EQ(tp->packets_out, 9u);
    KEXPECT_EQ(tp->fackets_out, 9u);
    const int b2[][2] = {{500, 600}, {900, 1000}};
    f.ack(S + 100, b2, 2, S + 100);
    KEXPECT_EQ(tp->sacked_out, 2u);
    KEXPECT_EQ(tp->fackets_out, 9u);
    KEXPECT_EQ(f.tags(5) & TCPCB_SACKED_ACKED, TCPCB_SACKED_ACKED);
}

}  // namespace

namespace {

// A sent, SACKed segment of three packets split after one keeps every
// count (1 + 2 = 3); the flags that end a segment stay on its second part.
KTEST_STAGE(KTEST_LATE, tcpsack, split_keeps_packet_counts)
{
    sack_fixture f;
    KASSERT_TRUE(f.open(0));
    sock* sk = f.sk;
    tcp_sock* tp = f.tp;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk->sk_route_caps = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + 3 * MSS, GFP_KERNEL);
    KASSERT_TRUE(skb != nullptr);
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_put(skb, 3 * MSS);
    skb->ip_summed = CHECKSUM_PARTIAL;
    TCP_SKB_CB(skb)->seq = S;
    TCP_SKB_CB(skb)->end_seq = S + 3 * MSS;
    TCP_SKB_CB(skb)->sacked = TCPCB_SACKED_ACKED;
    TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN;
    tcp_set_skb_tso_segs(sk, skb, MSS);
    KEXPECT_EQ(tcp_skb_pcount(skb), 3);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += skb->truesize;
    sk_mem_charge(sk, skb->truesize);
    tp->snd_nxt = S + 3 * MSS;
    tp->packets_out = 3;
    tp->sacked_out = 3;

    KEXPECT_EQ(tcp_fragment(sk, skb, MSS, MSS), 0);
    sk_buff* rest = skb->next;
    KASSERT_TRUE(rest != (sk_buff*)&sk->sk_write_queue);
    KEXPECT_EQ(tcp_skb_pcount(skb), 1);
    KEXPECT_EQ(tcp_skb_pcount(rest), 2);
    KEXPECT_EQ(tp->packets_out, 3u);
    KEXPECT_EQ(tp->sacked_out, 3u);
    KEXPECT_EQ(TCP_SKB_CB(skb)->end_seq, S + MSS);
    KEXPECT_EQ(TCP_SKB_CB(skb)->tcp_flags, TCPHDR_ACK);
    KEXPECT_EQ(TCP_SKB_CB(rest)->tcp_flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    KEXPECT_EQ(TCP_SKB_CB(rest)->sacked, TCPCB_SACKED_ACKED);
}

}  // namespace
