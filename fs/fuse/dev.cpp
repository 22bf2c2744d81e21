// /dev/fuse, the daemon's end of every connection: the copy engine that
// moves a request's bytes to and from the daemon's buffers (user pages
// pinned one at a time, or pipe buffers for splice), the framing of what a
// read returns (interrupts first, then forgets and requests in turn), the
// checking and routing of what a write delivers, poll, fasync and release.
#include <drelm/fs.h>
#include <drelm/miscdevice.h>
#include <drelm/pagemap.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/splice.h>
#include <drelm/swap.h>
#include <drelm/uio.h>
#include <drelm/writeback.h>
#include <drelm/highmem.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <asm/uaccess.h>
#include <asm/cacheflush.h>

#include "fuse_i.h"

namespace {

// Flags a stolen page may not carry (locked, referenced, up to date, on the
// LRU, active and reclaim are allowed).
constexpr unsigned long FUSE_STEAL_FORBIDDEN_FLAGS = 0x1dff92;

// Returns null while no connection is attached to the file. The read, write, splice and fasync
// entry points turn that into -EPERM, poll into POLLERR, and release skips its teardown.
fuse_conn* fuse_get_conn(file* f) { return static_cast<fuse_conn*>(f->f_private); }

// The write flag is seen from the daemon's buffer: 1 means the engine stores into it (a device
// read), 0 means it loads from it (a device write). The splice callers pass a null iov and set
// pipebufs and pipe afterwards; the memset leaves req null, so nothing is locked until a request
// is attached.
void fuse_copy_init(fuse_copy_state* cs, fuse_conn* fc, int write, const iovec* iov, unsigned long nr_segs)
{
    memset(cs, 0, sizeof(*cs));
    cs->fc = fc;
    cs->write = write;
    cs->iov = iov;
    cs->nr_segs = nr_segs;
}

// Ends the stretch in which the request's memory is in use by the copy. If an abort arrived
// meanwhile, whoever sleeps on the request's waitq is woken here. A null req, as while copying a
// header or a forget, makes this a no-op.
void unlock_request(fuse_conn* fc, fuse_req* req)
{
    if (req) {
        spin_lock(&fc->lock);
        req->locked = 0;
        if (req->aborted)
            wake_up(&req->waitq);
        spin_unlock(&fc->lock);
    }
}

// Counterpart of unlock_request. Both test and set under fc->lock, so an abort either is seen here
// and stops the copy with -ENOENT, or finds locked set and knows the memory is in use.
int lock_request(fuse_conn* fc, fuse_req* req)
{
    int err = 0;
    if (req) {
        spin_lock(&fc->lock);
        if (req->aborted)
            err = -ENOENT;
        else
            req->locked = 1;
        spin_unlock(&fc->lock);
    }
    return err;
}

// Moves to the next page of the daemon's buffer.
int fuse_copy_fill(fuse_copy_state* cs)
{
    // The request is unlocked across the whole refill because confirming a pipe buffer, allocating
    // a page or faulting in user memory can sleep, and an abort must not have to wait for that. It
    // is locked again on the last line, before more bytes move.
    unlock_request(cs->fc, cs->req);
    if (int err = fuse_copy_finish(cs))
        return err;
    if (cs->pipebufs) {
        pipe_buffer* buf = cs->pipebufs;
        // nr_segs has two meanings for pipes. Loading from the pipe it counts buffers still left
        // and runs down to 0; storing into it, it counts buffers filled so far and runs up to
        // pipe->buffers. Either end gives -EIO.
        if (!cs->write) {
            if (!cs->nr_segs)
                return -EIO;
            int err = buf->ops->confirm(cs->pipe, buf);
            if (err)
                return err;
            cs->currbuf = buf;
            cs->mapaddr = buf->ops->map(cs->pipe, buf, 0);
            cs->len = buf->len;
            cs->buf = static_cast<char*>(cs->mapaddr) + buf->offset;
            cs->pipebufs++;
            cs->nr_segs--;
        } else {
            if (cs->nr_segs == cs->pipe->buffers)
                return -EIO;
            page* pg = alloc_page(GFP_HIGHUSER);
            if (!pg)
                return -ENOMEM;
            buf->page = pg;
            buf->offset = 0;
            // The length stays 0 until fuse_copy_finish works it out from the space left over.
            buf->len = 0;
            buf->flags = 0;
            buf->private_ = 0;
            cs->currbuf = buf;
            cs->mapaddr = page_address(pg);
            cs->buf = cs->mapaddr;
            cs->len = PAGE_SIZE;
            cs->pipebufs++;
            cs->nr_segs++;
        }
    } else {
        // A loop rather than a test, so that zero-length segments are passed over. Running out of
        // segments while bytes are still wanted is -EIO.
        while (!cs->seglen) {
            if (!cs->nr_segs)
                return -EIO;
            cs->seglen = cs->iov[0].iov_len;
            cs->addr = (unsigned long)cs->iov[0].iov_base;
            cs->iov++;
            cs->nr_segs--;
        }
        // Pins one page; the reference is dropped by put_page in fuse_copy_finish. The write flag
        // asks for a writable page when the engine is going to store into it.
        int err = get_user_pages_fast(cs->addr, 1, cs->write, &cs->pg);
        if (err < 0)
            return err;
        if (err != 1)
            return -EFAULT;
        unsigned long offset = cs->addr % PAGE_SIZE;
        cs->mapaddr = page_address(cs->pg);
        cs->buf = static_cast<char*>(cs->mapaddr) + offset;
        // A step ends at the page or the segment boundary, whichever comes first. With 4096-byte
        // pages, a 200-byte segment starting at page offset 4000 gives len 96 and leaves seglen
        // 104; the next fill starts at offset 0 and takes those 104.
        cs->len = min(PAGE_SIZE - offset, cs->seglen);
        cs->seglen -= cs->len;
        cs->addr += cs->len;
    }
    return lock_request(cs->fc, cs->req);
}

// Copies as much as the current page or buffer holds.
unsigned fuse_copy_do(fuse_copy_state* cs, void** val, unsigned* size)
{
    unsigned ncpy = min(*size, cs->len);
    if (val) {
        if (cs->write)
            memcpy(cs->buf, *val, ncpy);
        else
            memcpy(*val, cs->buf, ncpy);
        *val = static_cast<char*>(*val) + ncpy;
    }
    *size -= ncpy;
    cs->len -= ncpy;
    cs->buf = static_cast<char*>(cs->buf) + ncpy;
    return ncpy;
}

// A page may enter the page cache only if nothing else uses it: no mappings, no owner mapping, and
// a single reference, the pipe buffer's. A refusal is logged and costs just a copy, since the
// caller falls back.
bool fuse_check_page(page* pg)
{
    if (page_mapcount(pg) || pg->mapping != nullptr || page_count(pg) != 1 ||
        (pg->flags & FUSE_STEAL_FORBIDDEN_FLAGS)) {
        printk(KERN_WARNING "fuse: trying to steal weird page\n");
        printk(KERN_WARNING "  page=%p index=%li flags=%08lx, count=%i, mapcount=%i, mapping=%p\n", pg,
               (long)pg->index, pg->flags, page_count(pg), page_mapcount(pg), pg->mapping);
        return false;
    }
    return true;
}

// Puts the next full pipe page in place of *pagep in the page cache.
// 0: moved; 1: refused, copy from the same buffer instead; <0: error.
int fuse_try_move_page(fuse_copy_state* cs, page** pagep)
{
    page* oldpage = *pagep;
    pipe_buffer* buf = cs->pipebufs;

    unlock_request(cs->fc, cs->req);
    // The result can be ignored: with pipe buffers fuse_copy_finish has no failing path.
    fuse_copy_finish(cs);

    if (!cs->nr_segs)
        return -EIO;
    int err = buf->ops->confirm(cs->pipe, buf);
    if (err)
        return err;

    // The buffer is consumed before it is known whether its page can move. A fallback therefore
    // goes on from this same buffer, with len already set, instead of fetching another.
    cs->currbuf = buf;
    cs->len = buf->len;
    cs->pipebufs++;
    cs->nr_segs--;

    page* newpage = nullptr;
    // A partly filled buffer cannot stand for a whole page, so it is copied.
    if (cs->len != PAGE_SIZE)
        goto out_fallback;
    // A successful steal hands the page over locked, which is why each later way out unlocks
    // newpage while a refused steal skips that step.
    if (buf->ops->steal(cs->pipe, buf) != 0)
        goto out_fallback;

    newpage = buf->page;
    ClearPageMappedToDisk(newpage);

    if (!fuse_check_page(newpage))
        goto out_fallback_unlock;
    // The old page must be idle before it is replaced: a mapping, private data, dirty or writeback
    // state or an mlock would be left behind on a page no longer in the cache. Each of these warns
    // and falls back to copying.
    if (WARN_ON(page_mapped(oldpage)))
        goto out_fallback_unlock;
    if (WARN_ON(PagePrivate(oldpage)))
        goto out_fallback_unlock;
    if (WARN_ON(PageDirty(oldpage) || PageWriteback(oldpage)))
        goto out_fallback_unlock;
    if (WARN_ON(PageMlocked(oldpage)))
        goto out_fallback_unlock;

    // On failure the old page is still in place and the error goes to the caller; there is no
    // fallback to copying from here on.
    err = replace_page_cache_page(oldpage, newpage, GFP_KERNEL);
    if (err) {
        unlock_page(newpage);
        return err;
    }
    // A full buffer is the daemon's data for the whole page, however the
    // page came into the pipe (one filled by write() was never marked).
    // Only a page that took the old one's place is marked: one refused
    // above goes back to the pipe as it came, its data copied instead.
    // It is still locked, so no reader of the cache sees it unmarked.
    SetPageUptodate(newpage);
    // This reference is the one the request will hold through *pagep. The pipe buffer keeps its
    // own, which the splice write drops when it releases its buffers.
    page_cache_get(newpage);
    if (!(buf->flags & PIPE_BUF_FLAG_LRU))
        lru_cache_add_file(newpage);

    err = 0;
    // The swap of the request's page pointer is made under the lock together with the abort test,
    // so an aborted request never has its page array changed. In that case the new reference is
    // dropped and the request keeps the old page.
    spin_lock(&cs->fc->lock);
    if (cs->req && cs->req->aborted)
        err = -ENOENT;
    else
        *pagep = newpage;
    spin_unlock(&cs->fc->lock);
    if (err) {
        unlock_page(newpage);
        page_cache_release(newpage);
        return err;
    }
    // The request's lock and reference on the old page end here; the new page, still locked, has
    // taken over both roles.
    unlock_page(oldpage);
    page_cache_release(oldpage);
    // With len 0 the next copy has to go through a refill, which also locks the request again; it
    // is left unlocked after a successful move.
    cs->len = 0;
    return 0;

out_fallback_unlock:
    unlock_page(newpage);
out_fallback:
    // Maps the buffer for an ordinary copy and relocks the request, leaving the state as
    // fuse_copy_fill would. The 1 returned tells fuse_copy_page to carry on with its copy loop.
    cs->mapaddr = buf->ops->map(cs->pipe, buf, 1);
    cs->buf = static_cast<char*>(cs->mapaddr) + buf->offset;
    err = lock_request(cs->fc, cs->req);
    if (err)
        return err;
    return 1;
}

// Hands a page to the pipe by reference instead of copying it.
int fuse_ref_page(fuse_copy_state* cs, page* pg, unsigned offset, unsigned count)
{
    if (cs->nr_segs == cs->pipe->buffers)
        return -EIO;
    unlock_request(cs->fc, cs->req);
    fuse_copy_finish(cs);

    pipe_buffer* buf = cs->pipebufs;
    page_cache_get(pg);
    buf->page = pg;
    buf->offset = offset;
    buf->len = count;
    buf->flags = 0;
    buf->private_ = 0;
    cs->pipebufs++;
    cs->nr_segs++;
    cs->len = 0;
    return 0;
}

int fuse_copy_pages(fuse_copy_state* cs, unsigned nbytes, int zeroing)
{
    fuse_req* req = cs->req;
    // With zeroing set the loop goes on after the bytes run out, so that the remaining pages are
    // cleared. For three whole 4096-byte pages and 5000 bytes the counts are 4096, 904 and 0: the
    // second page is cleared before its 904 bytes arrive, the third is cleared only.
    for (unsigned i = 0; i < req->num_pages && (nbytes || zeroing); i++) {
        unsigned offset = req->page_descs[i].offset;
        unsigned count = min(nbytes, req->page_descs[i].length);
        int err = fuse_copy_page(cs, &req->pages[i], offset, count, zeroing);
        if (err)
            return err;
        nbytes -= count;
    }
    return 0;
}

// Serves both directions, since request and reply arguments differ only in type. When argpages is
// set, the last argument lives in the request's pages: its size counts but its value pointer is
// not used. Copying stops at the first error.
template <typename Arg>
int fuse_copy_args(fuse_copy_state* cs, unsigned numargs, unsigned argpages, Arg* args, int zeroing)
{
    int err = 0;
    for (unsigned i = 0; !err && i < numargs; i++) {
        Arg* arg = &args[i];
        if (i == numargs - 1 && argpages)
            err = fuse_copy_pages(cs, arg->size, zeroing);
        else
            err = fuse_copy_one(cs, const_cast<void*>(static_cast<const void*>(arg->value)), arg->size);
    }
    return err;
}

bool request_pending(const fuse_conn* fc)
{
    return !list_empty(&fc->pending) || !list_empty(&fc->interrupts) || fuse_forget_pending(fc);
}

// Waits as an exclusive reader for something to read; lock held.
void request_wait(fuse_conn* fc)
{
    DEFINE_WAIT(wait);
    for (;;) {
        // The task is queued before the conditions are tested, so a wakeup arriving between the
        // test and schedule() is not lost. The lock is dropped just for the sleep, and the caller
        // must test the conditions again because a signal also ends the wait.
        prepare_to_wait_exclusive(&fc->waitq, &wait, TASK_INTERRUPTIBLE);
        if (!fc->connected || request_pending(fc))
            break;
        if (signal_pending(current))
            break;
        spin_unlock(&fc->lock);
        schedule();
        spin_lock(&fc->lock);
    }
    finish_wait(&fc->waitq, &wait);
}

// Reads an INTERRUPT message; called with lock held, returns without it.
int fuse_read_interrupt(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes, fuse_req* req)
{
    fuse_in_header ih;
    fuse_interrupt_in arg;
    unsigned reqsize = sizeof(ih) + sizeof(arg);

    // Leaving the entry empty rather than dangling matters: the list_empty tests on intr_entry
    // elsewhere decide by it whether the interrupt may be queued again.
    list_del_init(&req->intr_entry);
    // The interrupt gets an id of its own, by which request_find recognises the daemon's answer to
    // it, while arg.unique names the request being interrupted.
    req->intr_unique = fuse_get_unique(fc);
    memset(&ih, 0, sizeof(ih));
    memset(&arg, 0, sizeof(arg));
    ih.len = reqsize;
    ih.opcode = FUSE_INTERRUPT;
    ih.unique = req->intr_unique;
    arg.unique = req->in.h.unique;

    // Everything needed from req has been copied to the stack by now; it is not touched once the
    // lock is gone.
    spin_unlock(&fc->lock);
    if (nbytes < reqsize)
        return -EINVAL;

    int err = fuse_copy_one(cs, &ih, sizeof(ih));
    if (!err)
        err = fuse_copy_one(cs, &arg, sizeof(arg));
    int finished = fuse_copy_finish(cs);
    if (!err)
        err = finished;
    return err ? err : (int)reqsize;
}

// Cuts up to max entries off the front of the list; the caller holds fc->lock and must free what
// it gets. newhead walks the next pointers, so cutting needs no special case: with entries A, B, C
// and max 2 it stops at B's next, C becomes first and A-B is returned. With max 0 the result is
// null and the list is unchanged.
fuse_forget_link* dequeue_forget(fuse_conn* fc, unsigned max, unsigned* countp)
{
    fuse_forget_link* head = fc->forget_list_head.next;
    fuse_forget_link** newhead = &head;
    unsigned count;

    for (count = 0; *newhead != nullptr && count < max; count++)
        newhead = &(*newhead)->next;

    fc->forget_list_head.next = *newhead;
    *newhead = nullptr;
    // An emptied list must point its tail back at the head, or the next append would go through a
    // freed entry.
    if (fc->forget_list_head.next == nullptr)
        fc->forget_list_tail = &fc->forget_list_head;
    if (countp)
        *countp = count;
    return head;
}

// Called with the lock held and at least one forget queued; returns without the lock. The entry's
// values are copied out first, so it can be freed before the message is sent.
int fuse_read_single_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes)
{
    fuse_forget_link* forget = dequeue_forget(fc, 1, nullptr);
    fuse_forget_in arg = {forget->forget_one.nlookup};
    fuse_in_header ih;
    memset(&ih, 0, sizeof(ih));
    ih.opcode = FUSE_FORGET;
    ih.nodeid = forget->forget_one.nodeid;
    ih.unique = fuse_get_unique(fc);
    ih.len = sizeof(ih) + sizeof(arg);

    spin_unlock(&fc->lock);
    kfree(forget);
    if (nbytes < ih.len)
        return -EINVAL;

    int err = fuse_copy_one(cs, &ih, sizeof(ih));
    if (!err)
        err = fuse_copy_one(cs, &arg, sizeof(arg));
    int finished = fuse_copy_finish(cs);
    if (!err)
        err = finished;
    return err ? err : (int)ih.len;
}

