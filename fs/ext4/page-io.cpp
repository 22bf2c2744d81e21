// ext4's own bios for file pages: each carries an io_end that ends the
// writeback of its pages and, for writes into unwritten extents, converts
// them to written once the data is on disk (on the "ext4-dio-unwritten"
// work queue, or synchronously for truncate, fsync and eviction).
#include <drelm/aio.h>
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"

wait_queue_head ext4__ioend_wq[EXT4_WQ_HASH_SZ];
mutex ext4__aio_mutex[EXT4_WQ_HASH_SZ];

static kmem_cache* io_page_cachep;
static kmem_cache* io_end_cachep;

static_assert(sizeof(ext4_io_page) == 8);
static_assert(sizeof(ext4_io_end) == 552);

int ext4_init_pageio(void)
{
    io_page_cachep = kmem_cache_create("ext4_io_page", sizeof(ext4_io_page), 4, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (io_page_cachep == nullptr)
        return -ENOMEM;
    io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (io_end_cachep == nullptr) {
        kmem_cache_destroy(io_page_cachep);
        io_page_cachep = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void ext4_exit_pageio(void)
{
    kmem_cache_destroy(io_end_cachep);
    kmem_cache_destroy(io_page_cachep);
}

void ext4_ioend_shutdown(inode* i)
{
    wait_queue_head* wq = ext4_ioend_wq(i);

    wait_event(*wq, (atomic_read(&EXT4_I(i)->i_ioend_count) == 0));
    // The work item lives in the inode, which is about to go.
    if (work_pending(&EXT4_I(i)->i_unwritten_work))
        cancel_work_sync(&EXT4_I(i)->i_unwritten_work);
}

// The last reference ends the page's writeback.
static void put_io_page(ext4_io_page* io_page)
{
    if (atomic_dec_and_test(&io_page->p_count)) {
        end_page_writeback(io_page->p_page);
        put_page(io_page->p_page);
        kmem_cache_free(io_page_cachep, io_page);
    }
}

void ext4_free_io_end(ext4_io_end* io)
{
    BUG_ON(!io);
    BUG_ON(!list_empty(&io->list));
    BUG_ON(io->flag & EXT4_IO_END_UNWRITTEN);

    for (int n = 0; n < io->num_io_pages; n++)
        put_io_page(io->pages[n]);
    io->num_io_pages = 0;
    if (atomic_dec_and_test(&EXT4_I(io->inode)->i_ioend_count))
        wake_up_all(ext4_ioend_wq(io->inode));
    kmem_cache_free(io_end_cachep, io);
}

// Converts the unwritten extents of a completed write.
static int ext4_end_io(ext4_io_end* io)
{
    inode* i = io->inode;
    loff_t offset = io->offset;
    ssize_t size = io->size;
    int ret;

    ret = ext4_convert_unwritten_extents(i, offset, size);
    if (ret < 0) {
        ext4_msg(i->i_sb, KERN_EMERG,
                 "failed to convert unwritten extents to written extents -- potential data loss!  (inode %lu, "
                 "offset %llu, size %ld, error %d)",
                 i->i_ino, (unsigned long long)offset, (long)size, ret);
    }
    if (atomic_dec_and_test(&EXT4_I(i)->i_unwritten))
        wake_up_all(ext4_ioend_wq(i));
    if (io->flag & EXT4_IO_END_DIRECT)
        inode_dio_done(i);
    if (io->iocb)
        aio_complete(io->iocb, io->result, 0);
    return ret;
}

void ext4_add_complete_io(ext4_io_end* io_end)
{
    ext4_incore_inode* ei = EXT4_I(io_end->inode);
    workqueue_struct* wq;

    BUG_ON(!(io_end->flag & EXT4_IO_END_UNWRITTEN));
    wq = EXT4_SB(io_end->inode->i_sb)->dio_unwritten_wq;

    spin_lock_irqsave_guard g(&ei->i_completed_io_lock);
    if (list_empty(&ei->i_completed_io_list))
        queue_work(wq, &ei->i_unwritten_work);
    list_add_tail(&io_end->list, &ei->i_completed_io_list);
}

// Converts everything queued for the inode; each flusher takes the whole
// list, so every io_end is converted exactly once.
static int ext4_do_flush_completed_IO(inode* i)
{
    ext4_io_end* io;
    list_head unwritten;
    unsigned long flags;
    ext4_incore_inode* ei = EXT4_I(i);
    int err, ret = 0;

    spin_lock_irqsave(&ei->i_completed_io_lock, flags);
    list_replace_init(&ei->i_completed_io_list, &unwritten);
    spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);

    while (!list_empty(&unwritten)) {
        io = list_entry(unwritten.next, ext4_io_end, list);
        BUG_ON(!(io->flag & EXT4_IO_END_UNWRITTEN));
        list_del_init(&io->list);

        err = ext4_end_io(io);
        if (unlikely(!ret && err))
            ret = err;
        io->flag &= ~EXT4_IO_END_UNWRITTEN;
        ext4_free_io_end(io);
    }
    return ret;
}

void ext4_end_io_work(work_struct* work)
{
    ext4_incore_inode* ei = container_of(work, ext4_incore_inode, i_unwritten_work);
    ext4_do_flush_completed_IO(&ei->vfs_inode);
}

int ext4_flush_unwritten_io(inode* i)
{
    int ret;

    WARN_ON_ONCE(!mutex_is_locked(&i->i_mutex) && !(i->i_state & I_FREEING));
    ret = ext4_do_flush_completed_IO(i);
    ext4_unwritten_wait(i);
    return ret;
}

ext4_io_end* ext4_init_io_end(inode* i, gfp_t flags)
{
    ext4_io_end* io = (ext4_io_end*)kmem_cache_zalloc(io_end_cachep, flags);
    if (io) {
        atomic_inc(&EXT4_I(i)->i_ioend_count);
        io->inode = i;
        INIT_LIST_HEAD(&io->list);
    }
    return io;
}

static void buffer_io_error(buffer_head* bh)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_ERR "Buffer I/O error on device %s, logical block %llu\n", bdevname(bh->b_bdev, b),
           (unsigned long long)bh->b_blocknr);
}

