// The sender's bookkeeping around each transmission, on loopback
// connections whose device records what the client sends and can drop its
// data (so that it stays unacknowledged): the window restart after idle,
// the timer and F-RTO state after new data, the queue choice flag, the
// window probe that leaves queued data alone, and the write-queue hints
// after a retransmission merged segments, and the deferral and cutting of
// multi-packet segments.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/tcp.h>
#include <drelm/timer.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

// A TCP packet the client put on the loopback device.
struct sent_pkt {
    u32 seq;
    unsigned int data;
    bool ack, ooo_okay;
    u8 optlen;
    u8 opt[40];
    u16 gso_segs;
};

struct capture {
    u16 port;        // the client's port, 0: record nothing
    bool drop_data;  // drop the client's packets that carry data
    int n;
    sent_pkt pkt[16];
    sent_pkt syn;
};
capture cap;
const net_device_ops* real_ops;
net_device_ops capture_ops;

int capture_xmit(sk_buff* skb, net_device* dev)
{
    const iphdr* iph = ip_hdr(skb);
    if (cap.port && iph->version == 4 && iph->protocol == IPPROTO_TCP) {
        const tcphdr* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        if (ntohs(th->source) == cap.port) {
            unsigned int data = ntohs(iph->tot_len) - iph->ihl * 4u - th->doff * 4u;
            sent_pkt rec = {ntohl(th->seq), data, th->ack != 0, skb->ooo_okay != 0, (u8)(th->doff * 4 - 20), {},
                            skb_shinfo(skb)->gso_segs};
            memcpy(rec.opt, th + 1, rec.optlen);
            if (th->syn)
                cap.syn = rec;
            else if (cap.n < (int)ARRAY_SIZE(cap.pkt))
                cap.pkt[cap.n++] = rec;
            if (data && cap.drop_data) {
                kfree_skb(skb);
                return NETDEV_TX_OK;
            }
        }
    }
    return real_ops->ndo_start_xmit(skb, dev);
}

struct [[nodiscard]] xmit_pair {
    net_device* lo = nullptr;
    socket* lsn = nullptr;
    socket* cli = nullptr;
    socket* srv = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    int saved_idle = sysctl_tcp_slow_start_after_idle;

    bool open(u16 port)
    {
        lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        cap = {};
        real_ops = lo->netdev_ops;
        capture_ops = *real_ops;
        capture_ops.ndo_start_xmit = capture_xmit;
        lo->netdev_ops = &capture_ops;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in local = sa;
        local.sin_port = htons(port + 500);
        cap.port = port + 500;
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) < 0 ||
            kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || kernel_listen(lsn, 2) < 0 ||
            sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) < 0 ||
            kernel_bind(cli, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0 ||
            kernel_connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) < 0 ||
            kernel_accept(lsn, &srv, 0) < 0)
            return false;
        sk = cli->sk;
        tp = tcp_sk(sk);
        // Each small write leaves at once.
        lock_sock(sk);
        tp->nonagle |= TCP_NAGLE_OFF;
        release_sock(sk);
        cap.n = 0;
        return true;
    }
    int send(int len)
    {
        static char bytes[1000];
        msghdr msg = {};
        msg.msg_flags = MSG_DONTWAIT;
        kvec v = {bytes, static_cast<size_t>(len)};
        return kernel_sendmsg(cli, &msg, &v, 1, len);
    }
    ~xmit_pair()
    {
        cap = {};
        if (sk) {
            lock_sock(sk);
            tp->frto_counter = 0;
            release_sock(sk);
        }
        if (srv)
            sock_release(srv);
        if (cli)
            sock_release(cli);
        if (lsn)
            sock_release(lsn);
        if (lo)
            lo->netdev_ops = real_ops;
        sysctl_tcp_slow_start_after_idle = saved_idle;
    }
};

