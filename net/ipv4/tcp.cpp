// TCP's socket calls: start-up and new socks, sending and receiving,
// urgent data, poll and ioctl, closing, shutdown and disconnect, and the
// memory limits shared by every TCP sock.
#include <net/tcp.h>
#include <net/ip.h>
#include <net/inet_common.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/sockios.h>
#include <asm/uaccess.h>
#include <drelm/sprintf.h>
#include <drelm/mm.h>
#include <drelm/fcntl.h>
#include <drelm/mmzone.h>
#include <drelm/slab.h>
#include <drelm/cpumask.h>
#include <drelm/pagemap.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/splice.h>

extern "C" {
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];
atomic_long_t tcp_memory_allocated;
percpu_counter tcp_sockets_allocated;
percpu_counter tcp_orphan_count;
int tcp_memory_pressure;
}

namespace {

unsigned long thash_entries;

int __init set_thash_entries(char* str)
{
    if (!str)
        return 0;
    char* end;
    unsigned long v = simple_strtoul(str, &end, 0);
    if (end == str)
        return 0;
    thash_entries = v;
    return 1;
}
__setup("thash_entries=", set_thash_entries);

// Waits for the receive side with the sock's receive timeout, as
// sk_wait_data but also woken by the state changes that end reading.
int tcp_wait_data(sock* sk, long* timeo) { return sk_wait_data(sk, timeo); }

// The size goal of a send and the MSS it is made of.
int tcp_send_mss(sock* sk, int* size_goal, int flags)
{
    int mss_now = tcp_current_mss(sk);
    *size_goal = tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB));
    return mss_now;
}

void tcp_mark_push(tcp_sock* tp, sk_buff* skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

bool forced_push(const tcp_sock* tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void tcp_mark_urg(tcp_sock* tp, int flags)
{
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;
}

void tcp_push(sock* sk, int flags, int mss_now, int nonagle)
{
    if (tcp_send_head(sk)) {
        tcp_sock* tp = tcp_sk(sk);
        if (!(flags & MSG_MORE) || forced_push(tp))
            tcp_mark_push(tp, tcp_write_queue_tail(sk));
        tcp_mark_urg(tp, flags);
        __tcp_push_pending_frames(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
    }
}

void skb_entail(sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    skb->csum = 0;
    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    tcb->sacked = 0;
    skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    sk->sk_wmem_queued += skb->truesize;
    sk_mem_charge(sk, skb->truesize);
    if (tp->nonagle & TCP_NAGLE_PUSH)
        tp->nonagle &= ~TCP_NAGLE_PUSH;
}

// Reads the urgent byte (MSG_OOB).
int tcp_recv_urg(sock* sk, msghdr* msg, int len, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || (tp->urg_data & TCP_URG_READ))
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & TCP_URG_VALID) {
        int err = 0;
        char c = tp->urg_data;
        if (!(flags & MSG_PEEK))
            tp->urg_data = TCP_URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC))
                err = memcpy_toiovec(msg->msg_iov, reinterpret_cast<unsigned char*>(&c), 1);
            len = 1;
        } else {
            msg->msg_flags |= MSG_TRUNC;
        }
        return err ? -EFAULT : len;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Whether a window update is due after the reader took data: when the
// window we could offer doubled.
void tcp_cleanup_rbuf_impl(sock* sk, int copied)
{
    tcp_sock* tp = tcp_sk(sk);
    bool time_to_ack = false;
    sk_buff* head = skb_peek(&sk->sk_receive_queue);
    WARN(head && !before(tp->copied_seq, TCP_SKB_CB(head)->end_seq),
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(head)->end_seq, tp->rcv_nxt);
    if (inet_csk_ack_scheduled(sk)) {
        const inet_connection_sock* icsk = inet_csk(sk);
        if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
            (copied > 0 && ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
                            ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
             !atomic_read(&sk->sk_backlog.rmem_alloc)))
            time_to_ack = true;
    }
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        u32 rcv_window_now = tcp_receive_window(tp);
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_send_ack(sk);
}

// Processes the segments the softirq left for the reader, in the reader's
// context, so that in-order data can go straight to its vector.
void tcp_prequeue_process(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    NET_INC_STATS_USER(sock_net(sk), NET_MIB_TCPPREQUEUED);
    local_bh_disable();
    while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
        sk_backlog_rcv_of(sk, skb);
    local_bh_enable();
    tp->ucopy.memory = 0;
}

// Bytes the input path copied straight into the reader's vector since
// ucopy.len was last set.
int tcp_ucopy_take(tcp_sock* tp, size_t* len, int* copied, int mib)
{
    int chunk = static_cast<int>(*len) - tp->ucopy.len;
    if (chunk) {
        NET_ADD_STATS_USER(&init_net, mib, chunk);
        *len -= chunk;
        *copied += chunk;
    }
    return chunk;
}

