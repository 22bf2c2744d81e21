// Tree RCU and sleepable RCU in the booted system: grace periods complete,
// callbacks run in order, barriers wait for everything queued before them,
// and the parameters and idle tracking behave at their limits.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/moduleparam.h>
#include <drelm/string.h>
#include <drelm/err.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/srcu.h>
#include <drelm/timer.h>
#include <asm/processor.h>
#include "../../../kernel/rcutree.h"

extern "C" {
extern const kernel_param __start___param[], __stop___param[];
}

namespace {

constexpr int NCB = 8;
struct ordered_cb {
    rcu_head head;
    int index;
};
ordered_cb cbs[NCB];
int order[NCB];
atomic_t ran;

void record_order(rcu_head* h)
{
    ordered_cb* c = container_of(h, ordered_cb, head);
    order[atomic_inc_return(&ran) - 1] = c->index;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rcu, callbacks_run_in_order_after_a_grace_period)
{
    atomic_set(&ran, 0);
    unsigned long before = rcu_batches_completed();
    for (int i = 0; i < NCB; i++) {
        cbs[i].index = i;
        call_rcu(&cbs[i].head, record_order);
    }
    // Nothing runs before a grace period has passed.
    KEXPECT_EQ(atomic_read(&ran), 0);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&ran), NCB);
    for (int i = 0; i < NCB; i++)
        KEXPECT_EQ(order[i], i);
    KEXPECT_TRUE((long)(rcu_batches_completed() - before) >= 1);
}

KTEST_STAGE(KTEST_LATE, rcu, bh_flavour_callbacks_and_barrier)
{
    atomic_set(&ran, 0);
    unsigned long before = rcu_batches_completed_bh();
    for (int i = 0; i < NCB; i++) {
        cbs[i].index = i;
        call_rcu_bh(&cbs[i].head, record_order);
    }
    rcu_barrier_bh();
    KEXPECT_EQ(atomic_read(&ran), NCB);
    for (int i = 0; i < NCB; i++)
        KEXPECT_EQ(order[i], i);
    KEXPECT_TRUE((long)(rcu_batches_completed_bh() - before) >= 1);
}

namespace {
struct lazy_obj {
    long payload[2];
    rcu_head rcu;
};
static_assert(offsetof(lazy_obj, rcu) == 8);
}  // namespace

KTEST_STAGE(KTEST_LATE, rcu, lazy_free_counts_and_frees)
{
    lazy_obj* o = static_cast<lazy_obj*>(kmalloc(sizeof(lazy_obj), GFP_KERNEL));
    KEXPECT_NE(o, nullptr);
    if (!o)
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_cpu_data* rdp = this_cpu_ptr(&rcu_sched_data);
    long lazy_before = rdp->qlen_lazy;
    kfree_rcu(o, rcu);
    KEXPECT_EQ(rdp->qlen_lazy, lazy_before + 1);
    KEXPECT_EQ((unsigned long)o->rcu.func, 8ul);
    local_irq_restore(flags);
    rcu_barrier();
    KEXPECT_EQ(this_cpu_ptr(&rcu_sched_data)->qlen_lazy, 0);
}

KTEST_STAGE(KTEST_LATE, rcu, synchronize_waits_for_a_grace_period)
{
    unsigned long before = rcu_batches_completed();
    unsigned long before_bh = rcu_batches_completed_bh();
    synchronize_sched();
    synchronize_rcu_bh();
    if (num_online_cpus() > 1) {
        KEXPECT_TRUE((long)(rcu_batches_completed() - before) >= 1);
        KEXPECT_TRUE((long)(rcu_batches_completed_bh() - before_bh) >= 1);
    } else {
        // One CPU: no reader can be running elsewhere, nothing is queued.
        KEXPECT_EQ(this_cpu_ptr(&rcu_sched_data)->qlen, 0);
    }
    synchronize_sched_expedited();
    KEXPECT_TRUE((int)(atomic_read(&rcu_sched_state.expedited_done) -
                       atomic_read(&rcu_sched_state.expedited_start)) >= 0);
}

KTEST_STAGE(KTEST_LATE, rcu, grace_periods_start_from_the_wrapping_number)
{
    // Both flavours start 300 before the wrap and have completed some grace
    // periods by now.
    u32 c = rcu_sched_state.gp_completed;
    KEXPECT_TRUE(gp_at_or_after(c, RCU_GP_INITIAL));
    KEXPECT_EQ(rcu_sched_state.gp_completed, (u32)rcu_batches_completed_sched());
    KEXPECT_EQ(rcu_num_lvls, 1);
    KEXPECT_EQ(rcu_num_nodes, 1);
    KEXPECT_EQ(rcu_sched_state.node[0].cpu_low, 0);
    KEXPECT_EQ(rcu_sched_state.node[0].cpu_high, nr_cpu_ids - 1);
    KEXPECT_EQ(rcu_sched_state.node[0].qs_mask_init, cpu_online_mask->bits[0]);
    // The list of flavours is walked bh first.
    KEXPECT_EQ(list_first_entry(&rcu_struct_flavors, rcu_flavor_state, flavors), &rcu_bh_state);
}

