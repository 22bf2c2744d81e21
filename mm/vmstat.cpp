// Memory statistics.  Page counts that change at high rates are kept per
// zone and system-wide through small per-CPU deltas that are folded into
// the shared counters only when they pass a per-CPU threshold (and every
// second by the periodic fold).  Events are plain per-CPU counters.
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/sysinfo.h>
#include <drelm/vmstat.h>
#include <drelm/blkdev.h>
#include <drelm/swap.h>
#include "internal.h"
#include "late_services.h"
#include <drelm/export.h>

extern "C" {
atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DEFINE_PER_CPU(vm_event_state, vm_event_states);
int sysctl_stat_interval = HZ;

const char* const vmstat_text[] = {
    // Zone statistics items.
    "nr_free_pages",
    "nr_inactive_anon",
    "nr_active_anon",
    "nr_inactive_file",
    "nr_active_file",
    "nr_unevictable",
    "nr_mlock",
    "nr_anon_pages",
    "nr_mapped",
    "nr_file_pages",
    "nr_dirty",
    "nr_writeback",
    "nr_slab_reclaimable",
    "nr_slab_unreclaimable",
    "nr_page_table_pages",
    "nr_kernel_stack",
    "nr_unstable",
    "nr_bounce",
    "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim",
    "nr_writeback_temp",
    "nr_isolated_anon",
    "nr_isolated_file",
    "nr_shmem",
    "nr_dirtied",
    "nr_written",
    "nr_anon_transparent_hugepages",
    "nr_free_cma",
    "nr_dirty_kept",
    // Writeback limits, computed when read.
    "nr_dirty_threshold",
    "nr_dirty_background_threshold",
    // Events.
    "pgpgin",
    "pgpgout",
    "pswpin",
    "pswpout",
    "pgalloc_normal",
    "pgalloc_movable",
    "pgfree",
    "pgactivate",
    "pgdeactivate",
    "pgfault",
    "pgmajfault",
    "pgrefill_normal",
    "pgrefill_movable",
    "pgsteal_kswapd_normal",
    "pgsteal_kswapd_movable",
    "pgsteal_direct_normal",
    "pgsteal_direct_movable",
    "pgscan_kswapd_normal",
    "pgscan_kswapd_movable",
    "pgscan_direct_normal",
    "pgscan_direct_movable",
    "pgscan_direct_throttle",
    "pginodesteal",
    "slabs_scanned",
    "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly",
    "pageoutrun",
    "allocstall",
    "pgrotated",
    "unevictable_pgs_culled",
    "unevictable_pgs_scanned",
    "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};
}
static_assert(ARRAY_SIZE(vmstat_text) == NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS);

extern "C" void __mod_zone_page_state(struct zone* zone, enum zone_stat_item item, int delta)
{
    zone_pageset* pcp = this_cpu_ptr(zone->pageset);
    s8* p = pcp->stat_diff + item;
    long x = delta + *p;
    long t = pcp->stats_threshold;

    if (unlikely(x > t || x < -t)) {
        zone_page_state_add(x, zone, item);
        x = 0;
    }
    *p = (s8)x;
}

extern "C" void mod_zone_page_state(struct zone* zone, enum zone_stat_item item, int delta)
{
    irq_save_guard irqs;
    __mod_zone_page_state(zone, item, delta);
}

// Stepping past the threshold folds the delta plus half a threshold, so a
// run of changes in the same direction has room before the next fold.
extern "C" void __inc_zone_state(struct zone* zone, enum zone_stat_item item)
{
    zone_pageset* pcp = this_cpu_ptr(zone->pageset);
    s8* p = pcp->stat_diff + item;
    s8 v = ++*p;
    s8 t = pcp->stats_threshold;

    if (unlikely(v > t)) {
        s8 overstep = t >> 1;
        zone_page_state_add(v + overstep, zone, item);
        *p = -overstep;
    }
}

extern "C" void __dec_zone_state(struct zone* zone, enum zone_stat_item item)
{
    zone_pageset* pcp = this_cpu_ptr(zone->pageset);
    s8* p = pcp->stat_diff + item;
    s8 v = --*p;
    s8 t = pcp->stats_threshold;

    if (unlikely(v < -t)) {
        s8 overstep = t >> 1;
        zone_page_state_add(v - overstep, zone, item);
        *p = overstep;
    }
}

extern "C" void __inc_zone_page_state(page* page, enum zone_stat_item item)
{
    __inc_zone_state(page_zone(page), item);
}

extern "C" void __dec_zone_page_state(page* page, enum zone_stat_item item)
{
    __dec_zone_state(page_zone(page), item);
}

extern "C" void inc_zone_state(struct zone* zone, enum zone_stat_item item)
{
    irq_save_guard irqs;
    __inc_zone_state(zone, item);
}

extern "C" void inc_zone_page_state(page* page, enum zone_stat_item item)
{
    inc_zone_state(page_zone(page), item);
}

extern "C" void dec_zone_page_state(page* page, enum zone_stat_item item)
{
    irq_save_guard irqs;
    __dec_zone_page_state(page, item);
}

unsigned long zone_page_state_snapshot(struct zone* zone, enum zone_stat_item item)
{
    long x = atomic_read(&zone->stat[item]);
    int cpu;
    for_each_online_cpu(cpu)
        x += per_cpu_ptr(zone->pageset, cpu)->stat_diff[item];
    return x < 0 ? 0 : x;
}

static int num_online_cpus_now(void) { return (int)cpumask_weight(cpu_online_mask); }

// The normal threshold grows with the CPU count and, logarithmically, with
// the zone size: 8 for 224 MB on two CPUs.
extern "C" int calculate_normal_threshold(struct zone* zone)
{
    unsigned long mem = zone->managed >> (27 - PAGE_SHIFT);
    int threshold = 2 * fls(num_online_cpus_now()) * (1 + fls(mem));
    return min(125, threshold);
}

// Under memory pressure the deltas must not hide the gap between the low
// and min watermarks.
extern "C" int calculate_pressure_threshold(struct zone* zone)
{
    long watermark_distance = (long)low_wmark_pages(zone) - (long)min_wmark_pages(zone);
    int threshold = max(1, (int)(watermark_distance / num_online_cpus_now()));
    return min(125, threshold);
}

extern "C" void refresh_zone_stat_thresholds(void)
{
    struct zone* zone;
    int cpu;

    for_each_populated_zone(zone) {
        int threshold = calculate_normal_threshold(zone);
        for_each_online_cpu(cpu)
            per_cpu_ptr(zone->pageset, cpu)->stats_threshold = (s8)threshold;

        // Where the deltas may hide more than the distance between the min
        // and low watermarks, free counts near the watermarks must be summed
        // exactly.
        unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        unsigned long max_drift = (unsigned long)num_online_cpus_now() * threshold;
        if (max_drift > tolerate_drift)
            zone->drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

extern "C" void set_pgdat_percpu_threshold(struct pgdat* pgdat, int (*calculate)(struct zone*))
{
    int cpu;
    for (int i = 0; i < pgdat->zone_count; i++) {
        struct zone* zone = &pgdat->zones[i];
        if (!zone->drift_mark)
            continue;
        int threshold = calculate(zone);
        for_each_possible_cpu(cpu)
            per_cpu_ptr(zone->pageset, cpu)->stats_threshold = (s8)threshold;
    }
}

// Folds a CPU's pending deltas into the zone and global counters.
extern "C" void refresh_cpu_vm_stats(int cpu)
{
    int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone* zone;

    for_each_populated_zone(zone) {
        zone_pageset* p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            if (!p->stat_diff[i])
                continue;
            unsigned long flags;
            local_irq_save(flags);
            int v = p->stat_diff[i];
            p->stat_diff[i] = 0;
            local_irq_restore(flags);
            atomic_add(v, &zone->stat[i]);
            global_diff[i] += v;
        }
        cond_resched();
    }

    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (global_diff[i])
            atomic_add(global_diff[i], &vm_stat[i]);
}

// The periodic fold: each CPU folds its own deltas once per interval.
static DEFINE_PER_CPU(delayed_work, vmstat_work);

static void vmstat_update(work_struct*)
{
    refresh_cpu_vm_stats(smp_processor_id());
    schedule_delayed_work(this_cpu_ptr(&vmstat_work), round_jiffies_relative(sysctl_stat_interval));
}

static void start_cpu_timer(int cpu)
{
    if (!mm_workqueue_up())
        return;
    delayed_work* work = &per_cpu(vmstat_work, cpu);
    mm_init_deferrable_work(work, vmstat_update);
    schedule_delayed_work_on(cpu, work, __round_jiffies_relative(HZ, cpu));
}

static int vmstat_cpuup_callback(notifier_block*, unsigned long action, void* hcpu)
{
    int cpu = (int)(long)hcpu;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        refresh_zone_stat_thresholds();
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_PREPARE:
        if (per_cpu(vmstat_work, cpu).work.func) {
            cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
            per_cpu(vmstat_work, cpu).work.func = nullptr;
        }
        break;
    case CPU_DOWN_FAILED:
        start_cpu_timer(cpu);
        break;
    case CPU_DEAD:
        refresh_zone_stat_thresholds();
        break;
    }
    return NOTIFY_OK;
}

static notifier_block vmstat_notifier __initdata = {vmstat_cpuup_callback, nullptr, 0};

// Starts the fold on every online CPU and on every CPU brought up later.
extern "C" int __init setup_vmstat(void)
{
    int cpu;
    mm_register_cpu_notifier(&vmstat_notifier);
    for_each_online_cpu(cpu)
        start_cpu_timer(cpu);
    return 0;
}
module_init(setup_vmstat);

extern "C" void drain_zonestat(struct zone* zone, zone_pageset* pset)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        if (pset->stat_diff[i]) {
            int v = pset->stat_diff[i];
            pset->stat_diff[i] = 0;
            atomic_add(v, &zone->stat[i]);
            atomic_add(v, &vm_stat[i]);
        }
    }
}

