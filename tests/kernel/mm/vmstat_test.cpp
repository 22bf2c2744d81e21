// Memory statistics and sizing: per-CPU deltas and their thresholds, the
// threshold formulas, watermark and reserve computation, per-CPU list
// sizes, and the zone set-up figures.
#include <drelm/ktest.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/math.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/preempt.h>
#include <drelm/timer.h>
#include <drelm/vmstat.h>
#include "../../../mm/internal.h"

namespace {

// A zone of its own whose counters are taken back out of the global ones.
class [[nodiscard]] stat_zone {
public:
    stat_zone()
    {
        z.pageset = alloc_percpu(zone_pageset);
        z.name = "ktest";
    }
    ~stat_zone()
    {
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            atomic_sub(atomic_read(&z.stat[i]), &vm_stat[i]);
        free_percpu(z.pageset);
    }
    zone_pageset* pcp() { return this_cpu_ptr(z.pageset); }
    struct zone z = {};
};

}  // namespace

KTEST_STAGE(KTEST_CORE, vmstat, deltas_fold_past_the_threshold)
{
    stat_zone sz;
    KASSERT_NE(sz.z.pageset, (zone_pageset*)nullptr);
    unsigned long flags;
    local_irq_save(flags);
    sz.pcp()->stats_threshold = 8;

    // Eight increments stay in the delta; the ninth folds 9 + 4 and leaves -4.
    for (int i = 0; i < 8; i++)
        __inc_zone_state(&sz.z, NR_BOUNCE);
    int after8 = atomic_read(&sz.z.stat[NR_BOUNCE]);
    int diff8 = sz.pcp()->stat_diff[NR_BOUNCE];
    __inc_zone_state(&sz.z, NR_BOUNCE);
    int after9 = atomic_read(&sz.z.stat[NR_BOUNCE]);
    int diff9 = sz.pcp()->stat_diff[NR_BOUNCE];

    // Decrements mirror it: from -4, five more reach -9 and fold -9 - 4.
    for (int i = 0; i < 5; i++)
        __dec_zone_state(&sz.z, NR_BOUNCE);
    int after_dec = atomic_read(&sz.z.stat[NR_BOUNCE]);
    int diff_dec = sz.pcp()->stat_diff[NR_BOUNCE];

    // A larger change folds at once when it passes the threshold.
    __mod_zone_page_state(&sz.z, NR_DIRTY, 5);
    int dirty_small = atomic_read(&sz.z.stat[NR_DIRTY]);
    __mod_zone_page_state(&sz.z, NR_DIRTY, 4);
    int dirty_big = atomic_read(&sz.z.stat[NR_DIRTY]);
    local_irq_restore(flags);

    KEXPECT_EQ(after8, 0);
    KEXPECT_EQ(diff8, 8);
    KEXPECT_EQ(after9, 13);
    KEXPECT_EQ(diff9, -4);
    KEXPECT_EQ(after_dec, 13 - 13);
    KEXPECT_EQ(diff_dec, 4);
    KEXPECT_EQ(dirty_small, 0);
    KEXPECT_EQ(dirty_big, 9);

    // Draining moves what is left into the zone's counter.
    drain_zonestat(&sz.z, sz.pcp());
    KEXPECT_EQ(atomic_read(&sz.z.stat[NR_BOUNCE]), 4);
    KEXPECT_EQ(sz.pcp()->stat_diff[NR_BOUNCE], 0);
}

KTEST_STAGE(KTEST_CORE, vmstat, negative_counters_read_as_zero)
{
    stat_zone sz;
    atomic_set(&sz.z.stat[NR_WRITEBACK_TEMP], -3);
    KEXPECT_EQ(zone_page_state(&sz.z, NR_WRITEBACK_TEMP), 0ul);
    atomic_set(&sz.z.stat[NR_WRITEBACK_TEMP], 0);
}

