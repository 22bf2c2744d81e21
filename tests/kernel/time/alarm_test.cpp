// In-kernel alarms: one whose callback moves its expiry on and asks to
// restart fires again at the new time, and the forward arithmetic.
#include <drelm/alarmtimer.h>
#include <drelm/device.h>
#include <drelm/platform_device.h>
#include <drelm/timer.h>
#include <drelm/ktest.h>
#include <drelm/timekeeping.h>

namespace {

int fired;
ktime_t last_expiry;

enum alarmtimer_restart restart_twice(alarm* a, ktime_t now)
{
    last_expiry = a->node.expires;
    if (++fired >= 3)
        return ALARMTIMER_NORESTART;
    alarm_forward(a, now, ktime_set(0, 2000000));
    return ALARMTIMER_RESTART;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, alarmtimer, restarting_alarm_fires_at_its_new_expiry)
{
    alarm a;
    fired = 0;
    alarm_init(&a, ALARM_BOOTTIME, restart_twice);
    ktime_t start = ktime_add_ns(ktime_get_boottime(), 2000000);
    alarm_start(&a, start);
    msleep(30);
    KEXPECT_EQ(fired, 3);
    KEXPECT_TRUE(ktime_to_ns(last_expiry) >= ktime_to_ns(start) + 4000000);
    KEXPECT_EQ(a.state, 0);
    KEXPECT_EQ(alarm_cancel(&a), 0);
}

KTEST_STAGE(KTEST_LATE, alarmtimer, forward_counts_whole_intervals)
{
    alarm a;
    alarm_init(&a, ALARM_REALTIME, nullptr);
    a.node.expires = ktime_set(10, 0);
    KEXPECT_EQ(alarm_forward(&a, ktime_set(9, 0), ktime_set(1, 0)), 0ULL);
    KEXPECT_EQ(alarm_forward(&a, ktime_set(13, 500000000), ktime_set(1, 0)), 4ULL);
    KEXPECT_EQ(ktime_to_ns(a.node.expires), 14000000000LL);
    KEXPECT_EQ(alarm_forward(&a, ktime_set(14, 0), ktime_set(1, 0)), 1ULL);
    KEXPECT_EQ(ktime_to_ns(a.node.expires), 15000000000LL);
    alarm_start(&a, ktime_add_ns(ktime_get_real(), 1000000000LL));
    KEXPECT_EQ(a.state, ALARMTIMER_STATE_ENQUEUED);
    KEXPECT_EQ(alarm_try_to_cancel(&a), 1);
    KEXPECT_EQ(a.state, 0);
}

// The device model reaches the suspend hook through the "alarmtimer" driver bound to its device.
KTEST_STAGE(KTEST_LATE, alarmtimer, driver_and_device_registered)
{
    device_driver* drv = driver_find("alarmtimer", &platform_bus_type);
    KASSERT_TRUE(drv != nullptr);
    KASSERT_TRUE(drv->pm != nullptr && drv->pm->suspend != nullptr);
    KEXPECT_EQ(drv->pm->suspend(nullptr), 0);
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "alarmtimer");
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_TRUE(dev->driver == drv);
    put_device(dev);
}
