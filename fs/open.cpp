// Opening and closing files, and the system calls that change a file's
// size, mode, owner, access checks and the task's working directory and
// root.
#include "internal.h"
#include "mount.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs_struct.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/export.h>
#include <drelm/syscalls.h>
#include <drelm/tty.h>

// Truncation.

extern "C" int do_truncate(dentry* d, loff_t length, unsigned int time_attrs, file* filp)
{
    int ret;
    iattr newattrs;

    if (length < 0)
        return -EINVAL;

    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }

    mutex_guard g(&d->d_inode->i_mutex);
    // Writing through a truncate clears set-id bits as a write would (for
    // the opener's rights too), and a new size changes the contents: file
    // capabilities go, as they go on a write.
    ret = should_remove_suid(d, filp);
    if (ret)
        newattrs.ia_valid |= ret | ATTR_FORCE;
    if (length != i_size_read(d->d_inode))
        newattrs.ia_valid |= ATTR_KILL_PRIV;
    ret = notify_change(d, &newattrs);
    return ret;
}

// Under mandatory locking a truncate writes the bytes between the old and
// the new end, whichever way it goes.
static int verify_truncate_locks(inode* i, file* f, loff_t length)
{
    if (!mandatory_lock(i))
        return 0;
    loff_t old = i_size_read(i);
    loff_t lo = min(old, length);
    loff_t hi = max(old, length);
    return locks_mandatory_area(2, i, f, lo, hi - lo);
}

extern "C" long vfs_truncate(path* p, loff_t length)
{
    inode* i = p->dentry->d_inode;
    long error;

    if (S_ISDIR(i->i_mode))
        return -EISDIR;
    if (!S_ISREG(i->i_mode))
        return -EINVAL;

    error = mnt_want_write(p->mnt);
    if (error)
        goto out;

    error = inode_permission(i, MAY_WRITE);
    if (error)
        goto mnt_drop_write_and_out;

    error = -EPERM;
    if (IS_APPEND(i))
        goto mnt_drop_write_and_out;

    error = get_write_access(i);
    if (error)
        goto mnt_drop_write_and_out;

    error = break_lease(i, O_WRONLY);
    if (error)
        goto put_write_and_out;

    error = verify_truncate_locks(i, nullptr, length);
    if (!error)
        error = do_truncate(p->dentry, length, 0, nullptr);

put_write_and_out:
    put_write_access(i);
mnt_drop_write_and_out:
    mnt_drop_write(p->mnt);
out:
    return error;
}

long do_sys_truncate(const char* pathname, loff_t length)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    path p;
    int error;

    if (length < 0)
        return -EINVAL;

retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (!error) {
        error = vfs_truncate(&p, length);
        path_put(&p);
    }
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

extern "C" long sys_truncate(const char* path_u, long length)
{
    return do_sys_truncate(path_u, length);
}

// The 64-bit length travels in an aligned pair of argument words.
extern "C" long sys_truncate64(const char* path_u, u32, u32 len_lo, u32 len_hi)
{
    return do_sys_truncate(path_u, ((loff_t)len_hi << 32) | len_lo);
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    inode* i;
    dentry* d;
    file* f;
    int fput_needed;
    int error;

    error = -EINVAL;
    if (length < 0)
        goto out;
    error = -EBADF;
    f = fget_light(fd, &fput_needed);
    if (!f)
        goto out;

    // A large-file open may cross the 32-bit limit.
    if (f->f_flags & O_LARGEFILE)
        small = 0;

    d = f->f_path.dentry;
    i = d->d_inode;
    error = -EINVAL;
    if (!S_ISREG(i->i_mode) || !(f->f_mode & FMODE_WRITE))
        goto out_putf;

    error = -EINVAL;
    if (small && length > MAX_NON_LFS)
        goto out_putf;

    error = -EPERM;
    if (IS_APPEND(i))
        goto out_putf;

    sb_start_write(i->i_sb);
    error = verify_truncate_locks(i, f, length);
    if (!error)
        error = do_truncate(d, length, ATTR_MTIME | ATTR_CTIME, f);
    sb_end_write(i->i_sb);
out_putf:
    fput_light(f, fput_needed);
out:
    return error;
}

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length)
{
    return do_sys_ftruncate(fd, length, 1);
}

