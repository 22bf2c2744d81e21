// Truncation and invalidation: truncation removes every page of a range,
// waiting for locks and writeback and dropping dirty data; invalidation
// removes what can go without waiting, or everything it can and reports
// what stayed.
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/buffer_head.h>
#include <asm/cacheflush.h>

static pgoff_t batch_size(pgoff_t end, pgoff_t index)
{
    return (end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1) + 1;
}

static void warn_index_changed(void)
{
    static bool warned;
    if (!warned) {
        warned = true;
        warn_slowpath_null("/usr/src/kernel/mm/truncate", __LINE__);
    }
}

extern "C" {

void do_invalidatepage(page* pg, unsigned long offset)
{
    void (*invalidatepage)(page*, unsigned long) = pg->mapping->a_ops->invalidatepage;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    (*invalidatepage)(pg, offset);
}

void cancel_dirty_page(page* pg, unsigned int)
{
    if (TestClearPageDirty(pg)) {
        address_space* mapping = pg->mapping;
        if (mapping && mapping_cap_account_dirty(mapping)) {
            dec_zone_page_state(pg, NR_DIRTY);
            __dec_bdi_stat(mapping->a_bdi, BDI_RECLAIMABLE);
        }
    }
}

}  // extern "C"

static int truncate_complete_page(address_space* mapping, page* pg)
{
    if (pg->mapping != mapping)
        return -EIO;
    if (PagePrivate(pg))
        do_invalidatepage(pg, 0);
    cancel_dirty_page(pg, PAGE_SIZE);
    ClearPageMappedToDisk(pg);
    delete_from_page_cache(pg);
    return 0;
}

extern "C" {

int truncate_inode_page(address_space* mapping, page* pg)
{
    if (page_mapped(pg))
        unmap_mapping_range(mapping, (loff_t)pg->index << PAGE_SHIFT, PAGE_SIZE, 0);
    return truncate_complete_page(mapping, pg);
}

int generic_error_remove_page(address_space* mapping, page* pg)
{
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->a_host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, pg);
}

int invalidate_inode_page(page* pg)
{
    address_space* mapping = page_mapping(pg);
    if (!mapping)
        return 0;
    if (PageDirty(pg) || PageWriteback(pg))
        return 0;
    if (page_mapped(pg))
        return 0;
    if (pg->mapping != mapping)
        return 0;
    // Someone beside the cache, the caller and the buffers holds the page
    // (a direct read pinned it, say): it could not be removed, and must not
    // stay in the cache without the buffers that say where its blocks are.
    if (page_count(pg) > 2 + (PagePrivate(pg) ? 1 : 0))
        return 0;
    if (PagePrivate(pg) && !try_to_release_page(pg, 0))
        return 0;
    return remove_mapping(mapping, pg);
}

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend)
{
    const pgoff_t start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned partial = lstart & (PAGE_SIZE - 1);
    pagevec pvec;
    pgoff_t index;
    pgoff_t end;

    if (mapping->a_nrpages == 0)
        return;

    BUG_ON((lend & (PAGE_SIZE - 1)) != (PAGE_SIZE - 1));
    end = (lend >> PAGE_SHIFT);

    // First pass: everything that can go without waiting.
    pagevec_init(&pvec, 0);
    index = start;
    while (index <= end && pagevec_lookup(&pvec, mapping, index, batch_size(end, index))) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* pg = pvec.pages[i];
            index = pg->index;
            if (index > end)
                break;
            if (!trylock_page(pg))
                continue;
            if (pg->index != index)
                warn_index_changed();
            if (PageWriteback(pg)) {
                unlock_page(pg);
                continue;
            }
            truncate_inode_page(mapping, pg);
            unlock_page(pg);
        }
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }

    // The partial page stays, its tail zeroed.
    if (partial) {
        page* pg = find_lock_page(mapping, start - 1);
        if (pg) {
            wait_on_page_writeback(pg);
            char* kaddr = static_cast<char*>(page_address(pg));
            memset(kaddr + partial, 0, PAGE_SIZE - partial);
            flush_dcache_page(pg);
            if (PagePrivate(pg))
                do_invalidatepage(pg, partial);
            unlock_page(pg);
            page_cache_release(pg);
        }
    }

    // Second pass: waits for what the first one skipped; pages may have
    // come back meanwhile, so the walk restarts until it finds nothing.
    index = start;
    for (;;) {
        cond_resched();
        if (!pagevec_lookup(&pvec, mapping, index, batch_size(end, index))) {
            if (index == start)
                break;
            index = start;
            continue;
        }
        if (index == start && pvec.pages[0]->index > end) {
            pagevec_release(&pvec);
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* pg = pvec.pages[i];
            index = pg->index;
            if (index > end)
                break;
            lock_page(pg);
            if (pg->index != index)
                warn_index_changed();
            wait_on_page_writeback(pg);
            truncate_inode_page(mapping, pg);
            unlock_page(pg);
        }
        pagevec_release(&pvec);
        index++;
    }
}

