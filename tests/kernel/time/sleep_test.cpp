// Sleeping on timers in process context: schedule_timeout, msleep, the
// high-resolution sleeps and nanosleep; and the switch to high-resolution
// mode once the platform counter keeps the time.
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>

KTEST_STAGE(KTEST_LATE, sleep, schedule_timeout)
{
    // A negative timeout is reported and treated as none.
    KEXPECT_EQ(schedule_timeout(-1), 0L);
    KEXPECT_EQ(current->run_state, (long)TASK_RUNNING);

    unsigned long j0 = jiffies;
    KEXPECT_EQ(schedule_timeout_uninterruptible(5), 0L);
    KEXPECT_GE(jiffies - j0, 5UL);
    KEXPECT_LT(jiffies - j0, 50UL);

    // msleep sleeps at least until the next jiffy, even for 0 ms.
    j0 = jiffies;
    msleep(0);
    KEXPECT_GE(jiffies - j0, 1UL);
    j0 = jiffies;
    msleep(10);
    KEXPECT_GE(jiffies - j0, 10UL);
    KEXPECT_LT(jiffies - j0, 60UL);
    KEXPECT_EQ(msleep_interruptible(3), 0UL);
}

KTEST_STAGE(KTEST_LATE, sleep, hrtimer_sleeps)
{
    // An expiry of zero asks only whether the time has come.
    ktime_t zero = ktime_zero();
    __set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_ABS), 0);
    KEXPECT_EQ(current->run_state, (long)TASK_RUNNING);

    // A time already past returns at once with 0.
    ktime_t past = ktime_sub_ns(ktime_get(), 1000000);
    ktime_t t0 = ktime_get();
    __set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(schedule_hrtimeout(&past, HRTIMER_MODE_ABS), 0);
    KEXPECT_LT(ktime_to_ns(ktime_sub(ktime_get(), t0)), 5000000LL);

    t0 = ktime_get();
    ktime_t rel = ktime_set(0, 3000000);
    __set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(schedule_hrtimeout_range(&rel, 100000, HRTIMER_MODE_REL), 0);
    s64 slept = ktime_to_ns(ktime_sub(ktime_get(), t0));
    KEXPECT_GE(slept, 3000000LL);
    KEXPECT_LT(slept, 3000000LL + 3000000LL);

    t0 = ktime_get();
    usleep_range(1000, 1500);
    slept = ktime_to_ns(ktime_sub(ktime_get(), t0));
    KEXPECT_GE(slept, 1000000LL);
    KEXPECT_LT(slept, 6000000LL);
}

KTEST_STAGE(KTEST_LATE, sleep, nanosleep_sleeps_the_requested_time)
{
    const long requests_ns[] = {1, 250000, 4000000, 12500000};
    for (long ns : requests_ns) {
        timespec req = {0, ns};
        ktime_t t0 = ktime_get();
        KEXPECT_EQ(hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0L);
        s64 slept = ktime_to_ns(ktime_sub(ktime_get(), t0));
        KEXPECT_GE(slept, (s64)ns);
        KEXPECT_LT(slept, (s64)ns + 3000000LL + (s64)(current->timer_slack));
    }
    // An absolute sleep on the realtime clock to a time already past.
    timespec now;
    getnstimeofday(&now);
    KEXPECT_EQ(hrtimer_nanosleep(&now, nullptr, HRTIMER_MODE_ABS, CLOCK_REALTIME), 0L);
}

// After the switch to the platform counter every CPU that ticks runs its
// timers in high-resolution mode, with the tick emulated by a timer.
KTEST_STAGE(KTEST_LATE, sleep, high_resolution_mode_after_the_clock_switch)
{
    KEXPECT_NE(timekeeping_valid_for_hres(), 0);
    // One tick of the wheel's softirq switches this CPU.
    msleep(2);
    hrtimer_cpu_base* base = &per_cpu(hrtimer_bases, smp_processor_id());
    KEXPECT_EQ(base->hres_active, 1);
    timespec res;
    hrtimer_get_res(CLOCK_MONOTONIC, &res);
    KEXPECT_EQ(res.tv_nsec, 1L);
    KEXPECT_EQ(tick_get_device(smp_processor_id())->mode, TICKDEV_MODE_ONESHOT);
    KEXPECT_TRUE(hrtimer_active(&tick_get_tick_sched(smp_processor_id())->sched_timer));

    // Jiffies still advance, from the emulated tick.
    unsigned long j0 = jiffies;
    msleep(5);
    KEXPECT_GE(jiffies - j0, 5UL);
}
