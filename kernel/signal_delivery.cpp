// Signal delivery: the order in which a thread takes its pending signals,
// the loop the return-to-user path calls, the default actions (ignore, stop
// the group, terminate it, dump core), group stops and their reports, the
// trap stops of traced threads, the hand-off of group signals at exit, the
// blocked-mask operations, installing handlers and the alternate stack.
#include <drelm/signal.h>
#include <drelm/sched.h>
#include <drelm/pid.h>
#include <drelm/cred.h>
#include <drelm/hrtimer.h>
#include <drelm/wait.h>
#include <drelm/mm.h>
#include <drelm/rcupdate.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/bitops.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <asm/traps.h>
#include <drelm/coredump.h>
#include <drelm/posix-timers.h>
#include <drelm/task_work.h>

// The same constant and several of the small helpers below are also defined in kernel/signal.cpp.
// A change to one must be made in the other.
constexpr unsigned int PT_PTRACED = 0x1;
static bool task_ptraced(const task_struct* p) { return p->trace_flags & PT_PTRACED; }

// Steps around the ring of the group's threads; a loop that starts at a thread ends when it
// returns to it.
static task_struct* next_thread(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}
static bool thread_group_empty(const task_struct* p) { return list_empty(&p->group_threads); }
static bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig_group == b->sig_group; }
static bool task_is_stopped(const task_struct* p) { return p->run_state & __TASK_STOPPED; }
// True while the whole group is exiting, and also while a thread in exec waits for the others to
// go. In both cases starting a new group stop would hold up threads that have to die.
static bool signal_group_exit(const signal_struct* sig)
{
    return (sig->group_flags & SIGF_GROUP_EXIT) || sig->exec_waiter != nullptr;
}
static int has_pending_signals(sigset_t* signal, sigset_t* blocked)
{
    unsigned long ready = 0;
    for (int i = 0; i < _NSIG_WORDS; i++)
        ready |= signal->sig[i] & ~blocked->sig[i];
    return ready != 0;
}
static uid_t munged_uid(uid_t uid) { return uid == INVALID_UID ? 65534 : uid; }

// Each call site passes its own static flag, so every kind of inconsistency is reported once and
// not on every stop.
static void warn_once_here(bool& warned, int line)
{
    if (!warned) {
        warned = true;
        warn_slowpath_null("kernel/signal", line);
    }
}

// ---------------------------------------------------------------------------
// Dequeuing.

extern "C" int next_signal(sigpending* pending, sigset_t* mask)
{
    unsigned long* s = pending->signal.sig;
    unsigned long* m = mask->sig;
    int sig = 0;

    // Faults of the thread itself come first, then lower numbers.
    unsigned long x = *s & ~*m;
    if (x) {
        if (x & SYNCHRONOUS_MASK)
            x &= SYNCHRONOUS_MASK;
        // Bit 0 stands for signal 1, hence the added one. With 2 and 15 pending, bits 1 and 14 are
        // set, the lowest is 1, and signal 2 goes first.
        return __builtin_ctzl(x) + 1;
    }
    for (int i = 1; i < _NSIG_WORDS; ++i) {
        x = s[i] & ~m[i];
        if (!x)
            continue;
        // Later words continue the numbering: the lowest bit of word 1 is signal _NSIG_BPW + 1,
        // which is 65 with 64-bit words.
        sig = __builtin_ctzl(x) + i * _NSIG_BPW + 1;
        break;
    }
    return sig;
}

// Takes the oldest entry of sig off the queue and fills info. With two entries of one real-time
// signal queued, the first call finds the second and leaves the bit set; the next call finds one
// and clears it.
static void collect_signal(int sig, sigpending* list, siginfo* info)
{
    sigqueue* first = nullptr;

    // One more entry of sig keeps the bit: the signal is still pending.
    for (sigqueue* q : list_entries(&list->list, &sigqueue::list)) {
        if (q->info.si_signo == sig) {
            if (first)
                goto still_pending;
            first = q;
        }
    }
    sigdelset(&list->signal, sig);

still_pending:
    if (first) {
        list_del_init(&first->list);
        copy_siginfo(info, &first->info);
        // For a timer's preallocated entry this frees nothing, but the entry is off the list, so
        // the timer can queue it again.
        __sigqueue_free(first);
    } else {
        // A bare bit: the details were never queued.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        info->si_errno = 0;
        info->si_code = SI_USER;
        info->si_pid = 0;
        info->si_uid = 0;
    }
}

