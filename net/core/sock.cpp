// The generic sock: allocation, initialisation, cloning and freeing, the
// default wake-up callbacks, the generic refusals of families without an
// operation, the protocol registry with its in-use counters and the
// "protocols" file, the owner lock with its backlog, receive queueing and
// the memory accounting of socks.
#include <net/xfrm.h>
#include <drelm/bitops.h>
#include <net/dst.h>
#include <drelm/bug.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/netdevice.h>
#include <drelm/pid.h>
#include <drelm/security.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/net.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <net/request_sock.h>
#include <net/timewait_sock.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/bottom_half.h>
#include <drelm/percpu_counter.h>
#include <net/filter.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/sock.h>

extern "C" {
// Upper bound in bytes for the option memory one sock may hold at a time; sock_kmalloc enforces
// it.
int sysctl_optmem_max = 10240;
u32 sysctl_wmem_max = 163840;
u32 sysctl_rmem_max = 163840;
// sock_init_data copies the two defaults into each sock it sets up, so a later change leaves
// existing socks alone.
u32 sysctl_wmem_default = 163840;
u32 sysctl_rmem_default = 163840;
}

namespace {

DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);
// One bit per counter slot in use, guarded by proto_list_mutex. The last slot is shared by
// protocols that find no free one, and its bit is not set.
unsigned long proto_inuse_idx[BITS_TO_LONGS(PROTO_INUSE_NR)];

struct prot_inuse {
    int val[PROTO_INUSE_NR];
};
// A sock may be counted up on one CPU and down on another, so a single CPU's value can be
// negative; just the sum over the CPUs means something.
DEFINE_PER_CPU(prot_inuse, prot_inuse_counters);

// Returns raw memory for a sock together with a reference on the protocol's module, or null with
// neither held. sk_prot_free gives both back.
struct sock* sk_prot_alloc(proto* prot, gfp_t priority)
{
    kmem_cache* slab = prot->slab;
    struct sock* sk;

    if (slab) {
        // The zeroing flag is held back from the allocator, which would also wipe the hash link
        // that must survive reuse of the object; the clearing is done by hand below.
        sk = static_cast<sock*>(kmem_cache_alloc(slab, priority & ~GFP_ZEROED));
        if (!sk)
            return nullptr;
        if (priority & GFP_ZEROED) {
            // A protocol with a second nulls-ended link has to clear the object itself, in the way
            // sk_prot_clear_portaddr_nulls does.
            if (prot->clear_sk) {
                prot->clear_sk(sk, prot->obj_size);
            } else {
                // Lockless lookups may still follow the hash link's next word.
                auto* p = reinterpret_cast<char*>(sk);
                size_t keep = __builtin_offsetof(sock, __sk_common.skc_node.next);
                memset(p, 0, keep);
                memset(p + keep + sizeof(void*), 0, prot->obj_size - keep - sizeof(void*));
            }
        }
    } else {
        sk = static_cast<sock*>(kmalloc(prot->obj_size, priority));
        if (!sk)
            return nullptr;
    }

    // The module stays pinned for as long as the sock exists, since the sock calls into its code
    // through prot.
    if (!try_module_get(prot->owner)) {
        if (slab)
            kmem_cache_free(slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    sk_tx_queue_clear(sk);
    return sk;
}

void sk_prot_free(proto* prot, sock* sk)
{
    module* owner = prot->owner;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    // The module reference goes last: once it is dropped the module may unload, and prot with it.
    module_put(owner);
}

// The lock has two levels: slock is a spinlock held briefly, also from bottom halves, while owned
// marks a process that holds the sock and may sleep. Changes to owned are made under slock.
void sock_lock_init(sock* sk)
{
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
}

void sock_def_wakeup(sock* sk)
{
    // RCU keeps the wait queue alive while it is used here. The pointer may be null, as for a
    // fresh clone or a sock set up without a socket.
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}

void sock_def_error_report(sock* sk)
{
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        wake_up_interruptible_poll(&wq->wait, POLLERR);
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_ERR_BAND);
    rcu_read_unlock();
}

// With a send buffer of 163840 bytes, writers are woken once at most 81920 bytes are still
// charged. Above that the call does nothing, which spares a wake-up for each small packet freed.
void sock_def_write_space(sock* sk)
{
    rcu_read_lock();
    // Wake writers only once half of the send buffer is free again.
    if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
        socket_wq* wq = rcu_dereference(sk->sk_wq);
        // Orders the read of sk_wmem_alloc before the look at the wait queue. A sleeper in
        // sock_wait_for_wmem queues itself first and reads the counter second, so at least one
        // side notices the other and no wake-up is lost.
        smp_mb();
        if (wq && waitqueue_active(&wq->wait))
            wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        if (sock_writeable(sk) && sock_flag(sk, SOCK_FASYNC))
            sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT_BAND);
    }
    rcu_read_unlock();
}

// kfree takes null, so a sock without private protocol data needs no test.
void sock_def_destruct(sock* sk) { kfree(sk->sk_protinfo); }

