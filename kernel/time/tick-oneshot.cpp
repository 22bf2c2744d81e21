// One-shot mode of the tick devices, in which the high-resolution timers
// program the device for each expiry.
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/timekeeping.h>

#include "tick-internal.h"

extern "C" {

int tick_program_event(ktime_t expires, int force)
{
    clock_event_device* dev = __this_cpu_read(tick_cpu_device).evtdev;
    return clockevents_program_event(dev, expires, force);
}

void tick_resume_oneshot(void)
{
    clock_event_device* dev = __this_cpu_read(tick_cpu_device).evtdev;

    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*),
                        ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device*))
{
    tick_device* td = &__get_cpu_var(tick_cpu_device);
    clock_event_device* dev = td->evtdev;

    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || !tick_device_is_functional(dev)) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
        if (!dev)
            printk(KERN_CONT " no tick device\n");
        else if (!tick_device_is_functional(dev))
            printk(KERN_CONT " %s is not functional.\n", dev->name);
        else
            printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }

    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    return 0;
}

int tick_oneshot_mode_active(void)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = __this_cpu_read(tick_cpu_device).mode == TICKDEV_MODE_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

}  // extern "C"
