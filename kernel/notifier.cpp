// Notifier chains: registration in priority order, removal and the walk
// shared by every chain kind.
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/rcupdate.h>
#include <drelm/vmalloc.h>
#include <asm/barrier.h>

// Inserts before the first block of strictly lower priority, so blocks of
// equal priority run in registration order.  The new block is complete
// before it becomes reachable, for walkers that hold no lock.
static int notifier_chain_register(notifier_block** nl, notifier_block* n)
{
    while (*nl) {
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    smp_wmb();
    *nl = n;
    return 0;
}

static int notifier_chain_cond_register(notifier_block** nl, notifier_block* n)
{
    while (*nl) {
        if (*nl == n)
            return 0;
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    smp_wmb();
    *nl = n;
    return 0;
}

static int notifier_chain_unregister(notifier_block** nl, notifier_block* n)
{
    while (*nl) {
        if (*nl == n) {
            smp_wmb();
            *nl = n->next;
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// The next link is read before each call: a callback may unregister its
// own block.
static int notifier_call_chain(notifier_block** nl, unsigned long val, void* v, int nr_to_call,
                               int* nr_calls)
{
    int ret = NOTIFY_DONE;
    notifier_block* nb = READ_ONCE(*nl);

    while (nb && nr_to_call) {
        notifier_block* next_nb = READ_ONCE(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

extern "C" {

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n)
{
    spin_lock_irqsave_guard guard(&nh->lock);
    return notifier_chain_register(&nh->head, n);
}

// Walkers hold no lock: the block may be freed only once every walk that
// could still see it has ended.
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    synchronize_sched();
    return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// While the system boots it runs single-threaded, and the semaphore may not
// be usable yet.
int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n);

    down_write(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* n)
{
    down_write(&nh->rwsem);
    int ret = notifier_chain_cond_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);

    down_write(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls)
{
    int ret = NOTIFY_DONE;

    // An empty chain costs no semaphore.
    if (READ_ONCE(nh->head)) {
        down_read(&nh->rwsem);
        ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
        up_read(&nh->rwsem);
    }
    return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* n)
{
    return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v, int nr_to_call,
                              int* nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n);

    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);

    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v, int nr_to_call,
                               int* nr_calls)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// A head whose per-CPU reader counts cannot be allocated reports it; no
// chain of this kind is used inside the system.
int srcu_init_notifier_head(srcu_notifier_head* nh)
{
    mutex_init(&nh->mutex);
    nh->head = nullptr;
    return init_srcu_struct(&nh->srcu);
}

}  // extern "C"

static ATOMIC_NOTIFIER_HEAD(die_chain);

extern "C" {

// A callback in module memory must be reachable from the trap path in any
// address space.
int register_die_notifier(notifier_block* nb)
{
    vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig)
{
    die_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

}  // extern "C"
