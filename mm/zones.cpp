// The memory node and its zones: sizing from the registered memory ranges,
// the initialisation of every page record, the per-zone page wait tables,
// the zone list allocations walk, and large boot-time hash tables.
#include <drelm/bootmem.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/memblock.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/stop_machine.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/vmstat.h>
#include <asm/pgtable.h>
#include "internal.h"
#include <drelm/export.h>

extern "C" {
// The one memory node of the system. Its zones, zone list and frame counts are filled in by the
// functions below.
struct pgdat contig_page_data = {.boot_data = bootmem_node_data};

// Marks node 0 as a member of the four listed states from the start.
nodemask_t node_states[NR_NODE_STATES] = {{{1}}, {{1}}, {{1}}, {{1}}};
// Index of the zone from which Movable is cut. The bounds of that zone also limit Movable.
int movable_zone;
unsigned long vm_total_pages;
// Set by build_all_zonelists when memory is too small to sort pageblocks by migrate type.
int page_group_by_mobility_disabled;
unsigned long highest_memmap_pfn;
// Summed up by free_area_init_core and used by alloc_large_system_hash to size its tables.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
// When nonzero, hash tables that are not early ones come from vmalloc space.
int hashdist;

const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

// Stands in as the pageset of every zone until setup_per_cpu_pageset, so its counts belong to no
// single zone.
DEFINE_PER_CPU(zone_pageset, boot_pageset);
}

static unsigned long dma_reserve __initdata;
// Zone bounds in page frames, the lower included and the upper not. The Movable entries stay zero,
// since that range comes from zone_movable_pfn.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
// First frame of Movable on the node; zero means there is no such zone.
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
// In pages, from the command line. find_zone_movable_pfns_for_nodes may raise this one to meet the
// other and counts it down as it places memory.
static unsigned long required_kernelcore __initdata;
static unsigned long required_movablecore __initdata;

constexpr unsigned long PAGES_PER_WAITQUEUE = 256;

extern "C" struct pgdat* first_online_pgdat(void) { return &contig_page_data; }
// With one node the walk ends after the first step, which is what stops the node and zone loops.
extern "C" struct pgdat* next_online_pgdat(struct pgdat*) { return nullptr; }

extern "C" struct zone* next_zone(struct zone* zone)
{
    struct pgdat* pgdat = zone->node;
    // Zones of a node lie side by side in an array, so the next one is the next element until the
    // last is reached.
    if (zone < pgdat->zones + MAX_NR_ZONES - 1)
        return zone + 1;
    pgdat = next_online_pgdat(pgdat);
    return pgdat ? pgdat->zones : nullptr;
}

// Every zone is on node 0, so the node mask never excludes one.
extern "C" zonelist_entry* next_zones_zonelist(zonelist_entry* z, int highest_zoneidx,
                                               nodemask_t*, struct zone** zone)
{
    // Entries run from the highest zone index down, so skipping the too-high ones at the front is
    // enough. No length check is needed: the terminator has index 0 and a null zone, which stops
    // this loop and then the caller's.
    while (zonelist_zone_idx(z) > highest_zoneidx)
        z++;
    *zone = zonelist_zone(z);
    return z;
}

// Sums what the zones up to the given index manage above their high watermarks. It walks the zone
// list, so the list must have been built.
extern "C" unsigned long nr_free_zone_pages(int offset)
{
    zonelist_entry* z;
    struct zone* zone;
    unsigned long sum = 0;

    for_each_zone_zonelist(zone, z, &contig_page_data.zonelist, offset) {
        unsigned long size = zone->managed;
        unsigned long high = high_wmark_pages(zone);
        // A zone at or below its watermark adds nothing; subtracting regardless would wrap the
        // unsigned value.
        if (size > high)
            sum += size - high;
    }
    return sum;
}

extern "C" unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(gfp_zone(GFP_USER)); }

extern "C" unsigned long nr_free_pagecache_pages(void)
{
    return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
}

// Queries over the registered memory ranges; NID_ANY means every node.

extern "C" unsigned long __init find_min_pfn_for_node(int nid)
{
    unsigned long min_pfn = ~0ul;
    unsigned long start_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
        min_pfn = min(min_pfn, start_pfn);

    // No range lowered the start value, so there is no memory for this node. The caller gets frame
    // 0 after a warning.
    if (min_pfn == ~0ul) {
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
        return 0;
    }
    return min_pfn;
}

