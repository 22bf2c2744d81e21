// Direct I/O: file data moves between pinned user pages and the disk
// without the page cache.  File blocks are mapped with the filesystem's
// callback, runs of contiguous disk blocks are gathered into as few bios as
// possible, holes read as zeros and stop writes (the caller then writes
// through the cache), and I/O finer than the filesystem block zeroes the
// rest of freshly allocated blocks.
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/bio.h>
#include <drelm/aio.h>
#include <drelm/uio.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/highmem.h>
#include <drelm/slab.h>
#include <drelm/sched.h>
#include <drelm/log2.h>
#include <drelm/kernel.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/pgtable.h>
#include <drelm/export.h>

constexpr int DIO_PAGES = 64;

// One request; completions meet the submitter only under di_bio_lock.
struct dio {
    int di_flags;
    int di_rw;
    inode* di_inode;
    loff_t di_i_size;
    dio_iodone_t* di_end_io;
    void* di_private;
    spinlock_t di_bio_lock;
    int di_page_errors;
    // A read stopped before a page of its buffer that could not be pinned.
    bool di_buffer_refused;
    int di_is_async;
    int di_io_error;
    unsigned long di_refcount;
    bio* di_bio_list;
    task_struct* di_waiter;
    kiocb* di_iocb;
    ssize_t di_result;
    // Not cleared at allocation: only the fields above are.
    page* di_pages[DIO_PAGES];
};

// The submitter's state; completions never see it.
struct dio_submit {
    bio* ds_bio;
    unsigned ds_blkbits;
    unsigned ds_blkfactor;
    unsigned ds_start_zero_done;
    int ds_pages_in_io;
    size_t ds_size;
    sector_t ds_block_in_file;
    unsigned ds_blocks_available;
    // The blocks available were allocated for this write (they hold no
    // data of the file yet).
    bool ds_blocks_new;
    int ds_reap_counter;
    sector_t ds_final_block_in_request;
    // Where the whole request ends in the file.
    loff_t ds_request_end;
    unsigned ds_first_block_in_page;
    int ds_boundary;
    get_block_t* ds_get_block;
    dio_submit_t* ds_submit_io;
    loff_t ds_logical_offset_in_bio;
    sector_t ds_final_block_in_bio;
    sector_t ds_next_block_for_io;
    page* ds_cur_page;
    unsigned ds_cur_page_offset;
    unsigned ds_cur_page_len;
    sector_t ds_cur_page_block;
    loff_t ds_cur_page_fs_offset;
    int ds_curr_page;
    int ds_total_pages;
    unsigned long ds_curr_user_address;
    unsigned ds_head;
    unsigned ds_tail;
};

static kmem_cache* dio_cache;

// ---------------------------------------------------------------------------
// The queue of pinned user pages.

static unsigned dio_pages_present(dio_submit* sdio)
{
    return sdio->ds_tail - sdio->ds_head;
}

// Whether a read's pin took pages of the file being read: pinned for
// writing, those were faulted writable, and a fault may have given a hole
// blocks that do not hold the page's bytes yet.
static bool dio_pinned_own_pages(const dio* d, int nr_pinned)
{
    for (int k = 0; k < nr_pinned; k++)
        if (d->di_pages[k]->mapping == d->di_inode->i_mapping)
            return true;
    return false;
}

