// Unix-domain sockets: names in the filesystem and in the abstract space,
// the life of a socket, connection set-up for the three types, shutdown,
// poll and the queue-length requests.
#include "af_unix_internal.h"

#include <asm/checksum.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/fs_struct.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

extern "C" {
// The lower half holds bound sockets: filesystem names by inode number, abstract names by hash
// combined with the socket type. The upper half holds unbound sockets. Chains are walked and
// changed under unix_table_lock.
hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);
}

namespace {

// The number of existing sockets, raised in unix_create1 and lowered by the destructor.
atomic_t unix_nr_socks;
// The number the next automatic name is made from. It is advanced under unix_table_lock and wraps
// at 20 bits.
unsigned int ordernum = 1;

unsigned int unix_hash_fold(u32 n)
{
    // The shifts mix the upper bytes into the lowest one before the mask cuts them off. For
    // 0x12345678 the low byte becomes 0x78 ^ 0x56 ^ 0x34 ^ 0x12 = 0x08.
    unsigned int hash = n;
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    return hash & (UNIX_HASH_SIZE - 1);
}

hlist_head* unix_sockets_unbound(void* addr)
{
    // Lookups by name read u->addr without testing it, so a socket with no name has to stay out of
    // the lower half. Its own address picks the chain.
    return &unix_socket_table[UNIX_HASH_SIZE + unix_hash_fold((unsigned long)addr)];
}

void unix_release_addr(unix_bound_name* addr)
{
    // A listener shares its name with the sockets accepted from it, so the last user frees it.
    if (atomic_dec_and_test(&addr->refcnt))
        kfree(addr);
}

void __unix_remove_socket(struct sock* sk) { sk_del_node_init(sk); }

void __unix_insert_socket(hlist_head* list, struct sock* sk)
{
    // Adding a socket that is still on a chain would corrupt both lists; callers unhash it first.
    WARN_ON(!sk_unhashed(sk));
    sk_add_node(sk, list);
}

void unix_remove_socket(struct sock* sk)
{
    spin_lock(&unix_table_lock);
    __unix_remove_socket(sk);
    spin_unlock(&unix_table_lock);
}

void unix_insert_socket(hlist_head* list, struct sock* sk)
{
    spin_lock(&unix_table_lock);
    __unix_insert_socket(list, sk);
    spin_unlock(&unix_table_lock);
}

struct sock* __unix_find_socket_byname(net* n, sockaddr_un* sunname, int len, int type, unsigned int hash)
{
    struct sock* s;
    sk_for_each(s, &unix_socket_table[hash ^ type])
    {
        unix_sock* u = unix_sk(s);
        if (sock_net(s) != n)
            continue;
        // Abstract names may contain zero bytes, so length and memcmp decide, not a string
        // comparison. The result carries no reference and is good only while the caller holds
        // unix_table_lock.
        if (u->addr->len == len && !memcmp(u->addr->name, sunname, len))
            return s;
    }
    return nullptr;
}

struct sock* unix_find_socket_byname(net* n, sockaddr_un* sunname, int len, int type, unsigned int hash)
{
    spin_lock(&unix_table_lock);
    struct sock* s = __unix_find_socket_byname(n, sunname, len, type, hash);
    // The reference is taken before the lock is dropped; otherwise the socket could be freed in
    // between.
    if (s)
        sock_hold(s);
    spin_unlock(&unix_table_lock);
    return s;
}

struct sock* unix_find_socket_byinode(inode* i)
{
    struct sock* s;
    spin_lock(&unix_table_lock);
    // Different inodes can share a chain, so the inode pointer decides. The network namespace is
    // not compared: a filesystem name is reachable from any namespace that can see the file.
    sk_for_each(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)])
    {
        dentry* d = unix_sk(s)->path.dentry;
        if (d && d->d_inode == i) {
            sock_hold(s);
            spin_unlock(&unix_table_lock);
            return s;
        }
    }
    spin_unlock(&unix_table_lock);
    return nullptr;
}

