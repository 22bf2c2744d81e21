// /proc/loadavg: the three load averages, running and total threads and the
// last process id handed out.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/seq_file.h>
#include <drelm/sched.h>

static constexpr int FSHIFT = 11;
static constexpr unsigned long FIXED_1 = 1UL << FSHIFT;

static unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
static unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

static int loadavg_proc_show(seq_file* m, void*)
{
    unsigned long avnrun[3] = {};
    get_avenrun(avnrun, FIXED_1 / 200, 0);

    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]),
               load_frac(avnrun[0]), load_int(avnrun[1]), load_frac(avnrun[1]),
               load_int(avnrun[2]), load_frac(avnrun[2]), (long)nr_running(), nr_threads,
               task_active_pid_ns(current)->last_assigned_pid);
    return 0;
}

static int loadavg_proc_open(inode*, file* f) { return single_open(f, loadavg_proc_show, nullptr); }

static const file_operations loadavg_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = loadavg_proc_open,
    .release = single_release,
};

static int __init proc_loadavg_init(void)
{
    proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
    return 0;
}
device_initcall(proc_loadavg_init);
