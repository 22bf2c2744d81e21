// Alarm timers.  With no real-time clock device to wake the system, the
// alarm clocks refuse every user call and in-kernel alarms run on ordinary
// hrtimers of their base's clock.
#include <drelm/alarmtimer.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/platform_device.h>
#include <drelm/posix-timers.h>
#include <drelm/spinlock.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>

namespace {

struct alarm_base {
    spinlock_t lock;
    timerqueue_head timerqueue;
    ktime_t (*gettime)(void);
    clockid_t base_clockid;
};

alarm_base alarm_bases[ALARM_NUMTYPE];

void alarmtimer_enqueue(alarm_base* base, alarm* a)
{
    if (a->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &a->node);
    timerqueue_add(&base->timerqueue, &a->node);
    a->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base* base, alarm* a)
{
    if (!(a->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &a->node);
    a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(hrtimer* timer)
{
    alarm* a = container_of(timer, alarm, timer);
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;
    int ret = HRTIMER_NORESTART;
    int restart = ALARMTIMER_NORESTART;

    spin_lock_irqsave(&base->lock, flags);
    alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);

    if (a->function)
        restart = a->function(a, base->gettime());

    spin_lock_irqsave(&base->lock, flags);
    if (restart != ALARMTIMER_NORESTART) {
        hrtimer_set_expires(&a->timer, a->node.expires);
        alarmtimer_enqueue(base, a);
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return (enum hrtimer_restart)ret;
}

int alarm_clock_getres(const clockid_t, timespec*) { return -ENOTSUPP; }
int alarm_clock_get(clockid_t, timespec*) { return -ENOTSUPP; }
int alarm_timer_create(k_itimer*) { return -ENOTSUPP; }
int alarm_timer_nsleep(const clockid_t, int, timespec*, timespec*) { return -ENOTSUPP; }
int alarm_timer_set(k_itimer*, int, itimerspec*, itimerspec*) { return -ENOTSUPP; }
int alarm_timer_del(k_itimer*) { return -ENOTSUPP; }
// Never reached: no alarm timer can be created.
void alarm_timer_get(k_itimer*, itimerspec* cur) { *cur = itimerspec{}; }

// Nothing to program before suspend: no real-time clock wakes the system.
static int alarmtimer_suspend(device*) { return 0; }

static const dev_pm_ops alarmtimer_pm_ops = {.suspend = alarmtimer_suspend};

static platform_driver alarmtimer_driver = {
    .driver = {.name = "alarmtimer", .pm = &alarmtimer_pm_ops},
};

int alarmtimer_init(void)
{
    static const k_clock alarm_clock = {
        .clock_getres = alarm_clock_getres,
        .clock_get = alarm_clock_get,
        .timer_create = alarm_timer_create,
        .nsleep = alarm_timer_nsleep,
        .timer_set = alarm_timer_set,
        .timer_del = alarm_timer_del,
        .timer_get = alarm_timer_get,
    };
    posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
    posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

    alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
    alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
    alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
    alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
    for (auto& base : alarm_bases) {
        timerqueue_init_head(&base.timerqueue);
        spin_lock_init(&base.lock);
    }

    int error = platform_driver_register(&alarmtimer_driver);
    if (error)
        return error;
    platform_device* pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        platform_driver_unregister(&alarmtimer_driver);
        return PTR_ERR(pdev);
    }
    return 0;
}

}  // namespace

extern "C" {

void alarm_init(alarm* a, enum alarmtimer_type type, enum alarmtimer_restart (*function)(alarm*, ktime_t))
{
    timerqueue_init(&a->node);
    hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    a->timer.function = alarmtimer_fired;
    a->function = function;
    a->type = type;
    a->state = 0;
}

int alarm_start(alarm* a, ktime_t start)
{
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;

    spin_lock_irqsave(&base->lock, flags);
    a->node.expires = start;
    alarmtimer_enqueue(base, a);
    int ret = hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_try_to_cancel(alarm* a)
{
    alarm_base* base = &alarm_bases[a->type];
    unsigned long flags;

    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&a->timer);
    if (ret >= 0)
        alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_cancel(alarm* a)
{
    for (;;) {
        int ret = alarm_try_to_cancel(a);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval)
{
    u64 overrun = 1;
    ktime_t delta = ktime_sub(now, a->node.expires);

    if (delta.tv64 < 0)
        return 0;

    if (unlikely(delta.tv64 >= interval.tv64)) {
        s64 incr = ktime_to_ns(interval);
        overrun = ktime_divns(delta, incr);
        a->node.expires = ktime_add_ns(a->node.expires, incr * overrun);
        if (a->node.expires.tv64 > now.tv64)
            return overrun;
        overrun++;
    }
    a->node.expires = ktime_add(a->node.expires, interval);
    return overrun;
}

rtc_device* alarmtimer_get_rtcdev(void) { return nullptr; }

}  // extern "C"

device_initcall(alarmtimer_init);