KTEST_STAGE(KTEST_LATE, rcu, stall_time_is_clamped)
{
    const kernel_param* timeout = nullptr;
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, "rcupdate.rcu_cpu_stall_timeout"))
            timeout = kp;
    KEXPECT_NE(timeout, nullptr);
    if (!timeout)
        return;
    int* t = static_cast<int*>(timeout->arg);
    int saved = *t;
    struct {
        int set;
        int jiffies;
        int stored;
    } const cases[] = {{1, 3000, 3}, {1000, 300000, 300}, {60, 60000, 60}, {3, 3000, 3}};
    for (const auto& c : cases) {
        *t = c.set;
        KEXPECT_EQ(rcu_jiffies_till_stall_check(), c.jiffies);
        KEXPECT_EQ(*t, c.stored);
    }
    *t = saved;
}

namespace {
unsigned long* find_ulong_param(const char* name)
{
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, name))
            return static_cast<unsigned long*>(kp->arg);
    return nullptr;
}
}  // namespace

namespace {
completion fqs_done;
void fqs_cb(rcu_head*) { complete(&fqs_done); }

// Queues a callback and keeps this CPU in the kernel, without a quiescent
// state, for busy_jiffies, so that the grace period needs forcing passes.
void grace_period_with_forcing(unsigned long busy_jiffies)
{
    static rcu_head h;
    init_completion(&fqs_done);
    call_rcu(&h, fqs_cb);
    unsigned long end = jiffies + busy_jiffies;
    while (time_before(jiffies, end))
        cpu_relax();
    wait_for_completion(&fqs_done);
}
}  // namespace

KTEST_STAGE(KTEST_LATE, rcu, forcing_delays_are_clamped_when_used)
{
    unsigned long* next = find_ulong_param("rcutree.jiffies_till_next_fqs");
    unsigned long* first = find_ulong_param("rcutree.jiffies_till_first_fqs");
    KEXPECT_NE(next, nullptr);
    KEXPECT_NE(first, nullptr);
    if (!next || !first)
        return;

    // The first delay is read when each grace period starts.
    *first = 5000;
    grace_period_with_forcing(0);
    KEXPECT_EQ(*first, 1000ul);
    *first = 3;

    // The next delay is read after a forcing pass that left the grace
    // period open: the grace-period thread must run on the other CPU while
    // this one stays busy.
    if (num_online_cpus() > 1) {
        struct {
            unsigned long set, want;
        } const cases[] = {{0, 1}, {5000, 1000}};
        cpumask saved = current->cpus_allowed;
        for (const auto& c : cases) {
            int gp_cpu = task_cpu(rcu_sched_state.gp_kthread);
            set_cpus_allowed_ptr(current, cpumask_of(gp_cpu ? 0 : 1));
            *next = c.set;
            grace_period_with_forcing(30);
            KEXPECT_EQ(*next, c.want);
        }
        set_cpus_allowed_ptr(current, &saved);
    }
    *next = 3;
}

KTEST_STAGE(KTEST_LATE, rcu, interrupt_from_idle_toggles_the_idle_counter)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    struct rcu_dynticks saved = {rdtp->nesting, rdtp->nmi_nesting, {atomic_read(&rdtp->counter)}};

    // Pretend the CPU sits in the idle loop.
    rdtp->nesting = 0;
    atomic_set(&rdtp->counter, 2);
    rcu_irq_enter();
    KEXPECT_EQ(rdtp->nesting, 1LL);
    KEXPECT_EQ(atomic_read(&rdtp->counter), 3);
    rcu_irq_enter();  // nested: only the count moves
    KEXPECT_EQ(rdtp->nesting, 2LL);
    KEXPECT_EQ(atomic_read(&rdtp->counter), 3);
    rcu_irq_exit();
    rcu_irq_exit();
    KEXPECT_EQ(rdtp->nesting, 0LL);
    KEXPECT_EQ(atomic_read(&rdtp->counter), 4);
    KEXPECT_EQ(rcu_is_cpu_idle(), 1);

    rdtp->nesting = saved.nesting;
    rdtp->nmi_nesting = saved.nmi_nesting;
    atomic_set(&rdtp->counter, atomic_read(&saved.counter));
    local_irq_restore(flags);
    KEXPECT_EQ(rcu_is_cpu_idle(), 0);
    KEXPECT_EQ(rdtp->nesting, DYNTICK_TASK_EXIT_IDLE);
}

