// The remaining file operations: POSIX record locks and BSD flock locks
// (emulated with POSIX locks) through the daemon, ioctl in its restricted
// and retrying forms, poll with wake-up notifications, fallocate and bmap.
// Each falls back to local behaviour once the daemon answered -ENOSYS.
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <asm/uaccess.h>

#include "fuse_i.h"

namespace {

// The ioctl command's fields: size in 13 bits from bit 16, direction bits
// 30 (the caller reads) and 31 (the caller writes).
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
// For cmd 0xC0045401 ioc_size gives 0xC004 & 0x1fff = 4 and both direction tests hold, so
// fuse_do_ioctl copies one 4-byte buffer in and back out.
constexpr bool ioc_reads(unsigned cmd) { return cmd & 0x40000000; }
constexpr bool ioc_writes(unsigned cmd) { return cmd & 0x80000000; }
// Readable, writable and normal data readable.
constexpr unsigned FUSE_DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;
// 0x01 + 0x04 + 0x40, checked at compile time because fuse_file_poll returns this mask to its
// callers unchanged.
static_assert(FUSE_DEFAULT_POLLMASK == 0x45);

// Fills only the input side; fuse_getlk adds its own reply argument. The argument lives inside the
// request, so it stays valid until the request is put. lk_flags is only OR-ed into, so the request
// must arrive with that area cleared.
void fuse_lk_fill(fuse_req* req, file* f, const file_lock* fl, int opcode, pid_t pid, bool flock)
{
    inode* ino = file_inode(f);
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_lk_in* arg = &req->misc.lk_in;

    arg->fh = ff->fh;
    arg->owner = fuse_lock_owner_id(fc, fl->fl_owner);
    arg->lk.start = fl->fl_start;
    arg->lk.end = fl->fl_end;
    arg->lk.type = fl->fl_type;
    arg->lk.pid = pid;
    if (flock)
        arg->lk_flags |= FUSE_LK_FLOCK;
    req->in.h.opcode = opcode;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(*arg);
    req->in.args[0].value = arg;
}

// Checks the daemon's lock before any of it reaches fl, so a refused reply leaves fl as it was.
// F_UNLCK means that nothing conflicts: just the type changes and the caller's range stays.
int convert_fuse_file_lock(const struct fuse_file_lock* ffl, file_lock* fl)
{
    switch (ffl->type) {
    case F_UNLCK:
        break;
    case F_RDLCK:
    case F_WRLCK:
        // The ends are inclusive: start 100 with end 100 is a one-byte lock, while end 99 is
        // refused. The comparison is made in u64 because a value above OFFSET_MAX would turn
        // negative once stored in fl's signed offsets.
        if (ffl->start > (u64)OFFSET_MAX || ffl->end > (u64)OFFSET_MAX || ffl->end < ffl->start)
            return -EIO;
        fl->fl_start = ffl->start;
        fl->fl_end = ffl->end;
        fl->fl_pid = ffl->pid;
        break;
    default:
        return -EIO;
    }
    fl->fl_type = ffl->type;
    return 0;
}

// Asks the daemon which lock stands in the way of fl and writes the answer back into fl. The reply
// is stored in outarg on this stack frame, so the send must finish before the function returns.
// After an error fl is unchanged.
int fuse_getlk(file* f, file_lock* fl)
{
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_lk_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    fuse_lk_fill(req, f, fl, FUSE_GETLK, 0, false);
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (!err)
        err = convert_fuse_file_lock(&outarg.lk, fl);
    return err;
}

// Takes or drops a lock, for record locks and flock alike. FL_SLEEP picks the opcode that waits
// for a conflicting lock to go; without it a conflict is reported at once. Both early returns come
// before a request is taken, so they have nothing to put back.
int fuse_setlk(file* f, file_lock* fl, bool flock)
{
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    int opcode = (fl->fl_flags & FL_SLEEP) ? FUSE_SETLKW : FUSE_SETLK;
    pid_t pid = fl->fl_type != F_UNLCK ? current->group_tid : 0;

    // A lock manager wanting asynchronous grants is not served.
    if (fl->fl_lmops && fl->fl_lmops->lm_grant)
        return -ENOLCK;
    // Unlocking at close is FLUSH's part.
    if (fl->fl_flags & FL_CLOSE)
        return 0;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);
    fuse_lk_fill(req, f, fl, opcode, pid, flock);
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    // Locking restarts after the signal is handled.
    if (err == -EINTR)
        err = -ERESTARTSYS;
    // The error was read out first, since the request may not be touched after this.
    fuse_put_request(fc, req);
    return err;
}

