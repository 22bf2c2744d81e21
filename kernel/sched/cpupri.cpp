// The real-time priority map.  Writers keep an order that lets lock-free
// readers trust a non-zero count: a CPU is added to a level's mask before
// the count rises, and the count drops before the CPU leaves the mask.
#include "cpupri.h"
#include <drelm/sched.h>
#include <drelm/string.h>
#include <asm/barrier.h>

static int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio == MAX_PRIO)
        return CPUPRI_IDLE;
    if (prio >= MAX_RT_PRIO)
        return CPUPRI_NORMAL;
    return MAX_RT_PRIO - prio + 1;
}

int cpupri_find(cpupri* cp, task_struct* p, cpumask* lowest_mask)
{
    int task_pri = convert_prio(p->prio);
    // The two most urgent levels have nothing below them worth taking.
    if (task_pri >= MAX_RT_PRIO)
        return 0;

    for (int idx = 0; idx < task_pri; idx++) {
        cpupri_vec* vec = &cp->pri_to_cpu[idx];
        int skip = 0;
        if (!atomic_read(&vec->count))
            skip = 1;
        smp_rmb();
        if (skip)
            continue;
        if (!cpumask_intersects(&p->cpus_allowed, &vec->mask))
            continue;
        if (lowest_mask) {
            cpumask_and(lowest_mask, &p->cpus_allowed, &vec->mask);
            // The mask may have emptied since the count was read.
            if (cpumask_empty(lowest_mask))
                continue;
        }
        return 1;
    }
    return 0;
}

void cpupri_set(cpupri* cp, int cpu, int newpri)
{
    int* currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    if (newpri == oldpri)
        return;

    if (newpri != CPUPRI_INVALID) {
        cpupri_vec* vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu(cpu, &vec->mask);
        smp_mb__before_atomic();
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        cpupri_vec* vec = &cp->pri_to_cpu[oldpri];
        atomic_dec(&vec->count);
        smp_mb__after_atomic();
        cpumask_clear_cpu(cpu, &vec->mask);
    }
    *currpri = newpri;
}

int cpupri_init(cpupri* cp)
{
    memset(cp, 0, sizeof(*cp));
    for (int i = 0; i < NR_CPUS; i++)
        cp->cpu_to_pri[i] = CPUPRI_INVALID;
    return 0;
}

void cpupri_cleanup(cpupri*) {}
