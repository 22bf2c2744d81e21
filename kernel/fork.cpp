// Process creation: copy_process builds a task from the caller and the
// clone flags; fork, clone, kernel_thread, fork_idle and do_fork choose the
// flags; unshare gives the caller private copies.  Task records are freed
// here too.
#include <drelm/signalfd.h>
#include <drelm/tty.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/completion.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/fdtable.h>
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/iocontext.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/resource.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/vmstat.h>
#include <drelm/irqflags.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>
#include <drelm/nsproxy.h>
#include <drelm/ipc_namespace.h>
#include <drelm/ptrace.h>
#include <drelm/posix-timers.h>
#include <drelm/module.h>
#include <drelm/personality.h>

// Creates tasks by copying the caller's record and then sharing or duplicating each resource as
// the clone flags ask. The fork, clone and kernel thread entries pass through do_fork, which calls
// copy_process, starts the child and reports to a tracer; fork_idle calls copy_process itself. A
// new task becomes visible at the end of copy_process, under tasklist_lock and the caller's
// siglock, and earlier failures unwind in reverse order. Unsharing prepares private copies first
// and swaps them in once nothing can fail. fork_init and proc_caches_init must run before the
// first fork, as they create the caches used here.
#define FORK_EXIT_SIGNAL_MASK 0xff
#define FORK_SHARE_VM 0x100
#define FORK_SHARE_FS 0x200
#define FORK_SHARE_FILES 0x400
#define FORK_SHARE_SIGHAND 0x800
#define FORK_TRACE 0x2000
#define FORK_VFORK 0x4000
#define FORK_SAME_PARENT 0x8000
#define FORK_THREAD 0x10000
#define FORK_NEW_MNT_NS 0x20000
#define FORK_SHARE_SEMUNDO 0x40000
#define FORK_SET_TLS 0x80000
#define FORK_PARENT_SETTID 0x100000
#define FORK_CHILD_CLEARTID 0x200000
#define FORK_UNTRACED 0x800000
#define FORK_CHILD_SETTID 0x1000000
#define FORK_NEW_UTS_NS 0x4000000
#define FORK_NEW_IPC_NS 0x8000000
#define FORK_NEW_USER_NS 0x10000000
#define FORK_NEW_PID_NS 0x20000000
#define FORK_NEW_NET_NS 0x40000000
#define FORK_SHARE_IO 0x80000000

// Trace events of fork and their option bits (bit event + 3).
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
// Maps an event to its option bit: fork, event 1, tests bit 4 (0x10), and vfork-done, event 5,
// tests bit 8 (0x100).
static bool ptrace_event_enabled(task_struct* task, int event)
{
    return task->trace_flags & (1u << (event + 3));
}

#define ERESTARTNOINTR 513

extern "C" {
// copy_process holds this for writing while it links a child to its parent, its process group and
// the task list, and while it changes nr_threads and total_forks.
rwlock_t tasklist_lock = {};
int nr_threads;
int max_threads;
unsigned long total_forks;
kmem_cache* files_cachep;
kmem_cache* fs_cachep;

}

// Thread group leaders created, counted on the CPU that ran the fork. One CPU's value means little
// alone; nr_processes adds them up.
DEFINE_PER_CPU(unsigned long, process_counts);

static kmem_cache* task_struct_cachep;
kmem_cache* sighand_cachep;  // exec copies a shared handler table from it
static kmem_cache* signal_cachep;

// The sum is taken without a lock, so it may be slightly out of date while forks run on other
// CPUs.
extern "C" int nr_processes(void)
{
    int total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return total;
}

// Order 1 means two contiguous pages, holding the kernel stack together with its thread_info.
// free_thread_info must use the same order.
static thread_info* alloc_thread_info(void)
{
    return reinterpret_cast<thread_info*>(__get_free_pages(GFP_KERNEL | GFP_NOTRACK, 1));
}

static void free_thread_info(thread_info* ti) { free_pages((unsigned long)ti, 1); }

