// The real-time class and the scheduler system calls with kernel threads:
// priority order, round-robin slices, placement across the CPUs, the
// bandwidth limit, and the argument checks of the calls.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/time.h>
#include <drelm/timer.h>
#include <asm/atomic.h>
#include <asm/uaccess.h>
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/domains.h"
#include <drelm/sched_policy.h>
#include <drelm/syscalls.h>

extern "C" {
extern int sysctl_sched_rt_runtime;
}

namespace {

struct rt_thread {
    int prio;
    int policy;
    int cpu;
    volatile bool stop;
    unsigned long busy_until;
    completion go;
    completion done;
    atomic_t* order;
    int position;
    int cpu_seen[2];
    unsigned long runs;
};

// Creates the thread with its class and CPUs, not yet running.
task_struct* create_rt(rt_thread* t, int (*fn)(void*), const char* name)
{
    init_completion(&t->go);
    init_completion(&t->done);
    task_struct* k = kthread_create(fn, t, "%s", name);
    if (IS_ERR(k))
        return nullptr;
    if (t->cpu >= 0)
        set_cpus_allowed_ptr(k, cpumask_of(t->cpu));
    sched_param sp = {t->prio};
    sched_setscheduler_nocheck(k, t->policy, &sp);
    return k;
}

task_struct* start_rt(rt_thread* t, int (*fn)(void*), const char* name)
{
    task_struct* k = create_rt(t, fn, name);
    if (k)
        wake_up_process(k);
    return k;
}

// Waits for the go signal, then notes its turn.
int ordered_thread(void* data)
{
    rt_thread* t = static_cast<rt_thread*>(data);
    wait_for_completion(&t->go);
    t->position = atomic_inc_return(t->order);
    complete(&t->done);
    return 0;
}

// Runs without sleeping until its deadline or stop, yielding to the
// scheduler's choice at each step.
int hog_thread(void* data)
{
    rt_thread* t = static_cast<rt_thread*>(data);
    complete(&t->go);
    while (!t->stop && time_before(jiffies, t->busy_until)) {
        t->cpu_seen[smp_processor_id()]++;
        t->runs++;
        cond_resched();
    }
    complete(&t->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rt, more_urgent_runs_first)
{
    // Everything on one CPU: the test thread wakes both, the more urgent
    // one must run before the other although it was woken second.
    int cpu = num_online_cpus() > 1 ? 1 : 0;
    cpumask saved = current->cpus_allowed;
    set_cpus_allowed_ptr(current, cpumask_of(cpu));
    static atomic_t order;
    atomic_set(&order, 0);
    static rt_thread lo, hi;
    lo = {};
    hi = {};
    lo.prio = 10;
    hi.prio = 50;
    lo.policy = hi.policy = SCHED_FIFO;
    lo.cpu = hi.cpu = cpu;
    lo.order = hi.order = &order;
    start_rt(&lo, ordered_thread, "ktest-rt-lo");
    start_rt(&hi, ordered_thread, "ktest-rt-hi");
    msleep(5);
    // Woken from a fair task: each preempts the caller at its next
    // scheduling point, the more urgent one first.
    unsigned long flags;
    local_irq_save(flags);
    complete(&lo.go);
    complete(&hi.go);
    local_irq_restore(flags);
    cond_resched();
    wait_for_completion(&lo.done);
    wait_for_completion(&hi.done);
    KEXPECT_EQ(hi.position, 1);
    KEXPECT_EQ(lo.position, 2);
    set_cpus_allowed_ptr(current, &saved);

    // With no real-time task left the queue's map is empty again.
    rt_rq* rt = &cpu_rq(cpu)->rt;
    msleep(2);
    KEXPECT_EQ(rt->highest_prio.curr, MAX_RT_PRIO);
    KEXPECT_EQ(rt->bitmap[0] | rt->bitmap[1] | rt->bitmap[2], 0ul);
    KEXPECT_EQ(rt->bitmap[3], 1ul << (MAX_RT_PRIO % 32));
}

KTEST_STAGE(KTEST_LATE, rt, round_robin_slice_and_interval)
{
    static atomic_t order;
    static rt_thread rr, fifo;
    rr = {};
    fifo = {};
    rr.prio = fifo.prio = 5;
    rr.policy = SCHED_RR;
    fifo.policy = SCHED_FIFO;
    rr.cpu = fifo.cpu = -1;
    rr.order = fifo.order = &order;
    // Both sleep until released, so that they can be queried.
    task_struct* a = start_rt(&rr, ordered_thread, "ktest-rr");
    task_struct* b = start_rt(&fifo, ordered_thread, "ktest-fifo");
    KEXPECT_NE(a, nullptr);
    KEXPECT_NE(b, nullptr);
    struct {
        task_struct* t;
        long sec, nsec;
        int policy;
    } const cases[] = {{a, 0, 100000000, SCHED_RR}, {b, 0, 0, SCHED_FIFO}};
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    for (const auto& c : cases) {
        timespec ts = {-1, -1};
        KEXPECT_EQ(sys_sched_rr_get_interval(task_pid_nr(c.t), &ts), 0);
        KEXPECT_EQ(ts.tv_sec, c.sec);
        KEXPECT_EQ(ts.tv_nsec, c.nsec);
        KEXPECT_EQ(sys_sched_getscheduler(task_pid_nr(c.t)), c.policy);
        sched_param sp = {};
        KEXPECT_EQ(sys_sched_getparam(task_pid_nr(c.t), &sp), 0);
        KEXPECT_EQ(sp.sched_priority, 5);
    }
    set_fs(fs);
    complete(&rr.go);
    complete(&fifo.go);
    wait_for_completion(&rr.done);
    wait_for_completion(&fifo.done);
}

KTEST_STAGE(KTEST_LATE, rt, setscheduler_argument_checks)
{
    static rt_thread t;
    t = {};
    t.policy = SCHED_NORMAL;
    t.cpu = -1;
    t.busy_until = jiffies;
    task_struct* k = kthread_create(hog_thread, &t, "ktest-sched");
    KEXPECT_FALSE(IS_ERR(k));
    if (IS_ERR(k))
        return;
    init_completion(&t.go);
    init_completion(&t.done);
    struct {
        int policy, prio;
        long want;
    } const cases[] = {
        {4, 0, -EINVAL}, {6, 0, -EINVAL}, {SCHED_FIFO, 0, -EINVAL}, {SCHED_NORMAL, 5, -EINVAL},
        {SCHED_FIFO, 100, -EINVAL}, {SCHED_RR, -1, -EINVAL}, {SCHED_FIFO, 20, 0}, {SCHED_FIFO, 20, 0},
        {SCHED_BATCH, 0, 0}, {SCHED_IDLE, 0, 0}, {SCHED_NORMAL | SCHED_RESET_ON_FORK, 0, 0},
    };
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    for (const auto& c : cases) {
        sched_param sp = {c.prio};
        KEXPECT_EQ(sys_sched_setscheduler(task_pid_nr(k), c.policy, &sp), c.want);
    }
    KEXPECT_EQ(sys_sched_getscheduler(task_pid_nr(k)), SCHED_NORMAL | SCHED_RESET_ON_FORK);
    KEXPECT_EQ(sys_sched_setscheduler(task_pid_nr(k), -1, nullptr), -EINVAL);
    KEXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    KEXPECT_EQ(sys_sched_getscheduler(0x7ffff), -ESRCH);
    set_fs(fs);

    struct {
        int policy;
        long max, min;
    } const ranges[] = {{SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_NORMAL, 0, 0},
                        {SCHED_BATCH, 0, 0}, {SCHED_IDLE, 0, 0}, {4, -EINVAL, -EINVAL}};
    for (const auto& r : ranges) {
        KEXPECT_EQ(sys_sched_get_priority_max(r.policy), r.max);
        KEXPECT_EQ(sys_sched_get_priority_min(r.policy), r.min);
    }

    // The stopper keeps its class.
    sched_param sp = {10};
    KEXPECT_EQ(sched_setscheduler_nocheck(cpu_rq(0)->stop, SCHED_FIFO, &sp), -EINVAL);
    wake_up_process(k);
    wait_for_completion(&t.done);
}

namespace {
struct nice_probe {
    int increments[4];
    int nices[4];
    long rets[4];
    completion done;
};
int nice_thread(void* data)
{
    nice_probe* n = static_cast<nice_probe*>(data);
    for (int i = 0; i < 4; i++) {
        n->rets[i] = sys_nice(n->increments[i]);
        n->nices[i] = task_nice(current);
    }
    complete(&n->done);
    return 0;
}
}  // namespace

KTEST_STAGE(KTEST_LATE, sched_calls, nice_clamps_and_affinity_checks)
{
    static nice_probe n;
    n = {{100, -100, 3, -4}, {}, {}, {}};
    init_completion(&n.done);
    kthread_run(nice_thread, &n, "ktest-nice");
    wait_for_completion(&n.done);
    int want_nice[4] = {19, -20, -17, -20};
    for (int i = 0; i < 4; i++) {
        KEXPECT_EQ(n.rets[i], 0);
        KEXPECT_EQ(n.nices[i], want_nice[i]);
    }

    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    unsigned long mask[2] = {~0ul, ~0ul};
    KEXPECT_EQ(sys_sched_getaffinity(0, 0, mask), -EINVAL);
    KEXPECT_EQ(sys_sched_getaffinity(0, 6, mask), -EINVAL);
    KEXPECT_EQ(sys_sched_getaffinity(0, 8, mask), 4);
    KEXPECT_EQ(mask[0], current->cpus_allowed.bits[0] & cpu_online_mask->bits[0]);
    unsigned long zero = 0;
    KEXPECT_EQ(sys_sched_setaffinity(0, 4, &zero), -EINVAL);
    KEXPECT_EQ(sys_sched_setaffinity(0x7ffff, 4, mask), -ESRCH);
    unsigned long all = 3;
    KEXPECT_EQ(sys_sched_setaffinity(0, 4, &all), 0);
    set_fs(fs);
    KEXPECT_EQ(sys_sched_yield(), 0);
}

// Two equally urgent real-time threads allowed on both CPUs do not wait
// for each other while a CPU is free: the second is placed or pushed away.
KTEST_STAGE(KTEST_LATE, rt, equal_priorities_spread_over_the_cpus)
{
    if (num_online_cpus() < 2)
        return;
    static rt_thread a, b;
    a = {};
    b = {};
    a.prio = b.prio = 20;
    a.policy = b.policy = SCHED_FIFO;
    a.cpu = b.cpu = -1;
    // Both exist before either runs: a hog would otherwise keep the thread
    // creator waiting on its CPU.
    task_struct* ka = create_rt(&a, hog_thread, "ktest-push-a");
    task_struct* kb = create_rt(&b, hog_thread, "ktest-push-b");
    KASSERT_TRUE(ka && kb);
    a.busy_until = b.busy_until = jiffies + 50;
    wake_up_process(ka);
    wake_up_process(kb);
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    // Both ran the whole time (a FIFO task never yields to an equal one on
    // its own CPU), so each had a CPU of its own.
    KEXPECT_TRUE(a.runs > 0 && b.runs > 0);
    KEXPECT_TRUE((a.cpu_seen[0] > a.cpu_seen[1]) != (b.cpu_seen[0] > b.cpu_seen[1]));
}

// Real-time hogs on both CPUs are throttled after 950 ms of each second,
// which lets fair tasks in.
KTEST_STAGE(KTEST_LATE, rt, throttling_lets_fair_tasks_run)
{
    if (num_online_cpus() < 2)
        return;
    // Real-time time the earlier tests used counts against this period:
    // start in a period of its own.
    msleep(1100);
    static rt_thread h[2];
    for (int cpu = 0; cpu < 2; cpu++) {
        h[cpu] = {};
        h[cpu].prio = 30;
        h[cpu].policy = SCHED_FIFO;
        h[cpu].cpu = cpu;
        h[cpu].busy_until = jiffies + 2500;
        start_rt(&h[cpu], hog_thread, "ktest-rthog");
    }
    unsigned long start = jiffies;
    msleep(10);
    unsigned long woke = jiffies;
    // The first period may be partial: the hogs are throttled 950 ms into
    // the next one at the latest.  This thread takes start somewhere in a
    // throttled 50 ms (its last tick if other fair tasks had the rest of
    // it) and wakes in the next one, 900 ms on at the least.
    KEXPECT_TRUE(time_before(woke, start + 2000));
    KEXPECT_TRUE(time_after_eq(woke, start + 900));
    h[0].stop = true;
    h[1].stop = true;
    wait_for_completion(&h[0].done);
    wait_for_completion(&h[1].done);
    KEXPECT_EQ(sysctl_sched_rt_runtime, 950000);
}