// A datagram sender polling for room in its peer's queue hears about the
// room through this entry on the peer's peer wait queue.  The entry is
// taken off again when it fires, when the peer changes and when the
// sender is released, so it never outlives the queue it sits on: the
// sender holds a reference to its peer for as long as the entry is queued.
int unix_dgram_peer_wake_relay(wait_queue* q, unsigned, int, void* key)
{
    unix_sock* u = container_of(q, unix_sock, peer_wake);
    // Runs under the peer's wait-queue lock.
    u->peer_wake.private_ = nullptr;
    // Unlinking the entry and clearing private_ make it fire once, and a later poll can queue it
    // again.
    list_del_init(&q->task_list);
    socket_wq* wq = u->sk.sk_wq;
    if (wq)
        wake_up_interruptible_poll(&wq->wait, (unsigned long)key);
    return 0;
}

void unix_dgram_peer_wake_connect(struct sock* sk, struct sock* other)
{
    unix_sock* u = unix_sk(sk);
    wait_queue_head* head = &unix_sk(other)->peer_wq.wait;
    unsigned long flags;
    spin_lock_irqsave(&head->lock, flags);
    // private_ doubles as the queued mark. Linking an entry that is already on a list would
    // corrupt that list.
    if (!u->peer_wake.private_) {
        u->peer_wake.private_ = other;
        list_add(&u->peer_wake.task_list, &head->task_list);
    }
    spin_unlock_irqrestore(&head->lock, flags);
}

void unix_write_space(struct sock* sk)
{
    rcu_read_lock();
    // There is room when the memory charged for sent packets is at most a quarter of the send
    // buffer. With a buffer of 200000, a charge of 50000 wakes writers and 50001 does not.
    if ((atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf) {
        socket_wq* wq = rcu_dereference(sk->sk_wq);
        if (wq && waitqueue_active(&wq->wait))
            wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        unix_sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

// The same quarter rule as in unix_write_space. The two must agree, or poll could wait for a
// wake-up that does not come.
bool unix_writable(const struct sock* sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf; }

void unix_sock_destructor(struct sock* sk)
{
    unix_sock* u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);

    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(!sk_unhashed(sk));
    WARN_ON(sk->sk_socket);
    // A socket that was never orphaned is reported and left alone: its name and the counters stay
    // as they are.
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_INFO "Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    if (u->addr)
        unix_release_addr(u->addr);
    atomic_dec(&unix_nr_socks);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

void unix_release_sock(struct sock* sk, int embrion)
{
    unix_sock* u = unix_sk(sk);

    // Unhashing comes first, so no new lookup can find the socket. Whoever found it earlier sees
    // SOCK_DEAD under the state lock and looks the name up again.
    unix_remove_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    // The path is moved to a local because path_put may sleep and so cannot run under the state
    // lock.
    path p = u->path;
    u->path.dentry = nullptr;
    u->path.mnt = nullptr;
    // The old state is kept to tell a listener's queue from a data queue further down.
    int state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    unix_state_unlock(sk);

    // Connectors asleep in unix_wait_for_peer have to wake and notice that the listener is gone.
    wake_up_interruptible_all(&u->peer_wq.wait);

    struct sock* skpair = unix_peer(sk);
    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            // Data left unread, or a connection that was never accepted, shows up at the other end
            // as a reset. Otherwise the peer only sees the shutdown.
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            unix_sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        // Gives back the reference that unix_peer(sk) stood for.
        sock_put(skpair);
        unix_peer(sk) = nullptr;
    }

    sk_buff* skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        // Packets in a listener's queue belong to embryos waiting for accept. Each is released
        // with embrion set, which resets its client. The recursion stops there, because an embryo
        // is not a listener. It must precede kfree_skb, as the packet leads to the embryo.
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        kfree_skb(skb);
    }

    if (p.dentry)
        path_put(&p);

    // Drops the reference from creation. sk may be gone afterwards and must not be touched.
    sock_put(sk);

    // Releasing a socket may leave passed sockets reachable only from
    // queued messages.
    if (unix_tot_inflight)
        unix_gc();
}

void init_peercred(struct sock* sk)
{
    // The old identity is dropped first, since a socket that listens again already has one.
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(task_tgid(current));
    sk->sk_peer_cred = get_cred(current_cred());
}

// Gives a connecting socket the identity recorded when the peer called listen, not that of the
// process that later accepts.
void copy_peercred(struct sock* sk, struct sock* peersk)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
    sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

struct sock* unix_create1(net* n, socket* sock)
{
    struct sock* sk = nullptr;

    // The count is raised before it is tested, so that simultaneous creators cannot all slip under
    // the limit of twice the open-file maximum. A failure lowers it again at out.
    atomic_inc(&unix_nr_socks);
    if ((unsigned long)atomic_read(&unix_nr_socks) > 2 * get_max_files())
        goto out;

    sk = sk_alloc(n, PF_UNIX, GFP_KERNEL, &unix_proto);
    if (!sk)
        goto out;

    sock_init_data(sock, sk);
    sk->sk_write_space = unix_write_space;
    // The initial queue limit comes from the namespace's setting; unix_listen replaces it with the
    // backlog.
    sk->sk_max_ack_backlog = n->unx.sysctl_max_dgram_qlen;
    sk->sk_destruct = unix_sock_destructor;
    {
        unix_sock* u = unix_sk(sk);
        u->path.dentry = nullptr;
        u->path.mnt = nullptr;
        spin_lock_init(&u->lock);
        u->inflight = 0;
        INIT_LIST_HEAD(&u->link);
        mutex_init(&u->readlock);
        init_waitqueue_head(&u->peer_wq.wait);
        u->peer_wake.flags = 0;
        u->peer_wake.private_ = nullptr;
        u->peer_wake.func = unix_dgram_peer_wake_relay;
        INIT_LIST_HEAD(&u->peer_wake.task_list);
    }
    // The socket becomes reachable through the table only now, with its fields set up.
    unix_insert_socket(unix_sockets_unbound(sk), sk);
out:
    if (sk == nullptr)
        atomic_dec(&unix_nr_socks);
    else
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return sk;
}

int unix_create(net* n, socket* sock, int protocol, int)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;

    sock->state = SS_UNCONNECTED;

    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // A raw socket is taken as a datagram socket.
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    // Reaching the socket limit is reported as -ENOMEM too, since unix_create1 returns null in
    // both cases.
    return unix_create1(n, sock) ? 0 : -ENOMEM;
}

