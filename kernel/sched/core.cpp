// The scheduler's engine: run-queue primitives, the pick, the switch,
// wake-ups, the tick and boot set-up.
#include <drelm/cpu.h>
#include <drelm/smpboot.h>
#include <drelm/module.h>
#include <drelm/mm.h>
#include "sched.h"
#include "domains.h"
#include "../time/warn_at.h"
#include <drelm/hardirq.h>
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <asm/cpu-info.h>
#include <drelm/init.h>
#include <drelm/softirq.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/timer.h>
#include <drelm/mm_types.h>
#include <drelm/notifier.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/stop_machine.h>
#include <drelm/sched_clock.h>
#include <asm/mmu_context.h>
#include <asm/uaccess.h>
#include <drelm/export.h>

extern "C" {
// The platform's register switch; returns the task that ran before.
task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti, u32 fpu_used);
// Sent for two reasons: to make another CPU notice its need-resched flag (resched_task,
// kick_process), and to make it empty its wake list (ttwu_queue_remote).
void smp_send_reschedule(int cpu);
void dump_stack(void);
extern char __sched_text_start[], __sched_text_end[];
extern char __lock_text_start[], __lock_text_end[];
}

// One run queue per CPU. Where both locks are needed, a task's pi_lock_word is taken before
// rq.lock; two run-queue locks go by address. Keep that order in new code, or two CPUs can
// deadlock.
DEFINE_PER_CPU_SHARED_ALIGNED(rq, runqueues);


// Told whenever a task is assigned to another CPU.
struct migration_notifier_data {
    task_struct* task;
    int from_cpu;
    int to_cpu;
};
// An atomic chain: set_task_cpu calls it with spinlocks held, so callbacks must not sleep.
static ATOMIC_NOTIFIER_HEAD(task_migration_notifier);

extern "C" {
int scheduler_running;
unsigned long calc_load_update;
// In nanoseconds, like the run-queue clock; twice this value caps idle_avg.
const unsigned int sysctl_sched_migration_cost = 500000;
}

// Weights of the nice levels -20 to 19; each step is about 10 % of CPU.
const int prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 divided by the weights above.
const u32 prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// Turns the nice level into a table index: static_prio 120 (nice 0) gives index 20, so weight 1024
// and inverse 4194304, which is 2^32 / 1024. The inverse lets a division by the weight be done as
// a multiplication and a shift. SCHED_IDLE tasks skip the tables, whatever their nice value.
extern "C" void set_load_weight(task_struct* p)
{
    int prio = p->static_prio - MAX_RT_PRIO;
    load_weight* load = &p->se.load;
    if (p->policy == SCHED_IDLE) {
        load->weight = WEIGHT_IDLEPRIO;
        load->inv_weight = WMULT_IDLEPRIO;
        return;
    }
    load->weight = prio_to_weight[prio];
    load->inv_weight = prio_to_wmult[prio];
}

// Locks the run queue the task is on; the task may move between reading its
// CPU and taking the lock, so the read is checked again under the lock.
rq* __task_rq_lock(task_struct* p)
{
    for (;;) {
        rq* rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
    }
}

void __task_rq_unlock(rq* rq) { raw_spin_unlock(&rq->lock); }

// Takes pi_lock_word first, which holds off try_to_wake_up, and then the run-queue lock. Both are
// dropped before a retry, since the task may by then belong to another queue. The saved interrupt
// state goes to the caller, who must hand it back to task_rq_unlock.
rq* task_rq_lock(task_struct* p, unsigned long* flags)
{
    for (;;) {
        raw_spin_lock_irqsave(&p->pi_lock_word, *flags);
        rq* rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock_word, *flags);
    }
}

void task_rq_unlock(rq* rq, task_struct* p, unsigned long* flags)
{
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock_word, *flags);
}

// Two run-queue locks are taken lowest address first; interrupts must be off.
void double_rq_lock(rq* rq1, rq* rq2)
{
    BUG_ON(!irqs_disabled());
    if (rq1 == rq2) {
        raw_spin_lock(&rq1->lock);
    } else if (rq1 < rq2) {
        // A fixed order by address means two CPUs locking the same pair cannot each hold one lock
        // and wait for the other.
        raw_spin_lock(&rq1->lock);
        raw_spin_lock(&rq2->lock);
    } else {
        raw_spin_lock(&rq2->lock);
        raw_spin_lock(&rq1->lock);
    }
}

void double_rq_unlock(rq* rq1, rq* rq2)
{
    raw_spin_unlock(&rq1->lock);
    if (rq1 != rq2)
        raw_spin_unlock(&rq2->lock);
}