// Copies between the request's pages and the caller's buffers.
int fuse_ioctl_copy_user(page** pages, const iovec* iov, unsigned nr_segs, size_t bytes, bool to_user)
{
    // Counts the bytes moved so far and doubles as the position in the pages, which are filled
    // without gaps whatever the segment boundaries. With 4096-byte pages, two segments of 3000
    // bytes become copies of 3000 and 1096 into page 0, then 1904 into page 1.
    size_t done = 0;
    // Stops at bytes even when segments remain, so a reply shorter than the caller's buffers
    // leaves their tail untouched.
    for (unsigned s = 0; s < nr_segs && done < bytes; s++) {
        char* uaddr = static_cast<char*>(iov[s].iov_base);
        size_t seg = min(iov[s].iov_len, bytes - done);
        while (seg) {
            char* kaddr = static_cast<char*>(page_address(pages[done >> PAGE_SHIFT])) + (done & (PAGE_SIZE - 1));
            size_t copy = min(seg, (size_t)(PAGE_SIZE - (done & (PAGE_SIZE - 1))));
            unsigned long left = to_user ? copy_to_user(uaddr, kaddr, copy) : copy_from_user(kaddr, uaddr, copy);
            if (left)
                return -EFAULT;
            uaddr += copy;
            seg -= copy;
            done += copy;
        }
    }
    return 0;
}

// The buffer descriptors of a retry reply.
int fuse_copy_ioctl_iovec(fuse_conn* fc, iovec* dst, const void* src, size_t transferred, unsigned count)
{
    // Daemons below minor 16 send plain iovec structures, later ones a fixed layout that is
    // converted field by field. In both cases the reply must be exactly count descriptors long; a
    // shorter or longer one is an I/O error.
    if (fc->minor < 16) {
        if (count * sizeof(iovec) != transferred)
            return -EIO;
        memcpy(dst, src, transferred);
        return 0;
    }
    if (count * sizeof(fuse_ioctl_iovec) != transferred)
        return -EIO;
    const fuse_ioctl_iovec* fiov = static_cast<const fuse_ioctl_iovec*>(src);
    for (unsigned i = 0; i < count; i++) {
        // Addresses and lengths must fit this processor's words.
        if (fiov[i].base != (unsigned long)fiov[i].base || fiov[i].len != (unsigned long)fiov[i].len)
            return -EIO;
        dst[i].iov_base = reinterpret_cast<void*>((unsigned long)fiov[i].base);
        dst[i].iov_len = (size_t)fiov[i].len;
    }
    return 0;
}

// Limits the sum of the lengths to one request's pages. Subtracting from what is left avoids a sum
// that could wrap: with a limit of 131072, lengths of 100000 and 40000 fail at the second, as
// 31072 remain. The input and output lists are checked separately, each against the full limit.
int fuse_verify_ioctl_iov(const iovec* iov, size_t count)
{
    u32 max = FUSE_MAX_PAGES_PER_REQ << PAGE_SHIFT;
    for (size_t n = 0; n < count; n++, iov++) {
        if (iov->iov_len > (size_t)max)
            return -ENOMEM;
        max -= iov->iov_len;
    }
    return 0;
}

