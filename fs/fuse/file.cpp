// Open FUSE files: the open-file record with the request reserved for its
// RELEASE, OPEN and OPENDIR, RELEASE (synchronous on block-device mounts),
// FLUSH at every close, FSYNC, seeking and lock-owner ids; then reads
// through the page cache (single pages and readahead batches) and writes
// that go through to the daemon at once.
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/pagemap.h>
#include <drelm/splice.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/swap.h>
#include <drelm/uaccess.h>
#include <drelm/writeback.h>
#include <drelm/workqueue.h>
#include <drelm/bug.h>
#include <drelm/path.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>

#include "fuse_i.h"

namespace {

// The index is widened before the shift: with a 32-bit index, page 0x100000 of 4 KiB would
// otherwise wrap to position 0 instead of 4 GiB.
loff_t page_pos(const page* pg) { return (loff_t)pg->index << PAGE_SHIFT; }

// Sends OPEN or OPENDIR and waits for the answer, which is why the argument may live on this stack
// frame and the reply may land directly in the caller's outargp. Returns 0 or a negative error;
// outargp is meaningful only on 0.
int fuse_send_open(fuse_conn* fc, u64 nodeid, file* f, int opcode, fuse_open_out* outargp)
{
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_open_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.flags = f->f_flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
    // Unless the connection truncates as part of OPEN, the daemon must not see O_TRUNC here; the
    // truncation then reaches it as a separate attribute change.
    if (!fc->atomic_o_trunc)
        inarg.flags &= ~O_TRUNC;
    req->in.h.opcode = opcode;
    req->in.h.nodeid = nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(*outargp);
    req->out.args[0].value = outargp;
    fuse_request_send(fc, req);
    // Read before the put, which may free the request.
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    return err;
}

// Work item queued by fuse_release_end; it drops the request reference taken there and then the
// path.
void fuse_release_async(work_struct* work)
{
    fuse_req* req = container_of(work, fuse_req, misc.release.work);
    // The path is copied out because it is stored inside the request, which the put below may
    // free. The path goes last, since it keeps the mount, and with it fc, in place while the
    // request is given back.
    path p = req->misc.release.p;
    fuse_conn* fc = get_fuse_conn(p.dentry->d_inode);
    fuse_put_request(fc, req);
    path_put(&p);
}

// End callback of a RELEASE sent in the background by fuse_file_put. It drops the path that
// fuse_release_common pinned, directly or through a work item.
void fuse_release_end(fuse_conn* fc, fuse_req* req)
{
    if (fc->destroy_req) {
        // Dropping the path may unmount a block-device mount and send
        // DESTROY to the daemon whose reply is running this: not here.
        atomic_inc(&req->count);
        INIT_WORK(&req->misc.release.work, fuse_release_async);
        schedule_work(&req->misc.release.work);
    } else {
        path_put(&req->misc.release.p);
    }
}

// Takes the record out of the connection's shared structures and fills its reserved request,
// without sending it. It has to run before the last fuse_file_put, which sends that request as it
// finds it.
void fuse_prepare_release(fuse_file* ff, int flags, int opcode)
{
    fuse_conn* fc = ff->fc;
    fuse_req* req = ff->reserved_req;
    fuse_release_in* inarg = &req->misc.release.in;

    spin_lock(&fc->lock);
    // Both removals happen under fc->lock, which guards the list and the tree. The init and clear
    // variants leave the nodes marked as unlinked, so the emptiness test also works for a file
    // that was never polled.
    list_del_init(&ff->write_entry);
    if (!RB_EMPTY_NODE(&ff->polled_node)) {
        rb_erase(&ff->polled_node, &fc->polled_files);
        RB_CLEAR_NODE(&ff->polled_node);
    }
    spin_unlock(&fc->lock);

    wake_up_interruptible_all(&ff->poll_wait);

    inarg->fh = ff->fh;
    inarg->flags = flags;
    req->in.h.opcode = opcode;
    req->in.h.nodeid = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(fuse_release_in);
    // The argument sits inside the request, not on the stack, because a background RELEASE can
    // still be in use after this function has returned.
    req->in.args[0].value = inarg;
}

// Runs at each close of a descriptor, so possibly several times for one open file, whereas RELEASE
// is sent once. The id names the lock owner and goes out enciphered by fuse_lock_owner_id.
int fuse_flush(file* f, void* id)
{
    inode* ino = file_inode(f);
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);

    if (is_bad_inode(ino))
        return -EIO;
    if (fc->no_flush)
        return file_check_wb_err(f);

    fuse_req* req = fuse_get_req_nofail_nopages(fc, f);
    fuse_flush_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.fh = ff->fh;
    inarg.lock_owner = fuse_lock_owner_id(fc, id);
    req->in.h.opcode = FUSE_FLUSH;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->force = 1;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    // The daemon does not implement FLUSH. That is no failure of the close, and it is remembered
    // for the connection, so later closes skip the round trip and just look for write-back errors.
    if (err == -ENOSYS) {
        fc->no_flush = 1;
        err = 0;
    }
    // A write-back that failed is reported at the close after it, and
    // still to the descriptors that share the file (dup, fork).
    if (!err)
        err = file_check_wb_err(f);
    return err;
}

