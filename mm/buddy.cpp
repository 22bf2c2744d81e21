// Buddy free lists, per-CPU page lists and page freeing.  Free memory of a
// zone is kept in blocks of 2^order frames, one list per order and
// migration type; each CPU keeps a short list of single free pages per
// zone and type in front of them.
#include <drelm/cpumask.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/vmstat.h>
#include "internal.h"
#include "late_services.h"
#include <drelm/export.h>
#include <drelm/module.h>
#include <drelm/printk.h>

extern "C" {
const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable",
                                                      "Reserve"};
}

// Where a request of each type may borrow from; "Reserve" ends every row
// and is never borrowed.
static constexpr int fallbacks[MIGRATE_TYPES][MIGRATE_TYPES - 1] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr int LOCKDEP_NOW_UNRELIABLE = 0;

static inline unsigned long zone_end_pfn(const struct zone* zone)
{
    return zone->start_pfn + zone->spanned;
}

static inline bool zone_spans_pfn(const struct zone* zone, unsigned long pfn)
{
    return zone->start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

static inline void set_page_order(page* page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}

static inline void rmv_page_order(page* page)
{
    __ClearPageBuddy(page);
    set_page_private(page, 0);
}

static inline void set_freepage_migratetype(page* page, int migratetype)
{
    page->index = migratetype;
}

static inline int get_freepage_migratetype(page* page) { return (int)page->index; }

// Pageblock bits live in the section's bitmap, three per pageblock.
static inline unsigned long* get_pageblock_bitmap(unsigned long pfn)
{
    return __pfn_to_section(pfn)->pageblock_bits;
}

static inline int pfn_to_bitidx(unsigned long pfn)
{
    return (int)(((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * PB_migratetype_bits);
}

extern "C" unsigned long get_pageblock_flags_group(page* page, int start_bitidx, int end_bitidx)
{
    unsigned long pfn = page_to_pfn(page);
    unsigned long* bitmap = get_pageblock_bitmap(pfn);
    int bitidx = pfn_to_bitidx(pfn);
    unsigned long flags = 0, value = 1;

    for (int i = start_bitidx; i <= end_bitidx; i++, value <<= 1)
        if (test_bit(bitidx + i, bitmap))
            flags |= value;
    return flags;
}

extern "C" void set_pageblock_flags_group(page* page, unsigned long flags, int start_bitidx,
                                          int end_bitidx)
{
    unsigned long pfn = page_to_pfn(page);
    unsigned long* bitmap = get_pageblock_bitmap(pfn);
    int bitidx = pfn_to_bitidx(pfn);
    unsigned long value = 1;

    for (int i = start_bitidx; i <= end_bitidx; i++, value <<= 1) {
        if (flags & value)
            set_bit(bitidx + i, bitmap);
        else
            clear_bit(bitidx + i, bitmap);
    }
}

extern "C" void set_pageblock_migratetype(page* page, int migratetype)
{
    if (unlikely(page_group_by_mobility_disabled))
        migratetype = MIGRATE_UNMOVABLE;
    set_pageblock_flags_group(page, (unsigned long)migratetype, 0, PB_migratetype_bits - 1);
}

// Reports a page found in a state it must not be in.  The page is taken out
// of circulation for good: a map count of -1 can never look free.
extern "C" void bad_page(page* page)
{
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->exe_name,
           page_to_pfn(page));
    dump_page(page);
    print_modules();
    dump_stack();
out:
    reset_page_mapcount(page);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

extern "C" void prep_compound_page(page* page, unsigned long order)
{
    unsigned long nr_pages = 1ul << order;

    set_compound_page_dtor(page, free_compound_page);
    set_compound_order(page, order);
    __SetPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page* p = page + i;
        __SetPageTail(p);
        set_page_count(p, 0);
        p->private_ = (unsigned long)page;
    }
}

// Undoes the compound marks of a block being freed; any inconsistency is
// reported and keeps the block off the lists.
static int destroy_compound_page(page* page, unsigned long order)
{
    unsigned long nr_pages = 1ul << order;
    int bad = 0;

    if (unlikely(compound_order(page) != (int)order)) {
        bad_page(page);
        bad++;
    }
    __ClearPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page* p = page + i;
        if (unlikely(!PageTail(p) || p->private_ != (unsigned long)page)) {
            bad_page(page);
            bad++;
        }
        __ClearPageTail(p);
    }
    return bad;
}

// Frees a block into the buddy lists, merging it with its free buddies.
// Called with the zone lock held.
void __free_one_page(page* page, struct zone* zone, unsigned int order, int migratetype)
{
    if (unlikely(PageCompound(page)))
        if (unlikely(destroy_compound_page(page, order)))
            return;

    unsigned long page_idx = page_to_pfn(page) & ((1ul << MAX_ORDER) - 1);
    unsigned long buddy_idx = 0;
    unsigned int merged_order = order;

    while (merged_order < MAX_ORDER - 1) {
        buddy_idx = page_idx ^ (1ul << merged_order);
        struct page* buddy = page + (buddy_idx - page_idx);
        if (!page_is_buddy(page, buddy, merged_order))
            break;
        list_del(&buddy->lru);
        zone->free_area[merged_order].block_count--;
        rmv_page_order(buddy);
        unsigned long combined_idx = buddy_idx & page_idx;
        page = page + (combined_idx - page_idx);
        page_idx = combined_idx;
        merged_order++;
    }
    set_page_order(page, merged_order);

    // When the next-larger buddy is free too, this block is likely to merge
    // soon: queue it at the tail so that it stays free longer.
    if (merged_order < MAX_ORDER - 2) {
        buddy_idx = page_idx ^ (1ul << merged_order);
        unsigned long combined_idx = buddy_idx & page_idx;
        struct page* higher_page = page + (combined_idx - page_idx);
        unsigned long higher_buddy_idx = combined_idx ^ (1ul << (merged_order + 1));
        struct page* higher_buddy = higher_page + (higher_buddy_idx - combined_idx);
        if (page_is_buddy(higher_page, higher_buddy, merged_order + 1)) {
            list_add_tail(&page->lru, &zone->free_area[merged_order].block_lists[migratetype]);
            goto out;
        }
    }
    list_add(&page->lru, &zone->free_area[merged_order].block_lists[migratetype]);
out:
    zone->free_area[merged_order].block_count++;
    __mod_zone_page_state(zone, NR_FREE_PAGES, 1 << order);
}

static bool free_pages_check(page* page)
{
    if (unlikely(page_mapcount(page) != 0 || page->mapping != nullptr ||
                 atomic_read(&page->_count) != 0 || (page->flags & PAGE_FLAGS_CHECK_AT_FREE))) {
        bad_page(page);
        return true;
    }
    if (page->flags & PAGE_FLAGS_CHECK_AT_PREP)
        page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    return false;
}

// Checks every page of a block on its way in; one bad page leaks the block.
bool free_pages_prepare(page* page, unsigned int order)
{
    int bad = 0;
    if (PageAnon(page))
        page->mapping = nullptr;
    for (unsigned long i = 0; i < (1ul << order); i++)
        bad += free_pages_check(page + i);
    return bad == 0;
}

static void free_one_page(struct zone* zone, page* page, unsigned int order, int migratetype)
{
    spin_lock_guard g(&zone->lock);
    zone->all_unreclaimable = 0;
    zone->pages_scanned = 0;
    __free_one_page(page, zone, order, migratetype);
}

static void __free_pages_ok(page* page, unsigned int order)
{
    if (!free_pages_prepare(page, order))
        return;

    irq_save_guard irqs;
    __count_vm_events(PGFREE, 1l << order);
    int migratetype = get_pageblock_migratetype(page);
    set_freepage_migratetype(page, migratetype);
    free_one_page(page_zone(page), page, order, migratetype);
}

extern "C" void free_compound_page(page* page) { __free_pages_ok(page, compound_order(page)); }

// Returns count pages of a CPU's lists to the buddy lists, taking from the
// lists in turn so that no type is starved.  Interrupts are disabled by the
// caller.
void free_pcppages_bulk(struct zone* zone, int count, zone_pageset* pcp)
{
    int migratetype = 0;
    int batch_free = 0;
    int to_free = count;

    spin_lock_guard g(&zone->lock);
    zone->all_unreclaimable = 0;
    zone->pages_scanned = 0;

    while (to_free) {
        list_head* list;
        do {
            batch_free++;
            if (++migratetype == MIGRATE_PCPTYPES)
                migratetype = 0;
            list = &pcp->lists[migratetype];
        } while (list_empty(list));

        // Only one list holds pages: empty it in one go.
        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = to_free;

        do {
            page* page = list_entry(list->prev, struct page, lru);
            list_del(&page->lru);
            __free_one_page(page, zone, 0, get_freepage_migratetype(page));
        } while (--to_free && --batch_free && !list_empty(list));
    }
}

extern "C" void free_hot_cold_page(page* page, int cold)
{
    struct zone* zone = page_zone(page);

    if (!free_pages_prepare(page, 0))
        return;

    int migratetype = get_pageblock_migratetype(page);
    set_freepage_migratetype(page, migratetype);

    irq_save_guard irqs;
    __count_vm_event(PGFREE);

    // Reserve pages ride on the Movable list; their index keeps them apart
    // when they go back to the buddy lists.
    if (migratetype >= MIGRATE_PCPTYPES)
        migratetype = MIGRATE_MOVABLE;

    zone_pageset* pcp = this_cpu_ptr(zone->pageset);
    if (cold)
        list_add_tail(&page->lru, &pcp->lists[migratetype]);
    else
        list_add(&page->lru, &pcp->lists[migratetype]);
    pcp->count++;
    if (pcp->count >= pcp->high) {
        free_pcppages_bulk(zone, pcp->batch, pcp);
        pcp->count -= pcp->batch;
    }
}

extern "C" void free_hot_cold_page_list(list_head* list, int cold)
{
    for (page* p : list_entries(list, &page::lru))
        free_hot_cold_page(p, cold);
}

extern "C" void __free_pages(page* page, unsigned int order)
{
    if (put_page_testzero(page)) {
        if (order == 0)
            free_hot_cold_page(page, 0);
        else
            __free_pages_ok(page, order);
    }
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page(addr), order);
}

