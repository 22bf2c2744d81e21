// CPU stopper threads and stop_machine.  Each CPU's stopper runs in the stop
// class, above every other task, and takes its works off a per-CPU list.
#include <drelm/stop_machine.h>
#include <asm/atomic.h>
#include <drelm/bug.h>
#include <drelm/completion.h>
#include <drelm/cpu.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/smpboot.h>
#include <drelm/spinlock.h>
#include <asm/barrier.h>
#include <asm/processor.h>

#include "time/warn_at.h"

// Completion record of one request, on the waiter's stack.
struct cpu_stop_done {
    // Starts at the number of CPUs asked and falls by one for each work that ran or was refused.
    // The step to zero wakes the waiter.
    atomic_t nr_todo;
    // Set as soon as one CPU has run the function. If it stays false, no stopper took the request
    // and the waiter gets -ENOENT.
    bool executed;
    // Only non-zero results are stored, so 0 means that no CPU reported an error. When several
    // CPUs fail, the last one to write wins.
    int ret;
    completion completion;
};

namespace {

struct cpu_stopper_t {
    // Covers both enabled and works, so a work is either on the list before parking empties it or
    // is refused. None can be left behind on a parked stopper.
    spinlock_t lock;
    bool enabled;
    list_head works;
};

enum stopmachine_state {
    STOPMACHINE_NONE,
    STOPMACHINE_PREPARE,
    STOPMACHINE_DISABLE_IRQ,
    STOPMACHINE_RUN,
    STOPMACHINE_EXIT,
};

// Shared by all CPUs taking part and kept on the requester's stack. The requester therefore must
// not return before the last CPU has finished with it.
struct stop_machine_data {
    int (*fn)(void*);
    void* data;
    // Number of CPUs that must acknowledge each state. A count larger than the CPUs really taking
    // part would leave them spinning forever.
    unsigned int num_threads;
    // CPUs that run fn. Null picks the first online CPU; the others still pass through every state
    // with interrupts off.
    const cpumask* active_cpus;
    // Polled in a loop by every CPU, so it is volatile to force a fresh read each time.
    volatile int state;
    atomic_t thread_ack;
};

}  // namespace

static DEFINE_PER_CPU(cpu_stopper_t, cpu_stopper);
static DEFINE_PER_CPU(task_struct*, cpu_stopper_task);
// One ready-made work per CPU, so a request to many CPUs allocates nothing. There is a single set,
// so stop_cpus_mutex must be held from filling the works until they complete.
static DEFINE_PER_CPU(cpu_stop_work, stop_cpus_work);
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_machine_initialized;

static void cpu_stop_init_done(cpu_stop_done* done, unsigned int nr_todo)
{
    *done = {};
    atomic_set(&done->nr_todo, nr_todo);
    init_completion(&done->completion);
}

static void cpu_stop_signal_done(cpu_stop_done* done, bool executed)
{
    // Works from stop_one_cpu_nowait carry no record, so there is nobody to tell.
    if (!done)
        return;
    if (executed)
        done->executed = true;
    // The executed flag is set before the count drops. After the final decrement the waiter may
    // return and its stack record is gone, so done must not be touched afterwards.
    if (atomic_dec_and_test(&done->nr_todo))
        complete(&done->completion);
}

static void cpu_stop_queue_work(unsigned int cpu, cpu_stop_work* work)
{
    cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
    task_struct* p = per_cpu(cpu_stopper_task, cpu);
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    if (stopper->enabled) {
        list_add_tail(&work->list, &stopper->works);
        wake_up_process(p);
    } else {
        // A refused work is still counted down. Otherwise the waiter would sleep forever on a CPU
        // that will not answer.
        cpu_stop_signal_done(work->done, false);
    }
    spin_unlock_irqrestore(&stopper->lock, flags);
}

