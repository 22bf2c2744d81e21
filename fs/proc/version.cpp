// /proc/version: the version banner with the reader's system names.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/seq_file.h>
#include <drelm/utsname.h>

// The banner's format with the build's user, host and compiler filled in.
extern "C" const char drelm_proc_banner[];

static int version_proc_show(seq_file* m, void*)
{
    seq_printf(m, drelm_proc_banner, utsname()->sysname, utsname()->release, utsname()->version);
    return 0;
}

static int version_proc_open(inode*, file* f) { return single_open(f, version_proc_show, nullptr); }

static const file_operations version_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = version_proc_open,
    .release = single_release,
};

static int __init proc_version_init(void)
{
    proc_create("version", 0, nullptr, &version_proc_fops);
    return 0;
}
device_initcall(proc_version_init);
