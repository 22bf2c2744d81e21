// Priority-inheritance mutexes.  The owner word carries the owner with a
// has-waiters bit: a contended lock always goes through the slow paths, so
// the compare-and-exchange fast paths never race with the wait list.
//
// Lock order: a lock's wait lock, then task PI locks (interrupts masked).
// The chain walk never holds two wait locks: it only tries one while it
// holds a PI lock and starts over when the try fails, so that walks in
// opposite directions cannot deadlock.
#include <drelm/rtmutex.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include "../time/warn_at.h"

extern "C" {

// Lends a blocked task's priority to the lock's owner, and onward to the owner of whatever that
// owner waits for. A taker swaps the owner word from 0 to itself, or else queues under the wait
// lock, boosts the owner and sleeps; unlocking only frees the lock, and the woken waiter takes it
// itself. A lock's wait_list orders its waiters by priority, lower numbers first, while a task's
// pi_waiters holds the top waiter of each contended lock it owns and determines its effective
// priority. The proxy calls split this sequence so that one task can queue another.
int max_lock_depth = 1024;

}  // extern "C"

namespace {

// The depth limit last reported, so the message comes once per limit.
int prev_max_lock_depth;

// The raw word, waiters bit included; compare it with a task pointer only when that bit is known
// to be clear.
unsigned long owner_word(const rt_mutex* lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }

void set_owner_word(rt_mutex* lock, unsigned long v) { __atomic_store_n(&lock->owner, v, __ATOMIC_RELEASE); }

bool cmpxchg_owner(rt_mutex* lock, unsigned long old, unsigned long v)
{
    return __atomic_compare_exchange_n(&lock->owner, &old, v, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// The bit is derived from the list, so a waiter must be unlinked before this call if it is not to
// count.
void rt_mutex_set_owner(rt_mutex* lock, task_struct* owner)
{
    unsigned long val = reinterpret_cast<unsigned long>(owner);
    if (!plist_head_empty(&lock->wait_list))
        val |= RT_MUTEX_HAS_WAITERS;
    set_owner_word(lock, val);
}

void clear_rt_mutex_waiters(rt_mutex* lock)
{
    __atomic_fetch_and(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// The bit may be set with nobody queued, as try_to_take_rt_mutex sets it up front. Left behind, it
// would send later lock and unlock calls down the slow paths for nothing.
void fixup_rt_mutex_waiters(rt_mutex* lock)
{
    if (plist_head_empty(&lock->wait_list))
        clear_rt_mutex_waiters(lock);
}

// Retries because the owner can still release by the fast path in the meantime. Once the bit is
// in, that exchange no longer matches and the owner needs the wait lock to let go.
void mark_rt_mutex_waiters(rt_mutex* lock)
{
    unsigned long owner = owner_word(lock);
    while (!cmpxchg_owner(lock, owner, owner | RT_MUTEX_HAS_WAITERS))
        owner = owner_word(lock);
}

bool rt_mutex_has_waiters(const rt_mutex* lock) { return !plist_head_empty(&lock->wait_list); }

rt_mutex_waiter* rt_mutex_top_waiter(const rt_mutex* lock)
{
    return plist_first_entry(&lock->wait_list, rt_mutex_waiter, list_entry);
}

bool task_has_pi_waiters(const task_struct* p) { return !plist_head_empty(&p->pi_waiters); }

plist_head* pi_waiters_of(task_struct* p) { return &p->pi_waiters; }

rt_mutex_waiter* task_top_pi_waiter(task_struct* p)
{
    return plist_first_entry(pi_waiters_of(p), rt_mutex_waiter, pi_list_entry);
}

// Recomputes a task's effective priority; PI lock held.
void __rt_mutex_adjust_prio(task_struct* task)
{
    int prio = rt_mutex_getprio(task);
    // Skips the call when nothing changes.
    if (task->prio != prio)
        rt_mutex_setprio(task, prio);
}

void rt_mutex_adjust_prio(task_struct* task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock_word, flags);
    __rt_mutex_adjust_prio(task);
    raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
}

// Carries a priority change along the chain of owners, one lock per pass. The caller passes in a
// reference on task, which is dropped here on every way out, and must not hold a wait lock.
// orig_lock and orig_waiter describe where the walk began and may be null; top_task is the task
// whose blocking or priority change started it.
int rt_mutex_adjust_prio_chain(task_struct* task, int deadlock_detect, rt_mutex* orig_lock,
                               rt_mutex_waiter* orig_waiter, task_struct* top_task)
{
    rt_mutex_waiter* top_waiter = orig_waiter;
    int detect_deadlock = deadlock_detect;
    int depth = 0;
    int ret = 0;
    unsigned long flags;

again:
    // With a limit of 1024 the 1025th pass gives up. That bounds the walk, which could otherwise
    // circle in a cycle that does not include top_task.
    if (++depth > max_lock_depth) {
        if (prev_max_lock_depth != max_lock_depth) {
            prev_max_lock_depth = max_lock_depth;
            printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
                   top_task->exe_name, task_pid_nr(top_task));
        }
        put_task_struct(task);
        return deadlock_detect ? -EDEADLK : 0;
    }
retry:
    raw_spin_lock_irqsave(&task->pi_lock_word, flags);
    {
        rt_mutex_waiter* waiter = task->pi_blocked_on;
        // The task is not blocked, so the chain ends here.
        if (!waiter)
            goto out_unlock_pi;
        // No lock was held on the way in, so the original lock may have been released since; the
        // walk then has no purpose.
        if (orig_waiter && !rt_mutex_owner(orig_lock))
            goto out_unlock_pi;
        // The waiter that led here no longer tops this task's list, so the chain has changed and
        // the boost from it is out of date.
        if (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task)))
            goto out_unlock_pi;
        // The waiter is already queued at the task's priority, so nothing further along would
        // change. Deadlock detection walks on regardless, since it looks for a cycle and not for a
        // priority.
        if (!detect_deadlock && waiter->list_entry.prio == task->prio)
            goto out_unlock_pi;

        rt_mutex* lock = waiter->lock;
        if (!raw_spin_trylock(&lock->wait_lock)) {
            // Lets go of the PI lock too, since the wait lock's holder may need it to finish.
            raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
            cpu_relax();
            goto retry;
        }

        // A cycle. Say A holds L1 and blocks on L2, whose owner B blocks on L1: the walk starts at
        // B, reaches L1 and finds it owned by top_task A. Without detection the walk merely ends
        // with 0.
        if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
            raw_spin_unlock(&lock->wait_lock);
            ret = deadlock_detect ? -EDEADLK : 0;
            goto out_unlock_pi;
        }

        // Remembered before the requeue, to tell below whether the top waiter changed.
        top_waiter = rt_mutex_top_waiter(lock);

        // Taken off the list while its priority changes, because the list is sorted by it.
        plist_del(&waiter->list_entry, &lock->wait_list);
        waiter->list_entry.prio = task->prio;
        plist_add(&waiter->list_entry, &lock->wait_list);

        raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);

