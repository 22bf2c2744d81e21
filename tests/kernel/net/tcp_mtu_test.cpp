// Path-MTU probing and retransmission on loopback connections whose
// device drops what a test tells it to: large packets (a path that loses
// them without a word) or all data of one connection.  The probes must
// climb while the path carries them, stop just below the first size it
// loses, and the loss of a probe must not cost a window cut; in Recovery
// the holes below the highest SACK are resent before anything new.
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

// What the loopback device drops while a test runs.
struct drop_rule {
    unsigned int above;  // IPv4 packets longer than this, 0: none
    u16 data_from;       // TCP segments with data from this port, 0: none
    int dropped;
};
drop_rule rule;
const net_device_ops* real_ops;
net_device_ops dropping_ops;

int dropping_xmit(sk_buff* skb, net_device* dev)
{
    const iphdr* iph = ip_hdr(skb);
    if (iph->version == 4 && iph->protocol == IPPROTO_TCP) {
        unsigned int len = ntohs(iph->tot_len);
        const tcphdr* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        bool has_data = len > iph->ihl * 4u + th->doff * 4u;
        // A segment the device cuts goes on the path in packets of the
        // segment size.
        if (skb_shinfo(skb)->gso_size)
            len = iph->ihl * 4u + th->doff * 4u + skb_shinfo(skb)->gso_size;
        if ((rule.above && len > rule.above) || (rule.data_from && has_data && ntohs(th->source) == rule.data_from)) {
            rule.dropped++;
            kfree_skb(skb);
            return NETDEV_TX_OK;
        }
    }
    return real_ops->ndo_start_xmit(skb, dev);
}

struct [[nodiscard]] lossy_pair {
    net_device* lo = nullptr;
    socket* lsn = nullptr;
    socket* cli = nullptr;
    socket* srv = nullptr;
    int saved_probing = sysctl_tcp_mtu_probing;
    int saved_base = sysctl_tcp_base_mss;
    int saved_idle = sysctl_tcp_slow_start_after_idle;

    bool open(u16 port, int probing)
    {
        lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        rule = {};
        real_ops = lo->netdev_ops;
        dropping_ops = *real_ops;
        dropping_ops.ndo_start_xmit = dropping_xmit;
        lo->netdev_ops = &dropping_ops;
        sysctl_tcp_mtu_probing = probing;
        sysctl_tcp_slow_start_after_idle = 0;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) < 0 ||
            kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || kernel_listen(lsn, 2) < 0 ||
            sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) < 0 ||
            kernel_connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) < 0 ||
            kernel_accept(lsn, &srv, 0) < 0)
            return false;
        srv->sk->sk_rcvtimeo = 10 * HZ;
        return true;
    }
    ~lossy_pair()
    {
        rule = {};
        if (srv)
            sock_release(srv);
        if (cli)
            sock_release(cli);
        if (lsn)
            sock_release(lsn);
        if (lo)
            lo->netdev_ops = real_ops;
        sysctl_tcp_mtu_probing = saved_probing;
        sysctl_tcp_base_mss = saved_base;
        sysctl_tcp_slow_start_after_idle = saved_idle;
    }
};

u8 pattern(int i) { return static_cast<u8>(i * 7 + i / 251); }

