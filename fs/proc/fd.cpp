// The "fd" and "fdinfo" directories of a process or thread: one link per
// open descriptor pointing at the open file's path, and one text file per
// descriptor with its position and flags.
#include "internal.h"

#include <drelm/fcntl.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <asm/bitops.h>

static int seq_show(seq_file* m, void*)
{
    auto* i = static_cast<inode*>(m->seq_private);
    int f_flags = 0;
    file* f = nullptr;

    task_struct* task = get_proc_task(i);
    if (!task)
        return -ENOENT;
    files_struct* files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;

    int fd = PROC_I(i)->fd;
    spin_lock(&files->ff_lock);
    f = fcheck_files(files, fd);
    if (f) {
        fdtable* fdt = files_fdtable(files);
        f_flags = f->f_flags;
        if (test_bit(fd, fdt->fdt_cloexec))
            f_flags |= O_CLOEXEC;
        get_file(f);
    }
    spin_unlock(&files->ff_lock);
    put_files_struct(files);

    if (!f)
        return -ENOENT;

    seq_printf(m, "pos:\t%lli\nflags:\t0%o\n", (long long)f->f_pos, f_flags);
    int ret = 0;
    if (f->f_op && f->f_op->show_fdinfo)
        ret = f->f_op->show_fdinfo(m, f);
    fput(f);
    return ret;
}

static int seq_fdinfo_open(inode* i, file* f) { return single_open(f, seq_show, i); }

static const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

static int tid_fd_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;

    inode* i = d->d_inode;
    task_struct* task = get_proc_task(i);
    int fd = PROC_I(i)->fd;

    if (task) {
        files_struct* files = get_files_struct(task);
        if (files) {
            rcu_read_lock();
            file* f = fcheck_files(files, fd);
            if (f) {
                unsigned f_mode = f->f_mode;
                rcu_read_unlock();
                put_files_struct(files);

                task_dump_owner(task, &i->i_uid, &i->i_gid);
                if (S_ISLNK(i->i_mode)) {
                    unsigned i_mode = S_IFLNK;
                    if (f_mode & FMODE_READ)
                        i_mode |= S_IRUSR | S_IXUSR;
                    if (f_mode & FMODE_WRITE)
                        i_mode |= S_IWUSR | S_IXUSR;
                    i->i_mode = i_mode;
                }
                put_task_struct(task);
                return 1;
            }
            rcu_read_unlock();
            put_files_struct(files);
        }
        put_task_struct(task);
    }
    d_drop(d);
    return 0;
}

static const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

static int proc_fd_link(dentry* d, path* p)
{
    int ret = -ENOENT;
    task_struct* task = get_proc_task(d->d_inode);
    if (!task)
        return ret;
    files_struct* files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return ret;

    int fd = PROC_I(d->d_inode)->fd;
    spin_lock(&files->ff_lock);
    file* f = fcheck_files(files, fd);
    if (f) {
        *p = f->f_path;
        path_get(&f->f_path);
        ret = 0;
    }
    spin_unlock(&files->ff_lock);
    put_files_struct(files);
    return ret;
}

static dentry* proc_fd_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr)
{
    unsigned fd = static_cast<unsigned>(reinterpret_cast<unsigned long>(ptr));
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);

    proc_inode* ei = PROC_I(i);
    ei->fd = fd;
    i->i_mode = S_IFLNK;
    i->i_op = &proc_pid_link_inode_operations;
    i->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;

    d_set_d_op(d, &tid_fd_dentry_operations);
    d_add(d, i);
    // Closed since the listing saw it: no entry.
    if (tid_fd_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

static dentry* proc_fdinfo_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr)
{
    unsigned fd = static_cast<unsigned>(reinterpret_cast<unsigned long>(ptr));
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);

    PROC_I(i)->fd = fd;
    i->i_mode = S_IFREG | S_IRUSR;
    i->i_fop = &proc_fdinfo_file_operations;

    d_set_d_op(d, &tid_fd_dentry_operations);
    d_add(d, i);
    if (tid_fd_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

using fd_instantiate_t = dentry* (*)(inode*, dentry*, task_struct*, const void*);

static dentry* proc_lookupfd_common(inode* dir, dentry* d, fd_instantiate_t instantiate)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR(-ENOENT);

    dentry* result = ERR_PTR(-ENOENT);
    unsigned fd = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (fd != ~0U)
        result = instantiate(dir, d, task, reinterpret_cast<const void*>((unsigned long)fd));
    put_task_struct(task);
    return result;
}

static int proc_readfd_common(file* f, void* ctx, filldir_t filldir, fd_instantiate_t instantiate)
{
    dentry* d = f->f_path.dentry;
    inode* i = d->d_inode;
    task_struct* p = get_proc_task(i);
    if (!p)
        return -ENOENT;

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

    {
        files_struct* files = get_files_struct(p);
        if (!files)
            goto out;
        rcu_read_lock();
        for (unsigned fd = f->f_pos - 2; fd < files_fdtable(files)->fdt_max_fds;
             fd++, f->f_pos++) {
            if (!fcheck_files(files, fd))
                continue;
            rcu_read_unlock();

            char name[12];
            int len = snprintf(name, sizeof(name), "%d", fd);
            if (proc_fill_cache(f, ctx, filldir, name, len, instantiate, p,
                                reinterpret_cast<const void*>((unsigned long)fd)) < 0) {
                rcu_read_lock();
                break;
            }
            rcu_read_lock();
        }
        rcu_read_unlock();
        put_files_struct(files);
    }
out:
    put_task_struct(p);
    return 0;
}

static int proc_readfd(file* f, void* ctx, filldir_t filldir)
{
    return proc_readfd_common(f, ctx, filldir, proc_fd_instantiate);
}

extern "C" const file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_readfd,
};

static dentry* proc_lookupfd(inode* dir, dentry* d, unsigned int)
{
    return proc_lookupfd_common(dir, d, proc_fd_instantiate);
}

// A thread may always read its own "fd" directory, whatever its mode says.
static int proc_fd_permission(inode* i, int mask)
{
    int rv = generic_permission(i, mask);
    if (rv == 0)
        return 0;
    if (task_pid(current) == proc_pid(i))
        rv = 0;
    return rv;
}

extern "C" const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

static dentry* proc_lookupfdinfo(inode* dir, dentry* d, unsigned int)
{
    return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(file* f, void* ctx, filldir_t filldir)
{
    return proc_readfd_common(f, ctx, filldir, proc_fdinfo_instantiate);
}

extern "C" const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

extern "C" const file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_readfdinfo,
};
