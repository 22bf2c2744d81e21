// Directory operations: creating, linking, removing and renaming entries
// through the directory's inode operations, the rename lock order, the
// system calls built on them, and symbolic links kept in the page cache.
#include "internal.h"
#include "mount.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fs_struct.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/writeback.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>

extern "C" {
int sysctl_protected_hardlinks = 0;
}

extern "C" int vfs_create(inode* dir, dentry* d, umode_t mode, bool want_excl)
{
    int error = may_create(dir, d);
    if (error)
        return error;

    if (!dir->i_op->create)
        return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = dir->i_op->create(dir, d, mode, want_excl);
    if (!error)
        fsnotify_create(dir, d, 0);
    return error;
}

extern "C" int vfs_mknod(inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    int error = may_create(dir, d);
    if (error)
        return error;

    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;

    if (!dir->i_op->mknod)
        return -EPERM;

    error = dir->i_op->mknod(dir, d, mode, dev);
    if (!error)
        fsnotify_create(dir, d, 0);
    return error;
}

extern "C" int vfs_mkdir(inode* dir, dentry* d, umode_t mode)
{
    int error = may_create(dir, d);
    unsigned max_links = dir->i_sb->s_max_links;

    if (error)
        return error;

    if (!dir->i_op->mkdir)
        return -EPERM;

    mode &= (S_IRWXUGO | S_ISVTX);

    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;

    error = dir->i_op->mkdir(dir, d, mode);
    if (!error)
        fsnotify_create(dir, d, FS_ISDIR);
    return error;
}

// Prunes a directory's unused children and, when only the caller uses it,
// takes it off the hash (for filesystems' rmdir and rename).
extern "C" void dentry_unhash(dentry* d)
{
    shrink_dcache_parent(d);
    spin_lock_guard g(&d->d_lock);
    if (d->d_count == 1)
        __d_drop(d);
}

extern "C" int vfs_rmdir(inode* dir, dentry* d)
{
    int error = may_delete(dir, d, true);
    if (error)
        return error;

    if (!dir->i_op->rmdir)
        return -EPERM;

    dget(d);
    mutex_lock(&d->d_inode->i_mutex);

    error = -EBUSY;
    if (d_mountpoint(d))
        goto out;

    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (error)
        goto out;

    d->d_inode->i_flags |= S_DEAD;
    dont_mount(d);

out:
    mutex_unlock(&d->d_inode->i_mutex);
    dput(d);
    if (!error)
        d_delete(d);
    return error;
}

extern "C" int vfs_unlink(inode* dir, dentry* d)
{
    int error = may_delete(dir, d, false);
    if (error)
        return error;

    if (!dir->i_op->unlink)
        return -EPERM;

    mutex_lock(&d->d_inode->i_mutex);
    if (d_mountpoint(d)) {
        error = -EBUSY;
    } else {
        error = dir->i_op->unlink(dir, d);
        if (!error)
            dont_mount(d);
    }
    mutex_unlock(&d->d_inode->i_mutex);

    // A name renamed aside while open has nothing to report.
    if (!error && !(d->d_flags & DCACHE_NFSFS_RENAMED)) {
        fsnotify_link_count(d->d_inode);
        d_delete(d);
    }
    return error;
}

extern "C" int vfs_symlink(inode* dir, dentry* d, const char* oldname)
{
    int error = may_create(dir, d);
    if (error)
        return error;

    if (!dir->i_op->symlink)
        return -EPERM;

    error = dir->i_op->symlink(dir, d, oldname);
    if (!error)
        fsnotify_create(dir, d, 0);
    return error;
}

extern "C" int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry)
{
    inode* i = old_dentry->d_inode;
    unsigned max_links = dir->i_sb->s_max_links;
    int error;

    if (!i)
        return -ENOENT;

    error = may_create(dir, new_dentry);
    if (error)
        return error;

    if (dir->i_sb != i->i_sb)
        return -EXDEV;

    // Append-only and immutable files cannot get new names.
    if (IS_APPEND(i) || IS_IMMUTABLE(i))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(i->i_mode))
        return -EPERM;

    mutex_lock(&i->i_mutex);
    // The file was unlinked meanwhile.
    if (i->i_nlink == 0)
        error = -ENOENT;
    else if (max_links && i->i_nlink >= max_links)
        error = -EMLINK;
    else
        error = dir->i_op->link(old_dentry, dir, new_dentry);
    mutex_unlock(&i->i_mutex);
    if (!error) {
        fsnotify_link_count(i);
        fsnotify_create(dir, new_dentry, 0);
    }
    return error;
}