// Gives the link that holds the file with handle kh or, if there is none, the empty link where it
// belongs. *parent_out is written only in the second case, for the insertion. The caller must hold
// fc->lock for as long as it uses the link.
rb_node** fuse_find_polled_node(fuse_conn* fc, u64 kh, rb_node** parent_out)
{
    rb_node** link = &fc->polled_files.rb_node;
    rb_node* last = nullptr;
    while (*link) {
        last = *link;
        fuse_file* ff = rb_entry(last, fuse_file, polled_node);
        if (kh < ff->kh)
            link = &last->rb_left;
        else if (kh > ff->kh)
            link = &last->rb_right;
        else
            return link;
    }
    if (parent_out)
        *parent_out = last;
    return link;
}

void fuse_register_polled_file(fuse_conn* fc, fuse_file* ff)
{
    spin_lock_guard g(&fc->lock);
    // A file already in the tree is skipped, so polling it again is harmless. Test and insertion
    // share one hold of the lock; otherwise two pollers of the same file could both insert it.
    if (RB_EMPTY_NODE(&ff->polled_node)) {
        rb_node* parent = nullptr;
        rb_node** link = fuse_find_polled_node(fc, ff->kh, &parent);
        // Two files with the same kh would make a wake-up ambiguous, so a taken place stops the
        // kernel.
        BUG_ON(*link);
        rb_link_node(&ff->polled_node, parent, link);
        rb_insert_color(&ff->polled_node, &fc->polled_files);
    }
}

}  // namespace

