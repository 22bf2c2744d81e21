// Swap slots on areas built by hand (no device behind them): reference
// counts with their continuation pages, the has-cache bit, and the order in
// which slots and areas are handed out.
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/swap.h>
#include <drelm/vmalloc.h>
#include <drelm/errno.h>

namespace {

swap_info_struct areas[2];

void make_area(int type, unsigned int slots, short prio)
{
    swap_info_struct* si = &areas[type];
    *si = {};
    si->flags = SWP_USED | SWP_WRITEOK;
    si->priority = prio;
    si->type = type;
    si->next = -1;
    si->max_slots = slots;
    si->swap_map = static_cast<unsigned char*>(vzalloc(slots));
    // Slot 0 is the header.
    si->swap_map[0] = SWAP_MAP_BAD;
    si->lowest_free = 1;
    si->highest_free = slots - 1;
    si->usable_slots = slots - 1;
    si->next_slot = 1;
    spin_lock_init(&si->lock);
    INIT_LIST_HEAD(&si->first_extent.list);
    si->cur_extent = &si->first_extent;

    swap_info[type] = si;
    if (nr_swapfiles <= type)
        nr_swapfiles = type + 1;
    atomic_long_add(si->usable_slots, &nr_swap_pages);
    total_swap_pages += si->usable_slots;
}

// Areas in priority order, as activation would chain them.
void chain(int first, int second)
{
    swap_list.head = swap_list.next = first;
    areas[first].next = second;
}

void tear_down()
{
    for (int type = 0; type < 2; type++) {
        swap_info_struct* si = &areas[type];
        if (!si->swap_map)
            continue;
        // Continuation pages hang off the map's pages.
        for (unsigned long off = 0; off < si->max_slots; off += PAGE_SIZE) {
            page* head = vmalloc_to_page(si->swap_map + off);
            if (page_private(head) == SWAP_MAP_CONT_MARK) {
                while (!list_empty(&head->lru)) {
                    page* pg = list_first_entry(&head->lru, page, lru);
                    list_del(&pg->lru);
                    __free_page(pg);
                }
                set_page_private(head, 0);
            }
        }
        vfree(si->swap_map);
        si->swap_map = nullptr;
        swap_info[type] = nullptr;
    }
    nr_swapfiles = 0;
    atomic_long_set(&nr_swap_pages, 0);
    total_swap_pages = 0;
    swap_list.head = swap_list.next = -1;
    atomic_set(&highest_priority_index, -1);
}

// The reference count of a slot: the map byte's low digit and the digits of
// the continuation pages.
unsigned long slot_count(swap_info_struct* si, unsigned long offset)
{
    unsigned char b = si->swap_map[offset] & ~SWAP_HAS_CACHE;
    unsigned long count = b & ~COUNT_CONTINUED;
    if (!(b & COUNT_CONTINUED))
        return count;
    page* head = vmalloc_to_page(si->swap_map + offset);
    unsigned long weight = SWAP_MAP_MAX + 1;
    page* pg = list_first_entry(&head->lru, page, lru);
    for (;;) {
        unsigned char d = static_cast<unsigned char*>(page_address(pg))[offset & ~PAGE_MASK];
        count += (d & ~COUNT_CONTINUED) * weight;
        if (!(d & COUNT_CONTINUED))
            return count;
        weight *= SWAP_CONT_MAX + 1;
        pg = list_entry(pg->lru.next, page, lru);
    }
}

unsigned char cont_digit(swap_info_struct* si, unsigned long offset, int k)
{
    page* head = vmalloc_to_page(si->swap_map + offset);
    page* pg = head;
    for (int i = 0; i < k; i++)
        pg = list_entry(pg->lru.next, page, lru);
    return static_cast<unsigned char*>(page_address(pg))[offset & ~PAGE_MASK];
}

}  // namespace

KTEST_STAGE(KTEST_CORE, swap_slots, count_continuation_at_62)
{
    make_area(0, 64, -1);
    swap_info_struct* si = &areas[0];
    swp_entry_t e = swp_entry(0, 5);
    si->swap_map[5] = 1;
    si->used_slots = 1;

    for (int i = 0; i < 61; i++)
        KEXPECT_EQ(swap_duplicate(e), 0);
    KEXPECT_EQ(si->swap_map[5], SWAP_MAP_MAX);

    // The 62nd needs a continuation page.
    KEXPECT_EQ(swap_duplicate(e), 0);
    KEXPECT_EQ(si->swap_map[5], COUNT_CONTINUED);
    KEXPECT_TRUE(si->flags & SWP_CONTINUED);
    KEXPECT_EQ(cont_digit(si, 5, 1), 1);
    KEXPECT_EQ(slot_count(si, 5), 63UL);

    swap_free(e);
    KEXPECT_EQ(si->swap_map[5], SWAP_MAP_MAX);
    KEXPECT_EQ(cont_digit(si, 5, 1), 0);
    tear_down();
}

