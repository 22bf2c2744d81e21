// A task's block-I/O context: its I/O priority and the counts that say how
// many tasks and I/O paths use it.
#pragma once

#include <drelm/types.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

struct task_struct;

// The priority: class in the top three bits, level below.
constexpr int IOPRIO_CLASS_SHIFT = 13;
enum { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
static inline int ioprio_class(unsigned short ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }
static inline bool ioprio_valid(unsigned short ioprio) { return ioprio_class(ioprio) != IOPRIO_CLASS_NONE; }

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    atomic_t nr_tasks;
    spinlock_t lock;
    unsigned short ioprio;
};

extern "C" {
io_context* get_task_io_context(task_struct* task, gfp_t gfp_flags, int node);
void put_io_context(io_context* ioc);
void exit_io_context(task_struct* task);
}

// Another task starts using the context (a thread sharing it).
static inline void ioc_task_link(io_context* ioc)
{
    atomic_long_inc(&ioc->refcount);
    atomic_inc(&ioc->active_ref);
    atomic_inc(&ioc->nr_tasks);
}
