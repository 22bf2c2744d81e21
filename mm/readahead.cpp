// Readahead: reading file pages before they are asked for, with a window
// per open file that grows while reads stay sequential; the readahead and
// fadvise system calls; and the fault-safe kernel copies.
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/file.h>
#include <drelm/radix-tree.h>
#include <drelm/vmstat.h>
#include <drelm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include "vm_internal.h"
#include <drelm/syscalls.h>

constexpr unsigned int FMODE_RANDOM = 0x1000;
constexpr unsigned long MAX_FORCED_RA = (2 * 1024 * 1024) / PAGE_SIZE;

extern "C" {

void file_ra_state_init(file_ra_state* ra, address_space* mapping)
{
    ra->ra_pages = mapping->a_bdi->readahead_pages;
    ra->prev_pos = -1;
}

unsigned long max_sane_readahead(unsigned long nr)
{
    unsigned long avail = (global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_FREE_PAGES)) / 2;
    return nr < avail ? nr : avail;
}

}  // extern "C"

static void read_cache_pages_invalidate_page(address_space* mapping, page* pg)
{
    if (PagePrivate(pg)) {
        if (!trylock_page(pg))
            BUG();
        pg->mapping = mapping;
        do_invalidatepage(pg, 0);
        pg->mapping = nullptr;
        unlock_page(pg);
    }
    page_cache_release(pg);
}

static void read_cache_pages_invalidate_pages(address_space* mapping, list_head* pages)
{
    while (!list_empty(pages)) {
        page* victim = list_entry(pages->prev, page, lru);
        list_del(&victim->lru);
        read_cache_pages_invalidate_page(mapping, victim);
    }
}

extern "C" int read_cache_pages(address_space* mapping, list_head* pages, filler_t* filler, void* data)
{
    int ret = 0;
    while (!list_empty(pages)) {
        page* pg = list_entry(pages->prev, page, lru);
        list_del(&pg->lru);
        if (add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) {
            read_cache_pages_invalidate_page(mapping, pg);
            continue;
        }
        page_cache_release(pg);

        ret = filler(data, pg);
        if (unlikely(ret)) {
            read_cache_pages_invalidate_pages(mapping, pages);
            break;
        }
    }
    return ret;
}

static int read_pages(address_space* mapping, file* filp, list_head* pages, unsigned nr_pages)
{
    block_plug plug;
    int ret;

    if (mapping->a_ops->readpages) {
        ret = mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
        // Pages the filesystem did not take are freed.
        put_pages_list(pages);
        return ret;
    }
    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        page* pg = list_entry(pages->prev, page, lru);
        list_del(&pg->lru);
        if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
            mapping->a_ops->readpage(filp, pg);
        page_cache_release(pg);
    }
    return 0;
}

extern "C" int __do_page_cache_readahead(address_space* mapping, file* filp, pgoff_t offset, unsigned long nr_to_read,
                                         unsigned long lookahead_size)
{
    inode* ino = mapping->a_host;
    LIST_HEAD(page_pool);
    unsigned long end_index;
    // Pages must not come back, from blocks about to be freed, into a range
    // a punch or a truncation has dropped.
    invalidate_shared_guard fill(mapping);
    loff_t isize = i_size_read(ino);
    int ret = 0;

    if (isize == 0)
        return 0;
    end_index = ((isize - 1) >> PAGE_SHIFT);

    for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
        pgoff_t page_offset = offset + page_idx;
        if (page_offset > end_index)
            break;

        rcu_read_lock();
        void* entry = radix_tree_lookup(&mapping->a_page_tree, page_offset);
        rcu_read_unlock();
        if (entry)
            continue;

        page* pg = page_cache_alloc_readahead(mapping);
        if (!pg)
            break;
        pg->index = page_offset;
        list_add(&pg->lru, &page_pool);
        // Reaching this page starts the next window.
        if (page_idx == nr_to_read - lookahead_size)
            SetPageReadahead(pg);
        ret++;
    }

    if (ret)
        read_pages(mapping, filp, &page_pool, ret);
    BUG_ON(!list_empty(&page_pool));
    return ret;
}

