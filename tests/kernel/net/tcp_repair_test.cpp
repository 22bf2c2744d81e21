// Socket repair on a kernel TCP socket: a connection restored without a
// handshake, its receive queue pre-loaded by sends and both queues dumped
// by peeking reads.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/tcp.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

// The factor 13 is odd, so the bytes repeat only every 256 positions and a lost, doubled or
// shifted byte shows up in the comparison; position 20 gives 265, stored as 9.
u8 pattern(int i) { return u8(i * 13 + 5); }

// Returns 0 or a negative errno, which lets restore() chain calls with || and stop at the first
// failure.
int setopt(socket* so, int name, int val)
{
    return kernel_setsockopt(so, SOL_TCP, name, reinterpret_cast<char*>(&val), sizeof(val));
}

// Passing the end of one send as the next call's from makes several sends one continuous pattern.
// len must not exceed the 4096-byte buffer.
int send_pattern(socket* so, int from, int len)
{
    static u8 buf[4096];
    for (int i = 0; i < len; i++)
        buf[i] = pattern(from + i);
    msghdr msg = {};
    kvec vec = {buf, (size_t)len};
    return kernel_sendmsg(so, &msg, &vec, 1, len);
}

// The default flags leave the data queued and return at once when there is none; a caller passes
// its own flags to try a consuming read.
int peek(socket* so, u8* buf, int len, int flags = MSG_PEEK | MSG_DONTWAIT)
{
    msghdr msg = {};
    kvec vec = {buf, (size_t)len};
    return kernel_recvmsg(so, &msg, &vec, 1, len, flags);
}

// from is a position in the pattern, not an offset into buf. A len of zero or less passes, so
// callers check the returned length separately.
bool holds_pattern(const u8* buf, int from, int len)
{
    for (int i = 0; i < len; i++)
        if (buf[i] != pattern(from + i))
            return false;
    return true;
}

// A socket restored in repair mode as ESTABLISHED with the given queue
// sequence numbers; connect sends nothing.
socket* restore(u32 write_seq, u32 rcv_nxt, int mss)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
    socket* so;
    if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
        return nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = htonl(0x7f000001);
    // The order matters: repair mode must be on before a queue can be selected, TCP_QUEUE_SEQ
    // applies to the queue selected last, and sequence numbers are accepted only while the socket
    // is closed, hence before connect.
    if (setopt(so, TCP_MAXSEG, mss) || setopt(so, TCP_REPAIR, 1) || setopt(so, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) ||
        setopt(so, TCP_QUEUE_SEQ, (int)write_seq) || setopt(so, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) ||
        setopt(so, TCP_QUEUE_SEQ, (int)rcv_nxt) ||
        kernel_connect(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0)) {
        // A failed restore releases the socket here; on success the caller owns it and must
        // release it.
        sock_release(so);
        return nullptr;
    }
    return so;
}

}  // namespace

