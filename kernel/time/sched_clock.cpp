// The scheduler clock: nanoseconds since boot at jiffy resolution.  Cheap
// to read from any context, which is all the run-queue clocks, task run
// times and log timestamps need.
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/sched_clock.h>

extern "C" {

int sched_clock_running;

// Adding back the initial offset of the jiffies counter makes the clock
// start at 0; it is 300 s when the 32-bit counter wraps.
unsigned long long sched_clock(void)
{
    return (unsigned long long)(unsigned long)(jiffies - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
}

u64 sched_clock_cpu(int)
{
    if (unlikely(!sched_clock_running))
        return 0;
    return sched_clock();
}

u64 cpu_clock(int cpu) { return sched_clock_cpu(cpu); }

u64 local_clock(void) { return sched_clock_cpu(0); }

void sched_clock_init(void) { sched_clock_running = 1; }

}  // extern "C"