void truncate_inode_pages(address_space* mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_pagecache(inode* ino, loff_t, loff_t newsize)
{
    address_space* mapping = ino->i_mapping;
    loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);

    // Private copies go too; a fault between the two unmaps may bring a
    // page back, which the second one catches.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode* ino, loff_t newsize)
{
    loff_t oldsize = i_size_read(ino);
    i_size_write(ino, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(ino, oldsize, newsize);
    truncate_pagecache(ino, oldsize, newsize);
}

void pagecache_isize_extended(inode* ino, loff_t from, loff_t to)
{
    unsigned bsize = 1U << ino->i_blkbits;
    if (from >= to || bsize >= PAGE_SIZE)
        return;
    WARN_ON(to > i_size_read(ino));
    // Only blocks of the page past the one holding the old end came
    // inside the size.
    loff_t rounded_from = round_up(from, (loff_t)bsize);
    if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
        return;

    page* pg = find_lock_page(ino->i_mapping, from >> PAGE_SHIFT);
    if (!pg)
        return;
    // A writable entry would let stores into those blocks go on without
    // the fault that gets them space, and writeback would skip them. The
    // dirt the entries held moves into the page, as for writeback. Stores
    // through a get_user_pages pin taken for writing before the size grew
    // do not fault and stay uncovered.
    if (page_mkclean(pg))
        set_page_dirty(pg);
    unlock_page(pg);
    page_cache_release(pg);
}

void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend)
{
    address_space* mapping = ino->i_mapping;
    loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;

    if ((u64)unmap_end > (u64)unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

unsigned long invalidate_mapping_pages(address_space* mapping, pgoff_t start, pgoff_t end)
{
    pagevec pvec;
    pgoff_t index = start;
    unsigned long count = 0;

    pagevec_init(&pvec, 0);
    while (index <= end && pagevec_lookup(&pvec, mapping, index, batch_size(end, index))) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* pg = pvec.pages[i];
            index = pg->index;
            if (index > end)
                break;
            if (!trylock_page(pg))
                continue;
            if (pg->index != index)
                warn_index_changed();
            int ret = invalidate_inode_page(pg);
            unlock_page(pg);
            // Not removable: moved towards reclaim instead.
            if (!ret)
                deactivate_page(pg);
            count += ret;
        }
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }
    return count;
}

}  // extern "C"

static int invalidate_complete_page2(address_space* mapping, page* pg)
{
    if (pg->mapping != mapping)
        return 0;
    // A dirty page stays, with its buffers.
    if (PageDirty(pg))
        return 0;
    if (PagePrivate(pg) && !try_to_release_page(pg, GFP_KERNEL))
        return 0;

    spin_lock_irq(&mapping->a_tree_lock);
    if (PageDirty(pg))
        goto failed;
    BUG_ON(PagePrivate(pg));
    __delete_from_page_cache(pg);
    spin_unlock_irq(&mapping->a_tree_lock);

    if (mapping->a_ops->freepage)
        mapping->a_ops->freepage(pg);
    page_cache_release(pg);
    return 1;
failed:
    spin_unlock_irq(&mapping->a_tree_lock);
    return 0;
}

static int do_launder_page(address_space* mapping, page* pg)
{
    if (!PageDirty(pg))
        return 0;
    if (pg->mapping != mapping || mapping->a_ops->launder_page == nullptr)
        return 0;
    return mapping->a_ops->launder_page(pg);
}

extern "C" {

int invalidate_inode_pages2_range(address_space* mapping, pgoff_t start, pgoff_t end)
{
    pagevec pvec;
    pgoff_t index;
    int ret = 0;
    int ret2 = 0;
    int did_range_unmap = 0;

    pagevec_init(&pvec, 0);
    index = start;
    while (index <= end && pagevec_lookup(&pvec, mapping, index, batch_size(end, index))) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* pg = pvec.pages[i];
            index = pg->index;
            if (index > end)
                break;
            lock_page(pg);
            if (pg->index != index)
                warn_index_changed();
            if (pg->mapping != mapping) {
                unlock_page(pg);
                continue;
            }
            wait_on_page_writeback(pg);
            if (page_mapped(pg)) {
                if (!did_range_unmap) {
                    // The whole rest of the range at once, the first time.
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT,
                                        (loff_t)(1 + end - index) << PAGE_SHIFT, 0);
                    did_range_unmap = 1;
                } else {
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
                }
            }
            BUG_ON(page_mapped(pg));
            ret2 = do_launder_page(mapping, pg);
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, pg))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(pg);
        }
        pagevec_release(&pvec);
        cond_resched();
        index++;
    }
    return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, -1); }

}  // extern "C"
