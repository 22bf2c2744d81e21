// Autoprobing: finding the line of a device by starting every unused line
// and seeing which one fires while the driver makes its device interrupt.
#include <drelm/async.h>
#include <drelm/mutex.h>
#include <drelm/timer.h>

#include "internals.h"

static DEFINE_MUTEX(probing_active);

extern "C" {

// Starts probing; returns the candidate lines below 32 as a mask.  The
// mutex stays held until probe_irq_off or probe_irq_mask.
unsigned long probe_irq_on(void)
{
    unsigned long mask = 0;

    // Asynchronous initialisation must finish first: its devices would fire
    // meanwhile.
    async_synchronize_full();
    mutex_lock(&probing_active);

    // Start the candidates so that lines which are asserted all the time
    // show up and can be left out.
    for (int i = NR_IRQS - 1; i >= 0; i--) {
        irq_desc* desc = irq_to_desc(i);
        spin_lock_irq(&desc->lock);
        if (!desc->action && irq_settings_can_probe(desc)) {
            if (desc->irq_data.chip->set_type)
                desc->irq_data.chip->set_type(&desc->irq_data, IRQ_TRIGGER_PROBE);
            irq_startup(desc, false);
        }
        spin_unlock_irq(&desc->lock);
    }
    msleep(20);

    for (int i = NR_IRQS - 1; i >= 0; i--) {
        irq_desc* desc = irq_to_desc(i);
        spin_lock_irq(&desc->lock);
        if (!desc->action && irq_settings_can_probe(desc)) {
            desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
            if (irq_startup(desc, false))
                desc->core_state |= IRQS_PENDING;
        }
        spin_unlock_irq(&desc->lock);
    }

    // Spurious interrupts show up now: each event clears IRQS_WAITING in
    // the flow handler.
    msleep(100);

    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc* desc = irq_to_desc(i);
        spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (!(desc->core_state & IRQS_WAITING)) {
                desc->core_state &= ~IRQS_AUTODETECT;
                irq_shutdown(desc);
            } else if (i < 32) {
                mask |= 1UL << i;
            }
        }
        spin_unlock_irq(&desc->lock);
    }
    return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
    unsigned int mask = 0;

    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc* desc = irq_to_desc(i);
        spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (i < 16 && !(desc->core_state & IRQS_WAITING))
                mask |= 1u << i;
            desc->core_state &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
        spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    return mask & val;
}

// The line that fired; 0 when none did; the first one negated when several
// did.
int probe_irq_off(unsigned long)
{
    int nr_of_irqs = 0, irq_found = 0;

    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc* desc = irq_to_desc(i);
        spin_lock_irq(&desc->lock);
        if (desc->core_state & IRQS_AUTODETECT) {
            if (!(desc->core_state & IRQS_WAITING)) {
                if (!nr_of_irqs)
                    irq_found = i;
                nr_of_irqs++;
            }
            desc->core_state &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
        spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);

    if (nr_of_irqs > 1)
        irq_found = -irq_found;
    return irq_found;
}

}  // extern "C"
