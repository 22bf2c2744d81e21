// CPU bring-up and the CPU notifier chain through which per-CPU services
// prepare for a CPU that is about to start.
#pragma once

#include <drelm/cpumask.h>
#include <drelm/notifier.h>

// Events sent along the CPU chain; the argument is the CPU number.
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000A
// The frozen variant of an event; listeners ignore this bit.
#define CPU_TASKS_FROZEN 0x0010
#define CPU_ONLINE_FROZEN (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_STARTING_FROZEN (CPU_STARTING | CPU_TASKS_FROZEN)

// Priorities of the chain's listeners that depend on each other's order.
#define CPU_PRI_SCHED_ACTIVE 0x7fffffff
#define CPU_PRI_MIGRATION 10
#define CPU_PRI_WORKQUEUE_UP 5
#define CPU_PRI_SCHED_INACTIVE (-0x7fffffff)

extern "C" {
extern unsigned int setup_max_cpus;
extern const unsigned long cpu_all_bits[1];
extern const unsigned long cpu_bit_bitmap[33][1];

int register_cpu_notifier(notifier_block* nb);
int __cpu_notify(unsigned long val, void* v, int nr_to_call, int* nr_calls);
void notify_cpu_starting(unsigned int cpu);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
int cpu_up(unsigned int cpu);
void smp_init(void);
int setup_nr_cpu_ids(void);
void init_cpu_present(const cpumask* src);
void init_cpu_possible(const cpumask* src);
void init_cpu_online(const cpumask* src);
void arch_disable_smp_support(void);
}

// Hot-unplug never happens, so readers of the online mask need no lock.
static inline void get_online_cpus(void) {}
static inline void put_online_cpus(void) {}