KTEST_STAGE(KTEST_CORE, swap_slots, counts_through_two_continuation_pages)
{
    make_area(0, 64, -1);
    swap_info_struct* si = &areas[0];
    swp_entry_t e = swp_entry(0, 9);
    si->swap_map[9] = 1;
    si->used_slots = 1;

    // Up past the second continuation digit and all the way back; the
    // count must be right at every step where a digit changes.
    const unsigned long top = 63UL * 128 + 200;
    unsigned long n = 1;
    bool ok = true;
    while (n < top && ok) {
        ok = KEXPECT_EQ(swap_duplicate(e), 0);
        n++;
        if (n % 63 == 0 || n % 63 == 1 || n == top)
            ok = ok && KEXPECT_EQ(slot_count(si, 9), n);
    }
    while (n > 1 && ok) {
        swap_free(e);
        n--;
        if (n % 63 == 0 || n % 63 == 62 || n < 3)
            ok = KEXPECT_EQ(slot_count(si, 9), n);
    }
    KEXPECT_EQ(si->swap_map[9], 1);
    swap_free(e);
    KEXPECT_EQ(si->swap_map[9], 0);
    KEXPECT_EQ(si->used_slots, 0u);
    tear_down();
}

KTEST_STAGE(KTEST_CORE, swap_slots, cache_bit_rules)
{
    make_area(0, 64, -1);
    swap_info_struct* si = &areas[0];
    swp_entry_t e = swp_entry(0, 3);

    // A free slot has no references to cache.
    KEXPECT_EQ(swapcache_prepare(e), -ENOENT);
    si->swap_map[3] = 1;
    si->used_slots = 1;
    KEXPECT_EQ(swapcache_prepare(e), 0);
    KEXPECT_EQ(si->swap_map[3], SWAP_HAS_CACHE | 1);
    KEXPECT_EQ(swapcache_prepare(e), -EEXIST);
    // The last reference leaves the cache bit alone; dropping the cache
    // frees the slot.
    swap_free(e);
    KEXPECT_EQ(si->swap_map[3], SWAP_HAS_CACHE);
    swapcache_free(e, nullptr);
    KEXPECT_EQ(si->swap_map[3], 0);

    // A slot tmpfs takes over (fresh from allocation, cache bit only) holds
    // exactly one reference, which cannot be duplicated and goes in one
    // step.
    si->swap_map[4] = SWAP_HAS_CACHE;
    si->used_slots = 1;
    swap_shmem_alloc(swp_entry(0, 4));
    KEXPECT_EQ(si->swap_map[4], SWAP_MAP_SHMEM | SWAP_HAS_CACHE);
    KEXPECT_EQ(__swap_duplicate(swp_entry(0, 4), 1), -EINVAL);
    swapcache_free(swp_entry(0, 4), nullptr);
    KEXPECT_EQ(si->swap_map[4], SWAP_MAP_SHMEM);
    swap_free(swp_entry(0, 4));
    KEXPECT_EQ(si->swap_map[4], 0);

    // Entry 0 is nobody's; an entry past the areas or the slots is refused.
    swap_free(swp_entry(0, 0));
    KEXPECT_EQ(__swap_duplicate(swp_entry(31, 1), 1), -EINVAL);
    KEXPECT_EQ(__swap_duplicate(swp_entry(0, 64), 1), -EINVAL);
    tear_down();
}

KTEST_STAGE(KTEST_CORE, swap_slots, first_free_when_no_cluster)
{
    // Fewer than 256 free slots: no cluster search, first free slots in
    // order.
    make_area(0, 100, -1);
    chain(0, -1);
    long free_before = atomic_long_read(&nr_swap_pages);
    for (unsigned long want = 1; want <= 5; want++) {
        swp_entry_t e = get_swap_page();
        KEXPECT_EQ(swp_type(e), 0u);
        KEXPECT_EQ(swp_offset(e), want);
        KEXPECT_EQ(areas[0].swap_map[want], SWAP_HAS_CACHE);
    }
    KEXPECT_EQ(atomic_long_read(&nr_swap_pages), free_before - 5);
    KEXPECT_EQ(areas[0].used_slots, 5u);

    // A freed slot is below the others and is found again first once the
    // search starts over.
    swapcache_free(swp_entry(0, 2), nullptr);
    KEXPECT_EQ(areas[0].lowest_free, 2u);
    KEXPECT_EQ(atomic_long_read(&nr_swap_pages), free_before - 4);
    tear_down();
}

KTEST_STAGE(KTEST_CORE, swap_slots, full_area_gives_nothing)
{
    make_area(0, 4, -1);
    chain(0, -1);
    for (int i = 0; i < 3; i++)
        KEXPECT_NE(get_swap_page().val, 0UL);
    long before = atomic_long_read(&nr_swap_pages);
    KEXPECT_EQ(before, 0L);
    KEXPECT_EQ(get_swap_page().val, 0UL);
    KEXPECT_EQ(atomic_long_read(&nr_swap_pages), before);
    KEXPECT_EQ(areas[0].highest_free, 0u);
    tear_down();
}

KTEST_STAGE(KTEST_CORE, swap_slots, priorities_order_the_areas)
{
    // Different priorities: the higher one until it is full.
    make_area(0, 8, -1);
    make_area(1, 8, -2);
    chain(0, 1);
    for (int i = 0; i < 7; i++)
        KEXPECT_EQ(swp_type(get_swap_page()), 0u);
    KEXPECT_EQ(swp_type(get_swap_page()), 1u);
    tear_down();

    // Equal priorities: one slot from each in turn.
    make_area(0, 8, -1);
    make_area(1, 8, -1);
    chain(0, 1);
    unsigned prev = swp_type(get_swap_page());
    for (int i = 0; i < 6; i++) {
        unsigned t = swp_type(get_swap_page());
        KEXPECT_NE(t, prev);
        prev = t;
    }
    tear_down();
}
