// Remote softirqs: a request sent to the other CPU is queued there by a
// cross-CPU call and its softirq runs there; one for this CPU, or for a CPU
// that is not online, is queued here.
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/smp.h>
#include <drelm/softirq.h>

namespace {

// No part of this system raises the network transmit softirq, so the test
// may lend it a handler of its own.
constexpr int TEST_SOFTIRQ = NET_TX_SOFTIRQ;

struct taken {
    call_single_data* req;
    int cpu;
};
taken seen[4];
volatile int nseen;

void take_requests(softirq_action*)
{
    int cpu = smp_processor_id();
    local_irq_disable();
    list_head* head = &softirq_work_list[cpu][TEST_SOFTIRQ];
    while (!list_empty(head)) {
        call_single_data* req = list_first_entry(head, call_single_data, list);
        list_del_init(&req->list);
        if (nseen < 4)
            seen[nseen] = {req, cpu};
        nseen = nseen + 1;
    }
    local_irq_enable();
}

bool wait_for(int n)
{
    unsigned long end = jiffies + HZ;
    while (nseen < n && time_before(jiffies, end))
        schedule_timeout_uninterruptible(1);
    return nseen >= n;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, softirq, remote_requests_run_on_their_cpu)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    open_softirq(TEST_SOFTIRQ, take_requests);
    nseen = 0;

    static call_single_data here, there;
    int this_cpu = smp_processor_id();
    int other = 1 - this_cpu;
    send_remote_softirq(&there, other, TEST_SOFTIRQ);
    KEXPECT_TRUE(wait_for(1));
    KEXPECT_EQ(seen[0].req, &there);
    KEXPECT_EQ(seen[0].cpu, other);
    KEXPECT_EQ(there.priv, (u16)TEST_SOFTIRQ);

    // To this CPU: queued at once, run when the softirq next runs here.
    unsigned long flags;
    local_irq_save(flags);
    this_cpu = smp_processor_id();
    send_remote_softirq(&here, this_cpu, TEST_SOFTIRQ);
    KEXPECT_EQ(softirq_work_list[this_cpu][TEST_SOFTIRQ].next, &here.list);
    local_irq_restore(flags);
    KEXPECT_TRUE(wait_for(2));
    KEXPECT_EQ(seen[1].req, &here);
    KEXPECT_EQ(seen[1].cpu, this_cpu);

    open_softirq(TEST_SOFTIRQ, nullptr);
}
