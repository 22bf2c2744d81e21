// Services of other parts of the kernel that the allocators use once they
// are linked in: CPU notifiers, cross-CPU calls and the system workqueue.
// The references are weak; each caller checks the address and does without
// (the running CPU alone, no periodic work) while a service is absent.
#pragma once

#include <drelm/cpumask.h>
#include <drelm/notifier.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>

extern "C" {
int register_cpu_notifier(notifier_block* nb) __attribute__((weak));
int on_each_cpu(void (*func)(void* info), void* info, int wait) __attribute__((weak));
void smp_call_function_many(const cpumask* mask, void (*func)(void* info), void* info, bool wait)
    __attribute__((weak));
bool schedule_work(work_struct* work) __attribute__((weak));
bool schedule_delayed_work(delayed_work* dwork, unsigned long delay) __attribute__((weak));
bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay)
    __attribute__((weak));
bool cancel_delayed_work_sync(delayed_work* dwork) __attribute__((weak));
void delayed_work_timer_fn(unsigned long data) __attribute__((weak));
extern workqueue_struct* system_wq __attribute__((weak));
}

// CPU events: 2 online, 3 up-prepare, 4 up-cancelled, 7 dead; 16 higher for
// the forms sent while tasks are frozen.
constexpr unsigned long CPU_ONLINE = 0x2;
constexpr unsigned long CPU_UP_PREPARE = 0x3;
constexpr unsigned long CPU_UP_CANCELED = 0x4;
constexpr unsigned long CPU_DOWN_PREPARE = 0x5;
constexpr unsigned long CPU_DOWN_FAILED = 0x6;
constexpr unsigned long CPU_DEAD = 0x7;
constexpr unsigned long CPU_TASKS_FROZEN = 0x10;

static inline void mm_register_cpu_notifier(notifier_block* nb)
{
    if (register_cpu_notifier)
        register_cpu_notifier(nb);
}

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
// with its interrupts off, through a cross-CPU call.  Without cross-CPU
// calls every CPU's turn runs here, with this CPU's interrupts off; that is
// sound only while the other CPUs do not use what func changes, as for a
// cache that is being created or destroyed.
static inline void mm_on_each_cpu(void (*func)(void* info, int cpu), void* info)
{
    mm_cpu_call call = {func, info};
    if (on_each_cpu) {
        on_each_cpu(mm_cpu_call_local, &call, 1);
        return;
    }
    unsigned long flags;
    int cpu;
    local_irq_save(flags);
    for_each_online_cpu(cpu)
        func(info, cpu);
    local_irq_restore(flags);
}

// Whether work can be queued on the system workqueue yet.
static inline bool mm_workqueue_up(void)
{
    return &system_wq && system_wq && schedule_work && schedule_delayed_work &&
           schedule_delayed_work_on && delayed_work_timer_fn;
}

// A delayed work item whose timer does not wake an idle CPU.
static inline void mm_init_deferrable_work(delayed_work* dwork, work_func_t func)
{
    INIT_DEFERRABLE_WORK(dwork, func);
}
