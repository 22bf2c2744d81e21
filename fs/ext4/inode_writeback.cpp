// Dirty file pages to disk.  The delayed-allocation write-out
// (ext4_da_writepages) takes steps, each in a handle of its own: it gathers
// a run of dirty pages, allocates their blocks in one mapping, advances the
// disk size and sends the pages through the bio path.  ext4_writepage
// writes one page in the file's data mode: as it is when its blocks exist,
// giving disk blocks to the holes stores reached without delayed
// allocation, and through the journal for journalled data.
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

namespace {

// ---------------------------------------------------------------------------
// A page's buffers as the write-out sees them.

// The buffer states a block run is made of.
constexpr unsigned long RUN_STATE = (1ul << BH_Uptodate) | (1ul << BH_Mapped) | (1ul << BH_Delay) | (1ul << BH_Unwritten);
static_assert(RUN_STATE == 0x1221);

// A dirty block the delayed write-out allocates: writepage cannot.
bool buffer_unallocated(buffer_head* bh) { return (buffer_delay(bh) || buffer_unwritten(bh)) && buffer_dirty(bh); }

// A block without a disk block of its own and without a reservation.
bool buffer_hole(buffer_head* bh) { return !buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh); }

// A dirty hole: stores reached it without the fault that reserves blocks
// (a transfer through a page pinned before the size grew over it).
bool buffer_unreserved(buffer_head* bh) { return buffer_dirty(bh) && buffer_hole(bh); }

int bh_unallocated(handle_t*, buffer_head* bh) { return buffer_unallocated(bh); }
int bh_unreserved(handle_t*, buffer_head* bh) { return buffer_unreserved(bh); }
int bh_unplaced(handle_t*, buffer_head* bh) { return buffer_unallocated(bh) || buffer_unreserved(bh); }

// The first block past the end of file: blocks from there on are not
// the file's, and writeback neither allocates nor waits for them.
sector_t eof_block_of(inode* i)
{
    return (sector_t)((i_size_read(i) + (1 << i->i_blkbits) - 1) >> i->i_blkbits);
}

sector_t first_block_of(inode* i, pgoff_t index) { return (sector_t)index << (PAGE_SHIFT - i->i_blkbits); }

// The bytes of the page inside the file's size.  None of a page wholly
// past it (a truncation is about to drop it) is the file's: a dirty hole
// there must not keep an integrity pass coming back to the page, which
// the truncation waits for, for ever.
unsigned int page_len_at(inode* i, page* pg)
{
    loff_t size = i_size_read(i);
    if (pg->index > (unsigned long)(size >> PAGE_SHIFT))
        return 0;
    if (pg->index == (unsigned long)(size >> PAGE_SHIFT))
        return size & ~PAGE_MASK;
    return PAGE_SIZE;
}

// An unreserved block whose space could not be had: its bytes cannot be
// kept, so the page takes back the zeroes the file holds there, so that
// no read sees what the disk never will, and fsync hears of the loss
// unless the block held nothing but zeroes.
void ext4_drop_unplaceable(inode* i, page* pg, buffer_head* bh, sector_t logical, int err)
{
    clear_buffer_dirty(bh);
    if (!memchr_inv(bh->b_data, 0, bh->b_size))
        return;
    ext4_warning(i->i_sb, "ino %lu: no space for block %llu, stored into through a pinned page (%d)", i->i_ino,
                 (unsigned long long)logical, err);
    zero_user(pg, bh_offset(bh), bh->b_size);
    mapping_set_error(pg->mapping, err);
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

// ---------------------------------------------------------------------------
// The run: the pages one step of the delayed write-out has gathered and
// locked, [first, next), and the blocks among them that one mapping call
// places, [lblk, lblk + nblocks), all of one state.  The run owns the
// pages from the gathering until it has sent them, kept them dirty or
// dropped them.

class page_run {
public:
    enum class state {
        open,       // gathering: its pages are locked
        submitted,  // placed as far as it could be, and sent
        dropped,    // its blocks cannot be placed: its pages left the cache
    };

    page_run(inode* i, writeback_control* wbc) : ino_(i), wbc_(wbc) {}

    bool is_open() const { return st_ == state::open; }
    bool has_pages() const { return next_ != first_; }
    // Whether the page at index may join the pages gathered.
    bool continues(pgoff_t index) const { return !has_pages() || next_ == index; }
    int written() const { return written_; }
    // The error the pass reports: no room yet, or a page that could not be sent.
    int result() const { return result_; }
    bool room_awaited() const { return room_awaited_; }
    void await_room() { room_awaited_ = true; }
    // Page 0, joining, took the inline bytes (size bytes) out of the inode
    // in the step's handle.
    void took_inline_bytes(int size)
    {
        took_inline_ = true;
        inline_size_ = size;
    }

    bool add_page(page* pg, sector_t eof_block);
    void close();

private:
    enum class placement {
        as_is,   // nothing to allocate, or the allocation is to be tried again later
        mapped,  // the blocks have their disk blocks
        lost,    // the allocation failed for good
    };

    template <typename F>
    void for_each_page(F fn);
    bool add_block(sector_t logical, unsigned long bh_state);
    placement place(handle_t* handle, ext4_map_request* map);
    placement allocation_failed(handle_t* handle, int err);
    bool put_back_inline_bytes(handle_t* handle);
    void after_allocation(handle_t* handle, const ext4_map_request& map);
    void send(const ext4_map_request* map);
    void drop(int err);

    inode* ino_;
    writeback_control* wbc_;
    pgoff_t first_ = 0, next_ = 0;
    sector_t lblk_ = 0;
    unsigned nblocks_ = 0;
    unsigned long bstate_ = 0;  // RUN_STATE bits of the blocks
    bool took_inline_ = false;
    int inline_size_ = 0;
    state st_ = state::open;
    int written_ = 0;
    int result_ = 0;
    bool room_awaited_ = false;
};

// Calls fn on each page of [first, next) in the cache, locked by the run.
template <typename F>
void page_run::for_each_page(F fn)
{
    pagevec pvec;
    pagevec_init(&pvec, 0);
    for (pgoff_t index = first_; index < next_;) {
        unsigned n = pagevec_lookup(&pvec, ino_->i_mapping, index, PAGEVEC_SIZE);
        if (!n)
            break;
        for (unsigned k = 0; k < n && pvec.pages[k]->index < next_; k++) {
            BUG_ON(!PageLocked(pvec.pages[k]));
            BUG_ON(PageWriteback(pvec.pages[k]));
            fn(pvec.pages[k]);
        }
        index = pvec.pages[n - 1]->index + 1;
        pagevec_release(&pvec);
    }
}

// Gathers the locked page: its unallocated blocks inside the size join the
// block run.  False when a block that could not join closed the run (the
// page went with it).
bool page_run::add_page(page* pg, sector_t eof_block)
{
    if (!has_pages())
        first_ = pg->index;
    next_ = pg->index + 1;
    sector_t logical = first_block_of(ino_, pg->index);
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        BUG_ON(buffer_locked(bh));
        // Unallocated blocks of the page are allocated with the run;
        // writepage cannot do it.
        if (logical < eof_block && buffer_unallocated(bh) && !add_block(logical, bh->b_state))
            return false;
        logical++;
    } while ((bh = bh->b_this_page) != head);
    return true;
}

