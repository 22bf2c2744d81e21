// Local-global locks.  No interrupt masking is involved: callers that need
// interrupts off turn them off themselves.
#include <drelm/lglock.h>
#include <drelm/cpumask.h>
#include <drelm/preempt.h>

extern "C" {

void lg_lock_init(lglock*, const char*)
{
    // The per-CPU lock words start out zero, which is the unlocked state.
}

void lg_local_lock(lglock* lg)
{
    _raw_spin_lock(per_cpu_ptr(lg->lock, smp_processor_id()));
}

void lg_local_unlock(lglock* lg)
{
    spin_unlock(per_cpu_ptr(lg->lock, smp_processor_id()));
}

void lg_local_lock_cpu(lglock* lg, int cpu)
{
    _raw_spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_local_unlock_cpu(lglock* lg, int cpu)
{
    spin_unlock(per_cpu_ptr(lg->lock, cpu));
}

// Both global takers go up the CPU numbers, so two of them cannot deadlock.
void lg_global_lock(lglock* lg)
{
    int cpu;
    for_each_possible_cpu(cpu)
        _raw_spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_global_unlock(lglock* lg)
{
    int cpu;
    for_each_possible_cpu(cpu)
        spin_unlock(per_cpu_ptr(lg->lock, cpu));
}

}
