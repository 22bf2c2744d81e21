// The connection hash tables of a connection protocol: established and
// TIME-WAIT socks by their four-tuple, listeners by local port, and the
// bind buckets that own local ports.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/list_nulls.h>
#include <drelm/spinlock.h>
#include <drelm/slab.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <net/sock.h>
#include <net/inet_sock.h>

#define INET_LHTABLE_SIZE 32
#define LISTENING_NULLS_BASE (1U << 29)

extern "C" {
struct inet_timewait_sock;

// Both chains of slot i are nulls-ended with the value i, the listening
// bucket i with LISTENING_NULLS_BASE + i: a lock-free reader that ends on
// another value followed a sock that moved to another chain, and restarts.
struct inet_ehash_bucket {
    hlist_head chain;
    hlist_head twchain;
};
static_assert(sizeof(inet_ehash_bucket) == 8);

// Owner of one local port: every sock and TIME-WAIT sock bound to it.
struct inet_bind_bucket {
    u16 port;
    signed char fastreuse;
    signed char fastreuseport;
    // Owner uid every sharer must have while fastreuseport is 1.
    int fastuid;
    int num_owners;
    hlist_node node;
    hlist_head owners;
};
static_assert(sizeof(inet_bind_bucket) == 24);

struct inet_bind_hashbucket {
    spinlock_t lock;
    hlist_head chain;
};
static_assert(sizeof(inet_bind_hashbucket) == 8);

struct inet_listen_hashbucket {
    spinlock_t lock;
    hlist_head head;
};

struct inet_hashinfo {
    inet_ehash_bucket* ehash;
    spinlock_t* ehash_locks;
    unsigned int ehash_mask;
    unsigned int ehash_locks_mask;
    inet_bind_hashbucket* bhash;
    unsigned int bhash_size;
    kmem_cache* bind_bucket_cachep;
    inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE] __attribute__((aligned(SMP_CACHE_BYTES)));
    // Socks holding a bind bucket; past the port range size the port-0
    // search settles for a shareable port.
    atomic_t bound_sockets __attribute__((aligned(SMP_CACHE_BYTES)));
};

// The part of a time-wait record shared with every sock: the common
// head, then what a lookup and a reply need.
struct inet_timewait_sock {
    sock_common __tw_common;
    int tw_timeout;
    volatile unsigned char tw_substate;
    unsigned char tw_rcv_wscale;
    u16 tw_sport;
    unsigned int tw_ipv6only : 1, tw_transparent : 1, tw_pad : 6, tw_tos : 8, tw_ipv6_offset : 16;
    unsigned long tw_ttd;
    inet_bind_bucket* tw_tb;
    // Unhashed (pprev null) while it is on no death-row list.
    hlist_node tw_death_node;
};
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_hash __tw_common.skc_hash
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_reuseport __tw_common.skc_reuseport
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_prot __tw_common.skc_prot

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
#define INET_TWDR_RECYCLE_TICK 7
#define INET_TWDR_TWKILL_SLOTS 8
#define INET_TWDR_TWKILL_QUOTA 100

// The TIME-WAIT death row: a coarse wheel (the hangman) for full waits
// and a fine one (the calendar) for short recycled waits.
struct inet_timewait_death_row {
    int twcal_hand;
    unsigned long twcal_jiffie;
    timer_list twcal_timer;
    hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS];

    spinlock_t death_lock;
    int tw_count;
    int period;
    u32 thread_slots;
    work_struct twkill_work;
    timer_list tw_timer;
    int slot;
    hlist_head cells[INET_TWDR_TWKILL_SLOTS];
    inet_hashinfo* hashinfo;
    int sysctl_tw_recycle;
    int sysctl_max_tw_buckets;
};

void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(work_struct* work);
void inet_twdr_twcal_tick(unsigned long data);

extern u32 inet_ehash_secret;

void inet_hashinfo_init(inet_hashinfo* h);
inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net* net, inet_bind_hashbucket* head,
                                          unsigned short snum);
void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb);
void inet_bind_hash(sock* sk, inet_bind_bucket* tb, unsigned short snum);
void inet_put_port(sock* sk);
int __inet_inherit_port(sock* sk, sock* child);
void inet_hash(sock* sk);
void inet_unhash(sock* sk);
int __inet_hash_nolisten(sock* sk, inet_timewait_sock* tw);
sock* __inet_lookup_listener(net* net, inet_hashinfo* hashinfo, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                             int dif);
sock* __inet_lookup_established(net* net, inet_hashinfo* hashinfo, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                                int dif);
int __inet_hash_connect(inet_timewait_death_row* death_row, sock* sk, u32 port_offset,
                        int (*check_established)(inet_timewait_death_row*, sock*, u16, inet_timewait_sock**),
                        int (*hash)(sock* sk, inet_timewait_sock* twp));
int inet_hash_connect(inet_timewait_death_row* death_row, sock* sk);
u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);

// TIME-WAIT records.
inet_timewait_sock* inet_twsk_alloc(const sock* sk, const int state);
void __inet_twsk_hashdance(inet_timewait_sock* tw, sock* sk, inet_hashinfo* hashinfo);
void inet_twsk_schedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr, const int timeo,
                        const int timewait_len);
void inet_twsk_deschedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr);
void inet_twsk_put(inet_timewait_sock* tw);
int inet_twsk_unhash(inet_timewait_sock* tw);
int inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* hashinfo);
void inet_twsk_purge(inet_hashinfo* hashinfo, inet_timewait_death_row* twdr, int family);
}

static inline inet_timewait_sock* inet_twsk(const sock* sk)
{
    return reinterpret_cast<inet_timewait_sock*>(const_cast<sock*>(sk));
}

static inline unsigned int inet_bhashfn(net*, const u16 lport, const u32 bhash_size) { return lport & (bhash_size - 1); }
static inline int inet_lhashfn(net*, const unsigned short num) { return num & (INET_LHTABLE_SIZE - 1); }
static inline int inet_sk_listen_hashfn(const sock* sk) { return inet_lhashfn(nullptr, inet_sk(sk)->inet_num); }
static inline inet_ehash_bucket* inet_ehash_bucket_of(inet_hashinfo* h, unsigned int hash)
{
    return &h->ehash[hash & h->ehash_mask];
}
static inline spinlock_t* inet_ehash_lockp(inet_hashinfo* h, unsigned int hash)
{
    return &h->ehash_locks[hash & h->ehash_locks_mask];
}
static inline unsigned int inet_sk_ehashfn(const sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    return inet_ehashfn(inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, inet->inet_dport);
}

// Lookup by four-tuple, established first then listeners; the result holds
// a reference.
static inline sock* __inet_lookup(net* net, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    u16 hnum = __builtin_bswap16(dport);
    sock* sk = __inet_lookup_established(net, h, saddr, sport, daddr, hnum, dif);
    return sk ? sk : __inet_lookup_listener(net, h, saddr, sport, daddr, hnum, dif);
}

#define inet_twsk_for_each(tw, node, head) hlist_nulls_for_each_entry(tw, node, head, tw_node)