static void ext4_end_bio(bio* b, int error)
{
    ext4_io_end* io_end = (ext4_io_end*)b->bi_private;
    inode* i;
    int blocksize;
    sector_t bi_sector = b->bi_sector;

    BUG_ON(!io_end);
    i = io_end->inode;
    blocksize = 1 << i->i_blkbits;
    b->bi_private = nullptr;
    b->bi_end_io = nullptr;
    if (test_bit(BIO_UPTODATE, &b->bi_flags))
        error = 0;
    bio_put(b);

    for (int n = 0; n < io_end->num_io_pages; n++) {
        page* pg = io_end->pages[n]->p_page;
        buffer_head *bh, *head;
        loff_t offset;
        loff_t io_end_offset;

        if (error) {
            SetPageError(pg);
            mapping_set_error(pg->mapping, -EIO);
            head = page_buffers(pg);
            BUG_ON(!head);

            io_end_offset = io_end->offset + io_end->size;

            offset = (loff_t)pg->index << PAGE_SHIFT;
            bh = head;
            do {
                if ((offset >= io_end->offset) && (offset + blocksize <= io_end_offset))
                    buffer_io_error(bh);
                offset += blocksize;
                bh = bh->b_this_page;
            } while (bh != head);
        }

        put_io_page(io_end->pages[n]);
    }
    io_end->num_io_pages = 0;

    if (error) {
        io_end->flag |= EXT4_IO_END_ERROR;
        ext4_warning(i->i_sb, "I/O error writing to inode %lu (offset %llu size %ld starting block %llu)", i->i_ino,
                     (unsigned long long)io_end->offset, (long)io_end->size,
                     (unsigned long long)(bi_sector >> (i->i_blkbits - 9)));
    }

    if (!(io_end->flag & EXT4_IO_END_UNWRITTEN)) {
        ext4_free_io_end(io_end);
        return;
    }

    ext4_add_complete_io(io_end);
}

void ext4_io_submit(struct ext4_io_submit* io)
{
    bio* b = io->io_bio;

    if (b) {
        bio_get(b);
        submit_bio(io->io_op, b);
        BUG_ON(bio_flagged(b, BIO_EOPNOTSUPP));
        bio_put(b);
    }
    io->io_bio = nullptr;
    io->io_op = 0;
    io->io_end = nullptr;
}

static int io_submit_init(struct ext4_io_submit* io, inode* i, writeback_control* wbc, buffer_head* bh)
{
    ext4_io_end* io_end;
    page* pg = bh->b_page;
    int nvecs = bio_get_nr_vecs(bh->b_bdev);
    bio* b;

    io_end = ext4_init_io_end(i, GFP_NOFS);
    if (!io_end)
        return -ENOMEM;
    b = bio_alloc(GFP_NOIO, min(nvecs, BIO_MAX_PAGES));
    b->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
    b->bi_bdev = bh->b_bdev;
    b->bi_private = io->io_end = io_end;
    b->bi_end_io = ext4_end_bio;

    io_end->offset = ((loff_t)pg->index << PAGE_SHIFT) + bh_offset(bh);

    io->io_bio = b;
    io->io_op = (wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE);
    io->io_next_block = bh->b_blocknr;
    return 0;
}

