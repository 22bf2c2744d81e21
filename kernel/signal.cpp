// Signal generation: queuing a signal on a thread or its group, filtering
// it by the target's handlers, the per-user queue limit, choosing the
// thread to wake, the reports a child sends its parent, the permission rule
// for sending, and the removal of queued signals.
#include <drelm/signal.h>
#include <drelm/sched.h>
#include <drelm/pid.h>
#include <drelm/cred.h>
#include <drelm/capability.h>
#include <drelm/resource.h>
#include <drelm/slab.h>
#include <drelm/ratelimit.h>
#include <drelm/rcupdate.h>
#include <drelm/kernel_stat.h>
#include <drelm/jiffies.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/bitops.h>
#include <drelm/kstrtox.h>
#include <asm/uaccess.h>

extern "C" {
// Nonzero turns on two diagnostics: the rate-limited message when __sigqueue_alloc refuses an
// entry, and the message with a register dump that get_signal_to_deliver prints before a core
// dump. The boot parameter at the end of the file can set it.
int print_fatal_signals;
}

// Backs the entries made by __sigqueue_alloc. signals_init creates it, so no signal entry can be
// allocated before that has run.
static kmem_cache* sigqueue_cachep;

constexpr unsigned int PT_PTRACED = 0x1;
static bool task_ptraced(const task_struct* p) { return p->trace_flags & PT_PTRACED; }

// The threads of a group form a ring with no separate head, so a walk starts at some thread and
// ends when it comes back to it. A lone thread is its own successor, which is why the do/while
// loops below visit it exactly once.
static task_struct* next_thread(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}
static bool thread_group_empty(const task_struct* p) { return list_empty(&p->group_threads); }

static bool task_is_stopped_or_traced(const task_struct* p)
{
    return p->run_state & (__TASK_STOPPED | __TASK_TRACED);
}

// Signals count from 1 and the table from 0, so signal 9 is read from action[8]. Signal 0 would
// index before the table; the senders filter it out before they get here.
static void* sig_handler(task_struct* t, int sig) { return t->sig_handlers->action[sig - 1].sa_handler; }

