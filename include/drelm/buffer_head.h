// Buffer heads: one block of a block device inside a page of the page
// cache, with its state bits, and the buffer-cache and page-I/O operations
// that block filesystems and the block-device files are built on.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/bitops.h>
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/blk_types.h>
#include <asm/atomic.h>
#include <asm/barrier.h>
#include <drelm/holder.h>

struct buffer_head;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;
struct read_descriptor_t;

extern "C" {

typedef void(bh_end_io_t)(buffer_head* bh, int uptodate);

// The block-mapping callback of a block filesystem: (inode, file block,
// buffer, create) -> 0 or a negative error.  It sets the buffer's device,
// block and mapped bit, and the new bit when it allocated the block now.
typedef int(get_block_t)(inode* i, sector_t iblock, buffer_head* bh_result, int create);

// Bits of b_state; bits from BH_PrivateStart up belong to the filesystems.
enum bh_state_bits {
    BH_Uptodate = 0,
    BH_Dirty = 1,
    BH_Lock = 2,
    BH_Req = 3,
    BH_Uptodate_Lock = 4,
    BH_Mapped = 5,
    BH_New = 6,
    BH_Async_Read = 7,
    BH_Async_Write = 8,
    BH_Delay = 9,
    BH_Boundary = 10,
    BH_Write_EIO = 11,
    BH_Unwritten = 12,
    BH_Quiet = 13,
    BH_PrivateStart = 14,
};

struct buffer_head {
    unsigned long b_state;
    // The next buffer of the same page: a ring in offset order once the
    // buffers are attached, a null-terminated chain while being built.
    buffer_head* b_this_page;
    page* b_page;
    sector_t b_blocknr;
    size_t b_size;
    char* b_data;
    block_device* b_bdev;
    bh_end_io_t* b_end_io;
    void* b_private;
    list_head b_assoc_buffers;
    address_space* b_assoc_map;
    atomic_t b_count;
};

// The buffer heads of one page are arrays of at most this many (4096/512).
constexpr int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

extern int buffer_heads_over_limit;

// Start-up and records.
void buffer_init(void);
buffer_head* alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(buffer_head* bh);
buffer_head* alloc_page_buffers(page* pg, unsigned long size, int retry);
void init_buffer(buffer_head* bh, bh_end_io_t* handler, void* priv);
void set_bh_page(buffer_head* bh, page* pg, unsigned long offset);
void touch_buffer(buffer_head* bh);

// Locking.
void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
int bh_uptodate_or_lock(buffer_head* bh);

// Lookup, creation and reading of device blocks.
buffer_head* __find_get_block(block_device* bdev, sector_t block, unsigned size);
buffer_head* __getblk(block_device* bdev, sector_t block, unsigned size);
buffer_head* __bread(block_device* bdev, sector_t block, unsigned size);
void __breadahead(block_device* bdev, sector_t block, unsigned size);
void invalidate_bh_lrus(void);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);

// I/O and completions.
int submit_bh(int rw, buffer_head* bh);
void ll_rw_block(int rw, int nr, buffer_head* bhs[]);
int bh_submit_read(buffer_head* bh);
void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_read_nobh(buffer_head* bh, int uptodate);
void end_buffer_async_read(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);
void mark_buffer_async_write(buffer_head* bh);

// Dirty buffers and the buffers an inode's fsync must write.
void mark_buffer_dirty(buffer_head* bh);
void mark_buffer_dirty_inode(buffer_head* bh, inode* i);
int __set_page_dirty_buffers(page* pg);
int __set_page_dirty(page* pg, address_space* mapping, int warn);
void write_dirty_buffer(buffer_head* bh, int rw);
int __sync_dirty_buffer(buffer_head* bh, int rw);
int sync_dirty_buffer(buffer_head* bh);
void write_boundary_block(block_device* bdev, sector_t bblock, unsigned blocksize);

// Block-mapped page I/O.
void create_empty_buffers(page* pg, unsigned long blocksize, unsigned long b_state);
// A buffer whose block goes away: not dirty, mapped, new, delayed or
// unwritten any more, and on no device.
void clear_buffer_mapping_state(buffer_head* bh);
int block_read_full_page(page* pg, get_block_t* get_block);
int block_write_full_page(page* pg, get_block_t* get_block, writeback_control* wbc);
int block_write_full_page_endio(page* pg, get_block_t* get_block, writeback_control* wbc,
                                bh_end_io_t* handler);
int __block_write_full_page(inode* i, page* pg, get_block_t* get_block, writeback_control* wbc,
                            bh_end_io_t* handler);
int __block_write_begin(page* pg, loff_t pos, unsigned len, get_block_t* get_block);
int block_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      get_block_t* get_block);
int block_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                    page* pg, void* fsdata);
int generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                      page* pg, void* fsdata);
int block_commit_write(page* pg, unsigned from, unsigned to);
unsigned block_write_kept(page* pg, unsigned from, unsigned copied);
void page_zero_new_buffers(page* pg, unsigned from, unsigned to);
int block_is_partially_uptodate(page* pg, read_descriptor_t* desc, unsigned long from);
void block_invalidatepage(page* pg, unsigned long offset);
int try_to_free_buffers(page* pg);
sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t* get_block);
void unmap_underlying_metadata(block_device* bdev, sector_t block);