static int dio_refill_pages(dio* d, dio_submit* sdio)
{
    int nr_pages = min(sdio->ds_total_pages - sdio->ds_curr_page, DIO_PAGES);
    // A read stores into the pages: they are pinned for writing.
    int ret = get_user_pages_fast(sdio->ds_curr_user_address, nr_pages, d->di_rw == READ, &d->di_pages[0]);

    if (ret < 0 && sdio->ds_blocks_available && (d->di_rw & WRITE) && !sdio->ds_blocks_new) {
        // Blocks that hold the file's data keep it: the write ends short
        // before them, as at the end of a mapping.
        sdio->ds_blocks_available = 0;
        return ret;
    }
    if (ret < 0 && sdio->ds_blocks_available && (d->di_rw & WRITE)) {
        // The blocks allocated already are written with zeros, so that no
        // stale disk contents become part of the file.
        page* zp = ZERO_PAGE(0);
        if (d->di_page_errors == 0)
            d->di_page_errors = ret;
        page_cache_get(zp);
        d->di_pages[0] = zp;
        sdio->ds_head = 0;
        sdio->ds_tail = 1;
        return 0;
    }
    if (ret > 0 && d->di_rw == READ && (d->di_flags & DIO_LOCKING) && dio_pinned_own_pages(d, ret)) {
        // Such pages reach their blocks before the rest of the range is
        // mapped and read, as the pages dirty when the read began did.
        loff_t from = (loff_t)sdio->ds_block_in_file << sdio->ds_blkbits;
        int err = filemap_write_and_wait_range(d->di_inode->i_mapping, from, sdio->ds_request_end - 1);
        if (err) {
            // The failure stays in the mapping for fsync to report.
            for (int k = 0; k < ret; k++)
                page_cache_release(d->di_pages[k]);
            return err;
        }
    }
    if (ret >= 0) {
        sdio->ds_curr_user_address += ret * PAGE_SIZE;
        sdio->ds_curr_page += ret;
        sdio->ds_head = 0;
        sdio->ds_tail = ret;
        return 0;
    }
    return ret;
}

static page* dio_get_page(dio* d, dio_submit* sdio)
{
    if (dio_pages_present(sdio) == 0) {
        int ret = dio_refill_pages(d, sdio);
        if (ret)
            return static_cast<page*>(ERR_PTR(ret));
        BUG_ON(dio_pages_present(sdio) == 0);
    }
    return d->di_pages[sdio->ds_head++];
}

static void dio_release_queued_pages(dio* d, dio_submit* sdio)
{
    while (dio_pages_present(sdio))
        page_cache_release(dio_get_page(d, sdio));
}

// ---------------------------------------------------------------------------
// Completion.

static ssize_t dio_complete(dio* d, loff_t offset, ssize_t ret, bool is_async)
{
    if (ret == -EIOCBQUEUED)
        ret = 0;

    ssize_t transferred = 0;
    if (d->di_result) {
        transferred = d->di_result;
        // A read stops at the size sampled at submission, which a
        // truncation on another CPU may have put below where the read
        // began (after the caller's own check of the size): then it read
        // nothing.
        if (d->di_rw == READ && offset + transferred > d->di_i_size)
            transferred = offset < d->di_i_size ? d->di_i_size - offset : 0;
    }

    // A write whose block walk failed (no space for the next block, say)
    // has still written the blocks it sent before: that is a short write,
    // and the caller must learn how much of the file changed.  So is a read
    // that met a page of its buffer it could not pin (a shared mapping of a
    // file whose page finds no block) after storing into the pages before.
    if (ret < 0 && (d->di_rw != READ || d->di_buffer_refused) && transferred > 0 && !d->di_page_errors &&
        !d->di_io_error)
        ret = 0;
    if (ret == 0)
        ret = d->di_page_errors;
    if (ret == 0)
        ret = d->di_io_error;
    if (ret == 0)
        ret = transferred;

    if (d->di_end_io && d->di_result) {
        d->di_end_io(d->di_iocb, offset, transferred, d->di_private, ret, is_async);
    } else {
        inode_dio_done(d->di_inode);
        if (is_async)
            aio_complete(d->di_iocb, ret, 0);
    }
    return ret;
}

// The first page a read's filesystem refuses to keep dirty fails the read.
static void dio_note_page_error(dio* d, int err)
{
    spin_lock_irqsave_guard g(&d->di_bio_lock);
    if (d->di_page_errors == 0)
        d->di_page_errors = err;
}

