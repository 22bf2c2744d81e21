// Clock sources: conversion factors and limits of counters, the list of
// registered counters by rating, and the choice of the one that keeps time.
#include <drelm/clocksource.h>
#include <drelm/device.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>

#include "clocksource_internal.h"
#include "warn_at.h"

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static clocksource* curr_clocksource;
static int finished_booting;
static char override_name[CS_NAME_LEN];

extern "C" {

// Factors that convert counts at `from` Hz into counts at `to` Hz as
// (count * mult) >> shift.  The largest shift is taken for which
// maxsec seconds' worth of counts still multiply without overflowing 64
// bits; a larger shift gives a finer conversion.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;

    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }

    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

}  // extern "C"

// NTP may move mult by 11 % either way.
static u32 clocksource_max_adjustment(const clocksource* cs)
{
    return (u32)((u64)cs->mult * 11 / 100);
}

static inline int ilog2_u32(u32 v) { return 31 - __builtin_clz(v); }

extern "C" {

// The longest time the counter may go unread: the largest cycle count
// whose product with the largest adjusted mult still fits, bounded by the
// counter's width, converted with the smallest adjusted mult, less 12.5 %.
u64 clocksource_max_deferment(clocksource* cs)
{
    u64 max_cycles = 1ULL << (63 - (ilog2_u32(cs->mult + cs->maxadj) + 1));
    max_cycles = min(max_cycles, (u64)cs->mask);
    u64 max_nsecs = clocksource_cyc2ns(max_cycles, cs->mult - cs->maxadj, cs->shift);
    return max_nsecs - (max_nsecs >> 3);
}

void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq)
{
    // The counter must be read before it wraps; a 1/8 margin is kept.
    u64 sec = cs->mask - (cs->mask >> 3);
    sec /= freq;
    sec /= scale;
    if (!sec)
        sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
        sec = 600;

    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));

    // Keep room for NTP's adjustment on both sides of mult.
    cs->maxadj = clocksource_max_adjustment(cs);
    while (cs->mult + cs->maxadj < cs->mult || cs->mult < cs->maxadj) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = clocksource_max_adjustment(cs);
    }
    cs->max_idle_ns = clocksource_max_deferment(cs);
}

}  // extern "C"

// Keeps the list ordered by descending rating; equal ratings keep their
// registration order.  Continuous counters may serve high resolution.
static void clocksource_enqueue(clocksource* cs)
{
    list_head* entry = &clocksource_list;

    for (clocksource* tmp : list_entries(&clocksource_list, &clocksource::list)) {
        if (tmp->rating >= cs->rating)
            entry = &tmp->list;
    }
    list_add(&cs->list, entry);

    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
}

// Picks the best clock source, or the one the user named, and hands it to
// timekeeping.  Caller holds clocksource_mutex.
static void clocksource_select(void)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return;

    clocksource* best = list_first_entry(&clocksource_list, clocksource, list);
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (strcmp(cs->name, override_name) != 0)
            continue;
        // Once the tick runs in one-shot mode it needs a clock that can
        // serve high resolution; an unsuitable override is forgotten.
        if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && tick_oneshot_mode_active()) {
            printk(KERN_WARNING "Override clocksource %s is not HRT compatible. "
                                "Cannot switch while in HRT/NOHZ mode\n",
                   cs->name);
            override_name[0] = 0;
        } else {
            best = cs;
        }
        break;
    }

    if (curr_clocksource != best) {
        printk(KERN_INFO "Switching to clocksource %s\n", best->name);
        curr_clocksource = best;
        timekeeping_notify(curr_clocksource);
    }
}

extern "C" {

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq)
{
    __clocksource_updatefreq_scale(cs, scale, freq);

    mutex_guard guard(&clocksource_mutex);
    clocksource_enqueue(cs);
    clocksource_select();
    return 0;
}

