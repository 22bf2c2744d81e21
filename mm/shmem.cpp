// tmpfs file data: pages live in the file's page cache and, under memory
// pressure, go to swap; the page tree then holds the swap entry in place of
// the page.  The page lookup with its modes, the accounting, the move to and
// from swap, and the file operations built on the lookup.
#include <drelm/shmem_fs.h>
#include <drelm/aio.h>
#include <drelm/backing-dev.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/pagemap.h>
#include <drelm/radix-tree.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/splice.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/uaccess.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <drelm/bug.h>
#include <asm/cacheflush.h>
#include "vm_internal.h"
#include "shmem_internal.h"
#include <drelm/export.h>

namespace {

constexpr unsigned long SHMEM_MAX_INDEX = 0x7fffffffUL;
constexpr int BLOCKS_PER_PAGE = PAGE_SIZE / 512;
constexpr unsigned SHMEM_BATCH = PAGEVEC_SIZE;

LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

// A running fallocate, published through the inode's private pointer so
// that writepage can tell its pages from abandoned ones.
struct shmem_falloc {
    pgoff_t start;
    pgoff_t next;
    pgoff_t nr_falloced;
    pgoff_t nr_unswapped;
};

// A file without VMA_NO_RESERVE was charged its whole size at set-up;
// one with it is charged page by page as pages are allocated.
int shmem_acct_block(unsigned long flags)
{
    return (flags & VMA_NO_RESERVE) ? cap_vm_enough_memory(current->addr_space, 1) : 0;
}

void shmem_unacct_blocks(unsigned long flags, long pages)
{
    if (flags & VMA_NO_RESERVE)
        vm_unacct_memory(pages);
}

void zero_and_mark_uptodate(page* pg)
{
    memset(page_address(pg), 0, PAGE_SIZE);
    flush_dcache_page(pg);
    SetPageUptodate(pg);
}

void zero_segments(page* pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    char* kaddr = static_cast<char*>(page_address(pg));
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    flush_dcache_page(pg);
}

// The slot must still hold what the caller saw there.
bool shmem_confirm_swap(address_space* mapping, pgoff_t index, swp_entry_t swap)
{
    rcu_read_guard rcu;
    return radix_tree_lookup(&mapping->a_page_tree, index) == swp_to_radix_entry(swap);
}

int shmem_radix_tree_replace(address_space* mapping, pgoff_t index, void* expected, void* replacement)
{
    void** pslot;
    void* item;

    pslot = radix_tree_lookup_slot(&mapping->a_page_tree, index);
    if (!pslot)
        return -ENOENT;
    item = *pslot;
    if (item != expected)
        return -ENOENT;
    if (replacement)
        radix_tree_replace_slot(pslot, replacement);
    else
        radix_tree_delete(&mapping->a_page_tree, index);
    return 0;
}

bool page_zone_too_high(page* pg, gfp_t gfp) { return page_zonenum(pg) > gfp_zone(gfp); }

void shmem_deswap_pagevec(page** pages, unsigned* nr)
{
    unsigned j = 0;
    for (unsigned i = 0; i < *nr; i++) {
        page* pg = pages[i];
        if (!page_tree_exceptional(pg))
            pages[j++] = pg;
    }
    *nr = j;
}

void release_batch(page** pages, unsigned nr)
{
    for (unsigned i = 0; i < nr; i++)
        if (!page_tree_exceptional(pages[i]))
            page_cache_release(pages[i]);
}

}  // namespace

