// Reads, writes and seeks: the checks every transfer goes through, the
// choice between a file's plain and asynchronous operations, vector and
// positioned I/O, and the generic seek operations.
#include "internal.h"
#include <drelm/aio.h>
#include <drelm/file.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/splice.h>
#include <drelm/uio.h>
#include <asm/uaccess.h>
#include <drelm/export.h>

static inline bool unsigned_offsets(file* f) { return f->f_mode & FMODE_UNSIGNED_OFFSET; }

static loff_t lseek_execute(file* f, inode*, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !unsigned_offsets(f))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;

    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

extern "C" loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize,
                                           loff_t eof)
{
    inode* i = f->f_mapping->a_host;

    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // Asking for the position needs no lock.
        if (offset == 0)
            return f->f_pos;
        // Relative seeks of one file description are serialised so that
        // two of them do not lose an update.
        spin_lock(&f->f_lock);
        offset = lseek_execute(f, i, f->f_pos + offset, maxsize);
        spin_unlock(&f->f_lock);
        return offset;
    case SEEK_DATA:
        // Everything before the end of the file is data.
        if (offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        // The only hole is at the end of the file.
        if (offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    }

    return lseek_execute(f, i, offset, maxsize);
}

extern "C" loff_t generic_file_llseek(file* f, loff_t offset, int whence)
{
    inode* i = f->f_mapping->a_host;
    return generic_file_llseek_size(f, offset, whence, i->i_sb->s_maxbytes, i_size_read(i));
}

extern "C" loff_t noop_llseek(file* f, loff_t, int) { return f->f_pos; }

extern "C" loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

extern "C" loff_t default_llseek(file* f, loff_t offset, int whence)
{
    inode* i = file_inode(f);
    loff_t retval;

    mutex_guard g(&i->i_mutex);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(i);
        break;
    case SEEK_CUR:
        if (offset == 0)
            return f->f_pos;
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= i->i_size)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= i->i_size)
            return -ENXIO;
        offset = i->i_size;
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || unsigned_offsets(f)) {
        if (offset != f->f_pos) {
            f->f_pos = offset;
            f->f_version = 0;
        }
        retval = offset;
    }
    return retval;
}

extern "C" loff_t vfs_llseek(file* f, loff_t offset, int whence)
{
    loff_t (*fn)(file*, loff_t, int) = no_llseek;
    if (f->f_mode & FMODE_LSEEK) {
        if (f->f_op && f->f_op->llseek)
            fn = f->f_op->llseek;
    }
    return fn(f, offset, whence);
}

extern "C" long sys_lseek(unsigned int fd, off_t offset, unsigned int whence)
{
    off_t retval;
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    if (!f)
        return -EBADF;

    retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(f, offset, whence);
        retval = res;
        // The 32-bit call cannot report a larger position, although the
        // file has already moved there.
        if (res != (loff_t)retval)
            retval = -EOVERFLOW;
    }
    fput_light(f, fput_needed);
    return retval;
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                           loff_t* result, unsigned int whence)
{
    int retval;
    int fput_needed;
    file* f;
    loff_t offset;

    f = fget_light(fd, &fput_needed);
    if (!f)
        return -EBADF;

    retval = -EINVAL;
    if (whence > SEEK_MAX)
        goto out_putf;

    offset = vfs_llseek(f, ((loff_t)offset_high << 32) | offset_low, whence);

    retval = (int)offset;
    if (offset >= 0) {
        retval = -EFAULT;
        if (!copy_to_user(result, &offset, sizeof(offset)))
            retval = 0;
    }
out_putf:
    fput_light(f, fput_needed);
    return retval;
}

extern "C" int rw_verify_area(int read_write, file* f, const loff_t* ppos, size_t count)
{
    inode* i;
    loff_t pos;
    int retval = -EINVAL;

    i = file_inode(f);
    if (unlikely((ssize_t)count < 0))
        return retval;
    pos = *ppos;
    if (unlikely(pos < 0)) {
        if (!unsigned_offsets(f))
            return retval;
        if (count >= -(u64)pos)
            return -EOVERFLOW;
    } else if (unlikely((loff_t)(pos + count) < 0)) {
        if (!unsigned_offsets(f))
            return retval;
    }

    if (unlikely(i->i_flock && mandatory_lock(i))) {
        retval = locks_mandatory_area(read_write == 0 ? 1 : 2, i, f, pos, count);
        if (retval < 0)
            return retval;
    }
    return count > MAX_RW_COUNT ? MAX_RW_COUNT : count;
}

