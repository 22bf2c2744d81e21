// Segments for a connection outside the header-prediction path: the
// timestamp to echo as it moves in every state that still takes ACKs, ECN
// on a simultaneous open, and the input route an accepted connection
// caches once data arrives.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 ISN = 0xfffffc00;  // ours and the peer's
constexpr u32 TS_OLD = 1000, TS_NEW = 2000;

// A real socket in the state a case sets, nothing routed to its peer.
struct [[nodiscard]] state_fixture {
    socket* so = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;

    bool open(int state)
    {
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
            return false;
        sk = so->sk;
        tp = tcp_sk(sk);
        lock_sock(sk);
        inet_sock* inet = inet_sk(sk);
        inet->inet_daddr = htonl(0xc0000201);
        inet->inet_saddr = htonl(0xc0000202);
        inet->inet_dport = htons(9);
        inet->inet_sport = htons(40001);
        sk->sk_state = state;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
        tp->rcv_wnd = tp->rcv_ssthresh = tp->window_clamp = 65535;
        tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
        tp->max_window = tp->snd_wnd = 65535;
        inet_csk(sk)->icsk_ack.rcv_mss = 536;
        inet_csk(sk)->icsk_pmtu_cookie = 1500;
        sk->sk_rcvbuf = 256 * 1024;
        return true;
    }
    // A segment at seq acknowledging ack, with len bytes, the given flags
    // and, when tsval is not 0, a timestamp option.
    sk_buff* segment(u32 seq, u32 ack, u32 len, u32 tsval, bool syn = false, bool ece = false, bool cwr = false)
    {
        const u32 optlen = tsval ? 12 : 0;
        sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
        if (!skb)
            return nullptr;
        skb_reserve(skb, MAX_TCP_HEADER);
        memset(skb_put(skb, len), 'x', len);
        u8* h = static_cast<u8*>(skb_push(skb, sizeof(tcphdr) + optlen));
        memset(h, 0, sizeof(tcphdr) + optlen);
        auto* th = reinterpret_cast<tcphdr*>(h);
        th->doff = (sizeof(tcphdr) + optlen) / 4;
        th->ack = !syn;
        th->syn = syn;
        th->ece = ece;
        th->cwr = cwr;
        th->window = htons(65535);
        th->seq = htonl(seq);
        th->ack_seq = htonl(syn ? 0 : ack);
        if (tsval) {
            u8* o = h + sizeof(tcphdr);
            o[0] = o[1] = 1;
            o[2] = 8;
            o[3] = 10;
            u32 be = htonl(tsval);
            memcpy(o + 4, &be, 4);
        }
        skb_reset_transport_header(skb);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        TCP_SKB_CB(skb)->seq = seq;
        TCP_SKB_CB(skb)->end_seq = seq + len + syn;
        TCP_SKB_CB(skb)->ack_seq = syn ? 0 : ack;
        TCP_SKB_CB(skb)->tcp_flags = (syn ? TCPHDR_SYN : TCPHDR_ACK) | (ece ? TCPHDR_ECE : 0) | (cwr ? TCPHDR_CWR : 0);
        return skb;
    }
    int deliver(sk_buff* skb)
    {
        local_bh_disable();
        const tcphdr* th = tcp_hdr(skb);
        int r = sk->sk_state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, th, skb->len)
                                                : tcp_rcv_state_process(sk, skb, th, skb->len);
        if (r)
            kfree_skb(skb);
        local_bh_enable();
        return r;
    }
    ~state_fixture()
    {
        if (!sk)
            return;
        inet_csk_clear_xmit_timers(sk);
        sk->sk_state = TCP_CLOSE;
        release_sock(sk);
        sock_release(so);
    }
};

