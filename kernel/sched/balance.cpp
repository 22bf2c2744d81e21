// Load balancing of fair tasks between the CPUs over the scheduling
// domains: periodically from the scheduler softirq, when a CPU is about to
// go idle, and by pushing a busy CPU's running task from its stopper when
// balancing keeps failing.  Also the CPU capacities and load history.
#include "sched.h"
#include "domains.h"
#include <drelm/bug.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/math64.h>
#include <drelm/rcupdate.h>
#include <drelm/softirq.h>
#include <drelm/stop_machine.h>
#include <drelm/time.h>

namespace {

constexpr unsigned int sysctl_sched_nr_migrate = 32;
constexpr unsigned int sched_nr_migrate_break = 32;
constexpr u64 sched_avg_period_ns = 1000ull * NSEC_PER_MSEC / 2;

enum {
    LBF_ALL_PINNED = 0x01,
    LBF_NEED_BREAK = 0x02,
    LBF_SOME_PINNED = 0x04,
};

struct lb_env {
    sched_domain* sd;
    rq* src_rq;
    int src_cpu;
    int dst_cpu;
    rq* dst_rq;
    cpumask* dst_grpmask;
    int new_dst_cpu;
    cpu_idle_type idle;
    long imbalance;
    cpumask* cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
};

struct sg_lb_stats {
    unsigned long avg_load;
    unsigned long group_load;
    unsigned long sum_nr_running;
    unsigned long sum_weighted_load;
    unsigned long group_capacity;
    unsigned long idle_cpus;
    unsigned long group_weight;
    int group_imb;
    int group_has_capacity;
};

struct sd_lb_stats {
    sched_group* busiest;
    sched_group* this_group;
    unsigned long total_load;
    unsigned long total_pwr;
    unsigned long avg_load;
    unsigned long this_load;
    unsigned long this_load_per_task;
    unsigned long this_nr_running;
    unsigned long this_has_capacity;
    unsigned int this_idle_cpus;
    unsigned int busiest_idle_cpus;
    unsigned long max_load;
    unsigned long busiest_load_per_task;
    unsigned long busiest_nr_running;
    unsigned long busiest_group_capacity;
    unsigned long busiest_has_capacity;
    unsigned int busiest_group_weight;
    int group_imb;
};

}  // namespace

unsigned long max_load_balance_interval = HZ / 10;

static DEFINE_PER_CPU(cpumask, load_balance_tmpmask);
static DEFINE_SPINLOCK(balancing);

// ---------------------------------------------------------------------------
// Loads and capacities.

static unsigned long weighted_cpuload(int cpu) { return cpu_rq(cpu)->load.weight; }

unsigned long power_of(int cpu) { return cpu_rq(cpu)->power; }

// A low guess of a CPU's load, for a CPU load may be taken from.
unsigned long source_load(int cpu, int type)
{
    rq* rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    return min(rq->cpu_load[type - 1], total);
}

// A high guess of a CPU's load, for a CPU load may be moved to.
unsigned long target_load(int cpu, int type)
{
    rq* rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    return max(rq->cpu_load[type - 1], total);
}

unsigned long cpu_avg_load_per_task(int cpu)
{
    rq* rq = cpu_rq(cpu);
    unsigned long nr_running = READ_ONCE(rq->nr_running);
    return nr_running ? rq->load.weight / nr_running : 0;
}

void sched_avg_update(rq* rq)
{
    while ((s64)(rq->clock - rq->rt_busy_stamp) > (s64)sched_avg_period_ns) {
        rq->rt_busy_stamp += sched_avg_period_ns;
        rq->rt_busy /= 2;
    }
}

extern "C" {
unsigned long arch_scale_freq_power(sched_domain*, int) { return SCHED_POWER_SCALE; }
unsigned long default_scale_freq_power(sched_domain*, int) { return SCHED_POWER_SCALE; }
unsigned long default_scale_smt_power(sched_domain* sd, int)
{
    return sd->thread_gain / sd->span_count;
}
unsigned long arch_scale_smt_power(sched_domain* sd, int cpu) { return default_scale_smt_power(sd, cpu); }
}