extern "C" {

// The kernel-stack statistic of the zone that holds the stack.
static void account_kernel_stack(thread_info* ti, int account)
{
    unsigned long flags;
    // The double-underscore counter update is not atomic against interrupts on this CPU, so they
    // are kept off around it.
    local_irq_save(flags);
    __mod_zone_page_state(page_zone(virt_to_page(ti)), NR_KERNEL_STACK, account);
    local_irq_restore(flags);
}

void free_task(task_struct* tsk)
{
    // The statistic finds its zone through the stack's page, so it must be updated before that
    // page is freed.
    account_kernel_stack(task_thread_info(tsk), -1);
    free_thread_info(task_thread_info(tsk));
    kmem_cache_free(task_struct_cachep, tsk);
}

static void free_signal_struct(signal_struct* sig) { kmem_cache_free(signal_cachep, sig); }

// Runs when the last reference to a task record is gone. The warnings catch a task that has not
// exited, a count that is not zero, and a task freeing its own record while it still runs on that
// stack.
void __put_task_struct(task_struct* tsk)
{
    if (tsk->term_state == 0)
        warn_slowpath_null("kernel/fork", __LINE__);
    if (atomic_read(&tsk->refcount))
        warn_slowpath_null("kernel/fork", __LINE__);
    if (tsk == current)
        warn_slowpath_null("kernel/fork", __LINE__);

    exit_creds(tsk);
    // Each thread holds one reference on the group's signal record, so the record outlives the
    // group until its last task record is freed.
    if (atomic_dec_and_test(&tsk->sig_group->sig_refs))
        free_signal_struct(tsk->sig_group);
    free_task(tsk);
}

void delayed_put_task_struct(rcu_head* rhp)
{
    // Runs as an RCU callback, so readers that found the task under the RCU read lock can finish
    // before this reference is dropped.
    put_task_struct(container_of(rhp, task_struct, rcu_link));
}

// Drops a handler table; the last sharer wakes its signal-descriptor
// readers and frees it.
void __cleanup_sighand(sighand_struct* sighand)
{
    if (atomic_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

}  // extern "C"

// Makes a bitwise copy of the record and thread_info on a new stack. Until the copy functions run,
// the child's pointers name the parent's resources without holding references to them.
static task_struct* dup_task_struct(task_struct* orig)
{
    task_struct* tsk = static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!tsk)
        return nullptr;
    thread_info* ti = alloc_thread_info();
    if (!ti) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    *tsk = *orig;
    tsk->kstack = ti;
    *ti = *task_thread_info(orig);
    // The structure copy above left this pointing at the parent.
    ti->task = tsk;
    // A reschedule request copied along was meant for the parent.
    clear_tsk_need_resched(tsk);
    *end_of_stack(tsk) = STACK_END_MAGIC;
    // One reference for the task itself, one dropped when it is reaped.
    atomic_set(&tsk->refcount, 2);
    // The cached pipe and page fragment belong to the parent; keeping the copied pointers would
    // make two tasks release the same objects.
    tsk->splice_pipe = nullptr;
    tsk->task_frag.page = nullptr;
    // Pairs with the -1 in free_task, so a copy that is later abandoned balances out too.
    account_kernel_stack(ti, 1);
    return tsk;
}

static int copy_files(unsigned long clone_flags, task_struct* tsk)
{
    files_struct* oldf = current->file_table;
    if (!oldf)
        return 0;
    if (clone_flags & FORK_SHARE_FILES) {
        // The child already carries the pointer from the structure copy, so sharing needs just one
        // more reference.
        atomic_inc(&oldf->ff_count);
        return 0;
    }
    int error = 0;
    files_struct* newf = dup_fd(oldf, &error);
    // The child still points at the parent's table here, without a reference. That is why
    // copy_process enters its cleanup below the step that would release files.
    if (!newf)
        return error;
    tsk->file_table = newf;
    return 0;
}

static int copy_fs(unsigned long clone_flags, task_struct* tsk)
{
    fs_struct* fs = current->fs_ctx;
    if (!fs)
        return 0;
    if (clone_flags & FORK_SHARE_FS) {
        spin_lock(&fs->fs_lock);
        // An exec in progress has already judged who shares this record, so a new sharer is turned
        // away with -EAGAIN. Flag and count are handled under the same lock to keep that judgement
        // valid.
        if (fs->fs_in_exec) {
            spin_unlock(&fs->fs_lock);
            return -EAGAIN;
        }
        fs->fs_users++;
        spin_unlock(&fs->fs_lock);
        return 0;
    }
    tsk->fs_ctx = copy_fs_struct(fs);
    return tsk->fs_ctx ? 0 : -ENOMEM;
}

static int copy_sighand(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & FORK_SHARE_SIGHAND) {
        atomic_inc(&current->sig_handlers->count);
        return 0;
    }
    sighand_struct* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sig_handlers = sig;
    if (!sig)
        return -ENOMEM;
    // The siglock is not initialised here, because the cache constructor sighand_ctor has done it
    // and it must stay usable across reuse of the object.
    atomic_set(&sig->count, 1);
    memcpy(sig->action, current->sig_handlers->action, sizeof(sig->action));
    return 0;
}

