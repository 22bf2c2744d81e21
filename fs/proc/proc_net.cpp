// /proc/net: each network namespace keeps its own "net" directory (and
// its "stat" directory) out of the proc root's list; a process reaches its
// namespace's directory as /proc/TGID/net, and /proc/net is a link to
// self/net.
#include "internal.h"

#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/nsproxy.h>
#include <drelm/proc_fs.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/seq_file_net.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <net/net_namespace.h>

namespace {

// The namespace of a network file: the data of the directory it lives in.
net* get_proc_net(const inode* i)
{
    proc_dir_entry* parent = PDE(i)->parent;
    return parent ? (net*)parent->data : nullptr;
}

// The network namespace of a per-process directory's task, or none when
// the task is gone or exiting.
net* get_proc_task_net(inode* dir)
{
    net* n = nullptr;
    rcu_read_guard guard;
    task_struct* task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        task_lock(task);
        if (task->ns_set)
            n = task->ns_set->net_ns;
        task_unlock(task);
    }
    return n;
}

dentry* proc_tgid_net_lookup(inode* dir, dentry* d, unsigned int)
{
    net* n = get_proc_task_net(dir);
    if (!n)
        return (dentry*)ERR_PTR(-ENOENT);
    return proc_lookup_de(n->proc_net, dir, d);
}

int proc_tgid_net_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    if (net* n = get_proc_task_net(i))
        st->sr_nlink = n->proc_net->nlink;
    return 0;
}

int proc_tgid_net_readdir(file* f, void* ctx, filldir_t filldir)
{
    net* n = get_proc_task_net(file_inode(f));
    if (!n)
        return -EINVAL;
    return proc_readdir_de(n->proc_net, f, ctx, filldir);
}

int proc_net_ns_init(net* n)
{
    auto* netd = (proc_dir_entry*)kzalloc(sizeof(proc_dir_entry) + 4, GFP_KERNEL);
    if (!netd)
        return -ENOMEM;
    netd->name = (char*)(netd + 1);
    memcpy(netd->name, "net", 4);
    netd->namelen = 3;
    netd->data = n;
    netd->nlink = 2;
    netd->parent = &proc_root;
    atomic_set(&netd->count, 1);
    spin_lock_init(&netd->pde_unload_lock);
    INIT_LIST_HEAD(&netd->pde_openers);

    proc_dir_entry* net_statd = proc_net_mkdir(n, "stat", netd);
    if (!net_statd) {
        kfree(netd);
        return -EEXIST;
    }
    n->proc_net = netd;
    n->proc_net_stat = net_statd;
    return 0;
}

void proc_net_ns_exit(net* n)
{
    remove_proc_entry("stat", n->proc_net);
    kfree(n->proc_net);
}

pernet_operations proc_net_ns_ops = {
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
};

}  // namespace

extern "C" {

const inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

const file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_tgid_net_readdir,
};

int seq_open_net(inode* i, file* f, const seq_operations* ops, int size)
{
    net* n = get_proc_net(i);
    if (!n)
        return -ENXIO;
    auto* p = (seq_net_private*)__seq_open_private(f, ops, size);
    if (!p)
        return -ENOMEM;
    p->net_ns = n;
    return 0;
}

int single_open_net(inode* i, file* f, int (*show)(seq_file*, void*))
{
    net* n = get_proc_net(i);
    if (!n)
        return -ENXIO;
    return single_open(f, show, n);
}

int seq_release_net(inode* i, file* f) { return seq_release_private(i, f); }

int single_release_net(inode* i, file* f) { return single_release(i, f); }

int __init proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_ns_ops);
}

}  // extern "C"
