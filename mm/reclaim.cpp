// When and how hard memory is reclaimed: direct reclaim in an allocating
// task that found no free page, the kswapd thread that keeps the zones above
// their high watermarks in the background, and the registry of caches
// (shrinkers) that both ask to give objects back in proportion to the pages
// they scanned.
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/rwsem.h>
#include <drelm/shrinker.h>
#include <drelm/sched.h>
#include <drelm/printk.h>
#include <drelm/vmstat.h>
#include <drelm/math64.h>
#include <drelm/kthread.h>
#include <drelm/wait.h>
#include <drelm/init.h>
#include <drelm/err.h>
#include <drelm/oom.h>
#include <drelm/backing-dev.h>
#include <drelm/buffer_head.h>
#include <drelm/writeback.h>
#include <drelm/gfp.h>
#include "vmscan_internal.h"

extern "C" {
// How eagerly reclaim swaps anonymous pages rather than dropping cache.
int vm_swappiness = 60;

LIST_HEAD(shrinker_list);
// Registration writes, scanning reads; a scanner that cannot get it
// does not wait.
DECLARE_RWSEM(shrinker_rwsem);

void register_shrinker(shrinker* s)
{
    atomic_long_set(&s->deferred, 0);
    rwsem_write_guard g(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
}

void unregister_shrinker(shrinker* s)
{
    rwsem_write_guard g(&shrinker_rwsem);
    list_del(&s->list);
}

// One pressure step over every shrinker: each cache is asked for a share of
// its objects proportional to the share of pages the caller scanned, with
// what earlier calls could not do carried over in its deferred count.
// Returns the number of objects freed.
unsigned long shrink_slab(shrink_args* args, unsigned long nr_pages_scanned, unsigned long lru_pages)
{
    unsigned long ret = 0;

    if (nr_pages_scanned == 0)
        nr_pages_scanned = SWAP_CLUSTER_MAX;
    // Someone is registering: assume progress rather than wait.
    if (!down_read_trylock(&shrinker_rwsem))
        return 1;

    for (shrinker* s : list_entries(&shrinker_list, &shrinker::list)) {
        long batch_size = s->batch ? s->batch : SHRINK_BATCH;

        args->scan_count = 0;
        long max_pass = s->shrink(s, args);
        if (max_pass <= 0)
            continue;

        long nr = atomic_long_xchg(&s->deferred, 0);
        long total_scan = nr;
        unsigned long long delta = (4ULL * nr_pages_scanned) / s->seeks;
        delta *= max_pass;
        delta = div64_u64(delta, lru_pages + 1);
        total_scan += (long)delta;
        if (total_scan < 0) {
            printk(KERN_ERR "%s: %pF negative objects to delete nr=%ld\n", __func__, s->shrink, total_scan);
            total_scan = max_pass;
        }
        // A large backlog alone may not empty a cache.
        if ((long)delta < max_pass / 4)
            total_scan = total_scan < max_pass / 2 ? total_scan : max_pass / 2;
        if (total_scan > max_pass * 2)
            total_scan = max_pass * 2;

        while (total_scan >= batch_size) {
            args->scan_count = 0;
            int nr_before = s->shrink(s, args);
            args->scan_count = batch_size;
            int shrink_ret = s->shrink(s, args);
            if (shrink_ret == -1)
                break;
            if (shrink_ret < nr_before)
                ret += nr_before - shrink_ret;
            count_vm_events(SLABS_SCANNED, batch_size);
            total_scan -= batch_size;
            cond_resched();
        }

        if (total_scan > 0)
            atomic_long_add(total_scan, &s->deferred);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return ret;
}

unsigned long zone_reclaimable_pages(struct zone* zone)
{
    unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
    return nr;
}

unsigned long global_reclaimable_pages(void)
{
    unsigned long nr = global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_INACTIVE_ANON);
    return nr;
}

bool pfmemalloc_watermark_ok(pgdat* pgdat)
{
    struct zone* zone = &pgdat->zones[0];
    unsigned long reserve = min_wmark_pages(zone);
    unsigned long free_pages = zone_page_state(zone, NR_FREE_PAGES);
    bool ok = free_pages > reserve / 2;

    // The reserve is running out: kswapd must work on the lowest zone.
    if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
        pgdat->kswapd_zone = 0;
        wake_up_interruptible(&pgdat->kswapd_wait);
    }
    return ok;
}

bool pgdat_balanced(pgdat* pgdat, int order, int class_zone_index)
{
    unsigned long managed = 0;
    unsigned long balanced = 0;

    for (int i = 0; i <= class_zone_index; i++) {
        struct zone* zone = pgdat->zones + i;
        if (!populated_zone(zone))
            continue;
        managed += zone->managed;
        // A zone nothing can be freed from does not hold the node back.
        if (zone->all_unreclaimable) {
            balanced += zone->managed;
            continue;
        }
        if (zone_watermark_ok_safe(zone, order, high_wmark_pages(zone), i, 0))
            balanced += zone->managed;
        else if (!order)
            return false;
    }
    // Large blocks: a quarter of the node having them is enough.
    if (order)
        return balanced >= (managed >> 2);
    return true;
}

}  // extern "C"

