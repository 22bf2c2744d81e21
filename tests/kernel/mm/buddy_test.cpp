// The buddy lists in a zone of their own: one pageblock taken from the page
// allocator becomes a private zone, so that merging, splitting, the
// fallback between migration types and the Reserve lists can be watched
// exactly.  The per-CPU list sizes are checked on the real zone.
#include <drelm/ktest.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/vmstat.h>
#include "../../../mm/internal.h"

namespace {

class [[nodiscard]] buddy_sandbox {
public:
    buddy_sandbox()
    {
        block = alloc_pages(GFP_KERNEL, pageblock_order);
        if (!block)
            return;
        z.start_pfn = page_to_pfn(block);
        z.spanned = z.present = z.managed = pageblock_nr_pages;
        z.node = &contig_page_data;
        z.name = "sandbox";
        spin_lock_init(&z.lock);
        for (int o = 0; o < MAX_ORDER; o++) {
            for (int t = 0; t < MIGRATE_TYPES; t++)
                INIT_LIST_HEAD(&z.free_area[o].block_lists[t]);
            z.free_area[o].block_count = 0;
        }
        z.pageset = alloc_percpu(zone_pageset);
        saved_type = get_pageblock_migratetype(block);
        // Every page of the block as the allocator leaves a freed one.
        for (unsigned long i = 0; i < pageblock_nr_pages; i++)
            set_page_count(block + i, 0);
    }

    ~buddy_sandbox()
    {
        if (!block)
            return;
        // Take every block back out of the private lists, undo the counts
        // they made, and return the pageblock whole.
        for (int o = 0; o < MAX_ORDER; o++)
            for (int t = 0; t < MIGRATE_TYPES; t++)
                for (page* p : list_entries(&z.free_area[o].block_lists[t], &page::lru))
                    list_del(&p->lru);
        for (unsigned long i = 0; i < pageblock_nr_pages; i++) {
            block[i].flags &= ~PAGE_FLAGS_MASK;
            reset_page_mapcount(block + i);
            set_page_private(block + i, 0);
        }
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            atomic_sub(atomic_read(&z.stat[i]), &vm_stat[i]);
        set_pageblock_migratetype(block, saved_type);
        set_page_count(block, 1);
        __free_pages(block, pageblock_order);
        free_percpu(z.pageset);
    }

    void give(unsigned long index, unsigned int order, int type)
    {
        unsigned long flags;
        spin_lock_irqsave(&z.lock, flags);
        __free_one_page(block + index, &z, order, type);
        spin_unlock_irqrestore(&z.lock, flags);
    }

    page* take(unsigned int order, int type)
    {
        unsigned long flags;
        spin_lock_irqsave(&z.lock, flags);
        page* p = __rmqueue(&z, order, type);
        spin_unlock_irqrestore(&z.lock, flags);
        return p;
    }

    unsigned long count(unsigned int order) const { return z.free_area[order].block_count; }
    bool listed(unsigned int order, int type) const
    {
        return !list_empty(&z.free_area[order].block_lists[type]);
    }
    unsigned long free_pages() { return zone_page_state(&z, NR_FREE_PAGES); }

    struct zone z = {};
    page* block = nullptr;
    int saved_type = MIGRATE_MOVABLE;
};

}  // namespace

KTEST_STAGE(KTEST_CORE, buddy, halves_merge_in_either_order)
{
    for (int first = 0; first < 2; first++) {
        buddy_sandbox sb;
        KASSERT_NE(sb.block, (page*)nullptr);
        sb.give(first ? 1 : 0, 0, MIGRATE_MOVABLE);
        KEXPECT_EQ(sb.count(0), 1ul);
        sb.give(first ? 0 : 1, 0, MIGRATE_MOVABLE);
        KEXPECT_EQ(sb.count(0), 0ul);
        KEXPECT_EQ(sb.count(1), 1ul);
        KEXPECT_TRUE(PageBuddy(sb.block) && page_order(sb.block) == 1);
        KEXPECT_FALSE(PageBuddy(sb.block + 1));
        // With its buddy free as well it merges one more step.
        sb.give(2, 1, MIGRATE_MOVABLE);
        KEXPECT_EQ(sb.count(1), 0ul);
        KEXPECT_EQ(sb.count(2), 1ul);
        KEXPECT_EQ(sb.free_pages(), 4ul);
    }
}

KTEST_STAGE(KTEST_CORE, buddy, whole_pageblock_merges_to_order_10)
{
    buddy_sandbox sb;
    KASSERT_NE(sb.block, (page*)nullptr);
    for (unsigned long i = 0; i < pageblock_nr_pages; i++)
        sb.give(i, 0, MIGRATE_MOVABLE);
    KEXPECT_EQ(sb.count(10), 1ul);
    for (int o = 0; o < 10; o++)
        KEXPECT_EQ(sb.count(o), 0ul);

    // Taking one page splits the block down: one free block of each lower
    // order, the lowest page returned.
    page* p = sb.take(0, MIGRATE_MOVABLE);
    KEXPECT_EQ(p, sb.block);
    KEXPECT_FALSE(PageBuddy(p));
    for (int o = 0; o < 10; o++)
        KEXPECT_EQ(sb.count(o), 1ul);
    KEXPECT_EQ(sb.count(10), 0ul);
    KEXPECT_TRUE(PageBuddy(sb.block + 512) && page_order(sb.block + 512) == 9);
}