int clocksource_register(clocksource* cs)
{
    cs->maxadj = clocksource_max_adjustment(cs);
    WARN_ONCE_AT_FMT(cs->mult + cs->maxadj < cs->mult, "kernel/time/clocksource", 738,
                     "Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    cs->max_idle_ns = clocksource_max_deferment(cs);

    mutex_guard guard(&clocksource_mutex);
    clocksource_enqueue(cs);
    clocksource_select();
    return 0;
}

void clocksource_unregister(clocksource* cs)
{
    mutex_guard guard(&clocksource_mutex);
    list_del(&cs->list);
    clocksource_select();
}

void clocksource_change_rating(clocksource* cs, int rating)
{
    mutex_guard guard(&clocksource_mutex);
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_select();
}

void clocksource_suspend(void)
{
    for (list_head* p = clocksource_list.prev; p != &clocksource_list; p = p->prev) {
        clocksource* cs = list_entry(p, clocksource, list);
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume(void)
{
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (cs->resume)
            cs->resume(cs);
    }
}

// There is no clock-source watchdog: continuous clocks are trusted.
void clocksource_touch_watchdog(void) {}

}  // extern "C"

// Timekeeping runs on the jiffies clock until here; now the best clock
// takes over.
static int __init clocksource_done_booting(void)
{
    {
        mutex_guard guard(&clocksource_mutex);
        curr_clocksource = clocksource_default_clock();
    }
    finished_booting = 1;

    mutex_guard guard(&clocksource_mutex);
    clocksource_select();
    return 0;
}
fs_initcall(clocksource_done_booting);

// ---- The sysfs view --------------------------------------------------------

ssize_t clocksource_current_show(char* buf)
{
    mutex_guard guard(&clocksource_mutex);
    return snprintf(buf, PAGE_SIZE_BYTES, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

// An empty name (a lone newline) clears the override.
ssize_t clocksource_current_store(const char* buf, size_t count)
{
    size_t ret = count;

    if (count >= sizeof(override_name))
        return -EINVAL;
    if (count && buf[count - 1] == '\n')
        count--;

    mutex_guard guard(&clocksource_mutex);
    if (count > 0)
        memcpy(override_name, buf, count);
    override_name[count] = 0;
    clocksource_select();
    return (ssize_t)ret;
}

ssize_t clocksource_available_show(char* buf)
{
    ssize_t count = 0;
    mutex_guard guard(&clocksource_mutex);

    for (clocksource* src : list_entries(&clocksource_list, &clocksource::list)) {
        // Only clocks that may be used now are offered.
        if (!tick_oneshot_mode_active() || (src->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            count += scnprintf(buf + count, PAGE_SIZE_BYTES - count, "%s ", src->name);
    }
    count += scnprintf(buf + count, PAGE_SIZE_BYTES - count, "\n");
    return count;
}

const char* clocksource_override_name(void) { return override_name; }

// /sys/devices/system/clocksource/clocksource0: the current clock (which a
// write overrides) and the clocks that may be chosen.
static ssize_t current_clocksource_show(device*, device_attribute*, char* buf)
{
    return clocksource_current_show(buf);
}

static ssize_t current_clocksource_store(device*, device_attribute*, const char* buf, size_t count)
{
    return clocksource_current_store(buf, count);
}

static ssize_t available_clocksource_show(device*, device_attribute*, char* buf)
{
    return clocksource_available_show(buf);
}

static DEVICE_ATTR(current_clocksource, 0644, current_clocksource_show, current_clocksource_store);
static DEVICE_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

static bus_type clocksource_subsys = {
    .name = "clocksource",
    .dev_name = "clocksource",
};

static device device_clocksource;

// The record is static: nothing to free.
static void clocksource_device_release(device*) {}

static int __init init_clocksource_sysfs(void)
{
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (error)
        return error;
    device_clocksource.id = 0;
    device_clocksource.bus = &clocksource_subsys;
    device_clocksource.release = clocksource_device_release;
    error = device_register(&device_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
    return error;
}
device_initcall(init_clocksource_sysfs);

static int __init boot_override_clocksource(char* str)
{
    mutex_guard guard(&clocksource_mutex);
    if (str)
        strlcpy(override_name, str, sizeof(override_name));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char* str)
{
    if (!strcmp(str, "pmtmr")) {
        printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource((char*)"acpi_pm");
    }
    printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// ---- Time counters for drivers ---------------------------------------------

extern "C" {

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
}

u64 timecounter_read(timecounter* tc)
{
    cycle_t cycle_now = tc->cc->read(tc->cc);
    cycle_t cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;

    tc->nsec += cyclecounter_cyc2ns(tc->cc, cycle_delta);
    tc->cycle_last = cycle_now;
    return tc->nsec;
}

// A stamp more than half the counter's range behind the last read is
// taken to lie in the past.
u64 timecounter_cyc2time(timecounter* tc, cycle_t cycle_tstamp)
{
    u64 cycle_delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    u64 nsec;

    if (cycle_delta > tc->cc->mask / 2) {
        cycle_delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        nsec = tc->nsec - cyclecounter_cyc2ns(tc->cc, cycle_delta);
    } else {
        nsec = tc->nsec + cyclecounter_cyc2ns(tc->cc, cycle_delta);
    }
    return nsec;
}

}  // extern "C"
