// Task work: callbacks queued on a task that run when it next returns to
// user mode, or at its exit.  Pushes are lock-free; a cancel and the run
// meet on the task's pi_lock_word.
#include <drelm/sched.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/bitops.h>
#include <drelm/task_work.h>

// Once a task has run its final task work, this sentinel refuses more.
static callback_head work_exited;

extern "C" {

int task_work_add(task_struct* task, callback_head* work, bool notify)
{
    callback_head* head;
    do {
        head = READ_ONCE(task->work_list);
        if (unlikely(head == &work_exited))
            return -ESRCH;
        work->next = head;
    } while (cmpxchg(&task->work_list, head, work) != head);

    // The task passes through the return-to-user path, which runs the work.
    if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task_thread_info(task)->flags))
        kick_process(task);
    return 0;
}

callback_head* task_work_cancel(task_struct* task, void (*func)(callback_head*))
{
    callback_head** pprev = &task->work_list;
    callback_head* work = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&task->pi_lock_word, flags);
    while ((work = READ_ONCE(*pprev))) {
        callback_head* next = READ_ONCE(work->next);
        if (work->func != func)
            pprev = &work->next;
        else if (cmpxchg(pprev, work, next) == work)
            break;
    }
    spin_unlock_irqrestore(&task->pi_lock_word, flags);
    return work;
}

void task_work_run(void)
{
    task_struct* task = current;
    callback_head *work, *head, *next;

    for (;;) {
        // An exiting task leaves the sentinel so that nothing is queued
        // after its last run.
        do {
            work = READ_ONCE(task->work_list);
            head = !work && (task->task_flags & TSKF_EXITING) ? &work_exited : nullptr;
        } while (cmpxchg(&task->work_list, work, head) != work);

        if (!work)
            break;

        // A cancel that unlinked an item from this list has finished.
        while (spin_is_locked(&task->pi_lock_word))
            cpu_relax();
        smp_mb();

        // Oldest first.
        head = nullptr;
        do {
            next = work->next;
            work->next = head;
            head = work;
            work = next;
        } while (work);

        work = head;
        do {
            next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}

}  // extern "C"