// An acceptable segment moves ts_recent in every state that still takes
// ACKs, not only in ESTABLISHED, so the ACKs sent after our FIN echo the
// peer's current clock; an old ACK leaves it.  The states after our FIN
// have that FIN unacknowledged so the ACK does not end them.
KTEST_STAGE(KTEST_LATE, tcpstates, ts_recent_follows_acceptable_segments)
{
    const struct {
        const char* what;
        int state;
        u32 len;
        bool fin_out;
        int ack_off;
        u32 want;
    } cases[] = {
        {"FIN_WAIT2, data", TCP_FIN_WAIT2, 100, false, 0, TS_NEW},
        {"FIN_WAIT1, pure ACK", TCP_FIN_WAIT1, 0, true, 0, TS_NEW},
        {"CLOSE_WAIT, pure ACK", TCP_CLOSE_WAIT, 0, false, 0, TS_NEW},
        {"CLOSING, pure ACK", TCP_CLOSING, 0, true, 0, TS_NEW},
        {"LAST_ACK, pure ACK", TCP_LAST_ACK, 0, true, 0, TS_NEW},
        {"ESTABLISHED slow path, data", TCP_ESTABLISHED, 100, false, 0, TS_NEW},
        {"ESTABLISHED slow path, old ACK", TCP_ESTABLISHED, 0, false, -1, TS_OLD},
        {"FIN_WAIT2, old ACK", TCP_FIN_WAIT2, 0, false, -1, TS_OLD},
    };
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(c.state));
        tcp_sock* tp = f.tp;
        tp->rx_opt.tstamp_ok = 1;
        tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        tp->rx_opt.ts_recent = TS_OLD;
        tp->rx_opt.ts_recent_stamp = get_seconds();
        tp->pred_flags = 0;
        if (c.fin_out)
            tp->write_seq = tp->snd_nxt = ISN + 1;
        if (c.ack_off < 0)
            tp->snd_una = tp->snd_nxt = tp->write_seq = ISN + 10;
        sk_buff* skb = f.segment(tp->rcv_nxt, tp->snd_una + c.ack_off, c.len, TS_NEW);
        KASSERT_TRUE(skb != nullptr);
        int r = f.deliver(skb);
        bool ok = KEXPECT_EQ(r, 0);
        ok &= KEXPECT_EQ(f.sk->sk_state, c.state);
        ok &= KEXPECT_EQ(tp->rcv_nxt - ISN, c.len);
        ok &= KEXPECT_EQ(tp->rx_opt.ts_recent, c.want);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// A SYN crossing ours keeps ECN on only when it offers ECN itself (ECE and
// CWR both set), as a SYN-ACK answering it would have to.
KTEST_STAGE(KTEST_LATE, tcpstates, simultaneous_open_ecn)
{
    const struct {
        bool ece, cwr, keeps;
    } cases[] = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
        {false, false, false},
    };
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_SYN_SENT));
        tcp_sock* tp = f.tp;
        tp->ecn_flags = TCP_ECN_OK;
        tp->rx_opt.mss_clamp = 1460;
        sk_buff* skb = f.segment(ISN + 5000, 0, 0, 0, true, c.ece, c.cwr);
        KASSERT_TRUE(skb != nullptr);
        f.deliver(skb);
        bool ok = KEXPECT_EQ(f.sk->sk_state, TCP_SYN_RECV);
        ok &= KEXPECT_EQ(tp->rcv_nxt, ISN + 5001);
        ok &= KEXPECT_EQ(tp->ecn_flags & TCP_ECN_OK, c.keeps ? TCP_ECN_OK : 0);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: ece %d cwr %d", c.ece, c.cwr);
    }
}

