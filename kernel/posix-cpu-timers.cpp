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
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/pid.h>
#include <drelm/time.h>
#include <drelm/uaccess.h>
#include "time/warn_at.h"
#include <drelm/random.h>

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

// ---------------------------------------------------------------------------
// CPU-time clocks and timers.

constexpr int SIGEV_NONE = 1, SIGEV_THREAD_ID = 4;

// Nanoseconds of one jiffy of CPU time.
u64 onecputick;

bool sched_kind(clockid_t id) { return CPUCLOCK_WHICH(id) == CPUCLOCK_SCHED; }

u64 timespec_to_sample(clockid_t id, const timespec* tp)
{
    if (sched_kind(id))
        return (u64)tp->tv_sec * NSEC_PER_SEC + tp->tv_nsec;
    return timespec_to_jiffies(tp);
}

void sample_to_timespec(clockid_t id, u64 sample, timespec* tp)
{
    if (sched_kind(id))
        *tp = ns_to_timespec((s64)sample);
    else
        jiffies_to_timespec((unsigned long)sample, tp);
}

int check_clock(const clockid_t which_clock)
{
    if (CPUCLOCK_WHICH(which_clock) == CLOCKFD)
        return -EINVAL;
    pid_t pid = CPUCLOCK_PID(which_clock);
    if (pid == 0)
        return 0;

    rcu_read_guard g;
    task_struct* p = find_task_by_vpid(pid);
    if (!p)
        return -EINVAL;
    if (CPUCLOCK_PERTHREAD(which_clock) ? p->group_tid != current->group_tid : p->tid != p->group_tid)
        return -EINVAL;
    return 0;
}

int posix_cpu_clock_getres(const clockid_t which_clock, timespec* tp)
{
    int error = check_clock(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = (long)((NSEC_PER_SEC + HZ - 1) / HZ);
        if (sched_kind(which_clock))
            tp->tv_nsec = 1;
    }
    return error;
}

int posix_cpu_clock_set(const clockid_t which_clock, const timespec*)
{
    int error = check_clock(which_clock);
    return error ? error : -EPERM;
}

u64 cpu_clock_sample(clockid_t id, task_struct* p)
{
    switch (CPUCLOCK_WHICH(id)) {
    case CPUCLOCK_PROF:
        return p->utime + p->stime;
    case CPUCLOCK_VIRT:
        return p->utime;
    default:
        return task_sched_runtime(p);
    }
}

u64 cpu_clock_sample_group(clockid_t id, task_struct* p)
{
    task_cputime cputime;
    thread_group_cputime(p, &cputime);
    return sample_of(cputime, CPUCLOCK_WHICH(id));
}

// The group sample as timers see it; this starts the group CPU timer.
u64 cpu_timer_sample_group(clockid_t id, task_struct* p)
{
    task_cputime cputime;
    thread_group_cputimer(p, &cputime);
    u64 v = sample_of(cputime, CPUCLOCK_WHICH(id));
    if (sched_kind(id))
        v += task_delta_exec(p);
    return v;
}

bool task_exited(const task_struct* p) { return p->term_state != 0; }

int posix_cpu_clock_get(const clockid_t which_clock, timespec* tp)
{
    pid_t pid = CPUCLOCK_PID(which_clock);
    int error = -EINVAL;
    u64 rtn = 0;

    if (CPUCLOCK_WHICH(which_clock) == CLOCKFD)
        return -EINVAL;
    if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (pid == 0) {
            rtn = cpu_clock_sample(which_clock, current);
            error = 0;
        } else {
            rcu_read_guard g;
            task_struct* p = find_task_by_vpid(pid);
            if (p && p->group_tid == current->group_tid) {
                rtn = cpu_clock_sample(which_clock, p);
                error = 0;
            }
        }
    } else {
        read_lock(&tasklist_lock);
        task_struct* p = pid == 0 ? current->group_lead : find_task_by_vpid(pid);
        if (p && thread_group_leader(p) && p->sig_handlers) {
            rtn = cpu_clock_sample_group(which_clock, p);
            error = 0;
        }
        read_unlock(&tasklist_lock);
    }
    if (!error)
        sample_to_timespec(which_clock, rtn, tp);
    return error;
}

int posix_cpu_timer_create(k_itimer* new_timer)
{
    const clockid_t id = new_timer->it_clock;
    pid_t pid = CPUCLOCK_PID(id);
    task_struct* p = nullptr;

    if (CPUCLOCK_WHICH(id) == CLOCKFD)
        return -EINVAL;
    INIT_LIST_HEAD(&new_timer->it.cpu.entry);

    rcu_read_guard g;
    if (CPUCLOCK_PERTHREAD(id)) {
        if (pid == 0) {
            p = current;
        } else {
            p = find_task_by_vpid(pid);
            if (p && p->group_tid != current->group_tid)
                p = nullptr;
        }
    } else {
        if (pid == 0) {
            p = current->group_lead;
        } else {
            p = find_task_by_vpid(pid);
            if (p && p->tid != p->group_tid)
                p = nullptr;
        }
    }
    new_timer->it.cpu.task = p;
    if (!p)
        return -EINVAL;
    get_task_struct(p);
    return 0;
}

