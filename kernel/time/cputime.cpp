// CPU-time accounting: each tick is charged to the interrupted task (user,
// system or guest time) and to the CPU's statistics; the user/system split
// reported to programs is scaled to the scheduler's precise run time.
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kernel_stat.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/sched.h>

#include "../sched/sched.h"
#include <drelm/export.h>

extern "C" {
DEFINE_PER_CPU(kernel_stat, kstat);
DEFINE_PER_CPU(kernel_cpustat, kernel_cpustat);
}

static_assert(offsetof(kernel_stat, irqs_sum) == 0, "the interrupt total is the first word");

// The group's CPU timer keeps running sums while it is armed.
static void account_group_time(task_struct* p, unsigned long cputime, bool user)
{
    signal_struct* sig = p->sig_group;
    if (!sig)
        return;
    thread_group_cputimer* cputimer = &sig->cputimer;
    if (!READ_ONCE(cputimer->running))
        return;
    raw_spin_lock(&cputimer->lock);
    if (user)
        cputimer->cputime.utime += cputime;
    else
        cputimer->cputime.stime += cputime;
    raw_spin_unlock(&cputimer->lock);
}

// Interrupt bits of the preemption count: hard and soft interrupt nesting.
constexpr int IRQ_BITS = HARDIRQ_MASK | SOFTIRQ_MASK;

extern "C" {

void account_user_time(task_struct* p, unsigned long cputime, unsigned long cputime_scaled)
{
    p->utime += cputime;
    p->utimescaled += cputime_scaled;
    account_group_time(p, cputime, true);

    u64* cpustat = kcpustat_this_cpu->cpustat;
    int index = (task_nice(p) > 0) ? CPUTIME_NICE : CPUTIME_USER;
    cpustat[index] += cputime;
}

static void account_guest_time(task_struct* p, unsigned long cputime, unsigned long cputime_scaled)
{
    u64* cpustat = kcpustat_this_cpu->cpustat;

    p->utime += cputime;
    p->utimescaled += cputime_scaled;
    account_group_time(p, cputime, true);
    p->gtime += cputime;

    if (task_nice(p) > 0) {
        cpustat[CPUTIME_NICE] += cputime;
        cpustat[CPUTIME_GUEST_NICE] += cputime;
    } else {
        cpustat[CPUTIME_USER] += cputime;
        cpustat[CPUTIME_GUEST] += cputime;
    }
}

// hardirq_offset is the hard-interrupt level the caller itself runs at (the
// tick's own interrupt), which does not count as interrupt time.
void account_system_time(task_struct* p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled)
{
    if ((p->task_flags & TSKF_VCPU) && (preempt_count() & IRQ_BITS) == hardirq_offset) {
        account_guest_time(p, cputime, cputime_scaled);
        return;
    }

    int index;
    if ((preempt_count() & HARDIRQ_MASK) != (unsigned)hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;

    p->stime += cputime;
    p->stimescaled += cputime_scaled;
    account_group_time(p, cputime, false);
    kcpustat_this_cpu->cpustat[index] += cputime;
}

void account_steal_time(unsigned long cputime) { kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime; }

void account_idle_time(unsigned long cputime)
{
    u64* cpustat = kcpustat_this_cpu->cpustat;
    rq* rq = this_rq();

    if (atomic_read(&rq->nr_iowait) > 0)
        cpustat[CPUTIME_IOWAIT] += cputime;
    else
        cpustat[CPUTIME_IDLE] += cputime;
}

// One tick: user time, idle time when the idle task was interrupted
// directly (not inside a softirq it was serving), else system time.
void account_process_tick(task_struct* p, int user_tick)
{
    if (user_tick)
        account_user_time(p, 1, 1);
    else if (p == this_rq()->idle && (preempt_count() & IRQ_BITS) == HARDIRQ_OFFSET)
        account_idle_time(1);
    else
        account_system_time(p, HARDIRQ_OFFSET, 1, 1);
}

void account_steal_ticks(unsigned long ticks) { account_steal_time(ticks); }

void account_idle_ticks(unsigned long ticks) { account_idle_time(ticks); }

// The group's totals: its exited threads plus every live thread.
void thread_group_cputime(task_struct* tsk, task_cputime* times)
{
    signal_struct* sig = tsk->sig_group;

    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;

    if (!pid_alive(tsk))
        return;

    // The run time of a thread that is on a CPU right now includes its
    // current slice when the scheduler can tell; else its total at the last
    // update is used.
    task_struct* t = tsk;
    do {
        times->utime += t->utime;
        times->stime += t->stime;
        times->sum_exec_runtime += task_sched_runtime(t);
        t = list_entry(t->group_threads.next, task_struct, group_threads);
    } while (t != tsk);
}

}  // extern "C"

// Splits the precise run time in the ratio of the sampled ticks.  The
// reported values never go down, whatever the sampling did.
static void cputime_adjust(const task_cputime* curr, cputime_pair* prev, unsigned long* ut,
                           unsigned long* st)
{
    unsigned long rtime = nsecs_to_jiffies(curr->sum_exec_runtime);

    if (prev->utime + prev->stime >= rtime)
        goto out;

    {
        unsigned long total = curr->utime + curr->stime;
        unsigned long stime;
        if (total == 0)
            stime = rtime;
        else
            stime = (unsigned long)((u64)curr->stime * rtime / (u32)total);

        prev->utime = max(prev->utime, rtime - stime);
        prev->stime = max(prev->stime, stime);
    }
out:
    *ut = prev->utime;
    *st = prev->stime;
}

extern "C" {

void task_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st)
{
    task_cputime cputime = {p->utime, p->stime, p->se.runtime_total};
    cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st)
{
    task_cputime cputime;
    thread_group_cputime(p, &cputime);
    cputime_adjust(&cputime, &p->sig_group->prev_cputime, ut, st);
}

}  // extern "C"

EXPORT_SYMBOL(kernel_cpustat);
EXPORT_SYMBOL(kstat);
