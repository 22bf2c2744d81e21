// A warning prints its bracket and taints the kernel, then start-up goes on.
// Warnings name their place relative to the source tree, and those with a
// text of their own print it.  A misused relock guard warns and keeps its
// lock held once.
#include <drelm/holder.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/preempt.h>
#include <drelm/smp.h>
#include <drelm/stop_machine.h>

KTEST(warn, prints_bracket_and_taints)
{
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    WARN_ON(1);
    KEXPECT_TRUE(test_taint(9));
    tainted_mask = saved;
}

namespace {

// A lock that counts how often it is held.
struct counted_lock {
    int held;
};
void take_counted(counted_lock* l) { l->held++; }
void give_counted(counted_lock* l) { l->held--; }
using counted_guard = relock_guard<counted_lock, take_counted, give_counted>;

}  // namespace

// A relock guard asked to take the lock it holds keeps holding it once
// (a real lock would never be had a second time), and one asked to hand on
// a lock it does not hold hands on nothing; each warns.
KTEST(warn, relock_guard_misuse)
{
    counted_lock l = {};
    {
        counted_guard g(&l);
        g.lock();
        KEXPECT_EQ(l.held, 1);
        g.unlock();
        KEXPECT_EQ(l.held, 0);
        KEXPECT_TRUE(g.release() == nullptr);
        g.lock();
    }
    KEXPECT_EQ(l.held, 0);
}

KTEST_STAGE(KTEST_LATE, warn, hrtimers_resume_with_interrupts_enabled)
{
    // Harmless outside a resume: it only reprograms this CPU's timers.
    hrtimers_resume();
}

namespace {

cpu_stop_work give_back_work;

int give_back_preempt_count(void*)
{
    sub_preempt_count(1);
    return 0;
}

// Leaves the preempt count raised; the stopper reports it and then runs the
// work queued here, which takes the count back before anything schedules.
int leak_preempt_count(void* arg)
{
    add_preempt_count(1);
    stop_one_cpu_nowait(smp_processor_id(), give_back_preempt_count, arg, &give_back_work);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, warn, stopper_reports_leaked_preempt_count)
{
    KEXPECT_EQ(stop_one_cpu(smp_processor_id(), leak_preempt_count, nullptr), 0);
}
