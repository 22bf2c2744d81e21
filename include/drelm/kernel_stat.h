// Per-CPU statistics: interrupt and softirq counts, and the CPU time each
// CPU spent in each kind of work (in jiffies), as /proc/stat shows them.
#pragma once

#include <drelm/types.h>
#include <drelm/percpu.h>

enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

#define KSTAT_NR_SOFTIRQS 10

extern "C" {
struct task_struct;
struct task_cputime;

struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

// The first word is the CPU's total interrupt count.
struct kernel_stat {
    unsigned long irqs_sum;
    unsigned int softirqs[KSTAT_NR_SOFTIRQS];
};

DECLARE_PER_CPU(kernel_stat, kstat);
DECLARE_PER_CPU(kernel_cpustat, kernel_cpustat);

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);

void account_process_tick(task_struct* p, int user_tick);
void account_user_time(task_struct* p, unsigned long cputime, unsigned long cputime_scaled);
void account_system_time(task_struct* p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled);
void account_idle_time(unsigned long cputime);
void account_steal_time(unsigned long cputime);
void account_steal_ticks(unsigned long ticks);
void account_idle_ticks(unsigned long ticks);

void thread_group_cputime(task_struct* tsk, task_cputime* times);
void task_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st);
void thread_group_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st);
}

#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)
#define kstat_this_cpu (&__get_cpu_var(kstat))
#define kcpustat_this_cpu (&__get_cpu_var(kernel_cpustat))