// Entered and left with slock held and the sock still owned. Because owned stays set, packets that
// arrive during the drain join the backlog, and the outer loop picks them up in order.
void __release_sock(sock* sk)
{
    sk_buff* skb = sk->sk_backlog.head;
    do {
        // The whole list is detached before the spinlock is dropped, so new arrivals start a fresh
        // list and do not touch the one being walked.
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        bh_unlock_sock(sk);
        do {
            // The handler takes over the packet and may free it, so the link is read first.
            sk_buff* next = skb->next;
            // A packet that waited here must hold its own reference on its route; __sk_add_backlog
            // sees to that.
            WARN_ON_ONCE(skb->route_ref & SKB_DST_NOREF);
            skb->next = nullptr;
            // The sock flag is tested as well because __sk_backlog_rcv stops the kernel for a sock
            // without it.
            if (sk_memalloc_socks() && skb->pfmemalloc && sock_flag(sk, SOCK_MEMALLOC))
                __sk_backlog_rcv(sk, skb);
            else
                sk->sk_backlog_rcv(sk, skb);
            // Bottom halves stay off while the backlog drains.
            __cond_resched_softirq();
            skb = next;
        } while (skb);
        bh_lock_sock(sk);
    } while ((skb = sk->sk_backlog.head) != nullptr);
    // Only a drained backlog resets its length, so that a flood cannot
    // keep the owner here for ever.
    sk->sk_backlog.len = 0;
}

// Called with slock held and bottom halves off, and returns in the same state once nobody owns the
// sock. The caller must set owned before it drops slock, or another process may get in.
void __lock_sock(sock* sk)
{
    DEFINE_WAIT(wait);
    for (;;) {
        // Exclusive waiting lets release_sock wake one waiter instead of all of them. The sleep
        // ignores signals, so taking the lock cannot fail.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        // Another process may have taken the sock between the wake-up and the spinlock, hence the
        // loop.
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

}  // namespace

extern "C" {
// Counts queued and backlogged memory together but leaves out the packet about to be added. With a
// limit of 1000 and 1000 bytes held, a packet of 500 still gets in and the total reaches 1500; the
// next one is refused.
bool sk_rcvqueues_full(const sock* sk, unsigned int limit)
{
    unsigned int qsize = sk->sk_backlog.len + atomic_read(&sk->sk_backlog.rmem_alloc);
    return qsize > limit;
}

// The caller holds slock and has found the sock owned by a process. Nothing is checked against a
// limit here; sk_add_backlog does that.
void __sk_add_backlog(sock* sk, sk_buff* skb)
{
    // The packet outlives the receive path that may have just borrowed its route, so it takes a
    // real reference.
    skb_dst_force(skb);
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    skb->next = nullptr;
    sk->sk_backlog.len += skb->truesize;
}

// On -ENOBUFS the packet still belongs to the caller, who has to free it.
int sk_add_backlog(sock* sk, sk_buff* skb, unsigned int limit)
{
    if (sk_rcvqueues_full(sk, limit))
        return -ENOBUFS;
    __sk_add_backlog(sk, skb);
    return 0;
}
}

namespace {

// A packet built from the memory reserve may reach this point only for a sock with SOCK_MEMALLOC,
// since __sk_backlog_rcv insists on the flag.
int sk_backlog_rcv(sock* sk, sk_buff* skb)
{
    if (sk_memalloc_socks() && skb->pfmemalloc)
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

void sk_enter_memory_pressure(sock* sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(sock* sk)
{
    // The flag is shared by all socks of the protocol, so it is written only when it is really
    // set.
    int* memory_pressure = sk->sk_prot->memory_pressure;
    if (memory_pressure && *memory_pressure)
        *memory_pressure = 0;
}

bool sk_under_memory_pressure(const sock* sk)
{
    return sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}

// Shrinks the send buffer to half of what is queued: with 60000 bytes queued a larger buffer drops
// to 30000, though not below SOCK_MIN_SNDBUF. A size locked by the user is left as it is.
void sk_stream_moderate_sndbuf(sock* sk)
{
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        sk->sk_sndbuf = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
        sk->sk_sndbuf = max(sk->sk_sndbuf, SOCK_MIN_SNDBUF);
    }
}

// Sleeps until there is send room, an error, a shutdown, a signal or the end of the timeout, and
// returns the time left. The reason is not reported, so the caller must test the conditions again,
// as the loop in sock_alloc_send_pskb does.
long sock_wait_for_wmem(sock* sk, long timeo)
{
    DEFINE_WAIT(wait);
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending(current))
            break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        // Joining the queue before the tests closes the gap in which space could be freed after
        // the test but before the sleep.
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
            break;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            break;
        if (sk->sk_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

// The "protocols" file.
void* proto_seq_start(seq_file*, loff_t* pos)
{
    mutex_lock(&proto_list_mutex);
    // Position 0 yields the list head itself, which proto_seq_show turns into the heading line;
    // protocols follow from position 1.
    return seq_list_start_head(&proto_list, *pos);
}

void* proto_seq_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &proto_list, pos); }

void proto_seq_stop(seq_file*, void*) { mutex_unlock(&proto_list_mutex); }

char proto_method_implemented(const void* method) { return method == nullptr ? 'n' : 'y'; }

// A protocol without memory accounting shows -1 here and "NI" in the pressure column.
long sock_prot_memory_allocated(proto* p) { return p->memory_allocated ? atomic_long_read(p->memory_allocated) : -1L; }

const char* sock_prot_memory_pressure(proto* p)
{
    return p->memory_pressure != nullptr ? (*p->memory_pressure ? "yes" : "no") : "NI";
}

void proto_seq_printf(seq_file* seq, proto* p)
{
    // The y/n columns must keep the order of the two-letter headings in proto_seq_show, from cl
    // for close to em for enter_memory_pressure.
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
               "%2c %2c %2c %2c %2c\n",
               p->name, p->obj_size, sock_prot_inuse_get(&init_net, p), sock_prot_memory_allocated(p),
               sock_prot_memory_pressure(p), p->max_header, p->slab == nullptr ? "no" : "yes",
               p->owner ? p->owner->name : "kernel", proto_method_implemented(reinterpret_cast<void*>(p->close)),
               proto_method_implemented(reinterpret_cast<void*>(p->connect)),
               proto_method_implemented(reinterpret_cast<void*>(p->disconnect)),
               proto_method_implemented(reinterpret_cast<void*>(p->accept)),
               proto_method_implemented(reinterpret_cast<void*>(p->ioctl)),
               proto_method_implemented(reinterpret_cast<void*>(p->init)),
               proto_method_implemented(reinterpret_cast<void*>(p->destroy)),
               proto_method_implemented(reinterpret_cast<void*>(p->shutdown)),
               proto_method_implemented(reinterpret_cast<void*>(p->setsockopt)),
               proto_method_implemented(reinterpret_cast<void*>(p->getsockopt)),
               proto_method_implemented(reinterpret_cast<void*>(p->sendmsg)),
               proto_method_implemented(reinterpret_cast<void*>(p->recvmsg)),
               proto_method_implemented(reinterpret_cast<void*>(p->sendpage)),
               proto_method_implemented(reinterpret_cast<void*>(p->bind)),
               proto_method_implemented(reinterpret_cast<void*>(p->backlog_rcv)),
               proto_method_implemented(reinterpret_cast<void*>(p->hash)),
               proto_method_implemented(reinterpret_cast<void*>(p->unhash)),
               proto_method_implemented(reinterpret_cast<void*>(p->get_port)),
               proto_method_implemented(reinterpret_cast<void*>(p->enter_memory_pressure)));
}

int proto_seq_show(seq_file* seq, void* v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
                   "press", "maxhdr", "slab", "module",
                   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, list_entry(static_cast<list_head*>(v), proto, node));
    return 0;
}

const seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

int proto_seq_open(inode*, file* f) { return seq_open(f, &proto_seq_ops); }

const file_operations proto_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proto_seq_open,
    .release = seq_release,
};

// Each namespace gets its own file, but all of them list the one global proto_list.
int proto_init_net(net* n)
{
    if (!proc_create("protocols", S_IRUGO, n->proc_net, &proto_seq_fops))
        return -ENOMEM;
    return 0;
}

void proto_exit_net(net* n) { remove_proc_entry("protocols", n->proc_net); }

pernet_operations proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

int __init proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

}  // namespace

extern "C" {

// Gives a cleared sock with its protocol, lock and namespace set, or null. The callbacks, queues
// and first reference come from sock_init_data, which has to follow before the sock is used.
struct sock* sk_alloc(net* n, int family, gfp_t priority, proto* prot)
{
    struct sock* sk = sk_prot_alloc(prot, priority | GFP_ZEROED);
    if (sk) {
        sk->sk_family = family;
        // The creator is remembered separately because sk_prot may be switched later, while the
        // memory must return to the slab it came from.
        sk->sk_prot = sk->sk_prot_creator = prot;
        sock_lock_init(sk);
        sock_net_set(sk, n);
        // This one unit stands for the sock itself; sk_free drops it.
        atomic_set(&sk->sk_wmem_alloc, 1);
    }
    return sk;
}

// Final teardown, reached when sk_wmem_alloc falls to zero either in sk_free or in sock_wfree,
// whichever comes last. Nobody else may hold the sock by then.
void __sk_free(sock* sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);

    // No reader is left once the send count is zero, which is what allows the pointer to be read
    // without the RCU read lock.
    sk_filter_rec* filter = rcu_dereference_check(sk->sk_filter_ptr, atomic_read(&sk->sk_wmem_alloc) == 0);
    if (filter) {
        sk_filter_uncharge(sk, filter);
        RCU_INIT_POINTER(sk->sk_filter_ptr, nullptr);
    }

    sock_disable_timestamp(sk, (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));

    // Anything left here means that a sock_kmalloc was not matched by a sock_kfree_s of the same
    // size.
    if (atomic_read(&sk->sk_omem_alloc))
        printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->sk_omem_alloc));

    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    sk_prot_free(sk->sk_prot_creator, sk);
}

