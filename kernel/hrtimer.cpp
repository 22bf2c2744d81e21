// High-resolution timers: per-CPU time-ordered queues for the monotonic,
// realtime and boottime clocks, run once per tick until the CPU switches to
// one-shot mode and then from the clock event device's interrupt; and the
// task sleeps built on them (nanosleep, schedule_hrtimeout).
#include <drelm/smp.h>
#include <drelm/cpu.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>
#include <drelm/timerfd.h>
#include <asm/uaccess.h>

#include "time/warn_at.h"

extern "C" {

DEFINE_PER_CPU(hrtimer_cpu_base, hrtimer_bases) = {
    .clock_base = {
        {
            .index = HRTIMER_BASE_MONOTONIC,
            .clockid = CLOCK_MONOTONIC,
            .resolution = KTIME_LOW_RES,
            .get_time = &ktime_get,
        },
        {
            .index = HRTIMER_BASE_REALTIME,
            .clockid = CLOCK_REALTIME,
            .resolution = KTIME_LOW_RES,
            .get_time = &ktime_get_real,
        },
        {
            .index = HRTIMER_BASE_BOOTTIME,
            .clockid = CLOCK_BOOTTIME,
            .resolution = KTIME_LOW_RES,
            .get_time = &ktime_get_boottime,
        },
    },
};

// Set by "highres=": off keeps every CPU in low-resolution mode.
int hrtimer_hres_enabled = 1;

}  // extern "C"

// Clock id to clock base; every id without a base of its own maps to the
// monotonic base.
static constexpr int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
    0, 0, 0, 0, 0, 0, 0, 0,
};

static inline int hrtimer_clockid_to_base(clockid_t clock_id)
{
    return hrtimer_clock_to_base_table[(unsigned int)clock_id % MAX_CLOCKS];
}

