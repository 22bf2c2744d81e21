// Long-lived information about remote hosts: the IP identifier counter, the
// fragment run counter and the token bucket of ICMP errors and redirects,
// one record per address in a balanced tree per namespace.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/rcupdate.h>
#include <drelm/seqlock.h>
#include <asm/atomic.h>

extern "C" {
struct inetpeer_addr {
    u32 addr[4];  // IPv4 uses the first word
    u16 family;
};

#define INETPEER_METRICS_NEW 0xffffffffu
#define INETPEER_NR_METRICS 14

struct inet_peer {
    inet_peer* left;
    inet_peer* right;
    inetpeer_addr daddr;
    u32 height;
    u32 metrics[INETPEER_NR_METRICS];
    u32 tokens;
    u32 token_time;
    union {
        list_head gc_list;
        rcu_head gc_rcu;
    };
    // An entry being deleted no longer counts fragments or identifiers.
    union {
        struct {
            atomic_t rid;
            atomic_t id_counter;
        };
        rcu_head rcu;
        inet_peer* gc_next;
    };
    u32 dtime;
    atomic_t refcnt;
};

struct inet_peer_base {
    inet_peer* root;
    seqlock_t lock;
    int flush_gen;
    int total;
};

void inet_peer_base_init(inet_peer_base* base);
inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create);
void inet_putpeer(inet_peer* p);
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_base* base);
void inetpeer_invalidate_family(int family);
void inet_initpeers(void);
// The IPv4 store of the initial namespace.
extern inet_peer_base inet4_peers;
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
}

static inline inet_peer* inet_getpeer_v4(u32 daddr, int create)
{
    inetpeer_addr a = {{daddr, 0, 0, 0}, 2};
    return inet_getpeer(&inet4_peers, &a, create);
}
