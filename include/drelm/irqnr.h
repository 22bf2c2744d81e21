// Interrupt numbers: one fixed table of 128 descriptors.
#pragma once

#define NR_IRQS 128

extern "C" {
extern int nr_irqs;
unsigned int irq_get_next_irq(unsigned int offset);
}

// Walks the allocated interrupt numbers in ascending order.
#define for_each_active_irq(irq)                                              \
    for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1))