void sk_free(sock* sk)
{
    // The extra unit of send memory keeps the sock until its packets have
    // all been freed.
    if (atomic_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

// Releases a socket held by the kernel. Does nothing for a null sock or one without a socket.
void sk_release_kernel(sock* sk)
{
    if (!sk || !sk->sk_socket)
        return;
    // Releasing the socket can drop its reference on the sock, so an extra one keeps sk valid
    // until the last line.
    sock_hold(sk);
    sock_release(sk->sk_socket);
    sock_put(sk);
}

// Makes a child from a parent sock by copying it and then resetting what must not be shared. The
// child comes back with its spinlock held and a count of two, so the caller has to call
// bh_unlock_sock on it. Null means failure and leaves nothing behind.
struct sock* sk_clone_lock(const sock* sk, gfp_t priority)
{
    // No zeroing is asked for, so each field skipped by the two copies below still holds old
    // contents and must be set by hand.
    struct sock* newsk = sk_prot_alloc(sk->sk_prot, priority);
    if (!newsk)
        return nullptr;

    // Everything but the hash link, the transmit queue and the count.
    auto* dst = reinterpret_cast<char*>(newsk);
    auto* src = reinterpret_cast<const char*>(sk);
    size_t node_off = __builtin_offsetof(sock, __sk_common.skc_node);
    memcpy(dst, src, node_off);
    size_t after = __builtin_offsetof(sock, __sk_common.skc_refcnt) + sizeof(atomic_t);
    memcpy(dst + after, src + after, sk->sk_prot->obj_size - after);
    // Unhashed, but the forward link stays: a lock-free lookup may still
    // stand on this memory from its last life in a nulls-ended chain.
    newsk->sk_node.pprev = nullptr;

    // The copy carried over the parent's lock state, so the lock must be made anew before it is
    // taken.
    sock_lock_init(newsk);
    bh_lock_sock(newsk);
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;

    // The parent's packets stay charged to the parent. The child starts with the same counts as a
    // new sock, including the one unit of send memory.
    atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
    atomic_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    spin_lock_init(&newsk->sk_dst_lock);
    rwlock_init(&newsk->sk_callback_lock);

    // The copied route pointer came without a reference; keeping it would lead to one release too
    // many.
    newsk->sk_dst_cache = nullptr;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_send_head = nullptr;
    // The other user locks are inherited, but the mark of an explicitly bound port belongs to the
    // parent alone.
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;

    sock_reset_flag(newsk, SOCK_DONE);
    skb_queue_head_init(&newsk->sk_error_queue);

    // The filter pointer was copied by memcpy, so the child needs its own charge on the filter.
    // Nobody else can see the child yet, hence the plain access.
    sk_filter_rec* filter = rcu_dereference_protected(newsk->sk_filter_ptr, 1);
    if (filter)
        sk_filter_charge(newsk, filter);

    newsk->sk_err = 0;
    newsk->sk_priority = 0;
    if (xfrm_sk_clone_policy(newsk)) {
        // The child's copies are released with it; it never gets going.
        newsk->sk_destruct = nullptr;
        xfrm_sk_free_policy(newsk);
        if (filter) {
            sk_filter_uncharge(newsk, filter);
            RCU_INIT_POINTER(newsk->sk_filter_ptr, nullptr);
        }
        bh_unlock_sock(newsk);
        // __sk_free would be wrong at this point: the peer credentials and pid are still the
        // parent's copied pointers, and it would put references the child does not hold. Only the
        // memory and the module reference go back.
        sk_prot_free(newsk->sk_prot_creator, newsk);
        return nullptr;
    }
    // A lock-free lookup takes a reference only on a non-zero count, so the contents must be
    // visible before the count is.
    smp_wmb();
    atomic_set(&newsk->sk_refcnt, 2);

    sk_tx_queue_clear(newsk);
    // The child has no socket yet, and the peer's identity is cleared because the copied pointers
    // carry no references.
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;

    // The protocol's destroy counts every sock down, children included.
    if (newsk->sk_prot->sockets_allocated)
        percpu_counter_inc(newsk->sk_prot->sockets_allocated);
    // The time stamp flags came with the copy, and each sock that has them counts once in the
    // global switch. sock_disable_timestamp in __sk_free undoes this.
    if (newsk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE)))
        net_enable_timestamp();
    return newsk;
}

// Gives a sock from sk_alloc its queues, limits, default callbacks and first reference. A null
// socket is allowed for socks without a user side. A protocol that wants other callbacks has to
// set them afterwards, or they are overwritten here.
void sock_init_data(socket* sock, struct sock* sk)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);

    sk->sk_send_head = nullptr;
    init_timer(&sk->sk_timer);

    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = sysctl_rmem_default;
    sk->sk_sndbuf = sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sk->sk_socket = sock;

    sock_set_flag(sk, SOCK_ZAPPED);

    if (sock) {
        sk->sk_type = sock->type;
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }

    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);

    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;

    sk->sk_frag.page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;

    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    // By default both directions wait without limit.
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;

    sk->sk_stamp = ktime_set(-1L, 0);
    sk_tx_queue_clear(sk);

    // Readers that find the sock through a hash see it whole.
    smp_wmb();
    atomic_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

// Usual close path for a simple protocol. The order matters: unhash stops new lookups, sock_orphan
// then cuts the link to the socket, and the last put drops the reference held since
// sock_init_data. Packets still in flight can keep the memory alive beyond that.
void sk_common_release(sock* sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    xfrm_sk_free_policy(sk);
    sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sk_tx_queue_clear(sk);
    // The partly filled page cached by sk_page_frag_refill holds a page reference that must be
    // returned.
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    sock_put(sk);
}

// Needs the bind link to lie before the hash link in the sock. With 8-byte pointers, the bind link
// at 8, the hash link at 48 and a size of 1000, it clears bytes 0 to 7, 16 to 47 and 56 to 999.
void sk_prot_clear_portaddr_nulls(sock* sk, int size)
{
    auto* p = reinterpret_cast<char*>(sk);
    size_t node = __builtin_offsetof(sock, __sk_common.skc_node.next);
    size_t bind = __builtin_offsetof(sock, __sk_common.skc_bind_node.next);
    // Both next words stay: they end nulls-terminated lists.
    memset(p, 0, bind);
    memset(p + bind + sizeof(void*), 0, node - bind - sizeof(void*));
    memset(p + node + sizeof(void*), 0, size - node - sizeof(void*));
}

// A pending timer holds one reference on the sock. mod_timer returns zero only when the timer was
// idle, so moving one that is already pending takes no second reference.
void sk_reset_timer(sock* sk, timer_list* timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

void sk_stop_timer(sock* sk, timer_list* timer)
{
    // Only a timer that was still pending gives its reference back here; one that has already
    // fired leaves that to its handler. __sock_put does not free, so the caller must hold a
    // reference of its own.
    if (del_timer(timer))
        __sock_put(sk);
}

void sk_send_sigurg(sock* sk)
{
    if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner) && sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, SOCK_WAKE_URG, POLL_PRI_BAND);
}

int sock_i_uid(sock* sk)
{
    // The callback lock keeps the socket from being detached between the test and the read of its
    // inode. A sock without a socket reports 0.
    read_lock_bh(&sk->sk_callback_lock);
    int uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return uid;
}