int unix_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}

int unix_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    char* sun_path = sunaddr->sun_path;
    unsigned int hash = 0;
    unix_bound_name* addr;
    hlist_head* list;
    int err;

    if (sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    // An address that holds only the family asks for an automatic name.
    if (addr_len == sizeof(short))
        return unix_autobind(sock);

    err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;

    // readlock keeps bind and autobind on the same socket apart, so the test of u->addr below
    // stays true until the name is set.
    mutex_lock(&u->readlock);

    err = -EINVAL;
    if (u->addr)
        goto out_up;

    err = -ENOMEM;
    addr = static_cast<unix_bound_name*>(kmalloc(sizeof(*addr) + addr_len, GFP_KERNEL));
    if (!addr)
        goto out_up;

    memcpy(addr->name, sunaddr, addr_len);
    addr->len = addr_len;
    // Mixing in the type puts equal names of different types on different chains, so a stream and
    // a datagram socket may share an abstract name.
    addr->hash = hash ^ sk->sk_type;
    atomic_set(&addr->refcnt, 1);

    // The node is created before the table lock is taken, because filesystem work may sleep. An
    // existing file makes it fail, which is what keeps path names unique.
    if (sun_path[0]) {
        path p;
        umode_t mode = S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask());
        dentry* d = kern_path_create(AT_FDCWD, sun_path, &p, 0);
        err = PTR_ERR(d);
        if (IS_ERR(d))
            goto out_mknod_parent;

        err = vfs_mknod(p.dentry->d_inode, d, mode, 0);
        if (!err) {
            // done_path_create drops its references to the directory and the entry. These extra
            // ones keep the path that the socket stores.
            mntget(p.mnt);
            dget(d);
        }
        done_path_create(&p, d);
        if (err)
            goto out_mknod;
        p.dentry = d;

        // One past the folded range, so it cannot pass for an abstract name's hash. The chain is
        // picked by inode number, as unix_find_socket_byinode expects.
        addr->hash = UNIX_HASH_SIZE;
        hash = d->d_inode->i_ino & (UNIX_HASH_SIZE - 1);
        spin_lock(&unix_table_lock);
        u->path = p;
        list = &unix_socket_table[hash];
    } else {
        // The search and the insertion below share one hold of the lock, so two sockets cannot
        // claim the same name at once.
        spin_lock(&unix_table_lock);
        err = -EADDRINUSE;
        if (__unix_find_socket_byname(n, sunaddr, addr_len, sk->sk_type, hash)) {
            unix_release_addr(addr);
            goto out_unlock;
        }
        list = &unix_socket_table[addr->hash];
    }

    err = 0;
    // The socket moves from its unbound chain to a named one. The name is set before the insertion
    // because lookups there read it unchecked.
    __unix_remove_socket(sk);
    u->addr = addr;
    __unix_insert_socket(list, sk);

