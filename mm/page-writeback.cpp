// Page dirtying and page writeback: marking pages dirty and counting them,
// moving pages into and out of writeback, and walking a mapping's dirty
// pages to write them.
#include <drelm/writeback.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/radix-tree.h>
#include <drelm/vmstat.h>
#include <drelm/percpu.h>
#include <drelm/irqflags.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/buffer_head.h>
#include <drelm/rmap.h>
#include "vm_internal.h"

DEFINE_PER_CPU(int, bdp_ratelimits);

// ---------------------------------------------------------------------------
// Dirtying.

extern "C" {

void account_page_dirtied(page* pg, address_space* mapping)
{
    if (mapping_cap_account_dirty(mapping)) {
        __inc_zone_page_state(pg, NR_DIRTY);
        __inc_zone_page_state(pg, NR_DIRTIED);
        __inc_bdi_stat(mapping->a_bdi, BDI_RECLAIMABLE);
        __inc_bdi_stat(mapping->a_bdi, BDI_DIRTIED);
        current->nr_dirtied++;
        unsigned long flags;
        local_irq_save(flags);
        __this_cpu_inc(bdp_ratelimits);
        local_irq_restore(flags);
    }
}

void account_page_writeback(page* pg) { inc_zone_page_state(pg, NR_WRITEBACK); }

int __set_page_dirty_no_writeback(page* pg)
{
    if (!PageDirty(pg))
        return !TestSetPageDirty(pg);
    return 0;
}

int __set_page_dirty_nobuffers(page* pg)
{
    if (!TestSetPageDirty(pg)) {
        address_space* mapping = page_mapping(pg);
        address_space* mapping2;

        if (!mapping)
            return 1;

        spin_lock_irq(&mapping->a_tree_lock);
        mapping2 = page_mapping(pg);
        if (mapping2) {
            BUG_ON(mapping2 != mapping);
            if (!PagePrivate(pg) && !PageUptodate(pg)) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    warn_slowpath_null("/usr/src/kernel/mm/page-writeback", __LINE__);
                }
            }
            account_page_dirtied(pg, mapping);
            radix_tree_tag_set(&mapping->a_page_tree, page_index(pg), PAGECACHE_TAG_DIRTY);
        }
        spin_unlock_irq(&mapping->a_tree_lock);
        if (mapping->a_host)
            __mark_inode_dirty(mapping->a_host, I_DIRTY_PAGES);
        return 1;
    }
    return 0;
}

void account_page_redirty(page* pg)
{
    address_space* mapping = pg->mapping;
    if (mapping && mapping_cap_account_dirty(mapping)) {
        current->nr_dirtied--;
        dec_zone_page_state(pg, NR_DIRTIED);
        __dec_bdi_stat(mapping->a_bdi, BDI_DIRTIED);
    }
}

int redirty_page_for_writepage(writeback_control* wbc, page* pg)
{
    wbc->pages_skipped++;
    account_page_redirty(pg);
    return __set_page_dirty_nobuffers(pg);
}

int set_page_dirty(page* pg)
{
    address_space* mapping = page_mapping(pg);
    if (likely(mapping)) {
        int (*spd)(page*) = mapping->a_ops->set_page_dirty;
        // A page dirtied again is no longer one to reclaim at writeback end.
        ClearPageReclaim(pg);
        if (!spd)
            spd = __set_page_dirty_buffers;
        return (*spd)(pg);
    }
    if (!PageDirty(pg)) {
        if (!TestSetPageDirty(pg))
            return 1;
    }
    return 0;
}

int set_page_dirty_lock(page* pg)
{
    page_lock_guard g(pg);
    return set_page_dirty(pg);
}

