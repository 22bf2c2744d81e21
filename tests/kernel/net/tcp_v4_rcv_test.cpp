// The TCP receive entry over loopback, fed segments built by hand through
// a raw socket that also sees the replies: malformed and corrupt segments,
// RSTs for closed ports, the answers of a TIME-WAIT mini-sock, the IPsec
// input policy on both paths without a full sock, and the sock lookup
// done before routing.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/ip.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <asm/checksum.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/xfrm.h>

namespace {

// Held in network byte order, so it goes unconverted into addresses, headers and the checksum.
// Ports travel through the helpers as host-order u16 and are swapped where a header or sockaddr is
// filled.
constexpr u32 LOOPBACK = htonl(0x7f000001);

void loopback_up()
{
    // Interface index 1 is taken to be the loopback device. The rtnl lock covers both the flag
    // test and dev_open, which has to be called with it held.
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
}

sockaddr_in sin_of(u16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = LOOPBACK;
    return sa;
}

u16 port_of(socket* so) { return ntohs(inet_sk(so->sk)->inet_sport); }

unsigned long tcp_count(int field) { return (unsigned long)tcp_stats_read(&init_net, field); }
unsigned long ext_count(int field) { return net_stats_read(&init_net, field); }

// The case tables fill this by position, so field order matters: {TCPHDR_ACK, 5, 6, 56, 5, true}
// is seq 5, ack 6, 56 bytes of payload, a normal data offset and a spoiled checksum.
struct seg {
    u8 flags;
    u32 seq, ack;
    int payload = 0;
    int doff = 5;
    bool bad_csum = false;
    bool tstamp = false;
    u32 tsval = 0, tsecr = 0;
};

struct reply {
    u8 flags;
    u32 seq, ack;
};

// A raw TCP socket: it sends hand-built segments from loopback to
// loopback and receives a copy of every TCP segment delivered locally.
struct [[nodiscard]] tap {
    socket* raw = nullptr;
    bool open()
    {
        loopback_up();
        return sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_TCP, &raw) == 0;
    }
    ~tap()
    {
        if (raw)
            sock_release(raw);
    }
    void send(u16 sport, u16 dport, const seg& s)
    {
        // One shared buffer bounds the payload: 256 - 20 = 236 bytes, or 224 with the timestamp
        // option.
        static u8 buf[256];
        int hdr = s.tstamp ? 32 : 20;
        int len = hdr + s.payload;
        // Clears what the previous segment left behind. The checksum field in particular must be
        // zero while the sum is taken.
        memset(buf, 0, len);
        auto* th = reinterpret_cast<tcphdr*>(buf);
        th->source = htons(sport);
        th->dest = htons(dport);
        th->seq = htonl(s.seq);
        th->ack_seq = htonl(s.ack);
        // A doff of 4 claims a 16-byte header although 20 bytes are still sent, so the segment is
        // long enough but malformed. With a timestamp the case's doff is ignored: 8 words cover
        // the 20 + 12 bytes.
        th->doff = s.tstamp ? 8 : s.doff;
        buf[13] = s.flags;
        th->window = htons(8192);
        if (s.tstamp) {
            u32 opt[3] = {htonl(0x0101080a), htonl(s.tsval), htonl(s.tsecr)};
            memcpy(buf + 20, opt, sizeof(opt));
        }
        for (int i = hdr; i < len; i++)
            buf[i] = u8(i);
        // Summed last, over the finished header, options and payload; a field changed after this
        // would turn the segment into a corrupt one.
        th->check = csum_tcpudp_magic(LOOPBACK, LOOPBACK, len, IPPROTO_TCP, csum_partial(buf, len, 0));
        if (s.bad_csum)
            th->check ^= 0x0f0f;
        // Only the address matters here, since a raw socket has no ports; the real ones are in the
        // header built above.
        sockaddr_in to = sin_of(0);
        msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        kvec vec = {buf, (size_t)len};
        kernel_sendmsg(raw, &msg, &vec, 1, len);
        // Leaves the stack time to receive the segment and answer it, so callers may read the
        // reply, counters and hash state, or remove a policy, as soon as this returns.
        msleep(20);
    }
    // The last segment queued from sport to dport; the rest are read and
    // dropped.
    bool take(u16 sport, u16 dport, reply* r)
    {
        static u8 buf[2048];
        bool found = false;
        // The loop ends only when the non-blocking read finds the queue empty. Each later match
        // overwrites *r, which is how the last one wins; without a match *r is left untouched.
        while (true) {
            msghdr msg = {};
            kvec vec = {buf, sizeof(buf)};
            int n = kernel_recvmsg(raw, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                return found;
            auto* iph = reinterpret_cast<iphdr*>(buf);
            // A raw IPv4 socket delivers the IP header too, so the TCP header starts ihl * 4 bytes
            // in. Anything too short to hold both headers is skipped.
            if (n < (int)(iph->ihl * 4 + sizeof(tcphdr)))
                continue;
            auto* th = reinterpret_cast<tcphdr*>(buf + iph->ihl * 4);
            // The tap also receives the segments it sent itself. Callers ask with the ports
            // swapped, which tells the reply from the injected segment.
            if (ntohs(th->source) != sport || ntohs(th->dest) != dport)
                continue;
            found = true;
            r->flags = buf[iph->ihl * 4 + 13];
            r->seq = ntohl(th->seq);
            r->ack = ntohl(th->ack_seq);
        }
    }
    void drain()
    {
        reply r;
        // No segment in these tests uses port 0, so nothing matches and the whole queue is thrown
        // away.
        take(0, 0, &r);
    }
};

// Segments for a port nobody listens on: what is counted and what the RST
// says.
struct closed_case {
    const char* what;
    seg s;
    bool rst;
    u8 rst_flags;
    u32 rst_seq, rst_ack;
    unsigned long inerrs;
    bool refused = false;  // by an IPsec input policy
};

// A segment with ACK is answered by a bare RST whose seq is that ack number. One without gets seq
// 0 and an ack covering all it occupied, SYN and FIN counting one each: 1000 + 1 + 1 + 10 = 1012.
// The two bad sums are 20 + 56 = 76 and 20 + 57 = 77 bytes long.
const closed_case closed_cases[] = {
    {"SYN", {TCPHDR_SYN, 1000, 0}, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001, 0},
    {"SYN FIN and data", {TCPHDR_SYN | TCPHDR_FIN, 1000, 0, 10}, true, TCPHDR_RST | TCPHDR_ACK, 0, 1012, 0},
    {"ACK", {TCPHDR_ACK, 5, 777}, true, TCPHDR_RST, 777, 0, 0},
    {"ACK with 57 bytes", {TCPHDR_ACK | TCPHDR_PSH, 5, 0x80000001, 57}, true, TCPHDR_RST, 0x80000001, 0, 0},
    {"RST", {TCPHDR_RST, 5, 0}, false, 0, 0, 0, 0},
    {"RST ACK", {TCPHDR_RST | TCPHDR_ACK, 5, 9}, false, 0, 0, 0, 0},
    {"data offset 4", {TCPHDR_SYN, 1000, 0, 0, 4}, false, 0, 0, 0, 1},
    {"76 bytes, bad sum", {TCPHDR_ACK, 5, 6, 56, 5, true}, false, 0, 0, 0, 1},
    {"77 bytes, bad sum", {TCPHDR_ACK, 5, 6, 57, 5, true}, false, 0, 0, 0, 1},
    {"SYN refused by policy", {TCPHDR_SYN, 1000, 0}, false, 0, 0, 0, 0, true},
    {"ACK refused by policy", {TCPHDR_ACK, 5, 777}, false, 0, 0, 0, 0, true},
};

// Lets IPsec policies apply on loopback, which is exempt by default.
void loopback_ipsec(bool on)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(lo);
    // Both settings are exemptions, hence the inversion: turning IPsec on clears them.
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOXFRM, !on);
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOPOLICY, !on);
    rtnl_unlock();
    // Routes keep the exemptions they were created with, so cached ones must go before the new
    // setting takes effect.
    rt_cache_flush(&init_net);
}

