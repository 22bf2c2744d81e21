// The stop class: the per-CPU stopper task, which preempts everything and
// is never preempted.
#include <drelm/posix-timers.h>
#include "sched.h"


static int select_task_rq_stop(task_struct* p, int, int) { return task_cpu(p); }
static void check_preempt_curr_stop(rq*, task_struct*, int) {}

static task_struct* pick_next_task_stop(rq* rq)
{
    task_struct* stop = rq->stop;
    if (stop && stop->on_rq) {
        stop->se.run_start = rq->task_clock;
        return stop;
    }
    return nullptr;
}

static void enqueue_task_stop(rq* rq, task_struct*, int) { inc_nr_running(rq); }
static void dequeue_task_stop(rq* rq, task_struct*, int) { dec_nr_running(rq); }
static void yield_task_stop(rq*) { BUG(); }

static void put_prev_task_stop(rq* rq, task_struct* prev)
{
    s64 delta = (s64)(rq->task_clock - prev->se.run_start);
    if (delta < 0)
        delta = 0;
    prev->se.runtime_total += delta;
    account_group_exec_runtime(prev, delta);
    prev->se.run_start = rq->task_clock;
}

static void task_tick_stop(rq*, task_struct*, int) {}
static void set_curr_task_stop(rq* rq) { rq->stop->se.run_start = rq->task_clock; }
static void switched_to_stop(rq*, task_struct*) { BUG(); }
static void prio_changed_stop(rq*, task_struct*, int) { BUG(); }
static unsigned int get_rr_interval_stop(rq*, task_struct*) { return 0; }

const sched_class stop_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .task_moved = nullptr,
    .pre_schedule = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
};
