// Entering and leaving hard-interrupt context.
#pragma once

#include <drelm/preempt.h>

extern "C" {
void irq_enter(void);
void irq_exit(void);
}

#define __irq_enter() add_preempt_count(HARDIRQ_OFFSET)
#define __irq_exit() sub_preempt_count(HARDIRQ_OFFSET)