// Inserts the timer into its owner's list for its clock kind, after any
// with the same expiry; called with the owner's signal lock held.
void arm_timer(k_itimer* timer)
{
    task_struct* p = timer->it.cpu.task;
    cpu_timer_list* const nt = &timer->it.cpu;
    const int kind = CPUCLOCK_WHICH(timer->it_clock);
    list_head* head;
    unsigned long* cache_prof;
    unsigned long* cache_virt;
    u64* cache_sched;

    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        head = p->cpu_timers;
        cache_prof = &p->cputime_expires_prof;
        cache_virt = &p->cputime_expires_virt;
        cache_sched = &p->cputime_expires_sched;
    } else {
        signal_struct* sig = p->sig_group;
        head = sig->cpu_timers;
        cache_prof = &sig->cputime_expires_prof;
        cache_virt = &sig->cputime_expires_virt;
        cache_sched = &sig->cputime_expires_sched;
    }
    head += kind;

    list_head* listpos = head;
    cpu_timer_list* next;
    list_for_each_entry(next, head, entry) {
        if (nt->expires < next->expires)
            break;
        listpos = &next->entry;
    }
    list_add(&nt->entry, listpos);

    if (listpos == head) {
        const u64 exp = nt->expires;
        switch (kind) {
        case CPUCLOCK_PROF:
            if (!*cache_prof || exp < *cache_prof)
                *cache_prof = (unsigned long)exp;
            break;
        case CPUCLOCK_VIRT:
            if (!*cache_virt || exp < *cache_virt)
                *cache_virt = (unsigned long)exp;
            break;
        default:
            if (!*cache_sched || exp < *cache_sched)
                *cache_sched = exp;
            break;
        }
    }
}

// Moves a periodic timer's expiry past now by whole intervals, counting
// them as overruns; doubling instead of dividing 64-bit values.
void bump_cpu_timer(k_itimer* timer, u64 now)
{
    u64 incr = timer->it.cpu.incr;
    if (incr == 0 || now < timer->it.cpu.expires)
        return;

    u64 delta = now - timer->it.cpu.expires;
    int i;
    for (i = 0; incr < delta - incr; i++)
        incr = incr << 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        timer->it.cpu.expires += incr;
        timer->it_overrun += 1 << i;
        delta -= incr;
    }
}

void cpu_timer_fire(k_itimer* timer)
{
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        timer->it.cpu.expires = 0;
    } else if (unlikely(timer->sigq == nullptr)) {
        // The on-stack timer of a CPU-time sleep.
        wake_up_process(reinterpret_cast<task_struct*>(timer->it_pid));
        timer->it.cpu.expires = 0;
    } else if (timer->it.cpu.incr == 0) {
        posix_timer_event(timer, 0);
        timer->it.cpu.expires = 0;
    } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
        // Ignored signal: nobody will take it to re-arm the timer.
        posix_cpu_timer_schedule(timer);
    }
}

// The task is gone: keep the time that was left.
void clear_dead_task(k_itimer* timer, u64 now)
{
    put_task_struct(timer->it.cpu.task);
    timer->it.cpu.task = nullptr;
    timer->it.cpu.expires -= now;
}

int posix_cpu_timer_del(k_itimer* timer)
{
    task_struct* p = timer->it.cpu.task;
    int ret = 0;

    if (!p)
        return 0;
    read_lock(&tasklist_lock);
    if (unlikely(p->sig_handlers == nullptr)) {
        BUG_ON(!list_empty(&timer->it.cpu.entry));
    } else {
        spin_lock(&p->sig_handlers->siglock);
        if (timer->it.cpu.firing)
            ret = 1;
        else
            list_del(&timer->it.cpu.entry);
        spin_unlock(&p->sig_handlers->siglock);
    }
    read_unlock(&tasklist_lock);
    if (!ret)
        put_task_struct(p);
    return ret;
}

