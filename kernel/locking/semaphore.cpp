// Counting semaphores.  A release hands its unit straight to the oldest
// sleeper, so no newcomer can take it in between.
#include <drelm/semaphore.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>

// Called with the lock held and interrupts masked; returns with both again.
static __always_inline int __down_common(semaphore* sem, long state, long timeout)
{
    task_struct* task = current;
    semaphore_waiter waiter;

    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = task;
    waiter.up = 0;

    for (;;) {
        if (signal_pending_state(state, task))
            goto interrupted;
        if (unlikely(timeout <= 0))
            goto timed_out;
        __set_task_state(task, state);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }

timed_out:
    list_del(&waiter.list);
    return -ETIME;

interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

extern "C" {

static noinline void __sched __down(semaphore* sem)
{
    task_struct* task = current;
    semaphore_waiter waiter;
    long timeout = MAX_SCHEDULE_TIMEOUT;

    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = task;
    waiter.up = 0;
    for (;;) {
        __set_task_state(task, TASK_UNINTERRUPTIBLE);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        if (waiter.up)
            return;
        if (timeout <= 0) {
            list_del(&waiter.list);
            return;
        }
    }
}

static noinline int __sched __down_interruptible(semaphore* sem)
{
    return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __sched __down_killable(semaphore* sem)
{
    return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __sched __down_timeout(semaphore* sem, long jiffies)
{
    return __down_common(sem, TASK_UNINTERRUPTIBLE, jiffies);
}

static noinline void __up(semaphore* sem)
{
    auto* waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
    list_del(&waiter->list);
    waiter->up = 1;
    wake_up_process(waiter->task);
}

void down(semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        __down(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}

int down_interruptible(semaphore* sem)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_interruptible(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}

int down_killable(semaphore* sem)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_killable(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}

int down_trylock(semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int count = (int)sem->count - 1;
    if (likely(count >= 0))
        sem->count = count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

int down_timeout(semaphore* sem, long jiffies)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_timeout(sem, jiffies);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}

void up(semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(list_empty(&sem->wait_list)))
        sem->count++;
    else
        __up(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}

}  // extern "C"