        if (!rt_mutex_owner(lock)) {
            // The lock is free: the top waiter takes it; when the requeue
            // changed who that is, the new one must know.
            if (top_waiter != rt_mutex_top_waiter(lock))
                wake_up_process(rt_mutex_top_waiter(lock)->task);
            raw_spin_unlock(&lock->wait_lock);
            goto out_put_task;
        }
        put_task_struct(task);

        task = rt_mutex_owner(lock);
        // The owner cannot let go meanwhile: the waiters bit forces it through the wait lock held
        // here. The reference keeps it valid after that lock is dropped.
        get_task_struct(task);
        raw_spin_lock_irqsave(&task->pi_lock_word, flags);

        // The requeued waiter leads now, so it replaces the former leader, possibly itself with an
        // old priority, in the owner's list.
        if (waiter == rt_mutex_top_waiter(lock)) {
            plist_del(&top_waiter->pi_list_entry, pi_waiters_of(task));
            waiter->pi_list_entry.prio = waiter->list_entry.prio;
            plist_add(&waiter->pi_list_entry, pi_waiters_of(task));
            __rt_mutex_adjust_prio(task);
        } else if (top_waiter == waiter) {
            // The waiter led before and has fallen back; the new leader takes its place, which may
            // lower the owner's priority.
            plist_del(&waiter->pi_list_entry, pi_waiters_of(task));
            waiter = rt_mutex_top_waiter(lock);
            waiter->pi_list_entry.prio = waiter->list_entry.prio;
            plist_add(&waiter->pi_list_entry, pi_waiters_of(task));
            __rt_mutex_adjust_prio(task);
        }
        raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);

        // The next pass compares this with the owner's top PI waiter to notice changes made while
        // no lock was held.
        top_waiter = rt_mutex_top_waiter(lock);
        raw_spin_unlock(&lock->wait_lock);

        // The waiter is not in front, so the owner's priority does not depend on it.
        if (!detect_deadlock && waiter != top_waiter)
            goto out_put_task;
        goto again;
    }

