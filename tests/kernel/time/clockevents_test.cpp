// Clock event devices: programming with the minimum-delta fallback and the
// device notifications; the tick devices the platform registered.
#include <drelm/clockchips.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>
#include <drelm/notifier.h>
#include <drelm/preempt.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>

namespace {

struct fake_device {
    clock_event_device dev;
    int programmed;
    unsigned long last_ticks;
    int result;  // what set_next_event answers
};

fake_device* fake_of(clock_event_device* dev) { return container_of(dev, fake_device, dev); }

int fake_next_event(unsigned long ticks, clock_event_device* dev)
{
    fake_device* f = fake_of(dev);
    f->programmed++;
    f->last_ticks = ticks;
    return f->result;
}

void fake_set_mode(enum clock_event_mode, clock_event_device*) {}

// A one-shot device counting in nanoseconds (1 GHz), 1 us to 1 s.
void init_fake(fake_device* f, const char* name, const cpumask* mask)
{
    *f = fake_device{};
    f->dev.name = name;
    f->dev.features = CLOCK_EVT_FEAT_ONESHOT;
    f->dev.set_next_event = fake_next_event;
    f->dev.set_mode = fake_set_mode;
    f->dev.min_delta_ticks = 1000;
    f->dev.max_delta_ticks = 1000000000;
    f->dev.rating = 1;
    f->dev.cpumask = mask;
    f->dev.next_event = ktime_max();
    clockevents_config(&f->dev, 1000000000);
}

}  // namespace

KTEST_STAGE(KTEST_CORE, clockevents, programming)
{
    fake_device f;
    init_fake(&f, "fake", cpumask_of(0));
    KEXPECT_EQ(f.dev.min_delta_ns, 1000ULL);
    KEXPECT_EQ(f.dev.max_delta_ns, 1000000000ULL);

    unsigned long flags;
    local_irq_save(flags);
    clockevents_set_mode(&f.dev, CLOCK_EVT_MODE_ONESHOT);

    // 50 us ahead programs about 50000 ticks.
    ktime_t expires = ktime_add_ns(ktime_get(), 50000);
    KEXPECT_EQ(clockevents_program_event(&f.dev, expires, false), 0);
    KEXPECT_EQ(f.programmed, 1);
    KEXPECT_LE(f.last_ticks, 50000UL);
    KEXPECT_GT(f.last_ticks, 40000UL);
    KEXPECT_EQ(f.dev.next_event.tv64, expires.tv64);

    // Far ahead: clamped to the longest delay.
    KEXPECT_EQ(clockevents_program_event(&f.dev, ktime_add_ns(ktime_get(), 5000000000ULL), false), 0);
    KEXPECT_EQ(f.last_ticks, 1000000000UL);

    // In the past (or now): refused, unless forced, when the minimum delay
    // is programmed once and counted.  Early in start-up the monotonic
    // clock may still read 0.
    ktime_t past = ktime_get();
    if (past.tv64 >= 1000)
        past = ktime_sub_ns(past, 1000);
    KEXPECT_EQ(clockevents_program_event(&f.dev, past, false), -ETIME);
    KEXPECT_EQ(f.programmed, 2);
    KEXPECT_EQ(clockevents_program_event(&f.dev, past, true), 0);
    KEXPECT_EQ(f.programmed, 3);
    KEXPECT_EQ(f.last_ticks, 1000UL);
    KEXPECT_EQ(f.dev.retries, 1UL);

    // A device that reports the time passed is retried at the minimum
    // delay when forced.
    f.result = -ETIME;
    KEXPECT_EQ(clockevents_program_event(&f.dev, ktime_add_ns(ktime_get(), 50000), true), -ETIME);
    KEXPECT_EQ(f.programmed, 5);
    KEXPECT_EQ(f.dev.retries, 2UL);
    f.result = 0;

    // A negative expiry is a caller's error.
    KEXPECT_EQ(clockevents_program_event(&f.dev, ktime_set(-1, 0), false), -ETIME);

    // Shut down: the time is stored, the hardware left alone.
    clockevents_shutdown(&f.dev);
    KEXPECT_EQ(f.dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KEXPECT_EQ(f.dev.next_event.tv64, KTIME_MAX);
    KEXPECT_EQ(clockevents_program_event(&f.dev, expires, false), 0);
    KEXPECT_EQ(f.dev.next_event.tv64, expires.tv64);
    KEXPECT_EQ(f.programmed, 5);

    // One-shot mode with a zero multiplier is repaired.
    f.dev.mult = 0;
    clockevents_set_mode(&f.dev, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT_EQ(f.dev.mult, 1U);
    local_irq_restore(flags);
}

namespace {

struct seen_event {
    unsigned long reason;
    void* arg;
};
seen_event seen[8];
int nr_seen;

int record_notify(notifier_block*, unsigned long reason, void* arg)
{
    if (nr_seen < 8)
        seen[nr_seen++] = {reason, arg};
    return NOTIFY_OK;
}

// Stays registered: the chain has no removal.
notifier_block recorder = {record_notify, nullptr, 10};
fake_device released_dev, new_dev;

}  // namespace

// Devices given back by the tick layer are offered again, after each newly
// registered device.  The fake devices belong to a CPU other than this one,
// so the tick layer itself ignores them.
KTEST_STAGE(KTEST_CORE, clockevents, released_devices_are_offered_again)
{
    const cpumask* other = cpumask_of(smp_processor_id() ^ 1);
    init_fake(&released_dev, "released", other);
    init_fake(&new_dev, "new", other);

    KASSERT_EQ(clockevents_register_notifier(&recorder), 0);
    nr_seen = 0;
    clockevents_register_device(&released_dev.dev);
    KASSERT_EQ(nr_seen, 1);
    KEXPECT_EQ(seen[0].reason, (unsigned long)CLOCK_EVT_NOTIFY_ADD);
    KEXPECT_EQ(seen[0].arg, (void*)&released_dev.dev);

    clockevents_exchange_device(&released_dev.dev, nullptr);
    KEXPECT_EQ(released_dev.dev.mode, CLOCK_EVT_MODE_UNUSED);

    nr_seen = 0;
    clockevents_register_device(&new_dev.dev);
    KASSERT_EQ(nr_seen, 2);
    KEXPECT_EQ(seen[0].arg, (void*)&new_dev.dev);
    KEXPECT_EQ(seen[1].arg, (void*)&released_dev.dev);
    KEXPECT_EQ(seen[1].reason, (unsigned long)CLOCK_EVT_NOTIFY_ADD);
}

KTEST_STAGE(KTEST_CORE, tick, boot_cpu_has_the_tick_duty)
{
    tick_device* td = tick_get_device(smp_processor_id());
    KASSERT_NE(td->evtdev, (clock_event_device*)nullptr);
    KEXPECT_EQ(tick_do_timer_cpu, smp_processor_id());
    KEXPECT_EQ(tick_period.tv64, 1000000LL);
    KEXPECT_TRUE(td->evtdev->features & CLOCK_EVT_FEAT_ONESHOT);
    // The count/compare device has no periodic mode: the tick is emulated
    // in one-shot mode and programmed for the next period.
    KEXPECT_EQ(td->evtdev->mode, CLOCK_EVT_MODE_ONESHOT);
    KEXPECT_GT(td->evtdev->next_event.tv64, 0LL);
    KEXPECT_NE(td->evtdev->next_event.tv64, KTIME_MAX);
}
