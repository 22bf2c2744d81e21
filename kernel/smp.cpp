// Cross-CPU function calls.  A request is queued on the target CPU's call
// queue and an inter-processor interrupt makes the target run it; a locked
// bit hands the request back to its owner once the function has returned.
#include <drelm/smp.h>
#include <drelm/bug.h>
#include <drelm/cpu.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/spinlock.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <asm/smp-ops.h>

extern "C" bool early_boot_irqs_disabled;

namespace {

struct call_single_queue_t {
    list_head list;
    raw_spinlock_t lock;
};

struct call_function_data {
    call_single_data __percpu* csd;
    struct cpumask cpumask;
    struct cpumask cpumask_ipi;
};

}  // namespace

static DEFINE_PER_CPU_SHARED_ALIGNED(call_single_queue_t, call_single_queue);
static DEFINE_PER_CPU_SHARED_ALIGNED(call_single_data, csd_data);
static DEFINE_PER_CPU_SHARED_ALIGNED(call_function_data, cfd_data);

// Waits until the target has finished with an earlier use of the request.
static void csd_lock_wait(call_single_data* csd)
{
    while (READ_ONCE(csd->flags) & CSD_FLAG_LOCK)
        cpu_relax();
}

static void csd_lock(call_single_data* csd)
{
    csd_lock_wait(csd);
    csd->flags |= CSD_FLAG_LOCK;
    // The request must look locked before func and info are rewritten.
    smp_mb();
}

static void csd_unlock(call_single_data* csd)
{
    WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
    // The function's effects are visible before the owner may reuse it.
    smp_mb();
    WRITE_ONCE(csd->flags, csd->flags & ~CSD_FLAG_LOCK);
}

// A caller that spins for the other CPU with interrupts off can deadlock
// against that CPU doing the same.
static bool may_deadlock(void)
{
    return cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress;
}

static void send_call_function_ipi(const cpumask* mask)
{
    if (mp_ops)
        mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION);
}

static void generic_exec_single(int cpu, call_single_data* csd, int wait)
{
    call_single_queue_t* dst = &per_cpu(call_single_queue, cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&dst->lock, flags);
    bool ipi = list_empty(&dst->list);
    list_add_tail(&csd->list, &dst->list);
    raw_spin_unlock_irqrestore(&dst->lock, flags);
    // A queue that was not empty already has an interrupt on its way.
    if (ipi)
        send_call_function_ipi(cpumask_of(cpu));
    if (wait)
        csd_lock_wait(csd);
}

static void run_here(smp_call_func_t func, void* info)
{
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

extern "C" {

void generic_smp_call_function_single_interrupt(void)
{
    call_single_queue_t* q = this_cpu_ptr(&call_single_queue);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));

    LIST_HEAD(list);
    raw_spin_lock(&q->lock);
    list_replace_init(&q->list, &list);
    raw_spin_unlock(&q->lock);

    while (!list_empty(&list)) {
        call_single_data* csd = list_first_entry(&list, call_single_data, list);
        list_del(&csd->list);
        // Once unlocked the owner may reuse the request: read everything
        // needed before the call.
        u16 flags = csd->flags;
        csd->func(csd->info);
        if (flags & CSD_FLAG_LOCK)
            csd_unlock(csd);
    }
}

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait)
{
    WARN_ON_ONCE(may_deadlock());
    if (cpu == smp_processor_id()) {
        run_here(func, info);
        return 0;
    }
    if ((unsigned int)cpu >= (unsigned int)nr_cpu_ids || !cpu_online(cpu))
        return -ENXIO;

    call_single_data on_stack = {};
    call_single_data* csd = wait ? &on_stack : this_cpu_ptr(&csd_data);
    csd_lock(csd);
    csd->func = func;
    csd->info = info;
    generic_exec_single(cpu, csd, wait);
    return 0;
}

int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait)
{
    int cpu = smp_processor_id();
    if (cpumask_test_cpu(cpu, mask))
        return smp_call_function_single(cpu, func, info, wait);
    for_each_cpu_and(cpu, mask, cpu_online_mask)
        return smp_call_function_single(cpu, func, info, wait);
    return -ENXIO;
}

