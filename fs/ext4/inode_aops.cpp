// The page-cache operations of ext4 files: the four tables (ordered,
// writeback, journalled data, delayed allocation), reading pages, the two
// halves of buffered writes in each mode, invalidation and release of
// pages, direct I/O and the write fault of shared mappings.
#include <drelm/aio.h>
#include <drelm/blkdev.h>
#include <drelm/highmem.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "extents_status.h"
#include "indirect.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "xattr.h"

// The write_begin cookie: how the delayed-allocation table wrote.
#define FALL_BACK_TO_NONDELALLOC 1
#define CONVERT_INLINE_DATA 2

// The disk size only grows, under the data lock.
static void ext4_update_i_disksize(inode* i, loff_t newsize)
{
    rwsem_write_guard g(&EXT4_I(i)->i_data_sem);
    if (newsize > EXT4_I(i)->i_disksize)
        EXT4_I(i)->i_disksize = newsize;
}

// ---------------------------------------------------------------------------
// Reading.

static int ext4_readpage(file*, page* pg)
{
    int ret = -EAGAIN;
    inode* i = pg->mapping->a_host;

    if (ext4_has_inline_data(i))
        ret = ext4_readpage_inline(i, pg);
    if (ret == -EAGAIN)
        return mpage_readpage(pg, ext4_get_block);
    return ret;
}

static int ext4_readpages(file*, address_space* mapping, list_head* pages, unsigned nr_pages)
{
    inode* i = mapping->a_host;

    // Inline data is read page by page.
    if (ext4_has_inline_data(i))
        return 0;
    return mpage_readpages(mapping, pages, nr_pages, ext4_get_block);
}

// ---------------------------------------------------------------------------
// Buffers of a page in journalled writes.

int ext4_walk_page_buffers(handle_t* handle, buffer_head* head, unsigned from, unsigned to, int* partial,
                           int (*fn)(handle_t* handle, buffer_head* bh))
{
    buffer_head* bh;
    unsigned block_start, block_end;
    unsigned blocksize = head->b_size;
    int err, ret = 0;
    buffer_head* next;

    for (bh = head, block_start = 0; ret == 0 && (bh != head || !block_start);
         block_start = block_end, bh = next) {
        next = bh->b_this_page;
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (partial && !buffer_uptodate(bh))
                *partial = 1;
            continue;
        }
        err = (*fn)(handle, bh);
        if (!ret)
            ret = err;
    }
    return ret;
}

int do_journal_get_write_access(handle_t* handle, buffer_head* bh)
{
    int dirty = buffer_dirty(bh);
    int ret;

    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    // The write preparation may have dirtied the buffer; the journal
    // wants it clean when access is taken (the page lock keeps
    // writeback away meanwhile).
    if (dirty)
        clear_buffer_dirty(bh);
    ret = ext4_journal_get_write_access(handle, bh);
    if (!ret && dirty)
        ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
    return ret;
}

// With journalled data a new block of an uptodate page goes into the
// journal here, holding the page's bytes, where the write preparation
// would mark its buffer dirty: the buffer may still be on a transaction's
// lists from the block it had before, and a commit meeting it dirty in
// the meantime (the page's next block can take long to map) takes it for
// one written behind the journal's back.
static int ext4_journal_new_block(handle_t* handle, buffer_head* bh)
{
    unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
    clear_buffer_new(bh);
    set_buffer_uptodate(bh);
    int ret = ext4_journal_get_write_access(handle, bh);
    if (!ret)
        ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
    return ret;
}

int ext4_get_block_journalled(inode* i, sector_t iblock, buffer_head* bh, int create)
{
    handle_t* handle = ext4_journal_current_handle();
    int ret = ext4_get_block(i, iblock, bh, create);
    if (ret) {
        // The preparation gives up on the page, and would mark the blocks
        // it mapped before dirty as zeroes: they go into the journal so.
        // It maps in the page's order: those are before this one.
        page* pg = bh->b_page;
        for (buffer_head* b = page_buffers(pg); b != bh; b = b->b_this_page) {
            if (buffer_new(b)) {
                if (!PageUptodate(pg))
                    zero_user(pg, bh_offset(b), b->b_size);
                ext4_journal_new_block(handle, b);
            }
        }
        return ret;
    }
    if (!buffer_new(bh) || !PageUptodate(bh->b_page))
        return 0;
    return ext4_journal_new_block(handle, bh);
}

// A new block the write reached holds its bytes now: left new, it would be
// zeroed by the next write of the page that fails.
int write_end_fn(handle_t* handle, buffer_head* bh)
{
    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    clear_buffer_new(bh);
    set_buffer_uptodate(bh);
    return ext4_handle_dirty_metadata(handle, nullptr, bh);
}

