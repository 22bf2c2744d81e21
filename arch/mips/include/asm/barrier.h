// Memory ordering.  The core is strongly ordered towards its own memory
// operations; sync orders them against the other hardware thread and devices.
#pragma once

#include <drelm/compiler.h>

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() mb()
#define smp_wmb() mb()
#define smp_read_barrier_depends() do { } while (0)
#define read_barrier_depends() do { } while (0)
#define smp_mb__before_llsc() smp_mb()
#define smp_llsc_mb() smp_mb()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define iob() mb()
#define mmiowb() do { } while (0)