extern "C" void __free_memcg_kmem_pages(page* page, unsigned int order) { __free_pages(page, order); }

extern "C" void free_memcg_kmem_pages(unsigned long addr, unsigned int order)
{
    free_pages(addr, order);
}

// Cuts a block of order high down to order low: the upper halves become
// free blocks of the given type, the lowest part is returned.
static inline void expand(page* page, int low, int high, struct free_area* area,
                          int migratetype)
{
    unsigned long size = 1ul << high;
    while (high > low) {
        area--;
        high--;
        size >>= 1;
        list_add(&page[size].lru, &area->block_lists[migratetype]);
        area->block_count++;
        set_page_order(&page[size], high);
    }
}

static page* __rmqueue_smallest(struct zone* zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
        struct free_area* area = &zone->free_area[current_order];
        if (list_empty(&area->block_lists[migratetype]))
            continue;
        page* page = list_entry(area->block_lists[migratetype].next, struct page, lru);
        list_del(&page->lru);
        rmv_page_order(page);
        area->block_count--;
        expand(page, order, current_order, area, migratetype);
        return page;
    }
    return nullptr;
}

static int move_freepages(struct zone* zone, page* start_page, page* end_page, int migratetype)
{
    int pages_moved = 0;

    BUG_ON(page_zone(start_page) != page_zone(end_page));
    for (page* page = start_page; page <= end_page;) {
        if (!PageBuddy(page)) {
            page++;
            continue;
        }
        unsigned long order = page_order(page);
        list_move(&page->lru, &zone->free_area[order].block_lists[migratetype]);
        set_freepage_migratetype(page, migratetype);
        page += 1ul << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

extern "C" int move_freepages_block(struct zone* zone, page* page, int migratetype)
{
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    struct page* start_page = pfn_to_page(start_pfn);
    struct page* end_page = start_page + pageblock_nr_pages - 1;

    if (!zone_spans_pfn(zone, start_pfn))
        start_page = page;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_page, end_page, migratetype);
}

static void change_pageblock_range(page* pageblock_page, int start_order, int migratetype)
{
    int nr_pageblocks = 1 << (start_order - pageblock_order);
    while (nr_pageblocks--) {
        set_pageblock_migratetype(pageblock_page, migratetype);
        pageblock_page += pageblock_nr_pages;
    }
}

// Borrows a block from another type, largest first, so that a foreign
// pageblock is taken over as a whole where possible.
static page* __rmqueue_fallback(struct zone* zone, int order, int start_migratetype)
{
    for (int current_order = MAX_ORDER - 1; current_order >= order; --current_order) {
        for (int i = 0;; i++) {
            int migratetype = fallbacks[start_migratetype][i];
            if (migratetype == MIGRATE_RESERVE)
                break;

            struct free_area* area = &zone->free_area[current_order];
            if (list_empty(&area->block_lists[migratetype]))
                continue;

            page* page = list_entry(area->block_lists[migratetype].next, struct page, lru);
            area->block_count--;

            if (unlikely(current_order >= (pageblock_order >> 1)) ||
                start_migratetype == MIGRATE_RECLAIMABLE || page_group_by_mobility_disabled) {
                int pages = move_freepages_block(zone, page, start_migratetype);
                if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
                    set_pageblock_migratetype(page, start_migratetype);
            }

            list_del(&page->lru);
            rmv_page_order(page);

            if (current_order >= pageblock_order)
                change_pageblock_range(page, current_order, start_migratetype);

            expand(page, order, current_order, area, start_migratetype);
            return page;
        }
    }
    return nullptr;
}

extern "C" page* __rmqueue(struct zone* zone, unsigned int order, int migratetype)
{
    for (;;) {
        page* page = __rmqueue_smallest(zone, order, migratetype);
        if (likely(page) || migratetype == MIGRATE_RESERVE)
            return page;
        page = __rmqueue_fallback(zone, order, migratetype);
        if (page)
            return page;
        migratetype = MIGRATE_RESERVE;
    }
}

// Refills a CPU list with up to count blocks, keeping physical order (or
// filling from the tail for cold requests).  Interrupts are disabled by the
// caller.
int rmqueue_bulk(struct zone* zone, unsigned int order, unsigned long count, list_head* list,
                 int migratetype, int cold)
{
    unsigned long i;

    spin_lock_guard g(&zone->lock);
    for (i = 0; i < count; ++i) {
        page* page = __rmqueue(zone, order, migratetype);
        if (unlikely(page == nullptr))
            break;
        if (likely(cold == 0))
            list_add(&page->lru, list);
        else
            list_add_tail(&page->lru, list);
        set_freepage_migratetype(page, migratetype);
        list = &page->lru;
    }
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(int)(i << order));
    return (int)i;
}