// Blocks write_begin allocated in [from, to) that a short copy did not
// reach: zeroed, and journalled like the data, never dirtied apart from it.
static int journal_zero_new_buffers(handle_t* handle, page* pg, unsigned from, unsigned to)
{
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned block_start = 0;
    int ret = 0;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(pg)) {
                unsigned start = max(from, block_start);
                zero_user(pg, start, min(to, block_end) - start);
            }
            clear_buffer_new(bh);
            int err = write_end_fn(handle, bh);
            if (!ret)
                ret = err;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return ret;
}

// ---------------------------------------------------------------------------
// Immediate-allocation writes.

static int ext4_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                            void**)
{
    inode* i = mapping->a_host;
    int ret, needed_blocks;
    handle_t* handle;
    int retries = 0;
    page* pg;
    pgoff_t index;
    unsigned from, to;

    // One credit more for the orphan list of a failed write.
    needed_blocks = ext4_writepage_trans_blocks(i) + 1;
    index = pos >> PAGE_SHIFT;
    from = pos & (PAGE_SIZE - 1);
    to = from + len;

    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        ret = ext4_try_to_write_inline_data(mapping, i, pos, len, flags, pagep);
        if (ret < 0)
            return ret;
        if (ret == 1)
            return 0;
    } else if (ext4_has_inline_data(i)) {
        // A delayed write moved the inline bytes to page 0 and the volume
        // has since filled up: its block is mapped by writing page 0 out
        // first, or this write would go into the inode.
        ret = ext4_convert_inline_data(i);
        if (ret < 0)
            return ret;
    }

    // The page is found (and allocated) before the handle, so that no
    // handle waits for memory or for writeback.
retry_grab:
    pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    unlock_page(pg);

retry_journal:
    handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, needed_blocks);
    if (IS_ERR(handle)) {
        page_cache_release(pg);
        return PTR_ERR(handle);
    }

    lock_page(pg);
    if (pg->mapping != mapping) {
        // Truncated meanwhile.
        unlock_page(pg);
        page_cache_release(pg);
        ext4_journal_stop(handle);
        goto retry_grab;
    }
    wait_on_page_writeback(pg);

    if (ext4_should_dioread_nolock(i))
        ret = __block_write_begin(pg, pos, len, ext4_get_block_write);
    else if (ext4_should_journal_data(i))
        ret = __block_write_begin(pg, pos, len, ext4_get_block_journalled);
    else
        ret = __block_write_begin(pg, pos, len, ext4_get_block_into_prealloc);

    // After a failure too: the blocks mapped before it were zeroed in the
    // page and marked dirty, and go into the journal as zeroes.
    if (ext4_should_journal_data(i)) {
        int err = ext4_walk_page_buffers(handle, page_buffers(pg), from, to, nullptr, do_journal_get_write_access);
        if (!ret)
            ret = err;
    }

    if (ret) {
        unlock_page(pg);
        // Blocks mapped before the failure inside the size stay, their
        // zeroes only in the page: the commit must write it out first.
        if (ext4_should_order_data(i))
            ext4_jbd2_file_inode(handle, i);
        // Blocks instantiated past the end of file are trimmed again; the
        // orphan list covers a crash in between.
        if (pos + len > i->i_size && ext4_can_truncate(i))
            ext4_orphan_add(handle, i);

        ext4_journal_stop(handle);
        if (pos + len > i->i_size) {
            ext4_truncate_failed_write(i);
            if (i->i_nlink)
                ext4_orphan_del(nullptr, i);
        }

        if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries))
            goto retry_journal;
        page_cache_release(pg);
        return ret;
    }
    *pagep = pg;
    return ret;
}

static int ext4_generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                                  page* pg, void* fsdata)
{
    int i_size_changed = 0;
    inode* i = mapping->a_host;
    handle_t* handle = ext4_journal_current_handle();
    loff_t old_size = i->i_size;

    if (ext4_has_inline_data(i))
        copied = ext4_write_inline_data_end(i, pos, len, copied, pg);
    else
        copied = block_write_end(f, mapping, pos, len, copied, pg, fsdata);

    // The size changes under the page lock: writeback of the page would
    // otherwise zero what lies beyond the old size.  A copy that put
    // nothing in changes nothing.
    if (copied && pos + copied > i->i_size) {
        i_size_write(i, pos + copied);
        i_size_changed = 1;
    }

    if (copied && pos + copied > EXT4_I(i)->i_disksize) {
        ext4_update_i_disksize(i, pos + copied);
        i_size_changed = 1;
    }
    unlock_page(pg);
    page_cache_release(pg);

    // The old last page may be this one: only now, unlocked. The handle
    // is held, as write_begin holds it to lock a page.
    if (i_size_changed && old_size < pos)
        pagecache_isize_extended(i, old_size, pos);

    // Outside the page lock: page lock before handle is the order.
    if (i_size_changed)
        ext4_mark_inode_dirty(handle, i);

    return copied;
}