out_unlock:
    spin_unlock(&unix_table_lock);
out_up:
    mutex_unlock(&u->readlock);
    return err;

out_mknod_parent:
out_mknod:
    if (err == -EEXIST)
        err = -EADDRINUSE;
    unix_release_addr(addr);
    goto out_up;
}

// Both state locks, the lower address first.
void unix_state_double_lock(struct sock* sk1, struct sock* sk2)
{
    // Locking the same socket twice would deadlock, and a null second socket occurs when a
    // datagram association is dissolved.
    if (sk1 == sk2 || !sk2) {
        unix_state_lock(sk1);
        return;
    }
    if (sk1 < sk2) {
        unix_state_lock(sk1);
        unix_state_lock_nested(sk2);
    } else {
        unix_state_lock(sk2);
        unix_state_lock_nested(sk1);
    }
}

void unix_state_double_unlock(struct sock* sk1, struct sock* sk2)
{
    if (sk1 == sk2 || !sk2) {
        unix_state_unlock(sk1);
        return;
    }
    unix_state_unlock(sk1);
    unix_state_unlock(sk2);
}

int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
    struct sock* other;
    unsigned int hash;
    int err;

    if (addr->sa_family != AF_UNSPEC) {
        err = unix_mkname(sunaddr, alen, &hash);
        if (err < 0)
            goto out;
        alen = err;

        // A socket that passes credentials is given a name first if it has none.
        if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->addr && (err = unix_autobind(sock)) != 0)
            goto out;

    restart:
        // The lookup returns a reference. On success it becomes the one unix_peer stands for; the
        // error path puts it.
        other = unix_find_other(n, sunaddr, alen, sock->type, hash, &err);
        if (!other)
            goto out;

        unix_state_double_lock(sk, other);

        // A target released meanwhile is looked up again by name.
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }

        err = -EPERM;
        if (!unix_may_send(sk, other))
            goto out_unlock;
    } else {
        // Dissolve the association.
        other = nullptr;
        unix_state_double_lock(sk, other);
    }

    if (unix_peer(sk)) {
        struct sock* old_peer = unix_peer(sk);
        unix_peer(sk) = other;
        unix_dgram_peer_wake_disconnect(sk, old_peer);
        unix_state_double_unlock(sk, other);

        // Connecting again to the same peer keeps the queued messages. The old reference is put
        // either way, as the lookup took a new one.
        if (other != old_peer)
            unix_dgram_disconnected(sk, old_peer);
        sock_put(old_peer);
    } else {
        unix_peer(sk) = other;
        unix_state_double_unlock(sk, other);
    }
    return 0;

out_unlock:
    unix_state_double_unlock(sk, other);
    sock_put(other);
out:
    return err;
}

