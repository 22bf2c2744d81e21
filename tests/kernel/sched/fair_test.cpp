// The fair class on a run queue of the test's own: weights, the weighted
// time arithmetic, slices, pick order by virtual runtime across the wrap of
// min_vruntime, wake-up placement and the skip buddy of a yield.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include "../../../kernel/sched/sched.h"

static rq test_rq;
static task_struct tasks[10];

static void reset_rq(void)
{
    test_rq.cpu = 0;
    test_rq.nr_running = 0;
    test_rq.load = {0, 0};
    test_rq.task_clock = 0;
    test_rq.clock_skip = 0;
    INIT_LIST_HEAD(&test_rq.fair_tasks);
    init_cfs_rq(&test_rq.cfs);
}

static task_struct* make_task(int i, int nice, int policy, u64 vruntime)
{
    task_struct* p = &tasks[i];
    p->static_prio = NICE_TO_PRIO(nice);
    p->prio = p->normal_prio = p->static_prio;
    p->policy = policy;
    p->sched_class = &fair_sched_class;
    set_load_weight(p);
    p->se.queued = 0;
    p->se.vruntime = vruntime;
    p->se.runtime_total = 0;
    INIT_LIST_HEAD(&p->se.list_node);
    return p;
}

KTEST(fair, load_weights)
{
    struct {
        int nice, policy;
        unsigned long weight, inv;
    } const cases[] = {
        {0, SCHED_NORMAL, 1024, 4194304},
        {-20, SCHED_NORMAL, 88761, 48388},
        {19, SCHED_NORMAL, 15, 286331153},
        {5, SCHED_BATCH, 335, 12820798},
        // The idle policy ignores nice.
        {-20, SCHED_IDLE, 3, 0x55555555},
        {19, SCHED_IDLE, 3, 0x55555555},
    };
    for (const auto& c : cases) {
        task_struct* p = make_task(0, c.nice, c.policy, 0);
        KEXPECT_EQ(p->se.load.weight, c.weight);
        KEXPECT_EQ(p->se.load.inv_weight, c.inv);
    }
}

KTEST(fair, weighted_time_arithmetic)
{
    struct {
        unsigned long delta, weight, load;
        u64 result;
    } const cases[] = {
        {1000000, 1024, 1024, 1000000},
        {6000000, 1024, 2048, 2999999},      // product above 32 bits
        {12000000, 15, 1039, 173244},
        {1000000, 1024, 15, 68266667},
        {0xFFFFFFFF, 88761, 15, 0x7FFFFFFF},  // capped
    };
    for (const auto& c : cases) {
        load_weight lw = {c.load, 0};
        KEXPECT_EQ(calc_delta_mine(c.delta, c.weight, &lw), c.result);
        // The inverse is filled in on first use.
        KEXPECT_EQ(lw.inv_weight, 0xFFFFFFFFul / c.load);
    }
}

KTEST(fair, slices_share_the_period)
{
    reset_rq();
    make_task(0, 0, SCHED_NORMAL, 0);
    make_task(1, 0, SCHED_NORMAL, 0);
    fair_sched_class.enqueue_task(&test_rq, &tasks[0], 0);
    fair_sched_class.enqueue_task(&test_rq, &tasks[1], 0);
    KEXPECT_EQ(test_rq.nr_running, 2u);
    KEXPECT_EQ(test_rq.cfs.load.weight, 2048ul);
    KEXPECT_EQ(test_rq.load.weight, 2048ul);
    u64 half = sysctl_sched_latency / 2;
    u64 slice = sched_slice(&test_rq.cfs, &tasks[0].se);
    KEXPECT_GE(slice + 2, half);
    KEXPECT_LE(slice, half + 2);

    // Beyond 8 tasks the period stretches to n minimum slices.
    for (int i = 2; i < 9; i++) {
        make_task(i, 0, SCHED_NORMAL, 0);
        fair_sched_class.enqueue_task(&test_rq, &tasks[i], 0);
    }
    slice = sched_slice(&test_rq.cfs, &tasks[0].se);
    KEXPECT_GE(slice + 2, (u64)sysctl_sched_min_granularity);
    KEXPECT_LE(slice, (u64)sysctl_sched_min_granularity + 2);

    // A task not yet queued is counted as if it were.
    make_task(9, 0, SCHED_NORMAL, 0);
    u64 outside = sched_slice(&test_rq.cfs, &tasks[9].se);
    KEXPECT_GE(outside + 2, (u64)sysctl_sched_min_granularity);
    KEXPECT_LE(outside, (u64)sysctl_sched_min_granularity + 2);
}

