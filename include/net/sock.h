// The protocol half of a socket.  Every protocol embeds the generic sock
// at the start of its own record and describes itself with a proto
// record; the fields shared with time-wait records come first.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/list_nulls.h>
#include <drelm/gfp.h>
#include <drelm/ktime.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/wait.h>
#include <drelm/skbuff.h>
#include <drelm/net.h>
#include <drelm/sched.h>
#include <asm/atomic.h>

// Connection states kept in skc_state.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
};

// Bits of sk_flags.
enum sock_flags {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_DESTROY = 5,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_QUEUE_SHRUNK = 14,
    SOCK_MEMALLOC = 15,
    SOCK_TIMESTAMPING_TX_HARDWARE = 16,
    SOCK_TIMESTAMPING_TX_SOFTWARE = 17,
    SOCK_TIMESTAMPING_RX_HARDWARE = 18,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 19,
    SOCK_TIMESTAMPING_SOFTWARE = 20,
    SOCK_TIMESTAMPING_RAW_HARDWARE = 21,
    SOCK_TIMESTAMPING_SYS_HARDWARE = 22,
    SOCK_FASYNC = 23,
    SOCK_RXQ_OVFL = 24,
    SOCK_ZEROCOPY = 25,
    SOCK_WIFI_STATUS = 26,
    SOCK_NOFCS = 27,
    SOCK_FILTER_LOCKED = 28,
};

// Bits of sk_userlocks.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 2232
#define SK_MEM_QUANTUM 4096
#define SK_MEM_QUANTUM_SHIFT 12
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Slots of the per-protocol in-use counters.
#define PROTO_INUSE_NR 64

