// Completion polling of block drivers, the block layer's counterpart of
// network polling: each CPU keeps a list of scheduled instances, and the
// block-polling softirq calls their poll functions round robin until the
// budget is spent or a tick has passed.
#include <drelm/blk-iopoll.h>
#include <drelm/bug.h>
#include <drelm/cpumask.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/percpu.h>
#include <drelm/softirq.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

DEFINE_PER_CPU(list_head, blk_cpu_iopoll);

void blk_iopoll_softirq(softirq_action*)
{
    list_head* list = &__get_cpu_var(blk_cpu_iopoll);
    int budget = blk_iopoll_budget;
    unsigned long start_time = jiffies;
    bool rearm = false;

    local_irq_disable();
    while (!list_empty(list)) {
        // Share the CPU: stop after the budget or one tick, whichever
        // comes first, and run again later.
        if (budget <= 0 || time_after(jiffies, start_time)) {
            rearm = true;
            break;
        }

        local_irq_enable();

        // Entries are only added at the tail, so the head stays put while
        // interrupts are on.
        blk_iopoll* iop = list_entry(list->next, blk_iopoll, list);
        int weight = iop->weight;
        int work = test_bit(IOPOLL_F_SCHED, &iop->state) ? iop->poll(iop, weight) : 0;
        budget -= work;

        local_irq_disable();

        // Below its weight the driver completed the instance itself; at
        // its weight the instance is still ours.
        if (work >= weight) {
            if (blk_iopoll_disable_pending(iop))
                __blk_iopoll_complete(iop);
            else
                list_move_tail(&iop->list, list);
        }
    }

    if (rearm)
        __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_enable();
}

int __init blk_iopoll_setup(void)
{
    int i;
    for_each_possible_cpu(i) INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));
    open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
    return 0;
}

}  // namespace

extern "C" {

int blk_iopoll_budget = 256;
int blk_iopoll_enabled = 1;

void blk_iopoll_sched(blk_iopoll* iop)
{
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&iop->list, &__get_cpu_var(blk_cpu_iopoll));
    __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_restore(flags);
}

void __blk_iopoll_complete(blk_iopoll* iop)
{
    list_del(&iop->list);
    clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}

void blk_iopoll_complete(blk_iopoll* iop)
{
    unsigned long flags;
    local_irq_save(flags);
    __blk_iopoll_complete(iop);
    local_irq_restore(flags);
}

// Waits for a scheduled or running poll to finish; the instance ends
// disabled, its scheduled bit held.
void blk_iopoll_disable(blk_iopoll* iop)
{
    set_bit(IOPOLL_F_DISABLE, &iop->state);
    while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
        msleep(1);
    clear_bit(IOPOLL_F_DISABLE, &iop->state);
}

void blk_iopoll_enable(blk_iopoll* iop)
{
    BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
    clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}

// A new instance starts disabled.
void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn* poll_fn)
{
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->weight = weight;
    iop->poll = poll_fn;
    set_bit(IOPOLL_F_SCHED, &iop->state);
}

}  // extern "C"

subsys_initcall(blk_iopoll_setup);

EXPORT_SYMBOL(blk_iopoll_enabled);
EXPORT_SYMBOL(blk_iopoll_sched);
EXPORT_SYMBOL(__blk_iopoll_complete);
EXPORT_SYMBOL(blk_iopoll_complete);
EXPORT_SYMBOL(blk_iopoll_disable);
EXPORT_SYMBOL(blk_iopoll_enable);
EXPORT_SYMBOL(blk_iopoll_init);
