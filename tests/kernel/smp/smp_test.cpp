// Cross-CPU calls, the stopper threads with stop_machine, and interrupt-
// context work, run in process context with every CPU that came up.
#include <drelm/ktest.h>
#include <drelm/cpu.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/hardirq.h>
#include <drelm/irq_work.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/smp.h>
#include <drelm/sprintf.h>
#include <drelm/stop_machine.h>
#include <drelm/timer.h>
#include <asm/atomic.h>
#include <asm/processor.h>

namespace {

// Passes small callbacks to the cross-CPU call, stopper and irq_work interfaces and checks what
// each callback noted about the place it ran in. A test resets a static record, hands it over with
// the callback, waits or polls until the work has run, and then compares counts, CPU numbers and
// interrupt state. Callbacks may run on another CPU or in interrupt context, so they count with
// atomics and leave the expectations to the test.
struct call_record {
    atomic_t calls;
    int cpu[8];
    int irqs_off[8];
    int in_hardirq[8];
};

// The atomic increment gives each call a slot of its own, so CPUs running this at the same time
// never write the same entry. A ninth call is still counted but leaves no details. The count rises
// before the slot is filled, so the details are read only after a call that waited.
void record_call(void* arg)
{
    call_record* r = static_cast<call_record*>(arg);
    int n = atomic_inc_return(&r->calls) - 1;
    if (n < 8) {
        r->cpu[n] = smp_processor_id();
        r->irqs_off[n] = irqs_disabled();
        r->in_hardirq[n] = in_irq() != 0;
    }
}

// Gives the first online CPU other than the current one, or -1 when there is none; callers must
// test for that before using the result.
int other_cpu(void)
{
    int cpu;
    for_each_online_cpu(cpu)
        if (cpu != smp_processor_id())
            return cpu;
    return -1;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, smp_call, to_this_cpu_runs_directly)
{
    static call_record r;
    // Only the counter is reset. Slots keep their old contents, so a slot means something only
    // when its index is below the count.
    atomic_set(&r.calls, 0);
    KEXPECT_EQ(smp_call_function_single(smp_processor_id(), record_call, &r, 1), 0);
    KEXPECT_EQ(atomic_read(&r.calls), 1);
    KEXPECT_EQ(r.cpu[0], smp_processor_id());
    // Interrupts off but no hardirq context tells a direct call from one delivered by an
    // interrupt.
    KEXPECT_EQ(r.irqs_off[0], 1);
    KEXPECT_EQ(r.in_hardirq[0], 0);
}

KTEST_STAGE(KTEST_LATE, smp_call, to_offline_or_impossible_cpu_fails)
{
    static call_record r;
    atomic_set(&r.calls, 0);
    // nr_cpu_ids is one past the highest valid number and -1 lies below the lowest, so both ends
    // of the range are tried.
    KEXPECT_EQ(smp_call_function_single(nr_cpu_ids, record_call, &r, 1), -ENXIO);
    KEXPECT_EQ(smp_call_function_single(-1, record_call, &r, 1), -ENXIO);
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (!cpu_online(cpu))
            KEXPECT_EQ(smp_call_function_single(cpu, record_call, &r, 1), -ENXIO);
    KEXPECT_EQ(atomic_read(&r.calls), 0);
    cpumask none = {};
    KEXPECT_EQ(smp_call_function_any(&none, record_call, &r, 1), -ENXIO);
}

KTEST_STAGE(KTEST_LATE, smp_call, mask_of_only_this_cpu_does_nothing)
{
    static call_record r;
    atomic_set(&r.calls, 0);
    smp_call_function_many(cpumask_of(smp_processor_id()), record_call, &r, true);
    KEXPECT_EQ(atomic_read(&r.calls), 0);
}

KTEST_STAGE(KTEST_LATE, smp_call, runs_on_the_other_cpu_in_interrupt_context)
{
    int cpu = other_cpu();
    if (cpu < 0)
        return;
    static call_record r;
    atomic_set(&r.calls, 0);
    KEXPECT_EQ(smp_call_function_single(cpu, record_call, &r, 1), 0);
    KEXPECT_EQ(atomic_read(&r.calls), 1);
    KEXPECT_EQ(r.cpu[0], cpu);
    KEXPECT_EQ(r.in_hardirq[0], 1);

    // Two calls without waiting: the second reuses the per-CPU request only
    // after the first has run.
    atomic_set(&r.calls, 0);
    smp_call_function_single(cpu, record_call, &r, 0);
    smp_call_function_single(cpu, record_call, &r, 0);
    // The one-second limit turns a lost call into a failed expectation instead of a hang.
    unsigned long end = jiffies + HZ;
    while (atomic_read(&r.calls) < 2 && time_before(jiffies, end))
        cpu_relax();
    KEXPECT_EQ(atomic_read(&r.calls), 2);
}

KTEST_STAGE(KTEST_LATE, smp_call, on_each_cpu_runs_remote_first_then_here)
{
    static call_record r;
    atomic_set(&r.calls, 0);
    KEXPECT_EQ(on_each_cpu(record_call, &r, 1), 0);
    int n = num_online_cpus();
    KEXPECT_EQ(atomic_read(&r.calls), n);
    // Slots follow the order of arrival: with two CPUs the remote call takes slot 0 and the local
    // one slot 1.
    KEXPECT_EQ(r.cpu[n - 1], smp_processor_id());
    KEXPECT_EQ(r.irqs_off[n - 1], 1);

    atomic_set(&r.calls, 0);
    // The condition picks CPU 0 whichever CPU the test is on, so the single call may be local or
    // remote.
    on_each_cpu_cond([](int cpu, void*) { return cpu == 0; }, record_call, &r, true, 0);
    KEXPECT_EQ(atomic_read(&r.calls), 1);
    KEXPECT_EQ(r.cpu[0], 0);

    atomic_set(&r.calls, 0);
    KEXPECT_EQ(smp_call_function_any(cpu_online_mask, record_call, &r, 1), 0);
    KEXPECT_EQ(r.cpu[0], smp_processor_id());
    kick_all_cpus_sync();
}

// ---------------------------------------------------------------------------
// Stopper threads.

namespace {

// cpus is a bit mask, so runs on CPUs 0 and 1 give 3. Only the CPU numbered ret_on_cpu returns
// ret; -1 matches none, and every run then returns 0.
struct stop_record {
    atomic_t ran;
    atomic_t irqs_off;
    int cpus;
    int ret_on_cpu;
    int ret;
};

int stop_fn(void* arg)
{
    stop_record* s = static_cast<stop_record*>(arg);
    atomic_inc(&s->ran);
    s->cpus |= 1 << smp_processor_id();
    if (irqs_disabled())
        atomic_inc(&s->irqs_off);
    return smp_processor_id() == s->ret_on_cpu ? s->ret : 0;
}

int nested_try(void* arg)
{
    // Inside stop_machine the multi-CPU request mutex is held.
    *static_cast<int*>(arg) = try_stop_cpus(cpu_online_mask, [](void*) { return 0; }, nullptr);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, stop_machine, stop_one_cpu_runs_in_the_stopper)
{
    int cpu;
    for_each_online_cpu(cpu)
    {
        static stop_record s;
        // Cleared on each pass because cpus gathers bits: without this the pass for CPU 1 would
        // see 3, not 2.
        s = {};
        s.ret_on_cpu = cpu;
        s.ret = 17;
        KEXPECT_EQ(stop_one_cpu(cpu, stop_fn, &s), 17);
        KEXPECT_EQ(s.cpus, 1 << cpu);
    }
}

KTEST_STAGE(KTEST_LATE, stop_machine, stop_cpus_returns_an_error_from_any_cpu)
{
    static stop_record s;
    s = {};
    s.ret_on_cpu = cpumask_first(cpu_online_mask);
    s.ret = -EBUSY;
    KEXPECT_EQ(stop_cpus(cpu_online_mask, stop_fn, &s), -EBUSY);
    KEXPECT_EQ(atomic_read(&s.ran), (int)num_online_cpus());
    KEXPECT_EQ((unsigned long)s.cpus, cpu_online_mask->bits[0]);
}

KTEST_STAGE(KTEST_LATE, stop_machine, fn_runs_once_with_everyone_stopped)
{
    static stop_record s;
    s = {};
    s.ret_on_cpu = -1;
    KEXPECT_EQ(stop_machine(stop_fn, &s, nullptr), 0);
    // Without a mask only the first online CPU runs fn, with interrupts off.
    KEXPECT_EQ(atomic_read(&s.ran), 1);
    KEXPECT_EQ(s.cpus, 1 << cpumask_first(cpu_online_mask));
    KEXPECT_EQ(atomic_read(&s.irqs_off), 1);

    s = {};
    s.ret_on_cpu = -1;
    KEXPECT_EQ(stop_machine(stop_fn, &s, cpu_online_mask), 0);
    KEXPECT_EQ(atomic_read(&s.ran), (int)num_online_cpus());
    KEXPECT_EQ(atomic_read(&s.irqs_off), (int)num_online_cpus());
    KEXPECT_FALSE(irqs_disabled());

    static int nested;
    // Starts at a value that is neither success nor -EAGAIN, so a callback that never ran would
    // show.
    nested = 1;
    stop_machine(nested_try, &nested, nullptr);
    KEXPECT_EQ(nested, -EAGAIN);
}

KTEST_STAGE(KTEST_LATE, stop_machine, stoppers_are_named_and_in_the_stop_class)
{
    int cpu;
    for_each_online_cpu(cpu)
    {
        task_struct* stopper = nullptr;
        // The callback runs in the stopper thread itself, so current is the task wanted. The call
        // returns after the callback, so a local variable can take the result.
        stop_one_cpu(cpu, [](void* arg) {
            *static_cast<task_struct**>(arg) = current;
            return 0;
        }, &stopper);
        KEXPECT_NE(stopper, nullptr);
        if (!stopper)
            continue;
        char name[16];
        snprintf(name, sizeof(name), "migration/%d", cpu);
        KEXPECT_EQ((const char*)stopper->exe_name, (const char*)name);
        KEXPECT_EQ(stopper->sched_class, &stop_sched_class);
    }
}

// ---------------------------------------------------------------------------
// irq_work.

namespace {
struct iw_probe {
    irq_work work;
    atomic_t runs;
    int requeue;
    int in_hardirq;
    int cpu;
};

// The count goes up before the work queues itself again, and requeue drops by one each time, so a
// start value of n gives n + 1 runs.
void iw_fn(irq_work* work)
{
    iw_probe* p = container_of(work, iw_probe, work);
    p->in_hardirq = in_irq() != 0;
    p->cpu = smp_processor_id();
    atomic_inc(&p->runs);
    if (p->requeue > 0) {
        p->requeue--;
        irq_work_queue(work);
    }
}
}  // namespace

KTEST_STAGE(KTEST_LATE, irq_work, queued_twice_runs_once_at_the_tick)
{
    static iw_probe p;
    p = {};
    init_irq_work(&p.work, iw_fn);
    unsigned long flags;
    // With interrupts off the work cannot run between the two queue calls, so the second finds it
    // still pending; the task also stays on the CPU read below.
    local_irq_save(flags);
    irq_work_queue(&p.work);
    irq_work_queue(&p.work);
    KEXPECT_EQ(p.work.flags & IRQ_WORK_FLAGS, IRQ_WORK_FLAGS);
    KEXPECT_TRUE(irq_work_needs_cpu());
    int cpu = smp_processor_id();
    local_irq_restore(flags);
    irq_work_sync(&p.work);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_EQ(p.in_hardirq, 1);
    KEXPECT_EQ(p.cpu, cpu);
    KEXPECT_EQ(p.work.flags, 0ul);
}

KTEST_STAGE(KTEST_LATE, irq_work, requeued_from_its_function_runs_again)
{
    static iw_probe p;
    p = {};
    init_irq_work(&p.work, iw_fn);
    p.requeue = 2;
    irq_work_queue(&p.work);
    unsigned long end = jiffies + HZ;
    // Polls for the third run first, then syncs, because runs is raised before the function has
    // returned.
    while (atomic_read(&p.runs) < 3 && time_before(jiffies, end))
        cpu_relax();
    irq_work_sync(&p.work);
    KEXPECT_EQ(atomic_read(&p.runs), 3);
    KEXPECT_FALSE(irq_work_needs_cpu());
}