extern "C" {
struct proto;
struct net;
struct socket;
struct socket_wq;
struct sk_filter_rec;
struct msghdr;
struct kiocb;
struct page;
struct cred;
struct pid;
struct module;
struct request_sock_ops;
struct dst_entry;
struct seq_file;

struct sock_common {
    u32 skc_daddr;
    u32 skc_rcv_saddr;
    u32 skc_hash;
    u16 skc_dport;
    u16 skc_num;
    u16 skc_family;
    u8 skc_state;
    u8 skc_reuse : 4, skc_reuseport : 4;
    int skc_bound_dev_if;
    // TCP links the bind bucket's owners here; UDP its address-and-port
    // slot.
    union {
        hlist_node skc_bind_node;
        hlist_node skc_portaddr_node;
    };
    proto* skc_prot;
    hlist_node skc_node;
    int skc_tx_queue_mapping;
    atomic_t skc_refcnt;
};

// The owner lock: a process owns the sock while owned is 1; reception
// looks at owned under slock.
struct socket_lock_t {
    spinlock_t slock;
    int owned;
    wait_queue_head wq;
};

struct sock {
    sock_common __sk_common;
    socket_lock_t sk_lock;
    sk_buff_head sk_receive_queue;
    struct {
        atomic_t rmem_alloc;
        int len;
        sk_buff* head;
        sk_buff* tail;
    } sk_backlog;
    int sk_forward_alloc;
    u32 sk_rxhash;
    atomic_t sk_drops;
    int sk_rcvbuf;
    sk_filter_rec* sk_filter_ptr;
    socket_wq* sk_wq;
    void* sk_policy[2];
    unsigned long sk_flags;
    void* sk_rx_dst;
    void* sk_dst_cache;
    spinlock_t sk_dst_lock;
    atomic_t sk_wmem_alloc;
    atomic_t sk_omem_alloc;
    int sk_sndbuf;
    sk_buff_head sk_write_queue;
    unsigned int sk_shutdown : 2, sk_no_check : 2, sk_userlocks : 4, sk_protocol : 8, sk_type : 16;
    int sk_wmem_queued;
    gfp_t sk_allocation;
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    u16 sk_gso_max_segs;
    int sk_rcvlowat;
    unsigned long sk_lingertime;
    sk_buff_head sk_error_queue;
    proto* sk_prot_creator;
    rwlock_t sk_callback_lock;
    int sk_err, sk_err_soft;
    u16 sk_ack_backlog;
    u16 sk_max_ack_backlog;
    u32 sk_priority;
    pid* sk_peer_pid;
    const cred* sk_peer_cred;
    long sk_rcvtimeo;
    long sk_sndtimeo;
    void* sk_protinfo;
    timer_list sk_timer;
    ktime_t sk_stamp;
    socket* sk_socket;
    void* sk_user_data;
    page_frag sk_frag;
    sk_buff* sk_send_head;
    int sk_peek_off;
    int sk_write_pending;
    u32 sk_mark;
    u32 sk_classid;
    void* sk_cgrp;
    void (*sk_state_change)(sock* sk);
    void (*sk_data_ready)(sock* sk, int bytes);
    void (*sk_write_space)(sock* sk);
    void (*sk_error_report)(sock* sk);
    int (*sk_backlog_rcv)(sock* sk, sk_buff* skb);
    void (*sk_destruct)(sock* sk);
    // Only the initial namespace exists; the field keeps callers honest.
    net* sk_net;
};
static_assert(__builtin_offsetof(sock, __sk_common) == 0);

#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_hash __sk_common.skc_hash
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_portaddr_node __sk_common.skc_portaddr_node
#define sk_prot __sk_common.skc_prot
#define sk_node __sk_common.skc_node
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_refcnt __sk_common.skc_refcnt

struct proto {
    void (*close)(sock* sk, long timeout);
    int (*connect)(sock* sk, sockaddr* uaddr, int addr_len);
    int (*disconnect)(sock* sk, int flags);
    sock* (*accept)(sock* sk, int flags, int* err);
    int (*ioctl)(sock* sk, int cmd, unsigned long arg);
    int (*init)(sock* sk);
    void (*destroy)(sock* sk);
    void (*shutdown)(sock* sk, int how);
    int (*setsockopt)(sock* sk, int level, int optname, char* optval, unsigned int optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char* optval, int* option);
    int (*sendmsg)(kiocb* iocb, sock* sk, msghdr* msg, size_t len);
    int (*recvmsg)(kiocb* iocb, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len);
    int (*sendpage)(sock* sk, page* page, int offset, size_t size, int flags);
    int (*bind)(sock* sk, sockaddr* uaddr, int addr_len);
    int (*backlog_rcv)(sock* sk, sk_buff* skb);
    void (*release_cb)(sock* sk);
    void (*mtu_reduced)(sock* sk);
    void (*hash)(sock* sk);
    void (*unhash)(sock* sk);
    void (*rehash)(sock* sk);
    int (*get_port)(sock* sk, unsigned short snum);
    void (*clear_sk)(sock* sk, int size);
    unsigned int inuse_idx;
    void (*enter_memory_pressure)(sock* sk);
    atomic_long_t* memory_allocated;
    struct percpu_counter* sockets_allocated;
    int* memory_pressure;
    long* sysctl_mem;
    int* sysctl_wmem;
    int* sysctl_rmem;
    int max_header;
    bool no_autobind;
    struct kmem_cache* slab;
    unsigned int obj_size;
    int slab_flags;
    struct percpu_counter* orphan_count;
    request_sock_ops* rsk_prot;
    struct timewait_sock_ops* twsk_prot;
    void* h;
    module* owner;
    char name[32];
    list_head node;
};

// Sockets entitled to the emergency reserves.
extern int memalloc_socks;
static inline bool sk_memalloc_socks(void) { return memalloc_socks != 0; }

extern int sysctl_optmem_max;
extern u32 sysctl_wmem_max;
extern u32 sysctl_rmem_max;
extern u32 sysctl_wmem_default;
extern u32 sysctl_rmem_default;

// Life of a sock.
sock* sk_alloc(net* net, int family, gfp_t priority, proto* prot);
void sk_free(sock* sk);
void __sk_free(sock* sk);
void sk_release_kernel(sock* sk);
sock* sk_clone_lock(const sock* sk, gfp_t priority);
void sock_init_data(socket* sock, struct sock* sk);
void sk_common_release(sock* sk);
void sk_prot_clear_portaddr_nulls(sock* sk, int size);
void sk_reset_timer(sock* sk, timer_list* timer, unsigned long expires);
void sk_stop_timer(sock* sk, timer_list* timer);
void sk_send_sigurg(sock* sk);
int sock_i_uid(sock* sk);
unsigned long sock_i_ino(sock* sk);
void sock_edemux(sk_buff* skb);

// Default callbacks.
void sock_def_readable(sock* sk, int len);
void sk_stream_write_space(sock* sk);

// Waits and checks of stream protocols around their send path.
int sk_stream_wait_connect(sock* sk, long* timeo_p);
int sk_stream_wait_memory(sock* sk, long* timeo_p);
void sk_stream_wait_close(sock* sk, long timeo);
int sk_stream_error(sock* sk, int flags, int err);
void sk_stream_kill_queues(sock* sk);

// The protocol registry.
int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
void sock_prot_inuse_add(net* net, proto* prot, int inc);
int sock_prot_inuse_get(net* net, proto* prot);

// The owner lock and receive queueing.
void lock_sock_nested(sock* sk, int subclass);
void release_sock(sock* sk);
bool lock_sock_fast(sock* sk);
int __sk_backlog_rcv(sock* sk, sk_buff* skb);
int sk_receive_skb(sock* sk, sk_buff* skb, const int nested);
bool sk_rcvqueues_full(const sock* sk, unsigned int limit);
int sk_add_backlog(sock* sk, sk_buff* skb, unsigned int limit);
// Appends without the limit check, for a segment that must not be lost.
void __sk_add_backlog(sock* sk, sk_buff* skb);
int sock_queue_rcv_skb(sock* sk, sk_buff* skb);
int sk_wait_data(sock* sk, long* timeo);

// Memory accounting and buffers charged to a sock.
int __sk_mem_schedule(sock* sk, int size, int kind);
// Charges a buffer the sock must queue whatever the protocol's memory (a
// FIN, a SYN): never refused, but counted against the limits like any other.
void sk_mem_schedule_forced(sock* sk, int size);
void __sk_mem_reclaim(sock* sk);
void sock_rfree(sk_buff* skb);
void sock_wfree(sk_buff* skb);
sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, gfp_t priority);
sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority);
void* sock_kmalloc(sock* sk, int size, gfp_t priority);
void sock_kfree_s(sock* sk, void* mem, int size);
sk_buff* sock_alloc_send_pskb(sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                              int* errcode);
sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode);
bool sk_page_frag_refill(sock* sk, page_frag* pfrag);
// Data is sent from the sock's own page fragment, or the task's when the
// sock may sleep for memory.
static inline page_frag* sk_page_frag(sock* sk)
{
    if (sk->sk_allocation & GFP_CAN_SLEEP)
        return &current->task_frag;
    return &sk->sk_frag;
}
void sk_set_memalloc(sock* sk);
void sk_clear_memalloc(sock* sk);

