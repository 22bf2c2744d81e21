// Read-write semaphores built on a spinlock and a FIFO list of sleepers.
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>

// Wakes from the head of the queue: one writer when writers are allowed,
// or every reader up to the first queued writer.
static rw_semaphore* __rwsem_do_wake(rw_semaphore* sem, bool wake_write)
{
    auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
    if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
        if (wake_write)
            wake_up_process(waiter->task);
        return sem;
    }

    int woken = 0;
    do {
        list_head* next = waiter->list.next;
        list_del(&waiter->list);
        task_struct* tsk = waiter->task;
        smp_mb();
        waiter->task = nullptr;
        wake_up_process(tsk);
        put_task_struct(tsk);
        woken++;
        if (next == &sem->wait_list)
            break;
        waiter = list_entry(next, rwsem_waiter, list);
    } while (waiter->flags & RWSEM_WAITING_FOR_READ);

    sem->activity += woken;
    return sem;
}

extern "C" {

void __init_rwsem(rw_semaphore* sem, const char*, lock_class_key*)
{
    sem->activity = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

int rwsem_is_locked(rw_semaphore* sem)
{
    int ret = 1;
    unsigned long flags = arch_local_irq_save();
    if (spin_trylock(&sem->wait_lock)) {
        ret = sem->activity != 0;
        spin_unlock(&sem->wait_lock);
    }
    arch_local_irq_restore(flags);
    return ret;
}

void __down_read(rw_semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        return;
    }

    task_struct* tsk = current;
    set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    rwsem_waiter waiter;
    waiter.task = tsk;
    waiter.flags = RWSEM_WAITING_FOR_READ;
    get_task_struct(tsk);
    list_add_tail(&waiter.list, &sem->wait_list);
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

int __down_read_trylock(rw_semaphore* sem)
{
    unsigned long flags;
    int ret = 0;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        ret = 1;
    }
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void __down_write_nested(rw_semaphore* sem, int)
{
    unsigned long flags;
    task_struct* tsk = current;
    rwsem_waiter waiter;

    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    waiter.task = tsk;
    waiter.flags = RWSEM_WAITING_FOR_WRITE;
    list_add_tail(&waiter.list, &sem->wait_list);

    // A writer that finds the semaphore idle takes it even ahead of older
    // queued records: a woken writer owns nothing until it runs.
    for (;;) {
        if (sem->activity == 0)
            break;
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        raw_spin_lock_irqsave(&sem->wait_lock, flags);
    }
    sem->activity = -1;
    list_del(&waiter.list);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __down_write(rw_semaphore* sem) { __down_write_nested(sem, 0); }

int __down_write_trylock(rw_semaphore* sem)
{
    unsigned long flags;
    int ret = 0;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity == 0) {
        sem->activity = -1;
        ret = 1;
    }
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void __up_read(rw_semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (--sem->activity == 0 && !list_empty(&sem->wait_list)) {
        // Only a writer can be first in the queue while readers held it.
        auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
        wake_up_process(waiter->task);
    }
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __up_write(rw_semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    sem->activity = 0;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, true);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void __downgrade_write(rw_semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    sem->activity = 1;
    if (!list_empty(&sem->wait_list))
        __rwsem_do_wake(sem, false);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void down_read(rw_semaphore* sem) { __down_read(sem); }
int down_read_trylock(rw_semaphore* sem) { return __down_read_trylock(sem); }
void down_write(rw_semaphore* sem) { __down_write(sem); }
int down_write_trylock(rw_semaphore* sem) { return __down_write_trylock(sem); }
void up_read(rw_semaphore* sem) { __up_read(sem); }
void up_write(rw_semaphore* sem) { __up_write(sem); }
void downgrade_write(rw_semaphore* sem) { __downgrade_write(sem); }

}  // extern "C"
