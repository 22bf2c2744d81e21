// The generic file operations of page-cache filesystems: buffered and
// direct reads and writes, mmap, and the faults of file mappings; and the
// iovec iterator the write path copies through.
#include <drelm/pagemap.h>
#include <drelm/aio.h>
#include <drelm/backing-dev.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/swap.h>
#include <drelm/uaccess.h>
#include <drelm/uio.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <drelm/bug.h>
#include <asm/cacheflush.h>
#include "vm_internal.h"
#include <drelm/genhd.h>

namespace {

constexpr int MMAP_LOTSAMISS = 100;

// Page faults must not nest into the mapping being faulted: the copy runs
// with faults disabled and reports what was left over.
size_t __iovec_copy_from_user_inatomic(char* vaddr, const iovec* iov, size_t base, size_t bytes)
{
    size_t copied = 0, left = 0;

    while (bytes) {
        char* buf = static_cast<char*>(iov->iov_base) + base;
        int copy = bytes < iov->iov_len - base ? bytes : iov->iov_len - base;

        base = 0;
        left = __copy_from_user_inatomic(vaddr, buf, copy);
        copied += copy;
        bytes -= copy;
        vaddr += copy;
        iov++;

        if (unlikely(left))
            break;
    }
    return copied - left;
}

size_t __iovec_copy_from_user(char* vaddr, const iovec* iov, size_t base, size_t bytes)
{
    size_t copied = 0, left = 0;

    while (bytes) {
        char* buf = static_cast<char*>(iov->iov_base) + base;
        int copy = bytes < iov->iov_len - base ? bytes : iov->iov_len - base;

        base = 0;
        left = __copy_from_user(vaddr, buf, copy);
        copied += copy;
        bytes -= copy;
        vaddr += copy;
        iov++;

        if (unlikely(left))
            break;
    }
    return copied - left;
}

void iov_iter_init(iov_iter* i, const iovec* iov, unsigned long nr_segs, size_t count, size_t written)
{
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count + written;
    iov_iter_advance(i, written);
}

size_t iov_iter_count(const iov_iter* i) { return i->count; }

}  // namespace

int fault_in_pages_writeable(char* uaddr, int size)
{
    int ret;

    if (unlikely(size == 0))
        return 0;
    ret = __put_user(0, uaddr);
    if (ret == 0) {
        char* end = uaddr + size - 1;
        // Only a second page needs a second touch.
        if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)end & PAGE_MASK))
            ret = __put_user(0, end);
    }
    return ret;
}

int fault_in_pages_readable(const char* uaddr, int size)
{
    char c;
    int ret;

    if (unlikely(size == 0))
        return 0;
    ret = __get_user(c, uaddr);
    if (ret == 0) {
        const char* end = uaddr + size - 1;
        if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)end & PAGE_MASK)) {
            ret = __get_user(c, end);
        }
    }
    return ret;
}

