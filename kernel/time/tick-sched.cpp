// Tick emulation: once a CPU runs its clock event device in one-shot mode
// for the high-resolution timers, a per-CPU hrtimer stands in for the
// periodic tick.  The tick never stops in this system.
#include <drelm/bitops.h>
#include <drelm/cpumask.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/percpu.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>

#include "tick-internal.h"

extern "C" {
DEFINE_PER_CPU(tick_sched, tick_cpu_sched);
int sched_skew_tick;
}

// Monotonic time up to which jiffies have been advanced.
static ktime_t last_jiffies_update;

extern "C" tick_sched* tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

// Advances jiffies by the whole periods since the last update; a late
// interrupt catches up with one division instead of a loop.
static void tick_do_update_jiffies64(ktime_t now)
{
    ktime_t delta = ktime_sub(now, last_jiffies_update);
    if (delta.tv64 < tick_period.tv64)
        return;

    write_seqlock(&jiffies_lock);

    delta = ktime_sub(now, last_jiffies_update);
    if (delta.tv64 >= tick_period.tv64) {
        unsigned long ticks = 0;

        delta = ktime_sub(delta, tick_period);
        last_jiffies_update = ktime_add(last_jiffies_update, tick_period);

        if (unlikely(delta.tv64 >= tick_period.tv64)) {
            s64 incr = ktime_to_ns(tick_period);
            ticks = (unsigned long)ktime_divns(delta, incr);
            last_jiffies_update = ktime_add_ns(last_jiffies_update, (u64)incr * ticks);
        }
        do_timer(++ticks);
        tick_next_period = ktime_add(last_jiffies_update, tick_period);
    }
    write_sequnlock(&jiffies_lock);
}

static ktime_t tick_init_jiffy_update(void)
{
    write_seqlock(&jiffies_lock);
    if (last_jiffies_update.tv64 == 0)
        last_jiffies_update = tick_next_period;
    ktime_t period = last_jiffies_update;
    write_sequnlock(&jiffies_lock);
    return period;
}

static enum hrtimer_restart tick_sched_timer(hrtimer* timer)
{
    pt_regs* regs = get_irq_regs();
    ktime_t now = ktime_get();

    if (tick_do_timer_cpu == smp_processor_id())
        tick_do_update_jiffies64(now);

    // Process accounting needs the interrupted context; a timer run from
    // elsewhere has none.
    if (regs)
        update_process_times(user_mode(regs));

    hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

extern "C" {

void tick_setup_sched_timer(void)
{
    tick_sched* ts = &__get_cpu_var(tick_cpu_sched);
    ktime_t now = ktime_get();

    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ts->sched_timer.function = tick_sched_timer;

    // All CPUs tick at the same instants, unless asked to spread them.
    hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
    if (sched_skew_tick) {
        u64 offset = (u64)ktime_to_ns(tick_period) >> 1;
        offset /= num_possible_cpus();
        offset *= smp_processor_id();
        hrtimer_add_expires_ns(&ts->sched_timer, offset);
    }

    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
        if (hrtimer_active(&ts->sched_timer))
            break;
        now = ktime_get();
    }
}

void tick_cancel_sched_timer(int cpu)
{
    tick_sched* ts = &per_cpu(tick_cpu_sched, cpu);

    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);
    memset(ts, 0, sizeof(*ts));
}

// Interrupt entry from idle: there is no tickless idle to leave.
void tick_check_idle(int) {}

// A clock change: every CPU looks again at whether it can switch to
// one-shot mode.
void tick_clock_notify(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu_possible(cpu))
            set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
    }
}

void tick_oneshot_notify(void)
{
    tick_sched* ts = &__get_cpu_var(tick_cpu_sched);
    set_bit(0, &ts->check_clocks);
}

// True once after a clock change when this CPU can switch to one-shot mode
// and the caller allows high resolution (allow_nohz 0).
int tick_check_oneshot_change(int allow_nohz)
{
    tick_sched* ts = &__get_cpu_var(tick_cpu_sched);

    if (!test_and_clear_bit(0, &ts->check_clocks))
        return 0;
    if (ts->nohz_mode != 0)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;
    return 0;
}

}  // extern "C"

static int __init skew_tick(char* str)
{
    get_option(&str, &sched_skew_tick);
    return 0;
}
early_param("skew_tick", skew_tick);