extern "C" {

void update_rq_clock(rq* rq)
{
    // A positive clock_skip marks the clock as fresh enough; check_preempt_curr sets it when a
    // reschedule is due, and __schedule clears it after the pick.
    if (rq->clock_skip > 0)
        return;
    u64 now = sched_clock_cpu(rq->cpu);
    s64 delta = (s64)(now - rq->clock);
    rq->clock = now;
    rq->task_clock += delta;
}

void enqueue_task(rq* rq, task_struct* p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(rq* rq, task_struct* p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, flags);
}

static bool task_contributes_to_load(const task_struct* p)
{
    // Uninterruptible sleepers count towards the load average as runnable tasks do; frozen ones
    // are left out so that a suspend does not raise it.
    return (p->run_state & TASK_UNINTERRUPTIBLE) && !(p->task_flags & TSKF_FROZEN);
}

void activate_task(rq* rq, task_struct* p, int flags)
{
    // Pairs with the increment in deactivate_task. A task may sleep on one CPU and wake on
    // another, so a single queue's count can drop below zero and wrap; the sum over all queues is
    // what counts.
    if (task_contributes_to_load(p))
        rq->uninterruptible--;
    enqueue_task(rq, p, flags);
}

void deactivate_task(rq* rq, task_struct* p, int flags)
{
    if (task_contributes_to_load(p))
        rq->uninterruptible++;
    dequeue_task(rq, p, flags);
}

// Asks the task to reschedule; the caller holds its run queue's lock.
void resched_task(task_struct* p)
{
    BUG_ON(!spin_is_locked(&task_rq(p)->lock));
    // A flag that is already set means the request is under way, so no second interrupt is sent.
    if (test_tsk_need_resched(p))
        return;
    set_tsk_need_resched(p);
    int cpu = task_cpu(p);
    if (cpu == smp_processor_id())
        return;
    // The flag must be visible to the other CPU before the interrupt reaches it, or it could look,
    // find nothing and carry on.
    smp_mb();
    smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
    rq* rq = cpu_rq(cpu);
    unsigned long flags;
    flags = arch_local_irq_save();
    // Gives up when the lock is taken instead of spinning with interrupts off, so the request is
    // best effort.
    if (raw_spin_trylock(&rq->lock)) {
        resched_task(cpu_curr(cpu));
        raw_spin_unlock(&rq->lock);
    }
    arch_local_irq_restore(flags);
}

void check_preempt_curr(rq* rq, task_struct* p, int flags)
{
    if (p->sched_class == rq->curr->sched_class) {
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    } else {
        // The class list runs from highest to lowest. Whichever class turns up first wins: if it
        // is the current task's, nothing happens; if it is p's, the current task must give way. A
        // real-time wake-up thus preempts a fair task, but not the other way round.
        for (const sched_class* cls = &stop_sched_class; cls; cls = cls->next) {
            if (cls == rq->curr->sched_class)
                break;
            if (cls == p->sched_class) {
                resched_task(rq->curr);
                break;
            }
        }
    }
    // The next schedule need not update the clock a second time.
    if (rq->curr->on_rq && test_tsk_need_resched(rq->curr))
        rq->clock_skip = 1;
}

int idle_cpu(int cpu)
{
    rq* rq = cpu_rq(cpu);
    if (rq->curr != rq->idle)
        return 0;
    if (rq->nr_running)
        return 0;
    // Tasks on the wake list are not yet in nr_running, but they are about to run here.
    if (READ_ONCE(rq->wake_queue))
        return 0;
    return 1;
}

task_struct* idle_task(int cpu) { return cpu_rq(cpu)->idle; }

int task_curr(const task_struct* p) { return cpu_curr(task_cpu(p)) == p; }

int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

void set_user_nice(task_struct* p, long nice)
{
    // An unchanged or out-of-range value is dropped silently; the caller gets no error.
    if (task_nice(p) == nice || nice < -20 || nice > 19)
        return;
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    // A real-time task keeps the value for when it leaves its policy.
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
        p->static_prio = NICE_TO_PRIO(nice);
        task_rq_unlock(rq, p, &flags);
        return;
    }
    int on_rq = p->on_rq;
    // The class accounts for a queued task by its weight, so the task leaves the queue under the
    // old weight and comes back under the new one. Changing it in place would leave the queue's
    // totals wrong.
    if (on_rq)
        dequeue_task(rq, p, 0);
    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p);
    int old_prio = p->prio;
    p->normal_prio = p->static_prio;
    // A priority-inheritance boost to a real-time level stays in force.
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;
    int delta = p->prio - old_prio;
    if (on_rq) {
        enqueue_task(rq, p, 0);
        // A smaller number is a higher priority. Reschedule if the task gained priority and may
        // now beat the current one, or if it lost priority while running and another may now beat
        // it.
        if (delta < 0 || (delta > 0 && task_running(rq, p)))
            resched_task(rq->curr);
    }
    task_rq_unlock(rq, p, &flags);
}

int task_nice(const task_struct* p) { return p->static_prio - 120; }

// Gives a task the priority a priority-inheritance mutex lends it, moving it
// between the real-time and the fair class as the priority crosses 100.
void rt_mutex_setprio(task_struct* p, int prio)
{
    BUG_ON(prio < 0 || prio > MAX_PRIO);
    rq* rq = __task_rq_lock(p);
    if (unlikely(p == rq->idle)) {
        WARN_AT(p != rq->curr, "kernel/sched/core", 3584);
        WARN_AT(p->pi_blocked_on, "kernel/sched/core", 3585);
        __task_rq_unlock(rq);
        return;
    }

    int oldprio = p->prio;
    const sched_class* prev_class = p->sched_class;
    int on_rq = p->on_rq;
    int running = task_current(rq, p);
    if (on_rq)
        dequeue_task(rq, p, 0);
    // The running task is also known to its class as the current one. The old class has to let go
    // of it before sched_class changes, and the new class takes it over through set_curr_task
    // below.
    if (running)
        p->sched_class->put_prev_task(rq, p);

    p->sched_class = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
    p->prio = prio;

    if (running)
        p->sched_class->set_curr_task(rq);
    // When the priority drops, for example from 10 to 50 as a boost ends, the task goes to the
    // head of its new level, so that it does not lose its turn for having held a mutex.
    if (on_rq)
        enqueue_task(rq, p, oldprio < prio ? ENQUEUE_HEAD : 0);

    // A change of class tells both classes; a new priority within one class calls prio_changed
    // instead. Either hook runs after the requeue and can judge whether to preempt.
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != prio) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
    __task_rq_unlock(rq);
}

unsigned long nr_running(void)
{
    unsigned long sum = 0;
    int cpu;
    for_each_online_cpu(cpu)
        sum += cpu_rq(cpu)->nr_running;
    return sum;
}

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    int cpu;
    // Goes over possible CPUs, not just online ones: the switches counted on a CPU that has since
    // gone offline still belong in the total.
    for_each_possible_cpu(cpu)
        sum += cpu_rq(cpu)->switches;
    return sum;
}

unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += atomic_read(&cpu_rq(cpu)->nr_iowait);
    return sum;
}

void register_task_migration_notifier(notifier_block* n)
{
    atomic_notifier_chain_register(&task_migration_notifier, n);
}

void set_task_cpu(task_struct* p, unsigned int new_cpu)
{
    if (task_cpu(p) != new_cpu) {
        // Called while task_cpu still gives the old CPU, so the class can settle its accounts
        // there; the notifier data below relies on this too.
        if (p->sched_class->task_moved)
            p->sched_class->task_moved(p, new_cpu);
        p->se.migrations++;
        migration_notifier_data mnd = {p, (int)task_cpu(p), (int)new_cpu};
        atomic_notifier_call_chain(&task_migration_notifier, 0, &mnd);
    }
    // Once the new CPU number is visible, another CPU can lock the new run queue and use the task,
    // so the earlier writes to it must be visible first.
    smp_wmb();
    task_thread_info(p)->cpu = new_cpu;
}