extern "C" {

size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes)
{
    char* kaddr;
    size_t copied;

    BUG_ON(!in_atomic());
    kaddr = static_cast<char*>(page_address(pg));
    if (likely(i->nr_segs == 1)) {
        int left;
        char* buf = static_cast<char*>(i->iov->iov_base) + i->iov_offset;
        left = __copy_from_user_inatomic(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = __iovec_copy_from_user_inatomic(kaddr + offset, i->iov, i->iov_offset, bytes);
    }
    return copied;
}

size_t iov_iter_copy_from_user(page* pg, iov_iter* i, unsigned long offset, size_t bytes)
{
    char* kaddr;
    size_t copied;

    kaddr = static_cast<char*>(page_address(pg));
    if (likely(i->nr_segs == 1)) {
        int left;
        char* buf = static_cast<char*>(i->iov->iov_base) + i->iov_offset;
        left = __copy_from_user(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = __iovec_copy_from_user(kaddr + offset, i->iov, i->iov_offset, bytes);
    }
    return copied;
}

void iov_iter_advance(iov_iter* i, size_t bytes)
{
    BUG_ON(i->count < bytes);

    if (likely(i->nr_segs == 1)) {
        i->iov_offset += bytes;
        i->count -= bytes;
    } else {
        const iovec* iov = i->iov;
        size_t base = i->iov_offset;
        unsigned long nr_segs = i->nr_segs;

        // Zero-length segments are stepped over too, so that the iterator
        // never stops on one while bytes remain.
        while (bytes || unlikely(i->count && !iov->iov_len)) {
            int copy;

            copy = bytes < iov->iov_len - base ? bytes : iov->iov_len - base;
            BUG_ON(!i->count || i->count < (size_t)copy);
            i->count -= copy;
            bytes -= copy;
            base += copy;
            if (iov->iov_len == base) {
                iov++;
                nr_segs--;
                base = 0;
            }
        }
        i->iov = iov;
        i->iov_offset = base;
        i->nr_segs = nr_segs;
    }
}

int iov_iter_fault_in_readable(iov_iter* i, size_t bytes)
{
    char* buf = static_cast<char*>(i->iov->iov_base) + i->iov_offset;
    size_t seg_left = i->iov->iov_len - i->iov_offset;
    if (bytes > seg_left)
        bytes = seg_left;
    return fault_in_pages_readable(buf, bytes);
}

size_t iov_iter_single_seg_count(const iov_iter* i)
{
    const iovec* iov = i->iov;
    if (i->nr_segs == 1)
        return i->count;
    size_t seg_left = iov->iov_len - i->iov_offset;
    return i->count < seg_left ? i->count : seg_left;
}

int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int)
{
    unsigned long seg;
    size_t cnt = 0;
    for (seg = 0; seg < *nr_segs; seg++) {
        const iovec* iv = &iov[seg];

        // A negative length anywhere, or a sum that looks negative, is
        // refused outright.
        cnt += iv->iov_len;
        if (unlikely((ssize_t)(cnt | iv->iov_len) < 0))
            return -EINVAL;
        if (access_ok(0, iv->iov_base, iv->iov_len))
            continue;
        if (seg == 0)
            return -EFAULT;
        *nr_segs = seg;
        cnt -= iv->iov_len;
        break;
    }
    *count = cnt;
    return 0;
}

int file_read_actor(read_descriptor_t* desc, page* pg, unsigned long offset, unsigned long size)
{
    char* kaddr;
    unsigned long left, count = desc->count;

    if (size > count)
        size = count;

    // Try the copy with faults disabled first.  Where it stops, the rest of
    // the buffer is faulted in as user mode would fault it: this copy holds
    // no lock, so its faults may wait where others may not.
    kaddr = static_cast<char*>(page_address(pg));
    pagefault_disable();
    left = __copy_to_user_inatomic(desc->arg.buf, kaddr + offset, size);
    pagefault_enable();
    if (likely(!left))
        goto success;

    {
        unsigned long done = size - left;
        // A signal to handle first: the call is made again after it.
        int err = fault_in_user_writeable_unlocked(desc->arg.buf + done, left);
        if (err != -ERESTARTSYS)
            left = __copy_to_user(desc->arg.buf + done, kaddr + offset + done, left);
        if (left) {
            size -= left;
            desc->error = err == -ERESTARTSYS ? err : -EFAULT;
        }
    }
success:
    desc->count = count - size;
    desc->written += size;
    desc->arg.buf += size;
    return size;
}

}  // extern "C"