// A synchronous request on the stack drives the file's asynchronous
// operation; it may answer "queued" or ask to be run again.
static void wait_on_retry_sync_kiocb(kiocb* iocb)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!test_bit(KIF_KICKED, &iocb->ki_state))
        schedule();
    else
        clear_bit(KIF_KICKED, &iocb->ki_state);
    __set_current_state(TASK_RUNNING);
}

extern "C" ssize_t do_sync_read(file* filp, char* buf, size_t len, loff_t* ppos)
{
    iovec iov = {buf, len};
    kiocb kiocb;
    ssize_t ret;

    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = *ppos;
    kiocb.ki_left = len;
    kiocb.ki_nbytes = len;

    for (;;) {
        ret = filp->f_op->aio_read(&kiocb, &iov, 1, kiocb.ki_pos);
        if (ret != -EIOCBRETRY)
            break;
        wait_on_retry_sync_kiocb(&kiocb);
    }

    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&kiocb);
    *ppos = kiocb.ki_pos;
    return ret;
}

extern "C" ssize_t do_sync_write(file* filp, const char* buf, size_t len, loff_t* ppos)
{
    iovec iov = {const_cast<char*>(buf), len};
    kiocb kiocb;
    ssize_t ret;

    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = *ppos;
    kiocb.ki_left = len;
    kiocb.ki_nbytes = len;

    for (;;) {
        ret = filp->f_op->aio_write(&kiocb, &iov, 1, kiocb.ki_pos);
        if (ret != -EIOCBRETRY)
            break;
        wait_on_retry_sync_kiocb(&kiocb);
    }

    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&kiocb);
    *ppos = kiocb.ki_pos;
    return ret;
}

extern "C" ssize_t vfs_read(file* f, char* buf, size_t count, loff_t* pos)
{
    ssize_t ret;

    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!f->f_op || (!f->f_op->read && !f->f_op->aio_read))
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_WRITE, buf, count)))
        return -EFAULT;

    ret = rw_verify_area(0, f, pos, count);
    if (ret >= 0) {
        count = ret;
        if (f->f_op->read)
            ret = f->f_op->read(f, buf, count, pos);
        else
            ret = do_sync_read(f, buf, count, pos);
        if (ret > 0)
            fsnotify_access(f);
    }
    return ret;
}

extern "C" ssize_t vfs_write(file* f, const char* buf, size_t count, loff_t* pos)
{
    ssize_t ret;

    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!f->f_op || (!f->f_op->write && !f->f_op->aio_write))
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_READ, buf, count)))
        return -EFAULT;

    ret = rw_verify_area(1, f, pos, count);
    if (ret >= 0) {
        count = ret;
        if (f->f_op->write)
            ret = f->f_op->write(f, buf, count, pos);
        else
            ret = do_sync_write(f, buf, count, pos);
        if (ret > 0)
            fsnotify_modify(f);
    }
    return ret;
}

extern "C" ssize_t __kernel_write(file* f, const char* buf, size_t count, loff_t* pos)
{
    mm_segment_t old_fs;
    const char* p;
    ssize_t ret;

    if (!f->f_op || (!f->f_op->write && !f->f_op->aio_write))
        return -EINVAL;

    old_fs = get_fs();
    set_fs(get_ds());
    p = buf;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    if (f->f_op->write)
        ret = f->f_op->write(f, p, count, pos);
    else
        ret = do_sync_write(f, p, count, pos);
    set_fs(old_fs);
    if (ret > 0)
        fsnotify_modify(f);
    return ret;
}

static inline loff_t file_pos_read(file* f) { return f->f_pos; }
static inline void file_pos_write(file* f, loff_t pos) { f->f_pos = pos; }

