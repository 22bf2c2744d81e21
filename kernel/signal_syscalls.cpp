// The signal system calls: sending to processes, groups and threads,
// changing and reading the blocked and pending sets, waiting for signals,
// and the alternate stack.  Each copies user memory, checks sizes and picks
// the sender record; the work is in signal.cpp and signal_delivery.cpp.
#include <drelm/signal.h>
#include <drelm/sched.h>
#include <drelm/pid.h>
#include <drelm/cred.h>
#include <drelm/rcupdate.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <drelm/syscalls.h>

static uid_t munged_uid(uid_t uid) { return uid == INVALID_UID ? 65534 : uid; }
static bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig_group == b->sig_group; }

extern "C" long do_no_restart_syscall(restart_block*) { return -EINTR; }

// kill(-1, sig): every process above 1 outside the caller's group.
static int kill_something_info(int sig, siginfo* info, pid_t pid)
{
    int ret;
    if (pid > 0) {
        rcu_read_lock();
        ret = kill_pid_info(sig, info, find_vpid(pid));
        rcu_read_unlock();
        return ret;
    }

    read_lock(&tasklist_lock);
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    } else {
        int retval = 0, count = 0;
        task_struct* p;
        for_each_process(p) {
            if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
                int err = group_send_sig_info(sig, info, p);
                ++count;
                if (err != -EPERM)
                    retval = err;
            }
        }
        ret = count ? retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, siginfo* info)
{
    task_struct* p;
    int error = -ESRCH;

    rcu_read_lock();
    p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            unsigned long flags;
            // A thread past exit counts as having received it.
            if (__lock_task_sighand(p, &flags)) {
                error = __send_signal(sig, info, p, 0, 0);
                spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);
            } else {
                error = 0;
            }
        }
    }
    rcu_read_unlock();
    return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = SI_TKILL;
    info.si_pid = task_tgid_vnr(current);
    info.si_uid = munged_uid(current_uid());
    return do_send_specific(tgid, pid, sig, &info);
}

// Records supplied by user space may claim to come from the system only
// when sent to oneself.
static int check_queued_info(pid_t pid, siginfo* info)
{
    static bool warned;
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid) {
        if (info->si_code < 0 && !warned) {
            warned = true;
            warn_slowpath_null("kernel/signal", __LINE__);
        }
        return -EPERM;
    }
    return 0;
}

extern "C" {

long sys_kill(pid_t pid, int sig)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = SI_USER;
    info.si_pid = task_tgid_vnr(current);
    info.si_uid = munged_uid(current_uid());
    return kill_something_info(sig, &info, pid);
}

long sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long sys_tkill(pid_t pid, int sig)
{
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo* uinfo)
{
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(siginfo)))
        return -EFAULT;
    int err = check_queued_info(pid, &info);
    if (err)
        return err;
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo* uinfo)
{
    siginfo info;
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    if (copy_from_user(&info, uinfo, sizeof(siginfo)))
        return -EFAULT;
    int err = check_queued_info(pid, &info);
    if (err)
        return err;
    info.si_signo = sig;
    return do_send_specific(tgid, pid, sig, &info);
}

long sys_rt_sigaction(int sig, const user_sigaction* act, user_sigaction* oact, size_t sigsetsize)
{
    sig_action new_sa, old_sa;
    user_sigaction ua;
    int ret;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (act) {
        if (copy_from_user(&ua, act, sizeof(ua)))
            return -EFAULT;
        new_sa.sa_flags = ua.sa_flags;
        new_sa.sa_handler = ua.sa_handler;
        new_sa.sa_mask = ua.sa_mask;
    }
    ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact) {
        ua.sa_flags = old_sa.sa_flags;
        ua.sa_handler = old_sa.sa_handler;
        ua.sa_mask = old_sa.sa_mask;
        if (copy_to_user(oact, &ua, sizeof(ua)))
            return -EFAULT;
    }
    return ret;
}

long sys_rt_sigprocmask(int how, sigset_t* nset, sigset_t* oset, size_t sigsetsize)
{
    sigset_t old_set, new_set;
    int error;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    old_set = current->blocked_mask;
    if (nset) {
        if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset) {
        if (copy_to_user(oset, &old_set, sizeof(sigset_t)))
            return -EFAULT;
    }
    return 0;
}

}  // extern "C"

