// The page cache: lookup, insertion, removal and locking of the pages of a
// mapping, page-bit waits, and the read and write paths built on them.
#pragma once

#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/uio.h>
#include <drelm/pagevec.h>
#include <drelm/holder.h>

struct kiocb;
struct iov_iter;

// Tags of the page tree.
constexpr unsigned int PAGECACHE_TAG_DIRTY = 0;
constexpr unsigned int PAGECACHE_TAG_WRITEBACK = 1;
constexpr unsigned int PAGECACHE_TAG_TOWRITE = 2;

// The value of readpage meaning "the page was truncated, look it up again".
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
// The value of writepage meaning "not written, keep the page active".
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

// Entries of a page tree with bit 1 set are not pages: tmpfs keeps swap
// entries there.
static inline bool page_tree_exceptional(const void* entry) { return (unsigned long)entry & 2; }

// One buffered-read segment.
struct read_descriptor_t {
    size_t written;
    size_t count;
    union {
        char* buf;
        void* data;
    } arg;
    int error;
};
typedef int (*read_actor_t)(read_descriptor_t* desc, page* pg, unsigned long offset, unsigned long size);

// A position in a user iovec array.
struct iov_iter {
    const iovec* iov;
    unsigned long nr_segs;
    size_t iov_offset;
    size_t count;
};

typedef int filler_t(void* data, page* pg);

extern "C" {
// Lookup.
page* find_get_page(address_space* mapping, pgoff_t offset);
page* find_lock_page(address_space* mapping, pgoff_t offset);
page* find_or_create_page(address_space* mapping, pgoff_t index, gfp_t gfp_mask);
page* grab_cache_page_write_begin(address_space* mapping, pgoff_t index, unsigned flags);
page* grab_cache_page_nowait(address_space* mapping, pgoff_t index);
unsigned find_get_pages(address_space* mapping, pgoff_t start, unsigned nr_pages, page** pages);
unsigned find_get_pages_contig(address_space* mapping, pgoff_t start, unsigned nr_pages, page** pages);
unsigned find_get_pages_tag(address_space* mapping, pgoff_t* index, int tag, unsigned nr_pages,
                            page** pages);

// Insertion and removal.
int add_to_page_cache_locked(page* pg, address_space* mapping, pgoff_t offset, gfp_t gfp_mask);
int add_to_page_cache_lru(page* pg, address_space* mapping, pgoff_t offset, gfp_t gfp_mask);
void __delete_from_page_cache(page* pg);
void delete_from_page_cache(page* pg);
int replace_page_cache_page(page* old, page* nw, gfp_t gfp_mask);
int try_to_release_page(page* pg, gfp_t gfp_mask);

// Reading through a filler.
page* read_cache_page_async(address_space* mapping, pgoff_t index, filler_t* filler, void* data);
page* read_cache_page(address_space* mapping, pgoff_t index, filler_t* filler, void* data);
page* read_cache_page_gfp(address_space* mapping, pgoff_t index, gfp_t gfp_mask);

// Locking and waiting.
void __lock_page(page* pg);
int __lock_page_killable(page* pg);
int __lock_page_or_retry(page* pg, mm_struct* mm, unsigned int flags);
void unlock_page(page* pg);
void wait_on_page_bit(page* pg, int bit_nr);
int wait_on_page_bit_killable(page* pg, int bit_nr);
int sleep_on_page(void* word);
int sleep_on_page_killable(void* word);
void add_page_wait_queue(page* pg, wait_queue* waiter);
wait_queue_head* page_waitqueue(page* pg);

// Writeback of ranges.
void end_page_writeback(page* pg);
int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(address_space* mapping);
int filemap_flush(address_space* mapping);
int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end);
// The waits and the writes-and-waits of a mapping say whether the pages
// they waited for, or wrote, failed; they take no error from anyone.  An
// open file's calls (file_*) report each error recorded in its mapping
// once to each descriptor.
int filemap_fdatawait_range(address_space* mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(address_space* mapping);
int filemap_write_and_wait(address_space* mapping);
int filemap_write_and_wait_range(address_space* mapping, loff_t lstart, loff_t lend);
// Records a write error of the mapping's pages or buffers for every open
// file of it and for its filesystem.
void mapping_set_error(address_space* mapping, int error);
// A window over the mapping's errors: the check reports any recorded
// since the sample, the same as an older one nobody heard included, or 0.
// The sample hears nothing: every descriptor still does.
errseq_t filemap_sample_wb_err(address_space* mapping);
int filemap_check_wb_err(address_space* mapping, errseq_t since);
// A new descriptor's cursors: it hears the errors nobody heard yet.
void file_sample_errors(file* f);
int file_check_and_advance_wb_err(file* f);
// What the file has not heard of its pages' failures; it still will (close).
int file_check_wb_err(file* f);
// The wait of a range, reporting what the descriptor has not heard of
// the whole file's failures (sync_file_range): a page lost outside the
// range is reported there, and heard.
int file_fdatawait_range(file* f, loff_t start_byte, loff_t end_byte);
int file_write_and_wait_range(file* f, loff_t lstart, loff_t lend);
// The filesystem's errors the file has not heard yet, once (syncfs).
int file_check_and_advance_sb_err(file* f);
// The metadata errors of the file's filesystem it has not heard yet
// (superblock's s_md_err), once.
int file_check_and_advance_md_err(file* f);
// The flushes of sync(2) and syncfs the disk refused that the file has
// not heard yet (superblock's s_flush_err), once.
int file_check_and_advance_flush_err(file* f);
// What an fsync that met `ret` itself returns: that, or else the failures
// of the file's pages (and, with `metadata`, of its filesystem's metadata)
// the descriptor has not heard; either way it has heard them all then.
int file_fsync_result(file* f, int ret, bool metadata);
int pagecache_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata);
int pagecache_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                        page* pg, void* fsdata);
int mapping_tagged(address_space* mapping, int tag);