void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask)
{
    if (p->sched_class && p->sched_class->set_cpus_allowed)
        p->sched_class->set_cpus_allowed(p, new_mask);
    cpumask_copy(&p->cpus_allowed, new_mask);
    p->nr_cpus_allowed = cpumask_weight(new_mask);
}

}  // extern "C"

static int select_fallback_rq(int cpu, task_struct* p)
{
    int dest_cpu;
    for_each_online_cpu(dest_cpu)
    {
        if (!cpu_active(dest_cpu))
            continue;
        if (cpumask_test_cpu(dest_cpu, &p->cpus_allowed))
            return dest_cpu;
    }

    // Each pass that finds no usable CPU goes one step further: first the task's own mask, then
    // every possible CPU, then BUG. The task's affinity is thus overridden rather than leaving it
    // with nowhere to run.
    enum { cpuset, possible, fail } state = cpuset;
    for (;;) {
        for_each_cpu(dest_cpu, &p->cpus_allowed)
        {
            if (!cpu_online(dest_cpu) || !cpu_active(dest_cpu))
                continue;
            goto out;
        }
        switch (state) {
        case cpuset:
            // There are no CPU sets to widen in this build.
            state = possible;
            break;
        case possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            state = fail;
            break;
        case fail:
            BUG();
        }
    }
out:
    if (state != cpuset && p->addr_space && printk_ratelimit())
        printk_sched("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->exe_name,
                     cpu);
    return dest_cpu;
}