// The share of the last averaging period that real-time work left to fair
// tasks, scaled to 1024.
static unsigned long scale_rt_power(int cpu)
{
    rq* rq = cpu_rq(cpu);
    u64 age_stamp = READ_ONCE(rq->rt_busy_stamp);
    u64 avg = READ_ONCE(rq->rt_busy);
    u64 total = sched_avg_period_ns + (rq->clock - age_stamp);
    if (unlikely(total < avg))
        return 0;
    u64 available = total - avg;
    if (unlikely((s64)total < SCHED_POWER_SCALE))
        total = SCHED_POWER_SCALE;
    total >>= SCHED_POWER_SHIFT;
    return div64_u64(available, total);
}

static void update_cpu_power(sched_domain* sd, int cpu)
{
    unsigned long weight = sd->span_count;
    unsigned long power = SCHED_POWER_SCALE;
    sched_group* sdg = sd->groups;

    if ((sd->flags & SD_SHARE_CPUPOWER) && weight > 1)
        power = arch_scale_smt_power(sd, cpu) & 0x3fffff;
    sdg->sgp->power_orig = power;

    power *= arch_scale_freq_power(sd, cpu);
    power >>= SCHED_POWER_SHIFT;
    power *= scale_rt_power(cpu);
    power >>= SCHED_POWER_SHIFT;
    if (!power)
        power = 1;
    cpu_rq(cpu)->power = power;
    sdg->sgp->power = power;
}

void update_group_power(sched_domain* sd, int cpu)
{
    sched_domain* child = sd->child;
    sched_group* sdg = sd->groups;
    unsigned long interval = msecs_to_jiffies(sd->balance_period);
    interval = clamp(interval, 1UL, max_load_balance_interval);
    sdg->sgp->next_update = jiffies + interval;

    if (!child) {
        update_cpu_power(sd, cpu);
        return;
    }
    unsigned long power = 0;
    if (child->flags & SD_OVERLAP) {
        int i;
        for_each_cpu(i, sched_group_cpus(sdg)) power += power_of(i);
    } else {
        sched_group* group = child->groups;
        do {
            power += group->sgp->power;
            group = group->next;
        } while (group != child->groups);
    }
    sdg->sgp->power_orig = sdg->sgp->power = power;
}

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// A group whose power is below one CPU but which shares capacity among
// threads still counts as one CPU when it is close enough.
static bool fix_small_capacity(sched_domain* sd, sched_group* group)
{
    if (!(sd->flags & SD_SHARE_CPUPOWER))
        return false;
    return group->sgp->power * 32 > group->sgp->power_orig * 29;
}

// ---------------------------------------------------------------------------
// Moving tasks.

static cfs_rq* cfs_rq_of_task(task_struct* p) { return &task_rq(p)->cfs; }

static bool task_hot(task_struct* p, u64 now, sched_domain*)
{
    if (p->sched_class != &fair_sched_class)
        return false;
    if (unlikely(p->policy == SCHED_IDLE))
        return false;
    // Buddies are likely cache-hot.
    if (sched_feat(CACHE_HOT_BUDDY) && this_rq()->nr_running &&
        (&p->se == cfs_rq_of_task(p)->next || &p->se == cfs_rq_of_task(p)->last))
        return true;
    s64 delta = now - p->se.run_start;
    return delta < (s64)sysctl_sched_migration_cost;
}

static bool can_migrate_task(task_struct* p, lb_env* env)
{
    if (!cpumask_test_cpu(env->dst_cpu, &p->cpus_allowed)) {
        if (!env->dst_grpmask || (env->flags & LBF_SOME_PINNED))
            return false;
        int cpu;
        for_each_cpu_and(cpu, env->dst_grpmask, &p->cpus_allowed)
        {
            env->flags |= LBF_SOME_PINNED;
            env->new_dst_cpu = cpu;
            break;
        }
        return false;
    }
    env->flags &= ~LBF_ALL_PINNED;

    if (task_running(env->src_rq, p))
        return false;

    bool hot = task_hot(p, env->src_rq->task_clock, env->sd);
    return !hot || env->sd->failures > env->sd->hot_tries;
}

static void move_task(task_struct* p, lb_env* env)
{
    deactivate_task(env->src_rq, p, 0);
    set_task_cpu(p, env->dst_cpu);
    activate_task(env->dst_rq, p, 0);
    check_preempt_curr(env->dst_rq, p, 0);
}