// File extension, truncation, mmap writes and the bufferless page I/O.
int cont_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                     page** pagep, void** fsdata, get_block_t* get_block, loff_t* bytes);
// The write_end for cont_write_begin: a copy that put nothing in gives the
// size back as it was before the gap was zero-filled; the caller drops
// what lies past it.
int cont_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   page* pg, void* fsdata);
int generic_cont_expand_simple(inode* i, loff_t size);
// A size change through setattr for a filesystem whose growth is written by
// cont_write_begin: past `zeroed_end` the gap is zero-filled first, the
// size moving on with each page given its blocks, so a page stored into
// through a mapping meanwhile, or written back, always has them; without
// room the size, the pages and the blocks stay as they were.  Otherwise the
// size is cut and `truncate` frees the blocks, the old size put back when
// it fails.
int cont_setsize(inode* i, loff_t size, loff_t zeroed_end, int (*truncate)(inode*));
int nobh_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata, get_block_t* get_block);
int nobh_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   page* pg, void* fsdata);
int nobh_writepage(page* pg, get_block_t* get_block, writeback_control* wbc);
int nobh_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block);
int __block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block);
int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block);
int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block);

// Multi-page I/O.
int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t* get_block);
int mpage_readpage(page* pg, get_block_t* get_block);
int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block);
int mpage_writepage(page* pg, get_block_t* get_block, writeback_control* wbc);

// Obsolete flush daemon call and the emergency thaw.
long sys_bdflush(int func, long data);
void emergency_thaw_all(void);

}  // extern "C"

// State-bit accessors: buffer_dirty(), set_buffer_dirty(),
// clear_buffer_dirty(), test_set_buffer_dirty(), test_clear_buffer_dirty().
#define BUFFER_FNS(bit, name)                                                 \
    static inline void set_buffer_##name(buffer_head* bh) { set_bit(BH_##bit, &bh->b_state); } \
    static inline void clear_buffer_##name(buffer_head* bh) { clear_bit(BH_##bit, &bh->b_state); } \
    static inline bool buffer_##name(const buffer_head* bh) { return test_bit(BH_##bit, &bh->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                             \
    static inline bool test_set_buffer_##name(buffer_head* bh)                \
    {                                                                         \
        return test_and_set_bit(BH_##bit, &bh->b_state);                      \
    }                                                                         \
    static inline bool test_clear_buffer_##name(buffer_head* bh)              \
    {                                                                         \
        return test_and_clear_bit(BH_##bit, &bh->b_state);                    \
    }

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)

static inline bool page_has_buffers(const page* pg) { return PagePrivate(pg); }
static inline buffer_head* page_buffers(const page* pg) { return reinterpret_cast<buffer_head*>(page_private(pg)); }
// Offset of the buffer's data inside its page.
static inline unsigned long bh_offset(const buffer_head* bh) { return (unsigned long)bh->b_data & (PAGE_SIZE - 1); }

static inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(buffer_head* bh)
{
    smp_mb__before_atomic();
    atomic_dec(&bh->b_count);
}
static inline void brelse(buffer_head* bh)
{
    if (bh)
        __brelse(bh);
}
static inline void bforget(buffer_head* bh)
{
    if (bh)
        __bforget(bh);
}

static inline void lock_buffer(buffer_head* bh)
{
    if (test_and_set_bit_lock(BH_Lock, &bh->b_state))
        __lock_buffer(bh);
}
static inline bool trylock_buffer(buffer_head* bh) { return !test_and_set_bit_lock(BH_Lock, &bh->b_state); }
static inline void wait_on_buffer(buffer_head* bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}

static inline void map_bh(buffer_head* bh, super_block* sb, sector_t block)
{
    set_buffer_mapped(bh);
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = sb->s_blocksize;
}

static inline buffer_head* sb_bread(super_block* sb, sector_t block)
{
    return __bread(sb->s_bdev, block, sb->s_blocksize);
}
static inline void sb_breadahead(super_block* sb, sector_t block)
{
    __breadahead(sb->s_bdev, block, sb->s_blocksize);
}
static inline buffer_head* sb_getblk(super_block* sb, sector_t block)
{
    return __getblk(sb->s_bdev, block, sb->s_blocksize);
}
static inline buffer_head* sb_find_get_block(super_block* sb, sector_t block)
{
    return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}

// Holders of a buffer (include/drelm/holder.h gives their shapes).
struct brelse_fn {
    void operator()(buffer_head* bh) const { __brelse(bh); }
};
using bh_ref = unique_holder<buffer_head, brelse_fn>;  // one held reference, dropped at the end of a scope

// Holds the buffer's lock for the life of a scope.
using bh_lock_guard = lock_guard<buffer_head, lock_buffer, unlock_buffer>;

static_assert(is_scope_holder_v<bh_ref> && std::is_move_constructible_v<bh_ref> && sizeof(bh_ref) == sizeof(void*));
static_assert(is_scope_holder_v<bh_lock_guard>);
