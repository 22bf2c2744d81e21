// Neighbour tables: the link-layer address of a next hop on a device, its
// reachability state machine, the packets waiting for resolution and the
// output function that sends through it; proxy entries and the delayed
// proxy-answer queue.
#pragma once

#include <drelm/types.h>
#include <drelm/percpu.h>
#include <drelm/netdevice.h>
#include <drelm/etherdevice.h>
#include <drelm/skbuff.h>
#include <drelm/seqlock.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/rcupdate.h>
#include <asm/atomic.h>
#include <net/dst.h>

// Reachability states.
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

// Entry flags.
#define NTF_USE 0x01
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

// Update flags.
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
#define NEIGH_UPDATE_F_ADMIN 0x80000000

#define HH_DATA_MOD 16
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len - 1) & (HH_DATA_MOD - 1)) + 1))
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))

extern "C" {
struct neighbour;
struct neigh_table;
struct ctl_table_header;

struct neigh_parms {
    net_device* dev;
    neigh_parms* next;
    int (*neigh_setup)(neighbour* n);
    void (*neigh_cleanup)(neighbour* n);
    neigh_table* tbl;
    void* sysctl_table;
    int dead;
    atomic_t refcnt;
    rcu_head rcu_head;
    int base_reachable_time;
    int retrans_time;
    int gc_staletime;
    int reachable_time;
    int delay_probe_time;
    int queue_len_bytes;
    int ucast_probes;
    int app_probes;
    int mcast_probes;
    int anycast_delay;
    int proxy_delay;
    int proxy_qlen;
    int locktime;
};

struct neigh_statistics {
    u32 allocs;
    u32 destroys;
    u32 hash_grows;
    u32 res_failed;
    u32 lookups;
    u32 hits;
    u32 rcv_probes_mcast;
    u32 rcv_probes_ucast;
    u32 periodic_gc_runs;
    u32 forced_gc_runs;
    u32 unres_discards;
};

// Counted on the running CPU; readers sum over the possible CPUs.
#define NEIGH_CACHE_STAT_INC(tbl, field) this_cpu_inc((tbl)->stats->field)

struct neigh_ops {
    int family;
    void (*solicit)(neighbour* n, sk_buff* skb);
    void (*error_report)(neighbour* n, sk_buff* skb);
    int (*output)(neighbour* n, sk_buff* skb);
    int (*connected_output)(neighbour* n, sk_buff* skb);
};

struct neighbour {
    neighbour* next;
    neigh_table* tbl;
    neigh_parms* parms;
    unsigned long confirmed;
    unsigned long updated;
    rwlock_t lock;
    atomic_t refcnt;
    sk_buff_head arp_queue;
    unsigned int arp_queue_len_bytes;
    timer_list timer;
    unsigned long used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    seqlock_t ha_lock;
    unsigned char ha[32] __attribute__((aligned(8)));
    hh_cache hh;
    int (*output)(neighbour* n, sk_buff* skb);
    const neigh_ops* ops;
    rcu_head rcu;
    net_device* dev;
    u8 primary_key[0];
};

// Proxy entries hash into 16 buckets.
constexpr unsigned int PNEIGH_HASHMASK = 0xF;

struct pneigh_entry {
    pneigh_entry* next;
    net_device* dev;
    u8 flags;
    u8 key[0];
};

struct neigh_hash_table {
    neighbour** hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[4];
    rcu_head rcu;
};

struct neigh_table {
    neigh_table* next;
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void* pkey, const net_device* dev, u32* hash_rnd);
    int (*constructor)(neighbour* n);
    int (*pconstructor)(pneigh_entry* n);
    void (*pdestructor)(pneigh_entry* n);
    void (*proxy_redo)(sk_buff* skb);
    const char* id;
    neigh_parms parms;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    delayed_work gc_work;
    timer_list proxy_timer;
    sk_buff_head proxy_queue;
    atomic_t entries;
    rwlock_t lock;
    unsigned long last_rand;
    neigh_statistics __percpu* stats;
    neigh_hash_table* nht;
    pneigh_entry** phash_buckets;
};

// The control block of a packet waiting on the proxy queue.
struct neighbour_cb {
    unsigned long sched_next;
    unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) (reinterpret_cast<neighbour_cb*>((skb)->cb))

