// Processor side of the spinlocks: ll/sc ticket lock and reader-writer lock.
#pragma once

#include <asm/spinlock_types.h>
#include <asm/barrier.h>

__always_inline bool arch_spin_is_locked(const arch_spinlock_t* l)
{
    u32 v = READ_ONCE(l->lock);
    return ((v >> 16) ^ v) & 0xffff;
}

__always_inline void arch_spin_unlock(arch_spinlock_t* l)
{
    u16 serving = READ_ONCE(l->h.serving_now);
    smp_mb();
    WRITE_ONCE(l->h.serving_now, (u16)(serving + 1));
    smp_mb();
}

__always_inline void arch_write_unlock(arch_rwlock_t* rw)
{
    smp_mb();
    rw->lock = 0;
}

__always_inline void arch_read_unlock(arch_rwlock_t* rw)
{
    unsigned int tmp;
    __asm__ __volatile__(
        "1:\tll\t%1, %2\n\t"
        "addiu\t%1, %1, -1\n\t"
        "sc\t%1, %0\n\t"
        "beqz\t%1, 1b\n\t"
        "nop"
        : "=m"(rw->lock), "=&r"(tmp)
        : "m"(rw->lock)
        : "memory");
}