int fuse_open(inode* i, file* f) { return fuse_open_common(i, f, false); }

int fuse_release(inode*, file* f)
{
    fuse_release_common(f, FUSE_RELEASE);
    return 0;
}

int fuse_fsync(file* f, loff_t start, loff_t end, int datasync) { return fuse_fsync_common(f, start, end, datasync, 0); }

loff_t fuse_file_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = file_inode(f);
    // The start and the current position need no fresh size.
    if (whence == SEEK_CUR || whence == SEEK_SET)
        return generic_file_llseek(f, offset, whence);

    // Other origins, such as the end of the file, depend on the size, so the attributes are
    // refreshed first. The mutex is the one fuse_file_aio_write holds, which keeps a local write
    // from moving the size between refresh and seek. A failed refresh becomes the result.
    mutex_guard g(&ino->i_mutex);
    loff_t retval = fuse_update_attributes(ino, nullptr, f, nullptr);
    if (!retval)
        retval = generic_file_llseek(f, offset, whence);
    return retval;
}

// Reads one page and waits for it. The page arrives locked and is unlocked on each path out,
// failed ones included; a page left without the uptodate flag tells the waiting reader that the
// read failed.
int fuse_readpage(file* f, page* pg)
{
    inode* ino = pg->mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    loff_t pos = page_pos(pg);
    size_t count = PAGE_SIZE;
    int err = -EIO;

    if (!is_bad_inode(ino)) {
        // A write-back of this index may still be on its way.
        fuse_wait_on_page_writeback(ino, pg->index);

        fuse_req* req = fuse_get_req(fc, 1);
        err = PTR_ERR(req);
        if (!IS_ERR(req)) {
            // Taken before the read is sent: if the size changes while the read is under way, the
            // version no longer matches and fuse_read_update_size ignores the end of file seen
            // here.
            u64 attr_ver = fuse_get_attr_version(fc);
            // The part of the page that the reply does not fill is to be zeroed, so even a short
            // read leaves a whole page fit to be marked uptodate.
            req->out.page_zeroing = 1;
            req->out.argpages = 1;
            req->num_pages = 1;
            req->pages[0] = pg;
            req->page_descs[0].length = count;
            size_t num_read = fuse_send_read(req, f, pos, count, nullptr);
            err = req->out.h.error;
            fuse_put_request(fc, req);
            if (!err) {
                // A short read is the end of the file.
                if (num_read < count)
                    fuse_read_update_size(ino, pos + num_read, attr_ver);
                // With 4 KiB pages, a read of index 2 that returns 1000 bytes puts the end of the
                // file at 8192 + 1000 = 9192, and the page is still complete.
                SetPageUptodate(pg);
            }
            // Reading can change the access time at the daemon, so the cached attributes are
            // dropped, whether or not the read succeeded.
            fuse_invalidate_attr(ino);
        }
    }
    unlock_page(pg);
    return err;
}

// Finishes a readahead batch, either as the callback of a background request or called directly by
// fuse_send_readpages. It unlocks every page and drops the reference that fuse_readpages_fill took
// on it.
void fuse_readpages_end(fuse_conn*, fuse_req* req)
{
    size_t count = req->misc.read.in.size;
    size_t num_read = req->out.args[0].size;
    address_space* mapping = nullptr;

    // Looks for the first page that still has a mapping, since the inode is reached through it. If
    // none has one, the size and attribute step is skipped, but the pages are still released.
    for (unsigned i = 0; mapping == nullptr && i < req->num_pages; i++)
        mapping = req->pages[i]->mapping;

    if (mapping) {
        inode* ino = mapping->a_host;
        // The batch is contiguous, so the end of the file is counted from its first page: a batch
        // starting at index 4 that returns 10000 bytes ends at 16384 + 10000 = 26384.
        if (!req->out.h.error && num_read < count)
            fuse_read_update_size(ino, page_pos(req->pages[0]) + num_read, req->misc.read.attr_ver);
        fuse_invalidate_attr(ino);
    }

    for (unsigned i = 0; i < req->num_pages; i++) {
        page* pg = req->pages[i];
        if (!req->out.h.error)
            SetPageUptodate(pg);
        else
            SetPageError(pg);
        unlock_page(pg);
        page_cache_release(pg);
    }
    // This may be the last reference to a file closed in the meantime, and so send its RELEASE. It
    // must not wait for the answer, because the daemon's own reply may be what is running this
    // code.
    if (req->ff)
        fuse_file_put(req->ff, false);
}

