// RCU idle tracking and CPU stall warnings.
//
// A CPU in the idle loop holds no RCU references, so grace periods must not
// wait for it: its idle counter is even while it idles (outside interrupts)
// and the forcing pass treats such CPUs as quiescent.
#include "rcutree.h"
#include <drelm/bug.h>
#include <drelm/hardirq.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <asm/barrier.h>
#include <drelm/printk.h>

// Each CPU keeps a nesting count and a counter whose parity tells the forcing pass whether to wait
// for it. Idle entry and exit, interrupts and NMIs update them, mostly through
// rcu_eqs_enter_common and rcu_eqs_exit_common. Both fields start as on a running CPU, so the
// counter begins odd. The second half watches for grace periods that take too long:
// record_gp_stall_check_time sets a deadline, check_cpu_stall compares jiffies with it, and one of
// two printers reports the CPUs whose bit is still set in a leaf's mask.
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1)};

static void check_idle_task(void)
{
    task_struct* idle = idle_task(smp_processor_id());
    WARN_ONCE(!is_idle_task(current), "Current pid: %d comm: %s / Idle pid: %d comm: %s",
              current->tid, current->exe_name, idle->tid, idle->exe_name);
}

// The CPU becomes idle for RCU: everything it did before is ordered before
// the counter becomes even.
static void rcu_eqs_enter_common(bool user_check)
{
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    if (user_check)
        check_idle_task();
    smp_mb();
    atomic_inc(&rdtp->counter);
    smp_mb();
    WARN_ON_ONCE(atomic_read(&rdtp->counter) & 0x1);
}

// The second barrier keeps later RCU reads from running while another CPU could still see the
// counter even. The idle-task check comes last here but first on entry, so in both it runs while
// the counter is odd.
static void rcu_eqs_exit_common(bool user_check)
{
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    smp_mb();
    atomic_inc(&rdtp->counter);
    smp_mb();
    WARN_ON_ONCE(!(atomic_read(&rdtp->counter) & 0x1));
    if (user_check)
        check_idle_task();
}

extern "C" {

void rcu_idle_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    s64 oldval = rdtp->nesting;
    WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
    // Leaving the last task level stores 0 rather than subtracting, which also drops
    // DYNTICK_TASK_FLAG: 0x0140000000000000 becomes 0. Subtraction would leave 0x0040000000000000,
    // and rcu_irq_enter would no longer recognise an interrupt from idle.
    if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE)
        rdtp->nesting = 0;
    else
        rdtp->nesting -= DYNTICK_TASK_NEST_VALUE;
    rcu_eqs_enter_common(true);
    local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    s64 oldval = rdtp->nesting;
    WARN_ON_ONCE(oldval < 0);
    if (oldval & DYNTICK_TASK_NEST_MASK)
        rdtp->nesting += DYNTICK_TASK_NEST_VALUE;
    else
        rdtp->nesting = DYNTICK_TASK_EXIT_IDLE;
    rcu_eqs_exit_common(true);
    local_irq_restore(flags);
}

// Only the step from 0 to 1 touches the counter. With the counter at 2 in idle, a first interrupt
// makes it 3, a nested one takes nesting to 2 and leaves it at 3, and the last rcu_irq_exit makes
// it 4. Above task level nesting is never 0, so the counter stays put.
void rcu_irq_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    s64 oldval = rdtp->nesting;
    rdtp->nesting++;
    WARN_ON_ONCE(rdtp->nesting == 0);
    // An interrupt taken in the idle loop.
    if (oldval == 0)
        rcu_eqs_exit_common(false);
    local_irq_restore(flags);
}

void rcu_irq_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    rdtp->nesting--;
    WARN_ON_ONCE(rdtp->nesting < 0);
    if (rdtp->nesting == 0)
        rcu_eqs_enter_common(false);
    local_irq_restore(flags);
}

void rcu_nmi_enter(void)
{
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    // An odd counter means RCU already watches this CPU. Nothing is recorded then, and nmi_nesting
    // stays 0, which tells rcu_nmi_exit that it has nothing to undo.
    if (rdtp->nmi_nesting == 0 && (atomic_read(&rdtp->counter) & 0x1))
        return;
    rdtp->nmi_nesting++;
    smp_mb();
    atomic_inc(&rdtp->counter);
    smp_mb();
    WARN_ON_ONCE(!(atomic_read(&rdtp->counter) & 0x1));
}

void rcu_nmi_exit(void)
{
    struct rcu_dynticks* rdtp = this_cpu_ptr(&rcu_dynticks);
    if (rdtp->nmi_nesting == 0 || --rdtp->nmi_nesting != 0)
        return;
    smp_mb();
    atomic_inc(&rdtp->counter);
    smp_mb();
    WARN_ON_ONCE(atomic_read(&rdtp->counter) & 0x1);
}

int rcu_is_cpu_idle(void) { return (atomic_read(&this_cpu_ptr(&rcu_dynticks)->counter) & 0x1) == 0; }

}  // extern "C"

