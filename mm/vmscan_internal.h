// The reclaim request and the scanning engine that the reclaim drivers
// (direct reclaim and kswapd) run zone by zone.
#pragma once

#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/sched.h>

// Pages per list step, and the direct-reclaim goal.
constexpr unsigned long RECLAIM_CLUSTER = 32;
// The first and gentlest priority: a list of N pages yields N >> 12.
constexpr int DEF_PRIORITY = 12;

struct reclaim_control {
    unsigned long scanned_count;
    unsigned long freed_count;
    unsigned long free_goal;
    int hibernating;
    gfp_t gfp_mask;
    int allow_write;
    int allow_unmap;
    int allow_swap;
    int order;
    int priority;
    void* target_group;
    nodemask_t* nodemask;
};

// Isolation modes.
constexpr int ISOLATE_CLEAN = 1;
constexpr int ISOLATE_UNMAPPED = 2;
constexpr int ISOLATE_ASYNC_MIGRATE = 4;
constexpr int ISOLATE_UNEVICTABLE = 8;

static inline bool current_is_kswapd(void) { return current->task_flags & TSKF_KSWAPD; }

// The inactive anonymous list is short of its share of the anonymous pages.
bool inactive_anon_is_low(struct zone* zone);

extern "C" {
void shrink_lruvec(lruvec* lv, reclaim_control* rc);
unsigned long shrink_inactive_list(unsigned long count, lruvec* lv, reclaim_control* rc, int lru);
void shrink_active_list(unsigned long count, lruvec* lv, reclaim_control* rc, int lru);
unsigned long shrink_page_list(list_head* page_list, struct zone* zone, reclaim_control* rc, int unmap_flags,
                               unsigned long* ret_nr_dirty, unsigned long* ret_nr_writeback, bool force_reclaim);
unsigned long isolate_lru_pages(unsigned long count, lruvec* lv, list_head* dst, unsigned long* nr_scanned, int mode,
                                int lru);
int __isolate_lru_page(page* pg, int mode);
}

// The scan counts of the four evictable lists of one zone for one pass.
void get_scan_count(lruvec* lv, reclaim_control* rc, unsigned long nr[4]);