extern "C" long sys_read(unsigned int fd, char* buf, size_t count)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    f = fget_light(fd, &fput_needed);
    if (f) {
        loff_t pos = file_pos_read(f);
        ret = vfs_read(f, buf, count, &pos);
        file_pos_write(f, pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

extern "C" long sys_write(unsigned int fd, const char* buf, size_t count)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    f = fget_light(fd, &fput_needed);
    if (f) {
        loff_t pos = file_pos_read(f);
        ret = vfs_write(f, buf, count, &pos);
        file_pos_write(f, pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

// The 64-bit position travels in an aligned pair of argument words; the
// fourth word is skipped.
extern "C" long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 pos_lo, u32 pos_hi)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;
    loff_t pos = ((loff_t)pos_hi << 32) | pos_lo;

    if (pos < 0)
        return -EINVAL;

    f = fget_light(fd, &fput_needed);
    if (f) {
        ret = -ESPIPE;
        if (f->f_mode & FMODE_PREAD)
            ret = vfs_read(f, buf, count, &pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

extern "C" long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 pos_lo,
                             u32 pos_hi)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;
    loff_t pos = ((loff_t)pos_hi << 32) | pos_lo;

    if (pos < 0)
        return -EINVAL;

    f = fget_light(fd, &fput_needed);
    if (f) {
        ret = -ESPIPE;
        if (f->f_mode & FMODE_PWRITE)
            ret = vfs_write(f, buf, count, &pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

// Vector I/O.

extern "C" unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;

    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}

typedef ssize_t (*io_fn_t)(file*, char*, size_t, loff_t*);
typedef ssize_t (*iov_fn_t)(kiocb*, const iovec*, unsigned long, loff_t);

static ssize_t do_sync_readv_writev(file* filp, const iovec* iov, unsigned long nr_segs, size_t len,
                                    loff_t* ppos, iov_fn_t fn)
{
    kiocb kiocb;
    ssize_t ret;

    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = *ppos;
    kiocb.ki_left = len;
    kiocb.ki_nbytes = len;

    for (;;) {
        ret = fn(&kiocb, iov, nr_segs, kiocb.ki_pos);
        if (ret != -EIOCBRETRY)
            break;
        wait_on_retry_sync_kiocb(&kiocb);
    }

    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&kiocb);
    *ppos = kiocb.ki_pos;
    return ret;
}

// One plain call per segment; a short segment ends the transfer.
static ssize_t do_loop_readv_writev(file* filp, iovec* iov, unsigned long nr_segs, loff_t* ppos,
                                    io_fn_t fn)
{
    iovec* vector = iov;
    ssize_t ret = 0;

    while (nr_segs > 0) {
        char* base = static_cast<char*>(vector->iov_base);
        size_t len = vector->iov_len;
        ssize_t nr;

        vector++;
        nr_segs--;

        nr = fn(filp, base, len, ppos);

        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if (nr != (ssize_t)len)
            break;
    }
    return ret;
}

extern "C" ssize_t rw_copy_check_uvector(int type, const iovec* uvector, unsigned long nr_segs,
                                         unsigned long fast_segs, iovec* fast_pointer,
                                         iovec** ret_pointer)
{
    unsigned long seg;
    ssize_t ret;
    iovec* iov = fast_pointer;

    if (nr_segs == 0) {
        ret = 0;
        goto out;
    }

    if (nr_segs > UIO_MAXIOV) {
        ret = -EINVAL;
        goto out;
    }
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
        if (iov == nullptr) {
            ret = -ENOMEM;
            goto out;
        }
    }
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
        ret = -EFAULT;
        goto out;
    }

    // Later segments are cut to what is left of the largest transfer.
    ret = 0;
    for (seg = 0; seg < nr_segs; seg++) {
        void* buf = iov[seg].iov_base;
        ssize_t len = (ssize_t)iov[seg].iov_len;

        if (len < 0) {
            ret = -EINVAL;
            goto out;
        }
        if (type >= 0 && unlikely(!access_ok(type == 0 ? VERIFY_WRITE : VERIFY_READ, buf, len))) {
            ret = -EFAULT;
            goto out;
        }
        if (len > MAX_RW_COUNT - ret) {
            len = MAX_RW_COUNT - ret;
            iov[seg].iov_len = len;
        }
        ret += len;
    }
out:
    *ret_pointer = iov;
    return ret;
}

static ssize_t do_readv_writev(int type, file* f, const iovec* uvector, unsigned long nr_segs,
                               loff_t* pos)
{
    size_t tot_len;
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    ssize_t ret;
    io_fn_t fn;
    iov_fn_t fnv;

    if (!f->f_op) {
        ret = -EINVAL;
        goto out;
    }

    ret = rw_copy_check_uvector(type, uvector, nr_segs, ARRAY_SIZE(iovstack), iovstack, &iov);
    if (ret <= 0)
        goto out;

    tot_len = ret;
    ret = rw_verify_area(type, f, pos, tot_len);
    if (ret < 0)
        goto out;

    fnv = nullptr;
    if (type == 0) {
        fn = f->f_op->read;
        fnv = f->f_op->aio_read;
    } else {
        fn = reinterpret_cast<io_fn_t>(f->f_op->write);
        fnv = f->f_op->aio_write;
    }

    if (fnv)
        ret = do_sync_readv_writev(f, iov, nr_segs, tot_len, pos, fnv);
    else
        ret = do_loop_readv_writev(f, iov, nr_segs, pos, fn);

out:
    if (iov != iovstack)
        kfree(iov);
    // A read reports even when it transferred nothing.
    if ((ret + (type == 0)) > 0) {
        if (type == 0)
            fsnotify_access(f);
        else
            fsnotify_modify(f);
    }
    return ret;
}

extern "C" ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos)
{
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!f->f_op || (!f->f_op->aio_read && !f->f_op->read))
        return -EINVAL;
    return do_readv_writev(0, f, vec, vlen, pos);
}

