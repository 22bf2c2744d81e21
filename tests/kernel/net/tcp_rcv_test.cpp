// The receiver's data path on a real kernel TCP socket whose state the
// cases set: out-of-order arrivals against the queue and the SACK blocks
// advertised for it, ACKs going out between them, and the compaction and
// pruning of both queues when receive memory runs short.
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

// Sequence numbers wrap during the cases.
constexpr u32 ISN = 0xfffffc00;
constexpr u32 U = 100;  // bytes per table unit

u8 byte_at(u32 seq) { return u8(seq * 7 + (seq >> 8)); }

sk_buff* segment(u32 seq, u32 len)
{
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    for (u32 i = 0; i < len; i++)
        d[i] = byte_at(seq + i);
    auto* th = static_cast<tcphdr*>(skb_push(skb, sizeof(tcphdr)));
    memset(th, 0, sizeof(*th));
    th->doff = 5;
    th->ack = 1;
    skb_reset_transport_header(skb);
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + len;
    return skb;
}

struct [[nodiscard]] rcv_fixture {
    socket* so = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;

    bool open()
    {
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
            return false;
        sk = so->sk;
        tp = tcp_sk(sk);
        lock_sock(sk);
        inet_sock* inet = inet_sk(sk);
        // Nothing routes there: the ACKs the cases send go nowhere.
        inet->inet_daddr = htonl(0xc0000201);
        inet->inet_saddr = htonl(0xc0000202);
        inet->inet_dport = htons(9);
        inet->inet_sport = htons(40001);
        sk->sk_state = TCP_ESTABLISHED;
        tp->rx_opt.sack_ok = 1;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
        tp->rcv_wnd = tp->rcv_ssthresh = tp->window_clamp = 256 * 1024;
        inet_csk(sk)->icsk_ack.rcv_mss = 536;
        sk->sk_rcvbuf = 1024 * 1024;
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        return true;
    }
    void data(u32 seq, u32 len)
    {
        sk_buff* skb = segment(seq, len);
        if (!skb)
            return;
        local_bh_disable();
        tcp_data_queue(sk, skb);
        local_bh_enable();
    }
    void ack()
    {
        local_bh_disable();
        tcp_send_ack(sk);
        local_bh_enable();
    }
    int count(sk_buff_head* q)
    {
        int n = 0;
        sk_buff* skb;
        skb_queue_walk(q, skb) n++;
        return n;
    }
    // Whether the receive queue holds exactly the bytes [ISN, rcv_nxt).
    bool received_intact()
    {
        u32 at = ISN;
        sk_buff* skb;
        skb_queue_walk(&sk->sk_receive_queue, skb)
        {
            u32 seq = TCP_SKB_CB(skb)->seq;
            if (after(seq, at) || skb->len != TCP_SKB_CB(skb)->end_seq - seq)
                return false;
            for (u32 i = at - seq; i < skb->len; i++) {
                u8 c;
                if (skb_copy_bits(skb, i, &c, 1) || c != byte_at(seq + i))
                    return false;
            }
            if (after(TCP_SKB_CB(skb)->end_seq, at))
                at = TCP_SKB_CB(skb)->end_seq;
        }
        return at == tp->rcv_nxt;
    }
    ~rcv_fixture()
    {
        if (!sk)
            return;
        sk->sk_state = TCP_CLOSE;
        release_sock(sk);
        sock_release(so);
    }
};

// Out-of-order arrivals, duplicates and ACKs against the blocks the
// receiver advertises, in table units after ISN.  A D-SACK going out must
// leave the SACK blocks alone: they describe the out-of-order queue, and
// losing count of them let later arrivals walk and shift past the four
// blocks into the rest of the socket.
enum rcv_op { DATA, ACK };
struct rcv_step {
    rcv_op op;
    u32 from, to;
    u32 rcv_nxt;
    u32 blocks[4][2];
    int nblocks;
    u32 dsack[2];  // {0, 0}: none pending
};

