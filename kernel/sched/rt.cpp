// The real-time class: FIFO and round-robin tasks by priority, ahead of
// every fair task.  Bandwidth limits and moving tasks between the CPUs
// build on these queues.
#include "sched.h"

extern "C" {
int sched_rr_timeslice = RR_TIMESLICE;
}

static inline task_struct* rt_task_of(sched_rt_entity* rt_se)
{
    return container_of(rt_se, task_struct, rt);
}

static inline bool on_rt_rq(sched_rt_entity* rt_se) { return !list_empty(&rt_se->run_list); }

static int sched_find_first_bit(const unsigned long* b)
{
    for (int i = 0; i < 4; i++)
        if (b[i])
            return i * 32 + __builtin_ctzl(b[i]);
    return 128;
}

extern "C" void init_rt_rq(rt_rq* rt_rq, rq*)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&rt_rq->queue[i]);
    for (auto& w : rt_rq->bitmap)
        w = 0;
    rt_rq->bitmap[MAX_RT_PRIO / 32] |= 1ul << (MAX_RT_PRIO % 32);
    rt_rq->rt_nr_running = 0;
    rt_rq->highest_prio.curr = rt_rq->highest_prio.next = MAX_RT_PRIO;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    INIT_LIST_HEAD(&rt_rq->pushable_tasks);
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

static void update_curr_rt(rq* rq)
{
    task_struct* curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta = (s64)(rq->task_clock - curr->se.run_start);
    if (delta < 0)
        delta = 0;
    curr->se.runtime_total += delta;
    curr->se.run_start = rq->task_clock;
}

static void dequeue_rt_entity(rt_rq* rt_rq, sched_rt_entity* rt_se)
{
    int prio = rt_task_of(rt_se)->prio;
    list_del_init(&rt_se->run_list);
    if (list_empty(&rt_rq->queue[prio]))
        rt_rq->bitmap[prio / 32] &= ~(1ul << (prio % 32));
    rt_rq->rt_nr_running--;
    rt_rq->rt_nr_total--;
    if (rt_task_of(rt_se)->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    if (!rt_rq->rt_nr_running)
        rt_rq->highest_prio.curr = MAX_RT_PRIO;
    else if (prio == rt_rq->highest_prio.curr)
        rt_rq->highest_prio.curr = sched_find_first_bit(rt_rq->bitmap);
}

static void enqueue_task_rt(rq* rq, task_struct* p, int flags)
{
    rt_rq* rt_rq = &rq->rt;
    sched_rt_entity* rt_se = &p->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    if (on_rt_rq(rt_se))
        dequeue_rt_entity(rt_rq, rt_se);
    int prio = p->prio;
    if (flags & ENQUEUE_HEAD)
        list_add(&rt_se->run_list, &rt_rq->queue[prio]);
    else
        list_add_tail(&rt_se->run_list, &rt_rq->queue[prio]);
    rt_rq->bitmap[prio / 32] |= 1ul << (prio % 32);
    rt_rq->rt_nr_running++;
    if (prio < rt_rq->highest_prio.curr)
        rt_rq->highest_prio.curr = prio;
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    inc_nr_running(rq);
}

static void dequeue_task_rt(rq* rq, task_struct* p, int)
{
    update_curr_rt(rq);
    if (on_rt_rq(&p->rt))
        dequeue_rt_entity(&rq->rt, &p->rt);
    dec_nr_running(rq);
}

static void requeue_task_rt(rq* rq, task_struct* p, int head)
{
    sched_rt_entity* rt_se = &p->rt;
    if (!on_rt_rq(rt_se))
        return;
    list_head* queue = &rq->rt.queue[p->prio];
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(rq* rq) { requeue_task_rt(rq, rq->curr, 0); }

static void check_preempt_curr_rt(rq* rq, task_struct* p, int)
{
    if (p->prio < rq->curr->prio)
        resched_task(rq->curr);
}

static task_struct* pick_next_task_rt(rq* rq)
{
    rt_rq* rt_rq = &rq->rt;
    if (!rt_rq->rt_nr_running || rt_rq->rt_throttled)
        return nullptr;
    int idx = sched_find_first_bit(rt_rq->bitmap);
    BUG_ON(idx >= MAX_RT_PRIO);
    auto* rt_se = list_first_entry(&rt_rq->queue[idx], sched_rt_entity, run_list);
    task_struct* p = rt_task_of(rt_se);
    p->se.run_start = rq->task_clock;
    return p;
}

static void put_prev_task_rt(rq* rq, task_struct*) { update_curr_rt(rq); }

static void set_curr_task_rt(rq* rq) { rq->curr->se.run_start = rq->task_clock; }

static void task_tick_rt(rq* rq, task_struct* p, int)
{
    update_curr_rt(rq);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    // Rotate only when another task of the same priority waits.
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        set_tsk_need_resched(p);
    }
}

static int select_task_rq_rt(task_struct* p, int, int) { return task_cpu(p); }

static void switched_to_rt(rq* rq, task_struct* p)
{
    if (p->on_rq && rq->curr != p && p->prio < rq->curr->prio)
        resched_task(rq->curr);
}

static void switched_from_rt(rq*, task_struct*) {}

static void prio_changed_rt(rq* rq, task_struct* p, int)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        if (rq->rt.highest_prio.curr < p->prio)
            resched_task(p);
    } else if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
    }
}

static unsigned int get_rr_interval_rt(rq*, task_struct* task)
{
    return task->policy == SCHED_RR ? sched_rr_timeslice : 0;
}

const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .task_moved = nullptr,
    .pre_schedule = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
};
