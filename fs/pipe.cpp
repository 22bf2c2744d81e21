// Pipes and FIFOs: the ring of page buffers, its reads, writes, poll and
// size changes, anonymous pipes on the internal pipefs, and the opening of
// named pipes that waits for a partner.
#include "internal.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/string.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/log2.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>
#include <drelm/uaccess.h>
#include <drelm/uio.h>
#include <drelm/aio.h>
#include <drelm/export.h>

extern "C" {
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;
vfsmount* pipe_mnt;
}

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned int F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
constexpr unsigned int FIONREAD = 0x467f;
constexpr unsigned int ALL_POLL_EVENTS = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP;
static_assert(ALL_POLL_EVENTS == 0x5d);

void anon_pipe_buf_release(pipe_inode_info* pipe, pipe_buffer* buf)
{
    page* pg = buf->page;
    // A page nobody else holds is kept for the next write.
    if (page_count(pg) == 1 && !pipe->tmp_page)
        pipe->tmp_page = pg;
    else
        put_page(pg);
}

constinit const pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

constinit const pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

ssize_t bad_pipe_r(file*, char*, size_t, loff_t*) { return -EBADF; }
ssize_t bad_pipe_w(file*, const char*, size_t, loff_t*) { return -EBADF; }

// Copies len bytes out of the iovec array, consuming it.
int pipe_iov_copy_from_user(void* to, iovec* iov, unsigned long len, int atomic)
{
    char* dst = static_cast<char*>(to);
    while (len > 0) {
        while (!iov->iov_len)
            iov++;
        unsigned long copy = min(len, static_cast<unsigned long>(iov->iov_len));
        if (atomic) {
            if (__copy_from_user_inatomic(dst, iov->iov_base, copy))
                return -EFAULT;
        } else {
            if (copy_from_user(dst, iov->iov_base, copy))
                return -EFAULT;
        }
        dst += copy;
        len -= copy;
        iov->iov_base = static_cast<char*>(iov->iov_base) + copy;
        iov->iov_len -= copy;
    }
    return 0;
}

int pipe_iov_copy_to_user(iovec* iov, const void* from, unsigned long len, int atomic)
{
    const char* src = static_cast<const char*>(from);
    while (len > 0) {
        while (!iov->iov_len)
            iov++;
        unsigned long copy = min(len, static_cast<unsigned long>(iov->iov_len));
        if (atomic) {
            if (__copy_to_user_inatomic(iov->iov_base, src, copy))
                return -EFAULT;
        } else {
            if (copy_to_user(iov->iov_base, src, copy))
                return -EFAULT;
        }
        src += copy;
        len -= copy;
        iov->iov_base = static_cast<char*>(iov->iov_base) + copy;
        iov->iov_len -= copy;
    }
    return 0;
}

// Touches the user pages of the first len bytes: a copy with page faults
// disabled then succeeds unless the pages were taken away meanwhile.
int iov_fault_in_pages_write(iovec* iov, unsigned long len)
{
    while (!iov->iov_len)
        iov++;
    while (len > 0) {
        unsigned long this_len = min(static_cast<unsigned long>(iov->iov_len), len);
        if (fault_in_pages_writeable(static_cast<char*>(iov->iov_base), this_len))
            break;
        len -= this_len;
        iov++;
    }
    return len != 0;
}

void iov_fault_in_pages_read(iovec* iov, unsigned long len)
{
    while (!iov->iov_len)
        iov++;
    while (len > 0) {
        unsigned long this_len = min(static_cast<unsigned long>(iov->iov_len), len);
        fault_in_pages_readable(static_cast<const char*>(iov->iov_base), this_len);
        len -= this_len;
        iov++;
    }
}

void wake_and_signal(pipe_inode_info* pipe, unsigned int key, fasync_struct** fa, int band)
{
    wake_up_interruptible_sync_poll(&pipe->wait, key);
    kill_fasync(fa, SIGIO, band);
}

