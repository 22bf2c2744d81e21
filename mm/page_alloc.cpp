// The front of the page allocator: zone and migration type from the
// allocation flags, the watermark test, the walk over the zone list, the
// preparation of the pages handed out, the slow path and the failure
// report, and the address-based wrappers.
#include <drelm/oom.h>
#include <drelm/backing-dev.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include "internal.h"
#include <drelm/export.h>
#include <drelm/oops.h>
#include <drelm/printk.h>

extern "C" {
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
}

constexpr int PAGE_ALLOC_COSTLY_ORDER = 3;
constexpr unsigned int SHOW_MEM_FILTER_NODES = 0x1;

// At most 10 failure reports per 5 seconds.
static DEFINE_RATELIMIT_STATE(nopage_rs, 5 * HZ, 10);

static inline bool task_is_oom_victim(void)
{
    return test_bit(TIF_MEMDIE, &current_thread_info()->flags);
}

static inline bool __zone_watermark_ok(struct zone* z, int order, unsigned long mark,
                                       int classzone_idx, int alloc_flags, long free_pages)
{
    long min = (long)mark;
    long lowmem_reserve = (long)z->lowmem_reserve[classzone_idx];

    if (alloc_flags & ALLOC_HIGH)
        min -= min / 2;
    if (alloc_flags & ALLOC_HARDER)
        min -= min / 4;

    free_pages -= (1l << order) - 1;
    if (free_pages <= min + lowmem_reserve)
        return false;

    // Blocks below the requested order cannot serve it.
    for (int o = 0; o < order; o++) {
        free_pages -= (long)(z->free_area[o].block_count << o);
        min >>= 1;
        if (free_pages <= min)
            return false;
    }
    return true;
}

extern "C" bool zone_watermark_ok(struct zone* z, int order, unsigned long mark,
                                  int classzone_idx, int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

extern "C" bool zone_watermark_ok_safe(struct zone* z, int order, unsigned long mark,
                                       int classzone_idx, int alloc_flags)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (z->drift_mark && (unsigned long)free_pages < z->drift_mark)
        free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

bool check_new_page(page* page)
{
    if (unlikely(page_mapcount(page) != 0 || page->mapping != nullptr ||
                 atomic_read(&page->_count) != 0 || (page->flags & PAGE_FLAGS_CHECK_AT_PREP))) {
        bad_page(page);
        return true;
    }
    return false;
}

static void prep_zero_page(page* page, unsigned int order)
{
    for (unsigned long i = 0; i < (1ul << order); i++)
        clear_page(page_address(page + i));
}

// Returns true when a page of the block was bad: the block is then dropped.
static bool prep_new_page(page* page, unsigned int order, gfp_t gfp_flags)
{
    for (unsigned long i = 0; i < (1ul << order); i++)
        if (unlikely(check_new_page(page + i)))
            return true;

    set_page_private(page, 0);
    set_page_count(page, 1);

    if (gfp_flags & GFP_ZEROED)
        prep_zero_page(page, order);
    if (order && (gfp_flags & GFP_COMPOUND))
        prep_compound_page(page, order);
    return false;
}

// Takes a block from one zone: single pages from this CPU's list, larger
// blocks from the buddy lists.
static page* buffered_rmqueue(struct zone* zone, unsigned int order, gfp_t gfp_flags,
                              int migratetype)
{
    int cold = !!(gfp_flags & GFP_COLD);
    unsigned long flags;
    page* page;

    for (;;) {
        // A mask that names both movable and reclaimable yields the Reserve
        // type, which has no per-CPU list; such pages come from the buddy
        // lists directly.
        if (likely(order == 0 && migratetype < MIGRATE_PCPTYPES)) {
            local_irq_save(flags);
            zone_pageset* pcp = this_cpu_ptr(zone->pageset);
            list_head* list = &pcp->lists[migratetype];
            if (list_empty(list)) {
                pcp->count += rmqueue_bulk(zone, 0, pcp->batch, list, migratetype, cold);
                if (unlikely(list_empty(list))) {
                    local_irq_restore(flags);
                    return nullptr;
                }
            }
            if (cold)
                page = list_entry(list->prev, struct page, lru);
            else
                page = list_entry(list->next, struct page, lru);
            list_del(&page->lru);
            pcp->count--;
        } else {
            if (unlikely(gfp_flags & GFP_MUST_SUCCEED))
                WARN_ON_ONCE(order > 1);
            spin_lock_irqsave(&zone->lock, flags);
            page = __rmqueue(zone, order, migratetype);
            spin_unlock(&zone->lock);
            if (!page) {
                local_irq_restore(flags);
                return nullptr;
            }
            __mod_zone_page_state(zone, NR_FREE_PAGES, -(1 << order));
        }

        __count_zone_vm_events(PGALLOC, zone, 1l << order);
        local_irq_restore(flags);

        if (!prep_new_page(page, order, gfp_flags))
            return page;
    }
}

static page* get_page_from_freelist(gfp_t gfp_mask, nodemask_t* nodemask, unsigned int order,
                                    struct zonelist* zonelist, int high_zoneidx, int alloc_flags,
                                    struct zone* preferred_zone, int migratetype)
{
    zonelist_entry* z;
    struct zone* zone;
    page* page = nullptr;
    int classzone_idx = zone_idx(preferred_zone);

    for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask) {
        // Page-cache pages for writing skip zones over their dirty limit.
        if ((alloc_flags & ALLOC_WMARK_LOW) && (gfp_mask & GFP_FOR_WRITE) &&
            !zone_dirty_ok(zone))
            continue;
        if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
            unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
            if (!zone_watermark_ok(zone, order, mark, classzone_idx, alloc_flags))
                continue;
        }
        page = buffered_rmqueue(zone, order, gfp_mask, migratetype);
        if (page)
            break;
    }

    // The low byte of the index tells the slab allocator whether the page
    // came from the emergency reserve.
    if (page)
        page->index = (page->index & ~0xfful) | !!(alloc_flags & ALLOC_NO_WATERMARKS);
    return page;
}