unsigned long sock_i_ino(sock* sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return ino;
}

void sock_edemux(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    // A time-wait sock is a smaller object with its own release function. The state lies in the
    // part common to both kinds, so it can be read before the kind is known.
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_put(inet_twsk(sk));
    else
        sock_put(sk);
}

void sock_def_readable(sock* sk, int)
{
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN_BAND);
    rcu_read_unlock();
}

// The generic refusals.
int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
// Poll has no error return, so the refusal is an empty event mask.
unsigned int sock_no_poll(file*, socket*, poll_table*) { return 0; }
int sock_no_ioctl(socket*, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char*, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char*, int*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }
// -ENODEV is what mmap reports for a file that cannot be mapped.
int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }

// Fallback for protocols that cannot take pages directly: the range is wrapped in a single kernel
// vector and goes through the ordinary sendmsg.
ssize_t sock_no_sendpage(socket* sock, page* pg, int offset, size_t size, int flags)
{
    msghdr msg = {.msg_flags = static_cast<unsigned int>(flags)};
    kvec iov;
    char* kaddr = static_cast<char*>(page_address(pg));
    iov.iov_base = kaddr + offset;
    iov.iov_len = size;
    ssize_t res = kernel_sendmsg(sock, &msg, &iov, 1, size);
    return res;
}

int sock_common_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen)
{
    struct sock* sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    int addr_len = 0;
    // The protocol gets the non-blocking wish as a separate argument, so MSG_DONTWAIT is removed
    // from the flags it sees.
    int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    // The address length is passed on only on success; after an error the caller's field is
    // untouched.
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

// The protocol registry.
static int proto_register_request_cache(proto* prot)
{
    request_sock_ops* ops = prot->rsk_prot;
    ops->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
    if (!ops->slab_name)
        return -ENOBUFS;
    ops->slab = kmem_cache_create(ops->slab_name, ops->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!ops->slab) {
        printk(KERN_CRIT "sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        kfree(ops->slab_name);
        ops->slab_name = nullptr;
        return -ENOBUFS;
    }
    return 0;
}

static void proto_free_request_cache(proto* prot)
{
    request_sock_ops* ops = prot->rsk_prot;
    if (!ops || !ops->slab)
        return;
    // The cache goes before its name, because it may refer to that string until it is gone.
    kmem_cache_destroy(ops->slab);
    ops->slab = nullptr;
    kfree(ops->slab_name);
    ops->slab_name = nullptr;
}

static int proto_register_timewait_cache(proto* prot)
{
    timewait_sock_ops* ops = prot->twsk_prot;
    ops->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
    if (!ops->twsk_slab_name)
        return -ENOBUFS;
    // The sock cache's flags are reused because time-wait socks can sit where lookups also meet
    // full socks, and must follow the same rules for reuse of memory.
    ops->twsk_slab = kmem_cache_create(ops->twsk_slab_name, ops->twsk_obj_size, 0,
                                       SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!ops->twsk_slab) {
        kfree(ops->twsk_slab_name);
        ops->twsk_slab_name = nullptr;
        return -ENOBUFS;
    }
    return 0;
}

// Creates the caches if asked, then lists the protocol and gives it a counter slot. Without
// alloc_slab the slab pointer is not set here, and sk_prot_alloc falls back to kmalloc when it is
// null. A failure can occur only before the protocol is listed.
int proto_register(proto* prot, int alloc_slab)
{
    if (alloc_slab) {
        prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags,
                                       nullptr);
        if (!prot->slab) {
            printk(KERN_CRIT "sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
        // The time-wait cache is tried only after the request cache is in place, and it cleans up
        // after itself. Rolling back the request cache and the sock cache therefore covers either
        // failure.
        if ((prot->rsk_prot && proto_register_request_cache(prot)) ||
            (prot->twsk_prot && proto_register_timewait_cache(prot))) {
            proto_free_request_cache(prot);
            kmem_cache_destroy(prot->slab);
            prot->slab = nullptr;
            return -ENOBUFS;
        }
    }

    mutex_lock(&proto_list_mutex);
    list_add(&prot->node, &proto_list);
    unsigned int idx = find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    // Were PROTO_INUSE_NR 64, slots 0 to 62 would each serve one protocol and slot 63 all the
    // rest. Registration still succeeds then, but the protocols in the last slot report a joint
    // count.
    if (idx >= PROTO_INUSE_NR - 1) {
        printk(KERN_ERR "sock: PROTO_INUSE_NR exhausted\n");
        idx = PROTO_INUSE_NR - 1;
    } else {
        set_bit(idx, proto_inuse_idx);
    }
    prot->inuse_idx = idx;
    mutex_unlock(&proto_list_mutex);
    return 0;
}

// All socks of the protocol must be gone, since their cache is destroyed here. The entry leaves
// the list first, so the "protocols" file cannot read a protocol that is half torn down.
void proto_unregister(proto* prot)
{
    mutex_lock(&proto_list_mutex);
    // The shared last slot was not marked as taken, so there is no bit to clear.
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        clear_bit(prot->inuse_idx, proto_inuse_idx);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);

    if (prot->slab) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    proto_free_request_cache(prot);
    if (prot->twsk_prot && prot->twsk_prot->twsk_slab) {
        kmem_cache_destroy(prot->twsk_prot->twsk_slab);
        prot->twsk_prot->twsk_slab = nullptr;
        kfree(prot->twsk_prot->twsk_slab_name);
        prot->twsk_prot->twsk_slab_name = nullptr;
    }
}

// The counters cover all namespaces together. The caller must not be moved to another CPU during
// the update.
void sock_prot_inuse_add(net*, proto* prot, int val) { __this_cpu_add(prot_inuse_counters.val[prot->inuse_idx], val); }

int sock_prot_inuse_get(net*, proto* prot)
{
    int cpu, idx = prot->inuse_idx, res = 0;
    // Offline CPUs are included, as their values remain part of the sum: +1 on CPU 0 and -1 on CPU
    // 1 give 0. The sum is read without a lock and may briefly come out negative, which is
    // reported as 0.
    for_each_possible_cpu(cpu)
        res += per_cpu(prot_inuse_counters, cpu).val[idx];
    return res >= 0 ? res : 0;
}

// The owner lock.
void lock_sock_nested(sock* sk, int)
{
    might_sleep();
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_lock.owned)
        __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock(&sk->sk_lock.slock);
    // Enabling bottom halves may run pending ones at once, and these may want slock, so it is
    // already free by now.
    local_bh_enable();
}

// Ends ownership taken by lock_sock_nested, or by lock_sock_fast when that returned true. Packets
// that arrived meanwhile are processed here, in the owner's context.
void release_sock(sock* sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    // The protocol's hook runs after the backlog, with slock held and the sock still owned, so it
    // must not sleep.
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// When it returns false the sock was free: slock is still held with bottom halves off, so the
// caller must not sleep and has to release just the spinlock. True means full ownership, to be
// ended with release_sock.
bool lock_sock_fast(sock* sk)
{
    might_sleep();
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned)
        return false;
    __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    return true;
}

int __sk_backlog_rcv(sock* sk, sk_buff* skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    return sk->sk_backlog_rcv(sk, skb);
}

// Consumes the caller's reference on the sock whatever the outcome. The packet is handed to the
// protocol, put on the backlog or freed, and a dropped packet gives 0.
int sk_receive_skb(sock* sk, sk_buff* skb, const int nested)
{
    int rc = 0;

    if (sk_filter(sk, skb))
        goto discard_and_relse;

    skb->dev = nullptr;

    // An early test without the lock, so that a flooded sock does not cost lock time.
    // sk_add_backlog repeats it under the lock.
    if (sk_rcvqueues_full(sk, sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    if (nested)
        bh_lock_sock(sk);
    else
        bh_lock_sock(sk);
    // A free sock handles the packet right away. If a process owns it, the packet waits in the
    // backlog until release_sock.
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return rc;

discard_and_relse:
    kfree_skb(skb);
    sock_put(sk);
    return 0;
}

// Filters, charges and queues one packet. On any error the packet is neither queued nor freed and
// remains the caller's.
int sock_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    int err;
    int skb_len;
    unsigned long flags;
    sk_buff_head* list = &sk->sk_receive_queue;

    // Tests only what is already charged, so the packet that crosses the limit is still accepted.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }

    err = sk_filter(sk, skb);
    if (err)
        return err;

    if (!sk_rmem_schedule(sk, skb, skb->truesize)) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }

    // The queued packet holds no reference on its device, which may disappear before a reader gets
    // to it.
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);

    // The length is read before the buffer can be dequeued and freed.
    skb_len = skb->len;
    skb_dst_force(skb);

    spin_lock_irqsave(&list->lock, flags);
    // Each packet carries the drop count at the time it was queued, so a reader can tell that
    // packets were lost before it.
    skb->mark = atomic_read(&sk->sk_drops);
    __skb_queue_tail(list, skb);
    spin_unlock_irqrestore(&list->lock, flags);

    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, skb_len);
    return 0;
}

