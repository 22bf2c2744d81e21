// Chip helpers and flow handlers: giving a line its controller, type and
// flow handler, starting, stopping, masking and unmasking it, and driving
// the chip around the handler chain for each kind of line.
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>

#include "internals.h"

extern "C" {

int irq_set_chip(unsigned int irq, irq_chip* chip)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);

    if (!desc)
        return -EINVAL;
    if (!chip)
        chip = &no_irq_chip;
    desc->irq_data.chip = chip;
    irq_put_desc_unlock(desc, flags);
    // A line with a chip is in use; a number already taken stays taken.
    irq_reserve_irqs(irq, 1);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, irq, type & IRQ_TRIGGER_MASK);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void* data)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);

    if (!desc)
        return -EINVAL;
    desc->irq_data.handler_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void* data)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);

    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc* entry)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq_base + irq_offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return -EINVAL;
    desc->irq_data.msi_desc = entry;
    // The first entry of a device also learns its interrupt number, once the
    // PCI layer's descriptor exists:
    // if (entry && !irq_offset) entry->irq = irq_base;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_msi_desc(unsigned int irq, msi_desc* entry) { return irq_set_msi_desc_off(irq, 0, entry); }

unsigned int irq_startup(irq_desc* desc, bool resend)
{
    unsigned int ret = 0;

    irqd_clear(&desc->irq_data, IRQ_STATE_DISABLED);
    desc->depth = 0;

    if (desc->irq_data.chip->startup) {
        ret = desc->irq_data.chip->startup(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQ_STATE_MASKED);
    } else {
        irq_enable(desc);
    }
    if (resend)
        check_irq_resend(desc, desc->irq_data.irq);
    return ret;
}

void irq_shutdown(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;

    irqd_set(&desc->irq_data, IRQ_STATE_DISABLED);
    desc->depth = 1;
    if (chip->shutdown)
        chip->shutdown(&desc->irq_data);
    else if (chip->disable)
        chip->disable(&desc->irq_data);
    else
        chip->mask(&desc->irq_data);
    irqd_set(&desc->irq_data, IRQ_STATE_MASKED);
}

void irq_enable(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;

    irqd_clear(&desc->irq_data, IRQ_STATE_DISABLED);
    if (chip->enable)
        chip->enable(&desc->irq_data);
    else
        chip->unmask(&desc->irq_data);
    irqd_clear(&desc->irq_data, IRQ_STATE_MASKED);
}

// Without a disable operation the line stays unmasked: the flow handler
// masks it when the next event arrives, which saves a controller access
// for lines that are disabled only briefly.
void irq_disable(irq_desc* desc)
{
    irqd_set(&desc->irq_data, IRQ_STATE_DISABLED);
    if (desc->irq_data.chip->disable) {
        desc->irq_data.chip->disable(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQ_STATE_MASKED);
    }
}

void irq_percpu_enable(irq_desc* desc, unsigned int cpu)
{
    irq_chip* chip = desc->irq_data.chip;

    if (chip->enable)
        chip->enable(&desc->irq_data);
    else
        chip->unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc* desc, unsigned int cpu)
{
    irq_chip* chip = desc->irq_data.chip;

    if (chip->disable)
        chip->disable(&desc->irq_data);
    else
        chip->mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(irq_desc* desc)
{
    if (desc->irq_data.chip->mask) {
        desc->irq_data.chip->mask(&desc->irq_data);
        irqd_set(&desc->irq_data, IRQ_STATE_MASKED);
    }
}

void unmask_irq(irq_desc* desc)
{
    if (desc->irq_data.chip->unmask) {
        desc->irq_data.chip->unmask(&desc->irq_data);
        irqd_clear(&desc->irq_data, IRQ_STATE_MASKED);
    }
}

}  // extern "C"