// Sends the pages gathered in req and gives up the caller's hold on it: neither req nor its pages
// may be touched after this returns. Needs at least one page, as the position comes from the
// first.
void fuse_send_readpages(fuse_req* req, file* f)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = ff->fc;
    loff_t pos = page_pos(req->pages[0]);
    size_t count = req->num_pages << PAGE_SHIFT;

    req->out.argpages = 1;
    req->out.page_zeroing = 1;
    req->out.page_replace = 1;
    fuse_read_fill(req, f, pos, count, FUSE_READ);
    // Sampled before sending, for the same check as in fuse_readpage, but kept in the request
    // because the completion may run much later.
    req->misc.read.attr_ver = fuse_get_attr_version(fc);
    if (fc->async_read) {
        // The reference keeps the record alive and holds back its RELEASE until fuse_readpages_end
        // drops it, even if the file is closed while the read is under way.
        req->ff = fuse_file_get(ff);
        req->end = fuse_readpages_end;
        fuse_request_send_background(fc, req);
    } else {
        // Without asynchronous reads the steps of the background path are done by hand: send and
        // wait, complete the pages, then drop the request.
        fuse_request_send(fc, req);
        fuse_readpages_end(fc, req);
        fuse_put_request(fc, req);
    }
}

// State carried by fuse_readpages through read_cache_pages to each call of fuse_readpages_fill.
// The request is replaced whenever a batch is sent, and nr_pages counts down the pages still
// expected, which sizes the next request.
struct fuse_fill_data {
    fuse_req* req;
    file* f;
    inode* ino;
    unsigned nr_pages;
};

// Adds one locked page to the current batch, first sending the batch if the page does not fit. An
// error stops read_cache_pages, and by then data->req no longer holds a usable request.
int fuse_readpages_fill(void* _data, page* pg)
{
    fuse_fill_data* data = static_cast<fuse_fill_data*>(_data);
    fuse_req* req = data->req;
    inode* ino = data->ino;
    fuse_conn* fc = get_fuse_conn(ino);

    fuse_wait_on_page_writeback(ino, pg->index);

    // A batch ends at the page limit, at the daemon's max_read, or at a gap. With 4 KiB pages and
    // a max_read of 65536, the 17th page would make 69632 bytes, so 16 go out first; index 9 after
    // index 7 also starts a new batch. An empty request takes its first page without these tests.
    if (req->num_pages && (req->num_pages == FUSE_MAX_PAGES_PER_REQ ||
                           (req->num_pages + 1) * PAGE_SIZE > fc->max_read ||
                           req->pages[req->num_pages - 1]->index + 1 != pg->index)) {
        unsigned nr_alloc = min(data->nr_pages, FUSE_MAX_PAGES_PER_REQ);
        fuse_send_readpages(req, data->f);
        data->req = req = fuse_get_req(fc, nr_alloc);
        // The page has not joined a batch, so no completion will unlock it; it has to be unlocked
        // here or its readers would wait forever.
        if (IS_ERR(req)) {
            unlock_page(pg);
            return PTR_ERR(req);
        }
    }

    if (WARN_ON(req->num_pages >= req->max_pages)) {
        fuse_put_request(fc, req);
        data->req = static_cast<fuse_req*>(ERR_PTR(-EIO));
        unlock_page(pg);
        return -EIO;
    }

    // The batch needs its own reference, because the page must outlast this call until
    // fuse_readpages_end has unlocked it.
    page_cache_get(pg);
    req->pages[req->num_pages] = pg;
    req->page_descs[req->num_pages].length = PAGE_SIZE;
    req->num_pages++;
    data->nr_pages--;
    return 0;
}

// Starts readahead for a list of pages. The fill function sends full batches on the way, and the
// last, still open batch is left to be sent here.
int fuse_readpages(file* f, address_space* mapping, list_head* pages, unsigned nr_pages)
{
    inode* ino = mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    if (is_bad_inode(ino))
        return -EIO;

    fuse_fill_data data;
    data.f = f;
    data.ino = ino;
    data.req = fuse_get_req(fc, min(nr_pages, FUSE_MAX_PAGES_PER_REQ));
    data.nr_pages = nr_pages;
    if (IS_ERR(data.req))
        return PTR_ERR(data.req);

    int err = read_cache_pages(mapping, pages, fuse_readpages_fill, &data);
    // After an error data.req may be an error pointer or already released, so it is left alone.
    // After success it can be empty, when the pages turned out to be cached already, and is then
    // just given back.
    if (!err) {
        if (data.req->num_pages)
            fuse_send_readpages(data.req, f);
        else
            fuse_put_request(fc, data.req);
    }
    return err;
}

ssize_t fuse_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    inode* ino = iocb->ki_filp->f_mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);

    // The cached size must be fresh to read up to the end; with automatic
    // invalidation every read asks.
    if (fc->auto_inval_data || (pos + (loff_t)iov_length(iov, nr_segs) > i_size_read(ino))) {
        int err = fuse_update_attributes(ino, nullptr, iocb->ki_filp, nullptr);
        if (err)
            return err;
    }
    return generic_file_aio_read(iocb, iov, nr_segs, pos);
}