extern "C" {

// Sends record locks either to the daemon or, with no_lock set, to the kernel's own lock list. The
// two are not mixed within a call, so a lock is tested where it would be set. Cancelling does
// nothing and reports success.
int fuse_file_lock(file* f, int cmd, file_lock* fl)
{
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    if (cmd == F_CANCELLK)
        return 0;
    if (cmd == F_GETLK) {
        if (fc->no_lock) {
            posix_test_lock(f, fl);
            return 0;
        }
        return fuse_getlk(f, fl);
    }
    if (fc->no_lock)
        return posix_lock_file(f, fl, nullptr);
    return fuse_setlk(f, fl, false);
}

int fuse_file_flock(file* f, int, file_lock* fl)
{
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    if (fc->no_flock)
        return flock_lock_file_wait(f, fl);
    // BSD locks become POSIX locks owned by the open file; its release
    // asks the daemon to drop them.
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    // Replacing the owner ties the lock to this open file instead of the process. The flock mark
    // is set before the daemon answers, so it stays set even when the lock is refused.
    fl->fl_owner = f;
    ff->flock = 1;
    return fuse_setlk(f, fl, true);
}

// Sends the ioctl in a loop. An unrestricted call starts with no buffers; the daemon may answer
// with a retry that lists the ranges it wants, and the next pass copies those in and sends again.
// A final reply is copied out and ends the loop. Returns a transport or copy error if there was
// one, else the daemon's own result.
long fuse_do_ioctl(file* f, unsigned int cmd, unsigned long arg, unsigned flags)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = ff->fc;
    fuse_ioctl_in inarg;
    fuse_ioctl_out outarg;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outarg, 0, sizeof(outarg));
    inarg.fh = ff->fh;
    inarg.cmd = cmd;
    inarg.arg = arg;
    inarg.flags = flags | FUSE_IOCTL_32BIT;

    // Every descriptor list a daemon may return fits one page.
    static_assert(sizeof(fuse_ioctl_iovec) * FUSE_IOCTL_MAX_IOV <= PAGE_SIZE);

    page** pages = static_cast<page**>(kcalloc(FUSE_MAX_PAGES_PER_REQ, sizeof(page*), GFP_KERNEL));
    iovec* iov_page = reinterpret_cast<iovec*>(__get_free_page(GFP_KERNEL));
    unsigned num_pages = 0;
    long err = -ENOMEM;
    const iovec* in_iov = nullptr;
    const iovec* out_iov = nullptr;
    unsigned in_iovs = 0, out_iovs = 0;

    // Either allocation may have failed alone; the cleanup at out copes with both cases, and err
    // already holds -ENOMEM.
    if (!pages || !iov_page)
        goto out;

    // Restricted: the command number fixes the one buffer.
    if (!(flags & FUSE_IOCTL_UNRESTRICTED)) {
        iov_page->iov_base = reinterpret_cast<void*>(arg);
        iov_page->iov_len = ioc_size(cmd);
        if (ioc_writes(cmd)) {
            in_iov = iov_page;
            in_iovs = 1;
        }
        if (ioc_reads(cmd)) {
            out_iov = iov_page;
            out_iovs = 1;
        }
    }

    for (;;) {
        size_t in_size = iov_length(in_iov, in_iovs);
        size_t out_size = iov_length(out_iov, out_iovs);
        // The daemon is told the true sizes, taken before out_size is raised to a page.
        // inarg.out_size is also the limit that the reply is checked against later.
        inarg.in_size = in_size;
        inarg.out_size = out_size;

        // The reply room holds either the data or the descriptors.
        out_size = max(out_size, (size_t)PAGE_SIZE);
        // With 4096-byte pages, 5000 bytes in and 100 out give max(5000, 4096), so 2 pages serve
        // both directions.
        unsigned max_pages = (max(in_size, out_size) + PAGE_SIZE - 1) / PAGE_SIZE;
        err = -ENOMEM;
        if (max_pages > FUSE_MAX_PAGES_PER_REQ)
            goto out;
        // Pages from an earlier pass are kept and only the shortfall is allocated. num_pages grows
        // after each success, so the cleanup frees exactly what exists.
        while (num_pages < max_pages) {
            pages[num_pages] = alloc_page(GFP_KERNEL);
            if (!pages[num_pages])
                goto out;
            num_pages++;
        }

        fuse_req* req = fuse_get_req(fc, num_pages);
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
            goto out;
        }
        // The request only borrows the pages: they are reused by the next pass and freed at out,
        // after the request was put.
        memcpy(req->pages, pages, sizeof(page*) * num_pages);
        req->num_pages = num_pages;
        for (unsigned i = 0; i < num_pages; i++) {
            req->page_descs[i].offset = 0;
            req->page_descs[i].length = PAGE_SIZE;
        }

        req->in.h.opcode = FUSE_IOCTL;
        req->in.h.nodeid = ff->nodeid;
        req->in.numargs = 1;
        req->in.args[0].size = sizeof(inarg);
        req->in.args[0].value = &inarg;
        if (in_size) {
            req->in.numargs++;
            req->in.args[1].size = in_size;
            req->in.argpages = 1;
            err = fuse_ioctl_copy_user(pages, in_iov, in_iovs, in_size, false);
            if (err) {
                fuse_put_request(fc, req);
                goto out;
            }
        }
        req->out.numargs = 2;
        req->out.args[0].size = sizeof(outarg);
        req->out.args[0].value = &outarg;
        req->out.args[1].size = out_size;
        req->out.argpages = 1;
        // Lets the last reply argument come back shorter than its room; its real length is then
        // found in args[1].size, which must be read before the request is put.
        req->out.argvar = 1;

        fuse_request_send(fc, req);
        err = req->out.h.error;
        size_t transferred = req->out.args[1].size;
        fuse_put_request(fc, req);
        if (err)
            goto out;

        if (!(outarg.flags & FUSE_IOCTL_RETRY)) {
            err = -EIO;
            // The room offered was at least a page, so the reply can exceed what the caller has:
            // with out_size 100, a reply of 200 bytes fits the page but is refused here.
            if (transferred > inarg.out_size)
                goto out;
            err = fuse_ioctl_copy_user(pages, out_iov, out_iovs, transferred, true);
            break;
        }

        // A retry names the buffers; a restricted call has them fixed.
        err = -EIO;
        if (!(flags & FUSE_IOCTL_UNRESTRICTED))
            goto out;
        in_iovs = outarg.in_iovs;
        out_iovs = outarg.out_iovs;
        err = -ENOMEM;
        // Each count is tested before the sum because the sum can wrap: 0xffffffff + 2 is 1 and
        // would pass alone.
        if (in_iovs > FUSE_IOCTL_MAX_IOV || out_iovs > FUSE_IOCTL_MAX_IOV ||
            in_iovs + out_iovs > FUSE_IOCTL_MAX_IOV)
            goto out;
        // The descriptors arrive in the first data page and are moved to iov_page, because the
        // next pass overwrites the data pages.
        err = fuse_copy_ioctl_iovec(fc, iov_page, page_address(pages[0]), transferred, in_iovs + out_iovs);
        if (err)
            goto out;
        // One list holds both sets, inputs first: with 2 inputs and 1 output, out_iov points at
        // the third entry.
        in_iov = iov_page;
        out_iov = iov_page + in_iovs;
        err = fuse_verify_ioctl_iov(in_iov, in_iovs);
        if (err)
            goto out;
        err = fuse_verify_ioctl_iov(out_iov, out_iovs);
        if (err)
            goto out;
    }