KTEST_STAGE(KTEST_CORE, buddy, buddy_in_other_zone_stays_apart)
{
    buddy_sandbox sb;
    KASSERT_NE(sb.block, (page*)nullptr);
    // Make page 1 look like a Movable-zone page for the duration.
    sb.block[1].flags ^= 1ul << ZONES_PGSHIFT;
    sb.give(0, 0, MIGRATE_MOVABLE);
    sb.give(1, 0, MIGRATE_MOVABLE);
    KEXPECT_EQ(sb.count(0), 2ul);
    KEXPECT_EQ(sb.count(1), 0ul);
    sb.block[1].flags ^= 1ul << ZONES_PGSHIFT;
}

KTEST_STAGE(KTEST_CORE, buddy, fallback_between_types)
{
    if (page_group_by_mobility_disabled)
        return;
    static const struct {
        unsigned int free_order;   // one Unmovable block of this order is free
        unsigned int want_order;   // Movable request
        int type_after;            // the pageblock's type afterwards
        bool remainder_movable;    // the split-off rest lands on Movable lists
    } cases[] = {
        {3, 0, MIGRATE_UNMOVABLE, true},    // small: borrowed without taking the pageblock
        {8, 5, MIGRATE_UNMOVABLE, true},    // large, but only 256 pages moved
        {9, 5, MIGRATE_MOVABLE, true},      // 512 pages moved: the pageblock changes hands
        {10, 0, MIGRATE_MOVABLE, true},     // a whole pageblock always does
    };
    for (const auto& c : cases) {
        buddy_sandbox sb;
        KASSERT_NE(sb.block, (page*)nullptr);
        set_pageblock_migratetype(sb.block, MIGRATE_UNMOVABLE);
        sb.give(0, c.free_order, MIGRATE_UNMOVABLE);
        page* p = sb.take(c.want_order, MIGRATE_MOVABLE);
        KEXPECT_EQ(p, sb.block);
        KEXPECT_EQ(get_pageblock_migratetype(sb.block), c.type_after);
        if (c.want_order < c.free_order)
            KEXPECT_EQ(sb.listed(c.want_order, MIGRATE_MOVABLE), c.remainder_movable);
        KEXPECT_FALSE(sb.listed(c.want_order, MIGRATE_UNMOVABLE));
    }
}

KTEST_STAGE(KTEST_CORE, buddy, reserve_lists_serve_last)
{
    buddy_sandbox sb;
    KASSERT_NE(sb.block, (page*)nullptr);
    sb.give(4, 0, MIGRATE_RESERVE);
    // Reserve blocks are never borrowed by the fallback, only taken when
    // nothing else is left.
    page* p = sb.take(0, MIGRATE_UNMOVABLE);
    KEXPECT_EQ(p, sb.block + 4);
    KEXPECT_EQ(sb.take(0, MIGRATE_UNMOVABLE), (page*)nullptr);
}

KTEST_STAGE(KTEST_CORE, buddy, move_freepages_block_counts_pages)
{
    buddy_sandbox sb;
    KASSERT_NE(sb.block, (page*)nullptr);
    sb.give(0, 3, MIGRATE_MOVABLE);
    sb.give(64, 6, MIGRATE_MOVABLE);
    sb.give(1000, 0, MIGRATE_MOVABLE);
    unsigned long flags;
    spin_lock_irqsave(&sb.z.lock, flags);
    int moved = move_freepages_block(&sb.z, sb.block + 100, MIGRATE_RECLAIMABLE);
    spin_unlock_irqrestore(&sb.z.lock, flags);
    KEXPECT_EQ(moved, 8 + 64 + 1);
    KEXPECT_TRUE(sb.listed(3, MIGRATE_RECLAIMABLE) && sb.listed(6, MIGRATE_RECLAIMABLE));
    KEXPECT_FALSE(sb.listed(0, MIGRATE_MOVABLE));
}

// A per-CPU list of high 186 and batch 31: the 186th free returns 31 pages
// to the buddy lists and leaves 155.
KTEST_STAGE(KTEST_LATE, buddy, per_cpu_list_flushes_a_batch)
{
    struct zone* z = &contig_page_data.zones[ZONE_NORMAL];
    page* pages[186];
    int n = 0;
    for (; n < 186; n++) {
        pages[n] = alloc_page(GFP_KERNEL);
        if (!pages[n])
            break;
    }
    KASSERT_EQ(n, 186);

    drain_all_pages();
    unsigned long flags;
    local_irq_save(flags);
    zone_pageset* pcp = this_cpu_ptr(z->pageset);
    int saved_high = pcp->high, saved_batch = pcp->batch;
    pcp->high = 186;
    pcp->batch = 31;
    local_irq_restore(flags);

    for (int i = 0; i < 185; i++)
        __free_page(pages[i]);
    KEXPECT_EQ(this_cpu_ptr(z->pageset)->count, 185);
    __free_page(pages[185]);
    KEXPECT_EQ(this_cpu_ptr(z->pageset)->count, 155);

    local_irq_save(flags);
    pcp->high = saved_high;
    pcp->batch = saved_batch;
    local_irq_restore(flags);
    drain_all_pages();
}
