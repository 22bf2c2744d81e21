// What TCP shows under /proc/net: the connection listing "tcp".
#include <net/tcp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sysctl.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <asm/uaccess.h>

namespace {

constexpr int TMPSZ = 150;

long remaining(unsigned long expires)
{
    long d = (long)(expires - jiffies);
    return d > 0 ? d : 0;
}

// Rows are padded to a fixed width so that readers can seek by line.
void put_row(seq_file* f, const char* row) { seq_printf(f, "%-*s\n", TMPSZ - 1, row); }

void get_openreq4(const sock* sk, const request_sock* req, seq_file* f, int i, int uid)
{
    const inet_request_sock* ireq = inet_rsk(req);
    char row[TMPSZ];
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %pK", i, ireq->loc_addr,
               ntohs(inet_sk(sk)->inet_sport), ireq->rmt_addr, ntohs(ireq->rmt_port), TCP_SYN_RECV, 0, 0, 1,
               (unsigned long)jiffies_to_clock_t(remaining(req->expires)), req->num_timeout, uid, 0, 0,
               atomic_read(&sk->sk_refcnt), req);
    put_row(f, row);
}

void get_tcp4_sock(sock* sk, seq_file* f, int i)
{
    int timer_active;
    unsigned long timer_expires;
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    const inet_sock* inet = inet_sk(sk);
    int rx_queue;
    char row[TMPSZ];

    if (icsk->icsk_pending == ICSK_TIME_RETRANS) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&sk->sk_timer)) {
        timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    if (sk->sk_state == TCP_LISTEN)
        rx_queue = sk->sk_ack_backlog;
    else
        rx_queue = max_t(int, tp->rcv_nxt - tp->copied_seq, 0);
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %lu %lu %u %u %d", i,
               inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport),
               sk->sk_state, tp->write_seq - tp->snd_una, rx_queue, timer_active,
               (unsigned long)jiffies_to_clock_t(remaining(timer_expires)), icsk->icsk_retransmits,
               sock_i_uid(sk), icsk->icsk_probes_out, sock_i_ino(sk), atomic_read(&sk->sk_refcnt), sk,
               (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
               (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
               (icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd,
               sk->sk_state == TCP_LISTEN
                   ? (icsk->icsk_accept_queue.fastopenq ? icsk->icsk_accept_queue.fastopenq->max_qlen : 0)
                   : (tcp_in_initial_slowstart(tp) ? -1 : (int)tp->snd_ssthresh));
    put_row(f, row);
}

void get_timewait4_sock(const inet_timewait_sock* tw, seq_file* f, int i)
{
    char row[TMPSZ];
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, tw->tw_rcv_saddr,
               ntohs(tw->tw_sport), tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
               (unsigned long)jiffies_to_clock_t(remaining(tw->tw_ttd)), 0, 0, 0, 0, atomic_read(&tw->tw_refcnt),
               tw);
    put_row(f, row);
}

// The walk's place, kept with the open file so that a read continuing
// where the last one stopped resumes in the same bucket.
enum tcp_seq_states { TCP_SEQ_STATE_LISTENING, TCP_SEQ_STATE_OPENREQ, TCP_SEQ_STATE_ESTABLISHED, TCP_SEQ_STATE_TIME_WAIT };

struct tcp_iter_state {
    u16 family;
    int state;
    sock* syn_wait_sk;  // the listener whose pending requests are walked
    int bucket, offset, sbucket, num;
    int uid;  // the listener's owner, shown on its request rows
    loff_t last_pos;
};
static_assert(sizeof(tcp_iter_state) == 40);

struct tcp_seq_afinfo {
    const char* name;
    u16 family;
    file_operations seq_fops;
    seq_operations seq_ops;
};

tcp_iter_state* iter(seq_file* f) { return static_cast<tcp_iter_state*>(f->seq_private); }

sock* first_sk(const hlist_head* h)
{
    hlist_node* node = h->first;
    return is_a_nulls(node) ? nullptr : container_of(node, sock, sk_node);
}

sock* next_sk(const sock* sk)
{
    hlist_node* node = sk->sk_node.next;
    return is_a_nulls(node) ? nullptr : container_of(node, sock, sk_node);
}

inet_listen_hashbucket* lbucket(const tcp_iter_state* st) { return &tcp_hashinfo.listening_hash[st->bucket]; }

// The first request of the family from req on, following the SYN-table
// slots; at their end the table's lock is released and the walk is back
// among the listeners.
request_sock* next_req(tcp_iter_state* st, request_sock* req)
{
    request_sock_queue* q = &inet_csk(st->syn_wait_sk)->icsk_accept_queue;
    for (;;) {
        for (; req; req = req->dl_next)
            if (req->rsk_ops->family == st->family)
                return req;
        if (++st->sbucket >= (int)q->listen_opt->nr_table_entries)
            break;
        req = q->listen_opt->syn_table[st->sbucket];
    }
    st->state = TCP_SEQ_STATE_LISTENING;
    read_unlock_bh(&q->syn_wait_lock);
    return nullptr;
}