// What an established connection does with segments that fail its checks:
// only a RST exactly at rcv_nxt resets, one elsewhere in the window is
// challenged and one outside ignored; a SYN is challenged; an older
// timestamp drops the segment (but not a RST).  Challenge ACKs stop at the
// system's limit per second.
KTEST_STAGE(KTEST_LATE, tcpstates, unacceptable_segments)
{
    enum { DATA, RST, SYN };
    const struct {
        const char* what;
        int kind;
        u32 off, tsval;
        int limit;
        bool reset;
        unsigned long challenges, syn_challenges, paws;
        u32 accepted;
    } cases[] = {
        {"RST at rcv_nxt", RST, 0, 0, 1000, true, 0, 0, 0, 0},
        {"RST inside the window", RST, 10, 0, 1000, false, 1, 0, 0, 0},
        {"RST inside the window, limit 0", RST, 10, 0, 0, false, 0, 0, 0, 0},
        {"RST beyond the window", RST, 70000, 0, 1000, false, 0, 0, 0, 0},
        {"SYN inside the window", SYN, 0, 0, 1000, false, 1, 1, 0, 0},
        {"data with an older timestamp", DATA, 0, TS_OLD - 2, 1000, false, 0, 0, 1, 0},
        {"data with a timestamp one older", DATA, 0, TS_OLD - 1, 1000, false, 0, 0, 0, 100},
        {"RST with an older timestamp", RST, 0, TS_OLD - 2, 1000, true, 0, 0, 0, 0},
    };
    const int saved = sysctl_tcp_challenge_ack_limit;
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->pred_flags = 0;
        if (c.tsval) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tp->rx_opt.ts_recent = TS_OLD;
            tp->rx_opt.ts_recent_stamp = get_seconds();
        }
        sysctl_tcp_challenge_ack_limit = c.limit;
        sk_buff* skb = f.segment(tp->rcv_nxt + c.off, tp->snd_una, c.kind == DATA ? 100 : 0, c.tsval, c.kind == SYN);
        KASSERT_TRUE(skb != nullptr);
        tcphdr* th = tcp_hdr(skb);
        th->ack = 1;
        th->rst = c.kind == RST;
        TCP_SKB_CB(skb)->ack_seq = tp->snd_una;
        const unsigned long challenges = net_stats_read(&init_net, NET_MIB_TCPCHALLENGEACK);
        const unsigned long syn_challenges = net_stats_read(&init_net, NET_MIB_TCPSYNCHALLENGE);
        const unsigned long paws = net_stats_read(&init_net, NET_MIB_PAWSESTABREJECTED);
        f.deliver(skb);
        bool ok = KEXPECT_EQ(f.sk->sk_state, c.reset ? TCP_CLOSE : TCP_ESTABLISHED);
        ok &= KEXPECT_EQ(f.sk->sk_err, c.reset ? ECONNRESET : 0);
        ok &= KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPCHALLENGEACK) - challenges, c.challenges);
        ok &= KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPSYNCHALLENGE) - syn_challenges, c.syn_challenges);
        ok &= KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_PAWSESTABREJECTED) - paws, c.paws);
        ok &= KEXPECT_EQ(tp->rcv_nxt - ISN, c.accepted);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
    sysctl_tcp_challenge_ack_limit = saved;
}

// Receiving on an established connection: in-order data with the window
// closed is dropped; a fifth out-of-order range pushes the oldest SACK block
// out; a FIN that arrived out of order takes effect when the hole fills.
KTEST_STAGE(KTEST_LATE, tcpstates, receive_edges)
{
    {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->pred_flags = 0;
        tp->rcv_wnd = 0;
        sk_buff* skb = f.segment(ISN, tp->snd_una, 100, 0);
        KASSERT_TRUE(skb != nullptr);
        f.deliver(skb);
        KEXPECT_EQ(tp->rcv_nxt, ISN);
        KEXPECT_TRUE(skb_queue_empty(&f.sk->sk_receive_queue));
        KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
    }
    {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->pred_flags = 0;
        tp->rx_opt.sack_ok = 1;
        for (u32 k = 1; k <= 5; k++) {
            sk_buff* skb = f.segment(ISN + k * 1000, tp->snd_una, 100, 0);
            KASSERT_TRUE(skb != nullptr);
            f.deliver(skb);
        }
        KEXPECT_EQ((int)tp->rx_opt.num_sacks, 4);
        for (int b = 0; b < 4; b++) {
            // Newest first; the block at 1000 is gone.
            KEXPECT_EQ(tp->selective_acks[b].start_seq - ISN, u32(5 - b) * 1000);
            KEXPECT_EQ(tp->selective_acks[b].end_seq - ISN, u32(5 - b) * 1000 + 100);
        }
        KEXPECT_EQ((int)skb_queue_len(&tp->out_of_order_queue), 5);
    }
    {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->pred_flags = 0;
        tp->rx_opt.sack_ok = 1;
        sk_buff* late = f.segment(ISN + 100, tp->snd_una, 100, 0);
        KASSERT_TRUE(late != nullptr);
        tcp_hdr(late)->fin = 1;
        TCP_SKB_CB(late)->end_seq++;
        TCP_SKB_CB(late)->tcp_flags |= TCPHDR_FIN;
        f.deliver(late);
        KEXPECT_EQ(tp->rcv_nxt, ISN);
        KEXPECT_EQ(f.sk->sk_state, TCP_ESTABLISHED);
        sk_buff* first = f.segment(ISN, tp->snd_una, 100, 0);
        KASSERT_TRUE(first != nullptr);
        f.deliver(first);
        KEXPECT_EQ(tp->rcv_nxt - ISN, 201u);
        KEXPECT_EQ(f.sk->sk_state, TCP_CLOSE_WAIT);
        KEXPECT_TRUE(f.sk->sk_shutdown & RCV_SHUTDOWN);
        KEXPECT_TRUE(skb_queue_empty(&tp->out_of_order_queue));
        KEXPECT_EQ((int)tp->rx_opt.num_sacks, 0);
    }
}

