// 64-bit atomic counters.  The processor has no 64-bit atomic instructions:
// every operation takes one of 16 hashed spinlocks with interrupts off, so
// a counter is only consistent when every access goes through these calls.
#pragma once

#include <drelm/types.h>

extern "C" {
struct atomic64_t {
    long long counter;  // low word first
};

long long atomic64_read(const atomic64_t* v);
void atomic64_set(atomic64_t* v, long long i);
void atomic64_add(long long a, atomic64_t* v);
long long atomic64_add_return(long long a, atomic64_t* v);
void atomic64_sub(long long a, atomic64_t* v);
long long atomic64_sub_return(long long a, atomic64_t* v);
long long atomic64_dec_if_positive(atomic64_t* v);
long long atomic64_cmpxchg(atomic64_t* v, long long o, long long n);
long long atomic64_xchg(atomic64_t* v, long long new_value);
int atomic64_add_unless(atomic64_t* v, long long a, long long u);
}

#define ATOMIC64_INIT(i) {(i)}

static inline void atomic64_inc(atomic64_t* v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t* v) { atomic64_sub(1, v); }
static inline long long atomic64_inc_return(atomic64_t* v) { return atomic64_add_return(1, v); }
static inline long long atomic64_dec_return(atomic64_t* v) { return atomic64_sub_return(1, v); }
static inline bool atomic64_dec_and_test(atomic64_t* v) { return atomic64_sub_return(1, v) == 0; }
static inline bool atomic64_inc_and_test(atomic64_t* v) { return atomic64_add_return(1, v) == 0; }
static inline bool atomic64_sub_and_test(long long a, atomic64_t* v) { return atomic64_sub_return(a, v) == 0; }
static inline bool atomic64_add_negative(long long a, atomic64_t* v) { return atomic64_add_return(a, v) < 0; }
static inline int atomic64_inc_not_zero(atomic64_t* v) { return atomic64_add_unless(v, 1, 0); }