// A block joins the block run, or closes it (false).
bool page_run::add_block(sector_t logical, unsigned long bh_state)
{
    // One mapping call allocates at most 8 MiB; a block-mapped file
    // needs journal credits per block and stops at 64.
    const bool full = nblocks_ >= 8 * 1024 * 1024 / ino_->i_sb->s_blocksize ||
                      (!ext4_test_inode_flag(ino_, EXT4_INODE_EXTENTS) && nblocks_ >= EXT4_MAX_TRANS_DATA);
    if (!full && nblocks_ == 0) {
        lblk_ = logical;
        nblocks_ = 1;
        bstate_ = bh_state & RUN_STATE;
        return true;
    }
    if (!full && logical == lblk_ + nblocks_ && (bh_state & RUN_STATE) == bstate_) {
        nblocks_++;
        return true;
    }
    close();
    return false;
}

// Places the blocks and sends the pages; a run whose blocks are lost for
// good drops its pages instead.
void page_run::close()
{
    ext4_map_request map;
    switch (place(ext4_journal_current_handle(), &map)) {
    case placement::lost:
        st_ = state::dropped;
        return;
    case placement::mapped:
        send(&map);
        break;
    case placement::as_is:
        send(nullptr);
        break;
    }
    st_ = state::submitted;
}

page_run::placement page_run::place(handle_t* handle, ext4_map_request* map)
{
    // Nothing gathered, or all mapped already: only sent.
    if (nblocks_ == 0 ||
        ((bstate_ & (1ul << BH_Mapped)) && !(bstate_ & ((1ul << BH_Delay) | (1ul << BH_Unwritten)))))
        return placement::as_is;
    BUG_ON(!handle);

    map->m_lblk = lblk_;
    map->m_len = nblocks_;
    // The data has its space already (reserved, or preallocated): only
    // tree blocks may be wanted, a conversion's split among them, and
    // they may come from the reserve.  Counted against the writer's own
    // room, which the pages' owner may have used up, they would fail
    // with free space left, and the pass would wait for commit after
    // commit, holding the file's lock, until someone else freed some.
    int flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL;
    // Block 0 of a run that took the inline bytes out of the inode gets a
    // written extent, its data ordered before the commit: an unwritten one
    // is converted only once the I/O ends, in a later handle, and a cut
    // after this handle's commit would read zeroes where those bytes were.
    if (ext4_should_dioread_nolock(ino_) && !took_inline_)
        flags |= EXT4_GET_BLOCKS_IO_CREATE_EXT;
    // Delayed blocks were reserved: the allocation must not count them again.
    if (bstate_ & (1ul << BH_Delay))
        flags |= EXT4_GET_BLOCKS_DELALLOC_RESERVE;

    int blks = ext4_map_blocks(handle, ino_, map, flags);
    if (blks < 0)
        return allocation_failed(handle, blks);
    BUG_ON(blks == 0);
    after_allocation(handle, *map);
    return placement::mapped;
}

page_run::placement page_run::allocation_failed(handle_t* handle, int err)
{
    super_block* sb = ino_->i_sb;
    // Without block 0 the inline bytes must stay where they were: this
    // handle's commit, or the retry's forced one, would record the file
    // with neither.
    const bool inline_back = took_inline_ && lblk_ == 0 && put_back_inline_bytes(handle);
    // The pages stay dirty for a later pass.
    if (err == -EAGAIN)
        return placement::as_is;
    // Space the running transaction frees comes back once it commits;
    // a refused group's space does not count.
    if (err == -ENOSPC && ext4_count_free_clusters(sb)) {
        result_ = err;
        return placement::as_is;
    }

    // Writepage cannot make progress with these pages either: they
    // would come back for ever.  Their data is dropped, loudly, also
    // when the error aborted the volume meanwhile (the abort does not
    // say which file lost what), but once for the inode however many
    // runs it loses.
    if (!test_and_set_bit(EXT4_STATE_DA_DATA_LOST, &EXT4_I(ino_)->i_state_flags)) {
        ext4_msg(sb, KERN_CRIT,
                 "delayed block allocation failed for inode %lu at logical offset %llu with max blocks %u "
                 "with error %d",
                 ino_->i_ino, (unsigned long long)lblk_, nblocks_, err);
        ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost");
        if (err == -ENOSPC)
            ext4_print_free_blocks(ino_);
    }
    drop(err);
    // Page 0 is gone and the bytes are in the inode again: the file is
    // inline once more, so that a later write or fault builds page 0
    // from them before any other page, as the first conversion did.
    if (inline_back)
        ext4_set_inode_state(ino_, EXT4_STATE_MAY_INLINE_DATA);
    return placement::lost;
}

