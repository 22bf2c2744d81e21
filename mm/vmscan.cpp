// The reclaim engine: per zone and priority it decides how much of each LRU
// list to scan, ages active pages into the inactive lists and frees
// inactive pages one by one (unmapping them, writing dirty ones out, moving
// anonymous ones to swap, detaching them from the page cache).  Detaching a
// clean, unused page is shared with cache invalidation.
#include <drelm/pagemap.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/rwsem.h>
#include <drelm/shrinker.h>
#include <drelm/sched.h>
#include <drelm/printk.h>
#include <drelm/vmstat.h>
#include <drelm/math64.h>
#include <drelm/backing-dev.h>
#include <drelm/buffer_head.h>
#include <drelm/rmap.h>
#include <drelm/writeback.h>
#include <drelm/gfp.h>
#include "vm_internal.h"
#include "vmscan_internal.h"

// Takes the page out of its mapping if nobody but the caller and the
// cache holds it and it is clean.  The reference count is frozen at 0
// while the decision is made, so a lock-free lookup cannot grab the page.
static int __remove_mapping(address_space* mapping, page* pg)
{
    BUG_ON(!PageLocked(pg));
    BUG_ON(mapping != page_mapping(pg));

    spin_lock_irq(&mapping->a_tree_lock);
    if (atomic_cmpxchg(&pg->_count, 2, 0) != 2)
        goto cannot_free;
    if (unlikely(PageDirty(pg))) {
        atomic_set(&pg->_count, 2);
        goto cannot_free;
    }

    if (PageSwapCache(pg)) {
        swp_entry_t swap = {page_private(pg)};
        __delete_from_swap_cache(pg);
        spin_unlock_irq(&mapping->a_tree_lock);
        swapcache_free(swap, pg);
    } else {
        void (*freepage)(page*) = mapping->a_ops->freepage;
        __delete_from_page_cache(pg);
        spin_unlock_irq(&mapping->a_tree_lock);
        if (freepage)
            freepage(pg);
    }
    return 1;

cannot_free:
    spin_unlock_irq(&mapping->a_tree_lock);
    return 0;
}

extern "C" int remove_mapping(address_space* mapping, page* pg)
{
    if (__remove_mapping(mapping, pg)) {
        // The cache's reference is gone; the caller's stays.
        atomic_set(&pg->_count, 1);
        return 1;
    }
    return 0;
}


