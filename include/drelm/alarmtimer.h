// Alarms on the realtime and boottime clocks.  No wake-up device backs
// them here: user space gets refusals, the kernel gets plain hrtimers.
#pragma once

#include <drelm/hrtimer.h>
#include <drelm/ktime.h>
#include <drelm/timerqueue.h>

extern "C" {

enum alarmtimer_type {
    ALARM_REALTIME,
    ALARM_BOOTTIME,
    ALARM_NUMTYPE,
};

enum alarmtimer_restart {
    ALARMTIMER_NORESTART,
    ALARMTIMER_RESTART,
};

#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
    timerqueue_node node;
    hrtimer timer;
    enum alarmtimer_restart (*function)(alarm*, ktime_t now);
    enum alarmtimer_type type;
    int state;
    void* data;
};

void alarm_init(alarm* alarm, enum alarmtimer_type type, enum alarmtimer_restart (*function)(struct alarm*, ktime_t));
int alarm_start(alarm* alarm, ktime_t start);
int alarm_try_to_cancel(alarm* alarm);
int alarm_cancel(alarm* alarm);
u64 alarm_forward(alarm* alarm, ktime_t now, ktime_t interval);
struct rtc_device* alarmtimer_get_rtcdev(void);
}
