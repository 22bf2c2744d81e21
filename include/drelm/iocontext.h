// A task's block-I/O context: its I/O priority, its request-batching state
// and one link record per request queue whose scheduler keeps per-task data.
#pragma once

#include <drelm/types.h>
#include <drelm/spinlock.h>
#include <drelm/list.h>
#include <drelm/radix-tree.h>
#include <drelm/rcupdate.h>
#include <drelm/workqueue.h>
#include <asm/atomic.h>

struct task_struct;
struct request_queue;
struct kmem_cache;
struct io_context;

// The priority: class in the top three bits, level below.
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr unsigned short IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
constexpr int IOPRIO_BE_NR = 8;
enum { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
static inline int ioprio_class(unsigned short ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }
static inline int ioprio_data(unsigned short ioprio) { return ioprio & IOPRIO_PRIO_MASK; }
static inline unsigned short ioprio_value(int cls, int data)
{
    return (unsigned short)((cls << IOPRIO_CLASS_SHIFT) | data);
}
static inline bool ioprio_valid(unsigned short ioprio) { return ioprio_class(ioprio) != IOPRIO_CLASS_NONE; }

// Bit of io_cq::flags: the scheduler's exit_icq already ran for the link.
constexpr unsigned int ICQ_EXITED = 1u << 2;

// The link between one context and one queue.  A scheduler's own record
// begins with it.  After the link is torn down its queue node remembers
// the cache to free into and its context node serves as the RCU head.
struct io_cq {
    request_queue* q;
    io_context* ioc;
    union {
        list_head q_node;
        kmem_cache* __rcu_icq_cache;
    };
    union {
        hlist_node ioc_node;
        rcu_head __rcu_head;
    };
    unsigned int flags;
};

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    atomic_t nr_tasks;
    // Guards every field below.
    spinlock_t lock;
    unsigned short ioprio;
    int nr_batch_requests;
    unsigned long last_waited;
    radix_tree_root icq_tree;
    io_cq* icq_hint;
    hlist_head icq_list;
    work_struct release_work;
};

extern "C" {
int create_task_io_context(task_struct* task, gfp_t gfp_flags, int node);
io_context* get_task_io_context(task_struct* task, gfp_t gfp_flags, int node);
void get_io_context(io_context* ioc);
void put_io_context(io_context* ioc);
void put_io_context_active(io_context* ioc);
void exit_io_context(task_struct* task);
io_cq* ioc_lookup_icq(io_context* ioc, request_queue* q);
io_cq* ioc_create_icq(io_context* ioc, request_queue* q, gfp_t gfp_mask);
void ioc_clear_queue(request_queue* q);

// Sets one task's priority with the permission checks of the system call.
int set_task_ioprio(task_struct* task, int ioprio);
}

// Another task starts using the context (a thread sharing it).
static inline void ioc_task_link(io_context* ioc)
{
    atomic_long_inc(&ioc->refcount);
    atomic_inc(&ioc->active_ref);
    atomic_inc(&ioc->nr_tasks);
}