void set_page_dirty_balance(page* pg, int page_mkwrite)
{
    if (set_page_dirty(pg) || page_mkwrite) {
        address_space* mapping = page_mapping(pg);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
}

int clear_page_dirty_for_io(page* pg)
{
    address_space* mapping = page_mapping(pg);

    BUG_ON(!PageLocked(pg));
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // The dirt moves from the page tables into the page flag: mappings
        // are write-protected so that the next store faults again.
        if (page_mkclean(pg))
            set_page_dirty(pg);
        if (TestClearPageDirty(pg)) {
            dec_zone_page_state(pg, NR_DIRTY);
            __dec_bdi_stat(mapping->a_bdi, BDI_RECLAIMABLE);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(pg);
}

// ---------------------------------------------------------------------------
// Writeback state.

int test_clear_page_writeback(page* pg)
{
    address_space* mapping = page_mapping(pg);
    int ret;

    if (mapping) {
        backing_dev_info* bdi = mapping->a_bdi;
        unsigned long flags;
        spin_lock_irqsave(&mapping->a_tree_lock, flags);
        ret = TestClearPageWriteback(pg);
        if (ret) {
            radix_tree_tag_clear(&mapping->a_page_tree, page_index(pg), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                __dec_bdi_stat(bdi, BDI_WRITEBACK);
                bdi_writeout_inc(bdi);
            }
        }
        spin_unlock_irqrestore(&mapping->a_tree_lock, flags);
    } else {
        ret = TestClearPageWriteback(pg);
    }
    if (ret) {
        dec_zone_page_state(pg, NR_WRITEBACK);
        inc_zone_page_state(pg, NR_WRITTEN);
    }
    return ret;
}

static int set_page_writeback_tags(page* pg, bool keep_towrite)
{
    address_space* mapping = page_mapping(pg);
    int ret;

    if (mapping) {
        backing_dev_info* bdi = mapping->a_bdi;
        unsigned long flags;
        spin_lock_irqsave(&mapping->a_tree_lock, flags);
        ret = TestSetPageWriteback(pg);
        if (!ret) {
            radix_tree_tag_set(&mapping->a_page_tree, page_index(pg), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                __inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        if (!PageDirty(pg))
            radix_tree_tag_clear(&mapping->a_page_tree, page_index(pg), PAGECACHE_TAG_DIRTY);
        if (!keep_towrite)
            radix_tree_tag_clear(&mapping->a_page_tree, page_index(pg), PAGECACHE_TAG_TOWRITE);
        spin_unlock_irqrestore(&mapping->a_tree_lock, flags);
    } else {
        ret = TestSetPageWriteback(pg);
    }
    if (!ret)
        account_page_writeback(pg);
    return ret;
}

int test_set_page_writeback(page* pg) { return set_page_writeback_tags(pg, false); }

// For a page written only in part, which stays dirty for the rest: the
// integrity pass that selected it must still find it.
int test_set_page_writeback_keep_towrite(page* pg) { return set_page_writeback_tags(pg, true); }

void wait_for_stable_page(page* pg)
{
    address_space* mapping = page_mapping(pg);
    if (!mapping)
        return;
    if (!bdi_cap_stable_pages_required(mapping->a_bdi))
        return;
    wait_on_page_writeback(pg);
}

// ---------------------------------------------------------------------------
// Writing a mapping.

void tag_pages_for_writeback(address_space* mapping, pgoff_t start, pgoff_t end)
{
    constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;
    unsigned long tagged;
    do {
        spin_lock_irq(&mapping->a_tree_lock);
        tagged = radix_tree_range_tag_if_tagged(&mapping->a_page_tree, &start, end, WRITEBACK_TAG_BATCH,
                                                PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_TOWRITE);
        spin_unlock_irq(&mapping->a_tree_lock);
        if (tagged > WRITEBACK_TAG_BATCH) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null("/usr/src/kernel/mm/page-writeback", __LINE__);
            }
        }
        cond_resched();
        // The walk ends at the top of the index space.
    } while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data)
{
    int ret = 0;
    int done = 0;
    pagevec pvec;
    int nr_pages;
    pgoff_t writeback_index = 0;
    pgoff_t index, end;
    pgoff_t done_index;
    int cycled;
    int range_whole = 0;
    int tag;

    pagevec_init(&pvec, 0);
    if (wbc->range_cyclic) {
        writeback_index = mapping->a_writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = -1;
    } else {
        index = wbc->range_start >> PAGE_SHIFT;
        end = wbc->range_end >> PAGE_SHIFT;
        if (wbc->range_start == 0 && wbc->range_end == MAX_LFS_FILESIZE)
            range_whole = 1;
        cycled = 1;
    }
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
        tag = PAGECACHE_TAG_TOWRITE;
    else
        tag = PAGECACHE_TAG_DIRTY;
retry:
    // An integrity pass writes what was dirty at its start, and no more:
    // a writer that keeps dirtying cannot hold it up.
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && (index <= end)) {
        nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                      (end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1) + 1);
        if (nr_pages == 0)
            break;

        for (int i = 0; i < nr_pages; i++) {
            page* pg = pvec.pages[i];
            if (pg->index > end) {
                done = 1;
                break;
            }
            done_index = pg->index;
            lock_page(pg);

            if (unlikely(pg->mapping != mapping)) {
continue_unlock:
                unlock_page(pg);
                continue;
            }
            if (!PageDirty(pg))
                goto continue_unlock;
            if (PageWriteback(pg)) {
                if (wbc->sync_mode != WB_SYNC_NONE)
                    wait_on_page_writeback(pg);
                else
                    goto continue_unlock;
            }
            BUG_ON(PageWriteback(pg));
            if (!clear_page_dirty_for_io(pg))
                goto continue_unlock;

            ret = (*writepage)(pg, wbc, data);
            if (unlikely(ret)) {
                if (ret == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(pg);
                    ret = 0;
                } else {
                    done_index = pg->index + 1;
                    done = 1;
                    break;
                }
            }

            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done = 1;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    if (!cycled && !done) {
        // Wrap around once, up to where this pass started.
        cycled = 1;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->a_writeback_index = done_index;
    return ret;
}

}  // extern "C"

static int __writepage(page* pg, writeback_control* wbc, void* data)
{
    address_space* mapping = static_cast<address_space*>(data);
    int ret = mapping->a_ops->writepage(pg, wbc);
    mapping_set_error(mapping, ret);
    return ret;
}

extern "C" {

int generic_writepages(address_space* mapping, writeback_control* wbc)
{
    if (!mapping->a_ops->writepage)
        return 0;
    block_plug plug;
    return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(address_space* mapping, writeback_control* wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

int write_one_page(page* pg, int wait)
{
    address_space* mapping = pg->mapping;
    int ret = 0;
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;

    BUG_ON(!PageLocked(pg));
    if (wait)
        wait_on_page_writeback(pg);

    if (clear_page_dirty_for_io(pg)) {
        page_cache_get(pg);
        ret = mapping->a_ops->writepage(pg, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(pg);
            if (PageError(pg))
                ret = -EIO;
        }
        page_cache_release(pg);
    } else {
        unlock_page(pg);
    }
    return ret;
}

}  // extern "C"