// Renames.

static int vfs_rename_dir(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    int error = 0;
    inode* target = new_dentry->d_inode;
    unsigned max_links = new_dir->i_sb->s_max_links;

    // A directory moving elsewhere changes its ".." entry.
    if (new_dir != old_dir) {
        error = inode_permission(old_dentry->d_inode, MAY_WRITE);
        if (error)
            return error;
    }

    dget(new_dentry);
    if (target)
        mutex_lock(&target->i_mutex);

    error = -EBUSY;
    if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        goto out;

    error = -EMLINK;
    if (max_links && !target && new_dir != old_dir && new_dir->i_nlink >= max_links)
        goto out;

    if (target)
        shrink_dcache_parent(new_dentry);
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        goto out;

    if (target) {
        target->i_flags |= S_DEAD;
        dont_mount(new_dentry);
    }
out:
    if (target)
        mutex_unlock(&target->i_mutex);
    dput(new_dentry);
    if (!error)
        if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
            d_move(old_dentry, new_dentry);
    return error;
}

static int vfs_rename_other(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    inode* target = new_dentry->d_inode;
    int error;

    dget(new_dentry);
    if (target)
        mutex_lock(&target->i_mutex);

    error = -EBUSY;
    if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
        goto out;

    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        goto out;

    if (target)
        dont_mount(new_dentry);
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
        d_move(old_dentry, new_dentry);
out:
    if (target)
        mutex_unlock(&target->i_mutex);
    dput(new_dentry);
    return error;
}

extern "C" int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    int error;
    bool is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
    char* old_name = nullptr;
    inode* source = old_dentry->d_inode;
    inode* target = new_dentry->d_inode;

    // Two names of one inode: nothing to do.
    if (old_dentry->d_inode == new_dentry->d_inode)
        return 0;

    error = may_delete(old_dir, old_dentry, is_dir);
    if (error)
        return error;

    if (!new_dentry->d_inode)
        error = may_create(new_dir, new_dentry);
    else
        error = may_delete(new_dir, new_dentry, is_dir);
    if (error)
        return error;

    if (!old_dir->i_op->rename)
        return -EPERM;

    // A failed copy only leaves the event without a name.
    old_name = kstrdup(reinterpret_cast<const char*>(old_dentry->d_name.name), GFP_KERNEL);

    if (is_dir)
        error = vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry);
    else
        error = vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry);
    if (!error) {
        u32 cookie = fsnotify_get_cookie();
        u32 isdir = is_dir ? FS_ISDIR : 0;
        u32 old_mask = FS_MOVED_FROM | FS_EVENT_ON_CHILD | isdir;
        if (old_dir == new_dir)
            old_mask |= FS_DN_RENAME;
        fsnotify(old_dir, old_mask, source, FSNOTIFY_EVENT_INODE,
                 reinterpret_cast<const unsigned char*>(old_name), cookie);
        fsnotify(new_dir, FS_MOVED_TO | FS_EVENT_ON_CHILD | isdir, source, FSNOTIFY_EVENT_INODE,
                 new_dentry->d_name.name, cookie);
        if (target)
            fsnotify_link_count(target);
        if (source)
            fsnotify(source, FS_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0);
    }
    kfree(old_name);
    return error;
}

extern "C" dentry* lock_rename(dentry* p1, dentry* p2)
{
    dentry* p;

    if (p1 == p2) {
        mutex_lock_nested(&p1->d_inode->i_mutex, 0);
        return nullptr;
    }

    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

    // The ancestor's mutex first.
    p = d_ancestor(p2, p1);
    if (p) {
        mutex_lock_nested(&p2->d_inode->i_mutex, 1);
        mutex_lock_nested(&p1->d_inode->i_mutex, 2);
        return p;
    }

    p = d_ancestor(p1, p2);
    if (p) {
        mutex_lock_nested(&p1->d_inode->i_mutex, 1);
        mutex_lock_nested(&p2->d_inode->i_mutex, 2);
        return p;
    }

    mutex_lock_nested(&p1->d_inode->i_mutex, 1);
    mutex_lock_nested(&p2->d_inode->i_mutex, 2);
    return nullptr;
}

