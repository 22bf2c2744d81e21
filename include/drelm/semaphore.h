// Counting semaphores.
#pragma once

#include <drelm/list.h>
#include <drelm/spinlock.h>

extern "C" {
struct semaphore {
    raw_spinlock_t lock;
    unsigned int count;
    list_head wait_list;
};

// A sleeper's record, on its stack, oldest first in the wait list.
struct semaphore_waiter {
    list_head list;
    struct task_struct* task;
    u32 up;
};

void down(semaphore* sem);
int down_interruptible(semaphore* sem);
int down_killable(semaphore* sem);
int down_trylock(semaphore* sem);
int down_timeout(semaphore* sem, long jiffies);
void up(semaphore* sem);
}

#define __SEMAPHORE_INITIALIZER(name, n) {{}, n, LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(semaphore* sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