extern "C" unsigned long __init find_min_pfn_with_active_regions(void)
{
    return find_min_pfn_for_node(NID_ANY);
}

// Gives the outer bounds of the node's memory, holes between ranges included. A node without
// ranges yields 0 and 0.
extern "C" void __init get_pfn_range_for_nid(unsigned int nid, unsigned long* start_pfn,
                                             unsigned long* end_pfn)
{
    unsigned long this_start, this_end;
    int i;

    *start_pfn = ~0ul;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, (int)nid, &this_start, &this_end, nullptr) {
        *start_pfn = min(*start_pfn, this_start);
        *end_pfn = max(*end_pfn, this_end);
    }
    if (*start_pfn == ~0ul)
        *start_pfn = 0;
}

extern "C" unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                                        unsigned long range_end_pfn)
{
    // Starts with the whole range as a hole and takes away the memory found in it. For frames 100
    // to 200 with memory at 50-120 and 150-300, 100 - 20 - 50 leaves 30 absent.
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        // A range wholly outside collapses to zero length at one of the edges and so subtracts
        // nothing.
        start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

extern "C" unsigned long __init absent_pages_in_range(unsigned long start_pfn,
                                                      unsigned long end_pfn)
{
    return __absent_pages_in_range(NID_ANY, start_pfn, end_pfn);
}

// Searches the ranges one by one; -1 tells the caller that the frame lies in a hole.
extern "C" int __init __early_pfn_to_nid(unsigned long pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, NID_ANY, &start_pfn, &end_pfn, &nid)
        if (start_pfn <= pfn && pfn < end_pfn)
            return nid;
    return -1;
}

extern "C" int __init early_pfn_to_nid(unsigned long pfn)
{
    int nid = __early_pfn_to_nid(pfn);
    // Frames in a hole are assigned to node 0.
    return nid >= 0 ? nid : 0;
}

// With a single node no range boundary constrains the alignment.
extern "C" unsigned long __init node_map_pfn_alignment(void) { return 0; }

// The frames of all ranges, for the Movable placement.
static unsigned long __init early_calculate_totalpages(void)
{
    unsigned long totalpages = 0;
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, NID_ANY, &start_pfn, &end_pfn, nullptr)
        totalpages += end_pfn - start_pfn;
    return totalpages;
}

// Places the start of the Movable zone so that the kernel core stays below
// it.  Nothing happens without "kernelcore" or "movablecore".
static void __init find_zone_movable_pfns_for_nodes(void)
{
    unsigned long totalpages = early_calculate_totalpages();

    // "movablecore" is turned into the kernel core it leaves over, and the larger of the two
    // demands wins. With 262,144 pages and 65,536 movable, the core is 196,608. A request at or
    // above the total leaves a core of 0, and without "kernelcore" no Movable zone is made.
    if (required_movablecore) {
        required_movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
        unsigned long corepages =
            totalpages > required_movablecore ? totalpages - required_movablecore : 0;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    if (!required_kernelcore)
        return;

    movable_zone = ZONE_NORMAL;
    unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
    unsigned long kernelcore_remaining = required_kernelcore;
    unsigned long start_pfn, end_pfn;
    int i;
    const int nid = 0;

    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        // The lower bound is zero at first and then follows the core memory already placed.
        start_pfn = max(start_pfn, zone_movable_pfn[nid]);
        if (start_pfn >= end_pfn)
            continue;

        // Memory below the usable start is kernel core by necessity.
        if (start_pfn < usable_startpfn) {
            unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
            kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
            required_kernelcore -= min(kernel_pages, required_kernelcore);
            if (end_pfn <= usable_startpfn) {
                zone_movable_pfn[nid] = end_pfn;
                continue;
            }
            start_pfn = usable_startpfn;
        }

        // Takes core memory from the ranges in order until the demand is met. With ranges 0-1000
        // and 2000-5000 and a core of 1500, the first gives 1000 pages and the second 500, which
        // puts the start at 2500 before the rounding below.
        unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
        zone_movable_pfn[nid] = start_pfn + size_pages;
        required_kernelcore -= min(required_kernelcore, size_pages);
        kernelcore_remaining -= size_pages;
        if (!kernelcore_remaining)
            break;
    }

    // Keeps the zone boundary from falling inside a block of the largest buddy order.
    zone_movable_pfn[nid] = roundup(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
}

// Cuts a zone's range at the Movable start.
static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
                                                      unsigned long node_end_pfn,
                                                      unsigned long* zone_start_pfn,
                                                      unsigned long* zone_end_pfn)
{
    // With Normal at 0-8000 and a Movable start of 6144, Normal becomes 0-6144 and Movable
    // 6144-8000. A zone that starts at or past the Movable start becomes empty. Zero leaves the
    // range as it is.
    unsigned long movable = zone_movable_pfn[nid];
    if (!movable)
        return;
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = movable;
        *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
    } else if (*zone_start_pfn < movable && *zone_end_pfn > movable) {
        *zone_end_pfn = movable;
    } else if (*zone_start_pfn >= movable) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