// Generic file read, write and mapping faults (filemap_rw.cpp).
extern const vm_operations_struct generic_file_vm_ops;
int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int access_flags);
int iov_iter_fault_in_readable(iov_iter* i, size_t bytes);
size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user(page* pg, iov_iter* i, unsigned long offset, size_t bytes);
void iov_iter_advance(iov_iter* i, size_t bytes);
size_t iov_iter_single_seg_count(const iov_iter* i);
int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk);
ssize_t generic_perform_write(file* f, iov_iter* i, loff_t pos);
ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
                                    loff_t* ppos, size_t count, ssize_t written);
ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, loff_t pos,
                                  loff_t* ppos, size_t count, size_t ocount);
ssize_t __generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t* ppos);
ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
int file_read_actor(read_descriptor_t* desc, page* pg, unsigned long offset, unsigned long size);
int generic_file_mmap(file* f, vm_area_struct* vma);
int generic_file_readonly_mmap(file* f, vm_area_struct* vma);
int filemap_fault(vm_area_struct* vma, vm_fault* vmf);
int filemap_page_mkwrite(vm_area_struct* vma, vm_fault* vmf);
int filemap_fault_remove_suid(vm_area_struct* vma, vm_fault* vmf);
// Non-linear remapping of file mappings (fremap.cpp).
int generic_file_remap_pages(vm_area_struct* vma, unsigned long addr, unsigned long size, pgoff_t pgoff);

// Readahead and advice (readahead.cpp).
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
unsigned long max_sane_readahead(unsigned long nr);
void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* filp, pgoff_t offset,
                               unsigned long req_size);
void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* filp, page* pg,
                                pgoff_t offset, unsigned long req_size);
unsigned long ra_submit(file_ra_state* ra, address_space* mapping, file* filp);
int force_page_cache_readahead(address_space* mapping, file* filp, pgoff_t offset, unsigned long nr_to_read);
int __do_page_cache_readahead(address_space* mapping, file* filp, pgoff_t offset, unsigned long nr_to_read,
                              unsigned long lookahead_size);
int read_cache_pages(address_space* mapping, list_head* pages, filler_t* filler, void* data);
long probe_kernel_read(void* dst, const void* src, size_t size);
long probe_kernel_write(void* dst, const void* src, size_t size);

