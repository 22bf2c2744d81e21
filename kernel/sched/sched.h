// The scheduler's internal records: run queues and the class queues.
#pragma once

#include <drelm/sched.h>
#include <drelm/percpu.h>
#include <drelm/kernel.h>
#include <drelm/sched_clock.h>
#include <drelm/stop_machine.h>

struct root_domain;
struct sched_domain;

// The fair class's queue of one CPU.
struct cfs_rq {
    load_weight load;
    unsigned int nr_running;
    unsigned int all_running;
    u64 busy_clock;
    u64 min_vruntime;
    u64 min_vruntime_copy;
    rb_root timeline;
    rb_node* leftmost;
    fair_entity* curr;
    fair_entity* next;
    fair_entity* last;
    fair_entity* skip;
};

// The real-time class's queue of one CPU: one list per priority and a
// bitmap of the non-empty ones (bit 100 always set as a stop mark).
struct rt_rq {
    unsigned long bitmap[4];
    list_head queue[MAX_RT_PRIO];
    unsigned int rt_nr_running;
    struct {
        int curr;
        int next;
    } highest_prio;
    unsigned long rt_nr_migratory;
    unsigned long rt_nr_total;
    int overloaded;
    list_head pushable_tasks;
    int rt_throttled;
    u64 rt_time;
    s64 rt_runtime;
    raw_spinlock_t rt_runtime_lock;
};


#define CPU_LOAD_IDX_MAX 5

struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;
    unsigned long cpu_load[CPU_LOAD_IDX_MAX];
    unsigned long load_update_tick;
    int clock_skip;
    load_weight load;
    unsigned long load_updates;
    u64 switches;
    cfs_rq cfs;
    rt_rq rt;
    unsigned long uninterruptible;
    task_struct* curr;
    task_struct* idle;
    task_struct* stop;
    unsigned long balance_due;
    mm_struct* mm_to_drop;
    u64 clock;
    u64 task_clock;
    atomic_t nr_iowait;
    root_domain* root;
    sched_domain* domain;
    unsigned long power;
    unsigned char idle_at_tick;
    int post_schedule;
    int pushing;
    int push_target;
    cpu_stop_work push_work;
    int cpu;
    int online;
    list_head fair_tasks;
    u64 rt_busy;
    u64 rt_busy_stamp;
    u64 idle_since;
    u64 idle_avg;
    unsigned long calc_load_update;
    long load_active;
    task_struct* wake_queue;
};

DECLARE_PER_CPU_SHARED_ALIGNED(rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

extern "C" {
extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern const unsigned int sysctl_sched_features;
extern const unsigned int sysctl_sched_migration_cost;
extern unsigned long calc_load_update;

}

#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765u
#define NICE_0_LOAD 1024

#define SCHED_FEAT_GENTLE_FAIR_SLEEPERS (1u << 0)
#define SCHED_FEAT_START_DEBIT (1u << 1)
#define SCHED_FEAT_NEXT_BUDDY (1u << 2)
#define SCHED_FEAT_LAST_BUDDY (1u << 3)
#define SCHED_FEAT_CACHE_HOT_BUDDY (1u << 4)
#define SCHED_FEAT_WAKEUP_PREEMPTION (1u << 5)
#define SCHED_FEAT_ARCH_POWER (1u << 6)
#define SCHED_FEAT_LB_BIAS (1u << 9)
#define SCHED_FEAT_RT_RUNTIME_SHARE (1u << 14)
#define sched_feat(x) (sysctl_sched_features & SCHED_FEAT_##x)

static inline int fair_policy(int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}
static inline int rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

static inline int task_running(rq*, task_struct* p) { return p->on_cpu; }
static inline int task_current(rq* rq, task_struct* p) { return rq->curr == p; }
static inline int task_current_rq(rq* rq, task_struct* p) { return rq->curr == p; }
static inline int cpu_of(rq* rq) { return rq->cpu; }
static inline int task_on_rq_queued(task_struct* p) { return p->on_rq; }

static inline void inc_nr_running(rq* rq) { rq->nr_running++; }
static inline void dec_nr_running(rq* rq) { rq->nr_running--; }

static inline void update_load_add(load_weight* lw, unsigned long inc)
{
    lw->weight += inc;
    lw->inv_weight = 0;
}
static inline void update_load_sub(load_weight* lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}

rq* task_rq_lock(task_struct* p, unsigned long* flags);
void task_rq_unlock(rq* rq, task_struct* p, unsigned long* flags);
rq* __task_rq_lock(task_struct* p);
void __task_rq_unlock(rq* rq);
void double_rq_lock(rq* rq1, rq* rq2);
void double_rq_unlock(rq* rq1, rq* rq2);

extern "C" {
void enqueue_task(rq* rq, task_struct* p, int flags);
void dequeue_task(rq* rq, task_struct* p, int flags);
void update_rq_clock(rq* rq);
void activate_task(rq* rq, task_struct* p, int flags);
void deactivate_task(rq* rq, task_struct* p, int flags);
void check_preempt_curr(rq* rq, task_struct* p, int flags);
void set_load_weight(task_struct* p);
void init_cfs_rq(cfs_rq* cfs_rq);
void init_rt_rq(rt_rq* rt_rq, rq* rq);
void init_rt_rq_runtime(rt_rq* rt_rq);
void update_sysctl(void);
void sched_init_granularity(void);
void init_sched_fair_class(void);
void init_sched_rt_class(void);
u64 calc_delta_mine(unsigned long delta_exec, unsigned long weight, load_weight* lw);
u64 sched_slice(cfs_rq* cfs_rq, fair_entity* se);
void update_cpu_load_active(rq* this_rq);
void calc_load_account_active(rq* this_rq);
void idle_balance(int this_cpu, rq* this_rq);
}

// Task groups of the fair class: a single group here, so these do nothing.
extern "C" {
int alloc_fair_sched_group(void);
void free_fair_sched_group(void);
void unregister_fair_sched_group(void);
void init_cfs_bandwidth(void);
}
