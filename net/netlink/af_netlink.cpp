// Netlink sockets: the per-protocol table with its port-id hash and group
// lists, creation, binding, connecting, membership and options of user and
// kernel sockets, and /proc/net/netlink.  Delivery, the request loop and
// dumps are in delivery.cpp.
#include "af_netlink_internal.h"

#include <drelm/bitops.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/netdevice.h>
#include <drelm/pid.h>
#include <drelm/security.h>
#include <drelm/kmod.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

netlink_table* nl_table;
DEFINE_RWLOCK(nl_table_lock);

namespace {

atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);

constexpr unsigned long REHASH_INTERVAL = 10 * 60 * 1000;

hlist_head* nl_portid_hash_zalloc(size_t size)
{
    if (size <= PAGE_SIZE)
        return static_cast<hlist_head*>(kzalloc(size, GFP_ATOMIC));
    return static_cast<hlist_head*>(page_address(alloc_pages(GFP_ATOMIC | GFP_ZEROED, get_order(size))));
}

void nl_portid_hash_free(hlist_head* table, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(table);
    else
        free_pages(reinterpret_cast<unsigned long>(table), get_order(size));
}

int nl_portid_hash_rehash(nl_portid_hash* hash, int grow)
{
    unsigned int omask, mask, shift;
    size_t osize, size;
    hlist_head *otable, *table;

    omask = mask = hash->mask;
    osize = size = (mask + 1) * sizeof(*table);
    shift = hash->shift;

    if (grow) {
        if (++shift > hash->max_shift)
            return 0;
        mask = mask * 2 + 1;
        size *= 2;
    }

    table = nl_portid_hash_zalloc(size);
    if (!table)
        return 0;

    otable = hash->table;
    hash->table = table;
    hash->mask = mask;
    hash->shift = shift;
    get_random_bytes(&hash->rnd, sizeof(hash->rnd));

    for (unsigned int i = 0; i <= omask; i++) {
        struct sock* sk;
        hlist_node* tmp;
        sk_for_each_safe(sk, tmp, &otable[i]) __sk_add_node(sk, nl_portid_hashfn(hash, nlk_sk(sk)->portid));
    }
    nl_portid_hash_free(otable, osize);
    hash->rehash_time = jiffies + REHASH_INTERVAL;
    return 1;
}

int nl_portid_hash_dilute(nl_portid_hash* hash, int len)
{
    int avg = hash->entries >> hash->shift;
    if (unlikely(avg > 1) && nl_portid_hash_rehash(hash, 1))
        return 1;
    if (unlikely(len > avg) && time_after(jiffies, hash->rehash_time)) {
        nl_portid_hash_rehash(hash, 0);
        return 1;
    }
    return 0;
}

int netlink_insert(sock* sk, net*, u32 portid)
{
    nl_portid_hash* hash = &nl_table[sk->sk_protocol].hash;
    hlist_head* head;
    int err = -EADDRINUSE;
    struct sock* osk;
    int len;

    netlink_table_grab();
    head = nl_portid_hashfn(hash, portid);
    len = 0;
    sk_for_each(osk, head)
    {
        if (nlk_sk(osk)->portid == portid)
            break;
        len++;
    }
    if (osk)
        goto err;

    err = -EBUSY;
    if (nlk_sk(sk)->portid)
        goto err;

    if (len && nl_portid_hash_dilute(hash, len))
        head = nl_portid_hashfn(hash, portid);
    hash->entries++;
    nlk_sk(sk)->portid = portid;
    sk_add_node(sk, head);
    err = 0;
err:
    netlink_table_ungrab();
    return err;
}

void netlink_remove(sock* sk)
{
    netlink_table_grab();
    if (sk_del_node_init(sk))
        nl_table[sk->sk_protocol].hash.entries--;
    if (nlk_sk(sk)->subscriptions)
        __sk_del_bind_node(sk);
    netlink_table_ungrab();
}

proto netlink_proto = {
    .obj_size = sizeof(netlink_sock),
    .owner = THIS_MODULE,
    .name = "NETLINK",
};