static int ext4_ordered_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                                  page* pg, void* fsdata)
{
    handle_t* handle = ext4_journal_current_handle();
    inode* i = mapping->a_host;
    int ret = 0, ret2;

    ret = ext4_jbd2_file_inode(handle, i);

    if (ret == 0) {
        ret2 = ext4_generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
        copied = ret2;
        // A short copy leaves blocks past the end; they go below.
        if (pos + len > i->i_size && ext4_can_truncate(i))
            ext4_orphan_add(handle, i);
        if (ret2 < 0)
            ret = ret2;
    } else {
        unlock_page(pg);
        page_cache_release(pg);
    }

    ret2 = ext4_journal_stop(handle);
    if (!ret)
        ret = ret2;

    if (pos + len > i->i_size) {
        ext4_truncate_failed_write(i);
        if (i->i_nlink)
            ext4_orphan_del(nullptr, i);
    }

    return ret ? ret : copied;
}

static int ext4_writeback_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                                    page* pg, void* fsdata)
{
    handle_t* handle = ext4_journal_current_handle();
    inode* i = mapping->a_host;
    int ret = 0, ret2;

    ret2 = ext4_generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
    copied = ret2;
    if (pos + len > i->i_size && ext4_can_truncate(i))
        ext4_orphan_add(handle, i);

    if (ret2 < 0)
        ret = ret2;

    ret2 = ext4_journal_stop(handle);
    if (!ret)
        ret = ret2;

    if (pos + len > i->i_size) {
        ext4_truncate_failed_write(i);
        if (i->i_nlink)
            ext4_orphan_del(nullptr, i);
    }

    return ret ? ret : copied;
}

static int ext4_journalled_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                                     page* pg, void*)
{
    handle_t* handle = ext4_journal_current_handle();
    inode* i = mapping->a_host;
    int ret = 0, ret2;
    int partial = 0;
    unsigned from, to;
    loff_t new_i_size;
    loff_t old_size = i->i_size;

    from = pos & (PAGE_SIZE - 1);
    to = from + len;

    BUG_ON(!ext4_handle_valid(handle));

    if (ext4_has_inline_data(i)) {
        copied = ext4_write_inline_data_end(i, pos, len, copied, pg);
    } else {
        // A short copy ends before a block it reached only partly that was
        // not read: that block's other bytes are unknown.  Past the cut only
        // new blocks go to the journal, as zeroes; the blocks of the file
        // there were never read, and the page holds nothing of theirs.
        if (copied < len) {
            copied = block_write_kept(pg, from, copied);
            ret = journal_zero_new_buffers(handle, pg, from + copied, to);
        }

        ret2 = ext4_walk_page_buffers(handle, page_buffers(pg), from, from + copied, &partial, write_end_fn);
        if (!ret)
            ret = ret2;
        if (!partial)
            SetPageUptodate(pg);
    }
    // A copy that put nothing in changes no size.
    new_i_size = copied ? pos + copied : 0;
    if (new_i_size > i->i_size)
        i_size_write(i, pos + copied);
    ext4_set_inode_state(i, EXT4_STATE_JDATA);
    EXT4_I(i)->i_datasync_tid = handle->h_transaction->t_tid;
    if (new_i_size > EXT4_I(i)->i_disksize) {
        ext4_update_i_disksize(i, new_i_size);
        ret2 = ext4_mark_inode_dirty(handle, i);
        if (!ret)
            ret = ret2;
    }

    unlock_page(pg);
    page_cache_release(pg);
    if (old_size < pos && new_i_size > old_size)
        pagecache_isize_extended(i, old_size, pos);
    if (pos + len > i->i_size && ext4_can_truncate(i))
        ext4_orphan_add(handle, i);

    ret2 = ext4_journal_stop(handle);
    if (!ret)
        ret = ret2;
    if (pos + len > i->i_size) {
        ext4_truncate_failed_write(i);
        if (i->i_nlink)
            ext4_orphan_del(nullptr, i);
    }

    return ret ? ret : copied;
}

// ---------------------------------------------------------------------------
// Delayed-allocation writes.

int ext4_nonda_switch(super_block* sb)
{
    s64 free_blocks, dirty_blocks;
    ext4_incore_super* sbi = EXT4_SB(sb);

    // The counters are approximate; near the limit delayed allocation
    // could promise space that is not there.  Both count clusters and are
    // compared in blocks: on a clustered volume free space in blocks against
    // delayed clusters would never look short.
    free_blocks = EXT4_C2B(sbi, percpu_counter_read_positive(&sbi->s_freeclusters_counter));
    dirty_blocks = EXT4_C2B(sbi, percpu_counter_read_positive(&sbi->s_dirtyclusters_counter));
    // What the CPUs have not folded into the counts yet, a batch of
    // clusters each, can be more than the margin on a clustered volume:
    // near the limit the counts are summed there, so that the choice does
    // not follow which CPU counted last.
    if (sbi->s_cluster_ratio > 1 &&
        free_blocks < dirty_blocks + (s64)EXT4_C2B(sbi, 6LL * percpu_counter_batch * nr_cpu_ids)) {
        free_blocks = EXT4_C2B(sbi, percpu_counter_sum_positive(&sbi->s_freeclusters_counter));
        dirty_blocks = EXT4_C2B(sbi, percpu_counter_sum_positive(&sbi->s_dirtyclusters_counter));
    }
    // Start allocating the delayed blocks once half the free space is
    // promised.
    if (dirty_blocks && (free_blocks < 2 * dirty_blocks))
        try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);

    if (2 * free_blocks < 3 * dirty_blocks ||
        free_blocks < (dirty_blocks + 4LL * percpu_counter_batch * nr_cpu_ids))
        return 1;
    return 0;
}