bool page_run::put_back_inline_bytes(handle_t* handle)
{
    took_inline_ = false;
    if (ext4_has_inline_data(ino_))
        return false;
    // Locked in the run.
    page* pg = find_get_page(ino_->i_mapping, 0);
    BUG_ON(!pg || !PageLocked(pg));
    int err = ext4_da_restore_inline_data(handle, ino_, pg, inline_size_);
    page_cache_release(pg);
    return !err;
}

void page_run::after_allocation(handle_t* handle, const ext4_map_request& map)
{
    if (map.m_flags & EXT4_MAP_NEW) {
        block_device* bdev = ino_->i_sb->s_bdev;
        for (unsigned n = 0; n < map.m_len; n++)
            unmap_underlying_metadata(bdev, map.m_pblk + n);
        // The data is only sent below, and may still wait in a plug or the
        // device's queue when a commit writes the new mapping and size: in
        // ordered mode that commit must wait for it, or a power cut leaves
        // the file holding what the blocks held before, another file's bytes.
        if (!(map.m_flags & EXT4_MAP_UNWRITTEN) && ext4_should_order_data(ino_)) {
            if (int err = ext4_jbd2_file_inode(handle, ino_)) {
                // Only an aborted journal refuses.
                result_ = err;
                return;
            }
        }
    }

    // The disk size follows the allocation, never past the file size. The
    // size is read once: an append on the other CPU between two reads
    // would take the disk size past the blocks mapped here.
    loff_t disksize = ((loff_t)map.m_lblk + map.m_len) << ino_->i_blkbits;
    if (loff_t isize = i_size_read(ino_); disksize > isize)
        disksize = isize;
    ext4_incore_inode* ei = EXT4_I(ino_);
    if (disksize > ei->i_disksize) {
        down_write(&ei->i_data_sem);
        if (disksize > ei->i_disksize)
            ei->i_disksize = disksize;
        up_write(&ei->i_data_sem);
        if (ext4_mark_inode_dirty(handle, ino_))
            ext4_error(ino_->i_sb, "Failed to mark inode %lu dirty", ino_->i_ino);
    }
}

// What a page of the run is, once its blocks took what the mapping gave.
enum class page_fate { sent, sent_kept_dirty, left_dirty };

// The page's delayed and unwritten buffers inside the mapping take their
// new blocks.  A block whose allocation failed leaves the page dirty and
// unsent.  So does one the size grew over after the page was gathered (a
// truncation upwards on the other CPU), for the next pass to reserve; but
// a page holding an unreserved block is sent now and kept dirty, so that
// a block the run just gave it never reaches the disk's tree without its
// data.
page_fate ext4_place_page_blocks(inode* i, page* pg, const ext4_map_request* map, sector_t eof_block,
                                 unsigned int len)
{
    sector_t logical = first_block_of(i, pg->index);
    sector_t pblock = map ? map->m_pblk + (logical - map->m_lblk) : 0;
    page_fate fate = page_fate::sent;
    unsigned int block_start = 0;
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        if (map && logical >= map->m_lblk && logical <= map->m_lblk + (map->m_len - 1)) {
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
        if (logical < eof_block && buffer_unallocated(bh))
            fate = page_fate::left_dirty;
        else if (block_start < len && buffer_unreserved(bh) && fate == page_fate::sent)
            fate = page_fate::sent_kept_dirty;
        block_start += bh->b_size;
        logical++;
        pblock++;
    } while ((bh = bh->b_this_page) != head);
    return fate;
}

// Sends the pages; with a mapping, the run's delayed and unwritten
// buffers take their new blocks first.  A page that could not be sent
// stays dirty, and the pass reports it rather than end as if it had been
// written.
void page_run::send(const ext4_map_request* map)
{
    struct ext4_io_submit io_submit;
    memset(&io_submit, 0, sizeof(io_submit));
    const sector_t eof_block = eof_block_of(ino_);
    // Every page of the run: its mapped dirty buffers are written too.
    for_each_page([&](page* pg) {
        const unsigned int len = page_len_at(ino_, pg);
        const page_fate fate = ext4_place_page_blocks(ino_, pg, map, eof_block, len);
        if (fate == page_fate::left_dirty) {
            unlock_page(pg);
            return;
        }
        clear_page_dirty_for_io(pg);
        if (fate == page_fate::sent_kept_dirty)
            redirty_page_for_writepage(wbc_, pg);
        // The other pages are still locked: the run goes on with them.
        int err = ext4_bio_write_page(&io_submit, pg, len, wbc_);
        if (!err)
            written_++;
        else if (!result_)
            result_ = err;
    });
    ext4_io_submit(&io_submit);
}