// Data after an idle period: with slow start after idle on and nothing in
// flight, the window halves for every RTO of silence but never below the
// route's initial window (10 on loopback), or below itself when already
// smaller; ssthresh keeps 3/4 of the old window.
KTEST_STAGE(KTEST_LATE, tcp_xmit, cwnd_restart_after_idle)
{
    constexpr u32 RTO = HZ / 5;
    static const struct {
        int idle_on;
        u32 idle;  // jiffies since the last data
        u32 cwnd, ssthresh;
        bool restart;
        u32 want_cwnd, want_ssthresh;
    } cases[] = {
        {1, 3 * RTO + 1, 40, 20, true, 10, 30},   // halves twice, stops at the restart window
        {1, 3 * RTO / 2, 40, 20, true, 20, 30},   // one RTO passed in full
        {1, 10 * RTO, 64, 100, true, 10, 100},    // long idle; a larger ssthresh stays
        {1, 3 * RTO + 1, 6, 20, true, 6, 20},     // already below the restart window
        {1, RTO / 2, 40, 20, false, 40, 20},      // not idle for an RTO: untouched
        {0, 10 * RTO, 40, 20, false, 40, 20},     // restart switched off
    };
    u16 port = 40731;
    for (const auto& c : cases) {
        xmit_pair p;
        KASSERT_TRUE(p.open(port++));
        sysctl_tcp_slow_start_after_idle = c.idle_on;
        cap.drop_data = true;
        lock_sock(p.sk);
        inet_csk(p.sk)->icsk_rto = RTO;
        p.tp->snd_cwnd = c.cwnd;
        p.tp->snd_ssthresh = c.ssthresh;
        p.tp->snd_cwnd_used = 3;
        const u32 old_stamp = tcp_time_stamp - 1;
        p.tp->snd_cwnd_stamp = old_stamp;
        p.tp->lsndtime = tcp_time_stamp - c.idle;
        release_sock(p.sk);
        const u32 before_send = tcp_time_stamp;
        KASSERT_EQ(p.send(10), 10);
        KEXPECT_EQ(p.tp->snd_cwnd, c.want_cwnd);
        KEXPECT_EQ(p.tp->snd_ssthresh, c.want_ssthresh);
        // A restart starts the window's use over: stamped, and used only
        // by what was sent since.
        if (c.restart)
            KEXPECT_GE((s32)(p.tp->snd_cwnd_stamp - before_send), 0);
        else
            KEXPECT_EQ(p.tp->snd_cwnd_stamp, old_stamp);
        KEXPECT_EQ(p.tp->snd_cwnd_used, c.restart ? 1u : 3u);
    }
}

// New data sent while a delayed early retransmit waits replaces that
// delay with the full RTO from the head's transmission, so the early
// retransmit does not fire; in F-RTO's second step one new segment passes
// and the step advances.  The first packet with nothing in flight may
// change device queues, the ones behind it may not.
KTEST_STAGE(KTEST_LATE, tcp_xmit, new_data_sent)
{
    xmit_pair p;
    KASSERT_TRUE(p.open(40741));
    inet_connection_sock* icsk = inet_csk(p.sk);
    cap.drop_data = true;
    KASSERT_EQ(p.send(100), 100);
    KEXPECT_EQ(p.tp->packets_out, 1u);
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);

    lock_sock(p.sk);
    // Later than the RTO would be, so that neither fires during the test.
    inet_csk_reset_xmit_timer(p.sk, ICSK_TIME_EARLY_RETRANS, 2 * icsk->icsk_rto + HZ / 10, TCP_RTO_MAX);
    p.tp->early_retrans_delayed = 1;
    p.tp->frto_counter = 2;
    const unsigned long rto_end = TCP_SKB_CB(tcp_write_queue_head(p.sk))->when + icsk->icsk_rto;
    release_sock(p.sk);

    KASSERT_EQ(p.send(100), 100);
    KEXPECT_EQ(p.tp->packets_out, 2u);
    KEXPECT_EQ(p.tp->early_retrans_delayed, 0);
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
    // A clock tick may fall between the two reads of the clock.
    KEXPECT_LE(icsk->icsk_timeout - rto_end, 1ul);
    KEXPECT_EQ(p.tp->frto_counter, 3);

    KASSERT_EQ(cap.n, 2);
    KEXPECT_EQ(cap.pkt[0].data, 100u);
    KEXPECT_TRUE(cap.pkt[0].ooo_okay);
    KEXPECT_EQ(cap.pkt[1].data, 100u);
    KEXPECT_FALSE(cap.pkt[1].ooo_okay);
}

