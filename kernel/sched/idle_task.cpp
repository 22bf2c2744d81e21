// The idle class: each CPU's idle task, chosen when nothing else runs.
#include "sched.h"
#include <drelm/printk.h>

// Answers the scheduler's hooks for a task that is never queued. A pick hands back rq->idle
// directly, a wakeup asks for that task to be rescheduled, and the accounting hooks do nothing.
// Hooks that would mean the idle task had blocked or changed class or priority end in an error
// report or BUG().
static int select_task_rq_idle(task_struct* p, int, int) { return task_cpu(p); }

// Any task that becomes runnable preempts the idle task.
static void check_preempt_curr_idle(rq* rq, task_struct*, int) { resched_task(rq->idle); }

static task_struct* pick_next_task_idle(rq* rq) { return rq->idle; }

// The idle task has no queue entry to remove, so the call is only reported. The lock is dropped
// for the slow printing and taken again, because the caller expects to hold it still.
static void dequeue_task_idle(rq* rq, task_struct*, int)
{
    raw_spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    raw_spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(rq*, task_struct*) {}
static void task_tick_idle(rq*, task_struct*, int) {}
static void set_curr_task_idle(rq*) {}
static void switched_to_idle(rq*, task_struct*) { BUG(); }
static void prio_changed_idle(rq*, task_struct*, int) { BUG(); }
static unsigned int get_rr_interval_idle(rq*, task_struct*) { return 0; }

// The null next pointer ends the chain of classes.
const sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .task_moved = nullptr,
    .pre_schedule = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
};
