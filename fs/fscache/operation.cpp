// Operations on objects: admission to an object's pending queue (ordinary
// operations run together, exclusive ones alone and in order), running,
// completion, cancellation and release with deferred accounting.
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <asm/traps.h>

#include "internal.h"

extern "C" {
atomic_t fscache_op_debug_id = ATOMIC_INIT(0);
}

// The caller is left with the only reference. object and flags are not set here, so the memory
// must come zeroed or have them filled in, because fscache_put_operation reads both.
extern "C" void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t processor,
                                       fscache_operation_release_t release)
{
    INIT_WORK(&op->work, fscache_op_work_func);
    atomic_set(&op->usage, 1);
    op->state = FSCACHE_OP_ST_INITIALISED;
    op->debug_id = atomic_inc_return(&fscache_op_debug_id);
    op->processor = processor;
    op->release = release;
    INIT_LIST_HEAD(&op->pend_link);
}

// Takes only operations that fscache_run_op has already put in progress. An ASYNC one is queued
// with a reference of its own, handed back if the work was queued before; for MYTHREAD nothing is
// queued.
extern "C" void fscache_enqueue_operation(fscache_operation* op)
{
    if (!ASSERT(list_empty(&op->pend_link)) || !ASSERT(op->processor) || !ASSERT(op->object) ||
        !ASSERTCMP(op->object->state, >=, FSCACHE_OBJECT_AVAILABLE) ||
        !ASSERTCMP(atomic_read(&op->usage), >, 0) || !ASSERTCMP(op->state, ==, FSCACHE_OP_ST_IN_PROGRESS))
        return;
    switch (op->flags & FSCACHE_OP_TYPE) {
    case FSCACHE_OP_ASYNC:
        atomic_inc(&op->usage);
        if (!queue_work(fscache_op_wq, &op->work))
            fscache_put_operation(op);
        break;
    case FSCACHE_OP_MYTHREAD:
        break;
    default:
        printk(KERN_ERR "FS-Cache: Unexpected op type %lx\n", op->flags);
        ASSERTCMP(op->flags & FSCACHE_OP_TYPE, <=, FSCACHE_OP_MYTHREAD);
        break;
    }
}

// Drops the reference taken for the queue, so a processor that leaves work unfinished needs
// another one to keep the operation alive.
extern "C" void fscache_op_work_func(work_struct* work)
{
    fscache_operation* op = container_of(work, fscache_operation, work);
    op->processor(op);
    fscache_put_operation(op);
}

// Called with the object lock held.
static void fscache_run_op(fscache_object* object, fscache_operation* op)
{
    ASSERTCMP(op->state, ==, FSCACHE_OP_ST_PENDING);
    // The state and the count have to change first: a woken submitter relies on them, and
    // fscache_enqueue_operation refuses anything not in progress.
    op->state = FSCACHE_OP_ST_IN_PROGRESS;
    object->n_in_progress++;
    if (test_and_clear_bit(FSCACHE_OP_WAITING, &op->flags))
        wake_up_bit(&op->flags, FSCACHE_OP_WAITING);
    if (op->processor)
        fscache_enqueue_operation(op);
}

// Stops at the first broken rule, before the submit functions change anything. The operation stays
// INITIALISED, and its last put frees it without touching the counts of the object.
static bool fscache_submit_preconditions(fscache_object* object, fscache_operation* op)
{
    return ASSERTCMP(op->state, ==, FSCACHE_OP_ST_INITIALISED) && ASSERTCMP(atomic_read(&op->usage), >, 0) &&
           ASSERT(list_empty(&op->pend_link)) && ASSERTCMP(object->n_ops, >=, object->n_in_progress) &&
           ASSERTCMP(object->n_ops, >=, object->n_exclusive);
}

