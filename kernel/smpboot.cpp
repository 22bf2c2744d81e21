// Idle tasks of the CPUs that start after the boot CPU, and the per-CPU
// "hotplug" threads: one thread per CPU for each registered descriptor,
// created parked and unparked once their CPU is up.
#include <drelm/smpboot.h>
#include <drelm/sched.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/slab.h>
#include <drelm/bug.h>
#include <drelm/cpu.h>

static DEFINE_PER_CPU(task_struct*, idle_threads);

extern "C" {

// An idle task that is used again is reset first.
task_struct* idle_thread_get(unsigned int cpu)
{
    task_struct* tsk = *per_cpu_ptr(&idle_threads, cpu);
    if (!tsk)
        return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    init_idle(tsk, cpu);
    return tsk;
}

void __init idle_thread_set_boot_cpu(void) { *per_cpu_ptr(&idle_threads, smp_processor_id()) = current; }

void __init idle_threads_init(void)
{
    unsigned int boot_cpu = smp_processor_id();
    int cpu;
    for_each_possible_cpu(cpu)
    {
        if ((unsigned int)cpu == boot_cpu || *per_cpu_ptr(&idle_threads, cpu))
            continue;
        task_struct* tsk = fork_idle(cpu);
        if (IS_ERR(tsk))
            printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
        else
            *per_cpu_ptr(&idle_threads, cpu) = tsk;
    }
}

}  // extern "C"

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

namespace {

enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE,
    HP_THREAD_PARKED,
};

struct percpu_thread_ctx {
    unsigned int cpu;
    unsigned int status;
    smp_hotplug_thread* ht;
};

void check_on_cpu(unsigned int cpu)
{
    // A per-CPU thread that runs elsewhere would do its CPU's work on the
    // wrong CPU's data.
    BUG_ON((unsigned int)smp_processor_id() != cpu);
}

int smpboot_thread_fn(void* data)
{
    percpu_thread_ctx* td = static_cast<percpu_thread_ctx*>(data);
    smp_hotplug_thread* ht = td->ht;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            set_current_state(TASK_RUNNING);
            if (ht->cleanup)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }

        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                check_on_cpu(td->cpu);
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }

        check_on_cpu(td->cpu);

        switch (td->status) {
        case HP_THREAD_NONE:
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            break;
        case HP_THREAD_PARKED:
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            break;
        }

        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(smp_hotplug_thread* ht, unsigned int cpu)
{
    task_struct* tsk = *per_cpu_ptr(ht->store, cpu);
    if (tsk)
        return 0;

    percpu_thread_ctx* td = static_cast<percpu_thread_ctx*>(kzalloc(sizeof(*td), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return PTR_ERR(tsk);
    }
    get_task_struct(tsk);
    *per_cpu_ptr(ht->store, cpu) = tsk;
    if (ht->create) {
        // The owner's set-up runs against a thread that sits parked.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            warn_slowpath_null("kernel/smpboot", __LINE__);
        else
            ht->create(cpu);
    }
    return 0;
}

void smpboot_unpark_thread(smp_hotplug_thread* ht, unsigned int cpu)
{
    task_struct* tsk = *per_cpu_ptr(ht->store, cpu);
    if (ht->pre_unpark)
        ht->pre_unpark(cpu);
    kthread_unpark(tsk);
}

void smpboot_destroy_threads(smp_hotplug_thread* ht)
{
    int cpu;
    for_each_possible_cpu(cpu)
    {
        task_struct* tsk = *per_cpu_ptr(ht->store, cpu);
        if (tsk) {
            kthread_stop(tsk);
            put_task_struct(tsk);
            *per_cpu_ptr(ht->store, cpu) = nullptr;
        }
    }
}

}  // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
    smp_hotplug_thread* cur;
    int ret = 0;

    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list)
    {
        ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            break;
    }
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

void smpboot_unpark_threads(unsigned int cpu)
{
    smp_hotplug_thread* cur;

    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list) smpboot_unpark_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread)
{
    int cpu;
    int ret = 0;

    // CPUs stay as they are while the threads are made.
    cpu_maps_update_begin();
    mutex_lock(&smpboot_threads_lock);
    for_each_online_cpu(cpu)
    {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
        smpboot_unpark_thread(plug_thread, cpu);
    }
    list_add(&plug_thread->list, &hotplug_threads);
out:
    mutex_unlock(&smpboot_threads_lock);
    cpu_maps_update_done();
    return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread* plug_thread)
{
    cpu_maps_update_begin();
    mutex_lock(&smpboot_threads_lock);
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    mutex_unlock(&smpboot_threads_lock);
    cpu_maps_update_done();
}

}  // extern "C"
