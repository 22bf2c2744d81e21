// Connection socks: local port binding, the listener's SYN and accept
// queues with accept itself, the child made for a completed handshake,
// and the timers every connection sock carries.
#include <net/xfrm.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <net/route.h>
#include <net/ip.h>
#include <drelm/errno.h>
#include <drelm/jhash.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/wait.h>
#include <drelm/fcntl.h>
#include <drelm/bug.h>
#include <drelm/random.h>

namespace {

inet_hashinfo* hashinfo_of(const sock* sk) { return static_cast<inet_hashinfo*>(sk->sk_prot->h); }

// Waits for a completed connection on the accept queue.
int inet_csk_wait_for_connect(sock* sk, long timeo)
{
    inet_connection_sock* icsk = inet_csk(sk);
    DEFINE_WAIT(wait);
    int err;
    for (;;) {
        prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->icsk_accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

}  // namespace

extern "C" {

void inet_get_local_port_range(int* low, int* high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&sysctl_local_ports_lock);
        *low = sysctl_local_port_range[0];
        *high = sysctl_local_port_range[1];
    } while (read_seqretry(&sysctl_local_ports_lock, seq));
}

// Port sharing lets an owner stay when both socks ask for it and have
// the same owner uid; a TIME-WAIT owner has no uid and never blocks it.
int inet_csk_bind_conflict(const sock* sk, const inet_bind_bucket* tb, bool relax)
{
    const sock* sk2;
    int reuse = sk->sk_reuse;
    int reuseport = sk->sk_reuseport;
    int uid = sock_i_uid(const_cast<sock*>(sk));
    hlist_for_each_entry(sk2, &tb->owners, sk_bind_node)
    {
        if (sk == sk2 || (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if))
            continue;
        const u32 sk2_rcv_saddr = sk2->sk_rcv_saddr;
        bool overlap = !sk2_rcv_saddr || !sk->sk_rcv_saddr || sk2_rcv_saddr == sk->sk_rcv_saddr;
        if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
            (!reuseport || !sk2->sk_reuseport ||
             (sk2->sk_state != TCP_TIME_WAIT && uid != sock_i_uid(const_cast<sock*>(sk2))))) {
            if (overlap)
                break;
        }
        if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN && overlap)
            break;
    }
    return sk2 != nullptr;
}

namespace {

// Whether sk may join tb without a conflict scan.
bool bucket_fast_ok(const sock* sk, const inet_bind_bucket* tb, int uid)
{
    return (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
           (tb->fastreuseport > 0 && sk->sk_reuseport && tb->fastuid == uid);
}

}  // namespace

// Binds the sock to snum, or to a free ephemeral port when snum is 0;
// returns 0, or 1 when the port is in use.  With more socks bound than
// ports in the range, port 0 settles for a shareable port with the fewest
// owners.
int inet_csk_get_port(sock* sk, unsigned short snum)
{
    inet_hashinfo* hashinfo = hashinfo_of(sk);
    inet_bind_hashbucket* head;
    inet_bind_bucket* tb;
    int ret, attempts = 5;
    net* n = sock_net(sk);
    int smallest_size = -1, smallest_rover = 0;
    int uid = sock_i_uid(sk);

    local_bh_disable();
    if (!snum) {
        int remaining, rover, low, high;
    again:
        inet_get_local_port_range(&low, &high);
        remaining = (high - low) + 1;
        const int range = remaining;
        smallest_rover = rover = prandom_u32() % remaining + low;
        smallest_size = -1;
        do {
            if (inet_is_reserved_local_port(rover))
                goto next_nolock;
            head = &hashinfo->bhash[inet_bhashfn(n, rover, hashinfo->bhash_size)];
            spin_lock(&head->lock);
            hlist_for_each_entry(tb, &head->chain, node) if (tb->port == rover)
            {
                if (bucket_fast_ok(sk, tb, uid) && (tb->num_owners < smallest_size || smallest_size == -1)) {
                    smallest_size = tb->num_owners;
                    smallest_rover = rover;
                    if (atomic_read(&hashinfo->bound_sockets) > range &&
                        !inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, false)) {
                        snum = rover;
                        goto tb_found;
                    }
                }
                if (!inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, false)) {
                    snum = rover;
                    goto tb_found;
                }
                goto next;
            }
            break;
        next:
            spin_unlock(&head->lock);
        next_nolock:
            if (++rover > high)
                rover = low;
        } while (--remaining > 0);

