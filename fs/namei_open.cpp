// Opening a file by name: the walk to the parent of the last component,
// then the last component itself (lookup, creation, exclusive creation,
// final links, trailing slashes), the open and the truncation at open.
#include "internal.h"
#include "mount.h"
#include <drelm/fs_struct.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/file.h>

// The dentry of a file while a filesystem's atomic open runs: the
// operation must replace it.
#define OPEN_DENTRY_NOT_SET (reinterpret_cast<dentry*>(~0UL))

// Internal result for a dentry that turned out stale at open time. do_last retries on it once, and
// path_openat turns what is left into -ECHILD or -ESTALE, so 518 does not leave this code.
#define EOPENSTALE 518

// Cuts an opened file to length zero. do_last calls it as its last step, after the permission
// checks and with write access to the mount still held, so an open refused earlier leaves the
// contents intact.
int handle_truncate(file* filp)
{
    path* p = &filp->f_path;
    inode* i = p->dentry->d_inode;
    // Fails while writing to the inode is denied, as for the text of a running program. Once it
    // succeeds, both outcomes below must reach put_write_access.
    int error = get_write_access(i);
    if (error)
        return error;

    error = 0;
    if (mandatory_lock(i))
        error = locks_mandatory_locked(i);
    if (!error)
        error = do_truncate(p->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(i);
    return error;
}

static inline int open_to_namei_flags(int flag)
{
    // Access mode 3 is passed on as 2, which is O_RDWR. The low bits are known to be 3, so the
    // subtraction borrows nothing from the other flags: octal 0103 becomes 0102.
    if ((flag & O_ACCMODE) == 3)
        flag--;
    return flag;
}

static int may_o_create(path* dir, dentry*, umode_t)
{
    // A new name changes the directory, so the parent needs write and search permission. The
    // dentry and the mode play no part in the answer.
    return inode_permission(dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
}

// The filesystem's one-call lookup, creation and open.  The parent's
// i_mutex is held.
static int atomic_open(nameidata* nd, dentry* d, path* p, file* f, const open_flags* op,
                       bool got_write, bool need_lookup, int* opened)
{
    inode* dir = nd->nd_path.dentry->d_inode;
    unsigned open_flag = open_to_namei_flags(op->of_open_flag);
    umode_t mode;
    int error;
    int acc_mode;
    int create_error = 0;

    // lookup_open has already sent cached dentries with an inode elsewhere, so only negative or
    // not yet looked-up ones arrive here.
    BUG_ON(d->d_inode);

    // The directory may have been removed before its mutex was taken, and nothing may be added to
    // a dead one.
    if (unlikely(IS_DEADDIR(dir))) {
        error = -ENOENT;
        goto out;
    }

    mode = op->of_mode;
    // With POSIX ACLs a default ACL may take the place of the umask, so the filesystem has to
    // decide. Otherwise 0666 with umask 022 becomes 0644 here.
    if ((open_flag & O_CREAT) && !IS_POSIXACL(dir))
        mode &= ~current_umask();

    if ((open_flag & O_EXCL) && (open_flag & O_CREAT)) {
        // Exclusive creation can succeed only with a new file, which has nothing to cut.
        open_flag &= ~O_TRUNC;
        *opened |= FILE_CREATED;
    }

    // Without write access nothing may be created or changed; the open of
    // an existing file may still succeed, so only remember the error.
    if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE) != O_RDONLY) &&
        unlikely(!got_write)) {
        // Writing or truncating without creation: leave the name to a plain lookup and let do_last
        // make its usual checks on the result.
        if (!(open_flag & O_CREAT))
            goto no_open;
        if (open_flag & (O_EXCL | O_TRUNC)) {
            create_error = -EROFS;
            goto no_open;
        }
        // Plain O_CREAT can still open an existing file, so only the creation is taken out of the
        // request. If the filesystem then answers -ENOENT, that becomes -EROFS below.
        create_error = -EROFS;
        open_flag &= ~O_CREAT;
    }

    if (open_flag & O_CREAT) {
        error = may_o_create(&nd->nd_path, d, mode);
        if (error) {
            // The same fallback for a caller who may not add names to this directory but may well
            // open a file already in it.
            create_error = error;
            if (open_flag & O_EXCL)
                goto no_open;
            open_flag &= ~O_CREAT;
        }
    }

    if (nd->nd_flags & LOOKUP_DIRECTORY)
        open_flag |= O_DIRECTORY;

    // The marker lets the code below tell three results apart: untouched (a filesystem error),
    // null (keep using d), or another dentry to use instead of d.
    f->f_path.dentry = OPEN_DENTRY_NOT_SET;
    f->f_path.mnt = nd->nd_path.mnt;
    error = dir->i_op->atomic_open(dir, d, f, open_flag, mode, opened);
    if (error < 0) {
        // The filesystem was never asked to create, so a missing name is reported with the reason
        // why creation was dropped.
        if (create_error && error == -ENOENT)
            error = create_error;
        goto out;
    }

    acc_mode = op->of_acc_mode;
    // A new file is not checked against its own mode: creating one with mode 0444 and O_RDWR must
    // still give a writable descriptor.
    if (*opened & FILE_CREATED) {
        fsnotify_create(dir, d, 0);
        acc_mode = MAY_OPEN;
    }

    if (error) {
        // Looked up but not opened.
        if (WARN_ON(f->f_path.dentry == OPEN_DENTRY_NOT_SET)) {
            error = -EIO;
            goto out;
        }
        // The filesystem's dentry replaces d together with its reference, so that exactly one
        // reference is later put or handed to p.
        if (f->f_path.dentry) {
            dput(d);
            d = f->f_path.dentry;
        }
        if (create_error && d->d_inode == nullptr) {
            error = create_error;
            goto out;
        }
        goto looked_up;
    }

    // Opened: the filesystem did the lookup and the open.
    error = may_open(&f->f_path, acc_mode, open_flag);
    // The file is open by now and needs fput; the put_filp in path_openat is only for files
    // without FILE_OPENED.
    if (error)
        fput(f);