namespace {

// Reference verdicts.
enum class page_verdict { activate, keep, reclaim, reclaim_clean };
// Results of writing out one dirty page.
enum class pageout_result { keep, activate, success, clean };

page* lru_to_page(list_head* head) { return list_entry(head->prev, page, lru); }

struct zone* lruvec_zone(lruvec* lv) { return container_of(lv, struct zone, lruvec); }

unsigned long lru_size(struct zone* zone, int lru)
{
    return zone_page_state(zone, (zone_stat_item)(NR_LRU_BASE + lru));
}

bool inactive_file_is_low(struct zone* zone)
{
    return lru_size(zone, LRU_INACTIVE_FILE) < lru_size(zone, LRU_ACTIVE_FILE);
}

bool page_has_private(page* pg) { return PagePrivate(pg) || PagePrivate2(pg); }

// Zone-indexed event: the Normal or the Movable counter.
void count_zone_event(vm_event_item normal, struct zone* zone, long n)
{
    __count_vm_events((vm_event_item)(normal + zone_idx(zone)), n);
}

page_verdict page_check_references(page* pg, reclaim_control*)
{
    unsigned long vm_flags = 0;
    int referenced_ptes = page_referenced(pg, 1, &vm_flags);
    bool referenced_page = TestClearPageReferenced(pg);

    // The unmap step moves it to the unevictable list.
    if (vm_flags & VMA_LOCKED)
        return page_verdict::reclaim;

    if (referenced_ptes) {
        if (PageSwapBacked(pg))
            return page_verdict::activate;
        // A file page mapped once stays inactive until a second round sees
        // it referenced again; shared and executable ones are kept at once.
        SetPageReferenced(pg);
        if (referenced_page || referenced_ptes > 1)
            return page_verdict::activate;
        if (vm_flags & VMA_EXEC)
            return page_verdict::activate;
        return page_verdict::keep;
    }

    if (referenced_page && !PageSwapBacked(pg))
        return page_verdict::reclaim_clean;
    return page_verdict::reclaim;
}

// Freeable: only the page cache and the isolation hold it (and the buffers,
// which hold one more).
bool is_page_cache_freeable(page* pg) { return page_count(pg) - (page_has_private(pg) ? 1 : 0) == 2; }

bool may_write_to_queue(backing_dev_info* bdi)
{
    if (current->task_flags & TSKF_SWAPWRITE)
        return true;
    if (!bdi_write_congested(bdi))
        return true;
    return bdi == current->backing_dev_info;
}

void handle_write_error(address_space* mapping, page* pg, int error)
{
    page_lock_guard g(pg);
    if (page_mapping(pg) == mapping)
        mapping_set_error(mapping, error);
}

pageout_result pageout(page* pg, address_space* mapping)
{
    if (!is_page_cache_freeable(pg))
        return pageout_result::keep;
    if (!mapping) {
        // Buffers of a truncated page that a filesystem left behind.
        if (page_has_private(pg) && try_to_free_buffers(pg)) {
            ClearPageDirty(pg);
            printk("%s: orphaned page\n", __func__);
            return pageout_result::clean;
        }
        return pageout_result::keep;
    }
    if (!mapping->a_ops->writepage)
        return pageout_result::activate;
    if (!may_write_to_queue(mapping->a_bdi))
        return pageout_result::keep;

    if (!clear_page_dirty_for_io(pg))
        return pageout_result::clean;

    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = RECLAIM_CLUSTER;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.for_reclaim = 1;

    SetPageReclaim(pg);
    int res = mapping->a_ops->writepage(pg, &wbc);
    if (res < 0)
        handle_write_error(mapping, pg, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(pg);
        return pageout_result::activate;
    }
    // A synchronous write is over: nothing will rotate the page.
    if (!PageWriteback(pg))
        ClearPageReclaim(pg);
    inc_zone_page_state(pg, NR_VMSCAN_WRITE);
    return pageout_result::success;
}

// Puts back the pages that survived an inactive pass; those whose last
// reference went meanwhile are left on the list for the caller to free.
void putback_inactive_pages(lruvec* lv, list_head* page_list)
{
    struct zone* zone = lruvec_zone(lv);
    LIST_HEAD(pages_to_free);

    while (!list_empty(page_list)) {
        page* pg = lru_to_page(page_list);
        list_del(&pg->lru);
        if (unlikely(!page_evictable(pg))) {
            spin_unlock_irq(&zone->lru_list_lock);
            putback_lru_page(pg);
            spin_lock_irq(&zone->lru_list_lock);
            continue;
        }
        SetPageLRU(pg);
        int lru = page_lru(pg);
        add_page_to_lru_list(pg, lv, lru);
        if (is_active_lru(lru))
            lv->rotated[is_file_lru(lru)]++;

        if (put_page_testzero(pg)) {
            __ClearPageLRU(pg);
            __ClearPageActive(pg);
            del_page_from_lru_list(pg, lv, lru);
            if (unlikely(PageCompound(pg))) {
                spin_unlock_irq(&zone->lru_list_lock);
                (*get_compound_page_dtor(pg))(pg);
                spin_lock_irq(&zone->lru_list_lock);
            } else {
                list_add(&pg->lru, &pages_to_free);
            }
        }
    }
    list_splice(&pages_to_free, page_list);
}

void move_active_pages_to_lru(lruvec* lv, list_head* list, list_head* free_list, int lru)
{
    struct zone* zone = lruvec_zone(lv);
    unsigned long pgmoved = 0;

    while (!list_empty(list)) {
        page* pg = lru_to_page(list);
        SetPageLRU(pg);
        list_move(&pg->lru, &lv->lists[lru]);
        pgmoved++;

        if (put_page_testzero(pg)) {
            __ClearPageLRU(pg);
            __ClearPageActive(pg);
            del_page_from_lru_list(pg, lv, lru);
            if (unlikely(PageCompound(pg))) {
                spin_unlock_irq(&zone->lru_list_lock);
                (*get_compound_page_dtor(pg))(pg);
                spin_lock_irq(&zone->lru_list_lock);
            } else {
                list_add(&pg->lru, free_list);
            }
        }
    }
    __mod_zone_page_state(zone, (zone_stat_item)(NR_LRU_BASE + lru), (int)pgmoved);
    if (!is_active_lru(lru))
        __count_vm_events(PGDEACTIVATE, pgmoved);
}

// Direct reclaimers wait while too many pages of the kind are isolated, so
// that many tasks do not isolate everything at once.
bool too_many_isolated(struct zone* zone, int file, reclaim_control* rc)
{
    if (current_is_kswapd())
        return false;
    unsigned long inactive = lru_size(zone, file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON);
    unsigned long isolated = zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    if ((rc->gfp_mask & GFP_IOFS) == GFP_IOFS)
        inactive >>= 3;
    return isolated > inactive;
}

int isolate_mode(reclaim_control* rc)
{
    int mode = 0;
    if (!rc->allow_unmap)
        mode |= ISOLATE_UNMAPPED;
    if (!rc->allow_write)
        mode |= ISOLATE_CLEAN;
    return mode;
}

}  // namespace