// Sends one filled batch as a WRITE, waits, then unlocks and releases its pages. Returns the size
// the daemon reported, unclamped, so that fuse_perform_write can tell a short or an excessive
// answer; the error stays in the request.
size_t fuse_send_write_pages(fuse_req* req, file* f, inode* ino, loff_t pos, size_t count)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    // An older write-back of the same page must reach the daemon before this data, or it could
    // overwrite it.
    for (unsigned i = 0; i < req->num_pages; i++)
        fuse_wait_on_page_writeback(ino, req->pages[i]->index);

    fuse_write_fill(req, ff, pos, count);
    req->misc.write.in.flags = f->f_flags;
    fuse_request_send(ff->fc, req);
    size_t res = req->misc.write.out.size;

    unsigned offset = req->page_descs[0].offset;
    // Clamped for the page walk alone, so an excessive answer cannot mark pages beyond the data
    // sent.
    size_t left = min(res, count);
    for (unsigned i = 0; i < req->num_pages; i++) {
        page* pg = req->pages[i];
        // A page becomes uptodate only if this write covered all of it; elsewhere the rest was
        // never read from the daemon. With offset 1000 and 8192 bytes written, the first page
        // takes 3096, the second a full 4096 and is marked, and the third gets 1000 and is not.
        if (!req->out.h.error && !offset && left >= PAGE_SIZE)
            SetPageUptodate(pg);
        if (left > PAGE_SIZE - offset)
            left -= PAGE_SIZE - offset;
        else
            left = 0;
        offset = 0;
        unlock_page(pg);
        page_cache_release(pg);
    }
    return res;
}

// Copies user data into locked cache pages and attaches them to req, up to max_write bytes and the
// request's page limit. Returns the bytes gathered, or an error if there were none; a failure
// after some progress just ends the batch. The pages stay locked and referenced for
// fuse_send_write_pages.
ssize_t fuse_fill_write_pages(fuse_req* req, address_space* mapping, iov_iter* ii, loff_t pos)
{
    fuse_conn* fc = get_fuse_conn(mapping->a_host);
    unsigned offset = pos & (PAGE_SIZE - 1);
    size_t count = 0;
    int err;

    req->in.argpages = 1;
    req->page_descs[0].offset = offset;

    do {
        pgoff_t index = pos >> PAGE_SHIFT;
        // Each step stops at the page end, the end of the data or max_write. Writing 10000 bytes
        // at 5000 starts at offset 904 and takes 3192, 4096 and 2712 bytes.
        size_t bytes = min((size_t)(PAGE_SIZE - offset), ii->count);
        bytes = min(bytes, (size_t)(fc->max_write - count));
        size_t tmp;
        page* pg;

        for (;;) {
            err = -EFAULT;
            // The source is faulted in before the page is locked. If the user buffer is a mapping
            // of this very page, a fault under the page lock would wait for itself; hence also the
            // copy with faults disabled, which may come back with nothing.
            if (iov_iter_fault_in_readable(ii, bytes))
                return count > 0 ? (ssize_t)count : err;

            err = -ENOMEM;
            pg = grab_cache_page_write_begin(mapping, index, 0);
            if (!pg)
                return count > 0 ? (ssize_t)count : err;

            if (mapping_writably_mapped(mapping))
                flush_dcache_page(pg);

            pagefault_disable();
            tmp = iov_iter_copy_from_user_atomic(pg, ii, offset, bytes);
            pagefault_enable();
            flush_dcache_page(pg);
            mark_page_accessed(pg);
            if (tmp)
                break;
            // Nothing copied: try again with what the current segment holds.
            unlock_page(pg);
            page_cache_release(pg);
            bytes = min(bytes, iov_iter_single_seg_count(ii));
        }

        req->pages[req->num_pages] = pg;
        req->page_descs[req->num_pages].length = tmp;
        req->num_pages++;

        iov_iter_advance(ii, tmp);
        count += tmp;
        pos += tmp;
        offset += tmp;
        // A copy that stops inside a page leaves offset nonzero, which ends the loop. So within a
        // request only the first page can start past 0 and only the last can be partly filled,
        // with no gap between them.
        if (offset == PAGE_SIZE)
            offset = 0;

        // Without big_writes a request carries a single page.
        if (!fc->big_writes)
            break;
    } while (ii->count && count < fc->max_write && req->num_pages < req->max_pages && offset == 0);

    return count;
}

// Counts the pages touched by len bytes at pos, capped at the limit of one request. For 200 bytes
// at 4000 with 4 KiB pages, the last byte 4199 is in page 1 and the first in page 0, giving 2. len
// must not be 0, as the last byte is found by subtracting 1.
unsigned fuse_wr_pages(loff_t pos, size_t len)
{
    return min((unsigned)(((pos + len - 1) >> PAGE_SHIFT) - (pos >> PAGE_SHIFT) + 1), FUSE_MAX_PAGES_PER_REQ);
}