int fuse_read_batch_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes)
{
    fuse_batch_forget_in arg = {0, 0};
    fuse_in_header ih;
    memset(&ih, 0, sizeof(ih));
    ih.opcode = FUSE_BATCH_FORGET;
    ih.unique = fuse_get_unique(fc);
    ih.len = sizeof(ih) + sizeof(arg);

    // Checked before anything is dequeued, so a buffer too small for the headers leaves the
    // forgets queued.
    if (nbytes < ih.len) {
        spin_unlock(&fc->lock);
        return -EINVAL;
    }

    unsigned count;
    // As many as fit behind the headers. With 48 bytes of headers and 16 per entry, a 4096-byte
    // buffer takes (4096 - 48) / 16 = 253; if 3 are waiting, the message is 48 + 3 * 16 = 96 bytes
    // long.
    unsigned max_forgets = (nbytes - ih.len) / sizeof(fuse_forget_one);
    fuse_forget_link* head = dequeue_forget(fc, max_forgets, &count);
    spin_unlock(&fc->lock);

    arg.count = count;
    ih.len += count * sizeof(fuse_forget_one);
    int err = fuse_copy_one(cs, &ih, sizeof(ih));
    if (!err)
        err = fuse_copy_one(cs, &arg, sizeof(arg));
    // The loop runs to the end even after a copy error, because the entries are off the list and
    // have to be freed here.
    while (head) {
        fuse_forget_link* forget = head;
        if (!err)
            err = fuse_copy_one(cs, &forget->forget_one, sizeof(forget->forget_one));
        head = forget->next;
        kfree(forget);
    }
    int finished = fuse_copy_finish(cs);
    if (!err)
        err = finished;
    return err ? err : (int)ih.len;
}