        ret = 1;
        if (remaining <= 0) {
            if (smallest_size != -1) {
                snum = smallest_rover;
                goto have_snum;
            }
            goto fail;
        }
        snum = rover;
    } else {
    have_snum:
        head = &hashinfo->bhash[inet_bhashfn(n, snum, hashinfo->bhash_size)];
        spin_lock(&head->lock);
        hlist_for_each_entry(tb, &head->chain, node) if (tb->port == snum) goto tb_found;
    }
    tb = nullptr;
    goto tb_not_found;
tb_found:
    if (!hlist_empty(&tb->owners)) {
        if (sk->sk_reuse == 2)  // forced reuse of a repaired sock
            goto success;
        if (bucket_fast_ok(sk, tb, uid) && smallest_size == -1)
            goto success;
        ret = 1;
        if (inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, true)) {
            if (((sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
                 (tb->fastreuseport > 0 && sk->sk_reuseport && tb->fastuid == uid)) &&
                smallest_size != -1 && --attempts >= 0) {
                spin_unlock(&head->lock);
                goto again;
            }
            goto fail_unlock;
        }
    }
tb_not_found:
    ret = 1;
    if (!tb && (tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, n, head, snum)) == nullptr)
        goto fail_unlock;
    if (hlist_empty(&tb->owners)) {
        tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            tb->fastuid = uid;
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
            tb->fastreuse = 0;
        if (tb->fastreuseport && (!sk->sk_reuseport || tb->fastuid != uid))
            tb->fastreuseport = 0;
    }
success:
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, snum);
    WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
    ret = 0;
fail_unlock:
    spin_unlock(&head->lock);
fail:
    local_bh_enable();
    return ret;
}

sock* inet_csk_accept(sock* sk, int flags, int* err)
{
    inet_connection_sock* icsk = inet_csk(sk);
    request_sock_queue* queue = &icsk->icsk_accept_queue;
    sock* newsk;
    request_sock* req;
    int error;

    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    req = reqsk_queue_remove(queue);
    sk->sk_ack_backlog--;
    newsk = req->sk;
    if (sk->sk_protocol == IPPROTO_TCP && queue->fastopenq && tcp_rsk(req)->listener) {
        spin_lock_bh(&queue->fastopenq->lock);
        if (tcp_rsk(req)->listener) {
            // The handshake of a Fast Open child is still under way; the
            // request is freed when it completes.
            req->sk = nullptr;
            req = nullptr;
        }
        spin_unlock_bh(&queue->fastopenq->lock);
    }
out:
    release_sock(sk);
    if (req)
        __reqsk_free(req);
    return newsk;
out_err:
    newsk = nullptr;
    req = nullptr;
    *err = error;
    goto out;
}

void inet_csk_init_xmit_timers(sock* sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
    inet_connection_sock* icsk = inet_csk(sk);
    setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
    setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
    setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
    icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
    sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    sk_stop_timer(sk, &icsk->icsk_delack_timer);
    sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(sock* sk, unsigned long len) { sk_reset_timer(sk, &sk->sk_timer, jiffies + len); }

dst_entry* inet_csk_route_req(sock* sk, flowi4* fl4, const request_sock* req)
{
    const inet_request_sock* ireq = inet_rsk(req);
    ip_options_rcu* opt = ireq->opt;
    net* n = sock_net(sk);
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, sk->sk_protocol,
                       inet_sk_flowi_flags(sk), (opt && opt->opt.srr) ? opt->opt.faddr : ireq->rmt_addr,
                       ireq->loc_addr, ireq->rmt_port, inet_sk(sk)->inet_sport);
    rtable* rt = ip_route_output_flow(n, fl4, sk);
    if (IS_ERR(rt))
        goto no_route;
    if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway)
        goto route_err;
    return &rt->dst;
route_err:
    ip_rt_put(rt);
no_route:
    IP_INC_STATS_BH(n, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
}

dst_entry* inet_csk_rebuild_route(sock* sk, flowi4* fl4)
{
    inet_sock* inet = inet_sk(sk);
    rcu_read_lock();
    ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
    u32 daddr = inet_opt && inet_opt->opt.srr ? inet_opt->opt.faddr : inet->inet_daddr;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, sk->sk_protocol,
                       inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet->inet_dport, inet->inet_sport);
    rtable* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    rcu_read_unlock();
    if (IS_ERR(rt))
        return nullptr;
    sk_setup_caps(sk, &rt->dst);
    return &rt->dst;
}