KTEST_STAGE(KTEST_LATE, rcu, stall_reset_pushes_the_deadline_far_away)
{
    unsigned long saved = rcu_sched_state.stall_deadline;
    unsigned long saved_bh = rcu_bh_state.stall_deadline;
    rcu_cpu_stall_reset();
    KEXPECT_TRUE((long)(rcu_sched_state.stall_deadline - jiffies) > 0x7ffff000L);
    KEXPECT_TRUE((long)(rcu_bh_state.stall_deadline - jiffies) > 0x7ffff000L);
    rcu_sched_state.stall_deadline = saved;
    rcu_bh_state.stall_deadline = saved_bh;
}

// ---------------------------------------------------------------------------
// Sleepable RCU.

KTEST_STAGE(KTEST_LATE, srcu, idle_domain_needs_no_sleep)
{
    static srcu_struct sp;
    KEXPECT_EQ(init_srcu_struct(&sp), 0);
    long flips = srcu_batches_completed(&sp);
    unsigned long switches = current->nvcsw;
    synchronize_srcu(&sp);
    KEXPECT_EQ(current->nvcsw, switches);
    // One grace period with the caller's callback in check0 flips once.
    KEXPECT_EQ(srcu_batches_completed(&sp), flips + 1);
    // Let the worker give up ownership before cleaning up.
    msleep(5);
    cleanup_srcu_struct(&sp);
    KEXPECT_EQ(sp.per_cpu_ref, nullptr);
}

namespace {
struct srcu_reader {
    srcu_struct* sp;
    completion entered;
    completion leave;
    int idx;
};
int srcu_reader_thread(void* data)
{
    srcu_reader* r = static_cast<srcu_reader*>(data);
    r->idx = srcu_read_lock(r->sp);
    complete(&r->entered);
    wait_for_completion(&r->leave);
    srcu_read_unlock(r->sp, r->idx);
    return 0;
}
struct srcu_waiter {
    srcu_struct* sp;
    completion done;
};
int srcu_waiter_thread(void* data)
{
    srcu_waiter* w = static_cast<srcu_waiter*>(data);
    synchronize_srcu(w->sp);
    complete(&w->done);
    return 0;
}
}  // namespace

KTEST_STAGE(KTEST_LATE, srcu, reader_holds_up_the_grace_period)
{
    static srcu_struct sp;
    KEXPECT_EQ(init_srcu_struct(&sp), 0);
    static srcu_reader r;
    r.sp = &sp;
    init_completion(&r.entered);
    init_completion(&r.leave);
    kthread_run(srcu_reader_thread, &r, "ktest-srcu-r");
    wait_for_completion(&r.entered);

    static srcu_waiter wt;
    wt.sp = &sp;
    init_completion(&wt.done);
    kthread_run(srcu_waiter_thread, &wt, "ktest-srcu-w");
    msleep(100);
    KEXPECT_FALSE(completion_done(&wt.done));

    // A reader still inside: clean-up refuses.
    cleanup_srcu_struct(&sp);
    KEXPECT_NE(sp.per_cpu_ref, nullptr);

    unsigned long left = jiffies;
    complete(&r.leave);
    wait_for_completion(&wt.done);
    // The worker retries every jiffy.
    KEXPECT_TRUE(time_before(jiffies, left + 20));
    msleep(5);
    cleanup_srcu_struct(&sp);
    KEXPECT_EQ(sp.per_cpu_ref, nullptr);
}

namespace {
atomic_t srcu_ran;
int srcu_order[4];
struct srcu_cb {
    rcu_head head;
    int index;
} srcu_cbs[4];
void srcu_record(rcu_head* h)
{
    srcu_cb* c = container_of(h, srcu_cb, head);
    srcu_order[atomic_inc_return(&srcu_ran) - 1] = c->index;
}
}  // namespace

KTEST_STAGE(KTEST_LATE, srcu, barrier_waits_for_earlier_callbacks)
{
    static srcu_struct sp;
    KEXPECT_EQ(init_srcu_struct(&sp), 0);
    atomic_set(&srcu_ran, 0);
    for (int i = 0; i < 4; i++) {
        srcu_cbs[i].index = i;
        call_srcu(&sp, &srcu_cbs[i].head, srcu_record);
    }
    srcu_barrier(&sp);
    KEXPECT_EQ(atomic_read(&srcu_ran), 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(srcu_order[i], i);
    msleep(5);
    cleanup_srcu_struct(&sp);
}