static int io_submit_add_bh(struct ext4_io_submit* io, ext4_io_page* io_page, inode* i, writeback_control* wbc,
                            buffer_head* bh)
{
    ext4_io_end* io_end;
    int ret;

    if (buffer_new(bh)) {
        clear_buffer_new(bh);
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
    }

    // Only consecutive blocks share a bio.
    if (io->io_bio && bh->b_blocknr != io->io_next_block) {
    submit_and_retry:
        ext4_io_submit(io);
    }
    if (io->io_bio == nullptr) {
        ret = io_submit_init(io, i, wbc, bh);
        if (ret)
            return ret;
    }
    io_end = io->io_end;
    if ((io_end->num_io_pages >= MAX_IO_PAGES) && (io_end->pages[io_end->num_io_pages - 1] != io_page))
        goto submit_and_retry;
    if (buffer_uninit(bh))
        ext4_set_io_unwritten_flag(i, io_end);
    // The range counts only what the bio took.
    ret = bio_add_page(io->io_bio, bh->b_page, bh->b_size, bh_offset(bh));
    if (ret != (int)bh->b_size)
        goto submit_and_retry;
    io_end->size += bh->b_size;
    io->io_next_block++;
    if ((io_end->num_io_pages == 0) || (io_end->pages[io_end->num_io_pages - 1] != io_page)) {
        io_end->pages[io_end->num_io_pages++] = io_page;
        atomic_inc(&io_page->p_count);
    }
    return 0;
}

// A dirty hole inside the size is a block nothing mapped or reserved yet
// (a transfer through a pinned page stored there): it waits for the
// writer that gives it space, as delayed blocks do.
static bool has_unallocated_dirty_blocks(page* pg, int len, bool keep_unreserved)
{
    buffer_head *bh, *head;
    int block_start = 0;
    for (bh = head = page_buffers(pg); block_start < len; block_start += bh->b_size, bh = bh->b_this_page) {
        if (buffer_dirty(bh) && (buffer_delay(bh) || buffer_unwritten(bh) || (keep_unreserved && !buffer_mapped(bh))))
            return true;
        if (bh->b_this_page == head)
            break;
    }
    return false;
}

int ext4_bio_write_page(struct ext4_io_submit* io, page* pg, int len, writeback_control* wbc)
{
    inode* i = pg->mapping->a_host;
    unsigned block_start, block_end, blocksize;
    ext4_io_page* io_page;
    buffer_head *bh, *head;
    int ret = 0;

    blocksize = 1 << i->i_blkbits;

    BUG_ON(!PageLocked(pg));
    BUG_ON(PageWriteback(pg));

    io_page = (ext4_io_page*)kmem_cache_alloc(io_page_cachep, GFP_NOFS);
    if (!io_page) {
        redirty_page_for_writepage(wbc, pg);
        unlock_page(pg);
        return -ENOMEM;
    }
    io_page->p_page = pg;
    atomic_set(&io_page->p_count, 1);
    get_page(pg);
    // Blocks of the page that are not allocated yet are left for
    // writepages, and the page stays dirty for them: an integrity pass that
    // chose the page must still find it, whoever writes the rest now (a
    // commit writing ordered data, reclaim).
    const bool keep_unreserved = ext4_keeps_unreserved(i);
    if (has_unallocated_dirty_blocks(pg, len, keep_unreserved))
        test_set_page_writeback_keep_towrite(pg);
    else
        test_set_page_writeback(pg);
    ClearPageError(pg);

    // The part beyond the end of file reads as zeros, also in mappings.
    if (len < (int)PAGE_SIZE)
        zero_user_segment(pg, len, PAGE_SIZE);

    for (bh = head = page_buffers(pg), block_start = 0; bh != head || !block_start;
         block_start = block_end, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        // A block past the end that writeback has just allocated holds
        // whatever the disk had there: it gets the zeroes, or a truncation
        // upwards would show the old contents.
        if (block_start >= (unsigned)len &&
            !(buffer_dirty(bh) && buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh))) {
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
            continue;
        }
        if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
            // A hole needs no writing.
            if (!buffer_mapped(bh) && !keep_unreserved)
                clear_buffer_dirty(bh);
            if (io->io_bio)
                ext4_io_submit(io);
            continue;
        }
        ret = io_submit_add_bh(io, io_page, i, wbc, bh);
        if (ret) {
            // Memory is short: better luck next time.
            redirty_page_for_writepage(wbc, pg);
            break;
        }
        clear_buffer_dirty(bh);
    }
    unlock_page(pg);
    // The writer's own reference: without bios, the writeback ends now.
    put_io_page(io_page);
    return ret;
}