void netlink_sock_destruct(sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);

    if (nlk->cb) {
        if (nlk->cb->done)
            nlk->cb->done(nlk->cb);
        module_put(nlk->cb->module);
        netlink_destroy_callback(nlk->cb);
    }

    skb_queue_purge(&sk->sk_receive_queue);

    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(nlk_sk(sk)->groups);
}

}  // namespace

int __netlink_create(net* n, socket* sock, mutex* cb_mutex, int protocol)
{
    sock->ops = &netlink_ops;

    struct sock* sk = sk_alloc(n, PF_NETLINK, GFP_KERNEL, &netlink_proto);
    if (!sk)
        return -ENOMEM;

    sock_init_data(sock, sk);

    netlink_sock* nlk = nlk_sk(sk);
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        nlk->cb_mutex = &nlk->cb_def_mutex;
        mutex_init(nlk->cb_mutex);
    }
    init_waitqueue_head(&nlk->wait);

    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = protocol;
    return 0;
}

void netlink_update_listeners(sock* sk)
{
    netlink_table* tbl = &nl_table[sk->sk_protocol];
    listeners* l = rcu_dereference_protected(tbl->listeners, 1);
    if (!l)
        return;

    for (unsigned long i = 0; i < NLGRPLONGS(tbl->groups); i++) {
        unsigned long mask = 0;
        struct sock* s;
        sk_for_each_bound(s, &tbl->mc_list)
        {
            if (i < NLGRPLONGS(nlk_sk(s)->ngroups))
                mask |= nlk_sk(s)->groups[i];
        }
        l->masks[i] = mask;
    }
    // The masks are read without the table lock; the change shows before
    // the caller returns.
}

void netlink_update_subscriptions(sock* sk, unsigned int subscriptions)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        __sk_del_bind_node(sk);
    else if (!nlk->subscriptions && subscriptions)
        sk_add_bind_node(sk, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

static int netlink_realloc_groups(sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    unsigned int groups;
    unsigned long* new_groups;
    int err = 0;

    netlink_table_grab();
    groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
        goto out_unlock;
    }
    if (nlk->ngroups >= groups)
        goto out_unlock;

    new_groups = static_cast<unsigned long*>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC));
    if (!new_groups) {
        err = -ENOMEM;
        goto out_unlock;
    }
    memset(reinterpret_cast<char*>(new_groups) + NLGRPSZ(nlk->ngroups), 0, NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
    nlk->groups = new_groups;
    nlk->ngroups = groups;
out_unlock:
    netlink_table_ungrab();
    return err;
}

int netlink_autobind(socket* sock)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    nl_portid_hash* hash = &nl_table[sk->sk_protocol].hash;
    hlist_head* head;
    struct sock* osk;
    s32 portid = task_tgid_vnr(current);
    int err;
    static s32 rover = -4097;

retry:
    cond_resched();
    netlink_table_grab();
    head = nl_portid_hashfn(hash, portid);
    sk_for_each(osk, head)
    {
        if (nlk_sk(osk)->portid == static_cast<u32>(portid)) {
            // The process id is taken: negative ids count down.
            portid = rover--;
            if (rover > -4097)
                rover = -4097;
            netlink_table_ungrab();
            goto retry;
        }
    }
    netlink_table_ungrab();

    err = netlink_insert(sk, n, portid);
    if (err == -EADDRINUSE)
        goto retry;
    // A racing thread of the same socket bound it first: also bound.
    if (err == -EBUSY)
        err = 0;
    return err;
}

// The socket's opener as well as the caller: a socket handed to a set-uid
// program lends it no rights.
bool netlink_capable(const socket* sock, unsigned int flag)
{
    return (nl_table[sock->sk->sk_protocol].flags & flag) || file_writer_capable(sock->file, CAP_NET_ADMIN);
}

