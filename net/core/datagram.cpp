// Datagram receive helpers: taking or peeking at the next queued packet
// with a time-out, copying it into the reader's vector, freeing it and
// answering poll.
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/socket.h>
#include <drelm/uaccess.h>
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/sock.h>

namespace {

bool connection_based(const sock* sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

int receiver_wake_function(wait_queue* wait, unsigned int mode, int sync, void* key)
{
    unsigned long bits = reinterpret_cast<unsigned long>(key);
    // Only readable or error wake-ups concern a reader.
    if (bits && !(bits & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// Waits for a packet; 0 when the caller should look again, else the error
// (*err is 0 for end of data).
int wait_for_packet(sock* sk, int* err, long* timeo_p)
{
    int error;
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);

    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

    error = sock_error(sk);
    if (error)
        goto out_err;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        goto out;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;

    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
        goto out_err;

    if (signal_pending(current))
        goto interrupted;

    error = 0;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return error;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    goto out;
out_noerr:
    *err = 0;
    error = 1;
    goto out;
}

void skb_release_forward(sock* sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

// Walks the linear part, the fragments and the fragment list, handing
// each piece of [offset, offset + len) to the copier with its position in
// the range.
struct range_copier {
    int (*copy)(void* ctx, u8* p, int n, int pos);
    void* ctx;
};

int skb_walk_range(const sk_buff* skb, int offset, int len, const range_copier& c, int base)
{
    int start = skb_headlen(skb);
    int pos = base;
    int copy_len = start - offset;

    if (copy_len > 0) {
        if (copy_len > len)
            copy_len = len;
        if (c.copy(c.ctx, skb->data + offset, copy_len, pos))
            return -EFAULT;
        if ((len -= copy_len) == 0)
            return 0;
        offset += copy_len;
        pos += copy_len;
    }

    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t* frag = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(frag);
        if ((copy_len = end - offset) > 0) {
            if (copy_len > len)
                copy_len = len;
            u8* vaddr = static_cast<u8*>(page_address(skb_frag_page(frag)));
            if (c.copy(c.ctx, vaddr + frag->page_offset + offset - start, copy_len, pos))
                return -EFAULT;
            if (!(len -= copy_len))
                return 0;
            offset += copy_len;
            pos += copy_len;
        }
        start = end;
    }

    const sk_buff* frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        int end = start + frag_iter->len;
        if ((copy_len = end - offset) > 0) {
            if (copy_len > len)
                copy_len = len;
            if (skb_walk_range(frag_iter, offset - start, copy_len, c, pos))
                return -EFAULT;
            if ((len -= copy_len) == 0)
                return 0;
            offset += copy_len;
            pos += copy_len;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

template <typename Fn>
int skb_walk_range(const sk_buff* skb, int offset, int len, Fn&& fn)
{
    range_copier c = {[](void* ctx, u8* p, int n, int pos) { return (*static_cast<Fn*>(ctx))(p, n, pos); }, &fn};
    return skb_walk_range(skb, offset, len, c, 0);
}

}  // namespace

extern "C" {

sk_buff* __skb_recv_datagram(sock* sk, unsigned int flags, int* peeked, int* off, int* err)
{
    sk_buff* skb;
    long timeo;
    int error = sock_error(sk);

    if (error)
        goto no_packet;

    timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    do {
        unsigned long cpu_flags;
        sk_buff_head* queue = &sk->sk_receive_queue;

        spin_lock_irqsave(&queue->lock, cpu_flags);
        skb_queue_walk(queue, skb)
        {
            *peeked = skb->peeked;
            if (flags & MSG_PEEK) {
                if (*off >= static_cast<int>(skb->len) && skb->len) {
                    *off -= skb->len;
                    continue;
                }
                skb->peeked = 1;
                atomic_inc(&skb->users);
            } else {
                __skb_unlink(skb, queue);
            }
            spin_unlock_irqrestore(&queue->lock, cpu_flags);
            return skb;
        }
        spin_unlock_irqrestore(&queue->lock, cpu_flags);

        error = -EAGAIN;
        if (!timeo)
            goto no_packet;
    } while (!wait_for_packet(sk, err, &timeo));
    return nullptr;

no_packet:
    *err = error;
    return nullptr;
}

sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err)
{
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

void skb_free_datagram(sock* sk, sk_buff* skb)
{
    consume_skb(skb);
    skb_release_forward(sk);
}

void skb_free_datagram_locked(sock* sk, sk_buff* skb)
{
    if (likely(atomic_read(&skb->users) == 1))
        smp_rmb();
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;

    bool slow = lock_sock_fast(sk);
    skb_orphan(skb);
    skb_release_forward(sk);
    unlock_sock_fast(sk, slow);

    // The owner is gone; the last reference is ours.
    atomic_set(&skb->users, 1);
    __kfree_skb(skb);
}

int skb_kill_datagram(sock* sk, sk_buff* skb, unsigned int flags)
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (skb == sk->sk_receive_queue.next) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            atomic_dec(&skb->users);
            err = 0;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    }
    kfree_skb(skb);
    atomic_inc(&sk->sk_drops);
    skb_release_forward(sk);
    return err;
}

int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int len)
{
    return skb_walk_range(skb, offset, len, [&](u8* p, int n, int) { return memcpy_toiovec(to, p, n); });
}

int skb_copy_datagram_const_iovec(const sk_buff* skb, int offset, const iovec* to, int to_offset, int len)
{
    return skb_walk_range(skb, offset, len,
                          [&](u8* p, int n, int done) { return memcpy_toiovecend(to, p, to_offset + done, n); });
}

int skb_copy_datagram_from_iovec(sk_buff* skb, int offset, const iovec* from, int from_offset, int len)
{
    return skb_walk_range(skb, offset, len,
                          [&](u8* p, int n, int done) { return memcpy_fromiovecend(p, from, from_offset + done, n); });
}

__sum16 __skb_checksum_complete_head(sk_buff* skb, int len)
{
    __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum)) {
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE))
            netdev_rx_csum_fault(skb->dev);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return sum;
}