// Sends with the receive queue selected pre-load received data at
// rcv_nxt; reads peek the selected queue, the send queue whole segments in
// order up to the caller's buffer.  Closing a repaired socket sends
// nothing.
KTEST_STAGE(KTEST_LATE, tcp, repair_queues_filled_and_dumped)
{
    // Adding the 380 bytes sent takes WSEQ through zero to 0x16c; the 377 received take RSEQ past
    // 0x80000000 to 0x80000175.
    constexpr u32 WSEQ = 0xfffffff0, RSEQ = 0x7ffffffc;  // both wrap or cross a sign
    socket* so = restore(WSEQ, RSEQ, 100);
    KASSERT_TRUE(so != nullptr);
    sock* sk = so->sk;
    tcp_sock* tp = tcp_sk(sk);
    KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    KEXPECT_EQ(tp->write_seq, WSEQ);
    KEXPECT_EQ(tp->rcv_nxt, RSEQ);

    static u8 buf[4096];
    // No queue selected: neither direction.
    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_NO_QUEUE), 0);
    KEXPECT_EQ(send_pattern(so, 0, 10), -EINVAL);
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), -EINVAL);

    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    // An empty send must queue no buffer, or the count of two below would fail.
    KEXPECT_EQ(send_pattern(so, 0, 0), 0);
    KEXPECT_EQ(send_pattern(so, 0, 300), 300);
    KEXPECT_EQ(send_pattern(so, 300, 77), 77);
    // rcv_nxt moves by 300 + 77, while copied_seq stays because nothing has been consumed.
    KEXPECT_EQ(tp->rcv_nxt, RSEQ + 377);
    KEXPECT_EQ(tp->copied_seq, RSEQ);
    KEXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
    memset(buf, 0, sizeof(buf));
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 377);
    KEXPECT_TRUE(holds_pattern(buf, 0, 377));
    // Repair reads only peek.
    KEXPECT_EQ(peek(so, buf, sizeof(buf), MSG_DONTWAIT), -EPERM);

    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    // An empty send queue reads as 0 bytes, not as an error.
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 0);
    // Without segmentation offload every segment holds one MSS.
    sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    // Starting at 1000 gives bytes unlike those in the receive queue, so reading the wrong queue
    // is noticed.
    KEXPECT_EQ(send_pattern(so, 1000, 250), 250);
    KEXPECT_EQ(send_pattern(so, 1250, 130), 130);
    KEXPECT_EQ(tp->write_seq, WSEQ + 380);
    KEXPECT_TRUE(skb_queue_len(&sk->sk_write_queue) >= 3u);
    KEXPECT_EQ(tp->snd_una, WSEQ);

    // The whole queue, then cuts at a segment's end and inside segments.
    for (int len : {4096, 380, 100, 200, 1, 250, 379}) {
        // Clearing first keeps bytes from an earlier, longer peek from satisfying the check.
        memset(buf, 0, sizeof(buf));
        KEXPECT_EQ(peek(so, buf, len), len > 380 ? 380 : len);
        KEXPECT_TRUE(holds_pattern(buf, 1000, len > 380 ? 380 : len));
    }
    // The receive queue is untouched by all of this.
    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 377);

    // The 377 bytes are still unread, which would make an ordinary close send a reset. The counter
    // covers the whole namespace, so a reset from other traffic would also change it.
    unsigned long rsts = (unsigned long)tcp_stats_read(&init_net, TCP_MIB_OUTRSTS);
    sock_release(so);
    KEXPECT_EQ((unsigned long)tcp_stats_read(&init_net, TCP_MIB_OUTRSTS), rsts);
}

namespace {

// err is the expected return value; val is ignored in TCP_REPAIR_OPTIONS rows, which send an MSS
// option instead.
struct opt_case {
    const char* what;
    int name;
    int val;
    int err;
};

// The option length is the array's size in bytes, so n must match the number of entries.
int set_options(socket* so, const tcp_repair_opt* opts, int n)
{
    return kernel_setsockopt(so, SOL_TCP, TCP_REPAIR_OPTIONS, reinterpret_cast<char*>(const_cast<tcp_repair_opt*>(opts)),
                             n * sizeof(*opts));
}

}  // namespace

