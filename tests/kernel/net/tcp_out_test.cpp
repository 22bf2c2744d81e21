// The send side of TCP on real loopback connections: the MSS and size goal
// bounds, and the small-queue limit.  A packet that
// stands for one still sitting in a slow device's queue holds the sock's
// write allocation at the limit; freeing it must resume the stopped sender
// through the per-CPU tasklet, or at the owner's release when a user holds
// the sock.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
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

struct [[nodiscard]] tsq_pair {
    socket* lsn = nullptr;
    socket* cli = nullptr;
    socket* srv = nullptr;
    int saved_limit = sysctl_tcp_limit_output_bytes;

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
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) < 0 ||
            kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || kernel_listen(lsn, 2) < 0 ||
            sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) < 0 ||
            kernel_connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0) < 0 ||
            kernel_accept(lsn, &srv, 0) < 0)
            return false;
        return true;
    }
    ~tsq_pair()
    {
        sysctl_tcp_limit_output_bytes = saved_limit;
        if (srv)
            sock_release(srv);
        if (cli)
            sock_release(cli);
        if (lsn)
            sock_release(lsn);
    }
};

// A packet charged to the sock as if handed to a device and not yet freed.
sk_buff* hold_in_device(sock* sk)
{
    sk_buff* skb = alloc_skb(1500, GFP_KERNEL);
    if (skb) {
        skb->sk = sk;
        skb->destructor = tcp_wfree;
        atomic_add(skb->truesize, &sk->sk_wmem_alloc);
    }
    return skb;
}

int send_bytes(socket* so, const char* data, int len)
{
    msghdr msg = {};
    msg.msg_flags = MSG_DONTWAIT;
    kvec v = {const_cast<char*>(data), static_cast<size_t>(len)};
    return kernel_sendmsg(so, &msg, &v, 1, len);
}

int recv_bytes(socket* so, char* buf, int len)
{
    msghdr msg = {};
    kvec v = {buf, static_cast<size_t>(len)};
    return kernel_recvmsg(so, &msg, &v, 1, len, MSG_WAITALL);
}

bool all_sent(const tcp_sock* tp, int ms)
{
    for (int i = 0; i < ms && READ_ONCE(tp->snd_nxt) != READ_ONCE(tp->write_seq); i++)
        msleep(1);
    return READ_ONCE(tp->snd_nxt) == READ_ONCE(tp->write_seq);
}

KTEST_STAGE(KTEST_LATE, tcp_tsq, throttled_sender_resumes)
{
    tsq_pair p;
    KASSERT_TRUE(p.open(40711));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    sysctl_tcp_limit_output_bytes = 1000;
    int base = atomic_read(&sk->sk_wmem_alloc);

    // Stopped by the limit: the data stays queued, nothing leaves.
    sk_buff* held = hold_in_device(sk);
    KASSERT_TRUE(held);
    KASSERT_EQ(send_bytes(p.cli, "first block.", 12), 12);
    KEXPECT_TRUE(test_bit(TSQ_THROTTLED, &tp->tsq_flags));
    KEXPECT_NE(tp->snd_nxt, tp->write_seq);

    // Freed while a user owns the sock: the tasklet only leaves the work
    // for the release.
    lock_sock(sk);
    kfree_skb(held);
    msleep(30);
    KEXPECT_NE(tp->snd_nxt, tp->write_seq);
    KEXPECT_TRUE(test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
    release_sock(sk);
    KEXPECT_EQ(tp->snd_nxt, tp->write_seq);
    KEXPECT_FALSE(test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));

    // Two packets freed with nobody owning the sock: the first hands it to
    // the tasklet, which sends; the second is an ordinary free.
    sk_buff* h1 = hold_in_device(sk);
    sk_buff* h2 = hold_in_device(sk);
    KASSERT_TRUE(h1 && h2);
    KASSERT_EQ(send_bytes(p.cli, "second block", 12), 12);
    KEXPECT_TRUE(test_bit(TSQ_THROTTLED, &tp->tsq_flags));
    KEXPECT_NE(tp->snd_nxt, tp->write_seq);
    kfree_skb(h1);
    kfree_skb(h2);
    KEXPECT_TRUE(all_sent(tp, 100));
    for (int i = 0; i < 200 && test_bit(TSQ_QUEUED, &tp->tsq_flags); i++)
        msleep(1);
    KEXPECT_FALSE(test_bit(TSQ_QUEUED, &tp->tsq_flags));
    // Every unit the tasklet kept as a reference was given back.
    for (int i = 0; i < 200 && atomic_read(&sk->sk_wmem_alloc) != base; i++)
        msleep(1);
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), base);

    char buf[25] = {};
    KEXPECT_EQ(recv_bytes(p.srv, buf, 24), 24);
    KEXPECT_MEMEQ(buf, "first block.second block", 24);
}

