// The page cache: pages of files and block devices indexed per mapping by
// page index; lock-free lookup, insertion and removal, the page lock and
// page-bit waits, the end of page writeback, and starting and waiting for
// the writeback of a range.
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/radix-tree.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/buffer_head.h>
#include <drelm/blkdev.h>
#include <drelm/file.h>
#include "vm_internal.h"

// Page structures are at least four-byte aligned, so this bit is clear in a real page pointer.
// Entries that have it set must not be dereferenced or reference counted.
static bool entry_is_exceptional(void* entry) { return (unsigned long)entry & 2; }

// ---------------------------------------------------------------------------
// Page-bit waits.

extern "C" {

wait_queue_head* page_waitqueue(page* pg)
{
    zone* z = page_zone(pg);
    // The multiplication spreads the pointer's bits upwards and the shift keeps the top ones: a
    // wait_table_shift of 8 gives hash >> 24, an index from 0 to 255. The shift must be at least
    // 1, since shifting a u32 by 32 is undefined. Unrelated pages can share a queue.
    u32 hash = (u32)(unsigned long)pg * 0x9E370001u;
    return &z->wait_table[hash >> (32 - z->wait_table_shift)];
}

// The zero result tells the wait loop to go on; a nonzero one, as from the killable variant below,
// ends the wait with that value.
int sleep_on_page(void*)
{
    io_schedule();
    return 0;
}

int sleep_on_page_killable(void* word)
{
    sleep_on_page(word);
    return fatal_signal_pending(current) ? -EINTR : 0;
}

}  // extern "C"

static void init_bit_wait(bit_wait_entry* wait, page* pg, int bit)
{
    // The key names one word and one bit. wake_bit_function compares it with the wake-up's key, so
    // a waiter sleeps through events of other pages in the same queue.
    wait->key.flags = &pg->flags;
    wait->key.bit_nr = bit;
    wait->wait.flags = 0;
    wait->wait.private_ = current;
    wait->wait.func = wake_bit_function;
    INIT_LIST_HEAD(&wait->wait.task_list);
}

static void wake_up_page(page* pg, int bit) { __wake_up_bit(page_waitqueue(pg), &pg->flags, bit); }

