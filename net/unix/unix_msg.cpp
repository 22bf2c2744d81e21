// Unix-domain data transfer: stream, datagram and sequenced-packet send
// and receive, the files and credentials that travel with each packet,
// and peek offsets.
#include "af_unix_internal.h"

#include <asm/page.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/filter.h>

namespace {

// Four pages less the shared-information area of a buffer.
constexpr int UNIX_SKB_MAX_ALLOC = 16192;

int sk_peek_offset(const struct sock* sk, int flags)
{
    return (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
}

void sk_peek_offset_bwd(struct sock* sk, int val)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}

void sk_peek_offset_fwd(struct sock* sk, int val)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off += val;
}

sk_buff* skb_peek_next(sk_buff* skb, const sk_buff_head* list)
{
    sk_buff* next = skb->next;
    return next == reinterpret_cast<const sk_buff*>(list) ? nullptr : next;
}

void scm_set_cred(scm_cookie* scm, pid* p, const cred* c)
{
    scm->pid = get_pid(p);
    scm->cred = c ? get_cred(c) : nullptr;
    scm->creds.pid = p ? pid_vnr(p) : 0;
    scm->creds.uid = c ? c->real_uid : (uid_t)-1;
    scm->creds.gid = c ? c->real_gid : (gid_t)-1;
}

// The sender's own, when the message brings no control data.
int unix_scm_send(socket* sock, msghdr* msg, scm_cookie* scm)
{
    memset(scm, 0, sizeof(*scm));
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

void unix_detach_fds(scm_cookie* scm, sk_buff* skb)
{
    scm->fp = UNIXCB(skb).fp;
    UNIXCB(skb).fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->fp[i]);
}

int unix_attach_fds(scm_cookie* scm, sk_buff* skb)
{
    unsigned char max_level = 0;
    int unix_sock_count = 0;

    for (int i = scm->fp->count - 1; i >= 0; i--) {
        struct sock* sk = unix_get_socket(scm->fp->fp[i]);
        if (sk) {
            unix_sock_count++;
            max_level = max(max_level, unix_sk(sk)->recursion_level);
        }
    }
    if (max_level > UNIX_MAX_RECURSION)
        return -ETOOMANYREFS;

    UNIXCB(skb).fp = scm_fp_dup(scm->fp);
    if (!UNIXCB(skb).fp)
        return -ENOMEM;

    if (unix_sock_count)
        for (int i = scm->fp->count - 1; i >= 0; i--)
            unix_inflight(scm->fp->fp[i]);
    return max_level;
}

int unix_scm_to_skb(scm_cookie* scm, sk_buff* skb, bool send_fds)
{
    int err = 0;
    UNIXCB(skb).pid = get_pid(scm->pid);
    UNIXCB(skb).cred = scm->cred ? get_cred(scm->cred) : nullptr;
    UNIXCB(skb).fp = nullptr;
    if (scm->fp && send_fds)
        err = unix_attach_fds(scm, skb);
    skb->destructor = unix_destruct_scm;
    return err;
}

// Credentials go with a packet when either end asked for them, or when
// the receiver has no socket yet (an embryo) and cannot ask.
void maybe_add_creds(sk_buff* skb, const socket* sock, const struct sock* other)
{
    if (UNIXCB(skb).pid)
        return;
    if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
        test_bit(SOCK_PASSCRED, &other->sk_socket->flags)) {
        UNIXCB(skb).pid = get_pid(task_tgid(current));
        UNIXCB(skb).cred = get_cred(current_cred());
    }
}

void unix_raise_recursion(struct sock* other, int level)
{
    unsigned char l = (unsigned char)(level + 1);
    if (l > unix_sk(other)->recursion_level)
        unix_sk(other)->recursion_level = l;
}

void unix_copy_addr(msghdr* msg, struct sock* sk)
{
    unix_sock* u = unix_sk(sk);
    msg->msg_namelen = 0;
    if (u->addr) {
        msg->msg_namelen = u->addr->len;
        memcpy(msg->msg_name, u->addr->name, u->addr->len);
    }
}