// An input policy that refuses every TCP segment to dport, or none.
void refuse_input(u16 dport, bool on)
{
    if (!on) {
        // Flushes all main-type policies of the namespace, not just the one added below. Callers
        // also come here when none was installed, and then it merely restores the exemption.
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
        loopback_ipsec(false);
        return;
    }
    loopback_ipsec(true);
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.proto = IPPROTO_TCP;
    p->selector.dport = htons(dport);
    // The full mask makes the match exact. A reply carries this port as its source, not its
    // destination, so the policy does not hit the reply on its way back to the tap.
    p->selector.dport_mask = 0xffff;
    p->action = XFRM_POLICY_BLOCK;
    xfrm_policy_insert(XFRM_POLICY_IN, p, 1);
}

constexpr u16 CLOSED = 39411, PEER = 39412;

}  // namespace

KTEST_STAGE(KTEST_LATE, tcp_rcv, closed_port_replies)
{
    tap t;
    KASSERT_TRUE(t.open());
    for (const closed_case& c : closed_cases) {
        printk(KERN_INFO "tcp_rcv: %s\n", c.what);
        t.drain();
        // The counters are shared by the whole namespace, so only their growth over this one
        // segment is compared.
        unsigned long inerrs = tcp_count(TCP_MIB_INERRS), rsts = tcp_count(TCP_MIB_OUTRSTS);
        refuse_input(CLOSED, c.refused);
        t.send(PEER, CLOSED, c.s);
        refuse_input(CLOSED, false);
        reply r = {};
        bool got = t.take(CLOSED, PEER, &r);
        KEXPECT_EQ(got, c.rst);
        // The RST goes to PEER, where nobody listens either, but a RST is never answered by
        // another, so the count rises by one at most.
        KEXPECT_EQ(tcp_count(TCP_MIB_OUTRSTS) - rsts, c.rst ? 1ul : 0ul);
        KEXPECT_EQ(tcp_count(TCP_MIB_INERRS) - inerrs, c.inerrs);
        if (got && c.rst) {
            KEXPECT_EQ(r.flags, c.rst_flags);
            KEXPECT_EQ(r.seq, c.rst_seq);
            KEXPECT_EQ(r.ack, c.rst_ack);
        }
    }
}

