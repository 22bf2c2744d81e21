// Mutexes: one atomic operation uncontended; a contended taker spins while
// the owner runs on the other CPU, then queues and sleeps.
#include <drelm/mutex.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>

extern "C" {

void __mutex_init(mutex* lock, const char*, lock_class_key*)
{
    atomic_set(&lock->count, 1);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
    lock->owner = nullptr;
}

int mutex_spin_on_owner(mutex* lock, task_struct* owner)
{
    while (READ_ONCE(lock->owner) == owner && READ_ONCE(owner->on_cpu) && !need_resched())
        cpu_relax();
    return READ_ONCE(lock->owner) == nullptr;
}

}  // extern "C"

static __always_inline void mutex_set_owner(mutex* lock) { lock->owner = current; }

static int __sched __mutex_lock_common(mutex* lock, long state)
{
    task_struct* task = current;

    // Optimistic spinning: as long as the owner runs, it will release soon.
    for (;;) {
        task_struct* owner = READ_ONCE(lock->owner);
        if (owner && !mutex_spin_on_owner(lock, owner))
            break;
        if (atomic_read(&lock->count) == 1 && atomic_cmpxchg(&lock->count, 1, 0) == 1) {
            mutex_set_owner(lock);
            return 0;
        }
        // Without an owner the count may belong to a taker that has not
        // written owner yet; a real-time task must not spin on that.
        if (!owner && (need_resched() || rt_task(task)))
            break;
        cpu_relax();
    }

    spin_lock(&lock->wait_lock);
    mutex_waiter waiter{};
    list_add_tail(&waiter.list, &lock->wait_list);
    waiter.task = task;

    // A release wakes only the first waiter, and a task that releases and
    // takes the lock again before that waiter runs would keep it, and
    // everyone queued behind it, waiting for good: once the first waiter
    // has been woken and beaten, the next release hands the lock to it.
    for (bool slept = false;; slept = true) {
        if (waiter.handed || atomic_xchg(&lock->count, -1) == 1)
            break;
        if (slept)
            waiter.starving = true;
        if (unlikely(signal_pending_state(state, task))) {
            list_del(&waiter.list);
            spin_unlock(&lock->wait_lock);
            return -EINTR;
        }
        __set_task_state(task, state);
        spin_unlock(&lock->wait_lock);
        schedule_preempt_disabled();
        spin_lock(&lock->wait_lock);
    }

    list_del(&waiter.list);
    mutex_set_owner(lock);
    if (list_empty(&lock->wait_list))
        atomic_set(&lock->count, 0);
    spin_unlock(&lock->wait_lock);
    return 0;
}

extern "C" {

static noinline void __sched __mutex_lock_slowpath(atomic_t* count)
{
    __mutex_lock_common(container_of(count, mutex, count), TASK_UNINTERRUPTIBLE);
}

static noinline int __sched __mutex_lock_interruptible_slowpath(atomic_t* count)
{
    return __mutex_lock_common(container_of(count, mutex, count), TASK_INTERRUPTIBLE);
}

static noinline int __sched __mutex_lock_killable_slowpath(atomic_t* count)
{
    return __mutex_lock_common(container_of(count, mutex, count), TASK_KILLABLE);
}

static noinline void __mutex_unlock_slowpath(atomic_t* count)
{
    mutex* lock = container_of(count, mutex, count);
    spin_lock(&lock->wait_lock);
    if (list_empty(&lock->wait_list)) {
        atomic_set(&lock->count, 1);
    } else {
        auto* waiter = list_first_entry(&lock->wait_list, mutex_waiter, list);
        if (waiter->starving) {
            // Held all along, so no other taker can slip in.
            waiter->handed = true;
            lock->owner = waiter->task;
            atomic_set(&lock->count, -1);
        } else {
            atomic_set(&lock->count, 1);
        }
        wake_up_process(waiter->task);
    }
    spin_unlock(&lock->wait_lock);
}

void __sched mutex_lock(mutex* lock)
{
    might_sleep();
    if (unlikely(atomic_dec_return(&lock->count) < 0))
        __mutex_lock_slowpath(&lock->count);
    mutex_set_owner(lock);
}

int __sched mutex_lock_interruptible(mutex* lock)
{
    might_sleep();
    if (likely(atomic_dec_return(&lock->count) >= 0)) {
        mutex_set_owner(lock);
        return 0;
    }
    int ret = __mutex_lock_interruptible_slowpath(&lock->count);
    if (!ret)
        mutex_set_owner(lock);
    return ret;
}

int __sched mutex_lock_killable(mutex* lock)
{
    might_sleep();
    if (likely(atomic_dec_return(&lock->count) >= 0)) {
        mutex_set_owner(lock);
        return 0;
    }
    int ret = __mutex_lock_killable_slowpath(&lock->count);
    if (!ret)
        mutex_set_owner(lock);
    return ret;
}

int mutex_trylock(mutex* lock)
{
    if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
        return 0;
    mutex_set_owner(lock);
    return 1;
}

void __sched mutex_unlock(mutex* lock)
{
    lock->owner = nullptr;
    if (unlikely(atomic_inc_return(&lock->count) <= 0))
        __mutex_unlock_slowpath(&lock->count);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock)
{
    int c = atomic_read(cnt);
    while (c != 1) {
        int old = atomic_cmpxchg(cnt, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

}  // extern "C"
