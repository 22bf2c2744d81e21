// Process tracing: the access check, the tracing links between a tracer
// and its tracees, and untracing when either side goes away.
#include <drelm/ptrace.h>
#include <drelm/binfmts.h>
#include <drelm/bug.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/list.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>

namespace {

bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig_group == b->sig_group; }

bool thread_group_empty(const task_struct* p) { return list_empty(&p->group_threads); }

bool ptrace_has_cap(user_namespace* ns, unsigned int mode)
{
    // The no-audit form asks the same question without side effects.
    if (mode & PTRACE_MODE_NOAUDIT)
        return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
    return ns_capable(ns, CAP_SYS_PTRACE);
}

// Whether the tracer's group ignores its children's deaths; then they are
// reaped at once.
bool ignoring_children(sighand_struct* sigh)
{
    spin_lock(&sigh->siglock);
    const sig_action& ka = sigh->action[SIGCHLD - 1];
    bool ret = ka.sa_handler == SIG_IGN || (ka.sa_flags & SA_NOCLDWAIT);
    spin_unlock(&sigh->siglock);
    return ret;
}

}  // namespace

// Detaches p from the tracer; returns true when p became dead and is to
// be released by the caller.  Called with tasklist_lock held for writing.
extern "C" bool __ptrace_detach(task_struct* tracer, task_struct* p)
{
    bool dead;

    __ptrace_unlink(p);

    if (p->term_state != EXIT_ZOMBIE)
        return false;

    dead = !thread_group_leader(p);

    if (!dead && thread_group_empty(p)) {
        if (!same_thread_group(p->birth_parent, tracer))
            dead = do_notify_parent(p, p->term_signal);
        else if (ignoring_children(tracer->sig_handlers)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->term_state = EXIT_DEAD;
    return dead;
}

extern "C" {

int __ptrace_may_access(task_struct* task, unsigned int mode)
{
    // Looking at oneself needs nobody's permission.
    if (same_thread_group(task, current))
        return 0;

    const cred* c = current_cred();
    const cred* tcred = task->object_cred;
    rcu_read_lock();
    if (c->real_uid == tcred->eff_uid && c->real_uid == tcred->saved_uid && c->real_uid == tcred->real_uid &&
        c->real_gid == tcred->eff_gid && c->real_gid == tcred->saved_gid && c->real_gid == tcred->real_gid)
        goto ok;
    if (ptrace_has_cap(tcred->user_ns_ref, mode))
        goto ok;
    rcu_read_unlock();
    return -EPERM;
ok:
    rcu_read_unlock();

    // A program that made itself undumpable (set-id, changed credentials),
    // or one whose address space is gone, is off limits but to the tracing
    // capability.
    if ((!task->addr_space || get_dumpable(task->addr_space) != 1) && !ptrace_has_cap(tcred->user_ns_ref, mode))
        return -EPERM;

    return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct* task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

void __ptrace_link(task_struct* child, task_struct* new_parent)
{
    BUG_ON(!list_empty(&child->trace_link));
    list_add(&child->trace_link, &new_parent->traced_list);
    child->report_parent = new_parent;
}

void __ptrace_unlink(task_struct* child)
{
    BUG_ON(!child->trace_flags);

    child->trace_flags = 0;
    child->report_parent = child->birth_parent;
    list_del_init(&child->trace_link);

    spin_lock(&child->sig_handlers->siglock);

    // Leftover trap requests must not outlive the tracing.
    task_clear_jobctl_pending(child, JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY);
    task_clear_jobctl_trapping(child);

    // A member of a stopping or stopped group rejoins the group stop as an
    // untraced task.
    if (!(child->task_flags & TSKF_EXITING) &&
        ((child->sig_group->group_flags & SIGF_STOP_STOPPED) || child->sig_group->stop_count)) {
        child->jobctl_bits |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl_bits & JOBCTL_STOP_SIGMASK))
            child->jobctl_bits |= SIGSTOP;
    }

    if ((child->jobctl_bits & JOBCTL_STOP_PENDING) || (child->run_state & __TASK_TRACED))
        signal_wake_up_state(child, __TASK_TRACED);

    spin_unlock(&child->sig_handlers->siglock);
}

// The tracer exits: every tracee is detached (and killed when it asked
// for that); tracees that died meanwhile are released here.  Called with
// tasklist_lock held for writing; drops it around the releases.
void exit_ptrace(task_struct* tracer)
{
    LIST_HEAD(ptrace_dead);

    if (likely(list_empty(&tracer->traced_list)))
        return;

    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &tracer->traced_list) {
        task_struct* p = list_entry(pos, task_struct, trace_link);
        if (unlikely(p->trace_flags & PT_EXITKILL))
            send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->trace_link, &ptrace_dead);
    }

    write_unlock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&tracer->traced_list));

    list_for_each_safe(pos, n, &ptrace_dead) {
        task_struct* p = list_entry(pos, task_struct, trace_link);
        list_del_init(&p->trace_link);
        release_task(p);
    }
    write_lock_irq(&tasklist_lock);
}

}  // extern "C"