// The window probe sent when repair mode ends asks with an old sequence
// number and leaves the queued data where it is.
KTEST_STAGE(KTEST_LATE, tcp_xmit, window_probe_sends_no_data)
{
    xmit_pair p;
    KASSERT_TRUE(p.open(40742));
    lock_sock(p.sk);
    p.tp->nonagle = TCP_NAGLE_CORK;
    release_sock(p.sk);
    KASSERT_EQ(p.send(10), 10);
    KEXPECT_EQ(cap.n, 0);
    KEXPECT_TRUE(tcp_send_head(p.sk));

    lock_sock(p.sk);
    const u32 una = p.tp->snd_una;
    tcp_send_window_probe(p.sk);
    release_sock(p.sk);
    KASSERT_EQ(cap.n, 1);
    KEXPECT_EQ(cap.pkt[0].data, 0u);
    KEXPECT_EQ(cap.pkt[0].seq, una - 1);
    KEXPECT_TRUE(cap.pkt[0].ack);
    KEXPECT_TRUE(tcp_send_head(p.sk));
    KEXPECT_EQ(p.tp->packets_out, 0u);

    // Uncorked, the data still arrives.
    lock_sock(p.sk);
    p.tp->nonagle = TCP_NAGLE_OFF;
    tcp_push_pending_frames(p.sk);
    release_sock(p.sk);
    char buf[10];
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    p.srv->sk->sk_rcvtimeo = 5 * HZ;
    KEXPECT_EQ(kernel_recvmsg(p.srv, &msg, &v, 1, sizeof(buf), MSG_WAITALL), 10);
}

// A retransmission that merges the small segments behind its own drops
// them from the queue: no write-queue hint may still point at one.
KTEST_STAGE(KTEST_LATE, tcp_xmit, collapse_clears_hints)
{
    static const struct {
        int collapse;
        unsigned int first_len, queued;
    } cases[] = {
        {1, 300, 1},
        {0, 100, 3},
    };
    const int saved = sysctl_tcp_retrans_collapse;
    u16 port = 40743;
    for (const auto& c : cases) {
        xmit_pair p;
        KASSERT_TRUE(p.open(port++));
        cap.drop_data = true;
        for (int i = 0; i < 3; i++)
            KASSERT_EQ(p.send(100), 100);
        KASSERT_EQ(p.tp->packets_out, 3u);
        sysctl_tcp_retrans_collapse = c.collapse;
        lock_sock(p.sk);
        sk_buff* head = tcp_write_queue_head(p.sk);
        sk_buff* second = tcp_write_queue_next(p.sk, head);
        p.tp->scoreboard_skb_hint = second;
        p.tp->lost_skb_hint = second;
        int err = tcp_retransmit_skb(p.sk, head);
        unsigned int queued = skb_queue_len(&p.sk->sk_write_queue);
        unsigned int head_len = head->len;
        bool hints_gone = !p.tp->scoreboard_skb_hint && !p.tp->lost_skb_hint;
        u32 head_span = TCP_SKB_CB(head)->end_seq - TCP_SKB_CB(head)->seq;
        p.tp->scoreboard_skb_hint = p.tp->lost_skb_hint = nullptr;
        release_sock(p.sk);
        sysctl_tcp_retrans_collapse = saved;
        KEXPECT_EQ(err, 0);
        KEXPECT_EQ(head_len, c.first_len);
        KEXPECT_EQ(queued, c.queued);
        KEXPECT_EQ(head_span, c.first_len);
        KEXPECT_EQ(p.tp->packets_out, c.queued);
        if (c.collapse)
            KEXPECT_TRUE(hints_gone);
        KEXPECT_EQ(cap.pkt[cap.n - 1].data, c.first_len);
    }
}