static void mask_ack_irq(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;

    if (chip->mask_ack) {
        chip->mask_ack(&desc->irq_data);
    } else {
        chip->mask(&desc->irq_data);
        if (chip->ack)
            chip->ack(&desc->irq_data);
    }
    irqd_set(&desc->irq_data, IRQ_STATE_MASKED);
}

// Reopens a line after its hard handlers ran, unless a oneshot thread still
// has to run first.
static void cond_unmask_irq(irq_desc* desc)
{
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
        !desc->threads_oneshot)
        unmask_irq(desc);
}

// An event on a line whose handlers run on the other CPU (or inside a poll)
// is dropped unless the poller lets it through.
static bool irq_check_poll(irq_desc* desc)
{
    if (!(desc->core_state & IRQS_POLLING))
        return false;
    return irq_wait_for_poll(desc);
}

extern "C" {

// Sets the trigger type of a line under its lock.  A chip that needs the
// line masked for it gets it masked, and reopened afterwards whatever the
// outcome, so a failed change never leaves an enabled line dead.
int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags)
{
    irq_chip* chip = desc->irq_data.chip;
    bool unmask = false;

    if (!chip || !chip->set_type)
        return 0;

    flags &= IRQ_TRIGGER_MASK;

    if (chip->flags & CHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data))
            unmask = true;
    }

    int ret = chip->set_type(&desc->irq_data, flags);
    if (ret == IRQ_SET_MASK_OK || ret == IRQ_SET_MASK_OK_NOCOPY) {
        if (ret == IRQ_SET_MASK_OK) {
            irqd_clear(&desc->irq_data, IRQ_TRIGGER_MASK);
            irqd_set(&desc->irq_data, flags);
        }
        flags = irqd_get_trigger_type(&desc->irq_data);
        irq_settings_set_trigger_mask(desc, flags);
        irqd_clear(&desc->irq_data, IRQ_STATE_LEVEL);
        desc->status &= ~IRQ_LEVEL;
        if (flags & IRQ_TRIGGER_LEVEL_MASK) {
            desc->status |= IRQ_LEVEL;
            irqd_set(&desc->irq_data, IRQ_STATE_LEVEL);
        }
        ret = 0;
    } else {
        printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
               chip->set_type);
    }

    if (unmask)
        unmask_irq(desc);
    return ret;
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, 0);

    if (!desc)
        return;

    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
        // A flow handler needs a controller to drive.
        irq_put_desc_busunlock(desc, flags);
        return;
    }

    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(&desc->irq_data, IRQ_STATE_DISABLED);
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;

    // A cascade line never gets a regular handler: it starts at once.
    if (handle != handle_bad_irq && is_chained) {
        irq_settings_clr_and_set(desc, 0, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
        irq_startup(desc, true);
    }
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

static void irq_cpu_onoffline(bool online)
{
    unsigned int irq;

    for_each_active_irq(irq) {
        irq_desc* desc = irq_to_desc(irq);
        if (!desc)
            continue;
        spin_lock_irqsave_guard guard(&desc->lock);
        irq_chip* chip = desc->irq_data.chip;
        void (*op)(irq_data*) = online ? chip->cpu_online : chip->cpu_offline;
        if (op && (!(chip->flags & CHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
            op(&desc->irq_data);
    }
}

void irq_cpu_online(void) { irq_cpu_onoffline(true); }
void irq_cpu_offline(void) { irq_cpu_onoffline(false); }

// Level lines stay asserted while the device wants service, so the line is
// masked (and acknowledged) before the handlers run and reopened after.
void handle_level_irq(unsigned int irq, irq_desc* desc)
{
    spin_lock(&desc->lock);
    mask_ack_irq(desc);

    if (unlikely(irqd_irq_inprogress(&desc->irq_data)) && !irq_check_poll(desc))
        goto out_unlock;

    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    // A disabled line or one without handlers stays masked; the event is
    // remembered for when it is enabled again.
    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->core_state |= IRQS_PENDING;
        goto out_unlock;
    }

    handle_irq_event(desc);
    cond_unmask_irq(desc);

out_unlock:
    spin_unlock(&desc->lock);
}

// An edge that arrives while the handlers run on the other CPU is only
// recorded (and the line masked); the CPU running the chain reopens the
// line and runs the chain once more, so no edge is lost.
void handle_edge_irq(unsigned int irq, irq_desc* desc)
{
    spin_lock(&desc->lock);

    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);

    if (unlikely(irqd_irq_disabled(&desc->irq_data) || irqd_irq_inprogress(&desc->irq_data) ||
                 !desc->action)) {
        if (!irq_check_poll(desc)) {
            desc->core_state |= IRQS_PENDING;
            mask_ack_irq(desc);
            goto out_unlock;
        }
    }
    kstat_incr_irqs_this_cpu(irq, desc);

    desc->irq_data.chip->ack(&desc->irq_data);

    do {
        if (unlikely(!desc->action)) {
            mask_irq(desc);
            goto out_unlock;
        }
        if (unlikely(desc->core_state & IRQS_PENDING)) {
            if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
                unmask_irq(desc);
        }
        handle_irq_event(desc);
    } while ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));

out_unlock:
    spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, irq_desc* desc)
{
    spin_lock(&desc->lock);

    if (unlikely(irqd_irq_inprogress(&desc->irq_data)) && !irq_check_poll(desc))
        goto out;

    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->core_state |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }

    if (desc->core_state & IRQS_ONE_SHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    if (desc->core_state & IRQS_ONE_SHOT)
        cond_unmask_irq(desc);

    desc->irq_data.chip->eoi(&desc->irq_data);
    spin_unlock(&desc->lock);
    return;

out:
    if (!(desc->irq_data.chip->flags & CHIP_EOI_IF_HANDLED))
        desc->irq_data.chip->eoi(&desc->irq_data);
    spin_unlock(&desc->lock);
}