// The repair options refuse what the socket's state or mode does not
// allow and out-of-range values.
KTEST_STAGE(KTEST_LATE, tcp, repair_options_checked)
{
    socket* fresh;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &fresh), 0);
    // The rows share one socket and depend on their order: those before "repair on" run outside
    // repair mode, those after it run inside but still closed.
    const opt_case outside[] = {
        {"queue outside repair", TCP_REPAIR_QUEUE, TCP_RECV_QUEUE, -EPERM},
        {"timestamp outside repair", TCP_TIMESTAMP, 1, -EPERM},
        {"options outside repair", TCP_REPAIR_OPTIONS, 0, -EINVAL},
        {"repair 2", TCP_REPAIR, 2, -EINVAL},
        {"repair on", TCP_REPAIR, 1, 0},
        {"queue -1", TCP_REPAIR_QUEUE, -1, -EINVAL},
        {"queue 3", TCP_REPAIR_QUEUE, 3, -EINVAL},
        {"sequence without a queue", TCP_QUEUE_SEQ, 5, -EINVAL},
        {"options while closed", TCP_REPAIR_OPTIONS, 0, -EPERM},
        {"repair off", TCP_REPAIR, 0, 0},
    };
    for (const opt_case& c : outside) {
        // The MSS value is acceptable in itself, so a refusal comes from the socket's state.
        const tcp_repair_opt mss[] = {{TCPOPT_MSS, 1000}};
        int err = c.name == TCP_REPAIR_OPTIONS ? set_options(fresh, mss, 1) : setopt(fresh, c.name, c.val);
        if (err != c.err)
            printk(KERN_INFO "repair option case: %s\n", c.what);
        KEXPECT_EQ(err, c.err);
    }
    KEXPECT_EQ(tcp_sk(fresh->sk)->repair_queue, TCP_NO_QUEUE);
    int val = 0, len = sizeof(val);
    KEXPECT_EQ(kernel_getsockopt(fresh, SOL_TCP, TCP_REPAIR_QUEUE, reinterpret_cast<char*>(&val), &len), -EINVAL);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000001);
    // Port 0 lets the kernel choose a free one.
    KASSERT_EQ(kernel_bind(fresh, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    KASSERT_EQ(kernel_listen(fresh, 1), 0);
    // A listening socket cannot enter repair mode.
    KEXPECT_EQ(setopt(fresh, TCP_REPAIR, 1), -EPERM);
    sock_release(fresh);

    socket* so = restore(1, 1, 1000);
    KASSERT_TRUE(so != nullptr);
    tcp_sock* tp = tcp_sk(so->sk);
    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    // With a queue selected, the refusal comes from the socket no longer being closed, not from a
    // missing queue, which gives -EINVAL.
    KEXPECT_EQ(setopt(so, TCP_QUEUE_SEQ, 5), -EPERM);
    // The low 16 bits hold the send scale and the high 16 the receive scale; 14 is the largest
    // allowed, so 15 is tried in each half.
    const tcp_repair_opt too_big[] = {{TCPOPT_WINDOW, 15}};
    KEXPECT_EQ(set_options(so, too_big, 1), -EFBIG);
    const tcp_repair_opt too_big_rcv[] = {{TCPOPT_WINDOW, 15u << 16}};
    KEXPECT_EQ(set_options(so, too_big_rcv, 1), -EFBIG);
    // Must be checked before the valid set below, which turns window scaling on.
    KEXPECT_EQ(tp->rx_opt.wscale_ok, 0);
    const tcp_repair_opt sack_val[] = {{TCPOPT_SACK_PERM, 1}};
    KEXPECT_EQ(set_options(so, sack_val, 1), -EINVAL);
    // 7 | 14 << 16 sets send scale 7 and receive scale 14, the upper limit; the unknown code 99 is
    // skipped without an error.
    const tcp_repair_opt all[] = {{TCPOPT_MSS, 1200}, {TCPOPT_WINDOW, 7 | 14u << 16}, {TCPOPT_SACK_PERM, 0},
                                  {TCPOPT_TIMESTAMP, 0}, {99, 5}};
    KEXPECT_EQ(set_options(so, all, 5), 0);
    KEXPECT_EQ(tp->rx_opt.mss_clamp, 1200);
    KEXPECT_EQ(tp->rx_opt.snd_wscale, 7);
    KEXPECT_EQ(tp->rx_opt.rcv_wscale, 14);
    KEXPECT_EQ(tp->rx_opt.wscale_ok, 1);
    KEXPECT_TRUE(tp->rx_opt.sack_ok & 1);
    KEXPECT_EQ(tp->rx_opt.tstamp_ok, 1);
    sock_release(so);
}
