// Interrupt bookkeeping of the architecture: the error count shown in
// /proc/interrupts and the map of allocated interrupt numbers.
#include <asm/bitops.h>
#include <asm/irq.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/kernel.h>
#include <drelm/seq_file.h>
#include <asm/atomic.h>

extern "C" {
atomic_t irq_err_count;
}

static unsigned long irq_map[NR_IRQS / 32];

extern "C" int allocate_irqno(void)
{
    for (;;) {
        unsigned long irq = find_first_zero_bit(irq_map, NR_IRQS);
        if (irq >= NR_IRQS)
            return -ENOSPC;
        if (!test_and_set_bit(irq, irq_map))
            return (int)irq;
    }
}

extern "C" void __init alloc_legacy_irqno(void)
{
    for (int i = 0; i <= 16; i++)
        BUG_ON(test_and_set_bit(i, irq_map));
}

extern "C" void free_irqno(unsigned int irq)
{
    smp_mb__before_atomic();
    clear_bit(irq, irq_map);
    smp_mb__after_atomic();
}

extern "C" void spurious_interrupt(void) { atomic_inc(&irq_err_count); }

extern "C" void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

extern "C" int arch_show_interrupts(seq_file* p, int prec)
{
    seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
    return 0;
}

extern "C" void __init init_IRQ(void)
{
    for (unsigned int i = 0; i < NR_IRQS; i++)
        irq_set_noprobe(i);
    arch_init_irq();
}
