// Netlink kernel sockets and the per-protocol table.  Kernel code creates
// one socket per protocol and asks whether a group has listeners before it
// builds an event; groups gain members only through user netlink sockets,
// which join with the socket layer.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/rcupdate.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>

namespace {

constexpr int PF_NETLINK = 16;
constexpr int SOCK_DGRAM = 1;
constexpr u32 NETLINK_KERNEL_SOCKET = 0x1;

// The groups of a protocol that have at least one member; read without
// the table lock and replaced after a grace period.
struct listeners {
    rcu_head rcu;
    unsigned long masks[0];
};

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
    void* cb;
    mutex* cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(sk_buff* skb);
    void (*netlink_bind)(int group);
    module* module;
};

netlink_sock* nlk_sk(sock* sk) { return container_of(sk, netlink_sock, sk); }

struct netlink_table {
    hlist_head mc_list;
    listeners* listeners;
    unsigned int flags;
    unsigned int groups;
    mutex* cb_mutex;
    module* module;
    void (*bind)(int group);
    int registered;
    // The kernel socket bound at port 0.
    sock* kernel_sk;
};

netlink_table* nl_table;

// Writers of the table entries and the listener masks.
DEFINE_RWLOCK(nl_table_lock);

size_t listeners_size(unsigned int groups) { return sizeof(listeners) + BITS_TO_LONGS(groups) * sizeof(unsigned long); }

void netlink_table_grab(void) { write_lock_irq(&nl_table_lock); }

void netlink_table_ungrab(void) { write_unlock_irq(&nl_table_lock); }

void netlink_sock_free(netlink_sock* nlk)
{
    module_put(nlk->module);
    kfree(nlk->groups);
    kfree(nlk);
}

int __init netlink_proto_init(void)
{
    nl_table = static_cast<netlink_table*>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");

    // Protocol 2 carries messages between user programs.
    listeners* l = static_cast<listeners*>(kzalloc(listeners_size(32), GFP_KERNEL));
    if (!l)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, l);
    nl_table[NETLINK_USERSOCK].module = THIS_MODULE;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
    return 0;
}
core_initcall(netlink_proto_init);

}  // namespace

extern "C" {

sock* __netlink_kernel_create(net* n, int unit, module* module, netlink_kernel_cfg* cfg)
{
    if (unit < 0 || unit >= MAX_LINKS || !nl_table)
        return nullptr;

    auto* nlk = static_cast<netlink_sock*>(kzalloc(sizeof(netlink_sock), GFP_KERNEL));
    if (!nlk)
        return nullptr;
    sock* sk = &nlk->sk;
    sk->sk_family = PF_NETLINK;
    sk->sk_type = SOCK_DGRAM;
    sk->sk_protocol = unit;
    sk->sk_net = n;
    atomic_set(&sk->sk_refcnt, 1);
    mutex_init(&nlk->cb_def_mutex);
    nlk->cb_mutex = (cfg && cfg->cb_mutex) ? cfg->cb_mutex : &nlk->cb_def_mutex;
    init_waitqueue_head(&nlk->wait);

    unsigned int groups = (cfg && cfg->groups >= 32) ? cfg->groups : 32;
    auto* l = static_cast<listeners*>(kzalloc(listeners_size(groups), GFP_KERNEL));
    if (!l) {
        kfree(nlk);
        return nullptr;
    }
    if (cfg)
        nlk->netlink_rcv = cfg->input;

    netlink_table_grab();
    // Port 0 of a protocol belongs to one kernel socket.
    if (nl_table[unit].kernel_sk) {
        netlink_table_ungrab();
        kfree(l);
        kfree(nlk);
        return nullptr;
    }
    nlk->flags |= NETLINK_KERNEL_SOCKET;
    nl_table[unit].kernel_sk = sk;
    if (!nl_table[unit].registered) {
        nl_table[unit].groups = groups;
        rcu_assign_pointer(nl_table[unit].listeners, l);
        nl_table[unit].cb_mutex = nlk->cb_mutex;
        nl_table[unit].module = module;
        if (cfg) {
            nl_table[unit].bind = cfg->bind;
            nl_table[unit].flags = cfg->flags;
        }
        nl_table[unit].registered = 1;
    } else {
        kfree(l);
        nl_table[unit].registered++;
    }
    netlink_table_ungrab();
    return sk;
}

void netlink_kernel_release(sock* sk)
{
    if (!sk)
        return;

    netlink_sock* nlk = nlk_sk(sk);
    int unit = sk->sk_protocol;
    listeners* old = nullptr;

    netlink_table_grab();
    if (nl_table[unit].kernel_sk == sk)
        nl_table[unit].kernel_sk = nullptr;
    // The last kernel socket of a protocol takes the protocol away.
    if (--nl_table[unit].registered == 0) {
        old = nl_table[unit].listeners;
        rcu_assign_pointer(nl_table[unit].listeners, nullptr);
        nl_table[unit].module = nullptr;
        nl_table[unit].bind = nullptr;
        nl_table[unit].flags = 0;
    }
    netlink_table_ungrab();

    if (old) {
        synchronize_rcu();
        kfree(old);
    }
    if (atomic_dec_and_test(&sk->sk_refcnt))
        netlink_sock_free(nlk);
}

int netlink_has_listeners(sock* sk, unsigned int group)
{
    int res = 0;

    BUG_ON(!(nlk_sk(sk)->flags & NETLINK_KERNEL_SOCKET));

    rcu_read_lock();
    netlink_table* tbl = &nl_table[sk->sk_protocol];
    listeners* l = rcu_dereference(tbl->listeners);
    if (l && group - 1 < tbl->groups)
        res = test_bit(group - 1, l->masks);
    rcu_read_unlock();
    return res;
}

// Delivers to the members of a group.  Members are user netlink sockets
// on the protocol's group list; with none there, nothing is delivered.
int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data)
{
    (void)portid, (void)allocation, (void)filter, (void)filter_data;

    read_lock(&nl_table_lock);
    bool members = !hlist_empty(&nl_table[ssk->sk_protocol].mc_list);
    read_unlock(&nl_table_lock);
    WARN_ON(members && group);

    consume_skb(skb);
    return -ESRCH;
}

int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

}  // extern "C"