// A message's sender and whoever opened the socket it came through (a
// socket written by a set-uid program it was handed to) must both hold
// cap.  A socket with no file has no opener: a kernel socket, or one the
// kernel made for its own requests (sock_create_kern), whose sender alone
// decides.  A user's socket keeps its file while the user sends on it.
bool netlink_ns_capable(sk_buff* skb, user_namespace* ns, int cap)
{
    sock* ssk = NETLINK_CB(skb).sk;
    if (ssk && !netlink_is_kernel(ssk)) {
        const socket* s = READ_ONCE(ssk->sk_socket);
        const file* f = s ? READ_ONCE(s->file) : nullptr;
        if (f && !file_ns_capable(f, ns, cap))
            return false;
    }
    return ns_capable(ns, cap);
}

namespace {

int netlink_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;

    netlink_remove(sk);
    sock_orphan(sk);
    netlink_sock* nlk = nlk_sk(sk);

    sock->sk = nullptr;
    wake_up_interruptible_all(&nlk->wait);

    skb_queue_purge(&sk->sk_write_queue);

    if (nlk->portid) {
        netlink_notify n = {
            .net = sock_net(sk),
            .portid = static_cast<int>(nlk->portid),
            .protocol = sk->sk_protocol,
        };
        atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }

    module_put(nlk->module);

    netlink_table_grab();
    if (netlink_is_kernel(sk)) {
        BUG_ON(nl_table[sk->sk_protocol].registered == 0);
        if (--nl_table[sk->sk_protocol].registered == 0) {
            listeners* old = rcu_dereference_protected(nl_table[sk->sk_protocol].listeners, 1);
            RCU_INIT_POINTER(nl_table[sk->sk_protocol].listeners, nullptr);
            kfree_rcu(old, rcu);
            nl_table[sk->sk_protocol].module = nullptr;
            nl_table[sk->sk_protocol].bind = nullptr;
            nl_table[sk->sk_protocol].flags = 0;
            nl_table[sk->sk_protocol].registered = 0;
        }
    } else if (nlk->subscriptions) {
        netlink_update_listeners(sk);
    }
    netlink_table_ungrab();

    kfree(nlk->groups);
    nlk->groups = nullptr;

    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    local_bh_enable();
    sock_put(sk);
    return 0;
}

int netlink_create(net* n, socket* sock, int protocol, int kern)
{
    module* module = nullptr;
    mutex* cb_mutex;
    netlink_sock* nlk;
    void (*bind)(int group);
    int err = 0;
    (void)kern;

    sock->state = SS_UNCONNECTED;

    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;

    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
        module = nl_table[protocol].module;
    else
        err = -EPROTONOSUPPORT;
    cb_mutex = nl_table[protocol].cb_mutex;
    bind = nl_table[protocol].bind;
    netlink_unlock_table();

    if (err < 0)
        return err;

    err = __netlink_create(n, sock, cb_mutex, protocol);
    if (err < 0) {
        module_put(module);
        return err;
    }

    local_bh_disable();
    sock_prot_inuse_add(n, &netlink_proto, 1);
    local_bh_enable();

    nlk = nlk_sk(sock->sk);
    nlk->module = module;
    nlk->netlink_bind = bind;
    return 0;
}

int netlink_bind(socket* sock, sockaddr* addr, int addr_len)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
    int err;

    if (addr_len < static_cast<int>(sizeof(sockaddr_nl)))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;

    if (nladdr->nl_groups) {
        if (!netlink_capable(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }

    if (nlk->portid) {
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    } else {
        err = nladdr->nl_pid ? netlink_insert(sk, n, nladdr->nl_pid) : netlink_autobind(sock);
        if (err)
            return err;
    }

    if (!nladdr->nl_groups && (nlk->groups == nullptr || !static_cast<u32>(nlk->groups[0])))
        return 0;

    netlink_table_grab();
    netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(nladdr->nl_groups) -
                                         hweight32(nlk->groups[0]));
    nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
    netlink_update_listeners(sk);
    netlink_table_ungrab();

    if (nlk->netlink_bind && nlk->groups[0]) {
        for (unsigned int i = 0; i < nlk->ngroups; i++)
            if (test_bit(i, nlk->groups))
                nlk->netlink_bind(i);
    }
    return 0;
}