ssize_t pipe_read(kiocb* iocb, const iovec* _iov, unsigned long nr_segs, loff_t)
{
    file* filp = iocb->ki_filp;
    pipe_inode_info* pipe;
    iovec* iov = const_cast<iovec*>(_iov);
    size_t total_len = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        total_len += iov[i].iov_len;
    if (unlikely(total_len == 0))
        return 0;

    int do_wakeup = 0;
    ssize_t ret = 0;
    pipe = file_inode(filp)->i_pipe;
    pipe_lock(pipe);
    for (;;) {
        int bufs = pipe->nrbufs;
        if (bufs) {
            int curbuf = pipe->curbuf;
            pipe_buffer* buf = pipe->bufs + curbuf;
            const pipe_buf_operations* ops = buf->ops;
            size_t chars = buf->len;
            if (chars > total_len)
                chars = total_len;

            int error = ops->confirm == generic_pipe_buf_confirm ? 0 : ops->confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }

            int atomic = !iov_fault_in_pages_write(iov, chars);
            for (;;) {
                char* addr = static_cast<char*>(ops->map(pipe, buf, atomic));
                error = pipe_iov_copy_to_user(iov, addr + buf->offset, chars, atomic);
                ops->unmap(pipe, buf, addr);
                if (!error)
                    break;
                // The pages went away after the pre-fault: retry with faults.
                if (atomic) {
                    atomic = 0;
                    continue;
                }
                break;
            }
            if (unlikely(error)) {
                if (!ret)
                    ret = error;
                break;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;

            // A packet is read whole or not at all: the rest is dropped.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                buf->ops = nullptr;
                ops->release(pipe, buf);
                curbuf = (curbuf + 1) & (pipe->buffers - 1);
                pipe->curbuf = curbuf;
                pipe->nrbufs = --bufs;
                do_wakeup = 1;
            }
            total_len -= chars;
            if (!total_len)
                break;
        }
        if (bufs)
            continue;
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers) {
            // A writer blocked in the middle of a large write would
            // otherwise never complete the read's request.
            if (ret)
                break;
            if (filp->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup)
            wake_and_signal(pipe, POLLOUT | POLLWRNORM, &pipe->fasync_writers, POLL_OUT);
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);

    if (do_wakeup)
        wake_and_signal(pipe, POLLOUT | POLLWRNORM, &pipe->fasync_writers, POLL_OUT);
    if (ret > 0 && !(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    return ret;
}

ssize_t pipe_write(kiocb* iocb, const iovec* _iov, unsigned long nr_segs, loff_t)
{
    file* filp = iocb->ki_filp;
    iovec* iov = const_cast<iovec*>(_iov);
    size_t total_len = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        total_len += iov[i].iov_len;
    if (unlikely(total_len == 0))
        return 0;

    int do_wakeup = 0;
    ssize_t ret = 0;
    pipe_inode_info* pipe = file_inode(filp)->i_pipe;
    pipe_lock(pipe);

    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    {
        // The part that is not a whole number of pages goes into the tail
        // of the last page first.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (pipe->nrbufs && chars != 0) {
            int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
            pipe_buffer* buf = pipe->bufs + lastbuf;
            const pipe_buf_operations* ops = buf->ops;
            int offset = buf->offset + buf->len;
            if (ops->can_merge && offset + chars <= PAGE_SIZE) {
                int error = ops->confirm(pipe, buf);
                if (error) {
                    ret = error;
                    goto out;
                }
                iov_fault_in_pages_read(iov, chars);
                int atomic = 1;
                for (;;) {
                    char* addr = static_cast<char*>(ops->map(pipe, buf, atomic));
                    error = pipe_iov_copy_from_user(addr + offset, iov, chars, atomic);
                    ops->unmap(pipe, buf, addr);
                    if (!error || !atomic)
                        break;
                    atomic = 0;
                }
                ret = error;
                do_wakeup = 1;
                if (error)
                    goto out;
                buf->len += chars;
                total_len -= chars;
                ret = chars;
                if (!total_len)
                    goto out;
            }
        }
    }

    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        int bufs = pipe->nrbufs;
        if (bufs < static_cast<int>(pipe->buffers)) {
            int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
            pipe_buffer* buf = pipe->bufs + newbuf;
            page* pg = pipe->tmp_page;
            if (!pg) {
                pg = alloc_page(GFP_HIGHUSER);
                if (unlikely(!pg)) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
                pipe->tmp_page = pg;
            }
            do_wakeup = 1;
            size_t chars = PAGE_SIZE;
            if (chars > total_len)
                chars = total_len;
            iov_fault_in_pages_read(iov, chars);
            int atomic = 1, error;
            for (;;) {
                char* src;
                if (atomic) {
                    pagefault_disable();
                    src = static_cast<char*>(page_address(pg));
                } else {
                    src = static_cast<char*>(page_address(pg));
                }
                error = pipe_iov_copy_from_user(src, iov, chars, atomic);
                if (atomic)
                    pagefault_enable();
                if (!error || !atomic)
                    break;
                atomic = 0;
            }
            if (unlikely(error)) {
                if (!ret)
                    ret = error;
                break;
            }
            ret += chars;

            buf->page = pg;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = chars;
            buf->flags = 0;
            if (filp->f_flags & O_DIRECT) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_FLAG_PACKET;
            }
            pipe->nrbufs = ++bufs;
            pipe->tmp_page = nullptr;

            total_len -= chars;
            if (!total_len)
                break;
        }
        if (bufs < static_cast<int>(pipe->buffers))
            continue;
        if (filp->f_flags & O_NONBLOCK) {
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
            wake_and_signal(pipe, POLLIN | POLLRDNORM, &pipe->fasync_readers, POLL_IN);
            do_wakeup = 0;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
out:
    pipe_unlock(pipe);
    if (do_wakeup)
        wake_and_signal(pipe, POLLIN | POLLRDNORM, &pipe->fasync_readers, POLL_IN);
    if (ret > 0) {
        int err = file_update_time(filp);
        if (err)
            ret = err;
    }
    return ret;
}

