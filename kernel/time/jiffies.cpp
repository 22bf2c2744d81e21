// The jiffies clock source: the always-present fallback that counts ticks.
// Timekeeping starts on it and leaves it when a real counter takes over.
#include <drelm/clocksource.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <drelm/export.h>

// One jiffy in nanoseconds, shifted by 8 so that NTP can steer the
// multiplier in fine steps.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = NSEC_PER_SEC / HZ;

static cycle_t jiffies_read(clocksource*) { return (cycle_t)jiffies; }

extern "C" {

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffff,
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .name = "jiffies",
    .rating = 1,
};

clocksource* clocksource_default_clock(void) { return &clocksource_jiffies; }

}  // extern "C"

static clocksource refined_jiffies;

static int __init init_jiffies_clocksource(void)
{
    return clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

// A jiffies clock whose multiplier accounts for a tick that is not exactly
// 1/HZ s long, given the real rate of the tick's source.
extern "C" int register_refined_jiffies(long cycles_per_second)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;

    u64 cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
    u64 shift_hz = (u64)cycles_per_second << 8;
    shift_hz += cycles_per_tick / 2;
    shift_hz /= cycles_per_tick;
    u64 nsec_per_tick = (u64)NSEC_PER_SEC << 8;
    nsec_per_tick += (u32)shift_hz / 2;
    nsec_per_tick /= (u32)shift_hz;

    refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;
    clocksource_register(&refined_jiffies);
    return 0;
}

EXPORT_SYMBOL(register_refined_jiffies);