// A page a read stored into, from a bio or as a hole's zeroes, reaches its
// file as written bytes do.
static void dio_dirty_read_page(dio* d, page* pg)
{
    if (PageCompound(pg))
        return;
    if (int err = set_page_dirty_lock(pg); err < 0)
        dio_note_page_error(d, err);
}

// A synchronous request's bio, in the submitter.
static int dio_bio_complete(dio* d, bio* b)
{
    bool uptodate = bio_flagged(b, BIO_UPTODATE);
    if (!uptodate)
        d->di_io_error = -EIO;

    for (unsigned i = 0; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (d->di_rw == READ)
            dio_dirty_read_page(d, pg);
        page_cache_release(pg);
    }
    bio_put(b);
    return uptodate ? 0 : -EIO;
}

// One bio of an asynchronous request is done with: the last one completes
// the request.
static void dio_aio_bio_done(dio* d)
{
    unsigned long flags;
    spin_lock_irqsave(&d->di_bio_lock, flags);
    unsigned long remaining = --d->di_refcount;
    if (remaining == 1 && d->di_waiter)
        wake_up_process(d->di_waiter);
    spin_unlock_irqrestore(&d->di_bio_lock, flags);

    if (remaining == 0) {
        dio_complete(d, d->di_iocb->ki_pos, 0, true);
        kmem_cache_free(dio_cache, d);
    }
}

// The pages of an asynchronous read are dirty again, or refused: only now
// may the request complete, failing when a page will not reach its file.
static void dio_aio_read_dirtied(bio* b, int refused)
{
    dio* d = static_cast<dio*>(b->bi_private);
    if (refused)
        dio_note_page_error(d, refused);
    dio_aio_bio_done(d);
}

static void dio_bio_end_aio(bio* b, int)
{
    dio* d = static_cast<dio*>(b->bi_private);
    if (!bio_flagged(b, BIO_UPTODATE))
        d->di_io_error = -EIO;

    if (d->di_rw == READ) {
        bio_check_pages_dirty(b, dio_aio_read_dirtied);
        return;
    }
    for (unsigned i = 0; i < b->bi_vcnt; i++)
        page_cache_release(b->bi_io_vec[i].bv_page);
    bio_put(b);
    dio_aio_bio_done(d);
}

static void dio_bio_end_io(bio* b, int)
{
    dio* d = static_cast<dio*>(b->bi_private);
    spin_lock_irqsave_guard g(&d->di_bio_lock);
    b->bi_private = d->di_bio_list;
    d->di_bio_list = b;
    if (--d->di_refcount == 1 && d->di_waiter)
        wake_up_process(d->di_waiter);
}

void dio_end_io(bio* b, int error)
{
    dio* d = static_cast<dio*>(b->bi_private);
    if (d->di_is_async)
        dio_bio_end_aio(b, error);
    else
        dio_bio_end_io(b, error);
}

// Waits for the next completed bio; null once only the submitter's
// reference is left.
static bio* dio_await_one(dio* d)
{
    bio* b = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&d->di_bio_lock, flags);
    while (d->di_refcount > 1 && d->di_bio_list == nullptr) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        d->di_waiter = current;
        spin_unlock_irqrestore(&d->di_bio_lock, flags);
        io_schedule();
        spin_lock_irqsave(&d->di_bio_lock, flags);
        d->di_waiter = nullptr;
    }
    if (d->di_bio_list) {
        b = d->di_bio_list;
        d->di_bio_list = static_cast<bio*>(b->bi_private);
    }
    spin_unlock_irqrestore(&d->di_bio_lock, flags);
    return b;
}

static void dio_await_completion(dio* d)
{
    while (bio* b = dio_await_one(d))
        dio_bio_complete(d, b);
}

