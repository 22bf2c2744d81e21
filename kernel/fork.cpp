// Process creation: copy_process builds a task from the caller and the
// clone flags; kernel_thread, fork_idle and do_fork choose the flags.
// Task records are freed here too.
#include <drelm/sched.h>
#include <drelm/completion.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/fdtable.h>
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm_types.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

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
#define FORK_PARENT_SETTID 0x100000
#define FORK_CHILD_CLEARTID 0x200000
#define FORK_UNTRACED 0x800000
#define FORK_CHILD_SETTID 0x1000000
#define FORK_NEW_USER_NS 0x10000000
#define FORK_NEW_PID_NS 0x20000000

#define ERESTARTNOINTR 513

extern "C" {
rwlock_t tasklist_lock = {};
int nr_threads;
int max_threads;
unsigned long total_forks;

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p);

// Services of other subsystems, used once they are present.
void mmput(mm_struct* mm) __attribute__((weak));
mm_struct* dup_mm(task_struct* tsk) __attribute__((weak));
void mmap_init(void) __attribute__((weak));
int copy_namespaces(unsigned long flags, task_struct* tsk) __attribute__((weak));
void exit_task_namespaces(task_struct* p) __attribute__((weak));
int copy_semundo(unsigned long clone_flags, task_struct* tsk) __attribute__((weak));
void exit_sem(task_struct* tsk) __attribute__((weak));
void it_real_timer_init(signal_struct* sig) __attribute__((weak));
void account_kernel_stack(thread_info* ti, int account) __attribute__((weak));
}

static DEFINE_PER_CPU(unsigned long, process_counts);

static kmem_cache* task_struct_cachep;
static kmem_cache* sighand_cachep;
static kmem_cache* signal_cachep;

int nr_processes(void)
{
    int total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return total;
}

static thread_info* alloc_thread_info(void)
{
    return reinterpret_cast<thread_info*>(__get_free_pages(GFP_KERNEL, 1));
}

static void free_thread_info(thread_info* ti) { free_pages((unsigned long)ti, 1); }

static void kernel_stack_stat(thread_info* ti, int delta)
{
    if (account_kernel_stack)
        account_kernel_stack(ti, delta);
}

extern "C" {

void free_task(task_struct* tsk)
{
    kernel_stack_stat(task_thread_info(tsk), -1);
    free_thread_info(task_thread_info(tsk));
    kmem_cache_free(task_struct_cachep, tsk);
}

static void free_signal_struct(signal_struct* sig) { kmem_cache_free(signal_cachep, sig); }

void __put_task_struct(task_struct* tsk)
{
    if (tsk->term_state == 0)
        warn_slowpath_null("kernel/fork", __LINE__);
    if (atomic_read(&tsk->refcount))
        warn_slowpath_null("kernel/fork", __LINE__);
    if (tsk == current)
        warn_slowpath_null("kernel/fork", __LINE__);

    exit_creds(tsk);
    if (atomic_dec_and_test(&tsk->sig_group->sig_refs))
        free_signal_struct(tsk->sig_group);
    free_task(tsk);
}

void delayed_put_task_struct(rcu_head* rhp)
{
    put_task_struct(container_of(rhp, task_struct, rcu_link));
}

}  // extern "C"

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
    ti->task = tsk;
    clear_tsk_need_resched(tsk);
    *end_of_stack(tsk) = STACK_END_MAGIC;
    atomic_set(&tsk->refcount, 2);
    tsk->splice_pipe = nullptr;
    tsk->task_frag.page = nullptr;
    kernel_stack_stat(ti, 1);
    return tsk;
}

static int copy_files(unsigned long clone_flags, task_struct* tsk)
{
    files_struct* oldf = current->file_table;
    if (!oldf)
        return 0;
    if (clone_flags & FORK_SHARE_FILES) {
        atomic_inc(&oldf->ff_count);
        return 0;
    }
    int error = 0;
    files_struct* newf = dup_fd(oldf, &error);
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
    atomic_set(&sig->count, 1);
    memcpy(sig->action, current->sig_handlers->action, sizeof(sig->action));
    return 0;
}

static void cleanup_sighand(sighand_struct* sighand)
{
    if (atomic_dec_and_test(&sighand->count))
        kmem_cache_free(sighand_cachep, sighand);
}

static int copy_signal(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & FORK_THREAD)
        return 0;
    signal_struct* sig = static_cast<signal_struct*>(kmem_cache_alloc(signal_cachep, GFP_KERNEL | GFP_ZEROED));
    tsk->sig_group = sig;
    if (!sig)
        return -ENOMEM;
    memset(sig, 0, sizeof(*sig));
    sig->thread_count = 1;
    atomic_set(&sig->live_threads, 1);
    atomic_set(&sig->sig_refs, 1);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->next_target = tsk;
    INIT_LIST_HEAD(&sig->group_pending.list);
    INIT_LIST_HEAD(&sig->posix_timer_list);
    if (it_real_timer_init)
        it_real_timer_init(sig);
    for (auto& l : sig->cpu_timers)
        INIT_LIST_HEAD(&l);

    task_lock(current->group_lead);
    memcpy(sig->limits, current->sig_group->limits, sizeof(sig->limits));
    task_unlock(current->group_lead);
    // A finite CPU-time limit arms the group's profiling expiry.
    if (sig->limits[0].rlim_cur != RLIM_INFINITY) {
        sig->cputime_expires_prof = sig->limits[0].rlim_cur * 1000;
        sig->cputimer.running = 1;
    }
    sig->oom_score_adj = current->sig_group->oom_score_adj;
    sig->oom_score_adj_min = current->sig_group->oom_score_adj_min;
    sig->subreaper_bits = (current->sig_group->subreaper_bits & 3) ? 2 : 0;
    mutex_init(&sig->cred_guard_mutex);
    return 0;
}