// Moves up to env->imbalance weighted load; both run queues locked.
static int move_tasks(lb_env* env)
{
    list_head* tasks = &env->src_rq->fair_tasks;
    int pulled = 0;

    if (env->imbalance <= 0)
        return 0;

    while (!list_empty(tasks)) {
        task_struct* p = list_first_entry(tasks, task_struct, se.list_node);
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += sched_nr_migrate_break;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        if (!can_migrate_task(p, env) || (long)(p->se.load.weight / 2) > env->imbalance) {
            list_move_tail(&p->se.list_node, tasks);
            continue;
        }
        move_task(p, env);
        pulled++;
        env->imbalance -= p->se.load.weight;
        if (env->imbalance <= 0)
            break;
    }
    return pulled;
}

// Moves one task that may go; the active balance's single move.
static int move_one_task(lb_env* env)
{
    task_struct* p;
    list_for_each_entry(p, &env->src_rq->fair_tasks, se.list_node)
    {
        if (!can_migrate_task(p, env))
            continue;
        move_task(p, env);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Statistics and the busiest group.

static int get_sd_load_idx(sched_domain* sd, cpu_idle_type idle)
{
    switch (idle) {
    case CPU_NOT_IDLE:
        return sd->busy_index;
    case CPU_NEWLY_IDLE:
        return sd->newidle_index;
    default:
        return sd->idle_index;
    }
}

static unsigned long group_capacity_of(sched_domain* sd, sched_group* group)
{
    unsigned long cap = DIV_ROUND_CLOSEST(group->sgp->power, SCHED_POWER_SCALE);
    if (!cap)
        cap = fix_small_capacity(sd, group);
    return cap;
}

static void update_sg_lb_stats(lb_env* env, sched_group* group, int load_idx, int local_group, int* balance,
                               sg_lb_stats* sgs)
{
    unsigned long max_cpu_load = 0, min_cpu_load = ~0UL;
    unsigned long max_nr_running = 0, min_nr_running = ~0UL;
    unsigned int balance_cpu = (unsigned int)-1, first_idle_cpu = 0;
    int i;

    if (local_group)
        balance_cpu = group_balance_cpu(group);

    for_each_cpu_and(i, sched_group_cpus(group), env->cpus)
    {
        unsigned long nr_running = cpu_rq(i)->nr_running;
        unsigned long load;
        if (local_group) {
            if (idle_cpu(i) && !first_idle_cpu && cpumask_test_cpu(i, sched_group_mask(group))) {
                first_idle_cpu = 1;
                balance_cpu = i;
            }
            load = target_load(i, load_idx);
        } else {
            load = source_load(i, load_idx);
            if (load > max_cpu_load)
                max_cpu_load = load;
            if (min_cpu_load > load)
                min_cpu_load = load;
            if (nr_running > max_nr_running)
                max_nr_running = nr_running;
            if (min_nr_running > nr_running)
                min_nr_running = nr_running;
        }
        sgs->group_load += load;
        sgs->sum_nr_running += nr_running;
        sgs->sum_weighted_load += weighted_cpuload(i);
        if (idle_cpu(i))
            sgs->idle_cpus++;
    }

    // Only one CPU of the local group balances at this level.
    if (local_group) {
        if (env->idle != CPU_NEWLY_IDLE) {
            if (balance_cpu != (unsigned int)env->dst_cpu) {
                *balance = 0;
                return;
            }
            update_group_power(env->sd, env->dst_cpu);
        } else if (time_after_eq(jiffies, group->sgp->next_update)) {
            update_group_power(env->sd, env->dst_cpu);
        }
    }

    sgs->avg_load = (sgs->group_load * SCHED_POWER_SCALE) / group->sgp->power;

    unsigned long avg_load_per_task = 0;
    if (sgs->sum_nr_running)
        avg_load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
    if ((max_cpu_load - min_cpu_load) >= avg_load_per_task && (max_nr_running - min_nr_running) > 1)
        sgs->group_imb = 1;

    sgs->group_capacity = group_capacity_of(env->sd, group);
    sgs->group_weight = group->group_weight;
    if (sgs->group_capacity > sgs->sum_nr_running)
        sgs->group_has_capacity = 1;
}

static bool update_sd_pick_busiest(lb_env* env, sd_lb_stats* sds, sched_group* sg, sg_lb_stats* sgs)
{
    if (sgs->avg_load <= sds->max_load)
        return false;
    if (sgs->sum_nr_running > sgs->group_capacity)
        return true;
    if (sgs->group_imb)
        return true;
    if ((env->sd->flags & SD_ASYM_PACKING) && sgs->sum_nr_running &&
        env->dst_cpu < (int)cpumask_first(sched_group_cpus(sg))) {
        if (!sds->busiest)
            return true;
        if (cpumask_first(sched_group_cpus(sds->busiest)) > cpumask_first(sched_group_cpus(sg)))
            return true;
    }
    return false;
}

static void update_sd_lb_stats(lb_env* env, int* balance, sd_lb_stats* sds)
{
    sched_domain* child = env->sd->child;
    sched_group* sg = env->sd->groups;
    int load_idx = get_sd_load_idx(env->sd, env->idle);
    int prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);

    do {
        int local_group = cpumask_test_cpu(env->dst_cpu, sched_group_cpus(sg));
        sg_lb_stats sgs = {};
        update_sg_lb_stats(env, sg, load_idx, local_group, balance, &sgs);
        if (local_group && !*balance)
            return;

        sds->total_load += sgs.group_load;
        sds->total_pwr += sg->sgp->power;

        if (prefer_sibling && !local_group && sds->this_has_capacity)
            sgs.group_capacity = min(sgs.group_capacity, 1UL);

        if (local_group) {
            sds->this_load = sgs.avg_load;
            sds->this_group = sg;
            sds->this_nr_running = sgs.sum_nr_running;
            sds->this_load_per_task = sgs.sum_weighted_load;
            sds->this_has_capacity = sgs.group_has_capacity;
            sds->this_idle_cpus = sgs.idle_cpus;
        } else if (update_sd_pick_busiest(env, sds, sg, &sgs)) {
            sds->max_load = sgs.avg_load;
            sds->busiest = sg;
            sds->busiest_nr_running = sgs.sum_nr_running;
            sds->busiest_idle_cpus = sgs.idle_cpus;
            sds->busiest_group_capacity = sgs.group_capacity;
            sds->busiest_load_per_task = sgs.sum_weighted_load;
            sds->busiest_has_capacity = sgs.group_has_capacity;
            sds->busiest_group_weight = sgs.group_weight;
            sds->group_imb = sgs.group_imb;
        }
        sg = sg->next;
    } while (sg != env->sd->groups);
}

static bool check_asym_packing(lb_env* env, sd_lb_stats* sds)
{
    if (!(env->sd->flags & SD_ASYM_PACKING) || !sds->busiest)
        return false;
    int busiest_cpu = cpumask_first(sched_group_cpus(sds->busiest));
    if (env->dst_cpu > busiest_cpu)
        return false;
    env->imbalance = DIV_ROUND_CLOSEST(sds->max_load * sds->busiest->sgp->power, SCHED_POWER_SCALE);
    return true;
}

static void fix_small_imbalance(lb_env* env, sd_lb_stats* sds)
{
    unsigned long tmp, pwr_now = 0, pwr_move = 0;
    unsigned int imbn = 2;
    unsigned long scaled_busy_load_per_task;

    if (sds->this_nr_running) {
        sds->this_load_per_task /= sds->this_nr_running;
        if (sds->busiest_load_per_task > sds->this_load_per_task)
            imbn = 1;
    } else {
        sds->this_load_per_task = cpu_avg_load_per_task(env->dst_cpu);
    }

    scaled_busy_load_per_task = sds->busiest_load_per_task * SCHED_POWER_SCALE;
    scaled_busy_load_per_task /= sds->busiest->sgp->power;

    if (sds->max_load - sds->this_load + scaled_busy_load_per_task >= (scaled_busy_load_per_task * imbn)) {
        env->imbalance = sds->busiest_load_per_task;
        return;
    }

    // Would moving one task raise the throughput of the two groups?
    pwr_now += sds->busiest->sgp->power * min(sds->busiest_load_per_task, sds->max_load);
    pwr_now += sds->this_group->sgp->power * min(sds->this_load_per_task, sds->this_load);
    pwr_now /= SCHED_POWER_SCALE;

    tmp = (sds->busiest_load_per_task * SCHED_POWER_SCALE) / sds->busiest->sgp->power;
    if (sds->max_load > tmp)
        pwr_move += sds->busiest->sgp->power * min(sds->busiest_load_per_task, sds->max_load - tmp);

    if (sds->max_load * sds->busiest->sgp->power < sds->busiest_load_per_task * SCHED_POWER_SCALE)
        tmp = (sds->max_load * sds->busiest->sgp->power) / sds->this_group->sgp->power;
    else
        tmp = (sds->busiest_load_per_task * SCHED_POWER_SCALE) / sds->this_group->sgp->power;
    pwr_move += sds->this_group->sgp->power * min(sds->this_load_per_task, sds->this_load + tmp);
    pwr_move /= SCHED_POWER_SCALE;

    if (pwr_move > pwr_now)
        env->imbalance = sds->busiest_load_per_task;
}

static void calculate_imbalance(lb_env* env, sd_lb_stats* sds)
{
    unsigned long max_pull, load_above_capacity = ~0UL;

    sds->busiest_load_per_task /= sds->busiest_nr_running;
    if (sds->group_imb)
        sds->busiest_load_per_task = min(sds->busiest_load_per_task, sds->avg_load);

    if (sds->max_load < sds->avg_load) {
        env->imbalance = 0;
        fix_small_imbalance(env, sds);
        return;
    }

    if (!sds->group_imb) {
        load_above_capacity = (sds->busiest_nr_running - sds->busiest_group_capacity);
        load_above_capacity *= (NICE_0_LOAD * SCHED_POWER_SCALE);
        load_above_capacity /= sds->busiest->sgp->power;
    }

    max_pull = min(sds->max_load - sds->avg_load, load_above_capacity);
    env->imbalance = min(max_pull * sds->busiest->sgp->power,
                         (sds->avg_load - sds->this_load) * sds->this_group->sgp->power) /
                     SCHED_POWER_SCALE;

    if ((unsigned long)env->imbalance < sds->busiest_load_per_task)
        fix_small_imbalance(env, sds);
}

static sched_group* find_busiest_group(lb_env* env, int* balance)
{
    sd_lb_stats sds = {};

    update_sd_lb_stats(env, balance, &sds);
    if (!*balance)
        goto ret;

    if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
        return sds.busiest;

    if (!sds.busiest || sds.busiest_nr_running == 0)
        goto out_balanced;

    sds.avg_load = (SCHED_POWER_SCALE * sds.total_load) / sds.total_pwr;

    if (sds.group_imb)
        goto force_balance;
    if (env->idle == CPU_NEWLY_IDLE && sds.this_has_capacity && !sds.busiest_has_capacity)
        goto force_balance;

    if (sds.this_load >= sds.max_load)
        goto out_balanced;
    if (sds.this_load >= sds.avg_load)
        goto out_balanced;

    if (env->idle == CPU_IDLE) {
        if ((sds.this_idle_cpus <= sds.busiest_idle_cpus + 1) &&
            sds.busiest_nr_running <= sds.busiest_group_weight)
            goto out_balanced;
    } else {
        if (100 * sds.max_load <= env->sd->imbalance_percent * sds.this_load)
            goto out_balanced;
    }

force_balance:
    calculate_imbalance(env, &sds);
    return sds.busiest;

out_balanced:
ret:
    env->imbalance = 0;
    return nullptr;
}

static rq* find_busiest_queue(lb_env* env, sched_group* group)
{
    rq* busiest = nullptr;
    unsigned long max_load = 0;
    int i;

    for_each_cpu_and(i, sched_group_cpus(group), env->cpus)
    {
        unsigned long power = power_of(i);
        unsigned long capacity = DIV_ROUND_CLOSEST(power, SCHED_POWER_SCALE);
        if (!capacity)
            capacity = fix_small_capacity(env->sd, group);

        rq* rq = cpu_rq(i);
        unsigned long wl = weighted_cpuload(i);
        // A CPU running one heavy task is not worth emptying.
        if (capacity && rq->nr_running == 1 && wl > (unsigned long)env->imbalance)
            continue;
        wl = (wl * SCHED_POWER_SCALE) / power;
        if (wl > max_load) {
            max_load = wl;
            busiest = rq;
        }
    }
    return busiest;
}

static int need_active_balance(lb_env* env)
{
    sched_domain* sd = env->sd;
    if (env->idle == CPU_NEWLY_IDLE) {
        if ((sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
            return 1;
    }
    return unlikely(sd->failures > sd->hot_tries + 2);
}

static int active_load_balance_cpu_stop(void* data);

static int load_balance(int this_cpu, rq* this_rq, sched_domain* sd, cpu_idle_type idle, int* balance)
{
    int ld_moved = 0, cur_ld_moved, active_balance = 0;
    sched_group* group;
    rq* busiest;
    unsigned long flags;
    cpumask* cpus = this_cpu_ptr(&load_balance_tmpmask);

    lb_env env = {};
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = sched_group_cpus(sd->groups);
    env.idle = idle;
    env.loop_break = sched_nr_migrate_break;
    env.cpus = cpus;

    // A newly idle CPU balances for itself only.
    if (idle == CPU_NEWLY_IDLE)
        env.dst_grpmask = nullptr;

    cpumask_copy(cpus, cpu_active_mask);
    int max_lb_iterations = cpumask_weight(env.dst_grpmask ? env.dst_grpmask : cpu_active_mask);
    int lb_iterations = 1;

redo:
    group = find_busiest_group(&env, balance);
    if (*balance == 0 || !group)
        goto out_balanced;

    busiest = find_busiest_queue(&env, group);
    if (!busiest)
        goto out_balanced;
    BUG_ON(busiest == env.dst_rq);

    if (busiest->nr_running > 1) {
        env.flags |= LBF_ALL_PINNED;
        env.src_cpu = busiest->cpu;
        env.src_rq = busiest;
        env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);

more_balance:
        local_irq_save(flags);
        double_rq_lock(env.dst_rq, busiest);
        cur_ld_moved = move_tasks(&env);
        ld_moved += cur_ld_moved;
        double_rq_unlock(env.dst_rq, busiest);
        local_irq_restore(flags);

        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        if (cur_ld_moved && env.dst_cpu != smp_processor_id())
            resched_cpu(env.dst_cpu);

        // Tasks pinned away from this CPU may go to another CPU of the
        // local group instead.
        if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0 && lb_iterations++ < max_lb_iterations) {
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_SOME_PINNED;
            env.loop = 0;
            env.loop_break = sched_nr_migrate_break;
            goto more_balance;
        }

        if (unlikely(env.flags & LBF_ALL_PINNED)) {
            cpumask_clear_cpu(cpu_of(busiest), cpus);
            if (!cpumask_empty(cpus)) {
                env.loop = 0;
                env.loop_break = sched_nr_migrate_break;
                goto redo;
            }
            goto out_balanced;
        }
    }

    if (!ld_moved) {
        if (idle != CPU_NEWLY_IDLE)
            sd->failures++;

        if (need_active_balance(&env)) {
            raw_spin_lock_irqsave(&busiest->lock, flags);
            // Its running task may not run here: nothing to push.
            if (!cpumask_test_cpu(this_cpu, &busiest->curr->cpus_allowed)) {
                raw_spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= LBF_ALL_PINNED;
                goto out_one_pinned;
            }
            if (!busiest->pushing) {
                busiest->pushing = 1;
                busiest->push_target = this_cpu;
                active_balance = 1;
            }
            raw_spin_unlock_irqrestore(&busiest->lock, flags);

            if (active_balance)
                stop_one_cpu_nowait(cpu_of(busiest), active_load_balance_cpu_stop, busiest,
                                    &busiest->push_work);
            sd->failures = sd->hot_tries + 1;
        }
    } else {
        sd->failures = 0;
    }

    if (likely(!active_balance)) {
        sd->balance_period = sd->interval_min;
    } else if (sd->balance_period < sd->interval_max) {
        sd->balance_period *= 2;
    }
    return ld_moved;

out_balanced:
    sd->failures = 0;
out_one_pinned:
    if (((env.flags & LBF_ALL_PINNED) && sd->balance_period < 512) || (sd->balance_period < sd->interval_max))
        sd->balance_period *= 2;
    return 0;
}

// Pushes the running task of a busy CPU away, from that CPU's stopper.
static int active_load_balance_cpu_stop(void* data)
{
    rq* busiest_rq = static_cast<rq*>(data);
    int busiest_cpu = cpu_of(busiest_rq);
    int target_cpu = busiest_rq->push_target;
    rq* target_rq = cpu_rq(target_cpu);

    raw_spin_lock_irq(&busiest_rq->lock);
    if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->pushing))
        goto out_unlock;
    if (busiest_rq->nr_running <= 1)
        goto out_unlock;
    BUG_ON(busiest_rq == target_rq);

    // Lock the target without deadlocking against a CPU that locks in
    // address order.
    if (!raw_spin_trylock(&target_rq->lock)) {
        if (target_rq < busiest_rq) {
            raw_spin_unlock(&busiest_rq->lock);
            raw_spin_lock(&target_rq->lock);
            raw_spin_lock(&busiest_rq->lock);
        } else {
            raw_spin_lock(&target_rq->lock);
        }
    }

    {
        sched_domain* sd;
        rcu_read_lock();
        for_each_domain(target_cpu, sd)
        {
            if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
                break;
        }
        if (likely(sd)) {
            lb_env env = {};
            env.sd = sd;
            env.dst_cpu = target_cpu;
            env.dst_rq = target_rq;
            env.src_cpu = busiest_rq->cpu;
            env.src_rq = busiest_rq;
            env.idle = CPU_IDLE;
            move_one_task(&env);
        }
        rcu_read_unlock();
    }
    raw_spin_unlock(&target_rq->lock);