// The first segment holding the byte at seq (or its FIN); segments read
// to the end are freed on the way.
sk_buff* tcp_recv_skb(sock* sk, u32 seq, u32* off)
{
    sk_buff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        u32 offset = seq - TCP_SKB_CB(skb)->seq;
        if (tcp_hdr(skb)->syn)
            offset--;
        if (offset < skb->len || tcp_hdr(skb)->fin) {
            *off = offset;
            return skb;
        }
        __skb_unlink(skb, &sk->sk_receive_queue);
        __kfree_skb(skb);
    }
    return nullptr;
}

struct tcp_splice_state {
    pipe_inode_info* pipe;
    unsigned int flags;
    size_t moved;
};

// Once this call moved something it no longer waits for room in the pipe:
// the caller may be the only one who drains it.
int tcp_splice_data_recv(read_descriptor_t* desc, sk_buff* skb, unsigned int offset, size_t len)
{
    auto* tss = static_cast<tcp_splice_state*>(desc->arg.data);
    unsigned int flags = tss->flags | (tss->moved ? SPLICE_F_NONBLOCK : 0);
    int ret = skb_splice_bits(skb, offset, tss->pipe, min(desc->count, len), flags);
    if (ret > 0) {
        desc->count -= ret;
        tss->moved += ret;
    } else if (ret == -EAGAIN && tss->moved) {
        ret = 0;
    }
    return ret;
}

const u8 new_state[16] = {
    TCP_CLOSE,
    TCP_FIN_WAIT1 | 0x10,  // ESTABLISHED: send FIN
    TCP_CLOSE,             // SYN_SENT
    TCP_FIN_WAIT1 | 0x10,  // SYN_RECV
    TCP_FIN_WAIT1,         // FIN_WAIT1
    TCP_FIN_WAIT2,         // FIN_WAIT2
    TCP_CLOSE,             // TIME_WAIT
    TCP_CLOSE,             // CLOSE
    TCP_LAST_ACK | 0x10,   // CLOSE_WAIT
    TCP_LAST_ACK,          // LAST_ACK
    TCP_CLOSE,             // LISTEN
    TCP_CLOSING,           // CLOSING
};
constexpr u8 TCP_STATE_MASK = 0xF, TCP_ACTION_FIN = 0x10;

int tcp_close_state(sock* sk)
{
    int next = new_state[sk->sk_state];
    int ns = next & TCP_STATE_MASK;
    tcp_set_state(sk, ns);
    return next & TCP_ACTION_FIN;
}

bool tcp_need_reset(int state)
{
    return (1 << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

// Linear room of a new segment: with scatter-gather the data goes to page
// fragments and the head stays small.
int select_size(const sock* sk, bool sg)
{
    const tcp_sock* tp = tcp_sk(sk);
    int tmp = tp->mss_cache;

    if (sg) {
        if (sk_can_gso(sk)) {
            tmp = SKB_WITH_OVERHEAD(2048 - MAX_TCP_HEADER);
        } else {
            int pgbreak = SKB_MAX_HEAD(MAX_TCP_HEADER);
            if (tmp >= pgbreak && tmp <= pgbreak + (MAX_SKB_FRAGS - 1) * (int)PAGE_SIZE)
                tmp = pgbreak;
        }
    }
    return tmp;
}


// A new empty segment at the tail of the write queue, or nothing when the
// send buffer is full or memory is short.
sk_buff* tcp_new_send_segment(sock* sk, int linear, bool csum_offload)
{
    sk_buff* skb = sk_stream_alloc_skb(sk, linear, sk->sk_allocation);
    if (!skb)
        return nullptr;
    // Without a checksumming route the device layer computes it in software.
    skb->ip_summed = CHECKSUM_PARTIAL;
    (void)csum_offload;
    skb_entail(sk, skb);
    return skb;
}

// The step after each copy: a full segment is pushed at once (alone when it
// heads the unsent data), and half a window of unpushed data forces a push.
void tcp_push_full(sock* sk, sk_buff* skb, int mss_now)
{
    tcp_sock* tp = tcp_sk(sk);
    if (forced_push(tp)) {
        tcp_mark_push(tp, skb);
        __tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_PUSH);
    } else if (skb == tcp_send_head(sk)) {
        tcp_push_one(sk, mss_now);
    }
}

// Starts the connect of a send with MSG_FASTOPEN, whose SYN may carry the
// first bytes of msg; *copied_syn gets the count of those bytes.
int tcp_sendmsg_fastopen(sock* sk, msghdr* msg, int* copied_syn)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
        return -EOPNOTSUPP;
    if (tp->fastopen_req)
        return -EALREADY;
    tp->fastopen_req = static_cast<tcp_fastopen_request*>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
    if (unlikely(!tp->fastopen_req))
        return -ENOBUFS;
    tp->fastopen_req->data = msg;
    int err = __inet_stream_connect(sk->sk_socket, static_cast<sockaddr*>(msg->msg_name), msg->msg_namelen,
                                    (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
    *copied_syn = tp->fastopen_req->copied;
    tcp_free_fastopen_req(tp);
    return err;
}

bool tcp_may_wait_connect(const sock* sk)
{
    if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT))
        return false;
    // A passive Fast Open child may send before the handshake completes.
    return !(sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_rsk);
}

