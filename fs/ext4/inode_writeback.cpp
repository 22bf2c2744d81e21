// Dirty file pages to disk: ext4_writepage for pages whose blocks exist
// (or whose data goes through the journal), and the delayed-allocation
// writepages, which gathers runs of dirty pages, allocates their delayed
// blocks in one mapping per run inside a handle, advances the disk size
// and submits the pages through the bio path.
#include <drelm/blkdev.h>
#include <drelm/highmem.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/pagevec.h>
#include <drelm/string.h>
#include <drelm/sched.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "indirect.h"
#include "xattr.h"

// The buffer states a block run is made of.
#define BH_FLAGS ((1 << BH_Uptodate) | (1 << BH_Mapped) | (1 << BH_Delay) | (1 << BH_Unwritten))
static_assert(BH_FLAGS == 0x1221);

// A run was mapped and submitted inside the gathering.
#define MPAGE_DA_EXTENT_TAIL 0x01

namespace {

// The run under construction of one writepages pass.
struct mpage_da_run {
    inode* ino;
    sector_t b_blocknr;  // first logical block of the block run
    size_t b_size;       // bytes of the block run (0: empty)
    unsigned long b_state;
    unsigned long first_page, next_page;  // the page run [first, next)
    writeback_control* wbc;
    int io_done;
    int pages_written;
    int retval;
    bool room_awaited;  // a page was kept out of the pass to wait for room
    bool took_inline;  // this run's handle dropped the inline data
    int inline_size;   // of the data dropped
};

int ext4_bh_delay_or_unwritten(handle_t*, buffer_head* bh)
{
    return (buffer_delay(bh) || buffer_unwritten(bh)) && buffer_dirty(bh);
}

// A block without a disk block of its own and without a reservation.
static bool buffer_hole(buffer_head* bh) { return !buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh); }

// A dirty hole: stores reached it without the fault that reserves blocks
// (a transfer through a page pinned before the size grew over it).
static bool buffer_unreserved(buffer_head* bh) { return buffer_dirty(bh) && buffer_hole(bh); }

static int ext4_bh_delay_unwritten_or_unreserved(handle_t* handle, buffer_head* bh)
{
    return ext4_bh_delay_or_unwritten(handle, bh) || buffer_unreserved(bh);
}

int bget_one(handle_t*, buffer_head* bh)
{
    get_bh(bh);
    return 0;
}

int bput_one(handle_t*, buffer_head* bh)
{
    put_bh(bh);
    return 0;
}

// The first block past the end of file: blocks from there on are not
// the file's, and writeback neither allocates nor waits for them.
sector_t eof_block_of(inode* i)
{
    return (sector_t)((i_size_read(i) + (1 << i->i_blkbits) - 1) >> i->i_blkbits);
}

unsigned int page_len_at(inode* i, page* pg)
{
    loff_t size = i_size_read(i);
    if (pg->index == (unsigned long)(size >> PAGE_SHIFT))
        return size & ~PAGE_MASK;
    return PAGE_SIZE;
}

// Writes a page of journalled data through the journal.  A page that
// stays dirty for blocks not yet mapped keeps its mark of journalled data.
int __ext4_journalled_writepage(page* pg, writeback_control* wbc, unsigned int len, bool stays_dirty)
{
    address_space* mapping = pg->mapping;
    inode* i = mapping->a_host;
    buffer_head* page_bufs = nullptr;
    handle_t* handle = nullptr;
    int ret = 0, err = 0;
    int inline_data = ext4_has_inline_data(i);
    buffer_head* inode_bh = nullptr;

    if (!stays_dirty)
        ClearPageChecked(pg);

    if (inline_data) {
        BUG_ON(pg->index != 0);
        BUG_ON(len > (unsigned)ext4_get_max_inline_size(i));
        inode_bh = ext4_journalled_write_inline_data(i, len, pg);
        if (inode_bh == nullptr) {
            unlock_page(pg);
            return 0;
        }
    } else {
        page_bufs = page_buffers(pg);
        ext4_walk_page_buffers(handle, page_bufs, 0, len, nullptr, bget_one);
    }
    // The buffers stay referenced when the page goes away.
    unlock_page(pg);

    handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, ext4_writepage_trans_blocks(i));
    if (IS_ERR(handle)) {
        ret = PTR_ERR(handle);
        if (!inline_data)
            ext4_walk_page_buffers(nullptr, page_bufs, 0, len, nullptr, bput_one);
        goto out;
    }

    BUG_ON(!ext4_handle_valid(handle));

    // The data mode changes only while no handle runs.  Changed since the
    // page was chosen for the journal, it is written here as the new mode
    // writes it, for the caller that waits for it.
    if (!inline_data && !ext4_should_journal_data(i)) {
        ext4_journal_stop(handle);
        lock_page(pg);
        ext4_walk_page_buffers(nullptr, page_bufs, 0, len, nullptr, bput_one);
        if (pg->mapping != mapping) {
            unlock_page(pg);
            return 0;
        }
        wait_on_page_writeback(pg);
        SetPageChecked(pg);
        return ext4_writepage(pg, wbc);
    }

    if (inline_data) {
        ret = ext4_journal_get_write_access(handle, inode_bh);
        err = ext4_handle_dirty_metadata(handle, i, inode_bh);
    } else {
        ret = ext4_walk_page_buffers(handle, page_bufs, 0, len, nullptr, do_journal_get_write_access);
        err = ext4_walk_page_buffers(handle, page_bufs, 0, len, nullptr, write_end_fn);
    }
    if (ret == 0)
        ret = err;
    EXT4_I(i)->i_datasync_tid = handle->h_transaction->t_tid;
    err = ext4_journal_stop(handle);
    if (!ret)
        ret = err;

    if (!inline_data)
        ext4_walk_page_buffers(nullptr, page_bufs, 0, len, nullptr, bput_one);
    ext4_set_inode_state(i, EXT4_STATE_JDATA);