// Streams len patterned bytes from cli to srv without blocking either side
// and checks that they arrive whole and in order.
bool stream(lossy_pair& p, int len)
{
    static u8 buf[8192];
    int sent = 0, got = 0;
    for (int round = 0; round < 5000 && got < len; round++) {
        if (sent < len) {
            int n = min(len - sent, (int)sizeof(buf));
            for (int i = 0; i < n; i++)
                buf[i] = pattern(sent + i);
            msghdr msg = {};
            msg.msg_flags = MSG_DONTWAIT;
            kvec v = {buf, static_cast<size_t>(n)};
            int r = kernel_sendmsg(p.cli, &msg, &v, 1, n);
            if (r > 0)
                sent += r;
        }
        static u8 in[8192];
        msghdr msg = {};
        kvec v = {in, sizeof(in)};
        int r = kernel_recvmsg(p.srv, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
        if (r > 0) {
            for (int i = 0; i < r; i++)
                if (in[i] != pattern(got + i))
                    return false;
            got += r;
        } else {
            msleep(1);
        }
    }
    return got == len;
}

unsigned long mib(int field) { return net_stats_read(&init_net, field); }

void open_window(sock* sk, u32 cwnd)
{
    lock_sock(sk);
    tcp_sk(sk)->snd_cwnd = cwnd;
    tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
    release_sock(sk);
}

// With probing always on the MSS starts at the base and each probe that
// arrives doubles it; the first probe the path loses sets the ceiling just
// below its size and is resent in pieces, without Recovery's window cut.
KTEST_STAGE(KTEST_LATE, tcp_mtup, probes_climb_until_the_path_drops_them)
{
    lossy_pair p;
    KASSERT_TRUE(p.open(40721, 2));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    KEXPECT_EQ(tp->tcp_header_len, 32);
    KEXPECT_EQ(icsk->icsk_mtup.enabled, 1);
    KEXPECT_EQ(icsk->icsk_mtup.search_low, 564);  // 512 + 32 + 20
    KEXPECT_EQ(icsk->icsk_mtup.search_high, (int)tp->rx_opt.mss_clamp + 40);
    KEXPECT_EQ(tp->mss_cache, 512u);

    rule.above = 1200;
    unsigned long recoveries = mib(NET_MIB_TCPSACKRECOVERY);
    open_window(sk, 40);
    KEXPECT_TRUE(stream(p, 96 * 1024));

    // 1076 (1024 data bytes) passed, 2100 was lost: nothing between is tried.
    KEXPECT_EQ(icsk->icsk_mtup.search_low, 1076);
    KEXPECT_EQ(icsk->icsk_mtup.search_high, 2099);
    KEXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
    KEXPECT_EQ(tp->mss_cache, 1024u);
    KEXPECT_EQ(rule.dropped, 1);
    KEXPECT_EQ(mib(NET_MIB_TCPSACKRECOVERY), recoveries);
    KEXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
}

// A path that carries everything lets the probes climb as far as the
// queued data and the window allow, each success raising the MSS with the
// window scaled to keep the bytes in flight; without probing the MSS is
// the path's from the start.
KTEST_STAGE(KTEST_LATE, tcp_mtup, probes_climb_on_a_clean_path)
{
    {
        lossy_pair p;
        KASSERT_TRUE(p.open(40722, 2));
        sock* sk = p.cli->sk;
        tcp_sock* tp = tcp_sk(sk);
        inet_connection_sock* icsk = inet_csk(sk);
        open_window(sk, 40);
        KEXPECT_TRUE(stream(p, 256 * 1024));
        KEXPECT_GE(icsk->icsk_mtup.search_low, 2100);  // 2048 data bytes
        KEXPECT_EQ(tp->mss_cache, (u32)tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low));
        KEXPECT_EQ(icsk->icsk_mtup.search_high, (int)tp->rx_opt.mss_clamp + 40);
        KEXPECT_EQ(rule.dropped, 0);
    }
    {
        lossy_pair p;
        KASSERT_TRUE(p.open(40723, 0));
        sock* sk = p.cli->sk;
        KEXPECT_EQ(inet_csk(sk)->icsk_mtup.enabled, 0);
        KEXPECT_GT(tcp_sk(sk)->mss_cache, 4000u);
        open_window(sk, 40);
        KEXPECT_TRUE(stream(p, 64 * 1024));
        KEXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_size, 0);
    }
}

// With probing on only after a black hole, segments the path swallows are
// retransmitted at full size until the timeouts give up on them; then the
// search starts from the base MSS and the data gets through.
KTEST_STAGE(KTEST_LATE, tcp_mtup, black_hole_turns_probing_on)
{
    lossy_pair p;
    KASSERT_TRUE(p.open(40724, 1));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    KEXPECT_EQ(inet_csk(sk)->icsk_mtup.enabled, 0);
    KEXPECT_GT(tp->mss_cache, 4000u);
    rule.above = 1200;
    KEXPECT_TRUE(stream(p, 4000));
    KEXPECT_EQ(inet_csk(sk)->icsk_mtup.enabled, 1);
    KEXPECT_LE(tp->mss_cache, 512u);
    KEXPECT_GE(rule.dropped, 4);
}