// Drops the pages after an allocation failure that cannot be helped:
// their data cannot be written.  They leave the cache clean, their
// delayed blocks giving back what they reserved, so that no later pass
// meets them again; fsync hears of the loss through the mapping.
void page_run::drop(int err)
{
    address_space* mapping = ino_->i_mapping;
    // Recorded before the pages go: an fsync on the other CPU that finds
    // them gone must find the loss too.
    mapping_set_error(mapping, err);
    for_each_page([&](page* pg) {
        truncate_inode_page(mapping, pg);
        unlock_page(pg);
    });
    // The extent-status entries go only now: the pages above looked there
    // for the other delayed blocks of their clusters, whose reservation
    // goes with the last of them.
    const ext4_lblk_t start = first_block_of(ino_, first_), last = first_block_of(ino_, next_) - 1;
    ext4_es_remove_extent(ino_, start, last - start + 1);
}

// ---------------------------------------------------------------------------
// A page before it joins a run.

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
    sector_t iblock = first_block_of(i, pg->index);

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

// The page's unreserved blocks inside the size are looked up and reserved
// now, as the fault would have reserved them, before any of its blocks
// joins a run.  Space comes back as other runs are allocated (their tree
// blocks were reserved for the worst case), or as files are truncated or
// deleted: unless the inode is going away, a refused block keeps the
// whole page out of the pass, dirty, its bytes in memory.  Kept whole, the
// page has no block a run allocates and a commit links while its data is
// still in memory.  Returns whether the page may join.
bool ext4_da_reserve_unreserved(inode* i, page* pg, sector_t eof_block, bool may_keep)
{
    sector_t logical = first_block_of(i, pg->index);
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
    return !keep;
}

// A page kept for room is dirty with nothing to write it until the room
// comes: it counts against no writer's dirty limit meanwhile.
void ext4_page_kept(page* pg)
{
    if (!test_and_set_bit(BH_Kept, &page_buffers(pg)->b_state))
        account_page_kept(pg);
}

// The first page written takes the inline bytes out of the inode.  Only
// page 0 can: a page dirtied without it, while a lost run put them back,
// would leave them nowhere.  It cannot be written; it goes as the run did,
// and fsync says so.  Returns whether the page may join.
bool ext4_da_take_inline_bytes(handle_t* handle, page_run& run, page* pg)
{
    inode* i = pg->mapping->a_host;
    if (pg->index != 0 || ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        address_space* mapping = pg->mapping;
        mapping_set_error(mapping, -EIO);
        truncate_inode_page(mapping, pg);
        return false;
    }
    run.took_inline_bytes(ext4_get_inline_size(i));
    ext4_destroy_inline_data(handle, i);
    return true;
}

