// Running the handler chain of a line, and the fate of events on lines that
// have no flow handler.
#include <drelm/bitops.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>

#include "internals.h"
#include <drelm/random.h>

namespace {

struct bit_name {
    u32 mask;
    bool core;  // a core_state bit rather than a setting
    const char* name;
};

// The bits a descriptor dump names, in the order it names them.
constexpr bit_name dumped_bits[] = {
    {IRQ_LEVEL, false, "IRQ_LEVEL"},
    {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
    {IRQ_NOPROBE, false, "IRQ_NOPROBE"},
    {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
    {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},
    {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
    {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"},
    {IRQS_REPLAY, true, "IRQS_REPLAY"},
    {IRQS_WAITING, true, "IRQS_WAITING"},
    {IRQS_PENDING, true, "IRQS_PENDING"},
};

}  // namespace

// Describes a descriptor after an event nobody could take.
static void print_irq_desc(unsigned int irq, irq_desc* desc)
{
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->irq_count, desc->irqs_unhandled);
    printk("->handle_irq():  %p, ", desc->handle_irq);
    printk(KERN_CONT "%pS\n", desc->handle_irq);
    printk("->irq_data.chip(): %p, ", desc->irq_data.chip);
    printk(KERN_CONT "%pS\n", desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action) {
        printk("->action->handler(): %p, ", desc->action->handler);
        printk(KERN_CONT "%pS\n", desc->action->handler);
    }
    for (const bit_name& b : dumped_bits) {
        if ((b.core ? desc->core_state : desc->status) & b.mask)
            printk("%14s set\n", b.name);
    }
}

extern "C" {

void handle_bad_irq(unsigned int irq, irq_desc* desc)
{
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(irq, desc);
    ack_bad_irq(irq);
}

// The chip operation of lines without a controller: the same report
// without counting the event.
void ack_bad(irq_data* data)
{
    irq_desc* desc = irq_to_desc(data->irq);

    print_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

irqreturn_t no_action(int, void*) { return IRQ_RET_NONE; }

}  // extern "C"

static void warn_no_thread(unsigned int irq, irqaction* action)
{
    if (test_and_set_bit(IRQ_THREAD_WARNED, &action->thread_flags))
        return;
    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
           irq, action->name);
}

// Wakes the action's thread for one event.  An event that arrives while
// the previous one still waits for the thread neither wakes it again nor
// counts it twice in threads_active.
static void irq_wake_thread(irq_desc* desc, irqaction* action)
{
    if (action->thread->task_flags & TSKF_EXITING)
        return;
    if (test_and_set_bit(IRQ_THREAD_RUN, &action->thread_flags))
        return;
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

extern "C" {

void irq_wake_thread_of(irq_desc* desc, irqaction* action) { irq_wake_thread(desc, action); }

irqreturn_t handle_irq_event_percpu(irq_desc* desc, irqaction* action)
{
    unsigned int retval = IRQ_RET_NONE;
    unsigned int random = 0;
    unsigned int irq = desc->irq_data.irq;

    for (; action; action = action->next) {
        unsigned int res = action->handler(irq, action->dev_id);

        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
                      action->handler))
            local_irq_disable();

        if (res == IRQ_WAKE_THREAD) {
            if (unlikely(!action->thread_fn)) {
                warn_no_thread(irq, action);
            } else {
                irq_wake_thread(desc, action);
                random |= action->flags;
            }
        } else if (res == IRQ_RET_HANDLED) {
            random |= action->flags;
        }
        retval |= res;
    }

    add_interrupt_randomness(irq, random);

    if (!noirqdebug)
        note_interrupt(irq, desc, (irqreturn_t)retval);
    return (irqreturn_t)retval;
}

// Runs the chain of a line whose lock the caller holds.  The lock is
// dropped while the handlers run; IRQ_STATE_INPROGRESS marks that window
// for the other CPU's flow handler and for synchronize_irq.
irqreturn_t handle_irq_event(irq_desc* desc)
{
    irqaction* action = desc->action;

    desc->core_state &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQ_STATE_INPROGRESS);
    spin_unlock(&desc->lock);

    irqreturn_t ret = handle_irq_event_percpu(desc, action);

    spin_lock(&desc->lock);
    irqd_clear(&desc->irq_data, IRQ_STATE_INPROGRESS);
    return ret;
}

}  // extern "C"
