// Work items: functions queued from any context to run later in a kernel
// thread that may sleep.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/timer.h>
#include <asm/atomic.h>

extern "C" {
struct work_struct;
struct workqueue_struct;

typedef void (*work_func_t)(work_struct* work);

struct work_struct {
    atomic_long_t data;
    list_head entry;
    work_func_t func;
};

struct delayed_work {
    work_struct work;
    timer_list timer;
    workqueue_struct* wq;
    int cpu;
};

extern workqueue_struct* system_wq;
extern workqueue_struct* system_highpri_wq;
extern workqueue_struct* system_long_wq;
extern workqueue_struct* system_unbound_wq;
extern workqueue_struct* system_freezable_wq;

bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work);
bool queue_work(workqueue_struct* wq, work_struct* work);
bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* work, unsigned long delay);
bool queue_delayed_work(workqueue_struct* wq, delayed_work* work, unsigned long delay);
bool schedule_work(work_struct* work);
bool schedule_work_on(int cpu, work_struct* work);
bool schedule_delayed_work(delayed_work* dwork, unsigned long delay);
bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay);
void delayed_work_timer_fn(unsigned long data);
bool flush_work(work_struct* work);
bool cancel_work_sync(work_struct* work);
bool cancel_delayed_work_sync(delayed_work* dwork);
}

// A work item that belongs to no pool yet.
#define WORK_STRUCT_NO_POOL 0xfffffe00UL

static inline void INIT_WORK(work_struct* work, work_func_t func)
{
    work->data.counter = (long)WORK_STRUCT_NO_POOL;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