static int copy_mm(unsigned long clone_flags, task_struct* tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->addr_space = nullptr;
    tsk->active_addr_space = nullptr;
    mm_struct* oldmm = current->addr_space;
    if (!oldmm)
        return 0;
    mm_struct* mm;
    if (clone_flags & FORK_SHARE_VM) {
        atomic_inc(&oldmm->user_count);
        mm = oldmm;
    } else {
        mm = dup_mm ? dup_mm(tsk) : nullptr;
        if (!mm)
            return -ENOMEM;
    }
    tsk->addr_space = mm;
    tsk->active_addr_space = mm;
    return 0;
}

static void rt_mutex_init_task(task_struct* p)
{
    raw_spin_lock_init(&p->pi_lock_word);
    INIT_LIST_HEAD(&p->pi_waiters);
    p->pi_blocked_on = nullptr;
}

static task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start,
                                 unsigned long stack_size, int* child_tidptr, pid* pid, int)
{
    int retval;
    task_struct* p;

    if ((clone_flags & (FORK_NEW_USER_NS | FORK_NEW_PID_NS)) && (clone_flags & (FORK_THREAD | FORK_SAME_PARENT)))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & (FORK_NEW_MNT_NS | FORK_SHARE_FS)) == (FORK_NEW_MNT_NS | FORK_SHARE_FS))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & (FORK_NEW_USER_NS | FORK_SHARE_FS)) == (FORK_NEW_USER_NS | FORK_SHARE_FS))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & FORK_THREAD) && !(clone_flags & FORK_SHARE_SIGHAND))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & FORK_SHARE_SIGHAND) && !(clone_flags & FORK_SHARE_VM))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    if ((clone_flags & FORK_SAME_PARENT) && (current->sig_group->group_flags & SIGF_UNKILLABLE))
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));

    retval = -ENOMEM;
    p = dup_task_struct(current);
    if (!p)
        goto fork_out;

    rt_mutex_init_task(p);

    retval = -EAGAIN;
    if (atomic_read(&p->object_cred->user_rec->process_count) >=
        (int)current->sig_group->limits[8].rlim_cur) {
        if (p->object_cred->user_rec != &root_user && !capable(CAP_SYS_RESOURCE) &&
            !capable(CAP_SYS_ADMIN))
            goto bad_fork_free;
    }
    current->task_flags &= ~TSKF_NPROC_EXCEEDED;

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    p->sched_bits &= ~TASK_DID_EXEC;
    p->task_flags &= ~(TSKF_SUPERPRIV | TSKF_WQ_WORKER);
    p->task_flags |= TSKF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->child_list);
    INIT_LIST_HEAD(&p->sibling_link);
    p->vfork_wait = nullptr;
    spin_lock_init(&p->task_lock);
    INIT_LIST_HEAD(&p->private_pending.list);
    p->private_pending.signal = {};
    p->utime = p->stime = p->gtime = 0;
    p->utimescaled = p->stimescaled = 0;
    p->prev_cputime = {};
    p->default_timer_slack = current->timer_slack;
    p->cputime_expires_virt = p->cputime_expires_prof = 0;
    p->cputime_expires_sched = 0;
    for (auto& l : p->cpu_timers)
        INIT_LIST_HEAD(&l);
    // The start times come from the monotonic clock once timekeeping runs.
    p->start_time = {};
    p->real_start_time = {};
    p->io_ctx = nullptr;
    p->work_list = nullptr;

    sched_fork(p);

    if (copy_semundo) {
        retval = copy_semundo(clone_flags, p);
        if (retval)
            goto bad_fork_cleanup_policy;
    }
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
    if (copy_namespaces) {
        retval = copy_namespaces(clone_flags, p);
        if (retval)
            goto bad_fork_cleanup_mm;
    }
    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;

    if (pid != &init_struct_pid) {
        retval = -ENOMEM;
        pid = alloc_pid(task_active_pid_ns(current));
        if (!pid)
            goto bad_fork_cleanup_namespaces;
    }

    p->tid = pid_nr(pid);
    p->group_tid = (clone_flags & FORK_THREAD) ? current->group_tid : p->tid;
    p->tid_set_addr = (clone_flags & FORK_CHILD_SETTID) ? child_tidptr : nullptr;
    p->tid_clear_addr = (clone_flags & FORK_CHILD_CLEARTID) ? child_tidptr : nullptr;
    p->plug = nullptr;
    p->robust_futex_list = nullptr;
    INIT_LIST_HEAD(&p->pi_states);
    p->pi_state_cache = nullptr;

    if ((clone_flags & (FORK_SHARE_VM | FORK_VFORK)) == FORK_SHARE_VM)
        p->altstack_base = p->altstack_size = 0;
    clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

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
    p->group_lead = p;
    INIT_LIST_HEAD(&p->group_threads);

    write_lock_irq(&tasklist_lock);
    if (clone_flags & (FORK_SAME_PARENT | FORK_THREAD)) {
        p->birth_parent = current->birth_parent;
        p->parent_exec_gen = current->parent_exec_gen;
    } else {
        p->birth_parent = current;
        p->parent_exec_gen = current->self_exec_gen;
    }

    spin_lock(&current->sig_handlers->siglock);
    // A fork never completes while a signal waits for the caller.
    if (signal_pending(current)) {
        spin_unlock(&current->sig_handlers->siglock);
        write_unlock_irq(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        goto bad_fork_free_pid;
    }

    if (clone_flags & FORK_THREAD) {
        current->sig_group->thread_count++;
        atomic_inc(&current->sig_group->live_threads);
        atomic_inc(&current->sig_group->sig_refs);
        p->group_lead = current->group_lead;
        list_add_tail(&p->group_threads, &p->group_lead->group_threads);
    }

    if (likely(p->tid)) {
        INIT_LIST_HEAD(&p->traced_list);
        INIT_LIST_HEAD(&p->trace_link);
        p->jobctl_bits = 0;
        p->trace_flags = 0;
        p->report_parent = p->birth_parent;

        if (thread_group_leader(p)) {
            if (pid_nr(pid) == 1) {
                task_active_pid_ns(p)->reaper_task = p;
                p->sig_group->group_flags |= SIGF_UNKILLABLE;
            }
            p->sig_group->leader_pid_ref = pid;
            p->sig_group->ctty = current->sig_group->ctty;
            attach_pid(p, PIDTYPE_PGID, task_pgrp(current));
            attach_pid(p, PIDTYPE_SID, task_session(current));
            list_add_tail(&p->sibling_link, &p->birth_parent->child_list);
            list_add_tail(&p->task_list_link, &init_task.task_list_link);
            __get_cpu_var(process_counts)++;
        }
        attach_pid(p, PIDTYPE_PID, pid);
        nr_threads++;
    }

    total_forks++;
    spin_unlock(&current->sig_handlers->siglock);
    write_unlock_irq(&tasklist_lock);
    return p;

bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_namespaces:
    if (exit_task_namespaces)
        exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->addr_space && mmput)
        mmput(p->addr_space);