int posix_cpu_timer_set(k_itimer* timer, int flags, itimerspec* new_setting, itimerspec* old)
{
    task_struct* p = timer->it.cpu.task;
    int ret = 0;

    if (unlikely(p == nullptr))
        return -ESRCH;
    u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);

    read_lock(&tasklist_lock);
    if (unlikely(p->sig_handlers == nullptr)) {
        read_unlock(&tasklist_lock);
        put_task_struct(p);
        timer->it.cpu.task = nullptr;
        return -ESRCH;
    }

    BUG_ON(!irqs_disabled());

    u64 old_incr = timer->it.cpu.incr;
    spin_lock(&p->sig_handlers->siglock);
    u64 old_expires = timer->it.cpu.expires;
    if (unlikely(timer->it.cpu.firing)) {
        timer->it.cpu.firing = -1;
        ret = 1;
    } else {
        list_del_init(&timer->it.cpu.entry);
    }

    u64 val = CPUCLOCK_PERTHREAD(timer->it_clock) ? cpu_clock_sample(timer->it_clock, p)
                                                  : cpu_timer_sample_group(timer->it_clock, p);

    if (old) {
        if (old_expires == 0) {
            old->it_value.tv_sec = 0;
            old->it_value.tv_nsec = 0;
        } else {
            bump_cpu_timer(timer, val);
            if (val < timer->it.cpu.expires) {
                sample_to_timespec(timer->it_clock, timer->it.cpu.expires - val, &old->it_value);
            } else {
                old->it_value.tv_nsec = 1;
                old->it_value.tv_sec = 0;
            }
        }
    }

    if (unlikely(ret)) {
        spin_unlock(&p->sig_handlers->siglock);
        read_unlock(&tasklist_lock);
        goto out;
    }

    if (new_expires != 0 && !(flags & TIMER_ABSTIME))
        new_expires += val;
    timer->it.cpu.expires = new_expires;
    if (new_expires != 0 && val < new_expires)
        arm_timer(timer);

    spin_unlock(&p->sig_handlers->siglock);
    read_unlock(&tasklist_lock);

    timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;

    // Already due: fire now, even if the clock never moves again.
    if (new_expires != 0 && !(val < new_expires))
        cpu_timer_fire(timer);
    ret = 0;
out:
    if (old)
        sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
    return ret;
}

void posix_cpu_timer_get(k_itimer* timer, itimerspec* itp)
{
    task_struct* p = timer->it.cpu.task;
    u64 now;

    sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);

    if (timer->it.cpu.expires == 0) {
        itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
        return;
    }
    if (!p)
        goto dead;

    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        now = cpu_clock_sample(timer->it_clock, p);
        if (task_exited(p)) {
            clear_dead_task(timer, now);
            goto dead;
        }
    } else {
        read_lock(&tasklist_lock);
        if (unlikely(p->sig_handlers == nullptr)) {
            put_task_struct(p);
            timer->it.cpu.task = nullptr;
            timer->it.cpu.expires = 0;
            read_unlock(&tasklist_lock);
            goto dead;
        }
        unsigned long flags;
        spin_lock_irqsave(&p->sig_handlers->siglock, flags);
        now = cpu_timer_sample_group(timer->it_clock, p);
        spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);
        if (task_exited(p) && list_empty(&p->group_threads)) {
            clear_dead_task(timer, now);
            read_unlock(&tasklist_lock);
            goto dead;
        }
        read_unlock(&tasklist_lock);
    }

    if (now < timer->it.cpu.expires) {
        sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now, &itp->it_value);
    } else {
        // Due, its signal not yet delivered.
        itp->it_value.tv_nsec = 1;
        itp->it_value.tv_sec = 0;
    }
    return;

dead:
    sample_to_timespec(timer->it_clock, timer->it.cpu.expires, &itp->it_value);
}