// Appends the bytes of a page to the write queue as page fragments; the
// page is shared, not copied.
ssize_t do_tcp_sendpages(sock* sk, page* pg, int offset, size_t size, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    int mss_now, size_goal;
    int err;
    ssize_t copied;
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (tcp_may_wait_connect(sk)) {
        if ((err = sk_stream_wait_connect(sk, &timeo)) != 0)
            goto out_err;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    mss_now = tcp_send_mss(sk, &size_goal, flags);
    copied = 0;
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;

    while (size > 0) {
        sk_buff* skb = tcp_write_queue_tail(sk);
        int copy = 0;
        int i;
        bool can_coalesce;

        if (!tcp_send_head(sk) || (copy = size_goal - skb->len) <= 0) {
        new_segment:
            if (!sk_stream_memory_free(sk))
                goto wait_for_sndbuf;
            skb = tcp_new_send_segment(sk, 0, true);
            if (!skb)
                goto wait_for_memory;
            copy = size_goal;
        }
        if (copy > (int)size)
            copy = size;
        i = skb_shinfo(skb)->nr_frags;
        can_coalesce = skb_can_coalesce(skb, i, pg, offset);
        if (!can_coalesce && i >= MAX_SKB_FRAGS) {
            tcp_mark_push(tp, skb);
            goto new_segment;
        }
        if (!sk_wmem_schedule(sk, copy))
            goto wait_for_memory;
        if (can_coalesce) {
            skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
        } else {
            get_page(pg);
            skb_fill_page_desc(skb, i, pg, offset, copy);
        }
        // The page stays the caller's: later checksum or segmentation work
        // must copy it rather than write into it.
        skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
        skb->len += copy;
        skb->data_len += copy;
        skb->truesize += copy;
        sk->sk_wmem_queued += copy;
        sk_mem_charge(sk, copy);
        skb->ip_summed = CHECKSUM_PARTIAL;
        tp->write_seq += copy;
        TCP_SKB_CB(skb)->end_seq += copy;
        skb_shinfo(skb)->gso_segs = 0;
        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_PSH;
        copied += copy;
        offset += copy;
        if (!(size -= copy))
            goto out;
        if ((int)skb->len < size_goal || (flags & MSG_OOB))
            continue;
        tcp_push_full(sk, skb, mss_now);
        continue;
    wait_for_sndbuf:
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    wait_for_memory:
        tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
        if ((err = sk_stream_wait_memory(sk, &timeo)) != 0)
            goto do_error;
        mss_now = tcp_send_mss(sk, &size_goal, flags);
    }
out:
    if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
        tcp_push(sk, flags, mss_now, tp->nonagle);
    return copied;
do_error:
    if (copied)
        goto out;
out_err:
    return sk_stream_error(sk, flags, err);
}

}  // namespace

extern "C" {

void tcp_init_mem(net* n)
{
    unsigned long limit = nr_free_buffer_pages() / 8;
    limit = max(limit, 128UL);
    n->ipv4.sysctl_tcp_mem[0] = limit / 4 * 3;
    n->ipv4.sysctl_tcp_mem[1] = limit;
    n->ipv4.sysctl_tcp_mem[2] = n->ipv4.sysctl_tcp_mem[0] * 2;
}

void __init tcp_init(void)
{
    unsigned long limit;
    int max_rshare, max_wshare, cnt;
    unsigned int i;
    const unsigned long jiffy = jiffies;

    percpu_counter_init(&tcp_sockets_allocated, 0);
    percpu_counter_init(&tcp_orphan_count, 0);
    tcp_hashinfo.bind_bucket_cachep =
        kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

    unsigned int ehash_shift;
    tcp_hashinfo.ehash = static_cast<inet_ehash_bucket*>(alloc_large_system_hash(
        "TCP established", sizeof(inet_ehash_bucket), thash_entries, 17, 0, &ehash_shift, &tcp_hashinfo.ehash_mask, 0,
        thash_entries ? 0 : 512 * 1024));
    for (i = 0; i <= tcp_hashinfo.ehash_mask; i++) {
        INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].twchain, i);
    }
    {
        unsigned int nr_pcpus = num_possible_cpus();
        unsigned int size = nr_pcpus >= 32 ? 4096 : nr_pcpus >= 16 ? 2048 : nr_pcpus >= 8 ? 1024 : nr_pcpus >= 4 ? 512 : 256;
        tcp_hashinfo.ehash_locks = static_cast<spinlock_t*>(kmalloc(size * sizeof(spinlock_t), GFP_KERNEL));
        if (!tcp_hashinfo.ehash_locks)
            panic("TCP: failed to alloc ehash_locks");
        for (unsigned int j = 0; j < size; j++)
            spin_lock_init(&tcp_hashinfo.ehash_locks[j]);
        tcp_hashinfo.ehash_locks_mask = size - 1;
    }
    unsigned int bhash_shift;
    tcp_hashinfo.bhash = static_cast<inet_bind_hashbucket*>(alloc_large_system_hash(
        "TCP bind", sizeof(inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &bhash_shift, nullptr, 0,
        64 * 1024));
    tcp_hashinfo.bhash_size = 1U << bhash_shift;
    for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
        spin_lock_init(&tcp_hashinfo.bhash[i].lock);
        INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
    }

    cnt = tcp_hashinfo.ehash_mask + 1;
    tcp_death_row.sysctl_max_tw_buckets = cnt / 2;
    sysctl_tcp_max_orphans = cnt / 2;
    sysctl_max_syn_backlog = max(128, cnt / 256);

    tcp_init_mem(&init_net);
    limit = nr_free_buffer_pages() << (PAGE_SHIFT - 7);
    max_wshare = min(4UL * 1024 * 1024, limit);
    max_rshare = min(6UL * 1024 * 1024, limit);
    sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_wmem[1] = 16 * 1024;
    sysctl_tcp_wmem[2] = max(64 * 1024, max_wshare);
    sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = max(87380, max_rshare);

    printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
           tcp_hashinfo.bhash_size);
    tcp_metrics_init();
    tcp_register_congestion_control(&tcp_reno);
    tcp_cookie_secrets_init(jiffy);
    tcp_tasklet_init();
}

void tcp_init_sock(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);

    skb_queue_head_init(&tp->out_of_order_queue);
    tcp_init_xmit_timers(sk);
    tcp_prequeue_init(tp);
    INIT_LIST_HEAD(&tp->tsq_node);

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    tp->mdev = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->reordering = sysctl_tcp_reordering;
    tcp_enable_early_retrans_of(tp);
    icsk->icsk_ca_ops = &tcp_init_congestion_ops;
    tp->tsoffset = 0;
    sk->sk_state = TCP_CLOSE;
    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->icsk_sync_mss = tcp_sync_mss;
    tp->cookie_values = nullptr;
    if (sysctl_tcp_cookie_size > 0)
        tp->cookie_values = tcp_cookie_values_alloc(0, sk->sk_allocation);
    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];
    bh_disable_guard bh;
    sk_sockets_allocated_inc(sk);
}

void tcp_set_state(sock* sk, int state)
{
    int oldstate = sk->sk_state;
    switch (state) {
    case TCP_ESTABLISHED:
        if (oldstate != TCP_ESTABLISHED)
            TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
        break;
    case TCP_CLOSE:
        if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
            TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
        [[fallthrough]];
    default:
        if (oldstate == TCP_ESTABLISHED)
            TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
    }
    // The state changes last, so a lookup never sees CLOSE on a hashed sock.
    sk->sk_state = state;
}

void tcp_done(sock* sk)
{
    request_sock* req = tcp_sk(sk)->fastopen_rsk;
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    if (req)
        reqsk_fastopen_remove(sk, req, false);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_enter_memory_pressure(sock* sk)
{
    if (!tcp_memory_pressure) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPMEMORYPRESSURES);
        tcp_memory_pressure = 1;
    }
}

bool tcp_check_oom(sock* sk, int shift)
{
    bool too_many_orphans = tcp_too_many_orphans(shift);
    // The per-CPU estimate can run ahead of the truth; only the exact sum
    // condemns a sock.
    if (too_many_orphans)
        too_many_orphans = (percpu_counter_sum_positive(&tcp_orphan_count) << shift) > sysctl_tcp_max_orphans;
    // An orphan that holds next to nothing is not worth killing.
    bool out_of_socket_memory =
        sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_long_read(&tcp_memory_allocated) > sock_net(sk)->ipv4.sysctl_tcp_mem[2];
    if (too_many_orphans && net_ratelimit())
        printk(KERN_INFO "TCP: too many orphaned sockets\n");
    if (out_of_socket_memory && net_ratelimit())
        printk(KERN_INFO "TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many_orphans || out_of_socket_memory;
}

unsigned int tcp_poll(file* file, socket* sock, poll_table* wait)
{
    unsigned int mask;
    struct sock* sk = sock->sk;
    const tcp_sock* tp = tcp_sk(sk);

    sock_poll_wait(file, sk_sleep(sk), wait);
    if (sk->sk_state == TCP_LISTEN)
        return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : (POLLIN | POLLRDNORM);

    mask = 0;
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;

    if (sk->sk_state != TCP_SYN_SENT && (sk->sk_state != TCP_SYN_RECV || tp->fastopen_rsk)) {
        int target = sock_rcvlowat(sk, 0, INT_MAX);
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target++;
        if ((int)(tp->rcv_nxt - tp->copied_seq) >= target)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
            if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
                smp_mb();
                if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
        if (tp->urg_data & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    smp_rmb();
    if (sk->sk_err)
        mask |= POLLERR;
    return mask;
}

int tcp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    tcp_sock* tp = tcp_sk(sk);
    int answ;
    switch (cmd) {
    case SIOCINQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        lock_sock(sk);
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
            answ = 0;
        } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
                   !before(tp->urg_seq, tp->rcv_nxt)) {
            answ = tp->rcv_nxt - tp->copied_seq;
            // A FIN counts one sequence number but no byte.
            if (answ && sock_flag(sk, SOCK_DONE))
                answ--;
        } else {
            answ = tp->urg_seq - tp->copied_seq;
        }
        release_sock(sk);
        break;
    case SIOCATMARK:
        answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
        break;
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
            answ = 0;
        else
            answ = tp->write_seq - tp->snd_una;
        break;
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
            answ = 0;
        else
            answ = tp->write_seq - tp->snd_nxt;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, reinterpret_cast<int*>(arg));
}