static int copy_signal(unsigned long clone_flags, task_struct* tsk)
{
    // A thread keeps the copied pointer to its group's record. The counts are raised in
    // copy_process after its last failure point, so the error path has nothing to undo for
    // threads.
    if (clone_flags & FORK_THREAD)
        return 0;
    signal_struct* sig = static_cast<signal_struct*>(kmem_cache_alloc(signal_cachep, GFP_KERNEL | GFP_ZEROED));
    tsk->sig_group = sig;
    if (!sig)
        return -ENOMEM;
    sig->thread_count = 1;
    atomic_set(&sig->live_threads, 1);
    atomic_set(&sig->sig_refs, 1);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->next_target = tsk;
    init_sigpending(&sig->group_pending);
    INIT_LIST_HEAD(&sig->posix_timer_list);
    hrtimer_init(signal_alarm_timer(sig), CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    signal_alarm_timer(sig)->function = it_real_fn;
    for (auto& l : sig->cpu_timers)
        INIT_LIST_HEAD(&l);

    // The leader's lock keeps another task from changing a limit halfway through the copy, which
    // could pair an old soft limit with a new hard one.
    task_lock(current->group_lead);
    memcpy(sig->limits, current->sig_group->limits, sizeof(sig->limits));
    task_unlock(current->group_lead);
    // A finite CPU-time limit arms the group's profiling expiry.
    if (sig->limits[RLIMIT_CPU].rlim_cur != RLIM_INFINITY) {
        // A soft limit of 5 gives an expiry of 5000.
        sig->cputime_expires_prof = sig->limits[RLIMIT_CPU].rlim_cur * 1000;
        sig->cputimer.running = 1;
    }
    sig->oom_score_adj = current->sig_group->oom_score_adj;
    sig->oom_score_adj_min = current->sig_group->oom_score_adj_min;
    // Either of the low two bits in the parent gives the child bit 1 alone: 1, 2 and 3 all become
    // 2, and 0 stays 0. Bit 0 is thus never inherited.
    sig->subreaper_bits = (current->sig_group->subreaper_bits & 3) ? 2 : 0;
    mutex_init(&sig->cred_guard_mutex);
    return 0;
}

static int copy_mm(unsigned long clone_flags, task_struct* tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    // Cleared before anything can fail, so the error path does not drop the parent's address
    // space, on which the child holds no reference yet.
    tsk->addr_space = nullptr;
    tsk->active_addr_space = nullptr;

    // A kernel thread has no space of its own.
    mm_struct* oldmm = current->addr_space;
    if (!oldmm)
        return 0;
    mm_struct* mm;
    if (clone_flags & FORK_SHARE_VM) {
        atomic_inc(&oldmm->user_count);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk);
        if (!mm)
            return -ENOMEM;
    }
    tsk->addr_space = mm;
    tsk->active_addr_space = mm;
    return 0;
}

static int copy_io(unsigned long clone_flags, task_struct* tsk)
{
    io_context* ioc = current->io_ctx;
    if (!ioc)
        return 0;
    if (clone_flags & FORK_SHARE_IO) {
        if (atomic_long_read(&ioc->refcount) <= 0 || atomic_read(&ioc->active_ref) <= 0 ||
            atomic_read(&ioc->nr_tasks) <= 0)
            warn_slowpath_null("kernel/fork", __LINE__);
        ioc_task_link(ioc);
        // Set after ioc_task_link has counted the new sharer. Without sharing, the child inherits
        // just a valid I/O priority, in a context of its own.
        tsk->io_ctx = ioc;
    } else if (ioprio_valid(ioc->ioprio)) {
        io_context* new_ioc = get_task_io_context(tsk, GFP_KERNEL, -1);
        if (unlikely(!new_ioc))
            return -ENOMEM;
        new_ioc->ioprio = ioc->ioprio;
        put_io_context(new_ioc);
    }
    return 0;
}

static void rt_mutex_init_task(task_struct* p)
{
    raw_spin_lock_init(&p->pi_lock_word);
    plist_head_init(&p->pi_waiters);
    p->pi_blocked_on = nullptr;
}

