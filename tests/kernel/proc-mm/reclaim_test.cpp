// The reclaim drivers' arithmetic on the booted system: shrinker pressure
// with its deferred work, the scan counts per LRU list in each balancing
// mode, the node balance test and waking kswapd.
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/swap.h>
#include <drelm/shrinker.h>
#include <drelm/sched.h>
#include <drelm/vmstat.h>
#include <drelm/printk.h>
#include "../../../mm/vmscan_internal.h"

namespace {

struct test_shrinker {
    shrinker s;
    int objects;
    int scan_calls;
    bool refuse;  // a scan answers -1: cannot make progress now
};

test_shrinker* owner(shrinker* s) { return container_of(s, test_shrinker, s); }

int count_or_scan(shrinker* s, shrink_args* args)
{
    test_shrinker* t = owner(s);
    if (!args->scan_count)
        return t->objects;
    t->scan_calls++;
    if (t->refuse)
        return -1;
    t->objects -= (int)args->scan_count;
    return t->objects;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, reclaim, shrinker_pressure_and_deferred_work)
{
    static const struct {
        unsigned long scanned, lru_pages;
        long deferred_before;
        bool refuse;
        int scan_calls;
        long deferred_after;
        int objects_after;
    } cases[] = {
        // 64 x 1000 / 1001 = 63: less than a batch, all of it deferred.
        {32, 1000, 0, false, 0, 63, 1000},
        // The deferred work joins the next call's: 63 + 63 = 126, still short.
        {32, 1000, 63, false, 0, 126, 1000},
        // 2000 x 1000 / 1001 = 1998, under twice the cache: 15 batches of
        // 128 run and 78 is carried.
        {1000, 1000, 0, false, 15, 78, 1000 - 15 * 128},
        // A refusing cache stops at the first batch; the rest waits.
        {1000, 1000, 0, true, 1, 1998, 1000},
        // No pages scanned counts as 32.
        {0, 1000, 0, false, 0, 63, 1000},
    };
    for (const auto& c : cases) {
        test_shrinker t = {};
        t.s.shrink = count_or_scan;
        t.s.seeks = DEFAULT_SEEKS;
        t.objects = 1000;
        t.refuse = c.refuse;
        register_shrinker(&t.s);
        atomic_long_set(&t.s.deferred, c.deferred_before);
        shrink_args args = {GFP_KERNEL, 0};
        shrink_slab(&args, c.scanned, c.lru_pages);
        unregister_shrinker(&t.s);
        KEXPECT_EQ(t.scan_calls, c.scan_calls);
        KEXPECT_EQ(atomic_long_read(&t.s.deferred), c.deferred_after);
        KEXPECT_EQ(t.objects, c.objects_after);
    }
}

KTEST_STAGE(KTEST_LATE, reclaim, scan_counts_per_mode)
{
    // A zone of our own: only its counters and watermarks are read.
    static struct zone z;
    static const struct {
        const char* what;
        long swap_pages;
        int swappiness;
        int priority;
        int allow_swap;
        unsigned long free, ia, aa, ifile, afile, high;
        unsigned long expect[4];
    } cases[] = {
        {"no free swap: anonymous lists untouched", 0, 60, 0, 1, 10000, 4096, 4096, 4096, 8192, 100,
         {0, 0, 4096, 8192}},
        {"priority 0 scans every list in full", 100, 60, 0, 1, 10000, 4096, 4096, 4096, 8192, 100,
         {4096, 4096, 4096, 8192}},
        {"swap not allowed", 100, 60, 0, 0, 10000, 4096, 4096, 4096, 8192, 100, {0, 0, 4096, 8192}},
        {"cache cannot refill the zone: anonymous only", 100, 60, 2, 1, 100, 4096, 4096, 400, 400, 1000,
         {1024, 1024, 0, 0}},
        {"enough inactive cache: file only", 100, 60, 2, 1, 10000, 4096, 4096, 8192, 4096, 100,
         {0, 0, 2048, 1024}},
        {"swappiness 0 keeps anonymous pages even at priority 0", 100, 0, 0, 1, 10000, 4096, 4096, 4096, 8192,
         100, {0, 0, 4075, 8151}},
    };
    long saved_swap = atomic_long_read(&nr_swap_pages);
    int saved_swappiness = vm_swappiness;
    for (const auto& c : cases) {
        z = {};
        spin_lock_init(&z.lru_list_lock);
        z.watermark[WMARK_HIGH] = c.high;
        atomic_set(&z.stat[NR_FREE_PAGES], (int)c.free);
        atomic_set(&z.stat[NR_INACTIVE_ANON], (int)c.ia);
        atomic_set(&z.stat[NR_ACTIVE_ANON], (int)c.aa);
        atomic_set(&z.stat[NR_INACTIVE_FILE], (int)c.ifile);
        atomic_set(&z.stat[NR_ACTIVE_FILE], (int)c.afile);
        reclaim_control rc = {};
        rc.priority = c.priority;
        rc.allow_swap = c.allow_swap;
        rc.gfp_mask = GFP_KERNEL;
        atomic_long_set(&nr_swap_pages, c.swap_pages);
        vm_swappiness = c.swappiness;
        unsigned long nr[4];
        get_scan_count(&z.lruvec, &rc, nr);
        atomic_long_set(&nr_swap_pages, saved_swap);
        vm_swappiness = saved_swappiness;
        for (int lru = 0; lru < 4; lru++) {
            if (!KEXPECT_EQ(nr[lru], c.expect[lru]))
                printk("  case: %s, list %d\n", c.what, lru);
        }
    }
}

KTEST_STAGE(KTEST_LATE, reclaim, balance_and_wakeup)
{
    pgdat* node = &contig_page_data;
    struct zone* z = &node->zones[0];
    KASSERT_TRUE(node->kswapd_task != nullptr);

    // At boot memory is plentiful: balanced for single pages and blocks.
    KEXPECT_TRUE(pgdat_balanced(node, 0, 0));
    KEXPECT_TRUE(pfmemalloc_watermark_ok(node));

    // A zone above its low watermark records the order but lets kswapd
    // sleep on.
    unsigned long wakeups = node->kswapd_task->nvcsw + node->kswapd_task->nivcsw;
    int saved_order = node->kswapd_order;
    wakeup_kswapd(z, 3, 0);
    KEXPECT_EQ(node->kswapd_order, 3);
    node->kswapd_order = saved_order;
    KEXPECT_EQ(node->kswapd_task->nvcsw + node->kswapd_task->nivcsw, wakeups);

    // A high watermark past the free pages unbalances the node; a zone
    // nothing can be freed from counts as balanced.
    unsigned long saved_high = z->watermark[WMARK_HIGH];
    z->watermark[WMARK_HIGH] = z->managed * 2;
    KEXPECT_FALSE(pgdat_balanced(node, 0, 0));
    KEXPECT_FALSE(pgdat_balanced(node, 3, 0));
    z->all_unreclaimable = 1;
    KEXPECT_TRUE(pgdat_balanced(node, 0, 0));
    z->all_unreclaimable = 0;
    z->watermark[WMARK_HIGH] = saved_high;
}