// Length of the zone within the node, holes included.
static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type)
{
    unsigned long node_start_pfn, node_end_pfn;
    get_pfn_range_for_nid(nid, &node_start_pfn, &node_end_pfn);
    unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
    adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn,
                                       &zone_end_pfn);

    // The zone lies wholly outside the node's memory.
    if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn)
        return 0;
    zone_end_pfn = min(zone_end_pfn, node_end_pfn);
    zone_start_pfn = max(zone_start_pfn, node_start_pfn);
    // After the cuts the end can lie at or before the start, for example when the rounded Movable
    // start passes the end of memory. That counts as empty and must not wrap.
    return zone_end_pfn > zone_start_pfn ? zone_end_pfn - zone_start_pfn : 0;
}

// Must apply the same Movable cut as zone_spanned_pages_in_node, because callers subtract this
// result from that one.
static unsigned long __init zone_absent_pages_in_node(int nid, unsigned long zone_type)
{
    unsigned long node_start_pfn, node_end_pfn;
    get_pfn_range_for_nid(nid, &node_start_pfn, &node_end_pfn);
    unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
    unsigned long zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
    unsigned long zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
    adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn,
                                       &zone_end_pfn);
    // A Movable start beyond the end of memory gives a reversed range, which has no holes to
    // count.
    if (zone_end_pfn < zone_start_pfn)
        return 0;
    return __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
}

static void __init calculate_node_totalpages(struct pgdat* pgdat)
{
    unsigned long totalpages = 0, realtotalpages;
    // Two passes: the first adds up the spans, the second takes the holes back out. The node thus
    // records both the frames it covers and those backed by memory.
    for (int i = 0; i < MAX_NR_ZONES; i++)
        totalpages += zone_spanned_pages_in_node(pgdat->node_number, i);
    pgdat->frames_spanned = totalpages;

    realtotalpages = totalpages;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        realtotalpages -= zone_absent_pages_in_node(pgdat->node_number, i);
    pgdat->frames_present = realtotalpages;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_number, realtotalpages);
}

// Pages the page records of a zone take: the spanned count, or the present
// one when holes make up more than a sixteenth.
static unsigned long __init calc_memmap_size(unsigned long spanned, unsigned long present)
{
    unsigned long pages = spanned;
    // For 1500 present pages the limit is 1593: a span of 1590 is charged in full, a span of 1600
    // is charged as 1500.
    if (spanned > present + (present >> 4))
        pages = present;
    return PAGE_ALIGN(pages * sizeof(page)) >> PAGE_SHIFT;
}

// Aims at one queue per 256 pages, rounded up to a power of two and held between 4 and 4096. A
// zone of 262,144 pages gets 1024 queues.
static unsigned long wait_table_hash_nr_entries(unsigned long pages)
{
    unsigned long size = 1;
    pages /= PAGES_PER_WAITQUEUE;
    while (size < pages)
        size <<= 1;
    size = min(size, 4096ul);
    return max(size, 4ul);
}

