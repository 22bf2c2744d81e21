// The "ns" directory of a process: one link per namespace kind, resolving
// to a namespace file that setns and bind mounts use.
#include "internal.h"

#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/mnt_namespace.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/proc_ns.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>

static const ns_kind_operations* const ns_entries[] = {
    &mntns_operations,
};

static const file_operations ns_file_operations = {
    .llseek = no_llseek,
};

static const inode_operations ns_inode_operations = {
    .setattr = proc_setattr,
};

static int ns_delete_dentry(const dentry*) { return 1; }

static char* ns_dname(dentry* d, char* buffer, int buflen)
{
    inode* i = d->d_inode;
    const ns_kind_operations* ns_ops = PROC_I(i)->ns.ns_ops;
    return dynamic_dname(d, buffer, buflen, "%s:[%lu]", ns_ops->name, i->i_ino);
}

static const dentry_operations ns_dentry_operations = {
    .d_delete = ns_delete_dentry,
    .d_dname = ns_dname,
};

static dentry* proc_ns_get_dentry(super_block* sb, task_struct* task,
                                  const ns_kind_operations* ns_ops)
{
    static const qstr empty_name = QSTR_INIT("", 0);

    void* ns = ns_ops->get(task);
    if (!ns)
        return ERR_PTR(-ENOENT);

    dentry* d = d_alloc_pseudo(sb, &empty_name);
    if (!d) {
        ns_ops->put(ns);
        return ERR_PTR(-ENOMEM);
    }

    inode* i = iget_locked(sb, ns_ops->inum(ns));
    if (!i) {
        dput(d);
        ns_ops->put(ns);
        return ERR_PTR(-ENOMEM);
    }

    proc_inode* ei = PROC_I(i);
    if (i->i_state & I_NEW) {
        i->i_mtime = i->i_atime = i->i_ctime = current_kernel_time();
        i->i_op = &ns_inode_operations;
        i->i_mode = S_IFREG | S_IRUGO;
        i->i_fop = &ns_file_operations;
        ei->ns.ns_ops = ns_ops;
        ei->ns.ns = ns;
        unlock_new_inode(i);
    } else {
        // The existing inode keeps the reference it took when it was made.
        ns_ops->put(ns);
    }

    d_set_d_op(d, &ns_dentry_operations);
    dentry* result = d_instantiate_unique(d, i);
    if (result) {
        dput(d);
        d = result;
    }
    return d;
}

static void* proc_ns_follow_link(dentry* d, nameidata* nd)
{
    inode* i = d->d_inode;
    super_block* sb = i->i_sb;
    proc_inode* ei = PROC_I(i);
    void* error = ERR_PTR(-EACCES);

    task_struct* task = get_proc_task(i);
    if (!task)
        return error;

    if (proc_may_trace(task, PTRACE_MODE_READ)) {
        path ns_path;
        ns_path.dentry = proc_ns_get_dentry(sb, task, ei->ns.ns_ops);
        if (IS_ERR(ns_path.dentry)) {
            error = ERR_CAST(ns_path.dentry);
        } else {
            ns_path.mnt = mntget(nd->nd_path.mnt);
            nd_jump_link(nd, &ns_path);
            error = nullptr;
        }
    }
    put_task_struct(task);
    return error;
}

static int proc_ns_readlink(dentry* d, char* buffer, int buflen)
{
    inode* i = d->d_inode;
    proc_inode* ei = PROC_I(i);
    const ns_kind_operations* ns_ops = ei->ns.ns_ops;
    char name[50];
    int len = -EACCES;

    task_struct* task = get_proc_task(i);
    if (!task)
        return len;

    if (proc_may_trace(task, PTRACE_MODE_READ)) {
        len = -ENOENT;
        void* ns = ns_ops->get(task);
        if (ns) {
            snprintf(name, sizeof(name), "%s:[%u]", ns_ops->name, ns_ops->inum(ns));
            len = strlen(name);
            if (len > buflen)
                len = buflen;
            if (copy_to_user(buffer, name, len))
                len = -EFAULT;
            ns_ops->put(ns);
        }
    }
    put_task_struct(task);
    return len;
}

static const inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

static dentry* proc_ns_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr)
{
    auto* ns_ops = static_cast<const ns_kind_operations*>(ptr);
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);

    proc_inode* ei = PROC_I(i);
    i->i_mode = S_IFLNK | S_IRWXUGO;
    i->i_op = &proc_ns_link_inode_operations;
    ei->ns.ns_ops = ns_ops;

    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    if (pid_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

static int proc_ns_dir_readdir(file* f, void* ctx, filldir_t filldir)
{
    dentry* d = f->f_path.dentry;
    inode* i = d->d_inode;
    task_struct* task = get_proc_task(i);
    if (!task)
        return -ENOENT;

    int ret = 0;
    if (f->f_pos == 0) {
        if (filldir(ctx, ".", 1, 0, i->i_ino, DT_DIR) < 0)
            goto out;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        spin_lock(&d->d_lock);
        ino_t ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        if (filldir(ctx, "..", 2, 1, ino, DT_DIR) < 0)
            goto out;
        f->f_pos++;
    }
    for (loff_t n = f->f_pos - 2; n < (loff_t)ARRAY_SIZE(ns_entries); n++) {
        const ns_kind_operations* ops = ns_entries[n];
        if (proc_fill_cache(f, ctx, filldir, ops->name, strlen(ops->name), proc_ns_instantiate,
                            task, ops) < 0)
            goto out;
        f->f_pos++;
    }
    ret = 1;
out:
    put_task_struct(task);
    return ret;
}

extern "C" const file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .readdir = proc_ns_dir_readdir,
};

static dentry* proc_ns_dir_lookup(inode* dir, dentry* d, unsigned int)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR(-ENOENT);

    dentry* error = ERR_PTR(-ENOENT);
    unsigned int len = d->d_name.len;
    for (const ns_kind_operations* ops : ns_entries) {
        if (strlen(ops->name) != len)
            continue;
        if (!memcmp(d->d_name.name, ops->name, len)) {
            error = proc_ns_instantiate(dir, d, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return error;
}

extern "C" const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

extern "C" file* proc_ns_fget(int fd)
{
    file* f = fget(fd);
    if (!f)
        return ERR_PTR(-EBADF);
    if (f->f_op != &ns_file_operations) {
        fput(f);
        return ERR_PTR(-EINVAL);
    }
    return f;
}

extern "C" bool proc_ns_inode(inode* i) { return i->i_fop == &ns_file_operations; }

extern "C" proc_ns* get_proc_ns(inode* i) { return &PROC_I(i)->ns; }
