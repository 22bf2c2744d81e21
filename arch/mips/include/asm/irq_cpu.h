// The processor's own eight interrupt lines and their controller.
#pragma once

extern "C" {
struct device_node;
struct irq_chip;
struct irq_data;

extern irq_chip mips_cpu_irq_controller;
extern irq_chip mips_mt_cpu_irq_controller;

void mips_cpu_irq_init(void);
int mips_cpu_intc_init(device_node* of_node, device_node* parent);
void mask_mips_irq(irq_data* d);
void unmask_mips_irq(irq_data* d);
}