out:
    if (iov_page)
        free_page((unsigned long)iov_page);
    while (num_pages)
        __free_page(pages[--num_pages]);
    kfree(pages);
    // The result is the daemon's return value for the ioctl and may itself be a negative error.
    return err ? err : outarg.result;
}

// Both entry points pass flags without FUSE_IOCTL_UNRESTRICTED, so through them the command number
// fixes the buffer and a retry reply ends in -EIO.
long fuse_ioctl_common(file* f, unsigned int cmd, unsigned long arg, unsigned flags)
{
    inode* ino = file_inode(f);
    if (!fuse_allow_current_process(get_fuse_conn(ino)))
        return -EACCES;
    if (is_bad_inode(ino))
        return -EIO;
    return fuse_do_ioctl(f, cmd, arg, flags);
}

long fuse_file_ioctl(file* f, unsigned int cmd, unsigned long arg) { return fuse_ioctl_common(f, cmd, arg, 0); }

long fuse_file_compat_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_COMPAT);
}

unsigned fuse_file_poll(file* f, poll_table* wait)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = ff->fc;
    if (fc->no_poll)
        return FUSE_DEFAULT_POLLMASK;

    // Must come before the waitqueue_active test, which sees the caller only once it is queued,
    // and before the request, so that a wake-up arriving while the daemon answers is not lost.
    poll_wait(f, &ff->poll_wait, wait);
    fuse_poll_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.fh = ff->fh;
    inarg.kh = ff->kh;
    // Without a poll table there is no event mask to pass on, so all events are asked about.
    inarg.events = wait ? (u32)wait->key : ~0u;

    // A notification is asked for only when someone waits for it.
    if (waitqueue_active(&ff->poll_wait)) {
        inarg.flags |= FUSE_POLL_SCHEDULE_NOTIFY;
        // Registered before the request goes out: the daemon may notify as soon as it has read it,
        // and fuse_notify_poll_wakeup can find only files in the tree.
        fuse_register_polled_file(fc, ff);
    }

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return POLLERR;

    fuse_poll_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    req->in.h.opcode = FUSE_POLL;
    req->in.h.nodeid = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);

    if (!err)
        return outarg.revents;
    // Remembered for the whole connection: from now on its files are reported ready without
    // asking. Other errors affect just this call.
    if (err == -ENOSYS) {
        fc->no_poll = 1;
        return FUSE_DEFAULT_POLLMASK;
    }
    return POLLERR;
}

// Wakes the pollers of the file whose kh was sent with FUSE_POLL; they then poll again to learn
// the events. An unknown handle is ignored and still gives 0. The lock is held through the
// wake-up, as the file was found in the tree it guards.
int fuse_notify_poll_wakeup(fuse_conn* fc, fuse_notify_poll_wakeup_out* outarg)
{
    spin_lock_guard g(&fc->lock);
    rb_node** link = fuse_find_polled_node(fc, outarg->kh, nullptr);
    if (*link) {
        fuse_file* ff = rb_entry(*link, fuse_file, polled_node);
        wake_up_interruptible_sync(&ff->poll_wait);
    }
    return 0;
}

