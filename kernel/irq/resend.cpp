// Replaying an edge that arrived while its line was disabled.
#include "internals.h"

extern "C" void check_irq_resend(irq_desc* desc, unsigned int)
{
    // The hardware keeps a level asserted; it needs no replay.
    if (irq_settings_is_level(desc)) {
        desc->core_state &= ~IRQS_PENDING;
        return;
    }
    if (desc->core_state & IRQS_REPLAY)
        return;
    if (desc->core_state & IRQS_PENDING) {
        desc->core_state &= ~IRQS_PENDING;
        desc->core_state |= IRQS_REPLAY;
        // Only the controller can raise the edge again; there is no
        // software replay, so on a chip without retrigger it is lost.
        if (desc->irq_data.chip->retrigger)
            desc->irq_data.chip->retrigger(&desc->irq_data);
    }
}
