// Socket repair: the queues of a connection being restored are filled and
// dumped by the owner through ordinary send and receive calls.
#include <net/tcp.h>
#include <drelm/errno.h>
#include <drelm/skbuff.h>

extern "C" {

// Pre-loads received data: the bytes go on the receive queue as if they
// had arrived in order at rcv_nxt.
int tcp_send_rcvq(sock* sk, msghdr* msg, size_t size)
{
    tcp_sock* tp = tcp_sk(sk);
    if (size == 0)
        return 0;
    sk_buff* skb = alloc_skb(size + sizeof(tcphdr), sk->sk_allocation);
    if (!skb)
        return -ENOMEM;
    if (!sk_rmem_schedule(sk, skb, skb->truesize))
        goto err_free;
    memset(skb_put(skb, sizeof(tcphdr)), 0, sizeof(tcphdr));
    skb_reset_transport_header(skb);
    if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, size)), msg->msg_iov, size))
        goto err_free;
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + size;
    TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
    bool fragstolen;
    if (tcp_queue_rcv(sk, skb, sizeof(tcphdr), &fragstolen)) {
        WARN_ON_ONCE(fragstolen);
        kfree_skb_partial(skb, fragstolen);
    }
    return size;

err_free:
    kfree_skb(skb);
    return -ENOMEM;
}

// Copies the write queue, sent and unsent segments alike, in order; a
// segment that does not fit the caller's buffer is cut at its end.
int tcp_peek_sndq(sock* sk, msghdr* msg, int len)
{
    int copied = 0;
    sk_buff* skb;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        if (copied >= len)
            break;
        int chunk = min_t(int, skb->len, len - copied);
        int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, chunk);
        if (err)
            return err;
        copied += chunk;
    }
    return copied;
}

}  // extern "C"