extern "C" {

void shmem_recalc_inode(inode* ino)
{
    shmem_inode_info* info = SHMEM_I(ino);
    long freed;

    freed = info->alloced_pages - info->swapped_pages - ino->i_mapping->a_nrpages;
    if (freed > 0) {
        shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
        if (sbinfo->block_limit)
            percpu_counter_add(&sbinfo->blocks_used, -freed);
        info->alloced_pages -= freed;
        ino->i_blocks -= freed * BLOCKS_PER_PAGE;
        shmem_unacct_blocks(info->acct_flags, freed);
    }
}

int shmem_add_to_page_cache(page* pg, address_space* mapping, pgoff_t index, gfp_t, void* expected)
{
    int error;

    BUG_ON(!PageLocked(pg));
    BUG_ON(!PageSwapBacked(pg));

    page_cache_get(pg);
    pg->mapping = mapping;
    pg->index = index;

    spin_lock_irq(&mapping->a_tree_lock);
    if (!expected)
        error = radix_tree_insert(&mapping->a_page_tree, index, pg);
    else
        error = shmem_radix_tree_replace(mapping, index, expected, pg);
    if (!error) {
        mapping->a_nrpages++;
        __inc_zone_page_state(pg, NR_FILE_PAGES);
        __inc_zone_page_state(pg, NR_SHMEM);
        spin_unlock_irq(&mapping->a_tree_lock);
    } else {
        pg->mapping = nullptr;
        spin_unlock_irq(&mapping->a_tree_lock);
        page_cache_release(pg);
    }
    return error;
}

int shmem_free_swap(address_space* mapping, pgoff_t index, void* radswap)
{
    int error;

    spin_lock_irq(&mapping->a_tree_lock);
    error = shmem_radix_tree_replace(mapping, index, radswap, nullptr);
    spin_unlock_irq(&mapping->a_tree_lock);
    if (!error)
        free_swap_and_cache(radix_to_swp_entry(radswap));
    return error;
}

unsigned shmem_find_get_pages_and_swap(address_space* mapping, pgoff_t start, unsigned nr_pages, page** pages,
                                       pgoff_t* indices)
{
    void** slot;
    unsigned int ret = 0;
    radix_tree_iter iter;

    if (!nr_pages)
        return 0;

    rcu_read_lock();
restart:
    radix_tree_for_each_slot(slot, &mapping->a_page_tree, &iter, start)
    {
        page* pg;
    repeat:
        pg = static_cast<page*>(radix_tree_deref_slot(slot));
        if (unlikely(!pg))
            continue;
        if (radix_tree_deref_retry(pg))
            goto restart;
        // A swap entry is returned as it is.
        if (page_tree_exceptional(pg))
            goto export_entry;
        if (!get_page_unless_zero(pg))
            goto repeat;

        // The slot may have changed under us.
        if (unlikely(pg != *slot)) {
            page_cache_release(pg);
            goto repeat;
        }
    export_entry:
        indices[ret] = iter.index;
        pages[ret] = pg;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

}  // extern "C"

namespace {

// Copies a swap-cache page into one from a zone the mapping may use.
int shmem_replace_page(page** pagep, gfp_t gfp, shmem_inode_info*, pgoff_t)
{
    page* oldpage;
    page* newpage;
    address_space* swap_mapping;
    pgoff_t swap_index;
    int error;

    oldpage = *pagep;
    swap_index = page_private(oldpage);
    swap_mapping = page_mapping(oldpage);

    gfp &= ~(GFP_HARDWALL | GFP_THIS_NODE);
    newpage = alloc_page(gfp);
    if (!newpage)
        return -ENOMEM;

    page_cache_get(newpage);
    memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
    flush_dcache_page(newpage);

    __SetPageLocked(newpage);
    SetPageUptodate(newpage);
    SetPageSwapBacked(newpage);
    set_page_private(newpage, swap_index);
    SetPageSwapCache(newpage);

    // The swap cache is what everybody else finds the page through.
    spin_lock_irq(&swap_mapping->a_tree_lock);
    error = shmem_radix_tree_replace(swap_mapping, swap_index, oldpage, newpage);
    if (!error) {
        __inc_zone_page_state(newpage, NR_FILE_PAGES);
        __dec_zone_page_state(oldpage, NR_FILE_PAGES);
    }
    spin_unlock_irq(&swap_mapping->a_tree_lock);

    if (unlikely(error)) {
        // The new page is the one given up.
        oldpage = newpage;
    } else {
        lru_cache_add_anon(newpage);
        *pagep = newpage;
    }

    ClearPageSwapCache(oldpage);
    set_page_private(oldpage, 0);

    unlock_page(oldpage);
    page_cache_release(oldpage);
    page_cache_release(oldpage);
    return error;
}

}  // namespace

extern "C" {

int shmem_getpage_gfp(inode* ino, pgoff_t index, page** pagep, sgp_type sgp, gfp_t gfp, int* fault_type)
{
    address_space* mapping = ino->i_mapping;
    shmem_inode_info* info;
    shmem_sb_info* sbinfo;
    page* pg;
    swp_entry_t swap;
    int error;
    int once = 0;
    int alloced = 0;

    if (index > SHMEM_MAX_INDEX)
        return -EFBIG;
repeat:
    swap.val = 0;
    pg = find_lock_page(mapping, index);
    if (page_tree_exceptional(pg)) {
        swap = radix_to_swp_entry(pg);
        pg = nullptr;
    }

    if (sgp != SGP_WRITE && sgp != SGP_FALLOC && ((loff_t)index << PAGE_SHIFT) >= i_size_read(ino)) {
        error = -EINVAL;
        goto failed;
    }

    // A fallocated page that was never written reads as a hole.
    if (pg && sgp == SGP_READ && !PageUptodate(pg)) {
        unlock_page(pg);
        page_cache_release(pg);
        pg = nullptr;
    }
    if (pg && !PageUptodate(pg))
        goto clear;
    if (pg || (sgp == SGP_READ && !swap.val)) {
        *pagep = pg;
        return 0;
    }

    info = SHMEM_I(ino);
    sbinfo = SHMEM_SB(ino->i_sb);

    if (swap.val) {
        pg = lookup_swap_cache(swap);
        if (!pg) {
            if (fault_type)
                *fault_type |= FAULT_RES_MAJOR;
            pg = swapin_readahead(swap, gfp, nullptr, 0);
            if (!pg) {
                error = -ENOMEM;
                goto failed;
            }
        }

        lock_page(pg);
        if (!PageSwapCache(pg) || page_private(pg) != swap.val || !shmem_confirm_swap(mapping, index, swap)) {
            error = -EEXIST;
            goto unlock;
        }
        if (!PageUptodate(pg)) {
            error = -EIO;
            goto failed;
        }
        wait_on_page_writeback(pg);

        if (page_zone_too_high(pg, gfp)) {
            error = shmem_replace_page(&pg, gfp, info, index);
            if (error)
                goto failed;
        }

        error = shmem_add_to_page_cache(pg, mapping, index, gfp, swp_to_radix_entry(swap));
        if (error) {
            delete_from_swap_cache(pg);
            goto failed;
        }

        spin_lock(&info->info_lock);
        info->swapped_pages--;
        shmem_recalc_inode(ino);
        spin_unlock(&info->info_lock);

        delete_from_swap_cache(pg);
        set_page_dirty(pg);
        swap_free(swap);
    } else {
        if (shmem_acct_block(info->acct_flags)) {
            error = -ENOSPC;
            goto failed;
        }
        if (sbinfo->block_limit) {
            if (percpu_counter_compare(&sbinfo->blocks_used, sbinfo->block_limit) >= 0) {
                error = -ENOSPC;
                goto unacct;
            }
            percpu_counter_inc(&sbinfo->blocks_used);
        }

        pg = alloc_page(gfp);
        if (!pg) {
            error = -ENOMEM;
            goto decused;
        }

        SetPageSwapBacked(pg);
        __SetPageLocked(pg);

        error = radix_tree_preload(gfp & GFP_RECLAIM_BITS);
        if (!error) {
            error = shmem_add_to_page_cache(pg, mapping, index, gfp, nullptr);
            radix_tree_preload_end();
        }
        if (error)
            goto decused;
        lru_cache_add_anon(pg);

        spin_lock(&info->info_lock);
        info->alloced_pages++;
        ino->i_blocks += BLOCKS_PER_PAGE;
        shmem_recalc_inode(ino);
        spin_unlock(&info->info_lock);
        alloced = 1;

        // fallocate leaves its pages not up to date: they read as zeros
        // and become ordinary data when written.
        if (sgp == SGP_FALLOC)
            sgp = SGP_WRITE;
    clear:
        if (sgp != SGP_WRITE) {
            zero_and_mark_uptodate(pg);
            if (sgp == SGP_DIRTY)
                set_page_dirty(pg);
        }
    }

    // A truncation may have run while the page was prepared.
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC && ((loff_t)index << PAGE_SHIFT) >= i_size_read(ino)) {
        error = -EINVAL;
        if (alloced)
            goto trunc;
        goto failed;
    }
    *pagep = pg;
    return 0;

trunc:
    info = SHMEM_I(ino);
    ClearPageDirty(pg);
    delete_from_page_cache(pg);
    spin_lock(&info->info_lock);
    info->alloced_pages--;
    ino->i_blocks -= BLOCKS_PER_PAGE;
    spin_unlock(&info->info_lock);
decused:
    sbinfo = SHMEM_SB(ino->i_sb);
    if (sbinfo->block_limit)
        percpu_counter_add(&sbinfo->blocks_used, -1);
unacct:
    shmem_unacct_blocks(SHMEM_I(ino)->acct_flags, 1);
failed:
    if (swap.val && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap))
        error = -EEXIST;
unlock:
    if (pg) {
        unlock_page(pg);
        page_cache_release(pg);
        pg = nullptr;
    }
    if (error == -ENOSPC && !once++) {
        info = SHMEM_I(ino);
        spin_lock(&info->info_lock);
        shmem_recalc_inode(ino);
        spin_unlock(&info->info_lock);
        goto repeat;
    }
    if (error == -EEXIST)
        goto repeat;
    return error;
}

int shmem_writepage(page* pg, writeback_control* wbc)
{
    shmem_inode_info* info;
    address_space* mapping;
    inode* ino;
    swp_entry_t swap;
    pgoff_t index;

    BUG_ON(!PageLocked(pg));
    mapping = pg->mapping;
    index = pg->index;
    ino = mapping->a_host;
    info = SHMEM_I(ino);
    if (info->acct_flags & VMA_LOCKED)
        goto redirty;
    if (!total_swap_pages)
        goto redirty;

    // Only reclaim pushes tmpfs pages out; anyone else asking is wrong.
    if (!wbc->for_reclaim) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null("mm/shmem", __LINE__);
        }
        goto redirty;
    }

    if (!PageUptodate(pg)) {
        // A page of a fallocate that is still running stays: the caller
        // notices how many it could not place and stops.
        if (ino->i_private) {
            shmem_falloc* falloc;
            spin_lock(&ino->i_lock);
            falloc = static_cast<shmem_falloc*>(ino->i_private);
            if (falloc && index >= falloc->start && index < falloc->next)
                falloc->nr_unswapped++;
            else
                falloc = nullptr;
            spin_unlock(&ino->i_lock);
            if (falloc)
                goto redirty;
        }
        zero_and_mark_uptodate(pg);
    }

    swap = get_swap_page();
    if (!swap.val)
        goto redirty;

    // Swap removal must find the inode once the page is in the swap
    // cache: join the list first.
    mutex_lock(&shmem_swaplist_mutex);
    if (list_empty(&info->swap_link))
        list_add_tail(&info->swap_link, &shmem_swaplist);

    if (add_to_swap_cache(pg, swap, GFP_ATOMIC) == 0) {
        swap_shmem_alloc(swap);
        spin_lock_irq(&mapping->a_tree_lock);
        int err = shmem_radix_tree_replace(mapping, index, pg, swp_to_radix_entry(swap));
        BUG_ON(err);
        pg->mapping = nullptr;
        mapping->a_nrpages--;
        __dec_zone_page_state(pg, NR_FILE_PAGES);
        __dec_zone_page_state(pg, NR_SHMEM);
        spin_unlock_irq(&mapping->a_tree_lock);
        page_cache_release(pg);

        spin_lock(&info->info_lock);
        info->swapped_pages++;
        shmem_recalc_inode(ino);
        spin_unlock(&info->info_lock);

        mutex_unlock(&shmem_swaplist_mutex);
        BUG_ON(page_mapped(pg));
        swap_writepage(pg, wbc);
        return 0;
    }

    mutex_unlock(&shmem_swaplist_mutex);
    swapcache_free(swap, nullptr);
