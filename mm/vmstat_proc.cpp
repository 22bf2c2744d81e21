// The memory statistics files of /proc: "vmstat", "buddyinfo",
// "pagetypeinfo" and "zoneinfo", and their start-up.
#include <drelm/cpumask.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include "internal.h"


// The snapshot of /proc/vmstat: the zone items, the two writeback limits
// and the events.
constexpr int VMSTAT_WORDS = NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS;
// vmstat_text is indexed by position in this snapshot, so a change in any of the item counts stops
// the build here until the names and this number are brought back into step.
static_assert(VMSTAT_WORDS == 68);

// Takes the whole snapshot up front, so the lines printed until the matching stop come from one
// set of values. The buffer hangs off seq_private, where vmstat_next and vmstat_show find it and
// vmstat_stop frees it. A start at a later position takes a new snapshot and resumes at that
// index.
static void* vmstat_start(seq_file* m, loff_t* pos)
{
    // Past the last word there is nothing to print, so the end is reported before a buffer is
    // allocated.
    if (*pos >= VMSTAT_WORDS)
        return nullptr;

    unsigned long* v = (unsigned long*)kmalloc(VMSTAT_WORDS * sizeof(unsigned long), GFP_KERNEL);
    // Stored before the check, so a failed allocation leaves a null here, which kfree accepts in
    // vmstat_stop.
    m->seq_private = v;
    if (!v)
        return ERR_PTR(-ENOMEM);

    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_page_state((enum zone_stat_item)i);
    // The dirty threshold, then the background threshold.
    global_dirty_limits(v + NR_VM_ZONE_STAT_ITEMS + 1, v + NR_VM_ZONE_STAT_ITEMS);

    // The events start right after the two limits. PGPGIN and PGPGOUT are indexes within this
    // part, not within the whole snapshot.
    unsigned long* ev = v + NR_VM_ZONE_STAT_ITEMS + 2;
    all_vm_events(ev);
    // Counted in sectors, shown in KB.
    ev[PGPGIN] /= 2;
    // The halving touches this private copy and not the live counters, so repeated reads don't
    // shrink them. 2048 sectors of 512 bytes show as 1024.
    ev[PGPGOUT] /= 2;
    return v + *pos;
}

static void* vmstat_next(seq_file* m, void*, loff_t* pos)
{
    (*pos)++;
    // The position is advanced even at the end, so a following start sees it past the last word
    // and ends the file too.
    if (*pos >= VMSTAT_WORDS)
        return nullptr;
    return (unsigned long*)m->seq_private + *pos;
}

static int vmstat_show(seq_file* m, void* arg)
{
    unsigned long* l = (unsigned long*)arg;
    // The element pointer is turned back into its index by its distance from the buffer start,
    // which works because start and next hand out pointers into that same buffer.
    unsigned long off = l - (unsigned long*)m->seq_private;
    seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
    return 0;
}

// seq_file pairs a stop with each start, also after a start that returned null or an error, so
// this must cope with no buffer.
static void vmstat_stop(seq_file* m, void*)
{
    kfree(m->seq_private);
    // A later start that returns at once at the end of the file allocates nothing; its stop must
    // then find null here and not the buffer freed above.
    m->seq_private = nullptr;
}

// The initialisers are positional and stop comes second, before next.
const seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};

// The node-walking files: position 0 is the one node, any later one ends
// the file.
static void* frag_start(seq_file*, loff_t* pos)
{
    struct pgdat* pgdat = first_online_pgdat();
    // Steps forward once per position and gives up when the nodes run out, so position 1 already
    // yields null with a single node.
    for (loff_t node = *pos; pgdat && node; node--)
        pgdat = next_online_pgdat(pgdat);
    return pgdat;
}

static void* frag_next(seq_file*, void* arg, loff_t* pos)
{
    (*pos)++;
    // The node itself is the iterator, so next needs no lookup by position.
    return next_online_pgdat((struct pgdat*)arg);
}

// The walk takes no lock and allocates nothing, but seq_file still calls a stop function.
static void frag_stop(seq_file*, void*) {}

// Prints each populated zone under its lock.
static void walk_zones_in_node(seq_file* m, struct pgdat* pgdat,
                               void (*print)(seq_file*, struct pgdat*, struct zone*))
{
    for (struct zone* zone = pgdat->zones; zone < pgdat->zones + MAX_NR_ZONES; zone++) {
        if (!populated_zone(zone))
            continue;
        unsigned long flags;
        // Interrupts stay off while print runs, so a callback must not sleep or take this lock
        // again. The lock keeps the free lists from changing while they are counted.
        spin_lock_irqsave(&zone->lock, flags);
        print(m, pgdat, zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
}

static void frag_show_print(seq_file* m, struct pgdat* pgdat, struct zone* zone)
{
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_number, zone->name);
    for (int order = 0; order < MAX_ORDER; ++order)
        seq_printf(m, "%6lu ", zone->free_area[order].block_count);
    seq_putc(m, '\n');
}

static int frag_show(seq_file* m, void* arg)
{
    walk_zones_in_node(m, (struct pgdat*)arg, frag_show_print);
    return 0;
}

// Gives one line per migrate type, with a column per order. block_count covers an order as a
// whole, so the split by type has to be found by walking the lists, and the time under the zone
// lock grows with the number of free blocks.
static void pagetypeinfo_showfree_print(seq_file* m, struct pgdat* pgdat, struct zone* zone)
{
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
        seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_number, zone->name,
                   migratetype_names[mtype]);
        for (int order = 0; order < MAX_ORDER; ++order) {
            unsigned long freecount = 0;
            list_head* curr;
            list_for_each(curr, &zone->free_area[order].block_lists[mtype])
                freecount++;
            seq_printf(m, "%6lu ", freecount);
        }
        seq_putc(m, '\n');
    }
}

