// Taking blocks away from files and ending inodes: truncate and its
// handle restart, hole punching, zeroing the partial blocks at the edges
// of a removed range, setattr (owner and size changes, with orphan
// protection while a file shrinks), eviction, and switching a file
// between journalled and ordinary data.
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/rmap.h>
#include <drelm/sched.h>
#include <drelm/timekeeping.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "indirect.h"
#include "mballoc.h"
#include "xattr.h"

int ext4_can_truncate(inode* i)
{
    if (S_ISREG(i->i_mode))
        return 1;
    if (S_ISDIR(i->i_mode))
        return 1;
    if (S_ISLNK(i->i_mode))
        return !ext4_inode_is_fast_symlink(i);
    return 0;
}

static void ext4_truncate_blocks(inode* i, bool failed_write)
{
    if (!ext4_can_truncate(i))
        return;

    if (!failed_write) {
        ext4_clear_inode_flag(i, EXT4_INODE_EOFBLOCKS);
        // A file truncated to nothing and rewritten: its new blocks are
        // allocated at close, so that a crash does not leave it empty.
        if (i->i_size == 0 && !test_opt(i->i_sb, NO_AUTO_DA_ALLOC))
            ext4_set_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE);
    }

    if (ext4_has_inline_data(i)) {
        int has_inline = 1;
        ext4_inline_data_truncate(i, &has_inline);
        if (has_inline)
            return;
    }

    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        ext4_ext_truncate(i, failed_write);
    else
        ext4_ind_truncate(i);
}

void ext4_truncate(inode* i)
{
    ext4_truncate_blocks(i, false);
}

void ext4_truncate_failed_write(inode* i)
{
    // With journalled data the failed write's new blocks went into the
    // journal, and a commit begun since may hold their buffers in the tail
    // page: the page cache's truncation could not take them from it.
    if (ext4_should_journal_data(i))
        ext4_wait_for_tail_page_commit(i);
    truncate_inode_pages(i->i_mapping, i->i_size);
    ext4_truncate_blocks(i, true);
}

int ext4_truncate_restart_trans(handle_t* handle, inode* i, int nblocks)
{
    int ret;

    // The page cache is gone past the size and writers are held off by
    // the mutex: the data lock may be dropped while the journal makes
    // room.  A write-out may still map holes below the size meanwhile, so
    // the walks free by range and find a block empty only after this.
    BUG_ON(EXT4_SB(i->i_sb)->s_journal == nullptr);
    up_write(&EXT4_I(i)->i_data_sem);
    ret = jbd2_journal_restart(handle, nblocks);
    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    return ret;
}

int ext4_punch_hole(file* f, loff_t offset, loff_t length)
{
    inode* i = f->f_inode;

    if (!S_ISREG(i->i_mode))
        return -EOPNOTSUPP;
    // Inline bytes sit where a block map would: walked as one, they would
    // be freed as block numbers.  They move to block 0 first.  A file
    // without them gives up having them, under the lock a write creates
    // them under: a write holding the file could otherwise create them
    // while the punch waits for it, and the punch would walk them.
    if (EXT4_SB(i->i_sb)->s_cluster_ratio > 1)
        return -EOPNOTSUPP;
    int err = ext4_convert_inline_data(i);
    if (err)
        return err;
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return ext4_ind_punch_hole(f, offset, length);
    return ext4_ext_punch_hole(f, offset, length);
}

// ---------------------------------------------------------------------------
// Partial blocks.

// Calls fn(bh, iblock, pos, range) for each block of the page that
// [offset, offset + length) reaches, range being the bytes of it inside;
// stops at the first error in the page.
template <typename F>
static int for_each_range_block(inode* i, page* pg, unsigned offset, unsigned length, F fn)
{
    const unsigned blocksize = i->i_sb->s_blocksize;
    ext4_lblk_t iblock = pg->index << (PAGE_SHIFT - i->i_sb->s_blocksize_bits);
    buffer_head* bh = page_buffers(pg);
    for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
        bh = bh->b_this_page;
        iblock++;
    }
    for (unsigned pos = offset; pos < offset + length; bh = bh->b_this_page, iblock++) {
        unsigned range = min(offset + length - pos, blocksize - (pos & (blocksize - 1)));
        if (int err = fn(bh, iblock, pos, range))
            return err;
        pos += range;
    }
    return 0;
}

