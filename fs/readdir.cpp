// Reading directories from user space: vfs_readdir under the directory's
// lock, and the fillers that lay entries out in the getdents, getdents64
// and old readdir record formats.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/mutex.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include <drelm/export.h>
#include <drelm/syscalls.h>

int vfs_readdir(file* f, filldir_t filler, void* buf)
{
    if (!f->f_op || !f->f_op->readdir)
        return -ENOTDIR;
    inode* i = f->f_path.dentry->d_inode;
    mutex_killable_guard guard(&i->i_mutex);
    if (int err = guard.error())
        return err;
    if (IS_DEADDIR(i))
        return -ENOENT;
    int res = f->f_op->readdir(f, buf, filler);
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
    return res;
}

// The user-visible directory records (getdents64, getdents, readdir).
struct dirent64_record {
    u64 d_ino;
    s64 d_off;
    u16 d_reclen;
    u8 d_type;
    char d_name[1];
};
static_assert(offsetof(dirent64_record, d_name) == 19);

struct dirent_record {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[1];
};
static_assert(offsetof(dirent_record, d_name) == 10);

struct old_dirent_record {
    u32 d_ino;
    u32 d_offset;
    u16 d_namlen;
    char d_name[1];
};
static_assert(offsetof(old_dirent_record, d_name) == 10);

namespace {

// A record's length: the fixed part, the name and its NUL, rounded to
// the alignment of the widest field.
constexpr int reclen(int fixed, int namlen, int align) { return (fixed + namlen + 1 + align - 1) & ~(align - 1); }

// 64-bit fields go out as bytes: the user accessors move at most a word.
bool put64(u64 v, void* to) { return __copy_to_user(to, &v, sizeof v) != 0; }

bool put_offset(loff_t pos, s64* to) { return put64((u64)pos, to); }
bool put_offset(loff_t pos, u32* to) { return __put_user((u32)pos, to) != 0; }

template <typename Dirent>
struct getdents_callback {
    Dirent* current;
    Dirent* previous;
    int count;
    int error;
};

int filldir64(void* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto* buf = static_cast<getdents_callback<dirent64_record>*>(ctx);
    int len = reclen(offsetof(dirent64_record, d_name), namlen, sizeof(u64));

    buf->error = -EINVAL;
    if (len > buf->count)
        return -EINVAL;
    dirent64_record* prev = buf->previous;
    if (prev && put64((u64)offset, &prev->d_off))
        goto efault;
    {
        dirent64_record* d = buf->current;
        u8 type = (u8)d_type;
        if (put64(ino, &d->d_ino) || put64(0, &d->d_off) ||
            __put_user((u16)len, &d->d_reclen) || __put_user(type, &d->d_type) ||
            __copy_to_user(d->d_name, name, namlen) || __put_user((char)0, d->d_name + namlen))
            goto efault;
        buf->previous = d;
        buf->current = reinterpret_cast<dirent64_record*>(reinterpret_cast<char*>(d) + len);
        buf->count -= len;
    }
    buf->error = 0;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

int filldir(void* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto* buf = static_cast<getdents_callback<dirent_record>*>(ctx);
    // The type goes in the record's last byte, after the name's NUL.
    int len = reclen(offsetof(dirent_record, d_name) + 1, namlen, sizeof(long));

    buf->error = -EINVAL;
    if (len > buf->count)
        return -EINVAL;
    if ((u32)ino != ino) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    dirent_record* prev = buf->previous;
    if (prev && __put_user((u32)offset, &prev->d_off))
        goto efault;
    {
        dirent_record* d = buf->current;
        if (__put_user((u32)ino, &d->d_ino) || __put_user((u16)len, &d->d_reclen) ||
            __copy_to_user(d->d_name, name, namlen) || __put_user((char)0, d->d_name + namlen) ||
            __put_user((char)d_type, reinterpret_cast<char*>(d) + len - 1))
            goto efault;
        buf->previous = d;
        buf->current = reinterpret_cast<dirent_record*>(reinterpret_cast<char*>(d) + len);
        buf->count -= len;
    }
    buf->error = 0;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

struct readdir_callback {
    old_dirent_record* dirent;
    int result;
};

int fillonedir(void* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int)
{
    auto* buf = static_cast<readdir_callback*>(ctx);
    if (buf->result)
        return -EINVAL;
    if ((u32)ino != ino) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    old_dirent_record* d = buf->dirent;
    if (!access_ok(VERIFY_WRITE, d, offsetof(old_dirent_record, d_name) + namlen) ||
        __put_user((u32)ino, &d->d_ino) || __put_user((u32)offset, &d->d_offset) ||
        __put_user((u16)namlen, &d->d_namlen) || __copy_to_user(d->d_name, name, namlen) ||
        __put_user((char)0, d->d_name + namlen)) {
        buf->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

template <typename Dirent>
long do_getdents(unsigned int fd, Dirent* dirent, unsigned int count, filldir_t filler)
{
    if (!access_ok(VERIFY_WRITE, dirent, count))
        return -EFAULT;
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    if (!f)
        return -EBADF;

    getdents_callback<Dirent> buf = {dirent, nullptr, (int)count, 0};
    long error = vfs_readdir(f, filler, &buf);
    if (error >= 0)
        error = buf.error;
    if (buf.previous) {
        if (put_offset(f->f_pos, &buf.previous->d_off))
            error = -EFAULT;
        else
            error = count - buf.count;
    }
    fput_light(f, fput_needed);
    return error;
}

}  // namespace

extern "C" long sys_getdents64(unsigned int fd, dirent64_record* dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir64);
}

extern "C" long sys_getdents(unsigned int fd, dirent_record* dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir);
}

extern "C" long sys_old_readdir(unsigned int fd, old_dirent_record* dirent, unsigned int)
{
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    if (!f)
        return -EBADF;
    readdir_callback buf = {dirent, 0};
    long error = vfs_readdir(f, fillonedir, &buf);
    if (buf.result)
        error = buf.result;
    fput_light(f, fput_needed);
    return error;
}

EXPORT_SYMBOL(vfs_readdir);
