// Direct I/O: the caller's pages are pinned and handed to the device copy
// as the request's page vector, bypassing the page cache.  Serves files
// whose OPEN reply asked for it and O_DIRECT opens of ordinary files.
#include <drelm/aio.h>
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/writeback.h>
#include <drelm/blk_types.h>
#include <asm/uaccess.h>

#include "fuse_i.h"

namespace {

unsigned long iter_user_addr(const iov_iter* ii) { return (unsigned long)ii->iov->iov_base + ii->iov_offset; }

// Pages the remaining segments span, at most one request's worth.
unsigned fuse_iter_npages(const iov_iter* ii_p)
{
    iov_iter ii = *ii_p;
    unsigned npages = 0;
    while (ii.count && npages < FUSE_MAX_PAGES_PER_REQ) {
        unsigned long user_addr = iter_user_addr(&ii);
        unsigned offset = user_addr & ~PAGE_MASK;
        size_t frag_size = iov_iter_single_seg_count(&ii);
        npages += (frag_size + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
        iov_iter_advance(&ii, frag_size);
    }
    return min(npages, FUSE_MAX_PAGES_PER_REQ);
}

// Unpins the request's pages, dirtying them after a read.  Gives the bytes
// of the buffer before the first page its filesystem refused to keep dirty
// (no room to write it back), and that refusal in *refused, else 0.
size_t fuse_release_user_pages(fuse_req* req, bool dirty, int* refused)
{
    size_t kept = 0;
    *refused = 0;
    for (unsigned i = 0; i < req->num_pages; i++) {
        page* pg = req->pages[i];
        if (dirty) {
            int err = set_page_dirty_lock(pg);
            if (err < 0 && !*refused)
                *refused = err;
        }
        if (!*refused)
            kept += req->page_descs[i].length;
        put_page(pg);
    }
    req->num_pages = 0;
    return kept;
}

// Fills the request with up to *nbytesp of the caller's buffer.
int fuse_get_user_pages(fuse_req* req, iov_iter* ii, size_t* nbytesp, bool write)
{
    size_t nbytes = 0;

    // Kernel buffers are used as they are.
    if (segment_eq(get_fs(), KERNEL_DS)) {
        unsigned long addr = iter_user_addr(ii);
        size_t frag_size = min(iov_iter_single_seg_count(ii), *nbytesp);
        if (write)
            req->in.args[1].value = reinterpret_cast<void*>(addr);
        else
            req->out.args[0].value = reinterpret_cast<void*>(addr);
        iov_iter_advance(ii, frag_size);
        *nbytesp = frag_size;
        return 0;
    }

    while (nbytes < *nbytesp && req->num_pages < req->max_pages) {
        unsigned long user_addr = iter_user_addr(ii);
        unsigned offset = user_addr & ~PAGE_MASK;
        unsigned n = req->max_pages - req->num_pages;
        size_t frag_size = min(iov_iter_single_seg_count(ii), *nbytesp - nbytes);
        frag_size = min(frag_size, (size_t)n << PAGE_SHIFT);

        unsigned npages = (frag_size + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
        npages = clamp(npages, 1u, n);

        int ret = get_user_pages_fast(user_addr, npages, !write, &req->pages[req->num_pages]);
        // A page that cannot be pinned ends the request before it; the
        // next one meets it first and fails.
        if (ret <= 0) {
            if (nbytes)
                break;
            return ret < 0 ? ret : -EFAULT;
        }

        npages = ret;
        frag_size = min(frag_size, ((size_t)npages << PAGE_SHIFT) - offset);
        iov_iter_advance(ii, frag_size);

        // The first page starts at the buffer's offset, the others at 0;
        // the last ends where the fragment does.
        req->page_descs[req->num_pages].offset = offset;
        for (unsigned i = req->num_pages; i < req->num_pages + npages; i++) {
            if (i != req->num_pages)
                req->page_descs[i].offset = 0;
            req->page_descs[i].length = PAGE_SIZE - req->page_descs[i].offset;
        }
        req->num_pages += npages;
        req->page_descs[req->num_pages - 1].length -= ((size_t)npages << PAGE_SHIFT) - offset - frag_size;
        nbytes += frag_size;
    }

    if (write)
        req->in.argpages = 1;
    else
        req->out.argpages = 1;
    *nbytesp = nbytes;
    return 0;
}

size_t fuse_send_write(fuse_req* req, file* f, loff_t pos, size_t count, void* owner)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_write_in* inarg = &req->misc.write.in;
    fuse_write_fill(req, ff, pos, count);
    inarg->flags = f->f_flags;
    if (owner) {
        inarg->write_flags |= FUSE_WRITE_LOCKOWNER;
        inarg->lock_owner = fuse_lock_owner_id(ff->fc, owner);
    }
    fuse_request_send(ff->fc, req);
    return req->misc.write.out.size;
}

// A read that stops before a page of its buffer it could not pin, after
// moving bytes, sets *buffer_refused (when given).
ssize_t fuse_direct_transfer(file* f, const iovec* iov, unsigned long nr_segs, size_t count, loff_t* ppos, int write,
                             bool* buffer_refused)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = ff->fc;
    size_t nmax = write ? fc->max_write : fc->max_read;
    loff_t pos = *ppos;
    ssize_t res = 0;
    iov_iter ii = {iov, nr_segs, 0, count};

    fuse_req* req = fuse_get_req(fc, fuse_iter_npages(&ii));
    if (IS_ERR(req))
        return PTR_ERR(req);

    while (count) {
        void* owner = current->file_table;
        size_t nbytes = min(count, nmax);
        int err = fuse_get_user_pages(req, &ii, &nbytes, write);
        if (err) {
            // Bytes moved by the passes before reached the file or the
            // buffer: they are the result, as a short count.
            int unused;
            fuse_release_user_pages(req, false, &unused);
            if (!res)
                res = err;
            else if (buffer_refused)
                *buffer_refused = true;
            break;
        }

        size_t nres = write ? fuse_send_write(req, f, pos, nbytes, owner) : fuse_send_read(req, f, pos, nbytes, owner);
        int refused;
        size_t kept = fuse_release_user_pages(req, !write, &refused);
        if (req->out.h.error) {
            if (!res)
                res = req->out.h.error;
            break;
        }
        if (nres > nbytes) {
            res = -EIO;
            break;
        }
        if (refused && nres > kept) {
            // The bytes read into a page its file cannot take will not
            // reach it: the read ends before that page.
            res += kept;
            pos += kept;
            if (!res)
                res = refused;
            else if (buffer_refused)
                *buffer_refused = true;
            break;
        }
        count -= nres;
        res += nres;
        pos += nres;
        if (nres != nbytes)
            break;
        if (count) {
            fuse_put_request(fc, req);
            req = fuse_get_req(fc, fuse_iter_npages(&ii));
            if (IS_ERR(req))
                break;
        }
    }
    if (!IS_ERR(req))
        fuse_put_request(fc, req);
    if (res > 0)
        *ppos = pos;
    return res;
}

ssize_t __fuse_direct_write(file* f, const iovec* iov, unsigned long nr_segs, loff_t* ppos)
{
    inode* ino = file_inode(f);
    size_t count = iov_length(iov, nr_segs);
    ssize_t res = generic_write_checks(f, ppos, &count, 0);
    if (!res) {
        res = fuse_direct_transfer(f, iov, nr_segs, count, ppos, 1, nullptr);
        if (res > 0)
            fuse_write_update_size(ino, *ppos);
    }
    fuse_invalidate_attr(ino);
    return res;
}

ssize_t __fuse_direct_read(file* f, const iovec* iov, unsigned long nr_segs, loff_t* ppos, bool* buffer_refused)
{
    inode* ino = file_inode(f);
    ssize_t res = fuse_direct_transfer(f, iov, nr_segs, iov_length(iov, nr_segs), ppos, 0, buffer_refused);
    fuse_invalidate_attr(ino);
    return res;
}

}  // namespace

