// Services of other parts of the kernel that the allocators use: CPU
// notifiers, cross-CPU calls and the system workqueue, which start up
// after the allocators do.
#pragma once

#include <drelm/cpu.h>
#include <drelm/cpumask.h>
#include <drelm/notifier.h>
#include <drelm/smp.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>

static inline void mm_register_cpu_notifier(notifier_block* nb) { register_cpu_notifier(nb); }

struct mm_cpu_call {
    void (*func)(void* info, int cpu);
    void* info;
};

static inline void mm_cpu_call_local(void* arg)
{
    mm_cpu_call* call = (mm_cpu_call*)arg;
    call->func(call->info, smp_processor_id());
}

// Runs func(info, cpu) for every online CPU and waits: on that CPU itself,
// with its interrupts off, through a cross-CPU call.
static inline void mm_on_each_cpu(void (*func)(void* info, int cpu), void* info)
{
    mm_cpu_call call = {func, info};
    on_each_cpu(mm_cpu_call_local, &call, 1);
}

// Whether work can be queued on the system workqueue yet.
static inline bool mm_workqueue_up(void) { return system_wq != nullptr; }

// A delayed work item whose timer does not wake an idle CPU.
static inline void mm_init_deferrable_work(delayed_work* dwork, work_func_t func)
{
    INIT_DEFERRABLE_WORK(dwork, func);
}