static int gfp_to_alloc_flags(gfp_t gfp_mask)
{
    int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    bool wait = gfp_mask & GFP_CAN_SLEEP;

    // GFP_URGENT and ALLOC_HIGH are the same bit.
    static_assert(GFP_URGENT == (gfp_t)ALLOC_HIGH);
    alloc_flags |= (int)(gfp_mask & GFP_URGENT);

    if (!wait) {
        // Callers that cannot sleep may dig deeper, unless told not to.
        if (!(gfp_mask & GFP_NO_RESERVE))
            alloc_flags |= ALLOC_HARDER;
        alloc_flags &= ~ALLOC_CPUSET;
    } else if (unlikely(rt_task(current)) && !in_interrupt()) {
        alloc_flags |= ALLOC_HARDER;
    }

    if (likely(!(gfp_mask & GFP_NO_RESERVE))) {
        if (gfp_mask & GFP_RESERVE_OK)
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (in_serving_softirq() && (current->task_flags & TSKF_MEMALLOC))
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (!in_interrupt() &&
                 ((current->task_flags & TSKF_MEMALLOC) || unlikely(task_is_oom_victim())))
            alloc_flags |= ALLOC_NO_WATERMARKS;
    }
    return alloc_flags;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
    return !!(gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS);
}

static bool should_alloc_retry(gfp_t gfp_mask, unsigned int order, unsigned long pages_reclaimed)
{
    if (gfp_mask & GFP_NO_RETRY)
        return false;
    if (gfp_mask & GFP_MUST_SUCCEED)
        return true;
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        return true;
    if ((gfp_mask & GFP_REPEAT) && pages_reclaimed < (1ul << order))
        return true;
    return false;
}

// Waits a little for congested devices to make progress before a retry.
static void retry_backoff(struct zone* preferred_zone)
{
    wait_iff_congested(preferred_zone, 0, HZ / 50);
}

static page* __alloc_pages_high_priority(gfp_t gfp_mask, unsigned int order,
                                         struct zonelist* zonelist, int high_zoneidx,
                                         nodemask_t* nodemask, struct zone* preferred_zone,
                                         int migratetype)
{
    page* page;
    do {
        page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                      ALLOC_NO_WATERMARKS, preferred_zone, migratetype);
        if (!page && (gfp_mask & GFP_MUST_SUCCEED))
            retry_backoff(preferred_zone);
    } while (!page && (gfp_mask & GFP_MUST_SUCCEED));
    return page;
}

