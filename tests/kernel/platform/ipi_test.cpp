// Cross-CPU messages between the two hardware threads: function calls in
// both directions, and the software lines routed to the CPU they name.
#include <asm/smp-ops.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <asm/delay.h>
#include <drelm/hardirq.h>
#include <drelm/irq.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/smp.h>
#include <drelm/kernel_stat.h>

extern "C" u32 ipi_action_mask[NR_CPUS];

namespace {

constexpr unsigned int IPI0_IRQ = 97, IPI1_IRQ = 98;

struct call_back {
    completion done;
    int thread_cpu;
    int ran_on;
    int in_hardirq;
    int ret;
};

void note_cpu(void* arg)
{
    auto* c = static_cast<call_back*>(arg);
    c->ran_on = smp_processor_id();
    c->in_hardirq = in_irq() != 0;
}

int call_cpu0_from_here(void* arg)
{
    auto* c = static_cast<call_back*>(arg);
    c->thread_cpu = smp_processor_id();
    c->ret = smp_call_function_single(0, note_cpu, c, 1);
    complete(&c->done);
    return 0;
}

// Waits up to a second for the interrupt count of irq on cpu to pass old.
unsigned int wait_for_count(unsigned int irq, int cpu, unsigned int old)
{
    unsigned long end = jiffies + HZ;
    while (kstat_irqs_cpu(irq, cpu) == old && time_before(jiffies, end))
        cpu_relax();
    return kstat_irqs_cpu(irq, cpu);
}

// Keeps the test's own task on one CPU for a scope: wake-ups may place
// it on either.
class [[nodiscard]] pinned {
public:
    explicit pinned(int cpu) : saved_(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(cpu)); }
    ~pinned() { set_cpus_allowed_ptr(current, &saved_); }

private:
    cpumask saved_;
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ipi, function_calls_both_ways)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    KASSERT_EQ(smp_processor_id(), 0);

    static call_back c;
    c.ran_on = -1;
    KEXPECT_EQ(smp_call_function_single(1, note_cpu, &c, 1), 0);
    KEXPECT_EQ(c.ran_on, 1);
    KEXPECT_EQ(c.in_hardirq, 1);

    // A thread on CPU 1 calls a function on CPU 0.
    init_completion(&c.done);
    c.ran_on = -1;
    c.thread_cpu = -1;
    task_struct* t = kthread_create(call_cpu0_from_here, &c, "ipi-test");
    KASSERT_EQ(IS_ERR(t), false);
    kthread_bind(t, 1);
    wake_up_process(t);
    wait_for_completion(&c.done);
    KEXPECT_EQ(c.thread_cpu, 1);
    KEXPECT_EQ(c.ret, 0);
    KEXPECT_EQ(c.ran_on, 0);
    KEXPECT_EQ(c.in_hardirq, 1);
}

KTEST_STAGE(KTEST_LATE, ipi, lines_reach_the_cpu_they_name)
{
    KASSERT_EQ(num_online_cpus(), 2u);

    // Reschedule and function call together reach CPU 1 on its own line,
    // and its pending actions are consumed.  (Other messages may come and
    // go meanwhile, so the counts are checked from below only.)
    unsigned int on1 = kstat_irqs_cpu(IPI1_IRQ, 1);
    mp_ops->send_ipi_single(1, SMP_RESCHEDULE_YOURSELF | SMP_CALL_FUNCTION);
    KEXPECT_EQ(wait_for_count(IPI1_IRQ, 1, on1) > on1, true);
    udelay(2000);
    KEXPECT_EQ(ipi_action_mask[1], 0u);

    // A message to itself arrives on CPU 0's line.
    unsigned int on0 = kstat_irqs_cpu(IPI0_IRQ, 0);
    mp_ops->send_ipi_single(0, SMP_CALL_FUNCTION);
    KEXPECT_EQ(wait_for_count(IPI0_IRQ, 0, on0) > on0, true);
    KEXPECT_EQ(ipi_action_mask[0], 0u);

    // Neither line ever counts on the other CPU.
    KEXPECT_EQ(kstat_irqs_cpu(IPI0_IRQ, 1), 0u);
    KEXPECT_EQ(kstat_irqs_cpu(IPI1_IRQ, 0), 0u);
}