extern "C" void unlock_rename(dentry* p1, dentry* p2)
{
    mutex_unlock(&p1->d_inode->i_mutex);
    if (p1 != p2) {
        mutex_unlock(&p2->d_inode->i_mutex);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// The system calls.

static int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

extern "C" long sys_mknodat(int dfd, const char* filename_u, umode_t mode, unsigned dev)
{
    dentry* d;
    path p;
    int error;
    unsigned int lookup_flags = 0;

    error = may_mknod(mode);
    if (error)
        return error;
retry:
    d = user_path_create(dfd, filename_u, &p, lookup_flags);
    if (IS_ERR(d))
        return PTR_ERR(d);

    if (!IS_POSIXACL(p.dentry->d_inode))
        mode &= ~current_umask();
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
        error = vfs_create(p.dentry->d_inode, d, mode, true);
        break;
    case S_IFCHR:
    case S_IFBLK:
        error = vfs_mknod(p.dentry->d_inode, d, mode, new_decode_dev(dev));
        break;
    case S_IFIFO:
    case S_IFSOCK:
        error = vfs_mknod(p.dentry->d_inode, d, mode, 0);
        break;
    }
    done_path_create(&p, d);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

extern "C" long sys_mknod(const char* filename_u, umode_t mode, unsigned dev)
{
    return sys_mknodat(AT_FDCWD, filename_u, mode, dev);
}

extern "C" long sys_mkdirat(int dfd, const char* pathname, umode_t mode)
{
    dentry* d;
    path p;
    int error;
    unsigned int lookup_flags = LOOKUP_DIRECTORY;

retry:
    d = user_path_create(dfd, pathname, &p, lookup_flags);
    if (IS_ERR(d))
        return PTR_ERR(d);

    if (!IS_POSIXACL(p.dentry->d_inode))
        mode &= ~current_umask();
    error = vfs_mkdir(p.dentry->d_inode, d, mode);
    done_path_create(&p, d);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

extern "C" long sys_mkdir(const char* pathname, umode_t mode)
{
    return sys_mkdirat(AT_FDCWD, pathname, mode);
}

static long do_rmdir(int dfd, const char* pathname)
{
    int error = 0;
    filename* name;
    dentry* d;
    nameidata nd;
    unsigned int lookup_flags = 0;

retry:
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);

    switch (nd.nd_last_type) {
    case LAST_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case LAST_DOT:
        error = -EINVAL;
        goto exit1;
    case LAST_ROOT:
        error = -EBUSY;
        goto exit1;
    }

    nd.nd_flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.nd_path.mnt);
    if (error)
        goto exit1;

    mutex_lock_nested(&nd.nd_path.dentry->d_inode->i_mutex, 1);
    d = __lookup_hash(&nd.nd_last, nd.nd_path.dentry, nd.nd_flags);
    error = PTR_ERR(d);
    if (IS_ERR(d))
        goto exit2;
    if (!d->d_inode) {
        error = -ENOENT;
        goto exit3;
    }
    error = vfs_rmdir(nd.nd_path.dentry->d_inode, d);
exit3:
    dput(d);
exit2:
    mutex_unlock(&nd.nd_path.dentry->d_inode->i_mutex);
    mnt_drop_write(nd.nd_path.mnt);
exit1:
    path_put(&nd.nd_path);
    putname(name);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

extern "C" long sys_rmdir(const char* pathname)
{
    return do_rmdir(AT_FDCWD, pathname);
}

static long do_unlinkat(int dfd, const char* pathname)
{
    int error;
    filename* name;
    dentry* d;
    nameidata nd;
    inode* i = nullptr;
    unsigned int lookup_flags = 0;

retry:
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);

    error = -EISDIR;
    if (nd.nd_last_type != LAST_NORM)
        goto exit1;

    nd.nd_flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.nd_path.mnt);
    if (error)
        goto exit1;

    mutex_lock_nested(&nd.nd_path.dentry->d_inode->i_mutex, 1);
    d = __lookup_hash(&nd.nd_last, nd.nd_path.dentry, nd.nd_flags);
    error = PTR_ERR(d);
    if (!IS_ERR(d)) {
        // A trailing slash: only directories have those.
        if (nd.nd_last.name[nd.nd_last.len] || !d->d_inode) {
            if (!d->d_inode)
                error = -ENOENT;
            else if (S_ISDIR(d->d_inode->i_mode))
                error = -EISDIR;
            else
                error = -ENOTDIR;
            goto exit2;
        }
        i = d->d_inode;
        ihold(i);
        error = vfs_unlink(nd.nd_path.dentry->d_inode, d);
    exit2:
        dput(d);
    }
    mutex_unlock(&nd.nd_path.dentry->d_inode->i_mutex);
    // The final release of an unlinked inode never runs under the
    // parent's mutex.
    if (i)
        iput(i);
    i = nullptr;
    mnt_drop_write(nd.nd_path.mnt);
exit1:
    path_put(&nd.nd_path);
    putname(name);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

extern "C" long sys_unlinkat(int dfd, const char* pathname, int flag)
{
    if ((flag & ~AT_REMOVEDIR) != 0)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, pathname);
}

