// The page allocator as its callers see it: zone choice, the watermark
// test, blocks of every order, zeroing, compound and exact-size blocks,
// the bad-page check, free memory returning to its level, and the
// watermark levels each kind of caller stops at.
#include <drelm/ktest.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include "mm_test.h"
#include "../../../mm/internal.h"

namespace {


bool page_is_zero(page* p)
{
    const unsigned long* w = (const unsigned long*)page_address(p);
    for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
        if (w[i])
            return false;
    return true;
}

// Allocates single pages with a mask until the allocator refuses, keeping
// them on a list; returns how many.
unsigned long take_all(list_head* list, gfp_t gfp)
{
    unsigned long n = 0;
    for (;;) {
        page* p = alloc_page(gfp | GFP_QUIET | GFP_NO_RETRY);
        if (!p)
            return n;
        list_add(&p->lru, list);
        n++;
    }
}

void give_back(list_head* list)
{
    for (page* p : list_entries(list, &page::lru)) {
        list_del(&p->lru);
        __free_page(p);
    }
}

}  // namespace

KTEST_STAGE(KTEST_CORE, page_alloc, zone_and_type_from_mask)
{
    static const struct {
        gfp_t mask;
        int zone;
        int type;
    } cases[] = {
        {0x0, ZONE_NORMAL, MIGRATE_UNMOVABLE},   {0x2, ZONE_NORMAL, MIGRATE_UNMOVABLE},
        {0x8, ZONE_NORMAL, MIGRATE_MOVABLE},     {0xa, ZONE_MOVABLE, MIGRATE_MOVABLE},
        {0xe, ZONE_NORMAL, MIGRATE_MOVABLE},     {GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
        {GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
        {GFP_KERNEL | GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ((int)gfp_zone(c.mask), c.zone);
        if (!page_group_by_mobility_disabled)
            KEXPECT_EQ(allocflags_to_migratetype(c.mask), c.type);
    }
}

KTEST_STAGE(KTEST_CORE, page_alloc, watermark_test)
{
    struct zone z = {};
    for (int o = 0; o < MAX_ORDER; o++)
        z.free_area[o].block_count = 0;

    static const struct {
        long free;
        unsigned long order0_blocks;
        int order;
        unsigned long mark;
        unsigned long reserve;
        int classzone;
        int alloc_flags;
        bool ok;
    } cases[] = {
        // free must exceed min plus the lowmem reserve.
        {100, 0, 0, 100, 0, 0, 0, false},
        {101, 0, 0, 100, 0, 0, 0, true},
        {100, 0, 0, 100, 0, 0, ALLOC_HIGH, true},              // min halved
        {76, 0, 0, 100, 0, 0, ALLOC_HARDER, true},             // min 75
        {75, 0, 0, 100, 0, 0, ALLOC_HARDER, false},
        {39, 0, 0, 100, 0, 0, ALLOC_HIGH | ALLOC_HARDER, true},  // 50 - 12
        {38, 0, 0, 100, 0, 0, ALLOC_HIGH | ALLOC_HARDER, false},
        {150, 0, 0, 100, 60, 1, 0, false},                     // reserve for class zone 1
        {150, 0, 0, 100, 60, 0, 0, true},
        // Ten free single pages cannot serve order 2: 7 - 10 <= 0.
        {10, 10, 2, 0, 0, 0, 0, false},
        {14, 10, 2, 0, 0, 0, 0, true},
        {-5, 0, 0, 0, 0, 0, 0, false},                         // a negative count reads as 0
    };
    for (const auto& c : cases) {
        atomic_set(&z.stat[NR_FREE_PAGES], (int)c.free);
        z.free_area[0].block_count = c.order0_blocks;
        z.lowmem_reserve[0] = 0;
        z.lowmem_reserve[1] = c.reserve;
        KEXPECT_EQ(zone_watermark_ok(&z, c.order, c.mark, c.classzone, c.alloc_flags), c.ok);
    }
}

KTEST_STAGE(KTEST_CORE, page_alloc, every_order_aligned_and_freed)
{
    unsigned long before = exact_free_pages();
    static const gfp_t masks[] = {GFP_KERNEL, GFP_ATOMIC, GFP_KERNEL | GFP_MOVABLE};
    for (gfp_t gfp : masks) {
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            page* p = alloc_pages(gfp, order);
            if (!KEXPECT_NE(p, (page*)nullptr))
                continue;
            KEXPECT_EQ(page_to_pfn(p) & ((1ul << order) - 1), 0ul);
            KEXPECT_EQ(page_count(p), 1);
            KEXPECT_EQ(page_mapcount(p), 0);
            KEXPECT_FALSE(PageBuddy(p));
            // The allocator's address wrapper and the page agree.
            KEXPECT_EQ(virt_to_page(page_address(p)), p);
            __free_pages(p, order);
        }
    }
    // Beyond the largest order nothing is handed out.
    KEXPECT_EQ(alloc_pages(GFP_KERNEL | GFP_QUIET, MAX_ORDER), (page*)nullptr);
    KEXPECT_EQ(exact_free_pages(), before);
}

KTEST_STAGE(KTEST_CORE, page_alloc, zeroed_and_compound_blocks)
{
    // Dirty a block, free it, and ask for zeroed memory of the same size.
    page* p = alloc_pages(GFP_KERNEL, 2);
    KASSERT_NE(p, (page*)nullptr);
    memset(page_address(p), 0x5a, 4 * PAGE_SIZE);
    __free_pages(p, 2);
    p = alloc_pages(GFP_KERNEL | GFP_ZEROED, 2);
    KASSERT_NE(p, (page*)nullptr);
    for (int i = 0; i < 4; i++)
        KEXPECT_TRUE(page_is_zero(p + i));
    __free_pages(p, 2);

    unsigned long addr = get_zeroed_page(GFP_KERNEL);
    KASSERT_NE(addr, 0ul);
    KEXPECT_TRUE(page_is_zero(virt_to_page(addr)));
    free_page(addr);

    p = alloc_pages(GFP_KERNEL | GFP_COMPOUND, 3);
    KASSERT_NE(p, (page*)nullptr);
    KEXPECT_TRUE(PageHead(p));
    KEXPECT_EQ(compound_order(p), 3);
    KEXPECT_EQ((void*)get_compound_page_dtor(p), (void*)free_compound_page);
    for (int i = 1; i < 8; i++) {
        KEXPECT_TRUE(PageTail(p + i));
        KEXPECT_EQ(compound_head(p + i), p);
        KEXPECT_EQ(atomic_read(&p[i]._count), 0);
        KEXPECT_EQ(compound_order(p + i), 0);
    }
    __free_pages(p, 3);
}

KTEST_STAGE(KTEST_CORE, page_alloc, exact_sizes_and_splitting)
{
    unsigned long before = exact_free_pages();

    // 5000 bytes: an order-1 block whose two pages are both kept.
    char* a = (char*)alloc_pages_exact(5000, GFP_KERNEL);
    KASSERT_NE(a, (char*)nullptr);
    KEXPECT_EQ(page_count(virt_to_page(a)), 1);
    KEXPECT_EQ(page_count(virt_to_page(a + PAGE_SIZE)), 1);

    // 12288 bytes: an order-2 block, three pages kept and the fourth freed.
    char* b = (char*)alloc_pages_exact(12288, GFP_KERNEL);
    KASSERT_NE(b, (char*)nullptr);
    KEXPECT_EQ(page_to_pfn(virt_to_page(b)) & 3, 0ul);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(page_count(virt_to_page(b + i * PAGE_SIZE)), 1);
    KEXPECT_EQ(page_count(virt_to_page(b + 3 * PAGE_SIZE)), 0);

    free_pages_exact(a, 5000);
    free_pages_exact(b, 12288);

    // A split block can be freed page by page, in any order.
    page* p = alloc_pages(GFP_KERNEL, 3);
    KASSERT_NE(p, (page*)nullptr);
    split_page(p, 3);
    static const int order_of_free[] = {5, 0, 7, 2, 1, 6, 3, 4};
    for (int i : order_of_free)
        __free_page(p + i);

    KEXPECT_EQ(exact_free_pages(), before);
}

KTEST_STAGE(KTEST_CORE, page_alloc, bad_page_stays_out)
{
    page* p = alloc_page(GFP_KERNEL);
    KASSERT_NE(p, (page*)nullptr);
    unsigned long before = exact_free_pages();

    // A page freed while still marked as on an LRU list is reported (the
    // image's console shows "BUG: Bad page state"), taints the kernel and
    // never comes back.  Nothing before this case may have set the taint,
    // or the case could not tell that this free set it.
    KEXPECT_EQ(get_taint() & (1ul << 5), 0ul);
    SetPageLRU(p);
    __free_page(p);
    KEXPECT_EQ(exact_free_pages(), before);
    KEXPECT_TRUE(get_taint() & (1ul << 5));
    // Its map count is -1 for ever, so that it can never look free.
    KEXPECT_EQ(atomic_read(&p->_mapcount), -1);
    KEXPECT_FALSE(PageBuddy(p));
    // Pages taken afterwards never include it.
    page* again[16];
    for (auto& q : again) {
        q = alloc_page(GFP_KERNEL);
        KEXPECT_NE(q, p);
    }
    for (auto* q : again)
        if (q)
            __free_page(q);
}

KTEST_STAGE(KTEST_CORE, page_alloc, full_cycle_returns_to_level)
{
    unsigned long before = exact_free_pages();
    LIST_HEAD(pages);
    LIST_HEAD(blocks);

    // A mix of orders and masks, freed in another order than taken.
    unsigned long n = 0;
    for (int round = 0; round < 64; round++) {
        unsigned int order = (unsigned int)(round * 7) % 6;
        gfp_t gfp = (round & 1) ? GFP_ATOMIC : GFP_KERNEL | GFP_MOVABLE;
        page* p = alloc_pages(gfp, order);
        if (!p)
            continue;
        p->private_ = order;
        list_add_tail(&p->lru, (round & 2) ? &pages : &blocks);
        n++;
    }
    KEXPECT_EQ(n, 64ul);
    for (list_head* l : {&blocks, &pages}) {
        for (page* p : list_entries(l, &page::lru)) {
            list_del(&p->lru);
            unsigned int order = (unsigned int)p->private_;
            p->private_ = 0;
            __free_pages(p, order);
        }
    }
    KEXPECT_EQ(exact_free_pages(), before);
}

// With watermarks set, each kind of caller stops at its own level.  During
// start-up no mask may sleep: a caller that refuses the reserves stops at
// the min watermark, a plain kernel caller a quarter lower, an atomic
// caller lower still, and only one allowed past the watermarks empties the
// zone.  A refill of the per-CPU list may take up to a batch below the
// level after the last check.
KTEST_STAGE(KTEST_CORE, page_alloc, watermark_levels_by_caller)
{
    init_per_zone_wmark_min();
    struct zone* z = &contig_page_data.zones[ZONE_NORMAL];
    long min = (long)min_wmark_pages(z);
    KASSERT_TRUE(min > 64);
    // A per-CPU refill takes up to a batch after the last check, and the
    // check reads the free count without the CPU's pending delta, which may
    // hold up to a threshold's worth of changes.
    long slack = this_cpu_ptr(z->pageset)->batch + this_cpu_ptr(z->pageset)->stats_threshold;

    long harder = min - min / 4;
    long high = min - min / 2;
    high -= high / 4;
    static const struct {
        gfp_t gfp;
        int level;  // 0 min, 1 harder, 2 high and harder, 3 none
    } callers[] = {
        {GFP_KERNEL | GFP_NO_RESERVE, 0},
        {GFP_KERNEL, 1},
        {GFP_ATOMIC, 2},
        {GFP_ATOMIC | GFP_RESERVE_OK, 3},
    };
    const long levels[] = {min, harder, high, 0};

    unsigned long before = exact_free_pages();
    list_head taken[4];
    for (int i = 0; i < 4; i++) {
        INIT_LIST_HEAD(&taken[i]);
        take_all(&taken[i], callers[i].gfp);
        drain_all_pages();
        long left = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
        long level = levels[callers[i].level];
        KEXPECT_LE(left, level);
        KEXPECT_GT(left + slack, level);
    }
    // Pages taken past the watermarks carry the reserve marker.
    page* last = list_first_entry(&taken[3], page, lru);
    KEXPECT_EQ(last->index & 0xff, 1ul);

    for (int i = 3; i >= 0; i--)
        give_back(&taken[i]);
    KEXPECT_EQ(exact_free_pages(), before);
}