// Installs dst as the sock's cached route and takes the offloads of its
// device as the sock's route capabilities.
void sk_setup_caps(sock* sk, dst_entry* dst);

// Receive flow steering: a socket's calls record the processor they run on
// for the flow its packets hash to, so that the flow's later packets are
// handled there; a closing socket gives the entry up, and a socket whose
// flow hash changed drops the old entry before taking the new one.
void sock_rps_record_flow(const sock* sk);
void sock_rps_reset_flow(const sock* sk);
void sock_rps_save_rxhash(sock* sk, const sk_buff* skb);

// The keep-alive switch of TCP.

// Socket-level options.
int sock_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen);
int sock_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
void sock_enable_timestamp(sock* sk, int flag);
void sock_disable_timestamp(sock* sk, unsigned long flags);
int sock_get_timestamp(sock* sk, struct timeval* userstamp);
int sock_get_timestampns(sock* sk, struct timespec* userstamp);
int sock_tx_timestamp(sock* sk, u8* tx_flags);

// The generic refusals of families without an operation.
int sock_no_bind(socket* sock, sockaddr* saddr, int len);
int sock_no_connect(socket* sock, sockaddr* saddr, int len, int flags);
int sock_no_socketpair(socket* sock1, socket* sock2);
int sock_no_accept(socket* sock, socket* newsock, int flags);
int sock_no_getname(socket* sock, sockaddr* saddr, int* len, int peer);
unsigned int sock_no_poll(file* f, socket* sock, struct poll_table_struct* pt);
int sock_no_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket* sock, int backlog);
int sock_no_shutdown(socket* sock, int how);
int sock_no_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen);
int sock_no_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int sock_no_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int sock_no_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
int sock_no_mmap(file* f, socket* sock, struct vm_area_struct* vma);
ssize_t sock_no_sendpage(socket* sock, page* page, int offset, size_t size, int flags);
int sock_common_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int sock_common_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen);
int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags);

