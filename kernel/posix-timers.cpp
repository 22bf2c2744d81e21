// POSIX clocks and timers: the clock system calls dispatched through one
// operation set per clock id, and per-process timers whose expiries arrive
// as queued signals.  Timers are found under RCU by their id and freed only
// after a grace period, so a lookup never meets freed memory.
//
// Lock order: a timer's lock, then the group's signal lock.  Operations
// that meet a running expiry callback drop the timer's lock and retry.
#include <drelm/posix-timers.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/list.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/timekeeping.h>
#include <drelm/timex.h>
#include <drelm/uaccess.h>
#include "time/warn_at.h"
#include <drelm/syscalls.h>

// The user's sigevent: only the first four words are read.
struct user_sigevent {
    sigval_t sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_tid;
    int pad[12];
};
// Four 4-byte words and 12 words of padding make 64 bytes, so the assertion holds where sigval_t
// is one word wide. sys_timer_create copies the whole struct from user space, so this size is what
// it reads there.
static_assert(sizeof(user_sigevent) == 64);

namespace {

// SIGEV_THREAD_ID is a flag bit, not a third kind. Code that wants the kind masks it off first, so
// 4 (flag plus SIGEV_SIGNAL) compares as 0.
constexpr int SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD_ID = 4;

kmem_cache* posix_timers_cache;
idr posix_timers_id;
// Guards changes to posix_timers_id. Lookups don't take it; they rely on RCU and then on the
// timer's own lock.
DEFINE_SPINLOCK(idr_lock);
k_clock posix_clocks[MAX_CLOCKS];

// Negative ids are encoded clocks and go to the dynamic or CPU operation set; other ids index
// posix_clocks. Returns null for an id outside the table or a slot that was never registered.
const k_clock* clockid_to_kclock(const clockid_t id)
{
    // Descriptor clocks carry no per-thread bit; kind 3 with it set is no
    // clock at all, which the CPU-clock checks refuse.
    if (id < 0)
        return (id & (CPUCLOCK_PERTHREAD_MASK | CLOCKFD)) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    // An empty slot is all zero, and registration refuses a set without clock_getres, so this one
    // pointer tells whether the slot is in use.
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
        return nullptr;
    return &posix_clocks[id];
}

// The unsigned cast catches a negative tv_nsec too: -1 becomes a huge value and fails the same
// upper-bound test. Zero seconds and zero nanoseconds pass, which sys_timer_settime needs for
// disarming.
bool user_timespec_valid(const timespec* ts) { return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < NSEC_PER_SEC; }

// Clock gets and resolutions of the registered clocks.
int posix_clock_realtime_get(clockid_t, timespec* tp)
{
    getnstimeofday(tp);
    return 0;
}

int posix_clock_realtime_set(clockid_t, const timespec* tp) { return do_sys_settimeofday(tp, nullptr); }

int posix_clock_realtime_adj(clockid_t, timex* t) { return do_adjtimex(t); }

int posix_ktime_get_ts(clockid_t, timespec* tp)
{
    ktime_get_ts(tp);
    return 0;
}

int posix_get_monotonic_raw(clockid_t, timespec* tp)
{
    getrawmonotonic(tp);
    return 0;
}

int posix_get_realtime_coarse(clockid_t, timespec* tp)
{
    *tp = current_kernel_time();
    return 0;
}

int posix_get_monotonic_coarse(clockid_t, timespec* tp)
{
    *tp = get_monotonic_coarse();
    return 0;
}

// The coarse clocks report a fixed step of 1,000,000 ns, that is 1 ms, whatever the hrtimer
// resolution is.
int posix_get_coarse_res(const clockid_t, timespec* tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = 1000000;
    return 0;
}

int posix_get_boottime(const clockid_t, timespec* tp)
{
    get_monotonic_boottime(tp);
    return 0;
}

// Expiry, in hard-interrupt or tick context.
enum hrtimer_restart posix_timer_fn(hrtimer* t)
{
    k_itimer* timr = container_of(t, k_itimer, it.real.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags;
    int si_private = 0;

    // Timer set and delete hold this lock while they cancel, so the callback may wait here for
    // them. That is why they must let go of the lock, not spin, when the cancel fails.
    spin_lock_irqsave(&timr->it_lock, flags);
    // The low bit of it_requeue_pending means a periodic signal is in flight. Expiry makes the
    // count odd, say 2 to 3, and stamps 3 into the signal; the timer then stays stopped until
    // do_schedule_next_timer sees the same 3. A one-shot timer sends 0 and leaves the count alone.
    if (timr->it.real.interval.tv64 != 0)
        si_private = ++timr->it_requeue_pending;

    if (posix_timer_event(timr, si_private)) {
        // The signal is ignored: keep the timer running and counting
        // overruns instead of waiting for a delivery that never comes,
        // but never more often than once a millisecond.
        if (timr->it.real.interval.tv64 != 0) {
            ktime_t now = hrtimer_cb_get_time(t);
            if (timr->it.real.interval.tv64 < NSEC_PER_MSEC)
                now = ktime_add_ns(now, NSEC_PER_MSEC);
            // With a 100 us interval, and the callback running right at expiry, now is pushed 1 ms
            // ahead. The forward then adds 11 periods, so the next expiry is 1.1 ms away and not
            // 100 us.
            timr->it_overrun += (int)hrtimer_forward(t, now, timr->it.real.interval);
            ret = HRTIMER_RESTART;
            // Makes the count even again, since no signal is in flight after an ignored one.
            ++timr->it_requeue_pending;
        }
    }
    spin_unlock_irqrestore(&timr->it_lock, flags);
    return ret;
}

int common_timer_create(k_itimer* new_timer)
{
    hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
    return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, timespec* tsave, timespec* rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

// Called with the timer's lock held. It may move the expiry and the overrun count forward, so this
// is not a pure read.
void common_timer_get(k_itimer* timr, itimerspec* cur_setting)
{
    hrtimer* timer = &timr->it.real.timer;
    ktime_t iv = timr->it.real.interval;

    *cur_setting = itimerspec{};
    // A one-shot timer that is no longer active reports all zeros, meaning disarmed. A SIGEV_NONE
    // timer is never started, so its inactivity says nothing and the remaining time is worked out
    // from its expiry.
    if (iv.tv64)
        cur_setting->it_interval = ktime_to_timespec(iv);
    else if (!hrtimer_active(timer) && (timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE)
        return;

    ktime_t now = timer->base->get_time();
    // In both cases the hrtimer isn't queued and its stored expiry may be long past. Moving it to
    // the next period gives a useful remaining time, and the skipped periods go into it_overrun so
    // that a later delivery still counts them.
    if (iv.tv64 && (timr->it_requeue_pending & 1 || (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE))
        timr->it_overrun += (int)hrtimer_forward(timer, now, iv);

    ktime_t remaining = ktime_sub(hrtimer_get_expires(timer), now);
    if (remaining.tv64 <= 0) {
        // A signal still pending counts as armed.
        if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec(remaining);
    }
}

// Called with the timer's lock held. Returns 1 when the expiry callback is running: the caller
// must drop the lock, look the timer up again and retry.
int common_timer_set(k_itimer* timr, int flags, itimerspec* new_setting, itimerspec* old_setting)
{
    hrtimer* timer = &timr->it.real.timer;

    if (old_setting)
        common_timer_get(timr, old_setting);

    // Clear the interval before cancelling. A callback already waiting for the lock then finds a
    // one-shot timer and doesn't restart itself.
    timr->it.real.interval.tv64 = 0;
    if (hrtimer_try_to_cancel(timer) < 0)
        return 1;

    // Moves to the next even value, so a signal still queued from the old setting no longer
    // matches: 3 becomes 4 and 2 becomes 4. Without this, its delivery would rearm the timer under
    // the new setting.
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~1;
    timr->it_overrun_last = 0;

    // A zero it_value disarms. The interval is already cleared and the hrtimer cancelled, so
    // nothing is left to undo.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;

    enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    // The mode may differ from the absolute one used at creation, so the hrtimer is set up afresh.
    // This relies on the successful cancel above, as a queued or running hrtimer must not be
    // reinitialised.
    hrtimer_init(timer, timr->it_clock, mode);
    timer->function = posix_timer_fn;
    hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
    timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

    if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        // Never started: gettime reads the expiry off the clock.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_add_expires(timer, timer->base->get_time());
        return 0;
    }
    hrtimer_start_expires(timer, mode);
    return 0;
}

// Called with the timer's lock held. As in common_timer_set, the interval goes first so a running
// callback won't restart, and 1 asks the caller to unlock and retry.
int common_timer_del(k_itimer* timer)
{
    timer->it.real.interval.tv64 = 0;
    if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
        return 1;
    return 0;
}

// The signal entry is allocated here, up front, so expiry in interrupt context never has to
// allocate. The zeroed struct leaves it_signal null, which keeps __lock_timer from handing out a
// half-built timer.
k_itimer* alloc_posix_timer(void)
{
    auto* tmr = static_cast<k_itimer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!tmr)
        return nullptr;
    tmr->sigq = sigqueue_alloc();
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    tmr->sigq->info = siginfo{};
    return tmr;
}

void k_itimer_rcu_free(rcu_head* head)
{
    k_itimer* tmr = container_of(head, k_itimer, it.rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// The expiry callback must already be unable to run, since it uses both the pid and the signal
// entry dropped here. it_id_set is false when no id was allocated, so that no other timer's id is
// removed.
void release_posix_timer(k_itimer* tmr, bool it_id_set)
{
    if (it_id_set) {
        unsigned long flags;
        spin_lock_irqsave(&idr_lock, flags);
        // Take the id out before queueing the free. Lookups that start later miss the timer, and
        // those already under way are covered by the grace period.
        idr_remove(&posix_timers_id, tmr->it_id);
        spin_unlock_irqrestore(&idr_lock, flags);
    }
    put_pid(tmr->it_pid);
    sigqueue_free(tmr->sigq);
    // The struct itself must outlive a concurrent __lock_timer, which may still be about to take
    // it_lock inside it.
    call_rcu_sched(&tmr->it.rcu, k_itimer_rcu_free);
}

// The target of a timer's signals: the caller's group leader, or with
// SIGEV_THREAD_ID a thread of the caller's own group.
pid* good_sigevent(user_sigevent* event)
{
    task_struct* rtn = current->group_lead;
    if ((event->sigev_notify & SIGEV_THREAD_ID)) {
        rtn = find_task_by_vpid(event->sigev_tid);
        // The thread must share the caller's signal group, or a process could aim timer signals at
        // a stranger. The thread flag is accepted only together with SIGEV_SIGNAL.
        if (!rtn || rtn->sig_group != current->sig_group || (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
            return nullptr;
    }
    if (((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) &&
        (event->sigev_signo <= 0 || !valid_signal(event->sigev_signo)))
        return nullptr;
    return task_pid(rtn);
}

// Returns the timer locked with interrupts off, or null with nothing held. The caller passes the
// same flags to unlock_timer. Once the lock is held, leaving the RCU section is fine, because
// deletion needs that lock too.
k_itimer* __lock_timer(timer_t timer_id, unsigned long* flags)
{
    // Ids are non-negative ints. A negative one such as -1 turns into 0xffffffff here and is
    // refused before the lookup.
    if ((unsigned int)timer_id > 0x7fffffff)
        return nullptr;
    rcu_read_guard g;
    auto* timr = static_cast<k_itimer*>(idr_find(&posix_timers_id, timer_id));
    if (timr) {
        spin_lock_irqsave(&timr->it_lock, *flags);
        // Checked under the lock because the timer may have been deleted while we waited.
        // it_signal is null before creation finishes and after deletion, so this one test refuses
        // unfinished, deleted and foreign timers.
        if (timr->it_signal == current->sig_group)
            return timr;
        spin_unlock_irqrestore(&timr->it_lock, *flags);
    }
    return nullptr;
}

void unlock_timer(k_itimer* timr, unsigned long flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

int timer_delete_hook(k_itimer* timer)
{
    const k_clock* kc = clockid_to_kclock(timer->it_clock);
    // A missing operation warns once and counts as done, so the callers' retry loops end.
    if (WARN_ONCE_AT(!kc || !kc->timer_del, "kernel/posix-timers", 881))
        return 0;
    return kc->timer_del(timer);
}

// The group is going away; nobody else can find the timer any more.
void itimer_delete(k_itimer* timer)
{
    unsigned long flags;
retry_delete:
    spin_lock_irqsave(&timer->it_lock, flags);
    if (timer_delete_hook(timer) == 1) {
        // The running callback needs this lock to finish, so release it before trying again.
        unlock_timer(timer, flags);
        goto retry_delete;
    }
    list_del(&timer->list);
    timer->it_signal = nullptr;
    unlock_timer(timer, flags);
    release_posix_timer(timer, true);
}

// Runs once at boot. A clock left without an operation is refused by the system calls: the raw and
// coarse clocks offer no timers or sleeps, and of the clocks registered here only the realtime one
// can be set or adjusted.
int init_posix_timers(void)
{
    static const k_clock clock_realtime = {
        .clock_getres = hrtimer_get_res,
        .clock_set = posix_clock_realtime_set,
        .clock_get = posix_clock_realtime_get,
        .clock_adj = posix_clock_realtime_adj,
        .timer_create = common_timer_create,
        .nsleep = common_nsleep,
        .nsleep_restart = hrtimer_nanosleep_restart,
        .timer_set = common_timer_set,
        .timer_del = common_timer_del,
        .timer_get = common_timer_get,
    };
    static const k_clock clock_monotonic = {
        .clock_getres = hrtimer_get_res,
        .clock_get = posix_ktime_get_ts,
        .timer_create = common_timer_create,
        .nsleep = common_nsleep,
        .nsleep_restart = hrtimer_nanosleep_restart,
        .timer_set = common_timer_set,
        .timer_del = common_timer_del,
        .timer_get = common_timer_get,
    };
    static const k_clock clock_monotonic_raw = {
        .clock_getres = hrtimer_get_res,
        .clock_get = posix_get_monotonic_raw,
    };
    static const k_clock clock_realtime_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_get = posix_get_realtime_coarse,
    };
    static const k_clock clock_monotonic_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_get = posix_get_monotonic_coarse,
    };
    static const k_clock clock_boottime = {
        .clock_getres = hrtimer_get_res,
        .clock_get = posix_get_boottime,
        .timer_create = common_timer_create,
        .nsleep = common_nsleep,
        .nsleep_restart = hrtimer_nanosleep_restart,
        .timer_set = common_timer_set,
        .timer_del = common_timer_del,
        .timer_get = common_timer_get,
    };

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);

    // SLAB_PANIC stops the boot if the cache can't be created, so the result isn't checked.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
    idr_init(&posix_timers_id);
    return 0;
}

}  // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, const k_clock* new_clock)
{
    if ((unsigned)clock_id >= MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    // The set is copied by value, so later changes to the caller's struct have no effect.
    // Registering an id again replaces its earlier set.
    posix_clocks[clock_id] = *new_clock;
}

// Returns 1 if the signal is ignored and 0 otherwise. A target that has exited also gives 0, so a
// periodic timer aimed at it is not restarted by posix_timer_fn.
int posix_timer_event(k_itimer* timr, int si_private)
{
    timr->sigq->info.si_sys_private = si_private;
    int ret = -1;
    rcu_read_guard g;
    task_struct* task = pid_task(timr->it_pid, PIDTYPE_PID);
    if (task) {
        // Without the thread flag the signal goes to the whole group, and any of its threads may
        // take it.
        int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
        ret = send_sigqueue(timr->sigq, task, shared);
    }
    // 1 only when the signal is ignored.
    return ret > 0;
}

// Rearms a periodic timer when its signal is delivered, so at most one signal per timer is queued
// and missed periods become an overrun count.
void do_schedule_next_timer(siginfo* info)
{
    unsigned long flags;
    k_itimer* timr = __lock_timer(info->si_tid, &flags);
    if (!timr)
        return;
    // A mismatch means the timer was set again since the signal was queued; the stale signal must
    // neither rearm it nor report overruns.
    if (timr->it_requeue_pending == info->si_sys_private) {
        if (timr->it_clock < 0) {
            posix_cpu_timer_schedule(timr);
        } else if (timr->it.real.interval.tv64 != 0) {
            hrtimer* timer = &timr->it.real.timer;
            // it_overrun starts at -1 because the forward also counts the period just delivered.
            // With a 10 ms interval, expiry at 100 ms and delivery at 135 ms, it adds 4 periods,
            // moves the expiry to 140 ms and leaves 3 overruns.
            timr->it_overrun += (int)hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval);
            timr->it_overrun_last = timr->it_overrun;
            timr->it_overrun = -1;
            // Back to even: the signal has been taken and the timer is about to run again.
            ++timr->it_requeue_pending;
            hrtimer_restart(timer);
        }
        info->si_overrun += timr->it_overrun_last;
    }
    unlock_timer(timr, flags);
}

void exit_itimers(signal_struct* sig)
{
    // itimer_delete unlinks the entry it is given, so taking the head each time empties the list.
    while (!list_empty(&sig->posix_timer_list)) {
        k_itimer* tmr = list_entry(sig->posix_timer_list.next, k_itimer, list);
        itimer_delete(tmr);
    }
}

// Resumes an interrupted sleep on the clock whose id was saved in the restart block.
long clock_nanosleep_restart(restart_block* restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (WARN_ONCE_AT(!kc || !kc->nsleep_restart, "kernel/posix-timers", 1070))
        return -EINVAL;
    return kc->nsleep_restart(restart_block);
}

long sys_timer_create(const clockid_t which_clock, user_sigevent* timer_event_spec, timer_t* created_timer_id)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;

    k_itimer* new_timer = alloc_posix_timer();
    if (unlikely(!new_timer))
        return -EAGAIN;
    // Must come before idr_alloc: from then on a guessed id can reach the timer, and __lock_timer
    // takes this lock before it checks the owner.
    spin_lock_init(&new_timer->it_lock);

    int new_timer_id = 0, error;
    unsigned long flags;
    // Preloading may sleep to get memory, which the allocation under the spinlock may not.
    idr_preload(GFP_KERNEL);
    spin_lock_irqsave(&idr_lock, flags);
    // Ids start at 0, so 0 is a valid timer and only negative results are errors.
    error = idr_alloc(&posix_timers_id, new_timer, 0, 0, GFP_NOWAIT);
    spin_unlock_irqrestore(&idr_lock, flags);
    idr_preload_end();
    if (error < 0) {
        if (error == -ENOSPC)
            error = -EAGAIN;
        release_posix_timer(new_timer, false);
        return error;
    }
    new_timer_id = error;
    new_timer->it_id = new_timer_id;
    new_timer->it_clock = which_clock;
    new_timer->it_overrun = -1;

    user_sigevent event;
    if (timer_event_spec) {
        if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
            error = -EFAULT;
            goto out;
        }
        {
            rcu_read_guard g;
            // Take the reference inside the RCU section, since good_sigevent returns a pid it
            // holds no reference on.
            new_timer->it_pid = get_pid(good_sigevent(&event));
        }
        if (!new_timer->it_pid) {
            error = -EINVAL;
            goto out;
        }
    } else {
        // With no sigevent given, the default is SIGALRM to the whole process, carrying the timer
        // id as its value.
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_int = new_timer->it_id;
        new_timer->it_pid = get_pid(task_tgid(current));
    }

    new_timer->it_sigev_notify = event.sigev_notify;
    new_timer->sigq->info.si_signo = event.sigev_signo;
    new_timer->sigq->info.si_value = event.sigev_value;
    new_timer->sigq->info.si_tid = new_timer->it_id;
    new_timer->sigq->info.si_code = SI_TIMER;

    // Copy the id out while failure can still be undone simply. it_signal is not set yet, so the
    // timer can't be used even if another thread reads the id at once.
    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }

    error = kc->timer_create(new_timer);
    if (error)
        goto out;

    spin_lock_irq(&current->sig_handlers->siglock);
    // This makes the timer usable by id, so it comes after the last step that can fail.
    new_timer->it_signal = current->sig_group;
    list_add(&new_timer->list, &current->sig_group->posix_timer_list);
    spin_unlock_irq(&current->sig_handlers->siglock);
    return 0;

out:
    release_posix_timer(new_timer, true);
    return error;
}

long sys_timer_gettime(timer_t timer_id, itimerspec* setting)
{
    unsigned long flags;
    k_itimer* timr = __lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    itimerspec cur_setting;
    int ret = 0;
    const k_clock* kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ONCE_AT(!kc || !kc->timer_get, "kernel/posix-timers", 734))
        ret = -EINVAL;
    else
        kc->timer_get(timr, &cur_setting);
    unlock_timer(timr, flags);
    // cur_setting is filled only on success. The copy may fault and sleep, so it waits until the
    // lock is dropped.
    if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
        return -EFAULT;
    return ret;
}

long sys_timer_getoverrun(timer_t timer_id)
{
    unsigned long flags;
    k_itimer* timr = __lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    // This is the count fixed at the last delivery, not the running it_overrun, which may still be
    // changing.
    int overrun = timr->it_overrun_last;
    unlock_timer(timr, flags);
    return overrun;
}

long sys_timer_settime(timer_t timer_id, int flags, const itimerspec* new_setting, itimerspec* old_setting)
{
    itimerspec new_spec, old_spec;
    itimerspec* rtn = old_setting ? &old_spec : nullptr;
    if (!new_setting)
        return -EINVAL;
    if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
        return -EFAULT;
    if (!user_timespec_valid(&new_spec.it_interval) || !user_timespec_valid(&new_spec.it_value))
        return -EINVAL;

    int error;
    unsigned long flag;
retry:
    k_itimer* timr = __lock_timer(timer_id, &flag);
    if (!timr)
        return -EINVAL;
    const k_clock* kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ONCE_AT(!kc || !kc->timer_set, "kernel/posix-timers", 850))
        error = -EINVAL;
    else
        error = kc->timer_set(timr, flags, &new_spec, rtn);
    unlock_timer(timr, flag);
    if (error == 1) {
        // The first pass already saved the old setting, and common_timer_set then cleared the
        // interval. Reading it again would report a wrong old value.
        rtn = nullptr;
        // Retry from the lookup: with the lock dropped, another thread may have deleted the timer.
        goto retry;
    }
    if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
        error = -EFAULT;
    return error;
}