extern "C" int force_page_cache_readahead(address_space* mapping, file* filp, pgoff_t offset,
                                          unsigned long nr_to_read)
{
    int ret = 0;
    if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
        return -EINVAL;

    nr_to_read = max_sane_readahead(nr_to_read);
    while (nr_to_read) {
        unsigned long this_chunk = nr_to_read < MAX_FORCED_RA ? nr_to_read : MAX_FORCED_RA;
        int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
        if (err < 0)
            return err;
        ret += err;
        offset += this_chunk;
        nr_to_read -= this_chunk;
    }
    return ret;
}

extern "C" unsigned long ra_submit(file_ra_state* ra, address_space* mapping, file* filp)
{
    return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

// The first window: 4 times a small request, twice a medium one, else the
// maximum.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = 1;
    while (newsize < size)
        newsize <<= 1;
    if (newsize <= max / 32)
        newsize = newsize * 4;
    else if (newsize <= max / 4)
        newsize = newsize * 2;
    else
        newsize = max;
    return newsize;
}

static unsigned long get_next_ra_size(file_ra_state* ra, unsigned long max)
{
    unsigned long cur = ra->size;
    unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
    return newsize < max ? newsize : max;
}

// Pages cached just below offset, within max.
static pgoff_t count_history_pages(address_space* mapping, pgoff_t offset, unsigned long max)
{
    rcu_read_guard rcu;
    pgoff_t head = radix_tree_prev_hole(&mapping->a_page_tree, offset - 1, max);
    return offset - 1 - head;
}

static int try_context_readahead(address_space* mapping, file_ra_state* ra, pgoff_t offset, unsigned long req_size,
                                 unsigned long max)
{
    pgoff_t size = count_history_pages(mapping, offset, max);
    // No history: a random read.
    if (!size)
        return 0;
    // The cached run reaches the start of the file: it is a long stream.
    if (size >= offset)
        size *= 2;
    ra->start = offset;
    ra->size = get_init_ra_size(size + req_size, max);
    ra->async_size = ra->size;
    return 1;
}

