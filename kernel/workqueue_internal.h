// The workqueue records shared by the queueing side (pools, workers,
// queueing) and the waiting side (flushing, cancelling, draining).
#pragma once

#include <drelm/workqueue.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/idr.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/spinlock.h>

struct task_struct;
struct pool_workqueue;
struct wq_flusher;

// Pool flags.
enum {
    POOL_MANAGE_WORKERS = 1 << 0,
    POOL_MANAGING_WORKERS = 1 << 1,
    POOL_DISASSOCIATED = 1 << 2,
};

// Worker flags.  A worker with any of the not-running flags does not count
// in its pool's nr_running.
enum {
    WORKER_STARTED = 1 << 0,
    WORKER_DIE = 1 << 1,
    WORKER_IDLE = 1 << 2,
    WORKER_PREP = 1 << 3,
    WORKER_CPU_INTENSIVE = 1 << 6,
    WORKER_UNBOUND = 1 << 7,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND,
};

enum {
    NR_STD_WORKER_POOLS = 2,
    BUSY_WORKER_HASH_ORDER = 6,
    BUSY_WORKER_HASH_SIZE = 1 << BUSY_WORKER_HASH_ORDER,

    MAX_IDLE_WORKERS_RATIO = 4,
    IDLE_WORKER_TIMEOUT = 300 * 1000,
    MAYDAY_INITIAL_TIMEOUT = 10,
    MAYDAY_INTERVAL = 100,
    CREATE_COOLDOWN = 1000,
    RESCUER_NICE_LEVEL = -20,
    HIGHPRI_NICE_LEVEL = -20,
};

struct worker_pool {
    spinlock_t lock;
    unsigned int cpu;
    int id;
    unsigned int flags;
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    timer_list idle_timer;
    timer_list mayday_timer;
    hlist_head busy_hash[BUSY_WORKER_HASH_SIZE];
    mutex assoc_mutex;
    ida worker_ida;
    atomic_t nr_running;
};

struct worker {
    // On the idle list while idle; the same storage is the busy-hash node
    // while the worker executes an item.
    union {
        list_head entry;
        hlist_node hentry;
    };
    work_struct* current_work;
    work_func_t current_func;
    pool_workqueue* current_pwq;
    list_head scheduled;
    task_struct* task;
    worker_pool* pool;
    unsigned long last_active;
    unsigned int flags;
    int id;
    work_struct rebind_work;
    workqueue_struct* rescue_wq;
};

// A workqueue's link to one pool.  Queued items keep its address in their
// data word above the eight flag bits, hence the alignment.
struct alignas(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
    worker_pool* pool;
    workqueue_struct* wq;
    int work_color;
    int flush_color;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_head delayed_works;
};
static_assert(alignof(pool_workqueue) == 256);

// One caller of flush_workqueue, on its stack.
struct wq_flusher {
    list_head list;
    int flush_color;
    completion done;
};

struct workqueue_struct {
    unsigned int flags;
    union {
        pool_workqueue __percpu* pcpu;
        pool_workqueue* single;
    } pwqs;
    list_head list;

    mutex flush_mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher* first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;

    unsigned long mayday_mask;
    worker* rescuer;

    int nr_drainers;
    int saved_max_active;
    char name[];
};

extern spinlock_t workqueue_lock;
extern list_head workqueues;

// Walks the links of a workqueue: every possible CPU's, or the single one.
#define for_each_pwq_cpu(cpu, wq)                                             \
    for ((cpu) = pwq_cpu_first(wq); (cpu) < pwq_cpu_end(wq); (cpu) = pwq_cpu_next((cpu), (wq)))

int pwq_cpu_first(const workqueue_struct* wq);
int pwq_cpu_next(int cpu, const workqueue_struct* wq);
int pwq_cpu_end(const workqueue_struct* wq);
pool_workqueue* get_pwq(int cpu, workqueue_struct* wq);

worker_pool* get_work_pool(work_struct* work);
pool_workqueue* get_work_pwq(work_struct* work);
int get_work_pool_id(work_struct* work);
worker* find_worker_executing_work(worker_pool* pool, work_struct* work);
void pwq_activate_delayed_work(work_struct* work);
void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color);
void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, unsigned int extra_flags);
void __queue_work(int cpu, workqueue_struct* wq, work_struct* work);
void __queue_delayed_work(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay);
void set_work_pool_and_keep_pending(work_struct* work, int pool_id);
void set_work_pool_and_clear_pending(work_struct* work, int pool_id);
void mark_work_canceling(work_struct* work);
void clear_work_data(work_struct* work);
int work_color_to_flags(int color);
int get_work_color(work_struct* work);
int work_next_color(int color);
worker* current_wq_worker(void);

// The scheduler's hooks: a worker of a pool wakes up or goes to sleep (the
// task to wake in its place, or null).
extern "C" void wq_worker_waking_up(task_struct* task, unsigned int cpu);
extern "C" task_struct* wq_worker_sleeping(task_struct* task, unsigned int cpu);