long fuse_file_fallocate(file* f, int mode, loff_t offset, loff_t length)
{
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    fuse_conn* fc = ff->fc;
    inode* ino = file_inode(f);
    if (fc->no_fallocate)
        return -EOPNOTSUPP;
    // The daemon changes the file under the cache: the call holds i_mutex
    // throughout, and a punch first has the range's dirty pages and every
    // write-back in flight reach the daemon, so that none lands on the
    // punched range after it.
    mutex_guard g(&ino->i_mutex);
    if (int err = file_remove_suid(f))
        return err;
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        // The end is inclusive: offset 5000 and length 3000 cover bytes 5000 to 7999.
        if (int err = filemap_write_and_wait_range(ino->i_mapping, offset, offset + length - 1))
            return err;
        // Used as a barrier: the first call waits for write-backs in flight, and the second lets
        // new ones start again at once.
        fuse_set_nowrite(ino);
        fuse_release_nowrite(ino);
    }

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);

    fuse_fallocate_in inarg;
    memset(&inarg, 0, sizeof(inarg));
    inarg.fh = ff->fh;
    inarg.offset = offset;
    inarg.length = length;
    inarg.mode = mode;
    req->in.h.opcode = FUSE_FALLOCATE;
    req->in.h.nodeid = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    if (err == -ENOSYS) {
        fc->no_fallocate = 1;
        err = -EOPNOTSUPP;
    }
    fuse_put_request(fc, req);
    // What the cache holds must follow: a growth's size, and no page of
    // the punched range with the bytes it had.  The pages at its two ends
    // go whole: they were written back above, and the daemon has the
    // bytes beside the range.
    if (!err && !(mode & FALLOC_FL_KEEP_SIZE))
        fuse_write_update_size(ino, offset + length);
    // Done only after the daemon has succeeded, since a failed punch leaves the cached pages
    // correct.
    if (!err && (mode & FALLOC_FL_PUNCH_HOLE)) {
        loff_t first = offset & ~(loff_t)(PAGE_SIZE - 1);
        // The start is rounded down and the end up, less one for an inclusive end. With 4096-byte
        // pages, offset 5000 and length 3000 give first 4096 and last 8191, which is the whole of
        // page 1.
        loff_t last = ((offset + length + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
        truncate_pagecache_range(ino, first, last);
    }
    // Runs after a failed request as well, so the next attribute lookup asks the daemon again.
    fuse_invalidate_attr(ino);
    return err;
}

// Translates a file block to a device block by asking the daemon, in units of the superblock's
// block size. 0 stands for no mapping and is also the answer to every failure, so callers cannot
// tell the reasons apart. Without a block device under the filesystem the daemon is not asked.
sector_t fuse_bmap(address_space* mapping, sector_t block)
{
    inode* ino = mapping->a_host;
    fuse_conn* fc = get_fuse_conn(ino);
    if (!ino->i_sb->s_bdev || fc->no_bmap)
        return 0;

    fuse_req* req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return 0;

    fuse_bmap_in inarg;
    fuse_bmap_out outarg;
    memset(&inarg, 0, sizeof(inarg));
    memset(&outarg, 0, sizeof(outarg));
    inarg.block = block;
    inarg.blocksize = ino->i_sb->s_blocksize;
    req->in.h.opcode = FUSE_BMAP;
    req->in.h.nodeid = get_node_id(ino);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(outarg);
    req->out.args[0].value = &outarg;
    fuse_request_send(fc, req);
    int err = req->out.h.error;
    fuse_put_request(fc, req);
    if (err == -ENOSYS)
        fc->no_bmap = 1;
    return err ? 0 : (sector_t)outarg.block;
}

}  // extern "C"