bool inactive_anon_is_low(struct zone* zone)
{
    return lru_size(zone, LRU_INACTIVE_ANON) * zone->inactive_ratio < lru_size(zone, LRU_ACTIVE_ANON);
}

extern "C" {

int __isolate_lru_page(page* pg, int mode)
{
    if (!PageLRU(pg))
        return -EINVAL;
    if (PageUnevictable(pg) && !(mode & ISOLATE_UNEVICTABLE))
        return -EINVAL;

    int ret = -EBUSY;
    if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
        if (PageWriteback(pg))
            return ret;
        if (PageDirty(pg)) {
            if (mode & ISOLATE_CLEAN)
                return ret;
            address_space* mapping = page_mapping(pg);
            if (mapping && !mapping->a_ops->migratepage)
                return ret;
        }
    }
    if ((mode & ISOLATE_UNMAPPED) && page_mapped(pg))
        return ret;

    // A count of 0 means the page is being freed elsewhere.
    if (likely(get_page_unless_zero(pg))) {
        ClearPageLRU(pg);
        ret = 0;
    }
    return ret;
}

unsigned long isolate_lru_pages(unsigned long count, lruvec* lv, list_head* dst, unsigned long* nr_scanned, int mode,
                                int lru)
{
    list_head* src = &lv->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long scan;

    for (scan = 0; scan < count && !list_empty(src); scan++) {
        page* pg = lru_to_page(src);
        switch (__isolate_lru_page(pg, mode)) {
        case 0:
            list_move(&pg->lru, dst);
            nr_taken++;
            break;
        case -EBUSY:
            list_move(&pg->lru, src);
            break;
        default:
            BUG();
        }
    }
    *nr_scanned = scan;
    return nr_taken;
}