static void drain_pages(unsigned int cpu)
{
    struct zone* zone;
    for_each_populated_zone(zone) {
        unsigned long flags;
        local_irq_save(flags);
        zone_pageset* pcp = per_cpu_ptr(zone->pageset, cpu);
        if (pcp->count) {
            free_pcppages_bulk(zone, pcp->count, pcp);
            pcp->count = 0;
        }
        local_irq_restore(flags);
    }
}

extern "C" void drain_local_pages(void*) { drain_pages(smp_processor_id()); }

extern "C" void drain_all_pages(void)
{
    static cpumask_t cpus_with_pcps;
    int cpu;

    for_each_online_cpu(cpu) {
        bool has_pcps = false;
        struct zone* zone;
        for_each_populated_zone(zone) {
            if (per_cpu_ptr(zone->pageset, cpu)->count) {
                has_pcps = true;
                break;
            }
        }
        if (has_pcps)
            cpumask_set_cpu(cpu, &cpus_with_pcps);
        else
            cpumask_clear_cpu(cpu, &cpus_with_pcps);
    }

    // The other CPUs empty their own lists through a waited-for cross-CPU
    // call; this one does it directly.
    preempt_disable();
    if (cpumask_test_cpu(smp_processor_id(), &cpus_with_pcps)) {
        unsigned long flags;
        local_irq_save(flags);
        drain_local_pages(nullptr);
        local_irq_restore(flags);
    }
    smp_call_function_many(&cpus_with_pcps, drain_local_pages, nullptr, true);
    preempt_enable();
}