extern "C" long sys_unlink(const char* pathname)
{
    return do_unlinkat(AT_FDCWD, pathname);
}

extern "C" long sys_symlinkat(const char* oldname, int newdfd, const char* newname)
{
    int error;
    filename* from;
    dentry* d;
    path p;
    unsigned int lookup_flags = 0;

    from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
retry:
    d = user_path_create(newdfd, newname, &p, lookup_flags);
    error = PTR_ERR(d);
    if (IS_ERR(d))
        goto out_putname;

    error = vfs_symlink(p.dentry->d_inode, d, from->fn_name);
    done_path_create(&p, d);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out_putname:
    putname(from);
    return error;
}

extern "C" long sys_symlink(const char* oldname, const char* newname)
{
    return sys_symlinkat(oldname, AT_FDCWD, newname);
}

// A hard link to a file the caller neither owns nor may read and write is
// refused when the protection is on.
static bool safe_hardlink_source(inode* i)
{
    umode_t mode = i->i_mode;

    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    if (inode_permission(i, MAY_READ | MAY_WRITE))
        return false;
    return true;
}

static int may_linkat(path* link)
{
    inode* i;

    if (!sysctl_protected_hardlinks)
        return 0;

    i = link->dentry->d_inode;

    if (current_fsuid() == i->i_uid || safe_hardlink_source(i) || capable(CAP_FOWNER))
        return 0;
    return -EPERM;
}

