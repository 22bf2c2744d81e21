// High-resolution timers: clock bases, firing no earlier than asked and
// within a bound, restart, cancel and forward.
#include <drelm/hrtimer.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/preempt.h>
#include <drelm/timekeeping.h>

namespace {

struct shot {
    hrtimer timer;
    ktime_t fired_at;
    int runs;
    int restarts;  // how many more times the callback re-arms itself
    int cancel_result;
};

enum hrtimer_restart record_shot(hrtimer* timer)
{
    shot* s = container_of(timer, shot, timer);
    s->fired_at = ktime_get();
    s->runs++;
    s->cancel_result = hrtimer_try_to_cancel(timer);
    if (s->restarts > 0) {
        s->restarts--;
        hrtimer_forward_now(timer, ktime_set(0, 1000000));
        return HRTIMER_RESTART;
    }
    return HRTIMER_NORESTART;
}

// Waits with interrupts enabled until the shot ran `runs` times or 200
// jiffies passed.
bool wait_runs(shot* s, int runs)
{
    unsigned long end = jiffies + 200;
    while (READ_ONCE(s->runs) < runs && time_before(jiffies, end))
        cpu_relax();
    return READ_ONCE(s->runs) >= runs;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, hrtimer, clock_bases)
{
    struct {
        clockid_t clock;
        enum hrtimer_mode mode;
        int base;
    } const cases[] = {
        {CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC},
        {CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME},
        {CLOCK_REALTIME, HRTIMER_MODE_ABS_PINNED, HRTIMER_BASE_REALTIME},
        // A relative realtime timer measures an interval: monotonic.
        {CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC},
        {CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME},
        {CLOCK_PROCESS_CPUTIME_ID, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC},
    };
    for (const auto& c : cases) {
        hrtimer t;
        hrtimer_init(&t, c.clock, c.mode);
        KEXPECT_EQ(t.base->index, c.base);
        KEXPECT_EQ(t.state, (unsigned long)HRTIMER_STATE_INACTIVE);
    }
}

KTEST_STAGE(KTEST_CORE, hrtimer, fires_no_earlier_than_asked)
{
    KASSERT_FALSE(irqs_disabled());
    const u64 delays_ns[] = {2000000, 500000, 7300000};
    for (u64 delay : delays_ns) {
        shot s = {};
        hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        s.timer.function = record_shot;
        ktime_t start = ktime_get();
        KEXPECT_EQ(hrtimer_start(&s.timer, ktime_set(0, delay), HRTIMER_MODE_REL), 0);
        KEXPECT_TRUE(hrtimer_active(&s.timer));
        bool ran = wait_runs(&s, 1);
        KEXPECT_TRUE(ran);
        if (!ran) {
            hrtimer_cancel(&s.timer);
            continue;
        }
        s64 late = ktime_to_ns(ktime_sub(s.fired_at, start)) - (s64)delay;
        KEXPECT_GE(late, 0LL);
        // Without one-shot mode timers run from the tick: within two ticks.
        KEXPECT_LT(late, 2000000LL + 500000LL);
        KEXPECT_FALSE(hrtimer_active(&s.timer));
        // The callback saw itself running.
        KEXPECT_EQ(s.cancel_result, -1);
    }
}

KTEST_STAGE(KTEST_CORE, hrtimer, restart_cancel_and_remaining)
{
    shot s = {};
    hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    s.timer.function = record_shot;

    KEXPECT_EQ(hrtimer_start(&s.timer, ktime_set(1, 0), HRTIMER_MODE_REL), 0);
    KEXPECT_EQ(hrtimer_start(&s.timer, ktime_set(1, 0), HRTIMER_MODE_REL), 1);
    ktime_t rem = hrtimer_get_remaining(&s.timer);
    KEXPECT_GT(rem.tv64, 0LL);
    KEXPECT_LE(ktime_to_ns(rem), 1000000000LL);
    KEXPECT_EQ(hrtimer_try_to_cancel(&s.timer), 1);
    KEXPECT_EQ(hrtimer_try_to_cancel(&s.timer), 0);
    KEXPECT_EQ(hrtimer_cancel(&s.timer), 0);
    KEXPECT_EQ(s.runs, 0);

    // A callback that re-arms itself runs again.
    s.restarts = 2;
    hrtimer_start(&s.timer, ktime_set(0, 1000000), HRTIMER_MODE_REL);
    bool ran = wait_runs(&s, 3);
    KEXPECT_TRUE(ran);
    hrtimer_cancel(&s.timer);
    KEXPECT_EQ(s.runs, 3);
    KEXPECT_FALSE(hrtimer_active(&s.timer));
}

KTEST_STAGE(KTEST_CORE, hrtimer, forward)
{
    hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    const ktime_t ms10 = ktime_set(0, 10000000);

    struct {
        s64 expires_ms, now_ms, interval_ms;
        u64 overruns;
        s64 new_expires_ms;
    } const cases[] = {
        {10, 5, 10, 0, 10},    // not yet due
        {10, 10, 10, 1, 20},   // exactly due
        {10, 30, 10, 3, 40},   // now on an interval boundary: one past now
        {10, 35, 10, 3, 40},
        {10, 2015, 1000, 3, 3010},
    };
    for (const auto& c : cases) {
        hrtimer_set_expires(&t, ns_to_ktime(c.expires_ms * 1000000));
        u64 n = hrtimer_forward(&t, ns_to_ktime(c.now_ms * 1000000), ns_to_ktime(c.interval_ms * 1000000));
        KEXPECT_EQ(n, c.overruns);
        KEXPECT_EQ(hrtimer_get_expires_ns(&t), c.new_expires_ms * 1000000);
        KEXPECT_EQ(hrtimer_get_softexpires_tv64(&t), hrtimer_get_expires_tv64(&t));
    }
    // An interval finer than the base's resolution is taken as the
    // resolution.
    timespec res;
    KEXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
    hrtimer_set_expires(&t, ms10);
    u64 n = hrtimer_forward(&t, ktime_add(ms10, ktime_set(0, 1)), ktime_set(0, 1));
    KEXPECT_EQ(n, 1ULL);
    KEXPECT_EQ(hrtimer_get_expires_ns(&t), ktime_to_ns(ms10) + timespec_to_ns(&res));
}
