// Spinlocks and reader-writer spinlocks.  There is no kernel preemption, so
// taking a lock touches no preemption count.
#pragma once

#include <drelm/irqflags.h>
#include <asm/spinlock.h>
#include <drelm/holder.h>

struct raw_spinlock_t {
    arch_spinlock_t raw_lock;
};
typedef raw_spinlock_t spinlock_t;
static_assert(sizeof(spinlock_t) == 4);

struct rwlock_t {
    arch_rwlock_t raw_lock;
};

#define __RAW_SPIN_LOCK_UNLOCKED(name) {}
#define __SPIN_LOCK_UNLOCKED(name) {}
#define __ARCH_SPIN_LOCK_UNLOCKED {}
#define DEFINE_SPINLOCK(x) spinlock_t x = {}
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = {}
#define __RW_LOCK_UNLOCKED(name) {}
#define DEFINE_RWLOCK(x) rwlock_t x = {}

extern "C" {
void _raw_spin_lock(raw_spinlock_t* lock);
int _raw_spin_trylock(raw_spinlock_t* lock);
void _raw_spin_lock_bh(raw_spinlock_t* lock);
int _raw_spin_trylock_bh(raw_spinlock_t* lock);
void _raw_spin_lock_irq(raw_spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t* lock);
void _raw_spin_unlock_bh(raw_spinlock_t* lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags);

void _raw_read_lock(rwlock_t* lock);
int _raw_read_trylock(rwlock_t* lock);
void _raw_read_lock_bh(rwlock_t* lock);
void _raw_read_lock_irq(rwlock_t* lock);
unsigned long _raw_read_lock_irqsave(rwlock_t* lock);
void _raw_read_unlock_bh(rwlock_t* lock);
void _raw_read_unlock_irqrestore(rwlock_t* lock, unsigned long flags);
void _raw_write_lock(rwlock_t* lock);
int _raw_write_trylock(rwlock_t* lock);
void _raw_write_lock_bh(rwlock_t* lock);
void _raw_write_lock_irq(rwlock_t* lock);
unsigned long _raw_write_lock_irqsave(rwlock_t* lock);
void _raw_write_unlock_bh(rwlock_t* lock);
void _raw_write_unlock_irqrestore(rwlock_t* lock, unsigned long flags);

int in_lock_functions(unsigned long addr);
}

__always_inline void spin_lock_init(spinlock_t* lock) { lock->raw_lock.lock = 0; }
__always_inline void spin_lock(spinlock_t* lock) { _raw_spin_lock(lock); }
__always_inline int spin_trylock(spinlock_t* lock) { return _raw_spin_trylock(lock); }
__always_inline void spin_lock_bh(spinlock_t* lock) { _raw_spin_lock_bh(lock); }
__always_inline void spin_lock_irq(spinlock_t* lock) { _raw_spin_lock_irq(lock); }
#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
__always_inline void spin_unlock(spinlock_t* lock) { arch_spin_unlock(&lock->raw_lock); }
__always_inline void spin_unlock_bh(spinlock_t* lock) { _raw_spin_unlock_bh(lock); }
__always_inline void spin_unlock_irq(spinlock_t* lock)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_enable();
}
__always_inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    _raw_spin_unlock_irqrestore(lock, flags);
}
__always_inline int spin_is_locked(const spinlock_t* lock) { return arch_spin_is_locked(&lock->raw_lock); }

#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_trylock spin_trylock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irq spin_lock_irq
#define raw_spin_unlock_irq spin_unlock_irq
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

__always_inline void rwlock_init(rwlock_t* lock) { lock->raw_lock.lock = 0; }
__always_inline void read_lock(rwlock_t* lock) { _raw_read_lock(lock); }
__always_inline int read_trylock(rwlock_t* lock) { return _raw_read_trylock(lock); }
__always_inline void read_lock_bh(rwlock_t* lock) { _raw_read_lock_bh(lock); }
__always_inline void read_lock_irq(rwlock_t* lock) { _raw_read_lock_irq(lock); }
#define read_lock_irqsave(lock, flags) ((flags) = _raw_read_lock_irqsave(lock))
__always_inline void read_unlock(rwlock_t* lock) { arch_read_unlock(&lock->raw_lock); }
__always_inline void read_unlock_bh(rwlock_t* lock) { _raw_read_unlock_bh(lock); }
__always_inline void read_unlock_irq(rwlock_t* lock)
{
    arch_read_unlock(&lock->raw_lock);
    arch_local_irq_enable();
}
__always_inline void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
    _raw_read_unlock_irqrestore(lock, flags);
}
__always_inline void write_lock(rwlock_t* lock) { _raw_write_lock(lock); }
__always_inline int write_trylock(rwlock_t* lock) { return _raw_write_trylock(lock); }
__always_inline void write_lock_bh(rwlock_t* lock) { _raw_write_lock_bh(lock); }
__always_inline void write_lock_irq(rwlock_t* lock) { _raw_write_lock_irq(lock); }
#define write_lock_irqsave(lock, flags) ((flags) = _raw_write_lock_irqsave(lock))
__always_inline void write_unlock(rwlock_t* lock) { arch_write_unlock(&lock->raw_lock); }
__always_inline void write_unlock_bh(rwlock_t* lock) { _raw_write_unlock_bh(lock); }
__always_inline void write_unlock_irq(rwlock_t* lock)
{
    arch_write_unlock(&lock->raw_lock);
    arch_local_irq_enable();
}
__always_inline void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
    _raw_write_unlock_irqrestore(lock, flags);
}

// Scope guards (include/drelm/holder.h gives their shapes).
using spin_lock_guard = lock_guard<spinlock_t, spin_lock, spin_unlock>;              // holds a spin lock
using spin_lock_bh_guard = lock_guard<spinlock_t, spin_lock_bh, spin_unlock_bh>;     // ... with bottom halves off
using spin_lock_irq_guard = lock_guard<spinlock_t, spin_lock_irq, spin_unlock_irq>;  // ... interrupts off, then on
using spin_lock_irqsave_guard =  // ... interrupts off, then as they were
    irqsave_lock_guard<spinlock_t, _raw_spin_lock_irqsave, spin_unlock_irqrestore>;
using spin_relock_guard = relock_guard<spinlock_t, spin_lock, spin_unlock>;  // one that drops and retakes it
using spin_irq_relock_guard = relock_guard<spinlock_t, spin_lock_irq, spin_unlock_irq>;  // ... interrupts off

using read_lock_guard = lock_guard<rwlock_t, read_lock, read_unlock>;              // holds a reader-writer lock shared
using read_lock_bh_guard = lock_guard<rwlock_t, read_lock_bh, read_unlock_bh>;     // ... with bottom halves off
using read_lock_irq_guard = lock_guard<rwlock_t, read_lock_irq, read_unlock_irq>;  // ... interrupts off, then on
using read_lock_irqsave_guard =  // ... interrupts off, then as they were
    irqsave_lock_guard<rwlock_t, _raw_read_lock_irqsave, read_unlock_irqrestore>;
using write_lock_guard = lock_guard<rwlock_t, write_lock, write_unlock>;              // holds one alone
using write_lock_bh_guard = lock_guard<rwlock_t, write_lock_bh, write_unlock_bh>;     // ... with bottom halves off
using write_lock_irq_guard = lock_guard<rwlock_t, write_lock_irq, write_unlock_irq>;  // ... interrupts off, then on
using write_lock_irqsave_guard =  // ... interrupts off, then as they were
    irqsave_lock_guard<rwlock_t, _raw_write_lock_irqsave, write_unlock_irqrestore>;

static_assert(is_scope_holder_v<spin_lock_guard> && !std::is_move_constructible_v<spin_lock_guard>);
static_assert(is_scope_holder_v<spin_relock_guard> && std::is_move_constructible_v<spin_relock_guard>);
static_assert(sizeof(spin_lock_guard) == sizeof(void*));
