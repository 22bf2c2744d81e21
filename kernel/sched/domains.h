// Scheduling domains, their groups and the root domains that run queues
// belong to; shared by the domain builder, the load balancer and the
// real-time class.
#pragma once

#include "cpupri.h"
#include <drelm/cpumask.h>
#include <drelm/percpu.h>
#include <drelm/types.h>
#include <asm/atomic.h>

struct rq;

struct root_domain {
    atomic_t refcount;
    atomic_t rt_overloaded;
    rcu_head rcu;
    cpumask span;
    cpumask online;
    cpumask rt_overload_mask;
    cpupri cpupri;
};

struct sched_group_power {
    atomic_t ref;
    unsigned int power;
    unsigned int power_orig;
    unsigned long next_update;
    atomic_t nr_busy_cpus;
    cpumask balance_mask;
};

struct sched_group {
    sched_group* next;
    atomic_t ref;
    unsigned int group_weight;
    sched_group_power* sgp;
    cpumask span;
};

struct sched_domain {
    sched_domain* parent;
    sched_domain* child;
    sched_group* groups;
    unsigned int interval_min;
    unsigned int interval_max;
    unsigned int busy_multiplier;
    unsigned int imbalance_percent;
    unsigned int hot_tries;
    unsigned int busy_index;
    unsigned int idle_index;
    unsigned int newidle_index;
    unsigned int wake_index;
    unsigned int forkexec_index;
    unsigned int thread_gain;
    int flags;
    int level;
    unsigned long balanced_at;
    unsigned int balance_period;
    unsigned int failures;
    u64 updated_at;
    union {
        void* private_data;
        rcu_head rcu;
    };
    unsigned int span_count;
    cpumask span;
};

// Domain flags.
#define SD_LOAD_BALANCE 0x0001
// SD_BALANCE_NEWIDLE, _EXEC, _FORK and _WAKE come from the scheduler header.
#define SD_WAKE_AFFINE 0x0020
#define SD_SHARE_CPUPOWER 0x0080
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000

#define SCHED_POWER_SHIFT 10
#define SCHED_POWER_SCALE (1L << SCHED_POWER_SHIFT)

// Idle types of a balancing pass.
enum cpu_idle_type {
    CPU_IDLE,
    CPU_NOT_IDLE,
    CPU_NEWLY_IDLE,
};

extern root_domain def_root_domain;
extern unsigned long max_load_balance_interval;

static inline cpumask* sched_domain_span(sched_domain* sd) { return &sd->span; }
static inline cpumask* sched_group_cpus(sched_group* sg) { return &sg->span; }
static inline cpumask* sched_group_mask(sched_group* sg) { return &sg->sgp->balance_mask; }

// The domains of a CPU from the lowest upwards; read under RCU-sched.
#define for_each_domain(cpu, __sd) for (__sd = READ_ONCE(cpu_rq(cpu)->domain); __sd; __sd = __sd->parent)

int group_balance_cpu(sched_group* sg);
void rq_attach_root(rq* rq, root_domain* rd);
void init_defrootdomain(void);
void set_rq_online(rq* rq);
void set_rq_offline(rq* rq);
// The highest domain of a CPU whose CPUs share its last-level cache, if any.
DECLARE_PER_CPU(sched_domain*, sd_llc);

// Load balancing.
void update_group_power(sched_domain* sd, int cpu);
void sched_avg_update(rq* rq);
void update_max_interval(void);
void run_rebalance_domains_init(void);
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
unsigned long cpu_avg_load_per_task(int cpu);
unsigned long power_of(int cpu);

// The platform's say in the balancer and the domain builder; this one
// keeps the defaults.
extern "C" {
void trigger_load_balance(rq* rq, int cpu);
unsigned long arch_scale_freq_power(sched_domain* sd, int cpu);
unsigned long default_scale_freq_power(sched_domain* sd, int cpu);
unsigned long default_scale_smt_power(sched_domain* sd, int cpu);
unsigned long arch_scale_smt_power(sched_domain* sd, int cpu);
int arch_update_cpu_topology(void);
int arch_sd_sibling_asym_packing(void);

// Domain sets built by hand (kernel/sched/topology.cpp).
cpumask* alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask* doms, unsigned int ndoms);
void partition_sched_domains(int ndoms_new, cpumask* doms_new, int* dattr_new);
}

// The real-time class's hooks into its run queue's root domain.
void init_sched_rt_class(void);
void init_rt_bandwidth_default(void);
