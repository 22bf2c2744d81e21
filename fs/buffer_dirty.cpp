// Dirty buffers and the buffers an inode's fsync must write: dirtying a
// buffer with its page and mapping, the associated-buffer lists of inodes,
// writing and waiting for them, and synchronous single-buffer writes.
#include "buffer_internal.h"
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/radix-tree.h>
#include <drelm/bug.h>
#include <drelm/errno.h>

// ---------------------------------------------------------------------------
// Dirtying.

int __set_page_dirty(page* pg, address_space* mapping, int warn)
{
    // A page without a mapping has no tree to tag and no inode to mark, so its own flag is all
    // that changes; the result is 1 only when this call set it.
    if (unlikely(!mapping))
        return !TestSetPageDirty(pg);

    spin_lock_irq(&mapping->a_tree_lock);
    if (pg->mapping) {  // the page was not truncated meanwhile
        WARN_ON_ONCE(warn && !PageUptodate(pg));
        account_page_dirtied(pg, mapping);
        // A swap-cache page keeps its tree index in page_private, not in pg->index.
        unsigned long index = PageSwapCache(pg) ? page_private(pg) : pg->index;
        radix_tree_tag_set(&mapping->a_page_tree, index, PAGECACHE_TAG_DIRTY);
    }
    spin_unlock_irq(&mapping->a_tree_lock);
    __mark_inode_dirty(mapping->a_host, I_DIRTY_PAGES);
    return 1;
}

// Dirtiness climbs from buffer to page to tree tag to inode, and whoever flips a flag from clean
// to dirty carries it one level further; finding the buffer or page already dirty ends the climb.
void mark_buffer_dirty(buffer_head* bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));

    // Very often the buffer is dirty already: no atomic operation then.
    if (buffer_dirty(bh)) {
        // Orders the caller's data writes before the second look at the flag. If the bit is still
        // set then, whoever clears it to write the buffer out does so after the new data is
        // visible.
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    if (!test_set_buffer_dirty(bh)) {
        page* pg = bh->b_page;
        if (!TestSetPageDirty(pg)) {
            address_space* mapping = page_mapping(pg);
            if (mapping)
                __set_page_dirty(pg, mapping, 0);
        }
    }
}

int __set_page_dirty_buffers(page* pg)
{
    address_space* mapping = page_mapping(pg);
    if (unlikely(!mapping))
        return !TestSetPageDirty(pg);

    // The private lock is held across both the buffers and the page flag, because
    // create_empty_buffers copies PageDirty into new buffers under it and try_to_free_buffers
    // detaches them under it.
    spin_lock(&mapping->a_private_lock);
    if (page_has_buffers(pg)) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;
        do {
            set_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    // The page flag comes after the buffers: write-back that met a dirty page with clean buffers
    // would submit nothing and lose the data.
    int newly_dirty = !TestSetPageDirty(pg);
    spin_unlock(&mapping->a_private_lock);

    if (newly_dirty)
        __set_page_dirty(pg, mapping, 1);
    return newly_dirty;
}

// ---------------------------------------------------------------------------
// Associated buffers.

void __remove_assoc_queue(buffer_head* bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    // The error must reach the inode's mapping before the link is cut, since afterwards the buffer
    // no longer tells whose fsync should report it.
    if (buffer_write_io_error(bh) && bh->b_assoc_map)
        mapping_set_error(bh->b_assoc_map, -EIO);
    bh->b_assoc_map = nullptr;
}

// Two mappings take part: the inode's holds the list, while the one the buffer's page belongs to
// supplies the lock. An inode's list thus works only if its buffers share one buffer mapping,
// which the BUG_ON enforces.
void mark_buffer_dirty_inode(buffer_head* bh, inode* i)
{
    address_space* mapping = i->i_mapping;
    address_space* buffer_mapping = bh->b_page->mapping;

    mark_buffer_dirty(bh);
    if (!mapping->a_assoc_mapping)
        mapping->a_assoc_mapping = buffer_mapping;
    else
        BUG_ON(mapping->a_assoc_mapping != buffer_mapping);

    // Dirtying precedes this test, while fsync_buffers_list clears b_assoc_map before it tests the
    // dirty bit; so either this side sees null and queues the buffer, or fsync sees it dirty.
    if (!bh->b_assoc_map) {
        spin_lock(&buffer_mapping->a_private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->a_private_list);
        bh->b_assoc_map = mapping;
        spin_unlock(&buffer_mapping->a_private_lock);
    }
}

int inode_has_buffers(inode* i)
{
    return !list_empty(&i->i_data.a_private_list);
}

// Writes the dirty buffers of a list (the inode's) and waits for them: all
// writes go out inside one plug before any wait, then the waits go oldest
// first; buffers redirtied meanwhile go back on the inode's list.
static int fsync_buffers_list(spinlock_t* lock, list_head* list)
{
    int err = 0;
    LIST_HEAD(tmp);
    blk_plug plug;

    blk_start_plug(&plug);
    spin_lock(lock);
    while (!list_empty(list)) {
        buffer_head* bh = list_entry(list->next, buffer_head, b_assoc_buffers);
        address_space* mapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        // mark_buffer_dirty_inode tests b_assoc_map without the lock.
        smp_mb();
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            // Adding at the head reverses the order: A, B, C become C, B, A, so taking tmp.prev
            // below waits for A first. Buffers neither dirty nor locked just leave the list.
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = mapping;
            if (buffer_dirty(bh)) {
                // The reference keeps drop_buffers from freeing the buffer while the lock is
                // released.
                get_bh(bh);
                spin_unlock(lock);
                write_dirty_buffer(bh, WRITE_SYNC);
                brelse(bh);
                spin_lock(lock);
            }
        }
    }
    spin_unlock(lock);
    blk_finish_plug(&plug);

    spin_lock(lock);
    while (!list_empty(&tmp)) {
        buffer_head* bh = list_entry(tmp.prev, buffer_head, b_assoc_buffers);
        get_bh(bh);
        address_space* mapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        smp_mb();
        // A buffer dirtied again is left for the next sync, not written a second time here.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &mapping->a_private_list);
            bh->b_assoc_map = mapping;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);

    // Writes still in flight for buffers left on the inode's list.
    int err2 = 0;
    spin_lock(lock);
restart:
    for (list_head* p = list->prev; p != list; p = p->prev) {
        buffer_head* bh = list_entry(p, buffer_head, b_assoc_buffers);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err2 = -EIO;
            brelse(bh);
            spin_lock(lock);
            // With the lock dropped, p may have left the list, so the walk starts over.
            goto restart;
        }
    }
    spin_unlock(lock);
    return err ? err : err2;
}

