// SYN cookies: the MSS a cookie carries and the check that gives it back,
// the option bits folded into the SYN-ACK's timestamp and read back from
// the ACK's echo, the ACKs a listener never takes as a cookie, and whole
// connections on loopback made by cookies once a listener's SYN queue is
// full, with and without timestamps.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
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
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

unsigned long mib(int field) { return net_stats_read(&init_net, field); }

struct syn_hdrs {
    iphdr ip = {};
    tcphdr syn = {};
    tcphdr ack = {};

    syn_hdrs(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 seq)
    {
        ip.version = 4;
        ip.ihl = 5;
        ip.protocol = IPPROTO_TCP;
        ip.saddr = htonl(saddr);
        ip.daddr = htonl(daddr);
        syn.source = ack.source = htons(sport);
        syn.dest = ack.dest = htons(dport);
        syn.seq = htonl(seq);
        syn.syn = 1;
        ack.seq = htonl(seq + 1);
        ack.ack = 1;
    }
};

// The MSS is rounded down to the table's nearest entry (the least entry
// when below them all); the ACK of the same peer gives that entry back,
// an ACK from another address or port gets nothing.
KTEST_STAGE(KTEST_LATE, tcp_syncookie, mss_round_trip)
{
    static const struct {
        u16 mss, carried;
    } cases[] = {
        {9000, 8960}, {8960, 8960}, {8959, 4312}, {4312, 4312}, {1500, 1460}, {1460, 1460}, {1459, 1440},
        {1440, 1440}, {1024, 1024}, {600, 536},   {536, 536},   {512, 512},   {100, 64},    {1, 64},
    };
    u32 seq = 0xfffffff0;  // the peer's sequence wraps in the middle
    for (const auto& c : cases) {
        syn_hdrs h(0x0a000001, 0x0a000002, 33000, 80, seq);
        u16 mss = c.mss;
        const u32 cookie = __cookie_v4_init_sequence(&h.ip, &h.syn, &mss);
        KEXPECT_EQ(mss, c.carried);
        KEXPECT_EQ(__cookie_v4_check(&h.ip, &h.ack, cookie), (int)c.carried);

        syn_hdrs other_port(0x0a000001, 0x0a000002, 33001, 80, seq);
        KEXPECT_EQ(__cookie_v4_check(&other_port.ip, &other_port.ack, cookie), 0);
        syn_hdrs other_addr(0x0a000003, 0x0a000002, 33000, 80, seq);
        KEXPECT_EQ(__cookie_v4_check(&other_addr.ip, &other_addr.ack, cookie), 0);
        seq += 0x10;
    }
}

