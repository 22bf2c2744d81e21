// Tick devices: the per-CPU periodic tick and its emulation by a
// high-resolution timer once a CPU runs in one-shot mode.
#pragma once

#include <drelm/clockchips.h>
#include <drelm/hrtimer.h>
#include <drelm/percpu-defs.h>

extern "C" {
enum tick_device_mode {
    TICKDEV_MODE_PERIODIC,
    TICKDEV_MODE_ONESHOT,
};

struct tick_device {
    clock_event_device* evtdev;
    enum tick_device_mode mode;
};

// Per-CPU tick-emulation record.  The idle fields exist for the timer list
// report only: the tick never stops in this system.
struct tick_sched {
    hrtimer sched_timer;
    unsigned long check_clocks;
    int nohz_mode;
    ktime_t last_tick;
    int tick_stopped;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    int idle_active;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    ktime_t sleep_length;
    unsigned long last_jiffies;
    unsigned long next_jiffies;
    ktime_t idle_expires;
    int do_timer_last;
};

DECLARE_PER_CPU(tick_device, tick_cpu_device);

extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t tick_period;

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

void tick_init(void);
tick_device* tick_get_device(int cpu);
tick_sched* tick_get_tick_sched(int cpu);
int tick_is_oneshot_available(void);
void tick_handle_periodic(clock_event_device* dev);
void tick_setup_periodic(clock_event_device* dev, int broadcast);
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*),
                        ktime_t nextevt);
void tick_resume_oneshot(void);
int tick_switch_to_oneshot(void (*handler)(clock_event_device*));
int tick_init_highres(void);
int tick_oneshot_mode_active(void);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_check_idle(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
}
