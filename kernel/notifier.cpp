// Notifier chains: registration in priority order, removal and the walk
// shared by every chain kind.
#include <drelm/kernel.h>
#include <drelm/notifier.h>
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

// A walker may still hold the block once this returns, until an RCU-sched
// grace period (synchronize_sched) has passed; that wait joins here once
// RCU exists.
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n)
{
    spin_lock_irqsave_guard guard(&nh->lock);
    return notifier_chain_unregister(&nh->head, n);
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

}  // extern "C"
