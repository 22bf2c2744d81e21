// Kernel threads: created by kthreadd, stopped and parked on request, and
// kernel-thread workers that run queued work items one at a time.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/err.h>

struct task_struct;

extern "C" {
extern task_struct* kthreadd_task;

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __attribute__((format(printf, 4, 5)));
task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt);
void kthread_bind(task_struct* k, unsigned int cpu);
int kthread_stop(task_struct* k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool* was_frozen);
void* kthread_data(task_struct* k);
int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
void kthread_parkme(void);
int kthreadd(void* unused);
int tsk_fork_get_node(task_struct* tsk);
}

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Creates and wakes a thread; an error pointer when creation failed.
#define kthread_run(threadfn, data, namefmt, ...)                                          \
    ({                                                                                     \
        task_struct* __k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);         \
        if (!IS_ERR(__k))                                                                  \
            wake_up_process(__k);                                                          \
        __k;                                                                               \
    })

struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work* work);

// A thread that runs queued work items one at a time.
struct kthread_worker {
    spinlock_t lock;
    list_head work_list;
    task_struct* task;
    kthread_work* current_work;
};

struct kthread_work {
    list_head node;
    kthread_work_func_t func;
    wait_queue_head done;
    kthread_worker* worker;
};

extern "C" {
void __init_kthread_worker(kthread_worker* worker, const char* name, void* key);
int kthread_worker_fn(void* worker_ptr);
bool queue_kthread_work(kthread_worker* worker, kthread_work* work);
void flush_kthread_work(kthread_work* work);
void flush_kthread_worker(kthread_worker* worker);
}

#define init_kthread_worker(worker) __init_kthread_worker((worker), #worker, nullptr)

static inline void init_kthread_work(kthread_work* work, kthread_work_func_t fn)
{
    *work = {};
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    init_waitqueue_head(&work->done);
}