// Completes the bios finished so far of a long request, so that their
// pages are released while it still runs.
static int dio_bio_reap(dio* d, dio_submit* sdio)
{
    int ret = 0;
    if (sdio->ds_reap_counter++ >= 64) {
        while (d->di_bio_list) {
            unsigned long flags;
            spin_lock_irqsave(&d->di_bio_lock, flags);
            bio* b = d->di_bio_list;
            d->di_bio_list = static_cast<bio*>(b->bi_private);
            spin_unlock_irqrestore(&d->di_bio_lock, flags);
            int ret2 = dio_bio_complete(d, b);
            if (ret == 0)
                ret = ret2;
        }
        sdio->ds_reap_counter = 0;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Building and submitting bios.

static int dio_new_bio(dio* d, dio_submit* sdio, sector_t start_sector, buffer_head* map_bh)
{
    int ret = dio_bio_reap(d, sdio);
    if (ret)
        return ret;

    sector_t sector = start_sector << (sdio->ds_blkbits - 9);
    int nr_pages = min(sdio->ds_pages_in_io, bio_get_nr_vecs(map_bh->b_bdev));
    nr_pages = min(nr_pages, BIO_MAX_PAGES);
    BUG_ON(nr_pages <= 0);

    bio* b = bio_alloc(GFP_KERNEL, nr_pages);
    b->bi_bdev = map_bh->b_bdev;
    b->bi_sector = sector;
    b->bi_end_io = d->di_is_async ? dio_bio_end_aio : dio_bio_end_io;
    sdio->ds_bio = b;
    sdio->ds_logical_offset_in_bio = sdio->ds_cur_page_fs_offset;
    sdio->ds_boundary = 0;
    return 0;
}

static void dio_bio_submit(dio* d, dio_submit* sdio)
{
    bio* b = sdio->ds_bio;
    b->bi_private = d;

    unsigned long flags;
    spin_lock_irqsave(&d->di_bio_lock, flags);
    d->di_refcount++;
    spin_unlock_irqrestore(&d->di_bio_lock, flags);

    // The completion of an asynchronous read may run where pages cannot be
    // dirtied: they are dirtied now and checked then, when a page refused
    // now fails the request unless it can be dirtied by then.
    if (d->di_is_async && d->di_rw == READ)
        (void)bio_set_pages_dirty(b);

    if (sdio->ds_submit_io)
        sdio->ds_submit_io(d->di_rw, b, d->di_inode, sdio->ds_logical_offset_in_bio);
    else
        submit_bio(d->di_rw, b);

    sdio->ds_bio = nullptr;
    sdio->ds_boundary = 0;
    sdio->ds_logical_offset_in_bio = 0;
}

// Adds the deferred page section to the bio; 0 when the bio took it whole.
static int dio_bio_add_page(dio_submit* sdio)
{
    int ret = bio_add_page(sdio->ds_bio, sdio->ds_cur_page, sdio->ds_cur_page_len, sdio->ds_cur_page_offset);
    if (ret != (int)sdio->ds_cur_page_len)
        return 1;
    if ((sdio->ds_cur_page_len + sdio->ds_cur_page_offset) == PAGE_SIZE)
        sdio->ds_pages_in_io--;
    page_cache_get(sdio->ds_cur_page);
    sdio->ds_final_block_in_bio = sdio->ds_cur_page_block + (sdio->ds_cur_page_len >> sdio->ds_blkbits);
    return 0;
}

static int dio_send_cur_page(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    int ret = 0;
    if (sdio->ds_bio) {
        loff_t cur_offset = sdio->ds_cur_page_fs_offset;
        loff_t bio_next_offset = sdio->ds_logical_offset_in_bio + sdio->ds_bio->bi_size;
        // A bio covers one run on disk and one contiguous range of the
        // file; a boundary ends it.
        if (sdio->ds_final_block_in_bio != sdio->ds_cur_page_block || cur_offset != bio_next_offset)
            dio_bio_submit(d, sdio);
        else if (sdio->ds_boundary)
            dio_bio_submit(d, sdio);
    }

    if (sdio->ds_bio == nullptr) {
        ret = dio_new_bio(d, sdio, sdio->ds_cur_page_block, map_bh);
        if (ret)
            return ret;
    }

    if (dio_bio_add_page(sdio) != 0) {
        dio_bio_submit(d, sdio);
        ret = dio_new_bio(d, sdio, sdio->ds_cur_page_block, map_bh);
        if (ret == 0) {
            ret = dio_bio_add_page(sdio);
            BUG_ON(ret != 0);
        }
    }
    return ret;
}

// Queues a section of a page for I/O, joining it to the deferred one when
// they continue each other in the page and on disk.
static int submit_page_section(dio* d, dio_submit* sdio, page* pg, unsigned offset, unsigned len,
                               sector_t blocknr, buffer_head* map_bh)
{
    int ret = 0;

    if (sdio->ds_cur_page == pg && sdio->ds_cur_page_offset + sdio->ds_cur_page_len == offset &&
        sdio->ds_cur_page_block + (sdio->ds_cur_page_len >> sdio->ds_blkbits) == blocknr) {
        sdio->ds_cur_page_len += len;
        if (sdio->ds_boundary) {
            ret = dio_send_cur_page(d, sdio, map_bh);
            page_cache_release(sdio->ds_cur_page);
            sdio->ds_cur_page = nullptr;
        }
        return ret;
    }

    if (sdio->ds_cur_page) {
        ret = dio_send_cur_page(d, sdio, map_bh);
        page_cache_release(sdio->ds_cur_page);
        sdio->ds_cur_page = nullptr;
        if (ret)
            return ret;
    }

    page_cache_get(pg);
    sdio->ds_cur_page = pg;
    sdio->ds_cur_page_offset = offset;
    sdio->ds_cur_page_len = len;
    sdio->ds_cur_page_block = blocknr;
    sdio->ds_cur_page_fs_offset = sdio->ds_block_in_file << sdio->ds_blkbits;
    return 0;
}

// The part of a freshly allocated filesystem block that this I/O does not
// cover must reach the disk as zeros: the head before the first I/O block,
// or (with end) the tail after the last.
static void dio_zero_block(dio* d, dio_submit* sdio, int end, buffer_head* map_bh)
{
    sdio->ds_start_zero_done = 1;
    if (!sdio->ds_blkfactor || !buffer_new(map_bh))
        return;

    unsigned dio_blocks_per_fs_block = 1u << sdio->ds_blkfactor;
    unsigned this_chunk_blocks = sdio->ds_block_in_file & (dio_blocks_per_fs_block - 1);
    if (!this_chunk_blocks)
        return;
    if (end)
        this_chunk_blocks = dio_blocks_per_fs_block - this_chunk_blocks;

    unsigned this_chunk_bytes = this_chunk_blocks << sdio->ds_blkbits;
    page* pg = ZERO_PAGE(0);
    if (submit_page_section(d, sdio, pg, 0, this_chunk_bytes, sdio->ds_next_block_for_io, map_bh))
        return;
    sdio->ds_next_block_for_io += this_chunk_blocks;
}

// ---------------------------------------------------------------------------
// Mapping blocks.

// The file's block size as the transfer began: a block device's can change
// under it (a loop device's new window), and the blocks it maps and the
// blocks it counts must stay of one size.
static unsigned fs_blkbits(const dio_submit* sdio) { return sdio->ds_blkbits + sdio->ds_blkfactor; }

static int get_more_blocks(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    // A pinning error ends the walk once the mapped blocks are used up.
    int ret = d->di_page_errors;
    if (ret)
        return ret;

    sector_t fs_startblk = sdio->ds_block_in_file >> sdio->ds_blkfactor;
    sector_t fs_endblk = (sdio->ds_final_block_in_request - 1) >> sdio->ds_blkfactor;
    unsigned long fs_count = fs_endblk - fs_startblk + 1;

    map_bh->b_state = 0;
    map_bh->b_size = fs_count << fs_blkbits(sdio);

    // With the skip-holes flag only blocks that exist are overwritten
    // inside the file; a hole there stops the transfer.
    int create = d->di_rw & WRITE;
    if ((d->di_flags & DIO_SKIP_HOLES) &&
        sdio->ds_block_in_file < (sector_t)(i_size_read(d->di_inode) >> sdio->ds_blkbits))
        create = 0;

    ret = sdio->ds_get_block(d->di_inode, fs_startblk, map_bh, create);
    d->di_private = map_bh->b_private;
    return ret;
}

static int do_direct_IO(dio* d, dio_submit* sdio, buffer_head* map_bh)
{
    const unsigned blkbits = sdio->ds_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    unsigned block_in_page = sdio->ds_first_block_in_page;
    int ret = 0;

    while (sdio->ds_block_in_file < sdio->ds_final_block_in_request) {
        page* pg = dio_get_page(d, sdio);
        if (IS_ERR(pg)) {
            if (d->di_rw == READ)
                d->di_buffer_refused = true;
            return PTR_ERR(pg);
        }

        while (block_in_page < blocks_per_page) {
            unsigned offset_in_page = block_in_page << blkbits;

            if (sdio->ds_blocks_available == 0) {
                ret = get_more_blocks(d, sdio, map_bh);
                if (ret) {
                    page_cache_release(pg);
                    return ret;
                }
                if (!buffer_mapped(map_bh))
                    goto do_holes;

                sdio->ds_blocks_available = map_bh->b_size >> sdio->ds_blkbits;
                sdio->ds_blocks_new = buffer_new(map_bh);
                sdio->ds_next_block_for_io = map_bh->b_blocknr << sdio->ds_blkfactor;
                if (buffer_new(map_bh)) {
                    for (unsigned long i = 0; i < map_bh->b_size >> fs_blkbits(sdio); i++)
                        unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
                }

                // The I/O starts inside a filesystem block: skip to it,
                // unless the block is new and its head is zeroed.
                if (sdio->ds_blkfactor) {
                    unsigned blkmask = (1u << sdio->ds_blkfactor) - 1;
                    unsigned dio_remainder = sdio->ds_block_in_file & blkmask;
                    if (!buffer_new(map_bh))
                        sdio->ds_next_block_for_io += dio_remainder;
                    sdio->ds_blocks_available -= dio_remainder;
                }
            }

        do_holes:
            if (!buffer_mapped(map_bh)) {
                // A write never fills a hole here: the caller writes the
                // rest through the cache.
                if (d->di_rw & WRITE) {
                    page_cache_release(pg);
                    return -ENOTBLK;
                }
                // A read stops at the end of the file.
                loff_t i_size_aligned = ALIGN(i_size_read(d->di_inode), 1 << blkbits);
                if (sdio->ds_block_in_file >= (sector_t)(i_size_aligned >> blkbits)) {
                    page_cache_release(pg);
                    goto out;
                }
                zero_user(pg, offset_in_page, 1u << blkbits);
                // A write-out may have cleaned the page since the pin
                // faulted it writable (this read's own does, for a page of
                // the file).
                dio_dirty_read_page(d, pg);
                sdio->ds_block_in_file++;
                block_in_page++;
                goto next_block;
            }

            if (unlikely(sdio->ds_blkfactor && !sdio->ds_start_zero_done))
                dio_zero_block(d, sdio, 0, map_bh);

            {
                unsigned this_chunk_blocks = sdio->ds_blocks_available;
                unsigned u = (PAGE_SIZE - offset_in_page) >> blkbits;
                if (this_chunk_blocks > u)
                    this_chunk_blocks = u;
                u = sdio->ds_final_block_in_request - sdio->ds_block_in_file;
                if (this_chunk_blocks > u)
                    this_chunk_blocks = u;
                unsigned this_chunk_bytes = this_chunk_blocks << blkbits;
                BUG_ON(this_chunk_bytes == 0);

                if (this_chunk_blocks == sdio->ds_blocks_available)
                    sdio->ds_boundary = buffer_boundary(map_bh);
                ret = submit_page_section(d, sdio, pg, offset_in_page, this_chunk_bytes,
                                          sdio->ds_next_block_for_io, map_bh);
                if (ret) {
                    page_cache_release(pg);
                    return ret;
                }
                sdio->ds_next_block_for_io += this_chunk_blocks;
                sdio->ds_block_in_file += this_chunk_blocks;
                block_in_page += this_chunk_blocks;
                sdio->ds_blocks_available -= this_chunk_blocks;
            }
        next_block:
            BUG_ON(sdio->ds_block_in_file > sdio->ds_final_block_in_request);
            if (sdio->ds_block_in_file == sdio->ds_final_block_in_request)
                break;
        }

        // Drop the pinning reference; bios hold their own.
        page_cache_release(pg);
        block_in_page = 0;
    }
out:
    return ret;
}

// ---------------------------------------------------------------------------
// The entry.

static bool unaligned(unsigned long value, unsigned blkbits)
{
    return value & ((1ul << blkbits) - 1);
}

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* i, block_device* bdev, const iovec* iov,
                             loff_t offset, unsigned long nr_segs, get_block_t* get_block,
                             dio_iodone_t end_io, dio_submit_t submit_io, int flags)
{
    unsigned i_blkbits = i->i_blkbits;
    unsigned blkbits = i_blkbits;
    loff_t end = offset;
    ssize_t retval = -EINVAL;
    dio_submit sdio = {};
    buffer_head map_bh = {};
    INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
    blk_plug plug;
    dio* d;

    if (rw & WRITE)
        rw = WRITE | REQ_SYNC;

    // The offset and every segment must be aligned to the filesystem
    // block, or failing that to the device's logical block.
    unsigned bdev_blkbits = bdev ? ilog2(bdev_logical_block_size(bdev)) : 0;
    if (unaligned((unsigned long)offset, blkbits)) {
        if (bdev)
            blkbits = bdev_blkbits;
        if (unaligned((unsigned long)offset, blkbits))
            return retval;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        unsigned long addr = (unsigned long)iov[seg].iov_base;
        size_t size = iov[seg].iov_len;
        end += size;
        if (unaligned(addr, blkbits) || unaligned(size, blkbits)) {
            if (bdev)
                blkbits = bdev_blkbits;
            if (unaligned(addr, blkbits) || unaligned(size, blkbits))
                return retval;
        }
    }

    if (rw == READ && end == offset)
        return 0;

    d = static_cast<dio*>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    retval = -ENOMEM;
    if (!d)
        return retval;
    memset(d, 0, offsetof(dio, di_pages));
    spin_lock_init(&d->di_bio_lock);

    d->di_flags = flags;
    if (d->di_flags & DIO_LOCKING) {
        if (rw == READ) {
            mutex_lock(&i->i_mutex);
            retval = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
            if (retval) {
                mutex_unlock(&i->i_mutex);
                kmem_cache_free(dio_cache, d);
                return retval;
            }
        }
    }

    // Truncation and the like wait for this count to drain.
    atomic_inc(&i->i_dio_count);

    // A write that extends the file always completes synchronously.
    d->di_is_async = !is_sync_kiocb(iocb) && !((rw & WRITE) && end > i_size_read(i));

    d->di_inode = i;
    d->di_rw = rw;
    d->di_iocb = iocb;
    d->di_end_io = end_io;
    d->di_i_size = i_size_read(i);
    d->di_refcount = 1;

    sdio.ds_blkbits = blkbits;
    sdio.ds_blkfactor = i_blkbits - blkbits;
    sdio.ds_block_in_file = offset >> blkbits;
    sdio.ds_get_block = get_block;
    sdio.ds_submit_io = submit_io;
    sdio.ds_final_block_in_bio = ~(sector_t)0;
    sdio.ds_request_end = end;
    sdio.ds_next_block_for_io = ~(sector_t)0;

    // Pages to put into bios: two more for zeroing the first and last
    // filesystem block when the I/O is finer.
    if (sdio.ds_blkfactor)
        sdio.ds_pages_in_io = 2;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        unsigned long user_addr = (unsigned long)iov[seg].iov_base;
        sdio.ds_pages_in_io +=
            ((user_addr + iov[seg].iov_len + PAGE_SIZE - 1) / PAGE_SIZE - user_addr / PAGE_SIZE);
    }

    blk_start_plug(&plug);

    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        unsigned long user_addr = (unsigned long)iov[seg].iov_base;
        size_t bytes = iov[seg].iov_len;
        sdio.ds_size += bytes;

        sdio.ds_first_block_in_page = (user_addr & (PAGE_SIZE - 1)) >> blkbits;
        sdio.ds_final_block_in_request = sdio.ds_block_in_file + (bytes >> blkbits);
        sdio.ds_head = 0;
        sdio.ds_tail = 0;
        sdio.ds_curr_page = 0;
        sdio.ds_total_pages = 0;
        if (user_addr & (PAGE_SIZE - 1)) {
            sdio.ds_total_pages++;
            bytes -= PAGE_SIZE - (user_addr & (PAGE_SIZE - 1));
        }
        sdio.ds_total_pages += (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
        sdio.ds_curr_user_address = user_addr;

        retval = do_direct_IO(d, &sdio, &map_bh);

        d->di_result += iov[seg].iov_len -
                        ((sdio.ds_final_block_in_request - sdio.ds_block_in_file) << blkbits);
        if (retval) {
            dio_release_queued_pages(d, &sdio);
            break;
        }
    }

    if (retval == -ENOTBLK)
        retval = 0;

    dio_zero_block(d, &sdio, 1, &map_bh);

    if (sdio.ds_cur_page) {
        ssize_t ret2 = dio_send_cur_page(d, &sdio, &map_bh);
        if (retval == 0)
            retval = ret2;
        page_cache_release(sdio.ds_cur_page);
        sdio.ds_cur_page = nullptr;
    }
    if (sdio.ds_bio)
        dio_bio_submit(d, &sdio);

    blk_finish_plug(&plug);

    // A short transfer at the end of the file leaves pages queued.
    dio_release_queued_pages(d, &sdio);

    // All block lookups are done: writes to the file may go on.
    if (rw == READ && (d->di_flags & DIO_LOCKING))
        mutex_unlock(&d->di_inode->i_mutex);

    BUG_ON(retval == -EIOCBQUEUED);
    if (d->di_is_async && retval == 0 && d->di_result && ((rw == READ) || (d->di_result == (ssize_t)sdio.ds_size)))
        retval = -EIOCBQUEUED;

    if (retval != -EIOCBQUEUED)
        dio_await_completion(d);

    unsigned long irqflags;
    spin_lock_irqsave(&d->di_bio_lock, irqflags);
    unsigned long remaining = --d->di_refcount;
    spin_unlock_irqrestore(&d->di_bio_lock, irqflags);

    if (remaining == 0) {
        retval = dio_complete(d, offset, retval, false);
        // Going on through the cache would fault that page from read()'s
        // copy, which may wait for what the pin must not.
        if (d->di_buffer_refused && retval > 0)
            set_bit(KIF_BUFFER_REFUSED, &iocb->ki_state);
        kmem_cache_free(dio_cache, d);
    } else {
        BUG_ON(retval != -EIOCBQUEUED);
    }
    return retval;
}

static int __init dio_init(void)
{
    dio_cache = kmem_cache_create("dio", sizeof(dio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(dio_init);

EXPORT_SYMBOL(__blockdev_direct_IO);
EXPORT_SYMBOL(dio_end_io);
