// Block-mapped page I/O: a page of a block-stored file split into buffer
// heads, each mapped to its disk block by the filesystem's callback, read
// and written block by block; write_begin/write_end, invalidation and
// freeing of a page's buffers, and bmap.
#include "buffer_internal.h"
#include <drelm/blkdev.h>
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/log2.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>

void create_empty_buffers(page* pg, unsigned long blocksize, unsigned long b_state)
{
    buffer_head* head = alloc_page_buffers(pg, blocksize, 1);
    buffer_head* bh = head;
    buffer_head* tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;

    spin_lock_guard g(&pg->mapping->a_private_lock);
    if (PageUptodate(pg) || PageDirty(pg)) {
        bh = head;
        do {
            if (PageDirty(pg))
                set_buffer_dirty(bh);
            if (PageUptodate(pg))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    attach_page_buffers(pg, head);
}

// ---------------------------------------------------------------------------
// Reading.

int block_read_full_page(page* pg, get_block_t* get_block)
{
    inode* ino = pg->mapping->a_host;
    buffer_head* arr[MAX_BUF_PER_PAGE];
    buffer_head* head = create_page_buffers(pg, ino, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = ilog2(blocksize);
    sector_t iblock = (sector_t)pg->index << (PAGE_SHIFT - bbits);
    sector_t lblock = (i_size_read(ino) + blocksize - 1) >> bbits;
    buffer_head* bh = head;
    int nr = 0;
    int i = 0;
    bool fully_mapped = true;

    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(ino, iblock, bh, 0);
                if (err)
                    SetPageError(pg);
            }
            // A hole, or beyond the end of the file: zeros, without I/O.
            if (!buffer_mapped(bh)) {
                zero_user(pg, i * blocksize, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // The filesystem may have filled the block itself.
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);

    if (fully_mapped)
        SetPageMappedToDisk(pg);

    if (!nr) {
        if (!PageError(pg))
            SetPageUptodate(pg);
        unlock_page(pg);
        return 0;
    }

    // Every buffer is marked before any I/O starts, so that no completion
    // finishes the page early.
    for (i = 0; i < nr; i++) {
        lock_buffer(arr[i]);
        mark_buffer_async_read(arr[i]);
    }
    for (i = 0; i < nr; i++) {
        bh = arr[i];
        if (buffer_uptodate(bh))
            end_buffer_async_read(bh, 1);
        else
            submit_bh(READ, bh);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Writing a page.

int __block_write_full_page(inode* ino, page* pg, get_block_t* get_block, writeback_control* wbc,
                            bh_end_io_t* handler)
{
    int err;
    int nr_underway = 0;
    int write_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;

    buffer_head* head = create_page_buffers(pg, ino, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
    buffer_head* bh = head;
    unsigned blocksize = bh->b_size;
    unsigned bbits = ilog2(blocksize);
    sector_t block = (sector_t)pg->index << (PAGE_SHIFT - bbits);
    sector_t last_block = (i_size_read(ino) - 1) >> bbits;

    // Map the dirty buffers; those beyond the end of file are dropped.
    do {
        if (block > last_block) {
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(ino, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);

    // Lock and mark every dirty mapped buffer; without data integrity a
    // busy buffer leaves the page dirty for a later pass.
    do {
        if (!buffer_mapped(bh))
            continue;
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            redirty_page_for_writepage(wbc, pg);
            continue;
        }
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write_endio(bh, handler);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);

    BUG_ON(PageWriteback(pg));
    test_set_page_writeback(pg);

    do {
        buffer_head* next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(pg);
    err = 0;

done:
    // The page was dirty but none of its buffers: nothing will end the
    // writeback but this.
    if (nr_underway == 0)
        end_page_writeback(pg);
    return err;

recover:
    // The buffers mapped so far are still written; the rest are dropped.
    // Nothing else tells what they held was lost: the error reaches only
    // the next fsync.
    if (printk_ratelimit())
        printk(KERN_ERR "%s: write-back of inode %lu could not map its block %llu (error %d): "
                        "the page's unmapped data from there is lost\n",
               ino->i_sb->s_id, ino->i_ino, (unsigned long long)block, err);
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write_endio(bh, handler);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    SetPageError(pg);
    BUG_ON(PageWriteback(pg));
    mapping_set_error(pg->mapping, err);
    test_set_page_writeback(pg);
    do {
        buffer_head* next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(pg);
    goto done;
}

int block_write_full_page_endio(page* pg, get_block_t* get_block, writeback_control* wbc, bh_end_io_t* handler)
{
    inode* ino = pg->mapping->a_host;
    loff_t i_size = i_size_read(ino);
    pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);

    if (pg->index < end_index)
        return __block_write_full_page(ino, pg, get_block, wbc, handler);

    // Wholly beyond the end of file (a truncate raced with us): drop it.
    unsigned offset = i_size & (PAGE_SIZE - 1);
    if (pg->index >= end_index + 1 || !offset) {
        do_invalidatepage(pg, 0);
        unlock_page(pg);
        return 0;
    }

    // The page straddling the end: what lies beyond may hold junk from a
    // mapping, and must reach the disk as zeros.
    zero_user_segment(pg, offset, PAGE_SIZE);
    return __block_write_full_page(ino, pg, get_block, wbc, handler);
}

int block_write_full_page(page* pg, get_block_t* get_block, writeback_control* wbc)
{
    return block_write_full_page_endio(pg, get_block, wbc, end_buffer_async_write);
}

// ---------------------------------------------------------------------------
// write_begin and write_end.

void page_zero_new_buffers(page* pg, unsigned from, unsigned to)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return;

    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(pg)) {
                unsigned start = max(from, block_start);
                unsigned size = min(to, block_end) - start;
                zero_user(pg, start, size);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

int __block_write_begin(page* pg, loff_t pos, unsigned len, get_block_t* get_block)
{
    unsigned from = pos & (PAGE_SIZE - 1);
    unsigned to = from + len;
    inode* ino = pg->mapping->a_host;
    int err = 0;
    buffer_head* wait[MAX_BUF_PER_PAGE];
    buffer_head** wait_bh = wait;

    BUG_ON(!PageLocked(pg));
    BUG_ON(from > PAGE_SIZE);
    BUG_ON(to > PAGE_SIZE);
    BUG_ON(from > to);

    buffer_head* head = create_page_buffers(pg, ino, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = ilog2(blocksize);
    sector_t block = (sector_t)pg->index << (PAGE_SHIFT - bbits);

    buffer_head* bh = head;
    unsigned block_start = 0;
    unsigned block_end;
    for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(pg) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh))
            clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(ino, block, bh, 1);
            if (err)
                break;
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
                if (PageUptodate(pg)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    continue;
                }
                // A fresh block is never read: what the write does not
                // cover becomes zeros.
                if (block_end > to || block_start < from)
                    zero_user_segments(pg, to, block_end, block_start, from);
                continue;
            }
        }
        if (PageUptodate(pg)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(READ, 1, &bh);
            *wait_bh++ = bh;
        }
    }

    while (wait_bh > wait) {
        wait_on_buffer(*--wait_bh);
        if (!buffer_uptodate(*wait_bh))
            err = -EIO;
    }
    if (unlikely(err))
        page_zero_new_buffers(pg, from, to);
    return err;
}

int block_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      get_block_t* get_block)
{
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    page* pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;

    int status = __block_write_begin(pg, pos, len, get_block);
    if (unlikely(status)) {
        unlock_page(pg);
        page_cache_release(pg);
        pg = nullptr;
    }
    *pagep = pg;
    return status;
}

static int __block_commit_write(page* pg, unsigned from, unsigned to)
{
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned blocksize = bh->b_size;
    unsigned block_start = 0;
    bool partial = false;

    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);

    // Every buffer up to date: the page is too, and a later read of it
    // needs no I/O.  An error left by an earlier failed read no longer
    // describes the page and must not fail its write-back; write errors
    // stay recorded in the mapping.
    if (!partial) {
        SetPageUptodate(pg);
        ClearPageError(pg);
    }
    return 0;
}

int block_commit_write(page* pg, unsigned from, unsigned to)
{
    __block_commit_write(pg, from, to);
    return 0;
}

// How much of a copy cut short at from + copied a write keeps.  A block the
// copy reached only partly holds junk beyond it unless it was up to date:
// the copy stops at that block.  The blocks before it are the copy's
// whole, and stay counted: they already hold its bytes, which a write
// that failed to go on would otherwise leave in the file uncounted.
unsigned block_write_kept(page* pg, unsigned from, unsigned copied)
{
    if (PageUptodate(pg) || !copied)
        return copied;
    if (!page_has_buffers(pg))
        return 0;
    unsigned end = from + copied;
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (block_start < end && end < block_end && !buffer_uptodate(bh))
            return block_start > from ? block_start - from : 0;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return copied;
}

int block_write_end(file*, address_space*, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
    unsigned start = pos & (PAGE_SIZE - 1);
    if (unlikely(copied < len)) {
        copied = block_write_kept(pg, start, copied);
        page_zero_new_buffers(pg, start + copied, start + len);
    }
    flush_dcache_page(pg);
    __block_commit_write(pg, start, start + copied);
    return copied;
}

int generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                      void* fsdata)
{
    inode* ino = mapping->a_host;
    loff_t old_size = ino->i_size;
    bool i_size_changed = false;

    copied = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
    // A copy that put nothing in leaves the size alone: a write past the
    // end whose source faulted would otherwise grow the file by a hole.
    // A call asking for no bytes at all is an extension to pos, and grows it.
    if ((copied || !len) && pos + copied > ino->i_size) {
        i_size_write(ino, pos + copied);
        i_size_changed = true;
    }
    unlock_page(pg);
    page_cache_release(pg);

    // Blocks before pos in the old last page came inside the size without
    // being written; that page may be this one, so only now, unlocked.
    if (i_size_changed && old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);

    // Outside the page lock: dirtying the inode may take filesystem locks.
    if (i_size_changed)
        mark_inode_dirty(ino);
    return copied;
}

int block_is_partially_uptodate(page* pg, read_descriptor_t* desc, unsigned long from)
{
    if (!page_has_buffers(pg))
        return 0;

    buffer_head* head = page_buffers(pg);
    unsigned blocksize = head->b_size;
    unsigned long to = min((unsigned long)(PAGE_SIZE - from), (unsigned long)desc->count);
    to = from + to;
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;

    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return 0;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return 1;
}

// ---------------------------------------------------------------------------
// Invalidation and freeing of a page's buffers.

void clear_buffer_mapping_state(buffer_head* bh)
{
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
}

static void discard_buffer(buffer_head* bh)
{
    bh_lock_guard g(bh);
    clear_buffer_mapping_state(bh);
}

void block_invalidatepage(page* pg, unsigned long offset)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return;

    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned curr_off = 0;
    do {
        unsigned next_off = curr_off + bh->b_size;
        buffer_head* next = bh->b_this_page;
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);

    // The whole page goes: its buffers too, if nothing holds them.
    if (offset == 0)
        try_to_release_page(pg, 0);
}