void neigh_table_init(neigh_table* tbl);
int neigh_table_clear(neigh_table* tbl);
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
neighbour* neigh_lookup_nodev(neigh_table* tbl, net* net, const void* pkey);
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref);
void neigh_destroy(neighbour* neigh);
int __neigh_event_send(neighbour* neigh, sk_buff* skb);
int neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags);
void neigh_changeaddr(neigh_table* tbl, net_device* dev);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
int neigh_resolve_output(neighbour* neigh, sk_buff* skb);
int neigh_connected_output(neighbour* neigh, sk_buff* skb);
int neigh_compat_output(neighbour* neigh, sk_buff* skb);
int neigh_direct_output(neighbour* neigh, sk_buff* skb);
int neigh_blackhole(neighbour* neigh, sk_buff* skb);
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, net_device* dev);
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb);
pneigh_entry* pneigh_lookup(neigh_table* tbl, net* net, const void* key, net_device* dev, int creat);
pneigh_entry* __pneigh_lookup(neigh_table* tbl, net* net, const void* key, net_device* dev);
int pneigh_delete(neigh_table* tbl, net* net, const void* key, net_device* dev);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*));
void neigh_app_ns(neighbour* n);
// The table's statistics and netlink side.
void neigh_notify_change(neighbour* n, int type, int flags);
int neigh_netlink_init(void);
int neigh_stat_proc_create(neigh_table* tbl);
void neigh_stat_proc_remove(neigh_table* tbl);
int neigh_sysctl_register(net_device* dev, neigh_parms* p, const char* p_name);
void neigh_sysctl_unregister(neigh_parms* p);

// Walking a table for a /proc file: the seq_file's private record.
struct seq_file;
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
struct neigh_seq_state {
    neigh_table* tbl;
    neigh_hash_table* nht;
    unsigned int bucket;
    unsigned int flags;
};
void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned int neigh_seq_flags);
void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos);
void neigh_seq_stop(seq_file* seq, void* v);
}

static inline void neigh_release(neighbour* neigh)
{
    if (atomic_dec_and_test(&neigh->refcnt))
        neigh_destroy(neigh);
}
static inline neighbour* neigh_clone(neighbour* neigh)
{
    if (neigh)
        atomic_inc(&neigh->refcnt);
    return neigh;
}
#define neigh_hold(n) atomic_inc(&(n)->refcnt)
static inline void neigh_confirm(neighbour* neigh)
{
    if (neigh)
        neigh->confirmed = jiffies;
}
static inline int neigh_event_send(neighbour* neigh, sk_buff* skb)
{
    unsigned long now = jiffies;
    if (neigh->used != now)
        neigh->used = now;
    if (!(neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(neigh, skb);
    return 0;
}
static inline neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}
static inline neighbour* __neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, int creat)
{
    neighbour* n = neigh_lookup(tbl, pkey, dev);
    if (n || !creat)
        return n;
    n = neigh_create(tbl, pkey, dev);
    return IS_ERR(n) ? nullptr : n;
}
static inline neighbour* __neigh_lookup_errno(neigh_table* tbl, const void* pkey, net_device* dev)
{
    neighbour* n = neigh_lookup(tbl, pkey, dev);
    if (n)
        return n;
    return neigh_create(tbl, pkey, dev);
}
// Sends with the header cached in the entry, copying a ready-made link
// header in front of the packet.
static inline int neigh_hh_output(const hh_cache* hh, sk_buff* skb)
{
    unsigned int seq;
    int hh_len;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        hh_len = hh->hh_len;
        if (likely(hh_len <= HH_DATA_MOD)) {
            memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            int hh_alen = HH_DATA_ALIGN(hh_len);
            memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(&hh->hh_lock, seq));
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}
static inline int neigh_output(neighbour* n, sk_buff* skb)
{
    const hh_cache* hh = &n->hh;
    if ((n->nud_state & NUD_CONNECTED) && hh->hh_len)
        return neigh_hh_output(hh, skb);
    return n->output(n, skb);
}
static inline void* neighbour_priv(const neighbour* n) { return const_cast<u8*>(n->primary_key); }