// Called with the cookie lock held.
extern "C" int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op)
{
    spin_lock_guard g(&object->lock);
    if (!fscache_submit_preconditions(object, op))
        return -EIO;
    op->state = FSCACHE_OP_ST_PENDING;
    int ret;
    // Runs at once only if nothing is running or waiting. With two in progress it is queued, and
    // fscache_op_complete starts the queue when the second ends. With none running but others
    // queued, it goes behind them and the queue is started from its head.
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->n_ops++;
        // From here on fscache_submit_op queues ordinary operations instead of running them, so
        // they cannot overtake this one.
        object->n_exclusive++;
        if (object->n_in_progress > 0) {
            atomic_inc(&op->usage);
            list_add_tail(&op->pend_link, &object->pending_ops);
        } else if (!list_empty(&object->pending_ops)) {
            atomic_inc(&op->usage);
            list_add_tail(&op->pend_link, &object->pending_ops);
            fscache_start_operations(object);
        } else {
            ASSERTCMP(object->n_in_progress, ==, 0);
            fscache_run_op(object, op);
        }
        // Writes submitted from now on queue a new storage op behind this one.
        clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
        ret = 0;
    } else if (object->state == FSCACHE_OBJECT_CREATING) {
        // Nothing may run before the object exists; fscache_object_available starts the queue
        // later.
        op->object = object;
        object->n_ops++;
        object->n_exclusive++;
        atomic_inc(&op->usage);
        list_add_tail(&op->pend_link, &object->pending_ops);
        ret = 0;
    } else {
        ASSERT(fscache_cache_is_broken(object));
        // No count was raised and object was not set, so marking the operation cancelled is all
        // that has to be undone.
        op->state = FSCACHE_OP_ST_CANCELLED;
        ret = -EIO;
    }
    return ret;
}

static void fscache_report_unexpected_submission(fscache_object* object, fscache_operation* op,
                                                 fscache_object_state ostate)
{
    static bool once_only;
    if (once_only)
        return;
    once_only = true;

    const char* comm = current->exe_name;
    // The format pads or cuts the name to six characters, so "mount" gets one space.
    printk(KERN_DEBUG "[%-6.6s] unexpected submission OP%x [OBJ%x %s]\n", comm, op->debug_id,
           object->debug_id, fscache_object_states[object->state]);
    // The first state is the present one, the second was read before the lock was taken; a
    // difference shows that the object moved on while the submitter waited.
    printk(KERN_DEBUG "[%-6.6s] objstate=%s [%s]\n", comm, fscache_object_states[object->state],
           fscache_object_states[ostate]);
    printk(KERN_DEBUG "[%-6.6s] objflags=%lx\n", comm, object->flags);
    printk(KERN_DEBUG "[%-6.6s] objevent=%lx [%lx]\n", comm, object->events, object->event_mask);
    printk(KERN_DEBUG "[%-6.6s] ops=%u inp=%u exc=%u\n", comm, object->n_ops, object->n_in_progress,
           object->n_exclusive);
    if (!list_empty(&object->pending_ops)) {
        unsigned n = 0;
        for (fscache_operation* p : list_entries(&object->pending_ops, &fscache_operation::pend_link)) {
            ASSERTCMP(p->object, ==, object);
            printk(KERN_DEBUG "[%-6.6s] %p %p\n", comm, (void*)p->processor, (void*)p->release);
            n++;
        }
        printk(KERN_DEBUG "[%-6.6s] n=%u\n", comm, n);
    }
    dump_stack();
}

// Called with the cookie lock held.
extern "C" int fscache_submit_op(fscache_object* object, fscache_operation* op)
{
    // Used only for the report; the decisions below read the state again under the lock.
    fscache_object_state ostate = object->state;
    spin_lock_guard g(&object->lock);
    if (!fscache_submit_preconditions(object, op))
        return -ENOBUFS;
    op->state = FSCACHE_OP_ST_PENDING;
    int ret;
    if (fscache_object_is_active(object)) {
        op->object = object;
        object->n_ops++;
        // Any exclusive operation, running or queued, holds ordinary ones back. Without one they
        // may run side by side, so n_in_progress is not tested here.
        if (object->n_exclusive > 0) {
            atomic_inc(&op->usage);
            list_add_tail(&op->pend_link, &object->pending_ops);
        } else if (!list_empty(&object->pending_ops)) {
            atomic_inc(&op->usage);
            list_add_tail(&op->pend_link, &object->pending_ops);
            fscache_start_operations(object);
        } else {
            ASSERTCMP(object->n_exclusive, ==, 0);
            fscache_run_op(object, op);
        }
        ret = 0;
    } else if (object->state == FSCACHE_OBJECT_CREATING) {
        op->object = object;
        object->n_ops++;
        atomic_inc(&op->usage);
        list_add_tail(&op->pend_link, &object->pending_ops);
        ret = 0;
    } else if (object->state == FSCACHE_OBJECT_DYING || object->state == FSCACHE_OBJECT_LC_DYING ||
               object->state == FSCACHE_OBJECT_WITHDRAWING) {
        // An expected refusal, as the object is on its way out, so nothing is reported.
        op->state = FSCACHE_OP_ST_CANCELLED;
        ret = -ENOBUFS;
    } else {
        if (!fscache_cache_is_broken(object)) {
            fscache_report_unexpected_submission(object, op, ostate);
            ASSERT(!fscache_object_is_active(object));
        }
        op->state = FSCACHE_OP_ST_CANCELLED;
        ret = -ENOBUFS;
    }
    return ret;
}