// A tick that came straight from the idle loop (no interrupt nesting below
// the tick's own).
int rcu_is_cpu_rrupt_from_idle(void) { return this_cpu_ptr(&rcu_dynticks)->nesting <= 1; }

// ---------------------------------------------------------------------------
// Stall warnings.

void record_gp_stall_check_time(rcu_flavor_state* rsp)
{
    rsp->gp_start_time = jiffies;
    rsp->stall_deadline = jiffies + rcu_jiffies_till_stall_check();
}

// Reads the queue lengths without locks while other CPUs may change them, so the sum is an
// estimate for the messages. Possible CPUs are walked, not just online ones.
static long rcu_total_qlen(rcu_flavor_state* rsp)
{
    long total = 0;
    int cpu;
    for_each_possible_cpu(cpu) total += READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen);
    return total;
}

static void print_cpu_stall(rcu_flavor_state* rsp)
{
    rcu_tree_node* rnp = rcu_get_root(rsp);
    printk(KERN_ERR "INFO: %s self-detected stall on CPU", rsp->name);
    printk(KERN_CONT " {");
    printk(KERN_CONT " %d", smp_processor_id());
    printk(KERN_CONT "} ");
    printk(KERN_CONT " (t=%lu jiffies g=%lu c=%lu q=%lu)\n", jiffies - rsp->gp_start_time,
           (unsigned long)rsp->gp_started, (unsigned long)rsp->gp_completed, (unsigned long)rcu_total_qlen(rsp));
    dump_stack();

    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    // Checked again under the lock, because another CPU may have moved the deadline during the
    // printing. The signed difference keeps the comparison right when jiffies wraps.
    if ((long)(jiffies - rsp->stall_deadline) >= 0)
        rsp->stall_deadline = jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
    spin_unlock_irqrestore(&rnp->lock, flags);

    // Asks the running task to go through the scheduler soon, which is a quiescent state for
    // RCU-sched.
    set_tsk_need_resched(current);
}

static void print_other_cpu_stall(rcu_flavor_state* rsp)
{
    rcu_tree_node* rnp = rcu_get_root(rsp);
    unsigned long flags;

    // Only the CPU that moves the deadline prints.
    spin_lock_irqsave(&rnp->lock, flags);
    // A CPU that lost the race finds the deadline already moved ahead, gets a negative delta and
    // leaves without printing.
    long delta = jiffies - rsp->stall_deadline;
    if (delta < 2 || !rcu_gp_in_progress(rsp)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rsp->stall_deadline = jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
    spin_unlock_irqrestore(&rnp->lock, flags);

    printk(KERN_ERR "INFO: %s detected stalls on CPUs/tasks:", rsp->name);
    printk(KERN_CONT " {");
    int ndetected = 0;
    unsigned long stalled = 0;
    rcu_for_each_leaf_node(rsp, rnp)
    {
        spin_lock_irqsave(&rnp->lock, flags);
        if (rnp->qs_mask)
            for (int cpu = 0; cpu <= rnp->cpu_high - rnp->cpu_low; cpu++)
                if (rnp->qs_mask & (1UL << cpu)) {
                    printk(KERN_CONT " %d", rnp->cpu_low + cpu);
                    // Remembered here so that the slow task dumps can run after the node lock is
                    // dropped.
                    stalled |= 1UL << (rnp->cpu_low + cpu);
                    ndetected++;
                }
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
    printk(KERN_CONT "} ");
    printk(KERN_CONT "(detected by %d, t=%ld jiffies, g=%lu, c=%lu, q=%lu)\n", smp_processor_id(),
           (long)(jiffies - rsp->gp_start_time), (unsigned long)rsp->gp_started,
           (unsigned long)rsp->gp_completed, (unsigned long)rcu_total_qlen(rsp));
    if (ndetected == 0) {
        printk(KERN_ERR "INFO: Stall ended before state dump start\n");
    } else {
        for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (stalled & (1UL << cpu))
                dump_cpu_task(cpu);
    }

    force_quiescent_state(rsp);
}

void check_cpu_stall(rcu_flavor_state* rsp, rcu_cpu_data* rdp)
{
    // jiffies is read before the deadline: a deadline pushed ahead in between makes the difference
    // smaller and cannot raise a false alarm.
    unsigned long j = jiffies;
    unsigned long js = READ_ONCE(rsp->stall_deadline);
    rcu_tree_node* rnp = rdp->leaf;
    // A CPU whose own bit is still set reports itself as soon as the deadline passes; the others
    // wait two jiffies more to let it. With a deadline of 1000, it reports from 1000 and they do
    // from 1002.
    if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qs_mask) & rdp->leaf_mask) && (long)(j - js) >= 0) {
        print_cpu_stall(rsp);
    } else if (rcu_gp_in_progress(rsp) && (long)(j - (js + 2)) >= 0) {
        print_other_cpu_stall(rsp);
    }
}

extern "C" void rcu_cpu_stall_reset(void)
{
    rcu_flavor_state* rsp;
    for_each_rcu_flavor(rsp) rsp->stall_deadline = jiffies + ULONG_MAX / 2;
}