extern "C" long sys_ftruncate64(unsigned int fd, u32, u32 len_lo, u32 len_hi)
{
    return do_sys_ftruncate(fd, ((loff_t)len_hi << 32) | len_lo, 0);
}

extern "C" int do_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    inode* i = file_inode(f);
    long ret;

    if (offset < 0 || len <= 0)
        return -EINVAL;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;

    // Punching a hole never changes the size.
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;

    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;

    if ((mode & FALLOC_FL_PUNCH_HOLE) && IS_APPEND(i))
        return -EPERM;

    if (IS_IMMUTABLE(i))
        return -EPERM;

    if (S_ISFIFO(i->i_mode))
        return -ESPIPE;

    if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode))
        return -ENODEV;

    // The end must fit and may not overflow.
    if (((offset + len) > i->i_sb->s_maxbytes) || ((offset + len) < 0))
        return -EFBIG;

    if (!f->f_op || !f->f_op->fallocate)
        return -EOPNOTSUPP;

    // Each ->fallocate drops the set-id bits as write() does, under the
    // i_mutex it changes the file under and after its own refusals.
    sb_start_write(i->i_sb);
    ret = f->f_op->fallocate(f, mode, offset, len);
    sb_end_write(i->i_sb);
    return ret;
}

extern "C" long sys_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi)
{
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    long error = -EBADF;

    if (f) {
        error = do_fallocate(f, mode, ((loff_t)off_hi << 32) | off_lo,
                             ((loff_t)len_hi << 32) | len_lo);
        fput_light(f, fput_needed);
    }
    return error;
}

// Access checks with the real ids.