static int select_task_rq(task_struct* p, int sd_flags, int wake_flags)
{
    int cpu = p->sched_class->select_task_rq(p, sd_flags, wake_flags);
    // The class's choice is a proposal; the mask may exclude it or the CPU may have gone offline.
    // The fallback takes the first online, active and allowed CPU if there is one.
    if (unlikely(!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online(cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

static void ttwu_do_wakeup(rq* rq, task_struct* p, int wake_flags)
{
    // Runs before the state becomes TASK_RUNNING, all under the run-queue lock.
    check_preempt_curr(rq, p, wake_flags);
    p->run_state = TASK_RUNNING;
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    // A wake-up ends an idle spell, so its length goes into a running average with weight 1/8. The
    // cap is 2 * 500000 = 1000000 ns. With an average of 800000 and a spell of 400000, the
    // difference of -400000 shifts to -50000 and the average becomes 750000. A longer spell sets
    // the average straight to the cap.
    if (rq->idle_since) {
        u64 delta = rq->clock - rq->idle_since;
        u64 max = 2 * sysctl_sched_migration_cost;
        if (delta > max)
            rq->idle_avg = max;
        else
            rq->idle_avg += (s64)(delta - rq->idle_avg) >> 3;
        rq->idle_since = 0;
    }
}

extern "C" void wq_worker_waking_up(task_struct* task, unsigned int cpu);
extern "C" task_struct* wq_worker_sleeping(task_struct* task, unsigned int cpu);

static void ttwu_do_activate(rq* rq, task_struct* p, int wake_flags)
{
    // try_to_wake_up has already changed run_state to TASK_WAKING, so the test in activate_task no
    // longer sees an uninterruptible sleeper. The bit saved before that change stands in for it.
    if (p->sched_bits & TASK_CONTRIB_TO_LOAD)
        rq->uninterruptible--;
    activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    p->on_rq = 1;
    if (p->task_flags & TSKF_WQ_WORKER)
        wq_worker_waking_up(p, rq->cpu);
    ttwu_do_wakeup(rq, p, wake_flags);
}

// A task that is still on a run queue only needs its state set back.
static int ttwu_remote(task_struct* p, int wake_flags)
{
    int ret = 0;
    rq* rq = __task_rq_lock(p);
    // Looked at again under the lock: the task may have left the queue since the caller's unlocked
    // test. Returning 0 sends the caller down the full wake-up path.
    if (p->on_rq) {
        ttwu_do_wakeup(rq, p, wake_flags);
        ret = 1;
    }
    __task_rq_unlock(rq);
    return ret;
}

static void sched_ttwu_pending(void)
{
    rq* rq = this_rq();
    // Takes the whole list in one step, so a push that comes later finds it empty and sends a new
    // interrupt.
    task_struct* list = xchg(&rq->wake_queue, (task_struct*)nullptr);
    if (!list)
        return;
    raw_spin_lock(&rq->lock);
    while (list) {
        task_struct* p = list;
        // The link is read before the activation, since an activated task may run, sleep and be
        // put on another wake list, which overwrites wake_entry.
        list = list->wake_entry;
        ttwu_do_activate(rq, p, 0);
    }
    raw_spin_unlock(&rq->lock);
}

extern "C" void scheduler_ipi(void)
{
    // With no list this was a plain reschedule request: the flag is already set and is acted on as
    // the interrupt returns.
    if (!READ_ONCE(this_rq()->wake_queue))
        return;
    irq_enter();
    sched_ttwu_pending();
    irq_exit();
}

// Pushes the task onto the other CPU's wake list; only the pusher that found
// the list empty sends the interrupt.
static void ttwu_queue_remote(task_struct* p, int cpu)
{
    rq* rq = cpu_rq(cpu);
    task_struct* old = READ_ONCE(rq->wake_queue);
    for (;;) {
        // The link is written before the cmpxchg publishes the task. If another CPU pushed in
        // between, the exchange returns the new head and the loop links to that instead.
        p->wake_entry = old;
        task_struct* seen = cmpxchg(&rq->wake_queue, old, p);
        if (seen == old)
            break;
        old = seen;
    }
    if (!old)
        smp_send_reschedule(cpu);
}

static void ttwu_queue(task_struct* p, int cpu)
{
    // Each CPU is its own last-level-cache domain, so a wake-up onto the
    // other CPU always goes through its wake list.
    if (cpu != smp_processor_id()) {
        ttwu_queue_remote(p, cpu);
        return;
    }
    rq* rq = cpu_rq(cpu);
    // No irqsave needed: try_to_wake_up has turned interrupts off with pi_lock_word.
    raw_spin_lock(&rq->lock);
    ttwu_do_activate(rq, p, 0);
    raw_spin_unlock(&rq->lock);
}

extern "C" {

// Wakes the task if its state is in the given mask, and returns 1 if it was. A task still on a run
// queue just gets its state set back. Otherwise the waker waits until the old CPU has let go of
// it, picks a CPU and queues it there, directly or through that CPU's wake list. pi_lock_word is
// held throughout, so two wakers cannot both queue it.
int try_to_wake_up(task_struct* p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int success = 0;

    // Orders the caller's write of the wake condition before the read of run_state. The sleeper
    // does the reverse, setting its state and then testing the condition, so at least one side
    // sees the other.
    smp_mb();
    raw_spin_lock_irqsave(&p->pi_lock_word, flags);
    if (!(p->run_state & state))
        goto out;

    success = 1;
    if (p->on_rq && ttwu_remote(p, wake_flags))
        goto out;

    // Wait for the switch away from the task to finish on its old CPU.
    while (READ_ONCE(p->on_cpu))
        cpu_relax();
    // Pairs with the write barrier before on_cpu is cleared in finish_task_switch: what the old
    // CPU wrote to the task is seen from here on.
    smp_rmb();

    if (task_contributes_to_load(p))
        p->sched_bits |= TASK_CONTRIB_TO_LOAD;
    else
        p->sched_bits &= ~TASK_CONTRIB_TO_LOAD;
    // Marks the task as claimed: TASK_WAKING is in none of the usual wake masks, so a later waker
    // leaves it alone.
    p->run_state = TASK_WAKING;
    if (p->sched_class->task_waking)
        p->sched_class->task_waking(p);

    {
        int cpu = select_task_rq(p, SD_BALANCE_WAKE, wake_flags);
        if (task_cpu(p) != (unsigned)cpu)
            set_task_cpu(p, cpu);
        ttwu_queue(p, cpu);
    }
out:
    raw_spin_unlock_irqrestore(&p->pi_lock_word, flags);
    return success;
}

int wake_up_process(task_struct* p)
{
    // TASK_NORMAL does not cover stopped or traced tasks, so such a task is reported but not
    // woken.
    if (p->run_state & (__TASK_STOPPED | __TASK_TRACED))
        warn_slowpath_null("kernel/sched/core", 1538);
    return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(task_struct* p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(wait_queue* curr, unsigned mode, int wake_flags, void*)
{
    return try_to_wake_up(static_cast<task_struct*>(curr->private_), mode, wake_flags);
}

void kick_process(task_struct* p)
{
    int cpu = task_cpu(p);
    // A task running on another CPU is forced into the kernel by the interrupt, where it notices
    // pending work such as a signal. One that is not running will pass through the kernel anyway
    // before it returns to user mode.
    if (cpu != smp_processor_id() && task_curr(p))
        smp_send_reschedule(cpu);
}

}  // extern "C"

// The local wake-up of a workqueue worker from inside __schedule: rq.lock
// is held and the worker must belong to this run queue.
static void try_to_wake_up_local(task_struct* p)
{
    rq* rq = task_rq(p);
    static bool warned_rq, warned_self;
    if (rq != this_rq()) {
        if (!warned_rq) {
            warned_rq = true;
            warn_slowpath_null("kernel/sched/core", 1501);
        }
        return;
    }
    if (p == current) {
        if (!warned_self) {
            warned_self = true;
            warn_slowpath_null("kernel/sched/core", 1502);
        }
        return;
    }
    // The run-queue lock is already held, which is the wrong order for pi_lock_word. A trylock
    // cannot deadlock; if it fails, the run-queue lock is dropped and both are taken in the proper
    // order. The worker's state and on_rq are therefore read only afterwards.
    if (!raw_spin_trylock(&p->pi_lock_word)) {
        raw_spin_unlock(&rq->lock);
        raw_spin_lock(&p->pi_lock_word);
        raw_spin_lock(&rq->lock);
    }
    if (p->run_state & TASK_NORMAL) {
        if (!p->on_rq) {
            // Here run_state still holds the sleeping state, so activate_task does the load
            // accounting itself, without the saved bit used by ttwu_do_activate.
            activate_task(rq, p, ENQUEUE_WAKEUP);
            p->on_rq = 1;
            wq_worker_waking_up(p, rq->cpu);
        }
        ttwu_do_wakeup(rq, p, 0);
    }
    raw_spin_unlock(&p->pi_lock_word);
}

// Reports a schedule from atomic context; scheduling goes on regardless.
static noinline void __schedule_bug(task_struct* prev)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->exe_name, prev->tid,
           preempt_count());
    print_modules();
    dump_stack();
    add_taint(9, 0);
}

// Asks the classes from highest to lowest and takes the first task offered. The idle class comes
// last and has its idle task to offer, so reaching BUG means the class list is broken.
static task_struct* pick_next_task(rq* rq)
{
    // With only fair tasks queued the fair class answers directly.
    if (likely(rq->nr_running == rq->cfs.all_running)) {
        task_struct* p = fair_sched_class.pick_next_task(rq);
        if (likely(p))
            return p;
    }
    for (const sched_class* cls = &stop_sched_class; cls; cls = cls->next) {
        task_struct* p = cls->pick_next_task(rq);
        if (p)
            return p;
    }
    BUG();
}

// The second half of a switch, run on the new task's stack with interrupts still off. It releases
// the previous task to other CPUs, turns interrupts on, and drops references the switch itself
// could not.
static void finish_task_switch(rq* rq, task_struct* prev)
{
    mm_struct* mm = rq->mm_to_drop;
    rq->mm_to_drop = nullptr;
    // Must be read before on_cpu is cleared. After that another CPU may run the task to its death,
    // and TASK_DEAD would be seen twice and the reference dropped twice.
    long prev_state = prev->run_state;
    // Everything written during the switch must be visible before on_cpu reads 0, since
    // try_to_wake_up spins on that field and then takes the task over.
    smp_wmb();
    prev->on_cpu = 0;
    arch_local_irq_enable();
    if (mm)
        mmdrop(mm);
    if (unlikely(prev_state == TASK_DEAD))
        put_task_struct(prev);
}

static void post_schedule(rq* rq)
{
    if (rq->post_schedule) {
        unsigned long flags;
        // The flag is tested without the lock, but the class hook runs under it. The lock is taken
        // anew because the switch has already released it.
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->curr->sched_class->post_schedule)
            rq->curr->sched_class->post_schedule(rq);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        rq->post_schedule = 0;
    }
}

static __always_inline void context_switch(rq* rq, task_struct* prev, task_struct* next)
{
    // Set before the lock opens: from then on on_cpu is what tells other CPUs that this task's
    // stack and registers are in use.
    next->on_cpu = 1;
    raw_spin_unlock(&rq->lock);

    mm_struct* mm = next->addr_space;
    mm_struct* oldmm = prev->active_addr_space;
    // A kernel thread has no address space, so it goes on with the one already loaded and holds a
    // reference to it. This saves a switch of the memory map.
    if (!mm) {
        next->active_addr_space = oldmm;
        atomic_inc(&oldmm->ref_count);
        enter_lazy_tlb(oldmm, next);
    } else {
        switch_mm(oldmm, mm, next);
    }
    if (!prev->addr_space) {
        prev->active_addr_space = nullptr;
        // A kernel thread gives back what it had borrowed, but the drop waits until after the
        // switch. From one kernel thread to another the count goes up by one here and down by one
        // in finish_task_switch, so it ends where it began.
        rq->mm_to_drop = oldmm;
    }

    // Read and cleared before the switch, so that resume knows whether prev used the FPU, and prev
    // starts its next turn with the flag clear.
    u32 fpu_used = test_tsk_thread_flag(prev, TIF_USEDFPU);
    clear_tsk_thread_flag(prev, TIF_USEDFPU);
    barrier();
    // Returns when this task is next switched in, perhaps much later and on another CPU. The
    // locals prev and rq are then out of date, so the code below uses the returned task and
    // this_rq().
    task_struct* last = resume(prev, next, task_thread_info(next), fpu_used);
    barrier();
    // A traced task's watch values are in the hardware while it runs.
    if (test_tsk_thread_flag(current, TIF_LOAD_WATCH))
        mips_install_watch_registers();
    finish_task_switch(this_rq(), last);
}

// Takes the current task off the queue if it is going to sleep, picks the next one and switches to
// it. The run-queue lock is taken here and released within context_switch, or at once if the pick
// gives the same task. Interrupts are on again at the end either way.
static void __sched __schedule(void)
{
    task_struct* prev;
    rq* rq;
    int cpu;

need_resched:
    cpu = smp_processor_id();
    rq = cpu_rq(cpu);
    rcu_note_context_switch(cpu);
    prev = rq->curr;

    if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) && !prev->term_state))
        __schedule_bug(prev);

    raw_spin_lock_irq(&rq->lock);
    unsigned long* switch_count = &prev->nivcsw;
    // A nonzero state means the task wants to sleep. PREEMPT_ACTIVE marks a forced reschedule: the
    // task may have set its state but not yet tested its condition, so it must stay queued or it
    // might never be woken.
    if (prev->run_state && !(preempt_count() & PREEMPT_ACTIVE)) {
        // A signal that this sleep allows cancels it; the task stays queued and can be picked
        // again.
        if (unlikely(signal_pending_state(prev->run_state, prev))) {
            prev->run_state = TASK_RUNNING;
        } else {
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            prev->on_rq = 0;
            // When a workqueue worker blocks, its pool may name another worker to take over. That
            // one is woken through the local variant because rq.lock is already held.
            if (prev->task_flags & TSKF_WQ_WORKER) {
                task_struct* to_wakeup = wq_worker_sleeping(prev, cpu);
                if (to_wakeup)
                    try_to_wake_up_local(to_wakeup);
            }
        }
        switch_count = &prev->nvcsw;
    }

    if (prev->sched_class->pre_schedule)
        prev->sched_class->pre_schedule(rq, prev);

    // About to go idle: try to pull tasks from other CPUs first.
    if (unlikely(!rq->nr_running))
        idle_balance(cpu, rq);

    // A task that went to sleep has just had the clock updated by dequeue_task, so a second
    // reading is saved. A negative clock_skip forces the update.
    if (prev->on_rq || rq->clock_skip < 0)
        update_rq_clock(rq);
    prev->sched_class->put_prev_task(rq, prev);
    task_struct* next = pick_next_task(rq);
    // Cleared after the pick, so requests made up to this point are answered by it; a later one is
    // caught by the test at the end.
    clear_tsk_need_resched(prev);
    rq->clock_skip = 0;

    if (likely(prev != next)) {
        rq->switches++;
        rq->curr = next;
        ++*switch_count;
        context_switch(rq, prev, next);
        // The task may have come back on a different CPU, so both values are read again before
        // post_schedule.
        cpu = smp_processor_id();
        rq = cpu_rq(cpu);
    } else {
        raw_spin_unlock_irq(&rq->lock);
    }

    post_schedule(rq);

    if (need_resched())
        goto need_resched;
}

