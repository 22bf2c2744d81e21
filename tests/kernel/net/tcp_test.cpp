// TCP inside the kernel over the loopback interface: the cases set up
// real connections between kernel sockets, then drive the state the fault
// needs (a sock held by its owner, a stale route, a queue at its limit)
// and check what the stack did with it.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/checksum.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 ip4(int a, int b, int c, int d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | (u32)d); }
const u32 LOOPBACK = ip4(127, 0, 0, 1);

void loopback_up()
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
}

sockaddr_in sin_of(u32 addr, u16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

u16 port_of(socket* so) { return ntohs(inet_sk(so->sk)->inet_sport); }

// A listener on `addr` with an automatic port, a client connected to it
// and the accepted end; the client and the accepted end are optional.
struct [[nodiscard]] tcp_conn {
    socket* listener = nullptr;
    socket* client = nullptr;
    socket* server = nullptr;

    bool listen(u32 addr = LOOPBACK)
    {
        loopback_up();
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) < 0)
            return false;
        sockaddr_in sa = sin_of(addr, 0);
        return !kernel_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) && !kernel_listen(listener, 8);
    }
    bool open(u32 addr = LOOPBACK)
    {
        if (!listen(addr) || sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &client) < 0)
            return false;
        sockaddr_in sa = sin_of(addr, port_of(listener));
        if (kernel_connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0))
            return false;
        return !kernel_accept(listener, &server, 0);
    }
    ~tcp_conn()
    {
        for (socket* so : {client, server, listener})
            if (so)
                sock_release(so);
    }
};

int send_bytes(socket* so, int len)
{
    static char buf[512];
    msghdr msg = {};
    kvec vec = {buf, (size_t)len};
    return kernel_sendmsg(so, &msg, &vec, 1, len);
}

// An ICMP error from the network about a segment we sent from
// saddr:sport to daddr:dport with sequence number seq.
void send_icmp(u8 type, u8 code, u16 mtu, u32 saddr, u16 sport, u32 daddr, u16 dport, u32 seq)
{
    socket* raw;
    if (sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) < 0)
        return;
    struct {
        icmphdr icmp;
        iphdr ip;
        tcphdr tcp;
    } __attribute__((packed)) m = {};
    m.icmp.type = type;
    m.icmp.code = code;
    m.icmp.un.frag.mtu = htons(mtu);
    m.ip.version = 4;
    m.ip.ihl = 5;
    m.ip.ttl = 64;
    m.ip.protocol = IPPROTO_TCP;
    m.ip.tot_len = htons(sizeof(m.ip) + sizeof(m.tcp));
    m.ip.saddr = saddr;
    m.ip.daddr = daddr;
    m.tcp.source = htons(sport);
    m.tcp.dest = htons(dport);
    m.tcp.seq = htonl(seq);
    m.tcp.doff = 5;
    m.icmp.checksum = csum_fold(csum_partial(&m, sizeof(m), 0));
    sockaddr_in to = sin_of(LOOPBACK, 0);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    kvec vec = {&m, sizeof(m)};
    kernel_sendmsg(raw, &msg, &vec, 1, sizeof(m));
    // Loopback delivers from the softirq that follows the send.
    msleep(20);
    sock_release(raw);
}

unsigned long mib(int field) { return net_stats_read(&init_net, field); }

}  // namespace

// A pending D-SACK goes out once and is then forgotten; the SACK blocks
// held for the out-of-order queue are not touched by it.
KTEST_STAGE(KTEST_LATE, tcp, dsack_sent_once_keeps_held_blocks)
{
    tcp_conn c;
    KASSERT_TRUE(c.open());
    sock* sk = c.server->sk;
    tcp_sock* tp = tcp_sk(sk);
    lock_sock(sk);
    KEXPECT_TRUE(tp->rx_opt.sack_ok);
    for (u8 held : {0, 1, 3}) {
        for (int i = 0; i < held; i++)
            tp->selective_acks[i] = {tp->rcv_nxt + 1000 * (i + 1), tp->rcv_nxt + 1000 * (i + 1) + 100};
        tp->rx_opt.num_sacks = held;
        tp->duplicate_sack[0] = {tp->rcv_nxt - 10, tp->rcv_nxt};
        tp->rx_opt.dsack = 1;
        tcp_send_ack(sk);
        KEXPECT_EQ(tp->rx_opt.dsack, 0);
        KEXPECT_EQ(tp->rx_opt.num_sacks, held);
        tcp_send_ack(sk);
        KEXPECT_EQ(tp->rx_opt.num_sacks, held);
        tp->rx_opt.num_sacks = 0;
    }
    release_sock(sk);
}

