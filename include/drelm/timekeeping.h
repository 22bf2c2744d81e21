// The system's clocks: wall time, monotonic, raw monotonic and boot-based
// time, kept by the timekeeping core from the current clock source.
#pragma once

#include <drelm/ktime.h>
#include <drelm/time.h>

extern "C" {
struct clocksource;
struct notifier_block;

extern int timekeeping_suspended;

unsigned long get_seconds(void);
int __getnstimeofday(timespec* tv);
void getnstimeofday(timespec* tv);
void do_gettimeofday(timeval* tv);
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
void ktime_get_ts(timespec* ts);
void get_monotonic_boottime(timespec* ts);
void getrawmonotonic(timespec* ts);
timespec current_kernel_time(void);
timespec __current_kernel_time(void);
timespec get_monotonic_coarse(void);
ktime_t ktime_get_monotonic_offset(void);
void monotonic_to_bootbased(timespec* ts);
void getboottime(timespec* ts);
void get_xtime_and_monotonic_and_sleep_offset(timespec* xtim, timespec* wtom, timespec* sleep);
ktime_t ktime_get_update_offsets(ktime_t* offs_real, ktime_t* offs_boot);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

int do_settimeofday(const timespec* tv);
int timekeeping_inject_offset(timespec* ts);
void timekeeping_inject_sleeptime(timespec* delta);
int timekeeping_notify(clocksource* clock);
void timekeeping_init(void);
int timekeeping_suspend(void);
void timekeeping_resume(void);
// Suspend and resume as system-core operations.
extern struct syscore_ops timekeeping_syscore_ops;
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);

void read_persistent_clock(timespec* ts);
void read_boot_clock(timespec* ts);
int update_persistent_clock(timespec now);

// NTP's hooks into the timekeeping core.
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
int second_overflow(unsigned long secs);
}

static inline ktime_t ktime_get_raw(void)
{
    timespec ts;
    getrawmonotonic(&ts);
    return timespec_to_ktime(ts);
}

static inline s64 ktime_get_ns(void) { return ktime_to_ns(ktime_get()); }