bad_fork_cleanup_signal:
    if (!(clone_flags & FORK_THREAD))
        free_signal_struct(p->sig_group);
bad_fork_cleanup_sighand:
    cleanup_sighand(p->sig_handlers);
bad_fork_cleanup_fs:
    if (p->fs_ctx)
        exit_fs(p);
bad_fork_cleanup_files:
    if (p->file_table)
        exit_files(p);
bad_fork_cleanup_semundo:
    if (exit_sem)
        exit_sem(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_count:
    atomic_dec(&p->object_cred->user_rec->process_count);
    exit_creds(p);
bad_fork_free:
    free_task(p);
fork_out:
    return static_cast<task_struct*>(ERR_PTR(retval));
}

extern "C" {

task_struct* fork_idle(int cpu)
{
    task_struct* task = copy_process(FORK_SHARE_VM, 0, 0, nullptr, &init_struct_pid, 0);
    if (!IS_ERR(task)) {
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
    task_struct* p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, 0);
    if (IS_ERR(p))
        return PTR_ERR(p);

    long nr = task_pid_vnr(p);
    if (clone_flags & FORK_PARENT_SETTID) {
        // A bad address is ignored: the child exists either way.
        put_user((int)nr, parent_tidptr);
    }
    completion vfork;
    if (clone_flags & FORK_VFORK) {
        p->vfork_wait = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    wake_up_new_task(p);
    if (clone_flags & FORK_VFORK) {
        if (wait_for_completion_killable(&vfork)) {
            task_lock(p);
            p->vfork_wait = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
    }
    return nr;
}

pid_t kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    return do_fork(flags | FORK_SHARE_VM | FORK_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                   nullptr);
}

void __init fork_init(unsigned long mempages)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
    // At most one eighth of memory goes to kernel stacks.
    max_threads = mempages / 16;
    if (max_threads < 20)
        max_threads = 20;
    init_task.sig_group->limits[8].rlim_cur = max_threads / 2;
    init_task.sig_group->limits[8].rlim_max = max_threads / 2;
    init_task.sig_group->limits[11] = init_task.sig_group->limits[8];
}

static void sighand_ctor(void* data)
{
    sighand_struct* sighand = static_cast<sighand_struct*>(data);
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                      nullptr);
    // The files, fs, mm and vm_area caches are created here by their owners.
    if (mmap_init)
        mmap_init();
}

}  // extern "C"
