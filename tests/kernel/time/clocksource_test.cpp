// Clock-source conversion factors and limits, and the clock-event
// tick/nanosecond conversion.
#include <drelm/clockchips.h>
#include <drelm/clocksource.h>
#include <drelm/ktest.h>

namespace {

cycle_t read_nothing(clocksource*) { return 0; }

}  // namespace

KTEST(clocksource, calc_mult_shift)
{
    struct {
        u32 from, to, maxsec;
        u32 mult, shift;
    } const cases[] = {
        // The platform counter, 27 MHz, over 34 s.
        {27000000, 1000000000, 34, 2485513481U, 26},
        // The count/compare device: ns to ticks at 135 MHz over 4 s.
        {1000000000, 135000000, 4, 579820585, 32},
        // Equal rates convert with mult 1 << shift.
        {1000000, 1000000, 1, 1U << 31, 31},
    };
    for (const auto& c : cases) {
        u32 mult = 0, shift = 0;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        KEXPECT_EQ(mult, c.mult);
        KEXPECT_EQ(shift, c.shift);
        // The factors must convert maxsec seconds without overflowing.
        KEXPECT_GE((u64)~0ULL / mult, (u64)c.from * c.maxsec);
    }
}

KTEST(clocksource, platform_counter_factors_and_limits)
{
    clocksource cs = {};
    cs.read = read_nothing;
    cs.mask = 0x3FFFFFFF;
    __clocksource_updatefreq_scale(&cs, 1, 27000000);
    KEXPECT_EQ(cs.mult, 2485513481U);
    KEXPECT_EQ(cs.shift, 26U);
    KEXPECT_EQ(cs.maxadj, 273406482U);
    KEXPECT_EQ(cs.max_idle_ns, 30969497958ULL);
    // A second of cycles converts to a second within a nanosecond per cycle.
    s64 ns = clocksource_cyc2ns(27000000, cs.mult, cs.shift);
    KEXPECT_LE(ns, 1000000000LL);
    KEXPECT_GT(ns, 1000000000LL - 27);
}

KTEST(clocksource, jiffies_clock_limits)
{
    // The jiffies clock as registered: mult and shift preset.
    clocksource cs = {};
    cs.mask = 0xffffffff;
    cs.mult = 1000000 << 8;
    cs.shift = 8;
    cs.maxadj = (u32)((u64)cs.mult * 11 / 100);
    KEXPECT_EQ(cs.maxadj, 28160000U);
    KEXPECT_EQ(clocksource_max_deferment(&cs), 3344705780981250ULL);
    KEXPECT_EQ(clocksource_jiffies.mult, 0xF424000U);
    KEXPECT_EQ(clocksource_jiffies.shift, 8U);
    KEXPECT_EQ(clocksource_jiffies.rating, 1);
}

KTEST(clockevents, delta2ns_rounds_and_clamps)
{
    clock_event_device dev = {};
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 1000000000, 135000000, 4);
    dev.mult = mult;
    dev.shift = shift;

    // 0x300 ticks at 135 MHz are about 5.7 us.
    u64 ns = clockevent_delta2ns(0x300, &dev);
    KEXPECT_GE(ns, 5680ULL);
    KEXPECT_LE(ns, 5690ULL);
    // Never below a microsecond.
    KEXPECT_EQ(clockevent_delta2ns(1, &dev), 1000ULL);
    // 0x7fffffff ticks are about 15.9 s.
    ns = clockevent_delta2ns(0x7fffffff, &dev);
    KEXPECT_GT(ns, 15900000000ULL);
    KEXPECT_LT(ns, 15910000000ULL);
}

KTEST(clockevents, config_sets_limits_from_ticks)
{
    clock_event_device dev = {};
    dev.features = CLOCK_EVT_FEAT_ONESHOT;
    dev.min_delta_ticks = 0x300;
    dev.max_delta_ticks = 0x7fffffff;
    clockevents_config(&dev, 135000000);
    KEXPECT_EQ(dev.shift, 32U);
    KEXPECT_EQ(dev.min_delta_ns, clockevent_delta2ns(0x300, &dev));
    KEXPECT_EQ(dev.max_delta_ns, clockevent_delta2ns(0x7fffffff, &dev));

    // Devices without one-shot mode keep their factors.
    clock_event_device periodic = {};
    periodic.features = CLOCK_EVT_FEAT_PERIODIC;
    clockevents_config(&periodic, 135000000);
    KEXPECT_EQ(periodic.mult, 0U);
}