// Recovery with one segment marked lost and one SACKed five further on:
// the lost one is resent first, then the unmarked holes up to the SACKed
// one, and nothing beyond it.  The episode's first retransmission sets the
// low mark for lost-retransmission detection anew.
KTEST_STAGE(KTEST_LATE, tcp_retrans, forward_retransmission_in_recovery)
{
    lossy_pair p;
    KASSERT_TRUE(p.open(40725, 0));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    KASSERT_TRUE(tcp_is_sack(tp));
    int one = 1;
    KASSERT_EQ(kernel_setsockopt(p.cli, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one)), 0);
    open_window(sk, 20);

    rule.data_from = ntohs(inet_sk(sk)->inet_sport);
    char data[100];
    for (int k = 0; k < 10; k++) {
        memset(data, 'a' + k, sizeof(data));
        msghdr msg = {};
        msg.msg_flags = MSG_DONTWAIT;
        kvec v = {data, sizeof(data)};
        KASSERT_EQ(kernel_sendmsg(p.cli, &msg, &v, 1, sizeof(data)), 100);
    }
    lock_sock(sk);
    KASSERT_EQ(tp->packets_out, 10u);
    KEXPECT_EQ(rule.dropped, 10);
    rule.data_from = 0;

    sk_buff* seg[10];
    int n = 0;
    sk_buff* skb;
    tcp_for_write_queue(skb, sk)
    {
        if (n < 10)
            seg[n] = skb;
        n++;
    }
    KASSERT_EQ(n, 10);
    TCP_SKB_CB(seg[0])->sacked |= TCPCB_LOST;
    tp->lost_out = 1;
    TCP_SKB_CB(seg[5])->sacked |= TCPCB_SACKED_ACKED;
    tp->sacked_out = 1;
    tp->fackets_out = 6;
    tp->highest_sack = seg[5];
    tp->retransmit_skb_hint = nullptr;
    tp->retransmit_high = TCP_SKB_CB(seg[0])->end_seq;
    tp->high_seq = tp->snd_nxt;
    tp->lost_retrans_low = tp->snd_una + 1;  // stale, from an earlier episode
    tcp_set_ca_state(sk, TCP_CA_Recovery);

    // Kept apart, so that each resent segment shows which rule chose it.
    const int saved_collapse = sysctl_tcp_retrans_collapse;
    sysctl_tcp_retrans_collapse = 0;
    unsigned long fast = mib(NET_MIB_TCPFASTRETRANS), fwd = mib(NET_MIB_TCPFORWARDRETRANS);
    unsigned long fail = mib(NET_MIB_TCPRETRANSFAIL);
    local_bh_disable();
    tcp_xmit_retransmit_queue(sk);
    local_bh_enable();
    sysctl_tcp_retrans_collapse = saved_collapse;
    for (int k = 0; k < 10; k++)
        KEXPECT_EQ(!!(TCP_SKB_CB(seg[k])->sacked & TCPCB_SACKED_RETRANS), k < 5);
    KEXPECT_EQ(tp->retrans_out, 5u);
    KEXPECT_EQ(mib(NET_MIB_TCPFASTRETRANS) - fast, 1u);
    KEXPECT_EQ(mib(NET_MIB_TCPFORWARDRETRANS) - fwd, 4u);
    KEXPECT_EQ(mib(NET_MIB_TCPRETRANSFAIL), fail);
    KEXPECT_EQ(tp->lost_retrans_low, tp->snd_nxt);
    release_sock(sk);

    // The SACK was invented: the receiver never had the tail, and the
    // sender must find that out and deliver everything.
    char in[1000];
    msghdr msg = {};
    kvec v = {in, sizeof(in)};
    KEXPECT_EQ(kernel_recvmsg(p.srv, &msg, &v, 1, sizeof(in), MSG_WAITALL), 1000);
    for (int k = 0; k < 10; k++)
        KEXPECT_EQ(in[k * 100 + 99], 'a' + k);
}