// A connect with an automatic port may take over the TIME-WAIT mini-sock
// of the same four-tuple; the mini-sock is then freed and the take-over
// counted.
KTEST_STAGE(KTEST_LATE, tcp, time_wait_takeover_frees_mini_sock)
{
    // A timestamp stamp of 0 means none: the clock must be past it.
    for (int i = 0; i < 40 && get_seconds() < 2; i++)
        msleep(100);
    tcp_conn c;
    KASSERT_TRUE(c.open());
    u16 lport = port_of(c.listener), cport = port_of(c.client);
    sock_release(c.client);
    c.client = nullptr;
    sock_release(c.server);
    c.server = nullptr;
    msleep(100);

    local_bh_disable();
    sock* found = __inet_lookup_established(&init_net, &tcp_hashinfo, LOOPBACK, htons(lport), LOOPBACK, cport, 0);
    local_bh_enable();
    KASSERT_TRUE(found != nullptr);
    if (found->sk_state != TCP_TIME_WAIT) {
        KEXPECT_EQ(found->sk_state, TCP_TIME_WAIT);
        sock_put(found);
        return;
    }
    inet_timewait_sock* tw = inet_twsk(found);
    // Reuse waits for a timestamp older than a second.
    for (int i = 0; i < 40 && get_seconds() - tcp_twsk(found)->tw_ts_recent_stamp <= 1; i++)
        msleep(100);

    int saved_reuse = sysctl_tcp_tw_reuse;
    int saved_range[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    sysctl_tcp_tw_reuse = 1;
    sysctl_local_port_range[0] = sysctl_local_port_range[1] = cport;
    unsigned long recycled = mib(NET_MIB_TIMEWAITRECYCLED);

    KEXPECT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &c.client), 0);
    sockaddr_in sa = sin_of(LOOPBACK, lport);
    int connected = kernel_connect(c.client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0);
    KEXPECT_EQ(connected, 0);
    sysctl_tcp_tw_reuse = saved_reuse;
    sysctl_local_port_range[0] = saved_range[0];
    sysctl_local_port_range[1] = saved_range[1];
    KEXPECT_EQ(port_of(c.client), cport);
    KEXPECT_EQ(mib(NET_MIB_TIMEWAITRECYCLED), recycled + 1);
    // Only the lookup's reference is left.
    KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1);
    inet_twsk_put(tw);
    if (!connected)
        KEXPECT_EQ(kernel_accept(c.listener, &c.server, 0), 0);
}

// The handshake's last segment for a child its owner holds goes to the
// child's backlog even past the backlog's limit: it is neither dropped
// nor lost.
KTEST_STAGE(KTEST_LATE, tcp, child_segment_queued_past_backlog_limit)
{
    tcp_conn c;
    KASSERT_TRUE(c.open());
    sock* child = c.server->sk;
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    KASSERT_TRUE(skb != nullptr);
    sock_hold(child);
    lock_sock(child);
    unsigned int saved_len = child->sk_backlog.len;
    child->sk_backlog.len = 1u << 30;
    local_bh_disable();
    bh_lock_sock(child);
    KEXPECT_EQ(tcp_child_process(c.listener->sk, child, skb), 0);
    local_bh_enable();
    bool queued = child->sk_backlog.tail == skb;
    KEXPECT_TRUE(queued);
    // Taken back out: it is no real segment.
    if (queued)
        child->sk_backlog.head = child->sk_backlog.tail = nullptr;
    child->sk_backlog.len = saved_len;
    kfree_skb(skb);
    release_sock(child);
}