int fuse_read_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes)
{
    // Peers below minor 16 get single forgets, and so does a queue holding one entry, since a
    // batch gains nothing there. The caller has made sure that the list is not empty.
    if (fc->minor < 16 || fc->forget_list_head.next->next == nullptr)
        return fuse_read_single_forget(fc, cs, nbytes);
    return fuse_read_batch_forget(fc, cs, nbytes);
}

// Reads one message into the daemon's buffer: an interrupt, a forget or
// a request.  A request larger than the buffer fails with -EIO (-E2BIG for
// SETXATTR) and the read goes on to the next message.
ssize_t fuse_dev_do_read(fuse_conn* fc, file* f, fuse_copy_state* cs, size_t nbytes)
{
    int err;
restart:
    spin_lock(&fc->lock);
    err = -EAGAIN;
    // A disconnected file does not take this exit, so a nonblocking reader gets -ENODEV rather
    // than -EAGAIN.
    if ((f->f_flags & O_NONBLOCK) && fc->connected && !request_pending(fc))
        goto err_unlock;

    request_wait(fc);
    err = -ENODEV;
    if (!fc->connected)
        goto err_unlock;
    err = -ERESTARTSYS;
    // Nothing to read although still connected means that a signal ended the wait. If a message is
    // there too, it is delivered and the signal waits.
    if (!request_pending(fc))
        goto err_unlock;

    if (!list_empty(&fc->interrupts)) {
        fuse_req* req = list_entry(fc->interrupts.next, fuse_req, intr_entry);
        return fuse_read_interrupt(fc, cs, nbytes, req);
    }

    if (fuse_forget_pending(fc)) {
        // Shares the reads when both kinds are waiting. Starting from 16, the counter lets 16
        // forget reads through, then goes from 0 to -8 over 8 requests and is set back to 16. With
        // no request pending the counter is not touched.
        if (list_empty(&fc->pending) || fc->forget_batch-- > 0)
            return fuse_read_forget(fc, cs, nbytes);
        if (fc->forget_batch <= -8)
            fc->forget_batch = 16;
    }

    {
        fuse_req* req = list_entry(fc->pending.next, fuse_req, list);
        req->state = FUSE_REQ_READING;
        // On the io list the request is out of reach of other readers and of request_find while
        // its bytes are copied without the lock.
        list_move(&req->list, &fc->io);

        fuse_in* in = &req->in;
        unsigned reqsize = in->h.len;
        if (nbytes < reqsize) {
            req->out.h.error = -EIO;
            // An attribute value may be larger than any buffer.
            if (in->h.opcode == FUSE_SETXATTR)
                req->out.h.error = -E2BIG;
            // fuse_request_end is entered with fc->lock held and returns with it released, which
            // is why the jump back may take the lock again and the returns below do not unlock.
            fuse_request_end(fc, req);
            goto restart;
        }
        spin_unlock(&fc->lock);
        cs->req = req;
        err = fuse_copy_one(cs, &in->h, sizeof(in->h));
        if (!err)
            err = fuse_copy_args(cs, in->numargs, in->argpages, in->args, 0);
        int finished = fuse_copy_finish(cs);
        if (!err)
            err = finished;
        spin_lock(&fc->lock);
        req->locked = 0;
        // An abort during the copy takes precedence over any copy error, and its reader gets
        // -ENODEV.
        if (req->aborted) {
            fuse_request_end(fc, req);
            return -ENODEV;
        }
        if (err) {
            req->out.h.error = -EIO;
            fuse_request_end(fc, req);
            return err;
        }
        // A request without a reply is finished once it has been read. Others wait on the
        // processing list, where request_find looks for them.
        if (!req->isreply) {
            fuse_request_end(fc, req);
        } else {
            req->state = FUSE_REQ_SENT;
            list_move_tail(&req->list, &fc->processing);
            // An interrupt raised before the request was sent is queued now, after the daemon has
            // the request it refers to, unless it is already queued.
            if (req->interrupted && list_empty(&req->intr_entry))
                fuse_queue_interrupt(fc, req);
            spin_unlock(&fc->lock);
        }
        return reqsize;
    }

err_unlock:
    spin_unlock(&fc->lock);
    return err;
}