out:
    // Success passes here too. p is not filled in that case, so the lookup's reference has to be
    // dropped here.
    dput(d);
    return error;

no_open:
    if (need_lookup) {
        d = lookup_real(dir, d, nd->nd_flags);
        if (IS_ERR(d))
            return PTR_ERR(d);

        // Without O_EXCL the remembered error counts if the name is missing or if an existing
        // regular file was to be truncated. Any other existing file goes on to be opened.
        if (create_error) {
            int o_flag = op->of_open_flag;
            error = create_error;
            if ((o_flag & O_EXCL)) {
                if (!d->d_inode)
                    goto out;
            } else if (!d->d_inode) {
                goto out;
            } else if ((o_flag & O_TRUNC) && S_ISREG(d->d_inode->i_mode)) {
                goto out;
            }
            // The later checks give the right error.
        }
    }
looked_up:
    // The reference to d moves to p, and 1 tells do_last that the open itself is still to be done.
    p->dentry = d;
    p->mnt = nd->nd_path.mnt;
    return 1;
}

// Looks up, and creates if asked, the last component.  Returns 0 when an
// atomic open opened it, 1 with the path to open, or an error.  The
// parent's i_mutex is held.
static int lookup_open(nameidata* nd, path* p, file* f, const open_flags* op, bool got_write,
                       int* opened)
{
    dentry* dir = nd->nd_path.dentry;
    inode* dir_inode = dir->d_inode;
    dentry* d;
    int error;
    bool need_lookup;

    *opened &= ~FILE_CREATED;
    // need_lookup means the cache could not answer. A cached negative dentry leaves it false with
    // no inode, so creation can follow without asking the filesystem again.
    d = lookup_dcache(&nd->nd_last, dir, nd->nd_flags, &need_lookup);
    if (IS_ERR(d))
        return PTR_ERR(d);

    // A cached positive dentry is opened later.
    if (!need_lookup && d->d_inode)
        goto out_no_open;

    if ((nd->nd_flags & LOOKUP_OPEN) && dir_inode->i_op->atomic_open)
        return atomic_open(nd, d, p, f, op, got_write, need_lookup, opened);

    if (need_lookup) {
        BUG_ON(d->d_inode);
        d = lookup_real(dir_inode, d, nd->nd_flags);
        if (IS_ERR(d))
            return PTR_ERR(d);
    }

    // A negative dentry to create.
    if (!d->d_inode && (op->of_open_flag & O_CREAT)) {
        umode_t mode = op->of_mode;
        if (!IS_POSIXACL(dir->d_inode))
            mode &= ~current_umask();
        // Tested before FILE_CREATED is set, so a refused creation is not reported as a new file.
        if (!got_write) {
            error = -EROFS;
            goto out_dput;
        }
        *opened |= FILE_CREATED;
        error = vfs_create(dir->d_inode, d, mode, nd->nd_flags & LOOKUP_EXCL);
        if (error)
            goto out_dput;
    }
out_no_open:
    p->dentry = d;
    p->mnt = nd->nd_path.mnt;
    return 1;

out_dput:
    dput(d);
    return error;
}

