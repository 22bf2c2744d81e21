// Scheduling domains, root domains and load balancing with kernel threads
// on both CPUs, and the load average.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/timer.h>
#include <asm/atomic.h>
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/domains.h"

extern "C" {
extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
}

KTEST_STAGE(KTEST_LATE, sched_domains, one_level_over_both_cpus)
{
    if (num_online_cpus() < 2)
        return;
    int cpu;
    for_each_online_cpu(cpu)
    {
        rq* rq = cpu_rq(cpu);
        sched_domain* sd = rq->domain;
        KEXPECT_NE(sd, nullptr);
        if (!sd)
            continue;
        KEXPECT_EQ(sd->parent, nullptr);
        KEXPECT_EQ(sd->child, nullptr);
        KEXPECT_EQ(sd->flags, 0x102F);
        KEXPECT_EQ(sd->span.bits[0], 3ul);
        KEXPECT_EQ(sd->span_count, 2u);
        // Two single-CPU groups, this CPU's first.
        sched_group* sg = sd->groups;
        KEXPECT_EQ(sg->span.bits[0], 1ul << cpu);
        KEXPECT_EQ(sg->next->span.bits[0], 1ul << (1 - cpu));
        KEXPECT_EQ(sg->next->next, sg);
        KEXPECT_EQ(sg->group_weight, 1u);
        KEXPECT_EQ(rq->root, cpu_rq(0)->root);
        KEXPECT_TRUE(rq->online);
    }
    KEXPECT_NE(cpu_rq(0)->root, &def_root_domain);
    KEXPECT_EQ(cpu_rq(0)->root->span.bits[0], 3ul);
    KEXPECT_EQ(cpu_rq(0)->root->online.bits[0], 3ul);
    // No shared last-level cache: every cross-CPU wake-up is queued remotely.
    KEXPECT_FALSE(cpus_share_cache(0, 1));
    KEXPECT_TRUE(cpus_share_cache(0, 0));
    KEXPECT_EQ(max_load_balance_interval, 200ul);
}

namespace {

struct spinner {
    volatile bool stop;
    atomic_t started;
    int cpu_seen[2];
    completion done;
};

int spin_thread(void* data)
{
    spinner* s = static_cast<spinner*>(data);
    // Placed on CPU 0 at creation; from now on the balancer may move it.
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    atomic_inc(&s->started);
    while (!s->stop) {
        s->cpu_seen[smp_processor_id()]++;
        cond_resched();
    }
    complete(&s->done);
    return 0;
}

task_struct* start_on(int cpu, int (*fn)(void*), void* arg, const char* name)
{
    task_struct* t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return nullptr;
    set_cpus_allowed_ptr(t, cpumask_of(cpu));
    wake_up_process(t);
    return t;
}

}  // namespace

// Two busy nice-0 threads start on CPU 0; the other CPU pulls one of them.
KTEST_STAGE(KTEST_LATE, load_balance, busy_threads_spread_over_both_cpus)
{
    if (num_online_cpus() < 2)
        return;
    static spinner a, b;
    a = {};
    b = {};
    init_completion(&a.done);
    init_completion(&b.done);
    // The test itself keeps out of the way on CPU 1 by sleeping.
    KEXPECT_NE(start_on(0, spin_thread, &a, "ktest-spin-a"), nullptr);
    KEXPECT_NE(start_on(0, spin_thread, &b, "ktest-spin-b"), nullptr);
    msleep(300);
    int a_late[2] = {a.cpu_seen[0], a.cpu_seen[1]};
    int b_late[2] = {b.cpu_seen[0], b.cpu_seen[1]};
    msleep(100);
    // Over the last 100 ms both ran, each mostly on a CPU of its own.
    int a0 = a.cpu_seen[0] - a_late[0], a1 = a.cpu_seen[1] - a_late[1];
    int b0 = b.cpu_seen[0] - b_late[0], b1 = b.cpu_seen[1] - b_late[1];
    a.stop = true;
    b.stop = true;
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    KEXPECT_TRUE(a0 + a1 > 0);
    KEXPECT_TRUE(b0 + b1 > 0);
    KEXPECT_TRUE((a0 > a1) != (b0 > b1));
}

namespace {
int pinned_thread(void* data)
{
    spinner* s = static_cast<spinner*>(data);
    atomic_inc(&s->started);
    while (!s->stop) {
        s->cpu_seen[smp_processor_id()]++;
        cond_resched();
    }
    complete(&s->done);
    return 0;
}
}  // namespace

// Threads bound to CPU 0 stay there however idle CPU 1 is.
KTEST_STAGE(KTEST_LATE, load_balance, pinned_threads_are_never_pulled)
{
    if (num_online_cpus() < 2)
        return;
    static spinner a, b;
    a = {};
    b = {};
    init_completion(&a.done);
    init_completion(&b.done);
    start_on(0, pinned_thread, &a, "ktest-pin-a");
    start_on(0, pinned_thread, &b, "ktest-pin-b");
    msleep(200);
    a.stop = true;
    b.stop = true;
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    KEXPECT_EQ(a.cpu_seen[1], 0);
    KEXPECT_EQ(b.cpu_seen[1], 0);
    KEXPECT_TRUE(a.cpu_seen[0] > 0 && b.cpu_seen[0] > 0);
}

// One fold of the load averages at the given distance from the fold time,
// with the timekeeping tick kept out: it folds too once the time is due.
// Returns the fold time it set.
static unsigned long fold_at(long ticks_past)
{
    unsigned long flags;
    write_seqlock_irqsave(&jiffies_lock, flags);
    const unsigned long at = jiffies - ticks_past;
    calc_load_update = at;
    calc_global_load(1);
    write_sequnlock_irqrestore(&jiffies_lock, flags);
    return at;
}

KTEST_STAGE(KTEST_LATE, loadavg, averages_move_once_per_interval)
{
    unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
    unsigned long saved_update = calc_load_update;
    int saved_tasks = atomic_read(&calc_load_tasks);

    // Not yet ten ticks past the fold time: nothing moves.
    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    atomic_set(&calc_load_tasks, 1);
    fold_at(5);
    KEXPECT_EQ(avenrun[0], 0ul);

    // One active task: each step moves towards 2048 by the decay factors.
    const unsigned long due = fold_at(10);
    KEXPECT_EQ(avenrun[0], (0 * 1884 + 2048 * (2048 - 1884) + 1024) >> 11);
    KEXPECT_EQ(avenrun[1], (0 * 2014 + 2048 * (2048 - 2014) + 1024) >> 11);
    KEXPECT_EQ(avenrun[2], (0 * 2037 + 2048 * (2048 - 2037) + 1024) >> 11);
    KEXPECT_EQ(calc_load_update, due + 5001);
    for (int i = 0; i < 200; i++)
        fold_at(10);
    // The fixed point lies just under 2048: shown with the usual rounding
    // offset of 1/200 it reads 1.00.
    unsigned long loads[3];
    get_avenrun(loads, 2048 / 200, 0);
    KEXPECT_EQ(loads[0] >> 11, 1ul);
    KEXPECT_TRUE(avenrun[0] >= 2040);

    // A transiently negative count counts as none.
    atomic_set(&calc_load_tasks, -3);
    avenrun[0] = 2048;
    fold_at(10);
    KEXPECT_EQ(avenrun[0], (2048 * 1884 + 1024) >> 11);

    avenrun[0] = saved[0];
    avenrun[1] = saved[1];
    avenrun[2] = saved[2];
    calc_load_update = saved_update;
    atomic_set(&calc_load_tasks, saved_tasks);
}
