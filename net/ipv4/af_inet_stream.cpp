// The IPv4 family's calls for stream sockets: connect with its wait,
// listen and accept, and the operation table of SOCK_STREAM.
#include <net/tcp.h>
#include <net/inet_common.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/wait.h>

namespace {

// Waits while a connect is under way; returns the time left.
long inet_wait_for_connect(sock* sk, long timeo, int writebias)
{
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending += writebias;
    while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo)
            break;
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

void sock_graft(sock* sk, socket* parent)
{
    write_lock_bh_guard g(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
}

}  // namespace

extern "C" {

int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    struct sock* sk = sock->sk;
    int err;
    long timeo;

    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC) {
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        goto out;
    }
    switch (sock->state) {
    default:
        err = -EINVAL;
        goto out;
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE)
            goto out;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            goto out;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }

    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        // A Fast Open send with data left after the SYN counts as a
        // pending writer, so that the SYN-ACK's answer waits for that data.
        int writebias = sk->sk_protocol == IPPROTO_TCP && tcp_sk(sk)->fastopen_req &&
                        tcp_sk(sk)->fastopen_req->data;
        if (!timeo || !inet_wait_for_connect(sk, timeo, writebias))
            goto out;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
    }
    // The connection was closed by a RST, a timeout or an ICMP error.
    if (sk->sk_state == TCP_CLOSE)
        goto sock_error;
    sock->state = SS_CONNECTED;
    err = 0;
out:
    return err;
sock_error:
    err = sock_error(sk) ? : -ECONNABORTED;
    sock->state = SS_UNCONNECTED;
    if (sk->sk_prot->disconnect(sk, flags))
        sock->state = SS_DISCONNECTING;
    goto out;
}

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    sock_lock_guard g(sock->sk);
    return __inet_stream_connect(sock, uaddr, addr_len, flags);
}

int inet_accept(socket* sock, socket* newsock, int flags)
{
    struct sock* sk1 = sock->sk;
    int err = -EINVAL;
    struct sock* sk2 = sk1->sk_prot->accept(sk1, flags, &err);
    if (!sk2)
        return err;
    sock_lock_guard g(sk2);
    sock_rps_record_flow(sk2);
    WARN_ON(!((1 << sk2->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_CLOSE_WAIT | TCPF_CLOSE)));
    sock_graft(sk2, newsock);
    newsock->state = SS_CONNECTED;
    return 0;
}

int inet_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sk;
    int err;
    lock_sock(sk);
    err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        goto out;
    {
        unsigned char old_state = sk->sk_state;
        if (!((1 << old_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            goto out;
        // A listener only changes its backlog.
        if (old_state != TCP_LISTEN) {
            err = inet_csk_listen_start(sk, backlog);
            if (err)
                goto out;
        }
        sk->sk_max_ack_backlog = backlog;
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

const proto_ops inet_stream_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
};

}  // extern "C"