// The options of a SYN, with timestamps (SACK permission folded into the
// timestamp's padding) and without, and of ACKs holding SACK blocks: as
// many as fit beside the timestamp, a pending D-SACK first.
KTEST_STAGE(KTEST_LATE, tcp_xmit, options_on_the_wire)
{
    const int saved_ts = sysctl_tcp_timestamps;
    static const struct {
        int timestamps;
        bool dsack;
        u8 blocks;  // SACK blocks in the ACK
    } cases[] = {{1, false, 3}, {0, false, 4}, {1, true, 3}, {0, true, 4}};
    u16 port = 40751;
    for (const auto& c : cases) {
        sysctl_tcp_timestamps = c.timestamps;
        xmit_pair p;
        KASSERT_TRUE(p.open(port++));
        sysctl_tcp_timestamps = saved_ts;
        const u8 ws = p.tp->rx_opt.rcv_wscale;
        // The route's MSS: the SYN's is not lowered for timestamps.
        const dst_entry* dst = __sk_dst_get(p.sk);
        const u16 mss = dst_metric(dst, RTAX_ADVMSS) ? dst_metric(dst, RTAX_ADVMSS) : dst_mtu(dst) - 40;
        const sent_pkt& syn = cap.syn;
        if (c.timestamps) {
            const u8 want[] = {2, 4, (u8)(mss >> 8), (u8)mss, 4, 2, 8, 10};
            KEXPECT_EQ(syn.optlen, 20);
            KEXPECT_MEMEQ(syn.opt, want, sizeof(want));
        } else {
            const u8 want[] = {2, 4, (u8)(mss >> 8), (u8)mss, 1, 1, 4, 2};
            KEXPECT_EQ(syn.optlen, 12);
            KEXPECT_MEMEQ(syn.opt, want, sizeof(want));
        }
        const u8 ws_opt[] = {1, 3, 3, ws};
        KEXPECT_MEMEQ(syn.opt + syn.optlen - 4, ws_opt, 4);

        // Four blocks held (below the peer's first byte: it ignores them).
        const u32 base = p.tp->rcv_nxt - 100000;
        lock_sock(p.sk);
        for (u32 i = 0; i < 4; i++)
            p.tp->selective_acks[i] = {base + i * 1000, base + i * 1000 + 500};
        p.tp->rx_opt.num_sacks = 4;
        if (c.dsack) {
            p.tp->duplicate_sack[0] = {base - 300, base - 200};
            p.tp->rx_opt.dsack = 1;
        }
        tcp_send_ack(p.sk);
        const bool dsack_left = p.tp->rx_opt.dsack;
        p.tp->rx_opt.num_sacks = 0;
        release_sock(p.sk);
        KEXPECT_FALSE(dsack_left);

        KASSERT_EQ(cap.n, 1);
        const sent_pkt& ack = cap.pkt[0];
        const u8* o = ack.opt;
        if (c.timestamps) {
            const u8 ts[] = {1, 1, 8, 10};
            KEXPECT_MEMEQ(o, ts, 4);
            o += 12;
        }
        const u8 sack[] = {1, 1, 5, (u8)(2 + 8 * c.blocks)};
        KEXPECT_MEMEQ(o, sack, 4);
        KEXPECT_EQ(ack.optlen, (c.timestamps ? 12 : 0) + 4 + 8 * c.blocks);
        for (int i = 0; i < c.blocks; i++) {
            const int held = c.dsack ? i - 1 : i;
            const u32 start = held < 0 ? base - 300 : base + held * 1000;
            const u32 end = held < 0 ? base - 200 : start + 500;
            const u8* b = o + 4 + 8 * i;
            KEXPECT_EQ(((u32)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]), start);
            KEXPECT_EQ(((u32)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]), end);
        }
    }
}