out_unlock:
    busiest_rq->pushing = 0;
    raw_spin_unlock_irq(&busiest_rq->lock);
    return 0;
}

// ---------------------------------------------------------------------------
// When to balance.

static void rebalance_domains(int cpu, cpu_idle_type idle)
{
    int balance = 1;
    rq* rq = cpu_rq(cpu);
    unsigned long next_balance = jiffies + 60 * HZ;
    int update_next_balance = 0;
    sched_domain* sd;

    rcu_read_lock();
    for_each_domain(cpu, sd)
    {
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        unsigned long interval = sd->balance_period;
        if (idle != CPU_IDLE)
            interval *= sd->busy_multiplier;
        interval = msecs_to_jiffies(interval);
        interval = clamp(interval, 1UL, max_load_balance_interval);

        bool need_serialize = sd->flags & SD_SERIALIZE;
        if (need_serialize && !spin_trylock(&balancing))
            goto out;

        if (time_after_eq(jiffies, sd->balanced_at + interval)) {
            // Moving tasks made this CPU busy for the levels above.
            if (load_balance(cpu, rq, sd, idle, &balance))
                idle = CPU_NOT_IDLE;
            sd->balanced_at = jiffies;
        }
        if (need_serialize)
            spin_unlock(&balancing);
out:
        if (time_after(next_balance, sd->balanced_at + interval)) {
            next_balance = sd->balanced_at + interval;
            update_next_balance = 1;
        }
        if (!balance)
            break;
    }
    rcu_read_unlock();

    if (likely(update_next_balance))
        rq->balance_due = next_balance;
}