// Counts pageblocks by the type recorded for their first frame, stepping one block at a time over
// the spanned range. A block whose first frame is not valid lies in a hole there and is left out.
static void pagetypeinfo_showblockcount_print(seq_file* m, struct pgdat* pgdat, struct zone* zone)
{
    unsigned long count[MIGRATE_TYPES] = {};
    unsigned long end_pfn = zone->start_pfn + zone->spanned;

    for (unsigned long pfn = zone->start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        int mtype = get_pageblock_migratetype(pfn_to_page(pfn));
        // The type indexes the array on the stack, so a value past its end is dropped and not
        // counted.
        if (mtype < MIGRATE_TYPES)
            count[mtype]++;
    }

    seq_printf(m, "Node %d, zone %8s ", pgdat->node_number, zone->name);
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
        seq_printf(m, "%12lu ", count[mtype]);
    seq_putc(m, '\n');
}

// Prints two tables in one record, walking the zones once for each. Nothing is changed on the way,
// so seq_file can call it again with a larger buffer if the text did not fit.
static int pagetypeinfo_show(seq_file* m, void* arg)
{
    struct pgdat* pgdat = (struct pgdat*)arg;

    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');

    // The 43 columns and a space match the 44-character prefix of the rows below (5+4+7+8+7+12+1),
    // so the order numbers stand above their counts. Change both formats together.
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int order = 0; order < MAX_ORDER; ++order)
        seq_printf(m, "%6d ", order);
    seq_putc(m, '\n');
    walk_zones_in_node(m, pgdat, pagetypeinfo_showfree_print);

    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
        seq_printf(m, "%12s ", migratetype_names[mtype]);
    seq_putc(m, '\n');
    walk_zones_in_node(m, pgdat, pagetypeinfo_showblockcount_print);
    return 0;
}

static void zoneinfo_show_print(seq_file* m, struct pgdat* pgdat, struct zone* zone)
{
    int cpu;

    seq_printf(m, "Node %d, zone %8s", pgdat->node_number, zone->name);
    seq_printf(m,
               "\n  pages free     %lu"
               "\n        min      %lu"
               "\n        low      %lu"
               "\n        high     %lu"
               "\n        scanned  %lu"
               "\n        spanned  %lu"
               "\n        present  %lu"
               "\n        managed  %lu",
               zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
               high_wmark_pages(zone), zone->pages_scanned, zone->spanned, zone->present,
               zone->managed);

    // The zone items come first in vmstat_text, so the item number serves as the name index, as it
    // does in /proc/vmstat.
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_printf(m, "\n    %-12s %lu", vmstat_text[i],
                   zone_page_state(zone, (enum zone_stat_item)i));

    // The first entry is printed apart so that the commas fall between values, as in "(0, 512)".
    seq_printf(m, "\n        protection: (%lu", zone->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_printf(m, ", %lu", zone->lowmem_reserve[i]);
    seq_printf(m, ")\n  pagesets");
    // Only online CPUs are listed, although the sets are set up for the possible ones.
    for_each_online_cpu(cpu) {
        zone_pageset* pageset = per_cpu_ptr(zone->pageset, cpu);
        seq_printf(m,
                   "\n    cpu: %i"
                   "\n              count: %i"
                   "\n              high:  %i"
                   "\n              batch: %i",
                   cpu, pageset->count, pageset->high, pageset->batch);
        seq_printf(m, "\n  vm stats threshold: %d", pageset->stats_threshold);
    }
    seq_printf(m,
               "\n  all_unreclaimable: %u"
               "\n  start_pfn:         %lu"
               "\n  inactive_ratio:    %u",
               zone->all_unreclaimable, zone->start_pfn, zone->inactive_ratio);
    seq_putc(m, '\n');
}

static int zoneinfo_show(seq_file* m, void* arg)
{
    walk_zones_in_node(m, (struct pgdat*)arg, zoneinfo_show_print);
    return 0;
}

extern "C" {
// The three files share the node walk and differ in their show function.
const seq_operations fragmentation_op = {frag_start, frag_stop, frag_next, frag_show};
const seq_operations pagetypeinfo_op = {frag_start, frag_stop, frag_next, pagetypeinfo_show};
const seq_operations zoneinfo_op = {frag_start, frag_stop, frag_next, zoneinfo_show};
}

static int fragmentation_open(inode*, file* f) { return seq_open(f, &fragmentation_op); }
static int pagetypeinfo_open(inode*, file* f) { return seq_open(f, &pagetypeinfo_op); }
static int vmstat_open(inode*, file* f) { return seq_open(f, &vmstat_op); }
static int zoneinfo_open(inode*, file* f) { return seq_open(f, &zoneinfo_op); }

// The order must match the names in vmstat_proc_init, which pairs the two arrays by index.
static const file_operations proc_vmstat_files[] = {
    {.llseek = seq_lseek, .read = seq_read, .open = fragmentation_open, .release = seq_release},
    {.llseek = seq_lseek, .read = seq_read, .open = pagetypeinfo_open, .release = seq_release},
    {.llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release},
    {.llseek = seq_lseek, .read = seq_read, .open = zoneinfo_open, .release = seq_release},
};

// The statistics files join the fold started by setup_vmstat.
static int __init vmstat_proc_init(void)
{
    // Entry i is served by proc_vmstat_files[i]. A new file needs an entry at the same place in
    // both arrays and a higher loop bound.
    static const char* const names[] = {"buddyinfo", "pagetypeinfo", "vmstat", "zoneinfo"};
    for (int i = 0; i < 4; i++)
        proc_create(names[i], S_IFREG | 0444, nullptr, &proc_vmstat_files[i]);
    return 0;
}
module_init(vmstat_proc_init);