const rcv_step ofo_steps[] = {
    {DATA, 3, 4, 0, {{3, 4}}, 1, {0, 0}},
    {DATA, 3, 4, 0, {{3, 4}}, 1, {3, 4}},
    {ACK, 0, 0, 0, {{3, 4}}, 1, {0, 0}},
    {DATA, 3, 4, 0, {{3, 4}}, 1, {3, 4}},
    {ACK, 0, 0, 0, {{3, 4}}, 1, {0, 0}},
    {DATA, 5, 6, 0, {{5, 6}, {3, 4}}, 2, {0, 0}},
    {DATA, 4, 5, 0, {{3, 6}}, 1, {0, 0}},
    {DATA, 7, 8, 0, {{7, 8}, {3, 6}}, 2, {0, 0}},
    {DATA, 9, 10, 0, {{9, 10}, {7, 8}, {3, 6}}, 3, {0, 0}},
    {DATA, 11, 12, 0, {{11, 12}, {9, 10}, {7, 8}, {3, 6}}, 4, {0, 0}},
    // A fifth run pushes out the least recent block.
    {DATA, 13, 14, 0, {{13, 14}, {11, 12}, {9, 10}, {7, 8}}, 4, {0, 0}},
    {DATA, 8, 9, 0, {{7, 10}, {13, 14}, {11, 12}}, 3, {0, 0}},
    {DATA, 12, 13, 0, {{11, 14}, {7, 10}}, 2, {0, 0}},
    {ACK, 0, 0, 0, {{11, 14}, {7, 10}}, 2, {0, 0}},
    // A partial overlap inside the queue: the old part is reported.
    {DATA, 10, 12, 0, {{7, 14}}, 1, {11, 12}},
    {ACK, 0, 0, 0, {{7, 14}}, 1, {0, 0}},
    {DATA, 0, 3, 6, {{7, 14}}, 1, {0, 0}},
    {DATA, 6, 7, 14, {}, 0, {0, 0}},
    {DATA, 16, 17, 14, {{16, 17}}, 1, {0, 0}},
    // Straddling rcv_nxt: the old part is a D-SACK, the rest is taken.
    {DATA, 13, 15, 15, {{16, 17}}, 1, {13, 14}},
    {ACK, 0, 0, 15, {{16, 17}}, 1, {0, 0}},
    {DATA, 2, 5, 15, {{16, 17}}, 1, {2, 5}},
    {ACK, 0, 0, 15, {{16, 17}}, 1, {0, 0}},
    {DATA, 15, 16, 17, {}, 0, {0, 0}},
    {DATA, 10, 11, 17, {}, 0, {10, 11}},
    {ACK, 0, 0, 17, {}, 0, {0, 0}},
    {DATA, 19, 20, 17, {{19, 20}}, 1, {0, 0}},
    {DATA, 17, 19, 20, {}, 0, {0, 0}},
};

KTEST_STAGE(KTEST_LATE, tcprcv, ofo_arrivals_and_sack_blocks)
{
    rcv_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    for (unsigned i = 0; i < sizeof(ofo_steps) / sizeof(ofo_steps[0]); i++) {
        const rcv_step& s = ofo_steps[i];
        if (s.op == DATA)
            f.data(ISN + s.from * U, (s.to - s.from) * U);
        else
            f.ack();
        if (!KEXPECT_EQ(tp->rcv_nxt - ISN, s.rcv_nxt * U) || !KEXPECT_EQ((int)tp->rx_opt.num_sacks, s.nblocks)) {
            ktest_fail(__ktest, __FILE__, __LINE__, "at step %u", i);
            return;
        }
        for (int b = 0; b < s.nblocks; b++) {
            KEXPECT_EQ(tp->selective_acks[b].start_seq - ISN, s.blocks[b][0] * U);
            KEXPECT_EQ(tp->selective_acks[b].end_seq - ISN, s.blocks[b][1] * U);
        }
        bool want_dsack = s.dsack[1] != 0;
        KEXPECT_EQ((bool)tp->rx_opt.dsack, want_dsack);
        if (want_dsack && tp->rx_opt.dsack) {
            KEXPECT_EQ(tp->duplicate_sack[0].start_seq - ISN, s.dsack[0] * U);
            KEXPECT_EQ(tp->duplicate_sack[0].end_seq - ISN, s.dsack[1] * U);
        }
        if (__ktest->failures) {
            ktest_fail(__ktest, __FILE__, __LINE__, "at step %u", i);
            return;
        }
    }
    KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
    KEXPECT_TRUE(f.received_intact());
}

