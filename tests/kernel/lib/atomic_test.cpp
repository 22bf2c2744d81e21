// 64-bit atomics, decrement-and-lock and the lock-debugging switch.
#include <drelm/ktest.h>
#include <drelm/atomic64.h>
#include <drelm/debug_locks.h>
#include <drelm/dec_and_lock.h>
#include <drelm/kernel.h>
#include <asm/atomic.h>

// Runs atomic operations from a single thread, so it checks returned and stored values, not
// behaviour under contention. Within a test one counter is carried from step to step, so the order
// of statements matters. The last two tests change kernel-wide debugging and oops state and have
// to bring it back before they end, or later code would run with it altered.
KTEST(atomic64, arithmetic_across_the_word_boundary)
{
    atomic64_t v = ATOMIC64_INIT(0xFFFFFFFFLL);
    KEXPECT_EQ(atomic64_add_return(1, &v), 0x100000000LL);
    KEXPECT_EQ(atomic64_read(&v), 0x100000000LL);
    atomic64_set(&v, 0);
    KEXPECT_EQ(atomic64_sub_return(1, &v), -1LL);
    // The counter is -1 here, so the sum is 0x100000000 and both halves change.
    atomic64_add(0x100000001LL, &v);
    KEXPECT_EQ(atomic64_read(&v), 0x100000000LL);
    atomic64_sub(0x100000000LL, &v);
    KEXPECT_EQ(atomic64_read(&v), 0LL);
    atomic64_inc(&v);
    KEXPECT_TRUE(atomic64_dec_and_test(&v));
}

KTEST(atomic64, conditional_operations)
{
    atomic64_t v = ATOMIC64_INIT(0);
    // The result is the old value minus one even when nothing is stored: 0 returns -1 and stays 0,
    // while 1 returns 0 and is written.
    KEXPECT_EQ(atomic64_dec_if_positive(&v), -1LL);
    KEXPECT_EQ(atomic64_read(&v), 0LL);
    atomic64_set(&v, 1);
    KEXPECT_EQ(atomic64_dec_if_positive(&v), 0LL);
    KEXPECT_EQ(atomic64_read(&v), 0LL);

    atomic64_set(&v, 5);
    // The last argument is the value that blocks the addition, and the result says whether the
    // addition took place, not the new count.
    KEXPECT_EQ(atomic64_add_unless(&v, 3, 5), 0);
    KEXPECT_EQ(atomic64_read(&v), 5LL);
    KEXPECT_EQ(atomic64_add_unless(&v, 3, 4), 1);
    KEXPECT_EQ(atomic64_read(&v), 8LL);

    // The value found is returned, so a caller detects success by comparing it with the expected
    // one. Here 8 is not 7 and nothing is stored.
    KEXPECT_EQ(atomic64_cmpxchg(&v, 7, 100), 8LL);
    KEXPECT_EQ(atomic64_read(&v), 8LL);
    KEXPECT_EQ(atomic64_cmpxchg(&v, 8, 1LL << 40), 8LL);
    KEXPECT_EQ(atomic64_xchg(&v, -2), 1LL << 40);
    KEXPECT_EQ(atomic64_read(&v), -2LL);
}

KTEST(atomic64, neighbours_share_nothing_but_a_lock)
{
    // Counters in one 32-byte block share a lock; updates must still stay
    // apart.
    static atomic64_t block[4] __aligned(32);
    // Distinct starting values make an update that reaches the wrong neighbour visible.
    for (int i = 0; i < 4; i++)
        atomic64_set(&block[i], i);
    for (int i = 0; i < 4; i++)
        atomic64_add(10, &block[i]);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(atomic64_read(&block[i]), 10LL + i);
}

KTEST(atomic, dec_and_lock)
{
    DEFINE_SPINLOCK(lock);
    atomic_t count = ATOMIC_INIT(5);
    // The lock is taken only by the decrement that reaches zero. A result of 1 therefore means the
    // caller holds it and must unlock.
    KEXPECT_EQ(atomic_dec_and_lock(&count, &lock), 0);
    KEXPECT_EQ(atomic_read(&count), 4);
    KEXPECT_FALSE(spin_is_locked(&lock));

    atomic_set(&count, 1);
    KEXPECT_EQ(atomic_dec_and_lock(&count, &lock), 1);
    KEXPECT_EQ(atomic_read(&count), 0);
    KEXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock(&lock);
}

KTEST(atomic, debug_locks_off_once)
{
    int saved_level = console_loglevel;
    int saved = debug_locks;
    debug_locks = 1;
    KEXPECT_EQ(debug_locks_off(), 1);
    KEXPECT_EQ(debug_locks, 0);
    KEXPECT_EQ(console_loglevel, 15);
    // Only the call that actually flips the switch reports 1; this one finds it already off.
    KEXPECT_EQ(debug_locks_off(), 0);

    // Silent: switched off without touching the console.
    debug_locks = 1;
    debug_locks_silent = 1;
    // A level other than the 15 left by the first half, so that an unwanted raise would show.
    console_loglevel = 4;
    KEXPECT_EQ(debug_locks_off(), 0);
    KEXPECT_EQ(debug_locks, 0);
    KEXPECT_EQ(console_loglevel, 4);
    debug_locks_silent = 0;

    debug_locks = saved;
    console_loglevel = saved_level;
}

#include <drelm/oops.h>

KTEST(atomic, oops_nesting)
{
    int saved = oops_in_progress;
    bust_spinlocks(1);
    bust_spinlocks(1);
    bust_spinlocks(0);
    KEXPECT_EQ(oops_in_progress, saved + 1);
    bust_spinlocks(0);
    KEXPECT_EQ(oops_in_progress, saved);
}