void tcp_cleanup_rbuf(sock* sk, int copied) { tcp_cleanup_rbuf_impl(sk, copied); }

// The TCP header that is pushed later must stay 32-bit aligned, so the
// data room is a multiple of 4.
sk_buff* sk_stream_alloc_skb(sock* sk, int size, gfp_t gfp)
{
    size = ALIGN(size, 4);
    sk_buff* skb = alloc_skb_fclone(size + sk->sk_prot->max_header, gfp);
    if (skb) {
        if (sk_wmem_schedule(sk, skb->truesize)) {
            skb_reserve(skb, sk->sk_prot->max_header);
            return skb;
        }
        __kfree_skb(skb);
    } else {
        sk->sk_prot->enter_memory_pressure(sk);
        sk_stream_moderate_sndbuf_of(sk);
    }
    return nullptr;
}

unsigned int tcp_xmit_size_goal(sock* sk, u32 mss_now, int large_allowed)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 xmit_size_goal = mss_now;
    if (large_allowed && sk_can_gso(sk)) {
        const inet_connection_sock* icsk = inet_csk(sk);
        xmit_size_goal = (sk->sk_gso_max_size - 1) - icsk->icsk_af_ops->net_header_len - icsk->icsk_ext_hdr_len -
                         tp->tcp_header_len;
        // Bytes below the small-queue limit let a second segment be queued
        // while the first one is still in the device.
        xmit_size_goal = min_t(u32, xmit_size_goal, (u32)sysctl_tcp_limit_output_bytes >> 1);
        xmit_size_goal = tcp_bound_to_half_wnd(tp, xmit_size_goal);
        u32 old_size_goal = tp->xmit_size_goal_segs * mss_now;
        if (old_size_goal <= xmit_size_goal && old_size_goal + mss_now > xmit_size_goal) {
            xmit_size_goal = old_size_goal;
        } else {
            tp->xmit_size_goal_segs = min_t(u16, (u16)(xmit_size_goal / mss_now), sk->sk_gso_max_segs);
            xmit_size_goal = tp->xmit_size_goal_segs * mss_now;
        }
    }
    return max(xmit_size_goal, mss_now);
}

void tcp_free_fastopen_req(tcp_sock* tp)
{
    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
}

