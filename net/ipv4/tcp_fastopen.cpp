// TCP Fast Open, server side: the secret cipher that binds cookies to
// client addresses, its key setting, and the passive open that accepts a
// SYN's data before the handshake completes.
#include <net/tcp.h>
#include <net/inet_common.h>
#include <drelm/crypto.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>

extern "C" {

tcp_fastopen_context* tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

void tcp_fastopen_ctx_free(rcu_head* head)
{
    tcp_fastopen_context* ctx = container_of(head, tcp_fastopen_context, rcu);
    crypto_free_cipher(ctx->tfm);
    kfree(ctx);
}

int tcp_fastopen_reset_cipher(const void* key, unsigned int len)
{
    auto* ctx = static_cast<tcp_fastopen_context*>(kmalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(ctx->tfm)) {
        int err = PTR_ERR(ctx->tfm);
        kfree(ctx);
        printk(KERN_ERR "TCP: TFO aes cipher alloc error: %d\n", err);
        return err;
    }
    int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8*>(key), len);
    // AES takes longer keys too, but the context keeps a copy of one size.
    if (!err && len != TCP_FASTOPEN_KEY_LENGTH)
        err = -EINVAL;
    if (err) {
        printk(KERN_ERR "TCP: TFO cipher key error: %d\n", err);
        crypto_free_cipher(ctx->tfm);
        kfree(ctx);
        return err;
    }
    memcpy(ctx->key, key, len);

    spin_lock(&tcp_fastopen_ctx_lock);
    tcp_fastopen_context* old = tcp_fastopen_ctx;
    rcu_assign_pointer(tcp_fastopen_ctx, ctx);
    spin_unlock(&tcp_fastopen_ctx_lock);
    if (old)
        call_rcu_sched(&old->rcu, tcp_fastopen_ctx_free);
    return 0;
}

// The cookie is the first half of the address block encrypted with the
// current key; without a key the caller's record stays as it was.
void tcp_fastopen_cookie_gen(u32 addr, tcp_fo_cookie* foc)
{
    rcu_read_guard rcu;
    tcp_fastopen_context* ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx) {
        u8 block[TCP_FASTOPEN_COOKIE_MAX] = {};
        memcpy(block, &addr, sizeof(addr));
        crypto_cipher_encrypt_one(ctx->tfm, foc->val, block);
        foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    }
}

bool tcp_fastopen_key_get(u8* key)
{
    rcu_read_guard rcu;
    tcp_fastopen_context* ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx)
        memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
    return ctx != nullptr;
}

// The key as text: its four 32-bit words as they lie in memory, each as
// eight hex digits.
int proc_tcp_fastopen_key(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char text[TCP_FASTOPEN_KEY_TEXT] = {};
    ctl_table tbl = {.procname = ctl->procname, .data = text, .maxlen = sizeof(text), .mode = ctl->mode};
    u8 key[TCP_FASTOPEN_KEY_LENGTH] = {};
    u32 w[4];

    if (!write) {
        tcp_fastopen_key_get(key);
        memcpy(w, key, sizeof(w));
        snprintf(text, sizeof(text), "%08x-%08x-%08x-%08x", w[0], w[1], w[2], w[3]);
        return proc_dostring(&tbl, write, buffer, lenp, ppos);
    }
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (sscanf(text, "%x-%x-%x-%x", &w[0], &w[1], &w[2], &w[3]) != 4)
        return -EINVAL;
    memcpy(key, w, sizeof(key));
    return tcp_fastopen_reset_cipher(key, sizeof(key));
}

void tcp_sock_destruct(sock* sk)
{
    inet_sock_destruct(sk);
    kfree(inet_csk(sk)->icsk_accept_queue.fastopenq);
    inet_csk(sk)->icsk_accept_queue.fastopenq = nullptr;
}

// TCP_FASTOPEN on a listener (or a sock about to listen): the queue of
// children still in their handshake, at most backlog of them.
int tcp_fastopen_init_queue(sock* sk, int backlog)
{
    request_sock_queue* queue = &inet_csk(sk)->icsk_accept_queue;
    if (!queue->fastopenq) {
        auto* q = static_cast<fastopen_queue*>(kzalloc(sizeof(fastopen_queue), sk->sk_allocation));
        if (!q)
            return -ENOMEM;
        spin_lock_init(&q->lock);
        sk->sk_destruct = tcp_sock_destruct;
        queue->fastopenq = q;
    }
    queue->fastopenq->max_qlen = backlog;
    return 0;
}

int tcp_fastopen_init(void)
{
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof(key));
    tcp_fastopen_reset_cipher(key, sizeof(key));
    return 0;
}

