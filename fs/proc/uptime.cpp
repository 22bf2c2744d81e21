// /proc/uptime: time since boot and the idle time of all CPUs together.
#include "internal.h"

#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel_stat.h>
#include <drelm/math64.h>
#include <drelm/seq_file.h>
#include <drelm/timekeeping.h>

// Prints the uptime and the idle time in seconds with two decimals. Idle time is summed over the
// possible CPUs, so it can exceed the uptime on a machine with several. uptime_proc_open passes
// the show function to single_open, so one call produces the whole text.
static int uptime_proc_show(seq_file* m, void*)
{
    timespec uptime;
    timespec idle;
    u64 idletime = 0;
    int i;

    for_each_possible_cpu(i)
        idletime += kcpustat_cpu(i).cpustat[CPUTIME_IDLE];

    ktime_get_ts(&uptime);
    monotonic_to_bootbased(&uptime);

    // Idle time is counted in jiffies of 1 ms.
    u64 nsec = idletime * 1000000ULL;
    // For example, 12345 ms of idle time is 12345000000 ns, which splits into 12 s and 345000000
    // ns; dividing that by 10000000 truncates to 34, printed as 12.34.
    u32 rem;
    idle.tv_sec = div_u64_rem(nsec, 1000000000U, &rem);
    idle.tv_nsec = rem;

    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
               (unsigned long)(uptime.tv_nsec / (1000000000 / 100)), (unsigned long)idle.tv_sec,
               (unsigned long)(idle.tv_nsec / (1000000000 / 100)));
    return 0;
}

static int uptime_proc_open(inode*, file* f) { return single_open(f, uptime_proc_show, nullptr); }

static const file_operations uptime_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uptime_proc_open,
    .release = single_release,
};

static int __init proc_uptime_init(void)
{
    proc_create("uptime", 0, nullptr, &uptime_proc_fops);
    return 0;
}
device_initcall(proc_uptime_init);