// The SYN-ACK's timestamp keeps the peer's window scale (15: none), SACK
// and ECN in its 6 low bits without running ahead of the clock; the echo
// in the ACK gives them back, unless a setting now refuses one of them.
KTEST_STAGE(KTEST_LATE, tcp_syncookie, options_in_timestamp)
{
    static const struct {
        u8 wscale_ok, wscale, sack, ecn;
        u32 bits;
    } encode[] = {
        {1, 7, 1, 0, 0x17}, {1, 0, 0, 0, 0x00}, {0, 0, 1, 0, 0x1f}, {1, 14, 0, 1, 0x2e}, {0, 0, 0, 0, 0x0f},
    };
    const int saved_ts = sysctl_tcp_timestamps, saved_sack = sysctl_tcp_sack;
    const int saved_ws = sysctl_tcp_window_scaling, saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
    sysctl_tcp_timestamps = sysctl_tcp_sack = sysctl_tcp_window_scaling = init_net.ipv4.sysctl_tcp_ecn = 1;
    request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
    KASSERT_TRUE(req);
    inet_rsk(req)->opt = nullptr;
    for (const auto& c : encode) {
        inet_request_sock* ireq = inet_rsk(req);
        ireq->wscale_ok = c.wscale_ok;
        ireq->snd_wscale = c.wscale;
        ireq->sack_ok = c.sack;
        ireq->ecn_ok = c.ecn;
        const u32 ts = cookie_init_timestamp(req);
        KEXPECT_EQ(ts & 0x3f, c.bits);
        KEXPECT_LE((s32)(ts - tcp_time_stamp), 0);
        KEXPECT_LT((s32)(tcp_time_stamp - ts), 2 * 64);

        tcp_options_received opt = {};
        opt.saw_tstamp = 1;
        opt.rcv_tsecr = ts;
        bool ecn_ok = false;
        KEXPECT_TRUE(cookie_check_timestamp(&opt, &init_net, &ecn_ok));
        KEXPECT_EQ(opt.wscale_ok, c.wscale_ok);
        if (c.wscale_ok)
            KEXPECT_EQ(opt.snd_wscale, c.wscale);
        KEXPECT_EQ(opt.sack_ok, c.sack);
        KEXPECT_EQ(ecn_ok, c.ecn != 0);
    }
    reqsk_free(req);

    // The echo against the settings of the moment.
    static const struct {
        u8 saw_tstamp;
        u32 tsecr;
        int timestamps, sack, scaling, ecn;
        bool ok;
    } check[] = {
        {0, 0x17, 1, 1, 1, 1, true},  // no timestamps: no options at all
        {1, 0x17, 0, 1, 1, 1, false}, {1, 0x10 | 0xf, 1, 0, 1, 1, false},
        {1, 0x07, 1, 1, 0, 1, false}, {1, 0x0f, 1, 1, 0, 1, true},
        {1, 0x2f, 1, 1, 1, 0, false},
    };
    for (const auto& c : check) {
        sysctl_tcp_timestamps = c.timestamps;
        sysctl_tcp_sack = c.sack;
        sysctl_tcp_window_scaling = c.scaling;
        init_net.ipv4.sysctl_tcp_ecn = c.ecn;
        tcp_options_received opt = {};
        opt.saw_tstamp = c.saw_tstamp;
        opt.rcv_tsecr = 0x12345640 | c.tsecr;
        opt.sack_ok = 1;
        opt.wscale_ok = 1;
        bool ecn_ok = false;
        KEXPECT_EQ(cookie_check_timestamp(&opt, &init_net, &ecn_ok), c.ok);
        if (!c.saw_tstamp) {
            KEXPECT_EQ(opt.sack_ok, 0);
            KEXPECT_EQ(opt.wscale_ok, 0);
        }
    }
    sysctl_tcp_timestamps = saved_ts;
    sysctl_tcp_sack = saved_sack;
    sysctl_tcp_window_scaling = saved_ws;
    init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
}

// What the loopback device drops while a test runs: every packet from the
// listed client ports, so that their handshakes stay unfinished.
struct {
    u16 port[20];
    int n;
} blocked;
const net_device_ops* real_ops;
net_device_ops blocking_ops;

int blocking_xmit(sk_buff* skb, net_device* dev)
{
    const iphdr* iph = ip_hdr(skb);
    if (iph->version == 4 && iph->protocol == IPPROTO_TCP) {
        const tcphdr* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        for (int i = 0; i < READ_ONCE(blocked.n); i++) {
            if (th->source == blocked.port[i] && !th->syn) {
                kfree_skb(skb);
                return NETDEV_TX_OK;
            }
        }
    }
    return real_ops->ndo_start_xmit(skb, dev);
}

// A listener with a backlog of 1 whose SYN queue (16 requests) is held
// full by clients whose last handshake segment never arrives.
struct [[nodiscard]] flooded_listener {
    net_device* lo = nullptr;
    socket* lsn = nullptr;
    socket* pending[17] = {};
    sockaddr_in sa = {};

