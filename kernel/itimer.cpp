// Interval timers and alarm: the real timer (an hrtimer that sends
// SIGALRM) and the virtual and profiling timers that count the group's CPU
// time, all guarded by the group's signal lock.
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/ktime.h>
#include <drelm/pid.h>
#include <drelm/posix-timers.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>

namespace {

constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;

timeval itimer_get_remtime(hrtimer* timer)
{
    ktime_t rem = hrtimer_get_remaining(timer);

    // The timer is about to fire (its callback may be waiting for the
    // lock); report the smallest time rather than none.
    if (hrtimer_active(timer)) {
        if (rem.tv64 <= 0)
            rem.tv64 = NSEC_PER_USEC;
    } else {
        rem.tv64 = 0;
    }
    return ktime_to_timeval(rem);
}

void get_cpu_itimer(task_struct* tsk, unsigned int clock_id, itimerval* const value)
{
    cpu_itimer* it = &tsk->sig_group->it[clock_id];

    spin_lock_irq(&tsk->sig_handlers->siglock);
    unsigned long cval = it->expires;
    unsigned long cinterval = it->incr;
    if (cval) {
        task_cputime cputime;
        thread_group_cputimer(tsk, &cputime);
        unsigned long t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
        cval = cval < t ? 1 : cval - t;
    }
    spin_unlock_irq(&tsk->sig_handlers->siglock);

    jiffies_to_timeval(cval, &value->it_value);
    jiffies_to_timeval(cinterval, &value->it_interval);
}

// Rounding error of a value in jiffies against the exact time, in ns.
u32 jiffies_error(unsigned long j, const timeval& tv)
{
    s64 err = (s64)j * TICK_NSEC - ((s64)tv.tv_sec * NSEC_PER_SEC + (s64)tv.tv_usec * NSEC_PER_USEC);
    return err > 0 ? (u32)err : 0;
}

void set_cpu_itimer(task_struct* tsk, unsigned int clock_id, const itimerval* const value, itimerval* const ovalue)
{
    cpu_itimer* it = &tsk->sig_group->it[clock_id];

    unsigned long nval = timeval_to_jiffies(&value->it_value);
    unsigned long ninterval = timeval_to_jiffies(&value->it_interval);
    u32 error = jiffies_error(nval, value->it_value);
    u32 incr_error = jiffies_error(ninterval, value->it_interval);

    spin_lock_irq(&tsk->sig_handlers->siglock);
    unsigned long oval = it->expires;
    unsigned long ointerval = it->incr;
    if (oval || nval) {
        // One more jiffy keeps the first expiry from coming early.
        if (nval > 0)
            nval += 1;
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    it->error = error;
    it->incr_error = incr_error;
    spin_unlock_irq(&tsk->sig_handlers->siglock);

    if (ovalue) {
        jiffies_to_timeval(oval, &ovalue->it_value);
        jiffies_to_timeval(ointerval, &ovalue->it_interval);
    }
}

bool timeval_valid(const timeval* tv) { return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < USEC_PER_SEC; }

}  // namespace

extern "C" {

int do_getitimer(int which, itimerval* value)
{
    task_struct* tsk = current;

    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&tsk->sig_handlers->siglock);
        value->it_value = itimer_get_remtime(signal_alarm_timer(tsk->sig_group));
        value->it_interval = ktime_to_timeval(ns_to_ktime(tsk->sig_group->alarm_interval));
        spin_unlock_irq(&tsk->sig_handlers->siglock);
        break;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        break;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

long sys_getitimer(int which, itimerval* value)
{
    itimerval get_buffer;

    if (!value)
        return -EFAULT;
    int error = do_getitimer(which, &get_buffer);
    if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
        error = -EFAULT;
    return error;
}

// The real timer's callback: SIGALRM to the group; the signal code
// re-arms a periodic timer when it takes the signal.
enum hrtimer_restart it_real_fn(hrtimer* timer)
{
    auto* sig = reinterpret_cast<signal_struct*>(reinterpret_cast<char*>(timer) -
                                                 __builtin_offsetof(signal_struct, alarm_timer_space));
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid_ref);
    return HRTIMER_NORESTART;
}

int do_setitimer(int which, itimerval* value, itimerval* ovalue)
{
    task_struct* tsk = current;

    if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
        return -EINVAL;

    switch (which) {
    case ITIMER_REAL: {
        hrtimer* timer;
    again:
        spin_lock_irq(&tsk->sig_handlers->siglock);
        timer = signal_alarm_timer(tsk->sig_group);
        if (ovalue) {
            ovalue->it_value = itimer_get_remtime(timer);
            ovalue->it_interval = ktime_to_timeval(ns_to_ktime(tsk->sig_group->alarm_interval));
        }
        // The callback runs on another CPU: let it finish.
        if (hrtimer_try_to_cancel(timer) < 0) {
            spin_unlock_irq(&tsk->sig_handlers->siglock);
            goto again;
        }
        ktime_t expires = timeval_to_ktime(value->it_value);
        if (expires.tv64 != 0) {
            tsk->sig_group->alarm_interval = ktime_to_ns(timeval_to_ktime(value->it_interval));
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->sig_group->alarm_interval = 0;
        }
        spin_unlock_irq(&tsk->sig_handlers->siglock);
        break;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        break;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

unsigned int alarm_setitimer(unsigned int seconds)
{
    itimerval it_new, it_old;

    if (seconds > INT_MAX)
        seconds = INT_MAX;
    it_new.it_value.tv_sec = seconds;
    it_new.it_value.tv_usec = 0;
    it_new.it_interval.tv_sec = 0;
    it_new.it_interval.tv_usec = 0;

    do_setitimer(ITIMER_REAL, &it_new, &it_old);

    // A pending alarm never reports 0 seconds left.
    if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
        it_old.it_value.tv_sec++;
    return it_old.it_value.tv_sec;
}

long sys_alarm(unsigned int seconds) { return alarm_setitimer(seconds); }

long sys_setitimer(int which, itimerval* value, itimerval* ovalue)
{
    itimerval set_buffer, get_buffer;
    static bool warned;

    if (value) {
        if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
            return -EFAULT;
    } else {
        memset(&set_buffer, 0, sizeof(set_buffer));
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be "
                                "removed\n",
                   current->exe_name);
        }
    }

    int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
        return -EFAULT;
    return 0;
}

void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, unsigned long* expires, unsigned long cur_time, int signo)
{
    if (!it->expires)
        return;

    if (cur_time >= it->expires) {
        if (it->incr) {
            it->expires += it->incr;
            it->error += it->incr_error;
            if (it->error >= TICK_NSEC) {
                it->expires -= 1;
                it->error -= TICK_NSEC;
            }
        } else {
            it->expires = 0;
        }
        __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
    }

    if (it->expires && (!*expires || it->expires < *expires))
        *expires = it->expires;
}

}  // extern "C"
