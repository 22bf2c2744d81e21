// The scheduler's system calls and the in-kernel policy changes: nice,
// policy and real-time priority, CPU affinity and the voluntary yield.
#include "sched.h"
#include <drelm/bug.h>
#include <drelm/capability.h>
#include <drelm/cpumask.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/hardirq.h>
#include <drelm/jiffies.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/resource.h>
#include <drelm/sched_policy.h>
#include <drelm/rtmutex.h>
#include <drelm/security.h>
#include <drelm/time.h>
#include <asm/uaccess.h>
#include <drelm/export.h>
#include <drelm/syscalls.h>

extern "C" {
static_assert(sizeof(sched_param) == 4);
}

static unsigned long task_rlimit(const task_struct* p, unsigned int limit)
{
    return READ_ONCE(p->sig_group->limits[limit].rlim_cur);
}

static int normal_prio(task_struct* p)
{
    if (rt_policy(p->policy))
        return MAX_RT_PRIO - 1 - p->rt_priority;
    return p->static_prio;
}

static bool valid_policy(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_NORMAL || policy == SCHED_BATCH ||
           policy == SCHED_IDLE;
}

// Both the real and the effective user of the caller may act on their own
// tasks.
static bool check_same_owner(task_struct* p)
{
    const struct cred* mine = current_cred();
    const struct cred* theirs = p->subject_cred;
    return mine->eff_uid == theirs->eff_uid || mine->eff_uid == theirs->real_uid;
}