// Writes through in rounds: size a request, fill it, send it, account for the answer. Returns the
// bytes the daemon accepted if there were any, and the error only if there were none.
ssize_t fuse_perform_write(file* f, address_space* mapping, iov_iter* ii, loff_t pos)
{
    inode* ino = mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    int err = 0;
    ssize_t res = 0;

    if (is_bad_inode(ino))
        return -EIO;

    do {
        fuse_req* req = fuse_get_req(fc, fuse_wr_pages(pos, ii->count));
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
            break;
        }
        ssize_t count = fuse_fill_write_pages(req, mapping, ii, pos);
        if (count <= 0) {
            err = count;
        } else {
            size_t num_written = fuse_send_write_pages(req, f, ino, pos, count);
            err = req->out.h.error;
            if (!err) {
                // A daemon claiming more than it was sent is not believed.
                if (num_written > (size_t)count) {
                    err = -EIO;
                } else {
                    res += num_written;
                    pos += num_written;
                    // The iterator has already moved past the whole batch, so after a short write
                    // the next round would skip the unaccepted bytes. The error ends the loop,
                    // while the accepted part is still counted in res.
                    if (num_written != (size_t)count)
                        err = -EIO;
                }
            }
        }
        fuse_put_request(fc, req);
    } while (!err && ii->count);

    // pos now stands just past the last accepted byte, so the file reaches at least that far. The
    // attributes are dropped even after a failure, since the daemon may have changed the file.
    if (res > 0)
        fuse_write_update_size(ino, pos);
    fuse_invalidate_attr(ino);
    return res > 0 ? res : err;
}

// Write entry for the cached file operations. i_mutex is held from the checks to the end, so
// position, size and data of concurrent local writers do not mix.
ssize_t fuse_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* ino = mapping->a_host;
    size_t ocount = 0;
    ssize_t written = 0;

    WARN_ON(iocb->ki_pos != pos);

    ssize_t err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
    if (err)
        return err;

    size_t count = ocount;
    // Freeze protection is taken outside i_mutex and released after it.
    sb_start_write(ino->i_sb);
    mutex_lock(&ino->i_mutex);
    // Reclaim throttles this writer against the daemon's device.
    current->backing_dev_info = mapping->a_bdi;

    // May move pos to the end of the file for O_APPEND and shorten count at a size limit, so both
    // must be used from here on instead of the caller's values.
    err = generic_write_checks(f, &pos, &count, S_ISBLK(ino->i_mode));
    if (err || count == 0)
        goto out;
    err = file_remove_suid(f);
    if (err)
        goto out;
    err = file_update_time(f);
    if (err)
        goto out;

    if (f->f_flags & O_DIRECT) {
        written = generic_file_direct_write(iocb, iov, &nr_segs, pos, &iocb->ki_pos, count, ocount);
        // A direct write that fails or completes is final; one that stops early has its remainder
        // written through the page cache below.
        if (written < 0 || written == (ssize_t)count)
            goto out;

        pos += written;
        count -= written;
        iov_iter it = {iov, nr_segs, (size_t)written, count};
        ssize_t written_buffered = fuse_perform_write(f, mapping, &it, pos);
        if (written_buffered < 0) {
            err = written_buffered;
            goto out;
        }
        // The range end is inclusive: 4096 bytes at 8192 end at 12287, so first and last page
        // index are both 2.
        loff_t endbyte = pos + written_buffered - 1;
        // If this fails, the buffered part is neither added to written nor stepped over in ki_pos;
        // the caller hears of the direct part alone.
        err = filemap_write_and_wait_range(f->f_mapping, pos, endbyte);
        if (err)
            goto out;
        // The pages used for the remainder are dropped again, so the cache does not keep a copy
        // beside data written directly.
        invalidate_mapping_pages(f->f_mapping, pos >> PAGE_SHIFT, endbyte >> PAGE_SHIFT);
        written += written_buffered;
        iocb->ki_pos = pos + written_buffered;
    } else {
        iov_iter it = {iov, nr_segs, 0, count};
        written = fuse_perform_write(f, mapping, &it, pos);
        if (written >= 0)
            iocb->ki_pos = pos + written;
    }
// Reached by success and failure alike, to undo the setup in reverse order. Bytes already written
// take precedence over an error.
out:
    current->backing_dev_info = nullptr;
    mutex_unlock(&ino->i_mutex);
    sb_end_write(ino->i_sb);
    return written ? written : err;
}

int fuse_set_page_dirty(page* pg)
{
    // No buffers: the page alone is dirty.
    return __set_page_dirty_nobuffers(pg);
}

}  // namespace

