// Signal descriptors: the reading task's pending signals of a chosen set
// come out as 128-byte records instead of running handlers.  Readers and
// pollers sleep on the handler table's signalfd_wqh, which the signal code
// wakes whenever a signal is queued.
#include <drelm/signalfd.h>
#include <drelm/anon_inodes.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/poll.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include <asm/uaccess.h>

// The queue a waiter was on is being freed.
constexpr unsigned int POLLFREE = 0x4000;

namespace {

constexpr int SFD_CLOEXEC = O_CLOEXEC;
constexpr int SFD_NONBLOCK = O_NONBLOCK;

// The complement of the accepted signals, ready to be given to the
// dequeueing code as the set of unwanted ones.
struct signalfd_ctx {
    sigset_t sfd_sigmask;
};

int signalfd_release(inode*, file* f)
{
    kfree(f->f_private);
    return 0;
}

unsigned int signalfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->f_private);
    unsigned int events = 0;
    poll_wait(f, &current->sig_handlers->signalfd_wqh, wait);
    spin_lock_irq_guard g(&current->sig_handlers->siglock);
    if (next_signal(&current->private_pending, &ctx->sfd_sigmask) ||
        next_signal(&current->sig_group->group_pending, &ctx->sfd_sigmask))
        events |= POLLIN;
    return events;
}

// Fills one record from the signal information by the class of its code;
// what the class does not carry stays zero.
int signalfd_copyinfo(signalfd_siginfo* uinfo, const siginfo* kinfo)
{
    signalfd_siginfo r;
    memset(&r, 0, sizeof(r));
    r.ssi_signo = kinfo->si_signo;
    r.ssi_errno = kinfo->si_errno;
    r.ssi_code = static_cast<short>(kinfo->si_code);
    switch (static_cast<unsigned>(kinfo->si_code) & __SI_MASK) {
    case __SI_KILL:
        r.ssi_pid = kinfo->_sifields._kill._pid;
        r.ssi_uid = kinfo->_sifields._kill._uid;
        break;
    case __SI_TIMER:
        r.ssi_tid = kinfo->_sifields._timer._tid;
        r.ssi_overrun = kinfo->_sifields._timer._overrun;
        r.ssi_ptr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->_sifields._timer._sigval.sival_ptr)));
        r.ssi_int = kinfo->_sifields._timer._sigval.sival_int;
        break;
    case __SI_POLL:
        r.ssi_band = kinfo->_sifields._sigpoll._band;
        r.ssi_fd = kinfo->_sifields._sigpoll._fd;
        break;
    case __SI_FAULT:
        r.ssi_addr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->_sifields._sigfault._addr)));
        // Only memory-error faults carry the address granularity.
        if (kinfo->si_code == (__SI_FAULT | 4) || kinfo->si_code == (__SI_FAULT | 5))
            r.ssi_addr_lsb = kinfo->_sifields._sigfault._addr_lsb;
        break;
    case __SI_CHLD:
        r.ssi_pid = kinfo->_sifields._sigchld._pid;
        r.ssi_uid = kinfo->_sifields._sigchld._uid;
        r.ssi_status = kinfo->_sifields._sigchld._status;
        r.ssi_stime = static_cast<u64>(static_cast<s64>(kinfo->_sifields._sigchld._stime));
        r.ssi_utime = static_cast<u64>(static_cast<s64>(kinfo->_sifields._sigchld._utime));
        break;
    default:
        // Real-time, message-queue and queued signals: sender and value.
        r.ssi_pid = kinfo->_sifields._rt._pid;
        r.ssi_uid = kinfo->_sifields._rt._uid;
        r.ssi_ptr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->_sifields._rt._sigval.sival_ptr)));
        r.ssi_int = kinfo->_sifields._rt._sigval.sival_int;
        break;
    }
    return copy_to_user(uinfo, &r, sizeof(r)) ? -EFAULT : static_cast<int>(sizeof(r));
}

ssize_t signalfd_dequeue(signalfd_ctx* ctx, siginfo* info, int nonblock)
{
    ssize_t ret;
    DECLARE_WAITQUEUE(wait, current);

    spin_lock_irq(&current->sig_handlers->siglock);
    ret = dequeue_signal(current, &ctx->sfd_sigmask, info);
    switch (ret) {
    case 0:
        if (!nonblock)
            break;
        ret = -EAGAIN;
        [[fallthrough]];
    default:
        spin_unlock_irq(&current->sig_handlers->siglock);
        return ret;
    }

    add_wait_queue(&current->sig_handlers->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(current, &ctx->sfd_sigmask, info);
        if (ret != 0)
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&current->sig_handlers->siglock);
        schedule();
        spin_lock_irq(&current->sig_handlers->siglock);
    }
    spin_unlock_irq(&current->sig_handlers->siglock);
    remove_wait_queue(&current->sig_handlers->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

// Only the first record may wait; later ones take what is already there.
ssize_t signalfd_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->f_private);
    auto* siginfo_out = reinterpret_cast<signalfd_siginfo*>(buf);
    int nonblock = f->f_flags & O_NONBLOCK;
    ssize_t ret, total = 0;
    siginfo info;

    count /= sizeof(signalfd_siginfo);
    if (!count)
        return -EINVAL;
    do {
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (unlikely(ret <= 0))
            break;
        ret = signalfd_copyinfo(siginfo_out, &info);
        if (ret < 0)
            break;
        siginfo_out++;
        total += ret;
        nonblock = 1;
    } while (--count);
    return total ? total : ret;
}

int signalfd_show_fdinfo(seq_file* m, file* f)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->f_private);
    sigset_t sigmask = ctx->sfd_sigmask;
    signotset(&sigmask);
    render_sigset_t(m, "sigmask:\t", &sigmask);
    return 0;
}

constinit const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

extern "C" {

void signalfd_cleanup(sighand_struct* sighand)
{
    wait_queue_head* wqh = &sighand->signalfd_wqh;

    // The handler table goes away: waiters on it must detach themselves
    // (epoll entries do on this hang-up).
    if (likely(!waitqueue_active(wqh)))
        return;
    wake_up_poll(wqh, POLLHUP | POLLFREE);
}

long sys_signalfd4(int ufd, sigset_t* user_mask, size_t sizemask, int flags)
{
    sigset_t sigmask;

    if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
        return -EINVAL;
    if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof(sigmask)))
        return -EINVAL;
    sigdelsetmask(&sigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&sigmask);

    if (ufd == -1) {
        auto* ctx = static_cast<signalfd_ctx*>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sfd_sigmask = sigmask;
        ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (ufd < 0)
            kfree(ctx);
        return ufd;
    }

    file* f = fget(ufd);
    if (!f)
        return -EBADF;
    if (f->f_op != &signalfd_fops) {
        fput(f);
        return -EINVAL;
    }
    auto* ctx = static_cast<signalfd_ctx*>(f->f_private);
    spin_lock_irq(&current->sig_handlers->siglock);
    ctx->sfd_sigmask = sigmask;
    spin_unlock_irq(&current->sig_handlers->siglock);
    // Sleepers re-check against the new set.
    wake_up(&current->sig_handlers->signalfd_wqh);
    fput(f);
    return ufd;
}

long sys_signalfd(int ufd, sigset_t* user_mask, size_t sizemask)
{
    return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

}  // extern "C"