namespace {

// The buffered read loop of one segment.
void do_generic_file_read(file* filp, loff_t* ppos, read_descriptor_t* desc, read_actor_t actor)
{
    address_space* mapping = filp->f_mapping;
    inode* ino = mapping->a_host;
    file_ra_state* ra = &filp->f_readahead;
    pgoff_t index;
    pgoff_t last_index;
    pgoff_t prev_index;
    unsigned long offset;
    unsigned int prev_offset;
    int error;

    // Held from before a page is locked to be read until its read is
    // submitted, so that no punch or truncation frees its blocks meanwhile.
    invalidate_shared_relock_guard fill(mapping, defer_lock);

    index = *ppos >> PAGE_SHIFT;
    prev_index = ra->prev_pos >> PAGE_SHIFT;
    prev_offset = ra->prev_pos & (PAGE_SIZE - 1);
    last_index = (*ppos + desc->count + PAGE_SIZE - 1) >> PAGE_SHIFT;
    offset = *ppos & ~PAGE_MASK;

    for (;;) {
        page* pg;
        pgoff_t end_index;
        loff_t isize;
        unsigned long nr, ret;

        cond_resched();
    find_page:
        pg = find_get_page(mapping, index);
        if (!pg) {
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            pg = find_get_page(mapping, index);
            if (unlikely(pg == nullptr))
                goto no_cached_page;
        }
        if (PageReadahead(pg))
            page_cache_async_readahead(mapping, ra, filp, pg, index, last_index - index);
        if (!PageUptodate(pg)) {
            if (ino->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate)
                goto page_not_up_to_date;
            if (!trylock_page(pg))
                goto page_not_up_to_date;
            // The page lost its mapping while we waited for it, or must be
            // read: that takes the invalidation lock before the page lock.
            bool partly = pg->mapping && mapping->a_ops->is_partially_uptodate(pg, desc, offset);
            unlock_page(pg);
            if (!partly)
                goto page_not_up_to_date;
        }
    page_ok:
        // The size is read after the page is known up to date, so that a
        // racing truncation is seen.
        isize = i_size_read(ino);
        end_index = (isize - 1) >> PAGE_SHIFT;
        if (unlikely(!isize || index > end_index)) {
            page_cache_release(pg);
            goto out;
        }

        nr = PAGE_SIZE;
        if (index == end_index) {
            nr = ((isize - 1) & ~PAGE_MASK) + 1;
            if (nr <= offset) {
                page_cache_release(pg);
                goto out;
            }
        }
        nr = nr - offset;

        // A writer through a shared mapping may have left data in an alias
        // the reader's copy would not see.
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(pg);

        if (prev_index != index || offset != prev_offset)
            mark_page_accessed(pg);
        prev_index = index;

        ret = actor(desc, pg, offset, nr);
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        prev_offset = offset;

        page_cache_release(pg);
        if (ret == nr && desc->count)
            continue;
        goto out;

    page_not_up_to_date:
        fill.lock();
        error = lock_page_killable(pg);
        if (unlikely(error))
            goto readpage_error;

        if (!pg->mapping) {
            unlock_page(pg);
            fill.unlock();
            page_cache_release(pg);
            continue;
        }
        if (PageUptodate(pg)) {
            unlock_page(pg);
            fill.unlock();
            goto page_ok;
        }

    readpage:
        ClearPageError(pg);
        error = mapping->a_ops->readpage(filp, pg);
        fill.unlock();

        if (unlikely(error)) {
            if (error == AOP_TRUNCATED_PAGE) {
                page_cache_release(pg);
                goto find_page;
            }
            goto readpage_error;
        }

        if (!PageUptodate(pg)) {
            error = lock_page_killable(pg);
            if (unlikely(error))
                goto readpage_error;
            if (!PageUptodate(pg)) {
                if (pg->mapping == nullptr) {
                    // Truncated while being read: look again.
                    unlock_page(pg);
                    page_cache_release(pg);
                    goto find_page;
                }
                unlock_page(pg);
                ra->ra_pages /= 4;
                error = -EIO;
                goto readpage_error;
            }
            unlock_page(pg);
        }
        goto page_ok;

    readpage_error:
        fill.unlock();
        desc->error = error;
        page_cache_release(pg);
        goto out;

    no_cached_page:
        pg = page_cache_alloc_cold(mapping);
        if (!pg) {
            desc->error = -ENOMEM;
            goto out;
        }
        fill.lock();
        error = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL);
        if (error) {
            fill.unlock();
            page_cache_release(pg);
            if (error == -EEXIST)
                goto find_page;
            desc->error = error;
            goto out;
        }
        goto readpage;
    }

out:
    ra->prev_pos = prev_index;
    ra->prev_pos <<= PAGE_SHIFT;
    ra->prev_pos |= prev_offset;

    *ppos = ((loff_t)index << PAGE_SHIFT) + offset;
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
}

void file_accessed(file* f)
{
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
}

}  // namespace