out:
    brelse(inode_bh);
    return ret;
}

// Submits the pages of the run; with a mapping, the run's delayed and
// unwritten buffers first take their new blocks.
int mpage_da_submit_io(mpage_da_run* mpd, ext4_map_request* map)
{
    pagevec pvec;
    unsigned long index, end;
    int ret = 0, err, nr_pages, n;
    inode* i = mpd->ino;
    address_space* mapping = i->i_mapping;
    unsigned int len;
    buffer_head *bh, *page_bufs = nullptr;
    sector_t pblock = 0, cur_logical = 0;
    struct ext4_io_submit io_submit;

    BUG_ON(mpd->next_page <= mpd->first_page);
    memset(&io_submit, 0, sizeof(io_submit));
    sector_t eof_block = eof_block_of(i);
    // Every page of the run: the mapped dirty buffers are written too.
    index = mpd->first_page;
    end = mpd->next_page - 1;

    pagevec_init(&pvec, 0);
    while (index <= end) {
        nr_pages = pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE);
        if (nr_pages == 0)
            break;
        for (n = 0; n < nr_pages; n++) {
            int skip_page = 0;
            bool keep_dirty = false;
            unsigned int block_start = 0;
            page* pg = pvec.pages[n];

            index = pg->index;
            if (index > end)
                break;

            len = page_len_at(i, pg);
            cur_logical = index << (PAGE_SHIFT - i->i_blkbits);
            if (map)
                pblock = map->m_pblk + (cur_logical - map->m_lblk);
            index++;

            BUG_ON(!PageLocked(pg));
            BUG_ON(PageWriteback(pg));

            bh = page_bufs = page_buffers(pg);
            do {
                if (map && (cur_logical >= map->m_lblk) && (cur_logical <= (map->m_lblk + (map->m_len - 1)))) {
                    if (buffer_delay(bh)) {
                        clear_buffer_delay(bh);
                        bh->b_blocknr = pblock;
                    }
                    if (buffer_unwritten(bh) || buffer_mapped(bh))
                        BUG_ON(bh->b_blocknr != pblock);
                    if (map->m_flags & EXT4_MAP_UNINIT)
                        set_buffer_uninit(bh);
                    clear_buffer_unwritten(bh);
                }

                // A block whose allocation failed keeps the page dirty.  So
                // does one the size grew over after the page was gathered (a
                // truncation upwards on the other CPU), for the next pass to
                // reserve; but the page is written now, so that a block the
                // run just gave it never reaches the disk's tree without
                // its data.
                if (cur_logical < eof_block && ext4_bh_delay_or_unwritten(nullptr, bh))
                    skip_page = 1;
                else if (block_start < len && buffer_unreserved(bh))
                    keep_dirty = true;
                block_start += bh->b_size;
                bh = bh->b_this_page;
                cur_logical++;
                pblock++;
            } while (bh != page_bufs);

            if (skip_page) {
                unlock_page(pg);
                continue;
            }

            clear_page_dirty_for_io(pg);
            if (keep_dirty)
                redirty_page_for_writepage(mpd->wbc, pg);
            err = ext4_bio_write_page(&io_submit, pg, len, mpd->wbc);
            if (!err)
                mpd->pages_written++;
            // The other pages are still locked: go on with them.
            if (ret == 0)
                ret = err;
        }
        pagevec_release(&pvec);
    }
    ext4_io_submit(&io_submit);
    return ret;
}

// Drops the run's pages after an allocation failure that cannot be
// helped: their data cannot be written.  They leave the cache clean,
// their delayed blocks giving back what they reserved, so that no later
// pass meets them again; fsync hears of the loss through the mapping.
void ext4_da_block_invalidatepages(mpage_da_run* mpd, int err)
{
    int nr_pages, n;
    pgoff_t index, end;
    pagevec pvec;
    inode* i = mpd->ino;
    address_space* mapping = i->i_mapping;
    ext4_lblk_t start, last;

    index = mpd->first_page;
    end = mpd->next_page - 1;

    start = index << (PAGE_SHIFT - i->i_blkbits);
    last = ((end + 1) << (PAGE_SHIFT - i->i_blkbits)) - 1;

    // Recorded before the pages go: an fsync on the other CPU that finds
    // them gone must find the loss too.
    mapping_set_error(mapping, err);
    pagevec_init(&pvec, 0);
    while (index <= end) {
        nr_pages = pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE);
        if (nr_pages == 0)
            break;
        for (n = 0; n < nr_pages; n++) {
            page* pg = pvec.pages[n];
            if (pg->index > end)
                break;
            BUG_ON(!PageLocked(pg));
            BUG_ON(PageWriteback(pg));
            truncate_inode_page(mapping, pg);
            unlock_page(pg);
        }
        index = pvec.pages[nr_pages - 1]->index + 1;
        pagevec_release(&pvec);
    }
    // The extent-status entries go only now: the pages above looked there
    // for the other delayed blocks of their clusters, whose reservation
    // goes with the last of them.
    ext4_es_remove_extent(i, start, last - start + 1);
}

void ext4_print_free_blocks(inode* i)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    super_block* sb = i->i_sb;

    ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld", (long long)EXT4_C2B(sbi, ext4_count_free_clusters(sb)));
    ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
    ext4_msg(sb, KERN_CRIT, "free_blocks=%lld",
             (long long)EXT4_C2B(sbi, percpu_counter_sum(&sbi->s_freeclusters_counter)));
    ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld",
             (long long)EXT4_C2B(sbi, percpu_counter_sum(&sbi->s_dirtyclusters_counter)));
    ext4_msg(sb, KERN_CRIT, "Block reservation details");
    ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(i)->i_reserved_data_blocks);
    ext4_msg(sb, KERN_CRIT, "i_reserved_meta_blocks=%u", EXT4_I(i)->i_reserved_meta_blocks);
}

bool put_back_inline_data(handle_t* handle, mpage_da_run* mpd)
{
    inode* i = mpd->ino;
    mpd->took_inline = false;
    if (ext4_has_inline_data(i))
        return false;
    // Locked in the run.
    page* pg = find_get_page(i->i_mapping, 0);
    BUG_ON(!pg || !PageLocked(pg));
    int err = ext4_da_restore_inline_data(handle, i, pg, mpd->inline_size);
    page_cache_release(pg);
    return !err;
}

void mpage_da_map_and_submit(mpage_da_run* mpd)
{
    int err, blks, get_blocks_flags;
    ext4_map_request map, *mapp = nullptr;
    sector_t next = mpd->b_blocknr;
    unsigned max_blocks = mpd->b_size >> mpd->ino->i_blkbits;
    loff_t disksize;
    handle_t* handle = nullptr;

    // Nothing gathered, or all mapped already: only submit.
    if ((mpd->b_size == 0) || ((mpd->b_state & (1 << BH_Mapped)) && !(mpd->b_state & (1 << BH_Delay)) &&
                               !(mpd->b_state & (1 << BH_Unwritten))))
        goto submit_io;

    handle = ext4_journal_current_handle();
    BUG_ON(!handle);

    map.m_lblk = next;
    map.m_len = max_blocks;
    get_blocks_flags = EXT4_GET_BLOCKS_CREATE;
    // Block 0 of a run that took the inline bytes out of the inode gets a
    // written extent, its data ordered before the commit: an unwritten one
    // is converted only once the I/O ends, in a later handle, and a cut
    // after this handle's commit would read zeroes where those bytes were.
    if (ext4_should_dioread_nolock(mpd->ino) && !mpd->took_inline)
        get_blocks_flags |= EXT4_GET_BLOCKS_IO_CREATE_EXT;
    // Delayed blocks were reserved: the allocation must not count them again.
    if (mpd->b_state & (1 << BH_Delay))
        get_blocks_flags |= EXT4_GET_BLOCKS_DELALLOC_RESERVE;

    blks = ext4_map_blocks(handle, mpd->ino, &map, get_blocks_flags);
    if (blks < 0) {
        super_block* sb = mpd->ino->i_sb;

        err = blks;
        // Without block 0 the inline bytes must stay where they were: this
        // handle's commit, or the retry's forced one, would record the file
        // with neither.
        bool inline_back = mpd->took_inline && next == 0 && put_back_inline_data(handle, mpd);
        // The pages stay dirty for a later pass.
        if (err == -EAGAIN)
            goto submit_io;

        // Space the running transaction frees comes back once it commits;
        // a refused group's space does not count.
        if (err == -ENOSPC && ext4_count_free_clusters(sb)) {
            mpd->retval = err;
            goto submit_io;
        }

        // Writepage cannot make progress with these pages either: they
        // would come back for ever.  Their data is dropped, loudly, also
        // when the error aborted the volume meanwhile (the abort does not
        // say which file lost what), but once for the inode however many
        // runs it loses.
        if (!test_and_set_bit(EXT4_STATE_DA_DATA_LOST, &EXT4_I(mpd->ino)->i_state_flags)) {
            ext4_msg(sb, KERN_CRIT,
                     "delayed block allocation failed for inode %lu at logical offset %llu with max blocks %zd "
                     "with error %d",
                     mpd->ino->i_ino, (unsigned long long)next, mpd->b_size >> mpd->ino->i_blkbits, err);
            ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost");
            if (err == -ENOSPC)
                ext4_print_free_blocks(mpd->ino);
        }
        ext4_da_block_invalidatepages(mpd, err);
        // Page 0 is gone and the bytes are in the inode again: the file is
        // inline once more, so that a later write or fault builds page 0
        // from them before any other page, as the first conversion did.
        if (inline_back)
            ext4_set_inode_state(mpd->ino, EXT4_STATE_MAY_INLINE_DATA);
        mpd->io_done = 1;
        return;
    }
    BUG_ON(blks == 0);

    mapp = &map;
    if (map.m_flags & EXT4_MAP_NEW) {
        block_device* bdev = mpd->ino->i_sb->s_bdev;
        for (unsigned n = 0; n < map.m_len; n++)
            unmap_underlying_metadata(bdev, map.m_pblk + n);
        // The data is only sent below, and may still wait in a plug or the
        // device's queue when a commit writes the new mapping and size: in
        // ordered mode that commit must wait for it, or a power cut leaves
        // the file holding what the blocks held before, another file's bytes.
        if (!(map.m_flags & EXT4_MAP_UNWRITTEN) && ext4_should_order_data(mpd->ino)) {
            err = ext4_jbd2_file_inode(handle, mpd->ino);
            if (err) {
                // Only an aborted journal refuses.
                mpd->retval = err;
                goto submit_io;
            }
        }
    }

    // The disk size follows the allocation, never past the file size. The
    // size is read once: an append on the other CPU between two reads
    // would take the disk size past the blocks mapped here.
    disksize = ((loff_t)next + blks) << mpd->ino->i_blkbits;
    if (loff_t isize = i_size_read(mpd->ino); disksize > isize)
        disksize = isize;
    if (disksize > EXT4_I(mpd->ino)->i_disksize) {
        down_write(&EXT4_I(mpd->ino)->i_data_sem);
        if (disksize > EXT4_I(mpd->ino)->i_disksize)
            EXT4_I(mpd->ino)->i_disksize = disksize;
        up_write(&EXT4_I(mpd->ino)->i_data_sem);
        err = ext4_mark_inode_dirty(handle, mpd->ino);
        if (err)
            ext4_error(mpd->ino->i_sb, "Failed to mark inode %lu dirty", mpd->ino->i_ino);
    }

submit_io:
    // A page that could not be sent stays dirty; the pass reports it
    // rather than end as if it had been written.
    err = mpage_da_submit_io(mpd, mapp);
    if (err && !mpd->retval)
        mpd->retval = err;
    mpd->io_done = 1;
}