static int zone_wait_table_init(struct zone* zone, unsigned long zone_size_pages)
{
    zone->wait_table_size = wait_table_hash_nr_entries(zone_size_pages);
    // The size is a power of two, so its lowest set bit is its logarithm: 1024 gives 10.
    zone->wait_table_shift = __ffs(zone->wait_table_size);
    size_t alloc_size = zone->wait_table_size * sizeof(wait_queue_head_t);

    // Before the slab allocator is up, the table has to come from boot memory; a zone set up later
    // takes it from vmalloc.
    if (!slab_is_available())
        zone->wait_table = (wait_queue_head_t*)__alloc_bootmem_node_nopanic(
            zone->node, alloc_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    else
        zone->wait_table = (wait_queue_head_t*)vmalloc(alloc_size);
    if (!zone->wait_table)
        return -ENOMEM;

    for (unsigned long i = 0; i < zone->wait_table_size; ++i)
        init_waitqueue_head(zone->wait_table + i);
    return 0;
}

static void zone_init_free_lists(struct zone* zone)
{
    unsigned int order, t;
    for_each_migratetype_order(order, t) {
        // An empty list head points to itself, so the heads must be set up before a block can be
        // added.
        INIT_LIST_HEAD(&zone->free_area[order].block_lists[t]);
        zone->free_area[order].block_count = 0;
    }
}

extern "C" int init_currently_empty_zone(struct zone* zone, unsigned long zone_start_pfn,
                                         unsigned long size)
{
    // The step that can fail comes first, so an error leaves the zone's start and the node's zone
    // count untouched.
    int ret = zone_wait_table_init(zone, size);
    if (ret)
        return ret;
    // One past this zone's index, so setting up the zones in ascending order leaves the highest
    // used one here.
    zone->node->zone_count = zone_idx(zone) + 1;
    zone->start_pfn = zone_start_pfn;
    zone_init_free_lists(zone);
    return 0;
}

extern "C" void lruvec_init(struct lruvec* lruvec)
{
    // Clears the structure before the lists are made, since zeroing afterwards would wipe the
    // heads.
    memset(lruvec, 0, sizeof(*lruvec));
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        INIT_LIST_HEAD(&lruvec->lists[lru]);
}

// Every valid frame of the zone gets its zone and section, one reference,
// no mapping and the reserved flag; each pageblock starts out Movable.
extern "C" void memmap_init_zone(unsigned long size, int nid, unsigned long zone,
                                 unsigned long start_pfn)
{
    struct zone* z = &NODE_DATA(nid)->zones[zone];
    unsigned long end_pfn = start_pfn + size;
    // Reads the zone's start and span, so both must be set before this runs.
    unsigned long zone_end = z->start_pfn + z->spanned;

    // Only ever raised, so it ends up as the last frame of the highest zone set up.
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        if (!pfn_valid(pfn))
            continue;
        page* page = pfn_to_page(pfn);
        set_page_links(page, (enum zone_type)zone, nid, pfn);
        init_page_count(page);
        reset_page_mapcount(page);
        SetPageReserved(page);
        // The type belongs to a whole pageblock, so it is written once, at the block's first
        // frame, and only for frames inside the zone.
        if (z->start_pfn <= pfn && pfn < zone_end && !(pfn & (pageblock_nr_pages - 1)))
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        INIT_LIST_HEAD(&page->lru);
    }
}

// Fills in the zones in index order and lays them end to end from the node's first frame. Later
// steps of the loop read fields set by earlier ones, so the order within it matters.
static void __init free_area_init_core(struct pgdat* pgdat)
{
    int nid = pgdat->node_number;
    unsigned long zone_start_pfn = pgdat->first_pfn;

    init_waitqueue_head(&pgdat->kswapd_wait);
    init_waitqueue_head(&pgdat->pfmemalloc_wait);

    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone* zone = pgdat->zones + j;
        unsigned long size = zone_spanned_pages_in_node(nid, j);
        unsigned long realsize = size - zone_absent_pages_in_node(nid, j);
        unsigned long freesize = realsize;

        unsigned long memmap_pages = calc_memmap_size(size, realsize);
        // The page records live in the memory they describe, so their cost comes off the managed
        // count but not off the present one. If they would need more than there is, the count is
        // left unreduced and a warning is printed.
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
                       memmap_pages);
        } else {
            printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
                   memmap_pages, freesize);
        }

        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }

        // Feeds the default sizes of the large hash tables, so those must be allocated after the
        // zones are set up.
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;

        zone->spanned = size;
        zone->present = realsize;
        // zone_batchsize below works from this count, so it has to be stored before the message is
        // printed.
        zone->managed = freesize;
        zone->name = zone_names[j];
        spin_lock_init(&zone->lock);
        spin_lock_init(&zone->lru_list_lock);
        zone->node = pgdat;
        // Gives the zone a usable pageset before the per-CPU allocator can supply its own.
        zone->pageset = &boot_pageset;
        if (zone->present)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present,
                   zone_batchsize(zone));
        lruvec_init(&zone->lruvec);
        // An empty zone keeps its name, locks and LRU lists, so walks over the zones can touch it,
        // but it gets no wait table, free lists or page records.
        if (!size)
            continue;

        int ret = init_currently_empty_zone(zone, zone_start_pfn, size);
        // Without its wait table the zone is unusable, so boot stops here.
        BUG_ON(ret);
        memmap_init_zone(size, nid, j, zone_start_pfn);
        // The next zone starts where this one ends, holes included.
        zone_start_pfn += size;
    }
}

