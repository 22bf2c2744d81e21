// Timer descriptors as the clock code reaches them: timers armed to be
// cancelled when the real-time clock is set sit on cancel_list and learn of
// every setting.
#include <drelm/hrtimer.h>
#include <drelm/ktime.h>
#include <drelm/list.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/spinlock.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>

namespace {

// One timer descriptor; the lock of wqh guards the fields after it.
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

// Changed under its own spinlock by timerfd_settime; walked under RCU.
LIST_HEAD(cancel_list);

}  // namespace

extern "C" void timerfd_clock_was_set(void)
{
    ktime_t moffs = ktime_get_monotonic_offset();
    timerfd_ctx* ctx;
    unsigned long flags;

    rcu_read_lock();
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
    rcu_read_unlock();
}