out_unlock_pi:
    raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
out_put_task:
    put_task_struct(task);
    return ret;
}

// Wait lock held.  A task more urgent than every waiter may take a free
// lock ahead of them.
int try_to_take_rt_mutex(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter)
{
    // Set before the owner is read, so the answer cannot be changed by a fast-path lock or unlock.
    // Failing calls leave the bit set, and callers clean up with fixup_rt_mutex_waiters.
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;

    if (rt_mutex_has_waiters(lock)) {
        // With a top waiter at 100, a newcomer at 90 may take the lock and one at 100 may not. The
        // top waiter itself passes through the inner check.
        if (task->prio >= rt_mutex_top_waiter(lock)->list_entry.prio) {
            if (!waiter || waiter != rt_mutex_top_waiter(lock))
                return 0;
        }
    }

    if (waiter || rt_mutex_has_waiters(lock)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&task->pi_lock_word, flags);
        if (waiter) {
            plist_del(&waiter->list_entry, &lock->wait_list);
            task->pi_blocked_on = nullptr;
        }
        if (rt_mutex_has_waiters(lock)) {
            // The new owner inherits from whoever still waits, so the remaining leader joins its
            // PI list.
            rt_mutex_waiter* top = rt_mutex_top_waiter(lock);
            top->pi_list_entry.prio = top->list_entry.prio;
            plist_add(&top->pi_list_entry, pi_waiters_of(task));
        }
        raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
    }

    rt_mutex_set_owner(lock, task);
    return 1;
}

// Wait lock held; may drop and retake it for the chain walk.
int task_blocks_on_rt_mutex(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock)
{
    // Returns 0 when the task is queued and may sleep. On an error from the chain walk the waiter
    // stays queued, and the caller must unlink it.
    task_struct* owner = rt_mutex_owner(lock);
    rt_mutex_waiter* top_waiter = waiter;
    int chain_walk = 0;
    unsigned long flags;

    raw_spin_lock_irqsave(&task->pi_lock_word, flags);
    __rt_mutex_adjust_prio(task);
    waiter->task = task;
    waiter->lock = lock;
    plist_node_init(&waiter->list_entry, task->prio);
    plist_node_init(&waiter->pi_list_entry, task->prio);
    // The leader before this waiter is added; with an empty list it stays the new waiter itself.
    if (rt_mutex_has_waiters(lock))
        top_waiter = rt_mutex_top_waiter(lock);
    plist_add(&waiter->list_entry, &lock->wait_list);
    task->pi_blocked_on = waiter;
    raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);

    // Nobody to boost: the lock is free and the waiter will try to take it before sleeping.
    if (!owner)
        return 0;

    if (waiter == rt_mutex_top_waiter(lock)) {
        raw_spin_lock_irqsave(&owner->pi_lock_word, flags);
        // Only one waiter per lock stands in the owner's PI list, so the old leader leaves before
        // the new one enters.
        plist_del(&top_waiter->pi_list_entry, pi_waiters_of(owner));
        plist_add(&waiter->pi_list_entry, pi_waiters_of(owner));
        __rt_mutex_adjust_prio(owner);
        // The owner is itself blocked, so its new priority has to travel further.
        if (owner->pi_blocked_on)
            chain_walk = 1;
        raw_spin_unlock_irqrestore(&owner->pi_lock_word, flags);
    } else if (detect_deadlock) {
        chain_walk = 1;
    }

    if (!chain_walk)
        return 0;

    // This reference belongs to the chain walk, which drops it. It is taken before the wait lock
    // is released, while the owner is still pinned.
    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, waiter, task);
    raw_spin_lock(&lock->wait_lock);
    return res;
}

