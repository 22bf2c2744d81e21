// Interrupt state of the local CPU.
#pragma once

#include <asm/irqflags.h>

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
#define irqs_disabled() arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

// Masks interrupts for the lifetime of a scope.
class [[nodiscard]] irq_save_guard {
public:
    irq_save_guard() : flags_(arch_local_irq_save()) {}
    ~irq_save_guard() { arch_local_irq_restore(flags_); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;

private:
    unsigned long flags_;
};