// A smaller MSS while ten 1000-byte segments are lost in flight: the
// segments too large for the new MSS are marked lost and resent at once,
// in pieces, as far as the window allows; the window is not cut.
KTEST_STAGE(KTEST_LATE, tcp_retrans, smaller_mtu_resends_at_once)
{
    lossy_pair p;
    KASSERT_TRUE(p.open(40726, 0));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    int one = 1;
    KASSERT_EQ(kernel_setsockopt(p.cli, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one)), 0);
    open_window(sk, 20);

    rule.data_from = ntohs(inet_sk(sk)->inet_sport);
    static char data[1000];
    for (int k = 0; k < 10; k++) {
        memset(data, 'a' + k, sizeof(data));
        msghdr msg = {};
        msg.msg_flags = MSG_DONTWAIT;
        kvec v = {data, sizeof(data)};
        KASSERT_EQ(kernel_sendmsg(p.cli, &msg, &v, 1, sizeof(data)), 1000);
    }
    lock_sock(sk);
    KASSERT_EQ(tp->packets_out, 10u);
    rule.data_from = 0;
    // As a smaller MTU would: 500 data bytes with the timestamp.
    tp->rx_opt.mss_clamp = 512;
    KASSERT_EQ(tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie), 500u);
    // Where a retransmission walk with nothing lost leaves the bound.
    tp->retransmit_high = tp->snd_una;
    const unsigned long slow = mib(NET_MIB_TCPSLOWSTARTRETRANS);
    local_bh_disable();
    tcp_simple_retransmit(sk);
    local_bh_enable();
    KEXPECT_EQ(inet_csk(sk)->icsk_ca_state, TCP_CA_Loss);
    KEXPECT_EQ(tp->snd_cwnd, 20u);
    // Each segment became two of 500 bytes; those that fit the window left.
    KEXPECT_EQ(tp->packets_out, 20u);
    KEXPECT_EQ(tp->retrans_out, 20u);
    KEXPECT_EQ(mib(NET_MIB_TCPSLOWSTARTRETRANS) - slow, 20u);
    release_sock(sk);

    static char in[10000];
    msghdr msg = {};
    kvec v = {in, sizeof(in)};
    KEXPECT_EQ(kernel_recvmsg(p.srv, &msg, &v, 1, sizeof(in), MSG_WAITALL), 10000);
    for (int k = 0; k < 10; k++)
        KEXPECT_EQ(in[k * 1000 + 999], 'a' + k);
}

}  // namespace

namespace {

// Every TCP packet the device is handed while its TSO is off: the largest
// payload, and whether any still asked to be cut.
struct gso_watch {
    unsigned int max_payload;
    int data_packets;
    int uncut;
};
gso_watch watch;

int watching_xmit(sk_buff* skb, net_device* dev)
{
    const iphdr* iph = ip_hdr(skb);
    if (iph->version == 4 && iph->protocol == IPPROTO_TCP) {
        const tcphdr* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        const unsigned int payload = ntohs(iph->tot_len) - iph->ihl * 4u - th->doff * 4u;
        if (payload) {
            watch.data_packets++;
            watch.max_payload = max(watch.max_payload, payload);
        }
        if (skb_shinfo(skb)->gso_size)
            watch.uncut++;
    }
    return real_ops->ndo_start_xmit(skb, dev);
}

}  // namespace

// A device that gathers and sums but cannot cut TCP segments: TCP still
// builds segments of many packets, the transmit path cuts them in software
// through TCP's offload, and the stream arrives whole in packets of at most
// one MSS.
KTEST_STAGE(KTEST_LATE, tcp_gso, software_segmentation)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    const u64 saved = lo->features;
    const int saved_mtu = lo->mtu;
    lo->features &= ~NETIF_F_ALL_TSO;
    KASSERT_TRUE(lo->features & NETIF_F_GSO);
    rtnl_lock();
    dev_set_mtu(lo, 1500);
    rtnl_unlock();
    {
        lossy_pair p;
        KASSERT_TRUE(p.open(40731, 0));
        dropping_ops.ndo_start_xmit = watching_xmit;
        watch = {};
        sock* sk = p.cli->sk;
        KEXPECT_TRUE(sk_can_gso(sk));
        const unsigned int mss = tcp_sk(sk)->mss_cache;
        KEXPECT_GT(tcp_xmit_size_goal(sk, mss, 1), mss);
        open_window(sk, 40);
        KEXPECT_TRUE(stream(p, 512 * 1024));
        KEXPECT_EQ(watch.uncut, 0);
        KEXPECT_GT(watch.data_packets, 512 * 1024 / (int)mss - 1);
        KEXPECT_EQ(watch.max_payload, mss);
    }
    rtnl_lock();
    dev_set_mtu(lo, saved_mtu);
    rtnl_unlock();
    lo->features = saved;
}
