// Work items on the system and on private workqueues: queueing, delayed
// items, max_active, concurrency of the pools, flushing, cancelling and
// draining, with the worker threads of the booted system.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <asm/atomic.h>
#include "../../../kernel/workqueue_internal.h"

namespace {

// A work item that counts its runs and can be made to wait in its function.
struct probe {
    delayed_work dwork;
    atomic_t runs;
    int requeue;  // runs left in which the function queues itself again
    int last_cpu;
    unsigned long last_data;
    completion started;
    completion release;
    bool block;
    workqueue_struct* wq;
};

void probe_fn(work_struct* work)
{
    probe* p = container_of(to_delayed_work(work), probe, dwork);
    p->last_cpu = smp_processor_id();
    p->last_data = atomic_long_read(&work->data);
    atomic_inc(&p->runs);
    complete(&p->started);
    if (p->block)
        wait_for_completion(&p->release);
    if (p->requeue > 0) {
        p->requeue--;
        queue_work(p->wq ?: system_wq, work);
    }
}

void probe_init(probe* p, workqueue_struct* wq = nullptr)
{
    memset(p, 0, sizeof(*p));
    INIT_DELAYED_WORK(&p->dwork, probe_fn);
    init_completion(&p->started);
    init_completion(&p->release);
    p->wq = wq;
}

work_struct* w(probe* p) { return &p->dwork.work; }

}  // namespace

KTEST_STAGE(KTEST_LATE, workqueue, system_queues_exist)
{
    KEXPECT_TRUE(keventd_up());
    struct {
        workqueue_struct* wq;
        const char* name;
        unsigned int flags;
        int max_active;
    } const cases[] = {
        {system_wq, "events", 0, 256},
        {system_highpri_wq, "events_highpri", WQ_HIGHPRI, 256},
        {system_long_wq, "events_long", 0, 256},
        {system_unbound_wq, "events_unbound", WQ_UNBOUND, 512},
        {system_freezable_wq, "events_freezable", WQ_FREEZABLE, 256},
    };
    for (const auto& c : cases) {
        KEXPECT_NE(c.wq, nullptr);
        if (!c.wq)
            continue;
        KEXPECT_EQ((const char*)c.wq->name, c.name);
        KEXPECT_EQ(c.wq->flags & (WQ_HIGHPRI | WQ_UNBOUND | WQ_FREEZABLE), c.flags);
        KEXPECT_EQ(c.wq->saved_max_active, c.max_active);
    }
}

KTEST_STAGE(KTEST_LATE, workqueue, queueing_twice_runs_once)
{
    static probe p;
    probe_init(&p);
    p.block = true;
    KEXPECT_TRUE(queue_work(system_wq, w(&p)));
    KEXPECT_FALSE(queue_work(system_wq, w(&p)));
    KEXPECT_TRUE(work_pending(w(&p)));
    wait_for_completion(&p.started);
    // Running: the pending bit is clear again and the item remembers its
    // pool instead of its link.
    KEXPECT_FALSE(p.last_data & WORK_STRUCT_PENDING);
    KEXPECT_FALSE(p.last_data & WORK_STRUCT_PWQ);
    KEXPECT_EQ(work_busy(w(&p)), (unsigned)WORK_BUSY_RUNNING);
    complete(&p.release);
    flush_work(w(&p));
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_EQ(work_busy(w(&p)), 0u);
}

KTEST_STAGE(KTEST_LATE, workqueue, item_requeueing_itself_runs_again)
{
    static probe p;
    probe_init(&p);
    p.requeue = 3;
    queue_work(system_wq, w(&p));
    for (int i = 0; i < 100 && atomic_read(&p.runs) < 4; i++)
        msleep(2);
    flush_work(w(&p));
    KEXPECT_EQ(atomic_read(&p.runs), 4);
}

KTEST_STAGE(KTEST_LATE, workqueue, queue_on_each_cpu_runs_there)
{
    static probe p[NR_CPUS];
    int cpu;
    for_each_online_cpu(cpu)
    {
        probe_init(&p[cpu]);
        KEXPECT_TRUE(queue_work_on(cpu, system_wq, w(&p[cpu])));
    }
    for_each_online_cpu(cpu)
    {
        flush_work(w(&p[cpu]));
        KEXPECT_EQ(atomic_read(&p[cpu].runs), 1);
        KEXPECT_EQ(p[cpu].last_cpu, cpu);
    }
}

