// Process exit and wait: do_exit releases a task's resources in a fixed
// order, hands its children to a new parent, notifies its parent and
// leaves a zombie or releases itself; the wait calls report children that
// exited, stopped or continued, and reap zombies.
#include <drelm/module.h>
#include <drelm/sched.h>
#include <drelm/iocontext.h>
#include <drelm/signal.h>
#include <drelm/mm.h>
#include <drelm/pid.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/cred.h>
#include <drelm/completion.h>
#include <drelm/coredump.h>
#include <drelm/fdtable.h>
#include <drelm/fs_struct.h>
#include <drelm/resource.h>
#include <drelm/kernel_stat.h>
#include <drelm/jiffies.h>
#include <drelm/hrtimer.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <drelm/rculist.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/slab.h>
#include <asm/mmu_context.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>
#include <drelm/ptrace.h>
#include <drelm/proc_fs.h>
#include <drelm/posix-timers.h>
#include <drelm/tty.h>
#include <drelm/ipc_namespace.h>
#include <drelm/nsproxy.h>
#include <drelm/task_work.h>
#include <drelm/personality.h>


// Carries a task from do_exit through exit_notify to release_task, and lets a parent collect it
// through do_wait. The two sides meet at term_state: exit_notify sets EXIT_ZOMBIE when another
// task must collect this one and EXIT_DEAD when it releases itself, and wait_task_zombie swaps a
// zombie to EXIT_DEAD so that one caller gets it. tasklist_lock guards the family links and these
// decisions; siglock, taken inside it where both are held, guards stop state and group totals.
// release_task takes tasklist_lock itself, so callers must drop it first.
DECLARE_PER_CPU(unsigned long, process_counts);
DECLARE_PER_CPU(int, dirty_throttle_leaks);

// Wait options of the system-call interface.
constexpr int WNOHANG = 0x1;
constexpr int WSTOPPED = 0x2;
// sys_wait4 adds this itself and refuses it from the caller; sys_waitid wants at least one of
// WEXITED, WSTOPPED and WCONTINUED.
constexpr int WEXITED = 0x4;
constexpr int WCONTINUED = 0x8;
// Leaves the child's state untouched, so a later wait can report the same event again. Only
// sys_waitid accepts it.
constexpr int WNOWAIT = 0x1000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
// Bit 31 does not fit a positive int, hence the cast; the negative result still works as a mask.
constexpr int __WCLONE = (int)0x80000000;

constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;

constexpr unsigned int PT_TRACE_EXIT = 1u << 9;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PIDTYPE_ANY = PIDTYPE_MAX;

static bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig_group == b->sig_group; }
// Traced by a task outside the real parent's group.
static bool ptrace_reparented(const task_struct* child)
{
    return !same_thread_group(child->report_parent, child->birth_parent);
}
static bool task_ptraced(const task_struct* p) { return p->trace_flags & PT_PTRACED; }

// The thread ring of a group holds every thread, the leader included.
static task_struct* next_thread(const task_struct* p)
{
    // The ring is circular, so a lone thread gets itself back. Loops start at one task and stop
    // when they come round to it.
    return list_entry(p->group_threads.next, task_struct, group_threads);
}
// For a leader this means that the other threads have been released, not merely that they have
// exited: a thread leaves the ring in __unhash_process.
static bool thread_group_empty(const task_struct* p) { return list_empty(&p->group_threads); }
static bool delay_group_leader(const task_struct* p) { return thread_group_leader(p) && !thread_group_empty(p); }

// Whether the group is exiting or an exec is waiting for its threads.
static bool signal_group_exit(const signal_struct* sig)
{
    // An exec in progress counts too, so a thread that calls do_group_exit meanwhile takes the
    // stored group code instead of starting a group exit of its own.
    return (sig->group_flags & SIGF_GROUP_EXIT) || sig->exec_waiter != nullptr;
}


static uid_t task_uid_of(task_struct* p)
{
    rcu_read_guard rcu;
    uid_t uid = p->object_cred->real_uid;
    return uid == INVALID_UID ? 65534 : uid;
}

// Waits until nobody holds the lock (a concurrent task-work cancel or
// priority-inheritance update has finished).
static void spin_unlock_wait(spinlock_t* lock)
{
    while (spin_is_locked(lock))
        cpu_relax();
    smp_mb();
}

// ---------------------------------------------------------------------------
// Releasing a dead task.

static void __unhash_process(task_struct* p, bool group_dead)
{
    // Runs with tasklist_lock held for writing. nr_threads drops for each task, process_counts
    // once for each group.
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->task_list_link);
        list_del_init(&p->sibling_link);
        __this_cpu_dec(process_counts);
    }
    // The RCU removal keeps this task's forward link, so a lock-free reader standing on it can
    // still walk on. The task must therefore outlive such readers, which the call_rcu_sched in
    // release_task sees to.
    list_del_rcu(&p->group_threads);
}

