// Zone watermarks, lowmem reserves, Reserve pageblocks and the sizes of the
// per-CPU page lists.
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/math.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/vmstat.h>
#include "internal.h"

extern "C" {
// The start value holds until init_per_zone_wmark_min replaces it with one derived from the memory
// size; a write through the sysctl changes it afterwards.
int min_free_kbytes = 1024;
// A lower zone keeps back 1/32 of the pages managed above it. With 320,000 pages in Movable,
// Normal reserves 10,000 against allocations that could have used Movable.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
// Zero means the list sizes follow zone_batchsize; otherwise a list may hold the zone's managed
// pages divided by this number.
int percpu_pagelist_fraction;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
}

// Serialises the watermark updates made through setup_per_zone_wmarks. The double-underscore
// variant does not take it.
static DEFINE_MUTEX(zonelists_mutex);

static inline unsigned long zone_end_pfn(const struct zone* zone)
{
    return zone->start_pfn + zone->spanned;
}

// Pages of each zone kept from allocations and from the dirtyable count.
extern "C" void calculate_totalreserve_pages(void)
{
    // Depends on both the high watermarks and the lowmem reserves, so the functions that change
    // either one end by calling this.
    struct pgdat* pgdat;
    unsigned long reserve_pages = 0;

    for_each_online_pgdat(pgdat) {
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone* zone = pgdat->zones + i;
            unsigned long max = 0;
            // Starts at the zone's own index because setup_per_zone_lowmem_reserve fills no
            // entries below it. With reserves of 0 and 10,000 and a high watermark of 1,500, the
            // zone contributes 11,500 pages.
            for (int j = i; j < MAX_NR_ZONES; j++)
                if (zone->lowmem_reserve[j] > max)
                    max = zone->lowmem_reserve[j];
            max += high_wmark_pages(zone);
            // A small zone cannot keep back more pages than it manages.
            if (max > zone->managed)
                max = zone->managed;
            reserve_pages += max;
            zone->dirty_reserve = max;
        }
    }
    dirty_balance_reserve = reserve_pages;
    totalreserve_pages = reserve_pages;
}

// lowmem_reserve[j] of a zone is what it holds back from allocations that could have been served
// by zone j. For each j the walk goes down through the lower zones, and the zone's entry for
// itself is zero.
extern "C" void setup_per_zone_lowmem_reserve(void)
{
    struct pgdat* pgdat;

    for_each_online_pgdat(pgdat) {
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            struct zone* zone = pgdat->zones + j;
            unsigned long managed = zone->managed;

            zone->lowmem_reserve[j] = 0;
            int idx = j;
            while (idx) {
                idx--;
                // Raises a zero or negative ratio to 1 in the sysctl variable itself, which also
                // keeps the division below from dividing by zero.
                if (sysctl_lowmem_reserve_ratio[idx] < 1)
                    sysctl_lowmem_reserve_ratio[idx] = 1;
                struct zone* lower_zone = pgdat->zones + idx;
                lower_zone->lowmem_reserve[j] = managed / sysctl_lowmem_reserve_ratio[idx];
                // The next zone down is protected against the pages of all zones above it up to j,
                // so the sum grows as the walk descends.
                managed += lower_zone->managed;
            }
        }
    }
    calculate_totalreserve_pages();
}

// One invalid or reserved frame is enough to rule out the block; end_pfn itself is not looked at.
static bool pageblock_is_reserved(unsigned long start_pfn, unsigned long end_pfn)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
        if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn)))
            return true;
    return false;
}

// Marks up to two pageblocks of a zone "Reserve" (as many as the min
// watermark fills) and gives any further Reserve pageblock back to Movable.
// Called with the zone lock held.
static void setup_zone_migrate_reserve(struct zone* zone)
{
    // Starts at the first whole pageblock, so a partial block at the front of the zone is left
    // alone.
    unsigned long start_pfn = roundup(zone->start_pfn, pageblock_nr_pages);
    unsigned long end_pfn = zone_end_pfn(zone);
    // A min watermark of a single page already asks for one block, and anything above one block's
    // worth asks for two. A watermark of zero asks for none, and the Reserve blocks go back to
    // Movable.
    unsigned long reserve =
        roundup(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order;
    reserve = min(2ul, reserve);

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        page* page = pfn_to_page(pfn);
        int block_migratetype = get_pageblock_migratetype(page);

        if (reserve > 0) {
            unsigned long block_end_pfn = min(pfn + pageblock_nr_pages, end_pfn);
            if (pageblock_is_reserved(pfn, block_end_pfn))
                continue;
            // A block that is already Reserve uses up the quota, so repeated calls with the same
            // watermark keep the same blocks.
            if (block_migratetype == MIGRATE_RESERVE) {
                reserve--;
                continue;
            }
            if (block_migratetype == MIGRATE_MOVABLE) {
                set_pageblock_migratetype(page, MIGRATE_RESERVE);
                // The type and the lists must change together, or free pages would stay on the
                // Movable lists of a block marked Reserve.
                move_freepages_block(zone, page, MIGRATE_RESERVE);
                reserve--;
                continue;
            }
        }

        // A Reserve block gets here only once the quota is used up, since the branch above skips
        // it otherwise.
        if (block_migratetype == MIGRATE_RESERVE) {
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
            move_freepages_block(zone, page, MIGRATE_MOVABLE);
        }
    }
}

