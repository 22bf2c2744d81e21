// /proc inodes: the record behind each of them, its cache, the superblock
// operations and the inode made for an entry of the /proc tree.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/rcupdate.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/capability.h>
#include <drelm/timekeeping.h>
#include <drelm/sysctl.h>

static kmem_cache* proc_inode_cachep;

static inode* proc_alloc_inode(super_block*)
{
    auto* ei = static_cast<proc_inode*>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    ei->pid_ref = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns.ns = nullptr;
    ei->ns.ns_ops = nullptr;
    inode* i = &ei->vfs_inode;
    i->i_mtime = i->i_atime = i->i_ctime = current_kernel_time();
    return i;
}

static void proc_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(i));
}

static void proc_destroy_inode(inode* i) { call_rcu_sched(&i->i_rcu, proc_i_callback); }

static void proc_evict_inode(inode* i)
{
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);

    proc_inode* ei = PROC_I(i);
    put_pid(ei->pid_ref);
    if (ei->pde)
        pde_put(ei->pde);
    ctl_table_header* head = ei->sysctl;
    if (head) {
        ei->sysctl = nullptr;
        sysctl_head_put(head);
    }
    if (ei->ns.ns_ops && ei->ns.ns)
        ei->ns.ns_ops->put(ei->ns.ns);
}

static void init_once(void* foo)
{
    auto* ei = static_cast<proc_inode*>(foo);
    inode_init_once(&ei->vfs_inode);
}

extern "C" void __init proc_init_inodecache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
                                          init_once);
}

static int proc_show_options(seq_file* seq, dentry* root)
{
    auto* pid = static_cast<pid_namespace*>(root->d_sb->s_fs_info);
    if (pid->pid_gid != 0)
        seq_printf(seq, ",gid=%u", (unsigned int)pid->pid_gid);
    if (pid->hide_pid != 0)
        seq_printf(seq, ",hidepid=%u", (unsigned int)pid->hide_pid);
    return 0;
}

extern "C" const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

extern "C" inode* proc_get_inode(super_block* sb, proc_dir_entry* de)
{
    inode* i = new_inode_pseudo(sb);
    if (!i) {
        pde_put(de);
        return nullptr;
    }
    i->i_ino = de->low_ino;
    i->i_mtime = i->i_atime = i->i_ctime = current_kernel_time();
    PROC_I(i)->pde = de;

    if (de->mode) {
        i->i_mode = de->mode;
        i->i_uid = de->uid;
        i->i_gid = de->gid;
    }
    if (de->size)
        i->i_size = de->size;
    if (de->nlink)
        set_nlink(i, de->nlink);
    if (de->proc_iops)
        i->i_op = de->proc_iops;
    if (de->proc_fops) {
        // Regular files always go through the use-counted wrappers, so
        // that removing the entry can wait for its callers.
        if (S_ISREG(i->i_mode))
            i->i_fop = &proc_reg_file_ops;
        else
            i->i_fop = de->proc_fops;
    }
    return i;
}
