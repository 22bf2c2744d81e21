// NTP: the tick length, adjtimex validation, one-shot slewing and leap
// seconds.  The tests run with the timekeeper on a clock that only moves
// when the test steps it, so that the real tick does not run the per-second
// work meanwhile.
#include <drelm/clocksource.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>
#include <drelm/timekeeping.h>
#include <drelm/timex.h>
#include <drelm/workqueue.h>
#include <drelm/timer.h>

namespace {

constexpr u64 NOMINAL_TICK = 1000000ULL << 32;

cycle_t fake_cycles;
cycle_t fake_read(clocksource*) { return fake_cycles; }
clocksource fake_clock = {
    .read = fake_read,
    .mask = 0xffffffff,
    .mult = 1 << 8,
    .shift = 8,
    .name = "fake",
    .rating = 1,
};

class [[nodiscard]] on_frozen_clock {
public:
    on_frozen_clock() { timekeeping_notify(&fake_clock); }
    ~on_frozen_clock() { timekeeping_notify(clocksource_default_clock()); }
};

// Advances the frozen clock by ns and accumulates it, as a tick would.
void step_clock(u64 ns)
{
    unsigned long flags;
    local_irq_save(flags);
    fake_cycles += ns;
    xtime_update(0);
    local_irq_restore(flags);
}

int adjtimex_modes(unsigned int modes, long value = 0)
{
    timex t = {};
    t.modes = modes;
    t.offset = value;
    t.tick = value;
    t.status = (int)value;
    return do_adjtimex(&t);
}

// What the old adjtime interface reports as still to be slewed.
long remaining_slew(void)
{
    timex t = {};
    t.modes = ADJ_OFFSET_SS_READ;
    do_adjtimex(&t);
    return t.offset;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, ntp, defaults_after_boot)
{
    KEXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);
    timex t = {};
    // Reading needs no privilege and reports the clock unsynchronised.
    KEXPECT_EQ(do_adjtimex(&t), TIME_ERROR);
    KEXPECT_TRUE(t.status & STA_UNSYNC);
    KEXPECT_EQ(t.tick, 10000L);
    KEXPECT_EQ(t.precision, 1L);
    KEXPECT_EQ(t.tolerance, 32768000L);
    KEXPECT_EQ(t.constant, 2L);
    KEXPECT_EQ(t.freq, 0L);
}

KTEST_STAGE(KTEST_CORE, ntp, tick_range_and_frequency)
{
    on_frozen_clock clock;
    struct {
        long tick;
        int result;
    } const cases[] = {
        {8999, -EINVAL},
        {11001, -EINVAL},
        {9000, TIME_ERROR},
        {11000, TIME_ERROR},
        {10000, TIME_ERROR},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(adjtimex_modes(ADJ_TICK, c.tick), c.result);
    KEXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);

    // A frequency correction of 1 ppm lengthens every tick by 1 ns.
    timex t = {};
    t.modes = ADJ_FREQUENCY;
    t.freq = 1 << 16;
    KEXPECT_EQ(do_adjtimex(&t), TIME_ERROR);
    KEXPECT_EQ(t.freq, 65536L);
    KEXPECT_EQ(ntp_tick_length(), NOMINAL_TICK + (1ULL << 32));
    t.modes = ADJ_FREQUENCY;
    t.freq = 0;
    do_adjtimex(&t);
    KEXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);

    // The old interface without its offset bit is refused.
    KEXPECT_EQ(adjtimex_modes(ADJ_ADJTIME), -EINVAL);
}

KTEST_STAGE(KTEST_CORE, ntp, adjtime_slews_500us_per_second)
{
    on_frozen_clock clock;
    KEXPECT_EQ(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, 1200), TIME_ERROR);
    KEXPECT_EQ(remaining_slew(), 1200L);

    struct {
        long remaining;
        u64 tick;
    } const seconds[] = {
        {700, NOMINAL_TICK + (500ULL << 32)},
        {200, NOMINAL_TICK + (500ULL << 32)},
        {0, NOMINAL_TICK + (200ULL << 32)},
        {0, NOMINAL_TICK},
    };
    for (const auto& s : seconds) {
        KEXPECT_EQ(second_overflow(1), 0);
        KEXPECT_EQ(ntp_tick_length(), s.tick);
        KEXPECT_EQ(remaining_slew(), s.remaining);
    }
}

// A leap second inserted at midnight repeats the last second of the day on
// the wall clock; monotonic time goes straight on.
KTEST_STAGE(KTEST_CORE, ntp, leap_second_insertion)
{
    on_frozen_clock clock;
    timespec saved;
    getnstimeofday(&saved);

    const time_t midnight = 86400 * 100;
    timespec t = {midnight - 2, 500000000};
    KASSERT_EQ(do_settimeofday(&t), 0);
    // Entering PLL mode with the insert bit; the status no longer says
    // unsynchronised, since the request does not.
    KASSERT_EQ(adjtimex_modes(ADJ_STATUS, STA_PLL | STA_INS), TIME_OK);
    ktime_t mono0 = ktime_get();

    const time_t walls[] = {
        midnight - 1,  // the leap second is armed
        midnight - 1,  // 23:59:60 reads as 23:59:59 once more
        midnight,
    };
    for (time_t wall : walls) {
        step_clock(1000000000);
        KEXPECT_EQ(get_seconds(), (unsigned long)wall);
    }
    KEXPECT_EQ(ktime_to_ns(ktime_sub(ktime_get(), mono0)), 3000000000LL);

    // Leaving PLL mode forgets the leap state and every old status bit.
    KEXPECT_EQ(adjtimex_modes(ADJ_STATUS, 0), TIME_OK);
    timex r = {};
    do_adjtimex(&r);
    KEXPECT_EQ(r.status, 0);
    KEXPECT_EQ(adjtimex_modes(ADJ_STATUS, STA_UNSYNC), TIME_ERROR);
    do_settimeofday(&saved);
}

// The persistent-clock job: queued by adjtimex, it keeps itself queued while
// the clock is synchronised and ends at its next run once it is not.
KTEST_STAGE(KTEST_LATE, ntp, persistent_clock_job)
{
    cancel_delayed_work_sync(&sync_cmos_work);
    adjtimex_modes(ADJ_STATUS, STA_PLL);
    msleep(20);
    KEXPECT_TRUE(delayed_work_pending(&sync_cmos_work));

    cancel_delayed_work_sync(&sync_cmos_work);
    adjtimex_modes(ADJ_STATUS, STA_UNSYNC);
    msleep(20);
    KEXPECT_FALSE(delayed_work_pending(&sync_cmos_work));
    KEXPECT_FALSE(work_busy(&sync_cmos_work.work));
}