// With journalled data a whole block of the range leaves the journal
// before its buffer loses its state: the running transaction may hold it
// journal-dirty, and its commit would hand it to the checkpoint, which
// would then write a buffer without a block, or the block the file gives
// back here.  -EBUSY while the committing transaction holds one.
static int ext4_forget_whole_blocks(inode* i, page* pg, unsigned offset, unsigned length, int flags)
{
    jbd2_journal* journal = EXT4_SB(i->i_sb)->s_journal;
    return for_each_range_block(i, pg, offset, length, [&](buffer_head* bh, ext4_lblk_t, unsigned, unsigned range) {
        if (range != i->i_sb->s_blocksize || ((flags & EXT4_DISCARD_PARTIAL_PG_ZERO_UNMAPPED) && buffer_mapped(bh)))
            return 0;
        return jbd2_journal_invalidate_buffer(journal, bh);
    });
}

// A whole block goes away with its buffer's state, and a delayed one with
// its reservation.
static void ext4_discard_whole_block(inode* i, page* pg, buffer_head* bh, ext4_lblk_t iblock, unsigned pos)
{
    if (buffer_delay(bh))
        ext4_da_release_block(i, iblock);
    clear_buffer_mapping_state(bh);
    clear_buffer_uptodate(bh);
    zero_user(pg, pos, bh->b_size);
}

// A block that stays is read before part of it is zeroed; -EIO when it
// cannot be.
static int ext4_zero_part_of_block(handle_t* handle, inode* i, page* pg, buffer_head* bh, ext4_lblk_t iblock,
                                   unsigned pos, unsigned range)
{
    if (!buffer_mapped(bh)) {
        ext4_get_block(i, iblock, bh, 0);
        if (!buffer_mapped(bh))
            return 0;  // a hole
    }
    if (PageUptodate(pg))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            return -EIO;
    }
    if (ext4_should_journal_data(i)) {
        if (int err = ext4_journal_get_write_access(handle, bh))
            return err;
    }
    zero_user(pg, pos, range);
    if (ext4_should_journal_data(i))
        return ext4_handle_dirty_metadata(handle, i, bh);
    mark_buffer_dirty(bh);
    return 0;
}

static int ext4_discard_partial_page_buffers_no_lock(handle_t* handle, inode* i, page* pg, loff_t from,
                                                     loff_t length, int flags)
{
    pgoff_t index = from >> PAGE_SHIFT;
    unsigned int offset = from & (PAGE_SIZE - 1);
    unsigned int blocksize = i->i_sb->s_blocksize;
    unsigned int max = PAGE_SIZE - offset;

    if (index != pg->index)
        return -EINVAL;

    // Only the part of the range inside this page.
    if (length > max || length < 0)
        length = max;

    if (!page_has_buffers(pg))
        create_empty_buffers(pg, blocksize, 0);

    if (ext4_should_journal_data(i)) {
        if (int err = ext4_forget_whole_blocks(i, pg, offset, length, flags))
            return err;
    }

    // A whole block loses its buffer's mapping below, while the page stays
    // mapped: a store into it through a writable entry would never fault
    // again for a block, and writeback would skip it.  The entries lose
    // their write permission first (their dirt moves into the page), so
    // that the next store faults and maps the block anew.
    if (length >= blocksize && page_mapped(pg) && page_mkclean(pg))
        set_page_dirty(pg);

    // The result is that of the last block.
    int err = 0;
    for_each_range_block(i, pg, offset, length, [&](buffer_head* bh, ext4_lblk_t iblock, unsigned pos, unsigned range) {
        err = 0;
        if ((flags & EXT4_DISCARD_PARTIAL_PG_ZERO_UNMAPPED) && buffer_mapped(bh))
            return 0;
        if (range == blocksize)
            ext4_discard_whole_block(i, pg, bh, iblock, pos);
        else
            err = ext4_zero_part_of_block(handle, i, pg, bh, iblock, pos, range);
        return 0;
    });
    return err;
}