int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    unix_sock* otheru;
    struct sock* newsk = nullptr;
    struct sock* other = nullptr;
    sk_buff* skb = nullptr;
    unsigned int hash;
    int st;
    int err;
    long timeo;

    err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        goto out;
    addr_len = err;

    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    // Zero for a non-blocking socket, which turns a full listener queue into -EAGAIN below.
    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    // The embryo and the packet that carries it are made before any lock
    // is taken, so that the locked part cannot fail for lack of memory.
    err = -ENOMEM;
    newsk = unix_create1(sock_net(sk), nullptr);
    if (newsk == nullptr)
        goto out;
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (skb == nullptr)
        goto out;

restart:
    other = unix_find_other(n, sunaddr, addr_len, sk->sk_type, hash, &err);
    if (!other)
        goto out;

    unix_state_lock(other);

    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }

    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;

        // unix_wait_for_peer drops the listener's state lock, so the paths after it go to out or
        // restart and never to out_unlock. The listener may have changed meanwhile, hence the new
        // lookup.
        timeo = unix_wait_for_peer(other, timeo);

        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        sock_put(other);
        goto restart;
    }

    // The connecting socket's lock is taken inside the listener's: a
    // listener is never connecting, so the two cannot cross.
    st = sk->sk_state;
    // A listener connecting to its own name ends in the default case with -EINVAL, before its
    // state lock would be taken a second time.
    switch (st) {
    case TCP_CLOSE:
        break;
    case TCP_ESTABLISHED:
        err = -EISCONN;
        goto out_unlock;
    default:
        err = -EINVAL;
        goto out_unlock;
    }

    unix_state_lock_nested(sk);

    // The state was read without the socket's own lock. If another thread connected it meanwhile,
    // the whole attempt starts over.
    if (sk->sk_state != st) {
        unix_state_unlock(sk);
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }

    // The embryo: connected to us, named as the listener.
    sock_hold(sk);
    unix_peer(newsk) = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    {
        unix_sock* newu = unix_sk(newsk);
        // An embryo has no socket and so no wait queue of its own; it uses its peer_wq until
        // sock_graft switches it to the accepted socket's.
        newsk->sk_wq = &newu->peer_wq;
        otheru = unix_sk(other);
        if (otheru->addr) {
            // The name is shared by reference count, and the path by path_get. Accepted sockets
            // therefore report the listener's name.
            atomic_inc(&otheru->addr->refcnt);
            newu->addr = otheru->addr;
        }
        if (otheru->path.dentry) {
            path_get(&otheru->path);
            newu->path = otheru->path;
        }
    }

    copy_peercred(sk, other);

    sock->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    // Each side holds a reference to the other: the embryo's on us was taken above, ours on the
    // embryo is taken here.
    sock_hold(newsk);

    // Orders the reference and the new state before the peer pointer, which other code may read
    // without our lock.
    smp_mb();
    unix_peer(sk) = newsk;

    unix_state_unlock(sk);

    // Accept takes packets off this queue without the state lock, so the queue's own lock is
    // needed too.
    spin_lock(&other->sk_receive_queue.lock);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other, 0);
    sock_put(other);
    return 0;

out_unlock:
    if (other)
        unix_state_unlock(other);

out:
    // skb, newsk and other may each still be null here. Releasing newsk also takes back the count
    // and the table entry made by unix_create1.
    kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