long pipe_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    inode* ino = file_inode(filp);
    pipe_inode_info* pipe = ino->i_pipe;
    int count = 0;
    mutex_lock(&ino->i_mutex);
    int buf = pipe->curbuf;
    for (int nrbufs = pipe->nrbufs; nrbufs > 0; nrbufs--) {
        count += pipe->bufs[buf].len;
        buf = (buf + 1) & (pipe->buffers - 1);
    }
    mutex_unlock(&ino->i_mutex);
    return put_user(count, reinterpret_cast<int*>(arg));
}

unsigned int pipe_poll(file* filp, poll_table* wait)
{
    pipe_inode_info* pipe = file_inode(filp)->i_pipe;
    poll_wait(filp, &pipe->wait, wait);

    // Reading nrbufs without the lock is a snapshot; a change wakes the
    // poller, which asks again.
    unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
        if (!pipe->writers && filp->f_version != pipe->w_counter)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        mask |= nrbufs < pipe->buffers ? POLLOUT | POLLWRNORM : 0;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

int pipe_release(inode* ino, int decr, int decw)
{
    mutex_guard g(&ino->i_mutex);
    pipe_inode_info* pipe = ino->i_pipe;
    pipe->readers -= decr;
    pipe->writers -= decw;
    if (!pipe->readers && !pipe->writers) {
        free_pipe_info(ino);
    } else {
        wake_up_interruptible_sync_poll(&pipe->wait, ALL_POLL_EVENTS);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    }
    return 0;
}

int pipe_read_fasync(int fd, file* filp, int on)
{
    inode* ino = file_inode(filp);
    mutex_guard g(&ino->i_mutex);
    return fasync_helper(fd, filp, on, &ino->i_pipe->fasync_readers);
}

int pipe_write_fasync(int fd, file* filp, int on)
{
    inode* ino = file_inode(filp);
    mutex_guard g(&ino->i_mutex);
    return fasync_helper(fd, filp, on, &ino->i_pipe->fasync_writers);
}

int pipe_rdwr_fasync(int fd, file* filp, int on)
{
    inode* ino = file_inode(filp);
    pipe_inode_info* pipe = ino->i_pipe;
    mutex_guard g(&ino->i_mutex);
    int retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
    if (retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
        if (retval < 0)  // the readers' entry must not outlive the failure
            fasync_helper(-1, filp, 0, &pipe->fasync_readers);
    }
    return retval;
}

int pipe_read_release(inode* ino, file*) { return pipe_release(ino, 1, 0); }
int pipe_write_release(inode* ino, file*) { return pipe_release(ino, 0, 1); }
int pipe_rdwr_release(inode* ino, file* filp)
{
    int decr = (filp->f_mode & FMODE_READ) != 0;
    int decw = (filp->f_mode & FMODE_WRITE) != 0;
    return pipe_release(ino, decr, decw);
}

int pipe_read_open(inode* ino, file*)
{
    int ret = -ENOENT;
    mutex_guard g(&ino->i_mutex);
    if (ino->i_pipe) {
        ret = 0;
        ino->i_pipe->readers++;
    }
    return ret;
}

int pipe_write_open(inode* ino, file*)
{
    int ret = -ENOENT;
    mutex_guard g(&ino->i_mutex);
    if (ino->i_pipe) {
        ret = 0;
        ino->i_pipe->writers++;
    }
    return ret;
}

int pipe_rdwr_open(inode* ino, file* filp)
{
    int ret = -ENOENT;
    if (!(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
        return -EINVAL;
    mutex_guard g(&ino->i_mutex);
    if (ino->i_pipe) {
        ret = 0;
        if (filp->f_mode & FMODE_READ)
            ino->i_pipe->readers++;
        if (filp->f_mode & FMODE_WRITE)
            ino->i_pipe->writers++;
    }
    return ret;
}

// pipefs: anonymous pipes' inodes, named "pipe:[ino]" in descriptor links.
char* pipefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

constinit const dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

constinit const super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

dentry* pipefs_mount(file_system_type* fs_type, int, const char*, void*)
{
    return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

inode* get_pipe_inode(void)
{
    inode* ino = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    pipe_inode_info* pipe = alloc_pipe_info(ino);
    if (!pipe) {
        iput(ino);
        return nullptr;
    }
    ino->i_pipe = pipe;
    pipe->readers = pipe->writers = 1;
    ino->i_fop = &rdwr_pipefifo_fops;
    // Marked dirty from the start, the inode never joins a dirty list.
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
    return ino;
}

int __do_pipe_flags(int* fd, file** files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    return 0;

err_fdr:
    put_unused_fd(fd[0]);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int __init init_pipe_fs(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mnt)) {
            err = PTR_ERR(pipe_mnt);
            unregister_filesystem(&pipe_fs_type);
        }
    }
    return err;
}
fs_initcall(init_pipe_fs);

// FIFO opens wait for a partner: the open counters change with every open,
// so a partner that came and went meanwhile is still seen.
int wait_for_partner(inode* ino, unsigned int* cnt)
{
    int cur = *cnt;
    while (cur == static_cast<int>(*cnt)) {
        pipe_wait(ino->i_pipe);
        if (signal_pending(current))
            break;
    }
    return cur == static_cast<int>(*cnt) ? -ERESTARTSYS : 0;
}

void wake_up_partner(inode* ino)
{
    wake_up_interruptible(&ino->i_pipe->wait);
}

}  // namespace

extern "C" {

void* generic_pipe_buf_map(pipe_inode_info*, pipe_buffer* buf, int atomic)
{
    if (atomic) {
        buf->flags |= PIPE_BUF_FLAG_ATOMIC;
        pagefault_disable();
    }
    return page_address(buf->page);
}

void generic_pipe_buf_unmap(pipe_inode_info*, pipe_buffer* buf, void*)
{
    if (buf->flags & PIPE_BUF_FLAG_ATOMIC) {
        buf->flags &= ~PIPE_BUF_FLAG_ATOMIC;
        pagefault_enable();
    }
}

int generic_pipe_buf_steal(pipe_inode_info*, pipe_buffer* buf)
{
    page* pg = buf->page;
    if (page_count(pg) == 1) {
        lock_page(pg);
        return 0;
    }
    return 1;
}

void generic_pipe_buf_get(pipe_inode_info*, pipe_buffer* buf)
{
    get_page(compound_head(buf->page));
}

int generic_pipe_buf_confirm(pipe_inode_info*, pipe_buffer*)
{
    return 0;
}

void generic_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf)
{
    put_page(buf->page);
}

void pipe_lock(pipe_inode_info* pipe)
{
    if (pipe->inode)
        mutex_lock(&pipe->inode->i_mutex);
}

void pipe_unlock(pipe_inode_info* pipe)
{
    if (pipe->inode)
        mutex_unlock(&pipe->inode->i_mutex);
}

void pipe_double_lock(pipe_inode_info* p1, pipe_inode_info* p2)
{
    BUG_ON(p1 == p2);
    if (p1 < p2) {
        pipe_lock(p1);
        pipe_lock(p2);
    } else {
        pipe_lock(p2);
        pipe_lock(p1);
    }
}

void pipe_wait(pipe_inode_info* pipe)
{
    DEFINE_WAIT(wait);
    // The lock is dropped only after the task is on the queue, so a
    // wake-up between the two cannot be missed.
    prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    pipe_lock(pipe);
}

pipe_inode_info* alloc_pipe_info(inode* ino)
{
    auto* pipe = static_cast<pipe_inode_info*>(kzalloc(sizeof(pipe_inode_info), GFP_KERNEL));
    if (!pipe)
        return nullptr;
    pipe->bufs = static_cast<pipe_buffer*>(kzalloc(sizeof(pipe_buffer) * PIPE_DEF_BUFFERS, GFP_KERNEL));
    if (!pipe->bufs) {
        kfree(pipe);
        return nullptr;
    }
    init_waitqueue_head(&pipe->wait);
    pipe->r_counter = pipe->w_counter = 1;
    pipe->inode = ino;
    pipe->buffers = PIPE_DEF_BUFFERS;
    return pipe;
}

void __free_pipe_info(pipe_inode_info* pipe)
{
    for (unsigned int i = 0; i < pipe->buffers; i++) {
        pipe_buffer* buf = pipe->bufs + i;
        if (buf->ops)
            buf->ops->release(pipe, buf);
    }
    if (pipe->tmp_page)
        __free_page(pipe->tmp_page);
    kfree(pipe->bufs);
    kfree(pipe);
}

void free_pipe_info(inode* ino)
{
    __free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
}

pipe_inode_info* get_pipe_info(file* f)
{
    inode* ino = file_inode(f);
    return S_ISFIFO(ino->i_mode) ? ino->i_pipe : nullptr;
}

int create_pipe_files(file** res, int flags)
{
    static const qstr name = {.hash = 0, .len = 0, .name = reinterpret_cast<const unsigned char*>("")};
    inode* ino = get_pipe_inode();
    if (!ino)
        return -ENFILE;

    int err = -ENOMEM;
    path p;
    p.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
    if (!p.dentry)
        goto err_inode;
    p.mnt = mntget(pipe_mnt);
    d_instantiate(p.dentry, ino);

    {
        err = -ENFILE;
        file* f = alloc_file(&p, FMODE_WRITE, &write_pipefifo_fops);
        if (IS_ERR(f))
            goto err_dentry;
        f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));

        path_get(&p);
        res[0] = alloc_file(&p, FMODE_READ, &read_pipefifo_fops);
        if (IS_ERR(res[0])) {
            path_put(&p);
            put_filp(f);
            free_pipe_info(ino);
            path_put(&p);
            return err;
        }
        res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
        res[1] = f;
        return 0;
    }

