// The record of a connection-oriented inet sock: its listen queues, its
// timers and delayed-ACK state, its congestion-control hook and the
// address-family operations it sends through.
#pragma once

#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <drelm/timer.h>
#include <drelm/jiffies.h>
#include <drelm/seqlock.h>

extern "C" {
struct inet_bind_bucket;
struct tcp_congestion_ops;
struct flowi4;

// What a connection sock needs of its address family.
struct inet_connection_sock_af_ops {
    int (*queue_xmit)(sk_buff* skb, flowi4* fl);
    void (*send_check)(sock* sk, sk_buff* skb);
    int (*rebuild_header)(sock* sk);
    void (*sk_rx_dst_set)(sock* sk, const sk_buff* skb);
    int (*conn_request)(sock* sk, sk_buff* skb);
    sock* (*syn_recv_sock)(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst);
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(sock* sk, int level, int optname, char* optval, unsigned int optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char* optval, int* optlen);
    void (*addr2sockaddr)(sock* sk, sockaddr* uaddr);
    int (*bind_conflict)(const sock* sk, const inet_bind_bucket* tb, bool relax);
};

struct inet_connection_sock {
    inet_sock icsk_inet;
    request_sock_queue icsk_accept_queue;
    inet_bind_bucket* icsk_bind_hash;
    unsigned long icsk_timeout;
    timer_list icsk_retransmit_timer;
    timer_list icsk_delack_timer;
    u32 icsk_rto;
    u32 icsk_pmtu_cookie;
    const tcp_congestion_ops* icsk_ca_ops;
    const inet_connection_sock_af_ops* icsk_af_ops;
    unsigned int (*icsk_sync_mss)(sock* sk, u32 pmtu);
    u8 icsk_ca_state;
    u8 icsk_retransmits;
    u8 icsk_pending;
    u8 icsk_backoff;
    u8 icsk_syn_retries;
    u8 icsk_probes_out;
    u16 icsk_ext_hdr_len;
    struct {
        u8 pending;
        u8 quick;
        u8 pingpong;
        u8 blocked;
        u32 ato;
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } icsk_ack;
    struct {
        int enabled;
        int search_high;
        int search_low;
        int probe_size;
    } icsk_mtup;
    u32 icsk_ca_priv[16];
    u32 icsk_user_timeout;
};
static_assert(__builtin_offsetof(inet_connection_sock, icsk_inet) == 0);
#define ICSK_CA_PRIV_SIZE (16 * sizeof(u32))

// Write-timer events.
#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_EARLY_RETRANS 4

// Bits of icsk_ack.pending.
enum inet_csk_ack_state_t { ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8 };

// The IPv4 part of a connection request.
struct inet_request_sock {
    request_sock req;
    u16 loc_port;   // network order, the listener's port
    u16 rmt_port;   // network order
    u32 loc_addr;
    u32 rmt_addr;
    u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
        no_srccheck : 1;
    ip_options_rcu* opt;
};
static inline inet_request_sock* inet_rsk(const request_sock* req)
{
    return reinterpret_cast<inet_request_sock*>(const_cast<request_sock*>(req));
}

extern int sysctl_local_port_range[2];
// Guards the local port range and the ping group range, read as pairs.
extern seqlock_t sysctl_local_ports_lock;

void inet_csk_init_xmit_timers(sock* sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(sock* sk);
void inet_csk_delete_keepalive_timer(sock* sk);
void inet_csk_reset_keepalive_timer(sock* sk, unsigned long timeout);
sock* inet_csk_accept(sock* sk, int flags, int* err);
int inet_csk_get_port(sock* sk, unsigned short snum);
int inet_csk_bind_conflict(const sock* sk, const inet_bind_bucket* tb, bool relax);
dst_entry* inet_csk_route_req(sock* sk, flowi4* fl4, const request_sock* req);
dst_entry* inet_csk_route_child_sock(sock* sk, sock* newsk, const request_sock* req);
sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority);
void inet_csk_destroy_sock(sock* sk);
int inet_csk_listen_start(sock* sk, int nr_table_entries);
void inet_csk_listen_stop(sock* sk);
void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout);
request_sock* inet_csk_search_req(const sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr);
void inet_csk_reqsk_queue_prune(sock* parent, unsigned long interval, unsigned long timeout,
                                unsigned long max_rto);
