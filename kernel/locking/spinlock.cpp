// Out-of-line lock operations.  They all live in the lock text region so
// that the scheduler can step over them when it reports where a task waits.
#include <drelm/spinlock.h>
#include <drelm/bottom_half.h>

#define __lockfunc __section(".spinlock.text") noinline

extern "C" char __lock_text_start[], __lock_text_end[];

// Waits for our ticket with a back-off proportional to the queue position.
static noinline void spin_wait_for_ticket(arch_spinlock_t* l, u16 my_ticket, u16 serving)
{
    u16 d = (u16)(my_ticket - serving);
    for (;;) {
        for (unsigned n = (d & 0x1fff) * 32; n; n--)
            __asm__ __volatile__("" ::: "memory");
        serving = READ_ONCE(l->h.serving_now);
        if (serving == my_ticket)
            return;
        d = (u16)(my_ticket - serving - 1);
    }
}

static __always_inline void arch_spin_lock(arch_spinlock_t* l)
{
    u32 old, tmp;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %2\n\t"
        "lui\t%1, 1\n\t"
        "addu\t%1, %0, %1\n\t"
        "sc\t%1, %2\n\t"
        "beqz\t%1, 1b\n\t"
        " nop\n\t"
        ".set pop"
        : "=&r"(old), "=&r"(tmp), "+m"(l->lock)
        :
        : "memory");
    u16 ticket = old >> 16;
    u16 serving = old & 0xffff;
    if (unlikely(ticket != serving))
        spin_wait_for_ticket(l, ticket, serving);
}

static __always_inline int arch_spin_trylock(arch_spinlock_t* l)
{
    u32 old, tmp;
    int taken;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %3\n\t"
        "srl\t%1, %0, 16\n\t"
        "andi\t%2, %0, 0xffff\n\t"
        "bne\t%1, %2, 2f\n\t"
        " li\t%2, 0\n\t"
        "lui\t%1, 1\n\t"
        "addu\t%1, %0, %1\n\t"
        "sc\t%1, %3\n\t"
        "beqz\t%1, 1b\n\t"
        " li\t%2, 1\n"
        "2:\n\t"
        ".set pop"
        : "=&r"(old), "=&r"(tmp), "=&r"(taken), "+m"(l->lock)
        :
        : "memory");
    return taken;
}

static __always_inline void arch_read_lock(arch_rwlock_t* rw)
{
    int tmp;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %1\n\t"
        "bltz\t%0, 1b\n\t"
        " addiu\t%0, %0, 1\n\t"
        "sc\t%0, %1\n\t"
        "beqz\t%0, 1b\n\t"
        " nop\n\t"
        ".set pop"
        : "=&r"(tmp), "+m"(rw->lock)
        :
        : "memory");
}

static __always_inline void arch_write_lock(arch_rwlock_t* rw)
{
    int tmp;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %1\n\t"
        "bnez\t%0, 1b\n\t"
        " lui\t%0, 0x8000\n\t"
        "sc\t%0, %1\n\t"
        "beqz\t%0, 1b\n\t"
        " nop\n\t"
        ".set pop"
        : "=&r"(tmp), "+m"(rw->lock)
        :
        : "memory");
}

static __always_inline int arch_read_trylock(arch_rwlock_t* rw)
{
    int tmp, ret;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%1, %2\n\t"
        "bltz\t%1, 2f\n\t"
        " li\t%0, 0\n\t"
        "addiu\t%1, %1, 1\n\t"
        "sc\t%1, %2\n\t"
        "beqz\t%1, 1b\n\t"
        " li\t%0, 1\n"
        "2:\n\t"
        ".set pop"
        : "=&r"(ret), "=&r"(tmp), "+m"(rw->lock)
        :
        : "memory");
    return ret;
}

static __always_inline int arch_write_trylock(arch_rwlock_t* rw)
{
    int tmp, ret;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%1, %2\n\t"
        "bnez\t%1, 2f\n\t"
        " li\t%0, 0\n\t"
        "lui\t%1, 0x8000\n\t"
        "sc\t%1, %2\n\t"
        "beqz\t%1, 1b\n\t"
        " li\t%0, 1\n"
        "2:\n\t"
        ".set pop"
        : "=&r"(ret), "=&r"(tmp), "+m"(rw->lock)
        :
        : "memory");
    return ret;
}

extern "C" {

__lockfunc void _raw_spin_lock(raw_spinlock_t* lock) { arch_spin_lock(&lock->raw_lock); }
__lockfunc int _raw_spin_trylock(raw_spinlock_t* lock) { return arch_spin_trylock(&lock->raw_lock); }

__lockfunc void _raw_spin_lock_bh(raw_spinlock_t* lock)
{
    local_bh_disable();
    arch_spin_lock(&lock->raw_lock);
}

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t* lock)
{
    local_bh_disable();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    local_bh_enable_ip(_RET_IP_);
    return 0;
}

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t* lock)
{
    arch_local_irq_disable();
    arch_spin_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t* lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_spin_lock(&lock->raw_lock);
    return flags;
}

__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t* lock)
{
    arch_spin_unlock(&lock->raw_lock);
    local_bh_enable_ip(_RET_IP_);
}

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_lock(rwlock_t* lock) { arch_read_lock(&lock->raw_lock); }
__lockfunc int _raw_read_trylock(rwlock_t* lock) { return arch_read_trylock(&lock->raw_lock); }

__lockfunc void _raw_read_lock_bh(rwlock_t* lock)
{
    local_bh_disable();
    arch_read_lock(&lock->raw_lock);
}

__lockfunc void _raw_read_lock_irq(rwlock_t* lock)
{
    arch_local_irq_disable();
    arch_read_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t* lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_read_lock(&lock->raw_lock);
    return flags;
}

__lockfunc void _raw_read_unlock_bh(rwlock_t* lock)
{
    arch_read_unlock(&lock->raw_lock);
    local_bh_enable_ip(_RET_IP_);
}

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
    arch_read_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_lock(rwlock_t* lock) { arch_write_lock(&lock->raw_lock); }
__lockfunc int _raw_write_trylock(rwlock_t* lock) { return arch_write_trylock(&lock->raw_lock); }

__lockfunc void _raw_write_lock_bh(rwlock_t* lock)
{
    local_bh_disable();
    arch_write_lock(&lock->raw_lock);
}

__lockfunc void _raw_write_lock_irq(rwlock_t* lock)
{
    arch_local_irq_disable();
    arch_write_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t* lock)
{
    unsigned long flags = arch_local_irq_save();
    arch_write_lock(&lock->raw_lock);
    return flags;
}

__lockfunc void _raw_write_unlock_bh(rwlock_t* lock)
{
    arch_write_unlock(&lock->raw_lock);
    local_bh_enable_ip(_RET_IP_);
}

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
    arch_write_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
}

int in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

}  // extern "C"