extern "C" {

ssize_t fuse_direct_io(file* f, const iovec* iov, unsigned long nr_segs, size_t count, loff_t* ppos, int write)
{
    return fuse_direct_transfer(f, iov, nr_segs, count, ppos, write, nullptr);
}

ssize_t fuse_direct_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    if (is_bad_inode(file_inode(f)))
        return -EIO;
    iovec iov = {buf, count};
    return __fuse_direct_read(f, &iov, 1, ppos, nullptr);
}

ssize_t fuse_direct_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file_inode(f);
    if (is_bad_inode(ino))
        return -EIO;
    iovec iov = {const_cast<char*>(buf), count};
    // No parallel writes to one file.
    mutex_guard g(&ino->i_mutex);
    return __fuse_direct_write(f, &iov, 1, ppos);
}

ssize_t fuse_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    loff_t pos = offset;
    file* f = iocb->ki_filp;
    // The writer (fuse_file_aio_write) already holds the inode's mutex.
    if (rw == WRITE)
        return __fuse_direct_write(f, iov, nr_segs, &pos);
    // A read that stopped before a buffer page it could not pin goes no
    // further through the cache, whose copy would fault that page again.
    bool buffer_refused = false;
    ssize_t res = __fuse_direct_read(f, iov, nr_segs, &pos, &buffer_refused);
    if (buffer_refused && res > 0)
        set_bit(KIF_BUFFER_REFUSED, &iocb->ki_state);
    return res;
}

}  // extern "C"
