// Completion polling: instances polled round robin under the softirq's
// budget, completed by their drivers, and disabled while scheduled.
#include <drelm/blk-iopoll.h>
#include <drelm/bottom_half.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/timer.h>

namespace {

struct poller {
    blk_iopoll iop;
    char name;
    int calls;
    int calls_disabling;  // polls that found a disable waiting
    int limit;  // full-weight polls before the driver runs dry
};

char order[16];
int norder;

int poll_until_dry(blk_iopoll* iop, int weight)
{
    poller* p = container_of(iop, poller, iop);
    if (norder < (int)sizeof(order) - 1)
        order[norder++] = p->name;
    if (blk_iopoll_disable_pending(iop))
        p->calls_disabling++;
    if (++p->calls < p->limit)
        return weight;
    blk_iopoll_complete(iop);
    return 0;
}

void start(poller* p, char name, int weight, int limit)
{
    *p = {};
    p->name = name;
    p->limit = limit;
    blk_iopoll_init(&p->iop, weight, poll_until_dry);
    blk_iopoll_enable(&p->iop);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_iopoll, round_robin_until_drivers_complete)
{
    poller a, b;
    start(&a, 'A', 64, 4);
    start(&b, 'B', 64, 4);
    norder = 0;

    local_bh_disable();
    KEXPECT_TRUE(blk_iopoll_sched_prep(&a.iop));
    blk_iopoll_sched(&a.iop);
    KEXPECT_TRUE(blk_iopoll_sched_prep(&b.iop));
    blk_iopoll_sched(&b.iop);
    // Already scheduled: not claimed twice.
    KEXPECT_FALSE(blk_iopoll_sched_prep(&a.iop));
    local_bh_enable();

    // One run reaps the budget of 256, four polls of 64; the rest is done
    // only because the softirq raised itself again.
    msleep(10);
    order[norder] = '\0';
    KEXPECT_STREQ(order, "ABABABAB");
    KEXPECT_EQ(a.calls, 4);
    KEXPECT_EQ(b.calls, 4);
    KEXPECT_EQ(a.iop.state, 0ul);
    KEXPECT_EQ(b.iop.state, 0ul);
}

KTEST_STAGE(KTEST_LATE, blk_iopoll, disable_waits_for_a_scheduled_poll)
{
    poller c;
    start(&c, 'C', 8, 1000);
    norder = 0;

    // Scheduled, with a driver that always has more work: the disable
    // sleeps until the softirq has polled once more and, seeing the disable
    // pending, completed it.  An interrupt taken before the disable begins
    // may let the softirq poll a few times first: only later polls count.
    local_irq_disable();
    KEXPECT_TRUE(blk_iopoll_sched_prep(&c.iop));
    blk_iopoll_sched(&c.iop);
    local_irq_enable();
    blk_iopoll_disable(&c.iop);
    // At most one poll ran while the disable waited (none if the disable
    // began between the poll and its completion).
    KEXPECT_LE(c.calls_disabling, 1);
    KEXPECT_GE(c.calls, 1);
    int calls = c.calls;
    msleep(5);
    KEXPECT_EQ(c.calls, calls);
    KEXPECT_EQ(c.iop.state, 1ul << IOPOLL_F_SCHED);
    KEXPECT_FALSE(blk_iopoll_sched_prep(&c.iop));

    blk_iopoll_enable(&c.iop);
    KEXPECT_EQ(c.iop.state, 0ul);
}