// Wait lock held: hands the lock towards the top waiter, who must take it
// itself, so the owner word becomes just the waiters bit.
void wakeup_next_waiter(rt_mutex* lock)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&current->pi_lock_word, flags);
    rt_mutex_waiter* waiter = rt_mutex_top_waiter(lock);
    // The boost from this waiter ends with ownership; rt_mutex_slowunlock recomputes the priority
    // afterwards.
    plist_del(&waiter->pi_list_entry, pi_waiters_of(current));
    set_owner_word(lock, RT_MUTEX_HAS_WAITERS);
    raw_spin_unlock_irqrestore(&current->pi_lock_word, flags);
    // The waiter's record may be on the sleeper's stack; the wait lock, still held, keeps the
    // sleeper from leaving with it.
    wake_up_process(waiter->task);
}

// Wait lock held, current is the waiter; may drop and retake the wait lock.
void remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter)
{
    // Evaluated before the unlinking, as only the leading waiter is present in the owner's PI
    // list.
    bool first = waiter == rt_mutex_top_waiter(lock);
    task_struct* owner = rt_mutex_owner(lock);
    int chain_walk = 0;
    unsigned long flags;

    raw_spin_lock_irqsave(&current->pi_lock_word, flags);
    plist_del(&waiter->list_entry, &lock->wait_list);
    current->pi_blocked_on = nullptr;
    raw_spin_unlock_irqrestore(&current->pi_lock_word, flags);

    if (!owner) {
        WARN_AT(!plist_node_empty(&waiter->pi_list_entry), "kernel/rtmutex", 527);
        return;
    }

    if (first) {
        raw_spin_lock_irqsave(&owner->pi_lock_word, flags);
        plist_del(&waiter->pi_list_entry, pi_waiters_of(owner));
        if (rt_mutex_has_waiters(lock)) {
            rt_mutex_waiter* next = rt_mutex_top_waiter(lock);
            plist_add(&next->pi_list_entry, pi_waiters_of(owner));
        }
        // Losing the leader can lower the owner's priority, and a blocked owner must pass that on
        // as well.
        __rt_mutex_adjust_prio(owner);
        if (owner->pi_blocked_on)
            chain_walk = 1;
        raw_spin_unlock_irqrestore(&owner->pi_lock_word, flags);
    }

    WARN_AT(!plist_node_empty(&waiter->pi_list_entry), "kernel/rtmutex", 527);

    if (!chain_walk)
        return;

    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    // With a null orig_waiter the first pass skips the two checks that depend on it, since this
    // waiter is no longer queued.
    rt_mutex_adjust_prio_chain(owner, 0, lock, nullptr, current);
    raw_spin_lock(&lock->wait_lock);
}

// Wait lock held, state set.
int __rt_mutex_slowlock(rt_mutex* lock, int state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter)
{
    int ret = 0;
    for (;;) {
        // Tried before the timeout and signal checks, so a lock that is available wins over both.
        if (try_to_take_rt_mutex(lock, current, waiter))
            break;
        if (state == TASK_INTERRUPTIBLE) {
            // A null task in the sleeper marks an expired timer. Uninterruptible callers do not
            // get here and sleep until they have the lock.
            if (timeout && !timeout->task)
                ret = -ETIMEDOUT;
            else if (signal_pending(current))
                ret = -EINTR;
            if (ret)
                break;
        }
        raw_spin_unlock(&lock->wait_lock);
        // The state was set before the wait lock was dropped, so a wakeup in between turns this
        // into a mere reschedule.
        schedule();
        raw_spin_lock(&lock->wait_lock);
        set_current_state(state);
    }
    return ret;
}

