// CPU-time expiry on the tick: the group CPU timer that sums a thread
// group's CPU time while anything needs it, the expiry caches that keep the
// common tick free of locks, the CPU-time limits and the CPU interval
// timers, and the clean-up of armed CPU timers when threads exit.
#include <drelm/posix-timers.h>
#include <drelm/bug.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kernel_stat.h>
#include <drelm/printk.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>

extern "C" {
__weak void add_device_randomness(const void* buf, unsigned int size);
}

namespace {

// At most this many timers of one list fire per tick.
constexpr int MAX_FIRING_PER_LIST = 19;

// The cache and the sample of the three kinds in one record.
struct cpu_sample {
    unsigned long virt;
    unsigned long prof;
    u64 sched;
};

bool task_cputime_zero(const cpu_sample& c) { return !c.virt && !c.prof && !c.sched; }

// Whether anything in the cache may have expired at this sample.
bool task_cputime_expired(const task_cputime& sample, const cpu_sample& expires)
{
    if (expires.virt && sample.utime >= expires.virt)
        return true;
    if (expires.prof && sample.utime + sample.stime >= expires.prof)
        return true;
    if (expires.sched && sample.sum_exec_runtime >= expires.sched)
        return true;
    return false;
}

cpu_sample task_cache(const task_struct* t)
{
    return {t->cputime_expires_virt, t->cputime_expires_prof, t->cputime_expires_sched};
}

cpu_sample group_cache(const signal_struct* sig)
{
    return {sig->cputime_expires_virt, sig->cputime_expires_prof, sig->cputime_expires_sched};
}

u64 sample_of(const task_cputime& s, int kind)
{
    switch (kind) {
    case CPUCLOCK_PROF:
        return s.utime + s.stime;
    case CPUCLOCK_VIRT:
        return s.utime;
    default:
        return s.sum_exec_runtime;
    }
}

// The group sum without starting the group timer.
void sample_cputimer(task_cputime* times, struct thread_group_cputimer* cputimer)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    *times = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// Moves the expired timers of one list to the firing list and returns the
// expiry of the first one left, the list's new cache value.
u64 check_timer_list(list_head* timers, list_head* firing, u64 now)
{
    int maxfire = MAX_FIRING_PER_LIST + 1;

    while (!list_empty(timers)) {
        cpu_timer_list* t = list_first_entry(timers, cpu_timer_list, entry);
        if (!--maxfire || now < t->expires)
            return t->expires;
        t->firing = 1;
        list_move_tail(&t->entry, firing);
    }
    return 0;
}

void check_thread_timers(task_struct* tsk, list_head* firing)
{
    task_cputime sample = {tsk->utime, tsk->stime, tsk->se.runtime_total};

    tsk->cputime_expires_prof = check_timer_list(&tsk->cpu_timers[CPUCLOCK_PROF], firing,
                                                 sample_of(sample, CPUCLOCK_PROF));
    tsk->cputime_expires_virt = check_timer_list(&tsk->cpu_timers[CPUCLOCK_VIRT], firing,
                                                 sample_of(sample, CPUCLOCK_VIRT));
    tsk->cputime_expires_sched = check_timer_list(&tsk->cpu_timers[CPUCLOCK_SCHED], firing,
                                                  sample_of(sample, CPUCLOCK_SCHED));

    // The watchdog of real-time threads that never sleep; limits are in
    // microseconds, the run count in ticks.
    unsigned long soft = tsk->sig_group->limits[RLIMIT_RTTIME].rlim_cur;
    if (soft != RLIM_INFINITY) {
        unsigned long hard = tsk->sig_group->limits[RLIMIT_RTTIME].rlim_max;
        if (hard != RLIM_INFINITY && tsk->rt.timeout > DIV_ROUND_UP(hard, USEC_PER_SEC / HZ)) {
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            return;
        }
        if (tsk->rt.timeout > DIV_ROUND_UP(soft, USEC_PER_SEC / HZ)) {
            // One more warning per further second.
            if (soft < hard) {
                soft += USEC_PER_SEC;
                tsk->sig_group->limits[RLIMIT_RTTIME].rlim_cur = soft;
            }
            printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->exe_name, task_pid_nr(tsk));
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
        }
    }
}

