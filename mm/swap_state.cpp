// The swap cache: a page cache keyed by swap entry, one address space per
// swap area.  Reclaim puts an anonymous page here before writing it out,
// faults find pages here and read missing ones through it with readahead,
// and the last users of a swapped page drop it again.
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/radix-tree.h>
#include <drelm/sched.h>
#include <drelm/vmstat.h>
#include <drelm/bug.h>
#include "vm_internal.h"

namespace {

int swap_set_page_dirty_op(page* pg) { return swap_set_page_dirty(pg); }

const address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty_op,
};

struct {
    unsigned long add_total;
    unsigned long del_total;
    unsigned long find_success;
    unsigned long find_total;
} swap_cache_info;

// Tree nodes of the swap cache are allocated atomically and quietly.
constexpr gfp_t SWAP_TREE_GFP = GFP_ATOMIC | GFP_QUIET;

}  // namespace

extern "C" {

backing_dev_info swap_backing_dev_info = {
    .readahead_pages = 0,
    .caps = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED,
    .dev_label = "swap",
};

// swap_setup gives each space its lock and list heads.
#define SWAPPER_SPACE                                                                                   \
    {                                                                                                   \
        .a_page_tree = {0, SWAP_TREE_GFP, nullptr}, .a_ops = &swap_aops, .a_bdi = &swap_backing_dev_info \
    }
#define SWAPPER_SPACES_4 SWAPPER_SPACE, SWAPPER_SPACE, SWAPPER_SPACE, SWAPPER_SPACE
address_space swapper_spaces[MAX_SWAPFILES] = {
    SWAPPER_SPACES_4, SWAPPER_SPACES_4, SWAPPER_SPACES_4, SWAPPER_SPACES_4,
    SWAPPER_SPACES_4, SWAPPER_SPACES_4, SWAPPER_SPACES_4, SWAPPER_SPACES_4,
};

address_space* swapper_space_of(int type) { return &swapper_spaces[type]; }

unsigned long total_swapcache_pages(void)
{
    unsigned long ret = 0;
    for (int i = 0; i < MAX_SWAPFILES; i++)
        ret += swapper_spaces[i].a_nrpages;
    return ret;
}

void show_swap_cache_info(void)
{
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
           swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
    printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
    printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

int __add_to_swap_cache(page* pg, swp_entry_t entry)
{
    int error;
    address_space* space;

    BUG_ON(!PageLocked(pg));
    BUG_ON(PageSwapCache(pg));
    BUG_ON(!PageSwapBacked(pg));

    page_cache_get(pg);
    SetPageSwapCache(pg);
    set_page_private(pg, entry.val);

    space = swap_address_space(entry);
    spin_lock_irq(&space->a_tree_lock);
    error = radix_tree_insert(&space->a_page_tree, entry.val, pg);
    if (likely(!error)) {
        space->a_nrpages++;
        __inc_zone_page_state(pg, NR_FILE_PAGES);
        swap_cache_info.add_total++;
    }
    spin_unlock_irq(&space->a_tree_lock);

    if (unlikely(error)) {
        // Only tree memory can run out here: the has-cache bit of the
        // slot keeps everyone else from inserting the same entry.
        BUG_ON(error == -EEXIST);
        set_page_private(pg, 0UL);
        ClearPageSwapCache(pg);
        page_cache_release(pg);
    }
    return error;
}

int add_to_swap_cache(page* pg, swp_entry_t entry, gfp_t gfp_mask)
{
    int error = radix_tree_preload(gfp_mask);
    if (!error) {
        error = __add_to_swap_cache(pg, entry);
        radix_tree_preload_end();
    }
    return error;
}

void __delete_from_swap_cache(page* pg)
{
    swp_entry_t entry;
    address_space* space;

    BUG_ON(!PageLocked(pg));
    BUG_ON(!PageSwapCache(pg));
    BUG_ON(PageWriteback(pg));

    entry.val = page_private(pg);
    space = swap_address_space(entry);
    radix_tree_delete(&space->a_page_tree, page_private(pg));
    set_page_private(pg, 0);
    ClearPageSwapCache(pg);
    space->a_nrpages--;
    __dec_zone_page_state(pg, NR_FILE_PAGES);
    swap_cache_info.del_total++;
}

// Reclaim gives a locked anonymous page a slot and puts it in the cache;
// it must then be written.
int add_to_swap(page* pg)
{
    swp_entry_t entry;
    int err;

    BUG_ON(!PageLocked(pg));
    BUG_ON(!PageUptodate(pg));

    entry = get_swap_page();
    if (!entry.val)
        return 0;

    err = add_to_swap_cache(pg, entry, GFP_CAN_SLEEP | GFP_QUIET | GFP_NO_RESERVE | GFP_URGENT);
    if (!err) {
        SetPageDirty(pg);
        return 1;
    }
    swapcache_free(entry, nullptr);
    return 0;
}

void delete_from_swap_cache(page* pg)
{
    swp_entry_t entry;
    address_space* space;

    entry.val = page_private(pg);
    space = swap_address_space(entry);
    spin_lock_irq(&space->a_tree_lock);
    __delete_from_swap_cache(pg);
    spin_unlock_irq(&space->a_tree_lock);

    swapcache_free(entry, pg);
    page_cache_release(pg);
}

}  // extern "C"

namespace {

// The slot of an unmapped swap-cache page is given back when the page lock
// is free; a locked page is someone else's business.
void free_swap_cache(page* pg)
{
    if (PageSwapCache(pg) && !page_mapped(pg) && trylock_page(pg)) {
        try_to_free_swap(pg);
        unlock_page(pg);
    }
}

}  // namespace

extern "C" {

void free_page_and_swap_cache(page* pg)
{
    free_swap_cache(pg);
    page_cache_release(pg);
}

void free_pages_and_swap_cache(page** pages, int nr)
{
    page** pagep = pages;

    lru_add_drain();
    while (nr) {
        int todo = nr < 14 ? nr : 14;
        for (int i = 0; i < todo; i++)
            free_swap_cache(pagep[i]);
        release_pages(pagep, todo, 0);
        pagep += todo;
        nr -= todo;
    }
}

page* lookup_swap_cache(swp_entry_t entry)
{
    page* pg = find_get_page(swap_address_space(entry), entry.val);
    if (pg)
        swap_cache_info.find_success++;
    swap_cache_info.find_total++;
    return pg;
}

page* read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct*, unsigned long)
{
    page* found_page;
    page* new_page = nullptr;
    int err;

    do {
        found_page = find_get_page(swap_address_space(entry), entry.val);
        if (found_page)
            break;

        if (!new_page) {
            new_page = alloc_page(gfp_mask);
            if (!new_page)
                break;
        }

        err = radix_tree_preload(gfp_mask & GFP_KERNEL);
        if (err)
            break;

        // -EEXIST: another task is inserting a page for this slot right
        // now; look again once it is there.
        err = swapcache_prepare(entry);
        if (err == -EEXIST) {
            radix_tree_preload_end();
            cond_resched();
            continue;
        }
        if (err) {
            radix_tree_preload_end();
            break;
        }

        __SetPageLocked(new_page);
        SetPageSwapBacked(new_page);
        err = __add_to_swap_cache(new_page, entry);
        if (likely(!err)) {
            radix_tree_preload_end();
            // The read completion unlocks the page.
            __lru_cache_add(new_page, LRU_INACTIVE_ANON);
            swap_readpage(new_page);
            return new_page;
        }
        radix_tree_preload_end();
        ClearPageSwapBacked(new_page);
        __ClearPageLocked(new_page);
        swapcache_free(entry, nullptr);
    } while (err != -ENOMEM);

    if (new_page)
        page_cache_release(new_page);
    return found_page;
}

page* swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct* vma, unsigned long addr)
{
    unsigned long entry_offset = swp_offset(entry);
    unsigned long offset = entry_offset;
    unsigned long start_offset, end_offset;
    unsigned long mask = (1UL << page_cluster) - 1;

    // The aligned block of slots around the target; slot 0 is the header.
    start_offset = offset & ~mask;
    end_offset = offset | mask;
    if (!start_offset)
        start_offset++;

    {
        block_plug plug;
        for (offset = start_offset; offset <= end_offset; offset++) {
            page* pg = read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
            if (!pg)
                continue;
            page_cache_release(pg);
        }
    }

    lru_add_drain();
    return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

}  // extern "C"
