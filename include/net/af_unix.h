// Unix-domain sockets: the protocol sock, its shared name record, the
// control block of every packet and the in-flight accounting of passed
// sockets.
#pragma once

#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/path.h>
#include <drelm/socket.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <net/scm.h>
#include <net/sock.h>

#define UNIX_PATH_MAX 108
#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8

extern "C" {

struct sockaddr_un {
    sa_family_t sun_family;
    char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// A socket's name, shared by a listener with the socks it accepts.
struct unix_bound_name {
    atomic_t refcnt;
    int len;
    unsigned int hash;
    sockaddr_un name[0];
};

// What travels with every packet besides its data.
struct unix_packet_control {
    pid* pid;
    const cred* cred;
    scm_fp_list* fp;
};

struct unix_sock {
    sock sk;
    unix_bound_name* addr;
    path path;
    mutex readlock;
    sock* peer;
    list_head link;
    long inflight;
    spinlock_t lock;
    unsigned char recursion_level;
    unsigned long gc_flags;
    socket_wq peer_wq;
    // Relays wake-ups of a datagram peer's queue to this socket's pollers;
    // it is queued on at most one peer at a time.
    wait_queue peer_wake;
};
static_assert(__builtin_offsetof(unix_sock, sk) == 0);

#define UNIX_GC_CANDIDATE 0
#define UNIX_GC_MAYBE_CYCLE 1

// Largest recursion level a passed socket may carry.
#define UNIX_MAX_RECURSION 4
// In-flight sockets above which every sender starts a collection first.
#define UNIX_INFLIGHT_TRIGGER_GC 16000

extern hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern unsigned int unix_tot_inflight;

int unix_inq_len(sock* sk);
int unix_outq_len(sock* sk);
sock* unix_peer_get(sock* sk);

// The in-flight collector.
sock* unix_get_socket(file* filp);
void unix_inflight(file* fp);
void unix_notinflight(file* fp);
void unix_gc(void);
void wait_for_unix_gc(void);

// Per-namespace set-up.
int unix_sysctl_register(net* net);
void unix_sysctl_unregister(net* net);
int unix_proc_init(net* net);
void unix_proc_exit(net* net);
}

static inline unix_sock* unix_sk(const sock* sk) { return reinterpret_cast<unix_sock*>(const_cast<sock*>(sk)); }
static inline unix_packet_control& UNIXCB(sk_buff* skb)
{
    static_assert(sizeof(unix_packet_control) <= sizeof(skb->cb));
    return *reinterpret_cast<unix_packet_control*>(skb->cb);
}

static inline void unix_state_lock(sock* s) { spin_lock(&unix_sk(s)->lock); }
static inline void unix_state_unlock(sock* s) { spin_unlock(&unix_sk(s)->lock); }
static inline void unix_state_lock_nested(sock* s) { spin_lock(&unix_sk(s)->lock); }
