// Filesystem usage: statfs, fstatfs, their 64-bit forms and ustat.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/statfs.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

// Mount and superblock flags as statfs reports them.
struct statfs_flag_map {
    unsigned int from;
    unsigned int to;
};

static constexpr statfs_flag_map mnt_flag_map[] = {
    {MNT_READONLY, ST_RDONLY},     {MNT_NOSUID, ST_NOSUID},         {MNT_NODEV, ST_NODEV},
    {MNT_NOEXEC, ST_NOEXEC},       {MNT_NOATIME, ST_NOATIME},       {MNT_NODIRATIME, ST_NODIRATIME},
    {MNT_RELATIME, ST_RELATIME},
};

static constexpr statfs_flag_map sb_flag_map[] = {
    {MS_SYNCHRONOUS, ST_SYNCHRONOUS},
    {MS_MANDLOCK, ST_MANDLOCK},
};

static unsigned int calculate_f_flags(const vfsmount* mnt)
{
    unsigned int flags = ST_VALID;
    for (const auto& m : mnt_flag_map)
        if (mnt->mnt_flags & m.from)
            flags |= m.to;
    for (const auto& m : sb_flag_map)
        if (mnt->mnt_sb->s_flags & m.from)
            flags |= m.to;
    return flags;
}

extern "C" {

int statfs_by_dentry(dentry* d, statfs_result* buf)
{
    if (!d->d_sb->s_op->statfs)
        return -ENOSYS;

    memset(buf, 0, sizeof(*buf));
    int retval = d->d_sb->s_op->statfs(d, buf);
    if (retval == 0 && buf->sf_frsize == 0)
        buf->sf_frsize = buf->sf_bsize;
    return retval;
}

int vfs_statfs(const path* p, statfs_result* buf)
{
    int error = statfs_by_dentry(p->dentry, buf);
    if (!error)
        buf->sf_flags = calculate_f_flags(p->mnt);
    return error;
}

int user_statfs(const char* pathname, statfs_result* st)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    for (;;) {
        path p;
        int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
        if (error)
            return error;
        error = vfs_statfs(&p, st);
        path_put(&p);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

int fd_statfs(int fd, statfs_result* st)
{
    int fput_needed;
    file* f = fget_light((unsigned int)fd, &fput_needed);
    if (!f)
        return -EBADF;
    int error = vfs_statfs(&f->f_path, st);
    fput_light(f, fput_needed);
    return error;
}

int vfs_ustat(dev_t dev, statfs_result* sbuf)
{
    super_block* s = user_get_super(dev);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

}  // extern "C"

static bool fits_u32(u64 v) { return (v >> 32) == 0; }

// The native record holds 32-bit counts only; file counts of all-ones mean
// "unknown" and pass as 0xffffffff.
static int do_statfs_native(const statfs_result* st, statfs_o32* p)
{
    if (!fits_u32(st->sf_blocks) || !fits_u32(st->sf_bfree) || !fits_u32(st->sf_bavail))
        return -EOVERFLOW;
    if (st->sf_bsize < 0 || st->sf_frsize < 0)
        return -EOVERFLOW;
    if (st->sf_files != ~0ULL && !fits_u32(st->sf_files))
        return -EOVERFLOW;
    if (st->sf_ffree != ~0ULL && !fits_u32(st->sf_ffree))
        return -EOVERFLOW;

    statfs_o32 buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->sf_type;
    buf.f_bsize = (u32)st->sf_bsize;
    buf.f_frsize = (u32)st->sf_frsize;
    buf.f_blocks = (u32)st->sf_blocks;
    buf.f_bfree = (u32)st->sf_bfree;
    buf.f_files = (u32)st->sf_files;
    buf.f_ffree = (u32)st->sf_ffree;
    buf.f_bavail = (u32)st->sf_bavail;
    buf.f_fsid[0] = (u32)st->sf_fsid[0];
    buf.f_fsid[1] = (u32)st->sf_fsid[1];
    buf.f_namelen = st->sf_namelen;
    buf.f_flags = st->sf_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static void put_u64(u32 out[2], u64 v)
{
    out[0] = (u32)v;
    out[1] = (u32)(v >> 32);
}

static int do_statfs64(const statfs_result* st, statfs64_o32* p)
{
    statfs64_o32 buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->sf_type;
    buf.f_bsize = (u32)st->sf_bsize;
    buf.f_frsize = (u32)st->sf_frsize;
    put_u64(buf.f_blocks, st->sf_blocks);
    put_u64(buf.f_bfree, st->sf_bfree);
    put_u64(buf.f_files, st->sf_files);
    put_u64(buf.f_ffree, st->sf_ffree);
    put_u64(buf.f_bavail, st->sf_bavail);
    buf.f_fsid[0] = (u32)st->sf_fsid[0];
    buf.f_fsid[1] = (u32)st->sf_fsid[1];
    buf.f_namelen = st->sf_namelen;
    buf.f_flags = st->sf_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

extern "C" {

long sys_statfs(const char* pathname, statfs_o32* buf)
{
    statfs_result st;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

long sys_fstatfs(unsigned int fd, statfs_o32* buf)
{
    statfs_result st;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

long sys_statfs64(const char* pathname, size_t sz, statfs64_o32* buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    statfs_result st;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

long sys_fstatfs64(unsigned int fd, size_t sz, statfs64_o32* buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    statfs_result st;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

long sys_ustat(unsigned dev, ustat_o32* ubuf)
{
    statfs_result sbuf;
    int err = vfs_ustat(new_decode_dev(dev), &sbuf);
    if (err)
        return err;

    ustat_o32 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_tfree = (u32)sbuf.sf_bfree;
    tmp.f_tinode = (u32)sbuf.sf_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

}