// Direct reclaim, then one more attempt (and one after draining the per-CPU
// lists, which may hold the freed pages).
static page* __alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
                                          struct zonelist* zonelist, int high_zoneidx,
                                          nodemask_t* nodemask, int alloc_flags,
                                          struct zone* preferred_zone, int migratetype,
                                          unsigned long* did_some_progress)
{
    reclaim_state rs = {0};

    cond_resched();
    current->task_flags |= TSKF_MEMALLOC;
    current->reclaim_state = &rs;
    *did_some_progress = try_to_free_pages(zonelist, (int)order, gfp_mask, nodemask);
    current->reclaim_state = nullptr;
    current->task_flags &= ~TSKF_MEMALLOC;
    cond_resched();

    if (unlikely(!*did_some_progress))
        return nullptr;

    page* page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                        alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                                        migratetype);
    if (!page) {
        drain_all_pages();
        page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                      alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                                      migratetype);
    }
    return page;
}

// The out-of-memory step: catch memory freed by a kill in progress, else
// kill.
static page* __alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, struct zonelist* zonelist,
                                   int high_zoneidx, nodemask_t* nodemask,
                                   struct zone* preferred_zone, int migratetype)
{
    // Another task's kill is running: it makes progress for us.
    if (!try_set_zonelist_oom(zonelist, gfp_mask)) {
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }

    page* page = get_page_from_freelist(gfp_mask | GFP_HARDWALL, nodemask, order, zonelist,
                                        high_zoneidx, ALLOC_WMARK_HIGH | ALLOC_CPUSET,
                                        preferred_zone, migratetype);
    if (!page && ((gfp_mask & GFP_MUST_SUCCEED) ||
                  (order <= PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & GFP_THIS_NODE))))
        out_of_memory(zonelist, gfp_mask, (int)order, nodemask, false);
    clear_zonelist_oom(zonelist, gfp_mask);
    return page;
}

static void wake_all_kswapd(unsigned int order, struct zonelist* zonelist, int high_zoneidx, int classzone_idx)
{
    zonelist_entry* z;
    struct zone* zone;
    for_each_zone_zonelist(zone, z, zonelist, high_zoneidx) wakeup_kswapd(zone, (int)order, classzone_idx);
}

static page* __alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
                                    struct zonelist* zonelist, int high_zoneidx,
                                    nodemask_t* nodemask, struct zone* preferred_zone,
                                    int migratetype)
{
    bool wait = gfp_mask & GFP_CAN_SLEEP;
    unsigned long pages_reclaimed = 0;
    unsigned long did_some_progress;
    page* page = nullptr;
    int alloc_flags;

    if (order >= MAX_ORDER) {
        WARN_ON_ONCE(!(gfp_mask & GFP_QUIET));
        return nullptr;
    }

restart:
    if (!(gfp_mask & GFP_NO_KSWAPD))
        wake_all_kswapd(order, zonelist, high_zoneidx, zone_idx(preferred_zone));
    alloc_flags = gfp_to_alloc_flags(gfp_mask);
    if (!(alloc_flags & ALLOC_CPUSET) && !nodemask)
        first_zones_zonelist(zonelist, high_zoneidx, nullptr, &preferred_zone);

rebalance:
    page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                  alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone, migratetype);
    if (page)
        return page;

    if (alloc_flags & ALLOC_NO_WATERMARKS) {
        page = __alloc_pages_high_priority(gfp_mask, order, node_zonelist(0, gfp_mask),
                                           high_zoneidx, nodemask, preferred_zone, migratetype);
        if (page)
            return page;
    }

    if (!wait)
        goto nopage;
    // No reclaim from inside reclaim.
    if (current->task_flags & TSKF_MEMALLOC)
        goto nopage;
    if (task_is_oom_victim() && !(gfp_mask & GFP_MUST_SUCCEED))
        goto nopage;

    page = __alloc_pages_direct_reclaim(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                        alloc_flags, preferred_zone, migratetype,
                                        &did_some_progress);
    if (page)
        return page;

    if (!did_some_progress && (gfp_mask & GFP_CAN_FS) && !(gfp_mask & GFP_NO_RETRY)) {
        if (oom_killer_disabled)
            goto nopage;
        if ((current->task_flags & TSKF_DUMPCORE) && !(gfp_mask & GFP_MUST_SUCCEED))
            goto nopage;
        page = __alloc_pages_may_oom(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                     preferred_zone, migratetype);
        if (page)
            return page;
        if (!(gfp_mask & GFP_MUST_SUCCEED) && order > PAGE_ALLOC_COSTLY_ORDER)
            goto nopage;
        goto restart;
    }

    pages_reclaimed += did_some_progress;
    if (should_alloc_retry(gfp_mask, order, pages_reclaimed)) {
        retry_backoff(preferred_zone);
        goto rebalance;
    }

