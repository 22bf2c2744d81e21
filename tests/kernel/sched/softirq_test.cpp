// Tasklets and bottom halves in process context with interrupts on.
#include <drelm/ktest.h>
#include <drelm/bottom_half.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/softirq.h>

static volatile int runs;
static volatile int served_in_softirq;

static void count_run(unsigned long)
{
    // Each test's one tasklet is the only writer (never on two CPUs at once).
    runs = runs + 1;
    if (in_serving_softirq())
        served_in_softirq = served_in_softirq + 1;
}

// Sleeps a few ticks so that interrupt exits and ksoftirqd get their turn.
static void let_softirqs_run(void)
{
    schedule_timeout_uninterruptible(5);
}

KTEST_STAGE(KTEST_LATE, tasklet, runs_once_however_often_scheduled)
{
    static tasklet_struct t;
    tasklet_init(&t, count_run, 0);
    runs = 0;
    served_in_softirq = 0;
    unsigned long flags;
    local_irq_save(flags);
    tasklet_schedule(&t);
    tasklet_schedule(&t);
    local_irq_restore(flags);
    let_softirqs_run();
    KEXPECT_EQ(runs, 1);
    KEXPECT_EQ(served_in_softirq, 1);
    KEXPECT_EQ(t.state, 0ul);
}

KTEST_STAGE(KTEST_LATE, tasklet, disabled_waits_for_enable)
{
    static tasklet_struct t;
    tasklet_init(&t, count_run, 0);
    runs = 0;
    tasklet_disable(&t);
    tasklet_schedule(&t);
    let_softirqs_run();
    KEXPECT_EQ(runs, 0);
    KEXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
    tasklet_enable(&t);
    let_softirqs_run();
    KEXPECT_EQ(runs, 1);
}

KTEST_STAGE(KTEST_LATE, tasklet, kill_waits_for_a_scheduled_run)
{
    static tasklet_struct t;
    tasklet_init(&t, count_run, 0);
    runs = 0;
    unsigned long flags;
    local_irq_save(flags);
    tasklet_schedule(&t);
    // Raised from process context: it runs in ksoftirqd or at the next
    // interrupt exit, not here.
    KEXPECT_EQ(runs, 0);
    local_irq_restore(flags);
    tasklet_kill(&t);
    KEXPECT_EQ(runs, 1);
    KEXPECT_EQ(t.state, 0ul);
}

KTEST_STAGE(KTEST_LATE, softirq, bh_enable_runs_what_became_pending)
{
    static tasklet_struct t;
    tasklet_init(&t, count_run, 0);
    runs = 0;
    local_bh_disable();
    tasklet_hi_schedule(&t);
    KEXPECT_TRUE(local_softirq_pending() & (1u << HI_SOFTIRQ));
    KEXPECT_EQ(runs, 0);
    local_bh_enable();
    KEXPECT_EQ(runs, 1);
    KEXPECT_EQ(local_softirq_pending() & (1u << HI_SOFTIRQ), 0u);
}

KTEST_STAGE(KTEST_LATE, softirq, handlers_are_counted_per_cpu)
{
    static tasklet_struct t;
    tasklet_init(&t, count_run, 0);
    int cpu = smp_processor_id();
    unsigned int before = kstat_softirqs_cpu(TASKLET_SOFTIRQ, cpu);
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    KEXPECT_GT(kstat_softirqs_cpu(TASKLET_SOFTIRQ, cpu), before);
    KEXPECT_STREQ(softirq_to_name[TASKLET_SOFTIRQ], "TASKLET");
    KEXPECT_STREQ(softirq_to_name[RCU_SOFTIRQ], "RCU");
}