extern "C" {

// Sends a READ and waits. The caller sets up the destination pages beforehand and must check
// req->out.h.error before relying on the returned size. A null owner means that no lock owner is
// passed on.
size_t fuse_send_read(fuse_req* req, file* f, loff_t pos, size_t count, void* owner)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_read_fill(req, f, pos, count, FUSE_READ);
    if (owner) {
        fuse_read_in* inarg = &req->misc.read.in;
        inarg->read_flags |= FUSE_READ_LOCKOWNER;
        inarg->lock_owner = fuse_lock_owner_id(ff->fc, owner);
    }
    fuse_request_send(ff->fc, req);
    return req->out.args[0].size;
}

// Fills in a WRITE without sending it. The second argument has a size but no pointer, because the
// data comes from the pages attached to the request.
void fuse_write_fill(fuse_req* req, fuse_file* ff, loff_t pos, size_t count)
{
    fuse_write_in* inarg = &req->misc.write.in;
    fuse_write_out* outarg = &req->misc.write.out;

    inarg->fh = ff->fh;
    inarg->offset = pos;
    inarg->size = count;
    req->in.h.opcode = FUSE_WRITE;
    req->in.h.nodeid = ff->nodeid;
    req->in.numargs = 2;
    // Daemons speaking a protocol minor below 9 know a shorter argument structure and must be sent
    // that length.
    req->in.args[0].size = ff->fc->minor < 9 ? FUSE_COMPAT_WRITE_IN_SIZE : sizeof(fuse_write_in);
    req->in.args[0].value = inarg;
    req->in.args[1].size = count;
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(fuse_write_out);
    req->out.args[0].value = outarg;
}

// Builds an unopened record, or returns null. Getting the release request now means that a later
// close cannot fail for want of one.
fuse_file* fuse_file_alloc(fuse_conn* fc)
{
    fuse_file* ff = static_cast<fuse_file*>(kmalloc(sizeof(fuse_file), GFP_KERNEL));
    if (!ff)
        return nullptr;
    ff->fc = fc;
    ff->reserved_req = fuse_request_alloc(0);
    if (!ff->reserved_req) {
        kfree(ff);
        return nullptr;
    }
    ff->fh = 0;
    ff->nodeid = 0;
    ff->open_flags = 0;
    ff->flock = 0;
    INIT_LIST_HEAD(&ff->write_entry);
    // Starts at 0: fuse_do_open takes the first reference once the daemon has accepted the open.
    atomic_set(&ff->count, 0);
    RB_CLEAR_NODE(&ff->polled_node);
    init_waitqueue_head(&ff->poll_wait);
    spin_lock_guard g(&fc->lock);
    // The counter belongs to the connection, so fc->lock keeps two concurrent opens from getting
    // the same value.
    ff->kh = ++fc->khctr;
    return ff;
}

// For a record whose open failed: nothing is sent, and the unused request is freed with it. An
// opened record ends through fuse_file_put or fuse_sync_release.
void fuse_file_free(fuse_file* ff)
{
    fuse_request_free(ff->reserved_req);
    kfree(ff);
}

fuse_file* fuse_file_get(fuse_file* ff)
{
    atomic_inc(&ff->count);
    return ff;
}

// Drops a reference; the last one sends the prepared RELEASE and frees the record. With sync the
// caller waits and drops the path here, otherwise fuse_release_end does so. The request is not
// freed with the record, since its own reference count governs it.
void fuse_file_put(fuse_file* ff, bool sync)
{
    if (!atomic_dec_and_test(&ff->count))
        return;
    fuse_req* req = ff->reserved_req;
    if (sync) {
        fuse_request_send(ff->fc, req);
        path_put(&req->misc.release.p);
        fuse_put_request(ff->fc, req);
    } else {
        req->end = fuse_release_end;
        fuse_request_send_background(ff->fc, req);
    }
    kfree(ff);
}

// Opens at the daemon and attaches the record to f->f_private. On failure the record is freed and
// f_private is left as it was.
int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir)
{
    fuse_file* ff = fuse_file_alloc(fc);
    if (!ff)
        return -ENOMEM;

    fuse_open_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    int err = fuse_send_open(fc, nodeid, f, isdir ? FUSE_OPENDIR : FUSE_OPEN, &outarg);
    if (err) {
        fuse_file_free(ff);
        return err;
    }
    // Direct I/O has no meaning for a directory; clearing the flag keeps fuse_finish_open from
    // giving it the operations of a direct I/O file.
    if (isdir)
        outarg.open_flags &= ~FOPEN_DIRECT_IO;

    ff->fh = outarg.fh;
    ff->nodeid = nodeid;
    ff->open_flags = outarg.open_flags;
    f->f_private = fuse_file_get(ff);
    return 0;
}