KTEST_STAGE(KTEST_LATE, workqueue, max_active_one_holds_back_the_second_item)
{
    workqueue_struct* wq = alloc_workqueue("ktest_ma1", 0, 1);
    KEXPECT_NE(wq, nullptr);
    if (!wq)
        return;
    static probe a, b;
    probe_init(&a, wq);
    probe_init(&b, wq);
    a.block = true;
    queue_work_on(0, wq, w(&a));
    wait_for_completion(&a.started);
    queue_work_on(0, wq, w(&b));
    // The second waits on the link's delayed list.
    KEXPECT_TRUE(atomic_long_read(&w(&b)->data) & WORK_STRUCT_DELAYED);
    KEXPECT_TRUE(workqueue_congested(0, wq));
    msleep(5);
    KEXPECT_EQ(atomic_read(&b.runs), 0);
    complete(&a.release);
    flush_work(w(&b));
    KEXPECT_EQ(atomic_read(&b.runs), 1);
    KEXPECT_FALSE(workqueue_congested(0, wq));
    destroy_workqueue(wq);
}

KTEST_STAGE(KTEST_LATE, workqueue, max_active_is_clamped)
{
    struct {
        unsigned int flags;
        int requested;
        int expected;
    } const cases[] = {
        {0, 0, 256}, {0, 1000, 512}, {0, -3, 1}, {WQ_UNBOUND, 600, 512}, {0, 7, 7},
    };
    for (const auto& c : cases) {
        workqueue_struct* wq = alloc_workqueue("ktest_clamp", c.flags, c.requested);
        KEXPECT_NE(wq, nullptr);
        if (!wq)
            continue;
        KEXPECT_EQ(wq->saved_max_active, c.expected);
        destroy_workqueue(wq);
    }
}

// An item that sleeps does not hold up the pool: the next item starts in
// another worker as soon as the first blocks.
KTEST_STAGE(KTEST_LATE, workqueue, blocked_item_lets_the_next_run)
{
    static probe a, b;
    probe_init(&a);
    probe_init(&b);
    a.block = true;
    queue_work_on(0, system_wq, w(&a));
    queue_work_on(0, system_wq, w(&b));
    wait_for_completion(&a.started);
    KEXPECT_EQ(wait_for_completion_timeout(&b.started, HZ) != 0, true);
    complete(&a.release);
    flush_work(w(&a));
    flush_work(w(&b));
}

KTEST_STAGE(KTEST_LATE, workqueue, delayed_item_waits_for_its_timer)
{
    static probe p;
    probe_init(&p);
    unsigned long start = jiffies;
    KEXPECT_TRUE(queue_delayed_work(system_wq, &p.dwork, 20));
    KEXPECT_TRUE(timer_pending(&p.dwork.timer));
    KEXPECT_FALSE(queue_delayed_work(system_wq, &p.dwork, 20));
    wait_for_completion(&p.started);
    KEXPECT_TRUE(time_after_eq(jiffies, start + 20));
    flush_work(w(&p));

    // No delay: queued at once, the timer untouched.
    probe_init(&p);
    KEXPECT_TRUE(queue_delayed_work(system_wq, &p.dwork, 0));
    KEXPECT_FALSE(timer_pending(&p.dwork.timer));
    flush_work(w(&p));
    KEXPECT_EQ(atomic_read(&p.runs), 1);
}

namespace {
struct flusher_arg {
    workqueue_struct* wq;
    completion done;
};
int flusher_thread(void* data)
{
    flusher_arg* a = static_cast<flusher_arg*>(data);
    flush_workqueue(a->wq);
    complete(&a->done);
    return 0;
}
typedef flusher_arg drainer_arg;
int drainer_thread(void* data)
{
    drainer_arg* a = static_cast<drainer_arg*>(data);
    drain_workqueue(a->wq);
    complete(&a->done);
    return 0;
}
}  // namespace