int unix_socketpair(socket* socka, socket* sockb)
{
    struct sock* ska = socka->sk;
    struct sock* skb = sockb->sk;

    // Each socket becomes the other's peer, and each peer pointer needs its own reference.
    sock_hold(ska);
    sock_hold(skb);
    unix_peer(ska) = skb;
    unix_peer(skb) = ska;
    init_peercred(ska);
    init_peercred(skb);

    // Datagram sockets have no connected state; the peer pointers alone join them.
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

void unix_sock_inherit_flags(const socket* old, socket* nsock)
{
    if (test_bit(SOCK_PASSCRED, &old->flags))
        set_bit(SOCK_PASSCRED, &nsock->flags);
}

void sock_graft(struct sock* sk, socket* parent)
{
    // The lock keeps wake-up callbacks from seeing the wait queue and the socket pointer half
    // switched.
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

int unix_accept(socket* sock, socket* newsock, int flags)
{
    struct sock* sk = sock->sk;
    int err;

    err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return err;

    err = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        return err;

    // The listener's queue holds one-byte packets owned by the embryos.
    sk_buff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    if (!skb) {
        // A receive shut-down ends the wait without an error.
        if (err == 0)
            err = -EINVAL;
        return err;
    }

    // The packet serves only to lead to the embryo, which lives on through its own reference after
    // the packet is freed.
    struct sock* tsk = skb->sk;
    skb_free_datagram(sk, skb);
    // One place in the queue is free again, so a connector asleep in unix_wait_for_peer may try.
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    unix_sock_inherit_flags(sock, newsock);
    sock_graft(tsk, newsock);
    sk_tx_queue_clear(tsk);
    unix_state_unlock(tsk);
    return 0;
}

int unix_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sk;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    int err = 0;

    // Both branches leave a reference on sk, so the single sock_put below suits either case.
    if (peer) {
        sk = unix_peer_get(sk);
        err = -ENOTCONN;
        if (!sk)
            goto out;
        err = 0;
    } else {
        sock_hold(sk);
    }

    {
        unix_sock* u = unix_sk(sk);
        unix_state_lock(sk);
        // An unbound socket reports just the family, a length of 2.
        if (!u->addr) {
            sunaddr->sun_family = AF_UNIX;
            sunaddr->sun_path[0] = 0;
            *uaddr_len = sizeof(short);
        } else {
            unix_bound_name* addr = u->addr;
            *uaddr_len = addr->len;
            memcpy(sunaddr, addr->name, *uaddr_len);
        }
        unix_state_unlock(sk);
    }
    sock_put(sk);
out:
    return err;
}

int unix_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int err;

    err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        goto out;
    err = -EINVAL;
    // Without a name nobody could connect, so an unbound socket cannot listen.
    if (!u->addr)
        goto out;
    unix_state_lock(sk);
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out_unlock;
    // The limit is about to grow, so connectors waiting for room are woken to test it again.
    if (backlog > sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = (u16)backlog;
    sk->sk_state = TCP_LISTEN;
    // Recorded now because unix_stream_connect copies it to each client.
    init_peercred(sk);
    err = 0;

out_unlock:
    unix_state_unlock(sk);
out:
    return err;
}

int unix_shutdown(socket* sock, int mode)
{
    struct sock* sk = sock->sk;

    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // SHUT_RD 0 -> RCV_SHUTDOWN 1, SHUT_WR 1 -> SEND_SHUTDOWN 2, both -> 3.
    ++mode;

    unix_state_lock(sk);
    sk->sk_shutdown |= mode;
    struct sock* other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);

    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        // The directions swap for the peer: our end of reading is its end of writing. SHUT_WR
        // gives mode 2 here and RCV_SHUTDOWN there, so its readers see the end of the data.
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= peer_mode;
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            unix_sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            unix_sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

int unix_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    long amount;

    switch (cmd) {
    case SIOCOUTQ:
        amount = unix_outq_len(sk);
        break;
    case SIOCINQ:
        amount = unix_inq_len(sk);
        // A listener has no byte count, and its -EINVAL is passed on instead of being stored.
        if (amount < 0)
            return amount;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user((int)amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

unsigned int unix_poll(file* f, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    unsigned int mask;

    // The caller is put on the wait queue before the state is read, so a change in between still
    // wakes it.
    poll_wait(f, sk_sleep(sk), wait);
    mask = 0;

    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;

    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;

    // A connection-based socket that is not connected has hung up.
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;

    // Writable also when the peer has shut down, so writers are not stuck.
    if (unix_writable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;

    return mask;
}

unsigned int unix_dgram_poll(file* f, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    unsigned int mask;
    bool writable;

    poll_wait(f, sk_sleep(sk), wait);
    mask = 0;

    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;

    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;

    // Only seqpacket sockets have a connection state to report here; an unconnected datagram
    // socket is not hung up.
    if (sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }

    // Spare the write tests when the caller waits for nothing of them.
    if (wait && !(wait->key & (POLLWRBAND | POLLWRNORM | POLLOUT)))
        return mask;

    // Two things decide: the socket's own send memory and, unless the peer is connected back to
    // us, room in the peer's queue.
    writable = unix_writable(sk);
    struct sock* other = unix_peer_get(sk);
    if (other) {
        if (unix_peer(other) != sk) {
            unix_dgram_peer_wake_connect(sk, other);
            if (unix_recvq_full(other))
                writable = false;
            else
                unix_dgram_peer_wake_disconnect(sk, other);
        }
        sock_put(other);
    }

    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);

    return mask;
}

}  // namespace

extern "C" {

proto unix_proto = {
    .obj_size = sizeof(unix_sock),
    .owner = THIS_MODULE,
    .name = "UNIX",
};

struct sock* unix_peer_get(struct sock* s)
{
    // The state lock keeps the peer from being replaced and freed between reading the pointer and
    // taking the reference. The caller must put the result.
    unix_state_lock(s);
    struct sock* peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}

void unix_dgram_peer_wake_disconnect(struct sock* sk, struct sock* other)
{
    unix_sock* u = unix_sk(sk);
    wait_queue_head* head = &unix_sk(other)->peer_wq.wait;
    unsigned long flags;
    spin_lock_irqsave(&head->lock, flags);
    // The entry may have fired already or sit on another peer's queue; then nothing is done.
    if (u->peer_wake.private_ == other) {
        list_del_init(&u->peer_wake.task_list);
        u->peer_wake.private_ = nullptr;
    }
    spin_unlock_irqrestore(&head->lock, flags);
}

// Returns the length to use from then on, or -EINVAL. For a path, hashp is left unset and must not
// be relied on.
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned int* hashp)
{
    // The lower bound refuses a bare family; unix_bind handles that case before it calls here.
    if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
        return -EINVAL;
    if (!sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (sunaddr->sun_path[0]) {
        // The kernel's copy of the address has room past 110 bytes; a
        // path name ends at its first zero.
        reinterpret_cast<char*>(sunaddr)[len] = 0;
        // "/tmp/s" gives 6 + 1 + 2 = 9 whatever length was passed in. A path that fills all 108
        // bytes gives 111, one more than the structure.
        return strlen(sunaddr->sun_path) + 1 + sizeof(short);
    }
    *hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
    return len;
}

int unix_autobind(socket* sock)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    unsigned int retries = 0;
    unix_bound_name* addr;
    int err;

    mutex_lock(&u->readlock);

    err = 0;
    // A socket that already has a name keeps it, and the call succeeds.
    if (u->addr)
        goto out;

    err = -ENOMEM;
    addr = static_cast<unix_bound_name*>(kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL));
    if (!addr)
        goto out;

    addr->name->sun_family = AF_UNIX;
    atomic_set(&addr->refcnt, 1);

    for (;;) {
        // The name is a zero byte and five hex digits: number 1 gives "00001" and a length of 5 +
        // 1 + 2 = 8.
        addr->len = snprintf(addr->name->sun_path + 1, 16, "%05x", ordernum) + 1 + sizeof(short);
        addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));

        spin_lock(&unix_table_lock);
        ordernum = (ordernum + 1) & 0xFFFFF;

        // ordernum was read without the lock, so two callers may try the same number. This search
        // under the lock decides, and on success the lock stays held until the socket is inserted.
        if (!__unix_find_socket_byname(n, addr->name, addr->len, sock->type, addr->hash))
            break;
        spin_unlock(&unix_table_lock);
        // A long run of taken names means many of them exist: let others
        // run while the search goes on.
        yield();
        // After 0x100000 tries the whole 20-bit range has been gone through, and the search gives
        // up.
        if (retries++ == 0xFFFFF) {
            err = -ENOSPC;
            kfree(addr);
            goto out;
        }
    }
    // Done after the search, which mixes in the type itself. The stored hash is then the chain
    // index.
    addr->hash ^= sk->sk_type;

    __unix_remove_socket(sk);
    u->addr = addr;
    __unix_insert_socket(&unix_socket_table[addr->hash], sk);
    spin_unlock(&unix_table_lock);
    err = 0;

