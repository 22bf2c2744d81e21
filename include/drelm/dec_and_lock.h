// Decrement a counter and take a lock only when it reaches zero: for
// reference-counted objects that live on lists guarded by that lock.
#pragma once

#include <drelm/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);

// 1 with the lock held when the count reached 0, else 0 without the lock.
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