// At close, lack of memory condemns only a sock that holds more than a
// minimal send buffer's worth.
KTEST_STAGE(KTEST_LATE, tcp, check_oom_spares_near_empty_socks)
{
    socket* so;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sock* sk = so->sk;
    long saved_mem = init_net.ipv4.sysctl_tcp_mem[2];
    int saved_orphans = sysctl_tcp_max_orphans;
    int saved_queued = sk->sk_wmem_queued;
    sysctl_tcp_max_orphans = 1 << 30;
    const struct {
        long hard_limit;
        int queued;
        bool oom;
    } cases[] = {
        {-1, 0, false},
        {-1, 2048, false},
        {-1, 2049, true},
        {saved_mem, 1 << 20, false},
    };
    for (const auto& k : cases) {
        init_net.ipv4.sysctl_tcp_mem[2] = k.hard_limit;
        sk->sk_wmem_queued = k.queued;
        KEXPECT_EQ(tcp_check_oom(sk, 0), k.oom);
    }
    init_net.ipv4.sysctl_tcp_mem[2] = saved_mem;
    sysctl_tcp_max_orphans = saved_orphans;
    sk->sk_wmem_queued = saved_queued;
    sock_release(so);
}

// An ICMP error quoting a listener's pending request drops that request
// when it quotes the request's own ISN, and only counts otherwise; the
// listener itself gets no error.
KTEST_STAGE(KTEST_LATE, tcp, icmp_drops_pending_request)
{
    tcp_conn c;
    KASSERT_TRUE(c.listen());
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &c.client), 0);
    sock* lsk = c.listener->sk;
    sock* csk = c.client->sk;
    u16 lport = port_of(c.listener);
    // Held by its owner, the client keeps the SYN-ACK in its backlog and
    // the request stays pending.
    lock_sock(csk);
    sockaddr_in sa = sin_of(LOOPBACK, lport);
    KEXPECT_EQ(csk->sk_prot->connect(csk, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    msleep(50);
    u16 cport = port_of(c.client);

    local_bh_disable();
    bh_lock_sock(lsk);
    request_sock** prev;
    request_sock* req = inet_csk_search_req(lsk, &prev, htons(cport), LOOPBACK, LOOPBACK);
    u32 isn = req ? tcp_rsk(req)->snt_isn : 0;
    bh_unlock_sock(lsk);
    local_bh_enable();
    KEXPECT_TRUE(req != nullptr);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);

    unsigned long out_of_window = mib(NET_MIB_OUTOFWINDOWICMPS), drops = mib(NET_MIB_LISTENDROPS);
    send_icmp(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, LOOPBACK, lport, LOOPBACK, cport, isn + 1);
    KEXPECT_EQ(mib(NET_MIB_OUTOFWINDOWICMPS), out_of_window + 1);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
    send_icmp(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, LOOPBACK, lport, LOOPBACK, cport, isn);
    KEXPECT_EQ(mib(NET_MIB_LISTENDROPS), drops + 1);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 0);
    KEXPECT_EQ(lsk->sk_err_soft, 0);
    KEXPECT_EQ(lsk->sk_err, 0);
    // The SYN-ACK is answered now; the listener has forgotten the request
    // and resets the client.
    release_sock(csk);
}

// A network or host unreachable for the oldest unacknowledged segment
// after timeouts undoes one backoff step: the pending timeout halves.
KTEST_STAGE(KTEST_LATE, tcp, icmp_unreachable_reverts_one_backoff)
{
    tcp_conn c;
    KASSERT_TRUE(c.open());
    sock* sk = c.client->sk;
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    for (u8 code : {ICMP_NET_UNREACH, ICMP_HOST_UNREACH}) {
        // The peer, held by its owner, acknowledges nothing meanwhile.
        lock_sock(c.server->sk);
        KEXPECT_EQ(send_bytes(c.client, 100), 100);
        int i = 0;
        while (icsk->icsk_backoff < 2 && i++ < 400)
            msleep(10);
        local_bh_disable();
        bh_lock_sock(sk);
        u8 backoff = icsk->icsk_backoff;
        u32 rto = icsk->icsk_rto, una = tp->snd_una;
        bh_unlock_sock(sk);
        local_bh_enable();
        KEXPECT_EQ(backoff, 2);
        send_icmp(ICMP_DEST_UNREACH, code, 0, inet_sk(sk)->inet_saddr, port_of(c.client), LOOPBACK,
                  ntohs(inet_sk(sk)->inet_dport), una);
        KEXPECT_EQ(icsk->icsk_backoff, backoff - 1);
        KEXPECT_EQ(icsk->icsk_rto, rto / 2);
        KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
        KEXPECT_LE(icsk->icsk_timeout - jiffies, rto / 2);
        release_sock(c.server->sk);
        // Everything is acknowledged before the next round.
        for (i = 0; i < 400 && tp->packets_out; i++)
            msleep(10);
    }
}

