// Read-copy update: readers run without locks inside read sections, and
// writers free what readers may still see only after a grace period, when
// every CPU has passed through the scheduler.
#pragma once

#include <drelm/compiler.h>
#include <asm/barrier.h>

extern "C" {
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
void call_rcu_sched(rcu_head* head, void (*func)(rcu_head* head));
void call_rcu_bh(rcu_head* head, void (*func)(rcu_head* head));
void synchronize_rcu(void);
void synchronize_sched(void);
void rcu_barrier(void);
void rcu_barrier_sched(void);
}

// There is no kernel preemption, so a read section only has to keep the
// compiler from moving accesses out of it; a CPU that has not scheduled
// since the section began holds up the grace period by itself.
static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }
static __always_inline void rcu_read_lock_bh(void) { barrier(); }
static __always_inline void rcu_read_unlock_bh(void) { barrier(); }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)

// Publishes a pointer: everything written to the object before becomes
// visible to readers that see the pointer.
#define rcu_assign_pointer(p, v)                                              \
    do {                                                                      \
        smp_wmb();                                                            \
        WRITE_ONCE((p), (v));                                                 \
    } while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))

// Holds an RCU read section for the life of a scope.
class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};
