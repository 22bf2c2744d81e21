// Priority-inheritance mutexes: a sleeping lock whose owner runs at the
// priority of its most urgent waiter, and so on down the chain of locks the
// owner itself waits for.
#pragma once

#include <drelm/plist.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

extern "C" {
struct task_struct;
struct hrtimer_sleeper;

struct rt_mutex {
    spinlock_t wait_lock;
    plist_head wait_list;
    // The owning task with bit 0 as the has-waiters bit.
    unsigned long owner;
};

struct rt_mutex_waiter {
    plist_node list_entry;
    plist_node pi_list_entry;
    task_struct* task;
    rt_mutex* lock;
};

extern int max_lock_depth;

void __rt_mutex_init(rt_mutex* lock, const char* name);
void rt_mutex_destroy(rt_mutex* lock);
void rt_mutex_lock(rt_mutex* lock);
int rt_mutex_lock_interruptible(rt_mutex* lock, int detect_deadlock);
int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect_deadlock);
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

int rt_mutex_getprio(task_struct* task);
void rt_mutex_adjust_pi(task_struct* task);

// Locking on behalf of another task, for the priority-inheritance futexes.
void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct* proxy_owner);
int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock);
int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter, int detect_deadlock);
task_struct* rt_mutex_next_owner(rt_mutex* lock);
}

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

static inline task_struct* rt_mutex_owner(const rt_mutex* lock)
{
    return reinterpret_cast<task_struct*>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_is_locked(const rt_mutex* lock) { return rt_mutex_owner(lock) != nullptr; }

#define rt_mutex_init(l) __rt_mutex_init((l), #l)
