// Load averages, the scheduler's system-wide counts, precise task runtimes
// and the task dumps of diagnostics.
#include "sched.h"
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <asm/atomic.h>
#include <asm/traps.h>
#include <drelm/export.h>
#include <asm/processor.h>

// Keeps three decaying averages of the number of active tasks in fixed point, reads exact task
// runtimes and prints tasks. Each CPU adds the change in its own count to calc_load_tasks; once an
// interval has passed, calc_global_load blends that total into avenrun, which get_avenrun scales
// for readers. The runtime functions hold the runqueue lock of the task they measure. The dumps
// all print through sched_show_task.
#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1)
// Each factor is the share of the old average kept per interval, out of 2048: 1884 keeps about 92
// percent, 2037 about 99.5 percent.
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

extern "C" {
unsigned long avenrun[3];
}
extern "C" {
atomic_t calc_load_tasks;
}

// Folds this CPU's count of active tasks into the global one, once per
// load interval.
extern "C" void calc_load_account_active(rq* this_rq)
{
    if (time_before(jiffies, this_rq->calc_load_update))
        return;
    long nr_active = this_rq->nr_running + (long)this_rq->uninterruptible;
    long delta = 0;
    // Only the difference since the last fold is added, so going from 3 to 5 adds 2 to the global
    // count.
    if (nr_active != this_rq->load_active) {
        delta = nr_active - this_rq->load_active;
        this_rq->load_active = nr_active;
    }
    if (delta)
        atomic_add(delta, &calc_load_tasks);
    this_rq->calc_load_update += LOAD_FREQ;
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    // Adding half of 2048 rounds to nearest. From load 0 with one active task (2048), EXP_1 gives
    // (2048 * 164 + 1024) >> 11 = 164, about 0.08.
    load *= exp;
    load += active * (FIXED_1 - exp);
    load += 1UL << (FSHIFT - 1);
    return load >> FSHIFT;
}

extern "C" {

// The CPUs fold up to ten ticks late; the averages move after that.
void calc_global_load(unsigned long)
{
    if (time_before(jiffies, calc_load_update + 10))
        return;
    long active = atomic_read(&calc_load_tasks);
    // The CPUs do not fold at the same instant, so a sum below zero is possible and counts as
    // none.
    active = active > 0 ? active * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, active);
    calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long* loads, unsigned long offset, int shift)
{
    loads[0] = (avenrun[0] + offset) << shift;
    loads[1] = (avenrun[1] + offset) << shift;
    loads[2] = (avenrun[2] + offset) << shift;
}

unsigned long nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned long this_cpu_load(void) { return this_rq()->cpu_load[0]; }

}  // extern "C"

static u64 do_task_delta_exec(task_struct* p, rq* rq)
{
    u64 ns = 0;
    // Only the running task has time not yet charged to it.
    if (task_current_rq(rq, p)) {
        update_rq_clock(rq);
        s64 delta = rq->task_clock - p->se.run_start;
        if ((s64)delta > 0)
            ns = delta;
    }
    return ns;
}

extern "C" {

unsigned long long task_delta_exec(task_struct* p)
{
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    u64 ns = do_task_delta_exec(p, rq);
    task_rq_unlock(rq, p, &flags);
    return ns;
}

unsigned long long task_sched_runtime(task_struct* p)
{
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    // Both parts are read under one hold of the lock, so time cannot move from one to the other in
    // between and be counted twice.
    u64 ns = p->se.runtime_total + do_task_delta_exec(p, rq);
    task_rq_unlock(rq, p, &flags);
    return ns;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Task dumps.

static const char stat_nam[] = "RSDTtZXxKWP";

extern "C" void sched_show_task(task_struct* p)
{
    unsigned long state = p->run_state;
    // State 0 gives R; otherwise the lowest set bit picks the letter, so state 2 gives index 2, D.
    // Bits past the string print a question mark.
    unsigned int idx = state ? __builtin_ctzl(state) + 1 : 0;
    printk(KERN_INFO "%-15.15s %c", p->exe_name, idx < sizeof(stat_nam) - 1 ? stat_nam[idx] : '?');
    if (state == TASK_RUNNING)
        printk(KERN_CONT " running  ");
    else
        printk(KERN_CONT " %08lx ", thread_saved_pc(p));
    pid_t ppid = 0;
    // The RCU read section keeps the parent's record readable if it exits meanwhile.
    rcu_read_lock();
    if (pid_alive(p) && p->birth_parent)
        ppid = task_pid_nr(p->birth_parent);
    rcu_read_unlock();
    printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, task_pid_nr(p), ppid,
           (unsigned long)task_thread_info(p)->flags);
    show_stack(p, nullptr);
}

extern "C" void show_state_filter(unsigned long state_filter)
{
    printk(KERN_INFO "  task                PC stack   pid father\n");
    read_lock(&tasklist_lock);
    task_struct *g, *p;
    for_each_process(g)
    {
        p = g;
        do {
            if (!state_filter || (p->run_state & state_filter))
                sched_show_task(p);
            p = list_entry(p->group_threads.next, task_struct, group_threads);
        } while (p != g);
    }
    read_unlock(&tasklist_lock);
}

extern "C" void dump_cpu_task(int cpu)
{
    printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_curr(cpu));
}

EXPORT_SYMBOL(avenrun);
