// Read-write semaphores: shared by readers or held by one writer.
#pragma once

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

// Hold a semaphore shared or alone for the life of a scope.
class rwsem_read_guard {
public:
    explicit rwsem_read_guard(rw_semaphore* sem) : sem_(sem) { down_read(sem_); }
    ~rwsem_read_guard() { up_read(sem_); }
    rwsem_read_guard(const rwsem_read_guard&) = delete;
    rwsem_read_guard& operator=(const rwsem_read_guard&) = delete;

private:
    rw_semaphore* sem_;
};

class rwsem_write_guard {
public:
    explicit rwsem_write_guard(rw_semaphore* sem) : sem_(sem) { down_write(sem_); }
    ~rwsem_write_guard() { up_write(sem_); }
    rwsem_write_guard(const rwsem_write_guard&) = delete;
    rwsem_write_guard& operator=(const rwsem_write_guard&) = delete;

private:
    rw_semaphore* sem_;
};
