// The real-time priority map of a root domain: for each level (invalid,
// idle, normal, then one per real-time priority) the CPUs whose most urgent
// queued task is at that level.  Read without locks by the other CPU.
#pragma once

#include <drelm/cpumask.h>
#include <drelm/sched.h>
#include <asm/atomic.h>

struct task_struct;

#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
    atomic_t count;
    cpumask mask;
};

struct cpupri {
    cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int cpu_to_pri[NR_CPUS];
};

int cpupri_find(cpupri* cp, task_struct* p, cpumask* lowest_mask);
void cpupri_set(cpupri* cp, int cpu, int pri);
int cpupri_init(cpupri* cp);
void cpupri_cleanup(cpupri* cp);
