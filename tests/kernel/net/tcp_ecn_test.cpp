// Congestion marks and buffer sizing on real kernel TCP sockets: what a
// receiver does with the ECN field of arriving data, the receive-MSS
// estimate from short segments, the first buffer sizes of a connection,
// send-buffer growth for a waiting writer, a loopback connection where a
// router's CE mark travels back as ECE and the sender answers with a window
// reduction and CWR, and a reconnect whose SYN must not be ECN-capable.
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/inet_ecn.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 ISN = 0x1000;

sk_buff* segment(u32 seq, u32 len, u8 flags, u8 dsfield)
{
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    memset(skb_put(skb, len), 'x', len);
    auto* th = static_cast<tcphdr*>(skb_push(skb, sizeof(tcphdr)));
    memset(th, 0, sizeof(*th));
    th->doff = 5;
    reinterpret_cast<u8*>(th)[13] = flags | TCPHDR_ACK;
    skb_reset_transport_header(skb);
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + len;
    TCP_SKB_CB(skb)->ip_dsfield = dsfield;
    return skb;
}

// An established sock fed segments directly; its ACKs go to an address
// nothing routes to.
struct [[nodiscard]] ecn_fixture {
    socket* so = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;

    bool open(u8 ecn_flags)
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
        inet->inet_sport = htons(40002);
        sk->sk_state = TCP_ESTABLISHED;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
        tp->rcv_wnd = tp->rcv_ssthresh = tp->window_clamp = 256 * 1024;
        tp->tcp_header_len = sizeof(tcphdr);
        tp->ecn_flags = ecn_flags;
        inet_csk(sk)->icsk_ack.rcv_mss = 1460;
        sk->sk_rcvbuf = 1024 * 1024;
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        return true;
    }
    // In order, or `ahead` bytes past rcv_nxt (out of order).
    void data(u32 len, u8 flags, u8 dsfield, u32 ahead = 0)
    {
        sk_buff* skb = segment(tp->rcv_nxt + ahead, len, flags, dsfield);
        if (!skb)
            return;
        local_bh_disable();
        tcp_data_queue(sk, skb);
        local_bh_enable();
    }
    ~ecn_fixture()
    {
        if (!sk)
            return;
        sk->sk_state = TCP_CLOSE;
        release_sock(sk);
        sock_release(so);
    }
};

constexpr u8 SEEN = TCP_ECN_SEEN, DEMAND = TCP_ECN_DEMAND_CWR, OK = TCP_ECN_OK;

// Each row is one arriving segment on a connection that starts with the
// given ECN flags. quick: whether it put the receiver into quick-ACK mode
// (it starts interactive, so entering shows as pingpong cleared).
struct ecn_row {
    const char* what;
    u8 start;
    u8 dsfield;
    u8 flags;
    u32 ahead;
    u8 want;
    bool quick;
};

const ecn_row ecn_rows[] = {
    {"no ECN: CE ignored", 0, INET_ECN_CE, 0, 0, 0, false},
    {"ECT(0) seen", OK, INET_ECN_ECT_0, 0, 0, OK | SEEN, false},
    {"ECT(1) seen", OK, INET_ECN_ECT_1, 0, 0, OK | SEEN, false},
    {"not ECT, nothing seen yet", OK, INET_ECN_NOT_ECT, 0, 0, OK, false},
    {"not ECT after marked data", OK | SEEN, INET_ECN_NOT_ECT, 0, 0, OK | SEEN, true},
    {"first CE demands CWR", OK, INET_ECN_CE, 0, 0, OK | SEEN | DEMAND, true},
    {"later CE only keeps it", OK | SEEN | DEMAND, INET_ECN_CE, 0, 0, OK | SEEN | DEMAND, false},
    {"CE out of order", OK, INET_ECN_CE, 0, 1000, OK | SEEN | DEMAND, true},
    {"CWR ends the demand", OK | SEEN | DEMAND, INET_ECN_ECT_0, TCPHDR_CWR, 0, OK | SEEN, false},
    {"CWR with CE demands again", OK | SEEN | DEMAND, INET_ECN_CE, TCPHDR_CWR, 0, OK | SEEN | DEMAND, true},
};