extern "C" void __setup_per_zone_wmarks(void)
{
    // Converts KB to pages, taking a negative setting as zero. With 4 KB pages, 1024 KB becomes
    // 256 pages.
    unsigned long pages_min = (unsigned long)(min_free_kbytes < 0 ? 0 : min_free_kbytes) >>
                              (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone* zone;

    for_each_zone(zone)
        lowmem_pages += zone->managed;

    for_each_zone(zone) {
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        // Each zone gets a share of pages_min in proportion to its size, and low and high lie a
        // quarter and a half above it. If pages_min is 1024 and a zone holds three quarters of the
        // memory, it gets 768, 960 and 1152. The product is formed in 64 bits.
        u64 tmp64 = (u64)pages_min * zone->managed;
        unsigned long tmp = lowmem_pages ? (unsigned long)(tmp64 / lowmem_pages) : 0;
        // Must be stored first: the next two lines and setup_zone_migrate_reserve read the min
        // watermark back.
        zone->watermark[WMARK_MIN] = tmp;
        zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + (tmp >> 2);
        zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + (tmp >> 1);
        setup_zone_migrate_reserve(zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    calculate_totalreserve_pages();
}

extern "C" void setup_per_zone_wmarks(void)
{
    mutex_guard g(&zonelists_mutex);
    __setup_per_zone_wmarks();
}

// The target ratio of active to inactive anonymous pages grows with the
// square root of the zone's size in gigabytes.
static void setup_per_zone_inactive_ratio(void)
{
    struct zone* zone;
    for_each_zone(zone) {
        // Whole gigabytes, rounded down: 1 GB gives a ratio of 3, 16 GB gives 12, and a zone below
        // 1 GB gets 1.
        unsigned long gb = zone->managed >> (30 - PAGE_SHIFT);
        zone->inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
    }
}

// min_free_kbytes grows with the square root of low memory: 16 MB gives
// 512 KB, 256 GB would reach the 64 MB cap.
extern "C" int __init init_per_zone_wmark_min(void)
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);

    // Doubling the result takes four times the memory: 4 GB gives 8192 KB and 16 GB gives 16384
    // KB.
    min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);
    if (min_free_kbytes < 128)
        min_free_kbytes = 128;
    if (min_free_kbytes > 65536)
        min_free_kbytes = 65536;
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    // Runs after the watermarks so that the totals it recomputes at its end include both parts.
    setup_per_zone_lowmem_reserve();
    setup_per_zone_inactive_ratio();
    return 0;
}
module_init(init_per_zone_wmark_min);

// The batch grows with the zone up to 512 KB worth of pages and is kept one
// below a power of two.
extern "C" int zone_batchsize(struct zone* zone)
{
    // Takes about a thousandth of the zone, caps it and quarters it. A 1 GB zone of 4 KB pages
    // goes 256, 128, 32 and returns 31. The smallest zones return 0, which setup_pageset turns
    // into a batch of 1 with a high mark of 0.
    unsigned long batch = zone->managed / 1024;
    if (batch * PAGE_SIZE > 512 * 1024)
        batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1)
        batch = 1;
    return (int)((1ul << (fls(batch + batch / 2) - 1)) - 1);
}

void pageset_set_high(zone_pageset* p, unsigned long high)
{
    // A quarter of high, held between 1 and PAGE_SHIFT * 8. With 4 KB pages the ceiling is 96:
    // high 200 gives 50, high 1000 gives 96.
    unsigned long batch = max(1ul, high / 4);
    if (high / 4 > PAGE_SHIFT * 8)
        batch = PAGE_SHIFT * 8;
    p->high = (int)high;
    p->batch = (int)batch;
}

static void setup_zone_pageset(struct zone* zone)
{
    int cpu;
    zone->pageset = alloc_percpu(zone_pageset);
    BUG_ON(!zone->pageset);
    // Covers possible CPUs, so one that comes online later finds its set ready.
    for_each_possible_cpu(cpu) {
        zone_pageset* pcp = per_cpu_ptr(zone->pageset, cpu);
        setup_pageset(pcp, zone_batchsize(zone));
        // An administrator's fraction overrides the sizes just set; zero skips the division.
        if (percpu_pagelist_fraction)
            pageset_set_high(pcp, zone->managed / percpu_pagelist_fraction);
    }
}

extern "C" void __init setup_per_cpu_pageset(void)
{
    struct zone* zone;
    // Zones without pages stay on boot_pageset.
    for_each_populated_zone(zone)
        setup_zone_pageset(zone);
}

// Gives a zone back the shared boot set, folding every CPU's pending
// statistics first.
extern "C" void zone_pcp_reset(struct zone* zone)
{
    int cpu;

    irq_save_guard irqs;
    // The shared set is not the zone's to free, so a second call does nothing. The pending counts
    // are drained first because they live in the memory that is about to be freed.
    if (zone->pageset != &boot_pageset) {
        for_each_online_cpu(cpu)
            drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
        free_percpu(zone->pageset);
        zone->pageset = &boot_pageset;
    }
}