static long do_sigpending(void* set, unsigned long sigsetsize)
{
    sigset_t pending;
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    spin_lock_irq(&current->sig_handlers->siglock);
    sigorsets(&pending, &current->private_pending.signal, &current->sig_group->group_pending.signal);
    spin_unlock_irq(&current->sig_handlers->siglock);
    // Only signals that are both pending and blocked are reported.
    sigandsets(&pending, &current->blocked_mask, &pending);
    if (copy_to_user(set, &pending, sigsetsize))
        return -EFAULT;
    return 0;
}

extern "C" {

long sys_rt_sigpending(sigset_t* uset, size_t sigsetsize) { return do_sigpending(uset, sigsetsize); }

long sys_sigpending(unsigned long* set) { return do_sigpending(set, sizeof(*set)); }

long sys_sigprocmask(int how, unsigned long* nset, unsigned long* oset)
{
    unsigned long old_set = current->blocked_mask.sig[0];
    unsigned long new_set;
    sigset_t new_blocked;

    if (nset) {
        if (copy_from_user(&new_set, nset, sizeof(*nset)))
            return -EFAULT;
        new_set &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
        new_blocked = current->blocked_mask;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, new_set);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, new_set);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = new_set;
            break;
        default:
            return -EINVAL;
        }
        __set_current_blocked(&new_blocked);
    }
    if (oset) {
        if (copy_to_user(oset, &old_set, sizeof(*oset)))
            return -EFAULT;
    }
    return 0;
}

long sys_sgetmask(void) { return current->blocked_mask.sig[0]; }

long sys_ssetmask(int newmask)
{
    int old = current->blocked_mask.sig[0];
    sigset_t newset;
    siginitset(&newset, newmask);
    set_current_blocked(&newset);
    return old;
}

}  // extern "C"

// Waits for one of the signals in which; the wanted signals become
// deliverable for the wait only.
static int do_sigtimedwait(const sigset_t* which, siginfo* info, const timespec* ts)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    task_struct* tsk = current;
    sigset_t mask = *which;
    int sig;

    if (ts) {
        if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L)
            return -EINVAL;
        timeout = timespec_to_jiffies(ts);
        // At least as long as asked.
        if (ts->tv_sec || ts->tv_nsec)
            timeout++;
    }

    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);

    spin_lock_irq(&tsk->sig_handlers->siglock);
    sig = dequeue_signal(tsk, &mask, info);
    if (!sig && timeout) {
        // Signals blocked before the wait stay protected from being
        // ignored or taken as fatal while it runs.
        tsk->saved_blocked_mask = tsk->blocked_mask;
        sigandsets(&tsk->blocked_mask, &tsk->blocked_mask, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sig_handlers->siglock);

        timeout = schedule_timeout_interruptible(timeout);

        spin_lock_irq(&tsk->sig_handlers->siglock);
        sigset_t restore = tsk->saved_blocked_mask;
        spin_unlock_irq(&tsk->sig_handlers->siglock);
        __set_current_blocked(&restore);
        spin_lock_irq(&tsk->sig_handlers->siglock);
        sigemptyset(&tsk->saved_blocked_mask);
        sig = dequeue_signal(tsk, &mask, info);
    }
    spin_unlock_irq(&tsk->sig_handlers->siglock);

    if (sig)
        return sig;
    return timeout ? -EINTR : -EAGAIN;
}

extern "C" {

long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize)
{
    sigset_t these;
    timespec ts;
    siginfo info;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    if (uts) {
        if (copy_from_user(&ts, uts, sizeof(ts)))
            return -EFAULT;
    }
    long ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    if (ret > 0 && uinfo) {
        if (copy_siginfo_to_user(uinfo, &info))
            ret = -EFAULT;
    }
    return ret;
}

long sys_pause(void)
{
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    return -ERESTARTNOHAND;
}

static int sigsuspend(sigset_t* set)
{
    static bool warned;
    current->restore_mask = current->blocked_mask;
    set_current_blocked(set);

    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    if (!signal_pending(current) && !warned) {
        warned = true;
        warn_slowpath_null("kernel/signal", __LINE__);
    }
    set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t* unewset, size_t sigsetsize)
{
    sigset_t newset;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

long sys_sigaltstack(const stack_t* uss, stack_t* uoss)
{
    // The caller's stack pointer is in the frame saved at the top of the
    // kernel stack by the system-call entry.
    const pt_regs* user = (const pt_regs*)((unsigned long)current_thread_info() + THREAD_SIZE - 32 - sizeof(pt_regs));
    return do_sigaltstack(uss, uoss, user->regs[29]);
}

long sys_restart_syscall(void)
{
    restart_block* restart = &current_thread_info()->restart_block;
    return restart->fn(restart);
}

}  // extern "C"