// Readies a locked dirty page for the run: its buffers, the reservation of
// the blocks stores reached without one, and the inline bytes.  False
// when the page stays out of the run (it is unlocked then).
bool ext4_da_ready_page(handle_t* handle, page_run& run, page* pg, sector_t eof_block, bool may_keep_for_room)
{
    inode* i = pg->mapping->a_host;
    if (!page_has_buffers(pg)) {
        // Without its blocks the page cannot be written now: it stays
        // dirty, and fsync says why.
        if (int err = ext4_da_restore_page_buffers(i, pg)) {
            mapping_set_error(pg->mapping, err);
            unlock_page(pg);
            return false;
        }
    }
    // Before the inline bytes go: a page kept out keeps them.
    if (!ext4_da_reserve_unreserved(i, pg, eof_block, may_keep_for_room)) {
        run.await_room();
        ext4_page_kept(pg);
        unlock_page(pg);
        return false;
    }
    ext4_page_unkept(pg);
    // Blocks are about to be created for the first page: the inline data
    // goes.
    if (ext4_has_inline_data(i) && !ext4_da_take_inline_bytes(handle, run, pg)) {
        unlock_page(pg);
        return false;
    }
    return true;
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

// ---------------------------------------------------------------------------
// The pass: one call of the delayed write-out, its range and page budget,
// and the steps it takes over them.

class da_pass {
public:
    da_pass(address_space* mapping, writeback_control* wbc, const char* caller = __builtin_FUNCTION());
    int run();

private:
    enum class next { again, stop };

    void set_range();
    void bump_budget();
    int write_range();
    next take_step(int* ret);
    void gather(handle_t* handle, page_run& run, bool may_keep_for_room);
    bool gather_page(handle_t* handle, page_run& run, page* pg, pgoff_t end, long* budget, bool may_keep_for_room);
    next after_step(const page_run& run, bool closed, bool last, int* ret);
    next after_room_kept(const page_run& run, bool closed, bool last, int* ret);

    address_space* mapping_;
    inode* ino_;
    writeback_control* wbc_;
    jbd2_journal* journal_;
    const char* caller_;
    pgoff_t index_ = 0, end_ = 0;
    pgoff_t done_index_ = 0;  // the page after the last one looked at
    bool cycled_ = true;      // the range starts at the file's start, or wrapped round to it
    bool range_whole_ = false;
    bool range_cyclic_ = false;
    loff_t range_start_;
    long bump_ = 0;             // pages added to the caller's budget
    bool wrote_ = false;        // a run was sent or dropped
    bool no_handle_ = false;    // a step's handle could not start
    int room_waits_ = 0;        // commits waited for a page kept for room
    int commit_waits_ = 0;      // commits waited for blocks a run's allocation found taken
};

da_pass::da_pass(address_space* mapping, writeback_control* wbc, const char* caller)
    : mapping_(mapping), ino_(mapping->a_host), wbc_(wbc), journal_(EXT4_SB(mapping->a_host->i_sb)->s_journal),
      caller_(caller), range_start_(wbc->range_start)
{
}

void da_pass::set_range()
{
    range_whole_ = wbc_->range_start == 0 && wbc_->range_end == LLONG_MAX;
    range_cyclic_ = wbc_->range_cyclic;
    if (wbc_->range_cyclic) {
        index_ = mapping_->a_writeback_index;
        if (index_)
            cycled_ = false;
        wbc_->range_start = (loff_t)index_ << PAGE_SHIFT;
        wbc_->range_end = LLONG_MAX;
        wbc_->range_cyclic = 0;
        end_ = -1;
    } else {
        index_ = wbc_->range_start >> PAGE_SHIFT;
        end_ = wbc_->range_end >> PAGE_SHIFT;
    }
    // The first page written takes the inline bytes out of the inode:
    // page 0, which holds them, must be that page, or the commit of
    // another page's blocks and size leaves them nowhere.
    if (ext4_has_inline_data(ino_) && index_) {
        index_ = 0;
        wbc_->range_start = 0;
        cycled_ = true;
    }
}

// Larger passes give the allocator larger runs.
void da_pass::bump_budget()
{
    const long max_pages = EXT4_SB(ino_->i_sb)->s_max_writeback_mb_bump << (20 - PAGE_SHIFT);
    long desired;
    if (!range_cyclic_ && range_whole_)
        desired = wbc_->nr_to_write == LONG_MAX ? wbc_->nr_to_write : wbc_->nr_to_write * 8;
    else
        desired = ext4_num_dirty_pages(ino_, index_, max_pages);
    if (desired > max_pages)
        desired = max_pages;
    if (wbc_->nr_to_write < desired) {
        bump_ = desired - wbc_->nr_to_write;
        wbc_->nr_to_write = desired;
    }
}


int da_pass::run()
{
    set_range();
    bump_budget();
    int ret = write_range();
    if (!no_handle_) {
        wbc_->range_cyclic = range_cyclic_;
        if (wbc_->range_cyclic || (range_whole_ && wbc_->nr_to_write > 0))
            mapping_->a_writeback_index = done_index_;
    }
    wbc_->nr_to_write -= bump_;
    wbc_->range_start = range_start_;
    return ret;
}

// Steps until the budget is spent, the range has no dirty page left or a
// step fails; a pass that started inside the file and sent nothing wraps
// round once to the start.
int da_pass::write_range()
{
    int ret = 0;
    for (;;) {
        if (wbc_->sync_mode == WB_SYNC_ALL || wbc_->tagged_writepages)
            tag_pages_for_writeback(mapping_, index_, end_);
        blk_plug plug;
        blk_start_plug(&plug);
        while (!ret && wbc_->nr_to_write > 0 && take_step(&ret) == next::again) {
        }
        blk_finish_plug(&plug);
        if (no_handle_ || wrote_ || cycled_)
            return ret;
        cycled_ = true;
        index_ = 0;
        wbc_->range_start = 0;
        wbc_->range_end = ((loff_t)mapping_->a_writeback_index << PAGE_SHIFT) - 1;
    }
}

// One step: a handle, the pages gathered in it and their run closed.
da_pass::next da_pass::take_step(int* ret)
{
    BUG_ON(ext4_should_journal_data(ino_));
    // The handle comes before the page locks: no page lock is held
    // while waiting for journal space.
    handle_t* handle = ext4_journal_start(ino_, EXT4_HT_WRITE_PAGE, ext4_da_writepages_trans_blocks(ino_));
    if (IS_ERR(handle)) {
        *ret = PTR_ERR(handle);
        ext4_msg(ino_->i_sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", caller_, wbc_->nr_to_write,
                 ino_->i_ino, *ret);
        no_handle_ = true;
        return next::stop;
    }
    // The last write-out of an inode going away, or of a volume going
    // read-only, keeps nothing back.
    const bool last = (ino_->i_state & (I_FREEING | I_WILL_FREE)) || ino_->i_sb->s_readonly_remount;
    page_run run(ino_, wbc_);
    gather(handle, run, room_waits_ < 3 || !last);
    if (run.is_open() && run.has_pages())
        run.close();
    wbc_->nr_to_write -= run.written();
    ext4_journal_stop(handle);
    return after_step(run, !run.is_open(), last, ret);
}

// Gathers the next run of the range's dirty pages, locking them, until a
// gap or a block that cannot join closes it, or the budget is spent.
void da_pass::gather(handle_t* handle, page_run& run, bool may_keep_for_room)
{
    const int tag =
        wbc_->sync_mode == WB_SYNC_ALL || wbc_->tagged_writepages ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
    pgoff_t index = wbc_->range_start >> PAGE_SHIFT;
    const pgoff_t end = wbc_->range_end >> PAGE_SHIFT;
    long budget = wbc_->nr_to_write;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    done_index_ = index;
    while (index <= end) {
        unsigned n = pagevec_lookup_tag(&pvec, mapping_, &index, tag, min(end - index, (pgoff_t)PAGEVEC_SIZE - 1) + 1);
        if (n == 0)
            return;
        bool go_on = true;
        for (unsigned k = 0; k < n && go_on; k++)
            go_on = gather_page(handle, run, pvec.pages[k], end, &budget, may_keep_for_room);
        pagevec_release(&pvec);
        cond_resched();
        if (!go_on)
            return;
    }
}

// One page looked up for the run; false ends the gathering.
bool da_pass::gather_page(handle_t* handle, page_run& run, page* pg, pgoff_t end, long* budget,
                          bool may_keep_for_room)
{
    // The page may have been truncated meanwhile, but its index stays:
    // the reference keeps it.
    if (pg->index > end)
        return false;
    done_index_ = pg->index + 1;
    // A gap: what was gathered goes first.
    if (!run.continues(pg->index)) {
        run.close();
        return false;
    }
    lock_page(pg);
    if (!PageDirty(pg) || (PageWriteback(pg) && wbc_->sync_mode == WB_SYNC_NONE) || pg->mapping != mapping_) {
        unlock_page(pg);
        return true;
    }
    wait_on_page_writeback(pg);
    BUG_ON(PageWriteback(pg));
    // One size for the reservation and the run: a truncation upwards on
    // the other CPU may move it meanwhile.
    const sector_t eof_block = eof_block_of(ino_);
    if (!ext4_da_ready_page(handle, run, pg, eof_block, may_keep_for_room))
        return true;
    if (!run.add_page(pg, eof_block))
        return false;
    if (*budget > 0) {
        --*budget;
        // An integrity pass goes on: pages dirtied before it started must
        // all be written.
        if (*budget == 0 && wbc_->sync_mode == WB_SYNC_NONE)
            return false;
    }
    return true;
}

// What the pass does once a step's handle is stopped.
da_pass::next da_pass::after_step(const page_run& run, bool closed, bool last, int* ret)
{
    if (run.result() == -ENOSPC && journal_) {
        // Blocks freed by transactions not yet committed come back with
        // their commit.  Without any there is nothing to wait for; and
        // since others may take what each commit gives back, the pass
        // waits for three at most, as a write() does (only the last
        // write-out of an inode waits on while commits free blocks).  It
        // ends with ENOSPC then, its pages left dirty for a later one.
        if ((commit_waits_ >= 3 && !last) || !ext4_free_pending(ino_->i_sb) ||
            !jbd2_journal_force_commit_nested(journal_)) {
            *ret = -ENOSPC;
            return next::stop;
        }
        commit_waits_++;
        *ret = 0;
        return next::again;
    }
    if (run.room_awaited())
        return after_room_kept(run, closed, last, ret);
    if (!closed)
        return next::stop;  // no dirty page left, or the budget is spent
    *ret = run.result();
    wrote_ = true;
    return next::again;
}

// A page waits for room: the pass goes round again while runs are
// written, then waits for a commit at most three times, as a write() does.
// Then the write-out fails with ENOSPC, the page left dirty for a later
// one; a last write-out drops what is still refused in the next step.
da_pass::next da_pass::after_room_kept(const page_run& run, bool closed, bool last, int* ret)
{
    if (closed)
        wrote_ = true;
    *ret = run.result();
    if (!*ret && !run.written()) {
        if (room_waits_ < 3 && journal_ && jbd2_journal_force_commit_nested(journal_))
            room_waits_++;
        else if (room_waits_ < 3 && last)
            room_waits_ = 3;
        else
            *ret = -ENOSPC;
    }
    return next::again;
}

// ---------------------------------------------------------------------------
// One page: ext4_writepage's paths.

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
int ext4_bh_mark_stored_hole(handle_t*, buffer_head* bh)
{
    if (!buffer_dirty(bh) && buffer_hole(bh) && (PageUptodate(bh->b_page) || buffer_uptodate(bh)) &&
        memchr_inv(bh->b_data, 0, bh->b_size))
        set_buffer_dirty(bh);
    return 0;
}

void ext4_mark_stored_holes(page* pg, unsigned int len)
{
    ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, ext4_bh_mark_stored_hole);
}

