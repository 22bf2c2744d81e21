// The ptrace call: attaching, freezing a tracee in its trap while a
// request works on it, and the requests every processor shares; register
// requests go to the processor's handler first.
#include <drelm/ptrace.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

extern "C" void release_task(task_struct* p);

namespace {

enum : long {
    TRACE_ME = 0,
    TRACE_PEEKTEXT = 1,
    TRACE_PEEKDATA = 2,
    TRACE_POKETEXT = 4,
    TRACE_POKEDATA = 5,
    TRACE_CONT = 7,
    TRACE_KILL = 8,
    TRACE_SINGLESTEP = 9,
    TRACE_ATTACH = 16,
    TRACE_DETACH = 17,
    TRACE_OLDSETOPTIONS = 21,
    TRACE_SYSCALL = 24,
    TRACE_SETOPTIONS = 0x4200,
    TRACE_GETEVENTMSG = 0x4201,
    TRACE_GETSIGINFO = 0x4202,
    TRACE_SETSIGINFO = 0x4203,
    TRACE_SEIZE = 0x4206,
    TRACE_INTERRUPT = 0x4207,
    TRACE_LISTEN = 0x4208,
};
constexpr unsigned long TRACE_O_MASK = 0x1000ff;
// The same option bits as TRACE_O_MASK, moved up three places to where trace_flags keeps them:
// 0xff becomes 0x7f8 and 0x100000 becomes 0x800000.
constexpr unsigned int PT_OPT_MASK = 0x8007f8;
constexpr int EVENT_STOP = 0x80;

bool same_thread_group(const task_struct* a, const task_struct* b) { return a->sig_group == b->sig_group; }

bool task_is_stopped(const task_struct* p) { return p->run_state & __TASK_STOPPED; }
// Tests one bit, so it holds both for TASK_TRACED and for the frozen state __TASK_TRACED.
bool task_is_traced(const task_struct* p) { return p->run_state & __TASK_TRACED; }

// Whether the tracee is seized and its handler table can be locked.
bool seized_and_locked(task_struct* child, unsigned long* flags)
{
    // On true the caller holds the siglock and must release it through unlock_sighand with the
    // same flags; on false nothing is held.
    if (!(child->trace_flags & PT_SEIZED))
        return false;
    return __lock_task_sighand(child, flags) != nullptr;
}

void unlock_sighand(task_struct* child, unsigned long* flags)
{
    spin_unlock_irqrestore(&child->sig_handlers->siglock, *flags);
}

// Returning 0 tells the bit wait to test the bit again and go on waiting.
int ptrace_trapping_sleep_fn(void*)
{
    schedule();
    return 0;
}

int ptrace_attach(task_struct* task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == TRACE_SEIZE;
    int retval;

    if (seize) {
        // Seizing takes its options from flags at once and insists on a zero addr; a plain attach
        // ignores both arguments.
        if (addr != 0 || (flags & ~TRACE_O_MASK))
            return -EIO;
        flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
    } else {
        flags = PT_PTRACED;
    }

    if (task->task_flags & TSKF_KTHREAD)
        return -EPERM;
    if (same_thread_group(task, current))
        return -EPERM;

    // Exec must not compute new credentials while tracing begins.
    if (mutex_lock_interruptible(&task->sig_group->cred_guard_mutex))
        return -ERESTARTNOINTR;

    // The access check reads the task's address space, which task_lock keeps in place meanwhile.
    task_lock(task);
    retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
    task_unlock(task);
    if (retval)
        goto unlock_creds;

    write_lock_irq(&tasklist_lock);
    retval = -EPERM;
    // The mutex stops neither an exit nor another tracer, so both are tested under tasklist_lock,
    // which is held until the link is made. Both cases give -EPERM.
    if (unlikely(task->term_state))
        goto unlock_tasklist;
    if (task->trace_flags)
        goto unlock_tasklist;

    if (ns_capable(task->object_cred->user_ns_ref, CAP_SYS_PTRACE))
        flags |= PT_PTRACE_CAP;
    task->trace_flags = flags;
    __ptrace_link(task, current);

    // A seized task is left running; a plain attach sends it a stop.
    if (!seize)
        send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);