void mpage_add_bh_to_extent(mpage_da_run* mpd, sector_t logical, size_t b_size, unsigned long b_state)
{
    sector_t next;
    int nrblocks = mpd->b_size >> mpd->ino->i_blkbits;

    // One mapping call allocates at most 8 MiB; a block-mapped file
    // needs journal credits per block and stops at 64.
    if (nrblocks >= (int)(8 * 1024 * 1024 / mpd->ino->i_sb->s_blocksize))
        goto flush_it;
    if (!ext4_test_inode_flag(mpd->ino, EXT4_INODE_EXTENTS) && nrblocks >= (int)EXT4_MAX_TRANS_DATA)
        goto flush_it;

    if (mpd->b_size == 0) {
        mpd->b_blocknr = logical;
        mpd->b_size = b_size;
        mpd->b_state = b_state & BH_FLAGS;
        return;
    }

    next = mpd->b_blocknr + nrblocks;
    if (logical == next && (b_state & BH_FLAGS) == mpd->b_state) {
        mpd->b_size += b_size;
        return;
    }

flush_it:
    mpage_da_map_and_submit(mpd);
}

// A dirty page without buffers: an invalidation released them while the
// page was clean and held by someone else, and it was dirtied since (a
// direct read into it).  Its blocks are looked up again, and a hole in it
// is reserved as a store into it would have reserved it; the blocks past
// the size get none.  Without the space for a hole the page goes back to no
// buffers and no reservations, still dirty, to be tried again.
int ext4_da_restore_page_buffers(inode* i, page* pg)
{
    const unsigned blocksize = i->i_sb->s_blocksize;
    const loff_t size = i_size_read(i);
    loff_t pos = (loff_t)pg->index << PAGE_SHIFT;
    sector_t iblock = (sector_t)pg->index << (PAGE_SHIFT - i->i_blkbits);

    create_empty_buffers(pg, blocksize, 0);
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        if (pos >= size) {
            clear_buffer_dirty(bh);
        } else if (int err = ext4_da_get_block_prep(i, iblock, bh, 1)) {
            // The release of the buffers takes the page's dirty mark too.
            do_invalidatepage(pg, 0);
            __set_page_dirty_nobuffers(pg);
            return err;
        }
        clear_buffer_new(bh);
        pos += blocksize;
        iblock++;
    } while ((bh = bh->b_this_page) != head);
    return 0;
}

// An unreserved block whose space could not be had: its bytes cannot be
// kept, so the page takes back the zeroes the file holds there, so that
// no read sees what the disk never will, and fsync hears of the loss
// unless the block held nothing but zeroes.
static void ext4_drop_unplaceable(inode* i, page* pg, buffer_head* bh, sector_t logical, int err)
{
    clear_buffer_dirty(bh);
    if (!memchr_inv(bh->b_data, 0, bh->b_size))
        return;
    ext4_warning(i->i_sb, "ino %lu: no space for block %llu, stored into through a pinned page (%d)", i->i_ino,
                 (unsigned long long)logical, err);
    zero_user(pg, bh_offset(bh), bh->b_size);
    mapping_set_error(pg->mapping, err);
}

// The page's unreserved blocks inside the size are looked up and reserved
// now, as the fault would have reserved them, before any of its blocks
// joins a run.  Space comes back as other runs are allocated (their tree
// blocks were reserved for the worst case), or as files are truncated or
// deleted: unless the inode is going away, a refused block keeps the
// whole page out of the pass, dirty, its bytes in memory.  Kept whole, the
// page has no block a run allocates and a commit links while its data is
// still in memory.  Returns whether the page may join.
static bool ext4_da_reserve_unreserved(mpage_da_run* mpd, page* pg, sector_t eof_block, bool may_keep)
{
    inode* i = mpd->ino;
    sector_t logical = (sector_t)pg->index << (PAGE_SHIFT - i->i_blkbits);
    bool keep = false;
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        if (!keep && logical < eof_block && buffer_unreserved(bh)) {
            int err = ext4_da_get_block_prep(i, logical, bh, 1);
            clear_buffer_new(bh);
            // A block of zeroes needs no space: the file's hole holds them.
            // A transfer still in flight may fill it later: its end marks
            // the page's buffers dirty again, for the next write-out.
            if (err == -ENOSPC && may_keep && memchr_inv(bh->b_data, 0, bh->b_size))
                keep = true;
            else if (err)
                ext4_drop_unplaceable(i, pg, bh, logical, err);
        }
        logical++;
    } while ((bh = bh->b_this_page) != head);
    if (keep)
        mpd->room_awaited = true;
    return !keep;
}