extern "C" {

ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    file* filp = iocb->ki_filp;
    ssize_t retval;
    unsigned long seg = 0;
    size_t count;
    loff_t* ppos = &iocb->ki_pos;

    count = 0;
    retval = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
    if (retval)
        return retval;

    if (filp->f_flags & O_DIRECT) {
        loff_t size;
        address_space* mapping;
        inode* ino;

        mapping = filp->f_mapping;
        ino = mapping->a_host;
        if (!count)
            goto out;
        size = i_size_read(ino);
        if (pos < size) {
            retval = filemap_write_and_wait_range(mapping, pos, pos + iov_length(iov, nr_segs) - 1);
            clear_bit(KIF_BUFFER_REFUSED, &iocb->ki_state);
            if (!retval)
                retval = mapping->a_ops->direct_IO(0, iocb, iov, pos, nr_segs);
            if (retval > 0) {
                *ppos = pos + retval;
                count -= retval;
            }

            // A short direct read goes on through the cache; an error, a
            // complete read, the end of file or a page of the buffer the
            // read could not pin stop here.  The refusal stays marked for
            // an asynchronous request, whose retries must stop there too.
            if (retval < 0 || !count || *ppos >= size || test_bit(KIF_BUFFER_REFUSED, &iocb->ki_state)) {
                file_accessed(filp);
                goto out;
            }
        }
    }

    count = retval;
    for (seg = 0; seg < nr_segs; seg++) {
        read_descriptor_t desc;
        loff_t offset = 0;

        // The part of the array the direct read filled is skipped.
        if (count) {
            if (count > iov[seg].iov_len) {
                count -= iov[seg].iov_len;
                continue;
            }
            offset = count;
            count = 0;
        }

        desc.written = 0;
        desc.arg.buf = static_cast<char*>(iov[seg].iov_base) + offset;
        desc.count = iov[seg].iov_len - offset;
        if (desc.count == 0)
            continue;
        desc.error = 0;
        do_generic_file_read(filp, ppos, &desc, file_read_actor);
        retval += desc.written;
        if (desc.error) {
            retval = retval ? retval : desc.error;
            break;
        }
        if (desc.count > 0)
            break;
    }
out:
    return retval;
}

int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk)
{
    inode* ino = f->f_mapping->a_host;
    unsigned long limit = current->sig_group->limits[RLIMIT_FSIZE].rlim_cur;

    if (unlikely(*pos < 0))
        return -EINVAL;

    if (!isblk) {
        if (f->f_flags & O_APPEND)
            *pos = i_size_read(ino);

        if (limit != RLIM_INFINITY) {
            if (*pos >= (loff_t)limit) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            if (*count > limit - (typeof(limit))*pos)
                *count = limit - (typeof(limit))*pos;
        }
    }

    if (unlikely((loff_t)(*pos + *count) > (loff_t)MAX_NON_LFS && !(f->f_flags & O_LARGEFILE))) {
        if (*pos >= (loff_t)MAX_NON_LFS)
            return -EFBIG;
        if (*count > MAX_NON_LFS - (unsigned long)*pos)
            *count = MAX_NON_LFS - (unsigned long)*pos;
    }

    if (likely(!isblk)) {
        loff_t maxbytes = ino->i_sb->s_maxbytes;
        if (unlikely(*pos >= maxbytes)) {
            if (*count || *pos > maxbytes)
                return -EFBIG;
            // A zero-length write at the limit is allowed.
        }
        if (unlikely((loff_t)(*pos + *count) > maxbytes))
            *count = maxbytes - *pos;
    } else {
        loff_t isize;
        if (bdev_read_only(ino->i_bdev))
            return -EPERM;
        isize = i_size_read(ino);
        if (*pos >= isize) {
            if (*count || *pos > isize)
                return -ENOSPC;
        }
        if (*pos + *count > isize)
            *count = isize - *pos;
    }
    return 0;
}

