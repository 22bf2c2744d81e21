// Per-CPU counters added to in interrupt context beside their task on the
// same CPU, as the devices' writeback counts are (a write's completion
// ends page writeback in a softirq): no add is lost between the read and
// the write of the CPU's delta, and an interrupt's fold does not wait for
// the lock its own task holds.
#include <drelm/cpumask.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/percpu_counter.h>
#include <drelm/sched.h>

namespace {

constexpr s64 TICK_NS = 20000;

struct interrupting_adder {
    hrtimer timer;
    percpu_counter* counter;
    s32 batch;
    int fired;
};

enum hrtimer_restart add_in_interrupt(hrtimer* timer)
{
    auto* a = container_of(timer, interrupting_adder, timer);
    __percpu_counter_add(a->counter, 1, a->batch);
    a->fired++;
    hrtimer_forward_now(timer, ktime_set(0, TICK_NS));
    return HRTIMER_RESTART;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, percpu_counter, adds_in_interrupts_beside_the_task)
{
    cpumask_t saved = current->cpus_allowed;
    KASSERT_EQ(set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    // A batch no add reaches keeps every add in the delta; a batch of 1
    // folds each under the lock.
    for (s32 batch : {1 << 30, 1}) {
        percpu_counter c;
        KASSERT_EQ(percpu_counter_init(&c, 0), 0);
        interrupting_adder a = {};
        a.counter = &c;
        a.batch = batch;
        hrtimer_init(&a.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
        a.timer.function = add_in_interrupt;
        hrtimer_start(&a.timer, ktime_set(0, TICK_NS), HRTIMER_MODE_REL_PINNED);
        s64 adds = 0;
        unsigned long end = jiffies + 50;
        while (time_before(jiffies, end)) {
            __percpu_counter_add(&c, 1, batch);
            adds++;
        }
        hrtimer_cancel(&a.timer);
        KEXPECT_GT(a.fired, 100);
        KEXPECT_EQ(percpu_counter_sum(&c), adds + a.fired);
        percpu_counter_destroy(&c);
    }
    KEXPECT_EQ(set_cpus_allowed_ptr(current, &saved), 0);
}
