// The sysctl handlers of the watermarks, the lowmem reserves and the
// per-CPU list sizes: each parses the value, then recomputes what depends
// on it.
#include <drelm/cpumask.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/sysctl.h>
#include "internal.h"

// Hands the value to the generic sysctl parser, which stores it in the table's variable, and then
// carries the new setting into the running zones. The watermarks are recomputed under their mutex,
// and the handlers below do the same job for the lowmem reserves and the per-CPU list limits.
extern "C" int min_free_kbytes_sysctl_handler(ctl_table* table, int write, void* buffer,
                                              size_t* lenp, loff_t* ppos)
{
    proc_dointvec(table, write, buffer, lenp, ppos);
    if (write)
        setup_per_zone_wmarks();
    return 0;
}

extern "C" int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, void* buffer,
                                                   size_t* lenp, loff_t* ppos)
{
    proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Runs on reads too; unchanged ratios give the same reserves. Ratios below 1 are raised to 1
    // in there.
    setup_per_zone_lowmem_reserve();
    return 0;
}

extern "C" int percpu_pagelist_fraction_sysctl_handler(ctl_table* table, int write, void* buffer,
                                                       size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // A fraction of zero leaves the present list sizes in place and must not reach the division
    // below.
    if (!write || ret < 0 || !percpu_pagelist_fraction)
        return ret;

    struct zone* zone;
    int cpu;
    for_each_populated_zone(zone) {
        for_each_possible_cpu(cpu) {
            unsigned long high = zone->managed / percpu_pagelist_fraction;
            pageset_set_high(per_cpu_ptr(zone->pageset, cpu), high);
        }
    }
    return 0;
}
