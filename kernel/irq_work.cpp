// Interrupt-context work.  The platform has no self-interrupt, so queued
// items run from the next timer tick of the CPU that queued them.
#include <drelm/irq_work.h>
#include <drelm/bug.h>
#include <drelm/cpumask.h>
#include <drelm/hardirq.h>
#include <drelm/irqflags.h>
#include <drelm/percpu.h>
#include <asm/atomic.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include "time/warn_at.h"

static DEFINE_PER_CPU(llist_head, irq_work_list);
static DEFINE_PER_CPU(int, irq_work_raised);

// Claims an item for queueing.  An item that is running (busy but not
// pending) is claimed again, so that it runs once more.
static bool irq_work_claim(irq_work* work)
{
    unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = flags | IRQ_WORK_FLAGS;
        unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
        if (oflags == flags)
            break;
        if (oflags & IRQ_WORK_PENDING)
            return false;
        flags = oflags;
        cpu_relax();
    }
    return true;
}

extern "C" {

// No self-interrupt on this platform: the tick runs the list.
void arch_irq_work_raise(void) {}

void irq_work_queue(irq_work* work)
{
    if (!irq_work_claim(work))
        return;
    llist_add(&work->llnode, this_cpu_ptr(&irq_work_list));

    if (!(work->flags & IRQ_WORK_LAZY)) {
        unsigned long flags;
        local_irq_save(flags);
        bool raise = !__this_cpu_read(irq_work_raised);
        if (raise)
            __this_cpu_write(irq_work_raised, 1);
        local_irq_restore(flags);
        if (raise)
            arch_irq_work_raise();
    }
}

bool irq_work_needs_cpu(void)
{
    if (llist_empty(this_cpu_ptr(&irq_work_list)))
        return false;
    WARN_ONCE_AT(!cpu_online(smp_processor_id()), "kernel/irq_work", 98);
    return true;
}

void irq_work_run(void)
{
    BUG_ON(!in_irq());
    __this_cpu_write(irq_work_raised, 0);
    barrier();

    llist_head* this_list = this_cpu_ptr(&irq_work_list);
    if (llist_empty(this_list))
        return;
    BUG_ON(!irqs_disabled());

    llist_node* llnode = llist_del_all(this_list);
    while (llnode) {
        irq_work* work = llist_entry(llnode, irq_work, llnode);
        llnode = llist_next(llnode);

        // From here the item may be claimed and queued again, also by its
        // own function.
        unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
        xchg(&work->flags, flags);
        work->func(work);
        // An item claimed again meanwhile stays busy.
        (void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

void irq_work_sync(irq_work* work)
{
    WARN_ONCE_AT(irqs_disabled(), "kernel/irq_work", 166);
    while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
        cpu_relax();
}

}  // extern "C"
