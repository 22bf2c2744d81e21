// The real-time class: FIFO and round-robin tasks by priority, ahead of
// every fair task; the run-time limit that keeps them from starving the
// rest; and the pushing and pulling that keeps the most urgent real-time
// tasks running across both CPUs.
#include "sched.h"
#include "domains.h"
#include <drelm/bug.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/math64.h>
#include <drelm/jiffies.h>
#include <drelm/ktime.h>
#include <drelm/mutex.h>
#include <drelm/plist.h>
#include <drelm/resource.h>
#include <drelm/sysctl.h>
#include <drelm/time.h>
#include "../time/warn_at.h"
#include <drelm/posix-timers.h>

extern "C" {
// Runs real-time tasks from one list per priority, with a bitmap naming the lists in use, and
// spreads them over the CPUs. Queueing keeps the lists, highest_prio, the overload state and the
// pushable list of waiting, movable tasks in step. update_curr_rt charges run time to the queue,
// and a queue over budget is throttled until the period timer pays the time down. Pushes follow a
// switch or wakeup, and pulls come before a CPU drops to less urgent work. A runqueue lock is
// taken before the bandwidth locks, never inside them.
int sched_rr_timeslice = RR_TIMESLICE;
// Both limits are in microseconds: the defaults allow 950 ms of real-time work in each 1000 ms. A
// negative run time removes the limit.
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
}

#define RUNTIME_INF ((s64)~0ULL)

// The system-wide budget. Its lock also serialises moving budget between CPUs, and is taken before
// a queue's own rt_runtime_lock.
struct rt_bandwidth {
    raw_spinlock_t rt_runtime_lock;
    ktime_t rt_period;
    s64 rt_runtime;
    hrtimer rt_period_timer;
};

static rt_bandwidth def_rt_bandwidth;
// Scratch space for find_lowest_rq; the contents mean nothing once that search is over.
static DEFINE_PER_CPU(cpumask, local_cpu_mask);

static inline task_struct* rt_task_of(sched_rt_entity* rt_se) { return container_of(rt_se, task_struct, rt); }
// Works because run_list points to itself while off the queues, which is why removal uses
// list_del_init.
static inline bool on_rt_rq(sched_rt_entity* rt_se) { return !list_empty(&rt_se->run_list); }
static inline rq* rq_of_rt_rq(rt_rq* rt_rq) { return container_of(rt_rq, rq, rt); }

// The pushable lists are priority lists; the records are laid out so.
static_assert(sizeof(task_plist_node) == sizeof(plist_node));
static_assert(sizeof(list_head) == sizeof(plist_head));
static inline plist_node* pushable_node(task_struct* p) { return reinterpret_cast<plist_node*>(&p->pushable_tasks); }
static inline plist_head* pushable_head(rt_rq* rt_rq) { return reinterpret_cast<plist_head*>(&rt_rq->pushable_tasks); }

static u64 sched_rt_period_ns(void) { return ktime_to_ns(def_rt_bandwidth.rt_period); }

// Takes four words of 32 bits, the lowest bit being the most urgent. If b[0] is 0 and b[1] is 8,
// the result is 32 + 3 = 35. A result of 128 means no bit is set.
static int sched_find_first_bit(const unsigned long* b)
{
    for (int i = 0; i < 4; i++)
        if (b[i])
            return i * 32 + __builtin_ctzl(b[i]);
    return 128;
}

// ---------------------------------------------------------------------------
// Bandwidth.

static enum hrtimer_restart sched_rt_period_timer(hrtimer* timer);

// Only prepares the timer; the first enqueue starts it through start_rt_bandwidth.
static void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = ns_to_ktime(period);
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rt_b->rt_period_timer.function = sched_rt_period_timer;
}