// The request on the processing queue with this id or interrupt id.
fuse_req* request_find(fuse_conn* fc, u64 unique)
{
    for (fuse_req* req : list_entries(&fc->processing, &fuse_req::list)) {
        if (req->in.h.unique == unique || req->intr_unique == unique)
            return req;
    }
    return nullptr;
}

// Checks the reply's length against what the request expects before copying. An error reply must
// be a bare header. Otherwise the size must match exactly, except that with argvar the last
// argument may come back shorter.
int copy_out_args(fuse_copy_state* cs, fuse_out* out, unsigned nbytes)
{
    unsigned reqsize = sizeof(fuse_out_header);

    if (out->h.error)
        return nbytes != reqsize ? -EINVAL : 0;

    for (unsigned i = 0; i < out->numargs; i++)
        reqsize += out->args[i].size;

    if (reqsize < nbytes || (reqsize > nbytes && !out->argvar))
        return -EINVAL;
    if (reqsize > nbytes) {
        fuse_arg* lastarg = &out->args[out->numargs - 1];
        unsigned diffsize = reqsize - nbytes;
        if (diffsize > lastarg->size)
            return -EINVAL;
        // Shrinks the last argument to what was sent, which also tells the requester the real
        // length. With a 16-byte header, one 4096-byte argument and a 116-byte reply, the
        // difference is 4112 - 116 = 3996 and the size becomes 100.
        lastarg->size -= diffsize;
    }
    return fuse_copy_args(cs, out->numargs, out->argpages, out->args, out->page_zeroing);
}

