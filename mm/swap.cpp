// The LRU lists of the zones: how pages get on them, move between them and
// leave them, the per-CPU batches that keep the zone lock off hot paths,
// and the release of pages when their last reference goes.
#include <drelm/mm.h>
#include <drelm/swap.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/vmstat.h>
#include <drelm/percpu.h>
#include <drelm/workqueue.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/uio.h>
#include <drelm/sched.h>
#include <drelm/uio.h>
#include "vm_internal.h"
#include <drelm/sysctl.h>

extern "C" {
int page_cluster;
unsigned long scan_unevictable_pages;
}

static DEFINE_PER_CPU(pagevec, lru_add_pvecs[NR_LRU_LISTS]);
static DEFINE_PER_CPU(pagevec, lru_rotate_pvecs);
static DEFINE_PER_CPU(pagevec, lru_deactivate_pvecs);
static DEFINE_PER_CPU(pagevec, activate_page_pvecs);

// Takes a page whose count reached 0 off its LRU list.
static void __page_cache_release(page* pg)
{
    if (PageLRU(pg)) {
        zone* z = page_zone(pg);
        unsigned long flags;
        spin_lock_irqsave(&z->lru_list_lock, flags);
        __ClearPageLRU(pg);
        del_page_from_lru_list(pg, &z->lruvec, page_off_lru(pg));
        spin_unlock_irqrestore(&z->lru_list_lock, flags);
    }
}

static void __put_single_page(page* pg)
{
    __page_cache_release(pg);
    free_hot_cold_page(pg, 0);
}

static void __put_compound_page(page* pg)
{
    __page_cache_release(pg);
    compound_page_dtor dtor = get_compound_page_dtor(pg);
    (*dtor)(pg);
}

extern "C" {

void put_compound_page(page* pg)
{
    if (unlikely(PageTail(pg))) {
        page* head = compound_head(pg);
        if (likely(pg != head && get_page_unless_zero(head))) {
            // Still a tail of that head?  Then the pin on the tail is
            // dropped together with a reference of the head.
            if (likely(PageTail(pg))) {
                put_page_testzero(head);
                atomic_dec(&pg->_mapcount);
                if (put_page_testzero(head)) {
                    if (PageHead(head))
                        __put_compound_page(head);
                    else
                        __put_single_page(head);
                }
                return;
            }
            // The compound page was split meanwhile.
            if (put_page_testzero(head))
                __put_single_page(head);
        }
        if (put_page_testzero(pg))
            __put_single_page(pg);
        return;
    }
    if (put_page_testzero(pg))
        __put_compound_page(pg);
}

void put_page(page* pg)
{
    if (unlikely(PageCompound(pg)))
        put_compound_page(pg);
    else if (put_page_testzero(pg))
        __put_single_page(pg);
}

bool __get_page_tail(page* pg)
{
    page* head = compound_head(pg);
    if (likely(pg != head && get_page_unless_zero(head))) {
        if (likely(PageTail(pg))) {
            atomic_inc(&pg->_mapcount);
            return true;
        }
        put_page(head);
    }
    return false;
}

int get_kernel_pages(const kvec* kiov, int nr_segs, int, page** pages)
{
    int seg;
    for (seg = 0; seg < nr_segs; seg++) {
        if (kiov[seg].iov_len != PAGE_SIZE) {
            warn_slowpath_null("/usr/src/kernel/mm/swap", __LINE__);
            return seg;
        }
        pages[seg] = virt_to_page(kiov[seg].iov_base);
        page_cache_get(pages[seg]);
    }
    return seg;
}

int get_kernel_page(unsigned long start, int write, page** pages)
{
    kvec kiov;
    kiov.iov_base = (void*)start;
    kiov.iov_len = PAGE_SIZE;
    return get_kernel_pages(&kiov, 1, write, pages);
}

void put_pages_list(list_head* pages)
{
    while (!list_empty(pages)) {
        page* victim = list_entry(pages->prev, page, lru);
        list_del(&victim->lru);
        page_cache_release(victim);
    }
}

void release_pages(page** pages, int nr, int cold)
{
    LIST_HEAD(pages_to_free);
    zone* locked = nullptr;
    unsigned long flags = 0;

    for (int i = 0; i < nr; i++) {
        page* pg = pages[i];
        if (unlikely(PageCompound(pg))) {
            if (locked) {
                spin_unlock_irqrestore(&locked->lru_list_lock, flags);
                locked = nullptr;
            }
            put_compound_page(pg);
            continue;
        }
        if (!put_page_testzero(pg))
            continue;

        if (PageLRU(pg)) {
            zone* z = page_zone(pg);
            if (z != locked) {
                if (locked)
                    spin_unlock_irqrestore(&locked->lru_list_lock, flags);
                locked = z;
                spin_lock_irqsave(&locked->lru_list_lock, flags);
            }
            __ClearPageLRU(pg);
            del_page_from_lru_list(pg, &z->lruvec, page_off_lru(pg));
        }
        list_add(&pg->lru, &pages_to_free);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    free_hot_cold_page_list(&pages_to_free, cold);
}

void __pagevec_release(pagevec* pvec)
{
    lru_add_drain();
    release_pages(pvec->pages, pagevec_count(pvec), pvec->cold);
    pagevec_reinit(pvec);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Batch flushing: the zone lock is held across runs of pages of one zone.

typedef void (*pvec_step_fn)(page* pg, lruvec* lv, void* arg);

static void pagevec_lru_move_fn(pagevec* pvec, pvec_step_fn step, void* arg)
{
    zone* locked = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page* pg = pvec->pages[i];
        zone* z = page_zone(pg);
        if (z != locked) {
            if (locked)
                spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = z;
            spin_lock_irqsave(&locked->lru_list_lock, flags);
        }
        step(pg, &z->lruvec, arg);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    release_pages(pvec->pages, pvec->nr, pvec->cold);
    pagevec_reinit(pvec);
}

static void update_page_reclaim_stat(lruvec* lv, int file, int rotated)
{
    lv->scanned[file]++;
    if (rotated)
        lv->rotated[file]++;
}

static void __pagevec_lru_add_fn(page* pg, lruvec* lv, void* arg)
{
    int lru = *static_cast<int*>(arg);
    int file = is_file_lru(lru);
    int active = is_active_lru(lru);
    SetPageLRU(pg);
    if (active)
        SetPageActive(pg);
    add_page_to_lru_list(pg, lv, lru);
    update_page_reclaim_stat(lv, file, active);
}

extern "C" void __pagevec_lru_add(pagevec* pvec, int lru)
{
    pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, &lru);
}

static void pagevec_move_tail_fn(page* pg, lruvec* lv, void* arg)
{
    int* pgmoved = static_cast<int*>(arg);
    if (PageLRU(pg) && !PageActive(pg) && !PageUnevictable(pg)) {
        int lru = page_lru_base_type(pg);
        list_move_tail(&pg->lru, &lv->lists[lru]);
        (*pgmoved)++;
    }
}

static void pagevec_move_tail(pagevec* pvec)
{
    int pgmoved = 0;
    pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
    __count_vm_events(PGROTATED, pgmoved);
}

static void __activate_page(page* pg, lruvec* lv, void*)
{
    if (PageLRU(pg) && !PageActive(pg) && !PageUnevictable(pg)) {
        int file = page_is_file_cache(pg);
        int lru = page_lru_base_type(pg);
        del_page_from_lru_list(pg, lv, lru);
        SetPageActive(pg);
        lru += 1;
        add_page_to_lru_list(pg, lv, lru);
        __count_vm_event(PGACTIVATE);
        update_page_reclaim_stat(lv, file, 1);
    }
}

static void lru_deactivate_fn(page* pg, lruvec* lv, void*)
{
    if (!PageLRU(pg) || PageUnevictable(pg) || page_mapped(pg))
        return;
    int active = PageActive(pg);
    int file = page_is_file_cache(pg);
    int lru = page_lru_base_type(pg);

    del_page_from_lru_list(pg, lv, lru + active);
    ClearPageActive(pg);
    ClearPageReferenced(pg);
    add_page_to_lru_list(pg, lv, lru);

    if (PageWriteback(pg) || PageDirty(pg)) {
        // Reclaim it as soon as its writeback ends.
        SetPageReclaim(pg);
    } else {
        // Clean: straight to the end reclaim takes first.
        list_move_tail(&pg->lru, &lv->lists[lru]);
        __count_vm_event(PGROTATED);
    }
    if (active)
        __count_vm_event(PGDEACTIVATE);
    update_page_reclaim_stat(lv, file, 0);
}

extern "C" {

void __lru_cache_add(page* pg, int lru)
{
    pagevec* pvec = &__get_cpu_var(lru_add_pvecs)[lru];
    page_cache_get(pg);
    if (!pagevec_space(pvec))
        __pagevec_lru_add(pvec, lru);
    pagevec_add(pvec, pg);
}

void lru_cache_add_lru(page* pg, int lru)
{
    if (PageActive(pg))
        ClearPageActive(pg);
    else if (PageUnevictable(pg))
        ClearPageUnevictable(pg);
    __lru_cache_add(pg, lru);
}

void add_page_to_unevictable_list(page* pg)
{
    zone* z = page_zone(pg);
    spin_lock_irq_guard g(&z->lru_list_lock);
    SetPageUnevictable(pg);
    SetPageLRU(pg);
    add_page_to_lru_list(pg, &z->lruvec, LRU_UNEVICTABLE);
}

void rotate_reclaimable_page(page* pg)
{
    if (!PageLocked(pg) && !PageDirty(pg) && !PageActive(pg) && !PageUnevictable(pg) && PageLRU(pg)) {
        unsigned long flags;
        page_cache_get(pg);
        local_irq_save(flags);
        pagevec* pvec = &__get_cpu_var(lru_rotate_pvecs);
        if (!pagevec_add(pvec, pg))
            pagevec_move_tail(pvec);
        local_irq_restore(flags);
    }
}

void activate_page(page* pg)
{
    if (PageLRU(pg) && !PageActive(pg) && !PageUnevictable(pg)) {
        pagevec* pvec = &__get_cpu_var(activate_page_pvecs);
        page_cache_get(pg);
        if (!pagevec_add(pvec, pg))
            pagevec_lru_move_fn(pvec, __activate_page, nullptr);
    }
}

// A first access marks the page; a second one activates it.
void mark_page_accessed(page* pg)
{
    if (!PageActive(pg) && !PageUnevictable(pg) && PageReferenced(pg) && PageLRU(pg)) {
        activate_page(pg);
        ClearPageReferenced(pg);
    } else if (!PageReferenced(pg)) {
        SetPageReferenced(pg);
    }
}

void deactivate_page(page* pg)
{
    if (PageUnevictable(pg))
        return;
    if (likely(get_page_unless_zero(pg))) {
        pagevec* pvec = &__get_cpu_var(lru_deactivate_pvecs);
        if (!pagevec_add(pvec, pg))
            pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
    }
}

void lru_add_drain_cpu(int cpu)
{
    pagevec* pvecs = per_cpu(lru_add_pvecs, cpu);
    for (int lru = 0; lru < NR_LRU_LISTS; lru++) {
        pagevec* pvec = &pvecs[lru];
        if (pagevec_count(pvec))
            __pagevec_lru_add(pvec, lru);
    }

    pagevec* pvec = &per_cpu(lru_rotate_pvecs, cpu);
    if (pagevec_count(pvec)) {
        unsigned long flags;
        local_irq_save(flags);
        pagevec_move_tail(pvec);
        local_irq_restore(flags);
    }

    pvec = &per_cpu(lru_deactivate_pvecs, cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);

    pvec = &per_cpu(activate_page_pvecs, cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

void lru_add_drain(void) { lru_add_drain_cpu(smp_processor_id()); }

static void lru_add_drain_per_cpu(work_struct*) { lru_add_drain(); }

int lru_add_drain_all(void)
{
    return schedule_on_each_cpu(lru_add_drain_per_cpu);
}

// ---------------------------------------------------------------------------
// Isolation and putback.

int isolate_lru_page(page* pg)
{
    int ret = -EBUSY;
    if (PageLRU(pg)) {
        zone* z = page_zone(pg);
        spin_lock_irq(&z->lru_list_lock);
        if (PageLRU(pg)) {
            int lru = page_lru(pg);
            get_page(pg);
            ClearPageLRU(pg);
            del_page_from_lru_list(pg, &z->lruvec, lru);
            ret = 0;
        }
        spin_unlock_irq(&z->lru_list_lock);
    }
    return ret;
}

int page_evictable(page* pg)
{
    address_space* mapping = page_mapping(pg);
    return !mapping_unevictable(mapping) && !PageMlocked(pg);
}

void putback_lru_page(page* pg)
{
    int lru;
    // Cleared on either way back: the unevictable list holds no active pages.
    int active = TestClearPageActive(pg) ? 1 : 0;
    int was_unevictable = PageUnevictable(pg);

redo:
    ClearPageUnevictable(pg);
    if (page_evictable(pg)) {
        lru = page_lru_base_type(pg) + active;
        lru_cache_add_lru(pg, lru);
    } else {
        lru = LRU_UNEVICTABLE;
        add_page_to_unevictable_list(pg);
        // Pairs with the barrier of munlock and of shmem unlock: whoever
        // changed evictability last sees the page on the list and moves it.
        smp_mb();
        if (page_evictable(pg) && !isolate_lru_page(pg)) {
            put_page(pg);
            goto redo;
        }
    }

    if (was_unevictable && lru != LRU_UNEVICTABLE)
        count_vm_event(UNEVICTABLE_PGRESCUED);
    else if (!was_unevictable && lru == LRU_UNEVICTABLE)
        count_vm_event(UNEVICTABLE_PGCULLED);
    put_page(pg);
}

void check_move_unevictable_pages(page** pages, int nr_pages)
{
    zone* locked = nullptr;
    int pgscanned = 0, pgrescued = 0;
    for (int i = 0; i < nr_pages; i++) {
        page* pg = pages[i];
        zone* z = page_zone(pg);
        pgscanned++;
        if (z != locked) {
            if (locked)
                spin_unlock_irq(&locked->lru_list_lock);
            locked = z;
            spin_lock_irq(&locked->lru_list_lock);
        }
        if (!PageLRU(pg) || !PageUnevictable(pg))
            continue;
        if (page_evictable(pg)) {
            int lru = page_lru_base_type(pg);
            ClearPageUnevictable(pg);
            del_page_from_lru_list(pg, &z->lruvec, LRU_UNEVICTABLE);
            add_page_to_lru_list(pg, &z->lruvec, lru);
            pgrescued++;
        }
    }
    if (locked) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock_irq(&locked->lru_list_lock);
    }
}

unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, pgoff_t start, unsigned nr_pages)
{
    pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, pgoff_t* index, int tag, unsigned nr_pages)
{
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Start-up and the obsolete scan sysctl.

extern "C" {

void __init swap_setup(void)
{
    unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);

    bdi_init(&swap_backing_dev_info);
    for (int i = 0; i < MAX_SWAPFILES; i++) {
        address_space* space = swapper_space_of(i);
        spin_lock_init(&space->a_tree_lock);
        INIT_LIST_HEAD(&space->i_mmap_nonlinear);
        init_rwsem(&space->a_invalidate_lock);
    }
    // Swap readahead: 4 pages on very small machines, else 8.
    page_cluster = megs < 16 ? 2 : 3;
}

int scan_unevictable_handler(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos)
{
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s: The scan_unevictable_pages sysctl/node-interface has been disabled for "
                            "lack of a legitimate use case.  If you have one, please send an email to "
                            "the memory-management maintainers.\n",
               current->exe_name);
    }
    int ret = proc_doulongvec_minmax(table, write, buffer, length, ppos);
    scan_unevictable_pages = 0;
    return ret;
}

}  // extern "C"
