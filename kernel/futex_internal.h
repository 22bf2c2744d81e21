// What the plain and the priority-inheritance futex code share: the hash
// buckets, the waiter record, the PI state and the user-word steps.
#pragma once

#include <drelm/futex.h>
#include <drelm/hrtimer.h>
#include <drelm/list.h>
#include <drelm/plist.h>
#include <drelm/rtmutex.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

// Kernel side of one contended PI futex, shared by its waiters. While owner is set, list links the
// state into that task's pi_states under its pi_lock_word, which is how exit_pi_state_list finds
// it.
struct futex_pi_state {
    list_head list;
    rt_mutex pi_mutex;
    // Null in a cached state, and after the owner exited while waiters were still queued.
    task_struct* owner;
    // lookup_pi_state hands each caller one reference, normally stored in a futex_q; free_pi_state
    // drops one.
    atomic_t refcount;
    futex_key key;
};

struct futex_q {
    plist_node list;
    task_struct* task;
    // The lock of the bucket holding the entry; the waker clears it last,
    // so the waiter can tell a wake-up from a time-out.
    spinlock_t* lock_ptr;
    futex_key key;
    futex_pi_state* pi_state;
    // For a requeue-PI waiter this points into the stack of futex_wait_requeue_pi.
    // requeue_pi_wake_futex clears it to say that the futex was already acquired for the sleeper.
    rt_mutex_waiter* rt_waiter;
    // The target the waiter agreed to be moved to; futex_proxy_trylock_atomic refuses any other
    // with -EINVAL.
    futex_key* requeue_pi_key;
    u32 bitset;
};

struct futex_hash_bucket {
    spinlock_t lock;
    plist_head chain;
};

// Flags passed between the steps.
constexpr unsigned int FLAGS_SHARED = 0x01;
constexpr unsigned int FLAGS_CLOCKRT = 0x02;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x04;

enum futex_access { VERIFY_READ_KEY = 0, VERIFY_WRITE_KEY = 1 };

void futex_q_init(futex_q* q);
int get_futex_key(u32* uaddr, int fshared, futex_key* key, int rw);
void get_futex_key_refs(futex_key* key);
void drop_futex_key_refs(futex_key* key);
static inline void put_futex_key(futex_key* key) { drop_futex_key_refs(key); }
futex_hash_bucket* hash_futex(const futex_key* key);
bool match_futex(const futex_key* a, const futex_key* b);
int fault_in_user_writeable(u32* uaddr);
// A nonzero result means the access faulted, not that the comparison failed. A lost race returns 0
// with *curval different from uval, so callers must test both.
int cmpxchg_futex_value_locked(u32* curval, u32* uaddr, u32 uval, u32 newval);
int get_futex_value_locked(u32* dest, u32* from);

futex_hash_bucket* queue_lock(futex_q* q);
void queue_unlock(futex_q* q, futex_hash_bucket* hb);
void queue_me(futex_q* q, futex_hash_bucket* hb);
void __unqueue_futex(futex_q* q);
void double_lock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2);
void double_unlock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2);
void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key2);
int futex_wait_setup(u32* uaddr, u32 val, unsigned int flags, futex_q* q, futex_hash_bucket** hb);
void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout);
void futex_setup_timer(ktime_t* abs_time, hrtimer_sleeper* timeout, unsigned int flags);
int futex_wake(u32* uaddr, unsigned int flags, int nr_wake, u32 bitset);

// The priority-inheritance steps (futex_pi.cpp).
int refill_pi_state_cache(void);
void free_pi_state(futex_pi_state* pi_state);
int lookup_pi_state(u32 uval, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps);
// Returns 1 when task got the futex through the word alone, 0 when *ps was set and the task must
// go on to the mutex, or a negative error.
int futex_lock_pi_atomic(u32* uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps,
                         task_struct* task, int set_waiters);
void requeue_pi_wake_futex(futex_q* q, futex_key* key, futex_hash_bucket* hb);
int futex_proxy_trylock_atomic(u32* pifutex, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key1,
                               futex_key* key2, futex_pi_state** ps, int set_waiters);
int futex_lock_pi(u32* uaddr, unsigned int flags, ktime_t* time, int trylock);
int futex_unlock_pi(u32* uaddr, unsigned int flags);
int futex_wait_requeue_pi(u32* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset, u32* uaddr2);
