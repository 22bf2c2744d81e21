// Local-global locks: one spinlock per CPU.  A CPU that touches only its
// own share of some per-CPU data takes its own lock; an operation that must
// see every share takes all of them, in ascending CPU order.
#pragma once

#include <drelm/spinlock.h>
#include <drelm/percpu.h>

extern "C" {
struct lglock {
    spinlock_t __percpu* lock;
};

void lg_lock_init(lglock* lg, const char* name);
void lg_local_lock(lglock* lg);
void lg_local_unlock(lglock* lg);
void lg_local_lock_cpu(lglock* lg, int cpu);
void lg_local_unlock_cpu(lglock* lg, int cpu);
void lg_global_lock(lglock* lg);
void lg_global_unlock(lglock* lg);
}

#define DEFINE_LGLOCK(name)                                                   \
    static DEFINE_PER_CPU(spinlock_t, name##_lock);                           \
    lglock name = {&name##_lock}
#define DEFINE_STATIC_LGLOCK(name)                                            \
    static DEFINE_PER_CPU(spinlock_t, name##_lock);                           \
    static lglock name = {&name##_lock}