extern "C" {

bool can_nice(const task_struct* p, const int nice)
{
    int nice_rlim = 20 - nice;
    return nice_rlim <= (int)task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

}  // extern "C"

static int __sched_setscheduler(task_struct* p, int policy, const sched_param* param, bool user)
{
    int retval, oldprio, oldpolicy = -1, on_rq, running;
    const sched_class* prev_class;
    unsigned long flags;
    int reset_on_fork;
    rq* rq;

    BUG_ON(in_interrupt());
recheck:
    if (policy < 0) {
        reset_on_fork = (p->sched_bits & TASK_RESET_ON_FORK) != 0;
        policy = oldpolicy = p->policy;
    } else {
        reset_on_fork = !!(policy & SCHED_RESET_ON_FORK);
        policy &= ~SCHED_RESET_ON_FORK;
        if (!valid_policy(policy))
            return -EINVAL;
    }

    if (param->sched_priority < 0 || param->sched_priority > MAX_USER_RT_PRIO - 1)
        return -EINVAL;
    if (rt_policy(policy) != (param->sched_priority != 0))
        return -EINVAL;

    if (user && !capable(CAP_SYS_NICE)) {
        if (rt_policy(policy)) {
            unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
            if (policy != (int)p->policy && !rlim_rtprio)
                return -EPERM;
            if ((unsigned long)param->sched_priority > p->rt_priority &&
                (unsigned long)param->sched_priority > rlim_rtprio)
                return -EPERM;
        }
        // Leaving the idle policy raises the task's claim on the CPU.
        if (p->policy == SCHED_IDLE && policy != SCHED_IDLE) {
            if (!can_nice(p, task_nice(p)))
                return -EPERM;
        }
        if (!check_same_owner(p))
            return -EPERM;
        if ((p->sched_bits & TASK_RESET_ON_FORK) && !reset_on_fork)
            return -EPERM;
    }

    if (user) {
        retval = cap_task_setscheduler(p);
        if (retval)
            return retval;
    }

    rq = task_rq_lock(p, &flags);
    if (p == rq->stop) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    if (unlikely(policy == (int)p->policy && (!rt_policy(policy) || param->sched_priority == (int)p->rt_priority))) {
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
    // The policy changed while we looked: look again.
    if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
        policy = oldpolicy = -1;
        task_rq_unlock(rq, p, &flags);
        goto recheck;
    }

    on_rq = p->on_rq;
    running = task_running(rq, p) && rq->curr == p;
    if (on_rq)
        dequeue_task(rq, p, 0);
    if (running)
        p->sched_class->put_prev_task(rq, p);

    if (reset_on_fork)
        p->sched_bits |= TASK_RESET_ON_FORK;
    else
        p->sched_bits &= ~TASK_RESET_ON_FORK;

    oldprio = p->prio;
    prev_class = p->sched_class;
    p->policy = policy;
    p->rt_priority = param->sched_priority;
    p->normal_prio = normal_prio(p);
    p->prio = rt_mutex_getprio(p);
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    set_load_weight(p);

    if (running)
        p->sched_class->set_curr_task(rq);
    if (on_rq)
        enqueue_task(rq, p, 0);

    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
    task_rq_unlock(rq, p, &flags);

    rt_mutex_adjust_pi(p);
    return 0;
}

extern "C" {

int sched_setscheduler(task_struct* p, int policy, const sched_param* param)
{
    return __sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param)
{
    return __sched_setscheduler(p, policy, param, false);
}

}  // extern "C"

static task_struct* find_process_by_pid(pid_t pid) { return pid ? find_task_by_vpid(pid) : current; }

static long do_sched_setscheduler(pid_t pid, int policy, sched_param* uparam)
{
    sched_param lparam;
    if (!uparam || pid < 0)
        return -EINVAL;
    if (copy_from_user(&lparam, uparam, sizeof(sched_param)))
        return -EFAULT;
    rcu_read_lock();
    int retval = -ESRCH;
    task_struct* p = find_process_by_pid(pid);
    if (p)
        retval = sched_setscheduler(p, policy, &lparam);
    rcu_read_unlock();
    return retval;
}

extern "C" {

long sys_sched_setscheduler(pid_t pid, int policy, sched_param* param)
{
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, sched_param* param) { return do_sched_setscheduler(pid, -1, param); }

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    long retval = -ESRCH;
    rcu_read_lock();
    task_struct* p = find_process_by_pid(pid);
    if (p)
        retval = p->policy | ((p->sched_bits & TASK_RESET_ON_FORK) ? SCHED_RESET_ON_FORK : 0);
    rcu_read_unlock();
    return retval;
}

long sys_sched_getparam(pid_t pid, sched_param* param)
{
    sched_param lp = {};
    if (!param || pid < 0)
        return -EINVAL;
    rcu_read_lock();
    task_struct* p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    lp.sched_priority = p->rt_priority;
    rcu_read_unlock();
    return copy_to_user(param, &lp, sizeof(*param)) ? -EFAULT : 0;
}

long sched_setaffinity(pid_t pid, const cpumask* in_mask)
{
    rcu_read_lock();
    task_struct* p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // set_cpus_allowed_ptr may sleep: keep the task while it does.
    get_task_struct(p);
    rcu_read_unlock();

    long retval = -EPERM;
    if (!check_same_owner(p)) {
        rcu_read_lock();
        bool ok = ns_capable(p->subject_cred->user_ns_ref, CAP_SYS_NICE);
        rcu_read_unlock();
        if (!ok)
            goto out;
    }
    retval = cap_task_setscheduler(p);
    if (retval)
        goto out;
    {
        cpumask new_mask;
        cpumask_and(&new_mask, in_mask, cpu_possible_mask);
        retval = set_cpus_allowed_ptr(p, &new_mask);
    }
out:
    put_task_struct(p);
    return retval;
}

long sched_getaffinity(pid_t pid, cpumask* mask)
{
    long retval = -ESRCH;
    rcu_read_lock();
    task_struct* p = find_process_by_pid(pid);
    if (p) {
        unsigned long flags;
        raw_spin_lock_irqsave(&p->pi_lock_word, flags);
        cpumask_and(mask, &p->cpus_allowed, cpu_online_mask);
        raw_spin_unlock_irqrestore(&p->pi_lock_word, flags);
        retval = 0;
    }
    rcu_read_unlock();
    return retval;
}

long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr)
{
    cpumask new_mask = {};
    unsigned int n = len < sizeof(new_mask) ? 0 : sizeof(new_mask);
    if (n && copy_from_user(cpumask_bits(&new_mask), user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr)
{
    if ((len * 8) < (unsigned int)nr_cpu_ids)
        return -EINVAL;
    if (len & (sizeof(unsigned long) - 1))
        return -EINVAL;
    cpumask mask = {};
    long ret = sched_getaffinity(pid, &mask);
    if (ret == 0) {
        size_t retlen = min((size_t)len, sizeof(cpumask));
        if (copy_to_user(user_mask_ptr, &mask, retlen))
            ret = -EFAULT;
        else
            ret = retlen;
    }
    return ret;
}

long sys_sched_yield(void)
{
    local_irq_disable();
    rq* rq = this_rq();
    raw_spin_lock(&rq->lock);
    current->sched_class->yield_task(rq);
    // The lock goes without enabling interrupts: schedule does that.
    raw_spin_unlock(&rq->lock);
    schedule();
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return MAX_USER_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_rr_get_interval(pid_t pid, timespec* interval)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    task_struct* p = find_process_by_pid(pid);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, &flags);
    rcu_read_unlock();

    timespec t;
    jiffies_to_timespec(time_slice, &t);
    return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

long sys_nice(int increment)
{
    increment = clamp(increment, -40, 40);
    int nice = task_nice(current) + increment;
    nice = clamp(nice, -20, 19);
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    int retval = cap_task_setnice(current, nice);
    if (retval)
        return retval;
    set_user_nice(current, nice);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(sched_setscheduler);