// The last component of an open.
static int do_last(nameidata* nd, path* p, file* f, const open_flags* op, int* opened)
{
    dentry* dir = nd->nd_path.dentry;
    int open_flag = op->of_open_flag;
    bool will_truncate = (open_flag & O_TRUNC) != 0;
    bool got_write = false;
    int acc_mode = op->of_acc_mode;
    inode* i;
    bool symlink_ok = false;
    path save_parent = {nullptr, nullptr};
    bool retried = false;
    int error;

    // The walk so far stopped at the parent. From here on the flags describe the final component,
    // with the open and create intent put back after path_openat cleared it for a link.
    nd->nd_flags &= ~LOOKUP_PARENT;
    nd->nd_flags |= op->of_intent;

    switch (nd->nd_last_type) {
    case LAST_DOTDOT:
        // -ECHILD makes do_filp_open start again with references. This failure and those of
        // complete_walk return directly and so skip the terminate_walk at out.
        if (nd->nd_flags & LOOKUP_RCU) {
            if (follow_dotdot_rcu(nd))
                return -ECHILD;
        } else {
            follow_dotdot(nd);
        }
        [[fallthrough]];
    case LAST_DOT:
    case LAST_ROOT:
        error = complete_walk(nd);
        if (error)
            return error;
        // These names can only be directories, which O_CREAT cannot open.
        if (open_flag & O_CREAT) {
            error = -EISDIR;
            goto out;
        }
        goto finish_open;
    case LAST_BIND:
        error = complete_walk(nd);
        if (error)
            return error;
        goto finish_open;
    }

    if (!(open_flag & O_CREAT)) {
        // The name is not cut off at its length, so the character there shows a trailing slash:
        // "foo/" has length 3 and '/' at index 3. The result must then be a directory, even
        // through a final link.
        if (nd->nd_last.name[nd->nd_last.len])
            nd->nd_flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        // O_PATH without following opens the link itself instead of returning it to path_openat.
        if ((open_flag & O_PATH) && !(nd->nd_flags & LOOKUP_FOLLOW))
            symlink_ok = true;
        // The common case: found in the cache, perhaps still without locks.
        error = lookup_fast(nd, p, &i);
        if (likely(!error))
            goto finish_lookup;

        // A positive result means the cache could not settle the name and the slow lookup under
        // the mutex has to.
        if (error < 0)
            goto out;

        BUG_ON(nd->nd_inode != dir->d_inode);
    } else {
        // Creation needs references and the parent's mutex.
        error = complete_walk(nd);
        if (error)
            return error;

        // This path creates regular files only, so a trailing slash is refused before any lookup.
        error = -EISDIR;
        if (nd->nd_last.name[nd->nd_last.len])
            goto out;
    }

retry_lookup:
    // Taken before the mutex because mnt_want_write can wait for a frozen filesystem, and waiting
    // with i_mutex held would block everyone else in the directory.
    if (op->of_open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
        error = mnt_want_write(nd->nd_path.mnt);
        if (!error)
            got_write = true;
        // A read-only mount is only an error if something must be
        // created or changed, which lookup_open decides.
    }
    mutex_lock(&dir->d_inode->i_mutex);
    error = lookup_open(nd, p, f, op, got_write, opened);
    mutex_unlock(&dir->d_inode->i_mutex);

    if (error <= 0) {
        if (error)
            goto out;

        // The atomic open is complete. Only an existing regular file is still to be cut, under the
        // write access taken above.
        if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(f)->i_mode))
            will_truncate = false;

        goto opened;
    }

    if (*opened & FILE_CREATED) {
        // Nothing to truncate and no write permission to check on a file
        // just made.
        open_flag &= ~O_TRUNC;
        will_truncate = false;
        acc_mode = MAY_OPEN;
        path_to_nameidata(p, nd);
        goto finish_open_created;
    }

    // Only a lookup happened: write access is not needed any more.
    if (got_write) {
        mnt_drop_write(nd->nd_path.mnt);
        got_write = false;
    }

    // Tested before mounts and links are followed, so a dangling symlink also counts as existing.
    error = -EEXIST;
    if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))
        goto exit_dput;

    error = follow_managed(p, nd->nd_flags);
    if (error < 0)
        goto exit_dput;

    // A positive result means a mount was crossed, which complete_walk has to know about.
    if (error)
        nd->nd_flags |= LOOKUP_JUMPED;

    BUG_ON(nd->nd_flags & LOOKUP_RCU);
    i = p->dentry->d_inode;
