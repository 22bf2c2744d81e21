// Idle tasks of the CPUs that start after the boot CPU.
#include <drelm/sched.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/kernel.h>

static task_struct* idle_threads[NR_CPUS];

extern "C" {

// An idle task that is used again is reset first.
task_struct* idle_thread_get(unsigned int cpu)
{
    task_struct* tsk = idle_threads[cpu];
    if (!tsk)
        return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    init_idle(tsk, cpu);
    return tsk;
}

void __init idle_thread_set_boot_cpu(void) { idle_threads[smp_processor_id()] = current; }

void __init idle_threads_init(void)
{
    int boot_cpu = smp_processor_id();
    int cpu;
    for_each_possible_cpu(cpu)
    {
        if (cpu == boot_cpu || idle_threads[cpu])
            continue;
        task_struct* tsk = fork_idle(cpu);
        if (IS_ERR(tsk))
            printk(KERN_ERR "Failed to fork idle for CPU %u\n", cpu);
        else
            idle_threads[cpu] = tsk;
    }
}

}  // extern "C"