// Applies the daemon's open flags to the file and the inode. Must follow a successful
// fuse_do_open, which stores them in the record.
void fuse_finish_open(inode* i, file* f)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = get_fuse_conn(i);

    if (ff->open_flags & FOPEN_DIRECT_IO)
        f->f_op = &fuse_direct_io_file_operations;
    // By default cached pages are dropped at open, so that changes made at the daemon become
    // visible; the daemon has to ask for the cache to be kept.
    if (!(ff->open_flags & FOPEN_KEEP_CACHE))
        invalidate_inode_pages2(i->i_mapping);
    if (ff->open_flags & FOPEN_NONSEEKABLE)
        nonseekable_open(i, f);
    // The daemon has already truncated the file during OPEN, so the size here has to follow. The
    // new attribute version makes fuse_read_update_size ignore reads begun before the truncation.
    if (fc->atomic_o_trunc && (f->f_flags & O_TRUNC)) {
        fuse_inode* fi = get_fuse_inode(i);
        spin_lock(&fc->lock);
        fi->attr_version = ++fc->attr_version;
        i_size_write(i, 0);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(i);
    }
}

int fuse_open_common(inode* i, file* f, bool isdir)
{
    fuse_conn* fc = get_fuse_conn(i);
    int err = generic_file_open(i, f);
    if (err)
        return err;
    err = fuse_do_open(fc, get_node_id(i), f, isdir);
    if (err)
        return err;
    fuse_finish_open(i, f);
    return 0;
}

// Prepares the RELEASE and drops the reference of the open file. If background reads still hold
// the record, the request goes out when the last of them ends.
void fuse_release_common(file* f, int opcode)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    if (!ff)
        return;

    fuse_req* req = ff->reserved_req;
    fuse_prepare_release(ff, f->f_flags, opcode);
    // The file was used with flock, so the daemon is told to drop that lock too, under the same
    // enciphered owner id.
    if (ff->flock) {
        fuse_release_in* inarg = &req->misc.release.in;
        inarg->release_flags |= FUSE_RELEASE_FLOCK_UNLOCK;
        inarg->lock_owner = fuse_lock_owner_id(ff->fc, f);
    }
    // The mount and dentry stay until the release is done.
    path_get(&f->f_path);
    req->misc.release.p = f->f_path;

    // Sent once the last asynchronous read or write-back holding the
    // record has ended; synchronous on block-device mounts.
    fuse_file_put(ff, ff->fc->destroy_req != nullptr);
}

// Releases a record that has no pinned path. It sends the request itself because fuse_file_put
// would also drop the path in the request, which is not set here. No one else may hold the record,
// as it is freed without regard to the count.
void fuse_sync_release(fuse_file* ff, int flags)
{
    WARN_ON(atomic_read(&ff->count) > 1);
    fuse_prepare_release(ff, flags, FUSE_RELEASE);
    ff->reserved_req->force = 1;
    fuse_request_send(ff->fc, ff->reserved_req);
    fuse_put_request(ff->fc, ff->reserved_req);
    kfree(ff);
}

// Shared by files and directories. Local data goes first and FSYNC last, so that the daemon has
// received the writes it is asked to make durable.
int fuse_fsync_common(file* f, loff_t start, loff_t end, int datasync, int isdir)
{
    inode* ino = f->f_mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);

    if (is_bad_inode(ino))
        return -EIO;

    int err = filemap_write_and_wait_range(ino->i_mapping, start, end);
    if (err) {
        // Heard now: the next fsync of this descriptor is not told again.
        (void)file_check_and_advance_wb_err(f);
        return err;
    }

    mutex_guard g(&ino->i_mutex);
    // Write-backs go to the daemon in the background: wait for their
    // answers and report a failure here, also when the daemon has no FSYNC,
    // so that an fsync that returns 0 has lost nothing.
    err = write_inode_now(ino, 0);
    if (err)
        return err;
    // Setting nowrite waits for write-backs in flight and releasing it lets new ones start, so the
    // pair works as a barrier. Their errors are complete only after it, hence the check that
    // follows.
    fuse_set_nowrite(ino);
    fuse_release_nowrite(ino);
    err = file_check_and_advance_wb_err(f);
    if (err)
        return err;

    if ((!isdir && fc->no_fsync) || (isdir && fc->no_fsyncdir))
        return 0;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_fsync_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.fh = ff->fh;
    inarg.fsync_flags = datasync ? FUSE_FSYNC_FDATASYNC : 0;
    req->in.h.opcode = isdir ? FUSE_FSYNCDIR : FUSE_FSYNC;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    fuse_request_send(fc, req);
    err = req->out.h.error;
    fuse_put_request(fc, req);
    // A daemon without this operation is remembered separately for files and directories; later
    // calls then end after the local write-back.
    if (err == -ENOSYS) {
        if (isdir)
            fc->no_fsyncdir = 1;
        else
            fc->no_fsync = 1;
        err = 0;
    }
    return err;
}