// Whether this SYN may open a Fast Open child, and the valid cookie to send
// back in the SYN-ACK (length -1: none).  The request's rcv_nxt moves past
// the SYN's data when it is accepted.
bool tcp_fastopen_check(sock* sk, sk_buff* skb, request_sock* req, tcp_fo_cookie* foc, tcp_fo_cookie* valid_foc)
{
    const bool skip_cookie = !foc || foc->len < 0;
    valid_foc->len = -1;
    if (skip_cookie) {
        // No option: only a listener that needs no cookie takes the data.
        if (!(sysctl_tcp_fastopen & TFO_SERVER_ALWAYS) &&
            !((sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD) &&
              TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1))
            return false;
    }
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVE);
    fastopen_queue* fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    if (!(sysctl_tcp_fastopen & TFO_SERVER_ENABLE) || !fastopenq || fastopenq->max_qlen == 0)
        return false;

    if (fastopenq->qlen >= fastopenq->max_qlen) {
        // A request reset long enough ago makes room; otherwise no Fast
        // Open, and no cookie either.
        spin_lock(&fastopenq->lock);
        request_sock* req1 = fastopenq->rskq_rst_head;
        if (!req1 || time_after(req1->expires, jiffies)) {
            spin_unlock(&fastopenq->lock);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENLISTENOVERFLOW);
            if (foc)
                foc->len = -1;
            return false;
        }
        fastopenq->rskq_rst_head = req1->dl_next;
        if (!fastopenq->rskq_rst_head)
            fastopenq->rskq_rst_tail = nullptr;
        fastopenq->qlen--;
        spin_unlock(&fastopenq->lock);
        reqsk_free(req1);
    }

    if (skip_cookie) {
        tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        return true;
    }
    if (foc->len == TCP_FASTOPEN_COOKIE_SIZE) {
        if (!(sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_CHKED)) {
            tcp_fastopen_cookie_gen(ip_hdr(skb)->saddr, valid_foc);
            if (valid_foc->len != TCP_FASTOPEN_COOKIE_SIZE ||
                memcmp(foc->val, valid_foc->val, TCP_FASTOPEN_COOKIE_SIZE) != 0)
                return false;
            // The client holds this cookie already.
            valid_foc->len = -1;
        }
        tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        return true;
    }
    tcp_fastopen_cookie_gen(ip_hdr(skb)->saddr, valid_foc);
    if (foc->len == 0)
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENCOOKIEREQD);
    return false;
}

// A child made at once from an accepted SYN: it waits in SYN_RECV in the
// accept queue holding its request, with the SYN's data readable, while
// its own retransmission timer repeats the SYN-ACK.  0, or -1 when no
// child could be made (the SYN-ACK is then freed).
int tcp_fastopen_create_child(sock* sk, sk_buff* skb, sk_buff* skb_synack, request_sock* req)
{
    request_sock_queue* queue = &inet_csk(sk)->icsk_accept_queue;
    const inet_request_sock* ireq = inet_rsk(req);

    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    sock* child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (!child) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVEFAIL);
        kfree_skb(skb_synack);
        return -1;
    }
    // A lost SYN-ACK is repeated by the child's timer.
    if (!ip_build_and_send_pkt(skb_synack, sk, ireq->loc_addr, ireq->rmt_addr, ireq->opt))
        tcp_rsk(req)->snt_synack = tcp_time_stamp;

    spin_lock(&queue->fastopenq->lock);
    queue->fastopenq->qlen++;
    spin_unlock(&queue->fastopenq->lock);

    tcp_sock* tp = tcp_sk(child);
    tp->fastopen_rsk = req;
    sock_hold(sk);
    tcp_rsk(req)->listener = sk;
    // The SYN's window is never scaled.
    tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    inet_csk_reqsk_queue_add(sk, req, child);

    inet_csk(child)->icsk_af_ops->rebuild_header(child);
    tcp_init_congestion_control(child);
    tcp_mtup_init(child);
    tcp_init_buffer_space(child);
    tcp_init_metrics(child);

    if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq + 1) {
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    } else {
        // The SYN's data is queued as it is: its sequence still counts the
        // SYN, which the reader skips.
        skb = skb_get(skb);
        skb_dst_drop(skb);
        __skb_pull(skb, tcp_hdr(skb)->doff * 4);
        sk_mem_schedule_forced(child, skb->truesize);
        skb_set_owner_r(skb, child);
        __skb_queue_tail(&child->sk_receive_queue, skb);
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        tp->syn_data_acked = 1;
    }
    sk->sk_data_ready(sk, 0);
    bh_unlock_sock(child);
    sock_put(child);
    return 0;
}

}  // extern "C"

late_initcall(tcp_fastopen_init);