static int ext4_da_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                               page** pagep, void** fsdata)
{
    int ret, retries = 0;
    page* pg;
    pgoff_t index;
    inode* i = mapping->a_host;
    handle_t* handle;

    index = pos >> PAGE_SHIFT;

    const unsigned bits = i->i_blkbits;
    const loff_t end = max(pos + (loff_t)len, i_size_read(i));
    if (ext4_nonda_switch(i->i_sb) ||
        (len && ext4_write_needs_conversion_room(i, (ext4_lblk_t)(pos >> bits),
                                                 (ext4_lblk_t)((pos + len - 1) >> bits),
                                                 (ext4_lblk_t)((end + (1 << bits) - 1) >> bits)))) {
        *fsdata = (void*)FALL_BACK_TO_NONDELALLOC;
        return ext4_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
    }
    *fsdata = (void*)0;

    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        ret = ext4_da_write_inline_data_begin(mapping, i, pos, len, flags, pagep, fsdata);
        if (ret < 0)
            return ret;
        if (ret == 1)
            return 0;
    }

retry_grab:
    pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    unlock_page(pg);

    // One credit: the disk size of a write into already mapped blocks.
retry_journal:
    handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, 1);
    if (IS_ERR(handle)) {
        page_cache_release(pg);
        return PTR_ERR(handle);
    }

    lock_page(pg);
    if (pg->mapping != mapping) {
        unlock_page(pg);
        page_cache_release(pg);
        ext4_journal_stop(handle);
        goto retry_grab;
    }
    wait_on_page_writeback(pg);

    ret = __block_write_begin(pg, pos, len, ext4_da_get_block_prep);
    if (ret < 0) {
        unlock_page(pg);
        ext4_journal_stop(handle);
        if (pos + len > i->i_size)
            ext4_truncate_failed_write(i);

        if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries))
            goto retry_journal;

        page_cache_release(pg);
        return ret;
    }

    *pagep = pg;
    return ret;
}

// Whether the block holding the byte at offset of the page has its disk
// block: only then may the disk size cover it now.
static int ext4_da_should_update_i_disksize(page* pg, unsigned long offset)
{
    buffer_head* bh;
    inode* i = pg->mapping->a_host;
    unsigned int idx;

    bh = page_buffers(pg);
    idx = offset >> i->i_blkbits;
    for (unsigned n = 0; n < idx; n++)
        bh = bh->b_this_page;

    if (!buffer_mapped(bh) || buffer_delay(bh) || buffer_unwritten(bh))
        return 0;
    return 1;
}

static int ext4_da_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                             void* fsdata)
{
    inode* i = mapping->a_host;
    int ret = 0, ret2;
    handle_t* handle = ext4_journal_current_handle();
    loff_t new_i_size;
    unsigned long start, end;
    int write_mode = (int)(unsigned long)fsdata;

    if (write_mode == FALL_BACK_TO_NONDELALLOC) {
        switch (ext4_inode_journal_mode(i)) {
        case EXT4_INODE_ORDERED_DATA_MODE:
            return ext4_ordered_write_end(f, mapping, pos, len, copied, pg, fsdata);
        case EXT4_INODE_WRITEBACK_DATA_MODE:
            return ext4_writeback_write_end(f, mapping, pos, len, copied, pg, fsdata);
        default:
            BUG();
        }
    }

    // A converted file keeps its inline bytes in the inode until writeback
    // allocates block 0, but this write's bytes are only in delayed pages.
    bool into_inode = write_mode != CONVERT_INLINE_DATA && ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA) &&
                      ext4_has_inline_data(i);

    start = pos & (PAGE_SIZE - 1);
    // The disk size covers no more than the write will keep of a short copy.
    if (copied < len && !into_inode)
        copied = block_write_kept(pg, start, copied);
    end = start + copied - 1;

    // Delayed blocks get their disk size when they are allocated.
    new_i_size = pos + copied;
    if (copied && new_i_size > EXT4_I(i)->i_disksize) {
        if (into_inode || ext4_da_should_update_i_disksize(pg, end)) {
            ext4_update_i_disksize(i, new_i_size);
            ext4_mark_inode_dirty(handle, i);
        }
    }

    if (into_inode)
        ret2 = ext4_da_write_inline_data_end(i, pos, len, copied, pg);
    else
        ret2 = generic_write_end(f, mapping, pos, len, copied, pg, fsdata);

    copied = ret2;
    if (ret2 < 0)
        ret = ret2;
    ret2 = ext4_journal_stop(handle);
    if (!ret)
        ret = ret2;

    // A short copy leaves blocks reserved past the end of file: they go
    // again, or writeback would allocate them and the file would hold
    // blocks past its end.  Nothing was allocated, so dropping the cached
    // tail is all there is to undo.
    if (pos + len > i->i_size && !into_inode)
        truncate_inode_pages(mapping, i->i_size);

    return ret ? ret : copied;
}

