// Mutexes: the ordinary sleeping lock, one owner at a time.
#pragma once

#include <drelm/errno.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

extern "C" {
struct task_struct;

struct mutex {
    atomic_t count;  // 1 free, 0 held, negative held with possible sleepers
    spinlock_t wait_lock;
    list_head wait_list;
    task_struct* owner;
};

struct mutex_waiter {
    list_head list;
    task_struct* task;
    bool starving;  // woken once and beaten to the lock: the next release hands it over
    bool handed;    // the lock was handed over: the waiter owns it
};

struct lock_class_key {
    char unused;
};

void __mutex_init(mutex* lock, const char* name, lock_class_key* key);
void mutex_lock(mutex* lock);
int mutex_lock_interruptible(mutex* lock);
int mutex_lock_killable(mutex* lock);
int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);
int mutex_spin_on_owner(mutex* lock, task_struct* owner);
}

#define __MUTEX_INITIALIZER(name) {ATOMIC_INIT(1), {}, LIST_HEAD_INIT((name).wait_list), nullptr}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)
#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline int mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }

#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, subclass) mutex_lock_interruptible(lock)

// Scope guards (include/drelm/holder.h gives their shapes).
using mutex_guard = lock_guard<mutex, mutex_lock, mutex_unlock>;           // holds a mutex
using mutex_relock_guard = relock_guard<mutex, mutex_lock, mutex_unlock>;  // one that drops and retakes it
using mutex_interruptible_guard =  // one whose sleep a signal ends: check error()
    checked_lock_guard<mutex, mutex_lock_interruptible, mutex_unlock>;
using mutex_killable_guard =  // one whose sleep a fatal signal ends: check error()
    checked_lock_guard<mutex, mutex_lock_killable, mutex_unlock>;
inline int mutex_trylock_error(mutex* lock) { return mutex_trylock(lock) ? 0 : -EAGAIN; }
using mutex_try_guard =  // one that only tries: check error() (-EAGAIN when held)
    checked_lock_guard<mutex, mutex_trylock_error, mutex_unlock>;

static_assert(is_scope_holder_v<mutex_guard> && is_scope_holder_v<mutex_interruptible_guard>);
static_assert(is_scope_holder_v<mutex_relock_guard> && std::is_move_constructible_v<mutex_relock_guard>);
