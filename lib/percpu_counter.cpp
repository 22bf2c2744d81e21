// Per-CPU counters.  The common add touches only this CPU's delta; folds,
// sets and exact sums take the counter's lock.
#include <drelm/percpu_counter.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>

extern "C" {

int percpu_counter_batch = 32;

// The lock class of lock debugging is not kept here.
int __percpu_counter_init(percpu_counter* fbc, s64 amount, void*)
{
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = alloc_percpu(s32);
    if (!fbc->counters)
        return -ENOMEM;
    return 0;
}

void percpu_counter_destroy(percpu_counter* fbc)
{
    if (!fbc->counters)
        return;
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter* fbc, s64 amount)
{
    int cpu;
    raw_spin_lock(&fbc->lock);
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
    raw_spin_unlock(&fbc->lock);
}

// A delta that reaches +-batch is folded into the count.  Counters updated
// from interrupt context need the caller to disable interrupts.
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch)
{
    s32* delta = this_cpu_ptr(fbc->counters);
    s64 count = *delta + amount;
    if (count >= batch || count <= -batch) {
        raw_spin_lock(&fbc->lock);
        fbc->count += count;
        *delta = 0;
        raw_spin_unlock(&fbc->lock);
    } else {
        *delta = (s32)count;
    }
}

s64 __percpu_counter_sum(percpu_counter* fbc)
{
    int cpu;
    raw_spin_lock(&fbc->lock);
    s64 ret = fbc->count;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    raw_spin_unlock(&fbc->lock);
    return ret;
}

// The exact sum is taken only when the rough count is too close to decide.
int percpu_counter_compare(percpu_counter* fbc, s64 rhs)
{
    s64 count = percpu_counter_read(fbc);
    s64 diff = count - rhs;
    if (diff < 0)
        diff = -diff;
    if (diff > (s64)percpu_counter_batch * num_online_cpus())
        return count > rhs ? 1 : -1;
    count = percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}

}  // extern "C"

static int __init percpu_counter_startup(void)
{
    percpu_counter_batch = max(32, (int)num_online_cpus() * 2);
    return 0;
}
device_initcall(percpu_counter_startup);
