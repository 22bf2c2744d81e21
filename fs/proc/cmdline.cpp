// /proc/cmdline: the boot command line in force.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/seq_file.h>

static int cmdline_proc_show(seq_file* m, void*)
{
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}

static int cmdline_proc_open(inode*, file* f) { return single_open(f, cmdline_proc_show, nullptr); }

static const file_operations cmdline_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cmdline_proc_open,
    .release = single_release,
};

static int __init proc_cmdline_init(void)
{
    proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
    return 0;
}
device_initcall(proc_cmdline_init);
