// Timer descriptors: a high-resolution timer whose expirations are counted
// and read as one 64-bit number.  The timer function only counts; periodic
// timers are re-armed by the reader, so a slow reader costs no interrupts.
// Absolute real-time timers may ask to be cancelled when the wall clock is
// set: they sit on cancel_list and learn of every setting.
#include <drelm/timerfd.h>
#include <drelm/anon_inodes.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/ktime.h>
#include <drelm/list.h>
#include <drelm/poll.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

namespace {

constexpr int TFD_CLOEXEC = O_CLOEXEC;
constexpr int TFD_NONBLOCK = O_NONBLOCK;
constexpr int TFD_SHARED_FCNTL_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

// One timer descriptor; the lock of wqh (interrupts off: the timer
// function runs in interrupt context) guards the fields after it.
struct timerfd_ctx {
    hrtimer tmr;
    ktime_t tintv;
    ktime_t moffs;
    wait_queue_head wqh;
    u64 ticks;
    int expired;
    int clockid;
    rcu_head rcu;
    list_head clist;
    bool might_cancel;
};

// Changed under cancel_lock; walked under RCU, hence the deferred free.
LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

extern const file_operations timerfd_fops;

enum hrtimer_restart timerfd_tmrproc(hrtimer* htmr)
{
    timerfd_ctx* ctx = container_of(htmr, timerfd_ctx, tmr);
    spin_lock_irqsave_guard g(&ctx->wqh.lock);
    ctx->expired = 1;
    ctx->ticks++;
    wake_up_locked(&ctx->wqh);
    return HRTIMER_NORESTART;
}

void timerfd_remove_cancel(timerfd_ctx* ctx)
{
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        spin_lock(&cancel_lock);
        list_del_rcu(&ctx->clist);
        spin_unlock(&cancel_lock);
    }
}

// A clock setting seen: the offset is refreshed so the cancel is reported
// once.
bool timerfd_canceled(timerfd_ctx* ctx)
{
    if (!ctx->might_cancel || ctx->moffs.tv64 != KTIME_MAX)
        return false;
    ctx->moffs = ktime_get_monotonic_offset();
    return true;
}

void timerfd_setup_cancel(timerfd_ctx* ctx, int flags)
{
    if (ctx->clockid == CLOCK_REALTIME && (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
        if (!ctx->might_cancel) {
            ctx->might_cancel = true;
            spin_lock(&cancel_lock);
            list_add_rcu(&ctx->clist, &cancel_list);
            spin_unlock(&cancel_lock);
        }
    } else {
        timerfd_remove_cancel(ctx);
    }
}

ktime_t timerfd_get_remaining(timerfd_ctx* ctx)
{
    ktime_t remaining = hrtimer_expires_remaining(&ctx->tmr);
    return remaining.tv64 < 0 ? ktime_set(0, 0) : remaining;
}

int timerfd_setup(timerfd_ctx* ctx, int flags, const itimerspec* ktmr)
{
    hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    ktime_t texp = timespec_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec_to_ktime(ktmr->it_interval);
    hrtimer_init(&ctx->tmr, ctx->clockid, htmode);
    hrtimer_set_expires(&ctx->tmr, texp);
    ctx->tmr.function = timerfd_tmrproc;
    if (texp.tv64 != 0) {
        hrtimer_start(&ctx->tmr, texp, htmode);
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    return 0;
}

void timerfd_free_rcu(rcu_head* head)
{
    kfree(container_of(head, timerfd_ctx, rcu));
}

int timerfd_release(inode*, file* f)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->f_private);
    timerfd_remove_cancel(ctx);
    hrtimer_cancel(&ctx->tmr);
    call_rcu(&ctx->rcu, timerfd_free_rcu);
    return 0;
}

unsigned int timerfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->f_private);
    unsigned int events = 0;
    poll_wait(f, &ctx->wqh, wait);
    spin_lock_irqsave_guard g(&ctx->wqh.lock);
    if (ctx->ticks)
        events |= POLLIN;
    return events;
}