static int __dequeue_signal(sigpending* pending, sigset_t* mask, siginfo* info)
{
    int sig = next_signal(pending, mask);
    if (sig) {
        // A filter set by block_all_signals may hold a signal back. When its notifier returns 0,
        // the signal stays in the queue and the caller is told that there was none.
        if (current->sig_filter && sigismember(current->sig_filter_mask, sig)) {
            if (!current->sig_filter(current->sig_filter_data)) {
                clear_tsk_thread_flag(current, TIF_SIGPENDING);
                return 0;
            }
        }
        collect_signal(sig, pending, info);
    }
    return sig;
}

// Call with siglock held, for the current thread. The lock may be dropped and taken again inside,
// so what the caller read under it beforehand can be out of date afterwards.
extern "C" int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info)
{
    // Signals sent to this very thread go before those for the group, whatever their numbers.
    int signr = __dequeue_signal(&tsk->private_pending, mask, info);
    if (!signr) {
        signr = __dequeue_signal(&tsk->sig_group->group_pending, mask, info);
        // A periodic alarm restarts its timer as its signal is taken.
        if (unlikely(signr == SIGALRM)) {
            hrtimer* tmr = signal_alarm_timer(tsk->sig_group);
            // The restart waits for the signal to be taken, so a process that is slow to handle
            // SIGALRM does not have alarms piling up. hrtimer_forward moves the expiry on by whole
            // intervals until it lies in the future.
            if (!hrtimer_is_queued(tmr) && tsk->sig_group->alarm_interval != 0) {
                hrtimer_forward(tmr, tmr->base->get_time(), ns_to_ktime(tsk->sig_group->alarm_interval));
                hrtimer_restart(tmr);
            }
        }
    }

    recalc_sigpending();
    if (!signr)
        return 0;

    // Marks that a stop is about to follow. A SIGCONT arriving before do_signal_stop clears the
    // mark, and that is how the stop is cancelled.
    if (unlikely(sig_kernel_stop(signr)))
        current->jobctl_bits |= JOBCTL_STOP_DEQUEUED;

    if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
        // The POSIX timer re-arms itself now that its signal was taken.
        spin_unlock(&tsk->sig_handlers->siglock);
        do_schedule_next_timer(info);
        spin_lock(&tsk->sig_handlers->siglock);
    }
    return signr;
}

// ---------------------------------------------------------------------------
// Job-control word.

extern "C" {

// Adds job-control requests to a thread, under siglock. It returns false and changes nothing when
// the thread is being killed or is exiting, so callers that count stopping threads must count only
// on true.
bool task_set_jobctl_pending(task_struct* task, unsigned int mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));

    if (unlikely(fatal_signal_pending(task) || (task->task_flags & TSKF_EXITING)))
        return false;
    // A new stop signal number replaces the old one; merging the two with OR would give a third
    // number.
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl_bits &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl_bits |= mask;
    return true;
}