// ---------------------------------------------------------------------------
// Invalidation and release.

// Gives back reserved clusters; the caller holds the block-reservation lock.
static void ext4_da_release_space(inode* i, int to_free)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_incore_inode* ei = EXT4_I(i);

    if (!to_free)
        return;

    if (unlikely(to_free > (int)ei->i_reserved_data_blocks)) {
        // Harmless here: the page goes away anyway; the counters are
        // wrong somewhere else.
        ext4_warning(i->i_sb, "%s: ino %lu, to_free %d with only %d reserved data blocks", __func__, i->i_ino, to_free,
                     ei->i_reserved_data_blocks);
        WARN_ON(1);
        to_free = ei->i_reserved_data_blocks;
    }
    ei->i_reserved_data_blocks -= to_free;

    if (ei->i_reserved_data_blocks == 0) {
        // Tree blocks a failed mapping took and kept were covered by this
        // estimate: a later settle must not take them from it again.
        percpu_counter_sub(&sbi->s_dirtyclusters_counter, ei->i_reserved_meta_blocks);
        ei->i_reserved_meta_blocks = 0;
        ei->i_allocated_meta_blocks = 0;
        ei->i_da_metadata_calc_len = 0;
    }

    percpu_counter_sub(&sbi->s_dirtyclusters_counter, to_free);
}

// Whether a cluster is given back is decided where no allocation of
// delayed blocks is under way (the data lock, shared), which still counts
// on the cluster for the blocks it leaves delayed, and under the
// block-reservation lock, where a fault on the other CPU decides whether the
// cluster is reserved already and must see either the marks or the release.
namespace {
struct cluster_release_guard {
    inode* i;
    bool clustered;
    explicit cluster_release_guard(inode* ino) : i(ino), clustered(EXT4_SB(ino->i_sb)->s_cluster_ratio > 1)
    {
        if (clustered)
            down_read(&EXT4_I(i)->i_data_sem);
        spin_lock(&EXT4_I(i)->i_block_reservation_lock);
    }
    ~cluster_release_guard()
    {
        spin_unlock(&EXT4_I(i)->i_block_reservation_lock);
        if (clustered)
            up_read(&EXT4_I(i)->i_data_sem);
    }
    cluster_release_guard(const cluster_release_guard&) = delete;
    cluster_release_guard& operator=(const cluster_release_guard&) = delete;
};
}  // namespace

static void ext4_da_page_release_reservation(page* pg, unsigned long offset)
{
    int to_release = 0;
    buffer_head *head, *bh;
    unsigned int curr_off = 0;
    inode* i = pg->mapping->a_host;
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    int num_clusters;
    ext4_fsblk_t lblk;

    cluster_release_guard g(i);
    head = page_buffers(pg);
    bh = head;
    lblk = pg->index << (PAGE_SHIFT - i->i_blkbits);
    do {
        unsigned int next_off = curr_off + bh->b_size;
        // Only the dropped blocks lose their delayed mark: the blocks
        // before offset stay delayed and keep their cluster reserved.
        if ((offset <= curr_off) && buffer_delay(bh)) {
            to_release++;
            clear_buffer_delay(bh);
            ext4_es_remove_extent(i, lblk, 1);
        }
        curr_off = next_off;
        lblk++;
    } while ((bh = bh->b_this_page) != head);

    // A cluster keeps its reservation while other delayed blocks of it
    // remain.
    num_clusters = EXT4_NUM_B2C(sbi, to_release);
    while (num_clusters > 0) {
        lblk = (pg->index << (PAGE_SHIFT - i->i_blkbits)) + ((num_clusters - 1) << sbi->s_cluster_bits);
        if (sbi->s_cluster_ratio == 1 || !ext4_find_delalloc_cluster(i, lblk))
            ext4_da_release_space(i, 1);
        num_clusters--;
    }
}

void ext4_da_release_block(inode* i, ext4_lblk_t lblk)
{
    cluster_release_guard g(i);
    ext4_es_remove_extent(i, lblk, 1);
    // A cluster keeps its reservation while other delayed blocks of it
    // remain.
    if (EXT4_SB(i->i_sb)->s_cluster_ratio == 1 || !ext4_find_delalloc_cluster(i, lblk))
        ext4_da_release_space(i, 1);
}