    // The stopped state is tested and the trap requested under one hold of the siglock, so the
    // task cannot be continued in between.
    spin_lock(&task->sig_handlers->siglock);
    // A stopped task passes into a trap so that the tracer sees it traced
    // without it ever seeming to run.
    if (task_is_stopped(task) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
        signal_wake_up_state(task, __TASK_STOPPED);
    spin_unlock(&task->sig_handlers->siglock);
    retval = 0;

unlock_tasklist:
    write_unlock_irq(&tasklist_lock);
unlock_creds:
    mutex_unlock(&task->sig_group->cred_guard_mutex);
    // After a successful attach the caller waits, with the locks dropped, until the task has
    // finished passing from stop to trap. If no such passage was started the bit is clear and the
    // wait ends at once.
    if (!retval)
        out_of_line_wait_on_bit(&task->jobctl_bits, JOBCTL_TRAPPING_BIT, ptrace_trapping_sleep_fn,
                                TASK_UNINTERRUPTIBLE);
    return retval;
}

int ptrace_traceme(void)
{
    int ret = -EPERM;
    write_lock_irq(&tasklist_lock);
    // A caller that is already traced gets -EPERM. Otherwise the parent is the one whose right to
    // trace is checked, as it becomes the tracer.
    if (!current->trace_flags) {
        ret = cap_ptrace_traceme(current->birth_parent);
        // A parent that is exiting leaves the caller untraced at once.
        if (!ret && !(current->birth_parent->task_flags & TSKF_EXITING)) {
            current->trace_flags = PT_PTRACED;
            __ptrace_link(current, current->birth_parent);
        }
    }
    write_unlock_irq(&tasklist_lock);
    return ret;
}

// The tracee must be ours and, unless ignore_state, stopped in a trap; it
// is then frozen (traced without kill-wake) until the request ends.
int ptrace_check_attach(task_struct* child, bool ignore_state)
{
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    if (child->trace_flags && child->report_parent == current) {
        // Each request thaws the tracee when it ends, so finding it still frozen here means that
        // an earlier one did not.
        WARN_ON(child->run_state == __TASK_TRACED);
        if (ignore_state) {
            ret = 0;
        } else if (!(child->jobctl_bits & JOBCTL_LISTENING)) {
            // The siglock keeps a SIGKILL from arriving between the test and the change of state.
            // A listening tracee is not frozen and gives -ESRCH.
            spin_lock_irq(&child->sig_handlers->siglock);
            if (task_is_traced(child) && !sigismember(&child->private_pending.signal, SIGKILL)) {
                // Without the wake-kill bit of TASK_TRACED even SIGKILL cannot wake the tracee
                // while the request works on it.
                child->run_state = __TASK_TRACED;
                ret = 0;
            }
            spin_unlock_irq(&child->sig_handlers->siglock);
        }
    }
    read_unlock(&tasklist_lock);

    if (!ret && !ignore_state) {
        // The state alone does not mean the tracee has left its processor. This waits until it
        // has, and fails if its state changed meanwhile.
        if (!wait_task_inactive(child, __TASK_TRACED)) {
            WARN_ON(child->run_state == __TASK_TRACED);
            ret = -ESRCH;
        }
    }
    return ret;
}

void ptrace_unfreeze_traced(task_struct* task)
{
    // Nothing to undo if the tracee was not frozen, as for TRACE_KILL and TRACE_INTERRUPT, or if
    // the request has already woken it.
    if (task->run_state != __TASK_TRACED)
        return;
    WARN_ON(!task->trace_flags || task->report_parent != current);
    spin_lock_irq(&task->sig_handlers->siglock);
    // A SIGKILL that came during the freeze could not wake the tracee, so the wake-up is made up
    // for here; otherwise it would sleep on with the signal pending.
    if (sigismember(&task->private_pending.signal, SIGKILL))
        wake_up_state(task, __TASK_TRACED);
    else
        task->run_state = TASK_TRACED;
    spin_unlock_irq(&task->sig_handlers->siglock);
}

int ptrace_detach(task_struct* child, unsigned long data)
{
    bool dead = false;
    if (!valid_signal(data))
        return -EIO;
    ptrace_disable(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

    write_lock_irq(&tasklist_lock);
    // Tested again under the lock, since the tracing may have ended meanwhile. The signal is
    // stored before __ptrace_detach, which can wake the child.
    if (child->trace_flags) {
        child->term_code = data;
        dead = __ptrace_detach(current, child);
    }
    write_unlock_irq(&tasklist_lock);
    // A child that became dead is this caller's to release, and that is done after tasklist_lock
    // is dropped, as exit_ptrace does.
    if (dead)
        release_task(child);
    return 0;
}

int ptrace_resume(task_struct* child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    if (request == TRACE_SYSCALL)
        set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    // There is no hardware single-step.
    if (request == TRACE_SINGLESTEP)
        return -EIO;
    // Stored before the wake-up, so that the tracee finds the signal when it runs; 0 passes none.
    child->term_code = data;
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

int ptrace_setoptions(task_struct* child, unsigned long data)
{
    if (data & ~TRACE_O_MASK)
        return -EINVAL;
    // Replaces the whole set of options but keeps the other bits, such as PT_PTRACED and
    // PT_SEIZED. Data of 0 therefore turns the options off without ending the tracing.
    unsigned int flags = child->trace_flags & ~PT_OPT_MASK;
    flags |= data << PT_OPT_FLAG_SHIFT;
    child->trace_flags = flags;
    return 0;
}

int ptrace_getsiginfo(task_struct* child, siginfo* info)
{
    unsigned long flags;
    int error = -ESRCH;
    // Failing to lock the handler table gives -ESRCH; a tracee with no siginfo at hand gives
    // -EINVAL.
    if (__lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->trace_siginfo)) {
            *info = *child->trace_siginfo;
            error = 0;
        }
        unlock_sighand(child, &flags);
    }
    return error;
}

int ptrace_setsiginfo(task_struct* child, const siginfo* info)
{
    unsigned long flags;
    int error = -ESRCH;
    if (__lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->trace_siginfo)) {
            *child->trace_siginfo = *info;
            error = 0;
        }
        unlock_sighand(child, &flags);
    }
    return error;
}

}  // namespace