unsigned long shrink_page_list(list_head* page_list, struct zone* zone, reclaim_control* rc, int unmap_flags,
                               unsigned long* ret_nr_dirty, unsigned long* ret_nr_writeback, bool force_reclaim)
{
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    unsigned long pgactivate = 0;
    unsigned long nr_dirty = 0;
    unsigned long nr_congested = 0;
    unsigned long nr_reclaimed = 0;
    unsigned long nr_writeback = 0;

    cond_resched();

    while (!list_empty(page_list)) {
        cond_resched();
        page* pg = lru_to_page(page_list);
        list_del(&pg->lru);
        address_space* mapping;
        bool may_enter_fs;
        page_verdict references = page_verdict::reclaim_clean;

        if (!trylock_page(pg))
            goto keep;
        rc->scanned_count++;

        if (unlikely(!page_evictable(pg)))
            goto cull_mlocked;
        if (!rc->allow_unmap && page_mapped(pg))
            goto keep_locked;
        // Mapped pages cost more to bring back: count them twice.
        if (page_mapped(pg) || PageSwapCache(pg))
            rc->scanned_count++;

        may_enter_fs = (rc->gfp_mask & GFP_CAN_FS) || (PageSwapCache(pg) && (rc->gfp_mask & GFP_CAN_IO));

        if (PageWriteback(pg)) {
            // Its writeback end rotates it to the tail; never wait here.
            SetPageReclaim(pg);
            nr_writeback++;
            goto keep_locked;
        }

        if (!force_reclaim)
            references = page_check_references(pg, rc);
        switch (references) {
        case page_verdict::activate:
            goto activate_locked;
        case page_verdict::keep:
            goto keep_locked;
        case page_verdict::reclaim:
        case page_verdict::reclaim_clean:
            break;
        }

        if (PageAnon(pg) && !PageSwapCache(pg)) {
            if (!(rc->gfp_mask & GFP_CAN_IO))
                goto keep_locked;
            if (!add_to_swap(pg))
                goto activate_locked;
            may_enter_fs = true;
        }

        mapping = page_mapping(pg);

        if (page_mapped(pg) && mapping) {
            switch (try_to_unmap(pg, unmap_flags)) {
            case UNMAP_FAIL:
                goto activate_locked;
            case UNMAP_AGAIN:
                goto keep_locked;
            case UNMAP_MLOCK:
                goto cull_mlocked;
            case UNMAP_SUCCESS:
                break;
            }
        }

        if (PageDirty(pg)) {
            nr_dirty++;
            // Writing single file pages from reclaim makes poor I/O: leave
            // it to the flushers unless kswapd is far behind.
            if (page_is_file_cache(pg) && (!current_is_kswapd() || rc->priority >= DEF_PRIORITY - 2)) {
                inc_zone_page_state(pg, NR_VMSCAN_IMMEDIATE_RECLAIM);
                SetPageReclaim(pg);
                goto keep_locked;
            }
            if (references == page_verdict::reclaim_clean)
                goto keep_locked;
            if (!may_enter_fs)
                goto keep_locked;
            if (!rc->allow_write)
                goto keep_locked;

            switch (pageout(pg, mapping)) {
            case pageout_result::keep:
                nr_congested++;
                goto keep_locked;
            case pageout_result::activate:
                goto activate_locked;
            case pageout_result::success:
                // The write released the page lock.
                if (PageWriteback(pg))
                    goto keep;
                if (PageDirty(pg))
                    goto keep;
                if (!trylock_page(pg))
                    goto keep;
                if (PageDirty(pg) || PageWriteback(pg))
                    goto keep_locked;
                mapping = page_mapping(pg);
                break;
            case pageout_result::clean:
                break;
            }
        }

        if (page_has_private(pg)) {
            if (!try_to_release_page(pg, rc->gfp_mask))
                goto activate_locked;
            if (!mapping && page_count(pg) == 1) {
                unlock_page(pg);
                if (put_page_testzero(pg))
                    goto free_it;
                // A speculative reference frees it.
                nr_reclaimed++;
                continue;
            }
        }

        if (!mapping || !__remove_mapping(mapping, pg))
            goto keep_locked;

        // Nobody else can reach the page any more.
        __ClearPageLocked(pg);
    free_it:
        nr_reclaimed++;
        list_add(&pg->lru, &free_pages);
        continue;

    cull_mlocked:
        if (PageSwapCache(pg))
            try_to_free_swap(pg);
        unlock_page(pg);
        putback_lru_page(pg);
        continue;

    activate_locked:
        // Swap running short: an active page does not need its slot.
        if (PageSwapCache(pg) && vm_swap_full())
            try_to_free_swap(pg);
        SetPageActive(pg);
        pgactivate++;
    keep_locked:
        unlock_page(pg);
    keep:
        list_add(&pg->lru, &ret_pages);
    }

    // Every dirty page met a congested queue: let allocators back off.
    if (nr_dirty && nr_dirty == nr_congested)
        set_bit(ZONE_CONGESTED, &zone->zone_flags);

    free_hot_cold_page_list(&free_pages, 1);
    list_splice(&ret_pages, page_list);
    count_vm_events(PGACTIVATE, pgactivate);
    *ret_nr_dirty += nr_dirty;
    *ret_nr_writeback += nr_writeback;
    return nr_reclaimed;
}

unsigned long shrink_inactive_list(unsigned long count, lruvec* lv, reclaim_control* rc, int lru)
{
    LIST_HEAD(page_list);
    unsigned long nr_scanned;
    unsigned long nr_dirty = 0;
    unsigned long nr_writeback = 0;
    int file = is_file_lru(lru);
    struct zone* zone = lruvec_zone(lv);
    zone_stat_item isolated_item = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;

    while (unlikely(too_many_isolated(zone, file, rc))) {
        congestion_wait(0, HZ / 10);
        // A task being killed must be able to exit.
        if (fatal_signal_pending(current))
            return RECLAIM_CLUSTER;
    }

    lru_add_drain();
    int mode = isolate_mode(rc);

    spin_lock_irq(&zone->lru_list_lock);
    unsigned long nr_taken = isolate_lru_pages(count, lv, &page_list, &nr_scanned, mode, lru);
    __mod_zone_page_state(zone, (zone_stat_item)(NR_LRU_BASE + lru), -(int)nr_taken);
    __mod_zone_page_state(zone, isolated_item, (int)nr_taken);
    zone->pages_scanned += nr_scanned;
    count_zone_event(current_is_kswapd() ? PGSCAN_KSWAPD_NORMAL : PGSCAN_DIRECT_NORMAL, zone, nr_scanned);
    spin_unlock_irq(&zone->lru_list_lock);

    if (nr_taken == 0)
        return 0;

    unsigned long nr_reclaimed =
        shrink_page_list(&page_list, zone, rc, UNMAP_ACTION_UNMAP, &nr_dirty, &nr_writeback, false);

    spin_lock_irq(&zone->lru_list_lock);
    lv->scanned[file] += nr_taken;
    count_zone_event(current_is_kswapd() ? PGSTEAL_KSWAPD_NORMAL : PGSTEAL_DIRECT_NORMAL, zone, nr_reclaimed);
    putback_inactive_pages(lv, &page_list);
    __mod_zone_page_state(zone, isolated_item, -(int)nr_taken);
    spin_unlock_irq(&zone->lru_list_lock);

    free_hot_cold_page_list(&page_list, 1);

    // Many of the pages are still being written: give the queue a moment
    // rather than scan the same pages again at once.
    if (nr_writeback && nr_writeback >= (nr_taken >> (DEF_PRIORITY - rc->priority)))
        wait_iff_congested(zone, 0, HZ / 10);

    return nr_reclaimed;
}

