// The per-peer metrics cache through what connections store into it and
// read back from it: the take-over of the oldest entry in a long chain,
// the RTT a backed-off connection forgets, the first window and RTO of a
// connection, and the PAWS check of requests against remembered
// timestamps.  The image boots with a one-bucket table, so that every
// peer address shares a chain.
#include <drelm/err.h>
#include <drelm/in.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

// An unconnected TCP socket that looks, to the cache, like a connection
// to addr over the loopback route.
struct [[nodiscard]] peer_sock {
    socket* so = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    dst_entry* dst = nullptr;

    bool open(u32 addr)
    {
        net_device* lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
            return false;
        sk = so->sk;
        tp = tcp_sk(sk);
        flowi4 fl4 = {};
        fl4.daddr = htonl(INADDR_LOOPBACK);
        fl4.flowi4_proto = IPPROTO_TCP;
        rtable* rt = ip_route_output_key(&init_net, &fl4);
        if (IS_ERR(rt))
            return false;
        dst = &rt->dst;
        sk_dst_set(sk, dst);
        inet_sk(sk)->inet_daddr = htonl(addr);
        return true;
    }
    ~peer_sock()
    {
        if (so)
            sock_release(so);
    }
};

constexpr u32 peer(u32 n) { return 0x7f000000 | n; }

// A connection that ended in congestion avoidance with this ssthresh
// (and RTT, 8 times jiffies) stores both.
bool store(u32 addr, u32 ssthresh, u32 srtt = 80)
{
    peer_sock p;
    if (!p.open(addr))
        return false;
    p.tp->srtt = srtt;
    p.tp->snd_ssthresh = ssthresh;
    p.tp->snd_cwnd = ssthresh + 1;
    tcp_update_metrics(p.sk);
    return true;
}

// The ssthresh a new connection to addr starts with.
u32 seeded_ssthresh(u32 addr)
{
    peer_sock p;
    if (!p.open(addr))
        return 0;
    tcp_init_metrics(p.sk);
    return p.tp->snd_ssthresh;
}

// First, while the chain holds nothing else: six peers get an entry each;
// a seventh takes over the least recently stamped one, which a later
// connection to that peer no longer finds.
KTEST_STAGE(KTEST_LATE, tcp_metrics, oldest_entry_taken_over)
{
    for (u32 k = 1; k <= 6; k++) {
        KASSERT_TRUE(store(peer(0x100 + k), 100 + k));
        msleep(3);  // distinct stamps
    }
    for (u32 k = 1; k <= 6; k++)
        KEXPECT_EQ(seeded_ssthresh(peer(0x100 + k)), 100 + k);
    KASSERT_TRUE(store(peer(0x107), 107));
    for (u32 k = 7; k >= 2; k--)
        KEXPECT_EQ(seeded_ssthresh(peer(0x100 + k)), 100 + k);
    KEXPECT_EQ(seeded_ssthresh(peer(0x101)), (u32)TCP_INFINITE_SSTHRESH);
}

// A connection that backed off, or never measured an RTT, makes the cache
// forget the peer's RTT (the next connection keeps its own), not the rest.
KTEST_STAGE(KTEST_LATE, tcp_metrics, rtt_forgotten)
{
    static const struct {
        u8 backoff;
        u32 srtt;
    } cases[] = {{2, 400}, {0, 0}};
    for (const auto& c : cases) {
        const u32 addr = peer(0x201);
        KASSERT_TRUE(store(addr, 50, 800));
        {
            peer_sock p;
            KASSERT_TRUE(p.open(addr));
            p.tp->srtt = 8;
            tcp_init_metrics(p.sk);
            KEXPECT_EQ(p.tp->srtt, 800u);
        }
        {
            peer_sock p;
            KASSERT_TRUE(p.open(addr));
            inet_csk(p.sk)->icsk_backoff = c.backoff;
            p.tp->srtt = c.srtt;
            p.tp->snd_ssthresh = 20;
            p.tp->snd_cwnd = 21;
            tcp_update_metrics(p.sk);
        }
        peer_sock p;
        KASSERT_TRUE(p.open(addr));
        p.tp->srtt = 8;
        tcp_init_metrics(p.sk);
        KEXPECT_EQ(p.tp->srtt, 8u);
        KEXPECT_EQ(p.tp->snd_ssthresh, 50u);
    }
}

