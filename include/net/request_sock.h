// Connection requests of a listening stream socket: half-open requests in
// a hash table keyed by a random value, completed ones on the accept queue,
// and Fast Open requests that caused a reset kept for a while on a list.
#pragma once

#include <drelm/types.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/jiffies.h>
#include <drelm/bug.h>
#include <net/sock.h>

extern "C" {
struct request_sock;
struct request_values;

struct request_sock_ops {
    int family;
    int obj_size;
    kmem_cache* slab;
    char* slab_name;
    int (*rtx_syn_ack)(sock* sk, request_sock* req, request_values* rvp);
    void (*send_ack)(sock* sk, sk_buff* skb, request_sock* req);
    void (*send_reset)(sock* sk, sk_buff* skb);
    void (*destructor)(request_sock* req);
    void (*syn_ack_timeout)(sock* sk, request_sock* req);
};

// The generic head of a protocol's request record.
struct request_sock {
    request_sock* dl_next;
    u16 mss;
    u8 num_retrans;
    u8 cookie_ts : 1, num_timeout : 7;
    u32 window_clamp;
    u32 rcv_wnd;
    u32 ts_recent;
    unsigned long expires;
    const request_sock_ops* rsk_ops;
    // The child sock, null once accepted.
    sock* sk;
    u32 secid;
    u32 peer_secid;
};

struct listen_sock {
    u8 max_qlen_log;
    u8 synflood_warned;
    int qlen;
    int qlen_young;
    int clock_hand;
    u32 hash_rnd;
    u32 nr_table_entries;
    request_sock* syn_table[];
};
static_assert(sizeof(listen_sock) == 24);

struct fastopen_queue {
    request_sock* rskq_rst_head;
    request_sock* rskq_rst_tail;
    spinlock_t lock;
    int qlen;
    int max_qlen;
};

struct request_sock_queue {
    request_sock* rskq_accept_head;
    request_sock* rskq_accept_tail;
    rwlock_t syn_wait_lock;
    u8 rskq_defer_accept;
    listen_sock* listen_opt;
    fastopen_queue* fastopenq;
};

// The upper bound of a listener's SYN table; the stream protocol sizes it
// from memory at start-up.
extern int sysctl_max_syn_backlog;

int reqsk_queue_alloc(request_sock_queue* queue, unsigned int nr_table_entries);
void __reqsk_queue_destroy(request_sock_queue* queue);
void reqsk_queue_destroy(request_sock_queue* queue);
void reqsk_fastopen_remove(sock* sk, request_sock* req, bool reset);
}

static inline request_sock* reqsk_alloc(const request_sock_ops* ops)
{
    auto* req = static_cast<request_sock*>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
    if (req)
        req->rsk_ops = ops;
    return req;
}

static inline void __reqsk_free(request_sock* req) { kmem_cache_free(req->rsk_ops->slab, req); }

static inline void reqsk_free(request_sock* req)
{
    req->rsk_ops->destructor(req);
    __reqsk_free(req);
}

static inline bool reqsk_queue_empty(const request_sock_queue* queue) { return queue->rskq_accept_head == nullptr; }

// The accept queue: completed connections in arrival order.
static inline void reqsk_queue_add(request_sock_queue* queue, request_sock* req, sock* parent, sock* child)
{
    req->sk = child;
    parent->sk_ack_backlog++;
    if (!queue->rskq_accept_head)
        queue->rskq_accept_head = req;
    else
        queue->rskq_accept_tail->dl_next = req;
    queue->rskq_accept_tail = req;
    req->dl_next = nullptr;
}

static inline request_sock* reqsk_queue_remove(request_sock_queue* queue)
{
    request_sock* req = queue->rskq_accept_head;
    WARN_ON(req == nullptr);
    queue->rskq_accept_head = req->dl_next;
    if (!queue->rskq_accept_head)
        queue->rskq_accept_tail = nullptr;
    return req;
}

// The SYN table: half-open requests, counted for the listen limit.
static inline void reqsk_queue_hash_req(request_sock_queue* queue, u32 hash, request_sock* req,
                                        unsigned long timeout)
{
    listen_sock* lopt = queue->listen_opt;
    req->expires = jiffies + timeout;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    req->dl_next = lopt->syn_table[hash];
    write_lock(&queue->syn_wait_lock);
    lopt->syn_table[hash] = req;
    write_unlock(&queue->syn_wait_lock);
}

static inline void reqsk_queue_unlink(request_sock_queue* queue, request_sock* req, request_sock** prev)
{
    write_lock(&queue->syn_wait_lock);
    *prev = req->dl_next;
    write_unlock(&queue->syn_wait_lock);
}

static inline int reqsk_queue_added(request_sock_queue* queue)
{
    listen_sock* lopt = queue->listen_opt;
    int prev_qlen = lopt->qlen;
    lopt->qlen_young++;
    lopt->qlen++;
    return prev_qlen;
}

static inline int reqsk_queue_removed(request_sock_queue* queue, request_sock* req)
{
    listen_sock* lopt = queue->listen_opt;
    if (req->num_timeout == 0)
        --lopt->qlen_young;
    return --lopt->qlen;
}

static inline int reqsk_queue_len(const request_sock_queue* queue)
{
    return queue->listen_opt ? queue->listen_opt->qlen : 0;
}

static inline bool reqsk_queue_is_full(const request_sock_queue* queue)
{
    return queue->listen_opt->qlen >> queue->listen_opt->max_qlen_log;
}