extern "C" {

void wait_on_page_bit(page* pg, int bit_nr)
{
    bit_wait_entry wait;
    init_bit_wait(&wait, pg, bit_nr);
    // Testing the bit first spares the queue's lock when there is nothing to wait for. The bit may
    // be set again by the time this returns, as nothing is acquired here.
    if (test_bit(bit_nr, &pg->flags))
        __wait_on_bit(page_waitqueue(pg), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(page* pg, int bit_nr)
{
    bit_wait_entry wait;
    init_bit_wait(&wait, pg, bit_nr);
    if (!test_bit(bit_nr, &pg->flags))
        return 0;
    // Returns 0 once the bit is clear, or -EINTR when a fatal signal ended the sleep, in which
    // case the bit may still be set.
    return __wait_on_bit(page_waitqueue(pg), &wait, sleep_on_page_killable, TASK_KILLABLE);
}

// The queue is shared by hash, so the waiter's own wake function must be ready for wake-ups meant
// for other pages.
void add_page_wait_queue(page* pg, wait_queue* waiter)
{
    wait_queue_head* q = page_waitqueue(pg);
    spin_lock_irqsave_guard g(&q->lock);
    __add_wait_queue(q, waiter);
}

void unlock_page(page* pg)
{
    BUG_ON(!PageLocked(pg));
    clear_bit_unlock(PG_locked, &pg->flags);
    // The cleared bit must be visible before the wake-up looks for waiters. Otherwise a task that
    // still saw the lock held could queue itself unseen and sleep on.
    smp_mb();
    wake_up_page(pg, PG_locked);
}

void end_page_writeback(page* pg)
{
    if (TestClearPageReclaim(pg))
        rotate_reclaimable_page(pg);
    // Ending writeback on a page that is not under writeback is a fatal accounting error, so each
    // start must be paired with exactly one call here.
    if (!test_clear_page_writeback(pg))
        BUG();
    smp_mb();
    wake_up_page(pg, PG_writeback);
}

void __lock_page(page* pg)
{
    bit_wait_entry wait;
    init_bit_wait(&wait, pg, PG_locked);
    __wait_on_bit_lock(page_waitqueue(pg), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

// Returns 0 with the page locked, or -EINTR without the lock.
int __lock_page_killable(page* pg)
{
    bit_wait_entry wait;
    init_bit_wait(&wait, pg, PG_locked);
    return __wait_on_bit_lock(page_waitqueue(pg), &wait, sleep_on_page_killable, TASK_KILLABLE);
}

// Returns 1 with the page locked, or 0 with mmap_sem released (except for
// the no-wait case, which keeps it).
int __lock_page_or_retry(page* pg, mm_struct* mm, unsigned int flags)
{
    if (flags & FAULT_ALLOW_RETRY) {
        if (flags & FAULT_RETRY_NOWAIT)
            return 0;
        // mmap_sem is dropped before sleeping so that others can change the address space
        // meanwhile. The page is only waited for, not locked, and the caller has to repeat the
        // fault from the start.
        up_read(&mm->mmap_sem);
        if (flags & FAULT_KILLABLE)
            wait_on_page_bit_killable(pg, PG_locked);
        else
            wait_on_page_locked(pg);
        return 0;
    }
    if (flags & FAULT_KILLABLE) {
        int ret = __lock_page_killable(pg);
        if (ret) {
            // A fatal signal ended the wait, so mmap_sem is released here too, keeping the meaning
            // of a 0 result.
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(pg);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Removal and insertion.

void __delete_from_page_cache(page* pg)
{
    address_space* mapping = pg->mapping;

    radix_tree_delete(&mapping->a_page_tree, pg->index);
    // The index stays set: truncation reads it after removal.
    pg->mapping = nullptr;
    mapping->a_nrpages--;
    __dec_zone_page_state(pg, NR_FILE_PAGES);
    if (PageSwapBacked(pg))
        __dec_zone_page_state(pg, NR_SHMEM);
    // A page leaving the cache must already be unmapped, or processes would keep using memory that
    // the file no longer finds.
    BUG_ON(page_mapped(pg));

    // Dirt dropped without writing leaves the dirty counters too.
    if (PageDirty(pg) && mapping_cap_account_dirty(mapping)) {
        dec_zone_page_state(pg, NR_DIRTY);
        __dec_bdi_stat(mapping->a_bdi, BDI_RECLAIMABLE);
    }
}

void delete_from_page_cache(page* pg)
{
    address_space* mapping = pg->mapping;
    void (*freepage)(page*);

    BUG_ON(!PageLocked(pg));
    // The callback is fetched while the page still belongs to the mapping. It runs after the tree
    // lock is released but before the cache's reference goes, so the page is still valid for it.
    freepage = mapping->a_ops->freepage;
    spin_lock_irq(&mapping->a_tree_lock);
    __delete_from_page_cache(pg);
    spin_unlock_irq(&mapping->a_tree_lock);
    if (freepage)
        freepage(pg);
    page_cache_release(pg);
}

int replace_page_cache_page(page* old, page* nw, gfp_t gfp_mask)
{
    // Tree nodes must be directly addressable by the kernel, so the high-memory bit is masked out.
    // A successful preload keeps preemption off until radix_tree_preload_end, so nothing in
    // between may sleep.
    int error = radix_tree_preload(gfp_mask & ~GFP_ZONE_HIGH);
    if (!error) {
        address_space* mapping = old->mapping;
        void (*freepage)(page*);
        pgoff_t offset = old->index;
        freepage = mapping->a_ops->freepage;

        page_cache_get(nw);
        // Mapping and index are filled in before the insertion, because lock-free lookups can find
        // the page as soon as it is in the tree.
        nw->mapping = mapping;
        nw->index = offset;

        spin_lock_irq(&mapping->a_tree_lock);
        __delete_from_page_cache(old);
        error = radix_tree_insert(&mapping->a_page_tree, offset, nw);
        // Removal and insertion share one hold of the tree lock, so no other page can take the
        // index, and the nodes are preloaded; a failure here would mean a broken tree.
        BUG_ON(error);
        mapping->a_nrpages++;
        __inc_zone_page_state(nw, NR_FILE_PAGES);
        if (PageSwapBacked(nw))
            __inc_zone_page_state(nw, NR_SHMEM);
        spin_unlock_irq(&mapping->a_tree_lock);
        radix_tree_preload_end();
        if (freepage)
            freepage(old);
        page_cache_release(old);
    }
    return error;
}

// Puts a page the caller has locked into the tree and takes the cache's own reference. An occupied
// index gives -EEXIST; on any failure the reference is returned and the lock stays with the
// caller.
int add_to_page_cache_locked(page* pg, address_space* mapping, pgoff_t offset, gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(pg));
    int error = radix_tree_preload(gfp_mask & ~GFP_ZONE_HIGH);
    if (error)
        return error;

    // The cache's reference must exist before the page can be found, or a lookup could take and
    // drop the last one.
    page_cache_get(pg);
    pg->mapping = mapping;
    pg->index = offset;

    spin_lock_irq(&mapping->a_tree_lock);
    error = radix_tree_insert(&mapping->a_page_tree, offset, pg);
    if (likely(!error)) {
        mapping->a_nrpages++;
        __inc_zone_page_state(pg, NR_FILE_PAGES);
        spin_unlock_irq(&mapping->a_tree_lock);
    } else {
        // The insertion failed, so the page must not go on claiming to belong to this mapping.
        pg->mapping = nullptr;
        spin_unlock_irq(&mapping->a_tree_lock);
        page_cache_release(pg);
    }
    radix_tree_preload_end();
    return error;
}

int add_to_page_cache_lru(page* pg, address_space* mapping, pgoff_t offset, gfp_t gfp_mask)
{
    // The non-atomic set is enough because the page is new and no one else can reach it yet. On
    // success it stays locked for the caller to fill.
    __SetPageLocked(pg);
    int ret = add_to_page_cache_locked(pg, mapping, offset, gfp_mask);
    if (ret)
        __ClearPageLocked(pg);
    else
        lru_cache_add_file(pg);
    return ret;
}

int try_to_release_page(page* pg, gfp_t gfp_mask)
{
    address_space* mapping = pg->mapping;
    BUG_ON(!PageLocked(pg));
    // Returns 0 when the page cannot be released; one still under writeback has its buffers in
    // use.
    if (PageWriteback(pg))
        return 0;
    if (mapping && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(pg, gfp_mask);
    return try_to_free_buffers(pg);
}

// ---------------------------------------------------------------------------
// Lookup.  The reference is raised only from a non-zero count, and the slot
// is read again afterwards: the page may have been freed and reused.

page* find_get_page(address_space* mapping, pgoff_t offset)
{
    void** pagep;
    page* pg;

    rcu_read_lock();
repeat:
    pg = nullptr;
    pagep = radix_tree_lookup_slot(&mapping->a_page_tree, offset);
    if (pagep) {
        pg = static_cast<page*>(radix_tree_deref_slot(pagep));
        if (unlikely(!pg))
            goto out;
        if (radix_tree_deref_retry(pg))
            goto repeat;
        // A tmpfs swap entry is handed back as it is.
        if (entry_is_exceptional(pg))
            goto out;
        // A zero count means the page is on its way to being freed, so the slot is looked up
        // afresh rather than the page revived.
        if (!get_page_unless_zero(pg))
            goto repeat;
        if (unlikely(pg != *pagep)) {
            page_cache_release(pg);
            goto repeat;
        }
    }
out:
    rcu_read_unlock();
    return pg;
}

page* find_lock_page(address_space* mapping, pgoff_t offset)
{
    page* pg;
repeat:
    pg = find_get_page(mapping, offset);
    if (pg && !entry_is_exceptional(pg)) {
        lock_page(pg);
        // Truncated while we slept on its lock?
        if (unlikely(pg->mapping != mapping)) {
            unlock_page(pg);
            page_cache_release(pg);
            goto repeat;
        }
    }
    return pg;
}

// A page is returned locked and referenced, whether it was found or newly added; null means that
// memory or the insertion failed.
page* find_or_create_page(address_space* mapping, pgoff_t index, gfp_t gfp_mask)
{
    page* pg;
    int err;
repeat:
    pg = find_lock_page(mapping, index);
    if (!pg) {
        pg = alloc_pages(gfp_mask, 0);
        if (!pg)
            return nullptr;
        __SetPageLocked(pg);
        err = add_to_page_cache_locked(pg, mapping, index, gfp_mask & 0x13ef0);
        if (unlikely(err)) {
            __ClearPageLocked(pg);
            page_cache_release(pg);
            pg = nullptr;
            // Another task filled the index between the lookup and the insertion. Our page is
            // dropped and the next lookup should find theirs.
            if (err == -EEXIST)
                goto repeat;
            return nullptr;
        }
        lru_cache_add_file(pg);
    }
    return pg;
}

page* grab_cache_page_write_begin(address_space* mapping, pgoff_t index, unsigned flags)
{
    int status;
    gfp_t gfp_mask = mapping_gfp_mask(mapping);
    gfp_t gfp_notmask = 0;
    page* pg;

    if (mapping_cap_account_dirty(mapping))
        gfp_mask |= GFP_FOR_WRITE;
    // A filesystem that passes this flag must not be re-entered by memory reclaim, so the bit is
    // removed from both the page's and the tree nodes' allocation masks.
    if (flags & AOP_FLAG_NOFS)
        gfp_notmask = GFP_CAN_FS;
repeat:
    pg = find_lock_page(mapping, index);
    if (pg)
        goto found;
    pg = alloc_pages(gfp_mask & ~gfp_notmask, 0);
    if (!pg)
        return nullptr;
    status = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL & ~gfp_notmask);
    if (unlikely(status)) {
        page_cache_release(pg);
        if (status == -EEXIST)
            goto repeat;
        return nullptr;
    }
found:
    // Both new and found pages pass through here, so the caller does not change data that a device
    // still requires to be stable under writeback.
    wait_for_stable_page(pg);
    return pg;
}

page* grab_cache_page_nowait(address_space* mapping, pgoff_t index)
{
    page* pg = find_get_page(mapping, index);
    if (pg) {
        // A page locked by someone else gives null instead of a wait. Null is also the answer when
        // allocation fails or another task inserts first, so callers must treat the page as
        // optional.
        if (trylock_page(pg))
            return pg;
        page_cache_release(pg);
        return nullptr;
    }
    pg = alloc_pages(mapping_gfp_mask(mapping) & ~GFP_CAN_FS, 0);
    if (pg && add_to_page_cache_lru(pg, mapping, index, GFP_NOFS)) {
        page_cache_release(pg);
        pg = nullptr;
    }
    return pg;
}

// Collects up to nr_pages pages in ascending index order, skipping holes and exceptional entries,
// so the indices may have gaps. The caller drops a reference on each page returned.
unsigned find_get_pages(address_space* mapping, pgoff_t start, unsigned nr_pages, page** pages)
{
    radix_tree_iter iter;
    void** slot;
    unsigned ret = 0;

    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_slot(slot, &mapping->a_page_tree, &iter, start) {
        page* pg;
repeat:
        pg = static_cast<page*>(radix_tree_deref_slot(slot));
        if (unlikely(!pg))
            continue;
        if (radix_tree_deref_retry(pg)) {
            // Seeing a moved slot after the start means the tree changed
            // under the walk.
            if (iter.index) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    warn_slowpath_null("/usr/src/kernel/mm/filemap", __LINE__);
                }
            }
            // The entry at index 0 can move between the tree's root and a node. The walk ascends,
            // so nothing has been collected when that slot is seen, and ret needs no reset.
            goto restart;
        }
        if (entry_is_exceptional(pg))
            continue;
        if (!get_page_unless_zero(pg))
            goto repeat;
        if (unlikely(pg != *slot)) {
            page_cache_release(pg);
            goto repeat;
        }
        pages[ret] = pg;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

// Like find_get_pages, but the first hole or exceptional entry ends the run: with pages at 4, 5
// and 7, a start of 4 returns two.
unsigned find_get_pages_contig(address_space* mapping, pgoff_t index, unsigned nr_pages, page** pages)
{
    radix_tree_iter iter;
    void** slot;
    unsigned ret = 0;

    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_contig(slot, &mapping->a_page_tree, &iter, index) {
        page* pg;
repeat:
        pg = static_cast<page*>(radix_tree_deref_slot(slot));
        if (unlikely(!pg))
            break;
        if (radix_tree_deref_retry(pg))
            goto restart;
        if (entry_is_exceptional(pg))
            break;
        if (!get_page_unless_zero(pg))
            goto repeat;
        if (unlikely(pg != *slot)) {
            page_cache_release(pg);
            goto repeat;
        }
        // Truncated or moved since the lookup: the run ends here.
        if (pg->mapping == nullptr || pg->index != iter.index) {
            page_cache_release(pg);
            break;
        }
        pages[ret] = pg;
        // The limit is tested after storing, so the array is never written past nr_pages entries.
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages_tag(address_space* mapping, pgoff_t* index, int tag, unsigned nr_pages, page** pages)
{
    radix_tree_iter iter;
    void** slot;
    unsigned ret = 0;

    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_tagged(slot, &mapping->a_page_tree, &iter, *index, tag) {
        page* pg;
repeat:
        pg = static_cast<page*>(radix_tree_deref_slot(slot));
        if (unlikely(!pg))
            continue;
        if (radix_tree_deref_retry(pg))
            goto restart;
        // Tags are kept for real pages only, so an exceptional entry under a tag means the tree is
        // corrupt.
        BUG_ON(entry_is_exceptional(pg));
        if (!get_page_unless_zero(pg))
            goto repeat;
        if (unlikely(pg != *slot)) {
            page_cache_release(pg);
            goto repeat;
        }
        pages[ret] = pg;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    // The cursor moves past the last page found, so repeated calls walk the whole file: if that
    // page has index 9, the next search starts at 10. With nothing found it stays put.
    if (ret)
        *index = pages[ret - 1]->index + 1;
    return ret;
}

// ---------------------------------------------------------------------------
// Reading through a filler.

}  // extern "C"

static page* do_read_cache_page(address_space* mapping, pgoff_t index, filler_t* filler, void* data, gfp_t gfp)
{
    page* pg;
    int err;
    // The guard lives until the function returns, so it covers each repeat and both calls of the
    // filler.
    invalidate_shared_guard fill(mapping);
repeat:
    pg = find_get_page(mapping, index);
    if (!pg) {
        pg = alloc_pages(gfp | GFP_COLD, 0);
        if (!pg)
            return static_cast<page*>(ERR_PTR(-ENOMEM));
        err = add_to_page_cache_lru(pg, mapping, index, gfp);
        if (unlikely(err)) {
            page_cache_release(pg);
            if (err == -EEXIST)
                goto repeat;
            return static_cast<page*>(ERR_PTR(err));
        }
        // The filler may only start the read, and the page is unlocked when the read ends. On an
        // error the page stays in the cache and only this caller's reference is dropped.
        err = filler(data, pg);
        if (err < 0) {
            page_cache_release(pg);
            return static_cast<page*>(ERR_PTR(err));
        }
    }

    if (PageUptodate(pg))
        goto out;

    // Taking the lock waits for a read in progress. Afterwards the page may have been truncated,
    // which means starting over, or be up to date; if it is neither, that read failed and the
    // filler is tried once more.
    lock_page(pg);
    if (!pg->mapping) {
        unlock_page(pg);
        page_cache_release(pg);
        goto repeat;
    }
    if (PageUptodate(pg)) {
        unlock_page(pg);
        goto out;
    }
    err = filler(data, pg);
    if (err < 0) {
        page_cache_release(pg);
        return static_cast<page*>(ERR_PTR(err));
    }
out:
    mark_page_accessed(pg);
    return pg;
}

// Uses up the caller's reference when the read failed, turning the page into -EIO. Error pointers
// pass through untouched.
static page* wait_on_page_read(page* pg)
{
    if (!IS_ERR(pg)) {
        wait_on_page_locked(pg);
        if (!PageUptodate(pg)) {
            page_cache_release(pg);
            pg = static_cast<page*>(ERR_PTR(-EIO));
        }
    }
    return pg;
}

extern "C" {

// The page may come back with its read still running, so callers must check that it is up to date
// before using the data.
page* read_cache_page_async(address_space* mapping, pgoff_t index, filler_t* filler, void* data)
{
    return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

page* read_cache_page(address_space* mapping, pgoff_t index, filler_t* filler, void* data)
{
    return wait_on_page_read(read_cache_page_async(mapping, index, filler, data));
}

page* read_cache_page_gfp(address_space* mapping, pgoff_t index, gfp_t gfp)
{
    // The mapping's own readpage serves as the filler. Its first argument is the null data pointer
    // below, so it must cope without an open file.
    filler_t* filler = reinterpret_cast<filler_t*>(mapping->a_ops->readpage);
    return wait_on_page_read(do_read_cache_page(mapping, index, filler, nullptr, gfp));
}

// ---------------------------------------------------------------------------
// Writing and waiting for ranges.

int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode)
{
    writeback_control wbc = {};
    wbc.sync_mode = (writeback_sync_modes)sync_mode;
    wbc.nr_to_write = 0x7fffffffL;
    wbc.range_start = start;
    wbc.range_end = end;

    // Mappings that do not take part in writeback have nothing to start, and that counts as
    // success.
    if (!mapping_cap_writeback_dirty(mapping))
        return 0;
    return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(address_space* mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, MAX_LFS_FILESIZE, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

// WB_SYNC_NONE starts writeback without the integrity guarantee of WB_SYNC_ALL, so a 0 result does
// not mean that all the data is on its way to disk.
int filemap_flush(address_space* mapping) { return __filemap_fdatawrite_range(mapping, 0, MAX_LFS_FILESIZE, WB_SYNC_NONE); }

// Waits for the pages of the range under writeback; -EIO when one of them
// failed.  What the mapping recorded stays for the open files to hear.
int filemap_fdatawait_range(address_space* mapping, loff_t start_byte, loff_t end_byte)
{
    // Both byte offsets are inclusive: with 4096-byte pages, bytes 0 to 8191 cover indices 0 and
    // 1. The lookup then asks for min(1, PAGEVEC_SIZE - 1) + 1 = 2 pages; adding 1 after the
    // minimum keeps a very large range from overflowing.
    pgoff_t index = start_byte >> PAGE_SHIFT;
    pgoff_t end = end_byte >> PAGE_SHIFT;
    pagevec pvec;
    int nr_pages;
    int ret = 0;

    if (end_byte < start_byte)
        return 0;

    pagevec_init(&pvec, 0);
    while ((index <= end) &&
           (nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                          (end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1) + 1)) !=
               0) {
        for (int i = 0; i < nr_pages; i++) {
            page* pg = pvec.pages[i];
            // The tag lookup is bounded by count, not by index, so it can return pages beyond the
            // range.
            if (pg->index > end)
                continue;
            wait_on_page_writeback(pg);
            // The error flag is cleared as it is read. The loop carries on after a failure, so all
            // pages found in the range are still waited for.
            if (TestClearPageError(pg))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    return ret;
}

int filemap_fdatawait(address_space* mapping)
{
    loff_t i_size = i_size_read(mapping->a_host);
    if (i_size == 0)
        return 0;
    // The end is inclusive: a size of 4097 gives byte 4096, which lies in the second 4096-byte
    // page.
    return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

// Writes the range and waits for it.  The result is this call's: the
// write's error, a failed page it waited for, or an error the mapping
// recorded meanwhile (a page a filesystem dropped); nobody's error is
// taken.
static int write_and_wait(address_space* mapping, loff_t lstart, loff_t lend)
{
    // Sampled before the write starts, so that an error recorded at any time during the write or
    // the wait shows up in the final check.
    errseq_t since = filemap_sample_wb_err(mapping);
    int err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
    // A write that failed outright needs no waiting for.
    if (err != -EIO) {
        int err2 = filemap_fdatawait_range(mapping, lstart, lend);
        // Another failure, such as -ENOSPC, may come after some pages were submitted, so those are
        // still waited for, but the write's error takes precedence over the wait's.
        if (!err)
            err = err2;
    }
    return err ? err : filemap_check_wb_err(mapping, since);
}

int filemap_write_and_wait(address_space* mapping)
{
    // A mapping without pages has nothing to write and returns 0 without looking at recorded
    // errors; file_write_and_wait_range checks those separately.
    return mapping->a_nrpages ? write_and_wait(mapping, 0, MAX_LFS_FILESIZE) : 0;
}

int filemap_write_and_wait_range(address_space* mapping, loff_t lstart, loff_t lend)
{
    return mapping->a_nrpages ? write_and_wait(mapping, lstart, lend) : 0;
}

// Records a writeback error where later checks look: in the mapping, in its superblock and, for
// metadata, in the superblock's separate metadata record. A mapping without a host gets only the
// first.
void mapping_set_error(address_space* mapping, int error)
{
    if (likely(!error))
        return;
    errseq_set(&mapping->wb_err, error);
    inode* host = mapping->a_host;
    if (!host)
        return;
    super_block* sb = host->i_sb;
    bool metadata = test_bit(AS_METADATA, &mapping->a_flags);
    // A device's own blocks are the metadata of the filesystem on it.  That
    // filesystem may be unmounting meanwhile (a completion of another
    // opener's write): its superblock is freed only after a grace period.
    rcu_read_lock();
    if (sb == blockdev_superblock) {
        // Block device inodes all share one superblock, so the error goes to the filesystem using
        // the device instead. Without one, sb becomes null and only the mapping keeps the error.
        sb = rcu_dereference(I_BDEV(host)->bd_super);
        metadata = true;
    }
    if (sb) {
        errseq_set(&sb->s_wb_err, error);
        if (metadata)
            errseq_set(&sb->s_md_err, error);
    }
    rcu_read_unlock();
}

errseq_t filemap_sample_wb_err(address_space* mapping) { return errseq_watch(&mapping->wb_err); }

int filemap_check_wb_err(address_space* mapping, errseq_t since) { return errseq_check(&mapping->wb_err, since); }

void file_sample_errors(file* f)
{
    // Each cursor must start from the record that its check later compares it with: f_wb_err from
    // f_mapping, the other three from the superblock of the file's inode.
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
    super_block* sb = file_inode(f)->i_sb;
    f->f_sb_err = errseq_sample(&sb->s_wb_err);
    f->f_md_err = errseq_sample(&sb->s_md_err);
    f->f_flush_err = errseq_sample(&sb->s_flush_err);
}

// The cursor's two words, read without the lock while another caller
// advances it, may mix: a mix matches the current point only if it is the
// value being stored (a cursor moves to the current point alone), and any
// other takes the caller to the lock, under which the cursor reads whole.
static int advance(file* f, errseq_record* seq, errseq_t* cursor)
{
    if (!errseq_check(seq, READ_ONCE(*cursor)))
        return 0;
    // Checking again under f_lock lets one caller take an error: of two threads syncing the same
    // open file, the first advances the cursor and the second then finds nothing new.
    spin_lock_guard g(&f->f_lock);
    return errseq_check_and_advance(seq, cursor);
}

int file_check_and_advance_wb_err(file* f) { return advance(f, &f->f_mapping->wb_err, &f->f_wb_err); }

// Looks without advancing, so the error is still there for a later file_check_and_advance_wb_err.
int file_check_wb_err(file* f) { return errseq_check(&f->f_mapping->wb_err, READ_ONCE(f->f_wb_err)); }

int file_check_and_advance_sb_err(file* f) { return advance(f, &file_inode(f)->i_sb->s_wb_err, &f->f_sb_err); }

int file_check_and_advance_md_err(file* f) { return advance(f, &file_inode(f)->i_sb->s_md_err, &f->f_md_err); }

int file_check_and_advance_flush_err(file* f)
{
    return advance(f, &file_inode(f)->i_sb->s_flush_err, &f->f_flush_err);
}

int file_fsync_result(file* f, int ret, bool metadata)
{
    // The cursors advance even when ret already holds an error, so one failure is not reported
    // again by the next fsync. The order is ret, then data, then metadata: ret 0 with -ENOSPC from
    // the mapping and -EIO from metadata returns -ENOSPC.
    int err = file_check_and_advance_wb_err(f);
    int err2 = metadata ? file_check_and_advance_md_err(f) : 0;
    return ret ? ret : err ? err : err2;
}

int file_fdatawait_range(file* f, loff_t start_byte, loff_t end_byte)
{
    // Metadata errors are left unheard here, so their cursor stays where it was.
    return file_fsync_result(f, filemap_fdatawait_range(f->f_mapping, start_byte, end_byte), false);
}

// The write-out an fsync does: what this descriptor has not heard is
// reported, even when no page is left to write (a filesystem dropped
// them).
int file_write_and_wait_range(file* f, loff_t lstart, loff_t lend)
{
    return file_fsync_result(f, filemap_write_and_wait_range(f->f_mapping, lstart, lend), false);
}

int pagecache_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                          void** fsdata)
{
    return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                        void* fsdata)
{
    // The page is marked first because write_end unlocks it and drops the reference, after which
    // it must not be touched.
    mark_page_accessed(pg);
    return mapping->a_ops->write_end(f, mapping, pos, len, copied, pg, fsdata);
}

int mapping_tagged(address_space* mapping, int tag) { return radix_tree_tagged(&mapping->a_page_tree, tag); }

}  // extern "C"
