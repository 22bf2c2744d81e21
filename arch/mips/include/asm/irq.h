// Interrupt numbers of the platform: 1-96 the level-2 sources, 97-104 the
// processor's lines 0-7.
#pragma once

#define NR_IRQS 128
#define MIPS_CPU_IRQ_BASE 97
#define QRNL_IPI0_IRQ 97
#define QRNL_IPI1_IRQ 98
#define QRNL_TIMER_IRQ 104

extern "C" {
void do_IRQ(unsigned int irq);
void plat_irq_dispatch(void);
void arch_init_irq(void);
void spurious_interrupt(void);
void qrnl_intc_enable_irq(unsigned int irq);
void qrnl_intc_disable_irq(unsigned int irq);
void qrnl_intc_route_irq(unsigned int irq, bool to_cpu0);
void qrnl_irq_standby_enter(unsigned int wake_irq);
void qrnl_irq_standby_exit(void);
extern int next_cpu[129];
// Interrupt numbers handed out at run time (arch/mips/kernel/irq.cpp).
int allocate_irqno(void);
void alloc_legacy_irqno(void);
void free_irqno(unsigned int irq);
}