extern "C" {
// Weak, so its address is null in a kernel linked without the block layer; callers test it before
// the call.
void blk_flush_plug_list(blk_plug* plug, bool from_schedule) __attribute__((weak));

void __sched schedule(void)
{
    task_struct* tsk = current;
    // Queued block requests are sent before the task sleeps, so that it
    // does not wait for I/O it is itself holding back.
    if (tsk->run_state && !tsk->pi_blocked_on && tsk->plug && blk_flush_plug_list)
        blk_flush_plug_list(tsk->plug, true);
    __schedule();
}

void __sched schedule_preempt_disabled(void) { schedule(); }

// The first thing a new task runs. It did not enter through __schedule, so it has to finish the
// switch and the post-schedule work itself.
void schedule_tail(task_struct* prev)
{
    rq* rq = this_rq();
    finish_task_switch(rq, prev);
    post_schedule(rq);
    // The child's own pid goes to the address its creator asked for; a bad
    // address is ignored.
    if (current->tid_set_addr)
        put_user(task_pid_vnr(current), current->tid_set_addr);
}

int __sched _cond_resched(void)
{
    if (need_resched() && !(preempt_count() & PREEMPT_ACTIVE)) {
        // With PREEMPT_ACTIVE set, __schedule leaves the task on its queue even if its state is
        // not running. Code that has already prepared to sleep can therefore call this without
        // falling asleep early.
        add_preempt_count(PREEMPT_ACTIVE);
        __schedule();
        sub_preempt_count(PREEMPT_ACTIVE);
        return 1;
    }
    return 0;
}

// A return of 1 means the lock was dropped for a while, so the caller must check again whatever it
// protects.
int __cond_resched_lock(spinlock_t* lock)
{
    if (need_resched() && !(preempt_count() & PREEMPT_ACTIVE)) {
        spin_unlock(lock);
        add_preempt_count(PREEMPT_ACTIVE);
        __schedule();
        sub_preempt_count(PREEMPT_ACTIVE);
        spin_lock(lock);
        return 1;
    }
    return 0;
}

int __sched __cond_resched_softirq(void)
{
    BUG_ON(!in_softirq());
    if (need_resched() && !(preempt_count() & PREEMPT_ACTIVE)) {
        // Softirqs that became pending meanwhile can run here, before the task gives up the CPU.
        local_bh_enable();
        add_preempt_count(PREEMPT_ACTIVE);
        __schedule();
        sub_preempt_count(PREEMPT_ACTIVE);
        local_bh_disable();
        return 1;
    }
    return 0;
}

void __sched yield(void)
{
    set_current_state(TASK_RUNNING);
    // Interrupts stay off from the class's yield to the switch, so nothing on this CPU gets in
    // between; __schedule turns them on again.
    arch_local_irq_disable();
    rq* rq = this_rq();
    raw_spin_lock(&rq->lock);
    current->sched_class->yield_task(rq);
    raw_spin_unlock(&rq->lock);
    schedule();
}

// Gives this task's turn to p. Returns a positive value if the class agreed, 0 if p is not
// eligible (running, sleeping or in another class), and -ESRCH if neither CPU has anyone else to
// run.
int __sched yield_to(task_struct* p, bool preempt)
{
    task_struct* curr = current;
    int yielded = 0;
    unsigned long flags = arch_local_irq_save();
    rq* rq = this_rq();
    ::rq* p_rq;

again:
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        yielded = -ESRCH;
        goto out_irq;
    }
    double_rq_lock(rq, p_rq);
    // p may have moved before the locks were taken; the locks would then cover the wrong queue, so
    // start over.
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (curr->sched_class->yield_to_task && p->sched_class == curr->sched_class &&
        !task_running(p_rq, p) && p->run_state == TASK_RUNNING) {
        yielded = curr->sched_class->yield_to_task(rq, p, preempt);
        // If p waits on another CPU, the task running there has to give way as well; the local CPU
        // is handled by schedule() below.
        if (yielded && preempt && rq != p_rq)
            resched_task(p_rq->curr);
    }
    double_rq_unlock(rq, p_rq);
out_irq:
    arch_local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

void __sched io_schedule(void)
{
    rq* rq = this_rq();
    // The queue pointer is kept across the sleep. The task may wake on another CPU, but the
    // decrement has to hit the counter that was raised.
    atomic_inc(&rq->nr_iowait);
    if (current->plug && blk_flush_plug_list)
        blk_flush_plug_list(current->plug, false);
    current->sched_bits |= TASK_IN_IOWAIT;
    schedule();
    current->sched_bits &= ~TASK_IN_IOWAIT;
    atomic_dec(&rq->nr_iowait);
}

long __sched io_schedule_timeout(long timeout)
{
    rq* rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    // Plugged requests go out first, or the task could wait for I/O that it has not yet sent.
    if (current->plug && blk_flush_plug_list)
        blk_flush_plug_list(current->plug, false);
    current->sched_bits |= TASK_IN_IOWAIT;
    long ret = schedule_timeout(timeout);
    current->sched_bits &= ~TASK_IN_IOWAIT;
    atomic_dec(&rq->nr_iowait);
    return ret;
}

// Run by the timer interrupt, so a plain lock is enough. The clock is updated first because the
// load figures and the class's tick work from it.
void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    rq* rq = cpu_rq(cpu);
    task_struct* curr = rq->curr;

    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    update_cpu_load_active(rq);
    sched_avg_update(rq);
    calc_load_account_active(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    raw_spin_unlock(&rq->lock);

    rq->idle_at_tick = idle_cpu(cpu);
    // The signed difference survives a wrap of jiffies: with 32-bit values, jiffies 5 and a due
    // time of 0xfffffffe give 7, which counts as due. The balancing itself is left to the softirq.
    if ((long)(jiffies - rq->balance_due) >= 0 && rq->domain)
        raise_softirq(SCHED_SOFTIRQ);
}

int in_sched_functions(unsigned long addr)
{
    return in_lock_functions(addr) || (addr >= (unsigned long)__sched_text_start &&
                                       addr < (unsigned long)__sched_text_end);
}

unsigned long get_parent_ip(unsigned long addr)
{
    if (in_lock_functions(addr))
        return 0;
    return addr;
}

void sched_set_stop_task(int cpu, task_struct* stop)
{
    task_struct* old_stop = cpu_rq(cpu)->stop;
    if (stop) {
        // The stopper runs as a FIFO task of the highest priority, but in a
        // class of its own.
        stop->policy = SCHED_FIFO;
        stop->rt_priority = MAX_RT_PRIO - 1;
        // User-visible real-time priorities rise with importance while prio falls: rt_priority 99
        // gives 99 - 99 = 0, the highest level.
        stop->normal_prio = stop->prio = MAX_RT_PRIO - 1 - stop->rt_priority;
        stop->sched_class = &stop_sched_class;
    }
    cpu_rq(cpu)->stop = stop;
    // The former stopper goes back to an ordinary real-time class, so that it can still run and
    // exit.
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}

void init_idle_bootup_task(task_struct* idle) { idle->sched_class = &idle_sched_class; }

// Makes a task the idle task of a CPU: bound to that CPU, marked as running there, and kept off
// the queues, since the idle class finds it through rq->idle.
void init_idle(task_struct* idle, int cpu)
{
    rq* rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);

    idle->se.run_start = 0;
    idle->se.runtime_total = 0;
    idle->se.runtime_at_pick = 0;
    idle->se.migrations = 0;
    idle->se.vruntime = 0;
    idle->se.queued = 0;
    INIT_LIST_HEAD(&idle->se.list_node);
    INIT_LIST_HEAD(&idle->rt.run_list);
    idle->on_rq = 0;

    idle->run_state = TASK_RUNNING;
    idle->se.run_start = sched_clock();
    do_set_cpus_allowed(idle, cpumask_of(cpu));
    // As in set_task_cpu, the set-up must be visible before the CPU number that lets others find
    // the task's run queue.
    smp_wmb();
    task_thread_info(idle)->cpu = cpu;

    rq->curr = rq->idle = idle;
    idle->on_cpu = 1;
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    task_thread_info(idle)->preempt_count = 0;
    idle->sched_class = &idle_sched_class;
    snprintf(idle->exe_name, sizeof(idle->exe_name), "%s/%d", "swapper", cpu);
}