// Without an RTT sample from the handshake the RTO falls back to 3 s; a
// SYN sent more than twice leaves a window of one segment.
KTEST_STAGE(KTEST_LATE, tcp_metrics, first_window_and_rto)
{
    static const struct {
        u32 total_retrans, srtt;
        u32 cwnd;
        bool fallback;
    } cases[] = {
        {0, 0, TCP_INIT_CWND, true},
        {1, 0, TCP_INIT_CWND, true},
        {2, 0, 1, true},
        {2, 80, 1, false},
        {0, 80, TCP_INIT_CWND, false},
    };
    for (const auto& c : cases) {
        peer_sock p;
        KASSERT_TRUE(p.open(peer(0x301)));
        p.tp->total_retrans = c.total_retrans;
        p.tp->srtt = c.srtt;
        tcp_init_metrics(p.sk);
        KEXPECT_EQ(p.tp->snd_cwnd, c.cwnd);
        KEXPECT_EQ(inet_csk(p.sk)->icsk_rto == TCP_TIMEOUT_FALLBACK, c.fallback);
        if (c.fallback)
            KEXPECT_EQ(p.tp->mdev, TCP_TIMEOUT_FALLBACK);
    }
}

// A request whose timestamp is more than one below the one remembered
// for its peer fails the PAWS check while that is less than 60 s old;
// a peer is proven once an entry has both an RTT and a timestamp.
KTEST_STAGE(KTEST_LATE, tcp_metrics, paws_against_remembered_stamp)
{
    constexpr u32 TS = 1000000;
    const u32 addr = peer(0x401);
    KASSERT_TRUE(store(addr, 50, 800));
    request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
    KASSERT_TRUE(req);
    inet_rsk(req)->opt = nullptr;
    inet_rsk(req)->rmt_addr = htonl(addr);

    peer_sock route;
    KASSERT_TRUE(route.open(addr));
    req->ts_recent = TS;
    KEXPECT_FALSE(tcp_peer_is_proven(req, route.dst, false));  // no timestamp yet
    KEXPECT_FALSE(tcp_peer_is_proven(req, nullptr, true));

    static const struct {
        long age;  // seconds since the peer's timestamp was remembered
        u32 below; // how far the request's timestamp is below it
        bool passes;
        bool fetched;  // a new connection takes the remembered timestamp
    } cases[] = {
        {30, 2, false, true}, {30, 1, true, true}, {30, 0, true, true}, {61, 2, true, false},
    };
    for (const auto& c : cases) {
        {
            peer_sock p;
            KASSERT_TRUE(p.open(addr));
            p.tp->rx_opt.ts_recent = TS;
            p.tp->rx_opt.ts_recent_stamp = (long)get_seconds() - c.age;
            KEXPECT_TRUE(tcp_remember_stamp(p.sk));
        }
        req->ts_recent = TS - c.below;
        KEXPECT_EQ(tcp_peer_is_proven(req, route.dst, true), c.passes);
        KEXPECT_TRUE(tcp_peer_is_proven(req, route.dst, false));
        peer_sock f;
        KASSERT_TRUE(f.open(addr));
        tcp_fetch_timewait_stamp(f.sk, f.dst);
        KEXPECT_EQ(f.tp->rx_opt.ts_recent, c.fetched ? TS : 0u);
    }

    // A peer the cache does not know passes and is not proven.
    inet_rsk(req)->rmt_addr = htonl(peer(0x4ff));
    KEXPECT_TRUE(tcp_peer_is_proven(req, route.dst, true));
    KEXPECT_FALSE(tcp_peer_is_proven(req, route.dst, false));
    reqsk_free(req);
}

}  // namespace
