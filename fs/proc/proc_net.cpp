// /proc/net: the directory of the network namespace's files.  Only the
// initial namespace exists, so the directory is its own.
#include "internal.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <net/net_namespace.h>

extern "C" int __init proc_net_init(void)
{
    proc_dir_entry* dir = proc_net_mkdir(&init_net, "net", nullptr);
    if (!dir)
        return -ENOMEM;
    init_net.proc_net = dir;
    init_net.proc_net_stat = proc_mkdir("stat", dir);
    return 0;
}