KTEST_STAGE(KTEST_LATE, tcpecn, receiver_ecn_marks)
{
    for (const ecn_row& r : ecn_rows) {
        ecn_fixture f;
        KASSERT_TRUE(f.open(r.start));
        inet_connection_sock* icsk = inet_csk(f.sk);
        // A first segment sets up the ACK timing; then the receiver is
        // made interactive so quick-ACK entry is visible.
        f.data(100, 0, r.start & OK ? INET_ECN_ECT_0 : 0);
        f.tp->ecn_flags = r.start;
        icsk->icsk_ack.pingpong = 1;
        icsk->icsk_ack.quick = 0;
        f.data(100, r.flags, r.dsfield, r.ahead);
        if (!KEXPECT_EQ((int)f.tp->ecn_flags, (int)r.want) ||
            !KEXPECT_EQ(icsk->icsk_ack.pingpong == 0, r.quick) ||
            !KEXPECT_EQ(icsk->icsk_ack.quick != 0, r.quick)) {
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", r.what);
            return;
        }
    }
}

// Two equal short segments reveal the peer's MSS only when nothing but
// a lack of data made them short.
KTEST_STAGE(KTEST_LATE, tcpecn, receive_mss_from_short_segments)
{
    const struct {
        u8 flags;
        u32 len;
        u32 want;
    } rows[] = {
        {0, 100, 100},           {TCPHDR_PSH, 100, 1460}, {TCPHDR_URG, 100, 1460},
        {TCPHDR_SYN, 100, 1460}, {TCPHDR_FIN, 100, 1460}, {0, 87, 1460},
        {0, 88, 88},             {TCPHDR_PSH, 536, 536},
    };
    for (const auto& r : rows) {
        ecn_fixture f;
        KASSERT_TRUE(f.open(0));
        inet_connection_sock* icsk = inet_csk(f.sk);
        f.data(r.len, r.flags, 0);
        KEXPECT_TRUE(r.len >= 536 || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED));
        f.data(r.len, r.flags, 0);
        if (!KEXPECT_EQ(icsk->icsk_ack.rcv_mss, r.want)) {
            ktest_fail(__ktest, __FILE__, __LINE__, "len %u flags 0x%x", r.len, r.flags);
            return;
        }
    }
}

// First buffer sizes: segments of advmss + 656 bytes, grown by 128 until
// half of one holds advmss; ten of them, fewer above 1460. Send: ten of
// mss_clamp + 656.
KTEST_STAGE(KTEST_LATE, tcpecn, initial_buffer_space)
{
    const struct {
        u32 advmss;
        int rmem_max;
        u8 locks;
        int rcvbuf, sndbuf;
    } rows[] = {
        {1460, 6 * 1024 * 1024, 0, 30120, 21160},
        {536, 6 * 1024 * 1024, 0, 11920, 11920},
        {9000, 6 * 1024 * 1024, 0, 2 * 18104, 96560},
        {1460, 20000, 0, 20000, 21160},
        {1460, 6 * 1024 * 1024, SOCK_RCVBUF_LOCK | SOCK_SNDBUF_LOCK, 2048, 2048},
    };
    const int saved = sysctl_tcp_rmem[2];
    for (const auto& r : rows) {
        ecn_fixture f;
        KASSERT_TRUE(f.open(0));
        sysctl_tcp_rmem[2] = r.rmem_max;
        f.sk->sk_userlocks = r.locks;
        f.sk->sk_rcvbuf = f.sk->sk_sndbuf = 2048;
        f.tp->advmss = r.advmss;
        f.tp->rx_opt.mss_clamp = r.advmss;
        f.tp->mss_cache = r.advmss;
        f.tp->window_clamp = 1 << 20;
        tcp_init_buffer_space(f.sk);
        sysctl_tcp_rmem[2] = saved;
        if (!KEXPECT_EQ(f.sk->sk_rcvbuf, r.rcvbuf) || !KEXPECT_EQ(f.sk->sk_sndbuf, min(r.sndbuf, sysctl_tcp_wmem[2]))) {
            ktest_fail(__ktest, __FILE__, __LINE__, "advmss %u", r.advmss);
            return;
        }
        KEXPECT_LE(f.tp->window_clamp, (u32)tcp_full_space(f.sk));
    }
    // Autotuning prices each segment the same way.
    ecn_fixture f;
    KASSERT_TRUE(f.open(0));
    f.sk->sk_userlocks = 0;
    f.sk->sk_rcvbuf = 4096;
    f.tp->advmss = 1460;
    f.tp->rcv_rtt_est.rtt = 8;
    f.tp->rcvq_space.space = 0;
    f.tp->rcvq_space.time = tcp_time_stamp - 10;
    f.tp->rcvq_space.seq = f.tp->copied_seq;
    f.tp->copied_seq += 10 * 1460;
    tcp_rcv_space_adjust(f.sk);
    KEXPECT_EQ(f.sk->sk_rcvbuf, 20 * 3012);
    KEXPECT_EQ(f.tp->window_clamp, 20U * 1460);
}