void stop_process_timers(signal_struct* sig)
{
    struct thread_group_cputimer* cputimer = &sig->cputimer;
    unsigned long flags;

    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->running = 0;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

void check_process_timers(task_struct* tsk, list_head* firing)
{
    signal_struct* const sig = tsk->sig_group;
    task_cputime cputime;

    thread_group_cputimer(tsk, &cputime);
    unsigned long utime = cputime.utime;
    unsigned long ptime = utime + cputime.stime;

    unsigned long prof_expires = check_timer_list(&sig->cpu_timers[CPUCLOCK_PROF], firing, ptime);
    unsigned long virt_expires = check_timer_list(&sig->cpu_timers[CPUCLOCK_VIRT], firing, utime);
    u64 sched_expires = check_timer_list(&sig->cpu_timers[CPUCLOCK_SCHED], firing, cputime.sum_exec_runtime);

    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

    unsigned long soft = sig->limits[RLIMIT_CPU].rlim_cur;
    if (soft != RLIM_INFINITY) {
        unsigned long psecs = ptime / HZ;
        unsigned long hard = sig->limits[RLIMIT_CPU].rlim_max;
        if (psecs >= hard) {
            __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
            return;
        }
        if (psecs >= soft) {
            // One SIGXCPU per further second of CPU time.
            __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
            if (soft < hard) {
                soft++;
                sig->limits[RLIMIT_CPU].rlim_cur = soft;
            }
        }
        unsigned long x = (unsigned long)(u32)(soft * HZ);
        if (!prof_expires || x < prof_expires)
            prof_expires = x;
    }

    sig->cputime_expires_prof = prof_expires;
    sig->cputime_expires_virt = virt_expires;
    sig->cputime_expires_sched = sched_expires;
    if (!prof_expires && !virt_expires && !sched_expires)
        stop_process_timers(sig);
}

// Whether anything of the task or its group may have expired; no locks.
bool fastpath_timer_check(task_struct* tsk)
{
    cpu_sample cache = task_cache(tsk);
    if (!task_cputime_zero(cache)) {
        task_cputime sample = {tsk->utime, tsk->stime, tsk->se.runtime_total};
        if (task_cputime_expired(sample, cache))
            return true;
    }

    signal_struct* sig = tsk->sig_group;
    if (sig->cputimer.running) {
        task_cputime group_sample;
        sample_cputimer(&group_sample, &sig->cputimer);
        if (task_cputime_expired(group_sample, group_cache(sig)))
            return true;
    }
    return false;
}

// Unlinks every armed timer of the three lists and leaves it the time
// that was left, so that it can still be read and re-armed.
void cleanup_timers(list_head* head, unsigned long utime, unsigned long stime, u64 sum_exec_runtime)
{
    const u64 now[CPUCLOCK_MAX] = {utime + stime, utime, sum_exec_runtime};

    for (int kind = 0; kind < CPUCLOCK_MAX; kind++) {
        list_head* pos;
        list_head* n;
        list_for_each_safe(pos, n, &head[kind]) {
            cpu_timer_list* t = list_entry(pos, cpu_timer_list, entry);
            list_del_init(&t->entry);
            t->expires = t->expires < now[kind] ? 0 : t->expires - now[kind];
        }
    }
}

}  // namespace