// Gathers the next run of dirty pages (locking them); returns
// MPAGE_DA_EXTENT_TAIL when a run was mapped and submitted inside.
int write_cache_pages_da(handle_t* handle, address_space* mapping, writeback_control* wbc, mpage_da_run* mpd,
                         pgoff_t* done_index, bool may_keep_for_room)
{
    buffer_head *bh, *head;
    inode* i = mapping->a_host;
    pagevec pvec;
    unsigned int nr_pages;
    sector_t logical;
    pgoff_t index, end;
    long nr_to_write = wbc->nr_to_write;
    int tag, ret = 0;

    memset(mpd, 0, sizeof(*mpd));
    mpd->wbc = wbc;
    mpd->ino = i;
    pagevec_init(&pvec, 0);
    index = wbc->range_start >> PAGE_SHIFT;
    end = wbc->range_end >> PAGE_SHIFT;

    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
        tag = PAGECACHE_TAG_TOWRITE;
    else
        tag = PAGECACHE_TAG_DIRTY;

    *done_index = index;
    while (index <= end) {
        nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                      min(end - index, (pgoff_t)PAGEVEC_SIZE - 1) + 1);
        if (nr_pages == 0)
            return 0;

        for (unsigned n = 0; n < nr_pages; n++) {
            page* pg = pvec.pages[n];

            // The page may have been truncated meanwhile, but its index
            // stays: the reference keeps it.
            if (pg->index > end)
                goto out;

            *done_index = pg->index + 1;

            // A gap: write what was gathered first.
            if ((mpd->next_page != pg->index) && (mpd->next_page != mpd->first_page)) {
                mpage_da_map_and_submit(mpd);
                goto ret_extent_tail;
            }

            lock_page(pg);

            if (!PageDirty(pg) || (PageWriteback(pg) && (wbc->sync_mode == WB_SYNC_NONE)) ||
                unlikely(pg->mapping != mapping)) {
                unlock_page(pg);
                continue;
            }

            wait_on_page_writeback(pg);
            BUG_ON(PageWriteback(pg));

            if (!page_has_buffers(pg)) {
                // Without its blocks the page cannot be written now: it
                // stays dirty, and fsync says why.
                if (int err = ext4_da_restore_page_buffers(i, pg)) {
                    mapping_set_error(mapping, err);
                    unlock_page(pg);
                    continue;
                }
            }

            // Before the inline bytes go: a page kept out keeps them.
            sector_t eof_block = eof_block_of(i);
            if (!ext4_da_reserve_unreserved(mpd, pg, eof_block, may_keep_for_room)) {
                unlock_page(pg);
                continue;
            }

            // Blocks are about to be created for the first page: the
            // inline data goes.
            if (ext4_has_inline_data(i)) {
                // Only page 0 can take the inline bytes out: a page dirtied
                // without it, while a lost run put them back, would leave
                // them nowhere.  It cannot be written; it goes as the run
                // did, and fsync says so.
                if (pg->index != 0 || ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
                    mapping_set_error(mapping, -EIO);
                    truncate_inode_page(mapping, pg);
                    unlock_page(pg);
                    continue;
                }
                mpd->inline_size = ext4_get_inline_size(i);
                ext4_destroy_inline_data(handle, i);
                mpd->took_inline = true;
            }

            if (mpd->next_page != pg->index)
                mpd->first_page = pg->index;
            mpd->next_page = pg->index + 1;
            logical = (sector_t)pg->index << (PAGE_SHIFT - i->i_blkbits);

            head = page_buffers(pg);
            bh = head;
            do {
                BUG_ON(buffer_locked(bh));
                // Unallocated blocks of the page are allocated with the
                // run; writepage cannot do it.
                if (logical < eof_block && ext4_bh_delay_or_unwritten(nullptr, bh)) {
                    mpage_add_bh_to_extent(mpd, logical, bh->b_size, bh->b_state);
                    if (mpd->io_done)
                        goto ret_extent_tail;
                } else if (buffer_dirty(bh) && buffer_mapped(bh)) {
                    if (mpd->b_size == 0)
                        mpd->b_state = bh->b_state & BH_FLAGS;
                }
                logical++;
            } while ((bh = bh->b_this_page) != head);

            if (nr_to_write > 0) {
                nr_to_write--;
                // An integrity pass goes on: pages dirtied before it
                // started must all be written.
                if (nr_to_write == 0 && wbc->sync_mode == WB_SYNC_NONE)
                    goto out;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    return 0;
ret_extent_tail:
    ret = MPAGE_DA_EXTENT_TAIL;
out:
    pagevec_release(&pvec);
    cond_resched();
    return ret;
}

// Consecutive dirty pages from idx whose blocks are all unallocated.
pgoff_t ext4_num_dirty_pages(inode* i, pgoff_t idx, unsigned int max_pages)
{
    address_space* mapping = i->i_mapping;
    pgoff_t index;
    pagevec pvec;
    pgoff_t num = 0;
    int nr_pages, done = 0;

    if (max_pages == 0)
        return 0;
    pagevec_init(&pvec, 0);
    while (!done) {
        index = idx;
        nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, (pgoff_t)PAGEVEC_SIZE);
        if (nr_pages == 0)
            break;
        for (int n = 0; n < nr_pages; n++) {
            page* pg = pvec.pages[n];
            buffer_head *bh, *head;

            lock_page(pg);
            if (unlikely(pg->mapping != mapping) || !PageDirty(pg) || PageWriteback(pg) || pg->index != idx) {
                done = 1;
                unlock_page(pg);
                break;
            }
            if (page_has_buffers(pg)) {
                bh = head = page_buffers(pg);
                do {
                    if (!buffer_delay(bh) && !buffer_unwritten(bh))
                        done = 1;
                    bh = bh->b_this_page;
                } while (!done && (bh != head));
            }
            unlock_page(pg);
            if (done)
                break;
            idx++;
            num++;
            if (num >= max_pages) {
                done = 1;
                break;
            }
        }
        pagevec_release(&pvec);
    }
    return num;
}

int ext4_da_writepages_trans_blocks(inode* i)
{
    int max_blocks = EXT4_I(i)->i_reserved_data_blocks;

    // A block-mapped file needs credits per block: its runs are capped.
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS) && (max_blocks > (int)EXT4_MAX_TRANS_DATA))
        max_blocks = EXT4_MAX_TRANS_DATA;
    return ext4_chunk_trans_blocks(i, max_blocks);
}

