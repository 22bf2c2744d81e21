// Tree RCU's internal records: the flavours, their combining tree of
// quiescent-state masks and the per-CPU data with the segmented callback
// lists.
#pragma once

#include <drelm/rcupdate.h>
#include <drelm/completion.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/spinlock.h>
#include <drelm/threads.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

struct task_struct;
struct rcu_flavor_state;

// Grace-period numbers compare modulo 2^32.
static inline bool gp_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool gp_at_or_after(u32 a, u32 b) { return (s32)(a - b) >= 0; }

// Both flavours start here, so the counters wrap soon after boot.
constexpr u32 RCU_GP_INITIAL = 0xfffffed4u;

// The build supports one level: a single node covers both CPUs.
constexpr int RCU_NUM_LVLS_MAX = 1;
constexpr int RCU_NUM_NODES_MAX = 1;
constexpr int RCU_FANOUT_LEAF_DEFAULT = 16;
constexpr int RCU_FANOUT = 32;

// Requests to the grace-period thread.
constexpr int RCU_GP_START = 1;
constexpr int RCU_GP_FORCE = 2;

// The idle-tracking record: nesting of task level (bits 56-62) and interrupt
// levels, and a counter that is even exactly while the CPU is idle.
struct rcu_dynticks {
    s64 nesting;
    int nmi_nesting;
    atomic_t counter;
};

constexpr s64 DYNTICK_TASK_NEST_VALUE = 0x0100000000000000LL;
constexpr s64 DYNTICK_TASK_NEST_MASK = 0x7f00000000000000LL;
constexpr s64 DYNTICK_TASK_FLAG = 0x0040000000000000LL;
constexpr s64 DYNTICK_TASK_EXIT_IDLE = DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG;

struct rcu_tree_node {
    spinlock_t lock;
    u32 gp_started;
    u32 gp_completed;
    unsigned long qs_mask;
    unsigned long qs_mask_init;
    unsigned long parent_mask;
    int cpu_low;
    int cpu_high;
    u8 grpnum;
    u8 level;
    rcu_tree_node* parent;
    spinlock_t fqs_lock;
};

// Segments of a CPU's callback list.
enum {
    RCU_DONE_TAIL,
    RCU_WAIT_TAIL,
    RCU_NEXT_READY_TAIL,
    RCU_NEXT_TAIL,
    RCU_NEXT_SIZE,
};

struct rcu_cpu_data {
    u32 gp_completed;
    u32 gp_started;
    bool qs_passed;
    bool qs_wanted;
    bool been_online;
    rcu_tree_node* leaf;
    unsigned long leaf_mask;

    rcu_head* cb_list;
    rcu_head** cb_tails[RCU_NEXT_SIZE];
    u32 cb_gp[RCU_NEXT_SIZE];
    long qlen_lazy;
    long qlen;
    long qlen_last_fqs_check;
    unsigned long force_count_snap;
    long batch_limit;

    struct rcu_dynticks* dynticks;
    int dynticks_snap;
    rcu_head barrier_head;
    int cpu;
    rcu_flavor_state* rsp;
};

struct rcu_flavor_state {
    rcu_tree_node node[RCU_NUM_NODES_MAX];
    rcu_tree_node* level[RCU_NUM_LVLS_MAX];
    int levelcnt[5];
    u8 levelspread[RCU_NUM_LVLS_MAX];
    rcu_cpu_data __percpu* rda;
    call_rcu_func_t call;

    u32 gp_started;
    u32 gp_completed;
    task_struct* gp_kthread;
    wait_queue_head gp_wq;
    int gp_requests;
    mutex onoff_mutex;

    mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    completion barrier_completion;
    unsigned long barrier_sequence;

    atomic_t expedited_start;
    atomic_t expedited_done;

    unsigned long force_count;
    unsigned long gp_start_time;
    unsigned long stall_deadline;
    const char* name;
    list_head flavors;
};

extern rcu_flavor_state rcu_sched_state;
extern rcu_flavor_state rcu_bh_state;
extern list_head rcu_struct_flavors;
extern int rcu_scheduler_fully_active;
extern "C" int rcu_cpu_stall_suppress;
extern int rcu_num_lvls;
extern int rcu_num_nodes;

DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(rcu_cpu_data, rcu_sched_data);
DECLARE_PER_CPU(rcu_cpu_data, rcu_bh_data);

#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)

static inline rcu_tree_node* rcu_get_root(rcu_flavor_state* rsp) { return &rsp->node[0]; }

static inline bool rcu_gp_in_progress(const rcu_flavor_state* rsp)
{
    return READ_ONCE(rsp->gp_completed) != READ_ONCE(rsp->gp_started);
}

// Leaves are the last level; with one level the root is the only leaf.
#define rcu_for_each_node_breadth_first(rsp, rnp)                             \
    for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp)                                      \
    for ((rnp) = (rsp)->level[rcu_num_lvls - 1]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)

// Shared between the tree, idle tracking and the helpers.
void force_quiescent_state(rcu_flavor_state* rsp);
void check_cpu_stall(rcu_flavor_state* rsp, rcu_cpu_data* rdp);
void record_gp_stall_check_time(rcu_flavor_state* rsp);
int rcu_is_cpu_rrupt_from_idle(void);
extern "C" int rcu_jiffies_till_stall_check(void);