static unsigned long ondemand_readahead(address_space* mapping, file_ra_state* ra, file* filp, bool hit_readahead_marker,
                                        pgoff_t offset, unsigned long req_size)
{
    unsigned long max = max_sane_readahead(ra->ra_pages);

    if (!offset)
        goto initial_readahead;

    // The reader reached the mark or the end of the window: sequential.
    if ((offset == (ra->start + ra->size - ra->async_size) || offset == (ra->start + ra->size))) {
        ra->start += ra->size;
        ra->size = get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    // A mark hit without matching state: interleaved readers.
    if (hit_readahead_marker) {
        pgoff_t start;
        rcu_read_lock();
        start = radix_tree_next_hole(&mapping->a_page_tree, offset + 1, max);
        rcu_read_unlock();
        if (!start || start - offset > max)
            return 0;
        ra->start = start;
        ra->size = start - offset;
        ra->size += req_size;
        ra->size = get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    if (req_size > max)
        goto initial_readahead;

    // The previous read ended here.
    if (offset - (unsigned long)(ra->prev_pos >> PAGE_SHIFT) <= 1UL)
        goto initial_readahead;

    if (try_context_readahead(mapping, ra, offset, req_size, max))
        goto readit;

    // A random read: exactly what was asked, the state left alone.
    return __do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
    ra->start = offset;
    ra->size = get_init_ra_size(req_size, max);
    ra->async_size = ra->size > req_size ? ra->size - req_size : ra->size;

readit:
    // A window that would hit its own mark at once gets the next size too.
    if (offset == ra->start && ra->size == ra->async_size) {
        ra->async_size = get_next_ra_size(ra, max);
        ra->size += ra->async_size;
    }
    return ra_submit(ra, mapping, filp);
}

extern "C" {

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* filp, pgoff_t offset,
                               unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    if (filp && (filp->f_mode & FMODE_RANDOM)) {
        force_page_cache_readahead(mapping, filp, offset, req_size);
        return;
    }
    ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* filp, page* pg, pgoff_t offset,
                                unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    // Bit 17 means reclaim-when-written on a page under writeback.
    if (PageWriteback(pg))
        return;
    ClearPageReadahead(pg);
    if (bdi_read_congested(mapping->a_bdi))
        return;
    ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

long sys_readahead(int fd, loff_t offset, size_t count)
{
    ssize_t ret = -EBADF;
    file* f = fget(fd);
    if (f) {
        if (f->f_mode & FMODE_READ) {
            address_space* mapping = f->f_mapping;
            ret = -EINVAL;
            if (mapping && mapping->a_ops && mapping->a_ops->readpage) {
                pgoff_t start = offset >> PAGE_SHIFT;
                pgoff_t end = (offset + count - 1) >> PAGE_SHIFT;
                force_page_cache_readahead(mapping, f, start, end - start + 1);
                ret = 0;
            }
        }
        fput(f);
    }
    return ret;
}

// Advice values of fadvise.
constexpr int POSIX_FADV_NORMAL = 0;
constexpr int POSIX_FADV_RANDOM = 1;
constexpr int POSIX_FADV_SEQUENTIAL = 2;
constexpr int POSIX_FADV_WILLNEED = 3;
constexpr int POSIX_FADV_DONTNEED = 4;
constexpr int POSIX_FADV_NOREUSE = 5;

long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    file* f = fget(fd);
    address_space* mapping;
    backing_dev_info* bdi;
    loff_t endbyte;
    pgoff_t start_index, end_index;
    unsigned long nrpages;
    int ret = 0;

    if (!f)
        return -EBADF;
    if (S_ISFIFO(file_inode(f)->i_mode)) {
        ret = -ESPIPE;
        goto out;
    }
    mapping = f->f_mapping;
    if (!mapping || len < 0) {
        ret = -EINVAL;
        goto out;
    }
    if (mapping->a_ops->direct_mem) {
        if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
            ret = -EINVAL;
        goto out;
    }

    endbyte = offset + len;
    if (!len || endbyte < len)
        endbyte = -1;
    else
        endbyte--;

    bdi = mapping->a_bdi;
    switch (advice) {
    case POSIX_FADV_NORMAL:
        f->f_readahead.ra_pages = bdi->readahead_pages;
        spin_lock(&f->f_lock);
        f->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f->f_lock);
        break;
    case POSIX_FADV_RANDOM:
        spin_lock(&f->f_lock);
        f->f_mode |= FMODE_RANDOM;
        spin_unlock(&f->f_lock);
        break;
    case POSIX_FADV_SEQUENTIAL:
        f->f_readahead.ra_pages = bdi->readahead_pages * 2;
        spin_lock(&f->f_lock);
        f->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f->f_lock);
        break;
    case POSIX_FADV_WILLNEED:
        start_index = offset >> PAGE_SHIFT;
        end_index = endbyte >> PAGE_SHIFT;
        nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        force_page_cache_readahead(mapping, f, start_index, nrpages);
        break;
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED:
        if (!bdi_write_congested(mapping->a_bdi))
            __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
        // Only whole pages are dropped.
        start_index = (offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
        end_index = (endbyte >> PAGE_SHIFT);
        if (end_index >= start_index) {
            unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
            if (count < (end_index - start_index + 1)) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    default:
        ret = -EINVAL;
    }
out:
    fput(f);
    return ret;
}

long probe_kernel_read(void* dst, const void* src, size_t size)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    pagefault_disable();
    long ret = __copy_from_user_inatomic(dst, src, size);
    pagefault_enable();
    set_fs(old_fs);
    return ret ? -EFAULT : 0;
}

long probe_kernel_write(void* dst, const void* src, size_t size)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    pagefault_disable();
    long ret = __copy_to_user_inatomic(dst, src, size);
    pagefault_enable();
    set_fs(old_fs);
    return ret ? -EFAULT : 0;
}

}  // extern "C"
