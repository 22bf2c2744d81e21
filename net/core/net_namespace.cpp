// The network namespace.  Only init_net exists: per-namespace operations
// run their init for it when they register and their exit when they go,
// and the core keeps no pointer to a registered record.
#include <net/net_namespace.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/proc_fs.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/user_namespace.h>

extern "C" {
net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),
    .rules_mod_lock = __SPIN_LOCK_UNLOCKED(init_net.rules_mod_lock),
    .list = LIST_HEAD_INIT(init_net.list),
    .cleanup_list = LIST_HEAD_INIT(init_net.cleanup_list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .user_ns = &init_user_ns,
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_base_seq = 1,
    .rules_ops = LIST_HEAD_INIT(init_net.rules_ops),
};

LIST_HEAD(net_namespace_list);
}

namespace {

constexpr unsigned int INITIAL_NET_GEN_PTRS = 13;

DEFINE_MUTEX(net_mutex);
DEFINE_IDA(net_generic_ids);
unsigned int max_gen_ptrs = INITIAL_NET_GEN_PTRS;

net_generic* net_alloc_generic(void)
{
    size_t generic_size = sizeof(net_generic) + INITIAL_NET_GEN_PTRS * sizeof(void*);
    auto* ng = static_cast<net_generic*>(kzalloc(generic_size, GFP_KERNEL));
    if (ng)
        ng->len = INITIAL_NET_GEN_PTRS;
    return ng;
}

void free_generic(rcu_head* rcu) { kfree(container_of(rcu, net_generic, rcu)); }

// Publishes data in slot id, growing the slot array when needed.
int net_assign_generic(net* n, int id, void* data)
{
    BUG_ON(!mutex_is_locked(&net_mutex));
    BUG_ON(id == 0);

    net_generic* old_ng = n->gen;
    net_generic* ng = old_ng;
    if (old_ng->len < (unsigned int)id) {
        ng = static_cast<net_generic*>(kzalloc(sizeof(net_generic) + max_gen_ptrs * sizeof(void*), GFP_KERNEL));
        if (!ng)
            return -ENOMEM;
        // Readers see the old array or the complete new one.
        ng->len = max_gen_ptrs;
        memcpy(&ng->ptr, &old_ng->ptr, old_ng->len * sizeof(void*));
        rcu_assign_pointer(n->gen, ng);
        call_rcu(&old_ng->rcu, free_generic);
    }
    ng->ptr[id - 1] = data;
    return 0;
}

int ops_init(const pernet_operations* ops, net* n)
{
    int err = -ENOMEM;
    void* data = nullptr;

    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return err;
        err = net_assign_generic(n, *ops->id, data);
        if (err)
            goto cleanup;
    }
    err = 0;
    if (ops->init)
        err = ops->init(n);
    if (!err)
        return 0;
cleanup:
    kfree(data);
    return err;
}

void ops_free(const pernet_operations* ops, net* n)
{
    if (ops->id && ops->size) {
        kfree(net_generic_slot(n, *ops->id));
        // The slot number goes back to the allocator: its next owner must
        // not find the freed storage there.
        n->gen->ptr[*ops->id - 1] = nullptr;
    }
}

int register_pernet_operations(pernet_operations* ops)
{
    int error;

    if (ops->id) {
    again:
        error = ida_get_new_above(&net_generic_ids, 1, ops->id);
        if (error < 0) {
            if (error == -EAGAIN) {
                ida_pre_get(&net_generic_ids, GFP_KERNEL);
                goto again;
            }
            return error;
        }
        if ((unsigned int)*ops->id > max_gen_ptrs)
            max_gen_ptrs = *ops->id;
    }
    error = ops_init(ops, &init_net);
    if (error) {
        rcu_barrier();
        if (ops->id)
            ida_remove(&net_generic_ids, *ops->id);
    }
    return error;
}

void unregister_pernet_operations(pernet_operations* ops)
{
    LIST_HEAD(net_exit_list);

    list_add(&init_net.exit_list, &net_exit_list);
    if (ops->exit)
        ops->exit(&init_net);
    if (ops->exit_batch)
        ops->exit_batch(&net_exit_list);
    ops_free(ops, &init_net);
    list_del_init(&init_net.exit_list);

    rcu_barrier();
    if (ops->id)
        ida_remove(&net_generic_ids, *ops->id);
}

int net_ns_net_init(net* n) { return proc_alloc_inum(&n->proc_inum); }

void net_ns_net_exit(net* n) { proc_free_inum(n->proc_inum); }

pernet_operations net_ns_ops = {
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
};

int __init net_ns_init(void)
{
    net_generic* ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.gen, ng);

    mutex_lock(&net_mutex);
    atomic_set(&init_net.count, 1);
    atomic_set(&init_net.passive, 1);
    init_net.dev_base_seq = 1;
    init_net.user_ns = &init_user_ns;
    mutex_unlock(&net_mutex);

    // The routing-netlink lock guards the list once it exists; nothing can
    // race this early.
    list_add_tail_rcu(&init_net.list, &net_namespace_list);

    register_pernet_subsys(&net_ns_ops);
    return 0;
}
pure_initcall(net_ns_init);

}  // namespace

extern "C" {

int register_pernet_subsys(pernet_operations* ops)
{
    mutex_lock(&net_mutex);
    int error = register_pernet_operations(ops);
    mutex_unlock(&net_mutex);
    return error;
}

void unregister_pernet_subsys(pernet_operations* ops)
{
    mutex_lock(&net_mutex);
    unregister_pernet_operations(ops);
    mutex_unlock(&net_mutex);
}

int register_pernet_device(pernet_operations* ops) { return register_pernet_subsys(ops); }

void unregister_pernet_device(pernet_operations* ops) { unregister_pernet_subsys(ops); }

net* get_net_ns_by_pid(pid_t pid)
{
    net* n = static_cast<net*>(ERR_PTR(-ESRCH));

    rcu_read_lock();
    task_struct* tsk = find_task_by_vpid(pid);
    if (tsk) {
        task_lock(tsk);
        if (tsk->ns_set)
            n = tsk->ns_set->net_ns;
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return n;
}

// Namespaces cannot be named by file here.
net* get_net_ns_by_fd(int) { return static_cast<net*>(ERR_PTR(-EINVAL)); }

}  // extern "C"