int ext4_bh_unreserved(handle_t*, buffer_head* bh) { return buffer_unreserved(bh); }

// Whether this writer may start a handle: not the journal's commit (it
// writes ordered data and waits for no handle), not a caller inside a
// handle of its own, not reclaim.
bool writer_may_start_handle(inode* i)
{
    jbd2_journal* journal = EXT4_SB(i->i_sb)->s_journal;
    if (ext4_journal_current_handle() || (current->task_flags & TSKF_MEMALLOC))
        return false;
    return !journal || current != journal->j_task;
}

// A page of journalled data is dirtied without its buffers, so a store
// through a pin that no fault mapped leaves its bytes in a clean hole of
// the page.  Such a block inside the size is marked dirty, as a page of
// ordered data has it, so that the write-out gives it its disk block and
// a change of the data mode still finds it; a block of zeroes keeps its
// hole.
static int ext4_bh_mark_stored_hole(handle_t*, buffer_head* bh)
{
    if (!buffer_dirty(bh) && buffer_hole(bh) && (PageUptodate(bh->b_page) || buffer_uptodate(bh)) &&
        memchr_inv(bh->b_data, 0, bh->b_size))
        set_buffer_dirty(bh);
    return 0;
}

static void ext4_mark_stored_holes(page* pg, unsigned int len)
{
    ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, ext4_bh_mark_stored_hole);
}

// A block of such a page written in a mode that writes only dirty buffers:
// one with its disk block is marked dirty, its data being the page's.
static int ext4_bh_dirty_written(handle_t*, buffer_head* bh)
{
    if (buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (PageUptodate(bh->b_page) || buffer_uptodate(bh))) {
        set_buffer_uptodate(bh);
        set_buffer_dirty(bh);
    }
    return 0;
}

// Without delayed allocation, blocks inside the size that stores reached
// without the fault that maps them (a transfer through a page pinned
// before the size grew over it) get their disk blocks here.  A handle
// comes before the page lock, as in write_begin: the page, left dirty, is
// unlocked for it and checked again after.  Returns the handle with the
// page locked again and its dirty mark taken for this write-out; nullptr
// with the page unlocked when there is nothing left to write, as someone
// else wrote or truncated it meanwhile; an error with the page unlocked
// and dirty.  *journals_page says that the page's data is journalled: it
// goes into the journal inside the handle.
handle_t* ext4_map_unreserved(page* pg, writeback_control* wbc, unsigned int* len, bool* journals_page)
{
    address_space* mapping = pg->mapping;
    inode* i = mapping->a_host;
    // The mapping and the journalling of every block of the page, in
    // whichever data mode the file is found under the handle.
    const int blocks_per_page = PAGE_SIZE >> i->i_blkbits;
    const int credits = ext4_meta_trans_blocks(i, blocks_per_page, 0) + blocks_per_page;
    *journals_page = false;

    redirty_page_for_writepage(wbc, pg);
    get_page(pg);
    unlock_page(pg);
    handle_t* handle;
    for (;;) {
        handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, credits);
        if (IS_ERR(handle)) {
            page_cache_release(pg);
            return handle;
        }
        lock_page(pg);
        // A write-out started meanwhile ends without the handle: the end
        // of its I/O may need one of its own.
        if (!PageWriteback(pg))
            break;
        unlock_page(pg);
        ext4_journal_stop(handle);
        wait_on_page_writeback(pg);
    }
    if (pg->mapping != mapping || !page_has_buffers(pg) || !clear_page_dirty_for_io(pg)) {
        unlock_page(pg);
        page_cache_release(pg);
        ext4_journal_stop(handle);
        return nullptr;
    }
    page_cache_release(pg);
    // The data mode changes only while no handle runs: under ours it is
    // read again, and a page that left this mode is written as before.
    if (!ext4_keeps_unreserved(i) || ext4_writes_delayed(i))
        return handle;
    const bool journalled = ext4_should_journal_data(i);
    *journals_page = journalled;

    // The size is read under the page lock: a truncation down on the other
    // CPU frees the blocks past its size only after it had the page.
    *len = page_len_at(i, pg);
    // Stores that landed in holes while the page was unlocked dirtied it
    // alone, and the dirty mark taken now covers them: the holes are
    // tested again.
    if (journalled)
        ext4_mark_stored_holes(pg, *len);
    sector_t logical = (sector_t)pg->index << (PAGE_SHIFT - i->i_blkbits);
    bool mapped = false;
    buffer_head *head = page_buffers(pg), *bh = head;
    for (unsigned int start = 0; start < *len; start += bh->b_size, bh = bh->b_this_page, logical++) {
        if (buffer_unreserved(bh)) {
            if (PageUptodate(pg))
                set_buffer_uptodate(bh);
            int err = ext4_get_block(i, logical, bh, 1);
            if (err)
                ext4_drop_unplaceable(i, pg, bh, logical, err);
            else
                mapped = true;
        }
        if (bh->b_this_page == head)
            break;
    }
    // The commit writes the page before the blocks are the file's: new
    // ones, and preallocated ones that the mapping made written.  Without
    // ordered data, the bytes of journalled blocks go into the journal in
    // this handle, so that no commit links the blocks without them.
    if (mapped && journalled)
        SetPageChecked(pg);
    else if (mapped && ext4_should_order_data(i))
        ext4_jbd2_file_inode(handle, i);
    return handle;
}

}  // namespace