// A port unreachable for an established connection is only kept as the
// soft error; one quoting a TTL below the socket's minimum is dropped and
// counted instead.
KTEST_STAGE(KTEST_LATE, tcp, icmp_errors_soft_and_min_ttl)
{
    tcp_conn c;
    KASSERT_TRUE(c.open());
    sock* sk = c.client->sk;
    const u32 una = tcp_sk(sk)->snd_una;
    auto unreachable = [&] {
        send_icmp(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, inet_sk(sk)->inet_saddr, port_of(c.client), LOOPBACK,
                  ntohs(inet_sk(sk)->inet_dport), una);
    };
    inet_sk(sk)->min_ttl = 65;  // the quoted header carries 64
    unsigned long ttl_drops = mib(NET_MIB_TCPMINTTLDROP);
    unreachable();
    KEXPECT_EQ(mib(NET_MIB_TCPMINTTLDROP), ttl_drops + 1);
    KEXPECT_EQ(sk->sk_err_soft, 0);
    inet_sk(sk)->min_ttl = 0;
    unreachable();
    KEXPECT_EQ(sk->sk_err_soft, ECONNREFUSED);
    KEXPECT_EQ(sk->sk_err, 0);
    KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
}

// A smaller path MTU reported while the sock's cached route is stale still
// shrinks the MSS; one below what a route accepts is also kept as the soft
// error "message too long" for a sock that does not fragment.
KTEST_STAGE(KTEST_LATE, tcp, mtu_reduced_with_stale_route)
{
    // An address of its own: the learned path MTU outlives the case.
    const u32 addr = ip4(127, 0, 0, 3);
    tcp_conn c;
    KASSERT_TRUE(c.open(addr));
    sock* sk = c.client->sk;
    const struct {
        u16 mtu;
        u32 pmtu;
        int err_soft;
    } cases[] = {
        {1200, 1200, 0},
        {400, 552, EMSGSIZE},
    };
    for (const auto& k : cases) {
        rt_cache_flush(&init_net);
        KEXPECT_TRUE(__sk_dst_check(sk, 0) == nullptr);
        send_icmp(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, k.mtu, inet_sk(sk)->inet_saddr, port_of(c.client), addr,
                  ntohs(inet_sk(sk)->inet_dport), tcp_sk(sk)->snd_una);
        KEXPECT_EQ(inet_csk(sk)->icsk_pmtu_cookie, k.pmtu);
        KEXPECT_LE(tcp_sk(sk)->mss_cache, k.pmtu - 40);
        KEXPECT_EQ(sk->sk_err_soft, k.err_soft);
    }
}

