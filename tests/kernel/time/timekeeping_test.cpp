// The timekeeping core, driven by a clock source the test steps by hand
// (with interrupts off, so that the real tick cannot interfere).
#include <drelm/clocksource.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/sched_clock.h>
#include <drelm/stop_machine.h>
#include <drelm/syscore_ops.h>
#include <drelm/timekeeping.h>

namespace {

cycle_t fake_cycles;
cycle_t fake_read(clocksource*) { return fake_cycles; }

// One cycle is one nanosecond: a tick is exactly 1,000,000 cycles.
clocksource fake_clock = {
    .read = fake_read,
    .mask = 0xffffffff,
    .mult = 1 << 8,
    .shift = 8,
    .name = "fake",
    .rating = 1,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES,
};

s64 ts_ns(const timespec& ts) { return timespec_to_ns(&ts); }

// Runs the test body on the hand-stepped clock and goes back to the clock
// in use before.
class [[nodiscard]] on_fake_clock {
public:
    on_fake_clock()
    {
        local_irq_save(flags_);
        fake_cycles = 0x10000000;
        timekeeping_notify(&fake_clock);
    }
    ~on_fake_clock()
    {
        timekeeping_notify(clocksource_default_clock());
        local_irq_restore(flags_);
    }

private:
    unsigned long flags_;
};

}  // namespace

KTEST_STAGE(KTEST_CORE, timekeeping, accumulates_whole_ticks_only)
{
    on_fake_clock clock;
    timespec wall0 = current_kernel_time(), raw0, raw1;
    getrawmonotonic(&raw0);

    // Less than a tick: nothing is accumulated.
    fake_cycles += 999999;
    xtime_update(0);
    timespec wall1 = current_kernel_time();
    KEXPECT_EQ(ts_ns(wall1), ts_ns(wall0));

    // Between ticks the readers see the clock move nevertheless.
    timespec now;
    getnstimeofday(&now);
    KEXPECT_EQ(ts_ns(now) - ts_ns(wall0), 999999LL);

    // 1000 ticks' worth at once, in chunks: exactly one second more.
    fake_cycles += 1000000000 - 999999;
    xtime_update(0);
    wall1 = current_kernel_time();
    getrawmonotonic(&raw1);
    KEXPECT_EQ(ts_ns(wall1) - ts_ns(wall0), 1000000000LL);
    KEXPECT_EQ(ts_ns(raw1) - ts_ns(raw0), 1000000000LL);

    // Monotonic time moves with the wall time.
    ktime_t m0 = ktime_get();
    fake_cycles += 2500000;
    xtime_update(0);
    ktime_t m1 = ktime_get();
    KEXPECT_EQ(ktime_to_ns(ktime_sub(m1, m0)), 2500000LL);
    timespec coarse = get_monotonic_coarse();
    KEXPECT_LE(timespec_to_ns(&coarse), ktime_to_ns(m1));
    KEXPECT_GT(timespec_to_ns(&coarse), ktime_to_ns(m1) - 1000000);
}

KTEST_STAGE(KTEST_CORE, timekeeping, jiffies_advance_with_the_wall_time)
{
    on_fake_clock clock;
    u64 j0 = get_jiffies_64();
    timespec w0 = current_kernel_time();
    fake_cycles += 3000000;
    xtime_update(3);
    KEXPECT_EQ(get_jiffies_64(), j0 + 3);
    timespec w1 = current_kernel_time();
    KEXPECT_EQ(ts_ns(w1) - ts_ns(w0), 3000000LL);
    // jiffies is the low word of jiffies_64.
    KEXPECT_EQ((u32)jiffies, (u32)get_jiffies_64());
    jiffies_64 -= 3;
}