static int __stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg)
{
    cpu_stop_done done;
    // The count covers the whole mask before the first work is queued. Counting up along the way
    // would let a fast CPU reach zero and wake the waiter early.
    cpu_stop_init_done(&done, cpumask_weight(mask));
    int cpu;
    for_each_cpu(cpu, mask)
    {
        cpu_stop_work* work = &per_cpu(stop_cpus_work, cpu);
        work->fn = fn;
        work->arg = arg;
        work->done = &done;
    }
    for_each_cpu(cpu, mask)
        cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

// Every CPU walks the states in lock step: none runs fn before all have
// disabled interrupts, and none leaves before fn has returned everywhere.
static int stop_machine_cpu_stop(void* data)
{
    auto* smdata = static_cast<stop_machine_data*>(data);
    int curstate = STOPMACHINE_NONE;
    int cpu = smp_processor_id();
    int err = 0;
    bool is_active;
    unsigned long flags;
    // Saved before the state machine turns interrupts off, so the exit restores what this CPU had
    // on entry rather than simply enabling them.
    local_save_flags(flags);

    if (!smdata->active_cpus)
        is_active = cpu == (int)cpumask_first(cpu_online_mask);
    else
        is_active = cpumask_test_cpu(cpu, smdata->active_cpus);

    do {
        cpu_relax();
        // Each CPU acts on a state and acknowledges it once, then spins here until the state
        // changes again.
        if (smdata->state != curstate) {
            curstate = smdata->state;
            switch (curstate) {
            case STOPMACHINE_DISABLE_IRQ:
                local_irq_disable();
                break;
            case STOPMACHINE_RUN:
                if (is_active)
                    err = smdata->fn(smdata->data);
                break;
            default:
                break;
            }
            // The last CPU to acknowledge moves everybody on. With four CPUs, three decrements
            // take the count from 4 to 1; the fourth reaches 0, resets it to 4 and advances, say,
            // from STOPMACHINE_PREPARE to STOPMACHINE_DISABLE_IRQ.
            if (atomic_dec_and_test(&smdata->thread_ack)) {
                atomic_set(&smdata->thread_ack, smdata->num_threads);
                // The reset count must be visible before the new state. A CPU that saw the state
                // first would decrement the old count.
                smp_wmb();
                smdata->state = smdata->state + 1;
            }
        }
    } while (curstate != STOPMACHINE_EXIT);

    local_irq_restore(flags);
    return err;
}

static void set_state(stop_machine_data* smdata, int newstate)
{
    atomic_set(&smdata->thread_ack, smdata->num_threads);
    smp_wmb();
    smdata->state = newstate;
}

// Stopper thread callbacks.

static int cpu_stop_should_run(unsigned int cpu)
{
    cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
    spin_lock_irqsave_guard g(&stopper->lock);
    return !list_empty(&stopper->works);
}

static void cpu_stopper_thread(unsigned int cpu)
{
    cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
    for (;;) {
        cpu_stop_work* work = nullptr;
        spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            // Works run in the order they were queued. The lock is dropped before fn is called, so
            // other CPUs can go on queueing meanwhile.
            work = list_first_entry(&stopper->works, cpu_stop_work, list);
            list_del_init(&work->list);
        }
        spin_unlock_irq(&stopper->lock);
        if (!work)
            return;

        cpu_stop_done* done = work->done;
        int ret = work->fn(work->arg);
        // The result is stored before the signal below, since the record may vanish once the count
        // reaches zero.
        if (ret && done)
            done->ret = ret;
        WARN_ONCE_AT_FMT(preempt_count(), "kernel/stop_machine", 291,
                         "cpu_stop: %pf(%p) leaked preempt count\n", (void*)work->fn, work->arg);
        cpu_stop_signal_done(done, true);
    }
}

static void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, per_cpu(cpu_stopper_task, cpu)); }

// Ends every pending work as not executed and closes the list in one locked section, so later
// requests are refused by cpu_stop_queue_work.
static void cpu_stop_park(unsigned int cpu)
{
    cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
    spin_lock_irq(&stopper->lock);
    cpu_stop_work* work;
    list_for_each_entry(work, &stopper->works, list) cpu_stop_signal_done(work->done, false);
    INIT_LIST_HEAD(&stopper->works);
    stopper->enabled = false;
    spin_unlock_irq(&stopper->lock);
}

static void cpu_stop_unpark(unsigned int cpu)
{
    cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
    spin_lock_irq(&stopper->lock);
    stopper->enabled = true;
    spin_unlock_irq(&stopper->lock);
}