namespace {

// A connection whose accepted end closed first and waits in TIME-WAIT;
// the listener stays.  Segments from the peer's port reach the mini-sock.
struct [[nodiscard]] tw_conn {
    socket* listener = nullptr;
    socket* client = nullptr;
    socket* server = nullptr;
    u16 lport = 0, cport = 0;
    // Holds the reference taken by lookup() until the destructor, so the mini-sock stays readable
    // even after a segment has killed it.
    sock* tw = nullptr;
    u32 snd_nxt = 0, rcv_nxt = 0, ts_recent = 0;

    bool open()
    {
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) < 0)
            return false;
        sockaddr_in sa = sin_of(0);
        if (kernel_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) || kernel_listen(listener, 8))
            return false;
        lport = port_of(listener);
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &client) < 0)
            return false;
        sa = sin_of(lport);
        if (kernel_connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) ||
            kernel_accept(listener, &server, 0))
            return false;
        cport = port_of(client);
        // The accepted end must close first to be the one in TIME-WAIT. The pause lets its FIN
        // reach the client before that closes too; otherwise the two closes could cross.
        sock_release(server);
        server = nullptr;
        msleep(20);
        sock_release(client);
        client = nullptr;
        msleep(50);
        tw = lookup();
        if (!tw || tw->sk_state != TCP_TIME_WAIT)
            return false;
        snd_nxt = tcp_twsk(tw)->tw_snd_nxt;
        rcv_nxt = tcp_twsk(tw)->tw_rcv_nxt;
        ts_recent = tcp_twsk(tw)->tw_ts_recent;
        return true;
    }
    sock* lookup()
    {
        local_bh_disable();
        // Seen from the server's end: the remote port is the client's, in network order, and the
        // local one is in host order. The sock found comes with a reference that the caller must
        // drop.
        sock* sk = __inet_lookup_established(&init_net, &tcp_hashinfo, LOOPBACK, htons(cport), LOOPBACK, lport, 0);
        local_bh_enable();
        return sk;
    }
    // Whether the mini-sock is still hashed.
    bool hashed()
    {
        sock* sk = lookup();
        if (!sk)
            return false;
        // Comparing addresses is enough, because the reference in tw keeps that memory from being
        // reused for another sock.
        bool same = sk == tw;
        // A mini-sock and a full sock are released by different functions, so the state decides
        // how to drop the lookup's reference.
        if (sk->sk_state == TCP_TIME_WAIT)
            inet_twsk_put(inet_twsk(sk));
        else
            sock_put(sk);
        return same;
    }
    ~tw_conn()
    {
        if (tw)
            inet_twsk_put(inet_twsk(tw));
        for (socket* so : {client, server, listener})
            if (so)
                sock_release(so);
    }
};

enum tw_seg { OLD_ACK, RST_AT_NXT, NEW_SYN, OLD_TSTAMP };
enum tw_answer { NOTHING, TW_ACK, LISTENER_SYNACK };

