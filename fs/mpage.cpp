// Multi-page I/O: a page whose blocks lie contiguously on disk goes whole
// into a bio, and consecutive pages whose blocks continue each other share
// one.  A page that does not fit that picture (it has buffer heads, a hole
// before mapped blocks, scattered blocks, or an allocation failed) falls
// back to the buffer-head path.
#include "buffer_internal.h"
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>

// Every page of a bio built here is completed the same way: reads set or
// clear uptodate and unlock, writes end the page's writeback.
static void mpage_end_io(bio* b, int)
{
    bool uptodate = bio_flagged(b, BIO_UPTODATE);
    for (int i = b->bi_vcnt - 1; i >= 0; i--) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (bio_is_write(b)) {
            if (!uptodate) {
                SetPageError(pg);
                if (pg->mapping)
                    mapping_set_error(pg->mapping, -EIO);
            }
            end_page_writeback(pg);
        } else {
            if (uptodate) {
                SetPageUptodate(pg);
            } else {
                ClearPageUptodate(pg);
                SetPageError(pg);
            }
            unlock_page(pg);
        }
    }
    bio_put(b);
}

static bio* mpage_bio_submit(int rw, bio* b)
{
    b->bi_end_io = mpage_end_io;
    submit_bio(rw, b);
    return nullptr;
}

static bio* mpage_alloc(block_device* bdev, sector_t first_sector, int nr_vecs, gfp_t gfp_flags)
{
    bio* b = bio_alloc(gfp_flags, nr_vecs);
    // Only a reclaim task tries smaller bios: others fall back instead.
    if (b == nullptr && (current->task_flags & TSKF_MEMALLOC)) {
        while (!b && (nr_vecs /= 2))
            b = bio_alloc(gfp_flags, nr_vecs);
    }
    if (b) {
        b->bi_bdev = bdev;
        b->bi_sector = first_sector;
    }
    return b;
}

// The filesystem filled the data of a mapped block itself: the page gets
// buffer heads carrying that state, and the buffer-head path takes over.
static void map_buffer_to_page(page* pg, buffer_head* bh, int page_block)
{
    inode* ino = pg->mapping->a_host;

    if (!page_has_buffers(pg)) {
        // A one-block page just becomes up to date.
        if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            SetPageUptodate(pg);
            return;
        }
        create_empty_buffers(pg, 1ul << ino->i_blkbits, 0);
    }
    buffer_head* head = page_buffers(pg);
    buffer_head* page_bh = head;
    int block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

// ---------------------------------------------------------------------------
// Reading.