namespace {

unsigned long take_slab_freed()
{
    reclaim_state* rs = current->reclaim_state;
    if (!rs)
        return 0;
    unsigned long n = rs->slab_freed;
    rs->slab_freed = 0;
    return n;
}

// Direct reclaimers wait while the emergency reserve of the lowest zone is
// nearly gone, so that kswapd can rebuild it; true when the task is being
// killed and should not reclaim at all.
bool throttle_direct_reclaim(gfp_t gfp_mask, zonelist* zonelist, nodemask_t* nodemask)
{
    struct zone* zone;

    // Kernel threads may be needed to free memory; a dying task must exit.
    if (current->task_flags & TSKF_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;

    first_zones_zonelist(zonelist, gfp_zone(gfp_mask), nodemask, &zone);
    if (!zone)
        return false;
    pgdat* pgdat = zone->node;
    if (pfmemalloc_watermark_ok(pgdat))
        return false;

    count_vm_event(PGSCAN_DIRECT_THROTTLE);

    // Without filesystem calls the task may hold filesystem locks kswapd
    // needs: it waits a bounded time only.
    if (!(gfp_mask & GFP_CAN_FS)) {
        wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat), HZ);
    } else {
        wait_event_killable(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat));
    }
    return fatal_signal_pending(current);
}

// Whether every populated zone allowed to the request is beyond help.
bool all_unreclaimable(zonelist* zonelist, reclaim_control* rc)
{
    zonelist_entry* z;
    struct zone* zone;

    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(rc->gfp_mask), rc->nodemask)
    {
        if (!populated_zone(zone))
            continue;
        if (!zone->all_unreclaimable)
            return false;
    }
    return true;
}

void shrink_zones(zonelist* zonelist, reclaim_control* rc)
{
    zonelist_entry* z;
    struct zone* zone;

    // Buffer heads pin lowmem: let reclaim see every zone to free them.
    if (buffer_heads_over_limit)
        rc->gfp_mask |= GFP_ZONE_HIGH;

    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(rc->gfp_mask), rc->nodemask)
    {
        if (!populated_zone(zone))
            continue;
        if (zone->all_unreclaimable && rc->priority != DEF_PRIORITY)
            continue;
        shrink_lruvec(&zone->lruvec, rc);
    }
}

unsigned long do_try_to_free_pages(zonelist* zonelist, reclaim_control* rc, shrink_args* shrink)
{
    unsigned long total_scanned = 0;
    zonelist_entry* z;
    struct zone* zone;

    for (; rc->priority >= 0; rc->priority--) {
        rc->scanned_count = 0;
        shrink_zones(zonelist, rc);

        unsigned long lru_pages = 0;
        for_each_zone_zonelist(zone, z, zonelist, gfp_zone(rc->gfp_mask)) lru_pages += zone_reclaimable_pages(zone);
        shrink->gfp_mask = rc->gfp_mask;
        shrink_slab(shrink, rc->scanned_count, lru_pages);
        rc->freed_count += take_slab_freed();

        if (rc->freed_count >= rc->free_goal)
            break;

        total_scanned += rc->scanned_count;
        if (rc->priority < DEF_PRIORITY - 2)
            rc->allow_write = 1;

        // Scanning finds mostly dirty pages: have the flushers clean them.
        unsigned long writeback_threshold = rc->free_goal + rc->free_goal / 2;
        if (total_scanned > writeback_threshold) {
            wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
            rc->allow_write = 1;
        }

        if (!rc->hibernating && rc->scanned_count && rc->priority < DEF_PRIORITY - 2) {
            struct zone* preferred_zone;
            first_zones_zonelist(zonelist, gfp_zone(rc->gfp_mask), rc->nodemask, &preferred_zone);
            if (preferred_zone)
                wait_iff_congested(preferred_zone, 0, HZ / 10);
        }
    }

    if (rc->freed_count)
        return rc->freed_count;
    if (oom_killer_disabled)
        return 0;
    // Scanning found nothing, but a zone may still yield pages: tell the
    // allocator to retry rather than kill.
    if (!all_unreclaimable(zonelist, rc))
        return 1;
    return 0;
}

}  // namespace