extern "C" {

int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data)
{
    unsigned long tmp;
    int copied = access_process_vm(tsk, addr, &tmp, sizeof(tmp), 0);
    // A word read in part counts as a failure. The value goes to the user address in data, which
    // leaves the return value for the error.
    if (copied != sizeof(tmp))
        return -EIO;
    return put_user(tmp, reinterpret_cast<unsigned long*>(data)) ? -EFAULT : 0;
}

int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data)
{
    int copied = access_process_vm(tsk, addr, &data, sizeof(data), 1);
    return copied == sizeof(data) ? 0 : -EIO;
}

// Returns the bytes read. A length of 300 goes in steps of 128, 128 and 44; if the last step reads
// nothing the result is 256, and -EIO is kept for when the first one does. A failed copy to user
// space gives -EFAULT regardless of progress.
int ptrace_readdata(task_struct* tsk, unsigned long src, char* dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
        int retval = access_process_vm(tsk, src, buf, this_len, 0);
        if (!retval)
            return copied ? copied : -EIO;
        if (copy_to_user(dst, buf, retval))
            return -EFAULT;
        copied += retval;
        src += retval;
        dst += retval;
        len -= retval;
    }
    return copied;
}

int ptrace_writedata(task_struct* tsk, char* src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
        if (copy_from_user(buf, src, this_len))
            return -EFAULT;
        // A short write moves both positions by what was written, so the next round fetches the
        // remaining bytes from src again.
        int retval = access_process_vm(tsk, dst, buf, this_len, 1);
        if (!retval)
            return copied ? copied : -EIO;
        copied += retval;
        src += retval;
        dst += retval;
        len -= retval;
    }
    return copied;
}

