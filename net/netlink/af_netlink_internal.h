// What the netlink files share: the netlink sock, the protocol table and
// its lock.
#pragma once

#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/net.h>
#include <drelm/rcupdate.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <net/af_netlink.h>
#include <net/sock.h>

#define NETLINK_KERNEL_SOCKET 0x1
#define NETLINK_RECV_PKTINFO 0x2
#define NETLINK_BROADCAST_SEND_ERROR 0x4
#define NETLINK_RECV_NO_ENOBUFS 0x8

#define NETLINK_CONGESTED 0x0

#define NETLINK_UNCONNECTED 0
#define NETLINK_CONNECTED 1

#define NLGRPSZ(x) (ALIGN(x, sizeof(unsigned long) * 8) / 8)
#define NLGRPLONGS(x) (NLGRPSZ(x) / sizeof(unsigned long))

struct module;

struct netlink_sock {
    sock sk;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    unsigned long* groups;
    unsigned long state;
    wait_queue_head wait;
    netlink_callback* cb;
    mutex* cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(sk_buff* skb);
    void (*netlink_bind)(int group);
    module* module;
};

static inline netlink_sock* nlk_sk(sock* sk) { return container_of(sk, netlink_sock, sk); }
static inline bool netlink_is_kernel(sock* sk) { return nlk_sk(sk)->flags & NETLINK_KERNEL_SOCKET; }

struct nl_portid_hash {
    hlist_head* table;
    unsigned long rehash_time;
    unsigned int mask;
    unsigned int shift;
    unsigned int entries;
    unsigned int max_shift;
    u32 rnd;
};

struct listeners {
    rcu_head rcu;
    unsigned long masks[0];
};

struct netlink_table {
    nl_portid_hash hash;
    hlist_head mc_list;
    listeners* listeners;
    unsigned int flags;
    unsigned int groups;
    mutex* cb_mutex;
    module* module;
    void (*bind)(int group);
    int registered;
};

// The bucket hash of a port id: the one-word lookup3 final mix.
static inline u32 nl_hash(u32 p, u32 seed)
{
    auto rol = [](u32 w, int s) { return (w << s) | (w >> (32 - s)); };
    u32 a = p + 0xdeadbeef, b = 0xdeadbeef, c = seed;
    c ^= b, c -= rol(b, 14);
    a ^= c, a -= rol(c, 11);
    b ^= a, b -= rol(a, 25);
    c ^= b, c -= rol(b, 16);
    a ^= c, a -= rol(c, 4);
    b ^= a, b -= rol(a, 14);
    c ^= b, c -= rol(b, 24);
    return c;
}

static inline hlist_head* nl_portid_hashfn(nl_portid_hash* hash, u32 portid)
{
    return &hash->table[nl_hash(portid, hash->rnd) & hash->mask];
}

extern netlink_table* nl_table;
extern rwlock_t nl_table_lock;
extern const proto_ops netlink_ops;

void netlink_lock_table(void);
void netlink_unlock_table(void);
int __netlink_create(net* net, socket* sock, mutex* cb_mutex, int protocol);
int netlink_autobind(socket* sock);
bool netlink_capable(const socket* sock, unsigned int flag);
void netlink_update_listeners(sock* sk);
void netlink_update_subscriptions(sock* sk, unsigned int subscriptions);
void netlink_destroy_callback(netlink_callback* cb);
void netlink_data_ready(sock* sk, int len);
int netlink_sendmsg(kiocb* kiocb, socket* sock, msghdr* msg, size_t len);
int netlink_recvmsg(kiocb* kiocb, socket* sock, msghdr* msg, size_t len, int flags);

// The address's groups field only expresses groups 1 to 32.
static inline u32 netlink_group_mask(u32 group) { return group && group <= 32 ? 1u << (group - 1) : 0; }

// Only the initial namespace exists: kernel sockets keep it.
static inline void sk_change_net(sock* sk, net* n) { sock_net_set(sk, n); }