KTEST_STAGE(KTEST_CORE, timekeeping, setting_the_time)
{
    on_fake_clock clock;
    timespec before;
    getnstimeofday(&before);

    struct {
        time_t sec;
        long nsec;
    } const invalid[] = {
        {0x7FFFFFFF, 0},
        {-1, 0},
        {0, 1000000000},
        {5, -1},
    };
    for (const auto& c : invalid) {
        timespec ts = {c.sec, c.nsec};
        KEXPECT_EQ(do_settimeofday(&ts), -EINVAL);
        timespec now;
        getnstimeofday(&now);
        KEXPECT_EQ(ts_ns(now), ts_ns(before));
    }

    // An hour forward moves the wall time, not the monotonic time.
    ktime_t mono0 = ktime_get();
    timespec later = {before.tv_sec + 3600, before.tv_nsec};
    KEXPECT_EQ(do_settimeofday(&later), 0);
    timespec now;
    getnstimeofday(&now);
    KEXPECT_EQ(ts_ns(now), ts_ns(later));
    KEXPECT_EQ(ktime_get().tv64, mono0.tv64);
    KEXPECT_EQ(get_seconds(), (unsigned long)later.tv_sec);
    timespec boot;
    getboottime(&boot);

    // Offsets: a second field of 10^9 is refused before anything happens;
    // one that would make the time negative changes nothing.
    timespec bad = {0, 1000000000};
    KEXPECT_EQ(timekeeping_inject_offset(&bad), -EINVAL);
    timespec too_far = {-(later.tv_sec + 10), 0};
    KEXPECT_EQ(timekeeping_inject_offset(&too_far), -EINVAL);
    getnstimeofday(&now);
    KEXPECT_EQ(ts_ns(now), ts_ns(later));

    timespec back = {-3600, 0};
    KEXPECT_EQ(timekeeping_inject_offset(&back), 0);
    getnstimeofday(&now);
    KEXPECT_EQ(ts_ns(now), ts_ns(before));
    KEXPECT_EQ(ktime_get().tv64, mono0.tv64);
    timespec boot2;
    getboottime(&boot2);
    KEXPECT_EQ(ts_ns(boot2), ts_ns(boot) - 3600LL * NSEC_PER_SEC);
}

KTEST_STAGE(KTEST_CORE, timekeeping, clock_flags)
{
    // The jiffies clock cannot serve high-resolution timers; the hand-stepped
    // continuous clock can.
    KEXPECT_EQ(timekeeping_valid_for_hres(), 0);
    on_fake_clock clock;
    KEXPECT_NE(timekeeping_valid_for_hres(), 0);
    KEXPECT_EQ(timekeeping_max_deferment(), fake_clock.max_idle_ns);
}

KTEST_STAGE(KTEST_CORE, sched_clock, follows_jiffies_from_zero)
{
    u64 expected = (u64)(unsigned long)(jiffies - INITIAL_JIFFIES) * 1000000ULL;
    u64 now = sched_clock();
    KEXPECT_GE(now, expected);
    KEXPECT_LE(now, expected + 2000000);
    KEXPECT_EQ(now % 1000000, 0ULL);
}

// Suspend and resume are registered as system-core operations; without a
// persistent clock they stop and restart timekeeping without adding any
// sleep time.
KTEST_STAGE(KTEST_LATE, timekeeping, system_core_suspend_and_resume)
{
    KEXPECT_FALSE(list_empty(&timekeeping_syscore_ops.node));
    KASSERT_EQ((void*)timekeeping_syscore_ops.suspend, (void*)timekeeping_suspend);
    KASSERT_EQ((void*)timekeeping_syscore_ops.resume, (void*)timekeeping_resume);

    timespec xt, wtm, sleep_before, sleep_after;
    get_xtime_and_monotonic_and_sleep_offset(&xt, &wtm, &sleep_before);
    // As in a real suspend, no other CPU may read the clock meanwhile: its
    // tick would find timekeeping suspended.
    struct result {
        int suspend_ret, suspended, resumed;
    } r = {};
    stop_machine(
        [](void* data) {
            result* r = static_cast<result*>(data);
            r->suspend_ret = timekeeping_syscore_ops.suspend();
            r->suspended = timekeeping_suspended;
            timekeeping_syscore_ops.resume();
            r->resumed = !timekeeping_suspended;
            return 0;
        },
        &r, nullptr);
    KEXPECT_EQ(r.suspend_ret, 0);
    KEXPECT_EQ(r.suspended, 1);
    KEXPECT_EQ(r.resumed, 1);
    get_xtime_and_monotonic_and_sleep_offset(&xt, &wtm, &sleep_after);
    KEXPECT_EQ(ts_ns(sleep_after), ts_ns(sleep_before));
}
