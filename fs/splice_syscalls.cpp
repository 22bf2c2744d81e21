// splice, tee and vmsplice: file to pipe, pipe to file, pipe to pipe (by
// moving or sharing buffer records) and user memory to or from a pipe.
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
#include <drelm/uio.h>
#include <asm/uaccess.h>

namespace {

void wakeup_pipe_readers(pipe_inode_info* pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(pipe_inode_info* pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->wait))
        wake_up_interruptible(&pipe->wait);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Waits until the input pipe has a buffer (or no writers).
int ipipe_prep(pipe_inode_info* pipe, unsigned int flags)
{
    // Unlocked look first; the loop below checks under the lock.
    if (pipe->nrbufs)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nrbufs) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output pipe has room.
int opipe_prep(pipe_inode_info* pipe, unsigned int flags)
{
    if (pipe->nrbufs < pipe->buffers)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nrbufs >= pipe->buffers) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    return ret;
}

int splice_pipe_to_pipe(pipe_inode_info* ipipe, pipe_inode_info* opipe, size_t len, unsigned int flags)
{
    int ret = 0, nbuf;
    bool input_wakeup = false;

retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (!ipipe->nrbufs && !ipipe->writers)
            break;
        if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            // Both locks go before any wait.
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }

        pipe_buffer* ibuf = ipipe->bufs + ipipe->curbuf;
        nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
        pipe_buffer* obuf = opipe->bufs + nbuf;

        if (len >= ibuf->len) {
            // The whole buffer record moves across.
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            opipe->nrbufs++;
            ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
            ipipe->nrbufs--;
            input_wakeup = true;
        } else {
            // Part of it: the page is shared.
            ibuf->ops->get(ipipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
            obuf->len = len;
            opipe->nrbufs++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);

    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

int link_pipe(pipe_inode_info* ipipe, pipe_inode_info* opipe, size_t len, unsigned int flags)
{
    int ret = 0, i = 0, nbuf;

    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        // Every buffer of the input duplicated, or no room left.
        if (i >= static_cast<int>(ipipe->nrbufs) || opipe->nrbufs >= opipe->buffers)
            break;

        pipe_buffer* ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
        nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
        ibuf->ops->get(ipipe, ibuf);
        pipe_buffer* obuf = opipe->bufs + nbuf;
        *obuf = *ibuf;
        obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
        if (obuf->len > len)
            obuf->len = len;
        opipe->nrbufs++;
        ret += obuf->len;
        len -= obuf->len;
        i++;
    } while (len);

    if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long do_splice(file* in, loff_t* off_in, file* out, loff_t* off_out, size_t len, unsigned int flags)
{
    pipe_inode_info* ipipe = get_pipe_info(in);
    pipe_inode_info* opipe = get_pipe_info(out);
    loff_t offset;
    long ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE))
            return -EBADF;
        if (ipipe == opipe)
            return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        if (off_out) {
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            if (copy_from_user(&offset, off_out, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = out->f_pos;
        }
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        if (!off_out)
            out->f_pos = offset;
        else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            if (copy_from_user(&offset, off_in, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = in->f_pos;
        }
        ret = do_splice_to(in, &offset, opipe, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    return -EINVAL;
}

// Pins the user pages of each segment and hands them to the pipe.
long vmsplice_to_pipe(file* f, const iovec* iov, unsigned long nr_segs, unsigned int flags)
{
    pipe_inode_info* pipe = get_pipe_info(f);
    if (!pipe)
        return -EBADF;

    page* pages_local[PIPE_DEF_BUFFERS];
    partial_page partial_local[PIPE_DEF_BUFFERS];
    splice_pipe_desc spd = {pages_local, partial_local, 0, PIPE_DEF_BUFFERS, flags, nullptr,
                            [](splice_pipe_desc* s, unsigned int i) { page_cache_release(s->pages[i]); }};
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    int buffers = 0, error = 0;
    while (nr_segs) {
        iovec entry;
        error = -EFAULT;
        if (copy_from_user(&entry, iov, sizeof(entry)))
            break;
        error = 0;
        auto base = reinterpret_cast<unsigned long>(entry.iov_base);
        size_t len = entry.iov_len;
        if (unlikely(!len))
            break;
        error = -EFAULT;
        if (!access_ok(VERIFY_READ, base, len))
            break;

        unsigned long off = base & ~PAGE_MASK;
        int npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (npages > static_cast<int>(spd.nr_pages_max) - buffers)
            npages = spd.nr_pages_max - buffers;
        error = get_user_pages_fast(base, npages, 0, &spd.pages[buffers]);
        if (unlikely(error <= 0))
            break;

        int i;
        for (i = 0; i < error; i++) {
            unsigned long plen = min(static_cast<unsigned long>(len), PAGE_SIZE - off);
            spd.partial[buffers].offset = off;
            spd.partial[buffers].len = plen;
            spd.partial[buffers].private_ = 0;
            off = 0;
            len -= plen;
            buffers++;
        }
        // A segment not wholly pinned, or full arrays, end the list.
        if (len)
            break;
        if (error < npages || buffers == static_cast<int>(spd.nr_pages_max))
            break;
        nr_segs--;
        iov++;
    }

    long ret;
    if (buffers) {
        spd.nr_pages = buffers;
        spd.ops = &user_page_pipe_buf_ops;
        ret = splice_to_pipe(pipe, &spd);
    } else {
        ret = error;
    }
    splice_shrink_spd(&spd);
    return ret;
}

int pipe_to_user(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd)
{
    char* src = static_cast<char*>(buf->ops->map(pipe, buf, 0));
    int ret = sd->len;
    if (copy_to_user(sd->u.userptr, src + buf->offset, sd->len))
        ret = -EFAULT;
    buf->ops->unmap(pipe, buf, src);
    if (ret > 0)
        sd->u.userptr = static_cast<char*>(sd->u.userptr) + ret;
    return ret;
}

long vmsplice_to_user(file* f, const iovec* iov, unsigned long nr_segs, unsigned int flags)
{
    pipe_inode_info* pipe = get_pipe_info(f);
    if (!pipe)
        return -EBADF;

    long ret = 0, error = 0;
    pipe_lock(pipe);
    while (nr_segs) {
        iovec entry;
        if (copy_from_user(&entry, iov, sizeof(entry))) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        if (unlikely(!entry.iov_len))
            break;
        if (unlikely(!entry.iov_base) || !access_ok(VERIFY_WRITE, entry.iov_base, entry.iov_len)) {
            error = -EFAULT;
            break;
        }
        splice_desc sd = {};
        sd.total_len = entry.iov_len;
        sd.flags = flags;
        sd.u.userptr = entry.iov_base;
        sd.pos = 0;
        long size = __splice_from_pipe(pipe, &sd, pipe_to_user);
        if (size < 0) {
            if (!ret)
                ret = size;
            break;
        }
        ret += size;
        if (size < static_cast<long>(entry.iov_len))
            break;
        nr_segs--;
        iov++;
    }
    pipe_unlock(pipe);
    if (!ret)
        ret = error;
    return ret;
}

}  // namespace

extern "C" {

long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    file* in = fget(fd_in);
    if (!in)
        return error;
    if (in->f_mode & FMODE_READ) {
        file* out = fget(fd_out);
        if (out) {
            if (out->f_mode & FMODE_WRITE)
                error = do_splice(in, off_in, out, off_out, len, flags);
            fput(out);
        }
    }
    fput(in);
    return error;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    file* in = fget(fdin);
    if (!in)
        return error;
    if (in->f_mode & FMODE_READ) {
        file* out = fget(fdout);
        if (out) {
            if (out->f_mode & FMODE_WRITE) {
                pipe_inode_info* ipipe = get_pipe_info(in);
                pipe_inode_info* opipe = get_pipe_info(out);
                error = -EINVAL;
                if (ipipe && opipe && ipipe != opipe) {
                    error = ipipe_prep(ipipe, flags);
                    if (!error) {
                        error = opipe_prep(opipe, flags);
                        if (!error)
                            error = link_pipe(ipipe, opipe, len, flags);
                    }
                }
            }
            fput(out);
        }
    }
    fput(in);
    return error;
}

long sys_vmsplice(int fd, const iovec* iov, unsigned long nr_segs, unsigned int flags)
{
    if (unlikely(nr_segs > UIO_MAXIOV))
        return -EINVAL;
    if (unlikely(!nr_segs))
        return 0;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    long error = -EBADF;
    if (f->f_mode & FMODE_WRITE)
        error = vmsplice_to_pipe(f, iov, nr_segs, flags);
    else if (f->f_mode & FMODE_READ)
        error = vmsplice_to_user(f, iov, nr_segs, flags);
    fput(f);
    return error;
}

}  // extern "C"