// Turns a free block into single allocated pages when the zone can spare
// it.
extern "C" int split_free_page(page* page)
{
    BUG_ON(!PageBuddy(page));

    struct zone* zone = page_zone(page);
    unsigned int order = page_order(page);
    unsigned long watermark = low_wmark_pages(zone) + (1ul << order);
    if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
        return 0;

    list_del(&page->lru);
    zone->free_area[order].block_count--;
    rmv_page_order(page);
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(1 << order));

    set_page_count(page, 1);
    split_page(page, order);

    if (order >= pageblock_order - 1) {
        struct page* endpage = page + (1ul << order) - 1;
        for (; page < endpage; page += pageblock_nr_pages)
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
    }
    return 1 << order;
}

extern "C" bool has_unmovable_pages(struct zone* zone, page* page, int count, bool)
{
    if (zone_idx(zone) == ZONE_MOVABLE)
        return false;
    if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
        return false;

    unsigned long pfn = page_to_pfn(page);
    int found = 0;
    for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
        unsigned long check = pfn + iter;
        if (!pfn_valid(check))
            continue;
        struct page* p = pfn_to_page(check);
        if (!atomic_read(&p->_count)) {
            if (PageBuddy(p))
                iter += (1ul << page_order(p)) - 1;
            continue;
        }
        if (!PageLRU(p))
            found++;
        if (found > count)
            return true;
    }
    return false;
}

extern "C" bool is_pageblock_removable_nolock(page* page)
{
    struct zone* zone = page_zone(page);
    if (!zone_spans_pfn(zone, page_to_pfn(page)))
        return false;
    return !has_unmovable_pages(zone, page, 0, true);
}

EXPORT_SYMBOL(__free_pages);
EXPORT_SYMBOL(free_pages);
