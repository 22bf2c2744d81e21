// Netlink delivery pieces for other kernel users: the sock behind a socket
// file, and charging and queueing a buffer on a user sock step by step.
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <net/af_netlink.h>
#include <net/sock.h>
#include "../../../net/netlink/af_netlink_internal.h"

namespace {

file* socket_file(int family, int type, int proto)
{
    socket* s = nullptr;
    if (sock_create_kern(family, type, proto, &s) < 0)
        return nullptr;
    file* f = sock_alloc_file(s, 0, nullptr);
    if (IS_ERR(f)) {
        sock_release(s);
        return nullptr;
    }
    return f;
}

KTEST_STAGE(KTEST_LATE, netlink, sock_behind_a_file)
{
    file* nl = socket_file(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    KASSERT_TRUE(nl != nullptr);
    sock* sk = netlink_getsockbyfilp(nl);
    KASSERT_FALSE(IS_ERR(sk));
    KEXPECT_TRUE(sk == static_cast<socket*>(nl->f_private)->sk);
    sock_put(sk);

    file* udp = socket_file(AF_INET, SOCK_DGRAM, 0);
    KASSERT_TRUE(udp != nullptr);
    KEXPECT_EQ(PTR_ERR(netlink_getsockbyfilp(udp)), -EINVAL);

    file* dir = filp_open("/", O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(dir));
    KEXPECT_EQ(PTR_ERR(netlink_getsockbyfilp(dir)), -ENOTSOCK);

    fput(dir);
    fput(udp);
    fput(nl);
}

KTEST_STAGE(KTEST_LATE, netlink, attach_and_queue)
{
    file* nl = socket_file(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    KASSERT_TRUE(nl != nullptr);
    sock* sk = netlink_getsockbyfilp(nl);
    KASSERT_FALSE(IS_ERR(sk));
    sk->sk_rcvbuf = 2048;

    // Room: charged (0), then queued with its length.
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 100);
    long timeo = 0;
    KEXPECT_EQ(netlink_attachskb(sk, skb, &timeo, nullptr), 0);
    KEXPECT_TRUE(skb->sk == sk);
    KEXPECT_EQ(netlink_sendskb(sk, skb), 100);
    KEXPECT_EQ((int)skb_queue_len(&sk->sk_receive_queue), 1);

    // Over the limit with no time to wait: -EAGAIN, the buffer and the
    // reference are gone and a kernel sender marks an overrun.
    while (atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf) {
        sk_buff* fill = alloc_skb(512, GFP_KERNEL);
        skb_put(fill, 512);
        sock_hold(sk);
        KASSERT_EQ(netlink_attachskb(sk, fill, &timeo, nullptr), 0);
        netlink_sendskb(sk, fill);
    }
    int refs = atomic_read(&sk->sk_refcnt);
    sock_hold(sk);
    skb = alloc_skb(100, GFP_KERNEL);
    KEXPECT_EQ(netlink_attachskb(sk, skb, &timeo, nullptr), -EAGAIN);
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
    KEXPECT_TRUE(test_bit(NETLINK_CONGESTED, &nlk_sk(sk)->state));
    KEXPECT_EQ(sock_error(sk), -ENOBUFS);

    // A buffer the caller gives up is freed with the reference.
    sock_hold(sk);
    netlink_detachskb(sk, alloc_skb(10, GFP_KERNEL));
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);

    fput(nl);
}

}  // namespace