static int __init setup_hrtimer_hres(char* str)
{
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = 0;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = 1;
    else
        return 0;
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

static inline int hrtimer_hres_active(void) { return __get_cpu_var(hrtimer_bases).hres_active; }

// The clocks' times at the start of a low-resolution run.
static void hrtimer_get_softirq_time(hrtimer_cpu_base* base)
{
    timespec xts, tom, slp;

    get_xtime_and_monotonic_and_sleep_offset(&xts, &tom, &slp);

    ktime_t xtim = timespec_to_ktime(xts);
    ktime_t mono = ktime_add(xtim, timespec_to_ktime(tom));
    ktime_t boot = ktime_add(mono, timespec_to_ktime(slp));
    base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = xtim;
    base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
    base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = boot;
}

// Locks the CPU base a timer belongs to; a timer on its way to another CPU
// has no base for a moment.
static hrtimer_clock_base* lock_hrtimer_base(const hrtimer* timer, unsigned long* flags)
{
    for (;;) {
        hrtimer_clock_base* base = READ_ONCE(timer->base);
        if (likely(base != nullptr)) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (likely(base == READ_ONCE(timer->base)))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

static inline void unlock_hrtimer_base(const hrtimer* timer, unsigned long* flags)
{
    raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// A started timer goes to the starting CPU's base, unless its callback
// runs right now: such a timer is never moved, which is what lets
// hrtimer_try_to_cancel decide from the state bits alone.
static hrtimer_clock_base* switch_hrtimer_base(hrtimer* timer, hrtimer_clock_base* base)
{
    hrtimer_cpu_base* new_cpu_base = &__get_cpu_var(hrtimer_bases);
    hrtimer_clock_base* new_base = &new_cpu_base->clock_base[base->index];

    if (base != new_base) {
        if (unlikely(hrtimer_callback_running(timer)))
            return base;
        WRITE_ONCE(timer->base, nullptr);
        raw_spin_unlock(&base->cpu_base->lock);
        raw_spin_lock(&new_base->cpu_base->lock);
        WRITE_ONCE(timer->base, new_base);
    }
    return new_base;
}

// Refreshes the realtime and boottime offsets; returns monotonic now.
static ktime_t hrtimer_update_base(hrtimer_cpu_base* base)
{
    ktime_t* offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t* offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    return ktime_get_update_offsets(offs_real, offs_boot);
}

// Programs the device for the earliest timer of all bases.
static void hrtimer_force_reprogram(hrtimer_cpu_base* cpu_base, int skip_equal)
{
    ktime_t expires_next = ktime_max();

    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base* base = &cpu_base->clock_base[i];
        timerqueue_node* next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        hrtimer* timer = container_of(next, hrtimer, node);
        ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
        if (expires.tv64 < 0)
            expires.tv64 = 0;
        if (expires.tv64 < expires_next.tv64)
            expires_next = expires;
    }

    if (skip_equal && expires_next.tv64 == cpu_base->expires_next.tv64)
        return;

    cpu_base->expires_next = expires_next;
    if (cpu_base->expires_next.tv64 != KTIME_MAX)
        tick_program_event(cpu_base->expires_next, 1);
}

// Programs the device for a timer that became the earliest of its base.
// Non-zero: the timer is already due.
static int hrtimer_reprogram(hrtimer* timer, hrtimer_clock_base* base)
{
    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

    WARN_ONCE_AT(hrtimer_get_expires_tv64(timer) < 0, "kernel/hrtimer", 592);

    // A timer re-armed by its own callback is programmed when the
    // callback returns.
    if (hrtimer_callback_running(timer))
        return 0;
    if (expires.tv64 < 0)
        return -ETIME;
    if (expires.tv64 >= cpu_base->expires_next.tv64)
        return 0;
    // After a hang the interrupt handler decides when to look again.
    if (cpu_base->hang_detected)
        return 0;

    int res = tick_program_event(expires, 0);
    if (!res)
        cpu_base->expires_next = expires;
    return res;
}

static inline int hrtimer_enqueue_reprogram(hrtimer* timer, hrtimer_clock_base* base)
{
    return base->cpu_base->hres_active && hrtimer_reprogram(timer, base);
}

// Reprograms this CPU's device from its queues, after a clock jump.
static void retrigger_next_event(void*)
{
    hrtimer_cpu_base* base = &__get_cpu_var(hrtimer_bases);

    if (!hrtimer_hres_active())
        return;
    raw_spin_lock(&base->lock);
    hrtimer_update_base(base);
    hrtimer_force_reprogram(base, 0);
    raw_spin_unlock(&base->lock);
}

// Switches this CPU to high resolution: its device goes to one-shot mode
// and the tick becomes a timer of its own.
static int hrtimer_switch_to_hres(void)
{
    int cpu = smp_processor_id();
    hrtimer_cpu_base* base = &per_cpu(hrtimer_bases, cpu);
    unsigned long flags;

    if (base->hres_active)
        return 1;

    local_irq_save(flags);
    if (tick_init_highres()) {
        local_irq_restore(flags);
        printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
        return 0;
    }
    base->hres_active = 1;
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        base->clock_base[i].resolution = KTIME_HIGH_RES;

    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
    return 1;
}

extern "C" {

void clock_was_set(void)
{
    // Every CPU reprograms its device.
    on_each_cpu(retrigger_next_event, nullptr, 1);
    timerfd_clock_was_set();
}

// Called from the tick with the timekeeper locked, where the cross-CPU work
// of clock_was_set cannot run: the HRTIMER softirq does it.
void clock_was_set_delayed(void)
{
    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);

    cpu_base->clock_was_set = 1;
    __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

void hrtimers_resume(void)
{
    WARN_ONCE_AT_FMT(!irqs_disabled(), "kernel/hrtimer", 768, KERN_INFO "%s() called with IRQs enabled!", __func__);
    // A wrong caller is reported, not punished: the base lock is taken
    // without saving interrupts, so the tick must not come in meanwhile.
    unsigned long flags;
    local_irq_save(flags);
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
    timerfd_clock_was_set();
}

}  // extern "C"

static int enqueue_hrtimer(hrtimer* timer, hrtimer_clock_base* base)
{
    timerqueue_add(&base->active, &timer->node);
    base->cpu_base->active_bases |= 1 << base->index;
    timer->state |= HRTIMER_STATE_ENQUEUED;
    return &timer->node == base->active.next;
}

static void __remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, unsigned long newstate,
                             int reprogram)
{
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        goto out;

    {
        timerqueue_node* next_timer = timerqueue_getnext(&base->active);
        timerqueue_del(&base->active, &timer->node);
        // Removing the timer the device is programmed for: program the next
        // one instead of taking a useless interrupt.
        if (&timer->node == next_timer && reprogram && hrtimer_hres_active()) {
            ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
            if (base->cpu_base->expires_next.tv64 == expires.tv64)
                hrtimer_force_reprogram(base->cpu_base, 1);
        }
    }
    if (!timerqueue_getnext(&base->active))
        base->cpu_base->active_bases &= ~(1 << base->index);
out:
    timer->state = newstate;
}

static int remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base)
{
    if (!hrtimer_is_queued(timer))
        return 0;

    int reprogram = base->cpu_base == &__get_cpu_var(hrtimer_bases);
    unsigned long state = timer->state & HRTIMER_STATE_CALLBACK;
    __remove_hrtimer(timer, base, state, reprogram);
    return 1;
}

extern "C" {

int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup)
{
    unsigned long flags;
    hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);

    int ret = remove_hrtimer(timer, base);
    hrtimer_clock_base* new_base = switch_hrtimer_base(timer, base);

    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, new_base->get_time());

    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    int leftmost = enqueue_hrtimer(timer, new_base);

    // A timer that is already due runs from the HRTIMER softirq.
    if (leftmost && new_base->cpu_base == &__get_cpu_var(hrtimer_bases) &&
        hrtimer_enqueue_reprogram(timer, new_base)) {
        if (wakeup) {
            raw_spin_unlock(&new_base->cpu_base->lock);
            raise_softirq_irqoff(HRTIMER_SOFTIRQ);
            local_irq_restore(flags);
            return ret;
        }
        __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }

    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}