// The tracing links of a new task; a traced parent's tracer may trace the
// child too.
static void ptrace_init_task(task_struct* child, bool ptrace)
{
    INIT_LIST_HEAD(&child->traced_list);
    INIT_LIST_HEAD(&child->trace_link);
    child->jobctl_bits = 0;
    child->trace_flags = 0;
    // The reporting parent starts as the birth parent, so copy_process must have set birth_parent
    // before this call.
    child->report_parent = child->birth_parent;

    // Tracing passes on if the fork asked for it and the caller is itself traced. The child then
    // gets the same tracer and options and begins with a stop: a trap for a seized tracee,
    // otherwise a pending SIGSTOP.
    if (unlikely(ptrace) && (current->trace_flags & PT_PTRACED)) {
        child->trace_flags = current->trace_flags;
        __ptrace_link(child, current->report_parent);
        if (child->trace_flags & PT_SEIZED)
            task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
        else
            sigaddset(&child->private_pending.signal, SIGSTOP);
        set_tsk_thread_flag(child, TIF_SIGPENDING);
    }
}

// Returns a task that is linked but not yet running, or an error pointer, never null. The caller
// must wake it or, for an idle task, hand it to init_idle. A null pid asks for a new number;
// &init_struct_pid is used as it stands.
static task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start,
                                 unsigned long stack_size, int* child_tidptr, pid* pid, int trace)
{
    int retval;
    task_struct* p;

    // Threads and siblings stay tied to the caller's group or parent, which cannot be combined
    // with a new user or pid namespace.
    if ((clone_flags & (FORK_NEW_USER_NS | FORK_NEW_PID_NS)) && (clone_flags & (FORK_THREAD | FORK_SAME_PARENT)))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    // A shared fs record holds one root and working directory, which cannot belong to two mount
    // namespaces at once.
    if ((clone_flags & (FORK_NEW_MNT_NS | FORK_SHARE_FS)) == (FORK_NEW_MNT_NS | FORK_SHARE_FS))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & (FORK_NEW_USER_NS | FORK_SHARE_FS)) == (FORK_NEW_USER_NS | FORK_SHARE_FS))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    // With the next check this forms a chain: a thread needs shared handlers, and shared handlers
    // need a shared address space. The smallest valid thread request is therefore 0x10000 | 0x800
    // | 0x100 = 0x10900.
    if ((clone_flags & FORK_THREAD) && !(clone_flags & FORK_SHARE_SIGHAND))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & FORK_SHARE_SIGHAND) && !(clone_flags & FORK_SHARE_VM))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    // Siblings of the first process could never be reaped.
    if ((clone_flags & FORK_SAME_PARENT) && (current->sig_group->group_flags & SIGF_UNKILLABLE))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & (FORK_SHARE_VM | FORK_NEW_PID_NS)) && current->ns_set &&
        task_active_pid_ns(current) != &init_pid_ns)
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));

    retval = -ENOMEM;
    p = dup_task_struct(current);
    if (!p)
        goto fork_out;

    rt_mutex_init_task(p);

    retval = -EAGAIN;
    if (atomic_read(&p->object_cred->user_rec->process_count) >=
        (int)current->sig_group->limits[RLIMIT_NPROC].rlim_cur) {
        // The root user and callers with either capability may go past the process limit.
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && p->object_cred->user_rec != &root_user)
            goto bad_fork_free;
    }
    current->task_flags &= ~TSKF_NPROC_EXCEEDED;

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    // Checked without tasklist_lock, so several forks at once may overshoot the limit a little.
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;
    // The child runs in its parent's execution domain and holds a reference
    // on the module that serves it, as the parent does.
    if (!try_module_get(task_thread_info(p)->exec_domain->module))
        goto bad_fork_cleanup_count;

    p->sched_bits &= ~TASK_DID_EXEC;
    p->task_flags &= ~(TSKF_SUPERPRIV | TSKF_WQ_WORKER);
    p->task_flags |= TSKF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->child_list);
    INIT_LIST_HEAD(&p->sibling_link);
    // The copied pointer could name a completion on the stack of the task that waits for the
    // caller's own vfork; the child must not signal it.
    p->vfork_wait = nullptr;
    spin_lock_init(&p->task_lock);
    init_sigpending(&p->private_pending);
    p->utime = p->stime = p->gtime = 0;
    p->utimescaled = p->stimescaled = 0;
    p->prev_cputime = {};
    p->default_timer_slack = current->timer_slack;
    p->cputime_expires_virt = p->cputime_expires_prof = 0;
    p->cputime_expires_sched = 0;
    for (auto& l : p->cpu_timers)
        INIT_LIST_HEAD(&l);
    ktime_get_ts(&p->start_time);
    p->real_start_time = p->start_time;
    monotonic_to_bootbased(&p->real_start_time);
    // copy_io may leave this unset, and the error path tests it, so the parent's pointer must not
    // survive here.
    p->io_ctx = nullptr;
    p->work_list = nullptr;

    sched_fork(p);

    // From here on, a step that fails jumps to the label that undoes the step before it, since
    // each copy function leaves nothing of its own behind on failure.
    retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_policy;
    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = copy_io(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_io;

    // An idle task brings the static pid, which is neither allocated here nor freed on failure.
    if (pid != &init_struct_pid) {
        retval = -ENOMEM;
        pid = alloc_pid(task_active_pid_ns(current));
        if (!pid)
            goto bad_fork_cleanup_io;
    }

    p->tid = pid_nr(pid);
    // A thread reports its group's id, while a new process leads a group numbered after itself.
    p->group_tid = (clone_flags & FORK_THREAD) ? current->group_tid : p->tid;
    p->tid_set_addr = (clone_flags & FORK_CHILD_SETTID) ? child_tidptr : nullptr;
    p->tid_clear_addr = (clone_flags & FORK_CHILD_CLEARTID) ? child_tidptr : nullptr;
    p->plug = nullptr;
    p->robust_futex_list = nullptr;
    INIT_LIST_HEAD(&p->pi_states);
    p->pi_state_cache = nullptr;

    // A thread sharing the space must not inherit the signal stack, which
    // the creating thread may be running on.
    if ((clone_flags & (FORK_SHARE_VM | FORK_VFORK)) == FORK_SHARE_VM)
        p->altstack_base = p->altstack_size = 0;
    clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

    // Threads send no exit signal, which -1 marks. A sibling uses the signal of the caller's group
    // leader, as both report to the same parent; otherwise the low byte of the flags decides.
    if (clone_flags & FORK_THREAD)
        p->term_signal = -1;
    else if (clone_flags & FORK_SAME_PARENT)
        p->term_signal = current->group_lead->term_signal;
    else
        p->term_signal = clone_flags & FORK_EXIT_SIGNAL_MASK;
    p->parent_death_signal = 0;
    p->term_state = 0;
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 32;
    p->dirty_paused_when = 0;
    // Each task starts as its own leader; a thread is moved to the caller's group further down,
    // under the locks.
    p->group_lead = p;
    INIT_LIST_HEAD(&p->group_threads);
    p->work_list = nullptr;

    write_lock_irq(&tasklist_lock);
    if (clone_flags & (FORK_SAME_PARENT | FORK_THREAD)) {
        // Read under tasklist_lock, because the caller's parent can change when that parent exits.
        p->birth_parent = current->birth_parent;
        p->parent_exec_gen = current->parent_exec_gen;
    } else {
        p->birth_parent = current;
        p->parent_exec_gen = current->self_exec_gen;
    }

    // Interrupts are already off from the outer lock, so the plain form is enough. The order is
    // tasklist_lock first, then siglock.
    spin_lock(&current->sig_handlers->siglock);
    // A fork never completes while a signal waits for the caller: it is
    // restarted transparently after the signal.
    recalc_sigpending();
    if (signal_pending(current)) {
        spin_unlock(&current->sig_handlers->siglock);
        write_unlock_irq(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        goto bad_fork_free_pid;
    }

    if (clone_flags & FORK_THREAD) {
        // Nothing can fail any more, so the group's counts are raised here, under the siglock,
        // together with the linking of the thread.
        current->sig_group->thread_count++;
        atomic_inc(&current->sig_group->live_threads);
        atomic_inc(&current->sig_group->sig_refs);
        p->group_lead = current->group_lead;
        list_add_tail(&p->group_threads, &p->group_lead->group_threads);
    }

    // A task with tid 0, as an idle task has, is not attached to any pid, list or thread count.
    if (likely(p->tid)) {
        ptrace_init_task(p, (clone_flags & FORK_TRACE) || trace);

        if (thread_group_leader(p)) {
            // Process number 1 adopts orphans and is marked unkillable. The same mark makes the
            // sibling check at the top refuse its requests.
            if (pid_nr(pid) == 1) {
                task_active_pid_ns(p)->reaper_task = p;
                p->sig_group->group_flags |= SIGF_UNKILLABLE;
            }
            p->sig_group->leader_pid_ref = pid;
            // The child holds its own reference to the controlling terminal;
            // the group's exit drops it.
            p->sig_group->ctty = tty_kref_get(current->sig_group->ctty);
            // Group, session, parent and task-list links are made for leaders alone; a thread is
            // reached through its leader's group_threads list.
            attach_pid(p, PIDTYPE_PGID, task_pgrp(current));
            attach_pid(p, PIDTYPE_SID, task_session(current));
            list_add_tail(&p->sibling_link, &p->birth_parent->child_list);
            list_add_tail(&p->task_list_link, &init_task.task_list_link);
            __get_cpu_var(process_counts)++;
        }
        attach_pid(p, PIDTYPE_PID, pid);
        nr_threads++;
    }

    // Counts idle tasks as well, and is never lowered here, unlike a count of living tasks.
    total_forks++;
    spin_unlock(&current->sig_handlers->siglock);
    write_unlock_irq(&tasklist_lock);
    return p;

// The labels fall through and undo the steps in reverse. If copy_fs fails, control enters at
// bad_fork_cleanup_files, so files, semaphore undo, module reference, process count and
// credentials are released, and then the record itself.
bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_io:
    // Null if the caller had no I/O context to share or no valid priority to pass on.
    if (p->io_ctx)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->addr_space)
        mmput(p->addr_space);
bad_fork_cleanup_signal:
    // A thread's pointer still names the caller's live group record, which must not be freed.
    if (!(clone_flags & FORK_THREAD))
        free_signal_struct(p->sig_group);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sig_handlers);
