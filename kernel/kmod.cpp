// User-mode helpers: programs the kernel starts on its own behalf (the
// module loader, the uevent helper, power-off and the like).  A request is
// handed to the "khelper" work queue, whose worker forks a kernel thread
// that drops to a clean user context and executes the program; the caller
// waits for nothing, for the exec, or for the program's exit.
#include <drelm/kmod.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/binfmts.h>
#include <drelm/capability.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/resource.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <stdarg.h>
#include <drelm/async.h>
#include <drelm/syscalls.h>

extern "C" {
// The capability masks a helper may keep, least significant word first;
// they only ever lose bits.
unsigned long usermodehelper_bset[2] = {~0UL, ~0UL};
unsigned long usermodehelper_inheritable[2] = {~0UL, ~0UL};
char modprobe_path[256] = "/sbin/modprobe";

}

namespace {

constexpr int HELPER_NO_WAIT = UMH_NO_WAIT;
constexpr int HELPER_WAIT_EXEC = UMH_WAIT_EXEC;
constexpr int HELPER_WAIT_PROC = UMH_WAIT_PROC;
constexpr int HELPER_KILLABLE = UMH_KILLABLE;

constexpr unsigned long FORK_SHARE_FS = 0x200;
constexpr unsigned long FORK_SHARE_FILES = 0x400;
constexpr unsigned long FORK_VFORK = 0x4000;
constexpr unsigned long HELPER_EXIT_SIGNAL = SIGCHLD;

constexpr int MODULE_NAME_LEN = 60;
constexpr int MAX_KMOD_CONCURRENT = 50;

enum umh_disable_depth {
    UMH_ENABLED = 0,
    UMH_FREEZING,
    UMH_DISABLED,
};

workqueue_struct* khelper_wq;

DEFINE_SPINLOCK(umh_sysctl_lock);
DECLARE_RWSEM(umhelper_sem);

// Helpers are off until start-up has the system ready for them.
int usermodehelper_disabled = UMH_DISABLED;

atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

// The helper thread that blocks the khelper worker until it has executed
// its program; it must not wait for another helper.
task_struct* kmod_thread_locker;

atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;

void call_usermodehelper_freeinfo(subprocess_info* info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// Exactly one side frees a request whose waiter gave up: whichever takes
// the completion pointer last.
void umh_complete(subprocess_info* sub_info)
{
    completion* comp = xchg(&sub_info->complete, static_cast<completion*>(nullptr));
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

int ____call_usermodehelper(void* data)
{
    subprocess_info* sub_info = static_cast<subprocess_info*>(data);
    cred* nw;
    int retval;

    spin_lock_irq(&current->sig_handlers->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sig_handlers->siglock);

    // The worker's placement and priority are not the program's business.
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    set_user_nice(current, 0);

    retval = -ENOMEM;
    nw = prepare_kernel_cred(current);
    if (!nw)
        goto fail;

    spin_lock(&umh_sysctl_lock);
    nw->caps_bounding.cap[0] &= usermodehelper_bset[0];
    nw->caps_bounding.cap[1] &= usermodehelper_bset[1];
    nw->caps_inheritable.cap[0] &= usermodehelper_inheritable[0];
    nw->caps_inheritable.cap[1] &= usermodehelper_inheritable[1];
    spin_unlock(&umh_sysctl_lock);

    if (sub_info->init) {
        retval = sub_info->init(sub_info, nw);
        if (retval) {
            abort_creds(nw);
            goto fail;
        }
    }

    commit_creds(nw);

    retval = do_execve(sub_info->path, const_cast<const char* const*>(sub_info->argv),
                       const_cast<const char* const*>(sub_info->envp));
    if (!retval)
        return 0;

fail:
    sub_info->retval = retval;
    do_exit(0);
}

int call_helper(void* data)
{
    // Until the exec the khelper worker sleeps on this thread.
    kmod_thread_locker = current;
    return ____call_usermodehelper(data);
}

int wait_for_helper(void* data)
{
    subprocess_info* sub_info = static_cast<subprocess_info*>(data);
    pid_t pid;

    // The exit status of the child is collected below, so SIGCHLD must
    // not be ignored.
    spin_lock_irq(&current->sig_handlers->siglock);
    current->sig_handlers->action[SIGCHLD - 1].sa_handler = SIG_DFL;
    spin_unlock_irq(&current->sig_handlers->siglock);

    pid = kernel_thread(____call_usermodehelper, sub_info, HELPER_EXIT_SIGNAL);
    if (pid < 0) {
        sub_info->retval = pid;
    } else {
        int ret = -ECHILD;
        sys_wait4(pid, &ret, 0, nullptr);
        // A zero status keeps the error the child may have stored.
        if (ret)
            sub_info->retval = ret;
    }

    umh_complete(sub_info);
    do_exit(0);
}

void __call_usermodehelper(work_struct* work)
{
    subprocess_info* sub_info = container_of(work, subprocess_info, work);
    int wait = sub_info->wait & ~HELPER_KILLABLE;
    pid_t pid;

    if (wait == HELPER_WAIT_PROC)
        pid = kernel_thread(wait_for_helper, sub_info, FORK_SHARE_FS | FORK_SHARE_FILES | HELPER_EXIT_SIGNAL);
    else {
        // The vfork keeps the request valid until the child has executed
        // its program or died.
        pid = kernel_thread(call_helper, sub_info, FORK_VFORK | HELPER_EXIT_SIGNAL);
        kmod_thread_locker = nullptr;
    }

    switch (wait) {
    case HELPER_NO_WAIT:
        call_usermodehelper_freeinfo(sub_info);
        break;
    case HELPER_WAIT_PROC:
        if (pid > 0)
            break;
        [[fallthrough]];
    case HELPER_WAIT_EXEC:
        if (pid < 0)
            sub_info->retval = pid;
        umh_complete(sub_info);
    }
}

void helper_lock(void) { atomic_inc(&running_helpers); }

void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(subprocess_info* sub_info, int wait)
{
    DECLARE_COMPLETION_ONSTACK(done);
    int retval = 0;

    helper_lock();
    if (!sub_info->path) {
        retval = -EINVAL;
        goto out;
    }
    if (sub_info->path[0] == '\0')
        goto out;

    if (!khelper_wq || usermodehelper_disabled) {
        retval = -EBUSY;
        goto out;
    }
    // The worker is blocked by this very thread: waiting would never end.
    if (wait != HELPER_NO_WAIT && current == kmod_thread_locker) {
        retval = -EBUSY;
        goto out;
    }

    sub_info->complete = &done;
    sub_info->wait = wait;

    queue_work(khelper_wq, &sub_info->work);
    if (wait == HELPER_NO_WAIT) {
        // The request frees itself.
        helper_unlock();
        return 0;
    }

    if (wait & HELPER_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;

        // Still queued or running: the helper side frees the request.
        if (xchg(&sub_info->complete, static_cast<completion*>(nullptr)))
            goto unlock;
        // The helper side is completing us right now.
    }

    wait_for_completion(&done);
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}

void free_modprobe_argv(subprocess_info* info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

}  // namespace

extern "C" {

int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*init)(subprocess_info* info, cred* nw),
                            void (*cleanup)(subprocess_info*), void* data)
{
    gfp_t gfp_mask = (wait == HELPER_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    subprocess_info* info = static_cast<subprocess_info*>(kzalloc(sizeof(subprocess_info), gfp_mask));
    if (!info)
        return -ENOMEM;

    INIT_WORK(&info->work, __call_usermodehelper);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return call_usermodehelper_exec(info, wait);
}

int call_usermodehelper(char* path, char** argv, char** envp, int wait)
{
    return call_usermodehelper_fns(path, argv, envp, wait, nullptr, nullptr, nullptr);
}

int __request_module(bool wait, const char* fmt, ...)
{
    va_list args;
    char module_name[MODULE_NAME_LEN];
    unsigned int max_modprobes;
    int ret;
    static int async_warned;

    // An asynchronous-call thread that waits for a module can deadlock
    // against the module's own initialisation.
    if (wait && current_is_async() && !async_warned) {
        async_warned = 1;
        warn_slowpath_null("kernel/kmod", __LINE__);
    }

    va_start(args, fmt);
    ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (ret >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;

    max_modprobes = max_threads / 2 < MAX_KMOD_CONCURRENT ? max_threads / 2 : MAX_KMOD_CONCURRENT;
    atomic_inc(&kmod_concurrent);
    if (atomic_read(&kmod_concurrent) > (int)max_modprobes) {
        if (kmod_loop_msg < 5) {
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
            kmod_loop_msg++;
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }

    static char* envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("TERM=drelm"),
                           const_cast<char*>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};
    char** argv = static_cast<char**>(kmalloc(sizeof(char*) * 5, GFP_KERNEL));
    char* module_name_copy = argv ? kstrdup(module_name, GFP_KERNEL) : nullptr;
    if (!argv || !module_name_copy) {
        kfree(argv);
        ret = -ENOMEM;
    } else {
        argv[0] = modprobe_path;
        argv[1] = const_cast<char*>("-q");
        argv[2] = const_cast<char*>("--");
        argv[3] = module_name_copy;
        argv[4] = nullptr;
        ret = call_usermodehelper_fns(modprobe_path, argv, envp,
                                      (wait ? HELPER_WAIT_PROC : HELPER_WAIT_EXEC) | HELPER_KILLABLE, nullptr,
                                      free_modprobe_argv, nullptr);
    }
    atomic_dec(&kmod_concurrent);
    return ret;
}

int usermodehelper_read_trylock(void)
{
    DEFINE_WAIT(wait);
    int ret = 0;

    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;

        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;

        up_read(&umhelper_sem);

        if (ret)
            break;

        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    DEFINE_WAIT(wait);

    if (timeout < 0)
        return -EINVAL;

    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;

        up_read(&umhelper_sem);

        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;

        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }

int __usermodehelper_disable(int depth)
{
    long retval;

    if (!depth)
        return -EINVAL;

    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // Requests already queued may still be running: give them 5 s.
    retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0, 5000);
    if (retval)
        return 0;

    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

void __init usermodehelper_init(void)
{
    khelper_wq = __alloc_workqueue_key("khelper", WQ_UNBOUND | WQ_MEM_RECLAIM, 1, nullptr, nullptr);
    BUG_ON(!khelper_wq);
}

}  // extern "C"

// "bset" and "inheritable": a read shows the mask, a write (with both the
// capability and the module capability) can only clear bits of it.
static int proc_cap_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    unsigned long* mask = static_cast<unsigned long*>(table->data);
    unsigned long cap_array[2];

    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;

    spin_lock(&umh_sysctl_lock);
    cap_array[0] = mask[0];
    cap_array[1] = mask[1];
    spin_unlock(&umh_sysctl_lock);

    ctl_table t = *table;
    t.data = cap_array;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    if (write) {
        spin_lock(&umh_sysctl_lock);
        mask[0] &= cap_array[0];
        mask[1] &= cap_array[1];
        spin_unlock(&umh_sysctl_lock);
    }
    return 0;
}

extern "C" constinit ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {},
};