nopage:
    warn_alloc_failed(gfp_mask, order, nullptr);
    return nullptr;
}

static inline int allocflags_migratetype_checked(gfp_t gfp_mask)
{
    WARN_ON((gfp_mask & (GFP_MOVABLE | GFP_RECLAIMABLE)) == (GFP_MOVABLE | GFP_RECLAIMABLE));
    return allocflags_to_migratetype(gfp_mask);
}

extern "C" page* __alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order,
                                        struct zonelist* zonelist, nodemask_t* nodemask)
{
    int high_zoneidx = gfp_zone(gfp_mask);
    int migratetype = allocflags_migratetype_checked(gfp_mask);
    struct zone* preferred_zone;

    gfp_mask &= gfp_allowed_mask;

    if (unlikely(!zonelist->entries[0].zone))
        return nullptr;

    first_zones_zonelist(zonelist, high_zoneidx, nodemask ? nodemask : &node_states[N_MEMORY],
                         &preferred_zone);
    if (!preferred_zone)
        return nullptr;

    page* page = get_page_from_freelist(gfp_mask | GFP_HARDWALL, nodemask, order, zonelist,
                                        high_zoneidx, ALLOC_WMARK_LOW | ALLOC_CPUSET,
                                        preferred_zone, migratetype);
    if (unlikely(!page)) {
        if (current->task_flags & TSKF_MEMALLOC_NOIO)
            gfp_mask &= ~GFP_CAN_IO;
        page = __alloc_pages_slowpath(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                      preferred_zone, migratetype);
    }
    return page;
}

extern "C" void warn_alloc_failed(gfp_t gfp_mask, int order, const char* fmt, ...)
{
    unsigned int filter = SHOW_MEM_FILTER_NODES;

    if ((gfp_mask & GFP_QUIET) || !__ratelimit(&nopage_rs))
        return;

    // Callers digging into the reserves, or that cannot sleep, show every
    // node.
    if (!(gfp_mask & GFP_NO_RESERVE))
        if (task_is_oom_victim() || (current->task_flags & (TSKF_MEMALLOC | TSKF_EXITING)))
            filter &= ~SHOW_MEM_FILTER_NODES;
    if (in_interrupt() || !(gfp_mask & GFP_CAN_SLEEP))
        filter &= ~SHOW_MEM_FILTER_NODES;

    if (fmt) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        printk(KERN_WARNING "%pV", &vaf);
        va_end(args);
    }
    printk(KERN_WARNING "%s: page allocation failure: order:%d, mode:0x%x\n", current->exe_name,
           order, gfp_mask);
    dump_stack();
    show_mem(filter);
}

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    page* page = alloc_pages(gfp_mask, order);
    if (!page)
        return 0;
    return (unsigned long)page_address(page);
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | GFP_ZEROED, 0);
}

extern "C" void split_page(page* page, unsigned int order)
{
    for (unsigned long i = 1; i < (1ul << order); i++)
        set_page_count(page + i, 1);
}

// Keeps the pages an exact-size request needs and frees the rest singly.
static void* make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (addr) {
        unsigned long alloc_end = addr + (PAGE_SIZE << order);
        unsigned long used = addr + PAGE_ALIGN(size);
        split_page(virt_to_page(addr), order);
        while (used < alloc_end) {
            free_page(used);
            used += PAGE_SIZE;
        }
    }
    return (void*)addr;
}

extern "C" void* alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

extern "C" void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    page* p = alloc_pages_node(nid, gfp_mask, order);
    if (!p)
        return nullptr;
    return make_alloc_exact((unsigned long)page_address(p), order, size);
}

extern "C" void free_pages_exact(void* virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

EXPORT_SYMBOL(__alloc_pages_nodemask);
EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(alloc_pages_exact);
EXPORT_SYMBOL(alloc_pages_exact_nid);
EXPORT_SYMBOL(free_pages_exact);
EXPORT_SYMBOL(get_zeroed_page);