static u64 global_rt_runtime(void)
{
    if (sysctl_sched_rt_runtime < 0)
        return RUNTIME_INF;
    return (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

void init_rt_bandwidth_default(void)
{
    init_rt_bandwidth(&def_rt_bandwidth, (u64)sysctl_sched_rt_period * NSEC_PER_USEC, global_rt_runtime());
}

// Moves the expiry past the present time in whole periods before each start, and tries again with
// a fresh time if the timer is not active afterwards.
static void start_bandwidth_timer(hrtimer* period_timer, ktime_t period)
{
    if (hrtimer_active(period_timer))
        return;
    for (;;) {
        ktime_t now = hrtimer_cb_get_time(period_timer);
        hrtimer_forward(period_timer, now, period);
        ktime_t soft = hrtimer_get_softexpires(period_timer);
        ktime_t hard = hrtimer_get_expires(period_timer);
        unsigned long delta = ktime_to_ns(ktime_sub(hard, soft));
        __hrtimer_start_range_ns(period_timer, soft, delta, HRTIMER_MODE_ABS_PINNED, 0);
        if (hrtimer_active(period_timer))
            break;
    }
}

// Runs on every enqueue, so it leaves early when there is no limit or the timer is already active.
// start_bandwidth_timer tests again under the lock, so two CPUs that both pass the first test do
// not both start it.
static void start_rt_bandwidth(rt_bandwidth* rt_b)
{
    if (global_rt_runtime() == (u64)RUNTIME_INF || rt_b->rt_runtime == RUNTIME_INF)
        return;
    if (hrtimer_active(&rt_b->rt_period_timer))
        return;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    start_bandwidth_timer(&rt_b->rt_period_timer, rt_b->rt_period);
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// Borrows spare budget from the other CPUs of the root domain; called with
// rt_runtime_lock held, which is dropped around the global lock.
static void do_balance_runtime(rt_rq* rt_rq)
{
    rq* this_rq = rq_of_rt_rq(rt_rq);
    root_domain* rd = this_rq->root;
    int weight = cpumask_weight(&rd->span);
    u64 rt_period = sched_rt_period_ns();
    int i;

    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    for_each_cpu(i, &rd->span)
    {
        ::rt_rq* iter = &cpu_rq(i)->rt;
        if (iter == rt_rq)
            continue;
        raw_spin_lock(&iter->rt_runtime_lock);
        if (iter->rt_runtime == RUNTIME_INF)
            goto next;
        {
            s64 diff = iter->rt_runtime - (s64)iter->rt_time;
            if (diff > 0) {
                // A neighbour gives one share of its unused budget, capped so that the borrower
                // stops at a whole period. With two CPUs at 950 ms and an unused neighbour, the
                // share is 475 ms, cut to 50: the neighbour keeps 900, the borrower reaches 1000
                // and the search ends.
                diff = div_s64(diff, weight);
                if (rt_rq->rt_runtime + diff > (s64)rt_period)
                    diff = rt_period - rt_rq->rt_runtime;
                iter->rt_runtime -= diff;
                rt_rq->rt_runtime += diff;
                if (rt_rq->rt_runtime == (s64)rt_period) {
                    raw_spin_unlock(&iter->rt_runtime_lock);
                    break;
                }
            }
        }
next:
        raw_spin_unlock(&iter->rt_runtime_lock);
    }
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

static void balance_runtime(rt_rq* rt_rq)
{
    if (!sched_feat(RT_RUNTIME_SHARE))
        return;
    if ((s64)rt_rq->rt_time > rt_rq->rt_runtime) {
        // The global lock comes before a queue's lock, so this one is released first. rt_runtime
        // may have changed by the time it is held again, and callers must read it afresh.
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        do_balance_runtime(rt_rq);
        raw_spin_lock(&rt_rq->rt_runtime_lock);
    }
}

// Gives back or reclaims what this CPU lent or borrowed, and leaves it
// unlimited so that nobody borrows from it.
static void __disable_runtime(rq* rq)
{
    if (unlikely(!scheduler_running))
        return;
    root_domain* rd = rq->root;
    rt_rq* rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != def_rt_bandwidth.rt_runtime) {
        // Positive when this CPU has lent budget, negative when it has borrowed: a default of 950
        // ms with 900 left means 50 to take back.
        s64 want = def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        int i;
        for_each_cpu(i, &rd->span)
        {
            ::rt_rq* iter = &cpu_rq(i)->rt;
            if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
                continue;
            raw_spin_lock(&iter->rt_runtime_lock);
            s64 diff;
            // Taking back may need several neighbours, each giving no more than it has. Giving
            // back goes to the first limited neighbour in full, since subtracting a negative
            // amount adds it.
            if (want > 0) {
                diff = min(iter->rt_runtime, want);
                iter->rt_runtime -= diff;
                want -= diff;
            } else {
                iter->rt_runtime -= want;
                want -= want;
            }
            raw_spin_unlock(&iter->rt_runtime_lock);
            if (!want)
                break;
        }
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        // Lending leaves the total of the domain unchanged, so the loop must have settled the
        // whole amount.
        BUG_ON(want);
    }
    rt_rq->rt_runtime = RUNTIME_INF;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// Starts the CPU afresh with the default budget and no charged time; its loans were settled in
// __disable_runtime.
static void __enable_runtime(rq* rq)
{
    if (unlikely(!scheduler_running))
        return;
    rt_rq* rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// Pays down the charged time of each online CPU and lets throttled queues run again. It returns 1,
// so that the timer can stop, when no CPU has charged time left or real-time tasks queued.
static int do_sched_rt_period_timer(rt_bandwidth* rt_b, int overrun)
{
    int idle = 1, throttled = 0;
    int i;

    for_each_online_cpu(i)
    {
        rq* rq = cpu_rq(i);
        rt_rq* rt_rq = &rq->rt;
        int enqueue = 0;

        raw_spin_lock(&rq->lock);
        if (rt_rq->rt_time) {
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            s64 runtime = rt_rq->rt_runtime;
            // A throttled queue tries to borrow first, which can change rt_runtime, hence the
            // second read below.
            if (rt_rq->rt_throttled)
                balance_runtime(rt_rq);
            runtime = rt_rq->rt_runtime;
            // One budget is forgiven per elapsed period, and min keeps the unsigned time from
            // wrapping below zero. With 960 ms charged against 950, one period leaves 10 ms, which
            // is under budget, so the throttle is lifted.
            rt_rq->rt_time -= min(rt_rq->rt_time, (u64)overrun * runtime);
            if (rt_rq->rt_throttled && (s64)rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = 1;
                // A CPU idling with real-time work waiting must see a
                // fresh clock when it picks it.
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq->clock_skip = -1;
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = 1;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue && rt_rq->rt_nr_running)
            resched_task(rq->curr);
        raw_spin_unlock(&rq->lock);
    }

    // With the limit off and no queue throttled there is nothing to enforce, so the timer stops
    // even if tasks are queued.
    if (!throttled && (global_rt_runtime() == (u64)RUNTIME_INF || rt_b->rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

static enum hrtimer_restart sched_rt_period_timer(hrtimer* timer)
{
    rt_bandwidth* rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
    int idle = 0;
    // hrtimer_forward returns how many periods have passed, more than one if the timer ran late.
    // The loop goes round again because another period may end while the CPUs are being handled.
    for (;;) {
        ktime_t now = hrtimer_cb_get_time(timer);
        int overrun = hrtimer_forward(timer, now, rt_b->rt_period);
        if (!overrun)
            break;
        idle = do_sched_rt_period_timer(rt_b, overrun);
    }
    // A timer that stops here is started again by the next real-time enqueue.
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Called with rt_runtime_lock held, though balance_runtime may drop and retake it. Throttling only
// sets a flag: the tasks stay queued, and pick_next_task_rt passes them over until the flag is
// cleared.
static bool sched_rt_runtime_exceeded(rt_rq* rt_rq)
{
    s64 runtime = rt_rq->rt_runtime;
    if (rt_rq->rt_throttled)
        return true;
    // A budget of a whole period or more limits nothing.
    if (runtime >= (s64)sched_rt_period_ns())
        return false;
    balance_runtime(rt_rq);
    runtime = rt_rq->rt_runtime;
    if (runtime == RUNTIME_INF)
        return false;

    if ((s64)rt_rq->rt_time > runtime) {
        // With no global budget at all the time is simply forgotten.
        if (likely(def_rt_bandwidth.rt_runtime)) {
            static bool once;
            rt_rq->rt_throttled = 1;
            if (!once) {
                once = true;
                printk_sched("sched: RT throttling activated\n");
            }
        } else {
            rt_rq->rt_time = 0;
        }
        if (rt_rq->rt_throttled)
            return true;
    }
    return false;
}

// Charges the time since run_start to the task, its thread group and the queue, then moves
// run_start up so that the same time is not charged twice.
static void update_curr_rt(rq* rq)
{
    task_struct* curr = rq->curr;
    // The current task can belong to another class here, for instance when a waiting real-time
    // task is dequeued.
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta_exec = (s64)(rq->task_clock - curr->se.run_start);
    if (unlikely(delta_exec <= 0))
        return;

    curr->se.runtime_total += delta_exec;
    account_group_exec_runtime(curr, delta_exec);
    curr->se.run_start = rq->task_clock;
    rq->rt_busy += delta_exec;
    sched_avg_update(rq);

    if (sysctl_sched_rt_runtime < 0)
        return;
    rt_rq* rt_rq = &rq->rt;
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return;
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_time += delta_exec;
    if (sched_rt_runtime_exceeded(rt_rq))
        resched_task(curr);
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

// ---------------------------------------------------------------------------
// Overload and the pushable list.

static void rt_set_overload(rq* rq)
{
    // An offline queue is not announced; rq_online_rt repeats this step for one that is already
    // overloaded.
    if (!rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->root->rt_overload_mask);
    // The mask is visible before the count says to look at it.
    smp_wmb();
    atomic_inc(&rq->root->rt_overloaded);
}

// Undoes rt_set_overload in reverse order: the count falls before the mask bit goes.
static void rt_clear_overload(rq* rq)
{
    if (!rq->online)
        return;
    atomic_dec(&rq->root->rt_overloaded);
    cpumask_clear_cpu(rq->cpu, &rq->root->rt_overload_mask);
}

// A queue is overloaded when it holds at least two real-time tasks and at least one of them may
// move. The overloaded flag remembers the last answer, so the root domain's count changes once per
// transition and not on every enqueue.
static void update_rt_migration(rt_rq* rt_rq)
{
    rq* rq = rq_of_rt_rq(rt_rq);
    if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
        if (!rt_rq->overloaded) {
            rt_set_overload(rq);
            rt_rq->overloaded = 1;
        }
    } else if (rt_rq->overloaded) {
        rt_clear_overload(rq);
        rt_rq->overloaded = 0;
    }
}

static void inc_rt_migration(task_struct* p, rt_rq* rt_rq)
{
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq);
}

// nr_cpus_allowed has to give the same answer here as at the enqueue, or rt_nr_migratory drifts.
// set_cpus_allowed_rt corrects the count when the mask of a queued task changes.
static void dec_rt_migration(task_struct* p, rt_rq* rt_rq)
{
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq);
}

static bool has_pushable_tasks(rq* rq) { return !plist_head_empty(pushable_head(&rq->rt)); }

// Removing first lets a task that is already listed be filed again under its present priority.
// highest_prio.next follows the head of the list, so pull_rt_task can judge a CPU before locking
// it.
static void enqueue_pushable_task(rq* rq, task_struct* p)
{
    plist_del(pushable_node(p), pushable_head(&rq->rt));
    plist_node_init(pushable_node(p), p->prio);
    plist_add(pushable_node(p), pushable_head(&rq->rt));
    if (p->prio < rq->rt.highest_prio.next)
        rq->rt.highest_prio.next = p->prio;
}

// MAX_RT_PRIO, less urgent than any real-time priority, stands for an empty list.
static void dequeue_pushable_task(rq* rq, task_struct* p)
{
    plist_del(pushable_node(p), pushable_head(&rq->rt));
    if (has_pushable_tasks(rq))
        rq->rt.highest_prio.next = plist_first(pushable_head(&rq->rt))->prio;
    else
        rq->rt.highest_prio.next = MAX_RT_PRIO;
}

// ---------------------------------------------------------------------------
// Queueing.

static void inc_rt_prio(rt_rq* rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;
    if (prio < prev_prio) {
        rt_rq->highest_prio.curr = prio;
        rq* rq = rq_of_rt_rq(rt_rq);
        if (rq->online)
            cpupri_set(&rq->root->cpupri, rq->cpu, prio);
    }
}

// Reads rt_nr_running and the bitmap, so both must be updated before the call. Only removing a
// task at the top priority can change the top: with 10 and 20 queued, removing the last task at 10
// finds 20 in the bitmap.
static void dec_rt_prio(rt_rq* rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;
    if (rt_rq->rt_nr_running) {
        WARN_ONCE_AT(prio < prev_prio, "kernel/sched/rt", 1008);
        if (prio == prev_prio)
            rt_rq->highest_prio.curr = sched_find_first_bit(rt_rq->bitmap);
    } else {
        rt_rq->highest_prio.curr = MAX_RT_PRIO;
    }
    if (rt_rq->highest_prio.curr != prev_prio) {
        rq* rq = rq_of_rt_rq(rt_rq);
        if (rq->online)
            cpupri_set(&rq->root->cpupri, rq->cpu, rt_rq->highest_prio.curr);
    }
}

// Expects the entity to be off every list. A priority's bit is set while its list holds a task;
// sched_find_first_bit depends on that.
static void __enqueue_rt_entity(sched_rt_entity* rt_se, bool head)
{
    task_struct* p = rt_task_of(rt_se);
    rt_rq* rt_rq = &task_rq(p)->rt;
    int prio = p->prio;
    list_head* queue = &rt_rq->queue[prio];

    if (head)
        list_add(&rt_se->run_list, queue);
    else
        list_add_tail(&rt_se->run_list, queue);
    __set_bit(prio, rt_rq->bitmap);

    WARN_ONCE_AT(!rt_prio(prio), "kernel/sched/rt", 1073);
    rt_rq->rt_nr_running++;
    inc_rt_prio(rt_rq, prio);
    inc_rt_migration(p, rt_rq);
    start_rt_bandwidth(&def_rt_bandwidth);
}

// p->prio must still be the priority the task was queued under, or the wrong list is tested and
// the wrong bit cleared. A priority change therefore has to dequeue the task first.
static void __dequeue_rt_entity(sched_rt_entity* rt_se)
{
    task_struct* p = rt_task_of(rt_se);
    rt_rq* rt_rq = &task_rq(p)->rt;
    int prio = p->prio;
    list_head* queue = &rt_rq->queue[prio];

    list_del_init(&rt_se->run_list);
    if (list_empty(queue))
        __clear_bit(prio, rt_rq->bitmap);

    WARN_ONCE_AT(!rt_prio(prio), "kernel/sched/rt", 1084);
    WARN_ONCE_AT(!rt_rq->rt_nr_running, "kernel/sched/rt", 1085);
    rt_rq->rt_nr_running--;
    dec_rt_prio(rt_rq, prio);
    dec_rt_migration(p, rt_rq);
}

// Takes the entity off its list; with no task groups the stack is the
// entity alone.
static void dequeue_rt_stack(sched_rt_entity* rt_se)
{
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se);
}

static void enqueue_task_rt(rq* rq, task_struct* p, int flags)
{
    sched_rt_entity* rt_se = &p->rt;
    // A wakeup means the task has slept, so the count kept by watchdog starts over.
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_rt_stack(rt_se);
    __enqueue_rt_entity(rt_se, flags & ENQUEUE_HEAD);
    // The running task must not be pushed, and a task bound to one CPU has nowhere to go, so
    // neither is listed.
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
    inc_nr_running(rq);
}

// The task may be the running one or bound to one CPU, so the pushable removal also has to work
// for a task that is not listed.
static void dequeue_task_rt(rq* rq, task_struct* p, int)
{
    update_curr_rt(rq);
    dequeue_rt_stack(&p->rt);
    dequeue_pushable_task(rq, p);
    dec_nr_running(rq);
}

// Moves the task only within the list of its own priority, so the bitmap and counters stay right.
// A yield thus gives way to equals, not to less urgent tasks.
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

// ---------------------------------------------------------------------------
// Placement.

static int find_lowest_rq(task_struct* task)
{
    cpumask* lowest_mask = this_cpu_ptr(&local_cpu_mask);
    int this_cpu = smp_processor_id();
    int cpu = task_cpu(task);

    if (task->nr_cpus_allowed == 1)
        return -1;
    if (!cpupri_find(&task_rq(task)->root->cpupri, task, lowest_mask))
        return -1;

    // The task's own CPU is cache-warm.
    if (cpumask_test_cpu(cpu, lowest_mask))
        return cpu;
    // From here on, -1 means that this CPU is not a candidate.
    if (!cpumask_test_cpu(this_cpu, lowest_mask))
        this_cpu = -1;

    sched_domain* sd;
    rcu_read_lock();
    for_each_domain(cpu, sd)
    {
        if (sd->flags & SD_WAKE_AFFINE) {
            if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
                rcu_read_unlock();
                return this_cpu;
            }
            int best_cpu = cpumask_next_and(-1, lowest_mask, sched_domain_span(sd));
            if (best_cpu < nr_cpu_ids) {
                rcu_read_unlock();
                return best_cpu;
            }
        }
    }
    rcu_read_unlock();

    if (this_cpu != -1)
        return this_cpu;
    cpu = cpumask_any(lowest_mask);
    if (cpu < nr_cpu_ids)
        return cpu;
    return -1;
}

// Moves a task only on wakeup or fork. The current task is read without the runqueue lock, so the
// choice is a hint that a later push or pull can correct; the RCU section keeps that task's record
// readable meanwhile.
static int select_task_rq_rt(task_struct* p, int sd_flag, int)
{
    int cpu = task_cpu(p);
    if (p->nr_cpus_allowed == 1)
        return cpu;
    if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
        return cpu;

    rq* rq = cpu_rq(cpu);
    rcu_read_lock();
    task_struct* curr = READ_ONCE(rq->curr);
    // Placing it by its current CPU would leave it waiting behind an
    // equally urgent task there.
    if (curr && unlikely(rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio) &&
        (p->nr_cpus_allowed > 1)) {
        int target = find_lowest_rq(p);
        if (target != -1)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

// Settles a tie in favour of p only when the current task could run elsewhere and p could not.
// Moving p to the head of its list matters because the current task is still queued there and
// might otherwise be picked again.
static void check_preempt_equal_prio(rq* rq, task_struct* p)
{
    if (rq->curr->nr_cpus_allowed == 1)
        return;
    if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->root->cpupri, p, nullptr))
        return;
    if (!cpupri_find(&rq->root->cpupri, rq->curr, nullptr))
        return;
    // The current task can go elsewhere while p runs here.
    requeue_task_rt(rq, p, 1);
    resched_task(rq->curr);
}

static void check_preempt_curr_rt(rq* rq, task_struct* p, int)
{
    if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
        return;
    }
    // A switch that is already pending will consider p anyway.
    if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_prio(rq, p);
}

// ---------------------------------------------------------------------------
// Picking and timing.

static task_struct* pick_next_task_rt(rq* rq)
{
    rt_rq* rt_rq = &rq->rt;
    task_struct* p = nullptr;

    if (rt_rq->rt_nr_running && !rt_rq->rt_throttled) {
        int idx = sched_find_first_bit(rt_rq->bitmap);
        BUG_ON(idx >= MAX_RT_PRIO);
        list_head* queue = &rt_rq->queue[idx];
        auto* rt_se = list_first_entry(queue, sched_rt_entity, run_list);
        BUG_ON(list_empty(queue));
        p = rt_task_of(rt_se);
        p->se.run_start = rq->task_clock;
        dequeue_pushable_task(rq, p);
    }
    // Asks for a push after the switch if movable tasks are still waiting here.
    rq->post_schedule = has_pushable_tasks(rq);
    return p;
}

// A task that is still queued was preempted, so it becomes pushable again; one that went to sleep
// is on no list.
static void put_prev_task_rt(rq* rq, task_struct* p)
{
    update_curr_rt(rq);
    if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

// Does for a task that is already rq->curr what pick_next_task_rt does on a pick: starts its clock
// and takes it off the pushable list.
static void set_curr_task_rt(rq* rq)
{
    task_struct* p = rq->curr;
    p->se.run_start = rq->task_clock;
    dequeue_pushable_task(rq, p);
}

// Counts the ticks a task runs without sleeping against its real-time CPU
// limit; past it, the CPU-time timers act on the task at their next check.
static void watchdog(rq*, task_struct* p)
{
    signal_struct* sig = p->sig_group;
    if (!sig)
        return;
    unsigned long soft = READ_ONCE(sig->limits[RLIMIT_RTTIME].rlim_cur);
    unsigned long hard = READ_ONCE(sig->limits[RLIMIT_RTTIME].rlim_max);
    if (soft != RLIM_INFINITY) {
        // The stamp keeps a second call within the same jiffy from counting twice.
        if (p->rt.watchdog_stamp != jiffies) {
            p->rt.timeout++;
            p->rt.watchdog_stamp = jiffies;
        }
        // The limit is in microseconds and is rounded up to whole ticks: at HZ 100 a tick is
        // 10000, so 25000 becomes 3. Setting the expiry to the runtime already used makes it due
        // at once.
        unsigned long next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
        if (p->rt.timeout > next)
            p->cputime_expires_sched = p->se.runtime_total;
    }
}

static void task_tick_rt(rq* rq, task_struct* p, int)
{
    update_curr_rt(rq);
    watchdog(rq, p);

    // FIFO tasks have no slice and run until they block, yield or are preempted.
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    // Refilled even when no other task waits. A task alone on its list has the list head as both
    // neighbours, so prev equals next in the test below.
    p->rt.time_slice = sched_rr_timeslice;
    // Rotate only when another task of the same priority waits.
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        set_tsk_need_resched(p);
    }
}

static unsigned int get_rr_interval_rt(rq*, task_struct* task)
{
    return task->policy == SCHED_RR ? sched_rr_timeslice : 0;
}

// ---------------------------------------------------------------------------
// Pushing and pulling.

// Locks busiest while holding this_rq (interrupts off); returns 1 when
// this_rq's lock had to be dropped meanwhile.
static int double_lock_balance(rq* this_rq, rq* busiest)
{
    int ret = 0;
    // Two runqueue locks are taken in address order, so that CPUs balancing against each other
    // cannot deadlock. If busiest has the lower address, this_rq is released first, and what was
    // read under its lock may be out of date.
    if (unlikely(!raw_spin_trylock(&busiest->lock))) {
        if (busiest < this_rq) {
            raw_spin_unlock(&this_rq->lock);
            raw_spin_lock(&busiest->lock);
            raw_spin_lock(&this_rq->lock);
            ret = 1;
        } else {
            raw_spin_lock(&busiest->lock);
        }
    }
    return ret;
}

static void double_unlock_balance(rq*, rq* busiest) { raw_spin_unlock(&busiest->lock); }

// Returns the most urgent waiting task without removing it. The checks state the rules of the
// list: its tasks are queued on this CPU, real-time, not running and allowed on several CPUs.
static task_struct* pick_next_pushable_task(rq* rq)
{
    if (!has_pushable_tasks(rq))
        return nullptr;
    task_struct* p = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(plist_first(pushable_head(&rq->rt))) -
                                                    offsetof(task_struct, pushable_tasks));
    BUG_ON(rq->cpu != (int)task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!p->on_rq);
    BUG_ON(!rt_task(p));
    return p;
}

#define RT_MAX_TRIES 3

// Returns the target with both runqueues locked, or null with only rq locked. The target is chosen
// without its lock, so its priority is tested again once locked; if it has become too busy it is
// released and the search repeats, up to three times.
static rq* find_lock_lowest_rq(task_struct* task, rq* rq)
{
    ::rq* lowest_rq = nullptr;
    for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
        int cpu = find_lowest_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        lowest_rq = cpu_rq(cpu);

        if (double_lock_balance(rq, lowest_rq)) {
            // Things may have changed while our lock was dropped.
            if (unlikely((int)task_cpu(task) != rq->cpu || !cpumask_test_cpu(lowest_rq->cpu, &task->cpus_allowed) ||
                         task_running(rq, task) || !task->on_rq)) {
                double_unlock_balance(rq, lowest_rq);
                lowest_rq = nullptr;
                break;
            }
        }
        // At an equal priority the task would only wait there as well, so the target must be
        // strictly less urgent.
        if (lowest_rq->rt.highest_prio.curr > task->prio)
            break;
        double_unlock_balance(rq, lowest_rq);
        lowest_rq = nullptr;
    }
    return lowest_rq;
}

// Moves at most one waiting task to another CPU. It returns 1 only when one was moved, which is
// what ends the loop in push_rt_tasks.
static int push_rt_task(rq* rq)
{
    if (!rq->rt.overloaded)
        return 0;
    task_struct* next_task = pick_next_pushable_task(rq);
    if (!next_task)
        return 0;

retry:
    if (unlikely(next_task == rq->curr)) {
        WARN_ONCE_AT(1, "kernel/sched/rt", 1638);
        return 0;
    }
    // More urgent than what runs here: it should run here instead.
    if (unlikely(next_task->prio < rq->curr->prio)) {
        resched_task(rq->curr);
        return 0;
    }

    // find_lock_lowest_rq may drop the lock of rq, and the task could exit meanwhile; the
    // reference keeps its record valid.
    get_task_struct(next_task);
    ::rq* lowest_rq = find_lock_lowest_rq(next_task, rq);
    if (!lowest_rq) {
        // If the same task still heads the list, no CPU will take it, so the push gives up. A
        // different head means the queue changed while the lock was dropped, and that task is
        // tried instead.
        task_struct* task = pick_next_pushable_task(rq);
        if ((int)task_cpu(next_task) == rq->cpu && task == next_task)
            goto out;
        if (!task)
            goto out;
        put_task_struct(next_task);
        next_task = task;
        goto retry;
    }

    // Both queues are locked. set_task_cpu has to come between the two steps, because dequeue and
    // enqueue find their queue through task_rq(p).
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, lowest_rq->cpu);
    activate_task(lowest_rq, next_task, 0);
    resched_task(lowest_rq->curr);
    double_unlock_balance(rq, lowest_rq);
    put_task_struct(next_task);
    return 1;

out:
    put_task_struct(next_task);
    return 0;
}

static void push_rt_tasks(rq* rq)
{
    while (push_rt_task(rq))
        ;
}

// The most urgent task queued on rq that is not running and may run on cpu.
static task_struct* pick_highest_pushable_task(rq* rq, int cpu)
{
    rt_rq* rt_rq = &rq->rt;
    // Goes from the most urgent priority down, so the first task that fits is the answer. The
    // delimiter bit at MAX_RT_PRIO lies outside the loop's range.
    for (int idx = sched_find_first_bit(rt_rq->bitmap); idx < MAX_RT_PRIO;
         idx = find_next_bit(rt_rq->bitmap, MAX_RT_PRIO, idx + 1)) {
        sched_rt_entity* rt_se;
        list_for_each_entry(rt_se, &rt_rq->queue[idx], run_list)
        {
            task_struct* p = rt_task_of(rt_se);
            if (!task_running(rq, p) && cpumask_test_cpu(cpu, &p->cpus_allowed) && p->nr_cpus_allowed > 1)
                return p;
        }
    }
    return nullptr;
}

// Takes tasks more urgent than the best one queued here. It goes on after a success, because a
// later CPU may hold something more urgent still. It returns 1 if anything moved and leaves the
// reschedule to the caller.
static int pull_rt_task(rq* this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    if (likely(!atomic_read(&this_rq->root->rt_overloaded)))
        return 0;

    int cpu;
    for_each_cpu(cpu, &this_rq->root->rt_overload_mask)
    {
        if (this_cpu == cpu)
            continue;
        rq* src_rq = cpu_rq(cpu);
        // Nothing waiting there is more urgent than what we will run.
        if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
            continue;

        // The test above ran without the lock of src_rq, so that queue is examined again under it.
        // The lock of this_rq may be dropped here too, so its priority is also read afresh below.
        double_lock_balance(this_rq, src_rq);
        if (src_rq->rt.rt_nr_running <= 1)
            goto skip;
        {
            task_struct* p = pick_highest_pushable_task(src_rq, this_cpu);
            if (p && (p->prio < this_rq->rt.highest_prio.curr)) {
                WARN_ONCE_AT(p == src_rq->curr, "kernel/sched/rt", 1758);
                WARN_ONCE_AT(!p->on_rq, "kernel/sched/rt", 1759);
                // About to run there: leave it.
                if (p->prio < src_rq->curr->prio)
                    goto skip;
                ret = 1;
                deactivate_task(src_rq, p, 0);
                set_task_cpu(p, this_cpu);
                activate_task(this_rq, p, 0);
            }
        }
skip:
        double_unlock_balance(this_rq, src_rq);
    }
    return ret;
}

// Pulls only when this CPU is about to turn to less urgent work: prev at 10 with 20 as the best
// task left queued leads to a pull.
static void pre_schedule_rt(rq* rq, task_struct* prev)
{
    if (rq->rt.highest_prio.curr > prev->prio)
        pull_rt_task(rq);
}

static void post_schedule_rt(rq* rq) { push_rt_tasks(rq); }

// Pushes only when the woken task would have to wait: no switch is pending, and the current
// real-time task is bound to its CPU or at least as urgent.
static void task_woken_rt(rq* rq, task_struct* p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
        p->nr_cpus_allowed > 1 && rt_task(rq->curr) &&
        (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
        push_rt_tasks(rq);
}

// Compares the old nr_cpus_allowed with the weight of the new mask, so it must run before that
// field is updated. A running task is left off the pushable list; put_prev_task_rt decides about
// it later.
static void set_cpus_allowed_rt(task_struct* p, const cpumask* new_mask)
{
    BUG_ON(!rt_task(p));
    if (!p->on_rq)
        return;
    int weight = cpumask_weight(new_mask);
    // Only a change between one CPU and several matters here.
    if ((p->nr_cpus_allowed > 1) == (weight > 1))
        return;
    rq* rq = task_rq(p);
    if (weight <= 1) {
        if (!task_current(rq, p))
            dequeue_pushable_task(rq, p);
        BUG_ON(!rq->rt.rt_nr_migratory);
        rq->rt.rt_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_task(rq, p);
        rq->rt.rt_nr_migratory++;
    }
    update_rt_migration(&rq->rt);
}

// Publishes the overload, budget and priority of a returning CPU. rt_set_overload does nothing
// unless rq->online is already set.
static void rq_online_rt(rq* rq)
{
    if (rq->rt.overloaded)
        rt_set_overload(rq);
    __enable_runtime(rq);
    cpupri_set(&rq->root->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

// rq->online must still be set here, or the overload count would not be lowered. CPUPRI_INVALID
// withdraws the CPU from the priority search.
static void rq_offline_rt(rq* rq)
{
    if (rq->rt.overloaded)
        rt_clear_overload(rq);
    __disable_runtime(rq);
    cpupri_set(&rq->root->cpupri, rq->cpu, CPUPRI_INVALID);
}

// When the last real-time task has left, the CPU has room for one waiting elsewhere.
static void switched_from_rt(rq* rq, task_struct* p)
{
    if (!p->on_rq || rq->rt.rt_nr_running)
        return;
    if (pull_rt_task(rq))
        resched_task(rq->curr);
}

// The push may send p itself to another CPU; its priority then no longer matters here, and the
// reschedule is skipped.
static void switched_to_rt(rq* rq, task_struct* p)
{
    if (p->on_rq && rq->curr != p) {
        bool check_resched = true;
        if (rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
            check_resched = false;
        if (check_resched && p->prio < rq->curr->prio)
            resched_task(rq->curr);
    }
}

static void prio_changed_rt(rq* rq, task_struct* p, int oldprio)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        // Less urgent now: something elsewhere may deserve this CPU.
        if (oldprio < p->prio)
            pull_rt_task(rq);
        // pull_rt_task may have dropped the lock of rq, so rq->curr is tested again.
        if (p->prio > rq->rt.highest_prio.curr && rq->curr == p)
            resched_task(p);
    } else if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
    }
}

// ---------------------------------------------------------------------------
// Set-up and tunables.

extern "C" void init_rt_rq(rt_rq* rt_rq, rq*)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&rt_rq->queue[i]);
    for (auto& w : rt_rq->bitmap)
        w = 0;
    // A delimiter just past the last real-time priority, so a search with no task queued ends at
    // MAX_RT_PRIO.
    __set_bit(MAX_RT_PRIO, rt_rq->bitmap);
    rt_rq->rt_nr_running = 0;
    rt_rq->highest_prio.curr = rt_rq->highest_prio.next = MAX_RT_PRIO;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(pushable_head(rt_rq));
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    // Stays zero until init_rt_rq_runtime copies the default, so init_rt_bandwidth_default has to
    // run before that copy.
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

// The default budget of a CPU's queue, from sched_init.
extern "C" void init_rt_rq_runtime(rt_rq* rt_rq) { rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime; }

void __init init_sched_rt_class(void)
{
    int i;
    for_each_possible_cpu(i) cpumask_clear(&per_cpu(local_cpu_mask, i));
}

// Keeps two writers apart, so that the old values saved by sched_rt_handler are the right ones to
// restore.
static DEFINE_MUTEX(rt_constraints_mutex);
static DEFINE_MUTEX(rr_mutex);

extern "C" int sched_rt_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    mutex_guard g(&rt_constraints_mutex);
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    // The new value goes straight into the variable named by the table, so it is tested
    // afterwards. Either variable may have been written, so a refusal restores both.
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        // Some real-time tasks always exist: a zero budget would stop them.
        if (sysctl_sched_rt_period <= 0)
            ret = -EINVAL;
        else if (sysctl_sched_rt_runtime == 0)
            ret = -EBUSY;
        if (ret) {
            sysctl_sched_rt_period = old_period;
            sysctl_sched_rt_runtime = old_runtime;
            return ret;
        }
        s64 runtime = global_rt_runtime();
        unsigned long flags;
        // Holding the global lock keeps balancing out while every CPU gets the same budget, which
        // also wipes out any loans between them.
        raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
        int cpu;
        for_each_possible_cpu(cpu)
        {
            rt_rq* rt_rq = &cpu_rq(cpu)->rt;
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            rt_rq->rt_runtime = runtime;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        }
        def_rt_bandwidth.rt_runtime = runtime;
        def_rt_bandwidth.rt_period = ns_to_ktime((u64)sysctl_sched_rt_period * NSEC_PER_USEC);
        raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
    }
    return ret;
}

// A value of zero or less restores RR_TIMESLICE. Tasks keep what is left of their present slice
// and get the new length at the next refill in task_tick_rt.
extern "C" int sched_rr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    mutex_guard g(&rr_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // The value is written in milliseconds and kept in ticks.
    if (!ret && write)
        sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE : msecs_to_jiffies(sched_rr_timeslice);
    return ret;
}

// The next pointer places the fair class directly after this one.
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
    .pre_schedule = pre_schedule_rt,
    .post_schedule = post_schedule_rt,
    .task_waking = nullptr,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_rt,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
};
