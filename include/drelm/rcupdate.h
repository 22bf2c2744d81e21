// Read-copy update: readers run without locks inside read sections, and
// writers free what readers may still see only after a grace period, when
// every CPU has passed through the scheduler.
#pragma once

#include <drelm/compiler.h>
#include <drelm/types.h>
#include <drelm/bottom_half.h>
#include <asm/barrier.h>

extern "C" {
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
void call_rcu_sched(rcu_head* head, void (*func)(rcu_head* head));
void call_rcu_bh(rcu_head* head, void (*func)(rcu_head* head));
void kfree_call_rcu(rcu_head* head, void (*func)(rcu_head* head));
void synchronize_rcu(void);
void synchronize_sched(void);
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);

void rcu_init(void);
void rcu_scheduler_starting(void);
void rcu_note_context_switch(int cpu);
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);
void rcu_check_callbacks(int cpu, int user);
int rcu_needs_cpu(int cpu, unsigned long* delta_jiffies);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
int rcu_is_cpu_idle(void);
void rcu_cpu_stall_reset(void);
void exit_rcu(void);

typedef void (*call_rcu_func_t)(rcu_head* head, void (*func)(rcu_head* head));
void wait_rcu_gp(call_rcu_func_t crf);
void wakeme_after_rcu(rcu_head* head);

extern int rcu_scheduler_active;
extern int rcu_expedited;
}

// Frees the object that embeds an rcu_head after a grace period, without a
// callback of its own: the head's offset in the object stands in for the
// function.
#define kfree_rcu(ptr, field)                                                 \
    kfree_call_rcu(&((ptr)->field),                                           \
                   (void (*)(rcu_head*))(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))

// There is no kernel preemption, so a read section only has to keep the
// compiler from moving accesses out of it; a CPU that has not scheduled
// since the section began holds up the grace period by itself.
static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }
// The bottom-half flavour counts any point outside softirq processing as
// quiescent, so its readers keep softirqs off.
static __always_inline void rcu_read_lock_bh(void) { local_bh_disable(); }
static __always_inline void rcu_read_unlock_bh(void) { local_bh_enable(); }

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
using rcu_read_guard = scope_guard<rcu_read_lock, rcu_read_unlock>;

// Grace-period counts and the hooks of a stress test (kernel/rcutree.cpp,
// kernel/rcupdate.cpp).
extern "C" {
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);
void do_trace_rcu_torture_read(const char* rcutorturename, rcu_head* rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c);
}