extern "C" long sys_faccessat(int dfd, const char* filename_u, int mode)
{
    const cred* old_cred;
    cred* override_cred;
    path p;
    inode* i;
    int res;
    unsigned int lookup_flags = LOOKUP_FOLLOW;

    if (mode & ~S_IRWXO)
        return -EINVAL;

    override_cred = prepare_creds();
    if (!override_cred)
        return -ENOMEM;

    override_cred->fs_uid = override_cred->real_uid;
    override_cred->fs_gid = override_cred->real_gid;

    // Unless the set-uid fix-up is switched off, root's real identity
    // keeps its capabilities and everyone else's loses them.
    if (!(override_cred->secure_bits & SECBIT_NO_SETUID_FIXUP)) {
        if (override_cred->real_uid != 0) {
            kernel_cap_t empty = CAP_EMPTY_SET;
            override_cred->caps_effective = empty;
        } else {
            override_cred->caps_effective = override_cred->caps_permitted;
        }
    }

    old_cred = override_creds(override_cred);
retry:
    res = user_path_at(dfd, filename_u, lookup_flags, &p);
    if (res)
        goto out;

    i = p.dentry->d_inode;

    if ((mode & MAY_EXEC) && S_ISREG(i->i_mode)) {
        res = -EACCES;
        if (p.mnt->mnt_flags & MNT_NOEXEC)
            goto out_path_release;
    }

    res = inode_permission(i, mode | MAY_ACCESS);
    if (res || !(mode & S_IWOTH) || special_file(i->i_mode))
        goto out_path_release;
    // Writing is asked about: a read-only mount refuses it even when the
    // permission bits would allow.
    if (__mnt_is_readonly(p.mnt))
        res = -EROFS;

out_path_release:
    path_put(&p);
    if (retry_estale(res, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    revert_creds(old_cred);
    put_cred(override_cred);
    return res;
}

extern "C" long sys_access(const char* filename_u, int mode)
{
    return sys_faccessat(AT_FDCWD, filename_u, mode);
}

// Working directory and root.

extern "C" long sys_chdir(const char* filename_u)
{
    path p;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    error = user_path_at(AT_FDCWD, filename_u, lookup_flags, &p);
    if (error)
        goto out;

    error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (error)
        goto dput_and_out;

    set_fs_pwd(current->fs_ctx, &p);

dput_and_out:
    path_put(&p);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    return error;
}

extern "C" long sys_fchdir(unsigned int fd)
{
    file* f;
    inode* i;
    int error;
    int fput_needed;

    error = -EBADF;
    f = fget_raw_light(fd, &fput_needed);
    if (!f)
        goto out;

    i = file_inode(f);

    error = -ENOTDIR;
    if (!S_ISDIR(i->i_mode))
        goto out_putf;

    error = inode_permission(i, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs_ctx, &f->f_path);
out_putf:
    fput_light(f, fput_needed);
out:
    return error;
}

extern "C" long sys_chroot(const char* filename_u)
{
    path p;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
retry:
    error = user_path_at(AT_FDCWD, filename_u, lookup_flags, &p);
    if (error)
        goto out;

    error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (error)
        goto dput_and_out;

    error = -EPERM;
    if (!nsown_capable(CAP_SYS_CHROOT))
        goto dput_and_out;

    set_fs_root(current->fs_ctx, &p);
    error = 0;
dput_and_out:
    path_put(&p);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    return error;
}

// Mode and owner.

static int chmod_common(path* p, umode_t mode)
{
    inode* i = p->dentry->d_inode;
    iattr newattrs;
    int error;

    error = mnt_want_write(p->mnt);
    if (error)
        return error;
    mutex_lock(&i->i_mutex);
    newattrs.ia_mode = (mode & S_IALLUGO) | (i->i_mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    error = notify_change(p->dentry, &newattrs);
    mutex_unlock(&i->i_mutex);
    mnt_drop_write(p->mnt);
    return error;
}

extern "C" long sys_fchmod(unsigned int fd, umode_t mode)
{
    file* f = fget(fd);
    int err = -EBADF;

    if (f) {
        err = chmod_common(&f->f_path, mode);
        fput(f);
    }
    return err;
}

extern "C" long sys_fchmodat(int dfd, const char* filename_u, umode_t mode)
{
    path p;
    int error;
    unsigned int lookup_flags = LOOKUP_FOLLOW;
retry:
    error = user_path_at(dfd, filename_u, lookup_flags, &p);
    if (!error) {
        error = chmod_common(&p, mode);
        path_put(&p);
        if (retry_estale(error, lookup_flags)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

extern "C" long sys_chmod(const char* filename_u, umode_t mode)
{
    return sys_fchmodat(AT_FDCWD, filename_u, mode);
}

static int chown_common(path* p, uid_t user, gid_t group)
{
    inode* i = p->dentry->d_inode;
    int error;
    iattr newattrs;

    newattrs.ia_valid = ATTR_CTIME;
    if (user != (uid_t)-1) {
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = user;
    }
    if (group != (gid_t)-1) {
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = group;
    }
    if (!S_ISDIR(i->i_mode))
        newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    mutex_guard g(&i->i_mutex);
    error = notify_change(p->dentry, &newattrs);
    return error;
}

extern "C" long sys_fchownat(int dfd, const char* filename_u, uid_t user, gid_t group, int flag)
{
    path p;
    int error = -EINVAL;
    int lookup_flags;

    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        goto out;

    lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
retry:
    error = user_path_at(dfd, filename_u, lookup_flags, &p);
    if (error)
        goto out;
    error = mnt_want_write(p.mnt);
    if (error)
        goto out_release;
    error = chown_common(&p, user, group);
    mnt_drop_write(p.mnt);
out_release:
    path_put(&p);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    return error;
}

extern "C" long sys_chown(const char* filename_u, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename_u, user, group, 0);
}

extern "C" long sys_lchown(const char* filename_u, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename_u, user, group, AT_SYMLINK_NOFOLLOW);
}

extern "C" long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    int fput_needed;
    file* f = fget_light(fd, &fput_needed);
    int error = -EBADF;

    if (!f)
        goto out;

    error = mnt_want_write_file(f);
    if (error)
        goto out_fput;
    error = chown_common(&f->f_path, user, group);
    mnt_drop_write_file(f);
out_fput:
    fput_light(f, fput_needed);
out:
    return error;
}

// Opening.

extern "C" int open_check_o_direct(file* f)
{
    // Direct I/O needs a mapping that offers it (or execute-in-place).
    if (f->f_flags & O_DIRECT) {
        if (!f->f_mapping->a_ops ||
            (!f->f_mapping->a_ops->direct_IO && !f->f_mapping->a_ops->direct_mem))
            return -EINVAL;
    }
    return 0;
}

extern "C" int do_dentry_open(file* f, int (*open)(inode*, file*))
{
    static const file_operations empty_fops_for_path = {};
    inode* i;
    int error;

    f->f_mode = OPEN_FMODE(f->f_flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;

    if (unlikely(f->f_flags & O_PATH))
        f->f_mode = FMODE_PATH;

    path_get(&f->f_path);
    i = f->f_inode = f->f_path.dentry->d_inode;
    if (f->f_mode & FMODE_WRITE) {
        error = get_write_access(i);
        if (error)
            goto cleanup_file;
        if (!special_file(i->i_mode)) {
            error = __mnt_want_write(f->f_path.mnt);
            if (error) {
                put_write_access(i);
                goto cleanup_file;
            }
        }
    }

    f->f_mapping = i->i_mapping;
    file_sb_list_add(f, i->i_sb);

    if (unlikely(f->f_mode & FMODE_PATH)) {
        f->f_op = &empty_fops_for_path;
        return 0;
    }

    // A module being removed leaves the file without operations.
    f->f_op = fops_get(i->i_fop);

    error = break_lease(i, f->f_flags);
    if (error)
        goto cleanup_all;

    if (!open && f->f_op)
        open = f->f_op->open;
    if (open) {
        error = open(i, f);
        if (error)
            goto cleanup_all;
    }

    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    // After open, which may have changed the mapping (a block device's).
    file_sample_errors(f);

    file_ra_state_init(&f->f_readahead, f->f_mapping->a_host->i_mapping);
    return 0;

cleanup_all:
    fops_put(f->f_op);
    file_sb_list_del(f);
    if (f->f_mode & FMODE_WRITE) {
        put_write_access(i);
        if (!special_file(i->i_mode))
            __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

extern "C" int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened)
{
    int error;
    BUG_ON(*opened & FILE_OPENED);

    f->f_path.dentry = d;
    error = do_dentry_open(f, open);
    if (!error)
        *opened |= FILE_OPENED;
    return error;
}

extern "C" int finish_no_open(file* f, dentry* d)
{
    f->f_path.dentry = d;
    return 1;
}

extern "C" file* dentry_open(const path* p, int flags, const cred*)
{
    int error;
    file* f;

    BUG_ON(!p->mnt);

    f = get_empty_filp();
    if (!IS_ERR(f)) {
        f->f_flags = flags;
        f->f_path = *p;
        error = do_dentry_open(f, nullptr);
        if (!error) {
            error = open_check_o_direct(f);
            if (error) {
                fput(f);
                f = ERR_PTR(error);
            }
        } else {
            put_filp(f);
            f = ERR_PTR(error);
        }
    }
    return f;
}

// The access masks by the two low open flags.
static constexpr int acc_mode_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE,
                                          MAY_READ | MAY_WRITE};

int build_open_flags(int flags, umode_t mode, open_flags* op)
{
    int lookup_flags = 0;
    int acc_mode;

    if (flags & O_CREAT)
        op->of_mode = (mode & S_IALLUGO) | S_IFREG;
    else
        op->of_mode = 0;

    // The no-notify bit is the kernel's own; close-on-exec belongs to the
    // descriptor.
    flags &= ~(__FMODE_NONOTIFY | O_CLOEXEC);

    if (flags & __O_SYNC)
        flags |= O_DSYNC;

    if (flags & O_PATH) {
        // A path-only open: no I/O, so no checks and no creation.
        lookup_flags = flags & (O_DIRECTORY | O_NOFOLLOW);
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    } else {
        acc_mode = MAY_OPEN | acc_mode_table[flags & O_ACCMODE];
    }

    op->of_open_flag = flags;

    // Truncation needs write permission even on a read-only open.
    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;

    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;

    op->of_acc_mode = acc_mode;

    op->of_intent = flags & O_PATH ? 0 : LOOKUP_OPEN;

    if (flags & O_CREAT) {
        op->of_intent |= LOOKUP_CREATE;
        if (flags & O_EXCL)
            op->of_intent |= LOOKUP_EXCL;
    }

    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    return lookup_flags;
}

extern "C" file* file_open_name(filename* name, int flags, umode_t mode)
{
    open_flags op;
    int lookup = build_open_flags(flags, mode, &op);
    return do_filp_open(AT_FDCWD, name, &op, lookup);
}

extern "C" file* filp_open(const char* filename_k, int flags, umode_t mode)
{
    filename name = {filename_k, nullptr, false};
    return file_open_name(&name, flags, mode);
}

extern "C" file* file_open_root(dentry* d, vfsmount* mnt, const char* filename_k, int flags)
{
    open_flags op;
    int lookup = build_open_flags(flags, 0, &op);
    if (flags & O_CREAT)
        return ERR_PTR(-EINVAL);
    if (!filename_k && (flags & O_DIRECTORY))
        if (!d->d_inode->i_op->lookup)
            return ERR_PTR(-ENOTDIR);
    return do_file_open_root(d, mnt, filename_k, &op, lookup);
}

extern "C" long do_sys_open(int dfd, const char* filename_u, int flags, umode_t mode)
{
    open_flags op;
    int lookup = build_open_flags(flags, mode, &op);
    filename* tmp = getname(filename_u);
    int fd = PTR_ERR(tmp);

    if (!IS_ERR(tmp)) {
        fd = get_unused_fd_flags(flags);
        if (fd >= 0) {
            file* f = do_filp_open(dfd, tmp, &op, lookup);
            if (IS_ERR(f)) {
                put_unused_fd(fd);
                fd = PTR_ERR(f);
            } else {
                fsnotify_open(f);
                fd_install(fd, f);
            }
        }
        putname(tmp);
    }
    return fd;
}

extern "C" long sys_open(const char* filename_u, int flags, umode_t mode)
{
    return do_sys_open(AT_FDCWD, filename_u, flags, mode);
}

extern "C" long sys_openat(int dfd, const char* filename_u, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename_u, flags, mode);
}

extern "C" long sys_creat(const char* pathname, umode_t mode)
{
    return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// Closing.

extern "C" int filp_close(file* filp, void* id)
{
    int retval = 0;

    if (!file_count(filp)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }

    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);

    if (likely(!(filp->f_mode & FMODE_PATH))) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}

extern "C" long sys_close(unsigned int fd)
{
    int retval = __close_fd(current->file_table, fd);

    // The descriptor is gone already: the call must not be restarted.
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR ||
                 retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}

extern "C" long sys_vhangup(void)
{
    if (capable(CAP_SYS_TTY_CONFIG)) {
        tty_vhangup_self();
        return 0;
    }
    return -EPERM;
}

extern "C" int generic_file_open(inode*, file* filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(file_inode(filp)) > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

extern "C" int nonseekable_open(inode*, file* filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

EXPORT_SYMBOL(dentry_open);
EXPORT_SYMBOL(file_open_root);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(finish_no_open);
EXPORT_SYMBOL(finish_open);
EXPORT_SYMBOL(generic_file_open);
EXPORT_SYMBOL(nonseekable_open);
EXPORT_SYMBOL(sys_close);
EXPORT_SYMBOL(vfs_truncate);