int do_cpu_nanosleep(const clockid_t which_clock, int flags, timespec* rqtp, itimerspec* it)
{
    k_itimer timer{};
    unsigned long irqflags;
    int error;

    spin_lock_init(&timer.it_lock);
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    error = posix_cpu_timer_create(&timer);
    timer.it_pid = reinterpret_cast<pid*>(current);
    if (error)
        return error;

    itimerspec setting{};
    spin_lock_irqsave(&timer.it_lock, irqflags);
    setting.it_value = *rqtp;
    error = posix_cpu_timer_set(&timer, flags, &setting, nullptr);
    if (error) {
        spin_unlock_irqrestore(&timer.it_lock, irqflags);
        if (timer.it.cpu.task)
            put_task_struct(timer.it.cpu.task);
        return error;
    }

    while (!signal_pending(current)) {
        if (timer.it.cpu.expires == 0) {
            // Fired: the timer is off every list.
            posix_cpu_timer_del(&timer);
            spin_unlock_irqrestore(&timer.it_lock, irqflags);
            return 0;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irqrestore(&timer.it_lock, irqflags);
        schedule();
        spin_lock_irqsave(&timer.it_lock, irqflags);
    }

    // Interrupted: report the absolute expiry and what was left.
    sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
    itimerspec zero{};
    error = posix_cpu_timer_set(&timer, 0, &zero, it);
    if (!error)
        posix_cpu_timer_del(&timer);
    spin_unlock_irqrestore(&timer.it_lock, irqflags);

    while (error == 1) {
        // The tick is firing it right now; let it finish.
        spin_lock_irqsave(&timer.it_lock, irqflags);
        error = posix_cpu_timer_del(&timer);
        spin_unlock_irqrestore(&timer.it_lock, irqflags);
    }

    if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
        return 0;
    return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(restart_block* restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    itimerspec it{};
    timespec t = ns_to_timespec((s64)restart_block->nanosleep.expires);

    int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        auto* rmtp = static_cast<timespec*>(restart_block->nanosleep.rmtp);
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        restart_block->nanosleep.expires = (u64)t.tv_sec * NSEC_PER_SEC + t.tv_nsec;
    }
    return error;
}

int posix_cpu_nsleep(const clockid_t which_clock, int flags, timespec* rqtp, timespec* rmtp)
{
    restart_block* restart = &current_thread_info()->restart_block;
    itimerspec it{};

    // Sleeping on one's own thread clock would never end.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == current->tid))
        return -EINVAL;

    int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
    if (error == -ERESTART_RESTARTBLOCK) {
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
            return -EFAULT;
        restart->fn = posix_cpu_nsleep_restart;
        restart->nanosleep.clockid = which_clock;
        restart->nanosleep.rmtp = rmtp;
        restart->nanosleep.expires = (u64)rqtp->tv_sec * NSEC_PER_SEC + rqtp->tv_nsec;
    }
    return error;
}

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(const clockid_t, timespec* tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(const clockid_t, timespec* tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(k_itimer* timer)
{
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, timespec* rqtp, timespec* rmtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(restart_block*) { return -EINVAL; }
int thread_cpu_clock_getres(const clockid_t, timespec* tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(const clockid_t, timespec* tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(k_itimer* timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

int init_posix_cpu_timers(void)
{
    static const k_clock process = {
        .clock_getres = process_cpu_clock_getres,
        .clock_get = process_cpu_clock_get,
        .timer_create = process_cpu_timer_create,
        .nsleep = process_cpu_nsleep,
        .nsleep_restart = process_cpu_nsleep_restart,
    };
    static const k_clock thread = {
        .clock_getres = thread_cpu_clock_getres,
        .clock_get = thread_cpu_clock_get,
        .timer_create = thread_cpu_timer_create,
    };
    posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

    timespec ts;
    jiffies_to_timespec(1, &ts);
    onecputick = ts.tv_nsec;
    WARN_ONCE_AT(ts.tv_sec != 0, "kernel/posix-cpu-timers", 1614);
    return 0;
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

    // Timers are fired one at a time with the signal lock released; a
    // settime that met one in flight (-1) has already accounted for it.
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &firing) {
        k_itimer* timer = list_entry(pos, k_itimer, it.cpu.entry);
        spin_lock(&timer->it_lock);
        list_del_init(&timer->it.cpu.entry);
        int cpu_firing = timer->it.cpu.firing;
        timer->it.cpu.firing = 0;
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
        spin_unlock(&timer->it_lock);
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

const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

// Re-arms a periodic CPU timer when its signal is delivered.
void posix_cpu_timer_schedule(k_itimer* timer)
{
    task_struct* p = timer->it.cpu.task;
    u64 now;

    if (unlikely(!p))
        goto out;

    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
        now = cpu_clock_sample(timer->it_clock, p);
        bump_cpu_timer(timer, now);
        if (unlikely(task_exited(p))) {
            clear_dead_task(timer, now);
            goto out;
        }
        read_lock(&tasklist_lock);
        spin_lock(&p->sig_handlers->siglock);
    } else {
        read_lock(&tasklist_lock);
        if (unlikely(p->sig_handlers == nullptr)) {
            put_task_struct(p);
            timer->it.cpu.task = nullptr;
            timer->it.cpu.expires = 0;
            read_unlock(&tasklist_lock);
            goto out;
        } else if (unlikely(task_exited(p)) && list_empty(&p->group_threads)) {
            now = cpu_clock_sample_group(timer->it_clock, p);
            clear_dead_task(timer, now);
            read_unlock(&tasklist_lock);
            goto out;
        }
        spin_lock(&p->sig_handlers->siglock);
        now = cpu_timer_sample_group(timer->it_clock, p);
        bump_cpu_timer(timer, now);
    }

    BUG_ON(!irqs_disabled());
    arm_timer(timer);
    spin_unlock(&p->sig_handlers->siglock);
    read_unlock(&tasklist_lock);

out:
    timer->it_overrun_last = timer->it_overrun;
    timer->it_overrun = -1;
    ++timer->it_requeue_pending;
}

void posix_cpu_timers_exit(task_struct* tsk)
{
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

device_initcall(init_posix_cpu_timers);