out:
    mutex_unlock(&u->readlock);
    return err;
}

// Returns the target with a reference, or null with the reason in error. A leading path byte
// selects the filesystem lookup; a zero selects the abstract one, and only that one uses hash and
// the namespace.
struct sock* unix_find_other(net* n, sockaddr_un* sunname, int len, int type, unsigned int hash, int* error)
{
    struct sock* u;
    path p;
    int err = 0;

    if (sunname->sun_path[0]) {
        err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &p);
        if (err)
            goto fail;
        inode* i = p.dentry->d_inode;
        // Connecting or sending to a socket file takes write permission on it.
        err = inode_permission(i, MAY_WRITE);
        if (err)
            goto put_fail;

        err = -ECONNREFUSED;
        if (!S_ISSOCK(i->i_mode))
            goto put_fail;
        // The file can outlive its socket. Then no socket matches the inode and the answer is
        // -ECONNREFUSED.
        u = unix_find_socket_byinode(i);
        if (!u)
            goto put_fail;

        // Must come before path_put, which gives up the path.
        if (u->sk_type == type)
            touch_atime(&p);

        path_put(&p);

        err = -EPROTOTYPE;
        if (u->sk_type != type) {
            sock_put(u);
            goto fail;
        }
    } else {
        err = -ECONNREFUSED;
        u = unix_find_socket_byname(n, sunname, len, type, hash);
        if (u) {
            if (unix_sk(u)->path.dentry)
                touch_atime(&unix_sk(u)->path);
        } else {
            goto fail;
        }
    }
    return u;

