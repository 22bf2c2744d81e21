// Read-write semaphores: the count of holders changes by compare-and-swap
// alone while nobody waits; the spinlock guards the FIFO list of sleepers
// and every grant or wake-up made from it.
//
// A waiter links its record and then tests the count; a releaser changes
// the count and then tests the list (each step with a full barrier), so
// one of the two always sees the other: a release never misses a waiter.
#include <asm/atomic.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>

namespace {

bool rwsem_has_waiters(rw_semaphore* sem) { return READ_ONCE(sem->wait_list.next) != &sem->wait_list; }

// One more reader, unless a writer holds the semaphore.
bool rwsem_add_reader(rw_semaphore* sem)
{
    for (int a = READ_ONCE(sem->activity); a >= 0;) {
        int seen = cmpxchg(&sem->activity, a, a + 1);
        if (seen == a)
            return true;
        a = seen;
    }
    return false;
}

bool rwsem_take_write(rw_semaphore* sem) { return cmpxchg(&sem->activity, 0, -1) == 0; }

// Under wait_lock: wakes from the head of the queue a writer, when writers
// are allowed and the semaphore is idle (it takes it itself), or grants
// every reader up to the first queued writer while no writer holds it.
void rwsem_wake(rw_semaphore* sem, bool wake_write)
{
    if (list_empty(&sem->wait_list))
        return;
    auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
    if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
        if (wake_write && READ_ONCE(sem->activity) == 0)
            wake_up_process(waiter->task);
        return;
    }
    while (rwsem_add_reader(sem)) {
        list_head* next = waiter->list.next;
        list_del(&waiter->list);
        task_struct* tsk = waiter->task;
        smp_mb();
        waiter->task = nullptr;
        wake_up_process(tsk);
        put_task_struct(tsk);
        if (next == &sem->wait_list)
            break;
        waiter = list_entry(next, rwsem_waiter, list);
        if (!(waiter->flags & RWSEM_WAITING_FOR_READ))
            break;
    }
}

// After a release that may have let others in: wakes them when any wait.
void rwsem_released(rw_semaphore* sem, bool wake_write)
{
    if (!rwsem_has_waiters(sem))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    rwsem_wake(sem, wake_write);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

}  // namespace

extern "C" {

void __init_rwsem(rw_semaphore* sem, const char*, lock_class_key*)
{
    sem->activity = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

int rwsem_is_locked(rw_semaphore* sem) { return READ_ONCE(sem->activity) != 0; }

void __down_read(rw_semaphore* sem)
{
    // New readers queue behind a waiting writer.
    if (!rwsem_has_waiters(sem) && rwsem_add_reader(sem))
        return;

    task_struct* tsk = current;
    rwsem_waiter waiter;
    waiter.task = tsk;
    waiter.flags = RWSEM_WAITING_FOR_READ;
    get_task_struct(tsk);
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    list_add_tail(&waiter.list, &sem->wait_list);
    smp_mb();
    // First in the queue: granted at once if no writer holds it (the
    // holder may have let go since the test above).
    if (sem->wait_list.next == &waiter.list)
        rwsem_wake(sem, false);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);

    // The waker counts this reader in activity before clearing waiter.task.
    for (;;) {
        if (!READ_ONCE(waiter.task))
            break;
        schedule();
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    }
    __set_task_state(tsk, TASK_RUNNING);
}

int __down_read_trylock(rw_semaphore* sem) { return !rwsem_has_waiters(sem) && rwsem_add_reader(sem); }

void __down_write_nested(rw_semaphore* sem, int)
{
    // A writer that finds the semaphore idle takes it even ahead of older
    // queued records: a woken writer owns nothing until it runs.
    if (rwsem_take_write(sem))
        return;

    task_struct* tsk = current;
    rwsem_waiter waiter;
    waiter.task = tsk;
    waiter.flags = RWSEM_WAITING_FOR_WRITE;
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        if (rwsem_take_write(sem))
            break;
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        raw_spin_lock_irqsave(&sem->wait_lock, flags);
    }
    __set_task_state(tsk, TASK_RUNNING);
    list_del(&waiter.list);
    // Readers behind this writer wait for its release; a writer behind it
    // is woken by that release too.
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __down_write(rw_semaphore* sem) { __down_write_nested(sem, 0); }

int __down_write_trylock(rw_semaphore* sem) { return rwsem_take_write(sem); }

void __up_read(rw_semaphore* sem)
{
    int a = READ_ONCE(sem->activity);
    for (int seen; (seen = cmpxchg(&sem->activity, a, a - 1)) != a;)
        a = seen;
    if (a == 1)
        rwsem_released(sem, true);
}

void __up_write(rw_semaphore* sem)
{
    xchg(&sem->activity, 0);
    rwsem_released(sem, true);
}

void __downgrade_write(rw_semaphore* sem)
{
    xchg(&sem->activity, 1);
    rwsem_released(sem, false);
}

void down_read(rw_semaphore* sem) { __down_read(sem); }
int down_read_trylock(rw_semaphore* sem) { return __down_read_trylock(sem); }
void down_write(rw_semaphore* sem) { __down_write(sem); }
int down_write_trylock(rw_semaphore* sem) { return __down_write_trylock(sem); }
void up_read(rw_semaphore* sem) { __up_read(sem); }
void up_write(rw_semaphore* sem) { __up_write(sem); }
void downgrade_write(rw_semaphore* sem) { __downgrade_write(sem); }

}  // extern "C"
