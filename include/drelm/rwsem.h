// Read-write semaphores: shared by readers or held by one writer.
#pragma once

#include <drelm/errno.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>

extern "C" {
struct task_struct;
struct lock_class_key;

struct rw_semaphore {
    int activity;  // 0 idle, n > 0 readers, -1 one writer
    spinlock_t wait_lock;
    list_head wait_list;
};

enum : u32 {
    RWSEM_WAITING_FOR_READ = 1,
    RWSEM_WAITING_FOR_WRITE = 2,
};

// A sleeper's record, on its stack; a waker clears task to grant a reader.
struct rwsem_waiter {
    list_head list;
    task_struct* task;
    u32 flags;
};

void __init_rwsem(rw_semaphore* sem, const char* name, lock_class_key* key);
void down_read(rw_semaphore* sem);
int down_read_trylock(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
int down_write_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
void downgrade_write(rw_semaphore* sem);
int rwsem_is_locked(rw_semaphore* sem);

void __down_read(rw_semaphore* sem);
int __down_read_trylock(rw_semaphore* sem);
void __down_write(rw_semaphore* sem);
void __down_write_nested(rw_semaphore* sem, int subclass);
int __down_write_trylock(rw_semaphore* sem);
void __up_read(rw_semaphore* sem);
void __up_write(rw_semaphore* sem);
void __downgrade_write(rw_semaphore* sem);
}

#define __RWSEM_INITIALIZER(name) {0, {}, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) __down_write_nested(sem, subclass)

// Scope guards (include/drelm/holder.h gives their shapes).
using rwsem_read_guard = lock_guard<rw_semaphore, down_read, up_read>;              // holds a semaphore shared
using rwsem_write_guard = lock_guard<rw_semaphore, down_write, up_write>;           // holds it alone
using rwsem_read_relock_guard = relock_guard<rw_semaphore, down_read, up_read>;     // shared, can drop and retake
using rwsem_write_relock_guard = relock_guard<rw_semaphore, down_write, up_write>;  // alone, can drop and retake
inline int down_read_trylock_error(rw_semaphore* sem) { return down_read_trylock(sem) ? 0 : -EAGAIN; }
using rwsem_read_try_guard =  // shared if free at once: check error() (-EAGAIN when not)
    checked_lock_guard<rw_semaphore, down_read_trylock_error, up_read>;

static_assert(is_scope_holder_v<rwsem_read_guard> && is_scope_holder_v<rwsem_read_relock_guard>);