// Takes one reply or notification from the daemon.
ssize_t fuse_dev_do_write(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes)
{
    fuse_out_header oh;
    fuse_req* req;
    int err;

    if (nbytes < sizeof(fuse_out_header))
        return -EINVAL;

    err = fuse_copy_one(cs, &oh, sizeof(oh));
    if (err)
        goto err_finish;

    err = -EINVAL;
    // The header's own length must equal what was written, so one write carries exactly one
    // message.
    if (oh.len != nbytes)
        goto err_finish;

    // Unique 0: a notification, its code in the error field.
    if (!oh.unique) {
        err = fuse_notify(fc, oh.error, nbytes - sizeof(oh), cs);
        return err ? err : (ssize_t)nbytes;
    }

    err = -EINVAL;
    // Accepts 0 or a negative errno above -1000; a positive value would otherwise reach the
    // requester as a result.
    if (oh.error <= -1000 || oh.error > 0)
        goto err_finish;

    spin_lock(&fc->lock);
    err = -ENOENT;
    if (!fc->connected)
        goto err_unlock;

    req = request_find(fc, oh.unique);
    if (!req)
        goto err_unlock;

    // The lock is dropped while the engine lets go of its buffer, then taken again because
    // fuse_request_end expects it.
    if (req->aborted) {
        spin_unlock(&fc->lock);
        fuse_copy_finish(cs);
        spin_lock(&fc->lock);
        fuse_request_end(fc, req);
        return -ENOENT;
    }
    // An answer to an INTERRUPT, not to the request, which stays on the processing list. -ENOSYS
    // turns interrupts off for the connection; -EAGAIN queues this one again unless it is queued
    // already.
    if (req->intr_unique == oh.unique) {
        err = -EINVAL;
        if (nbytes != sizeof(fuse_out_header))
            goto err_unlock;
        if (oh.error == -ENOSYS)
            fc->no_interrupt = 1;
        else if (oh.error == -EAGAIN && list_empty(&req->intr_entry))
            fuse_queue_interrupt(fc, req);
        spin_unlock(&fc->lock);
        fuse_copy_finish(cs);
        return nbytes;
    }

    req->state = FUSE_REQ_WRITING;
    list_move(&req->list, &fc->io);
    req->out.h = oh;
    // Set by hand, not through lock_request: the buffer mapped for the header may still hold
    // bytes, so the arguments can start copying without a refill. The abort test above was made
    // under this same hold of the lock.
    req->locked = 1;
    cs->req = req;
    // Pages may be swapped only if the request allows its page pointers to change; otherwise a
    // splice with SPLICE_F_MOVE still copies.
    if (!req->out.page_replace)
        cs->move_pages = 0;
    spin_unlock(&fc->lock);

    err = copy_out_args(cs, &req->out, nbytes);
    fuse_copy_finish(cs);

    spin_lock(&fc->lock);
    req->locked = 0;
    if (!err) {
        // A reply that copied well but whose request was aborted is reported to the daemon as
        // -ENOENT. A failed copy reaches the requester as -EIO, unless an abort has already
        // decided the outcome.
        if (req->aborted)
            err = -ENOENT;
    } else if (!req->aborted) {
        req->out.h.error = -EIO;
    }
    fuse_request_end(fc, req);
    return err ? err : (ssize_t)nbytes;

err_unlock:
    spin_unlock(&fc->lock);
err_finish:
    fuse_copy_finish(cs);
    return err;
}