namespace {

// A port-sharing listener on addr:port (port 0 picks one), bound to
// device dev when it is not 0.
socket* sharing_listener(u32 addr, u16 port, int dev)
{
    socket* so;
    if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
        return nullptr;
    so->sk->sk_reuseport = 1;
    so->sk->sk_bound_dev_if = dev;
    sockaddr_in sa = sin_of(addr, port);
    if (kernel_bind(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) || kernel_listen(so, 8)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

sock* lookup_listener(u16 sport, u32 daddr, u16 port, int dif)
{
    local_bh_disable();
    sock* sk = __inet_lookup_listener(&init_net, &tcp_hashinfo, LOOPBACK, htons(sport), daddr, port, dif);
    local_bh_enable();
    if (sk)
        sock_put(sk);
    return sk;
}

}  // namespace

// The most specific listener takes a segment: a bound address beats the
// wildcard, a bound device beats both, and one bound to another device
// or address is never chosen.
KTEST_STAGE(KTEST_LATE, tcp, listener_lookup_prefers_specific)
{
    loopback_up();
    struct {
        u32 addr;
        int dev;
    } const ls[][3] = {
        {{0, 0}, {LOOPBACK, 0}, {}},
        {{0, 0}, {LOOPBACK, 0}, {LOOPBACK, 1}},
        {{LOOPBACK, 2}, {0, 0}, {}},
        {{0, 0}, {0, 1}, {}},
        {{ip4(127, 0, 0, 2), 0}, {0, 0}, {}},
    };
    // Index of the winner for a segment to 127.0.0.1 on device 1.
    const int want[] = {1, 2, 1, 1, 1};
    for (unsigned i = 0; i < ARRAY_SIZE(ls); i++) {
        socket* so[3] = {};
        u16 port = 0;
        for (int k = 0; k < 3 && (k == 0 || ls[i][k].addr || ls[i][k].dev); k++) {
            so[k] = sharing_listener(ls[i][k].addr, port, ls[i][k].dev);
            KEXPECT_TRUE(so[k] != nullptr);
            if (!so[k])
                break;
            port = port_of(so[k]);
        }
        if (so[want[i]])
            KEXPECT_EQ(lookup_listener(40000, LOOPBACK, port, 1), so[want[i]]->sk);
        for (socket* s : so)
            if (s)
                sock_release(s);
    }
}

// Equal listeners sharing a port split the peers between them, and one
// peer always lands on the same one.
KTEST_STAGE(KTEST_LATE, tcp, reuseport_listeners_share_peers)
{
    loopback_up();
    socket* a = sharing_listener(LOOPBACK, 0, 0);
    KASSERT_TRUE(a != nullptr);
    u16 port = port_of(a);
    socket* b = sharing_listener(LOOPBACK, port, 0);
    KEXPECT_TRUE(b != nullptr);
    if (b) {
        int on_a = 0;
        for (u16 sport = 1000; sport < 1064; sport++) {
            sock* sk = lookup_listener(sport, LOOPBACK, port, 0);
            KEXPECT_TRUE(sk == a->sk || sk == b->sk);
            KEXPECT_EQ(lookup_listener(sport, LOOPBACK, port, 0), sk);
            on_a += sk == a->sk;
        }
        KEXPECT_LT(8, on_a);
        KEXPECT_LT(on_a, 56);
        sock_release(b);
    }
    sock_release(a);
}

// Without deferred accept a request expires once its expiries reach the
// threshold, even when its final ACK came but found the accept queue full;
// with the SYN table half full of old requests the threshold is 2.
KTEST_STAGE(KTEST_LATE, tcp, prune_expires_acked_requests_at_threshold)
{
    tcp_conn c;
    KASSERT_TRUE(c.listen());
    sock* sk = c.listener->sk;
    listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    KASSERT_TRUE(lopt != nullptr);
    const int n = lopt->nr_table_entries / 2;
    local_bh_disable();
    bh_lock_sock(sk);
    for (int i = 0; i < n; i++) {
        request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
        if (!req)
            break;
        memset(req, 0, sizeof(tcp_request_sock));
        req->rsk_ops = &tcp_request_sock_ops;
        inet_rsk(req)->loc_addr = LOOPBACK;
        inet_rsk(req)->rmt_addr = LOOPBACK;
        inet_rsk(req)->rmt_port = htons(20000 + i);
        inet_rsk(req)->acked = 1;
        inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
        req->num_timeout = 2;
        lopt->qlen_young--;
        req->expires = jiffies - 1;
    }
    KEXPECT_EQ(lopt->qlen, n);
    // An interval equal to the timeout makes one pass visit every slot.
    inet_csk_reqsk_queue_prune(sk, TCP_TIMEOUT_INIT, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    KEXPECT_EQ(lopt->qlen, 0);
    bh_unlock_sock(sk);
    local_bh_enable();
}
