// Cross-CPU function calls: a function queued on another CPU's call queue
// runs there in hard-interrupt context after an inter-processor interrupt.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/cpumask.h>
#include <drelm/preempt.h>

extern "C" {
typedef void (*smp_call_func_t)(void* info);

// One queued call.  Callers that must not allocate embed their own.
struct call_single_data {
    list_head list;
    smp_call_func_t func;
    void* info;
    u16 flags;
    u16 priv;
};
static_assert(sizeof(call_single_data) == 20);

// The request is in use and its function has not returned yet.
#define CSD_FLAG_LOCK 0x01

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait);
void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
int smp_call_function(smp_call_func_t func, void* info, int wait);
int on_each_cpu(smp_call_func_t func, void* info, int wait);
void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
void on_each_cpu_cond(bool (*cond_func)(int cpu, void* info), smp_call_func_t func, void* info,
                      bool wait, unsigned int gfp_flags);
void kick_all_cpus_sync(void);
void __smp_call_function_single(int cpu, call_single_data* data, int wait);
void generic_smp_call_function_single_interrupt(void);
void call_function_init(void);
void smp_send_reschedule(int cpu);
void smp_send_stop(void);
}