// The datagram receive helpers.
sk_buff* __skb_recv_datagram(sock* sk, unsigned int flags, int* peeked, int* off, int* err);
sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err);
void skb_free_datagram(sock* sk, sk_buff* skb);
void skb_free_datagram_locked(sock* sk, sk_buff* skb);
int skb_kill_datagram(sock* sk, sk_buff* skb, unsigned int flags);
int skb_copy_datagram_iovec(const sk_buff* from, int offset, iovec* to, int size);
int skb_copy_datagram_const_iovec(const sk_buff* from, int offset, const iovec* to, int to_offset, int size);
int skb_copy_datagram_from_iovec(sk_buff* skb, int offset, const iovec* from, int from_offset, int len);
int skb_copy_and_csum_datagram_iovec(sk_buff* skb, int hlen, iovec* iov);
__sum16 __skb_checksum_complete_head(sk_buff* skb, int len);
__sum16 __skb_checksum_complete(sk_buff* skb);
unsigned int datagram_poll(file* f, socket* sock, struct poll_table_struct* wait);

// Control messages.
void __sock_recv_timestamp(msghdr* msg, sock* sk, sk_buff* skb);
void __sock_recv_wifi_status(msghdr* msg, sock* sk, sk_buff* skb);
void __sock_recv_ts_and_drops(msghdr* msg, sock* sk, sk_buff* skb);
}