int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    unsigned long flags;
    auto* datavp = reinterpret_cast<void*>(data);

    switch (request) {
    case TRACE_PEEKTEXT:
    case TRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case TRACE_POKETEXT:
    case TRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case TRACE_OLDSETOPTIONS:
    case TRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case TRACE_GETEVENTMSG:
        return put_user(child->trace_message, static_cast<unsigned long*>(datavp)) ? -EFAULT : 0;
    case TRACE_GETSIGINFO: {
        // The siginfo passes through the stack, because the user copy may sleep and so must stay
        // outside the siglock.
        siginfo info;
        int ret = ptrace_getsiginfo(child, &info);
        if (!ret)
            ret = copy_siginfo_to_user(static_cast<siginfo*>(datavp), &info);
        return ret;
    }
    case TRACE_SETSIGINFO: {
        siginfo info;
        // Fetched before the child's siglock is taken, as this copy may sleep.
        if (copy_from_user(&info, datavp, sizeof(info)))
            return -EFAULT;
        return ptrace_setsiginfo(child, &info);
    }
    case TRACE_INTERRUPT: {
        if (!seized_and_locked(child, &flags))
            return -EIO;
        // A listening tracee is woken from its trap too, so that it traps
        // again at once.
        if (task_set_jobctl_pending(child, JOBCTL_TRAP_STOP))
            signal_wake_up_state(child, (child->jobctl_bits & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
        unlock_sighand(child, &flags);
        return 0;
    }
    case TRACE_LISTEN: {
        if (!seized_and_locked(child, &flags))
            return -EIO;
        siginfo* si = child->trace_siginfo;
        int ret = -EIO;
        // Listening is allowed just from a trap whose code carries EVENT_STOP above its low eight
        // bits: an si_code of 0x8005 passes, 0x0505 does not. A notification already pending wakes
        // the tracee at once so that it is not missed.
        if (si && (si->si_code >> 8) == EVENT_STOP) {
            child->jobctl_bits |= JOBCTL_LISTENING;
            if (child->jobctl_bits & JOBCTL_TRAP_NOTIFY)
                signal_wake_up_state(child, __TASK_TRACED);
            ret = 0;
        }
        unlock_sighand(child, &flags);
        return ret;
    }
    case TRACE_DETACH:
        return ptrace_detach(child, data);
    case TRACE_SINGLESTEP:
    case TRACE_SYSCALL:
    case TRACE_CONT:
        return ptrace_resume(child, request, data);
    case TRACE_KILL:
        // A child that is already dead counts as killed. Otherwise SIGKILL is handed over as the
        // signal to resume with.
        if (child->term_state)
            return 0;
        return ptrace_resume(child, request, SIGKILL);
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    if (request == TRACE_ME)
        return ptrace_traceme();

    // The reference is taken before the RCU section ends; after that nothing else would keep the
    // task from being freed. Every later return drops it.
    rcu_read_lock();
    task_struct* child = find_task_by_vpid(pid);
    if (child)
        get_task_struct(child);
    rcu_read_unlock();
    if (!child)
        return -ESRCH;

    long ret;
    if (request == TRACE_ATTACH || request == TRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
        put_task_struct(child);
        return ret;
    }

    // These two requests may act on a running tracee, so it is neither required to be in a trap
    // nor frozen.
    ret = ptrace_check_attach(child, request == TRACE_KILL || request == TRACE_INTERRUPT);
    if (ret < 0) {
        put_task_struct(child);
        return ret;
    }
    ret = arch_ptrace(child, request, addr, data);
    // After a successful detach the child is no longer ours and must be left alone. A refused one,
    // say for an invalid signal number, leaves it traced and frozen, so it still has to be thawed.
    if (ret || request != TRACE_DETACH)
        ptrace_unfreeze_traced(child);
    put_task_struct(child);
    return ret;
}

}  // extern "C"