redirty:
    set_page_dirty(pg);
    if (wbc->for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(pg);
    return 0;
}

}  // extern "C"

namespace {

// Puts a swap-cache page back into the file that holds its entry.
int shmem_unuse_inode(shmem_inode_info* info, swp_entry_t swap, page** pagep)
{
    address_space* mapping = info->embedded_inode.i_mapping;
    void* radswap;
    pgoff_t index;
    gfp_t gfp;
    int error = 0;

    radswap = swp_to_radix_entry(swap);
    index = radix_tree_locate_item(&mapping->a_page_tree, radswap);
    if (index == ~0UL)
        return 0;

    // The next search starts with this inode.
    if (shmem_swaplist.next != &info->swap_link)
        list_move_tail(&shmem_swaplist, &info->swap_link);

    gfp = mapping_gfp_mask(mapping);
    if (page_zone_too_high(*pagep, gfp)) {
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_replace_page(pagep, gfp, info, index);
        mutex_lock(&shmem_swaplist_mutex);
        // The file may have dropped the entry meanwhile.
        if (!page_swapcount(*pagep))
            error = -ENOENT;
    }

    if (!error)
        error = shmem_add_to_page_cache(*pagep, mapping, index, GFP_NOWAIT, radswap);
    if (error != -ENOMEM) {
        delete_from_swap_cache(*pagep);
        set_page_dirty(*pagep);
        if (!error) {
            spin_lock(&info->info_lock);
            info->swapped_pages--;
            spin_unlock(&info->info_lock);
            swap_free(swap);
        }
        error = 1;
    }
    return error;
}

}  // namespace

