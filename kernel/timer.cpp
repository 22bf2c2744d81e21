// The timer wheel: jiffies timers run from each CPU's TIMER softirq, the
// sleeps built on them, expiry rounding, the per-tick entry and a few small
// system calls.
#include <drelm/bitops.h>
#include <drelm/cpumask.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kernel_stat.h>
#include <drelm/notifier.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/sysinfo.h>
#include <drelm/mm.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/traps.h>

#include "time/warn_at.h"
#include <drelm/syscalls.h>
#include <drelm/cpu.h>
#include <drelm/rcupdate.h>
#include <drelm/irq_work.h>
#include <drelm/posix-timers.h>
#include <drelm/swap.h>

// Wheel geometry: a root vector of 256 slots for the next 256 jiffies and
// four cascade vectors of 64 slots, each covering 64 times the span of the
// one below.
constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1;
constexpr unsigned long TVR_MASK = TVR_SIZE - 1;

struct tvec {
    list_head vec[TVN_SIZE];
};

struct tvec_root {
    list_head vec[TVR_SIZE];
};

struct tvec_base {
    spinlock_t lock;
    timer_list* running_timer;
    unsigned long timer_jiffies;  // the next jiffy to process
    tvec_root tv1;
    tvec tv2;
    tvec tv3;
    tvec tv4;
    tvec tv5;
} __aligned(4);
static_assert(alignof(tvec_base) >= 4, "the timer flags live in the base pointer's low bits");

extern "C" {
tvec_base boot_tvec_bases;
// The timer base of statically initialised delayed work items: the boot
// wheel with the interrupt-safe flag in its low bits.  The alias must sit
// beside its target, or the assembler has no address to give it.
asm(".globl boot_tvec_bases_irqsafe\n"
    ".set boot_tvec_bases_irqsafe, boot_tvec_bases + 2\n");
static_assert(TIMER_IRQSAFE == 2);
}

DEFINE_PER_CPU(tvec_base*, tvec_bases) = &boot_tvec_bases;

static inline tvec_base* tbase_get_base(tvec_base* base)
{
    return (tvec_base*)((unsigned long)base & ~TIMER_FLAG_MASK);
}

static inline unsigned long tbase_get_flags(tvec_base* base)
{
    return (unsigned long)base & TIMER_FLAG_MASK;
}

static inline bool tbase_get_irqsafe(tvec_base* base)
{
    return (unsigned long)base & TIMER_IRQSAFE;
}

// Moves the timer to base, keeping its flags; base null marks it moving.
static inline void timer_set_base(timer_list* timer, tvec_base* new_base)
{
    unsigned long flags = tbase_get_flags(READ_ONCE(timer->base));
    WRITE_ONCE(timer->base, (tvec_base*)((unsigned long)new_base | flags));
}

// ---- Rounding ----------------------------------------------------------------

// Rounds to a whole second, skewed by 3 jiffies per CPU so that the CPUs'
// second-aligned timers do not all fire at the same instant.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;

    j += cpu * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;

    // A rounded time that is not in the future would fire at once.
    if (j <= jiffies)
        return original;
    return j;
}

extern "C" {

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), false); }

unsigned long round_jiffies_relative(unsigned long j)
{
    return __round_jiffies_relative(j, smp_processor_id());
}

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), true); }

unsigned long round_jiffies_up_relative(unsigned long j)
{
    return __round_jiffies_up_relative(j, smp_processor_id());
}

void set_timer_slack(timer_list* timer, int slack_hz) { timer->slack = slack_hz; }

}  // extern "C"

// ---- The wheel ---------------------------------------------------------------

static void internal_add_timer(tvec_base* base, timer_list* timer)
{
    unsigned long expires = timer->expires;
    unsigned long idx = expires - base->timer_jiffies;
    list_head* vec;

    if (idx < TVR_SIZE) {
        vec = base->tv1.vec + (expires & TVR_MASK);
    } else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
        vec = base->tv2.vec + ((expires >> TVR_BITS) & TVN_MASK);
    } else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
        vec = base->tv3.vec + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
    } else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
        vec = base->tv4.vec + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
    } else if ((long)idx < 0) {
        // Already due: it runs at the next processed jiffy.
        vec = base->tv1.vec + (base->timer_jiffies & TVR_MASK);
    } else {
        vec = base->tv5.vec + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
    }
    list_add_tail(&timer->entry, vec);
}

