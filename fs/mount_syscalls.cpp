// The calls that change mount trees: mount with its remount, bind,
// propagation, move and new-mount forms, umount, and pivot_root.
#include "internal.h"
#include "mount.h"
#include <drelm/capability.h>
#include <drelm/fcntl.h>
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/namei.h>
#include <drelm/nsproxy.h>
#include <drelm/proc_ns.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

// Per-mount bits of the mount(2) flag word that never reach a superblock:
// nosuid, nodev, noexec, noatime, nodiratime, relatime, kernmount,
// strictatime and the two internal superblock states.
static constexpr unsigned long MS_PER_MOUNT_BITS = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME |
                                                   MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT |
                                                   MS_STRICTATIME | MS_BORN | MS_ACTIVE;
static constexpr unsigned long MS_PROPAGATION = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
static_assert(~MS_PER_MOUNT_BITS == 0x9e9ff3f1UL);

// Changing mounts needs CAP_SYS_ADMIN in the user namespace that owns the
// caller's mount namespace.
static bool may_mount(void)
{
    return ns_capable(current->ns_set->mnt_ns->user_ns, CAP_SYS_ADMIN);
}

static bool tree_contains_unbindable(mount* mnt)
{
    for (mount* p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// A bind-mount-only change of the read-only state.
static int change_mount_flags(vfsmount* mnt, int ms_flags)
{
    bool readonly_request = ms_flags & MS_RDONLY;
    if (readonly_request == (__mnt_is_readonly(mnt) != 0))
        return 0;
    if (readonly_request)
        return make_mount_readonly(real_mount(mnt));
    clear_mount_readonly(real_mount(mnt));
    return 0;
}

static int do_remount(path* p, int flags, int mnt_flags, void* data)
{
    super_block* sb = p->mnt->mnt_sb;
    mount* mnt = real_mount(p->mnt);
    int err;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (p->dentry != p->mnt->mnt_root)
        return -EINVAL;

    down_write(&sb->s_umount);
    if (flags & MS_BIND)
        err = change_mount_flags(p->mnt, flags);
    else if (!capable(CAP_SYS_ADMIN))
        err = -EPERM;
    else
        err = do_remount_sb(sb, flags & ~(MS_PER_MOUNT_BITS | MS_REMOUNT), data, 0);
    if (!err) {
        br_write_lock(&vfsmount_lock);
        mnt_flags |= mnt->mnt.mnt_flags & MNT_PROPAGATION_MASK;
        mnt->mnt.mnt_flags = mnt_flags;
        br_write_unlock(&vfsmount_lock);
    }
    up_write(&sb->s_umount);
    if (!err) {
        br_write_lock(&vfsmount_lock);
        mark_namespace_changed(mnt->mnt_ns);
        br_write_unlock(&vfsmount_lock);
    }
    return err;
}

// A mount-namespace file may only be bound into an older namespace, so a
// namespace can never end up holding a reference to itself.
static bool mnt_ns_loop(path* p)
{
    inode* i = p->dentry->d_inode;
    if (!proc_ns_inode(i))
        return false;
    proc_ns* ei = get_proc_ns(i);
    if (ei->ns_ops != &mntns_operations)
        return false;
    mnt_namespace* mnt_ns = static_cast<mnt_namespace*>(ei->ns);
    return current->ns_set->mnt_ns->seq >= mnt_ns->seq;
}

static int do_loopback(path* p, const char* old_name, int recurse)
{
    LIST_HEAD(umount_list);
    path old_path;
    mount* mnt = nullptr;
    mount* old;
    int err;

    if (!old_name || !*old_name)
        return -EINVAL;
    err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;

    err = -EINVAL;
    if (mnt_ns_loop(&old_path))
        goto out;

    err = lock_mount(p);
    if (err)
        goto out;

    old = real_mount(old_path.mnt);

    err = -EINVAL;
    if (IS_MNT_UNBINDABLE(old))
        goto out2;
    if (!check_mnt(real_mount(p->mnt)) || old->mnt_ns != real_mount(p->mnt)->mnt_ns)
        goto out2;

    if (recurse)
        mnt = copy_tree(old, old_path.dentry, 0);
    else
        mnt = clone_mnt(old, old_path.dentry, 0);

    if (IS_ERR(mnt)) {
        err = PTR_ERR(mnt);
        goto out2;
    }

    err = graft_tree(mnt, p);
    if (err) {
        br_write_lock(&vfsmount_lock);
        umount_tree(mnt, 0, &umount_list);
        br_write_unlock(&vfsmount_lock);
    }
out2:
    unlock_mount_point(p);
    release_mounts(&umount_list);
out:
    path_put(&old_path);
    return err;
}

// The propagation type asked for: exactly one of the four type bits, with
// nothing but MS_REC, MS_SILENT and per-mount bits beside it.
static int flags_to_propagation_type(int flags)
{
    unsigned long type = flags & ~(MS_REC | MS_SILENT | MS_PER_MOUNT_BITS);
    if (!type || (type & (type - 1)) || (type & ~MS_PROPAGATION))
        return 0;
    return (int)type;
}

static int do_change_type(path* p, int flag)
{
    mount* mnt = real_mount(p->mnt);
    int recurse = flag & MS_REC;
    int type;
    int err = 0;

    if (p->dentry != p->mnt->mnt_root)
        return -EINVAL;

    type = flags_to_propagation_type(flag);
    if (!type)
        return -EINVAL;

    rwsem_write_guard g(&namespace_sem);
    if (type == MS_SHARED) {
        err = invent_group_ids(mnt, recurse);
        if (err)
            return err;
    }

    br_write_lock(&vfsmount_lock);
    for (mount* m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
        change_mnt_propagation(m, type);
    br_write_unlock(&vfsmount_lock);

    return err;
}

static int do_move_mount(path* p, const char* old_name)
{
    path old_path, parent_path;
    mount* q;
    mount* old;
    int err;

    if (!old_name || !*old_name)
        return -EINVAL;
    err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
    if (err)
        return err;

    err = lock_mount(p);
    if (err < 0)
        goto out;

    old = real_mount(old_path.mnt);
    q = real_mount(p->mnt);

    err = -EINVAL;
    if (!check_mnt(q) || !check_mnt(old))
        goto out1;
    if (d_unlinked(p->dentry))
        goto out1;
    if (old_path.dentry != old_path.mnt->mnt_root)
        goto out1;
    if (!mnt_has_parent(old))
        goto out1;
    if (S_ISDIR(p->dentry->d_inode->i_mode) != S_ISDIR(old_path.dentry->d_inode->i_mode))
        goto out1;
    // Moving a mount out of a shared parent is not supported.
    if (IS_MNT_SHARED(old->mnt_parent))
        goto out1;
    // An unbindable subtree may not be propagated by a shared target.
    if (IS_MNT_SHARED(q) && tree_contains_unbindable(old))
        goto out1;

    err = -ELOOP;
    for (; mnt_has_parent(q); q = q->mnt_parent)
        if (q == old)
            goto out1;

    err = attach_recursive_mnt(old, p, &parent_path);
    if (err)
        goto out1;

    // A moved mount no longer expires on its own.
    list_del_init(&old->mnt_expire);
out1:
    unlock_mount_point(p);
out:
    if (!err)
        path_put(&parent_path);
    path_put(&old_path);
    return err;
}

static vfsmount* fs_set_subtype(vfsmount* mnt, const char* fstype)
{
    int err;
    const char* subtype = strchr(fstype, '.');
    if (subtype) {
        subtype++;
        err = -EINVAL;
        if (!subtype[0])
            goto err;
    } else {
        subtype = "";
    }

    mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
    err = -ENOMEM;
    if (!mnt->mnt_sb->s_subtype)
        goto err;
    return mnt;

err:
    mntput(mnt);
    return ERR_PTR(err);
}

static int do_new_mount(path* p, const char* fstype, int flags, int mnt_flags, const char* name,
                        void* data)
{
    if (!fstype)
        return -EINVAL;

    file_system_type* type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;

    vfsmount* mnt = vfs_kern_mount(type, flags, name, data);
    if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
        mnt = fs_set_subtype(mnt, fstype);

    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);

    int err = do_add_mount(real_mount(mnt), p, mnt_flags);
    if (err)
        mntput(mnt);
    return err;
}

extern "C" long do_mount(const char* dev_name, const char* dir_name, const char* type_page,
                         unsigned long flags, void* data_page)
{
    path p;
    int retval;
    int mnt_flags = 0;

    // The old magic number in the upper half is discarded with it.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;

    if (!dir_name || !*dir_name || strnlen(dir_name, PAGE_SIZE) == PAGE_SIZE)
        return -EINVAL;

    if (data_page)
        static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;

    retval = kern_path(dir_name, LOOKUP_FOLLOW, &p);
    if (retval)
        return retval;

    if (!may_mount()) {
        retval = -EPERM;
        goto dput_out;
    }

    // Access time is relative unless asked otherwise.
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;

    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;

    if (flags & MS_REMOUNT)
        retval = do_remount(&p, (int)flags, mnt_flags, data_page);
    else if (flags & MS_BIND)
        retval = do_loopback(&p, dev_name, flags & MS_REC);
    else if (flags & MS_PROPAGATION)
        retval = do_change_type(&p, (int)flags);
    else if (flags & MS_MOVE)
        retval = do_move_mount(&p, dev_name);
    else
        retval = do_new_mount(&p, type_page, (int)(flags & ~MS_PER_MOUNT_BITS), mnt_flags, dev_name,
                              data_page);
dput_out:
    path_put(&p);
    return retval;
}

static int copy_mount_string(const char* data, char** where)
{
    if (!data) {
        *where = nullptr;
        return 0;
    }
    char* tmp = strndup_user(data, PAGE_SIZE);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    *where = tmp;
    return 0;
}

// Copies up to n bytes one at a time, stopping at the first unreadable
// one; returns the number of bytes not copied.
static long exact_copy_from_user(void* to, const void* from, unsigned long n)
{
    char* t = static_cast<char*>(to);
    const char* f = static_cast<const char*>(from);

    if (!access_ok(VERIFY_READ, from, n))
        return (long)n;

    while (n) {
        char c;
        if (__get_user(c, f)) {
            memset(t, 0, n);
            break;
        }
        *t++ = c;
        f++;
        n--;
    }
    return (long)n;
}

// Mount options are one page at most: options near the end of the user
// address range are copied up to that end only, and options that are not
// entirely readable are copied as far as they go.
static int copy_mount_options(const void* data, unsigned long* where)
{
    *where = 0;
    if (!data)
        return 0;

    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;

    // For kernel callers the subtraction wraps and a whole page is taken.
    unsigned long size = TASK_SIZE - (unsigned long)data;
    if (size > PAGE_SIZE)
        size = PAGE_SIZE;

    long i = exact_copy_from_user(reinterpret_cast<void*>(page), data, size);
    if (!size || (unsigned long)i == size) {
        free_page(page);
        return -EFAULT;
    }
    if (i)
        memset(reinterpret_cast<char*>(page) + size - i, 0, i);
    if (size != PAGE_SIZE)
        memset(reinterpret_cast<char*>(page) + size, 0, PAGE_SIZE - size);
    *where = page;
    return 0;
}

extern "C" long sys_mount(const char* dev_name, const char* dir_name, const char* type,
                          unsigned long flags, void* data)
{
    int ret;
    char* kernel_type;
    filename* kernel_dir;
    char* kernel_dev;
    unsigned long data_page;

    ret = copy_mount_string(type, &kernel_type);
    if (ret < 0)
        goto out_type;

    kernel_dir = getname(dir_name);
    if (IS_ERR(kernel_dir)) {
        ret = PTR_ERR(kernel_dir);
        goto out_dir;
    }

    ret = copy_mount_string(dev_name, &kernel_dev);
    if (ret < 0)
        goto out_dev;

    ret = copy_mount_options(data, &data_page);
    if (ret < 0)
        goto out_data;

    ret = do_mount(kernel_dev, kernel_dir->fn_name, kernel_type, flags,
                   reinterpret_cast<void*>(data_page));

    free_page(data_page);
out_data:
    kfree(kernel_dev);
out_dev:
    putname(kernel_dir);
out_dir:
    kfree(kernel_type);
out_type:
    return ret;
}

// Collects idle automounted leaves below parent onto the graveyard.
static int select_submounts(mount* parent, list_head* graveyard)
{
    mount* this_parent = parent;
    list_head* next;
    int found = 0;

repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        list_head* tmp = next;
        mount* mnt = list_entry(tmp, mount, mnt_child);

        next = tmp->next;
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    // Back up to the parent and go on with its next child.
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

// namespace_sem and the writer side of vfsmount_lock are held.
static void shrink_submounts(mount* mnt, list_head* umounts)
{
    LIST_HEAD(graveyard);
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            mount* m = list_first_entry(&graveyard, mount, mnt_expire);
            mark_namespace_changed(m->mnt_ns);
            umount_tree(m, 1, umounts);
        }
    }
}

static int do_umount(mount* mnt, int flags)
{
    super_block* sb = mnt->mnt.mnt_sb;
    int retval;
    LIST_HEAD(umount_list);

    // An expiring unmount only goes ahead for a mount found unused by two
    // calls in a row.
    if (flags & MNT_EXPIRE) {
        if (&mnt->mnt == current->fs_ctx->fs_root.mnt || flags & (MNT_FORCE | MNT_DETACH))
            return -EINVAL;

        br_write_lock(&vfsmount_lock);
        if (mnt_get_count(mnt) != 2) {
            br_write_unlock(&vfsmount_lock);
            return -EBUSY;
        }
        br_write_unlock(&vfsmount_lock);

        if (!xchg(&mnt->mnt_expiry_mark, 1))
            return -EAGAIN;
    }

    if (flags & MNT_FORCE && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    // The caller's root is never unmounted here, only made read-only.
    if (&mnt->mnt == current->fs_ctx->fs_root.mnt && !(flags & MNT_DETACH)) {
        retval = 0;
        down_write(&sb->s_umount);
        if (!(sb->s_flags & MS_RDONLY))
            retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        return retval;
    }

    // The root of the namespace is attached to nothing: there is nothing
    // to detach it from.
    if (!mnt_has_parent(mnt))
        return -EINVAL;

    down_write(&namespace_sem);
    br_write_lock(&vfsmount_lock);
    event++;

    if (!(flags & MNT_DETACH))
        shrink_submounts(mnt, &umount_list);

    retval = -EBUSY;
    if (flags & MNT_DETACH || !propagate_mount_busy(mnt, 2)) {
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, 1, &umount_list);
        retval = 0;
    }
    br_write_unlock(&vfsmount_lock);
    up_write(&namespace_sem);
    release_mounts(&umount_list);
    return retval;
}

extern "C" long sys_umount(const char* name, int flags)
{
    path p;
    mount* mnt;
    int retval;
    unsigned int lookup_flags = 0;

    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;

    if (!may_mount())
        return -EPERM;

    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;

    retval = user_path_at(AT_FDCWD, name, lookup_flags, &p);
    if (retval)
        return retval;
    mnt = real_mount(p.mnt);
    retval = -EINVAL;
    if (p.dentry != p.mnt->mnt_root)
        goto dput_and_out;
    if (!check_mnt(mnt))
        goto dput_and_out;

    retval = do_umount(mnt, flags);
dput_and_out:
    // The reference is dropped without touching the expiry mark.
    dput(p.dentry);
    mntput_no_expire(mnt);
    return retval;
}

extern "C" long sys_oldumount(const char* name) { return sys_umount(name, 0); }

extern "C" long sys_pivot_root(const char* new_root, const char* put_old)
{
    path new_path, old, parent_path, root_parent, root;
    mount* new_mnt;
    mount* root_mnt;
    mount* old_mnt;
    int error;

    if (!may_mount())
        return -EPERM;

    error = user_path_dir(new_root, &new_path);
    if (error)
        goto out0;

    error = user_path_dir(put_old, &old);
    if (error)
        goto out1;

    get_fs_root(current->fs_ctx, &root);
    error = lock_mount(&old);
    if (error)
        goto out3;

    error = -EINVAL;
    new_mnt = real_mount(new_path.mnt);
    root_mnt = real_mount(root.mnt);
    old_mnt = real_mount(old.mnt);
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) ||
        IS_MNT_SHARED(root_mnt->mnt_parent))
        goto out4;
    if (!check_mnt(root_mnt) || new_mnt->mnt_ns != root_mnt->mnt_ns)
        goto out4;
    error = -ENOENT;
    if (d_unlinked(new_path.dentry))
        goto out4;
    if (d_unlinked(old.dentry))
        goto out4;
    error = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out4;
    error = -EINVAL;
    if (root.mnt->mnt_root != root.dentry)
        goto out4;  // not a mount point
    if (!mnt_has_parent(root_mnt))
        goto out4;  // not attached
    if (new_path.mnt->mnt_root != new_path.dentry)
        goto out4;  // not a mount point
    if (!mnt_has_parent(new_mnt))
        goto out4;  // not attached
    // put_old must lie under the new root.
    if (!is_path_reachable(old_mnt, old.dentry, &new_path))
        goto out4;

    br_write_lock(&vfsmount_lock);
    detach_mnt(new_mnt, &parent_path);
    detach_mnt(root_mnt, &root_parent);
    // The old root goes under put_old, the new root where the old one was.
    attach_mnt(root_mnt, &old);
    attach_mnt(new_mnt, &root_parent);
    mark_namespace_changed(current->ns_set->mnt_ns);
    br_write_unlock(&vfsmount_lock);
    chroot_fs_refs(&root, &new_path);
    error = 0;
out4:
    unlock_mount_point(&old);
    if (!error) {
        path_put(&root_parent);
        path_put(&parent_path);
    }
out3:
    path_put(&root);
    path_put(&old);
out1:
    path_put(&new_path);
out0:
    return error;
}