// A block of such a page written in a mode that writes only dirty buffers:
// one with its disk block is marked dirty, its data being the page's.
int ext4_bh_dirty_written(handle_t*, buffer_head* bh)
{
    if (buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (PageUptodate(bh->b_page) || buffer_uptodate(bh))) {
        set_buffer_uptodate(bh);
        set_buffer_dirty(bh);
    }
    return 0;
}

// A handle for the page, taken before the page lock as in write_begin: the
// page, left dirty, is let go of for it and locked again after.  Returns
// the handle with the page locked and its dirty mark taken for this
// write-out; nullptr with the page unlocked when nothing is left to write,
// as someone else wrote or truncated it meanwhile; an error with the page
// unlocked and dirty.
handle_t* ext4_handle_for_page(page* pg, writeback_control* wbc, int credits)
{
    address_space* mapping = pg->mapping;
    redirty_page_for_writepage(wbc, pg);
    get_page(pg);
    unlock_page(pg);
    handle_t* handle;
    for (;;) {
        handle = ext4_journal_start(mapping->a_host, EXT4_HT_WRITE_PAGE, credits);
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
    return handle;
}

// The page's unreserved blocks inside len get their disk blocks in the
// running handle; whether any did.  One without space loses its bytes,
// unless refused is given: then it stays dirty, its bytes in the page kept
// for a later try, and *refused says so.
bool ext4_map_unreserved_blocks(inode* i, page* pg, unsigned int len, bool* refused)
{
    sector_t logical = first_block_of(i, pg->index);
    bool mapped = false;
    buffer_head *head = page_buffers(pg), *bh = head;
    for (unsigned int start = 0; start < len; start += bh->b_size, bh = bh->b_this_page, logical++) {
        if (buffer_unreserved(bh)) {
            if (PageUptodate(pg))
                set_buffer_uptodate(bh);
            int err = ext4_get_block(i, logical, bh, 1);
            if (err == -ENOSPC && refused && memchr_inv(bh->b_data, 0, bh->b_size)) {
                *refused = true;
                ext4_page_kept(pg);
            } else if (err)
                ext4_drop_unplaceable(i, pg, bh, logical, err);
            else
                mapped = true;
        }
        if (bh->b_this_page == head)
            break;
    }
    return mapped;
}

// Without delayed allocation nothing else looks up the blocks of a page
// whose buffers were released while it was clean and held by someone else
// (a pin), and which was dirtied since: its buffers come back as holes its
// bytes were stored into, dirty up to the size, and the write-out gives
// them their disk blocks as it gives them to such holes (one that already
// has one is found, a preallocated one is made written).  A block of
// zeroes that is a hole on the disk keeps its hole: nothing was stored
// there, or nothing that needs a block.  A store through the pin that
// comes later dirties the page's buffers again.
void ext4_restore_stripped_buffers(inode* i, page* pg)
{
    create_empty_buffers(pg, i->i_sb->s_blocksize, 0);
    const loff_t size = i_size_read(i);
    loff_t pos = (loff_t)pg->index << PAGE_SHIFT;
    sector_t logical = first_block_of(i, pg->index);
    // An inode holding its bytes has no block map to look in.
    const bool inline_data = ext4_has_inline_data(i);
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        if (pos < size) {
            ext4_map_request map = {};
            map.m_lblk = (ext4_lblk_t)logical;
            map.m_len = 1;
            // A failed lookup counts as a block: the write-out maps it
            // and hears the error.
            if (inline_data || memchr_inv(bh->b_data, 0, bh->b_size) || ext4_map_blocks(nullptr, i, &map, 0) != 0)
                set_buffer_dirty(bh);
        }
        pos += bh->b_size;
        logical++;
    } while ((bh = bh->b_this_page) != head);
}

