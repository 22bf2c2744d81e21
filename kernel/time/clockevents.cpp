// Clock event devices: registration, conversion between nanoseconds and
// device ticks, mode changes and event programming, and the notifications
// that carry device arrivals, suspend, resume and CPU removal to the tick
// layer.
#include <drelm/clockchips.h>
#include <drelm/clocksource.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/preempt.h>
#include <drelm/spinlock.h>
#include <drelm/timekeeping.h>

#include "warn_at.h"

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
static DEFINE_RAW_SPINLOCK(clockevents_lock);
static RAW_NOTIFIER_HEAD(clockevents_chain);

extern "C" {

// At least a microsecond; never more than the largest ktime.
u64 clockevent_delta2ns(unsigned long latch, clock_event_device* evt)
{
    u64 clc = (u64)latch << evt->shift;

    if (unlikely(!evt->mult)) {
        evt->mult = 1;
        warn_slowpath_null("kernel/time/clockevents", 46);
    }
    clc /= evt->mult;
    if (clc < 1000)
        clc = 1000;
    if (clc > (u64)KTIME_MAX)
        clc = KTIME_MAX;
    return clc;
}

void clockevents_set_mode(clock_event_device* dev, enum clock_event_mode mode)
{
    if (dev->mode == mode)
        return;

    dev->set_mode(mode, dev);
    dev->mode = mode;

    // One-shot programming divides by mult.
    if (mode == CLOCK_EVT_MODE_ONESHOT && unlikely(!dev->mult)) {
        dev->mult = 1;
        warn_slowpath_null("kernel/time/clockevents", 80);
    }
}

void clockevents_shutdown(clock_event_device* dev)
{
    clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
    dev->next_event.tv64 = KTIME_MAX;
}

}  // extern "C"

// Programs the device's shortest possible delay once, for an event whose
// time has already passed.
static int clockevents_program_min_delta(clock_event_device* dev)
{
    u64 delta = dev->min_delta_ns;
    dev->next_event = ktime_add_ns(ktime_get(), delta);

    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;

    dev->retries++;
    unsigned long clc = (unsigned long)((delta * dev->mult) >> dev->shift);
    return dev->set_next_event(clc, dev);
}

extern "C" {

int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force)
{
    if (unlikely(expires.tv64 < 0)) {
        WARN_ONCE_AT(1, "kernel/time/clockevents", 209);
        return -ETIME;
    }

    dev->next_event = expires;

    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;

    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);

    s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;

    delta = min(delta, (s64)dev->max_delta_ns);
    delta = max(delta, (s64)dev->min_delta_ns);

    unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);

    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

int clockevents_register_notifier(notifier_block* nb)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&clockevents_lock, flags);
    int ret = raw_notifier_chain_register(&clockevents_chain, nb);
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
    return ret;
}

}  // extern "C"

// Caller holds clockevents_lock.
static void clockevents_do_notify(unsigned long reason, void* dev)
{
    raw_notifier_call_chain(&clockevents_chain, reason, dev);
}

// Offers the devices the tick layer gave back again, after a new device
// has been offered.  Caller holds clockevents_lock.
static void clockevents_notify_released(void)
{
    while (!list_empty(&clockevents_released)) {
        clock_event_device* dev = list_entry(clockevents_released.next, clock_event_device, list);
        list_del(&dev->list);
        list_add(&dev->list, &clockevent_devices);
        clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
    }
}

extern "C" {

void clockevents_register_device(clock_event_device* dev)
{
    unsigned long flags;

    BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
    if (!dev->cpumask) {
        WARN_AT(num_possible_cpus() > 1, "kernel/time/clockevents", 286);
        dev->cpumask = cpumask_of(smp_processor_id());
    }

    raw_spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
    clockevents_notify_released();
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(clock_event_device* dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;

    // The conversion must hold over the longest programmable delay.
    u64 sec = dev->max_delta_ticks / freq;
    if (!sec)
        sec = 1;

    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = clockevent_delta2ns(dev->min_delta_ticks, dev);
    dev->max_delta_ns = clockevent_delta2ns(dev->max_delta_ticks, dev);
}

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int clockevents_update_freq(clock_event_device* dev, u32 freq)
{
    clockevents_config(dev, freq);

    if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
        return 0;
    return clockevents_program_event(dev, dev->next_event, false);
}

// The handler of devices that nobody uses.
void clockevents_handle_noop(clock_event_device*) {}

// The tick layer gives a device back (old) and takes another (new_), with
// interrupts off so the devices' interrupts cannot see a half-done swap.
void clockevents_exchange_device(clock_event_device* old, clock_event_device* new_)
{
    unsigned long flags;

    local_irq_save(flags);
    if (old) {
        clockevents_set_mode(old, CLOCK_EVT_MODE_UNUSED);
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (new_) {
        BUG_ON(new_->mode != CLOCK_EVT_MODE_UNUSED);
        clockevents_shutdown(new_);
    }
    local_irq_restore(flags);
}

void clockevents_suspend(void)
{
    for (list_head* p = clockevent_devices.prev; p != &clockevent_devices; p = p->prev) {
        clock_event_device* dev = list_entry(p, clock_event_device, list);
        if (dev->suspend)
            dev->suspend(dev);
    }
}

void clockevents_resume(void)
{
    for (clock_event_device* dev : list_entries(&clockevent_devices, &clock_event_device::list)) {
        if (dev->resume)
            dev->resume(dev);
    }
}

void clockevents_notify(unsigned long reason, void* arg)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&clockevents_lock, flags);
    clockevents_do_notify(reason, arg);

    if (reason == CLOCK_EVT_NOTIFY_CPU_DEAD) {
        // The devices of the dead CPU are gone for good: forget the
        // released ones and every device bound to that CPU alone.
        list_head* p = clockevents_released.next;
        while (p != &clockevents_released) {
            list_head* n = p->next;
            list_del(p);
            p = n;
        }
        int cpu = *static_cast<int*>(arg);
        p = clockevent_devices.next;
        while (p != &clockevent_devices) {
            list_head* n = p->next;
            clock_event_device* dev = list_entry(p, clock_event_device, list);
            if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
                BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
                list_del(&dev->list);
            }
            p = n;
        }
    }
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

}  // extern "C"