// Unlinks the task from its group under the handler lock and folds its
// accounting into the group.
static void __exit_signal(task_struct* tsk)
{
    signal_struct* sig = tsk->sig_group;
    // Here the name means that tsk is the leader, which is released after the other threads have
    // left the ring. In do_exit the same name means that the last live thread is exiting, which
    // may be a different task.
    bool group_dead = thread_group_leader(tsk);
    sighand_struct* sighand = tsk->sig_handlers;
    tty_struct* tty = nullptr;
    unsigned long utime, stime;

    spin_lock(&sighand->siglock);
    posix_cpu_timers_exit(tsk);
    if (group_dead) {
        posix_cpu_timers_exit_group(tsk);
        tty = sig->ctty;
        sig->ctty = nullptr;
    } else {
        // A leader replaced by exec runs out with its group's timers.
        if (unlikely(tsk->tid == tsk->group_tid))
            posix_cpu_timers_exit_group(tsk);
        // A positive count is the number of releases an exec still waits for: from 2, the first
        // release leaves 1 and only the second wakes the waiter. A negative count is handled in
        // exit_notify.
        if (sig->exec_wait_count > 0 && --sig->exec_wait_count == 0 && sig->exec_waiter)
            wake_up_process(sig->exec_waiter);
        // Must be done before __unhash_process, while tsk is still in the ring and has a valid
        // successor.
        if (tsk == sig->next_target)
            sig->next_target = next_thread(tsk);

        // The dead thread's times and counts go to the group's totals.
        task_cputime_adjusted(tsk, &utime, &stime);
        // Only non-leaders are folded in. The leader's own figures stay in its task and are added
        // to these totals in wait_task_zombie.
        sig->utime += utime;
        sig->stime += stime;
        sig->gtime += tsk->gtime;
        sig->min_flt += tsk->min_flt;
        sig->maj_flt += tsk->maj_flt;
        sig->nvcsw += tsk->nvcsw;
        sig->nivcsw += tsk->nivcsw;
        sig->sum_sched_runtime += tsk->se.runtime_total;
    }
    sig->thread_count--;
    __unhash_process(tsk, group_dead);

    flush_sigqueue(&tsk->private_pending);
    // Cleared while siglock is held; the local copy serves for the unlock and for dropping the
    // handler table afterwards.
    tsk->sig_handlers = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    if (group_dead) {
        flush_sigqueue(&sig->group_pending);
        if (tty)
            tty_kref_put(tty);
    }
}

// Takes a task that is already EXIT_DEAD, so no waiter can claim it as well. If its departure lets
// a zombie leader go too, the loop runs a second time for the leader; there leader equals p, so it
// ends.
extern "C" void release_task(task_struct* p)
{
    task_struct* leader;
    int zap_leader;
repeat:
    atomic_dec(&p->object_cred->user_rec->process_count);
    proc_flush_task(p);

    write_lock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&p->traced_list));
    if (task_ptraced(p))
        __ptrace_unlink(p);
    __exit_signal(p);

    // The last non-leader thread gone: a zombie leader may now report.
    zap_leader = 0;
    // Looked at after __exit_signal, because the leader's ring becomes empty only once p has left
    // it.
    leader = p->group_lead;
    if (leader != p && thread_group_empty(leader) && leader->term_state == EXIT_ZOMBIE) {
        // A true result means that nobody will wait for the leader. It is marked dead under the
        // same lock hold, before a waiter can see it as a zombie to collect.
        zap_leader = do_notify_parent(leader, leader->term_signal);
        if (zap_leader)
            leader->term_state = EXIT_DEAD;
    }
    write_unlock_irq(&tasklist_lock);
    // Readers under RCU may still be looking at p, so its reference is dropped after a grace
    // period. p is not used after this call; the leader was fetched earlier.
    call_rcu_sched(&p->rcu_link, delayed_put_task_struct);

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

// ---------------------------------------------------------------------------
// Process groups.

extern "C" pid* session_of_pgrp(pid* pgrp)
{
    // Any member can name the session, as a process group lies within one session. With no member
    // left, the task that has this pid as its own is asked, and the result is null if there is
    // none.
    task_struct* p = pid_task(pgrp, PIDTYPE_PGID);
    if (p == nullptr)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? task_session(p) : nullptr;
}

// A process group is orphaned when no member has a parent in another group
// of the same session.
static int will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored_task)
{
    hlist_node* node;
    if (!pgrp)
        return 1;
    hlist_for_each(node, &pgrp->tasks[PIDTYPE_PGID]) {
        task_struct* p = hlist_entry(node, task_struct, pid_links[PIDTYPE_PGID].node);
        // These members cannot keep the group from being orphaned: the one about to leave, those
        // fully dead, and direct children of init.
        if ((p == ignored_task) || (p->term_state && thread_group_empty(p)) ||
            (p->birth_parent->tid == 1 && p->birth_parent->group_tid == 1))
            continue;
        // Take a shell in group 10 and its job in group 20, both in session 10: the job's parent
        // is outside the group but inside the session, so the result is 0. Once init has become
        // the job's parent, the result is 1.
        if (task_pgrp(p->birth_parent) != pgrp && task_session(p->birth_parent) == task_session(p))
            return 0;
    }
    return 1;
}

extern "C" int is_current_pgrp_orphaned(void)
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

static bool has_stopped_jobs(pid* pgrp)
{
    hlist_node* node;
    hlist_for_each(node, &pgrp->tasks[PIDTYPE_PGID]) {
        task_struct* p = hlist_entry(node, task_struct, pid_links[PIDTYPE_PGID].node);
        if (p->sig_group->group_flags & SIGF_STOP_STOPPED)
            return true;
    }
    return false;
}