// Header prediction: a pure ACK that looks exactly as expected (PSH does
// not matter) is taken on the fast path; URG, ECE, another window or an
// ACK that acknowledges nothing new goes the slow way.
KTEST_STAGE(KTEST_LATE, tcpstates, header_prediction)
{
    const struct {
        const char* what;
        bool psh, urg, ece;
        u16 window;
        u32 acked;
        unsigned long hp, pure;
    } cases[] = {
        {"expected", false, false, false, 65535, 100, 1, 0},
        {"with PSH", true, false, false, 65535, 100, 1, 0},
        {"with URG", false, true, false, 65535, 100, 0, 1},
        {"with ECE", false, false, true, 65535, 100, 0, 1},
        {"another window", false, false, false, 40000, 100, 0, 1},
        {"nothing new acknowledged", false, false, false, 65535, 0, 0, 1},
    };
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->snd_nxt = tp->write_seq = ISN + 100;
        tp->snd_wl1 = ISN;
        tp->tcp_header_len = sizeof(tcphdr);
        tcp_fast_path_on(tp, tp->snd_wnd);
        sk_buff* skb = f.segment(tp->rcv_nxt, ISN + c.acked, 0, 0, false, c.ece);
        KASSERT_TRUE(skb != nullptr);
        tcphdr* th = tcp_hdr(skb);
        th->psh = c.psh;
        th->urg = c.urg;
        th->window = htons(c.window);
        const unsigned long hp = net_stats_read(&init_net, NET_MIB_TCPHPACKS);
        const unsigned long pure = net_stats_read(&init_net, NET_MIB_TCPPUREACKS);
        f.deliver(skb);
        bool ok = KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPHPACKS) - hp, c.hp);
        ok &= KEXPECT_EQ(net_stats_read(&init_net, NET_MIB_TCPPUREACKS) - pure, c.pure);
        ok &= KEXPECT_EQ(tp->snd_una, ISN + c.acked);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

// The delayed-ACK timeout follows the gaps between data segments: the
// first data sets 40 with quick ACKs; a gap of up to 20 halves it toward
// 20 plus 20; a gap below it averages it with the gap (at most the RTO); a
// gap above the RTO earns quick ACKs again.
KTEST_STAGE(KTEST_LATE, tcpstates, delayed_ack_adapts_to_gaps)
{
    const struct {
        const char* what;
        u32 ato, gap, rto;
        u32 want_ato;
        bool quick;
    } cases[] = {
        {"first data", 0, 0, 1000, TCP_ATO_MIN, true},
        {"short gap", 100, 10, 1000, 70, false},
        {"gap below the timeout", 100, 60, 1000, 110, false},
        {"gap below the timeout, small RTO", 100, 60, 90, 90, false},
        {"gap between timeout and RTO", 100, 500, 1000, 100, false},
        {"gap beyond the RTO", 100, 1500, 1000, 100, true},
    };
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        inet_connection_sock* icsk = inet_csk(f.sk);
        tp->pred_flags = 0;
        icsk->icsk_ack.ato = c.ato;
        icsk->icsk_ack.quick = 0;
        icsk->icsk_ack.pingpong = 1;
        icsk->icsk_rto = c.rto;
        sk_buff* skb = f.segment(ISN, tp->snd_una, 100, 0);
        KASSERT_TRUE(skb != nullptr);
        icsk->icsk_ack.lrcvtime = tcp_time_stamp - c.gap;
        f.deliver(skb);
        // The clock may move on between setting the gap and the segment.
        const bool gap_counts = c.ato && c.gap > TCP_ATO_MIN / 2 && c.gap < c.ato;
        bool ok = KEXPECT_EQ(tp->rcv_nxt - ISN, 100u);
        ok &= KEXPECT_TRUE(icsk->icsk_ack.ato >= c.want_ato && icsk->icsk_ack.ato <= c.want_ato + (gap_counts ? 3 : 0));
        ok &= KEXPECT_EQ(icsk->icsk_ack.quick > 0, c.quick);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s (ato %u)", c.what, icsk->icsk_ack.ato);
    }
}

