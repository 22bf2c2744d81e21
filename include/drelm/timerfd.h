// High-resolution timers whose expirations are read from a descriptor.
#pragma once

#include <drelm/types.h>

#define TFD_TIMER_ABSTIME 0x1
#define TFD_TIMER_CANCEL_ON_SET 0x2

extern "C" {
struct itimerspec;

void timerfd_clock_was_set(void);
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const itimerspec* utmr, itimerspec* otmr);
long sys_timerfd_gettime(int ufd, itimerspec* otmr);
}
