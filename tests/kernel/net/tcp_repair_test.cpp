// Socket repair on a kernel TCP socket: a connection restored without a
// handshake, its receive queue pre-loaded by sends and both queues dumped
// by peeking reads.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/tcp.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

u8 pattern(int i) { return u8(i * 13 + 5); }

int setopt(socket* so, int name, int val)
{
    return kernel_setsockopt(so, SOL_TCP, name, reinterpret_cast<char*>(&val), sizeof(val));
}

int send_pattern(socket* so, int from, int len)
{
    static u8 buf[4096];
    for (int i = 0; i < len; i++)
        buf[i] = pattern(from + i);
    msghdr msg = {};
    kvec vec = {buf, (size_t)len};
    return kernel_sendmsg(so, &msg, &vec, 1, len);
}

int peek(socket* so, u8* buf, int len, int flags = MSG_PEEK | MSG_DONTWAIT)
{
    msghdr msg = {};
    kvec vec = {buf, (size_t)len};
    return kernel_recvmsg(so, &msg, &vec, 1, len, flags);
}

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
    if (setopt(so, TCP_MAXSEG, mss) || setopt(so, TCP_REPAIR, 1) || setopt(so, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) ||
        setopt(so, TCP_QUEUE_SEQ, (int)write_seq) || setopt(so, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) ||
        setopt(so, TCP_QUEUE_SEQ, (int)rcv_nxt) ||
        kernel_connect(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0)) {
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
    KEXPECT_EQ(send_pattern(so, 0, 0), 0);
    KEXPECT_EQ(send_pattern(so, 0, 300), 300);
    KEXPECT_EQ(send_pattern(so, 300, 77), 77);
    KEXPECT_EQ(tp->rcv_nxt, RSEQ + 377);
    KEXPECT_EQ(tp->copied_seq, RSEQ);
    KEXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
    memset(buf, 0, sizeof(buf));
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 377);
    KEXPECT_TRUE(holds_pattern(buf, 0, 377));
    // Repair reads only peek.
    KEXPECT_EQ(peek(so, buf, sizeof(buf), MSG_DONTWAIT), -EPERM);

    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 0);
    // Without segmentation offload every segment holds one MSS.
    sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    KEXPECT_EQ(send_pattern(so, 1000, 250), 250);
    KEXPECT_EQ(send_pattern(so, 1250, 130), 130);
    KEXPECT_EQ(tp->write_seq, WSEQ + 380);
    KEXPECT_TRUE(skb_queue_len(&sk->sk_write_queue) >= 3u);
    KEXPECT_EQ(tp->snd_una, WSEQ);

    // The whole queue, then cuts at a segment's end and inside segments.
    for (int len : {4096, 380, 100, 200, 1, 250, 379}) {
        memset(buf, 0, sizeof(buf));
        KEXPECT_EQ(peek(so, buf, len), len > 380 ? 380 : len);
        KEXPECT_TRUE(holds_pattern(buf, 1000, len > 380 ? 380 : len));
    }
    // The receive queue is untouched by all of this.
    KEXPECT_EQ(setopt(so, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    KEXPECT_EQ(peek(so, buf, sizeof(buf)), 377);

    unsigned long rsts = tcp_mib.tcp[TCP_MIB_OUTRSTS];
    sock_release(so);
    KEXPECT_EQ(tcp_mib.tcp[TCP_MIB_OUTRSTS], rsts);
}
