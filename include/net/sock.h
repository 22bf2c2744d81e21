// The protocol half of a socket.  Every protocol embeds the generic sock
// at the start of its own record; the fields shared with time-wait
// records come first.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <asm/atomic.h>

extern "C" {
struct proto;
struct net;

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
    hlist_node skc_bind_node;
    proto* skc_prot;
    hlist_node skc_node;
    int skc_tx_queue_mapping;
    atomic_t skc_refcnt;
};

// The generic sock.  The socket layer's own fields join as that layer
// is built; the kernel netlink sockets need only these.
struct sock {
    sock_common __sk_common;
    net* sk_net;
    u16 sk_type;
    u16 sk_protocol;
};

#define sk_family __sk_common.skc_family
#define sk_refcnt __sk_common.skc_refcnt

static inline net* sock_net(const sock* sk) { return sk->sk_net; }
static inline void sock_hold(sock* sk) { atomic_inc(&sk->sk_refcnt); }
}