extern "C" unsigned long try_to_free_pages(zonelist* zonelist, int order, gfp_t gfp_mask, nodemask_t* nodemask)
{
    reclaim_control rc = {};
    if (current->task_flags & TSKF_MEMALLOC_NOIO)
        gfp_mask &= ~GFP_CAN_IO;
    rc.gfp_mask = gfp_mask;
    rc.allow_write = !laptop_mode;
    rc.free_goal = RECLAIM_CLUSTER;
    rc.allow_unmap = 1;
    rc.allow_swap = 1;
    rc.order = order;
    rc.priority = DEF_PRIORITY;
    rc.nodemask = nodemask;
    shrink_args shrink = {rc.gfp_mask, 0};

    if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask))
        return 1;

    count_vm_event(ALLOCSTALL);
    return do_try_to_free_pages(zonelist, &rc, &shrink);
}

// ---------------------------------------------------------------------------
// kswapd.

namespace {

void age_active_anon(struct zone* zone, reclaim_control* rc)
{
    if (!total_swap_pages)
        return;
    if (inactive_anon_is_low(zone))
        shrink_active_list(RECLAIM_CLUSTER, &zone->lruvec, rc, LRU_ACTIVE_ANON);
}

bool zone_reclaimable(struct zone* zone) { return zone->pages_scanned < zone_reclaimable_pages(zone) * 6; }

// Reclaims on the node until its zones are above their high watermarks
// (for order > 0, until enough of the node has the blocks).  Returns the
// order it ended with; *classzone_idx gets the last zone it worked up to.
int balance_pgdat(pgdat* pgdat, int order, int* classzone_idx)
{
    int end_zone = 0;
    reclaim_control rc = {};
    rc.gfp_mask = GFP_KERNEL;
    rc.allow_unmap = 1;
    rc.allow_swap = 1;
    rc.free_goal = ULONG_MAX;
    rc.order = order;
    shrink_args shrink = {rc.gfp_mask, 0};

    for (;;) {
        rc.priority = DEF_PRIORITY;
        rc.freed_count = 0;
        rc.allow_write = !laptop_mode;
        count_vm_event(PAGEOUTRUN);

        for (; rc.priority >= 0; rc.priority--) {
            int i;
            for (i = pgdat->zone_count - 1; i >= 0; i--) {
                struct zone* zone = pgdat->zones + i;
                if (!populated_zone(zone))
                    continue;
                if (zone->all_unreclaimable && rc.priority != DEF_PRIORITY)
                    continue;
                age_active_anon(zone, &rc);
                if (!zone_watermark_ok_safe(zone, order, high_wmark_pages(zone), 0, 0)) {
                    end_zone = i;
                    break;
                }
                clear_bit(ZONE_CONGESTED, &zone->zone_flags);
            }
            if (i < 0)
                goto out;

            unsigned long lru_pages = 0;
            for (i = 0; i <= end_zone; i++)
                lru_pages += zone_reclaimable_pages(pgdat->zones + i);

            for (i = 0; i <= end_zone; i++) {
                struct zone* zone = pgdat->zones + i;
                if (!populated_zone(zone))
                    continue;
                if (zone->all_unreclaimable && rc.priority != DEF_PRIORITY)
                    continue;

                rc.scanned_count = 0;
                // Reclaim a little past the watermark so that allocations
                // do not wake kswapd again at once.
                unsigned long gap = (zone->managed + 99) / 100;
                if (low_wmark_pages(zone) < gap)
                    gap = low_wmark_pages(zone);
                if (!zone_watermark_ok_safe(zone, order, high_wmark_pages(zone) + gap, end_zone, 0)) {
                    shrink_lruvec(&zone->lruvec, &rc);
                    take_slab_freed();
                    shrink.gfp_mask = rc.gfp_mask;
                    unsigned long nr_slab = shrink_slab(&shrink, rc.scanned_count, lru_pages);
                    rc.freed_count += take_slab_freed();
                    if (nr_slab == 0 && !zone_reclaimable(zone))
                        zone->all_unreclaimable = 1;
                }
                if (rc.priority < DEF_PRIORITY - 2)
                    rc.allow_write = 1;

                if (zone->all_unreclaimable) {
                    if (end_zone && end_zone == i)
                        end_zone--;
                    continue;
                }
                if (zone_watermark_ok_safe(zone, order, high_wmark_pages(zone), end_zone, 0))
                    clear_bit(ZONE_CONGESTED, &zone->zone_flags);
            }

            if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
                wake_up_all(&pgdat->pfmemalloc_wait);

            if (pgdat_balanced(pgdat, order, *classzone_idx))
                goto out;
            // Progress made: start over gently rather than dig deeper.
            if (rc.freed_count >= RECLAIM_CLUSTER)
                break;
        }

        cond_resched();
        // Large blocks could not be made: settle for single pages.
        if (rc.freed_count < RECLAIM_CLUSTER)
            order = rc.order = 0;
    }

out:
    *classzone_idx = end_zone;
    return order;
}

bool prepare_kswapd_sleep(pgdat* pgdat, int order, long remaining, int classzone_idx)
{
    if (remaining)
        return false;
    // Throttled reclaimers must not sleep on a kswapd that sleeps too.
    if (waitqueue_active(&pgdat->pfmemalloc_wait)) {
        wake_up_all(&pgdat->pfmemalloc_wait);
        return false;
    }
    return pgdat_balanced(pgdat, order, classzone_idx);
}

void kswapd_try_to_sleep(pgdat* pgdat, int order, int classzone_idx)
{
    long remaining = 0;
    DEFINE_WAIT(wait);

    if (kthread_should_stop())
        return;

    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

    // A short nap first: memory that runs low again at once is better
    // caught awake.
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        remaining = schedule_timeout(HZ / 10);
        finish_wait(&pgdat->kswapd_wait, &wait);
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }

    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        // Exact counters matter only under pressure.
        set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
        if (!kthread_should_stop())
            schedule();
        set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
    } else if (remaining) {
        count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
    } else {
        count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void* arg)
{
    pgdat* pgdat = static_cast<struct pgdat*>(arg);
    reclaim_state rs = {0};
    int order = 0, new_order = 0, balanced_order = 0;
    int classzone_idx = pgdat->zone_count - 1;
    int new_classzone_idx = classzone_idx;
    int balanced_classzone_idx = classzone_idx;

    current->reclaim_state = &rs;
    // kswapd may use the reserves, write to any queue, and is itself the
    // reclaimer: its allocations never recurse into reclaim.
    current->task_flags |= TSKF_MEMALLOC | TSKF_SWAPWRITE | TSKF_KSWAPD;

    for (;;) {
        if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
            new_order = pgdat->kswapd_order;
            new_classzone_idx = pgdat->kswapd_zone;
            pgdat->kswapd_order = 0;
            pgdat->kswapd_zone = pgdat->zone_count - 1;
        }

        if (order < new_order || classzone_idx > new_classzone_idx) {
            // A larger or lower request came in while balancing.
            order = new_order;
            classzone_idx = new_classzone_idx;
        } else {
            kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
            order = pgdat->kswapd_order;
            classzone_idx = pgdat->kswapd_zone;
            new_order = order;
            new_classzone_idx = classzone_idx;
            pgdat->kswapd_order = 0;
            pgdat->kswapd_zone = pgdat->zone_count - 1;
        }

        if (kthread_should_stop())
            break;

        balanced_classzone_idx = classzone_idx;
        balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
    }

    current->task_flags &= ~(TSKF_MEMALLOC | TSKF_SWAPWRITE | TSKF_KSWAPD);
    current->reclaim_state = nullptr;
    return 0;
}

}  // namespace