static inline void detach_timer(timer_list* timer, bool clear_pending)
{
    list_head* entry = &timer->entry;

    __list_del(entry->prev, entry->next);
    if (clear_pending)
        entry->next = nullptr;
    entry->prev = LIST_POISON2;
}

static int detach_if_pending(timer_list* timer, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    detach_timer(timer, clear_pending);
    return 1;
}

// Locks the base a timer belongs to.  A timer on its way to another CPU
// has no base for a moment; the lock dance in __mod_timer ensures it is
// found on one base or the other, never on none for long.
static tvec_base* lock_timer_base(timer_list* timer, unsigned long* flags)
{
    for (;;) {
        tvec_base* prelock_base = READ_ONCE(timer->base);
        tvec_base* base = tbase_get_base(prelock_base);
        if (likely(base != nullptr)) {
            spin_lock_irqsave(&base->lock, *flags);
            if (likely(prelock_base == READ_ONCE(timer->base)))
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

static int __mod_timer(timer_list* timer, unsigned long expires, bool pending_only)
{
    unsigned long flags;

    BUG_ON(!timer->function);

    tvec_base* base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, false);
    if (!ret && pending_only)
        goto out_unlock;

    {
        tvec_base* new_base = __get_cpu_var(tvec_bases);
        // A timer whose callback runs now stays where it is, so that
        // del_timer_sync can find the running callback by its base alone.
        if (base != new_base && likely(base->running_timer != timer)) {
            timer_set_base(timer, nullptr);
            spin_unlock(&base->lock);
            base = new_base;
            spin_lock(&base->lock);
            timer_set_base(timer, base);
        }
    }

    timer->expires = expires;
    internal_add_timer(base, timer);

out_unlock:
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Lets the expiry move up to the timer's slack (0.4 % of the delay by
// default) to the value with the most trailing zero bits, so that timers
// of similar expiry share a wheel slot and run in one pass.
static unsigned long apply_slack(timer_list* timer, unsigned long expires)
{
    unsigned long expires_limit;

    if (timer->slack >= 0) {
        expires_limit = expires + timer->slack;
    } else {
        long delta = expires - jiffies;
        if (delta < 256)
            return expires;
        expires_limit = expires + delta / 256;
    }
    unsigned long mask = expires ^ expires_limit;
    if (mask == 0)
        return expires;

    int bit = __fls(mask);
    mask = (1UL << bit) - 1;
    return expires_limit & ~mask;
}

extern "C" {

void init_timer_key(timer_list* timer, unsigned int flags, const char*, void*)
{
    timer->entry.next = nullptr;
    timer->base = (tvec_base*)((unsigned long)__get_cpu_var(tvec_bases) | flags);
    timer->slack = -1;
}

int mod_timer(timer_list* timer, unsigned long expires)
{
    expires = apply_slack(timer, expires);

    // Re-arming a pending timer to the same time needs no lock.
    if (timer_pending(timer) && timer->expires == expires)
        return 1;
    return __mod_timer(timer, expires, false);
}

int mod_timer_pending(timer_list* timer, unsigned long expires)
{
    return __mod_timer(timer, expires, true);
}

int mod_timer_pinned(timer_list* timer, unsigned long expires)
{
    if (timer->expires == expires && timer_pending(timer))
        return 1;
    return __mod_timer(timer, expires, false);
}

void add_timer(timer_list* timer)
{
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}

void add_timer_on(timer_list* timer, int cpu)
{
    tvec_base* base = per_cpu(tvec_bases, cpu);
    unsigned long flags;

    BUG_ON(timer_pending(timer) || !timer->function);
    spin_lock_irqsave(&base->lock, flags);
    timer_set_base(timer, base);
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list* timer)
{
    int ret = 0;

    if (timer_pending(timer)) {
        unsigned long flags;
        tvec_base* base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, true);
        spin_unlock_irqrestore(&base->lock, flags);
    }
    return ret;
}

int try_to_del_timer_sync(timer_list* timer)
{
    unsigned long flags;
    int ret = -1;

    tvec_base* base = lock_timer_base(timer, &flags);
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Waiting in hard-interrupt context for a callback that runs with
// interrupts enabled on this CPU would never end.
int del_timer_sync(timer_list* timer)
{
    WARN_AT(in_irq() && !tbase_get_irqsafe(READ_ONCE(timer->base)), "kernel/timer", 1057);
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

}  // extern "C"

// Re-links every timer of one cascade slot against the current wheel time.
static int cascade(tvec_base* base, tvec* tv, int index)
{
    list_head tv_list;

    list_replace_init(tv->vec + index, &tv_list);
    while (!list_empty(&tv_list)) {
        timer_list* timer = list_first_entry(&tv_list, timer_list, entry);
        list_del(&timer->entry);
        BUG_ON(tbase_get_base(timer->base) != base);
        internal_add_timer(base, timer);
    }
    return index;
}

static inline int wheel_index(tvec_base* base, int n)
{
    return (base->timer_jiffies >> (TVR_BITS + n * TVN_BITS)) & TVN_MASK;
}

// A callback that leaves the preemption count changed would corrupt every
// context test after it; the count is restored and the culprit named.
static void call_timer_fn(void (*fn)(unsigned long), unsigned long data)
{
    int count = preempt_count();

    fn(data);

    if (count != preempt_count()) {
        WARN_ONCE_AT_FMT(1, "kernel/timer", 1120, "timer: %pF preempt leak: %08x -> %08x\n", fn,
                         count, preempt_count());
        preempt_count_ref() = count;
    }
}

static void __run_timers(tvec_base* base)
{
    spin_lock_irq(&base->lock);
    while (time_after_eq(jiffies, base->timer_jiffies)) {
        int index = base->timer_jiffies & TVR_MASK;

        // Every 256 jiffies the next slot of the vector above comes down,
        // and so on up the wheel.
        if (!index && !cascade(base, &base->tv2, wheel_index(base, 0)) &&
            !cascade(base, &base->tv3, wheel_index(base, 1)) &&
            !cascade(base, &base->tv4, wheel_index(base, 2)))
            cascade(base, &base->tv5, wheel_index(base, 3));
        ++base->timer_jiffies;

        list_head work_list;
        list_replace_init(base->tv1.vec + index, &work_list);
        while (!list_empty(&work_list)) {
            timer_list* timer = list_first_entry(&work_list, timer_list, entry);
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            bool irqsafe = tbase_get_irqsafe(timer->base);

            base->running_timer = timer;
            detach_timer(timer, true);

            if (irqsafe) {
                spin_unlock(&base->lock);
                call_timer_fn(fn, data);
                spin_lock(&base->lock);
            } else {
                spin_unlock_irq(&base->lock);
                call_timer_fn(fn, data);
                spin_lock_irq(&base->lock);
            }
        }
    }
    base->running_timer = nullptr;
    spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(softirq_action*)
{
    tvec_base* base = __get_cpu_var(tvec_bases);

    hrtimer_run_pending();

    if (time_after_eq(jiffies, base->timer_jiffies))
        __run_timers(base);
}

extern "C" {

void run_local_timers(void)
{
    hrtimer_run_queues();
    raise_softirq(TIMER_SOFTIRQ);
}

// The work of one tick on one CPU.
void update_process_times(int user_tick)
{
    task_struct* p = current;

    account_process_tick(p, user_tick);
    run_local_timers();
    rcu_check_callbacks(smp_processor_id(), user_tick);
    if (in_irq())
        irq_work_run();
    scheduler_tick();
    run_posix_cpu_timers(p);
}

}  // extern "C"

// ---- Sleeping ------------------------------------------------------------------

static void process_timeout(unsigned long data)
{
    wake_up_process(reinterpret_cast<task_struct*>(data));
}

extern "C" {

// Sleeps for at most timeout jiffies in the state the caller has set;
// returns what is left when woken early, 0 when the time ran out.
long __sched schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "%s: wrong timeout value %lx\n", __func__, timeout);
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    unsigned long expire = timeout + jiffies;
    timer_list timer;
    setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
    __mod_timer(&timer, expire, false);
    schedule();
    del_singleshot_timer_sync(&timer);
    destroy_timer_on_stack(&timer);

    timeout = expire - jiffies;
    return timeout < 0 ? 0 : timeout;
}

long __sched schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// One jiffy more than asked: the current jiffy is already partly gone.
void msleep(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;

    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;

    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

void usleep_range(unsigned long min, unsigned long max)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    ktime_t kmin = ktime_set(0, min * NSEC_PER_USEC);
    unsigned long delta = (max - min) * NSEC_PER_USEC;
    schedule_hrtimeout_range(&kmin, delta, HRTIMER_MODE_REL);
}

}  // extern "C"

// ---- Set-up ----------------------------------------------------------------------

static int init_timers_cpu(int cpu)
{
    static bool tvec_base_done[NR_CPUS];
    static bool boot_done;
    tvec_base* base;

    if (!tvec_base_done[cpu]) {
        if (boot_done) {
            base = static_cast<tvec_base*>(kzalloc(sizeof(*base), GFP_KERNEL));
            if (!base)
                return -ENOMEM;
            // The flag bits must stay free in a timer's base pointer.
            if (WARN_AT(tbase_get_flags(base), "kernel/timer", 1666)) {
                kfree(base);
                return -ENOMEM;
            }
            per_cpu(tvec_bases, cpu) = base;
        } else {
            boot_done = true;
            base = &boot_tvec_bases;
        }
        spin_lock_init(&base->lock);
        tvec_base_done[cpu] = true;
    } else {
        base = per_cpu(tvec_bases, cpu);
    }

    for (int j = 0; j < TVN_SIZE; j++) {
        INIT_LIST_HEAD(base->tv5.vec + j);
        INIT_LIST_HEAD(base->tv4.vec + j);
        INIT_LIST_HEAD(base->tv3.vec + j);
        INIT_LIST_HEAD(base->tv2.vec + j);
    }
    for (int j = 0; j < TVR_SIZE; j++)
        INIT_LIST_HEAD(base->tv1.vec + j);

    base->timer_jiffies = jiffies;
    return 0;
}

static int timer_cpu_notify(notifier_block*, unsigned long action, void* hcpu)
{
    if (action == CPU_UP_PREPARE || action == (CPU_UP_PREPARE | CPU_TASKS_FROZEN)) {
        int err = init_timers_cpu((int)(long)hcpu);
        if (err < 0)
            return notifier_from_errno(err);
    }
    return NOTIFY_OK;
}

static notifier_block timers_nb = {
    .notifier_call = timer_cpu_notify,
};

extern "C" void __init init_timers(void)
{
    int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void*)(long)smp_processor_id());
    BUG_ON(err != NOTIFY_OK);
    register_cpu_notifier(&timers_nb);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// ---- System calls ----------------------------------------------------------------

extern "C" {

long sys_getpid(void)
{
    task_struct* me = current;
    return __pid_nr_seen_by(me, task_tgid(me));
}

long sys_getppid(void)
{
    task_struct* me = current;
    // The parent may exit and be replaced while we look.
    return __pid_nr_seen_by(me, task_tgid(READ_ONCE(me->birth_parent)));
}

long sys_gettid(void) { return task_pid_vnr(current); }

long sys_getuid(void) { return high_uid_to_uid(current_uid()); }
long sys_geteuid(void) { return high_uid_to_uid(current_euid()); }
long sys_getgid(void) { return high_gid_to_gid(current_gid()); }
long sys_getegid(void) { return high_gid_to_gid(current_egid()); }

// Fills the sysinfo record.  When the byte counts fit in 32 bits they are
// reported in bytes (unit 1), else in pages.
int do_sysinfo(struct sysinfo* info)
{
    memset(info, 0, sizeof(struct sysinfo));

    timespec tp;
    get_monotonic_boottime(&tp);
    info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);

    // The load averages carry 11 fractional bits; the record wants 16.
    get_avenrun(info->loads, 0, SI_LOAD_SHIFT - 11);
    info->procs = nr_threads;

    si_meminfo(info);
    si_swapinfo(info);

    unsigned long mem_total = info->totalram + info->totalswap;
    if (mem_total < info->totalram || mem_total < info->totalswap)
        return 0;

    int bitcount = 0;
    unsigned long mem_unit = info->mem_unit;
    while (mem_unit > 1) {
        bitcount++;
        mem_unit >>= 1;
        unsigned long sav_total = mem_total;
        mem_total <<= 1;
        if (mem_total < sav_total)
            return 0;
    }

    info->mem_unit = 1;
    info->totalram <<= bitcount;
    info->freeram <<= bitcount;
    info->sharedram <<= bitcount;
    info->bufferram <<= bitcount;
    info->totalswap <<= bitcount;
    info->freeswap <<= bitcount;
    info->totalhigh <<= bitcount;
    info->freehigh <<= bitcount;
    return 0;
}

}  // extern "C"