static void ext4_invalidatepage(page* pg, unsigned long offset)
{
    if (offset == 0)
        ext4_page_unkept(pg);
    WARN_ON(page_has_buffers(pg) && buffer_jbd(page_buffers(pg)));
    block_invalidatepage(pg, offset);
}

static void ext4_da_invalidatepage(page* pg, unsigned long offset)
{
    BUG_ON(!PageLocked(pg));
    if (page_has_buffers(pg))
        ext4_da_page_release_reservation(pg, offset);
    ext4_invalidatepage(pg, offset);
}

int __ext4_journalled_invalidatepage(page* pg, unsigned long offset)
{
    jbd2_journal* journal = EXT4_SB(pg->mapping->a_host->i_sb)->s_journal;

    // A whole truncation forgets the pending dirtying, and a page kept
    // back for room with it.
    if (offset == 0) {
        ClearPageChecked(pg);
        ext4_page_unkept(pg);
    }
    return jbd2_journal_invalidatepage(journal, pg, offset);
}

static void ext4_journalled_invalidatepage(page* pg, unsigned long offset)
{
    WARN_ON(__ext4_journalled_invalidatepage(pg, offset) < 0);
}

static int ext4_releasepage(page* pg, gfp_t wait)
{
    jbd2_journal* journal = EXT4_SB(pg->mapping->a_host->i_sb)->s_journal;

    // Dirty journalled data must reach the journal first.
    if (PageChecked(pg))
        return 0;
    // Clean, the page is kept back no more.
    ext4_page_unkept(pg);
    if (journal)
        return jbd2_journal_try_to_free_buffers(journal, pg, wait);
    return try_to_free_buffers(pg);
}

static int ext4_journalled_set_page_dirty(page* pg)
{
    SetPageChecked(pg);
    return __set_page_dirty_nobuffers(pg);
}

// ---------------------------------------------------------------------------
// Direct I/O.

static void ext4_end_io_dio(kiocb* iocb, loff_t offset, ssize_t size, void* priv, int ret, bool is_async)
{
    inode* i = iocb->ki_filp->f_inode;
    ext4_io_end* io_end = (ext4_io_end*)iocb->ki_private;

    if (!io_end || !size)
        goto out;

    iocb->ki_private = nullptr;

    // Nothing to convert: done now.
    if (!(io_end->flag & EXT4_IO_END_UNWRITTEN)) {
        ext4_free_io_end(io_end);
    out:
        inode_dio_done(i);
        if (is_async)
            aio_complete(iocb, ret, 0);
        return;
    }

    io_end->offset = offset;
    io_end->size = size;
    if (is_async) {
        io_end->iocb = iocb;
        io_end->result = ret;
    }
    // The request completes once its extents are converted.
    ext4_add_complete_io(io_end);
    (void)priv;
}

static ssize_t ext4_ext_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->a_host;
    ssize_t ret;
    size_t count = iov_length(iov, nr_segs);
    int overwrite = 0;
    get_block_t* get_block_func = nullptr;
    int dio_flags = 0;
    loff_t final_size = offset + count;

    // Reads, and writes that extend the file, take the block-mapped path.
    if (rw != WRITE || final_size > i->i_size)
        return ext4_ind_direct_IO(rw, iocb, iov, offset, nr_segs);

    BUG_ON(iocb->ki_private == nullptr);

    // An overwrite of allocated, initialised blocks runs without the
    // inode's mutex.  Its count in flight keeps its blocks: truncation,
    // punches and extent moves wait for it under the mutex before they
    // free any.  The block-map lock is taken per lookup, not across the
    // write: pinning the user's buffer may fault in pages of this file,
    // whose read-in looks blocks up and whose page lock write-out holds
    // while it waits to take that lock exclusively.
    overwrite = *((int*)iocb->ki_private);
    if (overwrite) {
        atomic_inc(&i->i_dio_count);
        mutex_unlock(&i->i_mutex);
    }

    // Writes into holes or preallocated space allocate unwritten
    // extents, converted once the data is on disk.  The lookups of such a
    // write note them in the request named by the inode, which only a
    // holder of the mutex may name: an overwrite, which converts nothing,
    // leaves it alone.
    iocb->ki_private = nullptr;
    if (!overwrite)
        EXT4_I(i)->cur_aio_dio = nullptr;
    if (!overwrite && !is_sync_kiocb(iocb)) {
        ext4_io_end* io_end = ext4_init_io_end(i, GFP_NOFS);
        if (!io_end) {
            ret = -ENOMEM;
            goto retake_lock;
        }
        io_end->flag |= EXT4_IO_END_DIRECT;
        iocb->ki_private = io_end;
        EXT4_I(i)->cur_aio_dio = io_end;
    }

    if (overwrite) {
        get_block_func = ext4_get_block_overwrite;
    } else {
        get_block_func = ext4_get_block_write;
        dio_flags = DIO_LOCKING;
    }
    ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, get_block_func, ext4_end_io_dio,
                               nullptr, dio_flags);

    if (!overwrite && iocb->ki_private)
        EXT4_I(i)->cur_aio_dio = nullptr;
    // Without a completion call (nothing written, or an error) the
    // io_end is freed here.
    if (ret != -EIOCBQUEUED && ret <= 0 && iocb->ki_private) {
        ext4_free_io_end((ext4_io_end*)iocb->ki_private);
        iocb->ki_private = nullptr;
    } else if (ret > 0 && !overwrite && ext4_test_inode_state(i, EXT4_STATE_DIO_UNWRITTEN)) {
        // A synchronous write has completed: convert now.
        int err = ext4_convert_unwritten_extents(i, offset, ret);
        if (err < 0)
            ret = err;
        ext4_clear_inode_state(i, EXT4_STATE_DIO_UNWRITTEN);
    }