    bool open(u16 port)
    {
        lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        blocked.n = 0;
        real_ops = lo->netdev_ops;
        blocking_ops = *real_ops;
        blocking_ops.ndo_start_xmit = blocking_xmit;
        lo->netdev_ops = &blocking_ops;
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) < 0 ||
            kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || kernel_listen(lsn, 1) < 0)
            return false;
        const unsigned long sent = mib(NET_MIB_SYNCOOKIESSENT);
        // Each client's port is blocked before its SYN leaves.
        for (int i = 0; i < 17 && mib(NET_MIB_SYNCOOKIESSENT) == sent; i++) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            local.sin_port = htons(port + 1 + i);
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &pending[i]) < 0 ||
                kernel_bind(pending[i], reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0)
                return false;
            blocked.port[i] = local.sin_port;
            WRITE_ONCE(blocked.n, i + 1);
            int err = kernel_connect(pending[i], reinterpret_cast<sockaddr*>(&sa), sizeof(sa), O_NONBLOCK);
            if (err && err != -EINPROGRESS)
                return false;
            for (int ms = 0; ms < 500 && READ_ONCE(pending[i]->sk->sk_state) != TCP_ESTABLISHED; ms++)
                msleep(1);
        }
        // The last one already got a cookie: it is the first of the tests.
        return mib(NET_MIB_SYNCOOKIESSENT) == sent + 1;
    }
    ~flooded_listener()
    {
        for (socket* s : pending)
            if (s)
                sock_release(s);
        if (lsn)
            sock_release(lsn);
        WRITE_ONCE(blocked.n, 0);
        if (lo)
            lo->netdev_ops = real_ops;
    }
};

// Once the SYN queue is full, SYNs are answered with cookies and their
// ACKs make connections that carry data; the options come back through
// the timestamp echo when both ends use timestamps, and are all off when
// they do not.
KTEST_STAGE(KTEST_LATE, tcp_syncookie, connections_from_cookies)
{
    const int saved_cookies = sysctl_tcp_syncookies, saved_ts = sysctl_tcp_timestamps;
    sysctl_tcp_syncookies = 1;
    for (int timestamps = 1; timestamps >= 0; timestamps--) {
        sysctl_tcp_timestamps = timestamps;
        flooded_listener f;
        KASSERT_TRUE(f.open(timestamps ? 40800 : 40830));
        const unsigned long sent = mib(NET_MIB_SYNCOOKIESSENT), recv = mib(NET_MIB_SYNCOOKIESRECV);

        socket* cli = nullptr;
        socket* srv = nullptr;
        KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
        KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<sockaddr*>(&f.sa), sizeof(f.sa), 0), 0);
        KEXPECT_EQ(mib(NET_MIB_SYNCOOKIESSENT), sent + 1);
        f.lsn->sk->sk_rcvtimeo = 5 * HZ;
        KEXPECT_EQ(kernel_accept(f.lsn, &srv, 0), 0);
        KEXPECT_EQ(mib(NET_MIB_SYNCOOKIESRECV), recv + 1);
        if (srv) {
            const tcp_sock* ct = tcp_sk(cli->sk);
            const tcp_sock* st = tcp_sk(srv->sk);
            KEXPECT_EQ(st->rx_opt.tstamp_ok, timestamps);
            KEXPECT_EQ(st->rx_opt.sack_ok != 0, timestamps != 0);
            KEXPECT_EQ(st->rx_opt.wscale_ok, timestamps);
            if (timestamps)
                KEXPECT_EQ(st->rx_opt.snd_wscale, ct->rx_opt.rcv_wscale);
            // The cookie's MSS is the table's entry at or below the client's.
            KEXPECT_LE(st->mss_cache, ct->advmss);
            KEXPECT_EQ(st->snd_una, ct->rcv_nxt);

            msghdr msg = {};
            kvec v = {const_cast<char*>("cookie data"), 11};
            KEXPECT_EQ(kernel_sendmsg(cli, &msg, &v, 1, 11), 11);
            char buf[12] = {};
            srv->sk->sk_rcvtimeo = 5 * HZ;
            msghdr in = {};
            kvec iv = {buf, 11};
            KEXPECT_EQ(kernel_recvmsg(srv, &in, &iv, 1, 11, MSG_WAITALL), 11);
            KEXPECT_MEMEQ(buf, "cookie data", 11);
            sock_release(srv);
        }
        sock_release(cli);
    }
    sysctl_tcp_syncookies = saved_cookies;
    sysctl_tcp_timestamps = saved_ts;
}

