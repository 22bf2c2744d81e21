// POSIX timers and CPU-time clocks as the rest of the kernel reaches them:
// the tick's CPU-timer check, the group CPU timer, and the clean-up of a
// thread group's timers.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/sched.h>
#include <drelm/hrtimer.h>
#include <drelm/rcupdate.h>

// The kinds of CPU clock, and the index of each in the expiry caches.
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3

// CPU clock ids are negative: the complement of a pid shifted left by 3,
// bit 2 set for one thread, the kind in bits 0-1.  Kind 3 names a clock
// device by its descriptor instead.
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)4) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)3)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CLOCKFD 3
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)
#define FD_TO_CLOCKID(fd) ((~(clockid_t)(fd) << 3) | CLOCKFD)
#define CLOCKID_TO_FD(clk) ((unsigned int) ~((clk) >> 3))

extern "C" {
struct task_struct;
struct signal_struct;
struct siginfo;
struct cpu_itimer;

// The CPU-clock part of a POSIX timer: its place on one of the per-thread
// or per-group lists, sorted by expiry.  Profiling and virtual values are
// jiffies of CPU time, scheduler values nanoseconds of run time.
struct cpu_timer_list {
    list_head entry;
    u64 expires;
    u64 incr;
    task_struct* task;
    int firing;
};

void run_posix_cpu_timers(task_struct* task);
void posix_cpu_timers_exit(task_struct* task);
void posix_cpu_timers_exit_group(task_struct* task);
void set_process_cpu_timer(task_struct* task, unsigned int clock_idx, unsigned long* newval,
                           unsigned long* oldval);
void update_rlimit_cpu(task_struct* task, unsigned long rlim_new);
void thread_group_cputimer(task_struct* tsk, task_cputime* times);
void account_group_exec_runtime(task_struct* tsk, u64 ns);

void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, unsigned long* expires, unsigned long cur_time,
                      int signo);

// Interval timers (kernel/itimer.cpp): the real-time timer's expiry
// callback, and the calls behind getitimer, setitimer and alarm.
struct itimerval;
enum hrtimer_restart it_real_fn(hrtimer* timer);
int do_getitimer(int which, itimerval* value);
int do_setitimer(int which, itimerval* value, itimerval* ovalue);
unsigned int alarm_setitimer(unsigned int seconds);

void exit_itimers(signal_struct* sig);
void do_schedule_next_timer(siginfo* info);

struct sigqueue;
struct pid;
struct timex;
struct restart_block;
struct k_itimer;

// A POSIX timer.
struct k_itimer {
    list_head list;
    spinlock_t it_lock;
    clockid_t it_clock;
    timer_t it_id;
    int it_overrun;
    int it_overrun_last;
    // Generation counter; bit 0 is set while a periodic signal is under way.
    int it_requeue_pending;
    int it_sigev_notify;
    signal_struct* it_signal;
    pid* it_pid;
    sigqueue* sigq;
    union {
        struct {
            hrtimer timer;
            ktime_t interval;
        } real;
        cpu_timer_list cpu;
        rcu_head rcu;
    } it;
};

// The operations of one kind of clock.
struct k_clock {
    int (*clock_getres)(const clockid_t which_clock, timespec* tp);
    int (*clock_set)(const clockid_t which_clock, const timespec* tp);
    int (*clock_get)(const clockid_t which_clock, timespec* tp);
    int (*clock_adj)(const clockid_t which_clock, timex* tx);
    int (*timer_create)(k_itimer* timer);
    int (*nsleep)(const clockid_t which_clock, int flags, timespec* rqtp, timespec* rmtp);
    long (*nsleep_restart)(restart_block* restart_block);
    int (*timer_set)(k_itimer* timr, int flags, itimerspec* new_setting, itimerspec* old_setting);
    int (*timer_del)(k_itimer* timr);
    void (*timer_get)(k_itimer* timr, itimerspec* cur_setting);
};

void posix_timers_register_clock(const clockid_t clock_id, const k_clock* new_clock);
extern const k_clock clock_posix_cpu;
extern const k_clock clock_posix_dynamic;
void posix_cpu_timer_schedule(k_itimer* timer);
int posix_timer_event(k_itimer* timr, int si_private);
long clock_nanosleep_restart(restart_block* restart_block);
}
