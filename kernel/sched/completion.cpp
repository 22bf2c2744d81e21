// Completions: counted events that let one waiter through per signal.
#include <drelm/completion.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>

extern "C" {

// The count is raised and the waiter woken under one lock, so no waiter can slip between testing
// done and going to sleep. With nobody waiting the count stays up, and a later wait returns at
// once.
void complete(completion* x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion* x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    // Adds to the count instead of setting a flag, because each waiter still takes one off as it
    // leaves.
    x->done += 0x7fffffffu;
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

bool try_wait_for_completion(completion* x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    if (!x->done)
        return false;
    x->done--;
    return true;
}

bool completion_done(completion* x)
{
    spin_lock_irqsave_guard g(&x->wait.lock);
    return x->done != 0;
}

}  // extern "C"

// The common sleep loop.  Called with interrupts enabled; the queue lock is
// taken with interrupts disabled and they are enabled again around each sleep.
static long __sched wait_for_common(completion* x, long timeout, int state, bool io)
{
    spin_lock_irq(&x->wait.lock);
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        // The wake count of 1 in complete() applies to exclusive waiters, so one signal wakes one
        // of them; adding at the tail makes that the oldest.
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        __add_wait_queue_tail(&x->wait, &wait);
        do {
            if (!io && signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // The state is set before the lock opens, so a complete() that comes in before the
            // task sleeps finds it wakeable.
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = io ? io_schedule_timeout(timeout) : schedule_timeout(timeout);
            // Another task may have taken the count before this relock, so the loop tests done
            // again and sleeps on with the time left.
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __list_del_entry(&wait.task_list);
        if (!x->done) {
            spin_unlock_irq(&x->wait.lock);
            return timeout;
        }
    }
    x->done--;
    spin_unlock_irq(&x->wait.lock);
    // Success must differ from a timeout: if done is set with 0 jiffies left, 0 becomes 1. An
    // event that was already there returns the full timeout, say 100.
    return timeout ?: 1;
}

extern "C" {

void __sched wait_for_completion(completion* x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, false);
}

unsigned long __sched wait_for_completion_timeout(completion* x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE, false);
}

void __sched wait_for_completion_io(completion* x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, true);
}

unsigned long __sched wait_for_completion_io_timeout(completion* x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE, true);
}

int __sched wait_for_completion_interruptible(completion* x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, false);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout)
{
    // Negative means a signal, 0 a timeout, 1 or more success.
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE, false);
}

int __sched wait_for_completion_killable(completion* x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, false);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_killable_timeout(completion* x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_KILLABLE, false);
}

}  // extern "C"
