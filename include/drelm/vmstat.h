// Memory statistics: zone and global page counters kept through per-CPU
// deltas, and per-CPU event counters.
#pragma once

#include <drelm/types.h>
#include <drelm/mmzone.h>
#include <drelm/percpu.h>
#include <asm/atomic.h>

struct page;

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_NORMAL,
    PGALLOC_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGFAULT,
    PGMAJFAULT,
    PGREFILL_NORMAL,
    PGREFILL_MOVABLE,
    PGSTEAL_KSWAPD_NORMAL,
    PGSTEAL_KSWAPD_MOVABLE,
    PGSTEAL_DIRECT_NORMAL,
    PGSTEAL_DIRECT_MOVABLE,
    PGSCAN_KSWAPD_NORMAL,
    PGSCAN_KSWAPD_MOVABLE,
    PGSCAN_DIRECT_NORMAL,
    PGSCAN_DIRECT_MOVABLE,
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    ALLOCSTALL,
    PGROTATED,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 37);

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

struct work_struct;
struct notifier_block;
struct seq_operations;

extern "C" {
extern atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DECLARE_PER_CPU(vm_event_state, vm_event_states);
extern int sysctl_stat_interval;
extern const char* const vmstat_text[];

void __mod_zone_page_state(struct zone* zone, enum zone_stat_item item, int delta);
void mod_zone_page_state(struct zone* zone, enum zone_stat_item item, int delta);
void __inc_zone_state(struct zone* zone, enum zone_stat_item item);
void __dec_zone_state(struct zone* zone, enum zone_stat_item item);
void inc_zone_state(struct zone* zone, enum zone_stat_item item);
void __inc_zone_page_state(page* page, enum zone_stat_item item);
void __dec_zone_page_state(page* page, enum zone_stat_item item);
void inc_zone_page_state(page* page, enum zone_stat_item item);
void dec_zone_page_state(page* page, enum zone_stat_item item);

void refresh_zone_stat_thresholds(void);
int calculate_pressure_threshold(struct zone* zone);
int calculate_normal_threshold(struct zone* zone);
void set_pgdat_percpu_threshold(struct pgdat* pgdat, int (*calculate)(struct zone*));
void refresh_cpu_vm_stats(int cpu);
void drain_zonestat(struct zone* zone, zone_pageset* pset);
void sum_vm_events(unsigned long* ret);
void all_vm_events(unsigned long* ret);
void vm_events_fold_cpu(int cpu);
int setup_vmstat(void);

// The record iterators of /proc/vmstat, buddyinfo, pagetypeinfo, zoneinfo.
extern const seq_operations vmstat_op;
extern const seq_operations fragmentation_op;
extern const seq_operations pagetypeinfo_op;
extern const seq_operations zoneinfo_op;
}

static inline void __count_vm_event(enum vm_event_item item) { __this_cpu_inc(vm_event_states.event[item]); }
static inline void count_vm_event(enum vm_event_item item) { this_cpu_inc(vm_event_states.event[item]); }
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
    __this_cpu_add(vm_event_states.event[item], delta);
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_add(vm_event_states.event[item], delta);
}
// Events counted per zone: the event of the Normal zone plus the zone index.
#define __count_zone_vm_events(item, zone, delta) \
    __count_vm_events((enum vm_event_item)(item##_NORMAL + zone_idx(zone)), delta)

// Counter reads: deltas still on CPUs may make a value transiently negative,
// which reads as 0.
static inline unsigned long global_page_state(enum zone_stat_item item)
{
    long x = atomic_read(&vm_stat[item]);
    return x < 0 ? 0 : x;
}
static inline unsigned long zone_page_state(const struct zone* zone, enum zone_stat_item item)
{
    long x = atomic_read(&zone->stat[item]);
    return x < 0 ? 0 : x;
}
// The free count including every online CPU's pending delta.
unsigned long zone_page_state_snapshot(struct zone* zone, enum zone_stat_item item);

static inline void zone_page_state_add(long x, struct zone* zone, enum zone_stat_item item)
{
    atomic_add(x, &zone->stat[item]);
    atomic_add(x, &vm_stat[item]);
}

static inline void __mod_zone_freepage_state(struct zone* zone, int nr_pages, int)
{
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

static inline void __inc_zone_page_state_nr(struct zone* zone, enum zone_stat_item item)
{
    __inc_zone_state(zone, item);
}
static inline void dec_zone_state(struct zone* zone, enum zone_stat_item item)
{
    mod_zone_page_state(zone, item, -1);
}