int ext4_discard_partial_page_buffers(handle_t* handle, address_space* mapping, loff_t from, loff_t length,
                                      int flags)
{
    inode* i = mapping->a_host;
    for (;;) {
        page* pg = find_or_create_page(mapping, from >> PAGE_SHIFT, mapping_gfp_mask(mapping) & ~GFP_CAN_FS);
        if (!pg)
            return -ENOMEM;
        int err = ext4_discard_partial_page_buffers_no_lock(handle, i, pg, from, length, flags);
        unlock_page(pg);
        page_cache_release(pg);
        if (err != -EBUSY)
            return err;
        // The commit writes the page's blocks out and may need the page
        // for ordered data: it goes before the wait.
        jbd2_journal_wait_committing(EXT4_SB(i->i_sb)->s_journal);
    }
}

// ---------------------------------------------------------------------------
// setattr.

// Direct reads without the lock are held off while blocks go away.
static void ext4_inode_block_unlocked_dio(inode* i)
{
    ext4_set_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
    smp_mb();
}

static void ext4_inode_resume_unlocked_dio(inode* i)
{
    smp_mb();
    ext4_clear_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
}

static int ext4_begin_ordered_truncate(inode* i, loff_t new_size)
{
    // Never opened for writing: no ordered data is pending.
    if (!EXT4_I(i)->jinode)
        return 0;
    return jbd2_journal_begin_ordered_truncate(EXT4_SB(i->i_sb)->s_journal, EXT4_I(i)->jinode, new_size);
}

// In journalled mode a committing transaction may still hold buffers of
// the page at the new end of file; wait until it lets them go.
void ext4_wait_for_tail_page_commit(inode* i)
{
    page* pg;
    unsigned offset;
    int ret;

    offset = i->i_size & (PAGE_SIZE - 1);
    // No whole block of the page lies beyond the new size.
    if (offset > PAGE_SIZE - (1 << i->i_blkbits))
        return;
    while (1) {
        pg = find_lock_page(i->i_mapping, i->i_size >> PAGE_SHIFT);
        if (!pg)
            return;
        ret = __ext4_journalled_invalidatepage(pg, offset);
        unlock_page(pg);
        page_cache_release(pg);
        if (ret != -EBUSY)
            return;
        jbd2_journal_wait_committing(EXT4_SB(i->i_sb)->s_journal);
    }
}