retake_lock:
    if (overwrite) {
        inode_dio_done(i);
        mutex_lock(&i->i_mutex);
    }
    return ret;
}

static ssize_t ext4_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    inode* i = iocb->ki_filp->f_mapping->a_host;

    // Journalled data and inline data go through the page cache.
    if (ext4_should_journal_data(i))
        return 0;
    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        // Under xattr_sem, as a write creating inline data checks: once a
        // direct write has mapped blocks, new inline data would take the
        // place of the file's block map and leave those blocks nowhere.
        rwsem_write_guard g(&EXT4_I(i)->xattr_sem);
        if (ext4_has_inline_data(i))
            return 0;
        if (rw == WRITE)
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    } else if (ext4_has_inline_data(i)) {
        return 0;
    }

    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return ext4_ext_direct_IO(rw, iocb, iov, offset, nr_segs);
    return ext4_ind_direct_IO(rw, iocb, iov, offset, nr_segs);
}

// ---------------------------------------------------------------------------
// The tables.

static const address_space_operations ext4_ordered_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = nullptr,
    .set_page_dirty = nullptr,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_ordered_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_invalidatepage,
    .releasepage = ext4_releasepage,
    .freepage = nullptr,
    .direct_IO = ext4_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

static const address_space_operations ext4_writeback_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = nullptr,
    .set_page_dirty = nullptr,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_writeback_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_invalidatepage,
    .releasepage = ext4_releasepage,
    .freepage = nullptr,
    .direct_IO = ext4_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

static const address_space_operations ext4_journalled_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = nullptr,
    .set_page_dirty = ext4_journalled_set_page_dirty,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_journalled_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_journalled_invalidatepage,
    .releasepage = ext4_releasepage,
    .freepage = nullptr,
    .direct_IO = ext4_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

static const address_space_operations ext4_da_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = ext4_da_writepages,
    .set_page_dirty = nullptr,
    .readpages = ext4_readpages,
    .write_begin = ext4_da_write_begin,
    .write_end = ext4_da_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_da_invalidatepage,
    .releasepage = ext4_releasepage,
    .freepage = nullptr,
    .direct_IO = ext4_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

void ext4_set_aops(inode* i)
{
    switch (ext4_inode_journal_mode(i)) {
    case EXT4_INODE_ORDERED_DATA_MODE:
        i->i_mapping->a_ops = test_opt(i->i_sb, DELALLOC) ? &ext4_da_aops : &ext4_ordered_aops;
        break;
    case EXT4_INODE_WRITEBACK_DATA_MODE:
        i->i_mapping->a_ops = test_opt(i->i_sb, DELALLOC) ? &ext4_da_aops : &ext4_writeback_aops;
        break;
    case EXT4_INODE_JOURNAL_DATA_MODE:
        i->i_mapping->a_ops = &ext4_journalled_aops;
        break;
    default:
        BUG();
    }
}

// ---------------------------------------------------------------------------
// Write faults.

static int bh_unmapped(handle_t*, buffer_head* bh) { return !buffer_mapped(bh); }

// A write fault on journalled data: the page's blocks are mapped and its
// buffers go into the journal in the fault's handle, as a write's do.
// None is marked dirty apart from the journal meanwhile (the generic
// fault's commit of the page would mark them all): a commit logging or
// letting go of one of them would find it dirty behind its back.  Returns
// 0 with the page locked, or an error with it unlocked.
static int ext4_journalled_page_mkwrite(handle_t* handle, vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block)
{
    page* pg = vmf->page;
    inode* i = file_inode(vma->vm_file);
    lock_page(pg);
    loff_t size = i_size_read(i);
    if (pg->mapping != i->i_mapping || ((loff_t)pg->index << PAGE_SHIFT) > size) {
        unlock_page(pg);
        return -EFAULT;
    }
    unsigned len = pg->index == (unsigned long)(size >> PAGE_SHIFT) ? size & ~PAGE_MASK : PAGE_SIZE;
    int ret = __block_write_begin(pg, 0, len, get_block);
    // A refusal of the journal is a bus error.  The blocks mapped before a
    // failure were zeroed and marked dirty: they go into the journal too.
    if (ext4_walk_page_buffers(handle, page_buffers(pg), 0, len, nullptr, do_journal_get_write_access) && !ret)
        ret = -EIO;
    if (!ret && ext4_walk_page_buffers(handle, page_buffers(pg), 0, len, nullptr, write_end_fn))
        ret = -EIO;
    if (ret) {
        unlock_page(pg);
        return ret;
    }
    set_page_dirty(pg);
    wait_for_stable_page(pg);
    ext4_set_inode_state(i, EXT4_STATE_JDATA);
    return 0;
}