// A path-MTU report is applied even when the cached route went stale
// meanwhile: the route is rebuilt first, else the report would be lost.
dst_entry* inet_csk_update_pmtu(sock* sk, u32 mtu)
{
    flowi4* fl4 = &inet_sk(sk)->cork.fl;
    dst_entry* dst = __sk_dst_check(sk, 0);
    if (!dst) {
        dst = inet_csk_rebuild_route(sk, fl4);
        if (!dst)
            return nullptr;
    }
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
    dst = __sk_dst_check(sk, 0);
    if (!dst)
        dst = inet_csk_rebuild_route(sk, fl4);
    return dst;
}

// The child's own flow record is filled: its later sends use it for the
// addresses of the IP header.
dst_entry* inet_csk_route_child_sock(sock* sk, sock* newsk, const request_sock* req)
{
    return inet_csk_route_req(sk, &inet_sk(newsk)->cork.fl, req);
}

sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority)
{
    sock* newsk = sk_clone_lock(sk, priority);
    if (newsk) {
        inet_connection_sock* newicsk = inet_csk(newsk);
        newsk->sk_state = TCP_SYN_RECV;
        newicsk->icsk_bind_hash = nullptr;
        inet_sk(newsk)->inet_dport = inet_rsk(req)->rmt_port;
        inet_sk(newsk)->inet_num = ntohs(inet_rsk(req)->loc_port);
        inet_sk(newsk)->inet_sport = inet_rsk(req)->loc_port;
        newsk->sk_write_space = sk_stream_write_space;
        newicsk->icsk_retransmits = 0;
        newicsk->icsk_backoff = 0;
        newicsk->icsk_probes_out = 0;
        memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
    }
    return newsk;
}

void inet_csk_destroy_sock(sock* sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!sk_unhashed(sk));
    WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);
    sk->sk_prot->destroy(sk);
    xfrm_sk_free_policy(sk);
    sk_stream_kill_queues(sk);
    percpu_counter_dec(sk->sk_prot->orphan_count);
    sock_put(sk);
}

int inet_csk_listen_start(sock* sk, int nr_table_entries)
{
    inet_sock* inet = inet_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, nr_table_entries);
    if (rc != 0)
        return rc;
    sk->sk_max_ack_backlog = 0;
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(sk);
    // The state is set before the port is checked: a concurrent bind
    // then sees a listener.
    sk->sk_state = TCP_LISTEN;
    if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
        inet->inet_sport = htons(inet->inet_num);
        sk_dst_reset(sk);
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    __reqsk_queue_destroy(&icsk->icsk_accept_queue);
    return -EADDRINUSE;
}

// Closes a listener: half-open requests are dropped, completed children
// that nobody accepted are disconnected and destroyed.
void inet_csk_listen_stop(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    request_sock_queue* queue = &icsk->icsk_accept_queue;
    request_sock* acc_req;
    request_sock* req;

    inet_csk_delete_keepalive_timer(sk);
    acc_req = queue->rskq_accept_head;
    queue->rskq_accept_head = nullptr;
    queue->rskq_accept_tail = nullptr;
    reqsk_queue_destroy(queue);

    while ((req = acc_req) != nullptr) {
        sock* child = req->sk;
        acc_req = req->dl_next;
        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);
        sk->sk_prot->disconnect(child, O_NONBLOCK);
        sock_orphan(child);
        percpu_counter_inc(sk->sk_prot->orphan_count);
        if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->listener) {
            BUG_ON(tcp_sk(child)->fastopen_rsk != req);
            // The queue record outlives the stop; a later listen reuses it.
            spin_lock_bh(&queue->fastopenq->lock);
            queue->fastopenq->qlen--;
            tcp_rsk(req)->listener = nullptr;
            spin_unlock_bh(&queue->fastopenq->lock);
            tcp_sk(child)->fastopen_rsk = nullptr;
            sock_put(sk);
        }
        inet_csk_destroy_sock(child);
        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);
        sk_acceptq_removed(sk);
        __reqsk_free(req);
    }
    if (queue->fastopenq) {
        // Requests kept after a reset only counted against the queue.
        fastopen_queue* fastopenq = queue->fastopenq;
        spin_lock_bh(&fastopenq->lock);
        acc_req = fastopenq->rskq_rst_head;
        fastopenq->rskq_rst_head = nullptr;
        fastopenq->rskq_rst_tail = nullptr;
        spin_unlock_bh(&fastopenq->lock);
        while ((req = acc_req) != nullptr) {
            acc_req = req->dl_next;
            spin_lock_bh(&fastopenq->lock);
            fastopenq->qlen--;
            spin_unlock_bh(&fastopenq->lock);
            reqsk_free(req);
        }
    }
    WARN_ON(sk->sk_ack_backlog);
}