long unix_stream_data_wait(struct sock* sk, long timeo)
{
    DEFINE_WAIT(wait);

    unix_state_lock(sk);
    for (;;) {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

}  // namespace

extern "C" {

void unix_destruct_scm(sk_buff* skb)
{
    scm_cookie scm;
    memset(&scm, 0, sizeof(scm));
    scm.pid = UNIXCB(skb).pid;
    scm.cred = UNIXCB(skb).cred;
    UNIXCB(skb).pid = nullptr;
    UNIXCB(skb).cred = nullptr;
    if (UNIXCB(skb).fp)
        unix_detach_fds(&scm, skb);
    scm_destroy(&scm);
    sock_wfree(skb);
}

void unix_set_peek_off(struct sock* sk, int val)
{
    unix_sock* u = unix_sk(sk);
    mutex_lock(&u->readlock);
    sk->sk_peek_off = val;
    mutex_unlock(&u->readlock);
}

int unix_dgram_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
    struct sock* other = nullptr;
    int namelen = 0;
    int err;
    unsigned int hash = 0;
    sk_buff* skb;
    long timeo;
    scm_cookie scm;
    int max_level;
    unsigned long data_len = 0;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }

    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    err = -EMSGSIZE;
    if (len > (size_t)sk->sk_sndbuf - 32)
        goto out;

    // Beyond the linear part the data go to page fragments, so a large
    // datagram never needs a large contiguous allocation.
    if (len > (size_t)UNIX_SKB_MAX_ALLOC)
        data_len = min_t(size_t, len - UNIX_SKB_MAX_ALLOC, MAX_SKB_FRAGS * PAGE_SIZE);

    skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (skb == nullptr)
        goto out;

    err = unix_scm_to_skb(&scm, skb, true);
    if (err < 0)
        goto out_free;
    max_level = err + 1;

    skb_put(skb, len - data_len);
    skb->data_len = data_len;
    skb->len = len;
    err = skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, len);
    if (err)
        goto out_free;

    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (sunaddr == nullptr)
            goto out_free;

        other = unix_find_other(n, sunaddr, namelen, sk->sk_type, hash, &err);
        if (other == nullptr)
            goto out_free;
    }

    if (sk_filter(other, skb) < 0) {
        // A rejected datagram is dropped as though it had been sent.
        err = len;
        goto out_free;
    }

    unix_state_lock(other);
    err = -EPERM;
    if (!unix_may_send(sk, other))
        goto out_unlock;

    if (sock_flag(other, SOCK_DEAD)) {
        // The receiver died; a connected sender loses its association,
        // an unconnected one looks the name up again.
        unix_state_unlock(other);
        sock_put(other);

        err = 0;
        unix_state_lock(sk);
        if (unix_peer(sk) == other) {
            unix_peer(sk) = nullptr;
            unix_dgram_peer_wake_disconnect(sk, other);
            unix_state_unlock(sk);

            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else {
            unix_state_unlock(sk);
        }

        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }

    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (unix_peer(other) != sk && unix_recvq_full(other)) {
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }

        timeo = unix_wait_for_peer(other, timeo);

        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out_free;

        goto restart;
    }

    if (sock_flag(other, SOCK_RCVTSTAMP))
        __net_timestamp(skb);
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    unix_raise_recursion(other, max_level - 1);
    unix_state_unlock(other);
    other->sk_data_ready(other, len);
    sock_put(other);
    scm_destroy(&scm);
    return len;

out_unlock:
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_stream_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    struct sock* other = nullptr;
    int err, size;
    sk_buff* skb;
    int sent = 0;
    scm_cookie scm;
    bool fds_sent = false;
    int max_level;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out_err;

    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;

    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < (int)len) {
        size = len - sent;

        // Keep at least two packets in the pipe.
        if (size > ((sk->sk_sndbuf >> 1) - 64))
            size = (sk->sk_sndbuf >> 1) - 64;
        if (size > UNIX_SKB_MAX_ALLOC)
            size = UNIX_SKB_MAX_ALLOC;

        skb = sock_alloc_send_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
        if (skb == nullptr)
            goto out_err;

        size = min_t(int, size, skb_tailroom(skb));

        // Files go with the first packet only.
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        max_level = err + 1;
        fds_sent = true;

        err = memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, size)), msg->msg_iov, size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }

        unix_state_lock(other);

        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN))
            goto pipe_err_free;

        maybe_add_creds(skb, sock, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        unix_raise_recursion(other, max_level - 1);
        unix_state_unlock(other);
        other->sk_data_ready(other, size);
        sent += size;
    }

    scm_destroy(&scm);
    return sent;

pipe_err_free:
    unix_state_unlock(other);
    kfree_skb(skb);
pipe_err:
    if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? sent : err;
}

