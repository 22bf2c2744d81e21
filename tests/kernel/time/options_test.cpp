// Boot options of the time code, in an image whose command line carries
// "ntp_tick_adj=1000 highres=off".
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>

// The second is 1000 ns longer: every tick 1 ns.
KTEST_STAGE(KTEST_CORE, time_options, ntp_tick_adj_lengthens_the_tick)
{
    KEXPECT_EQ(ntp_tick_length(), (1000000ULL << 32) + (1ULL << 32));
}

// With high resolution off every CPU stays in low-resolution mode: timers
// run from the periodic tick, at jiffy resolution.
KTEST_STAGE(KTEST_LATE, time_options, highres_off_keeps_the_periodic_tick)
{
    KEXPECT_EQ(hrtimer_hres_enabled, 0);
    msleep(5);
    KEXPECT_EQ(per_cpu(hrtimer_bases, smp_processor_id()).hres_active, 0);
    timespec res;
    hrtimer_get_res(CLOCK_MONOTONIC, &res);
    KEXPECT_EQ(res.tv_nsec, 1000000L);
    KEXPECT_EQ(tick_get_device(smp_processor_id())->mode, TICKDEV_MODE_PERIODIC);

    ktime_t t0 = ktime_get();
    timespec req = {0, 2000000};
    KEXPECT_EQ(hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0L);
    s64 slept = ktime_to_ns(ktime_sub(ktime_get(), t0));
    KEXPECT_GE(slept, 2000000LL);
    KEXPECT_LT(slept, 2000000LL + 3000000LL + (s64)current->timer_slack);
}