finish_lookup:
    error = -ENOENT;
    if (!i) {
        path_to_nameidata(p, nd);
        goto out;
    }

    if (should_follow_link(i, !symlink_ok)) {
        // Following a link may sleep, so the lock-free walk must first turn into one that holds
        // references.
        if (nd->nd_flags & LOOKUP_RCU) {
            if (unlikely(unlazy_walk(nd, p->dentry))) {
                error = -ECHILD;
                goto out;
            }
        }
        BUG_ON(i != p->dentry->d_inode);
        // nd and p stay held for path_openat, which follows the link and calls do_last again.
        return 1;
    }

    // Keep the parent for a retry of a stale open on the same mount.
    if ((nd->nd_flags & LOOKUP_RCU) || nd->nd_path.mnt != p->mnt) {
        path_to_nameidata(p, nd);
    } else {
        // The parent's dentry reference moves to save_parent and p's moves into nd. Both paths now
        // hold the same mount, hence the extra mntget.
        save_parent.dentry = nd->nd_path.dentry;
        save_parent.mnt = mntget(p->mnt);
        nd->nd_path.dentry = p->dentry;
    }
    nd->nd_inode = i;
    // The position may have been reached by a jump.
    error = complete_walk(nd);
    if (error) {
        path_put(&save_parent);
        return error;
    }
    error = -EISDIR;
    if ((open_flag & O_CREAT) && S_ISDIR(nd->nd_inode->i_mode))
        goto out;
    error = -ENOTDIR;
    if ((nd->nd_flags & LOOKUP_DIRECTORY) && !can_lookup(nd->nd_inode))
        goto out;
finish_open:
    if (!S_ISREG(nd->nd_inode->i_mode))
        will_truncate = false;

    if (will_truncate) {
        // Unlike the attempt before the lookup, this failure is final, since the truncation cannot
        // be left out.
        error = mnt_want_write(nd->nd_path.mnt);
        if (error)
            goto out;
        got_write = true;
    }
// A new file enters here with its write access still held, so the mount cannot turn read-only
// between the creation and the open.
finish_open_created:
    error = may_open(&nd->nd_path, acc_mode, open_flag);
    if (error)
        goto out;
    f->f_path.mnt = nd->nd_path.mnt;
    error = finish_open(f, nd->nd_path.dentry, nullptr, opened);
    if (error) {
        if (error == -EOPENSTALE)
            goto stale_open;
        goto out;
    }
opened:
    error = open_check_o_direct(f);
    if (error)
        goto exit_fput;
    if (will_truncate) {
        error = handle_truncate(f);
        if (error)
            goto exit_fput;
    }
out:
    if (got_write)
        mnt_drop_write(nd->nd_path.mnt);
    // save_parent may still be empty; putting a null pair does nothing.
    path_put(&save_parent);
    terminate_walk(nd);
    return error;

exit_dput:
    path_put_conditional(p, nd);
    goto out;
exit_fput:
    fput(f);
    goto out;

stale_open:
    // The filesystem found the dentry stale: look the name up once more
    // from the parent.
    if (!save_parent.dentry || retried)
        goto out;

    BUG_ON(save_parent.dentry != dir);
    path_put(&nd->nd_path);
    // The references move back into nd, so save_parent is cleared to keep out from putting them a
    // second time. retried limits this to one more round.
    nd->nd_path = save_parent;
    nd->nd_inode = dir->d_inode;
    save_parent.mnt = nullptr;
    save_parent.dentry = nullptr;
    if (got_write) {
        mnt_drop_write(nd->nd_path.mnt);
        got_write = false;
    }
    retried = true;
    goto retry_lookup;
}