static inline net* sock_net(const sock* sk) { return sk->sk_net; }
static inline void sock_net_set(sock* sk, net* n) { sk->sk_net = n; }
// The sock's route can take segments longer than one MSS: every feature
// bit of its segmentation type is among the route's capabilities.
static inline bool sk_can_gso(const sock* sk)
{
    u64 need = (u64)sk->sk_gso_type << 16;
    return need && (sk->sk_route_caps & need) == need;
}
static inline void sock_hold(sock* sk) { atomic_inc(&sk->sk_refcnt); }
// Drops a reference the caller knows is not the last.
static inline void __sock_put(sock* sk) { atomic_dec(&sk->sk_refcnt); }
static inline void sock_put(sock* sk)
{
    if (atomic_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

static inline bool sock_flag(const sock* sk, sock_flags flag) { return (sk->sk_flags >> flag) & 1; }

// Debug-level messages about a sock whose owner turned SO_DEBUG on.
#define SOCK_DEBUG(sk, ...)                    \
    do {                                       \
        if (sock_flag((sk), SOCK_DBG))         \
            printk(KERN_DEBUG __VA_ARGS__);    \
    } while (0)

static inline void sock_set_flag(sock* sk, sock_flags flag) { sk->sk_flags |= 1ul << flag; }
static inline void sock_reset_flag(sock* sk, sock_flags flag) { sk->sk_flags &= ~(1ul << flag); }
static inline void sock_valbool_flag(sock* sk, sock_flags bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}

static inline void lock_sock(sock* sk) { lock_sock_nested(sk, 0); }
// Holds a socket's owner lock for the life of a scope.
using sock_lock_guard = lock_guard<sock, lock_sock, release_sock>;
static_assert(is_scope_holder_v<sock_lock_guard>);
static inline bool sock_owned_by_user(const sock* sk) { return sk->sk_lock.owned; }
static inline void unlock_sock_fast(sock* sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}
#define bh_lock_sock(sk) spin_lock(&((sk)->sk_lock.slock))
#define bh_unlock_sock(sk) spin_unlock(&((sk)->sk_lock.slock))

static inline int sk_rmem_alloc_get(const sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
static inline int sk_wmem_alloc_get(const sock* sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }
static inline bool sk_has_account(const sock* sk) { return sk->sk_prot->memory_allocated != nullptr; }
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
static inline void sk_mem_charge(sock* sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(sock* sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc += size;
}
static inline void sk_mem_reclaim(sock* sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}
static inline bool sk_rmem_schedule(sock* sk, sk_buff* skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb->pfmemalloc;
}
static inline void skb_set_owner_r(sk_buff* skb, sock* sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(skb->truesize, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, skb->truesize);
}
static inline void skb_set_owner_w(sk_buff* skb, sock* sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    atomic_add(skb->truesize, &sk->sk_wmem_alloc);
}

static inline long sock_rcvtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
static inline int sock_error(sock* sk)
{
    if (!sk->sk_err)
        return 0;
    return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
}
static inline int sock_writeable(const sock* sk) { return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1); }

static inline wait_queue_head* sk_sleep(sock* sk) { return &sk->sk_wq->wait; }

static inline int sk_stream_min_wspace(const sock* sk) { return sk->sk_wmem_queued >> 1; }
static inline int sk_stream_wspace(const sock* sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }
static inline bool sk_stream_memory_free(const sock* sk) { return sk->sk_wmem_queued < sk->sk_sndbuf; }

static inline void sock_orphan(sock* sk)
{
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sk_tx_queue_clear(sock* sk) { sk->sk_tx_queue_mapping = -1; }

// Hash links of socks: sk_node in a protocol's lookup hash, sk_bind_node
// in a bind or group list.
static inline void __sk_add_node(sock* sk, hlist_head* list) { hlist_add_head(&sk->sk_node, list); }
static inline void sk_add_node(sock* sk, hlist_head* list)
{
    sock_hold(sk);
    __sk_add_node(sk, list);
}
static inline bool sk_del_node_init(sock* sk)
{
    if (hlist_unhashed(&sk->sk_node))
        return false;
    hlist_del_init(&sk->sk_node);
    // The hash held a reference; the caller still holds one.
    __sock_put(sk);
    return true;
}
static inline void sk_add_bind_node(sock* sk, hlist_head* list) { hlist_add_head(&sk->sk_bind_node, list); }
static inline void __sk_del_bind_node(sock* sk) { hlist_del_init(&sk->sk_bind_node); }

// The same link in a nulls-ended chain walked by lock-free readers: the
// writer (holding the chain's lock) publishes a sock only with its links
// set, and an unlinked sock keeps its forward link so that a reader
// standing on it still reaches an end marker.
static inline void __sk_nulls_add_node_rcu(sock* sk, hlist_head* list) { hlist_nulls_add_head_rcu(&sk->sk_node, list); }
static inline void sk_nulls_add_node_rcu(sock* sk, hlist_head* list)
{
    sock_hold(sk);
    __sk_nulls_add_node_rcu(sk, list);
}
static inline bool __sk_nulls_del_node_init_rcu(sock* sk)
{
    if (hlist_unhashed(&sk->sk_node))
        return false;
    hlist_nulls_del_init_rcu(&sk->sk_node);
    return true;
}
static inline bool sk_nulls_del_node_init_rcu(sock* sk)
{
    if (!__sk_nulls_del_node_init_rcu(sk))
        return false;
    __sock_put(sk);
    return true;
}

#define sk_for_each(__sk, list) hlist_for_each_entry(__sk, list, sk_node)
#define sk_for_each_safe(__sk, tmp, list) hlist_for_each_entry_safe(__sk, tmp, list, sk_node)
#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)
#define sk_for_each_bound_safe(__sk, tmp, list) hlist_for_each_entry_safe(__sk, tmp, list, sk_bind_node)
#define sk_nulls_for_each(__sk, node, list) hlist_nulls_for_each_entry(__sk, node, list, sk_node)
#define sk_nulls_for_each_rcu(__sk, node, list) hlist_nulls_for_each_entry_rcu(__sk, node, list, sk_node)

static inline bool sk_unhashed(const sock* sk) { return hlist_unhashed(&sk->sk_node); }
static inline bool sk_hashed(const sock* sk) { return !sk_unhashed(sk); }

static inline void sock_recv_ts_and_drops(msghdr* msg, sock* sk, sk_buff* skb)
{
    __sock_recv_ts_and_drops(msg, sk, skb);
}

// The sock of a protocol record that embeds it first.
#define sk_entry(ptr, type) container_of(ptr, type, sk)