ssize_t fuse_dev_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
    fuse_copy_state cs;
    file* f = iocb->ki_filp;
    fuse_conn* fc = fuse_get_conn(f);
    if (!fc)
        return -EPERM;
    fuse_copy_init(&cs, fc, 1, iov, nr_segs);
    return fuse_dev_do_read(fc, f, &cs, iov_length(iov, nr_segs));
}

ssize_t fuse_dev_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
    fuse_copy_state cs;
    fuse_conn* fc = fuse_get_conn(iocb->ki_filp);
    if (!fc)
        return -EPERM;
    fuse_copy_init(&cs, fc, 0, iov, nr_segs);
    return fuse_dev_do_write(fc, &cs, iov_length(iov, nr_segs));
}

// Buffers made by a splice read never move into another page cache.
int fuse_dev_pipe_buf_steal(pipe_inode_info*, pipe_buffer*) { return 1; }

// The nonzero result of steal means refusal. Buffers made by fuse_ref_page share pages that a
// request still uses, so if they are spliced back, fuse_try_move_page has to copy them.
const pipe_buf_operations fuse_dev_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = fuse_dev_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

ssize_t fuse_dev_splice_read(file* in, loff_t*, pipe_inode_info* pipe, size_t len, unsigned int)
{
    fuse_conn* fc = fuse_get_conn(in);
    if (!fc)
        return -EPERM;

    // The message is assembled in a private array, without the pipe lock, because the read may
    // sleep for a long time. The pipe itself is touched only once the message is complete.
    pipe_buffer* bufs = static_cast<pipe_buffer*>(kcalloc(pipe->buffers, sizeof(pipe_buffer), GFP_KERNEL));
    if (!bufs)
        return -ENOMEM;

    fuse_copy_state cs;
    fuse_copy_init(&cs, fc, 1, nullptr, 0);
    cs.pipebufs = bufs;
    cs.pipe = pipe;
    ssize_t ret = fuse_dev_do_read(fc, in, &cs, len);
    unsigned page_nr = 0;
    bool do_wakeup = false;
    if (ret < 0)
        goto out;

    ret = 0;
    pipe_lock(pipe);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe->nrbufs + cs.nr_segs > pipe->buffers) {
        ret = -EIO;
    } else {
        while (page_nr < cs.nr_segs) {
            // The mask wraps the ring index, which relies on the number of buffers being a power
            // of two: with 16 buffers, curbuf 14 and nrbufs 3, the next slot is 17 & 15 = 1.
            int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
            pipe_buffer* buf = pipe->bufs + newbuf;
            buf->page = bufs[page_nr].page;
            buf->offset = bufs[page_nr].offset;
            buf->len = bufs[page_nr].len;
            buf->ops = &fuse_dev_pipe_buf_ops;
            buf->flags = 0;
            buf->private_ = 0;
            pipe->nrbufs++;
            page_nr++;
            ret += buf->len;
            do_wakeup = true;
        }
    }
    pipe_unlock(pipe);

    if (do_wakeup) {
        // Orders the buffer updates before the look at the wait queue, so a reader just going to
        // sleep either is seen here or sees the new data.
        smp_mb();
        if (waitqueue_active(&pipe->wait))
            wake_up_interruptible(&pipe->wait);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    }