KTEST_STAGE(KTEST_LATE, workqueue, flush_work_waits_for_the_item_only)
{
    static probe idle, a, later;
    probe_init(&idle);
    KEXPECT_FALSE(flush_work(w(&idle)));

    // An item queued behind the flushed one, and still blocked, does not
    // hold the flush back.
    workqueue_struct* wq = alloc_workqueue("ktest_flush", 0, 0);
    probe_init(&a, wq);
    probe_init(&later, wq);
    later.block = true;
    queue_work_on(0, wq, w(&a));
    queue_work_on(0, wq, w(&later));
    KEXPECT_TRUE(flush_work(w(&a)));
    KEXPECT_EQ(atomic_read(&a.runs), 1);
    wait_for_completion(&later.started);
    KEXPECT_EQ(atomic_read(&later.runs), 1);
    KEXPECT_TRUE(work_pending(w(&later)) || work_busy(w(&later)));

    // flush_workqueue waits for what was queued before the call, not for
    // an item queued after it: the blocked item ends the flusher's wait
    // when released, while a second blocked item queued later still runs.
    static probe after;
    probe_init(&after, wq);
    after.block = true;
    static flusher_arg f;
    f.wq = wq;
    init_completion(&f.done);
    task_struct* t = kthread_create_on_node(flusher_thread, &f, -1, "ktest-flush");
    KEXPECT_FALSE(IS_ERR(t));
    if (!IS_ERR(t))
        wake_up_process(t);
    msleep(10);
    KEXPECT_FALSE(completion_done(&f.done));
    queue_work_on(1 % num_online_cpus(), wq, w(&after));
    wait_for_completion(&after.started);
    complete(&later.release);
    KEXPECT_NE(wait_for_completion_timeout(&f.done, 5 * HZ), 0ul);
    KEXPECT_EQ(atomic_read(&after.runs), 1);
    KEXPECT_TRUE(work_busy(w(&after)));
    complete(&after.release);
    flush_workqueue(wq);
    destroy_workqueue(wq);
}

// Sixteen flushers of one queue while an item blocks: fourteen take colours,
// the rest overflow, and all finish once the item is released.
KTEST_STAGE(KTEST_LATE, workqueue, many_concurrent_flushers)
{
    workqueue_struct* wq = alloc_workqueue("ktest_flushers", 0, 0);
    static probe blocker;
    probe_init(&blocker, wq);
    blocker.block = true;
    queue_work(wq, w(&blocker));
    wait_for_completion(&blocker.started);

    static flusher_arg args[16];
    for (auto& a : args) {
        a.wq = wq;
        init_completion(&a.done);
        task_struct* t = kthread_create_on_node(flusher_thread, &a, -1, "ktest-flush");
        KEXPECT_FALSE(IS_ERR(t));
        if (!IS_ERR(t))
            wake_up_process(t);
        // Each flusher takes the next colour; the first one's colour holds
        // the blocked item, so none of them can finish.
        msleep(2);
    }
    msleep(10);
    int waiting = 0;
    for (auto& a : args)
        waiting += !completion_done(&a.done);
    KEXPECT_EQ(waiting, 16);
    int overflowed = 0;
    wq_flusher* f;
    mutex_lock(&wq->flush_mutex);
    list_for_each_entry(f, &wq->flusher_overflow, list) overflowed++;
    mutex_unlock(&wq->flush_mutex);
    KEXPECT_EQ(overflowed, 16 - (WORK_NR_COLORS - 1));

    complete(&blocker.release);
    for (auto& a : args)
        KEXPECT_NE(wait_for_completion_timeout(&a.done, 5 * HZ), 0ul);
    destroy_workqueue(wq);
}

KTEST_STAGE(KTEST_LATE, workqueue, cancelling)
{
    static probe p;

    // An armed delayed item is taken back and never runs.
    probe_init(&p);
    queue_delayed_work(system_wq, &p.dwork, 50);
    KEXPECT_TRUE(cancel_delayed_work_sync(&p.dwork));
    msleep(60);
    KEXPECT_EQ(atomic_read(&p.runs), 0);
    KEXPECT_FALSE(work_pending(w(&p)));

    // A running item: cancel_work_sync waits for it and leaves it idle with
    // no pool.
    probe_init(&p);
    p.block = true;
    queue_work(system_wq, w(&p));
    wait_for_completion(&p.started);
    // cancel_delayed_work does not wait for a running item.
    KEXPECT_FALSE(cancel_delayed_work(&p.dwork));
    complete(&p.release);
    KEXPECT_FALSE(cancel_work_sync(w(&p)));
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_EQ((unsigned long)atomic_long_read(&w(&p)->data), WORK_STRUCT_NO_POOL);

    // A queued item behind a blocked one is removed before it runs.
    static probe blocker;
    probe_init(&blocker);
    blocker.block = true;
    workqueue_struct* wq = alloc_workqueue("ktest_cancel", 0, 1);
    blocker.wq = wq;
    queue_work_on(0, wq, w(&blocker));
    wait_for_completion(&blocker.started);
    probe_init(&p, wq);
    queue_work_on(0, wq, w(&p));
    KEXPECT_TRUE(cancel_work_sync(w(&p)));
    complete(&blocker.release);
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&p.runs), 0);
    destroy_workqueue(wq);
}