// Called with the sock owned. It gives up ownership while sleeping and takes it back, so the
// caller must recheck any state it read earlier. Returns 1 if something is queued, and writes the
// time left to *timeo.
int sk_wait_data(sock* sk, long* timeo)
{
    DEFINE_WAIT(wait);
    // The task joins the wait queue before the sock is released, since a packet may arrive, or
    // come out of the backlog, as soon as release_sock runs.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    release_sock(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        *timeo = schedule_timeout(*timeo);
    lock_sock(sk);
    int rc = !skb_queue_empty(&sk->sk_receive_queue);
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    finish_wait(sk_sleep(sk), &wait);
    return rc;
}

// Memory accounting.
namespace {

// amt pages charged to the protocol and added to the sock's forward
// allocation; the pressure flag follows the new total, which is returned.
long sk_mem_charge_pages(sock* sk, int amt)
{
    proto* prot = sk->sk_prot;
    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    long allocated = atomic_long_add_return(amt, prot->memory_allocated);
    if (allocated <= prot->sysctl_mem[0])
        sk_leave_memory_pressure(sk);
    else if (allocated > prot->sysctl_mem[1])
        sk_enter_memory_pressure(sk);
    return allocated;
}

}  // namespace

// Charges first and decides afterwards; returns 1 if the charge stands and 0 if it was undone.
// With a quantum of 4096, a size of 5000 takes 2 pages and adds 8192 bytes to the forward
// allocation. sysctl_mem holds three rising limits: below the first all is granted, above the last
// nearly all is refused.
int __sk_mem_schedule(sock* sk, int size, int kind)
{
    proto* prot = sk->sk_prot;
    int amt = sk_mem_pages(size);
    long allocated = sk_mem_charge_pages(sk, amt);

    if (allocated <= prot->sysctl_mem[0])
        return 1;
    if (allocated > prot->sysctl_mem[2])
        goto suppress_allocation;

    // Each sock is granted a minimum even under pressure, so that one with little memory can still
    // make progress.
    if (kind == SK_MEM_RECV) {
        if (atomic_read(&sk->sk_backlog.rmem_alloc) < prot->sysctl_rmem[0])
            return 1;
    } else {
        if (sk->sk_type == SOCK_STREAM) {
            if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
                return 1;
        } else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
            return 1;
        }
    }

    // Without pressure the charge stands. Under pressure it stands if the protocol would remain
    // below the hard limit with every sock as large as this one: 100 socks of 10 pages make 1000
    // pages to compare with sysctl_mem[2]. A protocol without a pressure flag goes straight to the
    // refusal.
    if (prot->memory_pressure) {
        if (!sk_under_memory_pressure(sk))
            return 1;
        long socks = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 0;
        if (socks * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_backlog.rmem_alloc) +
                                 sk->sk_forward_alloc) <
            prot->sysctl_mem[2])
            return 1;
    }