int netlink_connect(socket* sock, sockaddr* addr, int alen, int)
{
    int err = 0;
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);

    if (alen < static_cast<int>(sizeof(addr->sa_family)))
        return -EINVAL;

    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = NETLINK_UNCONNECTED;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK)
        return -EINVAL;
    if (alen < static_cast<int>(sizeof(sockaddr_nl)))
        return -EINVAL;

    if (nladdr->nl_groups && !netlink_capable(sock, NL_CFG_F_NONROOT_SEND))
        return -EPERM;

    if (!nlk->portid)
        err = netlink_autobind(sock);

    if (err == 0) {
        sk->sk_state = NETLINK_CONNECTED;
        nlk->dst_portid = nladdr->nl_pid;
        nlk->dst_group = ffs(nladdr->nl_groups);
    }
    return err;
}

int netlink_getname(socket* sock, sockaddr* addr, int* addr_len, int peer)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);

    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    *addr_len = sizeof(*nladdr);

    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = netlink_group_mask(nlk->dst_group);
    } else {
        nladdr->nl_pid = nlk->portid;
        nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
    }
    return 0;
}

int netlink_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    unsigned int val = 0;
    int err;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;

    if (optlen >= sizeof(int) && get_user(val, reinterpret_cast<unsigned int*>(optval)))
        return -EFAULT;

    switch (optname) {
    case NETLINK_PKTINFO:
        if (val)
            nlk->flags |= NETLINK_RECV_PKTINFO;
        else
            nlk->flags &= ~NETLINK_RECV_PKTINFO;
        err = 0;
        break;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_capable(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        netlink_table_grab();
        unsigned int old = test_bit(val - 1, nlk->groups);
        unsigned int nw = optname == NETLINK_ADD_MEMBERSHIP;
        netlink_update_subscriptions(sk, nlk->subscriptions + nw - old);
        if (nw)
            __set_bit(val - 1, nlk->groups);
        else
            __clear_bit(val - 1, nlk->groups);
        netlink_update_listeners(sk);
        netlink_table_ungrab();

        if (nlk->netlink_bind)
            nlk->netlink_bind(val);
        err = 0;
        break;
    }
    case NETLINK_BROADCAST_ERROR:
        if (val)
            nlk->flags |= NETLINK_BROADCAST_SEND_ERROR;
        else
            nlk->flags &= ~NETLINK_BROADCAST_SEND_ERROR;
        err = 0;
        break;
    case NETLINK_NO_ENOBUFS:
        if (val) {
            nlk->flags |= NETLINK_RECV_NO_ENOBUFS;
            clear_bit(NETLINK_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        } else {
            nlk->flags &= ~NETLINK_RECV_NO_ENOBUFS;
        }
        err = 0;
        break;
    default:
        err = -ENOPROTOOPT;
    }
    return err;
}

int netlink_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen)
{
    netlink_sock* nlk = nlk_sk(sock->sk);
    int len, val;
    unsigned int flag;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case NETLINK_PKTINFO:
        flag = NETLINK_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        flag = NETLINK_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        flag = NETLINK_RECV_NO_ENOBUFS;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len < static_cast<int>(sizeof(int)))
        return -EINVAL;
    len = sizeof(int);
    val = nlk->flags & flag ? 1 : 0;
    if (put_user(len, optlen) || put_user(val, reinterpret_cast<int*>(optval)))
        return -EFAULT;
    return 0;
}

const net_proto_family netlink_family_ops = {
    .family = PF_NETLINK,
    .create = netlink_create,
    .owner = THIS_MODULE,
};

// /proc/net/netlink.
struct nl_seq_iter {
    int link;
    int hash_idx;
};