ssize_t generic_perform_write(file* f, iov_iter* i, loff_t pos)
{
    address_space* mapping = f->f_mapping;
    const address_space_operations* a_ops = mapping->a_ops;
    long status = 0;
    ssize_t written = 0;
    unsigned int flags = 0;

    // Kernel callers cannot be interrupted halfway.
    if (segment_eq(get_fs(), KERNEL_DS))
        flags |= AOP_FLAG_UNINTERRUPTIBLE;

    do {
        page* pg;
        unsigned long offset;
        unsigned long bytes;
        size_t copied;
        void* fsdata;

        offset = pos & (PAGE_SIZE - 1);
        bytes = PAGE_SIZE - offset < iov_iter_count(i) ? PAGE_SIZE - offset : iov_iter_count(i);

    again:
        // The source is faulted in before the page is locked: it may be
        // the very page being written, mapped from the same file.
        if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
            status = -EFAULT;
            break;
        }

        status = a_ops->write_begin(f, mapping, pos, bytes, flags, &pg, &fsdata);
        if (unlikely(status))
            break;

        if (mapping_writably_mapped(mapping))
            flush_dcache_page(pg);

        pagefault_disable();
        copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
        pagefault_enable();
        flush_dcache_page(pg);

        mark_page_accessed(pg);
        status = a_ops->write_end(f, mapping, pos, bytes, copied, pg, fsdata);
        if (unlikely(status < 0))
            break;
        copied = status;

        cond_resched();

        iov_iter_advance(i, copied);
        if (unlikely(copied == 0)) {
            // Nothing went in: retry with at most one segment, which the
            // fault-in above covers completely.
            size_t seg = iov_iter_single_seg_count(i);
            bytes = PAGE_SIZE - offset < seg ? PAGE_SIZE - offset : seg;
            goto again;
        }
        pos += copied;
        written += copied;

        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
    } while (iov_iter_count(i));

    return written ? written : status;
}

ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos,
                                    loff_t* ppos, size_t count, ssize_t written)
{
    file* f = iocb->ki_filp;
    ssize_t status;
    iov_iter i;

    iov_iter_init(&i, iov, nr_segs, count, written);
    status = generic_perform_write(f, &i, pos);

    if (likely(status >= 0)) {
        written += status;
        *ppos = pos + status;
    }
    return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, loff_t pos,
                                  loff_t* ppos, size_t count, size_t ocount)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* ino = mapping->a_host;
    ssize_t written;
    size_t write_len;
    pgoff_t end;
    loff_t old_size;

    if (count != ocount)
        *nr_segs = iov_shorten(const_cast<iovec*>(iov), *nr_segs, count);

    write_len = iov_length(iov, *nr_segs);
    end = (pos + write_len - 1) >> PAGE_SHIFT;

    written = filemap_write_and_wait_range(mapping, pos, pos + write_len - 1);
    if (written)
        goto out;

    // Cached pages of the range would hide the new data from readers.
    if (mapping->a_nrpages) {
        written = invalidate_inode_pages2_range(mapping, pos >> PAGE_SHIFT, end);
        // A page that cannot go: the caller falls back to a buffered write.
        if (written) {
            if (written == -EBUSY)
                return 0;
            goto out;
        }
    }

    old_size = i_size_read(ino);
    written = mapping->a_ops->direct_IO(1, iocb, iov, pos, *nr_segs);

    // Readahead or a fault may have brought pages back meanwhile.
    if (mapping->a_nrpages)
        invalidate_inode_pages2_range(mapping, pos >> PAGE_SHIFT, end);

    if (written > 0) {
        pos += written;
        if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
            i_size_write(ino, pos);
            mark_inode_dirty(ino);
        }
        *ppos = pos;
    }
    // The filesystem may have set the size itself.  A block device's size
    // is its driver's, which may change it meanwhile (a loop device's new
    // window): the write did not.
    if (loff_t new_size = i_size_read(ino); new_size > old_size && !S_ISBLK(ino->i_mode))
        pagecache_isize_extended(ino, old_size, new_size);
out:
    return written;
}