int ext4_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    int error, rc = 0;
    int orphan = 0;
    const unsigned int ia_valid = attr->ia_valid;

    error = inode_change_ok(i, attr);
    if (error)
        return error;

    if ((ia_valid & ATTR_UID && attr->ia_uid != i->i_uid) || (ia_valid & ATTR_GID && attr->ia_gid != i->i_gid)) {
        handle_t* handle;

        handle = ext4_journal_start(i, EXT4_HT_QUOTA, 3);
        if (IS_ERR(handle)) {
            error = PTR_ERR(handle);
            goto err_out;
        }
        if (attr->ia_valid & ATTR_UID)
            i->i_uid = attr->ia_uid;
        if (attr->ia_valid & ATTR_GID)
            i->i_gid = attr->ia_gid;
        error = ext4_mark_inode_dirty(handle, i);
        ext4_journal_stop(handle);
    }

    if (attr->ia_valid & ATTR_SIZE) {
        if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS) && attr->ia_size > EXT4_SB(i->i_sb)->s_bitmap_maxbytes)
            return -EFBIG;
    }

    if (S_ISREG(i->i_mode) && (attr->ia_valid & ATTR_SIZE) && (attr->ia_size < i->i_size)) {
        handle_t* handle;

        // From the moment the disk size drops, the orphan list guarantees
        // that a crash finishes the truncation.
        handle = ext4_journal_start(i, EXT4_HT_INODE, 3);
        if (IS_ERR(handle)) {
            error = PTR_ERR(handle);
            goto err_out;
        }
        if (ext4_handle_valid(handle)) {
            error = ext4_orphan_add(handle, i);
            orphan = 1;
        }
        EXT4_I(i)->i_disksize = attr->ia_size;
        rc = ext4_mark_inode_dirty(handle, i);
        if (!error)
            error = rc;
        ext4_journal_stop(handle);

        if (ext4_should_order_data(i)) {
            error = ext4_begin_ordered_truncate(i, attr->ia_size);
            if (error) {
                handle = ext4_journal_start(i, EXT4_HT_INODE, 3);
                if (IS_ERR(handle)) {
                    ext4_orphan_del(nullptr, i);
                    goto err_out;
                }
                ext4_orphan_del(handle, i);
                orphan = 0;
                ext4_journal_stop(handle);
                goto err_out;
            }
        }
    }

    if (attr->ia_valid & ATTR_SIZE) {
        loff_t oldsize = i->i_size;
        if (attr->ia_size != oldsize) {
            i_size_write(i, attr->ia_size);
            if (orphan && ext4_should_journal_data(i))
                ext4_wait_for_tail_page_commit(i);
        }
        // Blocks are about to go: no direct I/O may still use them.  What is
        // in flight ends before the invalidation lock, which its page pins
        // may fault on.
        if (!ext4_should_journal_data(i)) {
            ext4_inode_block_unlocked_dio(i);
            inode_dio_wait(i);
            ext4_inode_resume_unlocked_dio(i);
        }
        // No fault, read or readahead brings pages back, nor maps blocks to
        // them, from before the pages go until the blocks do.
        invalidate_lock_guard inval(i->i_mapping);
        if (attr->ia_size != oldsize) {
            truncate_pagecache(i, oldsize, i->i_size);
            if (attr->ia_size > oldsize)
                pagecache_isize_extended(i, oldsize, attr->ia_size);
        }
        ext4_truncate(i);
    }

    if (!rc) {
        setattr_copy(i, attr);
        mark_inode_dirty(i);
    }

    // A truncation that never got a handle leaves the in-memory entry.
    if (orphan && i->i_nlink)
        ext4_orphan_del(nullptr, i);

err_out:
    ext4_std_error(i->i_sb, error);
    if (!error)
        error = rc;
    return error;
}

// ---------------------------------------------------------------------------
// Eviction.

static unsigned long ext4_blocks_for_truncate(inode* i)
{
    ext4_lblk_t needed;

    needed = i->i_blocks >> (i->i_sb->s_blocksize_bits - 9);
    // A corrupt count must neither starve nor overflow the journal.
    if (needed < 2)
        needed = 2;
    if (needed > EXT4_MAX_TRANS_DATA)
        needed = EXT4_MAX_TRANS_DATA;
    return ext4_data_trans_credits(i->i_sb) + needed;
}