u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
    return jhash_2words(raddr, (u32)rport, rnd) & (synq_hsize - 1);
}

request_sock* inet_csk_search_req(const sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    listen_sock* lopt = icsk->icsk_accept_queue.listen_opt;
    request_sock** prev;
    request_sock* req;
    for (prev = &lopt->syn_table[inet_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
         (req = *prev) != nullptr; prev = &req->dl_next) {
        const inet_request_sock* ireq = inet_rsk(req);
        if (ireq->rmt_port == rport && ireq->rmt_addr == raddr && ireq->loc_addr == laddr) {
            WARN_ON(req->sk);
            *prevp = prev;
            break;
        }
    }
    return req;
}

void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout)
{
    inet_connection_sock* icsk = inet_csk(sk);
    listen_sock* lopt = icsk->icsk_accept_queue.listen_opt;
    u32 h = inet_synq_hash(inet_rsk(req)->rmt_addr, inet_rsk(req)->rmt_port, lopt->hash_rnd, lopt->nr_table_entries);
    reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
    inet_csk_reqsk_queue_added(sk, timeout);
}

// One pass of the listener's SYN-ACK retransmission: walks part of the
// SYN table, resends due SYN-ACKs with backoff and drops requests that
// ran out of retries.  With the queue half full, young requests get fewer
// retries so that old ones do not crowd out new ones.
void inet_csk_reqsk_queue_prune(sock* parent, unsigned long interval, unsigned long timeout, unsigned long max_rto)
{
    inet_connection_sock* icsk = inet_csk(parent);
    request_sock_queue* queue = &icsk->icsk_accept_queue;
    listen_sock* lopt = queue->listen_opt;
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    unsigned long now = jiffies;
    request_sock** reqp;
    request_sock* req;
    int i, budget;

    if (lopt == nullptr || lopt->qlen == 0)
        return;
    if (lopt->qlen >> (lopt->max_qlen_log - 1)) {
        int young = lopt->qlen_young << 1;
        while (thresh > 2) {
            if (lopt->qlen < young)
                break;
            thresh--;
            young <<= 1;
        }
    }
    if (queue->rskq_defer_accept)
        max_retries = queue->rskq_defer_accept;

    budget = 2 * (lopt->nr_table_entries / (timeout / interval));
    i = lopt->clock_hand;
    do {
        reqp = &lopt->syn_table[i];
        while ((req = *reqp) != nullptr) {
            if (time_after_eq(now, req->expires)) {
                int expire = 0, resend = 0;
                // A request the peer acknowledged waits for data when
                // accept is deferred; it then counts against the deferred
                // retries only.
                int num_timeout = req->num_timeout;
                if (queue->rskq_defer_accept) {
                    expire = num_timeout >= thresh && (!inet_rsk(req)->acked || num_timeout >= max_retries);
                    resend = !inet_rsk(req)->acked || num_timeout >= queue->rskq_defer_accept - 1;
                } else {
                    expire = num_timeout >= thresh;
                    resend = 1;
                }
                if (req->rsk_ops->syn_ack_timeout)
                    req->rsk_ops->syn_ack_timeout(parent, req);
                if (!expire && (!resend || !inet_rtx_syn_ack(parent, req) || inet_rsk(req)->acked)) {
                    unsigned long timeo;
                    if (req->num_timeout++ == 0)
                        lopt->qlen_young--;
                    timeo = min(timeout << req->num_timeout, max_rto);
                    req->expires = now + timeo;
                    reqp = &req->dl_next;
                    continue;
                }
                inet_csk_reqsk_queue_unlink(parent, req, reqp);
                reqsk_queue_removed(queue, req);
                reqsk_free(req);
                continue;
            }
            reqp = &req->dl_next;
        }
        i = (i + 1) & (lopt->nr_table_entries - 1);
    } while (--budget > 0);
    lopt->clock_hand = i;
    if (lopt->qlen)
        inet_csk_reset_keepalive_timer(parent, interval);
}

int inet_rtx_syn_ack(sock* parent, request_sock* req)
{
    int err = req->rsk_ops->rtx_syn_ack(parent, req, nullptr);
    if (!err)
        req->num_retrans++;
    return err;
}

void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr)
{
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    const inet_sock* inet = inet_sk(sk);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = inet->inet_daddr;
    sin->sin_port = inet->inet_dport;
}

}  // extern "C"
