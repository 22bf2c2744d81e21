// Approximate counters: each CPU adds to its own delta and folds it into
// the shared count only when it reaches the batch.  The rough value is the
// count alone, off by less than batch times the online CPUs.
#pragma once

#include <drelm/percpu.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

extern "C" {
struct percpu_counter {
    raw_spinlock_t lock;  // taken with interrupts off
    s64 count;
    s32 __percpu* counters;
};

extern int percpu_counter_batch;

int __percpu_counter_init(percpu_counter* fbc, s64 amount, void* key);
void percpu_counter_destroy(percpu_counter* fbc);
void percpu_counter_set(percpu_counter* fbc, s64 amount);
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter* fbc);
int percpu_counter_compare(percpu_counter* fbc, s64 rhs);
}

#define percpu_counter_init(fbc, value) __percpu_counter_init((fbc), (value), nullptr)

static inline void percpu_counter_add(percpu_counter* fbc, s64 amount)
{
    __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(percpu_counter* fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

static inline s64 percpu_counter_sum(percpu_counter* fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(percpu_counter* fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}

static inline s64 percpu_counter_read(percpu_counter* fbc) { return fbc->count; }

// The rough value never reads negative: callers take it as a size.
static inline s64 percpu_counter_read_positive(percpu_counter* fbc)
{
    s64 ret = fbc->count;
    barrier();
    return ret >= 0 ? ret : 0;
}

static inline int percpu_counter_initialized(percpu_counter* fbc) { return fbc->counters != nullptr; }