bad_fork_cleanup_fs:
    if (p->fs_ctx)
        exit_fs(p);
bad_fork_cleanup_files:
    if (p->file_table)
        exit_files(p);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_policy:
    module_put(task_thread_info(p)->exec_domain->module);
bad_fork_cleanup_count:
    // Must come before exit_creds, which may release the user record that holds the count.
    atomic_dec(&p->object_cred->user_rec->process_count);
    exit_creds(p);
bad_fork_free:
    // No one else has seen this task, so it is freed directly, whatever its reference count of 2
    // says.
    free_task(p);
fork_out:
    return static_cast<task_struct*>(ERR_PTR(retval));
}

extern "C" {

// Builds the idle task for a CPU. It shares the caller's address space, uses the static pid, and
// is handed to init_idle instead of being woken. Failure comes back as an error pointer.
task_struct* fork_idle(int cpu)
{
    task_struct* task = copy_process(FORK_SHARE_VM, 0, 0, nullptr, &init_struct_pid, 0);
    if (!IS_ERR(task)) {
        // Unhashed links: no lookup finds an idle task.
        for (auto& link : task->pid_links) {
            INIT_HLIST_NODE(&link.node);
            link.pid = &init_struct_pid;
        }
        init_idle(task, cpu);
    }
    return task;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int* parent_tidptr, int* child_tidptr)
{
    int trace = 0;

    if (!(clone_flags & FORK_UNTRACED)) {
        if (clone_flags & FORK_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & FORK_EXIT_SIGNAL_MASK) != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        // From here on a nonzero trace means that a tracer asked for this event; copy_process also
        // takes it as a request to trace the child.
        if (likely(!ptrace_event_enabled(current, trace)))
            trace = 0;
    }

    task_struct* p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
    if (IS_ERR(p))
        return PTR_ERR(p);

    // Read before the child is woken, because afterwards it may exit and its record may go away.
    // Storing the tid early also lets a child that shares memory find it there from its first
    // instruction.
    long nr = task_pid_vnr(p);
    if (clone_flags & FORK_PARENT_SETTID) {
        // A bad address is ignored: the child exists either way.
        put_user((int)nr, parent_tidptr);
    }
    completion vfork;
    if (clone_flags & FORK_VFORK) {
        // The completion lives on this stack, so it must be in place before the child runs. The
        // extra reference keeps the record valid for the clean-up after the wait, even if the
        // child has exited by then.
        p->vfork_wait = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }

    wake_up_new_task(p);

    if (unlikely(trace) && ptrace_event_enabled(current, trace)) {
        current->trace_message = nr;
        // The event sits above the signal number: for a fork, event 1, the code is (1 << 8) | 5 =
        // 0x105.
        ptrace_notify((trace << 8) | SIGTRAP);
    }

    if (clone_flags & FORK_VFORK) {
        // Nonzero means that a fatal signal ended the wait before the child released the caller.
        int killed = wait_for_completion_killable(&vfork);
        if (killed) {
            // The child must not complete a completion on a gone stack.
            task_lock(p);
            p->vfork_wait = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        // The done event has its own option bit and is sent even if the vfork event itself was not
        // asked for.
        if (!killed && ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE)) {
            current->trace_message = nr;
            ptrace_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
        }
    }
    return nr;
}

// The function and its argument travel in the stack start and stack size parameters, down to
// copy_thread. The untraced flag keeps a tracer of the caller from receiving a fork event.
pid_t kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    return do_fork(flags | FORK_SHARE_VM | FORK_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                   nullptr);
}