// Many small segments cost far more memory than their bytes: compaction
// copies each run of the out-of-order queue into as few buffers as fit,
// keeping the ranges (and the SACK blocks) and every byte, and the receive
// queue likewise.
KTEST_STAGE(KTEST_LATE, tcprcv, collapse_keeps_ranges_and_bytes)
{
    rcv_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    sock* sk = f.sk;
    const unsigned long coalesced = net_stats_read(&init_net, NET_MIB_TCPRCVCOALESCE);
    // Runs [1000, 2000) with overlaps, [3000, 3500) and [5000, 5050).
    for (u32 s = 1000; s < 2000; s += 50)
        f.data(ISN + s, 50);
    for (u32 s = 1020; s < 1900; s += 200)
        f.data(ISN + s, 70);
    for (u32 s = 3000; s < 3500; s += 50)
        f.data(ISN + s, 50);
    f.data(ISN + 5000, 50);
    for (u32 s = 0; s < 600; s += 60)
        f.data(ISN + s, 60);
    KASSERT_EQ(f.count(&tp->out_of_order_queue), 20 + 5 + 10 + 1);
    // The in-order segments mostly joined the tail buffer as they came.
    const int in_order = f.count(&sk->sk_receive_queue);
    KASSERT_TRUE(in_order < 10);
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPRCVCOALESCE) - coalesced, (unsigned long)(10 - in_order));
    tcp_sack_block blocks[4];
    int nblocks = tp->rx_opt.num_sacks;
    memcpy(blocks, tp->selective_acks, sizeof(blocks));
    int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    unsigned long collapsed = net_stats_read(&init_net, NET_MIB_TCPRCVCOLLAPSED);

    KEXPECT_EQ(tcp_prune_queue(sk), 0);

    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPRCVCOLLAPSED) - collapsed, 20u + 5 + 10 + 1 + in_order);
    KEXPECT_LT(atomic_read(&sk->sk_backlog.rmem_alloc), rmem);
    KEXPECT_EQ((int)tp->rx_opt.num_sacks, nblocks);
    KEXPECT_MEMEQ(tp->selective_acks, blocks, sizeof(blocks));
    const u32 runs[][2] = {{1000, 2000}, {3000, 3500}, {5000, 5050}};
    KASSERT_EQ(f.count(&tp->out_of_order_queue), 3);
    KASSERT_EQ(f.count(&sk->sk_receive_queue), 1);
    sk_buff* skb = skb_peek(&tp->out_of_order_queue);
    for (const auto& r : runs) {
        KEXPECT_EQ(TCP_SKB_CB(skb)->seq - ISN, r[0]);
        KEXPECT_EQ(TCP_SKB_CB(skb)->end_seq - ISN, r[1]);
        KEXPECT_EQ(skb->len, r[1] - r[0]);
        skb = skb->next;
    }
    // Filling the holes hands every byte over intact.
    f.data(ISN + 600, 400);
    f.data(ISN + 2000, 1000);
    f.data(ISN + 3500, 1500);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 5050u);
    KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
    KEXPECT_EQ((int)tp->rx_opt.num_sacks, 0);
    KEXPECT_TRUE(f.received_intact());
}

// Over budget after compaction, the out-of-order queue goes (with its SACK
// blocks) so that in-order data is still taken; with nothing left to give
// up, in-order data is dropped and the fast path is off.
KTEST_STAGE(KTEST_LATE, tcprcv, prune_under_memory_pressure)
{
    rcv_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    sock* sk = f.sk;
    for (u32 s = 1000; s < 1400; s += 100)
        f.data(ISN + s, 100);
    KASSERT_EQ((int)tp->rx_opt.num_sacks, 1);
    unsigned long called = net_stats_read(&init_net, NET_MIB_PRUNECALLED);
    unsigned long ofo_pruned = net_stats_read(&init_net, NET_MIB_OFOPRUNED);
    unsigned long rcv_pruned = net_stats_read(&init_net, NET_MIB_RCVPRUNED);
    unsigned long ofo_drop = net_stats_read(&init_net, NET_MIB_TCPOFODROP);
    sk->sk_rcvbuf = 1;

    f.data(ISN, 100);
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_PRUNECALLED) - called, 1u);
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_OFOPRUNED) - ofo_pruned, 1u);
    KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
    KEXPECT_EQ((int)tp->rx_opt.num_sacks, 0);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 100u);

    tp->pred_flags = 1;
    f.data(ISN + 100, 100);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 100u);
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_RCVPRUNED) - rcv_pruned, 1u);
    KEXPECT_EQ(tp->pred_flags, 0u);
    f.data(ISN + 300, 100);
    KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPOFODROP) - ofo_drop, 1u);
    KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));

    sk->sk_rcvbuf = 1024 * 1024;
    f.data(ISN + 100, 100);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 200u);
    KEXPECT_TRUE(f.received_intact());
}

}  // namespace