err_dentry:
    free_pipe_info(ino);
    path_put(&p);
    return err;

err_inode:
    free_pipe_info(ino);
    iput(ino);
    return err;
}

int do_pipe_flags(int* fd, int flags)
{
    file* files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(fd[0], files[0]);
        fd_install(fd[1], files[1]);
    }
    return error;
}

long sys_pipe2(int* fildes, int flags)
{
    file* files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(fd[0]);
            put_unused_fd(fd[1]);
            error = -EFAULT;
        } else {
            fd_install(fd[0], files[0]);
            fd_install(fd[1], files[1]);
        }
    }
    return error;
}

long sys_pipe(int* fildes)
{
    return sys_pipe2(fildes, 0);
}

long pipe_fcntl(file* filp, unsigned int cmd, unsigned long arg)
{
    pipe_inode_info* pipe = get_pipe_info(filp);
    if (!pipe)
        return -EBADF;
    long ret;
    pipe_lock(pipe);
    switch (cmd) {
    case F_SETPIPE_SZ: {
        // Counted in 64 bits, so that no request wraps to a small ring.
        unsigned long long pages = (static_cast<unsigned long long>(arg) + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (!pages)
            pages = 1;
        unsigned long long rounded = 1;
        while (rounded < pages)
            rounded <<= 1;
        unsigned long long size = rounded << PAGE_SHIFT;
        ret = -EPERM;
        if (!capable(CAP_SYS_RESOURCE) && size > pipe_max_size)
            break;
        // Sizes past 2 GiB cannot be returned as the call's result.
        ret = -EINVAL;
        if (size > 0x80000000ULL)
            break;
        unsigned int nr_pages = static_cast<unsigned int>(rounded);
        ret = -EBUSY;
        if (nr_pages < pipe->nrbufs)
            break;
        auto* bufs = static_cast<pipe_buffer*>(kzalloc(nr_pages * sizeof(pipe_buffer), GFP_KERNEL | GFP_QUIET));
        ret = -ENOMEM;
        if (!bufs)
            break;
        // The occupied buffers move to the start of the new ring in order.
        {
            unsigned int head = min(pipe->nrbufs, pipe->buffers - pipe->curbuf);
            unsigned int tail = pipe->nrbufs - head;
            if (head)
                memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(pipe_buffer));
            if (tail)
                memcpy(bufs + head, pipe->bufs, tail * sizeof(pipe_buffer));
        }
        pipe->curbuf = 0;
        kfree(pipe->bufs);
        pipe->bufs = bufs;
        pipe->buffers = nr_pages;
        ret = static_cast<long>(size);
        break;
    }
    case F_GETPIPE_SZ:
        ret = pipe->buffers * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    pipe_unlock(pipe);
    return ret;
}

int pipe_proc_fn(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
    if (ret < 0 || !write)
        return ret;
    unsigned long pages = (pipe_max_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    pipe_max_size = roundup_pow_of_two(pages ? pages : 1) << PAGE_SHIFT;
    return ret;
}

int fifo_open(inode* ino, file* filp)
{
    pipe_inode_info* pipe;
    int ret;

    mutex_guard g(&ino->i_mutex);
    pipe = ino->i_pipe;
    if (!pipe) {
        ret = -ENOMEM;
        pipe = alloc_pipe_info(ino);
        if (!pipe)
            return ret;
        ino->i_pipe = pipe;
    }
    filp->f_version = 0;
    filp->f_mode &= (FMODE_READ | FMODE_WRITE);

    switch (filp->f_mode) {
    case FMODE_READ:
        filp->f_op = &read_pipefifo_fops;
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            wake_up_partner(ino);
        if (!pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // POLLHUP stays off until a writer has come.
                filp->f_version = pipe->w_counter;
            } else if (wait_for_partner(ino, &pipe->w_counter)) {
                goto err_rd;
            }
        }
        break;

    case FMODE_WRITE:
        ret = -ENXIO;
        if ((filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        filp->f_op = &write_pipefifo_fops;
        pipe->w_counter++;
        if (!pipe->writers++)
            wake_up_partner(ino);
        if (!pipe->readers && wait_for_partner(ino, &pipe->r_counter))
            goto err_wr;
        break;

    case FMODE_READ | FMODE_WRITE:
        filp->f_op = &rdwr_pipefifo_fops;
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(ino);
        break;

    default:
        ret = -EINVAL;
        goto err;
    }
    return 0;

err_rd:
    if (!--pipe->readers)
        wake_up_interruptible(&pipe->wait);
    ret = -ERESTARTSYS;
    goto err;

err_wr:
    if (!--pipe->writers)
        wake_up_interruptible(&pipe->wait);
    ret = -ERESTARTSYS;
    goto err;

err:
    if (!pipe->readers && !pipe->writers)
        free_pipe_info(ino);

    return ret;
}

file_system_type pipe_fs_type = {
    .name = "pipefs",
    .fs_flags = 0,
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

const file_operations read_pipefifo_fops = {
    .llseek = no_llseek,
    .read = do_sync_read,
    .write = bad_pipe_w,
    .aio_read = pipe_read,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_read_open,
    .release = pipe_read_release,
    .fasync = pipe_read_fasync,
};

const file_operations write_pipefifo_fops = {
    .llseek = no_llseek,
    .read = bad_pipe_r,
    .write = do_sync_write,
    .aio_write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_write_open,
    .release = pipe_write_release,
    .fasync = pipe_write_fasync,
};

const file_operations rdwr_pipefifo_fops = {
    .llseek = no_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = pipe_read,
    .aio_write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_rdwr_open,
    .release = pipe_rdwr_release,
    .fasync = pipe_rdwr_fasync,
};

const file_operations def_fifo_fops = {
    .llseek = noop_llseek,
    .open = fifo_open,
};

}  // extern "C"

EXPORT_SYMBOL(generic_pipe_buf_confirm);
EXPORT_SYMBOL(generic_pipe_buf_get);
EXPORT_SYMBOL(generic_pipe_buf_map);
EXPORT_SYMBOL(generic_pipe_buf_release);
EXPORT_SYMBOL(generic_pipe_buf_steal);
EXPORT_SYMBOL(generic_pipe_buf_unmap);