// One try of a write fault, under the invalidation lock: 0 or an error for
// ext4_page_mkwrite to turn into the fault's result, or that result.
static int ext4_page_mkwrite_locked(vm_area_struct* vma, vm_fault* vmf, bool delalloc)
{
    page* pg = vmf->page;
    inode* i = vma->vm_file->f_inode;
    address_space* mapping = i->i_mapping;
    loff_t size;
    unsigned long len;
    int ret;
    handle_t* handle;
    get_block_t* get_block;

    // Delayed allocation only reserves here.
    if (delalloc)
        return __block_page_mkwrite(vma, vmf, ext4_da_get_block_prep);

    lock_page(pg);
    size = i_size_read(i);
    // Truncated meanwhile, or beyond the end of file.
    if (pg->mapping != mapping || ((loff_t)pg->index << PAGE_SHIFT) > size) {
        unlock_page(pg);
        return FAULT_RES_NOPAGE;
    }

    if (pg->index == (unsigned long)(size >> PAGE_SHIFT))
        len = size & ~PAGE_MASK;
    else
        len = PAGE_SIZE;
    // Every block mapped already: nothing to allocate, no handle.
    if (page_has_buffers(pg)) {
        if (!ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, bh_unmapped)) {
            wait_for_stable_page(pg);
            return FAULT_RES_LOCKED;
        }
    }
    unlock_page(pg);

    if (ext4_should_dioread_nolock(i))
        get_block = ext4_get_block_write;
    else
        get_block = ext4_get_block;
    handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, ext4_writepage_trans_blocks(i));
    if (IS_ERR(handle))
        return FAULT_RES_SIGBUS;
    if (ext4_should_journal_data(i)) {
        ret = ext4_journalled_page_mkwrite(handle, vma, vmf, ext4_get_block_journalled);
        ext4_journal_stop(handle);
        return ret;
    }
    ret = __block_page_mkwrite(vma, vmf, get_block);
    // Blocks mapped here (also before a failure, whose page then holds
    // their zeroes) still hold what they held before on the disk: the
    // commit that makes them the file's must write the page out first.
    // Only an aborted journal refuses.
    if (ext4_should_order_data(i)) {
        int err = ext4_jbd2_file_inode(handle, i);
        if (err && !ret) {
            unlock_page(pg);
            ret = err;
        }
    }
    ext4_journal_stop(handle);
    return ret;
}

int ext4_page_mkwrite(vm_area_struct* vma, vm_fault* vmf)
{
    int ret;
    file* f = vma->vm_file;
    inode* i = f->f_inode;
    int retries = 0;

    ret = filemap_fault_remove_suid(vma, vmf);
    if (ret)
        return ret;
    __sb_start_write(i->i_sb, SB_FREEZE_PAGEFAULT, true);
    file_update_time(f);

    bool delalloc = test_opt(i->i_sb, DELALLOC) && !ext4_should_journal_data(i) && !ext4_nonda_switch(i->i_sb);
    // The blocks are mapped under the invalidation lock, so that a punch or
    // a truncation cannot drop the page and free its blocks meanwhile; the
    // wait for space comes after the lock is given back.
    // The block callbacks refuse an inode whose bytes are inline: they move
    // to block 0 first, in a handle and under page 0's lock of their own.
    // A file that has no inline data and may not get any (most files, and
    // every file of a volume without the feature) takes no lock for that.
    ret = ext4_may_have_inline_data(i) ? ext4_convert_inline_data(i) : 0;
    if (!ret) {
        do {
            invalidate_shared_guard fill(i->i_mapping);
            ret = ext4_page_mkwrite_locked(vma, vmf, delalloc);
        } while (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries));
    }

    switch (ret) {
    case 0:
        ret = FAULT_RES_LOCKED;
        break;
    // Truncated meanwhile: the fault is taken again.  FAULT_RES_RETRY would
    // say that mmap_sem was let go, which it was not.  So also when a
    // conversion of inline data that failed put the bytes back into the
    // inode after the test above (the block callbacks refuse them): the
    // fault taken again converts.
    case -EFAULT:
    case -EAGAIN:
    case -ERANGE:
        ret = FAULT_RES_NOPAGE;
        break;
    case -ENOMEM:
        ret = FAULT_RES_OOM;
        break;
    default:
        if (ret < 0)
            ret = FAULT_RES_SIGBUS;
        break;
    }
    __sb_end_write(i->i_sb, SB_FREEZE_PAGEFAULT);
    return ret;
}
