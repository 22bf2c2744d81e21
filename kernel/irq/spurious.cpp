// Misbehaving lines: a line that fires almost only unclaimed is disabled and
// polled from a timer; optionally the other lines are searched for the real
// owner of an unclaimed event ("misrouted" interrupts).
#define MODULE_PARAM_PREFIX "spurious."
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/timer.h>
#include <asm/atomic.h>
#include <asm/traps.h>

#include "internals.h"

// Events between two spurious checks, and how many of them may go
// unclaimed before the line is given up on (99.9 %).
constexpr unsigned int SPURIOUS_CHECK_EVENTS = 100000;
constexpr unsigned int SPURIOUS_UNHANDLED_LIMIT = 99900;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;

extern "C" {
bool noirqdebug;
int irqfixup;
}

static void poll_spurious_irqs(unsigned long dummy);
static DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs, 0, 0);
static int irq_poll_cpu;
static atomic_t irq_poll_active;

// Polls one line; true when a handler claimed an event.  Interrupts are
// disabled by the caller.
static bool try_one_irq(irq_desc* desc, bool force)
{
    bool ret = false;

    spin_lock(&desc->lock);

    // Per-CPU and nested lines cannot be polled from here.
    if (irq_settings_is_per_cpu(desc) || irq_settings_is_nested_thread(desc))
        goto out;
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        goto out;

    // Only a shared line can hide a foreign device; all handlers of a line
    // agree on sharing, so the first one tells.
    {
        irqaction* action = desc->action;
        if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER))
            goto out;
    }

    // Busy on the other CPU: let that CPU run the chain once more.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->core_state |= IRQS_PENDING;
        goto out;
    }

    desc->core_state |= IRQS_POLLING;
    do {
        if (handle_irq_event(desc) == IRQ_RET_HANDLED)
            ret = true;
    } while ((desc->core_state & IRQS_PENDING) && desc->action);
    desc->core_state &= ~IRQS_POLLING;
out:
    spin_unlock(&desc->lock);
    return ret;
}

// Offers the event to every other line.  Only one poll runs at a time in
// the whole system.  Interrupts are masked around each line because the
// caller may be a handler thread.
static bool misrouted_irq(unsigned int irq)
{
    bool ok = false;

    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;

    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = 1; i < NR_IRQS; i++) {
        irq_desc* desc = irq_to_desc(i);
        if (i == irq || !desc)
            continue;
        unsigned long flags;
        local_irq_save(flags);
        if (try_one_irq(desc, false))
            ok = true;
        local_irq_restore(flags);
    }
out:
    atomic_dec(&irq_poll_active);
    return ok;
}

static void poll_spurious_irqs(unsigned long)
{
    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;
    irq_poll_cpu = smp_processor_id();

    for (unsigned int i = 1; i < NR_IRQS; i++) {
        irq_desc* desc = irq_to_desc(i);
        u32 state = READ_ONCE(desc->core_state);
        if (!(state & IRQS_SPURIOUS_OFF))
            continue;
        local_irq_disable();
        try_one_irq(desc, true);
        local_irq_enable();
    }
out:
    atomic_dec(&irq_poll_active);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static inline bool bad_action_ret(irqreturn_t action_ret)
{
    return (unsigned int)action_ret > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD);
}

static void __report_bad_irq(unsigned int irq, irq_desc* desc, irqreturn_t action_ret)
{
    if (bad_action_ret(action_ret))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    printk(KERN_ERR "handlers:\n");

    spin_lock_irqsave_guard guard(&desc->lock);
    for (irqaction* action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %pf", action->handler, action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %pf", action->thread_fn, action->thread_fn);
        printk(KERN_CONT "\n");
    }
}

static void report_bad_irq(unsigned int irq, irq_desc* desc, irqreturn_t action_ret)
{
    static int count = 100;

    if (count > 0) {
        count--;
        __report_bad_irq(irq, desc, action_ret);
    }
}

static bool try_misrouted_irq(unsigned int irq, irq_desc* desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_RET_NONE)
        return true;
    // "irqpoll": claimed events of the timer line and of handlers that
    // asked for it also trigger a search.
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    irqaction* action = READ_ONCE(desc->action);
    return action && (action->flags & IRQ_REQ_POLL);
}

extern "C" {

bool irq_wait_for_poll(irq_desc* desc)
{
    // The event was raised by the poll on this very CPU: waiting for the
    // handlers to finish would never end.
    if (WARN_ONCE(irq_poll_cpu == smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
                  smp_processor_id(), desc->irq_data.irq))
        return false;

    do {
        spin_unlock(&desc->lock);
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        spin_lock(&desc->lock);
    } while (irqd_irq_inprogress(&desc->irq_data));

    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

void note_interrupt(unsigned int irq, irq_desc* desc, irqreturn_t action_ret)
{
    // The poller's own events are not counted, and a woken thread reports
    // its own result later.
    if (desc->core_state & IRQS_POLLING)
        return;
    if (action_ret == IRQ_WAKE_THREAD)
        return;

    if (bad_action_ret(action_ret)) {
        report_bad_irq(irq, desc, action_ret);
        return;
    }

    if (unlikely(action_ret == IRQ_RET_NONE)) {
        // Unclaimed events far apart do not add up.
        if (time_after(jiffies, desc->last_unhandled + HZ / 10))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
        bool ok = misrouted_irq(irq);
        if (action_ret == IRQ_RET_NONE && ok)
            desc->irqs_unhandled--;
    }

    desc->irq_count++;
    if (likely(desc->irq_count < SPURIOUS_CHECK_EVENTS))
        return;

    desc->irq_count = 0;
    if (unlikely(desc->irqs_unhandled > SPURIOUS_UNHANDLED_LIMIT)) {
        __report_bad_irq(irq, desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        desc->core_state |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_disable(desc);
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->irqs_unhandled = 0;
}

}  // extern "C"

static int __init noirqdebug_setup(char*)
{
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);
module_param(noirqdebug, bool, 0644);

static int __init irqfixup_setup(char*)
{
    irqfixup = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);
module_param(irqfixup, int, 0644);

static int __init irqpoll_setup(char*)
{
    irqfixup = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);