put_fail:
    path_put(&p);
fail:
    *error = err;
    return nullptr;
}

// Called with the state lock of other held and returns with it released. The result is the time
// left.
long unix_wait_for_peer(struct sock* other, long timeo)
{
    unix_sock* u = unix_sk(other);
    DEFINE_WAIT(wait);

    // Queued before the conditions are tested, so a wake-up between the test and the sleep is not
    // lost. The wait is exclusive because one freed place serves one waiter.
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);

    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);

    unix_state_unlock(other);

    if (sched)
        timeo = schedule_timeout(timeo);

    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

void unix_dgram_disconnected(struct sock* sk, struct sock* other)
{
    // What is queued came from the old association and is dropped; senders waiting for room are
    // woken.
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge(&sk->sk_receive_queue);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);

        // The peer that sent to us may be waiting for our queue: tell it
        // the association is gone.
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            other->sk_err = ECONNRESET;
            other->sk_error_report(other);
        }
    }
}

int unix_inq_len(struct sock* sk)
{
    int amount = 0;

    // A listener's queue holds connections, not data.
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;

    spin_lock(&sk->sk_receive_queue.lock);
    // Connection types report the sum of the queue, datagram sockets the next message alone. With
    // 100 and 50 bytes queued that is 150 against 100. The queue lock keeps the packets in place
    // meanwhile.
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        sk_buff* skb;
        skb_queue_walk(&sk->sk_receive_queue, skb)
        amount += skb->len;
    } else {
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return amount;
}

// Counts the memory charged for packets not yet freed, overhead included, and not just payload
// bytes.
int unix_outq_len(struct sock* sk) { return sk_wmem_alloc_get(sk); }

const proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

// No accept or listen here, and polling also looks at the peer's queue.
const proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

// Connection set-up is shared with stream sockets and polling with datagram sockets; sending and
// receiving have their own entries.
const proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const net_proto_family unix_family_ops = {
    .family = PF_UNIX,
    .create = unix_create,
    .owner = THIS_MODULE,
};

EXPORT_SYMBOL(unix_socket_table);
EXPORT_SYMBOL(unix_table_lock);
EXPORT_SYMBOL(unix_peer_get);
EXPORT_SYMBOL(unix_inq_len);
EXPORT_SYMBOL(unix_outq_len);

}  // extern "C"
