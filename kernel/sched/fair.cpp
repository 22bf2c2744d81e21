// The fair class: tasks ordered by virtual runtime in a red-black tree.
#include <drelm/posix-timers.h>
#include "sched.h"
#include "domains.h"
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/rcupdate.h>

extern "C" {
unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_tunable_scaling = 1;
const unsigned int sysctl_sched_features = 0x5E7B;
}

static const unsigned int normalized_sysctl_sched_latency = 6000000;
static const unsigned int normalized_sysctl_sched_min_granularity = 750000;
static const unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
static const unsigned int sched_nr_latency = 8;

static inline task_struct* task_of(fair_entity* se) { return container_of(se, task_struct, se); }
static inline rq* rq_of(cfs_rq* cfs_rq) { return container_of(cfs_rq, rq, cfs); }
static inline cfs_rq* cfs_rq_of(fair_entity* se) { return &task_rq(task_of(se))->cfs; }
static inline s64 entity_key(const fair_entity* se, u64 v) { return (s64)(se->vruntime - v); }

extern "C" u64 calc_delta_mine(unsigned long delta_exec, unsigned long weight, load_weight* lw)
{
    u64 tmp = weight > 1 ? (u64)delta_exec * weight : (u64)delta_exec;

    if (!lw->inv_weight)
        lw->inv_weight = lw->weight ? 0xFFFFFFFFul / lw->weight : 0xFFFFFFFFul;

    // The 32-bit inverse replaces a division by the weight; large products
    // are scaled down first so that the multiplication cannot overflow.
    if (tmp > 0xFFFFFFFFull)
        tmp = (((tmp + (1ull << 15)) >> 16) * lw->inv_weight + (1ull << 15)) >> 16;
    else
        tmp = (tmp * lw->inv_weight + (1ull << 31)) >> 32;
    return tmp > 0x7FFFFFFFull ? 0x7FFFFFFFull : tmp;
}

static inline u64 calc_delta_fair(u64 delta, fair_entity* se)
{
    if (se->load.weight != NICE_0_LOAD)
        delta = calc_delta_mine(delta, NICE_0_LOAD, &se->load);
    return delta;
}

static inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }

static fair_entity* __pick_first_entity(cfs_rq* cfs_rq)
{
    rb_node* left = cfs_rq->leftmost;
    return left ? rb_entry(left, fair_entity, tree_node) : nullptr;
}

static fair_entity* __pick_next_entity(fair_entity* se)
{
    rb_node* next = rb_next(&se->tree_node);
    return next ? rb_entry(next, fair_entity, tree_node) : nullptr;
}

static void update_min_vruntime(cfs_rq* cfs_rq)
{
    u64 vruntime = cfs_rq->min_vruntime;
    if (cfs_rq->curr)
        vruntime = cfs_rq->curr->vruntime;
    if (cfs_rq->leftmost) {
        fair_entity* se = rb_entry(cfs_rq->leftmost, fair_entity, tree_node);
        vruntime = cfs_rq->curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
    }
    cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
    // The copy lets the other CPU read the 64-bit value without the lock.
    smp_wmb();
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
}

static void __enqueue_entity(cfs_rq* cfs_rq, fair_entity* se)
{
    rb_node** link = &cfs_rq->timeline.rb_node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        fair_entity* entry = rb_entry(parent, fair_entity, tree_node);
        // Equal keys go right, so equal entities keep their arrival order.
        if (entity_key(se, entry->vruntime) < 0) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        cfs_rq->leftmost = &se->tree_node;
    rb_link_node(&se->tree_node, parent, link);
    rb_insert_color(&se->tree_node, &cfs_rq->timeline);
}

static void __dequeue_entity(cfs_rq* cfs_rq, fair_entity* se)
{
    if (cfs_rq->leftmost == &se->tree_node)
        cfs_rq->leftmost = rb_next(&se->tree_node);
    rb_erase(&se->tree_node, &cfs_rq->timeline);
}

static u64 sched_period(unsigned long nr_running)
{
    if (unlikely(nr_running > sched_nr_latency))
        return (u32)(sysctl_sched_min_granularity * nr_running);
    return sysctl_sched_latency;
}

extern "C" u64 sched_slice(cfs_rq* cfs_rq, fair_entity* se)
{
    u64 slice = sched_period(cfs_rq->nr_running + !se->queued);
    load_weight* load = &cfs_rq->load;
    load_weight lw;
    if (unlikely(!se->queued)) {
        lw = cfs_rq->load;
        update_load_add(&lw, se->load.weight);
        load = &lw;
    }
    return calc_delta_mine(slice, se->load.weight, load);
}