int ext4_writepage(page* pg, writeback_control* wbc)
{
    int ret = 0;
    unsigned int len;
    buffer_head* page_bufs = nullptr;
    inode* i = pg->mapping->a_host;
    struct ext4_io_submit io_submit;
    handle_t* handle = nullptr;
    bool journals_page = false, stays_dirty = false;

    len = page_len_at(i, pg);

    if (!page_has_buffers(pg)) {
        // Nothing here knows its blocks (an invalidation released them
        // while someone held the page): the data stays in memory for
        // writepages, which looks them up again.
        redirty_page_for_writepage(wbc, pg);
        unlock_page(pg);
        return 0;
    }
    if (ext4_keeps_unreserved(i) && (PageChecked(pg) || ext4_should_journal_data(i)))
        ext4_mark_stored_holes(pg, len);
    if (ext4_keeps_unreserved(i) && !ext4_writes_delayed(i) && writer_may_start_handle(i) &&
        ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, ext4_bh_unreserved)) {
        handle = ext4_map_unreserved(pg, wbc, &len, &journals_page);
        if (IS_ERR(handle))
            return PTR_ERR(handle);
        if (!handle)
            return 0;
    }
    page_bufs = page_buffers(pg);
    // Blocks without a disk block cannot be written here (the journal
    // commit reaches this too, for ordered data): the page stays dirty
    // for writepages, or for a writer that maps them, and its allocated
    // blocks are written now.
    if (ext4_walk_page_buffers(nullptr, page_bufs, 0, len, nullptr,
                               ext4_keeps_unreserved(i) ? ext4_bh_delay_unwritten_or_unreserved
                                                        : ext4_bh_delay_or_unwritten)) {
        redirty_page_for_writepage(wbc, pg);
        stays_dirty = true;
        if (current->task_flags & TSKF_MEMALLOC) {
            // Reclaim gains nothing from a partial write.
            WARN_ON_ONCE((current->task_flags & (TSKF_MEMALLOC | TSKF_KSWAPD)) == TSKF_MEMALLOC);
            unlock_page(pg);
            return 0;
        }
    }

    if (PageChecked(pg) && ext4_should_journal_data(i)) {
        // It starts a handle after unlocking the page: a handle of its own,
        // or it joins the one that mapped the page's blocks.
        if (handle && !journals_page) {
            ext4_journal_stop(handle);
            handle = nullptr;
        }
        ret = __ext4_journalled_writepage(pg, wbc, len, stays_dirty);
        if (handle) {
            int err = ext4_journal_stop(handle);
            if (!ret)
                ret = err;
        }
        return ret;
    }

    // Dirtied as journalled data, its buffers were left clean; this mode
    // writes dirty buffers only (the data mode changed since).
    if (PageChecked(pg)) {
        ext4_walk_page_buffers(nullptr, page_bufs, 0, len, nullptr, ext4_bh_dirty_written);
        ClearPageChecked(pg);
    }
    memset(&io_submit, 0, sizeof(io_submit));
    ret = ext4_bio_write_page(&io_submit, pg, len, wbc);
    ext4_io_submit(&io_submit);
    if (handle) {
        int err = ext4_journal_stop(handle);
        if (!ret)
            ret = err;
    }
    return ret;
}

bool ext4_writes_delayed(const inode* i) { return i->i_mapping->a_ops->writepages == ext4_da_writepages; }

// Without delayed allocation ext4_writepage maps them (and journals them
// with journalled data), unless the inode holds its bytes.
bool ext4_keeps_unreserved(inode* i) { return ext4_writes_delayed(i) || !ext4_has_inline_data(i); }

