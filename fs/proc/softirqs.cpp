// /proc/softirqs: the count of every soft-interrupt kind on every CPU.
#include "internal.h"

#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/seq_file.h>
#include <drelm/softirq.h>

static int show_softirqs(seq_file* p, void*)
{
    int i;
    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8d", i);
    seq_putc(p, '\n');

    for (int j = 0; j < NR_SOFTIRQS; j++) {
        seq_printf(p, "%12s:", softirq_to_name[j]);
        for_each_possible_cpu(i)
            seq_printf(p, " %10u", kstat_softirqs_cpu(j, i));
        seq_putc(p, '\n');
    }
    return 0;
}

static int softirqs_open(inode*, file* f) { return single_open(f, show_softirqs, nullptr); }

static const file_operations proc_softirqs_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softirqs_open,
    .release = single_release,
};

static int __init proc_softirqs_init(void)
{
    proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
    return 0;
}
device_initcall(proc_softirqs_init);