void handle_simple_irq(unsigned int irq, irq_desc* desc)
{
    spin_lock(&desc->lock);

    if (unlikely(irqd_irq_inprogress(&desc->irq_data)) && !irq_check_poll(desc))
        goto out_unlock;

    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data)))
        desc->core_state |= IRQS_PENDING;
    else
        handle_irq_event(desc);

out_unlock:
    spin_unlock(&desc->lock);
}

// A line that exists once per CPU: each CPU handles its own events, so
// neither the lock nor the state bits are needed.
void handle_percpu_irq(unsigned int irq, irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;

    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->ack)
        chip->ack(&desc->irq_data);
    handle_irq_event_percpu(desc, desc->action);
    if (chip->eoi)
        chip->eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;
    irqaction* action = desc->action;
    void* dev_id = this_cpu_ptr(action->percpu_dev_id);

    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->ack)
        chip->ack(&desc->irq_data);
    action->handler(irq, dev_id);
    if (chip->eoi)
        chip->eoi(&desc->irq_data);
}

// Runs a line's handler inside the handler thread of its parent line, with
// interrupts enabled.
void handle_nested_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);

    spin_lock_irq(&desc->lock);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    irqaction* action = desc->action;
    if (unlikely(!action || irqd_irq_disabled(&desc->irq_data))) {
        desc->core_state |= IRQS_PENDING;
        spin_unlock_irq(&desc->lock);
        return;
    }

    irqd_set(&desc->irq_data, IRQ_STATE_INPROGRESS);
    spin_unlock_irq(&desc->lock);

    irqreturn_t action_ret = action->thread_fn(action->irq, action->dev_id);
    if (!noirqdebug)
        note_interrupt(irq, desc, action_ret);

    spin_lock_irq(&desc->lock);
    irqd_clear(&desc->irq_data, IRQ_STATE_INPROGRESS);
    spin_unlock_irq(&desc->lock);
}

}  // extern "C"