// Without delayed allocation, blocks inside the size that stores reached
// without the fault that maps them (a transfer through a page pinned
// before the size grew over it) get their disk blocks here, in a handle
// of their own (ext4_handle_for_page says what it returns).
// *journals_page says that the page's data is journalled: it goes into
// the journal inside the handle.  refused, when given, keeps the blocks
// refused for want of space (ext4_map_unreserved_blocks).
handle_t* ext4_map_unreserved(page* pg, writeback_control* wbc, unsigned int* len, bool* journals_page, bool* refused)
{
    inode* i = pg->mapping->a_host;
    // The mapping and the journalling of every block of the page, in
    // whichever data mode the file is found under the handle.
    const int blocks_per_page = PAGE_SIZE >> i->i_blkbits;
    *journals_page = false;
    handle_t* handle = ext4_handle_for_page(pg, wbc, ext4_meta_trans_blocks(i, blocks_per_page, 0) + blocks_per_page);
    if (IS_ERR_OR_NULL(handle))
        return handle;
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
    // The commit writes the page before the blocks are the file's: new
    // ones, and preallocated ones that the mapping made written.  Without
    // ordered data, the bytes of journalled blocks go into the journal in
    // this handle, so that no commit links the blocks without them.
    if (ext4_map_unreserved_blocks(i, pg, *len, refused)) {
        if (journalled)
            SetPageChecked(pg);
        else if (ext4_should_order_data(i))
            ext4_jbd2_file_inode(handle, i);
    }
    return handle;
}

// The handle a journalled write-out journals the locked page in.  Without
// one running, the page is let go of while it starts, as in write_begin,
// and checked again after: nullptr (the page unlocked) when nothing is
// left to write, *len cut to a size that shrank meanwhile.  An error with
// the page unlocked.
handle_t* ext4_journalled_page_handle(page* pg, unsigned int* len, bool inline_data)
{
    address_space* mapping = pg->mapping;
    inode* i = mapping->a_host;
    const bool had_handle = ext4_journal_current_handle();
    if (!had_handle) {
        get_page(pg);
        unlock_page(pg);
    }
    handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, ext4_writepage_trans_blocks(i));
    if (IS_ERR(handle)) {
        if (had_handle)
            unlock_page(pg);
        else
            page_cache_release(pg);
        return handle;
    }
    if (had_handle)
        return handle;
    lock_page(pg);
    page_cache_release(pg);
    // Truncated meanwhile, or its buffers released: nothing to write.
    if (pg->mapping != mapping || (!inline_data && !page_has_buffers(pg))) {
        unlock_page(pg);
        ext4_journal_stop(handle);
        return nullptr;
    }
    // Cut short meanwhile: the buffers past the size are not the file's.
    *len = min(*len, page_len_at(i, pg));
    return handle;
}

// Writes a page of journalled data through the journal.  A page that
// stays dirty for blocks not yet mapped keeps its mark of journalled data.
// The page stays locked while its buffers go into the journal: a punch or
// a truncation takes them out of the journal only under its lock.
int ext4_write_journalled_page(page* pg, writeback_control* wbc, unsigned int len, bool stays_dirty)
{
    inode* i = pg->mapping->a_host;
    const bool inline_data = ext4_has_inline_data(i);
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
    }
    bh_ref inode_ref(inode_bh);
    ext4_handle handle(ext4_journalled_page_handle(pg, &len, inline_data));
    if (int err = handle.error())
        return err;
    if (!handle.get())
        return 0;
    BUG_ON(!ext4_handle_valid(handle.get()));

    // The data mode changes only while no handle runs.  Changed since the
    // page was chosen for the journal, it is written here as the new mode
    // writes it, for the caller that waits for it.
    if (!inline_data && !ext4_should_journal_data(i)) {
        (void)handle.stop();
        wait_on_page_writeback(pg);
        SetPageChecked(pg);
        return ext4_writepage(pg, wbc);
    }

    int ret, err;
    if (inline_data) {
        ret = ext4_journal_get_write_access(handle.get(), inode_bh);
        err = ext4_handle_dirty_metadata(handle.get(), i, inode_bh);
    } else {
        ret = ext4_walk_page_buffers(handle.get(), page_buffers(pg), 0, len, nullptr, do_journal_get_write_access);
        err = ext4_walk_page_buffers(handle.get(), page_buffers(pg), 0, len, nullptr, write_end_fn);
    }
    if (ret == 0)
        ret = err;
    EXT4_I(i)->i_datasync_tid = handle.get()->h_transaction->t_tid;
    err = handle.stop();
    if (!ret)
        ret = err;
    ext4_set_inode_state(i, EXT4_STATE_JDATA);
    unlock_page(pg);
    return ret;
}

