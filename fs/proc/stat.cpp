// /proc/stat: CPU times, interrupt counts, context switches, boot time,
// forks and softirq counts.
#include "internal.h"

#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/irqnr.h>
#include <drelm/jiffies.h>
#include <drelm/kernel_stat.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/softirq.h>
#include <drelm/timekeeping.h>

// Prints kernel activity counters as one text snapshot, with the summed CPU line ahead of the
// lines for single CPUs. stat_open sizes a buffer in advance and hands it to the seq_file, and
// show_stat later adds up the per-CPU counters and fills that buffer in one call. put_cpu_times
// formats both kinds of CPU line, so their columns agree.
static void put_cpu_times(seq_file* p, const u64* t)
{
    // Readers take the columns by position, so this list fixes the order independently of the
    // enum's values.
    static constexpr cpu_usage_stat order[] = {
        CPUTIME_USER, CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
        CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL,  CPUTIME_GUEST, CPUTIME_GUEST_NICE,
    };
    for (cpu_usage_stat s : order)
        seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(t[s]));
    seq_putc(p, '\n');
}

static int show_stat(seq_file* p, void*)
{
    u64 sums[NR_STATS] = {};
    u64 sum = 0;
    u64 sum_softirq = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    timespec boottime;
    int i;

    getboottime(&boottime);

    // Possible rather than online CPUs are summed, so the totals do not drop when a CPU goes
    // offline.
    for_each_possible_cpu(i) {
        for (int s = 0; s < NR_STATS; s++)
            sums[s] += kcpustat_cpu(i).cpustat[s];
        sum += kstat_cpu(i).irqs_sum;
        for (int j = 0; j < NR_SOFTIRQS; j++) {
            unsigned int softirq_stat = kstat_softirqs_cpu(j, i);
            per_softirq_sums[j] += softirq_stat;
            sum_softirq += softirq_stat;
        }
    }

    // This space and the one put_cpu_times writes before its first number give the total line two
    // spaces after cpu.
    seq_puts(p, "cpu ");
    put_cpu_times(p, sums);

    for_each_online_cpu(i) {
        seq_printf(p, "cpu%d", i);
        put_cpu_times(p, kcpustat_cpu(i).cpustat);
    }

    seq_printf(p, "intr %llu", (unsigned long long)sum);
    for (unsigned int j = 0; j < (unsigned int)nr_irqs; j++)
        seq_put_decimal_ull(p, ' ', kstat_irqs(j));

    seq_printf(p,
               "\nctxt %llu\n"
               "btime %lu\n"
               "processes %lu\n"
               "procs_running %lu\n"
               "procs_blocked %lu\n",
               nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(),
               nr_iowait());

    seq_printf(p, "softirq %llu", (unsigned long long)sum_softirq);
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, ' ', per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

// The buffer grows with the CPU and interrupt counts so that one read
// always holds the whole file.
static int stat_open(inode*, file* f)
{
    // With 8 possible CPUs and 256 interrupts this comes to 1024 + 1024 + 512 = 2560 bytes.
    size_t size = 1024 + 128 * num_possible_cpus();
    size += 2 * nr_irqs;
    if (size > 4 * 1024 * 1024)
        size = 4 * 1024 * 1024;

    auto* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;

    int res = single_open(f, show_stat, nullptr);
    if (!res) {
        auto* m = static_cast<seq_file*>(f->f_private);
        m->seq_buf = buf;
        // ksize reports the usable size of the allocation, which can exceed the size asked for.
        m->seq_size = ksize(buf);
    } else {
        // single_open failed, so no seq_file has taken over the buffer.
        kfree(buf);
    }
    return res;
}

static const file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

static int __init proc_stat_init(void)
{
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    return 0;
}
device_initcall(proc_stat_init);
