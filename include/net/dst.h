// Destination entries: the protocol-independent head of every route, with
// the output device, the input and output functions a packet bound to it
// runs, its metrics and its reference count; and the network-event chain.
#pragma once

#include <drelm/types.h>
#include <drelm/skbuff.h>
#include <drelm/netdevice.h>
#include <drelm/rcupdate.h>
#include <drelm/jiffies.h>
#include <drelm/notifier.h>
#include <asm/atomic.h>

// dst_entry flags.
#define DST_HOST 0x0001
#define DST_NOXFRM 0x0002
#define DST_NOPOLICY 0x0004
#define DST_NOHASH 0x0008
#define DST_NOCACHE 0x0010
#define DST_NOCOUNT 0x0020
#define DST_NOPEER 0x0040
#define DST_FAKE_RTABLE 0x0080
#define DST_XFRM_TUNNEL 0x0100

#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2
#define DST_OBSOLETE_FORCE_CHK (-1)
#define DST_OBSOLETE_KILL (-2)

// Route metrics (index = attribute - 1).
enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    __RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)
#define DST_METRICS_READ_ONLY 0x1ul
#define DST_METRICS_PTR(X) ((u32*)((X) & ~DST_METRICS_READ_ONLY))

#define NETEVENT_NEIGH_UPDATE 1
#define NETEVENT_REDIRECT 2

extern "C" {
struct dst_entry;
struct neighbour;
struct sock;
struct kmem_cache;

struct dst_ops {
    u16 family;
    u16 protocol;
    unsigned int gc_thresh;
    int (*gc)(dst_ops* ops);
    dst_entry* (*check)(dst_entry* dst, u32 cookie);
    unsigned int (*default_advmss)(const dst_entry* dst);
    unsigned int (*mtu)(const dst_entry* dst);
    u32* (*cow_metrics)(dst_entry* dst, unsigned long old);
    void (*destroy)(dst_entry* dst);
    void (*ifdown)(dst_entry* dst, net_device* dev, int how);
    dst_entry* (*negative_advice)(dst_entry* dst);
    void (*link_failure)(sk_buff* skb);
    void (*update_pmtu)(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu);
    void (*redirect)(dst_entry* dst, sock* sk, sk_buff* skb);
    int (*local_out)(sk_buff* skb);
    neighbour* (*neigh_lookup)(const dst_entry* dst, sk_buff* skb, const void* daddr);
    kmem_cache* kmem_cachep;
    atomic_t entries;
};

struct dst_entry {
    rcu_head rcu_head;
    dst_entry* child;
    net_device* dev;
    dst_ops* ops;
    unsigned long _metrics;
    unsigned long expires;
    dst_entry* path;
    dst_entry* from;
    void* xfrm;
    int (*input)(sk_buff* skb);
    int (*output)(sk_buff* skb);
    unsigned short flags;
    unsigned short pending_confirm;
    short error;
    short obsolete;
    unsigned short header_len;
    unsigned short trailer_len;
    // The counters live on their own cache line, away from the
    // read-mostly fields above.
    alignas(64) atomic_t __refcnt;
    int __use;
    unsigned long lastuse;
    dst_entry* next;
};
static_assert(__builtin_offsetof(dst_entry, __refcnt) == 64);

extern const u32 dst_default_metrics[RTAX_MAX];

void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete, unsigned short flags);
int dst_discard(sk_buff* skb);
void dst_release(dst_entry* dst);
void __dst_free(dst_entry* dst);
dst_entry* dst_destroy(dst_entry* dst);
u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old);
void skb_dst_set_noref(sk_buff* skb, dst_entry* dst);
void dst_init(void);
// Counts of the collector, for tests.
void dst_gc_stats(unsigned int* garbage, unsigned int* busy);

int register_netevent_notifier(notifier_block* nb);
int unregister_netevent_notifier(notifier_block* nb);
int call_netevent_notifiers(unsigned long val, void* v);
}