int rt_mutex_slowlock(rt_mutex* lock, int state, hrtimer_sleeper* timeout, int detect_deadlock)
{
    rt_mutex_waiter waiter;
    // Placeholder priorities; task_blocks_on_rt_mutex sets both nodes to the task's own before
    // queueing.
    plist_node_init(&waiter.list_entry, MAX_PRIO);
    plist_node_init(&waiter.pi_list_entry, MAX_PRIO);
    waiter.task = nullptr;
    waiter.lock = nullptr;

    raw_spin_lock(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, current, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 0;
    }

    set_current_state(state);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        // The expiry time had already passed, so it is recorded as a timeout at once.
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }

    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, detect_deadlock);
    if (likely(!ret))
        ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);

    set_current_state(TASK_RUNNING);
    // A failed attempt, whether by deadlock, timeout or signal, leaves the waiter queued. It sits
    // on this stack and must be unlinked before returning.
    if (unlikely(ret))
        remove_waiter(lock, &waiter);
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);

    if (unlikely(timeout))
        hrtimer_cancel(&timeout->timer);
    return ret;
}

int rt_mutex_slowtrylock(rt_mutex* lock)
{
    int ret = 0;
    raw_spin_lock(&lock->wait_lock);
    // The owner trying again gets 0, like a taker that finds the lock busy.
    if (likely(rt_mutex_owner(lock) != current)) {
        ret = try_to_take_rt_mutex(lock, current, nullptr);
        fixup_rt_mutex_waiters(lock);
    }
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

void rt_mutex_slowunlock(rt_mutex* lock)
{
    raw_spin_lock(&lock->wait_lock);
    if (!rt_mutex_has_waiters(lock)) {
        set_owner_word(lock, 0);
        raw_spin_unlock(&lock->wait_lock);
        return;
    }
    wakeup_next_waiter(lock);
    raw_spin_unlock(&lock->wait_lock);
    // Drops the boost that came from this lock's waiters, after the wait lock has been released.
    rt_mutex_adjust_prio(current);
}

bool fast_acquire(rt_mutex* lock) { return cmpxchg_owner(lock, 0, reinterpret_cast<unsigned long>(current)); }

}  // namespace

extern "C" {

int rt_mutex_getprio(task_struct* task)
{
    if (likely(!task_has_pi_waiters(task)))
        return task->normal_prio;
    // The more urgent of the two wins: normal 120 with a top waiter at 90 gives 90, with one at
    // 130 it stays 120.
    int top = task_top_pi_waiter(task)->pi_list_entry.prio;
    return top < task->normal_prio ? top : task->normal_prio;
}

void rt_mutex_adjust_pi(task_struct* task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock_word, flags);
    rt_mutex_waiter* waiter = task->pi_blocked_on;
    // Nothing to do unless the task is blocked and queued at an outdated priority.
    if (!waiter || waiter->list_entry.prio == task->prio) {
        raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
        return;
    }
    raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
    get_task_struct(task);
    rt_mutex_adjust_prio_chain(task, 0, nullptr, nullptr, task);
}

void __rt_mutex_init(rt_mutex* lock, const char*)
{
    lock->owner = 0;
    spin_lock_init(&lock->wait_lock);
    plist_head_init(&lock->wait_list);
}

void rt_mutex_destroy(rt_mutex* lock) { WARN_AT(owner_word(lock) != 0, "kernel/rtmutex", 873); }

void rt_mutex_lock(rt_mutex* lock)
{
    might_sleep();
    if (likely(fast_acquire(lock)))
        return;
    // The result can be ignored: this state ignores signals, there is no timer, and without
    // detection a deadlock is not reported.
    rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

int rt_mutex_lock_interruptible(rt_mutex* lock, int detect_deadlock)
{
    might_sleep();
    // Detection goes straight to the slow path.
    if (!detect_deadlock && likely(fast_acquire(lock)))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}

int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect_deadlock)
{
    might_sleep();
    if (!detect_deadlock && likely(fast_acquire(lock)))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}