static u64 sched_vslice(cfs_rq* cfs_rq, fair_entity* se)
{
    return calc_delta_fair(sched_slice(cfs_rq, se), se);
}


static void update_curr(cfs_rq* cfs_rq)
{
    fair_entity* curr = cfs_rq->curr;
    if (unlikely(!curr))
        return;
    u64 now = rq_of(cfs_rq)->task_clock;
    unsigned long delta_exec = (unsigned long)(now - curr->run_start);
    if (!delta_exec)
        return;
    curr->runtime_total += delta_exec;
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    update_min_vruntime(cfs_rq);
    curr->run_start = now;
    account_group_exec_runtime(task_of(curr), delta_exec);
}

static void place_entity(cfs_rq* cfs_rq, fair_entity* se, bool initial)
{
    u64 vruntime = cfs_rq->min_vruntime;
    // A new task starts one virtual slice behind, so forking cannot be used
    // to gain CPU time.
    if (initial && sched_feat(START_DEBIT))
        vruntime += sched_vslice(cfs_rq, se);
    if (!initial) {
        u64 thresh = sysctl_sched_latency;
        if (sched_feat(GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

static void clear_buddies(cfs_rq* cfs_rq, fair_entity* se)
{
    if (cfs_rq->last == se)
        cfs_rq->last = nullptr;
    if (cfs_rq->next == se)
        cfs_rq->next = nullptr;
    if (cfs_rq->skip == se)
        cfs_rq->skip = nullptr;
}

static void set_next_entity(cfs_rq* cfs_rq, fair_entity* se)
{
    if (se->queued)
        __dequeue_entity(cfs_rq, se);
    se->run_start = rq_of(cfs_rq)->task_clock;
    cfs_rq->curr = se;
    se->runtime_at_pick = se->runtime_total;
}

static unsigned long wakeup_gran(fair_entity* se)
{
    return calc_delta_fair(sysctl_sched_wakeup_granularity, se);
}

// Preference of curr over se: -1 when curr is not ahead, 1 when it is
// ahead by more than the wake-up granularity scaled by se's weight.
static int wakeup_preempt_entity(fair_entity* curr, fair_entity* se)
{
    s64 vdiff = (s64)(curr->vruntime - se->vruntime);
    if (vdiff <= 0)
        return -1;
    if (vdiff > (s64)wakeup_gran(se))
        return 1;
    return 0;
}

extern "C" {

void init_cfs_rq(cfs_rq* cfs_rq)
{
    cfs_rq->timeline = RB_ROOT;
    cfs_rq->leftmost = nullptr;
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
    cfs_rq->load = {0, 0};
    cfs_rq->nr_running = cfs_rq->all_running = 0;
    cfs_rq->curr = cfs_rq->next = cfs_rq->last = cfs_rq->skip = nullptr;
}

static void enqueue_task_fair(rq* rq, task_struct* p, int flags)
{
    cfs_rq* cfs_rq = &rq->cfs;
    fair_entity* se = &p->se;

    if (!se->queued) {
        if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
            se->vruntime += cfs_rq->min_vruntime;
        update_curr(cfs_rq);
        update_load_add(&cfs_rq->load, se->load.weight);
        update_load_add(&rq->load, se->load.weight);
        list_add(&se->list_node, &rq->fair_tasks);
        cfs_rq->nr_running++;
        if (flags & ENQUEUE_WAKEUP)
            place_entity(cfs_rq, se, false);
        if (se != cfs_rq->curr)
            __enqueue_entity(cfs_rq, se);
        se->queued = 1;
    }
    cfs_rq->all_running++;
    inc_nr_running(rq);
}

static void dequeue_task_fair(rq* rq, task_struct* p, int flags)
{
    cfs_rq* cfs_rq = &rq->cfs;
    fair_entity* se = &p->se;

    update_curr(cfs_rq);
    clear_buddies(cfs_rq, se);
    if (se != cfs_rq->curr)
        __dequeue_entity(cfs_rq, se);
    se->queued = 0;
    update_load_sub(&cfs_rq->load, se->load.weight);
    update_load_sub(&rq->load, se->load.weight);
    list_del_init(&se->list_node);
    cfs_rq->nr_running--;
    // A task that leaves for another reason than sleeping keeps its place
    // relative to the queue it left.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs_rq->min_vruntime;
    update_min_vruntime(cfs_rq);
    cfs_rq->all_running--;
    dec_nr_running(rq);
}

static void yield_task_fair(rq* rq)
{
    task_struct* curr = rq->curr;
    cfs_rq* cfs_rq = &rq->cfs;
    fair_entity* se = &curr->se;

    if (unlikely(rq->nr_running == 1))
        return;
    clear_buddies(cfs_rq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs_rq);
        rq->clock_skip = 1;
    }
    cfs_rq->skip = se;
}

static bool yield_to_task_fair(rq* rq, task_struct* p, bool)
{
    fair_entity* se = &p->se;
    if (!se->queued)
        return false;
    if (p->policy != SCHED_IDLE)
        cfs_rq_of(se)->next = se;
    yield_task_fair(rq);
    return true;
}

static void check_preempt_wakeup(rq* rq, task_struct* p, int)
{
    task_struct* curr = rq->curr;
    fair_entity* se = &curr->se;
    fair_entity* pse = &p->se;
    cfs_rq* cfs_rq = &rq->cfs;

    if (unlikely(se == pse))
        return;
    bool scale = cfs_rq->nr_running >= sched_nr_latency;
    if (test_tsk_need_resched(curr))
        return;

    if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE))
        goto preempt;
    if (unlikely(p->policy != SCHED_NORMAL))
        return;

    update_curr(cfs_rq);
    if (wakeup_preempt_entity(se, pse) == 1) {
        cfs_rq->next = pse;
        goto preempt;
    }
    return;

preempt:
    resched_task(curr);
    if (unlikely(!se->queued || curr == rq->idle))
        return;
    if (sched_feat(LAST_BUDDY) && scale && curr->policy != SCHED_IDLE)
        cfs_rq->last = se;
}

static task_struct* pick_next_task_fair(rq* rq)
{
    cfs_rq* cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        return nullptr;

    fair_entity* left = __pick_first_entity(cfs_rq);
    fair_entity* se = left;

    // Skip a yielding task when the second one is not too far behind.
    if (cfs_rq->skip == se) {
        fair_entity* second = __pick_next_entity(se);
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }
    if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
        se = cfs_rq->last;
    if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
        se = cfs_rq->next;

    clear_buddies(cfs_rq, se);
    set_next_entity(cfs_rq, se);
    return task_of(se);
}

static void put_prev_task_fair(rq* rq, task_struct* prev)
{
    cfs_rq* cfs_rq = &rq->cfs;
    fair_entity* se = &prev->se;
    if (se->queued) {
        update_curr(cfs_rq);
        __enqueue_entity(cfs_rq, se);
    }
    cfs_rq->curr = nullptr;
}

static void set_curr_task_fair(rq* rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

static void check_preempt_tick(cfs_rq* cfs_rq, fair_entity* curr)
{
    unsigned long ideal_runtime = sched_slice(cfs_rq, curr);
    unsigned long delta_exec = (unsigned long)(curr->runtime_total - curr->runtime_at_pick);
    if (delta_exec > ideal_runtime) {
        resched_task(rq_of(cfs_rq)->curr);
        clear_buddies(cfs_rq, curr);
        return;
    }
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    fair_entity* se = __pick_first_entity(cfs_rq);
    if (!se)
        return;
    s64 delta = (s64)(curr->vruntime - se->vruntime);
    if (delta < 0)
        return;
    if (delta > (s64)ideal_runtime)
        resched_task(rq_of(cfs_rq)->curr);
}

static void task_tick_fair(rq* rq, task_struct* curr, int)
{
    cfs_rq* cfs_rq = &rq->cfs;
    update_curr(cfs_rq);
    if (cfs_rq->nr_running > 1)
        check_preempt_tick(cfs_rq, &curr->se);
}

static void task_fork_fair(task_struct* p)
{
    int this_cpu = smp_processor_id();
    rq* rq = this_rq();
    unsigned long flags;

    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    cfs_rq* cfs_rq = &rq->cfs;
    fair_entity* curr = cfs_rq->curr;
    if ((int)task_cpu(p) != this_cpu)
        set_task_cpu(p, this_cpu);

    update_curr(cfs_rq);
    fair_entity* se = &p->se;
    if (curr)
        se->vruntime = curr->vruntime;
    place_entity(cfs_rq, se, true);

    if (sysctl_sched_child_runs_first && curr && entity_key(curr, se->vruntime) < 0) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        resched_task(rq->curr);
    }
    se->vruntime -= cfs_rq->min_vruntime;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void task_waking_fair(task_struct* p)
{
    fair_entity* se = &p->se;
    cfs_rq* cfs_rq = cfs_rq_of(se);
    u64 min_vruntime, copy;
    do {
        copy = READ_ONCE(cfs_rq->min_vruntime_copy);
        smp_rmb();
        min_vruntime = READ_ONCE(cfs_rq->min_vruntime);
    } while (min_vruntime != copy);
    se->vruntime -= min_vruntime;
}

static void switched_from_fair(rq*, task_struct* p)
{
    fair_entity* se = &p->se;
    cfs_rq* cfs_rq = cfs_rq_of(se);
    // A sleeper leaving the class takes its sleep credit now, so that a
    // later return grants no unlimited credit.
    if (!se->queued && p->run_state != TASK_RUNNING) {
        place_entity(cfs_rq, se, false);
        se->vruntime -= cfs_rq->min_vruntime;
    }
}

static void switched_to_fair(rq* rq, task_struct* p)
{
    if (!p->se.queued)
        return;
    if (rq->curr == p)
        resched_task(rq->curr);
    else
        check_preempt_curr(rq, p, 0);
}

static void prio_changed_fair(rq* rq, task_struct* p, int oldprio)
{
    if (!p->se.queued)
        return;
    if (rq->curr == p) {
        if (p->prio > oldprio)
            resched_task(rq->curr);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static unsigned int get_rr_interval_fair(rq* rq, task_struct* task)
{
    if (!rq->cfs.load.weight)
        return 0;
    return (unsigned int)(sched_slice(&rq->cfs, &task->se) / 1000000);
}

void update_sysctl(void)
{
    unsigned int cpus = num_online_cpus();
    if (cpus > 8)
        cpus = 8;
    unsigned int factor;
    switch (sysctl_sched_tunable_scaling) {
    case 0:
        factor = 1;
        break;
    case 2:
        factor = cpus;
        break;
    default:
        factor = 1 + (cpus ? 31 - __builtin_clz(cpus) : 0);
        break;
    }
    sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
    sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
    sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity(void) { update_sysctl(); }

static void rq_online_fair(rq*) { update_sysctl(); }
static void rq_offline_fair(rq*) { update_sysctl(); }

// ---------------------------------------------------------------------------
// CPU selection for wake-up, fork and exec.

// Whether a waking task may be pulled to this CPU (the waker's): the two
// loads stay within half the domain's imbalance margin, or this CPU is
// lightly loaded enough to take it.
static bool wake_affine(sched_domain* sd, task_struct* p, int sync)
{
    int idx = sd->wake_index;
    int this_cpu = smp_processor_id();
    int prev_cpu = task_cpu(p);
    s64 load = source_load(prev_cpu, idx);
    s64 this_load = target_load(this_cpu, idx);

    // A synchronous waker is about to sleep: its weight leaves this CPU.
    if (sync)
        this_load -= current->se.load.weight;

    s64 weight = p->se.load.weight;
    bool balanced = this_load <= 0;
    if (this_load > 0) {
        s64 this_eff_load = 100 * (s64)power_of(prev_cpu) * (this_load + weight);
        s64 prev_eff_load =
            (100 + (sd->imbalance_percent - 100) / 2) * (s64)power_of(this_cpu) * load;
        balanced = this_eff_load <= prev_eff_load;
    }
    if (sync && balanced)
        return true;

    s64 tl_per_task = cpu_avg_load_per_task(this_cpu);
    return balanced || (this_load <= load && this_load + (s64)target_load(prev_cpu, idx) <= tl_per_task);
}

// The group of the domain with the smallest load per unit of capacity, when
// it is lighter than this CPU's own group by the imbalance margin.
static sched_group* find_idlest_group(sched_domain* sd, task_struct* p, int this_cpu, int load_idx)
{
    sched_group* idlest = nullptr;
    sched_group* group = sd->groups;
    unsigned long min_load = ~0UL, this_load = 0;
    unsigned long imbalance = 100 + (sd->imbalance_percent - 100) / 2;

    do {
        if (!cpumask_intersects(sched_group_cpus(group), &p->cpus_allowed))
            continue;
        bool local_group = cpumask_test_cpu(this_cpu, sched_group_cpus(group));
        unsigned long avg_load = 0;
        int i;
        for_each_cpu(i, sched_group_cpus(group))
            avg_load += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
        avg_load = avg_load * SCHED_POWER_SCALE / group->sgp->power;

        if (local_group) {
            this_load = avg_load;
        } else if (avg_load < min_load) {
            min_load = avg_load;
            idlest = group;
        }
    } while (group = group->next, group != sd->groups);

    if (!idlest || 100 * this_load < imbalance * min_load)
        return nullptr;
    return idlest;
}

// The allowed CPU of a group with the lightest queue; this CPU wins a tie.
static int find_idlest_cpu(sched_group* group, task_struct* p, int this_cpu)
{
    unsigned long min_load = ~0UL;
    int idlest = -1;
    int i;
    for_each_cpu_and(i, sched_group_cpus(group), &p->cpus_allowed) {
        unsigned long load = cpu_rq(i)->load.weight;
        if (load < min_load || (load == min_load && i == this_cpu)) {
            min_load = load;
            idlest = i;
        }
    }
    return idlest;
}

// An idle CPU close to target (sharing its cache), or target itself.
static int select_idle_sibling(task_struct* p, int target)
{
    int prev_cpu = task_cpu(p);

    if (idle_cpu(target))
        return target;
    if (prev_cpu != target && cpus_share_cache(prev_cpu, target) && idle_cpu(prev_cpu))
        return prev_cpu;

    for (sched_domain* sd = per_cpu(sd_llc, target); sd; sd = sd->child) {
        sched_group* sg = sd->groups;
        do {
            if (!cpumask_intersects(sched_group_cpus(sg), &p->cpus_allowed))
                goto next;
            int i;
            for_each_cpu(i, sched_group_cpus(sg)) {
                if (i != target && !idle_cpu(i))
                    goto next;
            }
            return cpumask_next_and(-1, sched_group_cpus(sg), &p->cpus_allowed);
        next:
            sg = sg->next;
        } while (sg != sd->groups);
    }
    return target;
}

static int select_task_rq_fair(task_struct* p, int sd_flag, int wake_flags)
{
    int cpu = smp_processor_id();
    int prev_cpu = task_cpu(p);
    int new_cpu = cpu;
    bool want_affine = false;
    int sync = wake_flags & WF_SYNC;

    if (p->nr_cpus_allowed == 1)
        return prev_cpu;

    if (sd_flag & SD_BALANCE_WAKE) {
        want_affine = cpumask_test_cpu(cpu, &p->cpus_allowed);
        new_cpu = prev_cpu;
    }

    rcu_read_lock();
    sched_domain* affine_sd = nullptr;
    sched_domain* sd = nullptr;
    sched_domain* tmp;
    for_each_domain(cpu, tmp) {
        if (!(tmp->flags & SD_LOAD_BALANCE))
            continue;
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
            cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
            affine_sd = tmp;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
    }

    if (affine_sd) {
        int target = (cpu != prev_cpu && wake_affine(affine_sd, p, sync)) ? cpu : prev_cpu;
        new_cpu = select_idle_sibling(p, target);
        rcu_read_unlock();
        return new_cpu;
    }

    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        int load_idx = (sd_flag & SD_BALANCE_WAKE) ? sd->wake_index : sd->forkexec_index;
        sched_group* group = find_idlest_group(sd, p, cpu, load_idx);
        if (!group) {
            sd = sd->child;
            continue;
        }
        int idlest = find_idlest_cpu(group, p, cpu);
        if (idlest == -1 || idlest == cpu) {
            if (idlest == cpu)
                new_cpu = cpu;
            sd = sd->child;
            continue;
        }

        // Go on among the chosen CPU's narrower domains that balance for
        // this reason.
        new_cpu = cpu = idlest;
        unsigned int weight = sd->span_count;
        sd = nullptr;
        for_each_domain(cpu, tmp) {
            if (weight <= tmp->span_count)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
    rcu_read_unlock();
    return new_cpu;
}

void __init init_sched_fair_class(void) { run_rebalance_domains_init(); }

int alloc_fair_sched_group(void) { return 1; }
void free_fair_sched_group(void) {}
void unregister_fair_sched_group(void) {}
void init_cfs_bandwidth(void) {}

// The per-tick CPU-load history: index 0 is the latest sample, each further
// index decays more slowly.
void update_cpu_load_active(rq* this_rq)
{
    unsigned long this_load = this_rq->load.weight;
    this_rq->load_update_tick = jiffies;
    this_rq->load_updates++;
    this_rq->cpu_load[0] = this_load;
    for (int i = 1, scale = 2; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
        unsigned long old_load = this_rq->cpu_load[i];
        unsigned long new_load = this_load;
        if (new_load > old_load)
            new_load += scale - 1;
        this_rq->cpu_load[i] = (old_load * (scale - 1) + new_load) >> i;
    }
}


}  // extern "C"

const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .task_moved = nullptr,
    .pre_schedule = nullptr,
    .post_schedule = nullptr,
    .task_waking = task_waking_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
};