// cpu_stop_unpark serves both as setup and as pre_unpark, so a stopper accepts works from its
// first start and again after each parking.
static smp_hotplug_thread cpu_stop_threads = {
    .store = &cpu_stopper_task,
    .list = {},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = cpu_stop_unpark,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .pre_unpark = cpu_stop_unpark,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
    {
        // Lock and list must be ready before the threads are registered, because their callbacks
        // use both at once. The enabled flag stays false until cpu_stop_unpark sets it.
        cpu_stopper_t* stopper = &per_cpu(cpu_stopper, cpu);
        spin_lock_init(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);

extern "C" {

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg)
{
    cpu_stop_done done;
    cpu_stop_init_done(&done, 1);
    // Work and record can both live on this stack because the function does not return until the
    // stopper has signalled.
    cpu_stop_work work = {{}, fn, arg, &done};
    cpu_stop_queue_work(cpu, &work);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

// The caller owns work_buf and must keep it intact until the stopper is done with it. With no
// completion record, neither fn's result nor a refusal is reported.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf)
{
    *work_buf = {{}, fn, arg, nullptr};
    cpu_stop_queue_work(cpu, work_buf);
}

int stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg)
{
    mutex_guard g(&stop_cpus_mutex);
    return __stop_cpus(mask, fn, arg);
}

// Returns -EAGAIN at once if another request holds the per-CPU works, where stop_cpus would sleep.
int try_stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg)
{
    if (!mutex_trylock(&stop_cpus_mutex))
        return -EAGAIN;
    int ret = __stop_cpus(mask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int __stop_machine(int (*fn)(void*), void* data, const cpumask* cpus)
{
    stop_machine_data smdata = {fn, data, num_online_cpus(), cpus, STOPMACHINE_NONE, {}};

    if (!stop_machine_initialized) {
        // Before the stoppers exist only the boot CPU runs.
        WARN_ONCE_AT(smdata.num_threads != 1, "kernel/stop_machine", 464);
        unsigned long flags;
        // Gives fn the same condition as the full path, which also calls it with interrupts off.
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }

    // The state and count must be set before any stopper is queued, since a stopper starts polling
    // them as soon as it runs.
    set_state(&smdata, STOPMACHINE_PREPARE);
    mutex_guard g(&stop_cpus_mutex);
    return __stop_cpus(cpu_online_mask, stop_machine_cpu_stop, &smdata);
}

// CPUs never go offline, so the online mask needs no pinning here.
int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus) { return __stop_machine(fn, data, cpus); }

int stop_machine_from_inactive_cpu(int (*fn)(void*), void* data, const cpumask* cpus)
{
    // An active CPU would be counted twice, once in the active mask and once as the extra thread
    // added below.
    BUG_ON(cpu_active(smp_processor_id()));
    stop_machine_data smdata = {fn, data, cpumask_weight(cpu_active_mask) + 1, cpus,
                                STOPMACHINE_NONE, {}};

    // This CPU cannot sleep: spin for the mutex instead.
    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();

    set_state(&smdata, STOPMACHINE_PREPARE);
    cpu_stop_done done;
    // One less than num_threads: the calling CPU takes part in the state machine directly and not
    // through its stopper.
    cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
    int cpu;
    for_each_cpu(cpu, cpu_active_mask)
    {
        cpu_stop_work* work = &per_cpu(stop_cpus_work, cpu);
        work->fn = stop_machine_cpu_stop;
        work->arg = &smdata;
        work->done = &done;
    }
    for_each_cpu(cpu, cpu_active_mask)
        cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
    // The stoppers cannot leave the first state without this CPU's acknowledgement, so it walks
    // the same states here.
    int ret = stop_machine_cpu_stop(&smdata);

    // Both smdata and done are on this stack and the per-CPU works are still in use, so the mutex
    // is kept until every stopper has signalled.
    while (!completion_done(&done.completion))
        cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
    // This CPU's own error takes precedence; otherwise an error stored by a stopper is returned.
    return ret ?: done.ret;
}

}  // extern "C"