// The send buffer grows when ACKs free queue memory for a waiting writer,
// only while the window has room for more segments sent (lost ones still
// count), the user did not fix the buffer and the protocol's memory is
// below its first limit.
KTEST_STAGE(KTEST_LATE, tcpecn, send_space_growth)
{
    const struct {
        const char* what;
        u32 packets_out, lost_out;
        bool locked, above_mem0, grows;
    } rows[] = {
        {"room in the window", 5, 0, false, false, true},
        {"window full", 10, 0, false, false, false},
        {"window full, some marked lost", 12, 6, false, false, false},
        {"user fixed the buffer", 5, 0, true, false, false},
        {"protocol memory above its first limit", 5, 0, false, true, false},
    };
    const long saved_mem0 = init_net.ipv4.sysctl_tcp_mem[0];
    for (const auto& r : rows) {
        ecn_fixture f;
        KASSERT_TRUE(f.open(0));
        f.tp->snd_cwnd = 10;
        f.tp->reordering = 3;
        f.tp->mss_cache = f.tp->rx_opt.mss_clamp = 1000;
        f.tp->packets_out = r.packets_out;
        f.tp->lost_out = r.lost_out;
        f.sk->sk_sndbuf = 4096;
        if (r.locked)
            f.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        set_bit(SOCK_NOSPACE, &f.so->flags);
        sock_set_flag(f.sk, SOCK_QUEUE_SHRUNK);
        if (r.above_mem0)
            init_net.ipv4.sysctl_tcp_mem[0] = 0;
        tcp_check_space(f.sk);
        init_net.ipv4.sysctl_tcp_mem[0] = saved_mem0;
        const int want = r.grows ? min(2 * 10 * (int)SKB_TRUESIZE(1000 + MAX_TCP_HEADER), sysctl_tcp_wmem[2]) : 4096;
        if (!KEXPECT_EQ(f.sk->sk_sndbuf, want))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s", r.what);
        KEXPECT_FALSE(sock_flag(f.sk, SOCK_QUEUE_SHRUNK));
        f.tp->packets_out = f.tp->lost_out = 0;
    }
}

struct [[nodiscard]] ecn_pair {
    socket* lsn = nullptr;
    socket* cli = nullptr;
    socket* srv = nullptr;
    int saved_ecn = init_net.ipv4.sysctl_tcp_ecn;

    bool open(u16 port)
    {
        net_device* lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        init_net.ipv4.sysctl_tcp_ecn = 1;
        return sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) >= 0 &&
               kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) >= 0 && kernel_listen(lsn, 2) >= 0 &&
               sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) >= 0 &&
               kernel_connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) >= 0 &&
               kernel_accept(lsn, &srv, 0) >= 0;
    }
    ~ecn_pair()
    {
        init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
        if (srv)
            sock_release(srv);
        if (cli)
            sock_release(cli);
        if (lsn)
            sock_release(lsn);
    }
};

