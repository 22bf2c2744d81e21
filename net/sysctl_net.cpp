// The "net" branch of the sysctl tree and the core network tunables.
#include "socket_internal.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sysctl.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace {

int min_sndbuf = 1;

ctl_table net_core_table[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

ctl_table empty[1];

int __init sysctl_core_init(void)
{
    init_net.core.sysctl_somaxconn = 128;
    if (!register_sysctl("net/core", net_core_table))
        return -ENOMEM;
    if (!register_sysctl("net/core", netns_core_table))
        return -ENOMEM;
    return 0;
}
fs_initcall(sysctl_core_init);

}  // namespace

extern "C" int __init net_sysctl_init(void)
{
    // /proc/sys/net exists even before anything registers under it.
    if (!register_sysctl("net", empty))
        return -ENOMEM;
    return 0;
}