// Picks every queued task once, lowest virtual runtime first.
static int pick_all(int* order, int max)
{
    int n = 0;
    while (n < max) {
        task_struct* p = fair_sched_class.pick_next_task(&test_rq);
        if (!p)
            break;
        order[n++] = p - tasks;
        fair_sched_class.put_prev_task(&test_rq, p);
        fair_sched_class.dequeue_task(&test_rq, p, DEQUEUE_SLEEP);
    }
    return n;
}

KTEST(fair, pick_order_by_virtual_runtime)
{
    struct {
        u64 start_min;     // min_vruntime of the queue
        u64 relative[4];   // the tasks' runtimes relative to it
        int order[4];
    } const cases[] = {
        {0, {300, 100, 200, 100}, {1, 3, 2, 0}},
        // Across the wrap of the 64-bit counter the order still holds.
        {(u64)-(1LL << 20), {3u << 20, 0, 1u << 20, 2u << 20}, {1, 2, 3, 0}},
        {(u64)-5, {10, 3, 7, 5}, {1, 3, 2, 0}},
    };
    for (const auto& c : cases) {
        reset_rq();
        test_rq.cfs.min_vruntime = c.start_min;
        for (int i = 0; i < 4; i++) {
            make_task(i, 0, SCHED_NORMAL, c.relative[i]);
            fair_sched_class.enqueue_task(&test_rq, &tasks[i], 0);
        }
        KEXPECT_EQ(test_rq.cfs.nr_running, 4u);
        int order[4] = {-1, -1, -1, -1};
        KEXPECT_EQ(pick_all(order, 4), 4);
        for (int i = 0; i < 4; i++)
            KEXPECT_EQ(order[i], c.order[i]);
        KEXPECT_EQ(test_rq.nr_running, 0u);
        KEXPECT_TRUE(list_empty(&test_rq.fair_tasks));
        KEXPECT_EQ(test_rq.cfs.leftmost, (rb_node*)nullptr);
    }
}

KTEST(fair, wakeup_placement)
{
    u64 min = 1000000000ull;
    u64 credit = sysctl_sched_latency / 2;
    struct {
        u64 vruntime;  // absolute, as kept while asleep
        u64 placed;
    } const cases[] = {
        // A long sleeper gets at most half a period of credit.
        {min - 50 * (u64)sysctl_sched_latency, min - credit},
        // A brief sleeper keeps its own place.
        {min - 1000, min - 1000},
        {min + 5000, min + 5000},
    };
    for (const auto& c : cases) {
        reset_rq();
        test_rq.cfs.min_vruntime = min;
        task_struct* p = make_task(0, 0, SCHED_NORMAL, c.vruntime);
        fair_sched_class.enqueue_task(&test_rq, p, ENQUEUE_WAKEUP);
        KEXPECT_EQ(p->se.vruntime, c.placed);
        fair_sched_class.dequeue_task(&test_rq, p, DEQUEUE_SLEEP);
    }
}

KTEST(fair, yield_skips_to_the_next_unless_far_behind)
{
    struct {
        u64 second_behind;
        int picked;
    } const cases[] = {
        {100, 1},
        {100u * 1000 * 1000, 0},
    };
    for (const auto& c : cases) {
        reset_rq();
        // A batch yielder does not read the clock.
        task_struct* a = make_task(0, 0, SCHED_BATCH, 0);
        task_struct* b = make_task(1, 0, SCHED_NORMAL, c.second_behind);
        fair_sched_class.enqueue_task(&test_rq, a, 0);
        fair_sched_class.enqueue_task(&test_rq, b, 0);
        KASSERT_EQ(fair_sched_class.pick_next_task(&test_rq), a);
        test_rq.curr = a;
        fair_sched_class.yield_task(&test_rq);
        KEXPECT_EQ(test_rq.cfs.skip, &a->se);
        fair_sched_class.put_prev_task(&test_rq, a);
        task_struct* next = fair_sched_class.pick_next_task(&test_rq);
        KEXPECT_EQ(next, &tasks[c.picked]);
        // Picking the yielder anyway clears its skip mark.
        KEXPECT_EQ(test_rq.cfs.skip, next == a ? (fair_entity*)nullptr : &a->se);
        fair_sched_class.put_prev_task(&test_rq, next);
        test_rq.curr = nullptr;
    }
}