void ext4_evict_inode(inode* i)
{
    handle_t* handle;
    int err;

    if (i->i_nlink) {
        // Journalled data lives only in the journal until checkpoint:
        // make it durable before the pages go.
        if (ext4_should_journal_data(i) && (S_ISLNK(i->i_mode) || S_ISREG(i->i_mode)) &&
            i->i_ino != EXT4_JOURNAL_INO) {
            jbd2_journal* journal = EXT4_SB(i->i_sb)->s_journal;
            // A page kept back for want of room has its last write-out
            // first: what it journals must be in the commit waited for,
            // or the pages' going takes it out of the journal again.
            if (mapping_tagged(&i->i_data, PAGECACHE_TAG_DIRTY))
                filemap_write_and_wait(&i->i_data);
            u32 commit_tid = EXT4_I(i)->i_datasync_tid;

            jbd2_complete_transaction(journal, commit_tid);
            filemap_write_and_wait(&i->i_data);
        }
        // A page the write-out kept back for want of room has its last
        // chance here, and a loss is told rather than dropped unseen.
        if (ext4_keeps_unreserved(i) && mapping_tagged(&i->i_data, PAGECACHE_TAG_DIRTY))
            filemap_write_and_wait(&i->i_data);
        truncate_inode_pages(&i->i_data, 0);
        ext4_ioend_shutdown(i);
        goto no_delete;
    }

    if (ext4_should_order_data(i))
        ext4_begin_ordered_truncate(i, 0);
    truncate_inode_pages(&i->i_data, 0);
    ext4_ioend_shutdown(i);

    if (is_bad_inode(i))
        goto no_delete;

    // The caller of iput has no protection against a freeze.
    __sb_start_write(i->i_sb, SB_FREEZE_FS, true);
    handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, ext4_blocks_for_truncate(i) + 3);
    if (IS_ERR(handle)) {
        ext4_std_error(i->i_sb, PTR_ERR(handle));
        // The in-memory orphan list must still be right.
        ext4_orphan_del(nullptr, i);
        __sb_end_write(i->i_sb, SB_FREEZE_FS);
        goto no_delete;
    }

    if (IS_SYNC(i))
        ext4_handle_sync(handle);
    i->i_size = 0;
    err = ext4_mark_inode_dirty(handle, i);
    if (err) {
        ext4_warning(i->i_sb, "couldn't mark inode dirty (err %d)", err);
        goto stop_handle;
    }
    if (i->i_blocks)
        ext4_truncate(i);

    // The truncation restarts its handles without slack: room for the
    // orphan entry and the deletion time.
    if (!ext4_handle_has_enough_credits(handle, 3)) {
        err = ext4_journal_extend(handle, 3);
        if (err > 0)
            err = ext4_journal_restart(handle, 3);
        if (err != 0) {
            ext4_warning(i->i_sb, "couldn't extend journal (err %d)", err);
        stop_handle:
            ext4_journal_stop(handle);
            ext4_orphan_del(nullptr, i);
            __sb_end_write(i->i_sb, SB_FREEZE_FS);
            goto no_delete;
        }
    }

    ext4_orphan_del(handle, i);
    EXT4_I(i)->i_dtime = get_seconds();

    // After an error the inode may not be freed: its record could not be
    // written.
    if (ext4_mark_inode_dirty(handle, i))
        ext4_clear_inode(i);
    else
        ext4_free_inode(handle, i);
    ext4_journal_stop(handle);
    __sb_end_write(i->i_sb, SB_FREEZE_FS);
    return;
no_delete:
    ext4_clear_inode(i);
}

// ---------------------------------------------------------------------------
// The journal-data flag.

int ext4_change_inode_journal_flag(inode* i, int val)
{
    jbd2_journal* journal;
    handle_t* handle;
    int err;

    // A block journalled under one mode and freed under the other could
    // be replayed over new contents: the journal is emptied and quiet
    // while the mode changes.
    journal = EXT4_SB(i->i_sb)->s_journal;
    if (!journal)
        return 0;
    if (is_journal_aborted(journal))
        return -EROFS;

    // Delayed blocks must exist before data is journalled.
    if (val && test_opt(i->i_sb, DELALLOC)) {
        err = ext4_alloc_da_blocks(i);
        if (err < 0)
            return err;
    }

    // Direct I/O in flight ends before the invalidation lock, which its
    // page pins may fault on.
    ext4_inode_block_unlocked_dio(i);
    inode_dio_wait(i);
    {
        // The pages are written in the mode that dirtied them: a page of
        // journalled data is dirtied without its buffers, and the other
        // modes write only dirty buffers.  No fault dirties a page again
        // until the mode has changed, and writers wait for i_mutex.  An
        // error stays in the mapping for fsync to report; the write-out
        // copes with a page dirtied in the other mode.
        invalidate_lock_guard inval(i->i_mapping);
        (void)filemap_write_and_wait(i->i_mapping);

        jbd2_journal_lock_updates(journal);
        if (val) {
            ext4_set_inode_flag(i, EXT4_INODE_JOURNAL_DATA);
        } else {
            jbd2_journal_flush(journal);
            ext4_clear_inode_flag(i, EXT4_INODE_JOURNAL_DATA);
        }
        ext4_set_aops(i);
        jbd2_journal_unlock_updates(journal);
    }
    ext4_inode_resume_unlocked_dio(i);

    handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    err = ext4_mark_inode_dirty(handle, i);
    ext4_handle_sync(handle);
    ext4_journal_stop(handle);
    ext4_std_error(i->i_sb, err);
    return err;
}