int rt_mutex_trylock(rt_mutex* lock)
{
    if (likely(fast_acquire(lock)))
        return 1;
    return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(rt_mutex* lock)
{
    // Fails when the waiters bit is set, even for the rightful owner, which is how waiters get
    // their wakeup.
    if (likely(cmpxchg_owner(lock, reinterpret_cast<unsigned long>(current), 0)))
        return;
    rt_mutex_slowunlock(lock);
}

// Sets up a lock already owned by another task, with plain stores, so nobody else may be using it
// yet.
void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner)
{
    __rt_mutex_init(lock, nullptr);
    set_owner_word(lock, reinterpret_cast<unsigned long>(proxy_owner));
}

void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct*)
{
    // Drops the owner but keeps the waiters bit, so a new taker cannot pass the queue by the fast
    // path. Nobody is woken and no PI list is changed.
    set_owner_word(lock, rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0);
}

// Returns 1 when the lock was taken for task, 0 when the waiter is queued and -EDEADLK when
// neither happened. After 0, waiter must stay valid until rt_mutex_finish_proxy_lock has run.
int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock)
{
    raw_spin_lock(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, task, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 1;
    }

    int ret = task_blocks_on_rt_mutex(lock, waiter, task, detect_deadlock);
    if (ret && !rt_mutex_owner(lock)) {
        // The owner went away during the chain walk: the waiter is queued
        // on a free lock and will take it when woken.
        ret = 0;
    }
    if (unlikely(ret)) {
        // remove_waiter works on the current task; the proxy waiter is
        // another's, so it is unlinked here under the same locks.
        unsigned long flags;
        raw_spin_lock_irqsave(&task->pi_lock_word, flags);
        bool first = waiter == rt_mutex_top_waiter(lock);
        plist_del(&waiter->list_entry, &lock->wait_list);
        task->pi_blocked_on = nullptr;
        raw_spin_unlock_irqrestore(&task->pi_lock_word, flags);
        // Read again, since the owner may have changed while the chain walk had the wait lock
        // dropped.
        task_struct* owner = rt_mutex_owner(lock);
        if (first && owner) {
            raw_spin_lock_irqsave(&owner->pi_lock_word, flags);
            // The node is in the owner's list only if it was put there, so this is tested before
            // removal.
            if (!plist_node_empty(&waiter->pi_list_entry))
                plist_del(&waiter->pi_list_entry, pi_waiters_of(owner));
            if (rt_mutex_has_waiters(lock))
                plist_add(&rt_mutex_top_waiter(lock)->pi_list_entry, pi_waiters_of(owner));
            __rt_mutex_adjust_prio(owner);
            raw_spin_unlock_irqrestore(&owner->pi_lock_word, flags);
        }
        fixup_rt_mutex_waiters(lock);
        ret = -EDEADLK;
    }
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

task_struct* rt_mutex_next_owner(rt_mutex* lock)
{
    if (!rt_mutex_has_waiters(lock))
        return nullptr;
    return rt_mutex_top_waiter(lock)->task;
}

// Second half of the proxy lock, run by the waiting task itself, because the slow loop takes the
// lock for current. On a timeout or signal it unlinks the waiter and returns the error.
int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter, int)
{
    raw_spin_lock(&lock->wait_lock);
    // Set before the first attempt, so a wakeup arriving between that attempt and the sleep is not
    // missed.
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
    set_current_state(TASK_RUNNING);
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

EXPORT_SYMBOL_GPL(__rt_mutex_init);
EXPORT_SYMBOL_GPL(rt_mutex_destroy);
EXPORT_SYMBOL_GPL(rt_mutex_lock);
EXPORT_SYMBOL_GPL(rt_mutex_lock_interruptible);
EXPORT_SYMBOL_GPL(rt_mutex_timed_lock);
EXPORT_SYMBOL_GPL(rt_mutex_trylock);
EXPORT_SYMBOL_GPL(rt_mutex_unlock);

}  // extern "C"
