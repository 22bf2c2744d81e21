// A task's filesystem context: root, working directory and creation mask.
// Lock-free path walks read the two paths under the sequence count, so
// every change is made inside it.
#include "internal.h"
#include <drelm/fs_struct.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/export.h>

extern "C" {
fs_struct init_fs = {1, {}, SEQCNT_ZERO, 022, 0, {}, {}};
}

extern "C" kmem_cache* fs_cachep;

extern "C" int current_umask(void) { return current->fs_ctx->fs_umask; }

extern "C" void set_fs_root(fs_struct* fs, const path* p)
{
    path old_root;

    path_get(p);
    spin_lock(&fs->fs_lock);
    write_seqcount_begin(&fs->fs_seq);
    old_root = fs->fs_root;
    fs->fs_root = *p;
    write_seqcount_end(&fs->fs_seq);
    spin_unlock(&fs->fs_lock);
    if (old_root.dentry)
        path_put(&old_root);
}

extern "C" void set_fs_pwd(fs_struct* fs, const path* p)
{
    path old_pwd;

    path_get(p);
    spin_lock(&fs->fs_lock);
    write_seqcount_begin(&fs->fs_seq);
    old_pwd = fs->fs_pwd;
    fs->fs_pwd = *p;
    write_seqcount_end(&fs->fs_seq);
    spin_unlock(&fs->fs_lock);
    if (old_pwd.dentry)
        path_put(&old_pwd);
}

static inline int replace_path(path* p, const path* old, const path* nw)
{
    if (likely(p->dentry != old->dentry || p->mnt != old->mnt))
        return 0;
    *p = *nw;
    return 1;
}

extern "C" void chroot_fs_refs(const path* old_root, const path* new_root)
{
    task_struct* g;
    int count = 0;

    read_lock(&tasklist_lock);
    g = &init_task;
    do {
        task_struct* p = g;
        do {
            task_lock(p);
            fs_struct* fs = p->fs_ctx;
            if (fs) {
                int hits = 0;
                spin_lock(&fs->fs_lock);
                write_seqcount_begin(&fs->fs_seq);
                hits += replace_path(&fs->fs_root, old_root, new_root);
                hits += replace_path(&fs->fs_pwd, old_root, new_root);
                write_seqcount_end(&fs->fs_seq);
                while (hits--) {
                    count++;
                    path_get(new_root);
                }
                spin_unlock(&fs->fs_lock);
            }
            task_unlock(p);
            p = list_entry(p->group_threads.next, task_struct, group_threads);
        } while (p != g);
        g = next_task(g);
    } while (g != &init_task);
    read_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}

extern "C" void free_fs_struct(fs_struct* fs)
{
    path_put(&fs->fs_root);
    path_put(&fs->fs_pwd);
    kmem_cache_free(fs_cachep, fs);
}

extern "C" void exit_fs(task_struct* tsk)
{
    fs_struct* fs = tsk->fs_ctx;

    if (fs) {
        int kill;
        task_lock(tsk);
        spin_lock(&fs->fs_lock);
        tsk->fs_ctx = nullptr;
        kill = !--fs->fs_users;
        spin_unlock(&fs->fs_lock);
        task_unlock(tsk);
        if (kill)
            free_fs_struct(fs);
    }
}

extern "C" fs_struct* copy_fs_struct(fs_struct* old)
{
    fs_struct* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (fs) {
        fs->fs_users = 1;
        fs->fs_in_exec = 0;
        spin_lock_init(&fs->fs_lock);
        seqcount_init(&fs->fs_seq);
        fs->fs_umask = old->fs_umask;

        spin_lock(&old->fs_lock);
        fs->fs_root = old->fs_root;
        path_get(&fs->fs_root);
        fs->fs_pwd = old->fs_pwd;
        path_get(&fs->fs_pwd);
        spin_unlock(&old->fs_lock);
    }
    return fs;
}

extern "C" int unshare_fs_struct(void)
{
    fs_struct* fs = current->fs_ctx;
    fs_struct* new_fs = copy_fs_struct(fs);
    int kill;

    if (!new_fs)
        return -ENOMEM;

    task_lock(current);
    spin_lock(&fs->fs_lock);
    kill = !--fs->fs_users;
    current->fs_ctx = new_fs;
    spin_unlock(&fs->fs_lock);
    task_unlock(current);

    if (kill)
        free_fs_struct(fs);
    return 0;
}

EXPORT_SYMBOL(current_umask);
EXPORT_SYMBOL(unshare_fs_struct);