int hrtimer_start(hrtimer* timer, ktime_t tim, const enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}

int hrtimer_try_to_cancel(hrtimer* timer)
{
    unsigned long flags;
    int ret = -1;

    hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
    if (!hrtimer_callback_running(timer))
        ret = remove_hrtimer(timer, base);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_cancel(hrtimer* timer)
{
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

ktime_t hrtimer_get_remaining(const hrtimer* timer)
{
    unsigned long flags;

    lock_hrtimer_base(timer, &flags);
    ktime_t rem = hrtimer_expires_remaining(timer);
    unlock_hrtimer_base(timer, &flags);
    return rem;
}

// A relative realtime timer does not follow clock jumps: it measures an
// interval, which is what the monotonic clock is for.
void hrtimer_init(hrtimer* timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    memset(timer, 0, sizeof(hrtimer));

    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;

    timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
    timerqueue_init(&timer->node);
}

int hrtimer_get_res(const clockid_t which_clock, timespec* tp)
{
    int base = hrtimer_clockid_to_base(which_clock);
    *tp = ktime_to_timespec(__get_cpu_var(hrtimer_bases).clock_base[base].resolution);
    return 0;
}

// Moves the expiry forward by whole intervals until it lies after now;
// returns the number of intervals added.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval)
{
    u64 orun = 1;
    ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));

    if (delta.tv64 < 0)
        return 0;

    if (interval.tv64 < timer->base->resolution.tv64)
        interval.tv64 = timer->base->resolution.tv64;

    if (unlikely(delta.tv64 >= interval.tv64)) {
        s64 incr = ktime_to_ns(interval);

        orun = ktime_divns(delta, incr);
        hrtimer_add_expires_ns(timer, incr * orun);
        if (hrtimer_get_expires_tv64(timer) > now.tv64)
            return orun;
        // This (and the add below) happens when now lies exactly on an
        // interval boundary.
        orun++;
    }
    hrtimer_add_expires(timer, interval);
    return orun;
}

}  // extern "C"

// Runs one expired timer with the CPU base locked and interrupts off.
static void __run_hrtimer(hrtimer* timer)
{
    hrtimer_clock_base* base = timer->base;
    hrtimer_cpu_base* cpu_base = base->cpu_base;

    WARN_AT(!irqs_disabled(), "kernel/hrtimer", 1221);

    __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
    enum hrtimer_restart (*fn)(hrtimer*) = timer->function;

    raw_spin_unlock(&cpu_base->lock);
    enum hrtimer_restart restart = fn(timer);
    raw_spin_lock(&cpu_base->lock);

    // A restarting callback has moved the expiry forward itself and must
    // not have re-armed the timer behind our back.
    if (restart != HRTIMER_NORESTART) {
        BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
        enqueue_hrtimer(timer, base);
    }

    WARN_ONCE_AT(!(timer->state & HRTIMER_STATE_CALLBACK), "kernel/hrtimer", 1249);
    timer->state &= ~HRTIMER_STATE_CALLBACK;
}