// Copies user data into segments of the size goal at the tail of the
// write queue and sends what the windows allow.  With scatter-gather the
// bytes beyond a segment's small linear head go to page fragments.
int tcp_sendmsg(kiocb*, sock* sk, msghdr* msg, size_t size)
{
    iovec* iov;
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb;
    int iovlen, flags;
    int mss_now = 0, size_goal, copied = 0, err;
    int copied_syn = 0, offset = 0;
    bool sg;
    long timeo;

    lock_sock(sk);
    flags = msg->msg_flags;
    if (flags & MSG_FASTOPEN) {
        err = tcp_sendmsg_fastopen(sk, msg, &copied_syn);
        // A non-blocking connect whose SYN took data reports that data as
        // sent; the rest waits for the next call.
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        if (err)
            goto out_err;
        offset = copied_syn;
    }
    timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (tcp_may_wait_connect(sk)) {
        if ((err = sk_stream_wait_connect(sk, &timeo)) != 0)
            goto do_error;
    }
    if (unlikely(tp->repair)) {
        if (tp->repair_queue == TCP_RECV_QUEUE) {
            // Nothing to push: the bytes are received data.
            copied = tcp_send_rcvq(sk, msg, size);
            release_sock(sk);
            return copied;
        }
        if (tp->repair_queue == TCP_NO_QUEUE) {
            err = -EINVAL;
            goto out_err;
        }
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    mss_now = tcp_send_mss(sk, &size_goal, flags);
    iovlen = msg->msg_iovlen;
    iov = msg->msg_iov;
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;
    sg = (sk->sk_route_caps & NETIF_F_SG) != 0;

    while (--iovlen >= 0) {
        size_t seglen = iov->iov_len;
        unsigned char* from = static_cast<unsigned char*>(iov->iov_base);
        iov++;
        if (unlikely(offset > 0)) {
            // These bytes went out in the SYN.
            if ((size_t)offset >= seglen) {
                offset -= seglen;
                continue;
            }
            seglen -= offset;
            from += offset;
            offset = 0;
        }
        while (seglen > 0) {
            int copy = 0;
            int max = size_goal;
            skb = tcp_write_queue_tail(sk);
            if (tcp_send_head(sk)) {
                if (skb->ip_summed == CHECKSUM_NONE)
                    max = mss_now;
                copy = max - skb->len;
            }
            if (copy <= 0) {
            new_segment:
                if (!sk_stream_memory_free(sk))
                    goto wait_for_sndbuf;
                skb = tcp_new_send_segment(sk, select_size(sk, sg), true);
                if (!skb)
                    goto wait_for_memory;
                copy = max = size_goal;
            }
            if (copy > (int)seglen)
                copy = seglen;
            if (!skb_is_nonlinear(skb) && skb_tailroom(skb) > 0) {
                if (copy > skb_tailroom(skb))
                    copy = skb_tailroom(skb);
                if (!sk_wmem_schedule(sk, copy))
                    goto wait_for_memory;
                void* to = skb_put(skb, copy);
                if (copy_from_user(to, from, copy)) {
                    skb_trim(skb, skb->len - copy);
                    err = -EFAULT;
                    goto do_fault;
                }
            } else {
                int i = skb_shinfo(skb)->nr_frags;
                page_frag* pfrag = sk_page_frag(sk);
                if (!sk_page_frag_refill(sk, pfrag))
                    goto wait_for_memory;
                bool merge = skb_can_coalesce(skb, i, pfrag->page, pfrag->offset);
                if (!merge && (i == MAX_SKB_FRAGS || !sg)) {
                    tcp_mark_push(tp, skb);
                    goto new_segment;
                }
                if (copy > pfrag->size - pfrag->offset)
                    copy = pfrag->size - pfrag->offset;
                if (!sk_wmem_schedule(sk, copy))
                    goto wait_for_memory;
                char* to = static_cast<char*>(page_address(pfrag->page)) + pfrag->offset;
                if (copy_from_user(to, from, copy)) {
                    err = -EFAULT;
                    goto do_fault;
                }
                if (merge) {
                    skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
                } else {
                    skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, copy);
                    get_page(pfrag->page);
                }
                skb->len += copy;
                skb->data_len += copy;
                skb->truesize += copy;
                sk->sk_wmem_queued += copy;
                sk_mem_charge(sk, copy);
                pfrag->offset += copy;
            }
            if (!copied)
                TCP_SKB_CB(skb)->tcp_flags &= ~TCPHDR_PSH;
            tp->write_seq += copy;
            TCP_SKB_CB(skb)->end_seq += copy;
            skb_shinfo(skb)->gso_segs = 0;
            from += copy;
            copied += copy;
            if ((seglen -= copy) == 0 && iovlen == 0)
                goto out;
            if ((int)skb->len < max || (flags & MSG_OOB) || unlikely(tp->repair))
                continue;
            tcp_push_full(sk, skb, mss_now);
            continue;
        wait_for_sndbuf:
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        wait_for_memory:
            if (copied)
                tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
            if ((err = sk_stream_wait_memory(sk, &timeo)) != 0)
                goto do_error;
            mss_now = tcp_send_mss(sk, &size_goal, flags);
        }
    }
out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle);
    release_sock(sk);
    return copied + copied_syn;

do_fault:
    if (!skb->len) {
        tcp_unlink_write_queue(skb, sk);
        tcp_check_send_head(sk, skb);
        sk_wmem_free_skb(sk, skb);
    }
do_error:
    if (copied + copied_syn)
        goto out;
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}

// Sends page data without copying where the route gathers and checksums;
// elsewhere the bytes take the ordinary copying path.
int tcp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags)
{
    if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM)) {
        if (!sk->sk_socket)
            return -EPIPE;
        return sock_no_sendpage(sk->sk_socket, pg, offset, size, flags);
    }
    sock_lock_guard g(sk);
    return do_tcp_sendpages(sk, pg, offset, size, flags);
}