extern "C" long sys_linkat(int olddfd, const char* oldname, int newdfd, const char* newname,
                           int flags)
{
    dentry* new_dentry;
    path old_path;
    path new_path;
    int how = 0;
    int error;

    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    // Linking an open file by its descriptor needs the read-search
    // override.
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = LOOKUP_EMPTY;
    }

    if (flags & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;
retry:
    error = user_path_at(olddfd, oldname, how, &old_path);
    if (error)
        return error;

    new_dentry = user_path_create(newdfd, newname, &new_path, (how & LOOKUP_REVAL));
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;

    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = may_linkat(&old_path);
    if (unlikely(error))
        goto out_dput;
    error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (retry_estale(error, how)) {
        path_put(&old_path);
        how |= LOOKUP_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return error;
}

extern "C" long sys_link(const char* oldname, const char* newname)
{
    return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

extern "C" long sys_renameat(int olddfd, const char* oldname, int newdfd, const char* newname)
{
    dentry* old_dir;
    dentry* new_dir;
    dentry* old_dentry;
    dentry* new_dentry;
    dentry* trap;
    nameidata oldnd, newnd;
    filename* from;
    filename* to;
    unsigned int lookup_flags = 0;
    bool should_retry = false;
    int error;

retry:
    from = user_path_parent(olddfd, oldname, &oldnd, lookup_flags);
    if (IS_ERR(from)) {
        error = PTR_ERR(from);
        goto exit;
    }

    to = user_path_parent(newdfd, newname, &newnd, lookup_flags);
    if (IS_ERR(to)) {
        error = PTR_ERR(to);
        goto exit1;
    }

    error = -EXDEV;
    if (oldnd.nd_path.mnt != newnd.nd_path.mnt)
        goto exit2;

    old_dir = oldnd.nd_path.dentry;
    error = -EBUSY;
    if (oldnd.nd_last_type != LAST_NORM)
        goto exit2;

    new_dir = newnd.nd_path.dentry;
    if (newnd.nd_last_type != LAST_NORM)
        goto exit2;

    error = mnt_want_write(oldnd.nd_path.mnt);
    if (error)
        goto exit2;

    oldnd.nd_flags &= ~LOOKUP_PARENT;
    newnd.nd_flags &= ~LOOKUP_PARENT;
    newnd.nd_flags |= LOOKUP_RENAME_TARGET;

    trap = lock_rename(new_dir, old_dir);

    old_dentry = __lookup_hash(&oldnd.nd_last, old_dir, oldnd.nd_flags);
    error = PTR_ERR(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (!old_dentry->d_inode)
        goto exit4;
    // Trailing slashes only for directories.
    if (!S_ISDIR(old_dentry->d_inode->i_mode)) {
        error = -ENOTDIR;
        if (oldnd.nd_last.name[oldnd.nd_last.len])
            goto exit4;
        if (newnd.nd_last.name[newnd.nd_last.len])
            goto exit4;
    }
    // The source is an ancestor of the target.
    error = -EINVAL;
    if (old_dentry == trap)
        goto exit4;
    new_dentry = __lookup_hash(&newnd.nd_last, new_dir, newnd.nd_flags);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    // The target is an ancestor of the source.
    error = -ENOTEMPTY;
    if (new_dentry == trap)
        goto exit5;

    error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(new_dir, old_dir);
    mnt_drop_write(oldnd.nd_path.mnt);
exit2:
    if (retry_estale(error, lookup_flags))
        should_retry = true;
    path_put(&newnd.nd_path);
    putname(to);
exit1:
    path_put(&oldnd.nd_path);
    putname(from);
    if (should_retry) {
        should_retry = false;
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
exit:
    return error;
}

extern "C" long sys_rename(const char* oldname, const char* newname)
{
    return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}

// Symbolic links kept in the page cache: the body, without its terminating
// zero, at the start of page 0; i_size is its length.

static char* page_getlink(dentry* d, page** ppage)
{
    char* kaddr;
    page* p;
    struct address_space* mapping = d->d_inode->i_mapping;

    p = read_cache_page(mapping, 0, reinterpret_cast<filler_t*>(mapping->a_ops->readpage), nullptr);
    if (IS_ERR(p))
        return ERR_CAST(p);
    *ppage = p;
    kaddr = static_cast<char*>(page_address(p));
    // Terminated even when the size is corrupt.
    kaddr[min<loff_t>(i_size_read(d->d_inode), PAGE_SIZE - 1)] = '\0';
    return kaddr;
}

extern "C" int vfs_readlink(dentry*, char* buffer, int buflen, const char* link)
{
    int len = PTR_ERR(link);
    if (IS_ERR(link))
        return len;

    len = strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        len = -EFAULT;
    return len;
}

extern "C" int page_readlink(dentry* d, char* buffer, int buflen)
{
    page* p = nullptr;
    int res = vfs_readlink(d, buffer, buflen, page_getlink(d, &p));
    if (p)
        put_page(p);
    return res;
}

extern "C" void* page_follow_link_light(dentry* d, nameidata* nd)
{
    page* p = nullptr;
    nd_set_link(nd, page_getlink(d, &p));
    return p;
}

extern "C" void page_put_link(dentry*, nameidata*, void* cookie)
{
    page* p = static_cast<page*>(cookie);
    if (p)
        put_page(p);
}

extern "C" int generic_readlink(dentry* d, char* buffer, int buflen)
{
    nameidata nd;
    void* cookie;
    int res;

    nd.nd_depth = 0;
    cookie = d->d_inode->i_op->follow_link(d, &nd);
    if (IS_ERR(cookie))
        return PTR_ERR(cookie);

    res = vfs_readlink(d, buffer, buflen, nd_get_link(&nd));
    if (d->d_inode->i_op->put_link)
        d->d_inode->i_op->put_link(d, &nd, cookie);
    return res;
}

extern "C" int __page_symlink(inode* i, const char* symname, int len, int nofs)
{
    struct address_space* mapping = i->i_mapping;
    page* p;
    void* fsdata;
    int err;
    char* kaddr;
    unsigned int flags = AOP_FLAG_UNINTERRUPTIBLE;
    if (nofs)
        flags |= AOP_FLAG_NOFS;

retry:
    err = pagecache_write_begin(nullptr, mapping, 0, len - 1, flags, &p, &fsdata);
    if (err)
        goto fail;

    kaddr = static_cast<char*>(page_address(p));
    memcpy(kaddr, symname, len - 1);
    flush_dcache_page(p);

    err = pagecache_write_end(nullptr, mapping, 0, len - 1, len - 1, p, fsdata);
    if (err < 0)
        goto fail;
    if (err < len - 1)
        goto retry;

    mark_inode_dirty(i);
    return 0;
fail:
    return err;
}

extern "C" int page_symlink(inode* i, const char* symname, int len)
{
    return __page_symlink(i, symname, len, !(mapping_gfp_mask(i->i_mapping) & GFP_CAN_FS));
}

extern "C" {
const inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};
}
