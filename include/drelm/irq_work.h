// Interrupt-context work: callbacks queued from any context, even with
// interrupts off or deep inside the scheduler, that run soon in hard-
// interrupt context on the CPU that queued them (from its next tick).
#pragma once

#include <drelm/types.h>
#include <drelm/llist.h>

extern "C" {
struct irq_work {
    unsigned long flags;
    llist_node llnode;
    void (*func)(irq_work* work);
};

void irq_work_queue(irq_work* work);
void irq_work_run(void);
void irq_work_sync(irq_work* work);
bool irq_work_needs_cpu(void);
void arch_irq_work_raise(void);
}

// Flags: queued and not started; queued or running; needs no prompt
// interrupt.
#define IRQ_WORK_PENDING 1UL
#define IRQ_WORK_BUSY 2UL
#define IRQ_WORK_FLAGS 3UL
#define IRQ_WORK_LAZY 4UL

static inline void init_irq_work(irq_work* work, void (*func)(irq_work*))
{
    work->flags = 0;
    work->llnode.next = nullptr;
    work->func = func;
}

#define IRQ_WORK_INIT(f) {0, {nullptr}, (f)}
#define IRQ_WORK_INIT_LAZY(f) {IRQ_WORK_LAZY, {nullptr}, (f)}