int unix_seqpacket_sendmsg(kiocb* kiocb, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

int unix_dgram_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t size, int flags)
{
    scm_cookie scm;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int noblock = flags & MSG_DONTWAIT;
    sk_buff* skb;
    int err;
    int peeked, skip;

    err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        goto out;

    msg->msg_namelen = 0;

    err = mutex_lock_interruptible(&u->readlock);
    if (err) {
        err = sock_intr_errno(sock_rcvtimeo(sk, noblock));
        goto out;
    }

    skip = sk_peek_offset(sk, flags);

    skb = __skb_recv_datagram(sk, flags, &peeked, &skip, &err);
    if (!skb) {
        unix_state_lock(sk);
        // A sequenced-packet socket whose peer has gone reads end of file.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        unix_state_unlock(sk);
        goto out_unlock;
    }

    wake_up_interruptible_sync_poll(&u->peer_wq.wait, POLLOUT | POLLWRNORM | POLLWRBAND);

    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);

    if (size > skb->len - skip)
        size = skb->len - skip;
    else if (size < skb->len - skip)
        msg->msg_flags |= MSG_TRUNC;

    err = skb_copy_datagram_iovec(skb, skip, msg->msg_iov, size);
    if (err)
        goto out_free;

    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);

    memset(&scm, 0, sizeof(scm));
    scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).cred);

    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb).fp)
            unix_detach_fds(&scm, skb);
        sk_peek_offset_bwd(sk, skb->len);
    } else {
        // Every peek installs descriptors of its own.
        sk_peek_offset_fwd(sk, size);
        if (UNIXCB(skb).fp)
            scm.fp = scm_fp_dup(UNIXCB(skb).fp);
    }
    err = (flags & MSG_TRUNC) ? skb->len - skip : size;

    scm_recv(sock, msg, &scm, flags);

out_free:
    skb_free_datagram(sk, skb);
out_unlock:
    mutex_unlock(&u->readlock);
out:
    return err;
}

int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags)
{
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(iocb, sock, msg, size, flags);
}

int unix_stream_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t size, int flags)
{
    scm_cookie scm;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
    int copied = 0;
    bool check_creds = false;
    int target;
    int err = 0;
    long timeo;
    int skip;

    memset(&scm, 0, sizeof(scm));
    err = -EINVAL;
    if (sk->sk_state != TCP_ESTABLISHED)
        goto out;

    err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        goto out;

    target = (flags & MSG_WAITALL) ? (int)size : min_t(int, sk->sk_rcvlowat, (int)size);
    if (target < 1)
        target = 1;
    timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    msg->msg_namelen = 0;

    err = mutex_lock_interruptible(&u->readlock);
    if (err) {
        err = sock_intr_errno(timeo);
        goto out;
    }

    skip = sk_peek_offset(sk, flags);

    do {
        int chunk;
        sk_buff* skb;

        unix_state_lock(sk);
        skb = skb_peek(&sk->sk_receive_queue);
    again:
        if (skb == nullptr) {
            unix_sk(sk)->recursion_level = 0;
            if (copied >= target)
                goto unlock;

            // A pending error or a receive shutdown ends the wait; the
            // error is reported only when nothing was read.
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;

            unix_state_unlock(sk);
            err = -EAGAIN;
            if (!timeo)
                break;
            mutex_unlock(&u->readlock);

            timeo = unix_stream_data_wait(sk, timeo);

            if (signal_pending(current) || mutex_lock_interruptible(&u->readlock)) {
                err = sock_intr_errno(timeo);
                scm_destroy(&scm);
                goto out;
            }
            continue;
        unlock:
            unix_state_unlock(sk);
            break;
        }

        if (skip >= (int)skb->len) {
            skip -= skb->len;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            goto again;
        }

        unix_state_unlock(sk);

        if (check_creds) {
            // Data from different writers are never joined.
            if (UNIXCB(skb).pid != scm.pid || UNIXCB(skb).cred != scm.cred)
                break;
        } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
            scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).cred);
            check_creds = true;
        }

        if (sunaddr) {
            unix_copy_addr(msg, skb->sk);
            sunaddr = nullptr;
        }

        chunk = min_t(unsigned int, skb->len - skip, size);
        if (memcpy_toiovec(msg->msg_iov, skb->data + skip, chunk)) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;

        if (!(flags & MSG_PEEK)) {
            skb_pull(skb, chunk);
            sk_peek_offset_bwd(sk, chunk);

            if (UNIXCB(skb).fp)
                unix_detach_fds(&scm, skb);

            if (skb->len)
                break;

            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);

            // Files arrive with the data they came with, never later data.
            if (scm.fp)
                break;
        } else {
            if (UNIXCB(skb).fp)
                scm.fp = scm_fp_dup(UNIXCB(skb).fp);
            sk_peek_offset_fwd(sk, chunk);
            break;
        }
    } while (size);

    mutex_unlock(&u->readlock);
    scm_recv(sock, msg, &scm, flags);
out:
    return copied ? copied : err;
}

}  // extern "C"