// The size and hole arguments go unused: sizes come from the zone bounds and the registered
// ranges.
extern "C" void __init free_area_init_node(int nid, unsigned long*, unsigned long node_start_pfn,
                                           unsigned long*)
{
    struct pgdat* pgdat = NODE_DATA(nid);

    // The node is expected to be untouched; a zone count or reclaim zone already set means it was
    // initialised before.
    WARN_ON(pgdat->zone_count || pgdat->kswapd_zone);
    pgdat->node_number = nid;
    // Number and first frame must be in place before the two calls below, which read them.
    pgdat->first_pfn = node_start_pfn;
    calculate_node_totalpages(pgdat);
    free_area_init_core(pgdat);
}

extern "C" void __init free_area_init(unsigned long* zones_size)
{
    free_area_init_node(0, zones_size, 0, nullptr);
}

// Works out the zone bounds, places Movable, logs the layout and then initialises the node. The
// bounds must be complete before the last step, since the zone sizes are computed from them.
extern "C" void __init free_area_init_nodes(unsigned long* max_zone_pfn)
{
    unsigned long start_pfn, end_pfn;
    int i, nid;

    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    arch_zone_lowest_possible_pfn[ZONE_NORMAL] = find_min_pfn_with_active_regions();
    // The caller passes the frame after the last one, so the messages below subtract one byte to
    // print an inclusive end.
    arch_zone_highest_possible_pfn[ZONE_NORMAL] = max_zone_pfn[ZONE_NORMAL];

    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();

    printk("Zone ranges:\n");
    for (i = 0; i < MAX_NR_ZONES; i++) {
        // Movable has no bounds of its own in these arrays; its start is printed per node below.
        if (i == ZONE_MOVABLE)
            continue;
        printk("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %0#10lx-%0#10lx]\n", arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                    (arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }

    printk("Movable zone start for each node\n");
    for (i = 0; i < MAX_NUMNODES; i++)
        if (zone_movable_pfn[i])
            printk("  Node %d: %#010lx\n", i, zone_movable_pfn[i] << PAGE_SHIFT);

    printk("Early memory node ranges\n");
    for_each_mem_pfn_range(i, NID_ANY, &start_pfn, &end_pfn, &nid)
        printk("  node %3d: [mem %#010lx-%#010lx]\n", nid, start_pfn << PAGE_SHIFT,
               (end_pfn << PAGE_SHIFT) - 1);

    free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

// Size options: a missing value is an error; pages beyond 32 bits warn.
static int __init cmdline_parse_core(char* p, unsigned long* core)
{
    if (!p)
        return -EINVAL;
    // memparse accepts size suffixes, so "512M" with 4 KB pages becomes 131,072 pages. A rest
    // smaller than a page is dropped.
    unsigned long long coremem = memparse(p, &p);
    *core = (unsigned long)(coremem >> PAGE_SHIFT);
    WARN_ON((coremem >> PAGE_SHIFT) > ~0ul);
    return 0;
}

static int __init cmdline_parse_kernelcore(char* p)
{
    return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char* p)
{
    return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

// The shared boot pageset: every freed page goes straight back to the
// buddy lists until the zones get their own sets.
void setup_pageset(zone_pageset* p, unsigned long batch)
{
    // Drops the set's count and lists, so it must hold no pages at this point.
    memset(p, 0, sizeof(*p));
    // A batch of 31 gives a high mark of 186. A batch of 0 keeps a high mark of 0 while the stored
    // batch becomes 1.
    p->high = 6 * batch;
    p->batch = max(1ul, batch);
    for (int t = 0; t < MIGRATE_PCPTYPES; t++)
        INIT_LIST_HEAD(&p->lists[t]);
}

// Has the signature stop_machine expects, and its argument is not used because there is one node
// to build for.
static int __build_all_zonelists(void*)
{
    struct pgdat* pgdat = &contig_page_data;
    struct zonelist* zl = &pgdat->zonelist;
    int nr = 0;

    // Populated zones from the highest index down.
    for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
        struct zone* zone = pgdat->zones + zone_type;
        if (populated_zone(zone))
            zl->entries[nr++] = {zone, zone_type};
    }
    // The null zone ends a walk, and index 0 is low enough to stop next_zones_zonelist for
    // whatever zone limit it was given.
    zl->entries[nr] = {nullptr, 0};
    zl->cache = nullptr;

    int cpu;
    for_each_possible_cpu(cpu)
        setup_pageset(&per_cpu(boot_pageset, cpu), 0);
    return 0;
}

static const char* const zonelist_order_name[3] = {"Default", "Node", "Zone"};

extern "C" void build_all_zonelists(struct pgdat* pgdat, struct zone*)
{
    // While booting, nothing else is walking the list yet, so it can be built directly.
    if (system_state == SYSTEM_BOOTING) {
        __build_all_zonelists(nullptr);
    } else {
        // A rebuild while running must not race the allocators' walks.
        stop_machine(__build_all_zonelists, pgdat, nullptr);
    }

    // Has to follow the rebuild, because the count is taken by walking the new list.
    vm_total_pages = nr_free_pagecache_pages();
    // With less than one pageblock for each migrate type, the types could not each have a block of
    // their own, so grouping is switched off.
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

    printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
           zonelist_order_name[2], page_group_by_mobility_disabled ? "off" : "on",
           (long)vm_total_pages);
}

extern "C" void __init page_alloc_init(void) {}

// Taking one off first keeps an exact power as it is: 1000 and 1024 both give 1024.
static unsigned long roundup_pow_of_two_ul(unsigned long n) { return 1ul << fls(n - 1); }
// Rounds down: 1024 and 1500 both give 10.
static int ilog2_ul(unsigned long n) { return fls(n) - 1; }

// Allocates a table with a power-of-two number of buckets, so users can mask a hash value. With
// numentries 0 there is one bucket per 2^scale bytes of kernel memory: 1 GB with scale 14 gives
// 65,536 buckets, or 512 KB at 8 bytes each. The result is not null, since failure panics.
extern "C" void* __init alloc_large_system_hash(const char* tablename, unsigned long bucketsize,
                                                unsigned long numentries, int scale, int flags,
                                                unsigned int* hash_shift, unsigned int* hash_mask,
                                                unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void* table = nullptr;

    if (!numentries) {
        // Scale by the kernel's memory, counted in whole megabytes.
        numentries = roundup(nr_kernel_pages, (1ul << 20) / PAGE_SIZE);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);

        // For a small table hash_shift is also an input, the least size allowed, so it must point
        // to a set value.
        if (unlikely(flags & HASH_SMALL)) {
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *hash_shift))
                numentries = 1ul << *hash_shift;
        } else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
            // A table takes up at least a page, so a smaller one is enlarged to fill it.
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    numentries = roundup_pow_of_two_ul(numentries);

    // Without a limit from the caller, the table may use a sixteenth of memory.
    if (max == 0)
        max = (((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4) / bucketsize;
    // At most 2^31 entries, so that the shift that builds the 32-bit mask below stays in range.
    max = min(max, 0x80000000ull);

    // The upper limit is applied last and wins if the two conflict.
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;

    // Rounds down, so a limit that is not a power of two is still respected: 3,000,000 becomes
    // 2^21.
    log2qty = ilog2_ul(numentries);

    // Halves the table after a failed attempt until it fits or is down to a page. A size too large
    // for the buddy allocator makes no attempt and is halved as well. On success the count is not
    // lowered, so log2qty and size describe the table obtained.
    do {
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY)
            table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
        else if (hashdist)
            table = __vmalloc(size, GFP_ATOMIC, PAGE_KERNEL);
        else if (get_order(size) < MAX_ORDER)
            table = alloc_pages_exact(size, GFP_ATOMIC);
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);

    printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename,
           1l << log2qty, ilog2_ul(size) - PAGE_SHIFT, size);

    // Both outputs are optional. For 65,536 buckets they are 16 and 65,535.
    if (hash_shift)
        *hash_shift = log2qty;
    if (hash_mask)
        *hash_mask = (1u << log2qty) - 1;
    return table;
}

EXPORT_SYMBOL(contig_page_data);
EXPORT_SYMBOL(movable_zone);
EXPORT_SYMBOL(node_states);
EXPORT_SYMBOL(nr_free_buffer_pages);
