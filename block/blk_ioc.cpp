// Per-task I/O contexts and their links to request queues.  Locks are
// taken queue lock first, context lock second; paths that start from a
// context only try the queue lock and back off.
#include <drelm/iocontext.h>
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

// Creates, shares and tears down the I/O context that a task carries, along with the io_cq records
// that each pair one context with one queue. get_task_io_context finds or makes the context,
// ioc_create_icq links a record into the context's tree and list and into the queue's list, and
// ioc_lookup_icq finds it again by queue id. Two counts govern a context: refcount keeps its
// memory, while active_ref reaching zero runs the schedulers' exit hooks early. Once refcount
// reaches zero, leftover records are unlinked and the context is freed.
static kmem_cache* iocontext_cachep;

// The caller must already hold a reference, or a lock that pins one, as get_task_io_context does
// with the task lock.
void get_io_context(io_context* ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    atomic_long_inc(&ioc->refcount);
}

// Takes the slab cache from the record itself, where ioc_destroy_icq stored it, so the callback
// needs neither the queue nor its elevator.
static void icq_free_icq_rcu(rcu_head* head)
{
    io_cq* icq = container_of(head, io_cq, __rcu_head);
    kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Needs the queue lock. ICQ_EXITED keeps the scheduler's hook to one run per record, although both
// put_io_context_active and ioc_destroy_icq come through here.
static void ioc_exit_icq(io_cq* icq)
{
    if (icq->flags & ICQ_EXITED)
        return;
    elevator_type* et = icq->q->elevator->type;
    if (et->ops.elevator_exit_icq_fn)
        et->ops.elevator_exit_icq_fn(icq);
    icq->flags |= ICQ_EXITED;
}

// Both the context lock and the queue lock are held.
static void ioc_destroy_icq(io_cq* icq)
{
    io_context* ioc = icq->ioc;
    request_queue* q = icq->q;
    elevator_type* et = q->elevator->type;

    radix_tree_delete(&ioc->icq_tree, q->id);
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    // Lookups under RCU may still find the record; they check its queue.
    if (rcu_dereference_raw(ioc->icq_hint) == icq)
        rcu_assign_pointer(ioc->icq_hint, nullptr);
    ioc_exit_icq(icq);
    icq->__rcu_icq_cache = et->icq_cache;
    call_rcu_sched(&icq->__rcu_head, icq_free_icq_rcu);
}

// The last reference went while links remained: they need the queue locks,
// which rank above the context lock, so the tear-down runs here.
static void ioc_release_fn(work_struct* work)
{
    io_context* ioc = container_of(work, io_context, release_work);
    unsigned long flags;

    spin_lock_irqsave(&ioc->lock, flags);
    // The first entry is read afresh on each pass, because ioc_clear_queue may unlink records
    // whenever the context lock is let go.
    while (!hlist_empty(&ioc->icq_list)) {
        io_cq* icq = hlist_entry(ioc->icq_list.first, io_cq, ioc_node);
        request_queue* q = icq->q;
        if (spin_trylock(q->queue_lock)) {
            ioc_destroy_icq(icq);
            spin_unlock(q->queue_lock);
        } else {
            // Spinning on the queue lock here could deadlock with a holder that wants this
            // context's lock; dropping ours lets that holder finish.
            spin_unlock_irqrestore(&ioc->lock, flags);
            cpu_relax();
            spin_lock_irqsave(&ioc->lock, flags);
        }
    }
    spin_unlock_irqrestore(&ioc->lock, flags);
    kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context(io_context* ioc)
{
    if (!ioc)
        return;
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);

    // The lock lives inside the context, so the free is only noted under it and done after the
    // unlock.
    bool free_ioc = false;
    if (atomic_long_dec_return(&ioc->refcount) == 0) {
        unsigned long flags;
        spin_lock_irqsave(&ioc->lock, flags);
        if (!hlist_empty(&ioc->icq_list))
            schedule_work(&ioc->release_work);
        else
            free_ioc = true;
        spin_unlock_irqrestore(&ioc->lock, flags);
    }
    if (free_ioc)
        kmem_cache_free(iocontext_cachep, ioc);
}

// Gives up one active count and one plain reference, whichever path is taken.
void put_io_context_active(io_context* ioc)
{
    if (!atomic_dec_and_test(&ioc->active_ref)) {
        put_io_context(ioc);
        return;
    }

    // Nobody issues I/O through the context any more: let every scheduler
    // drop its per-task state now rather than when the last pointer goes.
    unsigned long flags;
retry:
    spin_lock_irqsave(&ioc->lock, flags);
    for (hlist_node* pos = ioc->icq_list.first; pos; pos = pos->next) {
        io_cq* icq = hlist_entry(pos, io_cq, ioc_node);
        if (icq->flags & ICQ_EXITED)
            continue;
        if (spin_trylock(icq->q->queue_lock)) {
            ioc_exit_icq(icq);
            spin_unlock(icq->q->queue_lock);
        } else {
            spin_unlock_irqrestore(&ioc->lock, flags);
            cpu_relax();
            // The list may have changed while unlocked, so the walk starts over; records already
            // marked ICQ_EXITED are skipped, so finished work is not repeated.
            goto retry;
        }
    }
    spin_unlock_irqrestore(&ioc->lock, flags);
    put_io_context(ioc);
}

void exit_io_context(task_struct* task)
{
    // The pointer is cleared under the task lock, so get_task_io_context either takes its
    // reference before this or sees null.
    task_lock(task);
    io_context* ioc = task->io_ctx;
    task->io_ctx = nullptr;
    task_unlock(task);
    if (!ioc)
        return;
    atomic_dec(&ioc->nr_tasks);
    put_io_context_active(ioc);
}

// The caller holds the queue lock, so the context lock can be taken outright in the normal order.
// Each pass unlinks the head, which is what ends the loop.
void ioc_clear_queue(request_queue* q)
{
    while (!list_empty(&q->icq_list)) {
        io_cq* icq = list_entry(q->icq_list.next, io_cq, q_node);
        io_context* ioc = icq->ioc;
        spin_lock(&ioc->lock);
        ioc_destroy_icq(icq);
        spin_unlock(&ioc->lock);
    }
}

// Returns 0 whenever the task ends up with a context, even one that somebody else installed first;
// the new one is then freed.
int create_task_io_context(task_struct* task, gfp_t gfp_flags, int node)
{
    io_context* ioc =
        static_cast<io_context*>(kmem_cache_alloc_node(iocontext_cachep, gfp_flags | GFP_ZEROED, node));
    if (unlikely(!ioc))
        return -ENOMEM;

    // This reference and the active count belong to the task and are dropped together through
    // exit_io_context.
    atomic_long_set(&ioc->refcount, 1);
    atomic_set(&ioc->nr_tasks, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);

    // An exiting task has passed exit_io_context and would leak it.
    int ret = -EBUSY;
    task_lock(task);
    if (!task->io_ctx && (task == current || !(task->task_flags & TSKF_EXITING)))
        task->io_ctx = ioc;
    else
        kmem_cache_free(iocontext_cachep, ioc);
    if (task->io_ctx)
        ret = 0;
    task_unlock(task);
    return ret;
}

// Returns a context with a reference the caller must put, or null if none could be created. After
// a successful creation it loops to read the pointer again, since the installed context may not be
// the one just allocated.
io_context* get_task_io_context(task_struct* task, gfp_t gfp_flags, int node)
{
    do {
        task_lock(task);
        io_context* ioc = task->io_ctx;
        if (likely(ioc)) {
            get_io_context(ioc);
            task_unlock(task);
            return ioc;
        }
        task_unlock(task);
    } while (!create_task_io_context(task, gfp_flags, node));
    return nullptr;
}

io_cq* ioc_lookup_icq(io_context* ioc, request_queue* q)
{
    rcu_read_lock();
    io_cq* icq = rcu_dereference(ioc->icq_hint);
    if (icq && icq->q == q)
        goto out;
    // Hint missing or for another queue: search by id, and remember a match so that repeated
    // lookups for the same queue skip the tree.
    icq = static_cast<io_cq*>(radix_tree_lookup(&ioc->icq_tree, q->id));
    if (icq && icq->q == q)
        rcu_assign_pointer(ioc->icq_hint, icq);
    else
        icq = nullptr;
out:
    rcu_read_unlock();
    return icq;
}

// Returns the record for the pair, whether made here or by a racing CPU, or null on failure.
// Allocation and preloading come before the locks because gfp_mask may allow sleeping.
io_cq* ioc_create_icq(io_context* ioc, request_queue* q, gfp_t gfp_mask)
{
    elevator_type* et = q->elevator->type;
    io_cq* icq = static_cast<io_cq*>(kmem_cache_alloc_node(et->icq_cache, gfp_mask | GFP_ZEROED, q->node));
    if (!icq)
        return nullptr;
    if (radix_tree_preload(gfp_mask) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }

    icq->q = q;
    icq->ioc = ioc;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);

    spin_lock_irq(q->queue_lock);
    spin_lock(&ioc->lock);
    // The insert fails if the id is already present, so the tree decides which of two racing
    // creators wins.
    if (likely(!radix_tree_insert(&ioc->icq_tree, q->id, icq))) {
        hlist_add_head(&icq->ioc_node, &ioc->icq_list);
        list_add(&icq->q_node, &q->icq_list);
        if (et->ops.elevator_init_icq_fn)
            et->ops.elevator_init_icq_fn(icq);
    } else {
        // Another CPU linked the pair first.
        kmem_cache_free(et->icq_cache, icq);
        icq = ioc_lookup_icq(ioc, q);
        if (!icq)
            printk(KERN_ERR "cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->lock);
    spin_unlock_irq(q->queue_lock);
    radix_tree_preload_end();
    return icq;
}

static int __init blk_ioc_init(void)
{
    // SLAB_PANIC halts the boot on failure, so the cache pointer is not checked anywhere.
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_initcall(blk_ioc_init);