struct tw_case {
    const char* what;
    tw_seg send;
    int rfc1337;
    bool refused;  // by an IPsec input policy
    bool no_listener;
    tw_answer answer;
    bool stays;
    unsigned long paws;
};

// The peer's end is closed: it answers a TIME-WAIT ACK with a RST, which
// without rfc1337 would kill the mini-sock before it is looked at.
const tw_case tw_cases[] = {
    {"old ACK", OLD_ACK, 1, false, false, TW_ACK, true, 0},
    {"old ACK refused by policy", OLD_ACK, 0, true, false, NOTHING, true, 0},
    {"RST at rcv_nxt", RST_AT_NXT, 0, false, false, NOTHING, false, 0},
    {"RST at rcv_nxt, rfc1337", RST_AT_NXT, 1, false, false, NOTHING, true, 0},
    {"new SYN", NEW_SYN, 0, false, false, LISTENER_SYNACK, false, 0},
    {"new SYN refused by policy", NEW_SYN, 0, true, false, NOTHING, true, 0},
    {"new SYN, no listener", NEW_SYN, 1, false, true, TW_ACK, true, 0},
    {"old timestamp", OLD_TSTAMP, 1, false, false, TW_ACK, true, 1},
};

}  // namespace

// What a TIME-WAIT mini-sock answers, whether it survives, and that an
// input policy refusing the flow keeps every answer back.
KTEST_STAGE(KTEST_LATE, tcp_rcv, time_wait_verdicts)
{
    // A timestamp stamp of 0 means none: the clock must be past it.
    for (int i = 0; i < 40 && get_seconds() < 2; i++)
        msleep(100);
    tap t;
    KASSERT_TRUE(t.open());
    int saved_rfc1337 = sysctl_tcp_rfc1337;
    for (const tw_case& c : tw_cases) {
        printk(KERN_INFO "tcp_rcv: time-wait, %s\n", c.what);
        tw_conn w;
        KASSERT_TRUE(w.open());
        // With a zero stamp the timestamp check would be skipped and the "old timestamp" case
        // would prove nothing.
        KEXPECT_NE(tcp_twsk(w.tw)->tw_ts_recent_stamp, 0);
        seg s = {};
        switch (c.send) {
        case OLD_ACK:
            // A thousand bytes before what is expected next, hence outside the window: the
            // mini-sock repeats its ACK.
            s = {TCPHDR_ACK, w.rcv_nxt - 1000, w.snd_nxt};
            break;
        case RST_AT_NXT:
            s = {TCPHDR_RST, w.rcv_nxt, 0};
            break;
        case NEW_SYN:
            // Beyond rcv_nxt, so it cannot be an old duplicate and may open a new connection on
            // the same ports.
            s = {TCPHDR_SYN, w.rcv_nxt + 1000, 0};
            break;
        case OLD_TSTAMP:
            // Both numbers are exactly in order, leaving the timestamp, 1000 behind the last one
            // seen, as the sole reason for rejection.
            s = {TCPHDR_ACK, w.rcv_nxt, w.snd_nxt};
            s.tstamp = true;
            s.tsval = w.ts_recent - 1000;
            break;
        }
        if (c.no_listener) {
            sock_release(w.listener);
            // Cleared so that the destructor does not release the listener a second time.
            w.listener = nullptr;
        }
        sysctl_tcp_rfc1337 = c.rfc1337;
        // The handshake and the closing segments used the same ports; left queued, one of them
        // could pass for the answer.
        t.drain();
        unsigned long paws = ext_count(NET_MIB_PAWSESTABREJECTED);
        refuse_input(w.lport, c.refused);
        t.send(w.cport, w.lport, s);
        refuse_input(w.lport, false);
        reply r = {};
        bool got = t.take(w.lport, w.cport, &r);
        KEXPECT_EQ(got, c.answer != NOTHING);
        if (got && c.answer == TW_ACK) {
            KEXPECT_EQ(r.flags, TCPHDR_ACK);
            KEXPECT_EQ(r.seq, w.snd_nxt);
            KEXPECT_EQ(r.ack, w.rcv_nxt);
        }
        if (got && c.answer == LISTENER_SYNACK) {
            KEXPECT_EQ(r.flags, TCPHDR_SYN | TCPHDR_ACK);
            // The new connection starts 65537 past the old one's next number, so the two sequence
            // ranges stay apart. Its ack is one past the SYN, which occupies one number.
            KEXPECT_EQ(r.seq, w.snd_nxt + 65537);
            KEXPECT_EQ(r.ack, s.seq + 1);
        }
        KEXPECT_EQ(w.hashed(), c.stays);
        // Restored only after the survival check, since the closed client's RST arrives while the
        // case's setting must still hold.
        sysctl_tcp_rfc1337 = saved_rfc1337;
        KEXPECT_EQ(ext_count(NET_MIB_PAWSESTABREJECTED) - paws, c.paws);
    }
}