static void run_rebalance_domains(softirq_action*)
{
    int this_cpu = smp_processor_id();
    rq* this_rq = cpu_rq(this_cpu);
    cpu_idle_type idle = this_rq->idle_at_tick ? CPU_IDLE : CPU_NOT_IDLE;
    rebalance_domains(this_cpu, idle);
}

void run_rebalance_domains_init(void) { open_softirq(SCHED_SOFTIRQ, run_rebalance_domains); }

extern "C" void trigger_load_balance(rq* rq, int)
{
    if (time_after_eq(jiffies, rq->balance_due) && likely(rq->domain))
        raise_softirq(SCHED_SOFTIRQ);
}

// Pulls work to a CPU that is about to go idle; rq.lock held.
extern "C" void idle_balance(int this_cpu, rq* this_rq)
{
    int pulled_task = 0;
    unsigned long next_balance = jiffies + HZ;

    this_rq->idle_since = this_rq->clock;
    // Not worth it when this CPU only idles briefly.
    if (this_rq->idle_avg < sysctl_sched_migration_cost)
        return;

    raw_spin_unlock(&this_rq->lock);
    sched_domain* sd;
    rcu_read_lock();
    for_each_domain(this_cpu, sd)
    {
        int balance = 1;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        if (sd->flags & SD_BALANCE_NEWIDLE)
            pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &balance);
        unsigned long interval = msecs_to_jiffies(sd->balance_period);
        if (time_after(next_balance, sd->balanced_at + interval))
            next_balance = sd->balanced_at + interval;
        if (pulled_task) {
            this_rq->idle_since = 0;
            break;
        }
    }
    rcu_read_unlock();
    raw_spin_lock(&this_rq->lock);

    if (pulled_task || time_after(jiffies, this_rq->balance_due))
        this_rq->balance_due = next_balance;
}
