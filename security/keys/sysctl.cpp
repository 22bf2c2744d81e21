// The quota limits and the collector's delay under /proc/sys/kernel/keys.
#include "internal.h"
#include <drelm/sysctl.h>

namespace {
// proc_dointvec_minmax takes its bounds by address, so they are variables that last as long as the
// table, not plain constants.
int zero = 0;
int one = 1;
int int_max = 0x7fffffff;
}  // namespace

extern "C" {

// A write outside extra1 to extra2 is refused and leaves the variable as it was. The four quota
// limits therefore stay at 1 or more, while gc_delay may be 0. The empty last entry marks the end
// of the table.
ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {},
};

}  // extern "C"