// Tells a waiter on this bit that the move into the trap is over. The barrier makes the cleared
// bit visible before the wake-up looks for sleepers.
void task_clear_jobctl_trapping(task_struct* task)
{
    if (unlikely(task->jobctl_bits & JOBCTL_TRAPPING)) {
        task->jobctl_bits &= ~JOBCTL_TRAPPING;
        smp_mb();
        wake_up_bit(&task->jobctl_bits, JOBCTL_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(task_struct* task, unsigned int mask)
{
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    // The consume and dequeued marks mean something only together with a pending stop, so they go
    // with it. Otherwise a later stop could act on a stale mark.
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl_bits &= ~mask;
    // With no request left the thread will not reach a trap, so anyone waiting for that transition
    // is released here.
    if (!(task->jobctl_bits & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

// Carries out one thread's part in a group stop, under siglock. It returns true for the single
// thread that completes the stop, and that thread's caller must notify the parent.
bool task_participate_group_stop(task_struct* task)
{
    static bool warned_pending, warned_count;
    signal_struct* sig = task->sig_group;
    // Read before the next step clears it. The mark means that this thread was counted in
    // stop_count; without it the thread must not lower the count.
    bool consume = task->jobctl_bits & JOBCTL_STOP_CONSUME;

    if (!(task->jobctl_bits & JOBCTL_STOP_PENDING))
        warn_once_here(warned_pending, __LINE__);
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);

    if (!consume)
        return false;
    if (sig->stop_count == 0)
        warn_once_here(warned_count, __LINE__);
    else
        sig->stop_count--;

    // The last thread completes the group stop and reports it.
    if (!sig->stop_count && !(sig->group_flags & SIGF_STOP_STOPPED)) {
        sig->group_flags = SIGF_STOP_STOPPED;
        return true;
    }
    return false;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Trap stops of traced threads.

// Whether the tracer shares an address space that is being dumped.
static bool may_ptrace_stop(void)
{
    // Returns true when the thread may sleep in a trap. It may not without a tracer, nor when the
    // tracer uses the same address space while it is being dumped: the tracer would be waiting for
    // the dump and could not resume this thread.
    if (!task_ptraced(current))
        return false;
    if (unlikely(current->addr_space && current->addr_space->core_dump_state &&
                 current->report_parent->addr_space == current->addr_space))
        return false;
    return true;
}

// Entered with siglock held; returns with it held again.
static void ptrace_stop(int exit_code, int why, int clear_code, siginfo* info)
{
    bool gstop_done = false;

    // The state is set while siglock is still held. A SIGKILL that arrives after the unlock then
    // makes the thread runnable again, and schedule() below does not sleep through it.
    set_current_state(TASK_TRACED);
    // These two let the tracer see the signal record and the stop code. The tracer also answers
    // through term_code, which ptrace_signal reads afterwards.
    current->trace_siginfo = info;
    current->term_code = exit_code;

    // A trap that stands for a group stop also counts as this thread's share of that stop.
    if (why == CLD_STOPPED && (current->jobctl_bits & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);

    task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
    if (info && info->si_code >> 8 == 0x80 /* a stop event */)
        task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
    task_clear_jobctl_trapping(current);

    spin_unlock_irq(&current->sig_handlers->siglock);
    read_lock(&tasklist_lock);
    if (may_ptrace_stop()) {
        do_notify_parent_cldstop(current, true, why);
        // When tracer and real parent are different processes, both have to hear of the completed
        // group stop.
        if (gstop_done && !same_thread_group(current->report_parent, current->birth_parent))
            do_notify_parent_cldstop(current, false, why);
        read_unlock(&tasklist_lock);
        schedule();
    } else {
        // The tracer went away: no trap, but a completed group stop is
        // still reported to the real parent.
        if (gstop_done)
            do_notify_parent_cldstop(current, false, why);
        __set_current_state(TASK_RUNNING);
        // Nobody will look at the code now, so callers that ask for it get 0 back. For
        // ptrace_signal the code stays, and the signal goes on as if the tracer had let it
        // through.
        if (clear_code)
            current->term_code = 0;
        read_unlock(&tasklist_lock);
    }

    spin_lock_irq(&current->sig_handlers->siglock);
    // The record lies in the caller's storage and must not be reachable once the trap is over.
    current->trace_siginfo = nullptr;
    current->jobctl_bits &= ~JOBCTL_LISTENING;
    // Signals may have come in while the lock was free, so the pending flag is set again if there
    // is work.
    recalc_sigpending_tsk(current);
}

static void ptrace_do_notify(int signr, int exit_code, int why)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = task_pid_vnr(current);
    info.si_uid = munged_uid(current_uid());
    ptrace_stop(exit_code, why, 1, &info);
}

// Reports a trap event outside the delivery loop. The code must hold SIGTRAP in its low seven bits
// and nothing above bit 15: 0x0105 is accepted, 0x010b is not.
extern "C" void ptrace_notify(int exit_code)
{
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    if (unlikely(current->work_list))
        task_work_run();
    spin_lock_irq(&current->sig_handlers->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
    spin_unlock_irq(&current->sig_handlers->siglock);
}

// ---------------------------------------------------------------------------
// Group stops.

static void ptrace_trap_notify(task_struct* t)
{
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    signal_wake_up_state(t, (t->jobctl_bits & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// Entered with siglock held; returns true when the thread stopped (with
// siglock released).
static bool do_signal_stop(int signr)
{
    static bool warned;
    signal_struct* sig = current->sig_group;

    // With a stop already pending, another thread has started it and this one only joins.
    // Otherwise this thread starts the stop for the whole group.
    if (!(current->jobctl_bits & JOBCTL_STOP_PENDING)) {
        unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        task_struct* t;

        if (signr & ~JOBCTL_STOP_SIGMASK)
            warn_once_here(warned, __LINE__);

        // A SIGCONT between dequeue and stop cancels the stop.
        if (!(current->jobctl_bits & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return false;

        // A group that is already stopped keeps the signal that stopped it first, so the parent is
        // not given a different one later.
        if (!(sig->group_flags & SIGF_STOP_STOPPED))
            sig->group_term_code = signr;

        // The count is rebuilt from zero and raised for each thread that accepts the request.
        // Dying and exiting threads refuse it, and waiting for them would leave the stop
        // unfinished for good.
        sig->stop_count = 0;
        if (task_set_jobctl_pending(current, signr | gstop))
            sig->stop_count++;

        for (t = next_thread(current); t != current; t = next_thread(t)) {
            if (!task_is_stopped(t) && task_set_jobctl_pending(t, signr | gstop)) {
                sig->stop_count++;
                if (likely(!(t->trace_flags & PT_SEIZED)))
                    signal_wake_up_state(t, 0);
                else
                    ptrace_trap_notify(t);
            }
        }
    }

    if (likely(!task_ptraced(current))) {
        int notify = 0;
        if (task_participate_group_stop(current))
            notify = CLD_STOPPED;

        // Set before the lock is released, so that a SIGCONT sent in the gap finds a stopped
        // thread to wake and schedule() returns at once.
        __set_current_state(TASK_STOPPED);
        spin_unlock_irq(&current->sig_handlers->siglock);

        // The parent is notified without siglock, because the report takes the parent's own
        // siglock and needs tasklist_lock to keep the parent in place.
        if (notify) {
            read_lock(&tasklist_lock);
            do_notify_parent_cldstop(current, false, notify);
            read_unlock(&tasklist_lock);
        }
        // Runs again only when SIGCONT or SIGKILL wakes it.
        schedule();
        return true;
    }
    // A traced thread stops as a trap.
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
}

// Entered with siglock held and returns with it held; ptrace_stop drops it while the thread
// sleeps.
static void do_jobctl_trap(void)
{
    static bool warned_seized, warned_plain;
    signal_struct* signal = current->sig_group;
    int signr = current->jobctl_bits & JOBCTL_STOP_SIGMASK;

    // A seized thread reports the stop signal while a group stop is in force and SIGTRAP
    // otherwise, with 0x80 in the second byte as the event mark. For SIGTRAP, number 5, the code
    // is 0x8005. A thread that was not seized reports the bare signal and no record.
    if (current->trace_flags & PT_SEIZED) {
        if (!signal->stop_count && !(signal->group_flags & SIGF_STOP_STOPPED))
            signr = SIGTRAP;
        if (!signr)
            warn_once_here(warned_seized, __LINE__);
        ptrace_do_notify(signr, signr | (0x80 << 8), CLD_STOPPED);
    } else {
        if (!signr)
            warn_once_here(warned_plain, __LINE__);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
        current->term_code = 0;
    }
}

// A traced thread shows the signal to its tracer, which may cancel or
// replace it.  Returns the signal to go on with, 0 for none.
static int ptrace_signal(int signr, siginfo* info)
{
    // Set for every signal, as the tracer may replace it by a stop signal, which do_signal_stop
    // accepts only with this mark. A SIGCONT during the trap clears it again and so cancels such a
    // stop.
    current->jobctl_bits |= JOBCTL_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED, 0, info);

    signr = current->term_code;
    if (signr == 0)
        return signr;
    current->term_code = 0;

    // A replaced signal is no longer described by the old record, so it is rewritten to show the
    // tracer as the sender. If the number is unchanged, the record stays as it is.
    if (signr != info->si_signo) {
        info->si_signo = signr;
        info->si_errno = 0;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = __task_pid_nr_ns(current->report_parent, PIDTYPE_PID, task_active_pid_ns(current));
        info->si_uid = munged_uid(current->report_parent->object_cred->real_uid);
        rcu_read_unlock();
    }

    // Now blocked: queue it again for later.
    if (sigismember(&current->blocked_mask, signr)) {
        __send_signal(signr, info, current, 0, 0);
        signr = 0;
    }
    return signr;
}

// ---------------------------------------------------------------------------
// The delivery loop.

extern "C" int get_signal_to_deliver(siginfo* info, sig_action* return_ka, pt_regs* regs, void*)
{
    sighand_struct* sighand = current->sig_handlers;
    signal_struct* signal = current->sig_group;
    int signr;

    if (unlikely(current->work_list))
        task_work_run();

// Every path that has dropped siglock comes back here, because flags, queues and job-control bits
// may all have changed in the meantime.
relock:
    spin_lock_irq(&sighand->siglock);

    // A continue or a stop completed by SIGCONT is reported by the first
    // thread that passes here.
    if (unlikely(signal->group_flags & (SIGF_CLD_STOPPED | SIGF_CLD_CONTINUED))) {
        int why = (signal->group_flags & SIGF_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        // Cleared before the lock is released, so that only one thread makes the report.
        signal->group_flags &= ~(SIGF_CLD_STOPPED | SIGF_CLD_CONTINUED);
        spin_unlock_irq(&sighand->siglock);

        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        task_struct* leader = current->group_lead;
        // A traced leader may have a tracer that is not its parent; that tracer gets its own
        // report.
        if (task_ptraced(leader) && !same_thread_group(leader->report_parent, leader->birth_parent))
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        sig_action* ka;

        // Stops and traps are handled before signals are dequeued, on each round. A traced thread
        // gets false from do_signal_stop and is caught by the trap test right after.
        if (unlikely(current->jobctl_bits & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        if (unlikely(current->jobctl_bits & JOBCTL_TRAP_MASK)) {
            do_jobctl_trap();
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }

        signr = dequeue_signal(current, &current->blocked_mask, info);
        if (!signr)
            break;

        // SIGKILL is not shown to the tracer, so a tracer cannot hold it back.
        if (unlikely(task_ptraced(current)) && signr != SIGKILL) {
            signr = ptrace_signal(signr, info);
            if (!signr)
                continue;
        }

        ka = &sighand->action[signr - 1];
        if (ka->sa_handler == SIG_IGN)
            continue;
        if (ka->sa_handler != SIG_DFL) {
            *return_ka = *ka;
            // The copy for the caller was made first, so this delivery still runs the handler and
            // only the next one meets the default.
            if (ka->sa_flags & SA_RESETHAND)
                ka->sa_handler = SIG_DFL;
            break;
        }

        // The default action.
        if (sig_kernel_ignore(signr))
            continue;
        // The init process ignores what it has no handler for, except the
        // kernel-only signals.
        if (unlikely(signal->group_flags & SIGF_UNKILLABLE) && !sig_kernel_only(signr))
            continue;

        if (sig_kernel_stop(signr)) {
            // Terminal stops have no effect in an orphaned process group.
            if (signr != SIGSTOP) {
                // The test on the process group is made without siglock. If a SIGCONT comes in
                // during the gap, it clears the dequeued mark and do_signal_stop refuses to stop.
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (likely(do_signal_stop(info->si_signo)))
                goto relock;
            // Reached when the stop was cancelled or when the thread is traced; in the second case
            // the next round enters the trap.
            continue;
        }

        // Anything else is fatal.
        spin_unlock_irq(&sighand->siglock);
        current->task_flags |= TSKF_SIGNALED;

        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals) {
                printk(KERN_INFO "%s/%d: potentially unexpected fatal signal %d.\n", current->exe_name,
                       task_pid_nr(current), signr);
                show_regs(regs);
            }
            do_coredump(info);
        }
        // Does not return: the whole group exits with this signal as its code.
        do_group_exit(info->si_signo);
    }
    spin_unlock_irq(&sighand->siglock);
    return signr;
}

// ---------------------------------------------------------------------------
// Blocked masks.

// Hands group signals that tsk cannot take to threads that can.
static void retarget_shared_pending(task_struct* tsk, sigset_t* which)
{
    // Called under siglock by a thread that is about to block signals or exit. Nothing is moved,
    // as group signals stay in the shared queue; other threads are only woken so that they look
    // there.
    sigset_t retarget;
    task_struct* t;

    sigandsets(&retarget, &tsk->sig_group->group_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;

    t = tsk;
    while ((t = next_thread(t)) != tsk) {
        if (t->task_flags & TSKF_EXITING)
            continue;
        if (!has_pending_signals(&retarget, &t->blocked_mask))
            continue;
        // The signals t can take are handled by t.
        sigandsets(&retarget, &retarget, &t->blocked_mask);
        if (!signal_pending(t))
            signal_wake_up_state(t, 0);
        if (sigisemptyset(&retarget))
            break;
    }
}

extern "C" {

// Called as a thread exits, so that a group signal it was woken for is not lost along with it.
void exit_signals(task_struct* tsk)
{
    int group_stop = 0;
    sigset_t unblocked;

    // With no other threads, or with the whole group dying, there is nobody to hand signals to, so
    // marking the thread is enough and the lock is not needed.
    if (thread_group_empty(tsk) || signal_group_exit(tsk->sig_group)) {
        tsk->task_flags |= TSKF_EXITING;
        return;
    }

    spin_lock_irq(&tsk->sig_handlers->siglock);
    // From now on the thread is skipped by thread choice and group stops.
    tsk->task_flags |= TSKF_EXITING;
    // Without the pending flag this thread was not chosen for a signal and was not asked to stop,
    // so there is nothing to pass on.
    if (!signal_pending(tsk))
        goto out;

    unblocked = tsk->blocked_mask;
    signotset(&unblocked);
    retarget_shared_pending(tsk, &unblocked);

    // The thread was counted in the group stop but will not sleep in it. It has to take its share
    // off the count, or the stop would never complete; if it was the last one, the report to the
    // parent falls to it.
    if (unlikely(tsk->jobctl_bits & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
        group_stop = CLD_STOPPED;
out:
    spin_unlock_irq(&tsk->sig_handlers->siglock);

    if (unlikely(group_stop)) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, group_stop);
        read_unlock(&tasklist_lock);
    }
}

}  // extern "C"

static void __set_task_blocked(task_struct* tsk, const sigset_t* newset)
{
    if (signal_pending(tsk) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        // Only the signals that become blocked need another taker.
        sigandnsets(&newblocked, newset, &current->blocked_mask);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked_mask = *newset;
    // The pending flag depends on the mask, in both directions: unblocking may raise it and
    // blocking may clear it.
    recalc_sigpending();
}

extern "C" {

void __set_current_blocked(const sigset_t* newset)
{
    task_struct* tsk = current;
    spin_lock_irq(&tsk->sig_handlers->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sig_handlers->siglock);
}

// The entry for masks that come from user space: SIGKILL and SIGSTOP are removed, so they cannot
// be blocked this way. The caller's set is changed in place.
void set_current_blocked(sigset_t* newset)
{
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

// Works on kernel pointers and, unlike set_current_blocked, does not strip SIGKILL and SIGSTOP; a
// caller passing on a user's mask has to do that first. An unknown how leaves the mask alone,
// though oldset has been written by then.
int sigprocmask(int how, sigset_t* set, sigset_t* oldset)
{
    task_struct* tsk = current;
    sigset_t newset;

    if (oldset)
        *oldset = tsk->blocked_mask;

    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked_mask, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked_mask, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

// Runs after the handler frame is in place and blocks what must not interrupt the handler. For
// signal 2 with sa_mask {15} and nothing blocked, the mask becomes {2, 15}; with SA_NODEFER it is
// {15}.
void signal_delivered(int sig, siginfo*, sig_action* ka, pt_regs*, int stepping)
{
    sigset_t blocked;

    // The mask saved by a signal wait has served its purpose.
    clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);

    sigorsets(&blocked, &current->blocked_mask, &ka->sa_mask);
    if (!(ka->sa_flags & SA_NODEFER))
        sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
    // A single-stepping tracer gets a trap here, before the first instruction of the handler has
    // run.
    if (stepping)
        ptrace_notify(SIGTRAP);
}

// If the frame could not be written, the handler cannot run, so the thread gets SIGSEGV and its
// mask is left untouched.
void signal_setup_done(int failed, ksignal* ksig, int stepping)
{
    if (failed)
        force_sigsegv(ksig->sig, current);
    else
        signal_delivered(ksig->sig, &ksig->info, &ksig->ka, nullptr, stepping);
}

// ---------------------------------------------------------------------------
// Handlers and the alternate stack.

int do_sigaction(int sig, sig_action* act, sig_action* oact)
{
    task_struct* p = current;
    task_struct* t;
    sig_action* k;
    sigset_t mask;

    // Setting a handler for the kernel-only signals is refused, but asking for the present one,
    // with act null, is allowed.
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;

    k = &p->sig_handlers->action[sig - 1];

    spin_lock_irq(&p->sig_handlers->siglock);
    // Copied before the new action is stored, under the same lock, so the caller gets exactly the
    // action that was replaced.
    if (oact)
        *oact = *k;

    if (act) {
        sigdelsetmask(&act->sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // A signal that becomes ignored leaves every queue now, blocked or
        // not.
        if (k->sa_handler == SIG_IGN || (k->sa_handler == SIG_DFL && sig_kernel_ignore(sig))) {
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            rm_from_queue_full(&mask, &p->sig_group->group_pending);
            t = p;
            // The handler table serves all threads, so each private queue has to be searched, not
            // just that of the caller.
            do {
                rm_from_queue_full(&mask, &t->private_pending);
            } while ((t = next_thread(t)) != p);
        }
    }
    spin_unlock_irq(&p->sig_handlers->siglock);
    return 0;
}

// Sets, reads or exchanges the alternate signal stack. sp is the user stack pointer, needed to
// tell whether the thread is running on that stack now.
int do_sigaltstack(const stack_t* uss, stack_t* uoss, unsigned long sp)
{
    stack_t oss;
    int error;

    // The old settings are saved before the change, so uoss gets the previous stack even when both
    // pointers name the same place.
    oss.ss_sp = (void*)current->altstack_base;
    oss.ss_size = current->altstack_size;
    oss.ss_flags = sas_ss_flags(sp);

    if (uss) {
        void* ss_sp;
        size_t ss_size;
        int ss_flags;

        error = -EFAULT;
        if (!access_ok(VERIFY_READ, uss, sizeof(*uss)))
            return error;
        if (__get_user(ss_sp, &uss->ss_sp) | __get_user(ss_flags, &uss->ss_flags) |
            __get_user(ss_size, &uss->ss_size))
            return error;

        error = -EPERM;
        // A stack in use must not be moved or disabled: handlers still have their frames on it,
        // and later signals would be placed wrongly.
        if (on_sig_stack(sp))
            return error;

        error = -EINVAL;
        if (ss_flags != SS_DISABLE && ss_flags != SS_ONSTACK && ss_flags != 0)
            return error;

        if (ss_flags == SS_DISABLE) {
            ss_size = 0;
            ss_sp = nullptr;
        } else {
            error = -ENOMEM;
            // Checked only when a stack is being set. A disabled one is stored as address 0 and
            // size 0.
            if (ss_size < MINSIGSTKSZ)
                return error;
        }
        current->altstack_base = (unsigned long)ss_sp;
        current->altstack_size = ss_size;
    }

    // The new stack is already in force at this point, so -EFAULT from here does not mean that
    // nothing was changed.
    if (uoss) {
        if (!access_ok(VERIFY_WRITE, uoss, sizeof(*uoss)))
            return -EFAULT;
        if (__put_user(oss.ss_sp, &uoss->ss_sp) | __put_user(oss.ss_size, &uoss->ss_size) |
            __put_user(oss.ss_flags, &uoss->ss_flags))
            return -EFAULT;
    }
    return 0;
}

// Called on return from a handler to put back the stack settings that __save_altstack stored in
// the frame.
int restore_altstack(const stack_t* uss)
{
    // The user stack pointer is in the frame saved at the top of the kernel
    // stack when the task entered the kernel.
    const pt_regs* user = (const pt_regs*)((unsigned long)current_thread_info() + THREAD_SIZE - 32 - sizeof(pt_regs));
    int err = do_sigaltstack(uss, nullptr, user->regs[29]);
    // Only a fault is reported; other refusals leave the state as it was.
    return err == -EFAULT ? err : 0;
}

// Writes the current settings into a signal frame. The stores are joined by OR, so a nonzero
// result means that at least one failed; it is not an error code by itself.
int __save_altstack(stack_t* uss, unsigned long sp)
{
    task_struct* t = current;
    return __put_user((void*)t->altstack_base, &uss->ss_sp) | __put_user(sas_ss_flags(sp), &uss->ss_flags) |
           __put_user(t->altstack_size, &uss->ss_size);
}

}  // extern "C"