static bio* do_mpage_readpage(bio* b, page* pg, unsigned nr_pages, sector_t* last_block_in_bio,
                              buffer_head* map_bh, sector_t* first_logical_block, get_block_t* get_block)
{
    inode* ino = pg->mapping->a_host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    sector_t blocks[MAX_BUF_PER_PAGE];
    unsigned page_block;
    unsigned first_hole = blocks_per_page;
    block_device* bdev = nullptr;
    bool fully_mapped = true;
    unsigned nblocks;
    unsigned relative_block;
    int length;

    if (page_has_buffers(pg))
        goto confused;

    {
        sector_t block_in_file = (sector_t)pg->index << (PAGE_SHIFT - blkbits);
        sector_t last_block = block_in_file + nr_pages * blocks_per_page;
        sector_t last_block_in_file = (i_size_read(ino) + blocksize - 1) >> blkbits;
        if (last_block > last_block_in_file)
            last_block = last_block_in_file;
        page_block = 0;

        // The extent that the last call mapped may cover this page too.
        nblocks = map_bh->b_size >> blkbits;
        if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
            block_in_file < (*first_logical_block + nblocks)) {
            unsigned map_offset = block_in_file - *first_logical_block;
            unsigned last = nblocks - map_offset;
            for (relative_block = 0;; relative_block++) {
                if (relative_block == last) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }

        map_bh->b_page = pg;
        while (page_block < blocks_per_page) {
            map_bh->b_state = 0;
            map_bh->b_size = 0;

            if (block_in_file < last_block) {
                map_bh->b_size = (last_block - block_in_file) << blkbits;
                if (get_block(ino, block_in_file, map_bh, 0))
                    goto confused;
                *first_logical_block = block_in_file;
            }

            if (!buffer_mapped(map_bh)) {
                fully_mapped = false;
                if (first_hole == blocks_per_page)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }

            if (buffer_uptodate(map_bh)) {
                map_buffer_to_page(pg, map_bh, page_block);
                goto confused;
            }

            // A mapped block after a hole, or blocks that do not follow
            // each other on disk.
            if (first_hole != blocks_per_page)
                goto confused;
            if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
                goto confused;

            nblocks = map_bh->b_size >> blkbits;
            for (relative_block = 0;; relative_block++) {
                if (relative_block == nblocks) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }

        if (first_hole != blocks_per_page) {
            zero_user_segment(pg, first_hole << blkbits, PAGE_SIZE);
            // No block at all: the page is all zeros, no I/O.
            if (first_hole == 0) {
                SetPageUptodate(pg);
                unlock_page(pg);
                return b;
            }
        } else if (fully_mapped) {
            SetPageMappedToDisk(pg);
        }

        if (b && (*last_block_in_bio != blocks[0] - 1))
            b = mpage_bio_submit(READ, b);

    alloc_new:
        if (!b) {
            int nr_vecs = min((int)nr_pages, bio_get_nr_vecs(bdev));
            b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), nr_vecs, GFP_KERNEL);
            if (!b)
                goto confused;
        }

        length = first_hole << blkbits;
        if (bio_add_page(b, pg, length, 0) < length) {
            b = mpage_bio_submit(READ, b);
            goto alloc_new;
        }

        relative_block = block_in_file - *first_logical_block;
        nblocks = map_bh->b_size >> blkbits;
        if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
            b = mpage_bio_submit(READ, b);
        else
            *last_block_in_bio = blocks[blocks_per_page - 1];
        return b;
    }

confused:
    if (b)
        b = mpage_bio_submit(READ, b);
    if (!PageUptodate(pg))
        block_read_full_page(pg, get_block);
    else
        unlock_page(pg);
    return b;
}

int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t* get_block)
{
    bio* b = nullptr;
    sector_t last_block_in_bio = 0;
    buffer_head map_bh = {};
    sector_t first_logical_block = 0;
    INIT_LIST_HEAD(&map_bh.b_assoc_buffers);

    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        page* pg = list_entry(pages->prev, page, lru);
        list_del(&pg->lru);
        if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
            b = do_mpage_readpage(b, pg, nr_pages - page_idx, &last_block_in_bio, &map_bh, &first_logical_block,
                                  get_block);
        page_cache_release(pg);
    }
    BUG_ON(!list_empty(pages));
    if (b)
        mpage_bio_submit(READ, b);
    return 0;
}

int mpage_readpage(page* pg, get_block_t* get_block)
{
    sector_t last_block_in_bio = 0;
    buffer_head map_bh = {};
    sector_t first_logical_block = 0;
    INIT_LIST_HEAD(&map_bh.b_assoc_buffers);

    bio* b = do_mpage_readpage(nullptr, pg, 1, &last_block_in_bio, &map_bh, &first_logical_block, get_block);
    if (b)
        mpage_bio_submit(READ, b);
    return 0;
}

// ---------------------------------------------------------------------------
// Writing.

struct mpage_data {
    bio* b;
    sector_t last_block_in_bio;
    get_block_t* get_block;
    unsigned use_writepage;
};