extern "C" {

int shmem_unuse(swp_entry_t swap, page* pg)
{
    list_head* this_;
    list_head* next;
    int found = 0;
    int error = 0;

    if (!PageSwapCache(pg) || page_private(pg) != swap.val)
        goto out;

    mutex_lock(&shmem_swaplist_mutex);
    list_for_each_safe(this_, next, &shmem_swaplist)
    {
        shmem_inode_info* info = list_entry(this_, shmem_inode_info, swap_link);
        if (info->swapped_pages)
            found = shmem_unuse_inode(info, swap, &pg);
        else
            list_del_init(&info->swap_link);
        cond_resched();
        if (found)
            break;
    }
    mutex_unlock(&shmem_swaplist_mutex);

    if (found < 0)
        error = found;
out:
    unlock_page(pg);
    page_cache_release(pg);
    return error;
}

int shmem_lock(file* f, int lock, user_struct* user)
{
    inode* ino = file_inode(f);
    shmem_inode_info* info = SHMEM_I(ino);
    int retval = -ENOMEM;

    spin_lock(&info->info_lock);
    if (lock && !(info->acct_flags & VMA_LOCKED)) {
        if (!user_shm_lock(ino->i_size, user))
            goto out_nomem;
        info->acct_flags |= VMA_LOCKED;
        mapping_set_unevictable(f->f_mapping);
    }
    if (!lock && (info->acct_flags & VMA_LOCKED) && user) {
        user_shm_unlock(ino->i_size, user);
        info->acct_flags &= ~VMA_LOCKED;
        mapping_clear_unevictable(f->f_mapping);
    }
    retval = 0;

out_nomem:
    spin_unlock(&info->info_lock);
    return retval;
}

void shmem_unlock_mapping(address_space* mapping)
{
    page* pages[SHMEM_BATCH];
    pgoff_t indices[SHMEM_BATCH];
    pgoff_t index = 0;

    while (!mapping_unevictable(mapping)) {
        unsigned nr = shmem_find_get_pages_and_swap(mapping, index, SHMEM_BATCH, pages, indices);
        if (!nr)
            break;
        index = indices[nr - 1] + 1;
        shmem_deswap_pagevec(pages, &nr);
        check_move_unevictable_pages(pages, nr);
        release_batch(pages, nr);
        cond_resched();
    }
}

void shmem_undo_range(inode* ino, loff_t lstart, loff_t lend, bool unfalloc)
{
    address_space* mapping = ino->i_mapping;
    shmem_inode_info* info = SHMEM_I(ino);
    pgoff_t start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    pgoff_t end = (lend + 1) >> PAGE_SHIFT;
    unsigned int partial_start = lstart & (PAGE_SIZE - 1);
    unsigned int partial_end = (lend + 1) & (PAGE_SIZE - 1);
    page* pages[SHMEM_BATCH];
    pgoff_t indices[SHMEM_BATCH];
    long nr_swaps_freed = 0;
    pgoff_t index;
    unsigned i;

    if (lend == -1)
        end = -1;  // unsigned: the largest index

    index = start;
    while (index < end) {
        unsigned want = end - index < SHMEM_BATCH ? end - index : SHMEM_BATCH;
        unsigned nr = shmem_find_get_pages_and_swap(mapping, index, want, pages, indices);
        if (!nr)
            break;
        for (i = 0; i < nr; i++) {
            page* pg = pages[i];

            index = indices[i];
            if (index >= end)
                break;

            if (page_tree_exceptional(pg)) {
                if (unfalloc)
                    continue;
                nr_swaps_freed += !shmem_free_swap(mapping, index, pg);
                continue;
            }

            if (!trylock_page(pg))
                continue;
            if (!unfalloc || !PageUptodate(pg)) {
                if (pg->mapping == mapping) {
                    BUG_ON(PageWriteback(pg));
                    truncate_inode_page(mapping, pg);
                }
            }
            unlock_page(pg);
        }
        shmem_deswap_pagevec(pages, &nr);
        release_batch(pages, nr);
        cond_resched();
        index++;
    }

    if (partial_start) {
        page* pg = nullptr;
        shmem_getpage_gfp(ino, start - 1, &pg, SGP_READ, mapping_gfp_mask(mapping), nullptr);
        if (pg) {
            unsigned int top = PAGE_SIZE;
            if (start > end) {
                top = partial_end;
                partial_end = 0;
            }
            zero_segments(pg, partial_start, top, 0, 0);
            set_page_dirty(pg);
            unlock_page(pg);
            page_cache_release(pg);
        }
    }
    if (partial_end) {
        page* pg = nullptr;
        shmem_getpage_gfp(ino, end, &pg, SGP_READ, mapping_gfp_mask(mapping), nullptr);
        if (pg) {
            zero_segments(pg, 0, partial_end, 0, 0);
            set_page_dirty(pg);
            unlock_page(pg);
            page_cache_release(pg);
        }
    }
    if (start >= end)
        return;

    // Pages that were locked or came back meanwhile are dealt with now,
    // waiting for their locks.
    index = start;
    for (;;) {
        cond_resched();
        unsigned want = end - index < SHMEM_BATCH ? end - index : SHMEM_BATCH;
        unsigned nr = shmem_find_get_pages_and_swap(mapping, index, want, pages, indices);
        if (!nr) {
            if (index == start || unfalloc)
                break;
            index = start;
            continue;
        }
        if ((index == start || unfalloc) && indices[0] >= end) {
            shmem_deswap_pagevec(pages, &nr);
            release_batch(pages, nr);
            break;
        }
        for (i = 0; i < nr; i++) {
            page* pg = pages[i];

            index = indices[i];
            if (index >= end)
                break;

            if (page_tree_exceptional(pg)) {
                if (unfalloc)
                    continue;
                nr_swaps_freed += !shmem_free_swap(mapping, index, pg);
                continue;
            }

            lock_page(pg);
            if (!unfalloc || !PageUptodate(pg)) {
                if (pg->mapping == mapping) {
                    BUG_ON(PageWriteback(pg));
                    truncate_inode_page(mapping, pg);
                }
            }
            unlock_page(pg);
        }
        shmem_deswap_pagevec(pages, &nr);
        release_batch(pages, nr);
        index++;
    }

    spin_lock_guard g(&info->info_lock);
    info->swapped_pages -= nr_swaps_freed;
    shmem_recalc_inode(ino);
}

void shmem_truncate_range(inode* ino, loff_t lstart, loff_t lend)
{
    shmem_undo_range(ino, lstart, lend, false);
    ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
}

void shmem_evict_inode(inode* ino)
{
    shmem_inode_info* info = SHMEM_I(ino);

    if (ino->i_mapping->a_ops == &shmem_aops) {
        if (!(info->acct_flags & VMA_NO_RESERVE))
            vm_unacct_memory((ino->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        ino->i_size = 0;
        shmem_truncate_range(ino, 0, (loff_t)-1);
        if (!list_empty(&info->swap_link)) {
            mutex_lock(&shmem_swaplist_mutex);
            list_del_init(&info->swap_link);
            mutex_unlock(&shmem_swaplist_mutex);
        }
    } else {
        kfree(info->short_symlink);
    }

    // No extended attributes are ever stored, so the list is empty.
    if (ino->i_blocks)
        warn_slowpath_null("mm/shmem", __LINE__);
    shmem_free_inode(ino->i_sb);
    clear_inode(ino);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// File operations.

namespace {

int shmem_setattr(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    int error;

    error = inode_change_ok(ino, attr);
    if (error)
        return error;

    if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = ino->i_size;
        loff_t newsize = attr->ia_size;

        if (newsize != oldsize) {
            i_size_write(ino, newsize);
            ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
        }
        if (newsize < oldsize) {
            loff_t holebegin = (newsize + PAGE_SIZE - 1) & PAGE_MASK;
            unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
            shmem_truncate_range(ino, newsize, (loff_t)-1);
            // A fault may have mapped a page again meanwhile.
            unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
        }
    }

    setattr_copy(ino, attr);
    return error;
}

long shmem_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    inode* ino = file_inode(f);
    shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
    shmem_falloc shmem_falloc;
    pgoff_t start, index, end;
    int error;

    mutex_lock(&ino->i_mutex);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        address_space* mapping = f->f_mapping;
        loff_t unmap_start = (offset + PAGE_SIZE - 1) & PAGE_MASK;
        loff_t unmap_end = ((offset + len) & PAGE_MASK) - 1;

        error = file_remove_suid(f);
        if (error)
            goto out;
        if ((u64)unmap_end > (u64)unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(ino, offset, offset + len - 1);
        goto out;
    }

    error = inode_newsize_ok(ino, offset + len);
    if (error)
        goto out;

    start = offset >> PAGE_SHIFT;
    end = (offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (sbinfo->block_limit && end - start > sbinfo->block_limit) {
        error = -ENOSPC;
        goto out;
    }
    error = file_remove_suid(f);
    if (error)
        goto out;

    shmem_falloc.start = start;
    shmem_falloc.next = start;
    shmem_falloc.nr_falloced = 0;
    shmem_falloc.nr_unswapped = 0;
    spin_lock(&ino->i_lock);
    ino->i_private = &shmem_falloc;
    spin_unlock(&ino->i_lock);

    for (index = start; index < end; index++) {
        page* pg;

        if (signal_pending(current))
            error = -EINTR;
        else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
            error = -ENOMEM;
        else
            error = shmem_getpage_gfp(ino, index, &pg, SGP_FALLOC, mapping_gfp_mask(ino->i_mapping), nullptr);
        if (error) {
            // Only the pages this call added go again.  With none added the
            // range would be empty, and an end of -1 means the whole file:
            // an earlier preallocation's pages must not go with it.
            if (index > start)
                shmem_undo_range(ino, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
            goto undone;
        }

        shmem_falloc.next++;
        if (!PageUptodate(pg))
            shmem_falloc.nr_falloced++;

        set_page_dirty(pg);
        unlock_page(pg);
        page_cache_release(pg);
        cond_resched();
    }

    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > ino->i_size)
        i_size_write(ino, offset + len);
    ino->i_ctime = current_fs_time(ino->i_sb);
undone:
    spin_lock(&ino->i_lock);
    ino->i_private = nullptr;
    spin_unlock(&ino->i_lock);
out:
    mutex_unlock(&ino->i_mutex);
    return error;
}

pgoff_t shmem_seek_hole_data(address_space* mapping, pgoff_t index, pgoff_t end, int whence)
{
    page* pages[SHMEM_BATCH];
    pgoff_t indices[SHMEM_BATCH];
    bool done = false;
    unsigned want = 1;

    while (!done) {
        unsigned nr = shmem_find_get_pages_and_swap(mapping, index, want, pages, indices);
        if (!nr) {
            if (whence == SEEK_DATA)
                index = end;
            break;
        }
        for (unsigned i = 0; i < nr; i++, index++) {
            if (index < indices[i]) {
                if (whence == SEEK_HOLE) {
                    done = true;
                    break;
                }
                index = indices[i];
            }
            page* pg = pages[i];
            if (pg && !page_tree_exceptional(pg)) {
                if (!PageUptodate(pg))
                    pg = nullptr;
            }
            if (index >= end || (pg && whence == SEEK_DATA) || (!pg && whence == SEEK_HOLE)) {
                done = true;
                break;
            }
        }
        shmem_deswap_pagevec(pages, &nr);
        release_batch(pages, nr);
        want = SHMEM_BATCH;
        cond_resched();
    }
    return index;
}

loff_t shmem_file_llseek(file* f, loff_t offset, int whence)
{
    address_space* mapping = f->f_mapping;
    inode* ino = mapping->a_host;

    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(f, offset, whence, SHMEM_MAX_BYTES, i_size_read(ino));
    mutex_guard g(&ino->i_mutex);

    if (offset < 0)
        return -EINVAL;
    if (offset >= ino->i_size)
        return -ENXIO;
    pgoff_t start = offset >> PAGE_SHIFT;
    pgoff_t end = (ino->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    loff_t new_offset = shmem_seek_hole_data(mapping, start, end, whence);
    new_offset <<= PAGE_SHIFT;
    if (new_offset > offset) {
        if (new_offset < ino->i_size)
            offset = new_offset;
        else if (whence == SEEK_DATA)
            return -ENXIO;
        else
            offset = ino->i_size;
    }

    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

// Reads one segment; holes read as the zero page.
void do_shmem_file_read(file* filp, loff_t* ppos, read_descriptor_t* desc, read_actor_t actor)
{
    inode* ino = file_inode(filp);
    address_space* mapping = ino->i_mapping;
    pgoff_t index;
    unsigned long offset;
    sgp_type sgp = SGP_READ;

    // Reads into kernel memory (a loop device, say) get real pages for
    // holes: the pages are about to be written through another path.
    if (segment_eq(get_fs(), KERNEL_DS))
        sgp = SGP_DIRTY;

    index = *ppos >> PAGE_SHIFT;
    offset = *ppos & ~PAGE_MASK;

    for (;;) {
        page* pg = nullptr;
        pgoff_t end_index;
        unsigned long nr, ret;
        loff_t i_size = i_size_read(ino);

        end_index = i_size >> PAGE_SHIFT;
        if (index > end_index)
            break;
        if (index == end_index) {
            nr = i_size & ~PAGE_MASK;
            if (nr <= offset)
                break;
        }

        desc->error = shmem_getpage_gfp(ino, index, &pg, sgp, mapping_gfp_mask(mapping), nullptr);
        if (desc->error) {
            if (desc->error == -EINVAL)
                desc->error = 0;
            break;
        }
        if (pg)
            unlock_page(pg);

        // The size may have changed while the page was looked up.
        nr = PAGE_SIZE;
        i_size = i_size_read(ino);
        end_index = i_size >> PAGE_SHIFT;
        if (index == end_index) {
            nr = i_size & ~PAGE_MASK;
            if (nr <= offset) {
                if (pg)
                    page_cache_release(pg);
                break;
            }
        }
        nr -= offset;

        if (pg) {
            if (mapping_writably_mapped(mapping))
                flush_dcache_page(pg);
            if (!offset)
                mark_page_accessed(pg);
        } else {
            pg = ZERO_PAGE(0);
            page_cache_get(pg);
        }

        ret = actor(desc, pg, offset, nr);
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;

        page_cache_release(pg);
        if (ret != nr || !desc->count)
            break;

        cond_resched();
    }

    *ppos = ((loff_t)index << PAGE_SHIFT) + offset;
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
}

ssize_t shmem_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
    file* filp = iocb->ki_filp;
    ssize_t retval;
    unsigned long seg;
    size_t count;
    loff_t* ppos = &iocb->ki_pos;

    retval = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
    if (retval)
        return retval;

    for (seg = 0; seg < nr_segs; seg++) {
        read_descriptor_t desc;

        desc.written = 0;
        desc.arg.buf = static_cast<char*>(iov[seg].iov_base);
        desc.count = iov[seg].iov_len;
        if (desc.count == 0)
            continue;
        desc.error = 0;
        do_shmem_file_read(filp, ppos, &desc, file_read_actor);
        retval += desc.written;
        if (desc.error) {
            retval = retval ? retval : desc.error;
            break;
        }
        if (desc.count > 0)
            break;
    }
    return retval;
}

// Pages of the file into a pipe: the pages there now, and any missing ones
// made (holes are allocated, not shared with the zero page, since a pipe
// buffer may be stolen).
ssize_t shmem_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    address_space* mapping = in->f_mapping;
    inode* ino = mapping->a_host;
    loff_t isize = i_size_read(ino);
    if (unlikely(*ppos >= isize))
        return 0;
    loff_t left = isize - *ppos;
    if (unlikely(left < static_cast<loff_t>(len)))
        len = left;

    stack_spd s(flags, &page_cache_pipe_buf_ops);
    splice_pipe_desc* spd = &s.spd;
    if (splice_grow_spd(pipe, spd))
        return -ENOMEM;

    pgoff_t index = *ppos >> PAGE_SHIFT;
    unsigned int loff = *ppos & ~PAGE_MASK;
    unsigned int req_pages = (len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned int nr_pages = min(req_pages, spd->nr_pages_max);
    int error = 0;
    // The page at idx, unlocked, or null with error set; a page past a size
    // that shrank meanwhile is the end of the file, as for a read.
    auto get_page_at = [&](pgoff_t idx) -> page* {
        page* pg;
        int err = shmem_getpage_gfp(ino, idx, &pg, SGP_CACHE, mapping_gfp_mask(mapping), nullptr);
        if (err) {
            error = err == -EINVAL ? 0 : err;
            return nullptr;
        }
        unlock_page(pg);
        return pg;
    };

    spd->nr_pages = find_get_pages_contig(mapping, index, nr_pages, spd->pages);
    index += spd->nr_pages;
    while (static_cast<unsigned int>(spd->nr_pages) < nr_pages) {
        page* pg = get_page_at(index);
        if (!pg)
            break;
        spd->pages[spd->nr_pages++] = pg;
        index++;
    }

    index = *ppos >> PAGE_SHIFT;
    nr_pages = spd->nr_pages;
    spd->nr_pages = 0;
    for (unsigned int page_nr = 0; page_nr < nr_pages; page_nr++) {
        if (!len)
            break;
        unsigned int this_len = min(static_cast<unsigned long>(len), PAGE_SIZE - loff);
        page* pg = spd->pages[page_nr];

        // Swapped out or truncated meanwhile: take the page now at this index.
        if (!PageUptodate(pg) || pg->mapping != mapping) {
            pg = get_page_at(index);
            if (!pg)
                break;
            page_cache_release(spd->pages[page_nr]);
            spd->pages[page_nr] = pg;
        }

        isize = i_size_read(ino);
        pgoff_t end_index = (isize - 1) >> PAGE_SHIFT;
        if (unlikely(!isize || index > end_index))
            break;
        if (end_index == index) {
            loff_t plen = ((isize - 1) & ~PAGE_MASK) + 1;
            if (plen <= loff)
                break;
            this_len = min(this_len, static_cast<unsigned int>(plen - loff));
            len = this_len;
        }
        spd->partial[page_nr].offset = loff;
        spd->partial[page_nr].len = this_len;
        spd->partial[page_nr].private_ = 0;
        len -= this_len;
        loff = 0;
        spd->nr_pages++;
        index++;
    }

    // Pages collected but not used go back.
    for (unsigned int page_nr = spd->nr_pages; page_nr < nr_pages; page_nr++)
        page_cache_release(spd->pages[page_nr]);

    ssize_t ret = spd->nr_pages ? splice_to_pipe(pipe, spd) : error;
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    }
    return ret;
}

int shmem_write_begin(file*, address_space* mapping, loff_t pos, unsigned, unsigned, page** pagep, void**)
{
    inode* ino = mapping->a_host;
    pgoff_t index = pos >> PAGE_SHIFT;
    return shmem_getpage_gfp(ino, index, pagep, SGP_WRITE, mapping_gfp_mask(mapping), nullptr);
}

int shmem_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*)
{
    inode* ino = mapping->a_host;

    if (pos + copied > ino->i_size)
        i_size_write(ino, pos + copied);

    if (!PageUptodate(pg)) {
        if (copied < PAGE_SIZE) {
            unsigned from = pos & (PAGE_SIZE - 1);
            zero_segments(pg, 0, from, from + copied, PAGE_SIZE);
        }
        SetPageUptodate(pg);
    }
    set_page_dirty(pg);
    unlock_page(pg);
    page_cache_release(pg);
    return copied;
}

// Pages of shmem_vm_ops mappings are writable from their first fault, so a
// write through them changes the file unseen.  A shared mapping that may
// write takes write-notify faults instead, so that its writes drop set-id
// bits as write() does: bits that root sets after the mapping was made
// too, once their chmod has write-protected its pages.
constexpr vm_operations_struct shmem_shared_vm_ops = {
    .fault = shmem_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .remap_pages = generic_file_remap_pages,
};

int shmem_mmap(file* f, vm_area_struct* vma)
{
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
    if ((vma->vm_flags & (VMA_SHARED | VMA_MAY_WRITE)) == (VMA_SHARED | VMA_MAY_WRITE))
        vma->vm_ops = &shmem_shared_vm_ops;
    else
        vma->vm_ops = &shmem_vm_ops;
    return 0;
}

}  // namespace

extern "C" {

int shmem_fault(vm_area_struct* vma, vm_fault* vmf)
{
    inode* ino = file_inode(vma->vm_file);
    int error;
    int ret = FAULT_RES_LOCKED;

    error = shmem_getpage_gfp(ino, vmf->pgoff, &vmf->page, SGP_CACHE, mapping_gfp_mask(ino->i_mapping), &ret);
    if (error)
        return (error == -ENOMEM) ? FAULT_RES_OOM : FAULT_RES_SIGBUS;

    if (ret & FAULT_RES_MAJOR)
        count_vm_event(PGMAJFAULT);
    return ret;
}

page* shmem_read_mapping_page_gfp(address_space* mapping, pgoff_t index, gfp_t gfp)
{
    inode* ino = mapping->a_host;
    page* pg;
    int error;

    BUG_ON(mapping->a_ops != &shmem_aops);
    error = shmem_getpage_gfp(ino, index, &pg, SGP_CACHE, gfp, nullptr);
    if (error)
        pg = static_cast<page*>(ERR_PTR(error));
    else
        unlock_page(pg);
    return pg;
}

const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = shmem_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .splice_write = generic_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
};

const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = generic_error_remove_page,
};

const vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .remap_pages = generic_file_remap_pages,
};

}  // extern "C"

EXPORT_SYMBOL(shmem_aops);