KTEST_STAGE(KTEST_CORE, vmstat, threshold_formulas)
{
    int n = (int)cpumask_weight(cpu_online_mask);
    static const struct {
        unsigned long managed;
        int two_cpus;  // the threshold with two CPUs online
    } cases[] = {{57344, 8}, {2000000, 28}, {0, 4}, {100000000, 52}};
    for (const auto& c : cases) {
        struct zone z = {};
        z.managed = c.managed;
        int expect = min(125, 2 * fls(n) * (1 + fls(c.managed >> 15)));
        KEXPECT_EQ(calculate_normal_threshold(&z), expect);
        if (n == 2)
            KEXPECT_EQ(calculate_normal_threshold(&z), c.two_cpus);
    }

    struct zone z = {};
    z.watermark[WMARK_MIN] = 100;
    z.watermark[WMARK_LOW] = 100 + 10 * n;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 10);
    z.watermark[WMARK_LOW] = 100;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 1);
    z.watermark[WMARK_LOW] = 100 + 1000 * n;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 125);
}

KTEST_STAGE(KTEST_CORE, vmstat, per_cpu_list_sizes)
{
    static const struct {
        unsigned long managed;
        int batch;
    } cases[] = {{131072, 31}, {1000000, 31}, {65536, 15}, {4095, 0}, {16384, 3}, {0, 0}};
    for (const auto& c : cases) {
        struct zone z = {};
        z.managed = c.managed;
        KEXPECT_EQ(zone_batchsize(&z), c.batch);
    }

    zone_pageset p;
    setup_pageset(&p, 31);
    KEXPECT_EQ(p.high, 186);
    KEXPECT_EQ(p.batch, 31);
    KEXPECT_EQ(p.count, 0);
    setup_pageset(&p, 0);
    KEXPECT_EQ(p.high, 0);
    KEXPECT_EQ(p.batch, 1);
    pageset_set_high(&p, 57344 / 8);
    KEXPECT_EQ(p.high, 7168);
    KEXPECT_EQ(p.batch, 96);
    pageset_set_high(&p, 200);
    KEXPECT_EQ(p.batch, 50);
}

KTEST_STAGE(KTEST_CORE, vmstat, watermarks_and_reserves_follow_min_free)
{
    struct zone* z = &contig_page_data.zones[ZONE_NORMAL];
    int saved = min_free_kbytes;

    min_free_kbytes = 1915;
    setup_per_zone_wmarks();
    unsigned long tmp = (unsigned long)((u64)(1915 / 4) * z->managed / z->managed);
    KEXPECT_EQ(min_wmark_pages(z), tmp);
    KEXPECT_EQ(low_wmark_pages(z), tmp + tmp / 4);
    KEXPECT_EQ(high_wmark_pages(z), tmp + tmp / 2);
    setup_per_zone_lowmem_reserve();
    // With only the Normal zone populated the totals are its high mark.
    KEXPECT_EQ(totalreserve_pages, min(high_wmark_pages(z), z->managed));
    KEXPECT_EQ(dirty_balance_reserve, totalreserve_pages);
    KEXPECT_EQ(z->lowmem_reserve[ZONE_NORMAL], 0ul);

    // The first computation takes the square root of low memory in KB x 16.
    unsigned long lowmem_kb = nr_free_buffer_pages() * 4;
    init_per_zone_wmark_min();
    unsigned long expect = int_sqrt(lowmem_kb * 16);
    expect = clamp(expect, 128ul, 65536ul);
    KEXPECT_EQ((unsigned long)min_free_kbytes, expect);
    KEXPECT_EQ(z->inactive_ratio, z->managed < 262144 ? 1u : (unsigned)int_sqrt(10 * (z->managed >> 18)));

    min_free_kbytes = saved;
    setup_per_zone_wmarks();
}