KTEST_STAGE(KTEST_LATE, workqueue, modifying_and_flushing_delayed_items)
{
    static probe p;
    probe_init(&p);
    KEXPECT_FALSE(mod_delayed_work(system_wq, &p.dwork, 1000));
    KEXPECT_TRUE(timer_pending(&p.dwork.timer));
    unsigned long before = jiffies;
    KEXPECT_TRUE(mod_delayed_work(system_wq, &p.dwork, 5));
    wait_for_completion(&p.started);
    KEXPECT_TRUE(time_before(jiffies, before + 500));

    // flush_delayed_work queues an armed item at once and waits for it.
    probe_init(&p);
    queue_delayed_work(system_wq, &p.dwork, 10000);
    before = jiffies;
    KEXPECT_TRUE(flush_delayed_work(&p.dwork));
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_TRUE(time_before(jiffies, before + 1000));
}

namespace {
atomic_t each_cpu_mask;
void mark_cpu(work_struct*) { atomic_add(1 << smp_processor_id(), &each_cpu_mask); }
long times_seven(void* arg) { return 7 * (long)arg + smp_processor_id() * 1000; }
}  // namespace

KTEST_STAGE(KTEST_LATE, workqueue, run_and_wait_helpers)
{
    atomic_set(&each_cpu_mask, 0);
    KEXPECT_EQ(schedule_on_each_cpu(mark_cpu), 0);
    KEXPECT_EQ((unsigned long)atomic_read(&each_cpu_mask), cpu_online_mask->bits[0]);

    int cpu;
    for_each_online_cpu(cpu) KEXPECT_EQ(work_on_cpu(cpu, times_seven, (void*)6), 42 + cpu * 1000);
}

KTEST_STAGE(KTEST_LATE, workqueue, draining_a_self_requeueing_queue)
{
    workqueue_struct* wq = alloc_workqueue("ktest_drain", 0, 0);
    static probe p;
    probe_init(&p, wq);
    p.requeue = 12;
    queue_work(wq, w(&p));
    drain_workqueue(wq);
    KEXPECT_EQ(atomic_read(&p.runs), 13);
    KEXPECT_FALSE(wq->flags & WQ_DRAINING);

    // While draining, only the queue's own items may add work: an item
    // queued from outside is refused (with a warning) and never runs.
    static probe blocker, outsider;
    probe_init(&blocker, wq);
    probe_init(&outsider, wq);
    blocker.block = true;
    queue_work(wq, w(&blocker));
    wait_for_completion(&blocker.started);
    static drainer_arg d;
    d.wq = wq;
    init_completion(&d.done);
    task_struct* t = kthread_create_on_node(drainer_thread, &d, -1, "ktest-drain");
    KEXPECT_FALSE(IS_ERR(t));
    if (!IS_ERR(t))
        wake_up_process(t);
    msleep(10);
    KEXPECT_TRUE(wq->flags & WQ_DRAINING);
    queue_work(wq, w(&outsider));
    complete(&blocker.release);
    KEXPECT_NE(wait_for_completion_timeout(&d.done, 5 * HZ), 0ul);
    msleep(10);
    KEXPECT_EQ(atomic_read(&outsider.runs), 0);
    KEXPECT_EQ(atomic_read(&blocker.runs), 1);
    destroy_workqueue(wq);
}

KTEST_STAGE(KTEST_LATE, workqueue, rescuer_queue_and_unbound_queue)
{
    workqueue_struct* wq = create_singlethread_workqueue("ktest_rescue");
    KEXPECT_NE(wq, nullptr);
    if (!wq)
        return;
    KEXPECT_TRUE(wq->flags & WQ_RESCUER);
    KEXPECT_NE(wq->rescuer, nullptr);
    KEXPECT_EQ((const char*)wq->rescuer->task->exe_name, (const char*)"ktest_rescue");
    static probe p;
    probe_init(&p, wq);
    queue_work(wq, w(&p));
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    destroy_workqueue(wq);
}