ssize_t __generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t* ppos)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    size_t ocount;
    size_t count;
    inode* ino = mapping->a_host;
    loff_t pos;
    ssize_t written;
    ssize_t err;

    ocount = 0;
    err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
    if (err)
        return err;

    count = ocount;
    pos = *ppos;

    // Reclaim throttles this writer against its own device.
    current->backing_dev_info = mapping->a_bdi;
    written = 0;

    err = generic_write_checks(f, &pos, &count, S_ISBLK(ino->i_mode));
    if (err)
        goto out;

    if (count == 0)
        goto out;

    err = file_remove_suid(f);
    if (err)
        goto out;

    err = file_update_time(f);
    if (err)
        goto out;

    if (unlikely(f->f_flags & O_DIRECT)) {
        loff_t endbyte;
        ssize_t written_buffered;

        written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
        if (written < 0 || written == (ssize_t)count)
            goto out;
        // The rest goes through the cache, then is written and dropped so
        // that the result is as if it had been direct.
        pos += written;
        count -= written;
        written_buffered = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
        if (written_buffered < 0) {
            err = written_buffered;
            goto out;
        }

        endbyte = pos + written_buffered - written - 1;
        err = filemap_write_and_wait_range(f->f_mapping, pos, endbyte);
        if (err == 0) {
            written = written_buffered;
            invalidate_mapping_pages(mapping, pos >> PAGE_SHIFT, endbyte >> PAGE_SHIFT);
        }
    } else {
        written = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
    }
out:
    current->backing_dev_info = nullptr;
    return written ? written : err;
}

ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    file* f = iocb->ki_filp;
    inode* ino = f->f_mapping->a_host;
    ssize_t ret;

    BUG_ON(iocb->ki_pos != pos);

    sb_start_write(ino->i_sb);
    mutex_lock(&ino->i_mutex);
    ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    mutex_unlock(&ino->i_mutex);

    if (ret > 0 || ret == -EIOCBQUEUED) {
        ssize_t err = generic_write_sync(f, pos, ret);
        if (err < 0 && ret > 0)
            ret = err;
    }
    sb_end_write(ino->i_sb);
    return ret;
}

}  // extern "C"

namespace {

// Reads a window of pages around a faulting page, unless the mapping is
// read at random.
void do_sync_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, file* f, pgoff_t offset)
{
    unsigned long ra_pages;
    address_space* mapping = f->f_mapping;

    if (vma->vm_flags & VMA_RAND_READ)
        return;
    if (!ra->ra_pages)
        return;

    if (vma->vm_flags & VMA_SEQ_READ) {
        page_cache_sync_readahead(mapping, ra, f, offset, ra->ra_pages);
        return;
    }

    // A mapping that keeps missing is read at random after all.
    if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
        ra->mmap_miss++;
    if (ra->mmap_miss > MMAP_LOTSAMISS)
        return;

    ra_pages = max_sane_readahead(ra->ra_pages);
    ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
    ra->size = ra_pages;
    ra->async_size = ra_pages / 4;
    ra_submit(ra, mapping, f);
}

void do_async_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, file* f, page* pg, pgoff_t offset)
{
    address_space* mapping = f->f_mapping;

    if (vma->vm_flags & VMA_RAND_READ)
        return;
    if (ra->mmap_miss > 0)
        ra->mmap_miss--;
    if (PageReadahead(pg))
        page_cache_async_readahead(mapping, ra, f, pg, offset, ra->ra_pages);
}

// Reads one page of a fault into the cache synchronously.
int page_cache_read(file* f, pgoff_t offset)
{
    address_space* mapping = f->f_mapping;
    page* pg;
    int ret;
    invalidate_shared_guard fill(mapping);

    do {
        pg = page_cache_alloc_cold(mapping);
        if (!pg)
            return -ENOMEM;

        ret = add_to_page_cache_lru(pg, mapping, offset, GFP_KERNEL);
        if (ret == 0)
            ret = mapping->a_ops->readpage(f, pg);
        else if (ret == -EEXIST)
            ret = 0;

        page_cache_release(pg);
    } while (ret == AOP_TRUNCATED_PAGE);

    return ret;
}

}  // namespace