int send_bytes(socket* so, const char* data, int len)
{
    msghdr msg = {};
    kvec v = {const_cast<char*>(data), static_cast<size_t>(len)};
    return kernel_sendmsg(so, &msg, &v, 1, len);
}

int recv_bytes(socket* so, char* buf, int len)
{
    msghdr msg = {};
    kvec v = {buf, static_cast<size_t>(len)};
    return kernel_recvmsg(so, &msg, &v, 1, len, MSG_WAITALL);
}

template <typename F>
bool wait_for(F cond, int ms = 1000)
{
    for (int i = 0; i < ms && !cond(); i++)
        msleep(1);
    return cond();
}

// What a congested router leaves: a copy of the sender's next data at the
// receiver's next sequence, with CE in its IP header.
bool deliver_marked_copy(sock* from, sock* to, const char* data, int len)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, MAX_TCP_HEADER);
    memcpy(skb_put(skb, len), data, len);
    auto* th = static_cast<tcphdr*>(skb_push(skb, sizeof(tcphdr)));
    memset(th, 0, sizeof(*th));
    th->source = inet_sk(from)->inet_sport;
    th->dest = inet_sk(from)->inet_dport;
    th->seq = htonl(tcp_sk(to)->rcv_nxt);
    th->ack_seq = htonl(tcp_sk(to)->snd_nxt);
    th->doff = 5;
    th->ack = 1;
    th->psh = 1;
    th->window = htons(tcp_sk(from)->rcv_wnd >> tcp_sk(from)->rx_opt.rcv_wscale);
    skb_reset_transport_header(skb);
    auto* iph = static_cast<iphdr*>(skb_push(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = INET_ECN_CE;
    iph->tot_len = htons(skb->len);
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = inet_sk(from)->inet_saddr;
    iph->daddr = inet_sk(from)->inet_daddr;
    ip_send_check(iph);
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    skb->protocol = htons(ETH_P_IP);
    skb->dev = lo;
    skb->pkt_type = PACKET_HOST;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    // The sender's own route, as a looped-back packet carries it.
    dst_entry* dst = sk_dst_get(from);
    if (!dst) {
        kfree_skb(skb);
        return false;
    }
    skb_dst_set(skb, dst);
    return netif_rx_ni(skb) == NET_RX_SUCCESS;
}

KTEST_STAGE(KTEST_LATE, tcpecn, ce_mark_echo_and_window_reduction)
{
    ecn_pair p;
    KASSERT_TRUE(p.open(40712));
    sock* cs = p.cli->sk;
    sock* ss = p.srv->sk;
    tcp_sock* ct = tcp_sk(cs);
    tcp_sock* st = tcp_sk(ss);
    // Asked for in the SYN, granted in the SYN-ACK: both ends on.
    KASSERT_EQ(ct->ecn_flags & TCP_ECN_OK, TCP_ECN_OK);
    KASSERT_EQ(st->ecn_flags & TCP_ECN_OK, TCP_ECN_OK);

    static char first[1000], marked[500], after[300], got[800];
    memset(first, 'a', sizeof(first));
    for (unsigned i = 0; i < sizeof(marked); i++)
        marked[i] = char('A' + i % 26);
    memset(after, 'z', sizeof(after));

    // New data leaves ECN-capable and the receiver sees it so.
    KASSERT_EQ(send_bytes(p.cli, first, sizeof(first)), (int)sizeof(first));
    KASSERT_EQ(recv_bytes(p.srv, first, sizeof(first)), (int)sizeof(first));
    KEXPECT_EQ(inet_sk(cs)->tos & IPTOS_ECN_MASK, INET_ECN_ECT_0);
    KEXPECT_TRUE(st->ecn_flags & TCP_ECN_SEEN);
    KASSERT_TRUE(wait_for([&] { return READ_ONCE(ct->snd_una) == READ_ONCE(ct->write_seq); }));
    KEXPECT_FALSE(st->ecn_flags & TCP_ECN_DEMAND_CWR);

    // The marked copy makes the receiver echo ECE until it hears CWR.
    KASSERT_TRUE(deliver_marked_copy(cs, ss, marked, sizeof(marked)));
    KASSERT_TRUE(wait_for([&] { return READ_ONCE(st->ecn_flags) & TCP_ECN_DEMAND_CWR; }));
    const u32 cwnd_before = ct->snd_cwnd;

    // The real data is a duplicate there; its ACK carries ECE, and the
    // sender starts reducing its window and owes a CWR.
    KASSERT_EQ(send_bytes(p.cli, marked, sizeof(marked)), (int)sizeof(marked));
    KASSERT_TRUE(wait_for([&] { return READ_ONCE(inet_csk(cs)->icsk_ca_state) == TCP_CA_CWR; }));
    KEXPECT_TRUE(ct->ecn_flags & TCP_ECN_QUEUE_CWR);
    KEXPECT_GE(ct->prior_cwnd, cwnd_before);
    KEXPECT_LT(ct->snd_ssthresh, ct->prior_cwnd);
    KEXPECT_TRUE(st->ecn_flags & TCP_ECN_DEMAND_CWR);

    // The next new data carries CWR: the echo stops, and the ACK beyond
    // the reduction's start ends it.
    KASSERT_EQ(send_bytes(p.cli, after, sizeof(after)), (int)sizeof(after));
    KEXPECT_TRUE(wait_for([&] { return !(READ_ONCE(st->ecn_flags) & TCP_ECN_DEMAND_CWR); }));
    KEXPECT_FALSE(ct->ecn_flags & TCP_ECN_QUEUE_CWR);
    KEXPECT_TRUE(wait_for([&] { return READ_ONCE(inet_csk(cs)->icsk_ca_state) == TCP_CA_Open; }));
    KEXPECT_LE(ct->snd_cwnd, ct->snd_ssthresh);

    // The stream is whole: the marked copy and the real data were one.
    KASSERT_EQ(recv_bytes(p.srv, got, sizeof(got)), (int)sizeof(got));
    KEXPECT_EQ(memcmp(got, marked, sizeof(marked)), 0);
    KEXPECT_EQ(memcmp(got + sizeof(marked), after, sizeof(after)), 0);

    tcp_info info = {};
    tcp_get_info(ss, &info);
    KEXPECT_TRUE(info.tcpi_options & TCPI_OPT_ECN_SEEN);
    KEXPECT_TRUE(info.tcpi_options & TCPI_OPT_ECN);
}

// A connection reset by the peer right after sending data leaves ECT in
// the socket's TOS. Its next SYN must go out not ECN-capable: a listener
// grants ECN only to a SYN whose IP ECN field is 0.
KTEST_STAGE(KTEST_LATE, tcpecn, reconnect_syn_not_ect)
{
    ecn_pair p;
    KASSERT_TRUE(p.open(40722));
    sock* cs = p.cli->sk;
    static char data[600], got[600];
    memset(data, 'r', sizeof(data));
    KASSERT_EQ(send_bytes(p.cli, data, sizeof(data)), (int)sizeof(data));
    KASSERT_EQ(recv_bytes(p.srv, got, sizeof(got)), (int)sizeof(got));

    sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    KASSERT_EQ(kernel_connect(p.srv, &unspec, sizeof(unspec), 0), 0);
    KASSERT_TRUE(wait_for([&] { return READ_ONCE(cs->sk_state) == TCP_CLOSE; }));
    KASSERT_EQ(inet_sk(cs)->tos & IPTOS_ECN_MASK, INET_ECN_ECT_0);

    KASSERT_EQ(kernel_connect(p.cli, &unspec, sizeof(unspec), 0), 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40722);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KASSERT_EQ(kernel_connect(p.cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0), 0);
    socket* again = nullptr;
    KASSERT_EQ(kernel_accept(p.lsn, &again, 0), 0);
    KEXPECT_EQ(tcp_sk(again->sk)->ecn_flags & TCP_ECN_OK, TCP_ECN_OK);
    KEXPECT_EQ(tcp_sk(cs)->ecn_flags & TCP_ECN_OK, TCP_ECN_OK);
    sock_release(again);
}

}  // namespace