void shrink_active_list(unsigned long count, lruvec* lv, reclaim_control* rc, int lru)
{
    unsigned long nr_scanned;
    unsigned long vm_flags;
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    unsigned long nr_rotated = 0;
    int file = is_file_lru(lru);
    struct zone* zone = lruvec_zone(lv);
    zone_stat_item isolated_item = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;

    lru_add_drain();
    int mode = isolate_mode(rc);

    spin_lock_irq(&zone->lru_list_lock);
    unsigned long nr_taken = isolate_lru_pages(count, lv, &l_hold, &nr_scanned, mode, lru);
    zone->pages_scanned += nr_scanned;
    lv->scanned[file] += nr_taken;
    count_zone_event(PGREFILL_NORMAL, zone, nr_scanned);
    __mod_zone_page_state(zone, (zone_stat_item)(NR_LRU_BASE + lru), -(int)nr_taken);
    __mod_zone_page_state(zone, isolated_item, (int)nr_taken);
    spin_unlock_irq(&zone->lru_list_lock);

    while (!list_empty(&l_hold)) {
        cond_resched();
        page* pg = lru_to_page(&l_hold);
        list_del(&pg->lru);

        if (unlikely(!page_evictable(pg))) {
            putback_lru_page(pg);
            continue;
        }

        if (unlikely(buffer_heads_over_limit)) {
            if (page_has_private(pg) && trylock_page(pg)) {
                if (page_has_private(pg))
                    try_to_release_page(pg, 0);
                unlock_page(pg);
            }
        }

        vm_flags = 0;
        if (page_referenced(pg, 0, &vm_flags)) {
            nr_rotated++;
            // Executable file pages are few and costly to lose: a reference
            // keeps them active.
            if ((vm_flags & VMA_EXEC) && page_is_file_cache(pg)) {
                list_add(&pg->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(pg);
        list_add(&pg->lru, &l_inactive);
    }

    spin_lock_irq(&zone->lru_list_lock);
    // Deactivated referenced pages count as rotated too: they were in use.
    lv->rotated[file] += nr_rotated;
    move_active_pages_to_lru(lv, &l_active, &l_hold, lru);
    move_active_pages_to_lru(lv, &l_inactive, &l_hold, lru - 1);
    __mod_zone_page_state(zone, isolated_item, -(int)nr_taken);
    spin_unlock_irq(&zone->lru_list_lock);

    free_hot_cold_page_list(&l_hold, 1);
}

}  // extern "C"

void get_scan_count(lruvec* lv, reclaim_control* rc, unsigned long nr[4])
{
    enum class scan_mode { fraction, file_only, anon_only, equal };
    struct zone* zone = lruvec_zone(lv);
    unsigned long ap = 0, fp = 0, denominator = 1;
    scan_mode mode;
    // kswapd keeps prodding a zone it found unreclaimable.
    bool force_scan = current_is_kswapd() && zone->all_unreclaimable;

    if (!rc->allow_swap || get_nr_swap_pages() <= 0) {
        mode = scan_mode::file_only;
    } else if (!rc->priority && vm_swappiness) {
        mode = scan_mode::equal;
    } else {
        unsigned long file = lru_size(zone, LRU_ACTIVE_FILE) + lru_size(zone, LRU_INACTIVE_FILE);
        unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
        if (file + free <= high_wmark_pages(zone)) {
            // The page cache alone cannot bring the zone back.
            mode = scan_mode::anon_only;
        } else if (!inactive_file_is_low(zone)) {
            // Enough inactive cache to work on: leave anonymous pages alone.
            mode = scan_mode::file_only;
        } else {
            mode = scan_mode::fraction;
            unsigned long anon = lru_size(zone, LRU_ACTIVE_ANON) + lru_size(zone, LRU_INACTIVE_ANON);
            int swappiness = vm_swappiness;
            spin_lock_irq(&zone->lru_list_lock);
            // Old history counts half: the lists' recent behaviour decides.
            if (unlikely(lv->scanned[0] > anon / 4)) {
                lv->scanned[0] /= 2;
                lv->rotated[0] /= 2;
            }
            if (unlikely(lv->scanned[1] > file / 4)) {
                lv->scanned[1] /= 2;
                lv->rotated[1] /= 2;
            }
            ap = (unsigned long)swappiness * (lv->scanned[0] + 1) / (lv->rotated[0] + 1);
            fp = (unsigned long)(200 - swappiness) * (lv->scanned[1] + 1) / (lv->rotated[1] + 1);
            spin_unlock_irq(&zone->lru_list_lock);
            denominator = ap + fp + 1;
        }
    }

    for (int lru = 0; lru < 4; lru++) {
        int file = is_file_lru(lru);
        unsigned long size = lru_size(zone, lru);
        unsigned long scan = size >> rc->priority;
        if (!scan && force_scan)
            scan = size < RECLAIM_CLUSTER ? size : RECLAIM_CLUSTER;

        switch (mode) {
        case scan_mode::equal:
            break;
        case scan_mode::fraction:
            scan = (unsigned long)div64_u64((u64)scan * (file ? fp : ap), denominator);
            break;
        case scan_mode::file_only:
        case scan_mode::anon_only:
            if ((mode == scan_mode::file_only) != (file != 0))
                scan = 0;
            break;
        }
        nr[lru] = scan;
    }
}

extern "C" void shrink_lruvec(lruvec* lv, reclaim_control* rc)
{
    unsigned long nr[4];
    unsigned long nr_reclaimed = 0;
    unsigned long nr_to_reclaim = rc->free_goal;
    struct zone* zone = lruvec_zone(lv);

    get_scan_count(lv, rc, nr);

    {
        block_plug plug;
        while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
            for (int lru = 0; lru < 4; lru++) {
                if (!nr[lru])
                    continue;
                unsigned long n = nr[lru] < RECLAIM_CLUSTER ? nr[lru] : RECLAIM_CLUSTER;
                nr[lru] -= n;
                if (!is_active_lru(lru))
                    nr_reclaimed += shrink_inactive_list(n, lv, rc, lru);
                else if (lru == LRU_ACTIVE_ANON) {
                    if (total_swap_pages && inactive_anon_is_low(zone))
                        shrink_active_list(n, lv, rc, lru);
                } else if (inactive_file_is_low(zone)) {
                    shrink_active_list(n, lv, rc, lru);
                }
            }
            // kswapd's first pass at the gentlest priority always finishes.
            if (nr_reclaimed >= nr_to_reclaim && rc->priority < DEF_PRIORITY)
                break;
        }
    }
    rc->freed_count += nr_reclaimed;

    // Keep the anonymous lists aged even when only file pages are scanned.
    if (total_swap_pages && inactive_anon_is_low(zone))
        shrink_active_list(RECLAIM_CLUSTER, lv, rc, LRU_ACTIVE_ANON);

    throttle_vm_writeout(rc->gfp_mask);
}

extern "C" unsigned long reclaim_clean_pages_from_list(struct zone* zone, list_head* page_list)
{
    reclaim_control rc = {};
    rc.gfp_mask = GFP_KERNEL;
    rc.priority = DEF_PRIORITY;
    rc.allow_unmap = 1;
    unsigned long dummy1 = 0, dummy2 = 0;
    LIST_HEAD(clean_pages);

    for (page* pg : list_entries(page_list, &page::lru)) {
        if (page_is_file_cache(pg) && !PageDirty(pg)) {
            ClearPageActive(pg);
            list_move(&pg->lru, &clean_pages);
        }
    }

    unsigned long ret = shrink_page_list(&clean_pages, zone, &rc, UNMAP_ACTION_UNMAP | UNMAP_IGNORE_ACCESS, &dummy1,
                                         &dummy2, true);
    list_splice(&clean_pages, page_list);
    __mod_zone_page_state(zone, NR_ISOLATED_FILE, -(int)ret);
    return ret;
}