suppress_allocation:
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The caller is over its own buffer and waits rather than fails.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }

    // The refused charge is taken back from both counters, so a failed call leaves the balance as
    // it was.
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    atomic_long_sub(amt, prot->memory_allocated);
    return 0;
}

// For callers that cannot cope with a refusal: the pages are charged without looking at the
// limits, though the pressure flag is still updated.
void sk_mem_schedule_forced(sock* sk, int size)
{
    if (sk_has_account(sk) && size > sk->sk_forward_alloc)
        sk_mem_charge_pages(sk, sk_mem_pages(size));
}

// Gives whole quanta back to the protocol and keeps the rest. With a quantum of 4096 and 9000
// bytes spare, 2 pages are returned and 808 bytes stay with the sock.
void __sk_mem_reclaim(sock* sk)
{
    atomic_long_sub(sk->sk_forward_alloc >> SK_MEM_QUANTUM_SHIFT, sk->sk_prot->memory_allocated);
    sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
    if (sk_under_memory_pressure(sk) && atomic_long_read(sk->sk_prot->memory_allocated) < sk->sk_prot->sysctl_mem[0])
        sk_leave_memory_pressure(sk);
}

// Destructor of packets charged for receiving. The bytes go back to the sock's forward allocation,
// not directly to the protocol.
void sock_rfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    unsigned int len = skb->truesize;
    atomic_sub(len, &sk->sk_backlog.rmem_alloc);
    sk_mem_uncharge(sk, len);
}

// Destructor of packets charged for sending. Take a sock already given up by sk_free with one
// packet of 768 bytes left: the count goes from 768 to 1, the callback runs, then the last unit
// goes and __sk_free follows. After this call the sock may no longer exist.
void sock_wfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    unsigned int len = skb->truesize;

    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // One unit stays while the callback runs, so the sock lives on.
        atomic_sub(len - 1, &sk->sk_wmem_alloc);
        sk->sk_write_space(sk);
        len = 1;
    }
    if (atomic_sub_return(len, &sk->sk_wmem_alloc) == 0)
        __sk_free(sk);
}

sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority)
{
    // The test ignores the new size, so the buffer can be exceeded by one packet; force skips the
    // test. Null means either no room or no memory.
    if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
        sk_buff* skb = alloc_skb(size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, gfp_t priority)
{
    if (force || atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
        sk_buff* skb = alloc_skb(size, priority);
        if (skb) {
            skb_set_owner_r(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

void* sock_kmalloc(sock* sk, int size, gfp_t priority)
{
    // The unsigned comparison also turns away negative sizes, which become very large numbers.
    if (static_cast<unsigned int>(size) <= static_cast<unsigned int>(sysctl_optmem_max) &&
        atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        // The charge comes first so that racing callers cannot overshoot.
        atomic_add(size, &sk->sk_omem_alloc);
        void* mem = kmalloc(size, priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

// The size must be the one given to sock_kmalloc; the count drifts otherwise, and __sk_free
// reports what is left.
void sock_kfree_s(sock* sk, void* mem, int size)
{
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

// Builds a send packet with header_len bytes of linear room and data_len bytes in pages, waiting
// for buffer space if allowed. On failure it returns null and writes the reason to *errcode, which
// is left alone on success.
sk_buff* sock_alloc_send_pskb(sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                              int* errcode)
{
    sk_buff* skb;
    gfp_t gfp_mask;
    long timeo;
    int err;
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes need 2, filled with 4096 and 904.
    int npages = (data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT;

    err = -EMSGSIZE;
    if (npages > MAX_SKB_FRAGS)
        goto failure;

    gfp_mask = sk->sk_allocation;
    if (gfp_mask & GFP_CAN_SLEEP)
        gfp_mask |= GFP_REPEAT;

    timeo = sock_sndtimeo(sk, noblock);
    for (;;) {
        // Checked on every round, because an error or shutdown may be what ended the wait. A
        // pending error comes before -EPIPE.
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            goto failure;
        if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
            break;

        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        err = -EAGAIN;
        if (!timeo)
            goto failure;
        if (signal_pending(current))
            goto interrupted;
        timeo = sock_wait_for_wmem(sk, timeo);
    }

    skb = alloc_skb(header_len, gfp_mask);
    if (!skb) {
        err = -ENOBUFS;
        goto failure;
    }
    if (data_len) {
        // The size grows before skb_set_owner_w charges it, so the pages count against the send
        // buffer too.
        skb->truesize += data_len;
        skb_shinfo(skb)->nr_frags = npages;
        for (int i = 0; i < npages; i++) {
            page* pg = alloc_page(sk->sk_allocation);
            if (!pg) {
                // Only the first i slots hold pages, so the count is cut before the packet is
                // freed.
                skb_shinfo(skb)->nr_frags = i;
                kfree_skb(skb);
                err = -ENOBUFS;
                goto failure;
            }
            __skb_fill_page_desc(skb, i, pg, 0, (data_len >= PAGE_SIZE ? PAGE_SIZE : data_len));
            // Wraps below zero after a partly filled last page, which is harmless as the loop ends
            // there.
            data_len -= PAGE_SIZE;
        }
    }
    skb_set_owner_w(skb, sk);
    return skb;

interrupted:
    err = sock_intr_errno(timeo);
failure:
    *errcode = err;
    return nullptr;
}

sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}

// Ensures that pfrag has room for at least one more byte. On success the caller writes at offset
// and must advance it; on failure the sock's send buffer is shrunk as well.
bool sk_page_frag_refill(sock* sk, page_frag* pfrag)
{
    if (pfrag->page) {
        // With a count of one nobody else uses the page any more, so it can be filled again from
        // the start.
        if (atomic_read(&pfrag->page->_count) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset < pfrag->size)
            return true;
        put_page(pfrag->page);
    }

    int order = 3;
    if (sk->sk_allocation & GFP_CAN_SLEEP) {
        // Large blocks are tried first if the caller may sleep: with 4096-byte pages 32768, 16384
        // and 8192 bytes, then a single page. The quiet flag fits, as a miss here has a fallback.
        for (; order > 0; order--) {
            pfrag->page = alloc_pages(sk->sk_allocation | GFP_COMPOUND | GFP_QUIET, order);
            if (pfrag->page)
                goto done;
        }
    }
    order = 0;
    pfrag->page = alloc_page(sk->sk_allocation);
    if (pfrag->page) {
    done:
        pfrag->offset = 0;
        pfrag->size = PAGE_SIZE << order;
        return true;
    }
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

// Lets the sock draw on the memory reserve. Nothing checks whether the flag was already set, so
// each call must be paired with one sk_clear_memalloc to keep the global count right.
void sk_set_memalloc(sock* sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= GFP_RESERVE_OK;
    __atomic_add_fetch(&memalloc_socks, 1, __ATOMIC_SEQ_CST);
}

void sk_clear_memalloc(sock* sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~GFP_RESERVE_OK;
    __atomic_sub_fetch(&memalloc_socks, 1, __ATOMIC_SEQ_CST);
    if (WARN_ON(sk->sk_forward_alloc))
        sk_mem_reclaim(sk);
}

// Stores the route and derives from its device what the sock may leave to the hardware. Must run
// again when the route changes, since the results depend on it.
void sk_setup_caps(sock* sk, dst_entry* dst)
{
    __sk_dst_set(sk, dst);
    u64 caps = dst->dev->features;
    // A device that segments in software takes every kind of segment.
    if (caps & NETIF_F_GSO)
        caps |= NETIF_F_GSO_SOFTWARE;
    // Features ruled out for this sock are removed before the segmentation test, so they affect
    // its outcome too.
    caps &= ~sk->sk_route_nocaps;
    if (net_gso_ok(caps, sk->sk_gso_type)) {
        // Headers the route adds (tunnels, transforms) would have to be
        // repeated in each segment, which the segmenter cannot do.
        if (dst->header_len) {
            caps &= ~NETIF_F_GSO_MASK;
        } else {
            caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = dst->dev->gso_max_size;
            sk->sk_gso_max_segs = dst->dev->gso_max_segs;
        }
    }
    sk->sk_route_caps = caps;
}

namespace {

// Notes on which CPU the flow is being read, so that receive steering can send its packets there.
// Flows whose hashes agree in the masked bits share an entry, and the latest writer wins.
void rps_set_flow_cpu(u32 hash, u16 cpu)
{
    // Zero stands for a flow without a hash.
    if (!hash)
        return;
    rcu_read_lock();
    rps_sock_flow_table* table = rcu_dereference(rps_sock_flow_table_ptr);
    if (table) {
        u16& ent = table->ents[hash & table->mask];
        // The table is shared by all CPUs, so an unchanged entry is not written again.
        if (ent != cpu)
            ent = cpu;
    }
    rcu_read_unlock();
}

}  // namespace

void sock_rps_record_flow(const sock* sk) { rps_set_flow_cpu(sk->sk_rxhash, (u16)raw_smp_processor_id()); }

void sock_rps_reset_flow(const sock* sk) { rps_set_flow_cpu(sk->sk_rxhash, RPS_NO_CPU); }

void sock_rps_save_rxhash(sock* sk, const sk_buff* skb)
{
    if (unlikely(sk->sk_rxhash != skb->rxhash)) {
        // The entry under the old hash is cleared first, because it could not be found any more
        // once the hash is replaced.
        sock_rps_reset_flow(sk);
        sk->sk_rxhash = skb->rxhash;
    }
}

}  // extern "C"

extern "C" {

// Error reports count against the receive buffer but are not charged to
// the protocol's memory accounting.
static void sock_rmem_free(sk_buff* skb)
{
    atomic_sub(skb->truesize, &skb->sk->sk_backlog.rmem_alloc);
}

// Queues an error report on the socket's error queue, charged to its
// receive memory.
int sock_queue_err_skb(sock* sk, sk_buff* skb)
{
    // Read now because a reader may dequeue and free the packet as soon as it is queued.
    int len = skb->len;
    // Unlike sock_queue_rcv_skb, the new packet's own size counts in the test. On -ENOMEM the
    // packet remains the caller's.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) + skb->truesize >= (unsigned int)sk->sk_rcvbuf)
        return -ENOMEM;
    // Settles the charge with any previous owner before the packet's owner and destructor are
    // replaced.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add(skb->truesize, &sk->sk_backlog.rmem_alloc);
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, len);
    return 0;
}

}  // extern "C"
