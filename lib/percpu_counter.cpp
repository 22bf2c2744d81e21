// Per-CPU counters.  The common add touches only this CPU's delta; folds,
// sets and exact sums take the counter's lock.  All of it runs with
// interrupts off: the devices' writeback counts are added to from interrupt
// context and under the page cache's interrupt-safe lock, so an interrupt
// may neither land between the read and the write of a delta nor meet the
// lock held by the context it interrupted, nor may another CPU, holding
// that interrupt's lock, wait for the counter's lock that an interrupted
// holder cannot give back.
#include <drelm/percpu_counter.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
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
    spin_lock_irqsave_guard guard(&fbc->lock);
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
}

// A delta that reaches +-batch is folded into the count.
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch)
{
    irq_save_guard irqs;
    s32* delta = this_cpu_ptr(fbc->counters);
    s64 count = *delta + amount;
    if (count >= batch || count <= -batch) {
        spin_lock_guard guard(&fbc->lock);
        fbc->count += count;
        *delta = 0;
    } else {
        *delta = (s32)count;
    }
}

s64 __percpu_counter_sum(percpu_counter* fbc)
{
    int cpu;
    spin_lock_irqsave_guard guard(&fbc->lock);
    s64 ret = fbc->count;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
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