static file* path_openat(int dfd, filename* pathname, nameidata* nd, const open_flags* op, int flags)
{
    file* base = nullptr;
    file* f;
    path p;
    int opened = 0;
    int error;

    f = get_empty_filp();
    if (IS_ERR(f))
        return f;

    // The file is allocated before the walk, so running out of files is noticed before anything
    // can be created.
    f->f_flags = op->of_open_flag;

    error = path_init(dfd, pathname->fn_name, flags | LOOKUP_PARENT, nd, &base);
    if (unlikely(error))
        goto out;

    current->total_link_count = 0;
    error = link_path_walk(pathname->fn_name, nd);
    if (unlikely(error))
        goto out;

    error = do_last(nd, &p, f, op, &opened);
    // Each round handles one final link: its target is walked up to the parent, then do_last
    // treats the target's last name like the original one.
    while (unlikely(error > 0)) {
        // do_last overwrites p, while put_link still needs the link's own path afterwards.
        path link = p;
        void* cookie;
        // The last component is a link that must not be followed. do_last returned without ending
        // the walk, so both paths are put here.
        if (!(nd->nd_flags & LOOKUP_FOLLOW)) {
            path_put_conditional(&p, nd);
            path_put(&nd->nd_path);
            error = -ELOOP;
            break;
        }
        error = may_follow_link(&link, nd);
        if (unlikely(error))
            break;
        nd->nd_flags |= LOOKUP_PARENT;
        // The intent belongs only to the final component, not to the walk through the link's
        // target; do_last sets it again.
        nd->nd_flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
        error = follow_link(&link, nd, &cookie);
        if (unlikely(error))
            break;
        error = do_last(nd, &p, f, op, &opened);
        put_link(nd, &link, cookie);
    }
out:
    // With LOOKUP_ROOT the root belongs to the caller and is not put here.
    if (nd->nd_root.mnt && !(nd->nd_flags & LOOKUP_ROOT))
        path_put(&nd->nd_root);
    if (base)
        fput(base);
    if (!(opened & FILE_OPENED)) {
        BUG_ON(!error);
        put_filp(f);
    }
    if (unlikely(error)) {
        // A stale result of the lock-free pass asks for a pass with references; from any later
        // pass it asks for full revalidation.
        if (error == -EOPENSTALE) {
            if (flags & LOOKUP_RCU)
                error = -ECHILD;
            else
                error = -ESTALE;
        }
        f = ERR_PTR(error);
    }
    return f;
}

file* do_filp_open(int dfd, filename* pathname, const open_flags* op, int flags)
{
    nameidata nd;
    file* filp;

    // Up to three passes, from cheapest to strictest: without references, with references, then
    // with cached names revalidated. Each later pass runs only on the error that asks for it.
    filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_RCU);
    if (unlikely(filp == ERR_PTR(-ECHILD)))
        filp = path_openat(dfd, pathname, &nd, op, flags);
    if (unlikely(filp == ERR_PTR(-ESTALE)))
        filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_REVAL);
    return filp;
}

file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_flags* op,
                        int flags)
{
    nameidata nd;
    file* f;
    filename fname = {name, nullptr, false};

    // path_openat starts from this root because of LOOKUP_ROOT, so no directory descriptor is
    // needed and -1 is passed.
    nd.nd_root.mnt = mnt;
    nd.nd_root.dentry = d;

    flags |= LOOKUP_ROOT;

    // A starting point that is itself a link is refused instead of being followed.
    if (d->d_inode->i_op->follow_link && (op->of_intent & LOOKUP_OPEN))
        return ERR_PTR(-ELOOP);

    f = path_openat(-1, &fname, &nd, op, flags | LOOKUP_RCU);
    if (unlikely(f == ERR_PTR(-ECHILD)))
        f = path_openat(-1, &fname, &nd, op, flags);
    if (unlikely(f == ERR_PTR(-ESTALE)))
        f = path_openat(-1, &fname, &nd, op, flags | LOOKUP_REVAL);
    return f;
}