// Zero-window probes: each one an old-sequence ACK that leaves the queued
// data alone, the interval doubling from the RTO up to 120 s; once the
// window opens the data leaves and the probe count starts over.
KTEST_STAGE(KTEST_LATE, tcp_xmit, zero_window_probes_back_off)
{
    xmit_pair p;
    KASSERT_TRUE(p.open(40761));
    inet_connection_sock* icsk = inet_csk(p.sk);
    lock_sock(p.sk);
    p.tp->nonagle = TCP_NAGLE_CORK;
    release_sock(p.sk);
    KASSERT_EQ(p.send(10), 10);

    lock_sock(p.sk);
    const u32 una = p.tp->snd_una, wnd = p.tp->snd_wnd;
    const u32 rto = icsk->icsk_rto;
    p.tp->snd_wnd = 0;
    icsk->icsk_rto = 30 * HZ;
    static const unsigned long interval[] = {60 * HZ, 120 * HZ, 120 * HZ};
    for (int i = 0; i < (int)ARRAY_SIZE(interval); i++) {
        tcp_send_probe0(p.sk);
        KEXPECT_EQ(icsk->icsk_backoff, i + 1);
        KEXPECT_EQ(icsk->icsk_probes_out, i + 1);
        KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
        KEXPECT_LE(interval[i] - (icsk->icsk_timeout - jiffies), 1ul);
    }
    KEXPECT_TRUE(tcp_send_head(p.sk));
    KEXPECT_EQ(p.tp->packets_out, 0u);

    p.tp->snd_wnd = wnd;
    icsk->icsk_rto = rto;
    tcp_send_probe0(p.sk);
    KEXPECT_EQ(p.tp->packets_out, 1u);
    KEXPECT_EQ(icsk->icsk_backoff, 0);
    KEXPECT_EQ(icsk->icsk_probes_out, 0);
    release_sock(p.sk);

    KASSERT_EQ(cap.n, 4);
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(cap.pkt[i].data, 0u);
        KEXPECT_EQ(cap.pkt[i].seq, una - 1);
    }
    KEXPECT_EQ(cap.pkt[3].data, 10u);
    KEXPECT_EQ(cap.pkt[3].seq, una);
}

// The first window, its clamp and scale of a new connection, and the
// window offered later from the free receive space: rounded up to a scale
// unit when scaled, else to whole segments or kept.
KTEST_STAGE(KTEST_LATE, tcp_xmit, window_choice)
{
    const int saved_rmem = sysctl_tcp_rmem[2], saved_signed = sysctl_tcp_workaround_signed_windows;
    const int saved_scale = sysctl_tcp_adv_win_scale;
    const u32 saved_rmem_max = sysctl_rmem_max;
    sysctl_tcp_rmem[2] = 4194304;
    sysctl_rmem_max = 131071;
    sysctl_tcp_adv_win_scale = 1;

    static const struct {
        int space;
        u32 mss, clamp;
        int wscale_ok, signed_windows;
        u32 init_rcv_wnd;
        u32 rcv_wnd, want_clamp;
        u8 wscale;
    } initial[] = {
        {87380, 1460, 0, 1, 0, 0, 14600, 65535u << 7, 7},
        {87380, 1460, 0, 0, 1, 40, 32767, 65535, 0},  // signed-window peers
        {87380, 1460, 0, 0, 0, 40, 58400, 65535, 0},
        {87380, 9000, 0, 0, 0, 0, 18000, 65535, 0},  // two segments of a jumbo MSS
        {87380, 1000, 0, 0, 0, 20, 20000, 65535, 0}, // the route's initial receive window
        {87380, 1460, 30000, 1, 0, 0, 14600, 30000, 0},
        {10000, 1460, 0, 0, 0, 0, 8760, 65535, 0},
        {-4096, 1460, 0, 1, 0, 0, 0, 65535u << 7, 7},  // overcommitted buffer
    };
    for (const auto& c : initial) {
        sysctl_tcp_workaround_signed_windows = c.signed_windows;
        u32 rcv_wnd = 0, clamp = c.clamp;
        u8 wscale = 0xff;
        tcp_select_initial_window(c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale, c.init_rcv_wnd);
        KEXPECT_EQ(rcv_wnd, c.rcv_wnd);
        KEXPECT_EQ(clamp, c.want_clamp);
        KEXPECT_EQ(wscale, c.wscale);
    }
    sysctl_tcp_rmem[2] = saved_rmem;
    sysctl_rmem_max = saved_rmem_max;
    sysctl_tcp_workaround_signed_windows = saved_signed;

    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sock* sk = so->sk;
    tcp_sock* tp = tcp_sk(sk);
    static const struct {
        int rcvbuf, rmem_alloc;  // free space: half of what is left
        u8 wscale;
        int rcv_mss;
        u32 rcv_ssthresh, rcv_wnd;
        u32 window;
    } later[] = {
        {2000, 0, 7, 536, 65535, 0, 1024},         // less than one scale unit: one unit
        {20000, 0, 0, 1460, 65535, 5000, 8760},    // whole segments of the free space
        {20000, 0, 0, 1460, 65535, 9000, 9000},    // within a segment of it: kept
        {20000, 0, 0, 1460, 4000, 0, 2920},        // bounded by rcv_ssthresh
        {20000, 18000, 0, 1460, 65535, 5000, 0},   // short of space and of one segment
        {20000, 16000, 3, 1460, 65535, 5000, 2000}, // short of space, one segment left
    };
    lock_sock(sk);
    for (const auto& c : later) {
        sk->sk_rcvbuf = c.rcvbuf;
        atomic_set(&sk->sk_backlog.rmem_alloc, c.rmem_alloc);
        tp->window_clamp = 65535u << 7;
        tp->rx_opt.rcv_wscale = c.wscale;
        inet_csk(sk)->icsk_ack.rcv_mss = c.rcv_mss;
        tp->rcv_ssthresh = c.rcv_ssthresh;
        tp->rcv_wnd = c.rcv_wnd;
        KEXPECT_EQ(__tcp_select_window(sk), c.window);
    }
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
    release_sock(sk);
    sock_release(so);
    sysctl_tcp_adv_win_scale = saved_scale;
}

}  // namespace