static bool buffer_busy(const buffer_head* bh)
{
    return atomic_read(&bh->b_count) || (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}

static int drop_buffers(page* pg, buffer_head** buffers_to_free)
{
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    do {
        // A failed page write was recorded in the mapping when it ended
        // (a second record would be heard a second time).
        if (buffer_busy(bh))
            return 0;
        bh = bh->b_this_page;
    } while (bh != head);

    do {
        buffer_head* next = bh->b_this_page;
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = next;
    } while (bh != head);
    *buffers_to_free = head;
    __clear_page_buffers(pg);
    return 1;
}

int try_to_free_buffers(page* pg)
{
    address_space* mapping = pg->mapping;
    buffer_head* buffers_to_free = nullptr;
    int ret;

    BUG_ON(!PageLocked(pg));
    if (PageWriteback(pg))
        return 0;

    if (!mapping) {
        ret = drop_buffers(pg, &buffers_to_free);
    } else {
        spin_lock(&mapping->a_private_lock);
        ret = drop_buffers(pg, &buffers_to_free);
        // The page keeps no dirty buffers now; its dirty state is stale.
        if (ret)
            cancel_dirty_page(pg, PAGE_SIZE);
        spin_unlock(&mapping->a_private_lock);
    }

    if (buffers_to_free) {
        buffer_head* bh = buffers_to_free;
        do {
            buffer_head* next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// bmap and stale device-cache aliases.

sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t* get_block)
{
    inode* ino = mapping->a_host;
    buffer_head tmp = {};
    tmp.b_size = 1ul << ino->i_blkbits;
    INIT_LIST_HEAD(&tmp.b_assoc_buffers);
    get_block(ino, block, &tmp, 0);
    return tmp.b_blocknr;
}

void unmap_underlying_metadata(block_device* bdev, sector_t block)
{
    buffer_head* old_bh = __find_get_block_slow(bdev, block);
    if (old_bh) {
        clear_buffer_dirty(old_bh);
        wait_on_buffer(old_bh);
        clear_buffer_req(old_bh);
        __brelse(old_bh);
    }
}