struct sock* netlink_seq_socket_idx(nl_seq_iter* iter, loff_t pos)
{
    loff_t off = 0;
    for (int i = 0; i < MAX_LINKS; i++) {
        nl_portid_hash* hash = &nl_table[i].hash;
        for (unsigned int j = 0; j <= hash->mask; j++) {
            struct sock* s;
            sk_for_each(s, &hash->table[j])
            {
                if (off == pos) {
                    iter->link = i;
                    iter->hash_idx = j;
                    return s;
                }
                ++off;
            }
        }
    }
    return nullptr;
}

void* netlink_seq_start(seq_file* seq, loff_t* pos)
{
    read_lock(&nl_table_lock);
    return *pos ? netlink_seq_socket_idx(static_cast<nl_seq_iter*>(seq->seq_private), *pos - 1) : SEQ_START_TOKEN;
}

void* netlink_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return netlink_seq_socket_idx(static_cast<nl_seq_iter*>(seq->seq_private), 0);

    auto* iter = static_cast<nl_seq_iter*>(seq->seq_private);
    struct sock* s = static_cast<sock*>(v);
    if (s->sk_node.next)
        return hlist_entry(s->sk_node.next, sock, sk_node);

    int i = iter->link;
    int j = iter->hash_idx + 1;
    do {
        nl_portid_hash* hash = &nl_table[i].hash;
        for (; j <= static_cast<int>(hash->mask); j++) {
            if (!hlist_empty(&hash->table[j])) {
                iter->link = i;
                iter->hash_idx = j;
                return hlist_entry(hash->table[j].first, sock, sk_node);
            }
        }
        j = 0;
    } while (++i < MAX_LINKS);
    return nullptr;
}

void netlink_seq_stop(seq_file*, void*) { read_unlock(&nl_table_lock); }

int netlink_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
        return 0;
    }
    struct sock* s = static_cast<sock*>(v);
    netlink_sock* nlk = nlk_sk(s);
    seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %pK %-8d %-8d %-8lu\n", s, s->sk_protocol, nlk->portid,
               nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
               nlk->cb, atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops), sock_i_ino(s));
    return 0;
}

const seq_operations netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

int netlink_seq_open(inode*, file* f) { return seq_open_private(f, &netlink_seq_ops, sizeof(nl_seq_iter)); }

const file_operations netlink_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = seq_release_private,
};

int netlink_net_init(net* n)
{
    if (!proc_create("netlink", 0, n->proc_net, &netlink_seq_fops))
        return -ENOMEM;
    return 0;
}

void netlink_net_exit(net* n) { remove_proc_entry("netlink", n->proc_net); }

pernet_operations netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

void __init netlink_add_usersock_entry(void)
{
    auto* l = static_cast<listeners*>(kzalloc(sizeof(listeners) + NLGRPSZ(32), GFP_KERNEL));
    if (!l)
        panic("%s: Cannot allocate listeners\n", __func__);

    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, l);
    nl_table[NETLINK_USERSOCK].module = THIS_MODULE;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
}

int __init netlink_proto_init(void)
{
    int err = proto_register(&netlink_proto, 0);
    if (err != 0)
        return err;

    nl_table = static_cast<netlink_table*>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");

    unsigned long pages = totalram_pages;
    unsigned long L = pages >= 131072 ? pages >> 9 : pages >> 11;

    for (int i = 0; i < MAX_LINKS; i++) {
        nl_portid_hash* hash = &nl_table[i].hash;
        hash->table = nl_portid_hash_zalloc(1 * sizeof(*hash->table));
        if (!hash->table) {
            while (i-- > 0)
                nl_portid_hash_free(nl_table[i].hash.table, 1 * sizeof(*hash->table));
            kfree(nl_table);
            panic("netlink_init: Cannot allocate nl_table\n");
        }
        hash->max_shift = fls(L) + 9;
        hash->shift = 0;
        hash->mask = 0;
        hash->rehash_time = jiffies;
    }

    netlink_add_usersock_entry();

    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    rtnetlink_init();
    return 0;
}
core_initcall(netlink_proto_init);

}  // namespace