extern "C" void sum_vm_events(unsigned long* ret)
{
    int cpu;
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    for_each_online_cpu(cpu) {
        vm_event_state* this_state = &per_cpu(vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += this_state->event[i];
    }
}

extern "C" void all_vm_events(unsigned long* ret) { sum_vm_events(ret); }

extern "C" void vm_events_fold_cpu(int cpu)
{
    vm_event_state* fold_state = &per_cpu(vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
        fold_state->event[i] = 0;
    }
}

extern "C" bool skip_free_areas_node(unsigned int flags, int nid)
{
    return (flags & 0x1) && !node_isset(nid, node_states[N_MEMORY]);
}

static inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

static void show_migration_types(unsigned char type)
{
    static const char types[MIGRATE_TYPES] = {'U', 'E', 'M', 'R'};
    char tmp[MIGRATE_TYPES + 1];
    char* p = tmp;
    for (int i = 0; i < MIGRATE_TYPES; i++)
        if (type & (1 << i))
            *p++ = types[i];
    *p = '\0';
    printk("(%s) ", tmp);
}

// The free-area report printed with an allocation failure.
extern "C" void show_free_areas(unsigned int filter)
{
    struct zone* zone;
    int cpu;

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s per-cpu:\n", zone->name);
        for_each_online_cpu(cpu) {
            zone_pageset* pageset = per_cpu_ptr(zone->pageset, cpu);
            printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, pageset->high, pageset->batch,
                   pageset->count);
        }
    }

    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
           " free_cma:%lu\n",
           global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
           global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
           global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
           global_page_state(NR_UNEVICTABLE), global_page_state(NR_DIRTY),
           global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE),
           global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_RECLAIMABLE),
           global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_MAPPED),
           global_page_state(NR_SHMEM), global_page_state(NR_PAGE_TABLE_PAGES),
           global_page_state(NR_BOUNCE), global_page_state(NR_FREE_CMA));

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
               "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
               "isolated(anon):%lukB isolated(file):%lukB present:%lukB managed:%lukB "
               "mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB "
               "slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
               "pagetables:%lukB unstable:%lukB bounce:%lukB free_cma:%lukB "
               "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
               zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
               K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
               K(zone_page_state(zone, NR_ACTIVE_ANON)), K(zone_page_state(zone, NR_INACTIVE_ANON)),
               K(zone_page_state(zone, NR_ACTIVE_FILE)), K(zone_page_state(zone, NR_INACTIVE_FILE)),
               K(zone_page_state(zone, NR_UNEVICTABLE)), K(zone_page_state(zone, NR_ISOLATED_ANON)),
               K(zone_page_state(zone, NR_ISOLATED_FILE)), K(zone->present), K(zone->managed),
               K(zone_page_state(zone, NR_MLOCK)), K(zone_page_state(zone, NR_DIRTY)),
               K(zone_page_state(zone, NR_WRITEBACK)), K(zone_page_state(zone, NR_MAPPED)),
               K(zone_page_state(zone, NR_SHMEM)), K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
               K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
               zone_page_state(zone, NR_KERNEL_STACK) * 8,
               K(zone_page_state(zone, NR_PAGE_TABLE_PAGES)), K(zone_page_state(zone, NR_UNSTABLE)),
               K(zone_page_state(zone, NR_BOUNCE)), K(zone_page_state(zone, NR_FREE_CMA)),
               K(zone_page_state(zone, NR_WRITEBACK_TEMP)), zone->pages_scanned,
               zone->all_unreclaimable ? "yes" : "no");
        printk("lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(" %lu", zone->lowmem_reserve[i]);
        printk("\n");
    }

    for_each_populated_zone(zone) {
        unsigned long nr[MAX_ORDER], total = 0;
        unsigned char types[MAX_ORDER];

        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s: ", zone->name);

        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        for (int order = 0; order < MAX_ORDER; order++) {
            struct free_area* area = &zone->free_area[order];
            nr[order] = area->block_count;
            total += nr[order] << order;
            types[order] = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (!list_empty(&area->block_lists[type]))
                    types[order] |= 1 << type;
        }
        spin_unlock_irqrestore(&zone->lock, flags);

        for (int order = 0; order < MAX_ORDER; order++) {
            printk("%lu*%lukB ", nr[order], K(1ul << order));
            if (nr[order])
                show_migration_types(types[order]);
        }
        printk("= %lukB\n", K(total));
    }

    printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
    show_swap_cache_info();
}

// The memory part of the system-information record.
extern "C" void si_meminfo(struct sysinfo* val)
{
    val->totalram = totalram_pages;
    val->sharedram = 0;
    val->freeram = global_page_state(NR_FREE_PAGES);
    val->bufferram = nr_blockdev_pages();
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

EXPORT_SYMBOL(__dec_zone_page_state);
EXPORT_SYMBOL(__inc_zone_page_state);
EXPORT_SYMBOL(__mod_zone_page_state);
EXPORT_SYMBOL(all_vm_events);
EXPORT_SYMBOL(dec_zone_page_state);
EXPORT_SYMBOL(inc_zone_page_state);
EXPORT_SYMBOL(mod_zone_page_state);
EXPORT_SYMBOL(si_meminfo);
EXPORT_SYMBOL(sum_vm_events);
EXPORT_SYMBOL(vm_event_states);
EXPORT_SYMBOL(vm_stat);