extern "C" {

void wakeup_kswapd(struct zone* zone, int order, int class_zone_index)
{
    if (!populated_zone(zone))
        return;
    pgdat* pgdat = zone->node;
    if (pgdat->kswapd_order < order) {
        pgdat->kswapd_order = order;
        if (class_zone_index < pgdat->kswapd_zone)
            pgdat->kswapd_zone = class_zone_index;
    }
    if (!waitqueue_active(&pgdat->kswapd_wait))
        return;
    if (zone_watermark_ok_safe(zone, order, low_wmark_pages(zone), 0, 0))
        return;
    wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid)
{
    pgdat* pgdat = &contig_page_data;
    int ret = 0;

    if (nid != 0)
        return -EINVAL;
    if (pgdat->kswapd_task)
        return 0;

    pgdat->kswapd_task = kthread_run(kswapd, pgdat, "kswapd%d", nid);
    if (IS_ERR(pgdat->kswapd_task)) {
        // Without kswapd at boot every allocation would stall.
        BUG_ON(system_state == SYSTEM_BOOTING);
        printk(KERN_ERR "Failed to start kswapd on node %d\n", nid);
        ret = (int)PTR_ERR(pgdat->kswapd_task);
        pgdat->kswapd_task = nullptr;
    }
    return ret;
}

void kswapd_stop(int nid)
{
    if (nid != 0)
        return;
    task_struct* kswapd_task = contig_page_data.kswapd_task;
    if (kswapd_task) {
        kthread_stop(kswapd_task);
        contig_page_data.kswapd_task = nullptr;
    }
}

}  // extern "C"

static int __init kswapd_init(void)
{
    swap_setup();
    kswapd_run(0);
    return 0;
}
module_init(kswapd_init);
