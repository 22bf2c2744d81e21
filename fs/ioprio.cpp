// I/O priorities of tasks: set and read for one process, a process group
// or all processes of a user.  The value lives in the task's I/O context,
// where the CFQ scheduler reads it.
#include <drelm/iocontext.h>
#include <drelm/bio.h>
#include <drelm/sched.h>
#include <drelm/pid.h>
#include <drelm/cred.h>
#include <drelm/capability.h>
#include <drelm/security.h>
#include <drelm/rcupdate.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/syscalls.h>

namespace {

enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };

// A task without a context reads as the normal level without a class.
constexpr int IOPRIO_DEFAULT = 4;

task_struct* next_thread(const task_struct* p) { return list_entry(p->group_threads.next, task_struct, group_threads); }

uid_t task_real_uid(task_struct* t) { return rcu_dereference(t->object_cred)->real_uid; }

int get_task_ioprio(task_struct* p) { return p->io_ctx ? p->io_ctx->ioprio : IOPRIO_DEFAULT; }

// Every thread of every member of the group; fn answers whether to go on
// with the task's further threads.
template <typename Fn>
void for_each_pgrp_thread(pid* pgrp, Fn fn)
{
    hlist_node* node;
    hlist_for_each(node, &pgrp->tasks[PIDTYPE_PGID])
    {
        task_struct* p = hlist_entry(node, task_struct, pid_links[PIDTYPE_PGID].node);
        task_struct* t = p;
        do {
            if (!fn(t))
                break;
            t = next_thread(t);
        } while (t != p);
    }
}

// Every thread of the system, in the order of the task list, until fn
// answers false.
template <typename Fn>
void for_each_thread_on_system(Fn fn)
{
    task_struct* g;
    for_each_process(g)
    {
        task_struct* t = g;
        do {
            if (!fn(t))
                return;
            t = next_thread(t);
        } while (t != g);
    }
}

}  // namespace

extern "C" {

int set_task_ioprio(task_struct* task, int ioprio)
{
    const cred* c = current_cred();
    uid_t target = task_real_uid(task);
    if (target != c->eff_uid && target != c->real_uid && !capable(CAP_SYS_NICE))
        return -EPERM;
    int err = cap_task_setioprio(task, ioprio);
    if (err)
        return err;
    // No context can be had: nothing is stored, and that is no error.
    io_context* ioc = get_task_io_context(task, GFP_ATOMIC, -1);
    if (ioc) {
        ioc->ioprio = ioprio;
        put_io_context(ioc);
    }
    return 0;
}

long sys_ioprio_set(int which, int who, int ioprio)
{
    int cls = ioprio >> IOPRIO_CLASS_SHIFT;
    int data = ioprio & IOPRIO_PRIO_MASK;
    switch (cls) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        if (data >= IOPRIO_BE_NR)
            return -EINVAL;
        break;
    case IOPRIO_CLASS_IDLE:
        break;
    case IOPRIO_CLASS_NONE:
        if (data)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    long ret = -ESRCH;
    rcu_read_guard rcu;
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p)
            ret = set_task_ioprio(p, ioprio);
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for_each_pgrp_thread(pgrp, [&](task_struct* t) {
                ret = set_task_ioprio(t, ioprio);
                return ret == 0;
            });
        break;
    }
    case IOPRIO_WHO_USER: {
        if (who == -1)
            break;
        user_struct* user = who ? find_user((uid_t)who) : current_user();
        if (!user)
            break;
        // The tasks compared are those of the number given, 0 included.
        for_each_thread_on_system([&](task_struct* t) {
            if (task_real_uid(t) != (uid_t)who)
                return true;
            ret = set_task_ioprio(t, ioprio);
            return ret == 0;
        });
        if (who)
            free_uid(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    return ret;
}

long sys_ioprio_get(int which, int who)
{
    long ret = -ESRCH;
    auto combine = [&](task_struct* t) {
        int prio = get_task_ioprio(t);
        ret = ret == -ESRCH ? prio : ioprio_best(ret, prio);
        return true;
    };
    rcu_read_guard rcu;
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p)
            ret = get_task_ioprio(p);
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for_each_pgrp_thread(pgrp, combine);
        break;
    }
    case IOPRIO_WHO_USER: {
        user_struct* user = who ? find_user((uid_t)who) : current_user();
        if (!user)
            break;
        uid_t uid = user->user_id;
        for_each_thread_on_system([&](task_struct* t) { return task_real_uid(t) == uid ? combine(t) : true; });
        if (who)
            free_uid(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    return ret;
}

}  // extern "C"

EXPORT_SYMBOL(set_task_ioprio);
