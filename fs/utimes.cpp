// Changing a file's access and modification times.
#include "internal.h"
#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>

// Nanosecond values with a meaning of their own.
#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)

static inline bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

static int utimes_common(path* p, timespec* times)
{
    int error;
    iattr newattrs;
    inode* i = p->dentry->d_inode;

    error = mnt_want_write(p->mnt);
    if (error)
        goto out;

    // Both set to now is the same as no times at all.
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;

    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime.tv_sec = times[0].tv_sec;
            newattrs.ia_atime.tv_nsec = times[0].tv_nsec;
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }

        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime.tv_sec = times[1].tv_sec;
            newattrs.ia_mtime.tv_nsec = times[1].tv_nsec;
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // An explicit request, even with one time set to now: only the
        // owner may make it.
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        // Setting both to now is allowed to anyone who may write.
        error = -EACCES;
        if (IS_IMMUTABLE(i))
            goto mnt_drop_write_and_out;

        if (!inode_owner_or_capable(i)) {
            error = inode_permission(i, MAY_WRITE);
            if (error)
                goto mnt_drop_write_and_out;
        }
    }
    mutex_lock(&i->i_mutex);
    error = notify_change(p->dentry, &newattrs);
    mutex_unlock(&i->i_mutex);

mnt_drop_write_and_out:
    mnt_drop_write(p->mnt);
out:
    return error;
}

extern "C" long do_utimes(int dfd, const char* filename_u, timespec* times, int flags)
{
    int error = -EINVAL;

    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        goto out;

    if (flags & ~AT_SYMLINK_NOFOLLOW)
        goto out;

    if (filename_u == nullptr && dfd != AT_FDCWD) {
        int fput_needed;
        file* f;

        if (flags & AT_SYMLINK_NOFOLLOW)
            goto out;

        f = fget_light(dfd, &fput_needed);
        error = -EBADF;
        if (!f)
            goto out;

        error = utimes_common(&f->f_path, times);
        fput_light(f, fput_needed);
    } else {
        path p;
        int lookup_flags = 0;

        if (!(flags & AT_SYMLINK_NOFOLLOW))
            lookup_flags |= LOOKUP_FOLLOW;
    retry:
        error = user_path_at(dfd, filename_u, lookup_flags, &p);
        if (error)
            goto out;

        error = utimes_common(&p, times);
        path_put(&p);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }

out:
    return error;
}

extern "C" long sys_utimensat(int dfd, const char* filename_u, timespec* utimes, int flags)
{
    timespec tstimes[2];

    if (utimes) {
        if (copy_from_user(&tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;

        // Nothing to do, whatever the name.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }

    return do_utimes(dfd, filename_u, utimes ? tstimes : nullptr, flags);
}

extern "C" long sys_futimesat(int dfd, const char* filename_u, timeval* utimes)
{
    timeval times[2];
    timespec tstimes[2];

    if (utimes) {
        if (copy_from_user(&times, utimes, sizeof(times)))
            return -EFAULT;

        if ((unsigned long)times[0].tv_usec >= 1000000 || (unsigned long)times[1].tv_usec >= 1000000)
            return -EINVAL;

        tstimes[0].tv_sec = times[0].tv_sec;
        tstimes[0].tv_nsec = 1000 * times[0].tv_usec;
        tstimes[1].tv_sec = times[1].tv_sec;
        tstimes[1].tv_nsec = 1000 * times[1].tv_usec;
    }

    return do_utimes(dfd, filename_u, utimes ? tstimes : nullptr, 0);
}

extern "C" long sys_utimes(const char* filename_u, timeval* utimes)
{
    return sys_futimesat(AT_FDCWD, filename_u, utimes);
}

// The old call: two 32-bit times, access then modification.
struct utimbuf_o32 {
    s32 actime;
    s32 modtime;
};

extern "C" long sys_utime(const char* filename_u, utimbuf_o32* times)
{
    timespec tv[2];

    if (times) {
        utimbuf_o32 t;
        if (copy_from_user(&t, times, sizeof(t)))
            return -EFAULT;
        tv[0].tv_sec = t.actime;
        tv[0].tv_nsec = 0;
        tv[1].tv_sec = t.modtime;
        tv[1].tv_nsec = 0;
    }
    return do_utimes(AT_FDCWD, filename_u, times ? tv : nullptr, 0);
}