// Called with the object lock held.
extern "C" void fscache_start_operations(fscache_object* object)
{
    // Take A, B, X and C pending, with X exclusive and nothing running. A and B start, then X ends
    // the loop because n_in_progress is 2. Once both are complete X starts, and stop holds C back
    // until X is complete as well.
    bool stop = false;
    while (!list_empty(&object->pending_ops) && !stop) {
        fscache_operation* op = list_first_entry(&object->pending_ops, fscache_operation, pend_link);
        if (test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags)) {
            if (object->n_in_progress > 0)
                break;
            stop = true;
        }
        // Unlinked before it runs, because fscache_enqueue_operation refuses an operation that is
        // still on a list.
        list_del_init(&op->pend_link);
        fscache_run_op(object, op);
        // The list's reference: never the last one while the op runs.
        atomic_dec(&op->usage);
    }
    ASSERTCMP(object->n_in_progress, <=, object->n_ops);
}

// Cancels only what is still pending; an operation that has started or completed gives -EBUSY. The
// state is tested again under the lock because it may start in between. do_cancel is called with
// the object lock held and must not take it. n_ops stays raised until the last put.
extern "C" int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*))
{
    fscache_object* object = op->object;
    if (!ASSERTCMP(op->state, >=, FSCACHE_OP_ST_PENDING) || !ASSERTCMP(op->state, !=, FSCACHE_OP_ST_CANCELLED) ||
        !ASSERTCMP(atomic_read(&op->usage), >, 0))
        return -EBUSY;

    spin_lock_guard g(&object->lock);
    int ret = -EBUSY;
    if (op->state == FSCACHE_OP_ST_PENDING) {
        ASSERT(!list_empty(&op->pend_link));
        list_del_init(&op->pend_link);
        if (do_cancel)
            do_cancel(op);
        op->state = FSCACHE_OP_ST_CANCELLED;
        if (test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags))
            object->n_exclusive--;
        // A submitter asleep until its turn has to wake up to see that it was cancelled.
        if (test_and_clear_bit(FSCACHE_OP_WAITING, &op->flags))
            wake_up_bit(&op->flags, FSCACHE_OP_WAITING);
        atomic_dec(&op->usage);  // the list's reference; the caller still holds one
        ret = 0;
    }
    return ret;
}

// Empties the queue but leaves operations in progress alone; those still have to complete.
extern "C" void fscache_cancel_all_ops(fscache_object* object)
{
    spin_lock(&object->lock);
    // The lock is let go in each round, so the head is read afresh, and operations queued
    // meanwhile are cancelled too.
    while (!list_empty(&object->pending_ops)) {
        fscache_operation* op = list_first_entry(&object->pending_ops, fscache_operation, pend_link);
        list_del_init(&op->pend_link);
        ASSERTCMP(op->state, ==, FSCACHE_OP_ST_PENDING);
        op->state = FSCACHE_OP_ST_CANCELLED;
        if (test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags))
            object->n_exclusive--;
        if (test_and_clear_bit(FSCACHE_OP_WAITING, &op->flags))
            wake_up_bit(&op->flags, FSCACHE_OP_WAITING);
        // The list's reference may be the last: release outside the lock.
        spin_unlock(&object->lock);
        fscache_put_operation(op);
        cond_resched();
        spin_lock(&object->lock);
    }
    spin_unlock(&object->lock);
}