void __smp_call_function_single(int cpu, call_single_data* csd, int wait)
{
    WARN_ON_ONCE(may_deadlock() && wait);
    if (cpu == smp_processor_id()) {
        run_here(csd->func, csd->info);
        return;
    }
    csd_lock(csd);
    generic_exec_single(cpu, csd, wait);
}

void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait)
{
    int this_cpu = smp_processor_id();
    WARN_ON_ONCE(may_deadlock() && !early_boot_irqs_disabled);

    int cpu = cpumask_next_and(-1, mask, cpu_online_mask);
    if (cpu == this_cpu)
        cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (cpu >= nr_cpu_ids)
        return;
    int next_cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (next_cpu == this_cpu)
        next_cpu = cpumask_next_and(next_cpu, mask, cpu_online_mask);
    if (next_cpu >= nr_cpu_ids) {
        smp_call_function_single(cpu, func, info, wait);
        return;
    }

    call_function_data* cfd = this_cpu_ptr(&cfd_data);
    cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
    cpumask_clear_cpu(this_cpu, &cfd->cpumask);
    // The caller's mask may have changed under us.
    if (cpumask_empty(&cfd->cpumask))
        return;
    cpumask_copy(&cfd->cpumask_ipi, &cfd->cpumask);

    for_each_cpu(cpu, &cfd->cpumask)
    {
        call_single_data* csd = per_cpu_ptr(cfd->csd, cpu);
        csd_lock(csd);
        csd->func = func;
        csd->info = info;
        call_single_queue_t* dst = &per_cpu(call_single_queue, cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(&dst->lock, flags);
        list_add_tail(&csd->list, &dst->list);
        raw_spin_unlock_irqrestore(&dst->lock, flags);
    }
    send_call_function_ipi(&cfd->cpumask_ipi);

    if (wait) {
        for_each_cpu(cpu, &cfd->cpumask)
            csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
    }
}

int smp_call_function(smp_call_func_t func, void* info, int wait)
{
    smp_call_function_many(cpu_online_mask, func, info, wait);
    return 0;
}

int on_each_cpu(smp_call_func_t func, void* info, int wait)
{
    smp_call_function(func, info, wait);
    run_here(func, info);
    return 0;
}

void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait)
{
    smp_call_function_many(mask, func, info, wait);
    if (cpumask_test_cpu(smp_processor_id(), mask)) {
        local_irq_disable();
        func(info);
        local_irq_enable();
    }
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void* info), smp_call_func_t func, void* info,
                      bool wait, unsigned int)
{
    cpumask mask = {};
    int cpu;
    for_each_online_cpu(cpu)
        if (cond_func(cpu, info))
            cpumask_set_cpu(cpu, &mask);
    on_each_cpu_mask(&mask, func, info, wait);
}

static void do_nothing(void*) {}

void kick_all_cpus_sync(void)
{
    smp_mb();
    smp_call_function_many(cpu_online_mask, do_nothing, nullptr, true);
}

// The platform hook of "nosmp" and "maxcpus=0": nothing to switch off here.
void arch_disable_smp_support(void) {}

}  // extern "C"

static int hotplug_cfd(notifier_block*, unsigned long action, void* hcpu)
{
    int cpu = (long)hcpu;
    call_function_data* cfd = &per_cpu(cfd_data, cpu);
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        cpumask_clear(&cfd->cpumask);
        cpumask_clear(&cfd->cpumask_ipi);
        if (!cfd->csd) {
            cfd->csd = alloc_percpu(call_single_data);
            if (!cfd->csd)
                return notifier_from_errno(-ENOMEM);
        }
        break;
    }
    return NOTIFY_OK;
}

static notifier_block hotplug_cfd_notifier = {hotplug_cfd, nullptr, 0};

extern "C" void __init call_function_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
    {
        call_single_queue_t* q = &per_cpu(call_single_queue, cpu);
        raw_spin_lock_init(&q->lock);
        INIT_LIST_HEAD(&q->list);
    }
    hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, (void*)(long)smp_processor_id());
    register_cpu_notifier(&hotplug_cfd_notifier);
}