namespace {

// Appends len bytes (with FIN when asked) to the client's write queue as
// one segment, as the send path builds them.
bool queue_segment(sock* sk, unsigned int len, bool fin = false)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = sk_stream_alloc_skb(sk, len, sk->sk_allocation);
    if (!skb)
        return false;
    skb->ip_summed = CHECKSUM_PARTIAL;
    memset(skb_put(skb, len), 0x5a, len);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->seq = tp->write_seq;
    tcb->end_seq = tp->write_seq + len + (fin ? 1 : 0);
    tcb->tcp_flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
    tcb->sacked = 0;
    skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    sk->sk_wmem_queued += skb->truesize;
    sk_mem_charge(sk, skb->truesize);
    tp->write_seq = tcb->end_seq;
    return true;
}

// The loopback device at the MTU of an Ethernet link for the test's span,
// so that segments carry 1448 bytes.
struct [[nodiscard]] lo_mtu {
    net_device* lo = __dev_get_by_index(&init_net, 1);
    int saved = lo->mtu;
    explicit lo_mtu(int mtu)
    {
        rtnl_lock();
        dev_set_mtu(lo, mtu);
        rtnl_unlock();
    }
    ~lo_mtu()
    {
        rtnl_lock();
        dev_set_mtu(lo, saved);
        rtnl_unlock();
    }
};

}  // namespace