// With the limit off nothing is ever throttled, whatever is in the device.
KTEST_STAGE(KTEST_LATE, tcp_tsq, limit_off)
{
    tsq_pair p;
    KASSERT_TRUE(p.open(40712));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    sysctl_tcp_limit_output_bytes = 0;
    sk_buff* held = hold_in_device(sk);
    KASSERT_TRUE(held);
    KASSERT_EQ(send_bytes(p.cli, "unlimited", 9), 9);
    KEXPECT_FALSE(test_bit(TSQ_THROTTLED, &tp->tsq_flags));
    KEXPECT_EQ(tp->snd_nxt, tp->write_seq);
    held->destructor = sock_wfree;
    kfree_skb(held);
    char buf[10] = {};
    KEXPECT_EQ(recv_bytes(p.srv, buf, 9), 9);
    KEXPECT_MEMEQ(buf, "unlimited", 9);
}

// The MSS follows the path MTU and stays within half the peer's largest
// window (all of a window below 512 bytes); the size goal of an offloading
// route is whole MSS within the same bounds.
KTEST_STAGE(KTEST_LATE, tcp_mss, bounds)
{
    tsq_pair p;
    KASSERT_TRUE(p.open(40713));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    const u32 saved_window = tp->max_window;
    KEXPECT_EQ(tp->tcp_header_len, 32);
    KEXPECT_TRUE(sk_can_gso(sk));

    static const struct {
        u32 max_window, pmtu;
        unsigned int mss;
    } mss_cases[] = {
        {0, 1500, 1448}, {1000, 1500, 500}, {300, 1500, 300}, {60, 1500, 60}, {20, 1500, 36}, {0, 68, 36},
    };
    for (const auto& c : mss_cases) {
        tp->max_window = c.max_window;
        KEXPECT_EQ(tcp_sync_mss(sk, c.pmtu), c.mss);
    }

    static const struct {
        u32 max_window;
        int large;
        unsigned int goal;
    } goal_cases[] = {
        {1 << 20, 1, 65000}, {20000, 1, 10000}, {20000, 0, 1000}, {1500, 1, 1000},
    };
    sysctl_tcp_limit_output_bytes = 131072;
    for (const auto& c : goal_cases) {
        tp->max_window = c.max_window;
        KEXPECT_EQ(tcp_xmit_size_goal(sk, 1000, c.large), c.goal);
    }
    tp->max_window = saved_window;
    tcp_sync_mss(sk, dst_mtu(__sk_dst_get(sk)));
}

// A socket under repair takes what it is given for its send queue as sent
// already: nothing leaves until repair ends, and then the retransmission
// timer delivers it.
KTEST_STAGE(KTEST_LATE, tcp_repair, send_queue_is_not_transmitted)
{
    tsq_pair p;
    KASSERT_TRUE(p.open(40714));
    sock* sk = p.cli->sk;
    tcp_sock* tp = tcp_sk(sk);
    int v = 1;
    KASSERT_EQ(kernel_setsockopt(p.cli, SOL_TCP, TCP_REPAIR, reinterpret_cast<char*>(&v), sizeof(v)), 0);
    v = TCP_SEND_QUEUE;
    KASSERT_EQ(kernel_setsockopt(p.cli, SOL_TCP, TCP_REPAIR_QUEUE, reinterpret_cast<char*>(&v), sizeof(v)), 0);
    const unsigned long out = (unsigned long)tcp_stats_read(&init_net, TCP_MIB_OUTSEGS);
    KASSERT_EQ(send_bytes(p.cli, "queued under repair", 19), 19);
    KEXPECT_EQ(tp->snd_nxt, tp->write_seq);
    KEXPECT_EQ(tp->packets_out, 1u);
    KEXPECT_EQ((unsigned long)tcp_stats_read(&init_net, TCP_MIB_OUTSEGS), out);
    KEXPECT_EQ(inet_csk(sk)->icsk_pending, ICSK_TIME_RETRANS);
    v = 0;
    KASSERT_EQ(kernel_setsockopt(p.cli, SOL_TCP, TCP_REPAIR, reinterpret_cast<char*>(&v), sizeof(v)), 0);
    p.srv->sk->sk_rcvtimeo = 5 * HZ;
    char buf[20] = {};
    KEXPECT_EQ(recv_bytes(p.srv, buf, 19), 19);
    KEXPECT_MEMEQ(buf, "queued under repair", 19);
}

}  // namespace