long sys_fork(void) { return do_fork(SIGCHLD, 0, 0, nullptr, nullptr); }

// clone's fifth argument is the child tid address; the fourth, the thread
// pointer, is taken from the saved registers by the processor code.
long sys_clone(unsigned long clone_flags, unsigned long newsp, int* parent_tidptr, int, int* child_tidptr)
{
    return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

// The address is stored unchecked, and the call cannot fail; it returns the caller's tid as seen
// in its own pid namespace.
long sys_set_tid_address(int* tidptr)
{
    current->tid_clear_addr = tidptr;
    return task_pid_vnr(current);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// unshare.

static int check_unshare_flags(unsigned long unshare_flags)
{
    if (unshare_flags & ~(FORK_THREAD | FORK_SHARE_FS | FORK_NEW_MNT_NS | FORK_SHARE_SIGHAND | FORK_SHARE_VM |
                          FORK_SHARE_FILES | FORK_SHARE_SEMUNDO | FORK_NEW_UTS_NS | FORK_NEW_IPC_NS |
                          FORK_NEW_NET_NS | FORK_NEW_USER_NS | FORK_NEW_PID_NS))
        return -EINVAL;
    // Thread, handler and space sharing can only be undone when nothing
    // shares them.
    if (unshare_flags & (FORK_THREAD | FORK_SHARE_SIGHAND | FORK_SHARE_VM)) {
        // Nothing is copied for these flags: the request succeeds if the caller is the sole user
        // of its address space, and fails otherwise.
        if (atomic_read(&current->addr_space->user_count) > 1)
            return -EINVAL;
    }
    return 0;
}

static int unshare_fs(unsigned long unshare_flags, fs_struct** new_fsp)
{
    fs_struct* fs = current->fs_ctx;
    if (!(unshare_flags & FORK_SHARE_FS) || !fs)
        return 0;
    // A sole user already has a private record, so success with *new_fsp left null means that
    // nothing needs swapping.
    if (fs->fs_users == 1)
        return 0;
    *new_fsp = copy_fs_struct(fs);
    if (!*new_fsp)
        return -ENOMEM;
    return 0;
}

static int unshare_fd(unsigned long unshare_flags, files_struct** new_fdp)
{
    files_struct* fd = current->file_table;
    int error = 0;
    // As with fs, a table with one user is left alone, and *new_fdp stays null.
    if ((unshare_flags & FORK_SHARE_FILES) && fd && atomic_read(&fd->ff_count) > 1) {
        *new_fdp = dup_fd(fd, &error);
        if (!*new_fdp)
            return error;
    }
    return 0;
}

extern "C" {

long sys_unshare(unsigned long unshare_flags)
{
    fs_struct *fs, *new_fs = nullptr;
    files_struct *fd, *new_fd = nullptr;
    struct nsproxy* new_nsproxy = nullptr;
    int do_sysvsem = 0;
    int err;

    // Each share flag means "make this private" here; some imply others.
    if (unshare_flags & FORK_NEW_USER_NS)
        unshare_flags |= FORK_THREAD | FORK_SHARE_FS;
    // The order of these tests matters, as each may set a flag that a later one reads. A new pid
    // namespace, 0x20000000, adds 0x10000, then 0x100, then 0x800, which gives 0x20010900.
    if (unshare_flags & FORK_NEW_PID_NS)
        unshare_flags |= FORK_THREAD;
    if (unshare_flags & FORK_THREAD)
        unshare_flags |= FORK_SHARE_VM;
    if (unshare_flags & FORK_SHARE_VM)
        unshare_flags |= FORK_SHARE_SIGHAND;
    if (unshare_flags & FORK_NEW_MNT_NS)
        unshare_flags |= FORK_SHARE_FS;

    err = check_unshare_flags(unshare_flags);
    if (err)
        goto bad_unshare_out;
    // Semaphore undo records refer to the old IPC namespace, so leaving it means giving them up
    // too.
    if (unshare_flags & (FORK_NEW_IPC_NS | FORK_SHARE_SEMUNDO))
        do_sysvsem = 1;
    err = unshare_fs(unshare_flags, &new_fs);
    if (err)
        goto bad_unshare_out;
    err = unshare_fd(unshare_flags, &new_fd);
    if (err)
        goto bad_unshare_cleanup_fs;
    // No user namespace can be created in this system.
    if (unshare_flags & FORK_NEW_USER_NS) {
        err = -EINVAL;
        goto bad_unshare_cleanup_fd;
    }
    // Passes the fs record that the caller will end up with: the new copy if there is one,
    // otherwise the present one.
    err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_fs ? new_fs : current->fs_ctx);
    if (err)
        goto bad_unshare_cleanup_fd;

    // Everything that can fail lies behind, so the changes below take effect together or not at
    // all.
    if (new_fs || new_fd || do_sysvsem || new_nsproxy) {
        // The undo records are dropped while the caller is still in the IPC namespace they belong
        // to.
        if (do_sysvsem)
            exit_sem(current);
        if (new_nsproxy)
            switch_task_namespaces(current, new_nsproxy);

        // Other tasks that look at these pointers under the task lock see either the old record or
        // the new one.
        task_lock(current);
        if (new_fs) {
            fs = current->fs_ctx;
            spin_lock(&fs->fs_lock);
            current->fs_ctx = new_fs;
            // With users left, the old record stays with them and nothing is to be freed. If the
            // count falls from 1 to 0, new_fs takes the old record, and the clean-up below frees
            // it.
            if (--fs->fs_users)
                new_fs = nullptr;
            else
                new_fs = fs;
            spin_unlock(&fs->fs_lock);
        }
        if (new_fd) {
            // The pointers trade places, so the clean-up below drops the caller's reference on the
            // old table.
            fd = current->file_table;
            current->file_table = new_fd;
            new_fd = fd;
        }
        task_unlock(current);
    }

// Success passes through here as well, with err at 0. new_fs and new_fd then hold the displaced
// records, and on failure the unused copies.
bad_unshare_cleanup_fd:
    if (new_fd)
        put_files_struct(new_fd);
bad_unshare_cleanup_fs:
    if (new_fs)
        free_fs_struct(new_fs);
bad_unshare_out:
    return err;
}

// Gives the caller a private descriptor table. On success *displaced holds the old table with its
// reference, for the caller to release or put back; null means that nothing was swapped, either on
// error or because the table was already private.
int unshare_files(files_struct** displaced)
{
    files_struct* copy = nullptr;
    int error = unshare_fd(FORK_SHARE_FILES, &copy);
    if (error || !copy) {
        *displaced = nullptr;
        return error;
    }
    *displaced = current->file_table;
    task_lock(current);
    current->file_table = copy;
    task_unlock(current);
    return 0;
}

void __init fork_init(unsigned long mempages)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
    // At most one eighth of memory goes to kernel stacks.
    max_threads = mempages / 16;
    // With 262144 pages the limit is 16384 threads, whose stacks of two pages take 32768 pages,
    // one eighth. Small machines still get 20.
    if (max_threads < 20)
        max_threads = 20;
    // One user may own half of the possible threads, 8192 in that example. Later tasks inherit the
    // limits from init_task through copy_signal.
    init_task.sig_group->limits[RLIMIT_NPROC].rlim_cur = max_threads / 2;
    init_task.sig_group->limits[RLIMIT_NPROC].rlim_max = max_threads / 2;
    init_task.sig_group->limits[RLIMIT_SIGPENDING] = init_task.sig_group->limits[RLIMIT_NPROC];
}

// Runs when the cache sets up an object, not at each allocation, so lock and wait queue must be
// back in their idle state when a table is freed.
static void sighand_ctor(void* data)
{
    sighand_struct* sighand = static_cast<sighand_struct*>(data);
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init(void)
{
    // SLAB_DESTROY_BY_RCU lets an RCU reader still take the siglock of a table that has just been
    // freed: the memory stays a sighand_struct for the grace period, though it may already serve
    // another task, so the reader must check again after locking.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
    // SLAB_PANIC stops the boot if a cache cannot be created, which is why the results are not
    // tested.
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                      nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                     nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mm_caches_init();
    mmap_init();
    nsproxy_cache_init();
}

}  // extern "C"