KTEST_STAGE(KTEST_CORE, vmstat, zone_figures)
{
    struct zone* z = &contig_page_data.zones[ZONE_NORMAL];
    // Without kernelcore or movablecore the Movable zone is empty and not
    // on the zone list.
    KEXPECT_EQ(contig_page_data.zones[ZONE_MOVABLE].present, 0ul);
    KEXPECT_EQ(contig_page_data.zonelist.entries[0].zone, z);
    KEXPECT_EQ(contig_page_data.zonelist.entries[1].zone, (struct zone*)nullptr);
    KEXPECT_STREQ(z->name, "Normal");
    KEXPECT_LE(z->present, z->spanned);
    KEXPECT_LE(z->managed, z->present);
    // The wait table: a power of two between 4 and 4096, about one per 256 pages.
    KEXPECT_EQ(z->wait_table_size & (z->wait_table_size - 1), 0ul);
    KEXPECT_GE(z->wait_table_size, min(4096ul, max(4ul, z->spanned / 256)));
    KEXPECT_EQ(1ul << z->wait_table_shift, z->wait_table_size);

    // Every valid frame's record names its zone and section.
    unsigned long pfn = z->start_pfn;
    while (!pfn_valid(pfn))
        pfn++;
    page* p = pfn_to_page(pfn);
    KEXPECT_EQ(page_to_pfn(p), pfn);
    KEXPECT_EQ(page_zone(p), z);
    KEXPECT_EQ(page_to_section(p), pfn >> PFN_SECTION_SHIFT);
    KEXPECT_EQ(__pfn_to_section(0x7fffff), &mem_section[127]);
    KEXPECT_EQ(pfn_to_page(0x800000), (page*)nullptr);
    KEXPECT_FALSE(pfn_valid(0x800000));
}

// This image runs on the default board (512 MB) with "qmem=232M": the
// kernel owns 24 MB at the bottom and the 256 MB above physical 512 MB;
// the 232 MB between stay reserved.
KTEST_STAGE(KTEST_CORE, vmstat, memory_figures_match_the_board)
{
    KEXPECT_EQ(num_physpages, (512ul << 20) >> PAGE_SHIFT);

    unsigned long managed = 0;
    struct zone* zone;
    for_each_populated_zone(zone)
        managed += zone->managed;
    // The zero pages are taken out of the pages handed over.
    KEXPECT_LE(totalram_pages, managed);
    KEXPECT_GE(totalram_pages + 8, managed);
    // Less the image, the page records of two sections and the boot-time
    // tables, all from the low 24 MB.
    KEXPECT_LE(totalram_pages, (280ul << 20) >> PAGE_SHIFT);
    KEXPECT_GE(totalram_pages, (268ul << 20) >> PAGE_SHIFT);
    KEXPECT_LE(global_page_state(NR_FREE_PAGES), totalram_pages);

    KEXPECT_TRUE(PageReserved(pfn_to_page(PFN_DOWN(24ul << 20))));
    KEXPECT_TRUE(PageReserved(pfn_to_page(PFN_DOWN((256ul << 20) - 1))));
    KEXPECT_FALSE(PageReserved(pfn_to_page(PFN_DOWN(0x20000000ul + (128ul << 20)))));
    // Frames of the absent section between have no records.
    KEXPECT_FALSE(pfn_valid(PFN_DOWN(0x18000000ul)));
}

// Each CPU folds its pending deltas about once a second from the system
// workqueue.
KTEST_STAGE(KTEST_LATE, vmstat, periodic_fold_reaches_the_counters)
{
    struct zone* z = &contig_page_data.zones[ZONE_NORMAL];
    preempt_disable();
    int cpu = smp_processor_id();
    zone_pageset* pcp = per_cpu_ptr(z->pageset, cpu);
    long before = atomic_read(&z->stat[NR_BOUNCE]);
    unsigned long flags;
    local_irq_save(flags);
    __mod_zone_page_state(z, NR_BOUNCE, 1);
    int held = pcp->stat_diff[NR_BOUNCE];
    local_irq_restore(flags);
    preempt_enable();
    // Below the threshold the change waits in this CPU's delta.
    KEXPECT_GT(pcp->stats_threshold, 1);
    KEXPECT_NE(held, 0);

    for (int i = 0; i < 50 && pcp->stat_diff[NR_BOUNCE]; i++)
        msleep(100);
    KEXPECT_EQ(pcp->stat_diff[NR_BOUNCE], 0);
    KEXPECT_EQ(atomic_read(&z->stat[NR_BOUNCE]), before + held);
    mod_zone_page_state(z, NR_BOUNCE, -1);
}
