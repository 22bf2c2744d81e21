// Clock sources: free-running counters and the factors that turn their
// cycle counts into nanoseconds.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

extern "C" {
struct module;
struct clocksource;

typedef u64 cycle_t;

struct clocksource {
    cycle_t (*read)(clocksource* cs);
    cycle_t cycle_last;  // counter value at the last accumulation
    cycle_t mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    const char* name;
    list_head list;
    int rating;
    int (*enable)(clocksource* cs);
    void (*disable)(clocksource* cs);
    unsigned long flags;
    void (*suspend)(clocksource* cs);
    void (*resume)(clocksource* cs);
    module* owner;
};

// Drivers' cycle counters and the nanosecond clocks built on them.
struct cyclecounter {
    cycle_t (*read)(const cyclecounter* cc);
    cycle_t mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cyclecounter* cc;
    cycle_t cycle_last;
    u64 nsec;
};

extern clocksource clocksource_jiffies;

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);
void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
int clocksource_register(clocksource* cs);
void clocksource_unregister(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
u64 clocksource_max_deferment(clocksource* cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_touch_watchdog(void);
clocksource* clocksource_default_clock(void);
int register_refined_jiffies(long clock_tick_rate);

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp);
u64 timecounter_read(timecounter* tc);
u64 timecounter_cyc2time(timecounter* tc, cycle_t cycle_tstamp);
}

#define CLOCKSOURCE_MASK(bits) (cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : -1)

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20

static inline int clocksource_register_hz(clocksource* cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(clocksource* cs, u32 khz)
{
    return __clocksource_register_scale(cs, 1000, khz);
}

static inline void __clocksource_updatefreq_hz(clocksource* cs, u32 hz)
{
    __clocksource_updatefreq_scale(cs, 1, hz);
}

// Nanoseconds of a cycle count: (cycles * mult) >> shift.
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
    return ((u64)cycles * mult) >> shift;
}

static inline s64 cyclecounter_cyc2ns(const cyclecounter* cc, cycle_t cycles)
{
    return ((u64)cycles * cc->mult) >> cc->shift;
}