// Truncation and invalidation (truncate.cpp).
void do_invalidatepage(page* pg, unsigned long offset);
void cancel_dirty_page(page* pg, unsigned int account_size);
int truncate_inode_page(address_space* mapping, page* pg);
int generic_error_remove_page(address_space* mapping, page* pg);
void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space* mapping, loff_t lstart);
void truncate_pagecache(inode* ino, loff_t oldsize, loff_t newsize);
void truncate_setsize(inode* ino, loff_t newsize);
// The size grew from `from` to `to`: the page holding `from` is write-
// protected where blocks smaller than a page came inside the size.
// Called with the size already set and no page locked.
void pagecache_isize_extended(inode* ino, loff_t from, loff_t to);
void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend);
int invalidate_inode_page(page* pg);
unsigned long invalidate_mapping_pages(address_space* mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(address_space* mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(address_space* mapping);
int remove_mapping(address_space* mapping, page* pg);
}

static inline void mapping_clear_unevictable(address_space* mapping)
{
    clear_bit(AS_UNEVICTABLE, &mapping->a_flags);
}
static inline bool mapping_unevictable(address_space* mapping)
{
    return mapping && test_bit(AS_UNEVICTABLE, &mapping->a_flags);
}
static inline bool mapping_writably_mapped(const address_space* mapping)
{
    return mapping->i_mmap_writable != 0;
}

static inline page* page_cache_alloc(address_space* x) { return alloc_pages(mapping_gfp_mask(x), 0); }
static inline page* page_cache_alloc_cold(address_space* x)
{
    return alloc_pages(mapping_gfp_mask(x) | GFP_COLD, 0);
}
static inline page* page_cache_alloc_readahead(address_space* x)
{
    return alloc_pages(mapping_gfp_mask(x) | GFP_COLD | GFP_NO_RETRY | GFP_QUIET, 0);
}

static inline bool trylock_page(page* pg) { return !test_and_set_bit_lock(PG_locked, &pg->flags); }
static inline void lock_page(page* pg)
{
    if (!trylock_page(pg))
        __lock_page(pg);
}
// Holds a page's lock for the life of a scope.
using page_lock_guard = lock_guard<page, lock_page, unlock_page>;
static_assert(is_scope_holder_v<page_lock_guard>);

// The invalidation lock of a mapping (address_space::a_invalidate_lock).
// Shared: a page fault's read of a missing or failed page, a buffered
// read's or readahead's fill (__do_page_cache_readahead takes it itself),
// a filesystem's write fault while it maps blocks.  Alone: a filesystem
// from before it drops a range of pages until their blocks are freed.
// Order: i_mutex, then mmap_sem, then this lock, then page locks, journal
// handles and the filesystem's block-map lock (in the filesystem's order).
// So it is never taken with a page lock or a journal handle held, nothing
// waits for it while holding it shared already (a fill must not fault on a
// mapping of the same file), and whoever takes it alone first waits for
// the direct I/O in flight, whose page pins may fault.
static inline void filemap_invalidate_lock(address_space* mapping) { down_write(&mapping->a_invalidate_lock); }
static inline void filemap_invalidate_unlock(address_space* mapping) { up_write(&mapping->a_invalidate_lock); }
static inline void filemap_invalidate_lock_shared(address_space* mapping) { down_read(&mapping->a_invalidate_lock); }
static inline void filemap_invalidate_unlock_shared(address_space* mapping) { up_read(&mapping->a_invalidate_lock); }
using invalidate_lock_guard = lock_guard<address_space, filemap_invalidate_lock, filemap_invalidate_unlock>;
using invalidate_shared_guard =
    lock_guard<address_space, filemap_invalidate_lock_shared, filemap_invalidate_unlock_shared>;
using invalidate_shared_relock_guard =
    relock_guard<address_space, filemap_invalidate_lock_shared, filemap_invalidate_unlock_shared>;
static_assert(is_scope_holder_v<invalidate_lock_guard> && is_scope_holder_v<invalidate_shared_relock_guard>);
static inline int lock_page_killable(page* pg)
{
    if (!trylock_page(pg))
        return __lock_page_killable(pg);
    return 0;
}
static inline int lock_page_or_retry(page* pg, mm_struct* mm, unsigned int flags)
{
    return trylock_page(pg) || __lock_page_or_retry(pg, mm, flags);
}
static inline void wait_on_page_locked(page* pg)
{
    if (PageLocked(pg))
        wait_on_page_bit(pg, PG_locked);
}
static inline void wait_on_page_writeback(page* pg)
{
    if (PageWriteback(pg))
        wait_on_page_bit(pg, PG_writeback);
}

static inline pgoff_t linear_page_index(const vm_area_struct* vma, unsigned long address)
{
    return ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

static inline page* grab_cache_page(address_space* mapping, pgoff_t index)
{
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
static inline page* read_mapping_page(address_space* mapping, pgoff_t index, void* data)
{
    filler_t* filler = reinterpret_cast<filler_t*>(mapping->a_ops->readpage);
    return read_cache_page(mapping, index, filler, data);
}

// Faults the first and last byte of a user range in, so a later copy with
// faults disabled is likely to succeed.
int fault_in_pages_readable(const char* uaddr, int size);
int fault_in_pages_writeable(char* uaddr, int size);

// The readahead mark shares the reclaim bit: it is ignored while a page is
// under writeback, when the bit means reclaim-when-written.
static inline bool PageReadahead(const page* pg) { return test_bit(PG_reclaim, &pg->flags); }
static inline void SetPageReadahead(page* pg) { set_bit(PG_reclaim, &pg->flags); }
static inline void ClearPageReadahead(page* pg) { clear_bit(PG_reclaim, &pg->flags); }
