// Atomic counters and exchange on one 32-bit word, built on the
// load-linked/store-conditional pair.
#pragma once

#include <drelm/types.h>
#include <asm/barrier.h>

#define ATOMIC_INIT(i) {(i)}

static __always_inline int atomic_read(const atomic_t* v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_set(atomic_t* v, int i) { WRITE_ONCE(v->counter, i); }

static __always_inline int atomic_add_return(int i, atomic_t* v)
{
    int result, temp;
    smp_mb__before_llsc();
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%1, %2\n\t"
        "addu\t%0, %1, %3\n\t"
        "sc\t%0, %2\n\t"
        "beqz\t%0, 1b\n\t"
        " addu\t%0, %1, %3\n\t"
        ".set pop"
        : "=&r"(result), "=&r"(temp), "+m"(v->counter)
        : "Ir"(i)
        : "memory");
    smp_llsc_mb();
    return result;
}

static __always_inline void atomic_add(int i, atomic_t* v)
{
    int temp;
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %1\n\t"
        "addu\t%0, %0, %2\n\t"
        "sc\t%0, %1\n\t"
        "beqz\t%0, 1b\n\t"
        " nop\n\t"
        ".set pop"
        : "=&r"(temp), "+m"(v->counter)
        : "Ir"(i)
        : "memory");
}

static __always_inline int atomic_sub_return(int i, atomic_t* v) { return atomic_add_return(-i, v); }
static __always_inline void atomic_sub(int i, atomic_t* v) { atomic_add(-i, v); }
static __always_inline void atomic_inc(atomic_t* v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t* v) { atomic_add(-1, v); }
static __always_inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t* v) { return atomic_add_return(-1, v); }
static __always_inline bool atomic_dec_and_test(atomic_t* v) { return atomic_add_return(-1, v) == 0; }
static __always_inline bool atomic_inc_and_test(atomic_t* v) { return atomic_add_return(1, v) == 0; }

// Exchange of a 32-bit word; returns the old value.
static __always_inline u32 __xchg_u32(volatile u32* m, u32 val)
{
    u32 retval, temp;
    smp_mb__before_llsc();
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %2\n\t"
        "move\t%1, %3\n\t"
        "sc\t%1, %2\n\t"
        "beqz\t%1, 1b\n\t"
        " nop\n\t"
        ".set pop"
        : "=&r"(retval), "=&r"(temp), "+m"(*m)
        : "r"(val)
        : "memory");
    smp_llsc_mb();
    return retval;
}

// Compare-and-exchange of a 32-bit word; returns the value found.
static __always_inline u32 __cmpxchg_u32(volatile u32* m, u32 old, u32 val)
{
    u32 retval, temp;
    smp_mb__before_llsc();
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tll\t%0, %2\n\t"
        "bne\t%0, %3, 2f\n\t"
        " move\t%1, %4\n\t"
        "sc\t%1, %2\n\t"
        "beqz\t%1, 1b\n\t"
        " nop\n"
        "2:\n\t"
        ".set pop"
        : "=&r"(retval), "=&r"(temp), "+m"(*m)
        : "r"(old), "r"(val)
        : "memory");
    smp_llsc_mb();
    return retval;
}

template <typename T>
__always_inline T xchg(T* p, T v)
{
    static_assert(sizeof(T) == 4);
    return __builtin_bit_cast(T, __xchg_u32(reinterpret_cast<volatile u32*>(p), __builtin_bit_cast(u32, v)));
}

template <typename T>
__always_inline T cmpxchg(T* p, T old, T v)
{
    static_assert(sizeof(T) == 4);
    return __builtin_bit_cast(T, __cmpxchg_u32(reinterpret_cast<volatile u32*>(p), __builtin_bit_cast(u32, old),
                                               __builtin_bit_cast(u32, v)));
}

static __always_inline int atomic_xchg(atomic_t* v, int n) { return xchg(&v->counter, n); }
static __always_inline int atomic_cmpxchg(atomic_t* v, int old, int n)
{
    return cmpxchg(&v->counter, old, n);
}

// Adds a to v unless v holds u; returns whether it added.
static __always_inline bool atomic_add_unless(atomic_t* v, int a, int u)
{
    int c = atomic_read(v);
    for (;;) {
        if (c == u)
            return false;
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return true;
        c = old;
    }
}
static __always_inline bool atomic_inc_not_zero(atomic_t* v) { return atomic_add_unless(v, 1, 0); }

// Long counters: a long is one 32-bit word here.
static_assert(sizeof(long) == sizeof(int));
static __always_inline atomic_t* __atomic_of_long(atomic_long_t* v) { return reinterpret_cast<atomic_t*>(v); }
static __always_inline long atomic_long_read(const atomic_long_t* v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_long_set(atomic_long_t* v, long i) { WRITE_ONCE(v->counter, i); }
static __always_inline void atomic_long_add(long i, atomic_long_t* v) { atomic_add(i, __atomic_of_long(v)); }
static __always_inline void atomic_long_sub(long i, atomic_long_t* v) { atomic_sub(i, __atomic_of_long(v)); }
static __always_inline void atomic_long_inc(atomic_long_t* v) { atomic_inc(__atomic_of_long(v)); }
static __always_inline void atomic_long_dec(atomic_long_t* v) { atomic_dec(__atomic_of_long(v)); }
static __always_inline long atomic_long_add_return(long i, atomic_long_t* v)
{
    return atomic_add_return(i, __atomic_of_long(v));
}
static __always_inline long atomic_long_inc_return(atomic_long_t* v) { return atomic_long_add_return(1, v); }
static __always_inline long atomic_long_dec_return(atomic_long_t* v) { return atomic_long_add_return(-1, v); }
static __always_inline long atomic_long_cmpxchg(atomic_long_t* v, long old, long n)
{
    return atomic_cmpxchg(__atomic_of_long(v), old, n);
}
static __always_inline long atomic_long_xchg(atomic_long_t* v, long n) { return atomic_xchg(__atomic_of_long(v), n); }