void __init sched_init(void)
{
    int i;
    init_defrootdomain();
    init_rt_bandwidth_default();
    for_each_possible_cpu(i)
    {
        rq* rq = cpu_rq(i);
        raw_spin_lock_init(&rq->lock);
        rq->nr_running = 0;
        rq->calc_load_update = jiffies + 5001;
        rq->load_active = 0;
        init_cfs_rq(&rq->cfs);
        init_rt_rq(&rq->rt, rq);
        init_rt_rq_runtime(&rq->rt);
        rq->load_update_tick = jiffies;
        rq->power = 1024;
        rq->idle_since = 0;
        for (auto& l : rq->cpu_load)
            l = 0;
        rq->domain = nullptr;
        rq->root = nullptr;
        rq->post_schedule = 0;
        rq->pushing = 0;
        rq->balance_due = jiffies;
        rq->push_target = 0;
        rq->cpu = i;
        rq->online = 0;
        // Starts at the cap used in ttwu_do_wakeup, as if the CPU had been idle for long.
        rq->idle_avg = 2 * sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->fair_tasks);
        atomic_set(&rq->nr_iowait, 0);
        rq->wake_queue = nullptr;
        rq->mm_to_drop = nullptr;
        // Attached once the fields above have their start values; every CPU begins in the default
        // root domain.
        rq_attach_root(rq, &def_root_domain);
    }

    set_load_weight(&init_task);
    plist_head_init(&init_task.pi_waiters);

    // The boot task borrows the kernel's address space lazily.
    atomic_inc(&init_mm.ref_count);
    enter_lazy_tlb(&init_mm, current);

    init_idle(current, smp_processor_id());
    // Overrides the idle class that init_idle has just set: during boot this context still works
    // as a normal task, until init_idle_bootup_task makes it the idle task for good.
    current->sched_class = &fair_sched_class;

    calc_load_update = jiffies + 5001;
    idle_thread_set_boot_cpu();
    init_sched_fair_class();
    scheduler_running = 1;
}