// A SYN asking for a cookie exchange, to a listener whose SYN queue is
// full, gets a SYN cookie like any other SYN: the request an exchange
// keeps would grow the queue past its limit with every such SYN.
KTEST_STAGE(KTEST_LATE, tcp_syncookie, cookie_exchange_syn_on_full_queue)
{
    const int saved_cookies = sysctl_tcp_syncookies, saved_ts = sysctl_tcp_timestamps;
    const int saved_size = sysctl_tcp_cookie_size;
    sysctl_tcp_syncookies = 1;
    sysctl_tcp_timestamps = 1;
    {
        flooded_listener f;
        KASSERT_TRUE(f.open(40870));
        sysctl_tcp_cookie_size = 16;
        const unsigned long sent = mib(NET_MIB_SYNCOOKIESSENT);
        const int queued = inet_csk_reqsk_queue_len(f.lsn->sk);

        socket* cli = nullptr;
        socket* srv = nullptr;
        KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli), 0);
        KEXPECT_TRUE(tcp_sk(cli->sk)->cookie_values != nullptr);
        KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<sockaddr*>(&f.sa), sizeof(f.sa), 0), 0);
        KEXPECT_EQ(mib(NET_MIB_SYNCOOKIESSENT), sent + 1);
        KEXPECT_LE(inet_csk_reqsk_queue_len(f.lsn->sk), queued);
        f.lsn->sk->sk_rcvtimeo = 5 * HZ;
        KEXPECT_EQ(kernel_accept(f.lsn, &srv, 0), 0);
        if (srv)
            sock_release(srv);
        sock_release(cli);
        sysctl_tcp_cookie_size = saved_size;
    }
    sysctl_tcp_syncookies = saved_cookies;
    sysctl_tcp_timestamps = saved_ts;
}

// A segment shaped as a cookie's ACK, for the listener to judge directly.
sk_buff* cookie_ack(const syn_hdrs& h, u32 cookie, bool rst)
{
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, sizeof(iphdr)), &h.ip, sizeof(iphdr));
    skb_set_transport_header(skb, sizeof(iphdr));
    tcphdr* th = static_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr)));
    *th = h.ack;
    th->doff = 5;
    th->rst = rst;
    th->ack_seq = htonl(cookie + 1);
    return skb;
}

// The ACKs a listener never turns into a connection: a reset (not even
// counted), and any ACK while the listener has not overflowed in the last
// 3 s, however good its cookie (counted as a failure).  A forged cookie
// fails too.
KTEST_STAGE(KTEST_LATE, tcp_syncookie, refused_acks)
{
    socket* lsn = nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40860);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn), 0);
    KASSERT_EQ(kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    KASSERT_EQ(kernel_listen(lsn, 1), 0);
    sock* lsk = lsn->sk;
    const int saved_cookies = sysctl_tcp_syncookies;
    sysctl_tcp_syncookies = 1;

    syn_hdrs h(0x7f000001, 0x7f000001, 40861, 40860, 5000);
    u16 mss = 1460;
    const u32 cookie = __cookie_v4_init_sequence(&h.ip, &h.syn, &mss);
    static const struct {
        bool rst;
        long overflow_age;  // jiffies since the listener's last overflow
        u32 cookie_delta;
        int failed;
    } cases[] = {
        {true, 0, 0, 0},
        {false, 3 * HZ + 1, 0, 1},
        {false, 60 * HZ, 0, 1},
        {false, 0, 0x01000000 * 7u + 0x5555, 1},
    };
    for (const auto& c : cases) {
        sk_buff* skb = cookie_ack(h, cookie + c.cookie_delta, c.rst);
        KASSERT_TRUE(skb);
        const unsigned long failed = mib(NET_MIB_SYNCOOKIESFAILED), recv = mib(NET_MIB_SYNCOOKIESRECV);
        local_bh_disable();
        bh_lock_sock(lsk);
        tcp_sk(lsk)->rx_opt.ts_recent_stamp = jiffies - c.overflow_age;
        sock* got = cookie_v4_check(lsk, skb, nullptr);
        bh_unlock_sock(lsk);
        local_bh_enable();
        kfree_skb(skb);
        KEXPECT_EQ(got, lsk);
        KEXPECT_EQ(mib(NET_MIB_SYNCOOKIESFAILED), failed + c.failed);
        KEXPECT_EQ(mib(NET_MIB_SYNCOOKIESRECV), recv);
    }
    sysctl_tcp_syncookies = saved_cookies;
    sock_release(lsn);
}

}  // namespace