extern "C" {

int filemap_fault(vm_area_struct* vma, vm_fault* vmf)
{
    int error;
    file* f = vma->vm_file;
    address_space* mapping = f->f_mapping;
    file_ra_state* ra = &f->f_readahead;
    inode* ino = mapping->a_host;
    pgoff_t offset = vmf->pgoff;
    page* pg;
    pgoff_t size;
    int ret = 0;

    size = (i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (offset >= size)
        return FAULT_RES_SIGBUS;

    pg = find_get_page(mapping, offset);
    if (likely(pg) && !(vmf->flags & FAULT_TRIED)) {
        do_async_mmap_readahead(vma, ra, f, pg, offset);
    } else if (!pg) {
        do_sync_mmap_readahead(vma, ra, f, offset);
        count_vm_event(PGMAJFAULT);
        ret = FAULT_RES_MAJOR;
    retry_find:
        pg = find_get_page(mapping, offset);
        if (!pg)
            goto no_cached_page;
    }

    if (!lock_page_or_retry(pg, vma->mm, vmf->flags)) {
        page_cache_release(pg);
        return ret | FAULT_RES_RETRY;
    }

    // Truncated or invalidated while we waited for the lock.
    if (unlikely(pg->mapping != mapping)) {
        unlock_page(pg);
        put_page(pg);
        goto retry_find;
    }
    BUG_ON(pg->index != offset);

    if (unlikely(!PageUptodate(pg)))
        goto page_not_uptodate;

    size = (i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (unlikely(offset >= size)) {
        unlock_page(pg);
        page_cache_release(pg);
        return FAULT_RES_SIGBUS;
    }

    vmf->page = pg;
    return ret | FAULT_RES_LOCKED;

no_cached_page:
    error = page_cache_read(f, offset);
    if (error >= 0)
        goto retry_find;
    if (error == -ENOMEM)
        return FAULT_RES_OOM;
    return FAULT_RES_SIGBUS;

page_not_uptodate:
    // A previous read failed: try once more, synchronously, under the
    // invalidation lock, which comes before the page lock.
    unlock_page(pg);
    {
        invalidate_shared_guard fill(mapping);
        lock_page(pg);
        if (pg->mapping != mapping || PageUptodate(pg)) {
            unlock_page(pg);
            put_page(pg);
            goto retry_find;
        }
        ClearPageError(pg);
        error = mapping->a_ops->readpage(f, pg);
    }
    if (!error) {
        wait_on_page_locked(pg);
        if (!PageUptodate(pg))
            error = -EIO;
    }
    page_cache_release(pg);

    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;

    ra->ra_pages /= 4;
    return FAULT_RES_SIGBUS;
}

}  // extern "C"

namespace {

void sb_start_pagefault(super_block* sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
void sb_end_pagefault(super_block* sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
// Inside the superblock's write section for page faults, which a freeze
// waits for.
using pagefault_write_guard = lock_guard<super_block, sb_start_pagefault, sb_end_pagefault>;

struct fput_fn {
    void operator()(file* f) const { fput(f); }
};
using file_ref = unique_holder<file, fput_fn>;

// Something a write through f must drop: set-id bits (as should_remove_suid
// counts them for this writer and f's opener) or a capability attribute.
bool suid_to_drop(file* f)
{
    dentry* d = f->f_path.dentry;
    return !IS_NOSEC(d->d_inode) && (should_remove_suid(d, f) || cap_inode_need_killpriv(d));
}

// Inside the superblock's write section, which a freeze waits for first.
using sb_write_guard = lock_guard<super_block, sb_start_write, sb_end_write>;

bool drop_interrupted(int err) { return err == -EINTR || err == -ERESTARTSYS; }

// The drop, under i_mutex.  A FUSE daemon may answer it as interrupted
// when no signal is pending here (a signal another thread took, or a
// daemon that lies): it is asked again a few times, never without end.
int fault_remove_suid(file* f)
{
    constexpr int tries = 3;
    int err = 0;
    for (int k = 0; k < tries; k++) {
        err = file_remove_suid(f);
        if (!drop_interrupted(err) || signal_pending(current))
            break;
    }
    return err;
}

// The drop's error as the fault's result.  A change a FUSE daemon answers
// as interrupted is where write() would return EINTR: a fault from user
// mode is taken again once the signal has been seen; without a signal to
// see, or for any other error, the fault fails.
int suid_drop_result(int err, const vm_fault* vmf)
{
    if (!err)
        return 0;
    if (err == -ENOMEM)
        return FAULT_RES_OOM;
    if (drop_interrupted(err) && (vmf->flags & FAULT_USER) && signal_pending(current) &&
        !fatal_signal_pending(current))
        return FAULT_RES_NOPAGE;
    return FAULT_RES_SIGBUS;
}

}  // namespace

extern "C" {

// A write through a shared mapping changes the file as write() does, so it
// drops the set-id bits and the capability attribute as write() does, before
// the page is made writable (the caller checks, with the page locked, that
// no bits came meanwhile: mapping_protect_setid).  The drop needs i_mutex,
// which is taken outside mmap_sem (direct I/O pins pages under it), and the
// fault holds mmap_sem: i_mutex is only tried here.  When another task
// holds it, a fault from user mode lets mmap_sem go, waits for i_mutex
// (until a fatal signal) as write() waits, in the superblock's write
// section and outside the page-fault one (the holder may be a direct read
// whose pins fault in that section while a freeze waits for this task),
// drops the bits and has the fault taken again; any other fault (a page
// pinned for direct I/O, a futex, ptrace or another process's memory, a
// copy under the caller's locks) fails that page: it must neither wait
// under mmap_sem nor spin.  Nothing was written then, so the bits stay.
// The task may hold i_mutex itself, when a call of its own on the file (a
// direct read) writes into the mapping.  Returns 0 or the fault's result;
// FAULT_RES_RETRY says that mmap_sem was let go.
int filemap_fault_remove_suid(vm_area_struct* vma, vm_fault* vmf)
{
    file* f = vma->vm_file;
    inode* ino = file_inode(f);

    if (!suid_to_drop(f))
        return 0;
    {
        pagefault_write_guard w(ino->i_sb);
        if (READ_ONCE(ino->i_mutex.owner) == current)
            return suid_drop_result(fault_remove_suid(f), vmf);
        mutex_try_guard g(&ino->i_mutex);
        if (!g.error())
            return suid_drop_result(fault_remove_suid(f), vmf);
    }
    if (!(vmf->flags & FAULT_USER) || (vmf->flags & FAULT_RETRY_NOWAIT))
        return FAULT_RES_SIGBUS;
    // Taken once already: mmap_sem may not go twice in one fault, so the
    // fault returns and is taken anew.
    if (!(vmf->flags & FAULT_ALLOW_RETRY))
        return FAULT_RES_NOPAGE;

    file_ref held(get_file(f));
    up_read(&vma->mm->mmap_sem);
    sb_write_guard w(ino->i_sb);
    mutex_killable_guard g(&ino->i_mutex);
    // A drop that fails finds the bits again when the fault is taken again.
    if (!g.error())
        (void)file_remove_suid(f);
    return FAULT_RES_RETRY;
}

int filemap_page_mkwrite(vm_area_struct* vma, vm_fault* vmf)
{
    page* pg = vmf->page;
    inode* ino = vma->vm_file->f_mapping->a_host;

    if (int err = filemap_fault_remove_suid(vma, vmf))
        return err;
    pagefault_write_guard w(ino->i_sb);
    file_update_time(vma->vm_file);
    lock_page(pg);
    if (pg->mapping != ino->i_mapping) {
        unlock_page(pg);
        return FAULT_RES_NOPAGE;
    }
    // The page is dirtied before the fault returns, so that writeback
    // cannot miss the change the task is about to make.
    set_page_dirty(pg);
    wait_for_stable_page(pg);
    return FAULT_RES_LOCKED;
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .remap_pages = generic_file_remap_pages,
};

int generic_file_mmap(file* f, vm_area_struct* vma)
{
    address_space* mapping = f->f_mapping;

    if (!mapping->a_ops->readpage)
        return -ENOEXEC;
    file_accessed(f);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* vma)
{
    if ((vma->vm_flags & VMA_SHARED) && (vma->vm_flags & VMA_MAY_WRITE))
        return -EINVAL;
    return generic_file_mmap(f, vma);
}

}  // extern "C"