extern "C" {

void thread_group_cputimer(task_struct* tsk, task_cputime* times)
{
    struct thread_group_cputimer* cputimer = &tsk->sig_group->cputimer;
    task_cputime sum;
    unsigned long flags;

    if (!cputimer->running) {
        // The full sum is taken before the lock: it walks the threads.
        thread_group_cputime(tsk, &sum);
        raw_spin_lock_irqsave(&cputimer->lock, flags);
        cputimer->running = 1;
        if (sum.utime > cputimer->cputime.utime)
            cputimer->cputime.utime = sum.utime;
        if (sum.stime > cputimer->cputime.stime)
            cputimer->cputime.stime = sum.stime;
        if (sum.sum_exec_runtime > cputimer->cputime.sum_exec_runtime)
            cputimer->cputime.sum_exec_runtime = sum.sum_exec_runtime;
    } else {
        raw_spin_lock_irqsave(&cputimer->lock, flags);
    }
    *times = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// The scheduling classes add their tasks' run time while the group timer
// runs.
void account_group_exec_runtime(task_struct* tsk, u64 ns)
{
    signal_struct* sig = tsk->sig_group;
    if (!sig)
        return;
    struct thread_group_cputimer* cputimer = &sig->cputimer;
    if (!cputimer->running)
        return;
    raw_spin_lock(&cputimer->lock);
    cputimer->cputime.sum_exec_runtime += ns;
    raw_spin_unlock(&cputimer->lock);
}

void run_posix_cpu_timers(task_struct* tsk)
{
    LIST_HEAD(firing);
    unsigned long flags;

    BUG_ON(!irqs_disabled());

    if (!fastpath_timer_check(tsk))
        return;

    if (!__lock_task_sighand(tsk, &flags))
        return;

    check_thread_timers(tsk, &firing);
    if (tsk->sig_group->cputimer.running)
        check_process_timers(tsk, &firing);

    spin_unlock_irqrestore(&tsk->sig_handlers->siglock, flags);

    // Timers are fired one at a time with the signal lock released.  A
    // timer reaches these lists only through the POSIX timer calls, whose
    // firing step (cpu_timer_fire) comes with them; until then the lists
    // stay empty.
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &firing) {
        cpu_timer_list* t = list_entry(pos, cpu_timer_list, entry);
        list_del_init(&t->entry);
        t->firing = 0;
    }
}

void set_process_cpu_timer(task_struct* tsk, unsigned int clock_idx, unsigned long* newval, unsigned long* oldval)
{
    BUG_ON(clock_idx == CPUCLOCK_SCHED);

    task_cputime cputime;
    thread_group_cputimer(tsk, &cputime);
    unsigned long now = sample_of(cputime, clock_idx);

    if (oldval) {
        // The old absolute expiry becomes the time that was left on it.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = 1;
            else
                *oldval -= now;
        }
        if (!*newval)
            return;
        *newval += now;
    }

    signal_struct* sig = tsk->sig_group;
    if (clock_idx == CPUCLOCK_PROF) {
        if (!sig->cputime_expires_prof || *newval < sig->cputime_expires_prof)
            sig->cputime_expires_prof = *newval;
    } else {
        if (!sig->cputime_expires_virt || *newval < sig->cputime_expires_virt)
            sig->cputime_expires_virt = *newval;
    }
}

void update_rlimit_cpu(task_struct* task, unsigned long rlim_new)
{
    unsigned long cputime = (unsigned long)(u32)(rlim_new * HZ);

    spin_lock_irq(&task->sig_handlers->siglock);
    set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
    spin_unlock_irq(&task->sig_handlers->siglock);
}

void posix_cpu_timers_exit(task_struct* tsk)
{
    if (add_device_randomness)
        add_device_randomness(&tsk->se.runtime_total, sizeof(tsk->se.runtime_total));
    cleanup_timers(tsk->cpu_timers, tsk->utime, tsk->stime, tsk->se.runtime_total);
}

void posix_cpu_timers_exit_group(task_struct* tsk)
{
    signal_struct* const sig = tsk->sig_group;
    cleanup_timers(sig->cpu_timers, tsk->utime + sig->utime, tsk->stime + sig->stime,
                   tsk->se.runtime_total + sig->sum_sched_runtime);
}

}  // extern "C"