// Copies received data to the user in sequence order, stopping at the
// urgent mark; waits for at least the low-water mark (or the whole length
// with MSG_WAITALL).
int tcp_recvmsg(kiocb*, sock* sk, msghdr* msg, size_t len, int nonblock, int flags, int* addr_len)
{
    tcp_sock* tp = tcp_sk(sk);
    int copied = 0;
    u32 peek_seq;
    u32* seq;
    unsigned long used;
    int err;
    int target;
    long timeo;
    task_struct* user_recv = nullptr;
    u32 urg_hole = 0;
    (void)addr_len;

    lock_sock(sk);
    err = -ENOTCONN;
    if (sk->sk_state == TCP_LISTEN)
        goto out;
    timeo = sock_rcvtimeo(sk, nonblock);
    if (flags & MSG_OOB)
        goto recv_urg;
    if (unlikely(tp->repair)) {
        err = -EPERM;
        if (!(flags & MSG_PEEK))
            goto out;
        if (tp->repair_queue == TCP_SEND_QUEUE) {
            err = tcp_peek_sndq(sk, msg, len);
            goto out;
        }
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out;
    }
    seq = &tp->copied_seq;
    if (flags & MSG_PEEK) {
        peek_seq = tp->copied_seq;
        seq = &peek_seq;
    }
    target = sock_rcvlowat(sk, flags & MSG_WAITALL, len);

    do {
        u32 offset;
        sk_buff* skb;
        if (tp->urg_data && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }
        skb_queue_walk(&sk->sk_receive_queue, skb)
        {
            if (WARN(before(*seq, TCP_SKB_CB(skb)->seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                     TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
                break;
            offset = *seq - TCP_SKB_CB(skb)->seq;
            if (tcp_hdr(skb)->syn)
                offset--;
            if (offset < skb->len)
                goto found_ok_skb;
            if (tcp_hdr(skb)->fin)
                goto found_fin_ok;
            WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
        }
        if (copied >= target && !sk->sk_backlog.tail)
            break;
        if (copied) {
            if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                signal_pending(current))
                break;
        } else {
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                copied = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                if (!sock_flag(sk, SOCK_DONE))
                    copied = -ENOTCONN;
                break;
            }
            if (!timeo) {
                copied = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }
        tcp_cleanup_rbuf_impl(sk, copied);
        if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
            // Become the reader the input path copies to directly.
            if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                user_recv = current;
                tp->ucopy.task = user_recv;
                tp->ucopy.iov = msg->msg_iov;
            }
            tp->ucopy.len = len;
            WARN_ON(tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)));
            if (!skb_queue_empty(&tp->ucopy.prequeue))
                goto do_prequeue;
        }
        if (copied >= target) {
            // Process the backlog before sleeping.
            release_sock(sk);
            lock_sock(sk);
        } else {
            tcp_wait_data(sk, &timeo);
        }
        if (user_recv) {
            tcp_ucopy_take(tp, &len, &copied, NET_MIB_TCPDIRECTCOPYFROMBACKLOG);
            if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
            do_prequeue:
                tcp_prequeue_process(sk);
                tcp_ucopy_take(tp, &len, &copied, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
            }
        }
        if ((flags & MSG_PEEK) && peek_seq - copied - urg_hole != tp->copied_seq) {
            // Another reader took data meanwhile: peek from where it stopped.
            if (net_ratelimit())
                printk(KERN_DEBUG "TCP(%s:%d): data peeked at was read by another reader\n", current->exe_name,
                       task_pid_nr(current));
            peek_seq = tp->copied_seq;
        }
        continue;

    found_ok_skb:
        used = skb->len - offset;
        if (len < used)
            used = len;
        // Stop before the urgent byte unless it is read inline.
        if (tp->urg_data) {
            u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++*seq;
                        urg_hole++;
                        offset++;
                        used--;
                        if (!used)
                            goto skip_copy;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }
        if (!(flags & MSG_TRUNC)) {
            err = skb_copy_datagram_iovec(skb, offset, msg->msg_iov, used);
            if (err) {
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }
        *seq += used;
        copied += used;
        len -= used;
        tcp_rcv_space_adjust(sk);
    skip_copy:
        if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
            tp->urg_data = 0;
            tcp_fast_path_check(sk);
        }
        if (used + offset < skb->len)
            continue;
        if (tcp_hdr(skb)->fin)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
        continue;

    found_fin_ok:
        ++*seq;
        if (!(flags & MSG_PEEK)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
        break;
    } while (len > 0);

    if (user_recv) {
        if (!skb_queue_empty(&tp->ucopy.prequeue)) {
            // Data past what was read goes to the receive queue, not the
            // vector, unless this call still has room and read something.
            tp->ucopy.len = copied > 0 ? len : 0;
            tcp_prequeue_process(sk);
            if (copied > 0)
                tcp_ucopy_take(tp, &len, &copied, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
        }
        tp->ucopy.task = nullptr;
        tp->ucopy.len = 0;
    }

    tcp_cleanup_rbuf_impl(sk, copied);
    release_sock(sk);
    return copied;

out:
    release_sock(sk);
    return err;

recv_urg:
    err = tcp_recv_urg(sk, msg, len, flags);
    goto out;
}

// Hands in-order bytes from copied_seq on to the actor, stopping before
// the urgent mark; an urgent byte at the start is passed over unless it is
// read inline, as tcp_recvmsg does, so that a reader never stalls on it.
int tcp_read_sock(sock* sk, read_descriptor_t* desc, sk_read_actor_t recv_actor)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = tp->copied_seq;
    u32 offset;
    int copied = 0;
    sk_buff* skb;

    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            if (tp->urg_data) {
                u32 urg_offset = tp->urg_seq - seq;
                if (!urg_offset && copied)
                    break;
                if (!urg_offset && !sock_flag(sk, SOCK_URGINLINE)) {
                    seq++;
                    offset++;
                    len--;
                    tp->copied_seq = seq;
                    if (after(seq, tp->urg_seq)) {
                        tp->urg_data = 0;
                        tcp_fast_path_check(sk);
                    }
                    if (!len)
                        goto skb_done;
                } else if (urg_offset && urg_offset < len) {
                    len = urg_offset;
                }
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            if (static_cast<size_t>(used) <= len) {
                seq += used;
                copied += used;
                offset += used;
            }
            if (tp->urg_data && after(seq, tp->urg_seq)) {
                tp->urg_data = 0;
                tcp_fast_path_check(sk);
            }
            // The actor may have dropped the lock: find the segment again.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb)
                break;
            if (offset + 1 != skb->len) {
                if (!desc->count)
                    break;
                tp->copied_seq = seq;
                continue;
            }
        }
    skb_done:
        if (tcp_hdr(skb)->fin) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
            ++seq;
            break;
        }
        __skb_unlink(skb, &sk->sk_receive_queue);
        __kfree_skb(skb);
        if (!desc->count)
            break;
        tp->copied_seq = seq;
    }
    tp->copied_seq = seq;
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf_impl(sk, copied);
    }
    return copied;
}