// Ignoring has two forms: an explicit SIG_IGN, or SIG_DFL for a signal whose default action is to
// do nothing.
static bool sig_handler_ignored(void* handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Looks at the handler alone. Blocking and tracing, which can keep an ignored signal alive, are
// added by sig_ignored.
static int sig_task_ignored(task_struct* t, int sig, bool force)
{
    void* handler = sig_handler(t, sig);
    // The init process drops signals it has no handler for, unless forced.
    if (unlikely(t->sig_group->group_flags & SIGF_UNKILLABLE) && handler == SIG_DFL && !force)
        return 1;
    return sig_handler_ignored(handler, sig);
}

// Asked at send time, under siglock, because a signal found ignored here is dropped without
// leaving a bit or an entry. The saved mask counts as well as the current one: during a wait that
// swaps masks temporarily, a signal blocked in the saved mask must survive until that mask is
// back.
static int sig_ignored(task_struct* t, int sig, bool force)
{
    // Blocked signals are never ignored: the handler may change before
    // they are unblocked.
    if (sigismember(&t->blocked_mask, sig) || sigismember(&t->saved_blocked_mask, sig))
        return 0;
    if (!sig_task_ignored(t, sig, force))
        return 0;
    // A tracer sees even ignored signals.
    return !task_ptraced(t);
}

// Nonzero when some signal is pending and not blocked. With signals 2 and 15 pending and 2
// blocked, bit 14 survives the masking and the result is 1; with both blocked it is 0.
static int has_pending_signals(sigset_t* signal, sigset_t* blocked)
{
    unsigned long ready = 0;
    for (int i = 0; i < _NSIG_WORDS; i++)
        ready |= signal->sig[i] & ~blocked->sig[i];
    return ready != 0;
}

#define PENDING(p, b) has_pending_signals(&(p)->signal, (b))

extern "C" {

// Recomputes whether t has work for the signal path: a pending job-control request, or an
// unblocked signal in its private queue or in the queue shared by the group. Call it with siglock
// held, since all three are changed under that lock.
int recalc_sigpending_tsk(task_struct* t)
{
    if ((t->jobctl_bits & JOBCTL_PENDING_MASK) || PENDING(&t->private_pending, &t->blocked_mask) ||
        PENDING(&t->sig_group->group_pending, &t->blocked_mask)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return 1;
    }
    // The flag is only cleared for the current task: another one might be
    // about to deliver something the caller cannot see.
    return 0;
}

// For use after another thread's mask has shrunk, as force_sig_info does: a signal that was
// already waiting may have become deliverable, and the target could be asleep.
void recalc_sigpending_and_wake(task_struct* t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

// The counterpart for the running thread, and the place where TIF_SIGPENDING may be cleared after
// recomputing. Callers that dequeue signals or change the mask run it so that the flag does not go
// stale.
void recalc_sigpending(void)
{
    if (!recalc_sigpending_tsk(current))
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

// state adds further sleep states to the interruptible one that is always included. Passing 0
// therefore leaves a stopped or traced thread where it is.
void signal_wake_up_state(task_struct* t, unsigned int state)
{
    // The flag goes up before the wake-up, so that a thread that starts running at once already
    // sees it and does not go back to sleep.
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    // A false result means that no sleeper was woken, for example because the target is running on
    // a processor. It is then kicked so that it passes through the kernel and notices the flag.
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

}  // extern "C"

// With resume set, the wake-up also reaches sleeps that only a fatal signal may interrupt. That is
// what SIGKILL needs.
static void signal_wake_up(task_struct* t, bool resume)
{
    signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

// ---------------------------------------------------------------------------
// Queue entries.

static sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t flags, int override_rlimit)
{
    sigqueue* q = nullptr;
    user_struct* user;

    rcu_read_lock();
    // The entry is charged to the user who owns the target, not to the sender. The reference taken
    // here keeps the user record alive while the entry exists, and __sigqueue_free drops it. The
    // RCU section covers the time between reading the credentials and holding that reference.
    user = get_uid(t->object_cred->user_rec);
    // Counting comes before the limit test, so the count tested includes this entry and two
    // senders at once cannot both pass on the same old value. With a limit of 100, the hundredth
    // entry is granted and the next is refused.
    atomic_inc(&user->pending_signals);
    rcu_read_unlock();

    if (override_rlimit ||
        atomic_read(&user->pending_signals) <= (int)t->sig_group->limits[RLIMIT_SIGPENDING].rlim_cur) {
        q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, flags));
    } else if (print_fatal_signals) {
        // At most ten messages are printed in five seconds, so a process that keeps hitting its
        // limit cannot flood the log.
        static DEFINE_RATELIMIT_STATE(drop_rs, 5 * HZ, 10);
        if (__ratelimit(&drop_rs))
            printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->exe_name,
                   task_pid_nr(current), sig);
    }

    // Reached both when the limit refused the entry and when the allocator had no memory; in
    // either case the charge and the reference are undone. The caller sees only a null pointer and
    // cannot tell the two apart.
    if (unlikely(q == nullptr)) {
        atomic_dec(&user->pending_signals);
        free_uid(user);
    } else {
        // An initialised, empty link is how the preallocated entries later tell "not queued" from
        // "queued", so it must be valid from the start.
        INIT_LIST_HEAD(&q->list);
        q->flags = 0;
        q->user = user;
    }
    return q;
}

// Undoes __sigqueue_alloc in full: the count, the user reference and the memory. The entry must
// already be off its list.
extern "C" void __sigqueue_free(sigqueue* q)
{
    // A preallocated entry belongs to its timer and outlives each delivery. Code that empties
    // queues can therefore call this on any entry; the owner frees it through sigqueue_free, which
    // clears the flag first.
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    atomic_dec(&q->user->pending_signals);
    free_uid(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

// Empties one queue completely, bits as well as entries. Entries have to be cleared separately
// because a bit can be set without any entry behind it.
extern "C" void flush_sigqueue(sigpending* queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue* q = list_entry(queue->list.next, sigqueue, list);
        // The link is reinitialised, not just removed: a preallocated entry survives the next
        // call, and send_sigqueue and sigqueue_free test its link to learn whether it is queued.
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

// Removes the signals of mask (over signals 1-31) from a queue.
static int rm_from_queue(unsigned long mask, sigpending* s)
{
    // The bit set is the quick test: no bit of the mask set means no matching entry, so the list
    // is not walked. The result, 0 or 1, tells whether something was pending.
    if (!sigtestsetmask(&s->signal, mask))
        return 0;
    sigdelsetmask(&s->signal, mask);
    for (sigqueue* q : list_entries(&s->list, &sigqueue::list)) {
        // The range test has to come first, since sigmask shifts by the signal number and the mask
        // covers one word. Real-time entries are passed over.
        if (q->info.si_signo < SIGRTMIN && (mask & sigmask(q->info.si_signo))) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    return 1;
}

// The same removal for a full signal set, real-time signals included. do_sigaction uses it because
// a handler can be set to ignore any signal number.
extern "C" int rm_from_queue_full(sigset_t* mask, sigpending* s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return 0;
    sigandnsets(&s->signal, &s->signal, mask);
    for (sigqueue* q : list_entries(&s->list, &sigqueue::list)) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Flushing and handler resets.

extern "C" {

// Needs siglock held by the caller. It empties the group's shared queue too, so the other threads
// lose the group signals that were waiting there.
void __flush_signals(task_struct* t)
{
    // Cleared without recomputing, which is correct for signals because both queues are emptied
    // next.
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->private_pending);
    flush_sigqueue(&t->sig_group->group_pending);
}

void flush_signals(task_struct* t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sig_handlers->siglock, flags);
    __flush_signals(t);
    spin_unlock_irqrestore(&t->sig_handlers->siglock, flags);
}

}  // extern "C"

// Drops the timer signals of a queue; a bit stays when an entry of the same
// signal that is not a timer's remains.
static void __flush_itimer_signals(sigpending* pending)
{
    sigset_t signal, retain;
    // Two sets are built in one walk: signal loses the numbers of timer entries, while retain
    // gathers the numbers of the others. Their union at the end keeps a bit that never had an
    // entry, and also one shared by a timer entry and an ordinary one.
    signal = pending->signal;
    sigemptyset(&retain);

    for (sigqueue* q : list_entries(&pending->list, &sigqueue::list)) {
        int sig = q->info.si_signo;
        if (likely(q->info.si_code != SI_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigdelset(&signal, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    // Suppose signal 14 has a timer entry and another entry: the walk deletes 14 from signal but
    // adds it to retain, so the union still has it. With the timer entry alone, 14 is gone.
    sigorsets(&pending->signal, &signal, &retain);
}

extern "C" {

// Covers the current thread's private queue and its group's queue under one hold of siglock, so no
// sender can slip in between the two.
void flush_itimer_signals(void)
{
    task_struct* tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sig_handlers->siglock, flags);
    __flush_itimer_signals(&tsk->private_pending);
    __flush_itimer_signals(&tsk->sig_group->group_pending);
    spin_unlock_irqrestore(&tsk->sig_handlers->siglock, flags);
}

// The handlers are changed first and the queues emptied second, so that a signal sent in between
// is not left waiting behind the flush. The table is shared by whatever uses the same
// sig_handlers, not private to t.
void ignore_signals(task_struct* t)
{
    for (int i = 0; i < _NSIG; ++i)
        t->sig_handlers->action[i].sa_handler = SIG_IGN;
    flush_signals(t);
}

// Returns the table to defaults. Without force_default, SIG_IGN entries stay ignored while caught
// signals fall back to SIG_DFL, since the handler addresses are to be forgotten. Flags and masks
// are reset in both cases.
void flush_signal_handlers(task_struct* t, int force_default)
{
    sig_action* ka = &t->sig_handlers->action[0];
    for (int i = _NSIG; i != 0; i--) {
        if (force_default || ka->sa_handler != SIG_IGN)
            ka->sa_handler = SIG_DFL;
        ka->sa_flags = 0;
        sigemptyset(&ka->sa_mask);
        ka++;
    }
}

// Tells whether a signal would meet no handler. Task 1 counts as unhandled whatever its table
// says, because that test comes before the handler test; for other tasks a tracer counts as
// someone who will deal with it.
int unhandled_signal(task_struct* tsk, int sig)
{
    void* handler = tsk->sig_handlers->action[sig - 1].sa_handler;
    if (tsk->tid == 1)
        return 1;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return 0;
    return !task_ptraced(tsk);
}

// Installs a filter that __dequeue_signal consults for the signals in mask: when the notifier
// returns 0, the signal stays queued. The mask is kept by pointer, so it must stay valid while the
// filter is installed.
void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sig_handlers->siglock, flags);
    current->sig_filter_mask = mask;
    current->sig_filter_data = priv;
    current->sig_filter = notifier;
    spin_unlock_irqrestore(&current->sig_handlers->siglock, flags);
}

// Once the filter pointer is null the mask is no longer consulted. The pending flag is recomputed
// because the filter may have cleared it while signals were still waiting.
void unblock_all_signals(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sig_handlers->siglock, flags);
    current->sig_filter = nullptr;
    current->sig_filter_data = nullptr;
    recalc_sigpending();
    spin_unlock_irqrestore(&current->sig_handlers->siglock, flags);
}

// ---------------------------------------------------------------------------
// Permission.

int check_kill_permission(int sig, siginfo* info, task_struct* t)
{
    // Signal 0 passes this test: it asks only whether the target exists and may be signalled, and
    // group_send_sig_info then queues nothing.
    if (!valid_signal(sig))
        return -EINVAL;
    // Signals raised by the kernel itself need no permission; only those that carry a user's
    // origin go on to the checks.
    if (!si_fromuser(info))
        return 0;
    if (t->sig_group == current->sig_group)
        return 0;

    // Four pairs are compared: the sender's effective or real uid against the target's saved or
    // real uid. The target's effective uid plays no part. A sender with real uid 1000 may thus
    // signal a program whose real uid is 1000 even while that program runs with effective uid 0.
    // Failing a match, CAP_KILL in the target's user namespace is enough.
    const cred* c = current_cred();
    const cred* tcred = t->object_cred;
    if ((c->eff_uid == tcred->saved_uid || c->eff_uid == tcred->real_uid || c->real_uid == tcred->saved_uid ||
         c->real_uid == tcred->real_uid) ||
        ns_capable(tcred->user_ns_ref, CAP_KILL))
        return 0;

    // SIGCONT may reach any process of the caller's own session.
    if (sig == SIGCONT) {
        pid* sid = task_session(t);
        if (!sid || sid == task_session(current))
            return 0;
    }
    return -EPERM;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Stop/continue interplay at send time.

static void ptrace_trap_notify(task_struct* t)
{
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    signal_wake_up(t, t->jobctl_bits & JOBCTL_LISTENING);
}

// Whether the signal is to be queued at all.
static int prepare_signal(int sig, task_struct* p, bool force)
{
    // Runs under siglock before queuing. Its side effects on stops and continues happen even when
    // the result is 0: an ignored SIGCONT still wakes a stopped group, though it is not queued.
    signal_struct* signal = p->sig_group;
    task_struct* t;

    if (signal->group_flags & SIGF_GROUP_EXIT) {
        // The group is dying: only SIGKILL matters, and it is implied.
    } else if (sig_kernel_stop(sig)) {
        // A stop discards pending continues.
        rm_from_queue(sigmask(SIGCONT), &signal->group_pending);
        // The private queue of each thread is cleaned as well as the shared one, so stop and
        // continue signals do not wait side by side in the group.
        t = p;
        do {
            rm_from_queue(sigmask(SIGCONT), &t->private_pending);
        } while ((t = next_thread(t)) != p);
    } else if (sig == SIGCONT) {
        unsigned int why;
        // A continue discards pending stops and wakes every stopped thread.
        rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->group_pending);
        t = p;
        do {
            // Also withdraws a stop already requested but not yet carried out. Clearing the
            // pending bit takes the consume and dequeued bits with it, so a thread that has
            // dequeued a stop signal but not acted on it finds the stop cancelled.
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            rm_from_queue(SIG_KERNEL_STOP_MASK, &t->private_pending);
            if (likely(!(t->trace_flags & PT_SEIZED)))
                wake_up_state(t, __TASK_STOPPED);
            else
                ptrace_trap_notify(t);
        } while ((t = next_thread(t)) != p);

        // Tells a finished stop from one under way. If the whole group had stopped, the parent is
        // told that it continued; if some threads were still to stop, it is told of the stop that
        // was cut short. With neither there is nothing to report.
        why = 0;
        if (signal->group_flags & SIGF_STOP_STOPPED)
            why |= SIGF_CLD_CONTINUED;
        else if (signal->stop_count)
            why |= SIGF_CLD_STOPPED;
        if (why) {
            // The parent hears of it when the first thread passes delivery.
            signal->group_flags = why | SIGF_STOP_CONTINUED;
            signal->stop_count = 0;
            signal->group_term_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Whether t may take sig now.
static bool wants_signal(int sig, task_struct* p)
{
    // The order of the tests matters: a blocked or exiting thread is refused even for SIGKILL, but
    // a stopped or traced one is accepted for SIGKILL and refused for the rest.
    if (sigismember(&p->blocked_mask, sig))
        return false;
    if (p->task_flags & TSKF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(p))
        return false;
    // Prefers a thread that will notice soon: one running now, or one with no signal work yet. A
    // sleeping thread with the flag already set is passed over, since it has been notified.
    return task_curr(p) || !signal_pending(p);
}

// Runs after the bit is set, and decides who is woken, not where the signal is stored. A group
// signal stays in the shared queue, so a thread other than the chosen one may still take it.
static void complete_signal(int sig, task_struct* p, int group)
{
    signal_struct* signal = p->sig_group;
    task_struct* t;

    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        // The thread finds the signal before it runs again.
        return;
    } else {
        // The search starts at the thread chosen last time, which spreads group signals over the
        // threads. A full circle without a taker ends it: the signal stays queued, and a thread
        // finds it when it unblocks the signal.
        t = signal->next_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->next_target)
                return;
        }
        signal->next_target = t;
    }

    // A fatal signal with the default action kills the whole group now,
    // instead of waiting for the chosen thread to dequeue it.
    if (sig_handler(p, sig) == SIG_DFL && !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) &&
        !(signal->group_flags & (SIGF_UNKILLABLE | SIGF_GROUP_EXIT)) && !sigismember(&t->saved_blocked_mask, sig) &&
        (sig == SIGKILL || !task_ptraced(t))) {
        // Signals that dump core are left to the chosen thread, which must reach the dump in
        // get_signal_to_deliver while the others are not yet being killed.
        if (!sig_kernel_coredump(sig)) {
            signal->group_flags = SIGF_GROUP_EXIT;
            signal->group_term_code = sig;
            signal->stop_count = 0;
            t = p;
            do {
                // Pending stops and traps are withdrawn so that no thread halts on its way out.
                // SIGKILL is set as a bare bit with no queue entry, so this step cannot fail for
                // lack of memory.
                task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
                sigaddset(&t->private_pending.signal, SIGKILL);
                signal_wake_up(t, true);
            } while ((t = next_thread(t)) != p);
            return;
        }
    }

    signal_wake_up(t, sig == SIGKILL);
}

// A classic signal that is already pending is not queued a second time: two SIGTERMs sent before
// the first is taken arrive as one. Real-time signals are queued once for each send.
static bool legacy_queue(sigpending* signals, int sig) { return sig < SIGRTMIN && sigismember(&signals->signal, sig); }

// An invalid uid is reported as 65534, so the reserved "no uid" value does not appear in a signal
// record.
static uid_t from_kuid_munged(uid_t uid) { return uid == INVALID_UID ? 65534 : uid; }

// The common core of the senders, called with siglock held. A return of 0 does not mean that a new
// entry exists: the signal may have been ignored, merged with one already pending, or recorded as
// a bit only.
extern "C" int __send_signal(int sig, siginfo* info, task_struct* t, int group, int)
{
    sigpending* pending;
    sigqueue* q;
    int override_rlimit;

    BUG_ON(!spin_is_locked(&t->sig_handlers->siglock));

    if (!prepare_signal(sig, t, info == SEND_SIG_FORCED))
        return 0;

    pending = group ? &t->sig_group->group_pending : &t->private_pending;
    // One instance of each classic signal.
    if (legacy_queue(pending, sig))
        return 0;
    // A forced signal skips the queue entry and sets just the bit, so it needs no memory and no
    // quota. collect_signal later makes up a record for it with pid 0 and uid 0.
    if (info == SEND_SIG_FORCED)
        goto out_set;

    // Classic signals from the kernel or from plain kill pass the limit, as do records with a code
    // of 0 or above. Records with a negative code and real-time signals must fit in it.
    if (sig < SIGRTMIN)
        override_rlimit = is_si_special(info) || info->si_code >= 0;
    else
        override_rlimit = 0;

    // The allocation must not sleep, because siglock is held with interrupts off.
    q = __sigqueue_alloc(sig, t, GFP_ATOMIC | GFP_NOTRACK, override_rlimit);
    if (q) {
        list_add_tail(&q->list, &pending->list);
        if (info == SEND_SIG_NOINFO) {
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_USER;
            // The sender's pid is written as the target's pid namespace sees it, so the receiver
            // can use it to answer.
            q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
            q->info.si_uid = from_kuid_munged(current_uid());
        } else if (info == SEND_SIG_PRIV) {
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_KERNEL;
            q->info.si_pid = 0;
            q->info.si_uid = 0;
        } else {
            copy_siginfo(&q->info, info);
        }
    } else if (!is_si_special(info)) {
        // Real-time signals with user-supplied details may not lose them.
        if (sig >= SIGRTMIN && info->si_code != SI_USER)
            return -EAGAIN;
    }

out_set:
    if (waitqueue_active(&t->sig_handlers->signalfd_wqh))
        wake_up(&t->sig_handlers->signalfd_wqh);
    // The bit is what makes the signal pending; complete_signal comes after it, so a thread woken
    // there finds the signal in place.
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
    return 0;
}

// ---------------------------------------------------------------------------
// Senders.

extern "C" {

int __group_send_sig_info(int sig, siginfo* info, task_struct* p) { return __send_signal(sig, info, p, 1, 0); }

// Locks the handler table of a task that may be exiting. On success it returns with siglock held
// and interrupts off, and the caller restores flags; on null nothing is held and flags are already
// restored.
sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags)
{
    sighand_struct* sighand;
    for (;;) {
        local_irq_save(*flags);
        rcu_read_lock();
        sighand = READ_ONCE(tsk->sig_handlers);
        if (unlikely(sighand == nullptr)) {
            rcu_read_unlock();
            local_irq_restore(*flags);
            break;
        }
        // The table is type-stable: lock it, then check it is still ours.
        spin_lock(&sighand->siglock);
        // Between reading the pointer and getting the lock, the task may have let go of this
        // table. The lock would then guard somebody else's data, so it is released and the pointer
        // read again. Once the comparison holds, the held lock keeps the table in place.
        if (likely(sighand == tsk->sig_handlers)) {
            rcu_read_unlock();
            break;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
        local_irq_restore(*flags);
    }
    return sighand;
}

// -ESRCH means that the task no longer has a handler table, that is, it is past the point where it
// could take a signal.
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (__lock_task_sighand(p, &flags)) {
        ret = __send_signal(sig, info, p, group, 0);
        spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);
    }
    return ret;
}

// Sends to the one thread and checks no permission: it serves callers that have already settled
// that question.
int send_sig_info(int sig, siginfo* info, task_struct* p)
{
    if (!valid_signal(sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct* p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// For signals the target must not escape, such as faults. Blocking or ignoring is undone first, so
// the signal is either caught by a real handler or takes its default action. The table is locked
// without a null check and sig indexes it directly, so t must still own its table and sig must be
// at least 1.
int force_sig_info(int sig, siginfo* info, task_struct* t)
{
    unsigned long flags;
    int ret, blocked, ignored;
    sig_action* action;

    spin_lock_irqsave(&t->sig_handlers->siglock, flags);
    action = &t->sig_handlers->action[sig - 1];
    ignored = action->sa_handler == SIG_IGN;
    blocked = sigismember(&t->blocked_mask, sig);
    if (blocked || ignored) {
        action->sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked_mask, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // A forced fault signal kills even the init process.
    if (action->sa_handler == SIG_DFL)
        t->sig_group->group_flags &= ~SIGF_UNKILLABLE;
    ret = __send_signal(sig, info, t, 0, 0);
    spin_unlock_irqrestore(&t->sig_handlers->siglock, flags);
    return ret;
}

int force_sig(int sig, task_struct* p) { return force_sig_info(sig, SEND_SIG_PRIV, p); }

// Used when a handler could not be started. If the signal being delivered was SIGSEGV itself, its
// handler is reset first; otherwise the new SIGSEGV would run the same handler and fail again,
// without end.
int force_sigsegv(int sig, task_struct* p)
{
    if (sig == SIGSEGV) {
        unsigned long flags;
        spin_lock_irqsave(&p->sig_handlers->siglock, flags);
        p->sig_handlers->action[sig - 1].sa_handler = SIG_DFL;
        spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

// A fault signal with its address, as the processor's exception handlers send it.
int force_sig_fault(int sig, int code, void* addr, task_struct* p)
{
    // The record is cleared as a whole so that fields not set below do not carry old stack
    // contents to the receiver.
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_addr = addr;
    return force_sig_info(sig, &info, p);
}

// Sends to the whole group, after the permission check. With signal 0 the result of the check is
// the answer and nothing is sent.
int group_send_sig_info(int sig, siginfo* info, task_struct* p)
{
    int ret;
    rcu_read_lock();
    ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

// Success means that at least one member was signalled; otherwise the error of the last member
// tried is returned. With three members and results -EPERM, 0, -EPERM the caller gets 0. An empty
// group gives -ESRCH. The member list must not change meanwhile; kill_pgrp holds tasklist_lock for
// that.
int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp)
{
    hlist_node* node;
    int retval = -ESRCH;
    bool success = false;
    if (!pgrp)
        return -ESRCH;
    hlist_for_each(node, &pgrp->tasks[PIDTYPE_PGID]) {
        task_struct* p = hlist_entry(node, task_struct, pid_links[PIDTYPE_PGID].node);
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(pid* p, int sig, int priv)
{
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pid_info(int sig, siginfo* info, pid* p)
{
    int error = -ESRCH;
    task_struct* t;
    rcu_read_lock();
retry:
    // The pid is looked up again on each round. Retrying ends either when a live task accepts or
    // refuses the signal, or when the pid has no task left and error is still -ESRCH.
    t = pid_task(p, PIDTYPE_PID);
    if (t) {
        error = group_send_sig_info(sig, info, t);
        // The pid may have passed to a new leader while the old one went.
        if (unlikely(error == -ESRCH))
            goto retry;
    }
    rcu_read_unlock();
    return error;
}

int kill_pid(pid* p, int sig, int priv) { return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p); }

// The outer RCU section keeps the pid found by find_vpid valid until kill_pid_info has entered its
// own.
int kill_proc_info(int sig, siginfo* info, pid_t pid)
{
    rcu_read_lock();
    int error = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return error;
}

// For senders that act on stored credentials, not those of the current task. Only the uid match is
// applied here: no capability, same-group or SIGCONT exception as in check_kill_permission.
int kill_pid_info_as_cred(int sig, siginfo* info, pid* p, const cred* c, u32)
{
    int ret = -EINVAL;
    task_struct* t;
    unsigned long flags;

    if (!valid_signal(sig))
        return ret;
    rcu_read_lock();
    t = pid_task(p, PIDTYPE_PID);
    if (!t) {
        ret = -ESRCH;
        goto out_unlock;
    }
    if (si_fromuser(info)) {
        const cred* tcred = t->object_cred;
        if (c->eff_uid != tcred->saved_uid && c->eff_uid != tcred->real_uid && c->real_uid != tcred->saved_uid &&
            c->real_uid != tcred->real_uid) {
            ret = -EPERM;
            goto out_unlock;
        }
    }
    if (sig) {
        if (__lock_task_sighand(t, &flags)) {
            ret = __send_signal(sig, info, t, 1, 0);
            spin_unlock_irqrestore(&t->sig_handlers->siglock, flags);
        } else {
            ret = -ESRCH;
        }
    } else {
        ret = 0;
    }
out_unlock:
    rcu_read_unlock();
    return ret;
}

// Kills the other threads of the group and returns how many there were, counting those already
// exited, since the caller may have to wait for them to go. For a group of four with one already
// dead it returns 3 and wakes two.
int zap_other_threads(task_struct* p)
{
    task_struct* t = p;
    int count = 0;
    p->sig_group->stop_count = 0;
    while ((t = next_thread(t)) != p) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        // A thread that has already exited needs no kill.
        if (t->term_state)
            continue;
        sigaddset(&t->private_pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// ---------------------------------------------------------------------------
// Preallocated entries of POSIX timers.

sigqueue* sigqueue_alloc(void)
{
    // Charged to the current user like any other entry, and allocated while sleeping is still
    // allowed, so that a timer's later expiry needs no memory. The -1 only fills the signal number
    // in the refusal message.
    sigqueue* q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_free(sigqueue* q)
{
    unsigned long flags;
    spinlock_t* lock = &current->sig_handlers->siglock;

    // Clearing the flag hands the entry over to the normal rules. If it is still queued, whoever
    // takes or flushes it now frees it; if not, it is freed here after the lock is dropped. The
    // lock makes the test and the hand-over one step.
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    spin_lock_irqsave(lock, flags);
    q->flags &= ~SIGQUEUE_PREALLOC;
    // Still queued: the dequeuer frees it.
    if (!list_empty(&q->list))
        q = nullptr;
    spin_unlock_irqrestore(lock, flags);
    if (q)
        __sigqueue_free(q);
}

// Returns 0 when the signal is queued or counted as an overrun, 1 when the target ignores it, and
// -1 when the target has no handler table any more.
int send_sigqueue(sigqueue* q, task_struct* t, int group)
{
    int sig = q->info.si_signo;
    sigpending* pending;
    unsigned long flags;
    int ret = -1;

    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    if (!__lock_task_sighand(t, &flags))
        return ret;

    ret = 1;
    if (!prepare_signal(sig, t, false))
        goto out;

    ret = 0;
    if (unlikely(!list_empty(&q->list))) {
        // Fired again while still queued: only the overrun count grows.
        BUG_ON(q->info.si_code != SI_TIMER);
        q->info.si_overrun++;
        goto out;
    }
    q->info.si_overrun = 0;

    if (waitqueue_active(&t->sig_handlers->signalfd_wqh))
        wake_up(&t->sig_handlers->signalfd_wqh);
    pending = group ? &t->sig_group->group_pending : &t->private_pending;
    list_add_tail(&q->list, &pending->list);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
out:
    spin_unlock_irqrestore(&t->sig_handlers->siglock, flags);
    return ret;
}

// ---------------------------------------------------------------------------
// Reports to the parent.

bool do_notify_parent(task_struct* tsk, int sig)
{
    siginfo info;
    unsigned long flags;
    sighand_struct* psig;
    bool autoreap = false;
    unsigned long utime, stime;

    BUG_ON(sig == -1);
    BUG_ON(task_is_stopped_or_traced(tsk));
    BUG_ON(!task_ptraced(tsk) && (tsk->group_lead != tsk || !thread_group_empty(tsk)));

    // A parent that executed a new program since gets plain SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_gen != tsk->report_parent->self_exec_gen)
        sig = SIGCHLD;

    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->report_parent));
    info.si_uid = from_kuid_munged(tsk->object_cred->real_uid);
    rcu_read_unlock();

    // The group's accumulated times are added to those of the thread, so the parent sees the
    // totals of the process.
    task_cputime_adjusted(tsk, &utime, &stime);
    info.si_utime = jiffies_to_clock_t(utime + tsk->sig_group->utime);
    info.si_stime = jiffies_to_clock_t(stime + tsk->sig_group->stime);

    // term_code is laid out as for wait: low seven bits the signal, 0x80 the core flag, the exit
    // status above. 0x0300 gives CLD_EXITED with status 3, 9 gives CLD_KILLED with status 9, and
    // 0x8b gives CLD_DUMPED with status 11.
    info.si_status = tsk->term_code & 0x7f;
    if (tsk->term_code & 0x80) {
        info.si_code = CLD_DUMPED;
    } else if (tsk->term_code & 0x7f) {
        info.si_code = CLD_KILLED;
    } else {
        info.si_code = CLD_EXITED;
        info.si_status = tsk->term_code >> 8;
    }

    psig = tsk->report_parent->sig_handlers;
    spin_lock_irqsave(&psig->siglock, flags);
    // A traced child is left out, as its tracer still has to collect it.
    if (!task_ptraced(tsk) && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
        // The parent does not want to reap: the child goes at once.  With
        // SA_NOCLDWAIT the parent still hears of it.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN)
            sig = 0;
    }
    if (valid_signal(sig) && sig)
        __group_send_sig_info(sig, &info, tsk->report_parent);
    // Waiters are woken even when no signal is sent, because a parent sleeping in wait depends on
    // this and not on SIGCHLD.
    __wake_up_parent(tsk, tsk->report_parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

// Reports a stop, a continue or a trap. The tracer hears about the thread itself, while the real
// parent hears about the process, so in that case tsk is replaced by its group leader.
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why)
{
    siginfo info;
    unsigned long flags;
    task_struct* parent;
    sighand_struct* sighand;
    unsigned long utime, stime;

    if (for_ptracer) {
        parent = tsk->report_parent;
    } else {
        tsk = tsk->group_lead;
        parent = tsk->birth_parent;
    }

    memset(&info, 0, sizeof(info));
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
    info.si_uid = from_kuid_munged(tsk->object_cred->real_uid);
    rcu_read_unlock();
    task_cputime_adjusted(tsk, &utime, &stime);
    info.si_utime = jiffies_to_clock_t(utime);
    info.si_stime = jiffies_to_clock_t(stime);

    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->sig_group->group_term_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->term_code & 0x7f;
        break;
    default:
        BUG();
    }

    sighand = parent->sig_handlers;
    spin_lock_irqsave(&sighand->siglock, flags);
    // SA_NOCLDSTOP and SIG_IGN suppress only the signal; a parent waiting for the state change is
    // still woken below.
    if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

// ---------------------------------------------------------------------------
// Copying records out.

int copy_siginfo_to_user(siginfo* to, const siginfo* from)
{
    // The positive and zero codes of the kernel carry their record class in the upper bits, and
    // this class decides which fields are copied. Writing fields one by one keeps whatever else
    // the kernel's record holds out of user space.
    int err;
    if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo)))
        return -EFAULT;
    // Records supplied by user space go back whole.
    if (from->si_code < 0)
        return __copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;

    // The private timer word and padding never reach user space.
    err = __put_user(from->si_signo, &to->si_signo);
    err |= __put_user(from->si_errno, &to->si_errno);
    // The cast keeps the low 16 bits with their sign, which strips the kernel's class bits: a
    // class combined with code 1 arrives as plain 1.
    err |= __put_user((int)(short)from->si_code, &to->si_code);
    switch ((unsigned)from->si_code & __SI_MASK) {
    case __SI_KILL:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        break;
    case __SI_TIMER:
        err |= __put_user(from->si_tid, &to->si_tid);
        err |= __put_user(from->si_overrun, &to->si_overrun);
        err |= __put_user(from->si_int, &to->si_int);
        break;
    case __SI_POLL:
        err |= __put_user(from->si_band, &to->si_band);
        err |= __put_user(from->si_fd, &to->si_fd);
        break;
    case __SI_FAULT:
        err |= __put_user(from->si_addr, &to->si_addr);
        if (from->si_code == (int)(__SI_FAULT | 4) || from->si_code == (int)(__SI_FAULT | 5))
            err |= __put_user(from->si_addr_lsb, &to->si_addr_lsb);
        break;
    case __SI_CHLD:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        err |= __put_user(from->si_status, &to->si_status);
        err |= __put_user(from->si_utime, &to->si_utime);
        err |= __put_user(from->si_stime, &to->si_stime);
        break;
    case __SI_RT:
    case __SI_MESGQ:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        err |= __put_user(from->si_int, &to->si_int);
        break;
    default:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        break;
    }
    // The errors were collected by OR, so one failed store is enough for -EFAULT, although the
    // other fields may already have been written.
    return err ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Start-up.

void __init signals_init(void)
{
    // SLAB_PANIC stops the boot when the cache cannot be made, so the pointer needs no check
    // later.
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), __alignof__(sigqueue), SLAB_PANIC, nullptr);
}

}  // extern "C"

static int __init setup_print_fatal_signals(char* str)
{
    get_option(&str, &print_fatal_signals);
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);
