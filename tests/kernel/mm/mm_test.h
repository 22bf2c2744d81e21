// Helpers shared by the memory manager's tests.
#pragma once

#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/vmstat.h>

// Free pages of the system, exactly: every CPU's page lists emptied and
// every CPU's pending statistics deltas counted in.
static inline unsigned long exact_free_pages()
{
    drain_all_pages();
    unsigned long sum = 0;
    struct zone* zone;
    for_each_populated_zone(zone)
        sum += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    return sum;
}