// Writes the page's blocks in the file's data mode: through the journal
// for journalled data, else those with disk blocks through the bio path.
// Blocks without one stay dirty for a writer that places them.  handle,
// when given, is the one that mapped the page's holes; journals_page,
// that the page's data goes into the journal inside it.
int ext4_write_page_in_mode(page* pg, writeback_control* wbc, unsigned int len, ext4_handle* handle,
                            bool journals_page)
{
    inode* i = pg->mapping->a_host;
    // Blocks without a disk block cannot be written here (the journal
    // commit reaches this too, for ordered data): the page stays dirty
    // for writepages, or for a writer that maps them, and its allocated
    // blocks are written now.
    bool stays_dirty = false;
    if (ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr,
                               ext4_keeps_unreserved(i) ? bh_unplaced : bh_unallocated)) {
        redirty_page_for_writepage(wbc, pg);
        stays_dirty = true;
        if (current->task_flags & TSKF_MEMALLOC) {
            // Reclaim gains nothing from a partial write.
            WARN_ON_ONCE((current->task_flags & (TSKF_MEMALLOC | TSKF_KSWAPD)) == TSKF_MEMALLOC);
            unlock_page(pg);
            return 0;
        }
    } else {
        // Written whole (a truncation took the blocks kept for room away).
        ext4_page_unkept(pg);
    }

    int ret;
    if (PageChecked(pg) && ext4_should_journal_data(i)) {
        // It starts a handle after unlocking the page: a handle of its own,
        // or it joins the one that mapped the page's blocks.
        if (handle && !journals_page)
            (void)handle->stop();
        ret = ext4_write_journalled_page(pg, wbc, len, stays_dirty);
    } else {
        // Dirtied as journalled data, its buffers were left clean; this
        // mode writes dirty buffers only (the data mode changed since).
        if (PageChecked(pg)) {
            ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, ext4_bh_dirty_written);
            ClearPageChecked(pg);
        }
        struct ext4_io_submit io_submit;
        memset(&io_submit, 0, sizeof(io_submit));
        ret = ext4_bio_write_page(&io_submit, pg, len, wbc);
        ext4_io_submit(&io_submit);
    }
    int err = handle ? handle->stop() : 0;
    return ret ? ret : err;
}

}  // namespace

int ext4_writepage(page* pg, writeback_control* wbc)
{
    inode* i = pg->mapping->a_host;
    if (!page_has_buffers(pg)) {
        // Nothing here knows its blocks (reclaim or an invalidation
        // released them while someone held the page): the delayed
        // write-out looks them up again.
        if (ext4_writes_delayed(i)) {
            redirty_page_for_writepage(wbc, pg);
            unlock_page(pg);
            return 0;
        }
        ext4_restore_stripped_buffers(i, pg);
    }
    unsigned int len = page_len_at(i, pg);
    const bool keeps = ext4_keeps_unreserved(i);
    if (keeps && (PageChecked(pg) || ext4_should_journal_data(i)))
        ext4_mark_stored_holes(pg, len);
    if (!keeps || ext4_writes_delayed(i) || !writer_may_start_handle(i) ||
        !ext4_walk_page_buffers(nullptr, page_buffers(pg), 0, len, nullptr, bh_unreserved))
        return ext4_write_page_in_mode(pg, wbc, len, nullptr, false);

    // Holes stores reached get their disk blocks first, in a handle.  Space
    // freed by the running transaction (a punch, a truncation) comes back
    // with its commit: a block refused is tried again after one, as a
    // write() does.  Still refused, the page is kept dirty with its bytes
    // until there is room, and fsync fails meanwhile, as the delayed
    // write-out keeps it; only the last write-out of an inode going away,
    // or of a volume going read-only, gives them up.
    const bool last = (i->i_state & (I_FREEING | I_WILL_FREE)) || i->i_sb->s_readonly_remount;
    for (int retries = 0;;) {
        bool journals_page, refused = false;
        int ret;
        {
            ext4_handle handle(
                ext4_map_unreserved(pg, wbc, &len, &journals_page, retries <= 3 || !last ? &refused : nullptr));
            if (int err = handle.error())
                return err;
            if (!handle.get())
                return 0;
            ret = ext4_write_page_in_mode(pg, wbc, len, &handle, journals_page);
        }
        if (ret || !refused)
            return ret;
        if (retries > 3 || !ext4_should_retry_alloc(i->i_sb, &retries)) {
            if (!last) {
                atomic_inc(&EXT4_I(i)->i_room_keeps);
                return 0;
            }
            retries = 4;
        }
        // Written but for the refused blocks, and left dirty for them.
        lock_page(pg);
        wait_on_page_writeback(pg);
        if (pg->mapping != i->i_mapping || !page_has_buffers(pg) || !clear_page_dirty_for_io(pg)) {
            unlock_page(pg);
            return 0;
        }
        len = page_len_at(i, pg);
    }
}

void ext4_page_unkept(page* pg)
{
    if (page_has_buffers(pg) && test_and_clear_bit(BH_Kept, &page_buffers(pg)->b_state))
        account_page_unkept(pg);
}

bool ext4_writes_delayed(const inode* i) { return i->i_mapping->a_ops->writepages == ext4_da_writepages; }

// Without delayed allocation ext4_writepage maps them (and journals them
// with journalled data), unless the inode holds its bytes.
bool ext4_keeps_unreserved(inode* i) { return ext4_writes_delayed(i) || !ext4_has_inline_data(i); }

int ext4_da_writepages(address_space* mapping, writeback_control* wbc)
{
    inode* i = mapping->a_host;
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
    int ret = da_pass(mapping, wbc).run();
    __sb_end_write(i->i_sb, SB_FREEZE_FS);
    return ret;
}