int ext4_da_writepages(address_space* mapping, writeback_control* wbc)
{
    pgoff_t index;
    int range_whole = 0;
    handle_t* handle = nullptr;
    mpage_da_run mpd;
    inode* i = mapping->a_host;
    unsigned int max_pages;
    int range_cyclic, cycled = 1, io_done = 0;
    int needed_blocks, ret = 0, room_waits = 0;
    long desired_nr_to_write, nr_to_writebump = 0;
    loff_t range_start = wbc->range_start;
    ext4_incore_super* sbi = EXT4_SB(mapping->a_host->i_sb);
    pgoff_t done_index = 0;
    pgoff_t end;
    blk_plug plug;

    // No pages, no handle: the journal inode's last iput at unmount
    // must not start one.
    if (!mapping->a_nrpages || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        return 0;

    // An aborted volume is read-only; say so at once.
    if (unlikely(ext4_test_mount_flag(i->i_sb, EXT4_MF_FS_ABORTED)))
        return -EROFS;

    // Nothing reaches a frozen volume, not even a commit: its dirty pages
    // (one kept back for want of room survives the freeze's sync) wait
    // for the thaw.  Holding the level makes a freeze wait for this pass.
    if (!__sb_start_write(i->i_sb, SB_FREEZE_FS, false))
        return -EBUSY;

    if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
        range_whole = 1;

    range_cyclic = wbc->range_cyclic;
    if (wbc->range_cyclic) {
        index = mapping->a_writeback_index;
        if (index)
            cycled = 0;
        wbc->range_start = (loff_t)index << PAGE_SHIFT;
        wbc->range_end = LLONG_MAX;
        wbc->range_cyclic = 0;
        end = -1;
    } else {
        index = wbc->range_start >> PAGE_SHIFT;
        end = wbc->range_end >> PAGE_SHIFT;
    }
    // The first page written takes the inline bytes out of the inode:
    // page 0, which holds them, must be that page, or the commit of
    // another page's blocks and size leaves them nowhere.
    if (ext4_has_inline_data(i) && index) {
        index = 0;
        wbc->range_start = 0;
        cycled = 1;
    }

    // Larger passes give the allocator larger runs.
    max_pages = sbi->s_max_writeback_mb_bump << (20 - PAGE_SHIFT);
    if (!range_cyclic && range_whole) {
        if (wbc->nr_to_write == LONG_MAX)
            desired_nr_to_write = wbc->nr_to_write;
        else
            desired_nr_to_write = wbc->nr_to_write * 8;
    } else {
        desired_nr_to_write = ext4_num_dirty_pages(i, index, max_pages);
    }
    if (desired_nr_to_write > (long)max_pages)
        desired_nr_to_write = max_pages;

    if (wbc->nr_to_write < desired_nr_to_write) {
        nr_to_writebump = desired_nr_to_write - wbc->nr_to_write;
        wbc->nr_to_write = desired_nr_to_write;
    }

retry:
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
        tag_pages_for_writeback(mapping, index, end);

    blk_start_plug(&plug);
    while (!ret && wbc->nr_to_write > 0) {
        BUG_ON(ext4_should_journal_data(i));
        needed_blocks = ext4_da_writepages_trans_blocks(i);

        // The handle comes before the page locks: no page lock is held
        // while waiting for journal space.
        handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, needed_blocks);
        if (IS_ERR(handle)) {
            ret = PTR_ERR(handle);
            ext4_msg(i->i_sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", __func__, wbc->nr_to_write,
                     i->i_ino, ret);
            blk_finish_plug(&plug);
            goto out_writepages;
        }

        // The last write-out of an inode going away, or of a volume going
        // read-only, keeps nothing back.
        const bool last = (i->i_state & (I_FREEING | I_WILL_FREE)) || i->i_sb->s_readonly_remount;
        ret = write_cache_pages_da(handle, mapping, wbc, &mpd, &done_index, room_waits < 3 || !last);
        if (!mpd.io_done && mpd.next_page != mpd.first_page) {
            mpage_da_map_and_submit(&mpd);
            ret = MPAGE_DA_EXTENT_TAIL;
        }
        wbc->nr_to_write -= mpd.pages_written;

        ext4_journal_stop(handle);

        if ((mpd.retval == -ENOSPC) && sbi->s_journal) {
            // Blocks freed by the running transaction come back with its
            // commit; without one there is nothing to wait for, and going
            // round again would never end.
            if (!jbd2_journal_force_commit_nested(sbi->s_journal)) {
                ret = -ENOSPC;
                break;
            }
            ret = 0;
        } else if (mpd.room_awaited) {
            // A page waits for room: the pass goes round again while runs
            // are written, then waits for a commit at most three times, as
            // a write() does.  Then the write-out fails with ENOSPC, the
            // page left dirty for a later one; a last write-out drops what
            // is still refused in the next pass.
            if (ret == MPAGE_DA_EXTENT_TAIL)
                io_done = 1;
            ret = mpd.retval;
            if (!ret && !mpd.pages_written) {
                if (room_waits < 3 && sbi->s_journal && jbd2_journal_force_commit_nested(sbi->s_journal))
                    room_waits++;
                else if (room_waits < 3 && last)
                    room_waits = 3;
                else
                    ret = -ENOSPC;
            }
        } else if (ret == MPAGE_DA_EXTENT_TAIL) {
            ret = mpd.retval;
            io_done = 1;
        } else if (wbc->nr_to_write) {
            break;
        }
    }
    blk_finish_plug(&plug);
    if (!io_done && !cycled) {
        // Wrap round once to the start of the file.
        cycled = 1;
        index = 0;
        wbc->range_start = 0;
        wbc->range_end = ((loff_t)mapping->a_writeback_index << PAGE_SHIFT) - 1;
        goto retry;
    }

    wbc->range_cyclic = range_cyclic;
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->a_writeback_index = done_index;

out_writepages:
    wbc->nr_to_write -= nr_to_writebump;
    wbc->range_start = range_start;
    __sb_end_write(i->i_sb, SB_FREEZE_FS);
    return ret;
}