// The first pending request of the family of listener sk, its SYN-table
// lock then held; null when it has none.
request_sock* first_req(tcp_iter_state* st, sock* sk)
{
    request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
    read_lock_bh(&q->syn_wait_lock);
    if (!q->listen_opt || !reqsk_queue_len(q)) {
        read_unlock_bh(&q->syn_wait_lock);
        return nullptr;
    }
    st->uid = sock_i_uid(sk);
    st->syn_wait_sk = sk;
    st->state = TCP_SEQ_STATE_OPENREQ;
    st->sbucket = 0;
    return next_req(st, q->listen_opt->syn_table[0]);
}

// From sk on in the locked listening bucket, then in the following ones:
// a listener of the family, or a request of any listener.
void* listening_from(tcp_iter_state* st, sock* sk)
{
    for (;;) {
        for (; sk; sk = next_sk(sk)) {
            if (sk->sk_family == st->family)
                return sk;
            if (request_sock* req = first_req(st, sk))
                return req;
        }
        spin_unlock_bh(&lbucket(st)->lock);
        st->offset = 0;
        if (++st->bucket >= INET_LHTABLE_SIZE)
            return nullptr;
        spin_lock_bh(&lbucket(st)->lock);
        sk = first_sk(&lbucket(st)->head);
    }
}

void* listening_get_next(tcp_iter_state* st, void* cur)
{
    if (!cur) {
        spin_lock_bh(&lbucket(st)->lock);
        st->offset = 0;
        return listening_from(st, first_sk(&lbucket(st)->head));
    }
    ++st->num;
    ++st->offset;
    if (st->state == TCP_SEQ_STATE_OPENREQ) {
        if (request_sock* req = next_req(st, static_cast<request_sock*>(cur)->dl_next))
            return req;
        return listening_from(st, next_sk(st->syn_wait_sk));
    }
    sock* sk = static_cast<sock*>(cur);
    if (request_sock* req = first_req(st, sk))
        return req;
    return listening_from(st, next_sk(sk));
}

void* listening_get_idx(tcp_iter_state* st, loff_t* pos)
{
    st->bucket = 0;
    st->offset = 0;
    void* rc = listening_get_next(st, nullptr);
    while (rc && *pos) {
        rc = listening_get_next(st, rc);
        --*pos;
    }
    return rc;
}

bool empty_slot(const tcp_iter_state* st)
{
    const inet_ehash_bucket* head = &tcp_hashinfo.ehash[st->bucket];
    return hlist_nulls_empty(&head->chain) && hlist_nulls_empty(&head->twchain);
}

// From sk on in the locked established slot (its chain, then its TIME-WAIT
// chain), then in the following non-empty slots.
void* established_from(tcp_iter_state* st, sock* sk)
{
    for (;;) {
        if (st->state == TCP_SEQ_STATE_ESTABLISHED) {
            for (; sk; sk = next_sk(sk))
                if (sk->sk_family == st->family)
                    return sk;
            st->state = TCP_SEQ_STATE_TIME_WAIT;
            sk = first_sk(&tcp_hashinfo.ehash[st->bucket].twchain);
        }
        for (; sk; sk = next_sk(sk))
            if (sk->sk_family == st->family)
                return sk;
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        st->offset = 0;
        do {
            if ((unsigned int)++st->bucket > tcp_hashinfo.ehash_mask)
                return nullptr;
        } while (empty_slot(st));
        spin_lock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
        sk = first_sk(&tcp_hashinfo.ehash[st->bucket].chain);
    }
}

void* established_get_first(tcp_iter_state* st)
{
    st->offset = 0;
    st->state = TCP_SEQ_STATE_ESTABLISHED;
    while ((unsigned int)st->bucket <= tcp_hashinfo.ehash_mask && empty_slot(st))
        ++st->bucket;
    if ((unsigned int)st->bucket > tcp_hashinfo.ehash_mask)
        return nullptr;
    spin_lock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
    return established_from(st, first_sk(&tcp_hashinfo.ehash[st->bucket].chain));
}

void* established_get_next(tcp_iter_state* st, void* cur)
{
    ++st->num;
    ++st->offset;
    return established_from(st, next_sk(static_cast<sock*>(cur)));
}

void* established_get_idx(tcp_iter_state* st, loff_t pos)
{
    void* rc = established_get_first(st);
    while (rc && pos) {
        rc = established_get_next(st, rc);
        --pos;
    }
    return rc;
}

void* tcp_get_idx(tcp_iter_state* st, loff_t pos)
{
    st->state = TCP_SEQ_STATE_LISTENING;
    void* rc = listening_get_idx(st, &pos);
    if (!rc) {
        st->bucket = 0;
        rc = established_get_idx(st, pos);
    }
    return rc;
}

