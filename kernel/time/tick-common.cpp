// The tick layer: chooses each CPU's clock event device, runs the periodic
// tick on it (emulated by reprogramming on one-shot-only hardware), and
// relays suspend, resume and CPU removal.
#include <drelm/cpumask.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/percpu.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>

#include "tick-internal.h"

extern "C" {

DEFINE_PER_CPU(tick_device, tick_cpu_device);
// The CPU that advances jiffies and the wall time; -2 until the first tick
// device arrives.
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t tick_period;

}  // extern "C"

static DEFINE_RAW_SPINLOCK(tick_device_lock);

extern "C" {

tick_device* tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

int tick_is_oneshot_available(void)
{
    clock_event_device* dev = __this_cpu_read(tick_cpu_device).evtdev;
    return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

}  // extern "C"

static void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        write_seqlock(&jiffies_lock);
        tick_next_period = ktime_add(tick_next_period, tick_period);
        do_timer(1);
        write_sequnlock(&jiffies_lock);
    }
    pt_regs* regs = get_irq_regs();
    update_process_times(regs && user_mode(regs));
}

extern "C" {

// On one-shot-only hardware the next period is programmed from the last
// one.  A late interrupt finds that time passed: with a clock that can
// tell, the missed ticks are run too, so jiffies keep up.
void tick_handle_periodic(clock_event_device* dev)
{
    int cpu = smp_processor_id();

    tick_periodic(cpu);

    if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
        return;

    ktime_t next = ktime_add(dev->next_event, tick_period);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
        next = ktime_add(next, tick_period);
    }
}

void tick_setup_periodic(clock_event_device* dev, int)
{
    dev->event_handler = tick_handle_periodic;

    if (!tick_device_is_functional(dev))
        return;

    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
        return;
    }

    unsigned seq;
    ktime_t next;
    do {
        seq = read_seqbegin(&jiffies_lock);
        next = tick_next_period;
    } while (read_seqretry(&jiffies_lock, seq));

    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next = ktime_add(next, tick_period);
    }
}

}  // extern "C"

static void tick_setup_device(tick_device* td, clock_event_device* newdev, int cpu,
                              const cpumask* cpumask)
{
    void (*handler)(clock_event_device*) = nullptr;
    ktime_t next_event;

    if (!td->evtdev) {
        // The first device of all makes its CPU the keeper of jiffies.
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = ktime_set(0, NSEC_PER_SEC / HZ);
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = td->evtdev->event_handler;
        next_event = td->evtdev->next_event;
        td->evtdev->event_handler = clockevents_handle_noop;
    }

    td->evtdev = newdev;

    if (!cpumask_equal(newdev->cpumask, cpumask))
        irq_set_affinity(newdev->irq, cpumask);

    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

// A device offered on this CPU replaces the current one only when it is
// local (or can be made so), no worse at one-shot mode and better rated.
static int tick_check_new_device(clock_event_device* newdev)
{
    unsigned long flags;
    int cpu = smp_processor_id();
    int ret = NOTIFY_OK;

    raw_spin_lock_irqsave(&tick_device_lock, flags);

    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        goto out;

    {
        tick_device* td = &per_cpu(tick_cpu_device, cpu);
        clock_event_device* curdev = td->evtdev;

        if (!cpumask_equal(newdev->cpumask, cpumask_of(cpu))) {
            if (!irq_can_set_affinity(newdev->irq))
                goto out;
            if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
                goto out;
        }

        if (curdev) {
            if ((curdev->features & CLOCK_EVT_FEAT_ONESHOT) &&
                !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
                goto out;
            if (curdev->rating >= newdev->rating)
                goto out;
        }

        clockevents_exchange_device(curdev, newdev);
        tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
        if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
            tick_oneshot_notify();
        ret = NOTIFY_STOP;
    }
out:
    raw_spin_unlock_irqrestore(&tick_device_lock, flags);
    return ret;
}

// The dying CPU hands the jiffies duty to the first CPU still online.
static void tick_handover_do_timer(int* cpup)
{
    if (*cpup == tick_do_timer_cpu) {
        int cpu = cpumask_first(cpu_online_mask);
        tick_do_timer_cpu = (cpu < nr_cpu_ids) ? cpu : TICK_DO_TIMER_NONE;
    }
}

static void tick_shutdown(unsigned int* cpup)
{
    tick_device* td = &per_cpu(tick_cpu_device, *cpup);
    clock_event_device* dev = td->evtdev;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_device_lock, flags);
    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        // The CPU is gone; the device cannot be shut down from here.
        dev->mode = CLOCK_EVT_MODE_UNUSED;
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->evtdev = nullptr;
    }
    raw_spin_unlock_irqrestore(&tick_device_lock, flags);
}

static void tick_suspend(void)
{
    tick_device* td = &__get_cpu_var(tick_cpu_device);
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_device_lock, flags);
    clockevents_shutdown(td->evtdev);
    raw_spin_unlock_irqrestore(&tick_device_lock, flags);
}

static void tick_resume(void)
{
    tick_device* td = &__get_cpu_var(tick_cpu_device);
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_device_lock, flags);
    clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(td->evtdev, 0);
    else
        tick_resume_oneshot();
    raw_spin_unlock_irqrestore(&tick_device_lock, flags);
}

static int tick_notify(notifier_block*, unsigned long reason, void* dev)
{
    switch (reason) {
    case CLOCK_EVT_NOTIFY_ADD:
        return tick_check_new_device(static_cast<clock_event_device*>(dev));
    case CLOCK_EVT_NOTIFY_CPU_DYING:
        tick_handover_do_timer(static_cast<int*>(dev));
        break;
    case CLOCK_EVT_NOTIFY_CPU_DEAD:
        tick_shutdown(static_cast<unsigned int*>(dev));
        break;
    case CLOCK_EVT_NOTIFY_SUSPEND:
        tick_suspend();
        break;
    case CLOCK_EVT_NOTIFY_RESUME:
        tick_resume();
        break;
    default:
        // There is no broadcast device in this system.
        break;
    }
    return NOTIFY_OK;
}

static notifier_block tick_notifier = {
    .notifier_call = tick_notify,
};

extern "C" void __init tick_init(void) { clockevents_register_notifier(&tick_notifier); }
