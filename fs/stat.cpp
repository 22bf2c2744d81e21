// File attributes as stat reports them, readlink, and the inode's byte
// accounting behind the block count.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

extern "C" {

void generic_fillattr(inode* i, stat_result* st)
{
    st->sr_dev = i->i_sb->s_dev;
    st->sr_ino = i->i_ino;
    st->sr_mode = i->i_mode;
    st->sr_nlink = i->i_nlink;
    st->sr_uid = i->i_uid;
    st->sr_gid = i->i_gid;
    st->sr_rdev = i->i_rdev;
    st->sr_size = i_size_read(i);
    st->sr_atime = i->i_atime;
    st->sr_mtime = i->i_mtime;
    st->sr_ctime = i->i_ctime;
    st->sr_blksize = 1UL << i->i_blkbits;
    st->sr_blocks = i->i_blocks;
}

int vfs_getattr(path* p, stat_result* st)
{
    inode* i = p->dentry->d_inode;
    if (i->i_op->getattr)
        return i->i_op->getattr(p->mnt, p->dentry, st);
    generic_fillattr(i, st);
    return 0;
}

int vfs_fstat(unsigned int fd, stat_result* st)
{
    int fput_needed;
    file* f = fget_raw_light(fd, &fput_needed);
    if (!f)
        return -EBADF;
    int error = vfs_getattr(&f->f_path, st);
    fput_light(f, fput_needed);
    return error;
}

int vfs_fstatat(int dfd, const char* filename, stat_result* st, int flag)
{
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH))
        return -EINVAL;

    unsigned int lookup_flags = 0;
    if (!(flag & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;

    for (;;) {
        path p;
        int error = user_path_at(dfd, filename, lookup_flags, &p);
        if (error)
            return error;
        error = vfs_getattr(&p, st);
        path_put(&p);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

int vfs_stat(const char* name, stat_result* st) { return vfs_fstatat(AT_FDCWD, name, st, 0); }

int vfs_lstat(const char* name, stat_result* st)
{
    return vfs_fstatat(AT_FDCWD, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // extern "C"

static int cp_new_stat(const stat_result* st, stat_o32* ubuf)
{
    if (!old_valid_dev(st->sr_dev) || !old_valid_dev(st->sr_rdev))
        return -EOVERFLOW;
    if (st->sr_size > 0x7fffffffLL)
        return -EOVERFLOW;
    if (st->sr_ino >> 32)
        return -EOVERFLOW;

    stat_o32 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(st->sr_dev);
    tmp.st_ino = (u32)st->sr_ino;
    tmp.st_mode = st->sr_mode;
    tmp.st_nlink = st->sr_nlink;
    tmp.st_uid = high_uid_to_uid(st->sr_uid);
    tmp.st_gid = high_gid_to_gid(st->sr_gid);
    tmp.st_rdev = old_encode_dev(st->sr_rdev);
    tmp.st_size = (u32)st->sr_size;
    tmp.st_atime_sec = (u32)st->sr_atime.tv_sec;
    tmp.st_atime_nsec = (u32)st->sr_atime.tv_nsec;
    tmp.st_mtime_sec = (u32)st->sr_mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)st->sr_mtime.tv_nsec;
    tmp.st_ctime_sec = (u32)st->sr_ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)st->sr_ctime.tv_nsec;
    tmp.st_blksize = (u32)st->sr_blksize;
    tmp.st_blocks = (u32)st->sr_blocks;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static void put_u64(u32 out[2], u64 v)
{
    out[0] = (u32)v;
    out[1] = (u32)(v >> 32);
}

static int cp_new_stat64(const stat_result* st, stat64_o32* ubuf)
{
    stat64_o32 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(st->sr_dev);
    put_u64(tmp.st_ino, st->sr_ino);
    tmp.st_mode = st->sr_mode;
    tmp.st_nlink = st->sr_nlink;
    tmp.st_uid = high_uid_to_uid(st->sr_uid);
    tmp.st_gid = high_gid_to_gid(st->sr_gid);
    tmp.st_rdev = new_encode_dev(st->sr_rdev);
    put_u64(tmp.st_size, (u64)st->sr_size);
    tmp.st_atime_sec = (u32)st->sr_atime.tv_sec;
    tmp.st_atime_nsec = (u32)st->sr_atime.tv_nsec;
    tmp.st_mtime_sec = (u32)st->sr_mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)st->sr_mtime.tv_nsec;
    tmp.st_ctime_sec = (u32)st->sr_ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)st->sr_ctime.tv_nsec;
    tmp.st_blksize = (u32)st->sr_blksize;
    put_u64(tmp.st_blocks, st->sr_blocks);
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" {

long sys_newstat(const char* filename, stat_o32* statbuf)
{
    stat_result st;
    int error = vfs_stat(filename, &st);
    if (error)
        return error;
    return cp_new_stat(&st, statbuf);
}

long sys_newlstat(const char* filename, stat_o32* statbuf)
{
    stat_result st;
    int error = vfs_lstat(filename, &st);
    if (error)
        return error;
    return cp_new_stat(&st, statbuf);
}

long sys_newfstat(unsigned int fd, stat_o32* statbuf)
{
    stat_result st;
    int error = vfs_fstat(fd, &st);
    if (error)
        return error;
    return cp_new_stat(&st, statbuf);
}

long sys_stat64(const char* filename, stat64_o32* statbuf)
{
    stat_result st;
    int error = vfs_stat(filename, &st);
    if (error)
        return error;
    return cp_new_stat64(&st, statbuf);
}

long sys_lstat64(const char* filename, stat64_o32* statbuf)
{
    stat_result st;
    int error = vfs_lstat(filename, &st);
    if (error)
        return error;
    return cp_new_stat64(&st, statbuf);
}

long sys_fstat64(unsigned long fd, stat64_o32* statbuf)
{
    stat_result st;
    int error = vfs_fstat((unsigned int)fd, &st);
    if (error)
        return error;
    return cp_new_stat64(&st, statbuf);
}

long sys_fstatat64(int dfd, const char* filename, stat64_o32* statbuf, int flag)
{
    stat_result st;
    int error = vfs_fstatat(dfd, filename, &st, flag);
    if (error)
        return error;
    return cp_new_stat64(&st, statbuf);
}

long sys_readlinkat(int dfd, const char* pathname, char* buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;

    unsigned int lookup_flags = LOOKUP_EMPTY;
    for (;;) {
        path p;
        int empty = 0;
        int error = user_path_at_empty(dfd, pathname, lookup_flags, &p, &empty);
        if (error)
            return error;
        inode* i = p.dentry->d_inode;
        if (i->i_op->readlink) {
            touch_atime(&p);
            error = i->i_op->readlink(p.dentry, buf, bufsiz);
        } else {
            error = empty ? -ENOENT : -EINVAL;
        }
        path_put(&p);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

long sys_readlink(const char* path, char* buf, int bufsiz)
{
    return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// Byte accounting: i_blocks counts 512-byte units, i_bytes the remainder.

void __inode_add_bytes(inode* i, loff_t bytes)
{
    i->i_blocks += bytes >> 9;
    bytes &= 511;
    i->i_bytes += bytes;
    if (i->i_bytes >= 512) {
        i->i_blocks++;
        i->i_bytes -= 512;
    }
}

void inode_add_bytes(inode* i, loff_t bytes)
{
    spin_lock_guard g(&i->i_lock);
    __inode_add_bytes(i, bytes);
}

void inode_sub_bytes(inode* i, loff_t bytes)
{
    spin_lock_guard g(&i->i_lock);
    i->i_blocks -= bytes >> 9;
    bytes &= 511;
    if (i->i_bytes < bytes) {
        i->i_blocks--;
        i->i_bytes += 512;
    }
    i->i_bytes -= bytes;
}

loff_t inode_get_bytes(inode* i)
{
    spin_lock_guard g(&i->i_lock);
    return (((loff_t)i->i_blocks) << 9) + i->i_bytes;
}

void inode_set_bytes(inode* i, loff_t bytes)
{
    i->i_blocks = bytes >> 9;
    i->i_bytes = bytes & 511;
}

}