static int __mpage_writepage(page* pg, writeback_control* wbc, void* data)
{
    mpage_data* mpd = static_cast<mpage_data*>(data);
    bio* b = mpd->b;
    address_space* mapping = pg->mapping;
    inode* ino = pg->mapping->a_host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t blocks[MAX_BUF_PER_PAGE];
    unsigned page_block = 0;
    unsigned first_unmapped = blocks_per_page;
    block_device* bdev = nullptr;
    bool boundary = false;
    sector_t boundary_block = 0;
    block_device* boundary_bdev = nullptr;
    int length;
    int ret = 0;
    // One sample of the size, under the page lock, for the whole page.  A
    // truncation sets the new size before it takes this lock to drop the
    // page, and gives the blocks back only after that: the blocks inside
    // either size are still the file's here, and none past it is mapped.
    const loff_t i_size = i_size_read(ino);
    const pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
    const unsigned end_offset = i_size & (PAGE_SIZE - 1);

    // A page wholly past the end is left to the fallback, which drops it;
    // the page straddling the end is zeroed beyond it (a mapping may have
    // written there).
    if (pg->index > end_index || (pg->index == end_index && !end_offset))
        goto confused;
    if (pg->index == end_index)
        zero_user_segment(pg, end_offset, PAGE_SIZE);

    if (page_has_buffers(pg)) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;

        // Dirty data with no disk place, scattered or stale blocks: the
        // page goes the buffer-head way.
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);

        if (first_unmapped)
            goto page_is_mapped;

        // Every buffer unmapped: the page may be all holes.
        goto confused;
    }

    {
        // A page without buffers has never been partly written: it is up
        // to date as a whole.
        BUG_ON(!PageUptodate(pg));
        sector_t block_in_file = (sector_t)pg->index << (PAGE_SHIFT - blkbits);
        sector_t last_block = (i_size - 1) >> blkbits;
        buffer_head map_bh = {};
        INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
        map_bh.b_page = pg;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1u << blkbits;
            if (mpd->get_block(ino, block_in_file, &map_bh, 1))
                goto confused;
            if (buffer_new(&map_bh))
                unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_bdev;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_bdev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

page_is_mapped:
    if (b && mpd->last_block_in_bio != blocks[0] - 1)
        b = mpage_bio_submit(WRITE, b);

alloc_new:
    if (!b) {
        b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev), GFP_NOFS | GFP_URGENT);
        if (!b)
            goto confused;
    }

    length = first_unmapped << blkbits;
    if (bio_add_page(b, pg, length, 0) < length) {
        b = mpage_bio_submit(WRITE, b);
        goto alloc_new;
    }

    // Only now, with the page in a bio, are its buffers clean.
    if (page_has_buffers(pg)) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;
        unsigned buffer_counter = 0;
        do {
            if (buffer_counter++ == first_unmapped)
                break;
            clear_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);

        if (buffer_heads_over_limit && PageUptodate(pg))
            try_to_free_buffers(pg);
    }

    BUG_ON(PageWriteback(pg));
    test_set_page_writeback(pg);
    unlock_page(pg);
    if (boundary || (first_unmapped != blocks_per_page)) {
        b = mpage_bio_submit(WRITE, b);
        if (boundary_block)
            write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    goto out;

confused:
    if (b)
        b = mpage_bio_submit(WRITE, b);
    if (mpd->use_writepage) {
        ret = mapping->a_ops->writepage(pg, wbc);
        mapping_set_error(mapping, ret);
    } else {
        ret = -EAGAIN;
        goto out;
    }
out:
    mpd->b = b;
    return ret;
}

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block)
{
    blk_plug plug;
    int ret;

    blk_start_plug(&plug);
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        mpage_data mpd = {nullptr, 0, get_block, 1};
        ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
        if (mpd.b)
            mpage_bio_submit(WRITE, mpd.b);
    }
    blk_finish_plug(&plug);
    return ret;
}

int mpage_writepage(page* pg, get_block_t* get_block, writeback_control* wbc)
{
    mpage_data mpd = {nullptr, 0, get_block, 0};
    int ret = __mpage_writepage(pg, wbc, &mpd);
    if (mpd.b)
        mpage_bio_submit(WRITE, mpd.b);
    return ret;
}

EXPORT_SYMBOL(mpage_readpage);
EXPORT_SYMBOL(mpage_readpages);
EXPORT_SYMBOL(mpage_writepage);
EXPORT_SYMBOL(mpage_writepages);
