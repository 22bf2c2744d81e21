// Namespace sets.  Every kind of namespace but the mount namespace exists
// only as its initial instance here, so a new set differs from its parent
// at most in the mount namespace; a request for any other new namespace is
// refused.
#include <drelm/nsproxy.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mnt_namespace.h>
#include <drelm/pid.h>
#include <drelm/proc_ns.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/utsname.h>
#include <drelm/syscalls.h>

extern "C" {
extern ipc_namespace init_ipc_ns;
extern net init_net;

// The mount layer fills in the mount namespace when it builds the first
// mount tree at start-up.
nsproxy init_nsproxy = {
    ATOMIC_INIT(1), &init_uts_ns, &init_ipc_ns, nullptr, &init_pid_ns, &init_net,
};
}

namespace {

constexpr unsigned long FORK_NEW_MNT_NS = 0x00020000;
constexpr unsigned long FORK_SHARE_SEMUNDO = 0x00040000;
constexpr unsigned long FORK_NEW_UTS_NS = 0x04000000;
constexpr unsigned long FORK_NEW_IPC_NS = 0x08000000;
constexpr unsigned long FORK_NEW_PID_NS = 0x20000000;
constexpr unsigned long FORK_NEW_NET_NS = 0x40000000;
constexpr unsigned long FORK_NEW_ANY_NS =
    FORK_NEW_MNT_NS | FORK_NEW_UTS_NS | FORK_NEW_IPC_NS | FORK_NEW_PID_NS | FORK_NEW_NET_NS;
// The kinds that exist only once.
constexpr unsigned long FORK_NEW_SINGLE_NS = FORK_NEW_UTS_NS | FORK_NEW_IPC_NS | FORK_NEW_PID_NS | FORK_NEW_NET_NS;

kmem_cache* nsproxy_cachep;

nsproxy* create_nsproxy(void)
{
    auto* nsp = static_cast<nsproxy*>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
    if (nsp)
        atomic_set(&nsp->ns_count, 1);
    return nsp;
}

void free_nsproxy(nsproxy* ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

void put_nsproxy(nsproxy* ns)
{
    if (atomic_dec_and_test(&ns->ns_count))
        free_nsproxy(ns);
}

}  // namespace

extern "C" {

// A copy of the task's set with a new mount namespace when asked; the
// other kinds are taken over.
static nsproxy* create_new_namespaces(unsigned long flags, task_struct* tsk, user_namespace* user_ns, fs_struct* new_fs)
{
    nsproxy* new_nsp = create_nsproxy();
    if (!new_nsp)
        return static_cast<nsproxy*>(ERR_PTR(-ENOMEM));

    nsproxy* old = tsk->ns_set;
    new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(new_nsp->mnt_ns)) {
        long err = PTR_ERR(new_nsp->mnt_ns);
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return static_cast<nsproxy*>(ERR_PTR(err));
    }

    if (flags & FORK_NEW_SINGLE_NS) {
        if (new_nsp->mnt_ns)
            put_mnt_ns(new_nsp->mnt_ns);
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return static_cast<nsproxy*>(ERR_PTR(-EINVAL));
    }
    new_nsp->uts_ns = old->uts_ns;
    new_nsp->ipc_ns = old->ipc_ns;
    new_nsp->pid_ns = old->pid_ns;
    new_nsp->net_ns = old->net_ns;
    return new_nsp;
}

int copy_namespaces(unsigned long flags, task_struct* tsk)
{
    nsproxy* old_ns = tsk->ns_set;
    int err = 0;

    if (!old_ns)
        return 0;

    atomic_inc(&old_ns->ns_count);
    if (!(flags & FORK_NEW_ANY_NS))
        return 0;

    if (!ns_capable(tsk->object_cred->user_ns_ref, CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto out;
    }

    // The semaphore undo list cannot be shared across IPC namespaces.
    if ((flags & FORK_NEW_IPC_NS) && (flags & FORK_SHARE_SEMUNDO)) {
        err = -EINVAL;
        goto out;
    }

    {
        nsproxy* new_ns = create_new_namespaces(flags, tsk, tsk->object_cred->user_ns_ref, tsk->fs_ctx);
        if (IS_ERR(new_ns)) {
            err = PTR_ERR(new_ns);
            goto out;
        }
        tsk->ns_set = new_ns;
    }

out:
    put_nsproxy(old_ns);
    return err;
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy** new_nsp, fs_struct* new_fs)
{
    if (!(unshare_flags & FORK_NEW_ANY_NS))
        return 0;

    user_namespace* user_ns = current_cred()->user_ns_ref;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;

    *new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs_ctx);
    if (IS_ERR(*new_nsp)) {
        int err = PTR_ERR(*new_nsp);
        *new_nsp = nullptr;
        return err;
    }
    return 0;
}

void switch_task_namespaces(task_struct* p, nsproxy* nw)
{
    might_sleep();

    nsproxy* ns = p->ns_set;
    rcu_assign_pointer(p->ns_set, nw);

    // Other tasks may be looking at the old set under RCU; the last
    // reference waits for them before the set goes.
    if (ns && atomic_dec_and_test(&ns->ns_count)) {
        synchronize_sched();
        free_nsproxy(ns);
    }
}

void exit_task_namespaces(task_struct* p) { switch_task_namespaces(p, nullptr); }

long sys_setns(int fd, int nstype)
{
    const ns_kind_operations* ops;
    file* f = proc_ns_fget(fd);
    if (IS_ERR(f))
        return PTR_ERR(f);

    proc_ns* ei = get_proc_ns(f->f_inode);
    ops = ei->ns_ops;
    long err = -EINVAL;
    if (nstype && ops->type != nstype)
        goto out;

    {
        nsproxy* new_nsproxy = create_new_namespaces(0, current, current_cred()->user_ns_ref, current->fs_ctx);
        if (IS_ERR(new_nsproxy)) {
            err = PTR_ERR(new_nsproxy);
            goto out;
        }
        err = ops->install(new_nsproxy, ei->ns);
        if (err) {
            free_nsproxy(new_nsproxy);
            goto out;
        }
        switch_task_namespaces(current, new_nsproxy);
    }
out:
    fput(f);
    return err;
}

void __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), alignof(nsproxy), SLAB_PANIC, nullptr);
}

}  // extern "C"