// Which multi-packet segments leave and how much of them, with F packets
// already in flight and the rest of the windows as given.  The segment
// under test is len MSS long, followed by a one-byte segment unless it is
// the last; deferral keeps a stamp of its first tick.
KTEST_STAGE(KTEST_LATE, tcp_xmit, tso_deferral_and_split_point)
{
    constexpr u32 M = 1448;
    enum stamp { NONE, FRESH, KEPT };
    static const struct {
        const char* what;
        int divisor;
        u32 cwnd, wnd, in_flight, len;
        bool last, fin, recovery;
        int stamp_ago;   // an earlier deferral this many ticks ago, -1 none
        u32 sent;        // bytes of the first packet out, 0 deferred
        stamp after;
    } cases[] = {
        // chunk = min(60000, 40 * 1448) / 3 = 19306
        {"limit 20272 reaches the chunk", 3, 40, 60000, 26, 20, false, false, false, -1, 14 * M, NONE},
        {"limit 18824 is below the chunk", 3, 40, 60000, 27, 20, false, false, false, -1, 0, FRESH},
        {"held one tick: still held", 3, 40, 60000, 27, 20, false, false, false, 1, 0, KEPT},
        {"held two ticks: goes", 3, 40, 60000, 27, 20, false, false, false, 2, 13 * M, NONE},
        {"a whole segment in the middle goes", 3, 40, 60000, 27, 10, false, false, false, -1, 10 * M, NONE},
        {"a FIN goes", 3, 40, 60000, 27, 20, true, true, false, -1, 13 * M, NONE},
        {"recovery sends", 3, 40, 60000, 27, 20, false, false, true, -1, 13 * M, NONE},
        // limit 72400 covers a full 64 KiB packet, though the chunk is 96533
        {"a full packet's worth goes", 3, 200, 400000, 150, 44, true, false, false, -1, 44 * M, NONE},
        // without a divisor: more than three MSS
        {"divisor 0, four MSS", 0, 40, 60000, 36, 20, false, false, false, -1, 4 * M, NONE},
        {"divisor 0, three MSS", 0, 40, 60000, 37, 20, false, false, false, -1, 0, FRESH},
        // the window cuts the last segment to whole MSS: 10000 -> 8688
        {"cut to the window", 3, 40, 10000, 0, 20, true, false, false, -1, 6 * M, NONE},
    };
    const lo_mtu mtu(1500);
    const int saved_divisor = sysctl_tcp_tso_win_divisor;
    u16 port = 40761;
    for (const auto& c : cases) {
        // The rule counts ticks: a tick between the stamp and the pass
        // would change the case, so such a run is made again.
        bool ok = true, steady = false;
        u32 sent = 0, segs = 0, deferred = 0, before = 0, now = 0;
        for (int attempt = 0; attempt < 3 && !steady; attempt++) {
            xmit_pair p;
            KASSERT_TRUE(p.open(port++));
            sysctl_tcp_slow_start_after_idle = 0;
            sysctl_tcp_tso_win_divisor = c.divisor;
            cap.drop_data = true;
            lock_sock(p.sk);
            ok = KEXPECT_EQ(tcp_current_mss(p.sk), M);
            p.tp->snd_cwnd = c.cwnd;
            p.tp->snd_cwnd_clamp = 1000;
            p.tp->snd_wnd = c.wnd;
            // What is in flight goes out first, in packets of 40 MSS at most.
            for (u32 left = c.in_flight; left; left -= min(left, 40u))
                ok &= KEXPECT_TRUE(queue_segment(p.sk, min(left, 40u) * M));
            tcp_write_xmit(p.sk, M, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
            ok &= KEXPECT_EQ(p.tp->packets_out, c.in_flight);
            cap.n = 0;

            ok &= KEXPECT_TRUE(queue_segment(p.sk, c.len * M, c.fin));
            if (!c.last)
                ok &= KEXPECT_TRUE(queue_segment(p.sk, 1));
            if (c.recovery)
                inet_csk(p.sk)->icsk_ca_state = TCP_CA_Recovery;
            now = (u32)jiffies;
            before = c.stamp_ago < 0 ? 0 : 1 | ((now - c.stamp_ago) << 1);
            p.tp->tso_deferred = before;
            tcp_write_xmit(p.sk, M, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
            steady = (u32)jiffies == now;
            inet_csk(p.sk)->icsk_ca_state = TCP_CA_Open;
            sent = cap.n ? cap.pkt[0].data : 0;
            segs = cap.n ? cap.pkt[0].gso_segs : 0;
            deferred = p.tp->tso_deferred;
            release_sock(p.sk);
        }
        ok &= KEXPECT_TRUE(steady);
        ok &= KEXPECT_EQ(sent, c.sent);
        ok &= KEXPECT_EQ(segs, c.sent / M);
        const u32 want = c.after == NONE ? 0 : c.after == FRESH ? 1 | (now << 1) : before;
        ok &= KEXPECT_EQ(deferred, want);
        if (!ok)
            printk("  case: %s\n", c.what);
    }
    sysctl_tcp_tso_win_divisor = saved_divisor;
}