extern "C" {

// The clock event device's handler in high-resolution mode.  Timers run
// while their soft expiry has passed; the device is then programmed for
// the earliest hard expiry left.  Three passes are allowed when the time
// spent makes the programming fail; after that the interrupt is declared
// hanging and the next event is put off by the time it took.
void hrtimer_interrupt(clock_event_device* dev)
{
    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);
    ktime_t expires_next, now, entry_time, delta;
    int retries = 0;

    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = ktime_max();

    raw_spin_lock(&cpu_base->lock);
    entry_time = now = hrtimer_update_base(cpu_base);
retry:
    expires_next = ktime_max();
    // Timers started by the callbacks must not program the device: it is
    // programmed once below.
    cpu_base->expires_next = ktime_max();

    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(cpu_base->active_bases & (1 << i)))
            continue;

        hrtimer_clock_base* base = cpu_base->clock_base + i;
        ktime_t basenow = ktime_add(now, base->offset);

        timerqueue_node* node;
        while ((node = timerqueue_getnext(&base->active))) {
            hrtimer* timer = container_of(node, hrtimer, node);

            if (basenow.tv64 < hrtimer_get_softexpires_tv64(timer)) {
                ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
                if (expires.tv64 < 0)
                    expires = ktime_max();
                if (expires.tv64 < expires_next.tv64)
                    expires_next = expires;
                break;
            }
            __run_hrtimer(timer);
        }
    }

    cpu_base->expires_next = expires_next;
    raw_spin_unlock(&cpu_base->lock);

    if (expires_next.tv64 == KTIME_MAX || !tick_program_event(expires_next, 0)) {
        cpu_base->hang_detected = 0;
        return;
    }

    raw_spin_lock(&cpu_base->lock);
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
    if (++retries < 3)
        goto retry;

    cpu_base->nr_hangs++;
    cpu_base->hang_detected = 1;
    raw_spin_unlock(&cpu_base->lock);

    delta = ktime_sub(now, entry_time);
    if (delta.tv64 > cpu_base->max_hang_time.tv64)
        cpu_base->max_hang_time = delta;
    if (delta.tv64 > 100 * NSEC_PER_MSEC)
        expires_next = ktime_add_ns(now, 100 * NSEC_PER_MSEC);
    else
        expires_next = ktime_add(now, delta);
    tick_program_event(expires_next, 1);

    static bool reported;
    if (!reported) {
        reported = true;
        printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)ktime_to_ns(delta));
    }
}

void hrtimer_peek_ahead_timers(void)
{
    unsigned long flags;

    if (!hrtimer_hres_active())
        return;

    local_irq_save(flags);
    tick_device* td = &__get_cpu_var(tick_cpu_device);
    if (td && td->evtdev)
        hrtimer_interrupt(td->evtdev);
    local_irq_restore(flags);
}

// Called at the start of every TIMER softirq: switches to high-resolution
// mode once the tick layer says this CPU can.
void hrtimer_run_pending(void)
{
    if (hrtimer_hres_active())
        return;

    if (tick_check_oneshot_change(!hrtimer_hres_enabled))
        hrtimer_switch_to_hres();
}

// Low-resolution mode: runs the expired timers once per tick.
void hrtimer_run_queues(void)
{
    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);
    bool gettime = true;

    if (hrtimer_hres_active())
        return;

    for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++) {
        hrtimer_clock_base* base = &cpu_base->clock_base[index];
        if (!timerqueue_getnext(&base->active))
            continue;

        if (gettime) {
            hrtimer_get_softirq_time(cpu_base);
            gettime = false;
        }

        raw_spin_lock(&cpu_base->lock);
        timerqueue_node* node;
        while ((node = timerqueue_getnext(&base->active))) {
            hrtimer* timer = container_of(node, hrtimer, node);
            if (base->softirq_time.tv64 <= hrtimer_get_expires_tv64(timer))
                break;
            __run_hrtimer(timer);
        }
        raw_spin_unlock(&cpu_base->lock);
    }
}

}  // extern "C"

static void run_hrtimer_softirq(softirq_action*)
{
    hrtimer_cpu_base* cpu_base = &__get_cpu_var(hrtimer_bases);

    if (cpu_base->clock_was_set) {
        cpu_base->clock_was_set = 0;
        clock_was_set();
    }
    hrtimer_peek_ahead_timers();
}

// ---- Sleeping ----------------------------------------------------------------

