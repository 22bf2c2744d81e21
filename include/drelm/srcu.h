// Sleepable RCU: per-domain RCU whose readers may sleep.  Readers count
// themselves per CPU on one of two indexes; a grace period flips the index
// and waits until the old index has no readers left.
#pragma once

#include <drelm/types.h>
#include <drelm/percpu-defs.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>
#include <asm/barrier.h>

extern "C" {
struct srcu_struct_array {
    unsigned long c[2];
    unsigned long seq[2];
};

// A singly linked batch of callbacks; the tail points at the head field
// while the batch is empty.
struct rcu_batch {
    rcu_head* head;
    rcu_head** tail;
};

struct srcu_struct {
    unsigned long completed;
    srcu_struct_array __percpu* per_cpu_ref;
    spinlock_t queue_lock;
    bool running;
    rcu_batch batch_queue;
    rcu_batch batch_check0;
    rcu_batch batch_check1;
    rcu_batch batch_done;
    delayed_work work;
};

int init_srcu_struct(srcu_struct* sp);
void cleanup_srcu_struct(srcu_struct* sp);
int __srcu_read_lock(srcu_struct* sp);
void __srcu_read_unlock(srcu_struct* sp, int idx);
void call_srcu(srcu_struct* sp, rcu_head* head, void (*func)(rcu_head* head));
void synchronize_srcu(srcu_struct* sp);
void synchronize_srcu_expedited(srcu_struct* sp);
void srcu_barrier(srcu_struct* sp);
long srcu_batches_completed(srcu_struct* sp);
void process_srcu(work_struct* work);
}

static inline int srcu_read_lock(srcu_struct* sp) { return __srcu_read_lock(sp); }
static inline void srcu_read_unlock(srcu_struct* sp, int idx) { __srcu_read_unlock(sp, idx); }
#define srcu_dereference(p, sp) READ_ONCE(p)
