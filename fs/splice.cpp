// Splicing: data moves between files and pipes by handing page references
// through the pipe ring instead of copying through user memory.  A file's
// splice_read fills a pipe, its splice_write drains one; files without
// them go through kernel buffers.  sendfile goes file to file through the
// task's private pipe.
#include <drelm/splice.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/writeback.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>

namespace {

// Private to this code: page_cache_pipe_buf_confirm returns it, negated, for a page that has lost
// its mapping, and splice_from_pipe_feed turns it into a plain end of data, so it does not reach
// the caller of a splice.
constexpr int ENODATA_ = 61;

void wakeup_pipe_readers(pipe_inode_info* pipe)
{
    // waitqueue_active looks at the queue without its lock. The barrier orders the caller's ring
    // update before that look; without it a reader about to sleep could miss the new data while
    // this side misses the reader.
    smp_mb();
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(pipe_inode_info* pipe)
{
    // Same ordering as for readers: the freed slot must be visible before the queue is tested, or
    // a writer going to sleep could be left there.
    smp_mb();
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Makes a page cache buffer readable before an actor touches it. generic_file_splice_read queues
// pages whose read may still be running, so the wait for the data happens here. Returns 0,
// -ENODATA_ for a truncated page, or -EIO for a failed read.
int page_cache_pipe_buf_confirm(pipe_inode_info*, pipe_buffer* buf)
{
    page* pg = buf->page;
    int err = 0;
    if (!PageUptodate(pg)) {
        // The page stays locked while its read is in flight, so getting the lock means the read
        // has ended. Both mapping and the uptodate bit are then tested again, because either may
        // have changed during the sleep.
        lock_page(pg);
        if (!pg->mapping)
            err = -ENODATA_;
        else if (!PageUptodate(pg))
            err = -EIO;
        unlock_page(pg);
    }
    return err;
}

void page_cache_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf)
{
    page_cache_release(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Tries to take the page out of the cache so that its new owner can use it without copying.
// Returns 0 with the page still locked, or 1 with the page unlocked and still usable only as a
// shared one.
int page_cache_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf)
{
    page* pg = buf->page;
    lock_page(pg);
    if (pg->mapping) {
        WARN_ON(!PageUptodate(pg));
        // Writeback and private data such as buffers still tie the page to its file, so both must
        // be gone before remove_mapping is tried.
        wait_on_page_writeback(pg);
        if (PagePrivate(pg) && !try_to_release_page(pg, GFP_KERNEL))
            goto out_unlock;
        // The page leaves the cache and belongs to the stealer, locked.
        if (remove_mapping(pg->mapping, pg)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return 0;
        }
    }
out_unlock:
    (void)pipe;
    unlock_page(pg);
    return 1;
}

// User pages may be taken only if the sender gave them up with SPLICE_F_GIFT, which splice_to_pipe
// records as the buffer's gift flag. Without it the answer is 1 and the consumer has to copy.
int user_page_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

}  // namespace

extern "C" {

// The release hook for pages that splice_to_pipe could not queue: drops the reference held for
// slot i.
void spd_release_page(splice_pipe_desc* spd, unsigned int i) { page_cache_release(spd->pages[i]); }

// can_merge stays 0 because the pages belong to a file's cache: a later write to the pipe must not
// append its bytes to the last page and so alter the file.
constinit const pipe_buf_operations page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Differs from the page cache table in confirm and steal: no disk read is pending on these pages,
// and stealing depends on the gift flag.
constinit const pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Used by default_file_splice_read, whose pages are freshly allocated and not in any cache, so the
// generic operations are enough.
constinit const pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Makes room for one page entry per pipe slot. Up to PIPE_DEF_BUFFERS slots the arrays already in
// the descriptor serve; a larger pipe gets heap arrays. Returns 0 or -ENOMEM.
int splice_grow_spd(const pipe_inode_info* pipe, splice_pipe_desc* spd)
{
    // Read once because the pipe is not locked here and may be resized. Callers must bound their
    // loops by nr_pages_max, the size the arrays really have, and not by pipe->buffers.
    unsigned int buffers = READ_ONCE(pipe->buffers);
    spd->nr_pages_max = buffers;
    if (buffers <= PIPE_DEF_BUFFERS)
        return 0;
    spd->pages = static_cast<page**>(kmalloc(buffers * sizeof(page*), GFP_KERNEL));
    spd->partial = static_cast<partial_page*>(kmalloc(buffers * sizeof(partial_page), GFP_KERNEL));
    if (spd->pages && spd->partial)
        return 0;
    // One of the two allocations may have succeeded; kfree ignores the null one.
    kfree(spd->pages);
    kfree(spd->partial);
    // The stack arrays are gone from view; the descriptor must not free
    // again.
    spd->pages = nullptr;
    spd->partial = nullptr;
    // Zero is below PIPE_DEF_BUFFERS, so a later splice_shrink_spd returns without freeing.
    spd->nr_pages_max = 0;
    return -ENOMEM;
}

// Undoes splice_grow_spd. The recorded nr_pages_max, not the pipe's present size, tells whether
// the arrays came from the heap.
void splice_shrink_spd(splice_pipe_desc* spd)
{
    if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

// Moves the descriptor's pages into free ring slots and returns the bytes queued, or an error if
// none were. The caller must pass at least one page, since the count is decremented before it is
// tested. Page references pass to the pipe or are released here, so the caller must not drop them
// afterwards, even on error.
ssize_t splice_to_pipe(pipe_inode_info* pipe, splice_pipe_desc* spd)
{
    unsigned int spd_pages = spd->nr_pages;
    int ret = 0, do_wakeup = 0, page_nr = 0;

    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nrbufs < pipe->buffers) {
            // The mask wraps the index and needs a power-of-two ring. With 16 buffers, curbuf 14
            // and nrbufs 3, slots 14, 15 and 0 are in use and (14 + 3) & 15 gives slot 1.
            int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
            pipe_buffer* buf = pipe->bufs + newbuf;
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_ = spd->partial[page_nr].private_;
            buf->ops = spd->ops;
            buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
            pipe->nrbufs++;
            page_nr++;
            ret += buf->len;
            // A pipe without an inode is a task's private one, with nobody sleeping on it.
            if (pipe->inode)
                do_wakeup = 1;
            if (!--spd->nr_pages)
                break;
            if (pipe->nrbufs < pipe->buffers)
                continue;
            // A ring filled by this call ends it with a short count. Sleeping below therefore
            // happens only when the ring was full before the first page went in.
            break;
        }
        if (spd->flags & SPLICE_F_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            smp_mb();
            if (waitqueue_active(&pipe->wait))
                wake_up_interruptible_sync(&pipe->wait);
            kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
            do_wakeup = 0;
        }
        // splice_from_pipe_next reads this count: while a writer waits, a consumer that has
        // already moved data keeps waiting for more instead of returning.
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    if (do_wakeup)
        wakeup_pipe_readers(pipe);
    // Pages that found no slot are released after the lock is dropped. If 3 of 5 pages were
    // queued, page_nr is 3 and entries 3 and 4 are released. spd_pages keeps the original count
    // because nr_pages was decremented above.
    while (page_nr < static_cast<int>(spd_pages))
        spd->spd_release(spd, page_nr++);
    return ret;
}

// Hands buffers to the actor until the ring is empty or the request is met. Returns 1 when the
// ring ran dry with bytes still wanted, 0 when finished or when the actor took nothing, and a
// negative error otherwise. The pipe must be locked.
int splice_from_pipe_feed(pipe_inode_info* pipe, splice_desc* sd, splice_actor* actor)
{
    while (pipe->nrbufs) {
        pipe_buffer* buf = pipe->bufs + pipe->curbuf;
        const pipe_buf_operations* ops = buf->ops;

        sd->len = buf->len;
        // With a 4096-byte buffer and 1000 bytes still wanted, the actor is offered 1000; the
        // buffer then stays in the ring with its offset 1000 further on and 3096 bytes left.
        if (sd->len > sd->total_len)
            sd->len = sd->total_len;
        int ret = buf->ops->confirm(pipe, buf);
        if (unlikely(ret)) {
            // A page truncated under us ends the splice quietly.
            if (ret == -ENODATA_)
                ret = 0;
            return ret;
        }
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;

        // The actor may take less than offered. The buffer then keeps its remainder and the next
        // pass offers it again.
        buf->offset += ret;
        buf->len -= ret;
        sd->num_spliced += ret;
        sd->len -= ret;
        sd->pos += ret;
        sd->total_len -= ret;

        if (!buf->len) {
            // A null ops marks the slot as empty. splice_direct_to_actor relies on this when it
            // sweeps the ring, so a consumed buffer is not released twice.
            buf->ops = nullptr;
            ops->release(pipe, buf);
            pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
            pipe->nrbufs--;
            if (pipe->inode)
                sd->need_wakeup = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}

// Waits until the ring holds a buffer. Returns 1 when there is one, 0 when the splice should end,
// or a negative error. The pipe must be locked.
int splice_from_pipe_next(pipe_inode_info* pipe, splice_desc* sd)
{
    while (!pipe->nrbufs) {
        if (!pipe->writers)
            return 0;
        // Once something has been moved, an empty pipe ends the splice unless a writer is already
        // waiting to add more.
        if (!pipe->waiting_writers && sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // Writers are told of the freed slots before this side sleeps; otherwise both could wait
        // for each other.
        if (sd->need_wakeup) {
            wakeup_pipe_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

void splice_from_pipe_begin(splice_desc* sd)
{
    sd->num_spliced = 0;
    sd->need_wakeup = false;
}

void splice_from_pipe_end(pipe_inode_info* pipe, splice_desc* sd)
{
    if (sd->need_wakeup)
        wakeup_pipe_writers(pipe);
}

// Alternates between waiting for buffers and feeding them until either step returns 0 or an error.
// The caller holds the pipe lock. Bytes already moved take precedence over a late error, which is
// then not reported.
ssize_t __splice_from_pipe(pipe_inode_info* pipe, splice_desc* sd, splice_actor* actor)
{
    int ret;
    splice_from_pipe_begin(sd);
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    return sd->num_spliced ? sd->num_spliced : ret;
}

// Locks the pipe and runs the loop for a given actor. *ppos is only read: a caller that wants it
// advanced must do that itself, as default_file_splice_write does.
ssize_t splice_from_pipe(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                         splice_actor* actor)
{
    splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

// Actor that puts one buffer into the page cache of the output file, at most up to the end of one
// page; the feed loop calls it again for the rest.
int pipe_to_file(pipe_inode_info*, pipe_buffer* buf, splice_desc* sd)
{
    file* f = sd->u.file;
    address_space* mapping = f->f_mapping;
    unsigned int offset = sd->pos & ~PAGE_MASK;
    unsigned int this_len = sd->len;
    page* pg;
    void* fsdata;

    // With 4096-byte pages, position 5000 gives offset 904, so at most 3192 bytes go into this
    // page.
    if (this_len + offset > PAGE_SIZE)
        this_len = PAGE_SIZE - offset;
    int ret = mapping->a_ops->write_begin(f, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
    if (unlikely(ret))
        return ret;
    // If the file's page is the buffer's own page, the bytes are already in place.
    if (buf->page != pg) {
        char* src = static_cast<char*>(buf->ops->map(nullptr, buf, 1));
        char* dst = static_cast<char*>(page_address(pg));
        memcpy(dst + offset, src + buf->offset, this_len);
        flush_dcache_page(pg);
        buf->ops->unmap(nullptr, buf, src);
    }
    return mapping->a_ops->write_end(f, mapping, sd->pos, this_len, this_len, pg, fsdata);
}

// Actor that passes the page itself to the output's sendpage, without mapping or copying it.
int pipe_to_sendpage(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd)
{
    file* f = sd->u.file;
    loff_t pos = sd->pos;
    if (!f->f_op || !f->f_op->sendpage)
        return -EINVAL;
    int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
    // Tells the receiver that another buffer follows at once: the request goes beyond this one and
    // the ring holds more than one.
    if (sd->len < sd->total_len && pipe->nrbufs > 1)
        more |= MSG_SENDPAGE_NOTLAST;
    return f->f_op->sendpage(f, buf->page, buf->offset, sd->len, &pos, more);
}

ssize_t generic_splice_sendpage(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// Splices into the page cache of the output. It runs the same loop as __splice_from_pipe, but
// takes the inode mutex around each feed. Lock order is superblock write access, pipe, inode
// mutex.
ssize_t generic_file_splice_write(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    address_space* mapping = out->f_mapping;
    inode* i = mapping->a_host;
    splice_desc sd = {};
    ssize_t ret;

    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;

    sb_start_write(i->i_sb);
    pipe_lock(pipe);
    splice_from_pipe_begin(&sd);
    do {
        // Waiting for pipe data happens before the inode mutex is taken, so a slow producer does
        // not block other users of the file.
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        mutex_lock_nested(&i->i_mutex, 1);
        // The set-id bits must go before new contents arrive; if that or the time update fails, no
        // data is written in this round.
        ret = file_remove_suid(out);
        if (!ret) {
            ret = file_update_time(out);
            if (!ret)
                ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
        }
        mutex_unlock(&i->i_mutex);
    } while (ret > 0);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);

    if (sd.num_spliced)
        ret = sd.num_spliced;
    if (ret > 0) {
        // Handles the range just written if the file asks for synchronous writes. A failure
        // replaces the byte count and leaves *ppos where it was.
        int err = generic_write_sync(out, *ppos, ret);
        if (err)
            ret = err;
        else
            *ppos += ret;
        balance_dirty_pages_ratelimited(mapping);
    }
    sb_end_write(i->i_sb);
    return ret;
}

// Fallback actor that writes the mapped buffer through the file's ordinary write path. It uses a
// copy of the position because splice_from_pipe_feed advances sd->pos itself.
int write_pipe_buf(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd)
{
    loff_t tmp = sd->pos;
    char* data = static_cast<char*>(buf->ops->map(pipe, buf, 0));
    int ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
    buf->ops->unmap(pipe, buf, data);
    return ret;
}

ssize_t default_file_splice_write(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

// Fills the pipe with references to page cache pages. It first gathers the pages for the range,
// then starts reads where needed and trims to the file size, and at last queues them. Returns
// bytes queued, 0 at end of file, or an error.
ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    address_space* mapping = in->f_mapping;
    inode* ino = mapping->a_host;
    loff_t isize = i_size_read(ino);
    if (unlikely(*ppos >= isize))
        return 0;
    loff_t left = isize - *ppos;
    if (unlikely(left < static_cast<loff_t>(len)))
        len = left;

    stack_spd s(flags, &page_cache_pipe_buf_ops);
    splice_pipe_desc* spd = &s.spd;
    if (splice_grow_spd(pipe, spd))
        return -ENOMEM;

    pgoff_t index = *ppos >> PAGE_SHIFT;
    unsigned int loff = *ppos & ~PAGE_MASK;
    // With 4096-byte pages, position 5000 and len 10000 give index 1, loff 904 and 3 pages.
    // req_pages is the full need, used for readahead; nr_pages is what the descriptor can hold.
    unsigned int req_pages = (len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned int nr_pages = min(req_pages, spd->nr_pages_max);
    int error = 0;

    // Returns referenced pages up to the first gap; the loop below fills the remainder one index
    // at a time.
    spd->nr_pages = find_get_pages_contig(mapping, index, nr_pages, spd->pages);
    index += spd->nr_pages;
    if (static_cast<unsigned int>(spd->nr_pages) < nr_pages)
        page_cache_sync_readahead(mapping, &in->f_readahead, in, index, req_pages - spd->nr_pages);
    while (static_cast<unsigned int>(spd->nr_pages) < nr_pages) {
        page* pg = find_get_page(mapping, index);
        if (!pg) {
            pg = page_cache_alloc_cold(mapping);
            if (!pg)
                break;
            error = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL);
            if (unlikely(error)) {
                page_cache_release(pg);
                // Someone else inserted a page at this index in the meantime; going round again
                // looks that one up.
                if (error == -EEXIST)
                    continue;
                break;
            }
            // A page fresh in the cache is locked until read.
            unlock_page(pg);
        }
        spd->pages[spd->nr_pages++] = pg;
        index++;
    }

    index = *ppos >> PAGE_SHIFT;
    nr_pages = spd->nr_pages;
    // From here nr_pages counts the pages ready to be queued, while the local nr_pages keeps the
    // number of references held.
    spd->nr_pages = 0;
    for (unsigned int page_nr = 0; page_nr < nr_pages; page_nr++) {
        if (!len)
            break;
        unsigned int this_len = min(static_cast<unsigned long>(len), PAGE_SIZE - loff);
        page* pg = spd->pages[page_nr];

        if (PageReadahead(pg))
            page_cache_async_readahead(mapping, &in->f_readahead, in, pg, index, req_pages - page_nr);

        if (!PageUptodate(pg)) {
            invalidate_shared_guard fill(mapping);
            lock_page(pg);
            // Truncated meanwhile: take the page now at this index.
            if (!pg->mapping) {
                unlock_page(pg);
                pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
                if (!pg) {
                    error = -ENOMEM;
                    break;
                }
                // The replacement comes back locked and referenced. It takes over the array slot,
                // so the old reference is dropped here and the clean-up below sees the new page.
                page_cache_release(spd->pages[page_nr]);
                spd->pages[page_nr] = pg;
            }
            if (PageUptodate(pg)) {
                unlock_page(pg);
            } else {
                // Only starts the read; page_cache_pipe_buf_confirm waits for it when the buffer
                // is consumed.
                error = mapping->a_ops->readpage(in, pg);
                if (unlikely(error)) {
                    // The page was truncated during the call. That is no error for the caller: the
                    // pages gathered so far are used.
                    if (error == AOP_TRUNCATED_PAGE)
                        error = 0;
                    break;
                }
            }
        }

        // The size is read again for each page because the file may have shrunk since the start;
        // bytes beyond the present end must not reach the pipe.
        isize = i_size_read(ino);
        pgoff_t end_index = (isize - 1) >> PAGE_SHIFT;
        if (unlikely(!isize || index > end_index))
            break;
        if (end_index == index) {
            // Valid bytes in the last page. A size of 8292 gives 100; a size of 8192 gives 4096
            // and not 0, which is why 1 is subtracted first and added back.
            loff_t plen = ((isize - 1) & ~PAGE_MASK) + 1;
            if (plen <= loff)
                break;
            this_len = min(this_len, static_cast<unsigned int>(plen - loff));
            // Setting len to this_len makes the subtraction below reach 0, which ends the loop
            // after the last page.
            len = this_len;
        }
        spd->partial[page_nr].offset = loff;
        spd->partial[page_nr].len = this_len;
        spd->partial[page_nr].private_ = 0;
        len -= this_len;
        loff = 0;
        spd->nr_pages++;
        index++;
    }

    // Pages collected but not used go back.
    for (unsigned int page_nr = spd->nr_pages; page_nr < nr_pages; page_nr++)
        page_cache_release(spd->pages[page_nr]);
    in->f_readahead.prev_pos = static_cast<loff_t>(index) << PAGE_SHIFT;

    // An error met after some pages were gathered is not reported; it shows only if there is
    // nothing to queue.
    ssize_t ret = spd->nr_pages ? splice_to_pipe(pipe, spd) : error;
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    }
    return ret;
}

// Fallback for files without splice_read: allocates pages, reads into them with vfs_readv and
// queues them. *ppos moves by what the pipe accepted, not by what was read, so bytes that found no
// slot are read again next time.
ssize_t default_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    stack_spd s(flags, &default_pipe_buf_ops);
    splice_pipe_desc* spd = &s.spd;
    iovec local_vec[PIPE_DEF_BUFFERS];
    iovec* vec = local_vec;
    ssize_t res;

    if (splice_grow_spd(pipe, spd))
        return -ENOMEM;
    if (spd->nr_pages_max > PIPE_DEF_BUFFERS) {
        vec = static_cast<iovec*>(kmalloc(spd->nr_pages_max * sizeof(iovec), GFP_KERNEL));
        if (!vec)
            return -ENOMEM;
    }

    unsigned int offset = *ppos & ~PAGE_MASK;
    unsigned int nr_pages = (len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned int i;
    for (i = 0; i < nr_pages && i < spd->nr_pages_max && len; i++) {
        page* pg = alloc_page(GFP_USER);
        res = -ENOMEM;
        if (!pg)
            goto err;
        // With 4096-byte pages, position 5000 and len 10000, the three pieces are 3192, 4096 and
        // 2712 bytes. Each starts at the beginning of its page; the offset only shortens the first
        // so that later reads are aligned in the file.
        size_t this_len = min(static_cast<size_t>(PAGE_SIZE - offset), len);
        vec[i].iov_base = page_address(pg);
        vec[i].iov_len = this_len;
        spd->pages[i] = pg;
        spd->nr_pages++;
        len -= this_len;
        offset = 0;
    }

    {
        loff_t pos = *ppos;
        mm_segment_t old_fs = get_fs();
        // vfs_readv expects user addresses, and these are kernel ones. The old limit must be
        // restored straight after the call.
        set_fs(get_ds());
        res = vfs_readv(in, vec, spd->nr_pages, &pos);
        set_fs(old_fs);
    }
    if (res <= 0)
        goto err;

    for (i = 0; i < static_cast<unsigned int>(spd->nr_pages); i++) {
        // Spreads the bytes read over the pages. If 5000 came back for pieces of 3192, 4096 and
        // 2712, the first holds 3192, the second 1808, and the third is freed.
        size_t this_len = min(vec[i].iov_len, static_cast<size_t>(res));
        spd->partial[i].offset = 0;
        spd->partial[i].len = this_len;
        spd->partial[i].private_ = 0;
        if (!this_len) {
            // Pages past the data go back now.
            for (unsigned int j = i; j < static_cast<unsigned int>(spd->nr_pages); j++)
                __free_page(spd->pages[j]);
            spd->nr_pages = i;
            break;
        }
        res -= this_len;
    }
    // splice_to_pipe now owns the pages, so this path frees only the vector.
    res = splice_to_pipe(pipe, spd);
    if (res > 0)
        *ppos += res;
    if (vec != local_vec)
        kfree(vec);
    return res;

err:
    // nr_pages counts only pages really allocated, so a failure partway through the allocation
    // loop is covered as well.
    for (i = 0; i < static_cast<unsigned int>(spd->nr_pages); i++)
        __free_page(spd->pages[i]);
    if (vec != local_vec)
        kfree(vec);
    return res;
}

// Checks the mode and range for reading, then calls the file's own splice_read or the fallback.
long do_splice_to(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    int ret = rw_verify_area(0, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (in->f_op && in->f_op->splice_read)
        return in->f_op->splice_read(in, ppos, pipe, len, flags);
    return default_file_splice_read(in, ppos, pipe, len, flags);
}

// Output counterpart of do_splice_to. Append-only output is refused, since the data would go to
// the given position and not to the end.
long do_splice_from(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int ret = rw_verify_area(1, out, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (out->f_op && out->f_op->splice_write)
        return out->f_op->splice_write(pipe, out, ppos, len, flags);
    return default_file_splice_write(pipe, out, ppos, len, flags);
}

// Moves data from in to an actor through a pipe kept with the task, one pipeful a round. Returns
// the bytes the actor took, or the last result if it took none. The input must be a regular file
// or block device: after a short round the position is set back and the unused bytes can be read
// again.
ssize_t splice_direct_to_actor(file* in, splice_desc* sd, splice_direct_actor* actor)
{
    inode* i = in->f_path.dentry->d_inode;
    if (unlikely(!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode)))
        return -EINVAL;

    pipe_inode_info* pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info(nullptr);
        if (!pipe)
            return -ENOMEM;
        // Looks like a pipe with a reader, so splice_to_pipe fills it.
        pipe->readers = 1;
        // Kept for later calls by the same task, so each call must leave the ring empty.
        current->splice_pipe = pipe;
    }

    long ret = 0, bytes = 0;
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The output may wait; the input keeps the caller's flags.
    sd->flags &= ~SPLICE_F_NONBLOCK;

    while (len) {
        // A file that hands out a few bytes a read can keep a killed task
        // here for seconds: it stops between rounds.
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            goto out_release;
        }
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto out_release;
        size_t read_len = ret;
        // The actor is asked for exactly what this round read, not for the whole remaining length.
        sd->total_len = read_len;
        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            goto out_release;
        }
        bytes += ret;
        len -= ret;
        sd->pos = pos;
        if (ret < static_cast<long>(read_len)) {
            // If a round from 100000 read 65536 bytes and the actor took 20000, the position
            // becomes 120000. The other 45536 bytes are dropped with the ring.
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }
done:
    pipe->nrbufs = pipe->curbuf = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return bytes;

out_release:
    // Whatever the actor left in the private pipe goes back.
    for (unsigned int k = 0; k < pipe->buffers; k++) {
        pipe_buffer* buf = pipe->bufs + k;
        if (buf->ops) {
            buf->ops->release(pipe, buf);
            buf->ops = nullptr;
        }
    }
    if (!bytes)
        bytes = ret;
    goto done;
}

}  // extern "C"

namespace {

// Drains the private pipe into the output at the output's own file position; sd->pos follows the
// input.
long direct_splice_actor(pipe_inode_info* pipe, splice_desc* sd)
{
    file* out = sd->u.file;
    return do_splice_from(pipe, out, &out->f_pos, sd->total_len, sd->flags);
}

}  // namespace

extern "C" long do_splice_direct(file* in, loff_t* ppos, file* out, size_t len, unsigned int flags)
{
    splice_desc sd = {};
    sd.len = len;
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    long ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    // The caller's input position changes only if bytes were moved; on 0 or an error it stays as
    // it was.
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}