// The urgent pointer points past the urgent byte, or at it when the
// standard's reading is switched on (tcp_stdurg).
KTEST_STAGE(KTEST_LATE, tcpstates, urgent_pointer)
{
    const struct {
        int stdurg;
        u16 urg_ptr;
        u32 urg_off;
    } cases[] = {{0, 3, 2}, {1, 3, 3}, {0, 1, 0}, {1, 1, 1}};
    const int saved = sysctl_tcp_stdurg;
    for (const auto& c : cases) {
        state_fixture f;
        KASSERT_TRUE(f.open(TCP_ESTABLISHED));
        tcp_sock* tp = f.tp;
        tp->pred_flags = 0;
        sk_buff* skb = f.segment(ISN, tp->snd_una, 10, 0);
        KASSERT_TRUE(skb != nullptr);
        tcphdr* th = tcp_hdr(skb);
        th->urg = 1;
        th->urg_ptr = htons(c.urg_ptr);
        u8* data = reinterpret_cast<u8*>(th) + th->doff * 4;
        for (int i = 0; i < 10; i++)
            data[i] = u8('a' + i);
        sysctl_tcp_stdurg = c.stdurg;
        f.deliver(skb);
        sysctl_tcp_stdurg = saved;
        bool ok = KEXPECT_EQ(tp->urg_seq - ISN, c.urg_off);
        ok &= KEXPECT_EQ(tp->urg_data, u16(TCP_URG_VALID | ('a' + c.urg_off)));
        ok &= KEXPECT_EQ(tp->rcv_nxt - ISN, 10u);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: stdurg %d, pointer %u", c.stdurg, c.urg_ptr);
    }
}

int send_bytes(socket* so, const char* data, int len)
{
    msghdr msg = {};
    kvec v = {const_cast<char*>(data), static_cast<size_t>(len)};
    return kernel_sendmsg(so, &msg, &v, 1, len);
}

// Both ends over loopback cache their input route once data flows: the
// connecting end when the handshake completes, the accepted one at its first
// established segment; a route dropped as stale is learnt again.
KTEST_STAGE(KTEST_LATE, tcpstates, input_route_cached)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40731);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
    KASSERT_TRUE(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) >= 0);
    bool up = kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) >= 0 && kernel_listen(lsn, 2) >= 0 &&
              sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) >= 0 &&
              kernel_connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) >= 0 &&
              kernel_accept(lsn, &srv, 0) >= 0;
    if (KEXPECT_TRUE(up)) {
        sock* ss = srv->sk;
        KEXPECT_TRUE(cli->sk->sk_rx_dst != nullptr);
        static const char data[200] = {};
        for (int round = 0; round < 2; round++) {
            u32 want = tcp_sk(ss)->rcv_nxt + sizeof(data);
            KEXPECT_EQ(send_bytes(cli, data, sizeof(data)), (int)sizeof(data));
            for (int i = 0; i < 1000 && READ_ONCE(tcp_sk(ss)->rcv_nxt) != want; i++)
                msleep(1);
            KEXPECT_EQ(tcp_sk(ss)->rcv_nxt, want);
            KEXPECT_TRUE(READ_ONCE(ss->sk_rx_dst) != nullptr);
            // As the receive path does with a route gone stale.
            lock_sock(ss);
            dst_release(static_cast<dst_entry*>(ss->sk_rx_dst));
            ss->sk_rx_dst = nullptr;
            release_sock(ss);
        }
    }
    if (srv)
        sock_release(srv);
    if (cli)
        sock_release(cli);
    sock_release(lsn);
}

}  // namespace