// A group that becomes orphaned with stopped members gets SIGHUP and then
// SIGCONT, so that nobody waits forever for a terminal that is gone.
static void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent)
{
    // Called in two ways. With a null parent, tsk itself is leaving and is left out of the count.
    // With a parent given, that parent is leaving and tsk already has a new birth_parent, so tsk
    // is counted like any other member.
    pid* pgrp = task_pgrp(tsk);
    task_struct* ignored_task = tsk;
    if (!parent) {
        parent = tsk->birth_parent;
    } else {
        ignored_task = nullptr;
    }
    // Only a link to a parent in another group of the same session could have kept the group from
    // being orphaned. If the lost link was of another kind, nothing has changed and no signal is
    // sent.
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        // SIGHUP goes first, so that it is already pending when SIGCONT sets the stopped members
        // running.
        __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

extern "C" void __set_special_pids(pid* p)
{
    // Works on the leader, where the session and group links are kept.
    task_struct* curr = current->group_lead;
    if (task_session(curr) != p)
        change_pid(curr, PIDTYPE_SID, p);
    if (task_pgrp(curr) != p)
        change_pid(curr, PIDTYPE_PGID, p);
}

// ---------------------------------------------------------------------------
// Signals accepted by kernel threads.

extern "C" {

int allow_signal(int sig)
{
    // Signal 0 needs the second test: it would index action[-1]. Signal 1 uses slot 0.
    if (!valid_signal(sig) || sig < 1)
        return -EINVAL;
    spin_lock_irq(&current->sig_handlers->siglock);
    sigdelset(&current->blocked_mask, sig);
    // Handled by the thread itself: neither ignored nor turned into a kill.
    current->sig_handlers->action[sig - 1].sa_handler = SIG_KTHREAD;
    // Unblocking can make a signal that is already queued deliverable, so the pending flag is
    // worked out again before the lock is dropped.
    recalc_sigpending();
    spin_unlock_irq(&current->sig_handlers->siglock);
    return 0;
}

// Undoes only the handler set by allow_signal: the signal is ignored from now on, but the blocked
// mask stays as it is.
int disallow_signal(int sig)
{
    if (!valid_signal(sig) || sig < 1)
        return -EINVAL;
    spin_lock_irq(&current->sig_handlers->siglock);
    current->sig_handlers->action[sig - 1].sa_handler = SIG_IGN;
    recalc_sigpending();
    spin_unlock_irq(&current->sig_handlers->siglock);
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Exit notification.

static task_struct* find_new_reaper(task_struct* father)
{
    pid_namespace* pid_ns = task_active_pid_ns(father);
    task_struct* thread = father;

    // A live thread of the same group comes first, so the children stay with their process. If
    // father was the namespace's reaper, that role moves too; otherwise reaper_task would point at
    // an exiting task.
    while ((thread = next_thread(thread)) != father) {
        if (thread->task_flags & TSKF_EXITING)
            continue;
        if (unlikely(pid_ns->reaper_task == father))
            pid_ns->reaper_task = thread;
        return thread;
    }

    if (unlikely(pid_ns->reaper_task == father)) {
        write_unlock_irq(&tasklist_lock);
        panic("Attempted to kill init! exitcode=0x%08x\n",
              father->sig_group->group_term_code ?: father->term_code);
    }

    // Value 2 on the dying group permits the search, and value 1 marks an ancestor as a candidate.
    // Without the first, or when no candidate has a live thread, the namespace's reaper takes the
    // children.
    if (father->sig_group->subreaper_bits & 2) {
        // The nearest ancestor marked as a subreaper that still has a live thread.
        for (task_struct* reaper = father->birth_parent;
             reaper != &init_task && !same_thread_group(reaper, pid_ns->reaper_task);
             reaper = reaper->birth_parent) {
            if (!(reaper->sig_group->subreaper_bits & 1))
                continue;
            thread = reaper;
            do {
                if (!(thread->task_flags & TSKF_EXITING))
                    return reaper;
            } while ((thread = next_thread(thread)) != reaper);
        }
    }
    return pid_ns->reaper_task;
}

static void reparent_leader(task_struct* father, task_struct* p, list_head* dead)
{
    // birth_parent already names the new parent, so this moves p to that task's list. It is done
    // even for an EXIT_DEAD child, because father's list must end up empty.
    list_move_tail(&p->sibling_link, &p->birth_parent->child_list);

    if (p->term_state == EXIT_DEAD)
        return;
    // A child handed to a thread of its own group needs no new signal.
    if (same_thread_group(p->birth_parent, father))
        return;

    // The new parent did not choose this child's exit signal, so it is set to the ordinary one;
    // eligible_child then no longer counts p as a clone child.
    p->term_signal = SIGCHLD;
    // The new parent has not yet heard of a child that died earlier, so it is told now. A traced
    // zombie is left to its tracer, and a leader with threads left to release_task. A child nobody
    // wants goes on the dead list, since release_task cannot run under the lock held here.
    if (!task_ptraced(p) && p->term_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->term_signal)) {
            p->term_state = EXIT_DEAD;
            list_move_tail(&p->sibling_link, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct* father)
{
    LIST_HEAD(dead_children);

    write_lock_irq(&tasklist_lock);
    // Tracees are let go first: the loop below insists that a child still reporting to father is
    // not traced.
    exit_ptrace(father);
    task_struct* reaper = find_new_reaper(father);

    for (task_struct* p : list_entries(&father->child_list, &task_struct::sibling_link)) {
        task_struct* t = p;
        // Only p, the leader, is on the child list, but each thread has its own parent pointers,
        // so the whole ring is updated.
        do {
            t->birth_parent = reaper;
            // The two parents differ while another task traces t; then only birth_parent changes
            // and the tracer keeps getting the reports.
            if (t->report_parent == father) {
                BUG_ON(task_ptraced(t));
                t->report_parent = reaper;
            }
            // Sent whenever the parent thread exits, even if the child merely passes to another
            // thread of the same group.
            if (t->parent_death_signal)
                group_send_sig_info(t->parent_death_signal, SEND_SIG_NOINFO, t);
        } while ((t = next_thread(t)) != p);
        reparent_leader(father, p, &dead_children);
    }
    write_unlock_irq(&tasklist_lock);

    BUG_ON(!list_empty(&father->child_list));

    for (task_struct* p : list_entries(&dead_children, &task_struct::sibling_link)) {
        list_del_init(&p->sibling_link);
        release_task(p);
    }
}

static void exit_notify(task_struct* tsk, bool group_dead)
{
    bool autoreap;

    forget_original_parent(tsk);
    exit_task_namespaces(tsk);

    write_lock_irq(&tasklist_lock);
    // The last live thread need not be the leader, so the check is made for the leader, which
    // carries the group and session links.
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_lead, nullptr);

    if (unlikely(task_ptraced(tsk))) {
        // The child's own exit signal is used only when the whole process ends and its tracer
        // belongs to the real parent's group. An outside tracer, or the end of a single thread,
        // gets SIGCHLD.
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                          same_thread_group(tsk->report_parent, tsk->birth_parent)
                      ? tsk->term_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // A leader with threads still in the ring becomes a zombie without a notice; release_task
        // sends it when the last of them goes.
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->term_signal);
    } else {
        // No wait call collects an untraced thread that is not the leader, so it releases itself.
        autoreap = true;
    }

    // The parent may already have been woken, but its scan needs tasklist_lock, so it cannot look
    // before the state is set here.
    tsk->term_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;

    // An exec waiting for the old leader to go.
    if (unlikely(tsk->sig_group->exec_wait_count < 0) && tsk->sig_group->exec_waiter)
        wake_up_process(tsk->sig_group->exec_waiter);
    write_unlock_irq(&tasklist_lock);

    if (autoreap)
        release_task(tsk);
}

// ---------------------------------------------------------------------------
// Leaving the address space.

static void exit_mm(task_struct* tsk)
{
    mm_struct* mm = tsk->addr_space;
    // Called even with a null mm; a task without an address space has nothing else to do here.
    mm_release(tsk, mm);
    if (!mm)
        return;

    // Without a dump, the test of core_dump_state and the clearing of addr_space happen under one
    // hold of mmap_sem, so a dump that is set up under the write lock cannot slip in between.
    down_read(&mm->mmap_sem);
    core_state* cs = mm->core_dump_state;
    if (cs) {
        // Park for the dump of this address space: the dumper reads our
        // registers, then clears our entry and wakes us.
        core_thread self;
        up_read(&mm->mmap_sem);
        self.task = tsk;
        // The entry lives on this stack, so the function must not go on until the dumper has
        // cleared self.task. The swap links it without a lock, and before the count drops, so the
        // list is complete when startup is signalled.
        self.next = xchg(&cs->dumper.next, &self);
        if (atomic_dec_and_test(&cs->nr_threads))
            complete(&cs->startup);
        for (;;) {
            // The state is set before self.task is tested. If the dumper clears it and wakes us in
            // between, the wake-up makes the task runnable again and schedule does not lose it.
            set_task_state(tsk, TASK_UNINTERRUPTIBLE);
            if (!self.task)
                break;
            schedule();
        }
        __set_task_state(tsk, TASK_RUNNING);
        down_read(&mm->mmap_sem);
    }
    // active_addr_space still refers to mm after addr_space is cleared, so the structure gets its
    // own count before mmput gives up the user's share.
    atomic_inc(&mm->ref_count);
    BUG_ON(mm != tsk->active_addr_space);
    task_lock(tsk);
    tsk->addr_space = nullptr;
    up_read(&mm->mmap_sem);
    enter_lazy_tlb(mm, current);
    task_unlock(tsk);
    mmput(mm);
}

// ---------------------------------------------------------------------------
// do_exit.

extern "C" {

// Runs in the dying task and does not return. Memory and files go before exit_notify, so a parent
// that gets the exit status finds this task's share of them already given up.
__noreturn void do_exit(long code)
{
    task_struct* tsk = current;
    bool group_dead;

    if (tsk->plug)
        warn_slowpath_null("kernel/exit", __LINE__);

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->tid))
        panic("Attempted to kill the idle task!");

    // An oops may have left the kernel's address limit in force.
    set_fs(USER_DS);

    // The tracer is stopped for while memory and files are still in place. It gets the exit code
    // in trace_message and the event as (6 << 8) | 5 = 0x605.
    if (unlikely(tsk->trace_flags & PT_TRACE_EXIT)) {
        tsk->trace_message = code;
        ptrace_notify((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
    }

    // A fault inside do_exit: nothing more can be released safely.
    if (unlikely(tsk->task_flags & TSKF_EXITING)) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->task_flags |= TSKF_EXITPIDONE;
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }

    exit_signals(tsk);
    spin_unlock_wait(&tsk->pi_lock_word);

    if (unlikely((preempt_count() & ~PREEMPT_ACTIVE)))
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->exe_name, task_pid_nr(tsk),
               preempt_count());

    // Counts threads that have begun to exit, not those released. Of three threads, the first two
    // get false and the third, whichever it is, does the work for the whole group.
    group_dead = atomic_dec_and_test(&tsk->sig_group->live_threads);
    if (group_dead) {
        hrtimer_cancel(signal_alarm_timer(tsk->sig_group));
        exit_itimers(tsk->sig_group);
        if (tsk->addr_space) {
            // The recorded peak may lag behind the present size, so the larger counts: a peak of
            // 900 with 1000 pages resident gives 1000. This must precede exit_mm, which takes the
            // address space away.
            unsigned long hiwater = tsk->addr_space->peak_resident;
            unsigned long rss = get_mm_rss(tsk->addr_space);
            unsigned long maxrss = hiwater > rss ? hiwater : rss;
            if (tsk->sig_group->maxrss < maxrss)
                tsk->sig_group->maxrss = maxrss;
        }
    }
    // Stored before exit_notify, because a waiter may read it as soon as the task is a zombie.
    tsk->term_code = code;

    exit_mm(tsk);
    exit_sem(tsk);
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    // Runs work queued by the releases above, such as the final close of files, while the task can
    // still do it.
    task_work_run();
    exit_thread();

    if (group_dead)
        disassociate_ctty(1);

    module_put(task_thread_info(tsk)->exec_domain->module);

    // After this another task may have reaped tsk, and sig_handlers may be null. The rest uses
    // only things that belong to the task itself.
    exit_notify(tsk, group_dead);

    kfree(tsk->pi_state_cache);
    tsk->task_flags |= TSKF_EXITPIDONE;
    if (tsk->io_ctx)
        exit_io_context(tsk);
    if (tsk->splice_pipe)
        __free_pipe_info(tsk->splice_pipe);
    if (tsk->task_frag.page)
        put_page(tsk->task_frag.page);

    // Pages this task dirtied without being throttled for them are left
    // for the next writer on this CPU.
    __this_cpu_add(dirty_throttle_leaks, tsk->nr_dirtied);
    exit_rcu();

    spin_unlock_wait(&tsk->pi_lock_word);
    // Set last, because the scheduler does not run a TASK_DEAD task again; BUG stands where
    // control must not arrive.
    tsk->run_state = TASK_DEAD;
    tsk->task_flags |= TSKF_NOFREEZE;
    schedule();
    BUG();
    for (;;)
        cpu_relax();
}

__noreturn void complete_and_exit(completion* comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}

// The low 8 bits of the code become the second byte of the wait status: 3 gives 0x300, and 257
// gives 0x100, which the parent sees as 1. A zero low byte means that no signal ended the task.
long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

__noreturn void do_group_exit(int exit_code)
{
    signal_struct* sig = current->sig_group;

    // 0x80 is the core dump mark of a wait status, which must not arrive here.
    BUG_ON(exit_code & 0x80);

    // A lone thread needs no group flag and goes straight to do_exit with its own code. The test
    // is repeated under siglock below, because two threads may get this far together.
    if (signal_group_exit(sig)) {
        exit_code = sig->group_term_code;
    } else if (!thread_group_empty(current)) {
        sighand_struct* const sighand = current->sig_handlers;
        spin_lock_irq(&sighand->siglock);
        if (signal_group_exit(sig)) {
            // Another thread started the group exit meanwhile.
            exit_code = sig->group_term_code;
        } else {
            // The first thread to get here fixes the code for the group. The flags are assigned,
            // not added, so earlier stop and continue marks vanish.
            sig->group_term_code = exit_code;
            sig->group_flags = SIGF_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

}  // extern "C"

// ---------------------------------------------------------------------------
// The wait calls.

struct wait_opts {
    int wo_type;
    int wo_flags;
    pid* wo_pid;
    // Filled for sys_waitid, while wo_stat is filled for sys_wait4; the entry point sets the other
    // one to null.
    siginfo* wo_info;
    int* wo_stat;
    rusage* wo_rusage;
    // Embedded, so that child_wait_callback can get from the queue entry back to these options.
    wait_queue child_wait;
    // Holds -ECHILD until a scan meets a child that may report later, then 0. do_wait sleeps only
    // on 0.
    int notask_error;
};

static pid* task_pid_type(task_struct* task, int type)
{
    // Each thread has its own PID link, but group and session links are read from the leader.
    if (type != PIDTYPE_PID)
        task = task->group_lead;
    return task->pid_links[type].pid;
}

static int eligible_pid(wait_opts* wo, task_struct* p)
{
    return wo->wo_type == PIDTYPE_ANY || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

// Without __WCLONE, a child with SIGCHLD gives 0 ^ 0 and passes, while one with another signal
// gives 1 ^ 0 and is refused. __WCLONE turns this round, and __WALL lets both pass.
static int eligible_child(wait_opts* wo, task_struct* p)
{
    if (!eligible_pid(wo, p))
        return 0;
    // A clone child is one whose exit signal is not SIGCHLD.
    if (((p->term_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) && !(wo->wo_flags & __WALL))
        return 0;
    return 1;
}

// Fills the record of a report that leaves the child in place.
static int wait_noreap_copyout(wait_opts* wo, task_struct* p, pid_t pid, uid_t uid, int why, int status)
{
    siginfo* infop;
    int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;

    // Gives back the reference taken by the caller. getrusage was the last use of p; the values
    // still to be written came in as arguments.
    put_task_struct(p);
    infop = wo->wo_info;
    if (infop) {
        if (!retval)
            retval = put_user(SIGCHLD, &infop->si_signo);
        if (!retval)
            retval = put_user(0, &infop->si_errno);
        if (!retval)
            retval = put_user((short)why, reinterpret_cast<short*>(&infop->si_code));
        if (!retval)
            retval = put_user(pid, &infop->si_pid);
        if (!retval)
            retval = put_user(uid, &infop->si_uid);
        if (!retval)
            retval = put_user(status, &infop->si_status);
    }
    // Each store ran only if the earlier ones worked, so the first error is returned; otherwise
    // the pid, which ends the scan.
    if (!retval)
        retval = pid;
    return retval;
}

// Entered with tasklist_lock held for reading. A result of 0 means that p was not taken and the
// lock is still held; otherwise the lock has been dropped.
static int wait_task_zombie(wait_opts* wo, task_struct* p)
{
    unsigned long state;
    int retval, status, traced;
    pid_t pid = task_pid_vnr(p);
    uid_t uid = task_uid_of(p);
    siginfo* infop;

    if (!(wo->wo_flags & WEXITED))
        return 0;

    if (unlikely(wo->wo_flags & WNOWAIT)) {
        int exit_code = p->term_code;
        int why;
        get_task_struct(p);
        read_unlock(&tasklist_lock);
        // The low 7 bits hold the signal, 0x80 the dump mark and the next byte the exit code:
        // 0x300 gives CLD_EXITED with 3, and 0x8b gives CLD_DUMPED with 11.
        if ((exit_code & 0x7f) == 0) {
            why = CLD_EXITED;
            status = exit_code >> 8;
        } else {
            why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
            status = exit_code & 0x7f;
        }
        return wait_noreap_copyout(wo, p, pid, uid, why, status);
    }

    // Exactly one waiter wins the zombie.
    state = xchg(&p->term_state, (int)EXIT_DEAD);
    // Several threads can scan at once under the read lock, hence the atomic swap. The loser finds
    // EXIT_DEAD and goes on to other children.
    if (state != EXIT_ZOMBIE) {
        BUG_ON(state != EXIT_DEAD);
        return 0;
    }

    // Must be read before the lock is dropped. An outside tracer collects the status only; the
    // usage totals are left to the real parent's own wait.
    traced = ptrace_reparented(p);
    if (likely(!traced) && thread_group_leader(p)) {
        // The child's whole-group usage goes to the parent's children totals.
        signal_struct* psig = current->sig_group;
        signal_struct* sig = p->sig_group;
        unsigned long tgutime, tgstime;

        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        // tasklist_lock is held only for reading, so siglock keeps other threads of the parent
        // from adding to the same totals at once.
        spin_lock_irq(&p->birth_parent->sig_handlers->siglock);
        psig = p->birth_parent->sig_group;
        // Passes on what the child collected from its own children too: 5 ticks of its group and 3
        // from children it reaped add 8.
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += sig->inblock + sig->cinblock;
        psig->coublock += sig->oublock + sig->coublock;
        // Peak memory is a maximum, not a sum, so the largest single figure moves up.
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        spin_unlock_irq(&p->birth_parent->sig_handlers->siglock);
    }

    // Writing to user memory may sleep, so the lock goes first. p stays valid because the swap to
    // EXIT_DEAD made this caller the one that releases it.
    read_unlock(&tasklist_lock);

    retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    // After a group exit the whole process reports one code, whatever the leader itself ended
    // with.
    status = (p->sig_group->group_flags & SIGF_GROUP_EXIT) ? p->sig_group->group_term_code : p->term_code;
    if (!retval && wo->wo_stat)
        retval = put_user(status, wo->wo_stat);

    infop = wo->wo_info;
    if (!retval && infop)
        retval = put_user(SIGCHLD, &infop->si_signo);
    if (!retval && infop)
        retval = put_user(0, &infop->si_errno);
    if (!retval && infop) {
        int why;
        if ((status & 0x7f) == 0) {
            why = CLD_EXITED;
            status >>= 8;
        } else {
            why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
            status &= 0x7f;
        }
        retval = put_user((short)why, reinterpret_cast<short*>(&infop->si_code));
        if (!retval)
            retval = put_user(status, &infop->si_status);
    }
    if (!retval && infop)
        retval = put_user(pid, &infop->si_pid);
    if (!retval && infop)
        retval = put_user(uid, &infop->si_uid);
    if (!retval)
        retval = pid;

    if (traced) {
        write_lock_irq(&tasklist_lock);
        __ptrace_unlink(p);
        // The tracer reaped it; the real parent still has to hear of it.
        if (thread_group_leader(p) && !do_notify_parent(p, p->term_signal)) {
            p->term_state = EXIT_ZOMBIE;
            p = nullptr;
        }
        write_unlock_irq(&tasklist_lock);
    }
    // p is null if the zombie was handed back to its real parent. Otherwise it is released even
    // when a copy to user memory failed, so its status cannot be fetched again.
    if (p != nullptr)
        release_task(p);
    return retval;
}

// Returns the place of the stop code, so that the caller can both read and clear it. A tracer asks
// about one thread and gets term_code; a parent asks about the group and gets group_term_code.
// Null means not stopped.
static int* task_stopped_code(task_struct* p, bool ptrace)
{
    if (ptrace) {
        if ((p->run_state & (__TASK_STOPPED | __TASK_TRACED)) && !(p->jobctl_bits & JOBCTL_LISTENING))
            return &p->term_code;
    } else {
        if (p->sig_group->group_flags & SIGF_STOP_STOPPED)
            return &p->sig_group->group_term_code;
    }
    return nullptr;
}

static int wait_task_stopped(wait_opts* wo, int ptrace, task_struct* p)
{
    siginfo* infop;
    int retval, exit_code, *p_code, why;
    uid_t uid = 0;
    pid_t pid;

    if (!ptrace && !(wo->wo_flags & WSTOPPED))
        return 0;
    // A quick look without siglock; it is repeated under the lock, as the child may resume in
    // between.
    if (!task_stopped_code(p, ptrace))
        return 0;

    exit_code = 0;
    spin_lock_irq(&p->sig_handlers->siglock);
    p_code = task_stopped_code(p, ptrace);
    if (unlikely(!p_code))
        goto unlock_sig;
    // Zero means that this stop has already been reported. Clearing it below, unless WNOWAIT is
    // set, is what keeps a stop from being reported twice.
    exit_code = *p_code;
    if (!exit_code)
        goto unlock_sig;
    if (!(wo->wo_flags & WNOWAIT))
        *p_code = 0;
    uid = task_uid_of(p);
unlock_sig:
    spin_unlock_irq(&p->sig_handlers->siglock);
    if (!exit_code)
        return 0;

    // Unlike a zombie won by the swap, this child is not owned by the caller, so it needs a
    // reference before the lock is dropped.
    get_task_struct(p);
    pid = task_pid_vnr(p);
    why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    read_unlock(&tasklist_lock);

    if (unlikely(wo->wo_flags & WNOWAIT))
        return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

    retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    // A stop is told by 0x7f in the low byte with the signal above it: signal 19 gives 0x137f.
    if (!retval && wo->wo_stat)
        retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);

    infop = wo->wo_info;
    if (!retval && infop)
        retval = put_user(SIGCHLD, &infop->si_signo);
    if (!retval && infop)
        retval = put_user(0, &infop->si_errno);
    if (!retval && infop)
        retval = put_user((short)why, reinterpret_cast<short*>(&infop->si_code));
    if (!retval && infop)
        retval = put_user(exit_code, &infop->si_status);
    if (!retval && infop)
        retval = put_user(pid, &infop->si_pid);
    if (!retval && infop)
        retval = put_user(uid, &infop->si_uid);
    if (!retval)
        retval = pid;
    put_task_struct(p);
    return retval;
}

static int wait_task_continued(wait_opts* wo, task_struct* p)
{
    int retval;
    pid_t pid;
    uid_t uid;

    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->sig_group->group_flags & SIGF_STOP_CONTINUED))
        return 0;

    spin_lock_irq(&p->sig_handlers->siglock);
    // Another thread may have taken the report since the unlocked test, so the flag is tested
    // again before it is cleared.
    if (!(p->sig_group->group_flags & SIGF_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sig_handlers->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->sig_group->group_flags &= ~SIGF_STOP_CONTINUED;
    uid = task_uid_of(p);
    spin_unlock_irq(&p->sig_handlers->siglock);

    pid = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);

    // Without a record to fill, the event goes to wo_stat as 0xffff, the status of a continued
    // child.
    if (!wo->wo_info) {
        retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
        put_task_struct(p);
        if (!retval && wo->wo_stat)
            retval = put_user(0xffff, wo->wo_stat);
        if (!retval)
            retval = pid;
    } else {
        retval = wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
        // Zero would tell the scan that tasklist_lock is still held, but it was dropped above.
        BUG_ON(retval == 0);
    }
    return retval;
}

// Considers one child or tracee; a non-zero result ends the scan (with
// tasklist_lock released).
static int wait_consider_task(wait_opts* wo, int ptrace, task_struct* p)
{
    if (!eligible_child(wo, p))
        return 0;

    if (unlikely(p->term_state == EXIT_DEAD)) {
        // A child traced elsewhere comes back to this parent later.
        if (likely(!ptrace) && unlikely(task_ptraced(p)) && ptrace_reparented(p))
            wo->notask_error = 0;
        return 0;
    }

    if (p->term_state == EXIT_ZOMBIE) {
        // Only the tracer sees a traced zombie.
        if (likely(!ptrace) && unlikely(task_ptraced(p))) {
            wo->notask_error = 0;
            return 0;
        }
        if (!delay_group_leader(p))
            return wait_task_zombie(wo, p);
        // A leader waiting for its threads: its stops may still be reported.
        if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        // Stops of a child traced from within its parent's group are
        // reported to the tracer only, never twice.
        if (likely(!ptrace) && unlikely(task_ptraced(p)) && !ptrace_reparented(p))
            return 0;
        wo->notask_error = 0;
    }

    // One event is reported per call, and a stop comes before a continue.
    int ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_opts* wo, task_struct* tsk)
{
    for (task_struct* p : list_entries(&tsk->child_list, &task_struct::sibling_link)) {
        int ret = wait_consider_task(wo, 0, p);
        if (ret)
            return ret;
    }
    return 0;
}

// A tracee that is also a child is on both lists. This second pass sets ptrace and so reports what
// wait_consider_task hid in the first.
static int ptrace_do_wait(wait_opts* wo, task_struct* tsk)
{
    for (task_struct* p : list_entries(&tsk->traced_list, &task_struct::trace_link)) {
        int ret = wait_consider_task(wo, 1, p);
        if (ret)
            return ret;
    }
    return 0;
}

// Called by the waker with the child that has news as the key. Returning 0 leaves the thread
// asleep, so one that waits for another pid is not disturbed.
static int child_wait_callback(wait_queue* wait, unsigned mode, int sync, void* key)
{
    wait_opts* wo = container_of(wait, wait_opts, child_wait);
    task_struct* p = static_cast<task_struct*>(key);

    if (!eligible_pid(wo, p))
        return 0;
    // All threads of the parent share one queue, so a waiter interested only in its own children
    // must filter here.
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->report_parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

extern "C" void __wake_up_parent(task_struct* p, task_struct* parent)
{
    __wake_up_sync_key(&parent->sig_group->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static long do_wait(wait_opts* wo)
{
    task_struct* tsk;
    int retval;

    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    // Queued before the first scan, so that a child changing state after being looked at finds
    // someone to wake.
    add_wait_queue(&current->sig_group->wait_chldexit, &wo->child_wait);
repeat:
    // Some child could still report: until one is found, there is none.
    wo->notask_error = -ECHILD;
    // An unknown pid, or one without tasks of this type, can match no child: the call ends with
    // -ECHILD without a scan.
    if ((wo->wo_type < PIDTYPE_ANY) && (!wo->wo_pid || !pid_task(wo->wo_pid, (pid_type)wo->wo_type)))
        goto notask;

    // Set before the scan, not after it. A wake-up during the scan makes the task runnable again,
    // so the schedule below cannot sleep through news that came after a child was looked at.
    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    tsk = current;
    do {
        // A non-zero result comes with tasklist_lock already dropped, which is why the jump passes
        // over the unlock.
        retval = do_wait_thread(wo, tsk);
        if (retval)
            goto end;
        retval = ptrace_do_wait(wo, tsk);
        if (retval)
            goto end;
        if (wo->wo_flags & __WNOTHREAD)
            break;
    } while ((tsk = next_thread(tsk)) != current);
    read_unlock(&tasklist_lock);

notask:
    retval = wo->notask_error;
    // Zero means that some child may still report. WNOHANG returns that zero, a pending signal
    // gives -ERESTARTSYS, and otherwise the thread sleeps and scans again from the start.
    if (!retval && !(wo->wo_flags & WNOHANG)) {
        retval = -ERESTARTSYS;
        if (!signal_pending(current)) {
            schedule();
            goto repeat;
        }
    }
end:
    // Needed for the paths that leave without sleeping and still carry TASK_INTERRUPTIBLE.
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->sig_group->wait_chldexit, &wo->child_wait);
    return retval;
}

extern "C" {

long sys_waitid(int which, pid_t upid, siginfo* infop, int options, rusage* ru)
{
    wait_opts wo;
    pid* p = nullptr;
    int type;
    long ret;

    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;

    switch (which) {
    case P_ALL:
        type = PIDTYPE_ANY;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    if (type < PIDTYPE_ANY)
        p = find_get_pid(upid);

    wo.wo_type = type;
    wo.wo_pid = p;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_stat = nullptr;
    wo.wo_rusage = ru;
    ret = do_wait(&wo);

    // do_wait returns the pid, but here success is 0 and the pid is found in the record.
    if (ret > 0) {
        ret = 0;
    } else if (infop) {
        // Nothing to report with WNOHANG: the record says so with zeros.
        if (!ret)
            ret = put_user(0, &infop->si_signo);
        if (!ret)
            ret = put_user(0, &infop->si_errno);
        if (!ret)
            ret = put_user(0, &infop->si_code);
        if (!ret)
            ret = put_user(0, &infop->si_pid);
        if (!ret)
            ret = put_user(0, &infop->si_uid);
        if (!ret)
            ret = put_user(0, &infop->si_status);
    }
    put_pid(p);
    return ret;
}

long sys_wait4(pid_t upid, int* stat_addr, int options, rusage* ru)
{
    wait_opts wo;
    pid* p = nullptr;
    int type;
    long ret;

    if (options & ~(WNOHANG | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;

    // For example, -1 means any child, -20 the children in process group 20, 0 those in the
    // caller's own group, and 20 the child with pid 20.
    if (upid == -1) {
        type = PIDTYPE_ANY;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        p = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        p = get_task_pid(current, PIDTYPE_PGID);
    } else {
        type = PIDTYPE_PID;
        p = find_get_pid(upid);
    }

    wo.wo_type = type;
    wo.wo_pid = p;
    wo.wo_flags = options | WEXITED;
    wo.wo_info = nullptr;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    ret = do_wait(&wo);
    put_pid(p);
    return ret;
}

long sys_waitpid(pid_t pid, int* stat_addr, int options) { return sys_wait4(pid, stat_addr, options, nullptr); }

}  // extern "C"