long sys_timer_delete(timer_t timer_id)
{
    unsigned long flags;
retry_delete:
    k_itimer* timer = __lock_timer(timer_id, &flags);
    if (!timer)
        return -EINVAL;
    if (timer_delete_hook(timer) == 1) {
        unlock_timer(timer, flags);
        goto retry_delete;
    }
    // Interrupts are already off from __lock_timer, so the plain lock is enough. This nesting
    // follows the lock order given at the top.
    spin_lock(&current->sig_handlers->siglock);
    list_del(&timer->list);
    spin_unlock(&current->sig_handlers->siglock);
    // Cleared before unlocking, so a lookup waiting on the lock finds no owner and gives up. A
    // second delete of the same id therefore can't release the timer twice.
    timer->it_signal = nullptr;
    unlock_timer(timer, flags);
    release_posix_timer(timer, true);
    return 0;
}

long sys_clock_settime(const clockid_t which_clock, const timespec* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(*tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(const clockid_t which_clock, timespec* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    timespec kernel_tp;
    int error = kc->clock_get(which_clock, &kernel_tp);
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(const clockid_t which_clock, timex* utx)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    // A non-negative result is a success and is returned as it is, so the test is not for zero.
    // The updated timex goes back to the user in that case.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(const clockid_t which_clock, timespec* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    timespec rtn_tp;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    // A null tp is allowed: the call then just tells whether the clock exists.
    if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_nanosleep(const clockid_t which_clock, int flags, const timespec* rqtp, timespec* rmtp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec t;
    if (copy_from_user(&t, rqtp, sizeof(timespec)))
        return -EFAULT;
    if (!user_timespec_valid(&t))
        return -EINVAL;
    // rmtp is still the user's pointer, passed on unread; the request was copied and checked
    // above.
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

}  // extern "C"

device_initcall(init_posix_timers);