static inline dst_entry* skb_dst(const sk_buff* skb)
{
    return reinterpret_cast<dst_entry*>(skb->route_ref & ~SKB_DST_NOREF);
}
static inline void skb_dst_set(sk_buff* skb, dst_entry* dst) { skb->route_ref = reinterpret_cast<unsigned long>(dst); }
static inline bool skb_dst_is_noref(const sk_buff* skb) { return (skb->route_ref & SKB_DST_NOREF) && skb_dst(skb); }
static inline void dst_hold(dst_entry* dst) { atomic_inc(&dst->__refcnt); }
static inline void dst_use(dst_entry* dst, unsigned long time)
{
    dst_hold(dst);
    dst->__use++;
    dst->lastuse = time;
}
static inline void dst_use_noref(dst_entry* dst, unsigned long time)
{
    dst->__use++;
    dst->lastuse = time;
}
static inline dst_entry* dst_clone(dst_entry* dst)
{
    if (dst)
        atomic_inc(&dst->__refcnt);
    return dst;
}
static inline void refdst_drop(unsigned long refdst)
{
    if (!(refdst & SKB_DST_NOREF))
        dst_release(reinterpret_cast<dst_entry*>(refdst & ~SKB_DST_NOREF));
}
static inline void skb_dst_drop(sk_buff* skb)
{
    if (skb->route_ref) {
        refdst_drop(skb->route_ref);
        skb->route_ref = 0;
    }
}
static inline void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb)
{
    nskb->route_ref = oskb->route_ref;
    if (!(nskb->route_ref & SKB_DST_NOREF))
        dst_clone(skb_dst(nskb));
}
// Turns a borrowed route into a counted one before the packet leaves the
// current read section.
static inline void skb_dst_force(sk_buff* skb)
{
    if (skb_dst_is_noref(skb)) {
        skb->route_ref &= ~SKB_DST_NOREF;
        dst_clone(skb_dst(skb));
    }
}
static inline void dst_free(dst_entry* dst)
{
    if (dst->obsolete > 0)
        return;
    if (!atomic_read(&dst->__refcnt)) {
        dst = dst_destroy(dst);
        if (!dst)
            return;
    }
    __dst_free(dst);
}
static inline u32* dst_metrics_write_ptr(dst_entry* dst)
{
    unsigned long p = dst->_metrics;
    if (p & DST_METRICS_READ_ONLY)
        return dst->ops->cow_metrics(dst, p);
    return DST_METRICS_PTR(p);
}
static inline void dst_init_metrics(dst_entry* dst, const u32* src_metrics, bool read_only)
{
    dst->_metrics = reinterpret_cast<unsigned long>(src_metrics) | (read_only ? DST_METRICS_READ_ONLY : 0);
}
static inline u32* dst_metrics_ptr(dst_entry* dst) { return DST_METRICS_PTR(dst->_metrics); }
static inline u32 dst_metric_raw(const dst_entry* dst, int metric) { return DST_METRICS_PTR(dst->_metrics)[metric - 1]; }
static inline u32 dst_metric(const dst_entry* dst, int metric) { return dst_metric_raw(dst, metric); }
static inline void dst_metric_set(dst_entry* dst, int metric, u32 val)
{
    u32* p = dst_metrics_write_ptr(dst);
    if (p)
        p[metric - 1] = val;
}
static inline bool dst_metric_locked(const dst_entry* dst, int metric)
{
    return dst_metric(dst, RTAX_LOCK) & (1 << metric);
}
static inline u32 dst_mtu(const dst_entry* dst) { return dst->ops->mtu(dst); }
static inline void dst_confirm(dst_entry* dst)
{
    if (dst)
        dst->pending_confirm = 1;
}
static inline int dst_input(sk_buff* skb) { return skb_dst(skb)->input(skb); }
static inline int dst_output(sk_buff* skb) { return skb_dst(skb)->output(skb); }
static inline dst_entry* dst_check(dst_entry* dst, u32 cookie)
{
    if (dst->obsolete)
        dst = dst->ops->check(dst, cookie);
    return dst;
}
static inline void dst_link_failure(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
}
static inline neighbour* dst_neigh_lookup_skb(const dst_entry* dst, sk_buff* skb)
{
    return dst->ops->neigh_lookup(dst, skb, nullptr);
}

// The route a socket keeps for its traffic, guarded by sk_dst_lock for
// writers.
#include <net/sock.h>

static inline dst_entry* __sk_dst_get(const sock* sk) { return static_cast<dst_entry*>(sk->sk_dst_cache); }
static inline dst_entry* sk_dst_get(sock* sk)
{
    spin_lock_bh(&sk->sk_dst_lock);
    dst_entry* dst = dst_clone(__sk_dst_get(sk));
    spin_unlock_bh(&sk->sk_dst_lock);
    return dst;
}
static inline void __sk_dst_set(sock* sk, dst_entry* dst)
{
    dst_entry* old = __sk_dst_get(sk);
    sk_tx_queue_clear(sk);
    sk->sk_dst_cache = dst;
    dst_release(old);
}
static inline void sk_dst_set(sock* sk, dst_entry* dst)
{
    spin_lock_bh(&sk->sk_dst_lock);
    __sk_dst_set(sk, dst);
    spin_unlock_bh(&sk->sk_dst_lock);
}
static inline void __sk_dst_reset(sock* sk) { __sk_dst_set(sk, nullptr); }
static inline void sk_dst_reset(sock* sk)
{
    spin_lock_bh(&sk->sk_dst_lock);
    __sk_dst_reset(sk);
    spin_unlock_bh(&sk->sk_dst_lock);
}
static inline dst_entry* __sk_dst_check(sock* sk, u32 cookie)
{
    dst_entry* dst = __sk_dst_get(sk);
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        sk_tx_queue_clear(sk);
        sk->sk_dst_cache = nullptr;
        dst_release(dst);
        return nullptr;
    }
    return dst;
}
static inline dst_entry* sk_dst_check(sock* sk, u32 cookie)
{
    dst_entry* dst = sk_dst_get(sk);
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        sk_dst_reset(sk);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}
