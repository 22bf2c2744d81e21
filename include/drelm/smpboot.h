// Per-CPU kernel threads that park while their CPU is not up, and the idle
// tasks of the CPUs.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

struct task_struct;

// One thread per CPU is made for each registered descriptor; the owner
// fills it in.
struct smp_hotplug_thread {
    task_struct** store;  // per-CPU slot holding each CPU's thread
    list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    void (*pre_unpark)(unsigned int cpu);
    bool selfparking;
    const char* thread_comm;
};

extern "C" {
int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread* plug_thread);
int smpboot_create_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);

task_struct* idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
}