// Expirations since the last read, the ones a periodic timer missed while
// nobody re-armed it included.
u64 timerfd_catch_up(timerfd_ctx* ctx)
{
    u64 missed = hrtimer_forward_now(&ctx->tmr, ctx->tintv) - 1;
    hrtimer_restart(&ctx->tmr);
    return missed;
}

ssize_t timerfd_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->f_private);
    ssize_t res = 0;
    u64 ticks = 0;

    if (count < sizeof(ticks))
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    if (f->f_flags & O_NONBLOCK) {
        res = -EAGAIN;
    } else if (!ctx->ticks) {
        DECLARE_WAITQUEUE(wait, current);
        __add_wait_queue_tail(&ctx->wqh, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ctx->ticks)
                break;
            if (signal_pending(current)) {
                res = -ERESTARTSYS;
                break;
            }
            spin_unlock_irq(&ctx->wqh.lock);
            schedule();
            spin_lock_irq(&ctx->wqh.lock);
        }
        __remove_wait_queue(&ctx->wqh, &wait);
        __set_current_state(TASK_RUNNING);
    }

    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv.tv64)
            ticks += timerfd_catch_up(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (ticks)
        res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
    return res;
}

constinit const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
};

int timerfd_fget(int fd, file** out)
{
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    if (f->f_op != &timerfd_fops) {
        fput(f);
        return -EINVAL;
    }
    *out = f;
    return 0;
}

}  // namespace

extern "C" {

void timerfd_clock_was_set(void)
{
    ktime_t moffs = ktime_get_monotonic_offset();
    timerfd_ctx* ctx;
    unsigned long flags;

    rcu_read_guard rcu;
    list_for_each_entry_rcu(ctx, &cancel_list, clist) {
        if (!ctx->might_cancel)
            continue;
        spin_lock_irqsave(&ctx->wqh.lock, flags);
        if (ctx->moffs.tv64 != moffs.tv64) {
            // A read now reports the clock change.
            ctx->moffs.tv64 = KTIME_MAX;
            ctx->ticks++;
            wake_up_locked(&ctx->wqh);
        }
        spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    }
}

long sys_timerfd_create(int clockid, int flags)
{
    if ((flags & ~TFD_SHARED_FCNTL_FLAGS) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
        return -EINVAL;
    auto* ctx = static_cast<timerfd_ctx*>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    INIT_LIST_HEAD(&ctx->clist);
    ctx->clockid = clockid;
    hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
    ctx->moffs = ktime_get_monotonic_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

long sys_timerfd_settime(int ufd, int flags, const itimerspec* utmr, itimerspec* otmr)
{
    itimerspec ktmr, kotmr;
    file* f;

    if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
        return -EFAULT;
    if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_valid(&ktmr.it_value) || !timespec_valid(&ktmr.it_interval))
        return -EINVAL;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto* ctx = static_cast<timerfd_ctx*>(f->f_private);

    timerfd_setup_cancel(ctx, flags);

    // The timer function may be running on the other CPU; it takes the
    // lock we hold, so the lock is let go while it finishes.
    for (;;) {
        spin_lock_irq(&ctx->wqh.lock);
        if (hrtimer_try_to_cancel(&ctx->tmr) >= 0)
            break;
        spin_unlock_irq(&ctx->wqh.lock);
        cpu_relax();
    }
    if (ctx->expired && ctx->tintv.tv64)
        hrtimer_forward_now(&ctx->tmr, ctx->tintv);
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);

    ret = timerfd_setup(ctx, flags, &ktmr);
    spin_unlock_irq(&ctx->wqh.lock);
    fput(f);
    if (ret)
        return ret;
    if (otmr && copy_to_user(otmr, &kotmr, sizeof(kotmr)))
        return -EFAULT;
    return 0;
}

long sys_timerfd_gettime(int ufd, itimerspec* otmr)
{
    itimerspec kotmr;
    file* f;
    int ret = timerfd_fget(ufd, &f);
    if (ret)
        return ret;
    auto* ctx = static_cast<timerfd_ctx*>(f->f_private);

    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv.tv64) {
        ctx->expired = 0;
        ctx->ticks += timerfd_catch_up(ctx);
    }
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

}  // extern "C"
