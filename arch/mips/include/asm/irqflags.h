// Masking interrupts on the local CPU through the Status register.  The
// routines are out of line (arch/mips/lib/irqflags.S); each leaves the new
// state in force when it returns.
#pragma once

#include <drelm/compiler.h>

extern "C" {
void arch_local_irq_disable(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void __arch_local_irq_restore(unsigned long flags);
void arch_local_irq_enable(void);
}

__always_inline unsigned long arch_local_save_flags(void)
{
    unsigned long flags;
    __asm__ __volatile__("mfc0 %0, $12" : "=r"(flags) : : "memory");
    return flags;
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 1); }
__always_inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }
