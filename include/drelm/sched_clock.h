// The scheduler clock: a cheap nanosecond timestamp for run-queue clocks,
// task run times and log records.  It has jiffy resolution here.
#pragma once

#include <drelm/types.h>

extern "C" {
extern int sched_clock_running;

unsigned long long sched_clock(void);
u64 sched_clock_cpu(int cpu);
u64 cpu_clock(int cpu);
u64 local_clock(void);
void sched_clock_init(void);
}