static enum hrtimer_restart hrtimer_wakeup(hrtimer* timer)
{
    hrtimer_sleeper* t = container_of(timer, hrtimer_sleeper, timer);
    task_struct* task = t->task;

    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

extern "C" void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->task = task;
}

// Sleeps until the timer expires (1) or a signal arrives (0).  After the
// first round the expiry is absolute, so a spurious wake-up does not
// restart the interval.
static int do_nanosleep(hrtimer_sleeper* t, enum hrtimer_mode mode)
{
    hrtimer_init_sleeper(t, current);

    do {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_start_expires(&t->timer, mode);
        if (!hrtimer_active(&t->timer))
            t->task = nullptr;

        if (likely(t->task))
            schedule();

        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending(current));

    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}

// Writes the time left to user space: 0 when none is left, 1 when
// written, -EFAULT.
static int update_rmtp(hrtimer* timer, timespec* rmtp)
{
    ktime_t rem = hrtimer_expires_remaining(timer);
    if (rem.tv64 <= 0)
        return 0;

    timespec rmt = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
        return -EFAULT;
    return 1;
}

extern "C" {

long hrtimer_nanosleep_restart(restart_block* restart)
{
    hrtimer_sleeper t;

    hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires_tv64(&t.timer, (s64)restart->nanosleep.expires);

    if (do_nanosleep(&t, HRTIMER_MODE_ABS))
        return 0;

    timespec* rmtp = static_cast<timespec*>(restart->nanosleep.rmtp);
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    // The restart record stays as it is: the sleep continues to the same
    // absolute end.
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(timespec* rqtp, timespec* rmtp, const enum hrtimer_mode mode,
                       const clockid_t clockid)
{
    hrtimer_sleeper t;

    // Real-time tasks get no slack.
    unsigned long slack = current->timer_slack;
    if (rt_task(current))
        slack = 0;

    hrtimer_init(&t.timer, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
    if (do_nanosleep(&t, mode))
        return 0;

    // An absolute sleep is simply repeated with the same arguments.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;

    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }

    restart_block* restart = &current_thread_info()->restart_block;
    restart->fn = hrtimer_nanosleep_restart;
    restart->nanosleep.clockid = t.timer.base->clockid;
    restart->nanosleep.rmtp = rmtp;
    restart->nanosleep.expires = (u64)hrtimer_get_expires_tv64(&t.timer);
    return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(timespec* rqtp, timespec* rmtp)
{
    timespec tu;

    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    if (!timespec_valid(&tu))
        return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

// Sleeps until expires (0) or an earlier wake-up (-EINTR); the caller has
// set the task state.  No expiry sleeps without a timer.
int schedule_hrtimeout_range_clock(ktime_t* expires, unsigned long delta,
                                   const enum hrtimer_mode mode, int clock)
{
    hrtimer_sleeper t;

    if (!expires) {
        schedule();
        __set_current_state(TASK_RUNNING);
        return -EINTR;
    }

    // A zero expiry asks only whether the time has come: it has.
    if (!expires->tv64) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    hrtimer_init(&t.timer, clock, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_init_sleeper(&t, current);

    hrtimer_start_expires(&t.timer, mode);
    if (!hrtimer_active(&t.timer))
        t.task = nullptr;

    if (likely(t.task))
        schedule();

    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);

    return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t* expires, unsigned long delta, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t* expires, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

}  // extern "C"

// ---- Set-up ----------------------------------------------------------------------

static void init_hrtimers_cpu(int cpu)
{
    hrtimer_cpu_base* cpu_base = &per_cpu(hrtimer_bases, cpu);

    raw_spin_lock_init(&cpu_base->lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        cpu_base->clock_base[i].cpu_base = cpu_base;
        timerqueue_init_head(&cpu_base->clock_base[i].active);
    }
    cpu_base->expires_next = ktime_max();
    cpu_base->hres_active = 0;
}

static int hrtimer_cpu_notify(notifier_block*, unsigned long action, void* hcpu)
{
    if (action == CPU_UP_PREPARE || action == (CPU_UP_PREPARE | CPU_TASKS_FROZEN))
        init_hrtimers_cpu((int)(long)hcpu);
    return NOTIFY_OK;
}

static notifier_block hrtimers_nb = {
    .notifier_call = hrtimer_cpu_notify,
};

extern "C" void __init hrtimers_init(void)
{
    hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void*)(long)smp_processor_id());
    register_cpu_notifier(&hrtimers_nb);
    open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}
