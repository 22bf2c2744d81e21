// /proc/cpuinfo: the platform's processor-information iterator.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/seq_file.h>

extern "C" const seq_operations cpuinfo_op;

static int cpuinfo_open(inode*, file* f) { return seq_open(f, &cpuinfo_op); }

static const file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

static int __init proc_cpuinfo_init(void)
{
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}
device_initcall(proc_cpuinfo_init);