extern "C" ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!f->f_op || (!f->f_op->aio_write && !f->f_op->write))
        return -EINVAL;
    return do_readv_writev(1, f, vec, vlen, pos);
}

extern "C" long sys_readv(unsigned long fd, const iovec* vec, unsigned long vlen)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    f = fget_light(fd, &fput_needed);
    if (f) {
        loff_t pos = file_pos_read(f);
        ret = vfs_readv(f, vec, vlen, &pos);
        file_pos_write(f, pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

extern "C" long sys_writev(unsigned long fd, const iovec* vec, unsigned long vlen)
{
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    f = fget_light(fd, &fput_needed);
    if (f) {
        loff_t pos = file_pos_read(f);
        ret = vfs_writev(f, vec, vlen, &pos);
        file_pos_write(f, pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

static inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
    return ((loff_t)high << 32) | low;
}

extern "C" long sys_preadv(unsigned long fd, const iovec* vec, unsigned long vlen,
                           unsigned long pos_l, unsigned long pos_h)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    if (pos < 0)
        return -EINVAL;

    f = fget_light(fd, &fput_needed);
    if (f) {
        ret = -ESPIPE;
        if (f->f_mode & FMODE_PREAD)
            ret = vfs_readv(f, vec, vlen, &pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

extern "C" long sys_pwritev(unsigned long fd, const iovec* vec, unsigned long vlen,
                            unsigned long pos_l, unsigned long pos_h)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    file* f;
    ssize_t ret = -EBADF;
    int fput_needed;

    if (pos < 0)
        return -EINVAL;

    f = fget_light(fd, &fput_needed);
    if (f) {
        ret = -ESPIPE;
        if (f->f_mode & FMODE_PWRITE)
            ret = vfs_writev(f, vec, vlen, &pos);
        fput_light(f, fput_needed);
    }
    return ret;
}

// sendfile: file to file through the task's private pipe.  The input must
// allow splicing from it (a regular file or a block device).
static ssize_t do_sendfile(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max)
{
    ssize_t retval = -EBADF;
    file* in = fget(in_fd);
    if (!in)
        return retval;
    file* out = nullptr;
    loff_t pos;
    if (!(in->f_mode & FMODE_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos)
        ppos = &in->f_pos;
    else if (!(in->f_mode & FMODE_PREAD))
        goto fput_in;
    retval = rw_verify_area(0, in, ppos, count);
    if (retval < 0)
        goto fput_in;
    count = retval;

    retval = -EBADF;
    out = fget(out_fd);
    if (!out)
        goto fput_in;
    if (!(out->f_mode & FMODE_WRITE))
        goto fput_out;
    retval = rw_verify_area(1, out, &out->f_pos, count);
    if (retval < 0)
        goto fput_out;
    count = retval;

    if (!max)
        max = min(file_inode(in)->i_sb->s_maxbytes, file_inode(out)->i_sb->s_maxbytes);
    pos = *ppos;
    if (unlikely(pos + static_cast<loff_t>(count) > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = max - pos;
    }

    retval = do_splice_direct(in, &pos, out, count, 0);
    if (retval > 0) {
        fsnotify_access(in);
        fsnotify_modify(out);
    }
    if (pos > max)
        retval = -EOVERFLOW;
    *ppos = pos;

fput_out:
    fput(out);
fput_in:
    fput(in);
    return retval;
}

extern "C" long sys_sendfile(int out_fd, int in_fd, off_t* offset, size_t count)
{
    if (offset) {
        off_t off;
        if (unlikely(get_user(off, offset)))
            return -EFAULT;
        loff_t pos = off;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
        if (unlikely(put_user(static_cast<off_t>(pos), offset)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
            return -EFAULT;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (unlikely(copy_to_user(offset, &pos, sizeof(loff_t))))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

EXPORT_SYMBOL(default_llseek);
EXPORT_SYMBOL(do_sync_read);
EXPORT_SYMBOL(do_sync_write);
EXPORT_SYMBOL(generic_file_llseek);
EXPORT_SYMBOL(generic_file_llseek_size);
EXPORT_SYMBOL(iov_shorten);
EXPORT_SYMBOL(no_llseek);
EXPORT_SYMBOL(noop_llseek);
EXPORT_SYMBOL(vfs_llseek);
EXPORT_SYMBOL(vfs_read);
EXPORT_SYMBOL(vfs_readv);
EXPORT_SYMBOL(vfs_write);
EXPORT_SYMBOL(vfs_writev);