__sum16 __skb_checksum_complete(sk_buff* skb) { return __skb_checksum_complete_head(skb, skb->len); }

int skb_copy_and_csum_datagram_iovec(sk_buff* skb, int hlen, iovec* iov)
{
    int chunk = skb->len - hlen;
    if (!chunk)
        return 0;

    while (!iov->iov_len)
        iov++;

    if (static_cast<int>(iov->iov_len) < chunk) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        return skb_copy_datagram_iovec(skb, hlen, iov, chunk) ? -EFAULT : 0;
    }

    __wsum csum = csum_partial(skb->data, hlen, skb->csum);
    if (!access_ok(VERIFY_WRITE, iov->iov_base, chunk))
        return -EFAULT;
    int err = 0;
    u8* to = static_cast<u8*>(iov->iov_base);
    int r = skb_walk_range(skb, hlen, chunk, [&](u8* p, int n, int done) {
        int e = 0;
        // The user range was checked above; the copy still catches faults.
        if (copy_to_user(to + done, p, n))
            e = -EFAULT;
        // A piece that starts at an odd position of the sum has its bytes
        // swapped.
        csum = csum_block_add(csum, csum_partial(p, n, 0), hlen + done);
        return e;
    });
    if (r || err)
        return -EFAULT;
    if (csum_fold(csum))
        return -EINVAL;
    if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE))
        netdev_rx_csum_fault(skb->dev);
    iov->iov_len -= chunk;
    iov->iov_base = static_cast<char*>(iov->iov_base) + chunk;
    return 0;
}

unsigned int datagram_poll(file* f, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    unsigned int mask;

    poll_wait(f, sk_sleep(sk), wait);
    mask = 0;

    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;

    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;

    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }

    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

}  // extern "C"