// Walks the remembered bucket again from its start to the remembered
// offset; null when that place is gone.
void* tcp_seek_last_pos(tcp_iter_state* st)
{
    const int orig_num = st->num;
    int offset = st->offset;
    void* rc = nullptr;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
    case TCP_SEQ_STATE_LISTENING:
        if (st->bucket < INET_LHTABLE_SIZE) {
            st->state = TCP_SEQ_STATE_LISTENING;
            rc = listening_get_next(st, nullptr);
            for (; offset && rc; offset--)
                rc = listening_get_next(st, rc);
            if (rc)
                break;
        }
        st->bucket = 0;
        offset = 0;
        [[fallthrough]];
    case TCP_SEQ_STATE_ESTABLISHED:
    case TCP_SEQ_STATE_TIME_WAIT:
        if ((unsigned int)st->bucket > tcp_hashinfo.ehash_mask)
            break;
        rc = established_get_first(st);
        for (; offset && rc; offset--)
            rc = established_get_next(st, rc);
        break;
    }
    st->num = orig_num;
    return rc;
}

void* tcp_seq_start(seq_file* f, loff_t* pos)
{
    tcp_iter_state* st = iter(f);
    void* rc = nullptr;
    if (*pos && *pos == st->last_pos)
        rc = tcp_seek_last_pos(st);
    if (!rc) {
        st->state = TCP_SEQ_STATE_LISTENING;
        st->num = 0;
        st->bucket = 0;
        st->offset = 0;
        rc = *pos ? tcp_get_idx(st, *pos - 1) : SEQ_START_TOKEN;
    }
    st->last_pos = *pos;
    return rc;
}

void* tcp_seq_next(seq_file* f, void* v, loff_t* pos)
{
    tcp_iter_state* st = iter(f);
    void* rc;
    if (v == SEQ_START_TOKEN) {
        rc = tcp_get_idx(st, 0);
    } else if (st->state == TCP_SEQ_STATE_LISTENING || st->state == TCP_SEQ_STATE_OPENREQ) {
        rc = listening_get_next(st, v);
        if (!rc) {
            st->bucket = 0;
            rc = established_get_first(st);
        }
    } else {
        rc = established_get_next(st, v);
    }
    ++*pos;
    st->last_pos = *pos;
    return rc;
}

// Releases exactly the locks the walk's place holds.
void tcp_seq_stop(seq_file* f, void* v)
{
    tcp_iter_state* st = iter(f);
    if (!v || v == SEQ_START_TOKEN)
        return;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
        read_unlock_bh(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
        [[fallthrough]];
    case TCP_SEQ_STATE_LISTENING:
        spin_unlock_bh(&lbucket(st)->lock);
        break;
    default:
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
        break;
    }
}

int tcp4_seq_show(seq_file* f, void* v)
{
    const tcp_iter_state* st = iter(f);
    if (v == SEQ_START_TOKEN) {
        seq_printf(f, "%-*s\n", TMPSZ - 1,
                   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        return 0;
    }
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
        get_openreq4(st->syn_wait_sk, static_cast<const request_sock*>(v), f, st->num, st->uid);
        break;
    case TCP_SEQ_STATE_TIME_WAIT:
        get_timewait4_sock(inet_twsk(static_cast<sock*>(v)), f, st->num);
        break;
    default:
        get_tcp4_sock(static_cast<sock*>(v), f, st->num);
        break;
    }
    return 0;
}

int tcp_seq_open(inode* ino, file* f)
{
    auto* afinfo = static_cast<tcp_seq_afinfo*>(PDE_DATA(ino));
    auto* st = static_cast<tcp_iter_state*>(__seq_open_private(f, &afinfo->seq_ops, sizeof(tcp_iter_state)));
    if (!st)
        return -ENOMEM;
    st->family = afinfo->family;
    st->last_pos = 0;
    return 0;
}

tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = tcp_seq_open, .release = seq_release_private},
    .seq_ops = {.start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp4_seq_show},
};

int tcp_proc_register(net* n, tcp_seq_afinfo* afinfo)
{
    afinfo->seq_ops.start = tcp_seq_start;
    afinfo->seq_ops.next = tcp_seq_next;
    afinfo->seq_ops.stop = tcp_seq_stop;
    if (!proc_create_data(afinfo->name, S_IRUGO, n->proc_net, &afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

void tcp_proc_unregister(net* n, tcp_seq_afinfo* afinfo) { remove_proc_entry(afinfo->name, n->proc_net); }

int tcp4_proc_init_net(net* n) { return tcp_proc_register(n, &tcp4_seq_afinfo); }
void tcp4_proc_exit_net(net* n) { tcp_proc_unregister(n, &tcp4_seq_afinfo); }

pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

}  // namespace

extern "C" {

int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

}  // extern "C"