// Early demultiplexing attaches an established flow's sock to the packet
// and, on the interface the sock learnt it on, its input route; fragments
// and malformed headers are left to the full receive.
KTEST_STAGE(KTEST_LATE, tcp_rcv, early_demux_attaches_sock_and_route)
{
    loopback_up();
    socket *listener, *client, *server;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &listener), 0);
    sockaddr_in sa = sin_of(0);
    KASSERT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    KASSERT_EQ(kernel_listen(listener, 8), 0);
    u16 lport = port_of(listener);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0);
    sa = sin_of(lport);
    KASSERT_EQ(kernel_connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0), 0);
    KASSERT_EQ(kernel_accept(listener, &server, 0), 0);
    u16 cport = port_of(client);
    char data[8] = "demux";
    msghdr msg = {};
    kvec vec = {data, sizeof(data)};
    // The server's sock learns its input route from received traffic, so some data has to arrive
    // before sk_rx_dst is read.
    KEXPECT_EQ(kernel_sendmsg(client, &msg, &vec, 1, sizeof(data)), (int)sizeof(data));
    msleep(20);
    sock* sk = server->sk;
    auto* rx_dst = static_cast<dst_entry*>(sk->sk_rx_dst);
    KEXPECT_TRUE(rx_dst != nullptr);
    int learnt_on = inet_sk(sk)->rx_dst_ifindex;

    struct {
        int iif;
        u16 frag_off;
        int doff;
        bool sock, route;
    } const cases[] = {
        {learnt_on, 0, 5, true, true},
        {learnt_on + 7, 0, 5, true, false},
        {learnt_on, IP_MF, 5, false, false},
        {learnt_on, 0, 4, false, false},
    };
    net_device* lo = __dev_get_by_index(&init_net, 1);
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        KASSERT_TRUE(skb != nullptr);
        skb_reserve(skb, 32);
        auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + sizeof(tcphdr)));
        memset(iph, 0, sizeof(iphdr) + sizeof(tcphdr));
        iph->version = 4;
        iph->ihl = 5;
        iph->ttl = 64;
        iph->protocol = IPPROTO_TCP;
        iph->tot_len = htons(sizeof(iphdr) + sizeof(tcphdr));
        iph->frag_off = htons(c.frag_off);
        iph->saddr = iph->daddr = LOOPBACK;
        auto* th = reinterpret_cast<tcphdr*>(iph + 1);
        th->source = htons(cport);
        th->dest = htons(lport);
        th->doff = c.doff;
        th->ack = 1;
        skb_reset_network_header(skb);
        skb->dev = lo;
        skb->skb_iif = c.iif;
        skb->pkt_type = PACKET_HOST;
        int refs = atomic_read(&sk->sk_refcnt);
        // Reproduces the receive path's context: softirqs off and inside an RCU read section. The
        // route may be attached without a reference, so the skb has to be freed before the section
        // ends.
        local_bh_disable();
        rcu_read_lock();
        tcp_v4_early_demux(skb);
        KEXPECT_EQ(skb->sk, c.sock ? sk : nullptr);
        KEXPECT_EQ(skb_dst(skb), c.route ? rx_dst : nullptr);
        KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs + (c.sock ? 1 : 0));
        kfree_skb(skb);
        rcu_read_unlock();
        local_bh_enable();
        // Freeing the skb gives back the one reference that the early lookup took on the sock.
        KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
    }
    // Established traffic still flows through the attached sock and route.
    KEXPECT_EQ(kernel_sendmsg(client, &msg, &vec, 1, sizeof(data)), (int)sizeof(data));
    char in[32];
    kvec rvec = {in, sizeof(in)};
    msghdr rmsg = {};
    msleep(20);
    // The first message was never read, so both are waiting: 2 * 8 = 16 bytes.
    KEXPECT_EQ(kernel_recvmsg(server, &rmsg, &rvec, 1, sizeof(in), MSG_DONTWAIT), 2 * (int)sizeof(data));
    sock_release(client);
    sock_release(server);
    sock_release(listener);
}