int sync_mapping_buffers(address_space* mapping)
{
    address_space* buffer_mapping = mapping->a_assoc_mapping;
    // a_assoc_mapping is null until a buffer is first associated; there is then no lock to take
    // and nothing to write.
    if (!buffer_mapping || list_empty(&mapping->a_private_list))
        return 0;
    return fsync_buffers_list(&buffer_mapping->a_private_lock, &mapping->a_private_list);
}

// Cuts the links without writing anything; the buffers keep their dirty bits.
void invalidate_inode_buffers(inode* i)
{
    if (!inode_has_buffers(i))
        return;
    address_space* mapping = &i->i_data;
    list_head* list = &mapping->a_private_list;
    address_space* buffer_mapping = mapping->a_assoc_mapping;
    spin_lock_guard g(&buffer_mapping->a_private_lock);
    while (!list_empty(list))
        __remove_assoc_queue(list_entry(list->next, buffer_head, b_assoc_buffers));
}

// Returns 1 if the list ends up empty, 0 at the first dirty buffer. With clean, dirty, clean, the
// first is unlinked and the other two stay.
int remove_inode_buffers(inode* i)
{
    if (!inode_has_buffers(i))
        return 1;
    int ret = 1;
    address_space* mapping = &i->i_data;
    list_head* list = &mapping->a_private_list;
    address_space* buffer_mapping = mapping->a_assoc_mapping;
    spin_lock_guard g(&buffer_mapping->a_private_lock);
    while (!list_empty(list)) {
        buffer_head* bh = list_entry(list->next, buffer_head, b_assoc_buffers);
        if (buffer_dirty(bh)) {
            ret = 0;
            break;
        }
        __remove_assoc_queue(bh);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Single-buffer writes and forgetting.

void write_dirty_buffer(buffer_head* bh, int rw)
{
    lock_buffer(bh);  // unlocked here when clean, else by the write's completion
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    // This reference belongs to the write and is dropped by end_buffer_write_sync.
    get_bh(bh);
    submit_bh(rw, bh);
}

// Unlike write_dirty_buffer, waits for the result. A clean buffer gives 0 without I/O, though
// taking its lock still waits out a write in progress.
int __sync_dirty_buffer(buffer_head* bh, int rw)
{
    int ret = 0;
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (test_clear_buffer_dirty(bh)) {
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        ret = submit_bh(rw, bh);
        wait_on_buffer(bh);
        if (!ret && !buffer_uptodate(bh))
            ret = -EIO;
    } else {
        unlock_buffer(bh);
    }
    return ret;
}

int sync_dirty_buffer(buffer_head* bh)
{
    return __sync_dirty_buffer(bh, WRITE_SYNC);
}

// Starts writing the block after bblock, so 101 for 100, if it is cached and dirty; it does not
// wait.
void write_boundary_block(block_device* bdev, sector_t bblock, unsigned blocksize)
{
    buffer_head* bh = __find_get_block(bdev, bblock + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            ll_rw_block(WRITE, 1, &bh);
        put_bh(bh);
    }
}

// Gives up the buffer's contents and uses up the caller's reference. Unlike __remove_assoc_queue,
// it passes no earlier write error to the inode's mapping.
void __bforget(buffer_head* bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        address_space* buffer_mapping = bh->b_page->mapping;
        spin_lock(&buffer_mapping->a_private_lock);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
        spin_unlock(&buffer_mapping->a_private_lock);
    }
    __brelse(bh);
}