// Fork placement: the new task is set up on its parent's CPU, not yet
// runnable, and joins its class's queue in wake_up_new_task.
void sched_fork(task_struct* p)
{
    unsigned long flags;

    p->on_rq = 0;
    p->se.queued = 0;
    p->se.run_start = 0;
    p->se.runtime_total = 0;
    p->se.runtime_at_pick = 0;
    p->se.migrations = 0;
    p->se.vruntime = 0;
    INIT_LIST_HEAD(&p->se.list_node);
    INIT_LIST_HEAD(&p->rt.run_list);

    // Running but not queued: nobody can wake it before it is set up.
    p->run_state = TASK_RUNNING;
    // Takes the parent's normal priority, not its current one, so a priority-inheritance boost is
    // not passed on to the child.
    p->prio = current->normal_prio;

    // The child drops privileges its parent asked it not to inherit: a real-time policy becomes
    // SCHED_NORMAL, and a negative nice value becomes 0. A nice value of 5 is kept. The bit is
    // then cleared, so the child's own children are not affected.
    if (unlikely(p->sched_bits & TASK_RESET_ON_FORK)) {
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
            p->policy = SCHED_NORMAL;
            p->normal_prio = p->static_prio;
        }
        if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
            p->normal_prio = p->static_prio;
        }
        p->prio = p->normal_prio;
        set_load_weight(p);
        p->sched_bits &= ~TASK_RESET_ON_FORK;
    }

    if (!rt_prio(p->prio))
        p->sched_class = &fair_sched_class;
    if (p->sched_class->task_fork) {
        raw_spin_lock_irqsave(&p->pi_lock_word, flags);
        p->sched_class->task_fork(p);
        raw_spin_unlock_irqrestore(&p->pi_lock_word, flags);
    } else {
        set_task_cpu(p, smp_processor_id());
    }
    p->on_cpu = 0;
    // The count belongs to the child's own context, so it starts from zero.
    task_thread_info(p)->preempt_count = 0;
}

void wake_up_new_task(task_struct* p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock_word, flags);
    // The CPU is chosen now rather than in sched_fork, since the affinity mask or the set of
    // online CPUs may have changed in between.
    set_task_cpu(p, select_task_rq(p, SD_BALANCE_FORK, 0));
    rq* rq = __task_rq_lock(p);
    activate_task(rq, p, 0);
    p->on_rq = 1;
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    // Releases both locks: the run-queue lock from __task_rq_lock and the pi_lock_word taken at
    // the top.
    task_rq_unlock(rq, p, &flags);
}

}  // extern "C"

// Moving a task that may be running: done by the stopper of the CPU it is
// on, which has taken that CPU from it.
struct migration_arg {
    task_struct* task;
    int dest_cpu;
};

// Runs in the stopper, so the task to be moved is not executing on this CPU. Everything is checked
// again under the locks, because the request was made without them; if it no longer applies, the
// task is left alone and 0 is returned all the same.
static int migration_cpu_stop(void* data)
{
    migration_arg* arg = static_cast<migration_arg*>(data);
    task_struct* p = arg->task;
    int dest_cpu = arg->dest_cpu;

    local_irq_disable();
    if (unlikely(!cpu_active(dest_cpu))) {
        local_irq_enable();
        return 0;
    }
    int src_cpu = smp_processor_id();
    rq* rq_src = cpu_rq(src_cpu);
    rq* rq_dest = cpu_rq(dest_cpu);
    raw_spin_lock(&p->pi_lock_word);
    double_rq_lock(rq_src, rq_dest);
    // It moved meanwhile, or may not go there any more.
    if (task_cpu(p) == (unsigned int)src_cpu && cpumask_test_cpu(dest_cpu, &p->cpus_allowed) && p->on_rq) {
        dequeue_task(rq_src, p, 0);
        set_task_cpu(p, dest_cpu);
        enqueue_task(rq_dest, p, 0);
        check_preempt_curr(rq_dest, p, 0);
    }
    double_rq_unlock(rq_src, rq_dest);
    raw_spin_unlock(&p->pi_lock_word);
    local_irq_enable();
    return 0;
}