// Owner ids: the owner pointer enciphered with XTEA under the connection's
// random key, so that the daemon never sees a kernel address.
u64 fuse_lock_owner_id(fuse_conn* fc, void* id)
{
    const u32* k = fc->scramble_key;
    // The id is split into two 32-bit halves, the upper one 0 on 32-bit machines. The cipher is
    // reversible, so under one key different owners keep different ids, and the same owner gets
    // the same id each time, which lets the daemon match locks with later requests.
    u64 v = (unsigned long)id;
    u32 v0 = (u32)v;
    u32 v1 = (u32)(v >> 32);
    u32 sum = 0;
    for (int i = 0; i < 32; i++) {
        v0 += ((v1 << 4 ^ v1 >> 5) + v1) ^ (sum + k[sum & 3]);
        sum += 0x9E3779B9;
        v1 += ((v0 << 4 ^ v0 >> 5) + v0) ^ (sum + k[sum >> 11 & 3]);
    }
    return (u64)v0 + ((u64)v1 << 32);
}

// Fills in a read request without sending it. The opcode is a parameter, and where the data goes
// is left to the caller.
void fuse_read_fill(fuse_req* req, file* f, loff_t pos, size_t count, int opcode)
{
    fuse_read_in* inarg = &req->misc.read.in;
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);

    inarg->fh = ff->fh;
    inarg->offset = pos;
    inarg->size = count;
    inarg->flags = f->f_flags;
    req->in.h.opcode = opcode;
    req->in.h.nodeid = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(fuse_read_in);
    req->in.args[0].value = inarg;
    // The reply may be shorter than asked: count is the upper bound, and the size is replaced by
    // the length received, which callers compare with count to detect the end of the file.
    req->out.argvar = 1;
    req->out.numargs = 1;
    req->out.args[0].size = count;
}

// Lowers the cached size after a short read, and never raises it. attr_ver must be the version
// sampled before that read was sent.
void fuse_read_update_size(inode* i, loff_t size, u64 attr_ver)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock_guard g(&fc->lock);
    // If a write, truncation or other attribute update came in between, the short read describes
    // an older file and is ignored. Otherwise a cached size of 10000 with a read ending at 8692
    // becomes 8692.
    if (attr_ver == fi->attr_version && size < i->i_size) {
        fi->attr_version = ++fc->attr_version;
        i_size_write(i, size);
    }
}

// Raises the size to pos if the write went past the end. The version is advanced even when the
// size stays, so that a short read begun before the write cannot shrink the file afterwards.
void fuse_write_update_size(inode* i, loff_t pos)
{
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock_guard g(&fc->lock);
    fi->attr_version = ++fc->attr_version;
    if (pos > i->i_size)
        i_size_write(i, pos);
}

// Operations for files that use the page cache; plain read and write reach the aio handlers
// through the do_sync wrappers.
const file_operations fuse_file_operations = {
    .owner = nullptr,
    .llseek = fuse_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = fuse_file_aio_read,
    .aio_write = fuse_file_aio_write,
    .readdir = nullptr,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .compat_ioctl = fuse_file_compat_ioctl,
    .mmap = fuse_file_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = fuse_file_lock,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = fuse_file_flock,
    .splice_write = nullptr,
    .splice_read = generic_file_splice_read,
    .setlease = nullptr,
    .fallocate = fuse_file_fallocate,
    .show_fdinfo = nullptr,
};

// Installed by fuse_finish_open for a single open file when the daemon asks for direct I/O. Reads,
// writes and mmap have their own handlers, while opening, closing, syncing and locking are shared
// with the table above.
const file_operations fuse_direct_io_file_operations = {
    .owner = nullptr,
    .llseek = fuse_file_llseek,
    .read = fuse_direct_read,
    .write = fuse_direct_write,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .compat_ioctl = fuse_file_compat_ioctl,
    .mmap = fuse_direct_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = fuse_file_lock,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = fuse_file_flock,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .setlease = nullptr,
    .fallocate = fuse_file_fallocate,
    .show_fdinfo = nullptr,
};

// There are no write_begin and write_end, because buffered writes go through fuse_perform_write;
// the generic buffered write path cannot be used on this mapping.
const address_space_operations fuse_file_aops = {
    .writepage = fuse_writepage,
    .readpage = fuse_readpage,
    .writepages = nullptr,
    .set_page_dirty = fuse_set_page_dirty,
    .readpages = fuse_readpages,
    .write_begin = nullptr,
    .write_end = nullptr,
    .bmap = fuse_bmap,
    .invalidatepage = nullptr,
    .releasepage = nullptr,
    .freepage = nullptr,
    .direct_IO = fuse_direct_IO,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = fuse_launder_page,
    .is_partially_uptodate = nullptr,
    .error_remove_page = nullptr,
    .swap_activate = nullptr,
    .swap_deactivate = nullptr,
};

// Gives a regular file's inode the cached operations as its default; an open may still switch its
// own file to the direct table.
void fuse_init_file_inode(inode* i)
{
    i->i_fop = &fuse_file_operations;
    i->i_data.a_ops = &fuse_file_aops;
}

}  // extern "C"