// Has to come before the last put, which does not accept an operation still in progress. n_ops is
// not lowered here but when the operation is freed, so a dying object waits for that too.
extern "C" void fscache_op_complete(fscache_operation* op, bool cancelled)
{
    fscache_object* object = op->object;
    if (!ASSERTCMP(op->state, ==, FSCACHE_OP_ST_IN_PROGRESS) || !ASSERTCMP(object->n_in_progress, >, 0))
        return;
    if (test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags)) {
        ASSERTCMP(object->n_exclusive, >, 0);
        ASSERTCMP(object->n_in_progress, ==, 1);
    }
    spin_lock_guard g(&object->lock);
    op->state = cancelled ? FSCACHE_OP_ST_CANCELLED : FSCACHE_OP_ST_COMPLETE;
    if (test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags))
        object->n_exclusive--;
    object->n_in_progress--;
    // Tried only when the last running operation ends, since an exclusive one at the head could
    // not start any earlier.
    if (object->n_in_progress == 0)
        fscache_start_operations(object);
}

// The caller holds the object lock, which keeps the decrement and the test for zero together.
// CLEARED lets an object that waits in DYING go on.
static void fscache_op_free_accounted(fscache_object* object, fscache_operation* op)
{
    ASSERTCMP(object->n_ops, >, 0);
    object->n_ops--;
    if (object->n_ops == 0)
        fscache_raise_event(object, FSCACHE_OBJECT_EV_CLEARED);
    kfree(op);
}

// The last reference runs the release hook first, while the operation is still intact, then
// settles the read count, and frees the memory last.
extern "C" void fscache_put_operation(fscache_operation* op)
{
    if (!ASSERTCMP(atomic_read(&op->usage), >, 0))
        return;
    if (!atomic_dec_and_test(&op->usage))
        return;

    if (!ASSERT(op->state == FSCACHE_OP_ST_COMPLETE || op->state == FSCACHE_OP_ST_CANCELLED ||
                op->state == FSCACHE_OP_ST_INITIALISED))
        return;
    // Worked out before the state becomes DEAD, which would hide whether the operation had ever
    // left INITIALISED.
    bool counted = op->state != FSCACHE_OP_ST_INITIALISED && op->object;
    op->state = FSCACHE_OP_ST_DEAD;

    if (op->release) {
        op->release(op);
        op->release = nullptr;
    }

    fscache_object* object = op->object;
    if (object && test_bit(FSCACHE_OP_DEC_READ_CNT, &op->flags)) {
        // Only the put that ends the last counted read wakes those waiting for reads to finish.
        if (atomic_dec_and_test(&object->n_reads) && object->cookie)
            fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_WAITING_ON_READS);
    }

    // An operation refused before it reached an object was never counted.
    if (!counted) {
        kfree(op);
        return;
    }

    if (spin_trylock(&object->lock)) {
        fscache_op_free_accounted(object, op);
        spin_unlock(&object->lock);
        return;
    }

    // The object lock may be ours further up: defer the accounting.
    fscache_cache* cache = object->cache;
    spin_lock(&cache->op_gc_list_lock);
    // The operation has left the pending list, so its link is free for this one. n_ops still
    // includes it, which keeps a dying object waiting until fscache_operation_gc has settled the
    // count.
    list_add_tail(&op->pend_link, &cache->op_gc_list);
    spin_unlock(&cache->op_gc_list_lock);
    schedule_work(&cache->op_gc);
}

// Finishes the frees that fscache_put_operation put off, at most 21 in a run. With 30 waiting, the
// first run handles 21 and schedules a second for the other 9.
extern "C" void fscache_operation_gc(work_struct* work)
{
    fscache_cache* cache = container_of(work, fscache_cache, op_gc);
    for (int count = 0; count < 21; count++) {
        spin_lock(&cache->op_gc_list_lock);
        if (list_empty(&cache->op_gc_list)) {
            spin_unlock(&cache->op_gc_list_lock);
            return;
        }
        fscache_operation* op = list_first_entry(&cache->op_gc_list, fscache_operation, pend_link);
        list_del(&op->pend_link);
        // Let go before the object lock is taken. fscache_put_operation takes the list lock while
        // its caller may hold the object lock, so nesting them the other way round here could
        // deadlock.
        spin_unlock(&cache->op_gc_list_lock);

        fscache_object* object = op->object;
        spin_lock(&object->lock);
        ASSERTCMP(atomic_read(&op->usage), ==, 0);
        ASSERTCMP(op->state, ==, FSCACHE_OP_ST_DEAD);
        fscache_op_free_accounted(object, op);
        spin_unlock(&object->lock);
    }
    // Read without the lock: an operation added just after this test is not forgotten, since
    // whoever adds it schedules the work too.
    if (!list_empty(&cache->op_gc_list))
        schedule_work(&cache->op_gc);
}