const proto_ops netlink_ops = {
    .family = PF_NETLINK,
    .owner = THIS_MODULE,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

static void netlink_table_grab_internal(void)
{
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        DECLARE_WAITQUEUE(wait, current);
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}

void netlink_lock_table(void)
{
    // Readers that may sleep while walking the group lists.
    read_lock(&nl_table_lock);
    atomic_inc(&nl_table_users);
    read_unlock(&nl_table_lock);
}

void netlink_unlock_table(void)
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

extern "C" {

void netlink_table_grab(void) { netlink_table_grab_internal(); }

void netlink_table_ungrab(void)
{
    write_unlock_irq(&nl_table_lock);
    wake_up(&nl_table_wait);
}

int netlink_register_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&netlink_chain, nb); }

int netlink_unregister_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&netlink_chain, nb); }

struct sock* __netlink_kernel_create(net* n, int unit, module* module, netlink_kernel_cfg* cfg)
{
    socket* sock;
    struct sock* sk;
    netlink_sock* nlk;
    listeners* l = nullptr;
    mutex* cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    unsigned int groups;

    BUG_ON(!nl_table);
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;

    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;

    if (__netlink_create(&init_net, sock, cb_mutex, unit) < 0)
        goto out_sock_release_nosk;

    sk = sock->sk;
    sk_change_net(sk, n);

    groups = (!cfg || cfg->groups < 32) ? 32 : cfg->groups;
    l = static_cast<listeners*>(kzalloc(sizeof(listeners) + NLGRPSZ(groups), GFP_KERNEL));
    if (!l)
        goto out_sock_release;

    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input)
        nlk_sk(sk)->netlink_rcv = cfg->input;

    if (netlink_insert(sk, n, 0))
        goto out_sock_release;

    nlk = nlk_sk(sk);
    nlk->flags |= NETLINK_KERNEL_SOCKET;

    netlink_table_grab();
    if (!nl_table[unit].registered) {
        nl_table[unit].groups = groups;
        rcu_assign_pointer(nl_table[unit].listeners, l);
        nl_table[unit].cb_mutex = cb_mutex;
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

out_sock_release:
    kfree(l);
    netlink_kernel_release(sk);
    return nullptr;

out_sock_release_nosk:
    sock_release(sock);
    return nullptr;
}

void netlink_kernel_release(sock* sk) { sk_release_kernel(sk); }

int __netlink_change_ngroups(sock* sk, unsigned int groups)
{
    netlink_table* tbl = &nl_table[sk->sk_protocol];

    if (groups < 32)
        groups = 32;

    if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
        auto* nw = static_cast<listeners*>(kzalloc(sizeof(listeners) + NLGRPSZ(groups), GFP_ATOMIC));
        if (!nw)
            return -ENOMEM;
        listeners* old = rcu_dereference_protected(tbl->listeners, 1);
        memcpy(nw->masks, old->masks, NLGRPSZ(tbl->groups));
        rcu_assign_pointer(tbl->listeners, nw);
        kfree_rcu(old, rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(sock* sk, unsigned int groups)
{
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

void __netlink_clear_multicast_users(sock* ksk, unsigned int group)
{
    struct sock* sk;
    netlink_table* tbl = &nl_table[ksk->sk_protocol];
    sk_for_each_bound(sk, &tbl->mc_list)
    {
        netlink_sock* nlk = nlk_sk(sk);
        if (group - 1 >= nlk->ngroups)
            continue;
        unsigned int old = test_bit(group - 1, nlk->groups);
        __clear_bit(group - 1, nlk->groups);
        // Taking the last subscription away unlinks the socket from the
        // list being walked; its next link stays valid until then.
        nlk->subscriptions -= old;
        netlink_update_listeners(sk);
    }
    struct sock* s;
    hlist_node* tmp;
    sk_for_each_bound_safe(s, tmp, &tbl->mc_list)
    {
        if (!nlk_sk(s)->subscriptions)
            __sk_del_bind_node(s);
    }
}

void netlink_clear_multicast_users(sock* sk, unsigned int group)
{
    netlink_table_grab();
    __netlink_clear_multicast_users(sk, group);
    netlink_table_ungrab();
}

}  // extern "C"