extern "C" {

// Sets the new mask and, if the task is queued on a CPU the mask excludes, has that CPU's stopper
// move it. Returns -EINVAL if no active CPU is in the mask, or if a bound kernel thread is changed
// by someone else.
int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask)
{
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    int ret = 0;

    if (cpumask_equal(&p->cpus_allowed, new_mask))
        goto out;
    if (!cpumask_intersects(new_mask, cpu_active_mask) ||
        ((p->task_flags & TSKF_THREAD_BOUND) && p != current)) {
        ret = -EINVAL;
        goto out;
    }
    do_set_cpus_allowed(p, new_mask);
    if (cpumask_test_cpu(task_cpu(p), new_mask))
        goto out;

    if (p->on_rq) {
        // Picks the first active CPU in the mask. The argument can live on the stack because
        // stop_one_cpu waits until the stopper is done with it.
        migration_arg arg = {p, (int)cpumask_next_and(-1, new_mask, cpu_active_mask)};
        int cpu = rq->cpu;
        // The locks must go before stop_one_cpu, which sleeps, and whose callback takes the same
        // locks.
        task_rq_unlock(rq, p, &flags);
        stop_one_cpu(cpu, migration_cpu_stop, &arg);
        return 0;
    }
    // A sleeping task chooses an allowed CPU at its next wake-up.
out:
    task_rq_unlock(rq, p, &flags);
    return ret;
}

// Exec is a cheap moment to change CPU, since the old program's memory and cache contents are
// about to be thrown away. A running task cannot move itself, so the stopper does it.
void sched_exec(void)
{
    task_struct* p = current;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock_word, flags);
    int dest_cpu = p->sched_class->select_task_rq(p, SD_BALANCE_EXEC, 0);
    if (dest_cpu == smp_processor_id() || !cpu_active(dest_cpu)) {
        raw_spin_unlock_irqrestore(&p->pi_lock_word, flags);
        return;
    }
    raw_spin_unlock_irqrestore(&p->pi_lock_word, flags);
    migration_arg arg = {p, dest_cpu};
    stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

// Waits until the task is off the CPU and off the queue, then returns a token built from its
// voluntary switch count. Two calls with the same token mean that it did not run and sleep again
// in between. A return of 0 means that it was not in match_state; a match_state of 0 accepts any
// state.
unsigned long wait_task_inactive(task_struct* p, long match_state)
{
    for (;;) {
        while (READ_ONCE(p->on_cpu)) {
            if (match_state && unlikely(p->run_state != match_state))
                return 0;
            cpu_relax();
        }
        unsigned long flags;
        rq* rq = task_rq_lock(p, &flags);
        int running = task_running(rq, p);
        int queued = p->on_rq;
        unsigned long ncsw = 0;
        // The set top bit keeps the token from being 0: a task with no voluntary switches gives
        // 0x80000000, one with 3 gives 0x80000003.
        if (!match_state || p->run_state == match_state)
            ncsw = p->nvcsw | 0x80000000ul;
        task_rq_unlock(rq, p, &flags);

        if (!ncsw)
            return 0;
        if (running)
            continue;
        if (queued) {
            // Runnable but not running: give it a millisecond.
            ktime_t to = ktime_set(0, NSEC_PER_MSEC);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL);
            continue;
        }
        return ncsw;
    }
}

}  // extern "C"

// CPU notifiers: a starting CPU becomes active for task placement, and its
// run queue takes the load-average timing of the others.

static int migration_call(notifier_block*, unsigned long action, void* hcpu)
{
    int cpu = (long)hcpu;
    rq* rq = cpu_rq(cpu);
    // The masked bit marks events sent during suspend and resume, which are treated like the
    // ordinary ones.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        rq->calc_load_update = calc_load_update;
        break;
    case CPU_ONLINE: {
        unsigned long flags;
        raw_spin_lock_irqsave(&rq->lock, flags);
        // The run queue comes online in its root domain, once it has one.
        if (rq->root)
            set_rq_online(rq);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    }
    }
    // Runs for each event, since the number of online CPUs may have changed.
    update_max_interval();
    return NOTIFY_OK;
}

static int sched_cpu_active(notifier_block*, unsigned long action, void* hcpu)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
    // If taking the CPU down fails, the earlier CPU_DOWN_PREPARE has to be undone.
    case CPU_DOWN_FAILED:
        set_cpu_active((long)hcpu, true);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static int sched_cpu_inactive(notifier_block*, unsigned long action, void* hcpu)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_DOWN_PREPARE:
        set_cpu_active((long)hcpu, false);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static notifier_block migration_notifier = {migration_call, nullptr, 10};
// Higher priorities are called first. A starting CPU is thus marked active before other notifiers
// run, and in the entry below a CPU going down is marked inactive after they have run.
static notifier_block sched_active_notifier = {sched_cpu_active, nullptr, 0x7fffffff};
static notifier_block sched_inactive_notifier = {sched_cpu_inactive, nullptr, -0x7fffffff};

static int __init migration_init(void)
{
    void* cpu = (void*)(long)smp_processor_id();
    // The boot CPU came up before any notifier was registered, so its two events are played by
    // hand.
    migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
    migration_call(&migration_notifier, CPU_ONLINE, cpu);
    register_cpu_notifier(&migration_notifier);
    register_cpu_notifier(&sched_active_notifier);
    register_cpu_notifier(&sched_inactive_notifier);
    return 0;
}
early_initcall(migration_init);

EXPORT_SYMBOL(__cond_resched_lock);
EXPORT_SYMBOL(__cond_resched_softirq);
EXPORT_SYMBOL(_cond_resched);
EXPORT_SYMBOL(default_wake_function);
EXPORT_SYMBOL(io_schedule);
EXPORT_SYMBOL(kick_process);
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(set_cpus_allowed_ptr);
EXPORT_SYMBOL(set_user_nice);
EXPORT_SYMBOL(task_nice);
EXPORT_SYMBOL(wake_up_process);
EXPORT_SYMBOL(yield);
EXPORT_SYMBOL(yield_to);
