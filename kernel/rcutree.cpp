// Tree RCU: grace periods, quiescent states and callbacks for the sched and
// bottom-half flavours.
//
// A grace period ends when every online CPU has passed a quiescent state
// since it began.  CPUs note their own (context switch, user-mode tick,
// softirq exit) in per-CPU flags; the RCU softirq reports them up the tree;
// each flavour's kthread starts grace periods, forces idle CPUs through and
// cleans up.
#define MODULE_PARAM_PREFIX "rcutree."
#include "rcutree.h"
#include <drelm/bug.h>
#include <drelm/cpu.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/hardirq.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/moduleparam.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/softirq.h>
#include <drelm/stop_machine.h>
#include <asm/barrier.h>
#include <asm/delay.h>

DEFINE_PER_CPU(rcu_cpu_data, rcu_sched_data);
DEFINE_PER_CPU(rcu_cpu_data, rcu_bh_data);

#define RCU_FLAVOR_INIT(sname, cr)                                            \
    {                                                                         \
        .node = {}, .level = {&sname##_state.node[0]}, .levelcnt = {},        \
        .levelspread = {}, .rda = &sname##_data, .call = cr,                  \
        .gp_started = RCU_GP_INITIAL, .gp_completed = RCU_GP_INITIAL,         \
        .gp_kthread = nullptr, .gp_wq = {}, .gp_requests = 0,                 \
        .onoff_mutex = __MUTEX_INITIALIZER(sname##_state.onoff_mutex),        \
        .barrier_mutex = __MUTEX_INITIALIZER(sname##_state.barrier_mutex),    \
        .barrier_cpu_count = {}, .barrier_completion = {}, .barrier_sequence = 0, \
        .expedited_start = {}, .expedited_done = {}, .force_count = 0,        \
        .gp_start_time = 0, .stall_deadline = 0, .name = #sname,              \
        .flavors = LIST_HEAD_INIT(sname##_state.flavors),                     \
    }

rcu_flavor_state rcu_sched_state = RCU_FLAVOR_INIT(rcu_sched, call_rcu_sched);
rcu_flavor_state rcu_bh_state = RCU_FLAVOR_INIT(rcu_bh, call_rcu_bh);
LIST_HEAD(rcu_struct_flavors);

static int rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
module_param(rcu_fanout_leaf, int, 0444);
int rcu_num_lvls = 1;
int rcu_num_nodes = 1;
static int num_rcu_lvl[5] = {1, NR_CPUS, 0, 0, 0};

static long blimit = 10;
static long qhimark = 10000;
static long qlowmark = 100;
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);

static unsigned long jiffies_till_first_fqs = 3;
static unsigned long jiffies_till_next_fqs = 3;
module_param(jiffies_till_first_fqs, ulong, 0644);
module_param(jiffies_till_next_fqs, ulong, 0644);

extern "C" {
int rcu_scheduler_active;
}
int rcu_scheduler_fully_active;

// Counters for an external stress module.
static unsigned long rcutorture_testseq;
static unsigned long rcutorture_vernum;

// ---------------------------------------------------------------------------
// Quiescent states noted by the CPUs.

extern "C" {

void rcu_sched_qs(int cpu) { per_cpu(rcu_sched_data, cpu).qs_passed = true; }

void rcu_bh_qs(int cpu) { per_cpu(rcu_bh_data, cpu).qs_passed = true; }

void rcu_note_context_switch(int cpu) { rcu_sched_qs(cpu); }

unsigned long rcu_batches_completed_sched(void) { return rcu_sched_state.gp_completed; }
unsigned long rcu_batches_completed(void) { return rcu_batches_completed_sched(); }
unsigned long rcu_batches_completed_bh(void) { return rcu_bh_state.gp_completed; }

void rcutorture_record_test_transition(void)
{
    rcutorture_testseq++;
    rcutorture_vernum = 0;
}

void rcutorture_record_progress(unsigned long) { rcutorture_vernum++; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Callback segments.

static bool cpu_has_callbacks_ready_to_invoke(rcu_cpu_data* rdp)
{
    return &rdp->cb_list != rdp->cb_tails[RCU_DONE_TAIL] && rdp->cb_tails[RCU_NEXT_TAIL];
}

static bool cpu_needs_another_gp(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    if (rcu_gp_in_progress(rsp))
        return false;
    if (!rdp->cb_tails[RCU_NEXT_TAIL])
        return false;
    if (*rdp->cb_tails[RCU_NEXT_READY_TAIL])
        return true;
    for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rdp->cb_tails[i - 1] != rdp->cb_tails[i] &&
            gp_before(READ_ONCE(rsp->gp_completed), rdp->cb_gp[i]))
            return true;
    return false;
}

// The number of the grace period that callbacks queued now must wait for.
static u32 rcu_cbs_completed(rcu_flavor_state* rsp, rcu_tree_node* rnp)
{
    if (rcu_get_root(rsp) == rnp && rnp->gp_started == rnp->gp_completed)
        return rnp->gp_completed + 1;
    return rnp->gp_completed + 2;
}

static void rcu_accelerate_cbs(rcu_flavor_state* rsp, rcu_tree_node* rnp, rcu_cpu_data* rdp)
{
    if (!rdp->cb_tails[RCU_NEXT_TAIL] || !*rdp->cb_tails[RCU_DONE_TAIL])
        return;
    u32 c = rcu_cbs_completed(rsp, rnp);
    int i;
    for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
        if (rdp->cb_tails[i] != rdp->cb_tails[i - 1] && !gp_at_or_after(rdp->cb_gp[i], c))
            break;
    if (++i >= RCU_NEXT_TAIL)
        return;
    for (; i <= RCU_NEXT_TAIL; i++) {
        rdp->cb_tails[i] = rdp->cb_tails[RCU_NEXT_TAIL];
        rdp->cb_gp[i] = c;
    }
}

static void rcu_advance_cbs(rcu_flavor_state* rsp, rcu_tree_node* rnp, rcu_cpu_data* rdp)
{
    if (!rdp->cb_tails[RCU_NEXT_TAIL] || !*rdp->cb_tails[RCU_DONE_TAIL])
        return;
    int i, j;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (gp_before(rnp->gp_completed, rdp->cb_gp[i]))
            break;
        rdp->cb_tails[RCU_DONE_TAIL] = rdp->cb_tails[i];
    }
    for (j = RCU_WAIT_TAIL; j < i; j++)
        rdp->cb_tails[j] = rdp->cb_tails[RCU_DONE_TAIL];
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        if (rdp->cb_tails[j] == rdp->cb_tails[RCU_NEXT_TAIL])
            break;
        rdp->cb_tails[j] = rdp->cb_tails[i];
        rdp->cb_gp[j] = rdp->cb_gp[i];
    }
    rcu_accelerate_cbs(rsp, rnp, rdp);
}

static void init_callback_list(rcu_cpu_data* rdp)
{
    rdp->cb_list = nullptr;
    for (auto& tail : rdp->cb_tails)
        tail = &rdp->cb_list;
}

// ---------------------------------------------------------------------------
// Grace-period ends and starts as a CPU sees them.  Leaf lock held.

static void __rcu_process_gp_end(rcu_flavor_state* rsp, rcu_tree_node* rnp, rcu_cpu_data* rdp)
{
    if (rdp->gp_completed == rnp->gp_completed) {
        rcu_accelerate_cbs(rsp, rnp, rdp);
        return;
    }
    rcu_advance_cbs(rsp, rnp, rdp);
    rdp->gp_completed = rnp->gp_completed;
    if (gp_before(rdp->gp_started, rdp->gp_completed)) {
        rdp->gp_started = rdp->gp_completed;
        rdp->qs_passed = false;
    }
    if (!(rnp->qs_mask & rdp->leaf_mask))
        rdp->qs_wanted = false;
}

static void rcu_process_gp_end(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_tree_node* rnp = rdp->leaf;
    if (rdp->gp_completed == READ_ONCE(rnp->gp_completed) || !spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    __rcu_process_gp_end(rsp, rnp, rdp);
    spin_unlock_irqrestore(&rnp->lock, flags);
}

static void __note_new_gpnum(rcu_flavor_state*, rcu_tree_node* rnp, rcu_cpu_data* rdp)
{
    if (rdp->gp_started != rnp->gp_started) {
        rdp->gp_started = rnp->gp_started;
        rdp->qs_passed = false;
        rdp->qs_wanted = rnp->qs_mask & rdp->leaf_mask;
    }
}

static void note_new_gpnum(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_tree_node* rnp = rdp->leaf;
    if (rdp->gp_started == READ_ONCE(rnp->gp_started) || !spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    __note_new_gpnum(rsp, rnp, rdp);
    spin_unlock_irqrestore(&rnp->lock, flags);
}

static bool check_for_new_grace_period(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (rdp->gp_started != READ_ONCE(rsp->gp_started)) {
        note_new_gpnum(rsp, rdp);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

// ---------------------------------------------------------------------------
// Reporting quiescent states up the tree.

// Node lock held (interrupts saved in flags); released on return.
static void rcu_report_qs_rnp(unsigned long mask, rcu_flavor_state* rsp, rcu_tree_node* rnp, unsigned long flags)
{
    for (;;) {
        if (!(rnp->qs_mask & mask)) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->qs_mask &= ~mask;
        if (rnp->qs_mask) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        mask = rnp->parent_mask;
        if (!rnp->parent)
            break;
        spin_unlock_irqrestore(&rnp->lock, flags);
        rcu_tree_node* child = rnp;
        rnp = rnp->parent;
        spin_lock_irqsave(&rnp->lock, flags);
        WARN_ON_ONCE(child->qs_mask);
    }
    // The last quiescent state: the grace-period thread cleans up.
    WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
    spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
    wake_up(&rsp->gp_wq);
}

static void rcu_report_qs_rdp(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    rcu_tree_node* rnp = rdp->leaf;
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    // A state noted for an older grace period does not count.
    if (!rdp->qs_passed || rdp->gp_started != rnp->gp_started || rnp->gp_completed == rnp->gp_started) {
        rdp->qs_passed = false;
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->leaf_mask;
    if (!(rnp->qs_mask & mask)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rdp->qs_wanted = false;
    rcu_accelerate_cbs(rsp, rnp, rdp);
    rcu_report_qs_rnp(mask, rsp, rnp, flags);
}

static void rcu_check_quiescent_state(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    if (check_for_new_grace_period(rsp, rdp))
        return;
    if (!rdp->qs_wanted || !rdp->qs_passed)
        return;
    rcu_report_qs_rdp(rsp, rdp);
}

// ---------------------------------------------------------------------------
// Starting, forcing and ending grace periods.

// Root lock held with interrupts saved in flags; released on return.
static void rcu_start_gp(rcu_flavor_state* rsp, unsigned long flags)
{
    rcu_cpu_data* rdp = this_cpu_ptr(rsp->rda);
    rcu_tree_node* rnp = rcu_get_root(rsp);
    if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rcu_accelerate_cbs(rsp, rdp->leaf, rdp);
    rsp->gp_requests = RCU_GP_START;
    spin_unlock(&rnp->lock);
    rcu_process_gp_end(rsp, rdp);
    local_irq_restore(flags);
    wake_up(&rsp->gp_wq);
}

static bool rcu_gp_init(rcu_flavor_state* rsp)
{
    rcu_tree_node* rnp = rcu_get_root(rsp);
    spin_lock_irq(&rnp->lock);
    rsp->gp_requests = 0;
    if (rcu_gp_in_progress(rsp)) {
        spin_unlock_irq(&rnp->lock);
        return false;
    }
    rsp->gp_started++;
    record_gp_stall_check_time(rsp);
    spin_unlock_irq(&rnp->lock);

    mutex_lock(&rsp->onoff_mutex);
    rcu_for_each_node_breadth_first(rsp, rnp)
    {
        spin_lock_irq(&rnp->lock);
        rcu_cpu_data* rdp = this_cpu_ptr(rsp->rda);
        WARN_ON_ONCE(rnp->qs_mask);
        rnp->qs_mask = rnp->qs_mask_init;
        rnp->gp_started = rsp->gp_started;
        WARN_ON_ONCE(rnp->gp_completed != rsp->gp_completed);
        rnp->gp_completed = rsp->gp_completed;
        if (rnp == rdp->leaf) {
            __rcu_process_gp_end(rsp, rnp, rdp);
            __note_new_gpnum(rsp, rnp, rdp);
        }
        spin_unlock_irq(&rnp->lock);
        cond_resched();
    }
    mutex_unlock(&rsp->onoff_mutex);
    return true;
}

// Forcing tests: the first pass takes a snapshot of each CPU's idle
// counter, later passes look for an idle period since then.
static int dyntick_save_progress_counter(rcu_cpu_data* rdp)
{
    rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->counter);
    return (rdp->dynticks_snap & 1) == 0;
}

static int rcu_implicit_dynticks_qs(rcu_cpu_data* rdp)
{
    unsigned int curr = atomic_add_return(0, &rdp->dynticks->counter);
    unsigned int snap = rdp->dynticks_snap;
    if (!(curr & 1) || (int)(curr - (snap + 2)) >= 0)
        return 1;
    if ((long)(rdp->rsp->gp_start_time + 2 - jiffies) >= 0)
        return 0;
    barrier();
    return !cpu_online(rdp->cpu);
}

static void force_qs_rnp(rcu_flavor_state* rsp, int (*f)(rcu_cpu_data*))
{
    rcu_tree_node* rnp;
    rcu_for_each_leaf_node(rsp, rnp)
    {
        cond_resched();
        unsigned long mask = 0;
        unsigned long flags;
        spin_lock_irqsave(&rnp->lock, flags);
        if (!rcu_gp_in_progress(rsp)) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->qs_mask) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        unsigned long bit = 1;
        for (int cpu = rnp->cpu_low; cpu <= rnp->cpu_high; cpu++, bit <<= 1)
            if ((rnp->qs_mask & bit) && f(per_cpu_ptr(rsp->rda, cpu)))
                mask |= bit;
        if (mask) {
            rcu_report_qs_rnp(mask, rsp, rnp, flags);
            continue;
        }
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

enum fqs_phase { RCU_SAVE_DYNTICK, RCU_FORCE_QS };

static fqs_phase rcu_gp_fqs(rcu_flavor_state* rsp, fqs_phase phase)
{
    rcu_tree_node* rnp = rcu_get_root(rsp);
    rsp->force_count++;
    if (phase == RCU_SAVE_DYNTICK) {
        force_qs_rnp(rsp, dyntick_save_progress_counter);
        phase = RCU_FORCE_QS;
    } else {
        force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
    }
    if (READ_ONCE(rsp->gp_requests) & RCU_GP_FORCE) {
        spin_lock_irq(&rnp->lock);
        rsp->gp_requests &= ~RCU_GP_FORCE;
        spin_unlock_irq(&rnp->lock);
    }
    return phase;
}

static void rcu_gp_cleanup(rcu_flavor_state* rsp)
{
    rcu_tree_node* rnp;
    rcu_for_each_node_breadth_first(rsp, rnp)
    {
        spin_lock_irq(&rnp->lock);
        rnp->gp_completed = rsp->gp_started;
        spin_unlock_irq(&rnp->lock);
        cond_resched();
    }
    rnp = rcu_get_root(rsp);
    spin_lock_irq(&rnp->lock);
    rsp->gp_completed = rsp->gp_started;
    if (cpu_needs_another_gp(rsp, this_cpu_ptr(rsp->rda)))
        rsp->gp_requests = RCU_GP_START;
    spin_unlock_irq(&rnp->lock);
}

static unsigned long clamp_fqs_delay(unsigned long* param, unsigned long lo)
{
    unsigned long j = READ_ONCE(*param);
    if (j > HZ) {
        j = HZ;
        WRITE_ONCE(*param, HZ);
    } else if (j < lo) {
        j = lo;
        WRITE_ONCE(*param, lo);
    }
    return j;
}

static int rcu_gp_kthread(void* arg)
{
    auto* rsp = static_cast<rcu_flavor_state*>(arg);
    rcu_tree_node* rnp = rcu_get_root(rsp);

    for (;;) {
        for (;;) {
            wait_event_interruptible(rsp->gp_wq, READ_ONCE(rsp->gp_requests) & RCU_GP_START);
            if ((READ_ONCE(rsp->gp_requests) & RCU_GP_START) && rcu_gp_init(rsp))
                break;
            cond_resched();
            flush_signals(current);
        }

        fqs_phase phase = RCU_SAVE_DYNTICK;
        unsigned long j = clamp_fqs_delay(&jiffies_till_first_fqs, 0);
        for (;;) {
            long ret = wait_event_interruptible_timeout(
                rsp->gp_wq, (READ_ONCE(rsp->gp_requests) & RCU_GP_FORCE) || !READ_ONCE(rnp->qs_mask), j);
            if (!READ_ONCE(rnp->qs_mask))
                break;
            if (ret == 0 || (READ_ONCE(rsp->gp_requests) & RCU_GP_FORCE)) {
                phase = rcu_gp_fqs(rsp, phase);
                cond_resched();
            } else {
                cond_resched();
                flush_signals(current);
            }
            j = clamp_fqs_delay(&jiffies_till_next_fqs, 1);
        }
        rcu_gp_cleanup(rsp);
    }
    return 0;
}

void force_quiescent_state(rcu_flavor_state* rsp)
{
    rcu_tree_node* rnp_old = nullptr;
    // Funnel up the tree: only one requester per node goes on.
    for (rcu_tree_node* rnp = this_cpu_ptr(rsp->rda)->leaf; rnp; rnp = rnp->parent) {
        bool lost = (READ_ONCE(rsp->gp_requests) & RCU_GP_FORCE) || !spin_trylock(&rnp->fqs_lock);
        if (rnp_old)
            spin_unlock(&rnp_old->fqs_lock);
        if (lost)
            return;
        rnp_old = rnp;
    }
    unsigned long flags;
    spin_lock_irqsave(&rnp_old->lock, flags);
    spin_unlock(&rnp_old->fqs_lock);
    if (READ_ONCE(rsp->gp_requests) & RCU_GP_FORCE) {
        spin_unlock_irqrestore(&rnp_old->lock, flags);
        return;
    }
    rsp->gp_requests |= RCU_GP_FORCE;
    spin_unlock_irqrestore(&rnp_old->lock, flags);
    wake_up(&rsp->gp_wq);
}

extern "C" {
void rcu_sched_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_force_quiescent_state(void) { rcu_sched_force_quiescent_state(); }
void rcu_bh_force_quiescent_state(void) { force_quiescent_state(&rcu_bh_state); }
}

// ---------------------------------------------------------------------------
// Callbacks.

// Runs one callback: an offset in place of the function means the object
// that embeds the head is freed.  Returns whether it was such a lazy free.
static bool rcu_reclaim(rcu_head* head)
{
    unsigned long offset = (unsigned long)head->func;
    if (offset < 4096) {
        kfree((char*)head - offset);
        return true;
    }
    head->func(head);
    return false;
}

static void invoke_rcu_core(void) { raise_softirq(RCU_SOFTIRQ); }

static void rcu_do_batch(rcu_flavor_state*, rcu_cpu_data* rdp)
{
    if (!cpu_has_callbacks_ready_to_invoke(rdp))
        return;

    unsigned long flags;
    local_irq_save(flags);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    long bl = rdp->batch_limit;
    rcu_head* list = rdp->cb_list;
    rdp->cb_list = *rdp->cb_tails[RCU_DONE_TAIL];
    *rdp->cb_tails[RCU_DONE_TAIL] = nullptr;
    rcu_head** tail = rdp->cb_tails[RCU_DONE_TAIL];
    for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
        if (rdp->cb_tails[i] == rdp->cb_tails[RCU_DONE_TAIL])
            rdp->cb_tails[i] = &rdp->cb_list;
    local_irq_restore(flags);

    long count = 0, count_lazy = 0;
    while (list) {
        rcu_head* next = list->next;
        if (rcu_reclaim(list))
            count_lazy++;
        list = next;
        if (++count >= bl && (need_resched() || !is_idle_task(current)))
            break;
    }

    local_irq_save(flags);
    if (list) {
        // Put the rest back in front of the list.
        *tail = rdp->cb_list;
        rdp->cb_list = list;
        for (int i = 0; i < RCU_NEXT_SIZE; i++) {
            if (&rdp->cb_list == rdp->cb_tails[i])
                rdp->cb_tails[i] = tail;
            else
                break;
        }
    }
    smp_mb();
    rdp->qlen_lazy -= count_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen - count);
    if (rdp->batch_limit == LONG_MAX && rdp->qlen <= qlowmark)
        rdp->batch_limit = blimit;
    if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->force_count_snap = rdp->rsp->force_count;
    } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = rdp->qlen;
    }
    WARN_ON_ONCE((rdp->cb_list == nullptr) != (rdp->qlen == 0));
    local_irq_restore(flags);

    if (cpu_has_callbacks_ready_to_invoke(rdp))
        invoke_rcu_core();
}

static void __rcu_process_callbacks(rcu_flavor_state* rsp)
{
    rcu_cpu_data* rdp = this_cpu_ptr(rsp->rda);
    WARN_ON_ONCE(!rdp->been_online);

    rcu_process_gp_end(rsp, rdp);
    rcu_check_quiescent_state(rsp, rdp);

    unsigned long flags;
    local_irq_save(flags);
    if (cpu_needs_another_gp(rsp, rdp)) {
        spin_lock(&rcu_get_root(rsp)->lock);
        rcu_start_gp(rsp, flags);
    } else {
        local_irq_restore(flags);
    }

    // Callbacks wait until the scheduler is fully up.
    if (cpu_has_callbacks_ready_to_invoke(rdp) && rcu_scheduler_fully_active)
        rcu_do_batch(rsp, rdp);
}

static void rcu_process_callbacks(softirq_action*)
{
    if (!cpu_online(smp_processor_id()))
        return;
    rcu_flavor_state* rsp;
    for_each_rcu_flavor(rsp) __rcu_process_callbacks(rsp);
}

static void __call_rcu_core(rcu_flavor_state* rsp, rcu_cpu_data* rdp, rcu_head* head, unsigned long flags)
{
    int cpu = smp_processor_id();
    if (rcu_is_cpu_idle() && cpu_online(cpu))
        invoke_rcu_core();
    if (irqs_disabled_flags(flags) || !cpu_online(cpu))
        return;

    // A flood of callbacks: push the grace periods along.
    if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
        rcu_process_gp_end(rsp, rdp);
        check_for_new_grace_period(rsp, rdp);
        if (!rcu_gp_in_progress(rsp)) {
            unsigned long nestflag;
            local_irq_save(nestflag);
            spin_lock(&rcu_get_root(rsp)->lock);
            rcu_start_gp(rsp, nestflag);
        } else {
            rdp->batch_limit = LONG_MAX;
            if (rsp->force_count == rdp->force_count_snap && *rdp->cb_tails[RCU_DONE_TAIL] != head)
                force_quiescent_state(rsp);
            rdp->force_count_snap = rsp->force_count;
            rdp->qlen_last_fqs_check = rdp->qlen;
        }
    }
}

static void __call_rcu(rcu_head* head, void (*func)(rcu_head*), rcu_flavor_state* rsp, bool lazy)
{
    WARN_ON_ONCE((unsigned long)head & 0x3);
    head->func = func;
    head->next = nullptr;

    unsigned long flags;
    local_irq_save(flags);
    rcu_cpu_data* rdp = this_cpu_ptr(rsp->rda);
    if (unlikely(!rdp->cb_tails[RCU_NEXT_TAIL])) {
        // The list of a CPU that was never online: the callback is lost.
        WARN_ON_ONCE(1);
        local_irq_restore(flags);
        return;
    }
    WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
    if (lazy)
        rdp->qlen_lazy++;
    // Counted before linked, so that a barrier sees every linked callback.
    smp_mb();
    *rdp->cb_tails[RCU_NEXT_TAIL] = head;
    rdp->cb_tails[RCU_NEXT_TAIL] = &head->next;

    __call_rcu_core(rsp, rdp, head, flags);
    local_irq_restore(flags);
}

extern "C" {

void call_rcu_sched(rcu_head* head, void (*func)(rcu_head*)) { __call_rcu(head, func, &rcu_sched_state, false); }

void call_rcu_bh(rcu_head* head, void (*func)(rcu_head*)) { __call_rcu(head, func, &rcu_bh_state, false); }

void call_rcu(rcu_head* head, void (*func)(rcu_head*)) { call_rcu_sched(head, func); }

void kfree_call_rcu(rcu_head* head, void (*func)(rcu_head*)) { __call_rcu(head, func, &rcu_sched_state, true); }

void synchronize_sched(void)
{
    if (num_online_cpus() <= 1)
        return;
    if (rcu_expedited)
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu(void) { synchronize_sched(); }

void synchronize_rcu_bh(void)
{
    if (num_online_cpus() <= 1)
        return;
    if (rcu_expedited)
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_bh);
}

}  // extern "C"

static int synchronize_sched_expedited_cpu_stop(void*)
{
    // Running in the stopper means this CPU switched context: a quiescent
    // state, made visible before the caller goes on.
    smp_mb();
    return 0;
}

extern "C" void synchronize_sched_expedited(void)
{
    rcu_flavor_state* rsp = &rcu_sched_state;

    // Tickets too far ahead of the done counter could wrap: take the slow
    // way.
    if ((int)((u32)atomic_read(&rsp->expedited_start) - ((u32)atomic_read(&rsp->expedited_done) + 0x1fffffffu)) >= 0) {
        wait_rcu_gp(call_rcu_sched);
        return;
    }

    int snap, firstsnap;
    snap = firstsnap = atomic_inc_return(&rsp->expedited_start);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));

    int trycount = 0;
    while (try_stop_cpus(cpu_online_mask, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
        // Someone else's expedited grace period covered ours.
        if ((int)((u32)atomic_read(&rsp->expedited_done) - (u32)firstsnap) >= 0)
            return;
        if (trycount++ < 10) {
            udelay(trycount * num_online_cpus());
        } else {
            wait_rcu_gp(call_rcu_sched);
            return;
        }
        if ((int)((u32)atomic_read(&rsp->expedited_done) - (u32)firstsnap) >= 0)
            return;
        snap = atomic_read(&rsp->expedited_start);
        smp_mb();
    }

    // Publish unless a later caller already did.
    for (;;) {
        int s = atomic_read(&rsp->expedited_done);
        if ((int)((u32)s - (u32)snap) >= 0)
            break;
        if (atomic_cmpxchg(&rsp->expedited_done, s, snap) == s)
            break;
    }
}

extern "C" void synchronize_rcu_expedited(void) { synchronize_sched_expedited(); }

// ---------------------------------------------------------------------------
// Barriers.

static void rcu_barrier_callback(rcu_head* rhp)
{
    rcu_cpu_data* rdp = container_of(rhp, rcu_cpu_data, barrier_head);
    rcu_flavor_state* rsp = rdp->rsp;
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
}

static void rcu_barrier_func(void* arg)
{
    auto* rsp = static_cast<rcu_flavor_state*>(arg);
    rcu_cpu_data* rdp = this_cpu_ptr(rsp->rda);
    atomic_inc(&rsp->barrier_cpu_count);
    rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

static void _rcu_barrier(rcu_flavor_state* rsp)
{
    unsigned long snap = READ_ONCE(rsp->barrier_sequence);
    mutex_lock(&rsp->barrier_mutex);
    smp_mb();

    // A whole barrier ran since we sampled: it did our work.
    unsigned long snap_done = ((snap + 1) & ~1UL) + 2;
    if ((long)(READ_ONCE(rsp->barrier_sequence) - snap_done) >= 0) {
        smp_mb();
        mutex_unlock(&rsp->barrier_mutex);
        return;
    }

    WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
    WARN_ON_ONCE(!(rsp->barrier_sequence & 1));
    smp_mb();

    init_completion(&rsp->barrier_completion);
    atomic_set(&rsp->barrier_cpu_count, 1);

    int cpu;
    for_each_possible_cpu(cpu)
    {
        if (!cpu_online(cpu))
            continue;
        rcu_cpu_data* rdp = per_cpu_ptr(rsp->rda, cpu);
        if (READ_ONCE(rdp->qlen))
            smp_call_function_single(cpu, rcu_barrier_func, rsp, 1);
    }

    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);

    smp_mb();
    WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
    WARN_ON_ONCE(rsp->barrier_sequence & 1);
    smp_mb();

    wait_for_completion(&rsp->barrier_completion);
    mutex_unlock(&rsp->barrier_mutex);
}

extern "C" {
void rcu_barrier_bh(void) { _rcu_barrier(&rcu_bh_state); }
void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier(void) { rcu_barrier_sched(); }
}

// ---------------------------------------------------------------------------
// The tick.

static bool __rcu_pending(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    rcu_tree_node* rnp = rdp->leaf;
    if (!rcu_cpu_stall_suppress)
        check_cpu_stall(rsp, rdp);
    if (rdp->qs_wanted && rdp->qs_passed)
        return true;
    if (cpu_has_callbacks_ready_to_invoke(rdp))
        return true;
    if (cpu_needs_another_gp(rsp, rdp))
        return true;
    if (READ_ONCE(rnp->gp_completed) != rdp->gp_completed)
        return true;
    if (READ_ONCE(rnp->gp_started) != rdp->gp_started)
        return true;
    return false;
}

extern "C" void rcu_check_callbacks(int cpu, int user)
{
    if (user || rcu_is_cpu_rrupt_from_idle()) {
        rcu_sched_qs(cpu);
        rcu_bh_qs(cpu);
    } else if (!in_softirq()) {
        rcu_bh_qs(cpu);
    }
    rcu_flavor_state* rsp;
    for_each_rcu_flavor(rsp)
    {
        if (__rcu_pending(rsp, per_cpu_ptr(rsp->rda, cpu))) {
            invoke_rcu_core();
            return;
        }
    }
}

extern "C" int rcu_needs_cpu(int cpu, unsigned long* delta_jiffies)
{
    *delta_jiffies = ULONG_MAX;
    rcu_flavor_state* rsp;
    for_each_rcu_flavor(rsp)
        if (per_cpu_ptr(rsp->rda, cpu)->cb_list)
            return 1;
    return 0;
}

extern "C" void rcu_scheduler_starting(void)
{
    WARN_ON(num_online_cpus() != 1);
    WARN_ON(nr_context_switches() > 0);
    rcu_scheduler_active = 1;
}

// ---------------------------------------------------------------------------
// CPU bring-up and start-up.

static void rcu_init_percpu_data(int cpu, rcu_flavor_state* rsp)
{
    rcu_cpu_data* rdp = per_cpu_ptr(rsp->rda, cpu);
    rcu_tree_node* rnp = rcu_get_root(rsp);

    mutex_lock(&rsp->onoff_mutex);
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rdp->been_online = true;
    rdp->qlen_last_fqs_check = 0;
    rdp->force_count_snap = rsp->force_count;
    rdp->batch_limit = blimit;
    init_callback_list(rdp);
    rdp->dynticks->nesting = DYNTICK_TASK_EXIT_IDLE;
    atomic_set(&rdp->dynticks->counter, (atomic_read(&rdp->dynticks->counter) & ~0x1) + 1);
    spin_unlock(&rnp->lock);

    rnp = rdp->leaf;
    unsigned long mask = rdp->leaf_mask;
    do {
        spin_lock(&rnp->lock);
        rnp->qs_mask_init |= mask;
        mask = rnp->parent_mask;
        if (rnp == rdp->leaf) {
            rdp->gp_started = rnp->gp_completed;
            rdp->gp_completed = rnp->gp_completed;
            rdp->qs_passed = false;
            rdp->qs_wanted = false;
        }
        spin_unlock(&rnp->lock);
        rnp = rnp->parent;
    } while (rnp && !(rnp->qs_mask_init & mask));
    local_irq_restore(flags);
    mutex_unlock(&rsp->onoff_mutex);
}

static int rcu_cpu_notify(notifier_block*, unsigned long action, void* hcpu)
{
    long cpu = (long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN: {
        rcu_flavor_state* rsp;
        for_each_rcu_flavor(rsp) rcu_init_percpu_data(cpu, rsp);
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

static notifier_block rcu_cpu_notify_nb = {rcu_cpu_notify, nullptr, 0};

static void rcu_boot_init_percpu_data(int cpu, rcu_flavor_state* rsp)
{
    rcu_cpu_data* rdp = per_cpu_ptr(rsp->rda, cpu);
    rcu_tree_node* rnp = rcu_get_root(rsp);
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rdp->leaf_mask = 1UL << (cpu - rdp->leaf->cpu_low);
    init_callback_list(rdp);
    rdp->qlen_lazy = 0;
    WRITE_ONCE(rdp->qlen, 0);
    rdp->dynticks = &per_cpu(rcu_dynticks, cpu);
    WARN_ON_ONCE(rdp->dynticks->nesting != DYNTICK_TASK_EXIT_IDLE);
    WARN_ON_ONCE(atomic_read(&rdp->dynticks->counter) != 1);
    rdp->cpu = cpu;
    rdp->rsp = rsp;
    spin_unlock_irqrestore(&rnp->lock, flags);
}

static void __init rcu_init_one(rcu_flavor_state* rsp)
{
    if (rcu_num_lvls > RCU_NUM_LVLS_MAX)
        panic("%s: rcu_num_lvls overflow", __func__);

    for (int i = 0; i < rcu_num_lvls; i++)
        rsp->levelcnt[i] = num_rcu_lvl[i];
    for (int i = 1; i < rcu_num_lvls; i++)
        rsp->level[i] = rsp->level[i - 1] + rsp->levelcnt[i - 1];
    // Children per node: what lies below, spread over this level's nodes.
    int ccur;
    int cprv = nr_cpu_ids;
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        ccur = rsp->levelcnt[i];
        rsp->levelspread[i] = (cprv + ccur - 1) / ccur;
        cprv = ccur;
    }

    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        cprv = nr_cpu_ids;
        if (i != rcu_num_lvls - 1)
            cprv = rsp->levelcnt[i + 1];
        rcu_tree_node* rnp = rsp->level[i];
        for (int j = 0; j < rsp->levelcnt[i]; j++, rnp++) {
            spin_lock_init(&rnp->lock);
            spin_lock_init(&rnp->fqs_lock);
            rnp->gp_started = rsp->gp_started;
            rnp->gp_completed = rsp->gp_completed;
            rnp->qs_mask = 0;
            rnp->qs_mask_init = 0;
            rnp->cpu_low = j * rsp->levelspread[i];
            rnp->cpu_high = (j + 1) * rsp->levelspread[i] - 1;
            if (rnp->cpu_high >= nr_cpu_ids)
                rnp->cpu_high = nr_cpu_ids - 1;
            if (i == 0) {
                rnp->grpnum = 0;
                rnp->parent_mask = 0;
                rnp->parent = nullptr;
            } else {
                rnp->grpnum = j % rsp->levelspread[i - 1];
                rnp->parent_mask = 1UL << rnp->grpnum;
                rnp->parent = rsp->level[i - 1] + j / rsp->levelspread[i - 1];
            }
            rnp->level = i;
        }
    }

    init_waitqueue_head(&rsp->gp_wq);
    rcu_tree_node* leaf = rsp->level[rcu_num_lvls - 1];
    int cpu;
    for_each_possible_cpu(cpu)
    {
        while (cpu > leaf->cpu_high)
            leaf++;
        per_cpu_ptr(rsp->rda, cpu)->leaf = leaf;
        rcu_boot_init_percpu_data(cpu, rsp);
    }
    list_add(&rsp->flavors, &rcu_struct_flavors);
}

// The tree's shape when the leaf fan-out or the CPU count differ from the
// build's; out-of-range requests keep the defaults.
static void __init rcu_init_geometry(void)
{
    if (rcu_fanout_leaf == RCU_FANOUT_LEAF_DEFAULT && nr_cpu_ids == NR_CPUS)
        return;
    int rcu_capacity[5];
    rcu_capacity[0] = 1;
    rcu_capacity[1] = rcu_fanout_leaf;
    for (int i = 2; i <= 4; i++)
        rcu_capacity[i] = rcu_capacity[i - 1] * RCU_FANOUT;
    if (rcu_fanout_leaf < RCU_FANOUT_LEAF_DEFAULT || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8) ||
        nr_cpu_ids > rcu_capacity[4]) {
        WARN_ON(1);
        return;
    }
    int i;
    for (i = 1; i <= 4; i++)
        if (nr_cpu_ids <= rcu_capacity[i]) {
            for (int j = 0; j <= i; j++)
                num_rcu_lvl[j] = (nr_cpu_ids + rcu_capacity[i - j] - 1) / rcu_capacity[i - j];
            rcu_num_lvls = i;
            for (int j = i + 1; j <= 4; j++)
                num_rcu_lvl[j] = 0;
            break;
        }
    rcu_num_nodes = 0;
    for (i = 0; i <= 4; i++)
        rcu_num_nodes += num_rcu_lvl[i];
    rcu_num_nodes -= nr_cpu_ids;
}

extern "C" void __init rcu_init(void)
{
    printk(KERN_INFO "Hierarchical RCU implementation.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF_DEFAULT)
        printk(KERN_INFO "\tExperimental boot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        printk(KERN_INFO "\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);

    rcu_init_geometry();
    rcu_init_one(&rcu_sched_state);
    rcu_init_one(&rcu_bh_state);
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);

    register_cpu_notifier(&rcu_cpu_notify_nb);
    int cpu;
    for_each_online_cpu(cpu) rcu_cpu_notify(nullptr, CPU_UP_PREPARE, (void*)(long)cpu);
}

static int __init rcu_scheduler_really_started(void)
{
    rcu_scheduler_fully_active = 1;
    return 0;
}
early_initcall(rcu_scheduler_really_started);

static int __init rcu_spawn_gp_kthread(void)
{
    rcu_flavor_state* rsp;
    for_each_rcu_flavor(rsp)
    {
        task_struct* t = kthread_run(rcu_gp_kthread, rsp, "%s", rsp->name);
        BUG_ON(IS_ERR(t));
        rcu_tree_node* rnp = rcu_get_root(rsp);
        unsigned long flags;
        spin_lock_irqsave(&rnp->lock, flags);
        rsp->gp_kthread = t;
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);