void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr);
int inet_csk_compat_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize);
void inet_get_local_port_range(int* low, int* high);
int inet_rtx_syn_ack(sock* parent, request_sock* req);
dst_entry* inet_csk_rebuild_route(sock* sk, flowi4* fl4);
dst_entry* inet_csk_update_pmtu(sock* sk, u32 mtu);

// One bit per port that no automatic choice may hand out.
extern unsigned long sysctl_local_reserved_ports[65536 / 8 / sizeof(unsigned long)];
}

static inline bool inet_is_reserved_local_port(int port)
{
    constexpr int bits = 8 * sizeof(unsigned long);
    return (sysctl_local_reserved_ports[port / bits] >> (port % bits)) & 1;
}

static inline inet_connection_sock* inet_csk(const sock* sk)
{
    return reinterpret_cast<inet_connection_sock*>(const_cast<sock*>(sk));
}
static inline void* inet_csk_ca(const sock* sk) { return inet_csk(sk)->icsk_ca_priv; }

static inline void inet_csk_schedule_ack(sock* sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline int inet_csk_ack_scheduled(const sock* sk) { return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED; }
static inline void inet_csk_delack_init(sock* sk)
{
    auto& a = inet_csk(sk)->icsk_ack;
    a.pending = a.quick = a.pingpong = a.blocked = 0;
    a.ato = 0;
    a.timeout = 0;
    a.lrcvtime = 0;
    a.last_seg_size = a.rcv_mss = 0;
}

// Stops one write-timer event; the timer itself is left to expire
// harmlessly, which is cheaper than deleting it on every ACK.
static inline void inet_csk_clear_xmit_timer(sock* sk, const int what)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
        icsk->icsk_pending = 0;
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
    }
}

static inline void inet_csk_reset_xmit_timer(sock* sk, const int what, unsigned long when,
                                             const unsigned long max_when)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (when > max_when)
        when = max_when;
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_EARLY_RETRANS) {
        icsk->icsk_pending = what == ICSK_TIME_EARLY_RETRANS ? ICSK_TIME_RETRANS : what;
        icsk->icsk_timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    }
}

// The first request in the SYN table starts the listener's pruning timer.
static inline void inet_csk_reqsk_queue_added(sock* sk, const unsigned long timeout)
{
    if (reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue) == 0)
        inet_csk_reset_keepalive_timer(sk, timeout);
}
static inline int inet_csk_reqsk_queue_len(const sock* sk) { return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue); }
static inline int inet_csk_reqsk_queue_young(const sock* sk)
{
    const listen_sock* l = inet_csk(sk)->icsk_accept_queue.listen_opt;
    return l ? l->qlen_young : 0;
}
static inline bool inet_csk_reqsk_queue_is_full(const sock* sk)
{
    return reqsk_queue_is_full(&inet_csk(sk)->icsk_accept_queue);
}
static inline void inet_csk_reqsk_queue_unlink(sock* sk, request_sock* req, request_sock** prev)
{
    reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req, prev);
}
static inline void inet_csk_reqsk_queue_removed(sock* sk, request_sock* req)
{
    reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
}
static inline void inet_csk_reqsk_queue_drop(sock* sk, request_sock* req, request_sock** prev)
{
    inet_csk_reqsk_queue_unlink(sk, req, prev);
    inet_csk_reqsk_queue_removed(sk, req);
    reqsk_free(req);
}
static inline void inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child)
{
    reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
}
static inline bool inet_csk_in_pingpong_mode(const sock* sk) { return inet_csk(sk)->icsk_ack.pingpong; }

static inline void sk_acceptq_removed(sock* sk) { sk->sk_ack_backlog--; }
static inline void sk_acceptq_added(sock* sk) { sk->sk_ack_backlog++; }
static inline bool sk_acceptq_is_full(const sock* sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }
