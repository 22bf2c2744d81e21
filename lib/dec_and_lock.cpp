// The lock is taken only when the count may reach zero, and a count never
// reaches zero without the lock held.
#include <drelm/dec_and_lock.h>
#include <asm/atomic.h>

extern "C" int _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock)
{
    // Fast path: decrement unless the value is 1.
    int c = atomic_read(atomic);
    while (c != 1) {
        int old = atomic_cmpxchg(atomic, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }

    _raw_spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}