out:
    // Frees the pages not handed to the pipe: all of them after an error, none after success, when
    // page_nr has reached nr_segs.
    for (; page_nr < cs.nr_segs; page_nr++)
        page_cache_release(bufs[page_nr].page);
    kfree(bufs);
    return ret;
}

ssize_t fuse_dev_splice_write(pipe_inode_info* pipe, file* out, loff_t*, size_t len, unsigned int flags)
{
    fuse_conn* fc = fuse_get_conn(out);
    if (!fc)
        return -EPERM;

    pipe_buffer* bufs = static_cast<pipe_buffer*>(kcalloc(pipe->buffers, sizeof(pipe_buffer), GFP_KERNEL));
    if (!bufs)
        return -ENOMEM;

    pipe_lock(pipe);
    unsigned nbuf = 0;
    size_t rem = 0;
    for (unsigned idx = 0; idx < pipe->nrbufs && rem < len; idx++)
        rem += pipe->bufs[(pipe->curbuf + idx) & (pipe->buffers - 1)].len;

    // The message must be in the pipe in full. This is found out before any buffer is taken, so
    // -EINVAL leaves the pipe as it was.
    if (rem < len) {
        pipe_unlock(pipe);
        kfree(bufs);
        return -EINVAL;
    }

    rem = len;
    while (rem) {
        pipe_buffer* ibuf = &pipe->bufs[pipe->curbuf];
        pipe_buffer* obuf = &bufs[nbuf];
        // Whole buffers move to the private array, the last one may be split. For len 5000 and two
        // 4096-byte buffers, the first moves and leaves rem 904; the second is shared, with 904
        // bytes going to the copy and the pipe keeping 3192 from offset + 904.
        if (rem >= ibuf->len) {
            *obuf = *ibuf;
            // Marks the slot as empty; the duty to release the buffer has gone to the copy in
            // bufs.
            ibuf->ops = nullptr;
            pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
            pipe->nrbufs--;
        } else {
            // Both halves refer to the same page, so an extra reference is taken first. The copy
            // also loses the gift flag, because a page still shared with the pipe is not free to
            // be given away.
            ibuf->ops->get(pipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
            obuf->len = rem;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        nbuf++;
        rem -= obuf->len;
    }
    pipe_unlock(pipe);

    fuse_copy_state cs;
    fuse_copy_init(&cs, fc, 0, nullptr, nbuf);
    cs.pipebufs = bufs;
    cs.pipe = pipe;
    if (flags & SPLICE_F_MOVE)
        cs.move_pages = 1;

    ssize_t ret = fuse_dev_do_write(fc, &cs, len);

    // Goes by nbuf, since cs.nr_segs has been counted down by the copy. The buffers are released
    // whether or not the write succeeded, so a rejected message is consumed too.
    for (unsigned idx = 0; idx < nbuf; idx++) {
        pipe_buffer* buf = &bufs[idx];
        buf->ops->release(pipe, buf);
    }
    kfree(bufs);
    return ret;
}

unsigned int fuse_dev_poll(file* f, poll_table* wait)
{
    unsigned mask = POLLOUT | POLLWRNORM;
    fuse_conn* fc = fuse_get_conn(f);
    if (!fc)
        return POLLERR;

    // Registers on the queue before testing the state, so a change right after the test still
    // wakes the poller. Writing is reported as possible whenever the connection is up.
    poll_wait(f, &fc->waitq, wait);

    spin_lock_guard g(&fc->lock);
    if (!fc->connected)
        mask = POLLERR;
    else if (request_pending(fc))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

int fuse_dev_release(inode*, file* f)
{
    fuse_conn* fc = fuse_get_conn(f);
    if (fc) {
        spin_lock(&fc->lock);
        // Cleared first, under the lock, so that readers and writers taking the lock later see a
        // dead connection and queue no more work on it. blocked is cleared before its waiters are
        // woken, or they would go back to sleep.
        fc->connected = 0;
        fc->blocked = 0;
        fuse_end_queued_requests(fc);
        fuse_wake_pollers_all(fc);
        wake_up_all(&fc->blocked_waitq);
        spin_unlock(&fc->lock);
        // Drops the file's reference, which may be the last, so fc is not used after this and the
        // lock is released beforehand.
        fuse_conn_put(fc);
    }
    return 0;
}

int fuse_dev_fasync(int fd, file* f, int on)
{
    fuse_conn* fc = fuse_get_conn(f);
    if (!fc)
        return -EPERM;
    return fasync_helper(fd, f, on, &fc->fasync);
}

miscdevice fuse_miscdevice = {
    .minor = FUSE_MINOR,
    .name = "fuse",
    .fops = &fuse_dev_operations,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

}  // namespace

extern "C" {

// Plain read and write go through the synchronous wrappers, which call the aio handlers, so these
// and the splice handlers all end in fuse_dev_do_read or fuse_dev_do_write.
const file_operations fuse_dev_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = fuse_dev_read,
    .aio_write = fuse_dev_write,
    .readdir = nullptr,
    .poll = fuse_dev_poll,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = fuse_dev_release,
    .fsync = nullptr,
    .aio_fsync = nullptr,
    .fasync = fuse_dev_fasync,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = fuse_dev_splice_write,
    .splice_read = fuse_dev_splice_read,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = nullptr,
};

// Space left from the previous call is used first, so successive values are packed together
// without gaps and one value may cross pages or buffers. A size of 0 returns at once without a
// refill. The caller must end the message with fuse_copy_finish.
int fuse_copy_one(fuse_copy_state* cs, void* val, unsigned size)
{
    while (size) {
        if (!cs->len) {
            int err = fuse_copy_fill(cs);
            if (err)
                return err;
        }
        fuse_copy_do(cs, &val, &size);
    }
    return 0;
}

// Moves one page's part of a message by the cheapest way that applies: by reference into a pipe,
// by swapping in a pipe page, or by copying. A null page just skips its bytes.
int fuse_copy_page(fuse_copy_state* cs, page** pagep, unsigned offset, unsigned count, int zeroing)
{
    page* pg = *pagep;
    // Cleared before the copy, so whatever the data does not cover reads as zeros; with count 0
    // this is all that happens.
    if (pg && zeroing && count < PAGE_SIZE)
        clear_page(page_address(pg));

    while (count) {
        if (cs->write && cs->pipebufs && pg)
            return fuse_ref_page(cs, pg, offset, count);
        if (!cs->len) {
            // Only a whole page at a buffer boundary can be swapped. A result of 0 means *pagep
            // has been replaced and the work is done; 1 means the buffer is mapped and the copy
            // below continues from it.
            if (cs->move_pages && pg && offset == 0 && count == PAGE_SIZE) {
                int err = fuse_try_move_page(cs, pagep);
                if (err <= 0)
                    return err;
            } else {
                int err = fuse_copy_fill(cs);
                if (err)
                    return err;
            }
        }
        if (pg) {
            void* buf = static_cast<char*>(page_address(pg)) + offset;
            offset += fuse_copy_do(cs, &buf, &count);
        } else {
            offset += fuse_copy_do(cs, nullptr, &count);
        }
    }
    // The kernel has written to the page through its own mapping, so user mappings must be made to
    // see the data on machines whose data caches can alias.
    if (pg && !cs->write)
        flush_dcache_page(pg);
    return 0;
}

// Lets go of the current page or buffer; calling it again is harmless, since mapaddr and currbuf
// are cleared. It has to run before a message's result is final, as it sets the last pipe buffer's
// length and can report an error for a user page.
int fuse_copy_finish(fuse_copy_state* cs)
{
    int err = 0;
    if (cs->currbuf) {
        pipe_buffer* buf = cs->currbuf;
        if (!cs->write)
            buf->ops->unmap(cs->pipe, buf, cs->mapaddr);
        else
            buf->len = PAGE_SIZE - cs->len;
        cs->currbuf = nullptr;
        cs->mapaddr = nullptr;
    } else if (cs->mapaddr) {
        if (cs->write) {
            flush_dcache_page(cs->pg);
            // The daemon's page was changed behind its page tables, so it must be marked dirty
            // before the pin is dropped or the data could be lost on reclaim. The min keeps a
            // negative error and turns a positive result into 0.
            err = min(set_page_dirty_lock(cs->pg), 0);
        }
        put_page(cs->pg);
        cs->mapaddr = nullptr;
    }
    return err;
}

int fuse_dev_init(void)
{
    // The request cache comes first because the device can be used as soon as it is registered;
    // cleanup takes the two down in the opposite order.
    int err = fuse_request_cache_init();
    if (err)
        return err;
    err = misc_register(&fuse_miscdevice);
    if (err) {
        fuse_request_cache_destroy();
        return err;
    }
    return 0;
}

void fuse_dev_cleanup(void)
{
    misc_deregister(&fuse_miscdevice);
    fuse_request_cache_destroy();
}

}  // extern "C"