ssize_t tcp_splice_read(socket* so, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    sock* sk = so->sk;
    tcp_splice_state tss = {pipe, flags, 0};
    ssize_t spliced = 0;
    int ret = 0;
    long timeo;

    if (unlikely(*ppos))
        return -ESPIPE;
    lock_sock(sk);
    timeo = sock_rcvtimeo(sk, so->file->f_flags & O_NONBLOCK);
    while (len) {
        read_descriptor_t desc = {};
        desc.arg.data = &tss;
        desc.count = len;
        ret = tcp_read_sock(sk, &desc, tcp_splice_data_recv);
        if (ret < 0)
            break;
        if (!ret) {
            if (spliced || sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                if (!sock_flag(sk, SOCK_DONE))
                    ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            tcp_wait_data(sk, &timeo);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        len -= ret;
        spliced += ret;
        if (!timeo)
            break;
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}

void tcp_shutdown(sock* sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

void tcp_close(sock* sk, long timeout)
{
    sk_buff* skb;
    int data_was_unread = 0;
    int state;

    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }
    // Unread data is freed; its presence decides a reset below.
    while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq - tcp_hdr(skb)->fin;
        data_was_unread += len;
        __kfree_skb(skb);
    }
    sk_mem_reclaim(sk);

    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;
    if (unlikely(tcp_sk(sk)->repair)) {
        sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
        NET_INC_STATS_USER(sock_net(sk), NET_MIB_TCPABORTONCLOSE);
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, sk->sk_allocation);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        sk->sk_prot->disconnect(sk, 0);
        NET_INC_STATS_USER(sock_net(sk), NET_MIB_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
        tcp_send_fin(sk);
    }
    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);

    local_bh_disable();
    bh_lock_sock(sk);
    WARN_ON(sock_owned_by_user(sk));
    percpu_counter_inc(sk->sk_prot->orphan_count);
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        tcp_sock* tp = tcp_sk(sk);
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONLINGER);
        } else {
            const int tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, tmo - TCP_TIMEWAIT_LEN);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONMEMORY);
        }
    }
    if (sk->sk_state == TCP_CLOSE) {
        request_sock* req = tcp_sk(sk)->fastopen_rsk;
        if (req)
            reqsk_fastopen_remove(sk, req, false);
        inet_csk_destroy_sock(sk);
    }
out:
    bh_unlock_sock(sk);
    local_bh_enable();
    sock_put(sk);
}

// Aborts the connection (connect to AF_UNSPEC, or a linger time of 0):
// a reset when data may be lost, everything freed, ready for a new
// connect.
int tcp_disconnect(sock* sk, int)
{
    inet_sock* inet = inet_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int err = 0;
    int old_state = sk->sk_state;

    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (unlikely(tp->repair)) {
        sk->sk_err = ECONNABORTED;
    } else if (tcp_need_reset(old_state) || (tp->snd_nxt != tp->write_seq && (1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK))) {
        tcp_send_active_reset(sk, gfp_any());
        sk->sk_err = ECONNRESET;
    } else if (old_state == TCP_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }
    tcp_clear_xmit_timers(sk);
    // A passive Fast Open child gives its request back now: a later
    // connect must not run the old handshake.
    if (tp->fastopen_rsk)
        reqsk_fastopen_remove(sk, tp->fastopen_rsk, false);
    __skb_queue_purge(&sk->sk_receive_queue);
    tcp_write_queue_purge(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    inet->inet_dport = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt = 0;
    if ((tp->write_seq += tp->max_window + 2) == 0)
        tp->write_seq = 1;
    icsk->icsk_backoff = 0;
    tp->snd_cwnd = 2;
    icsk->icsk_probes_out = 0;
    tp->packets_out = 0;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_cnt = 0;
    tp->bytes_acked_total = 0;
    tp->window_clamp = 0;
    // What the last SYN carried must not colour the next connect.
    tp->syn_data = tp->syn_fastopen = tp->syn_data_acked = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tcp_clear_retrans(tp);
    inet_csk_delack_init(sk);
    tcp_init_send_head(sk);
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    __sk_dst_reset(sk);
    WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);
    sk->sk_error_report(sk);
    return err;
}

}  // extern "C"
