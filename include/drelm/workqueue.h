// Work items: functions queued from any context to run later in a kernel
// thread that may sleep.  Workqueues hand them to per-CPU (or unbound) pools
// of worker threads and limit how many of their items are active at once.
#pragma once

#include <drelm/types.h>
#include <drelm/threads.h>
#include <drelm/list.h>
#include <drelm/timer.h>
#include <asm/atomic.h>

extern "C" {
// Declares the deferred-work interface. A work_struct carries a function and one data word that
// holds its whole state; queueing marks it pending and hands it to a workqueue, whose worker later
// calls the function with the item's address. A delayed_work adds a timer whose handler does the
// queueing on expiry. Items are embedded in the caller's records and must be initialised before
// first use, and their memory must stay valid until they are neither pending nor running. The
// flush and cancel calls provide that wait.
struct work_struct;
struct workqueue_struct;

typedef void (*work_func_t)(work_struct* work);

// The data word is either a pointer with flags in its low bits or, while the item is off every
// queue, a pool id with flags. WORK_STRUCT_PWQ tells which, so it must be tested before the upper
// bits are used.
struct work_struct {
    atomic_long_t data;
    list_head entry;
    work_func_t func;
};
static_assert(sizeof(work_struct) == 16);

struct delayed_work {
    work_struct work;
    timer_list timer;
    workqueue_struct* wq;
    int cpu;
};

// A work item embedded in a caller's record, run at once outside
// interrupts or queued from interrupt context.
struct execute_work {
    work_struct work;
};

extern workqueue_struct* system_wq;
extern workqueue_struct* system_highpri_wq;
extern workqueue_struct* system_long_wq;
extern workqueue_struct* system_unbound_wq;
extern workqueue_struct* system_freezable_wq;

// The timer base of statically initialised delayed items, already carrying
// the interrupt-safe flag.
extern tvec_base boot_tvec_bases_irqsafe;

// The queueing calls return false when the item was already pending; it then stays queued once and
// runs once for both requests.
bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work);
bool queue_work(workqueue_struct* wq, work_struct* work);
bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* work, unsigned long delay);
bool queue_delayed_work(workqueue_struct* wq, delayed_work* work, unsigned long delay);
// The result reads the other way round from queue_delayed_work: true means the item was already
// pending and its delay was changed, false that it was idle and has now been queued.
bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay);
bool mod_delayed_work(workqueue_struct* wq, delayed_work* dwork, unsigned long delay);
bool schedule_work(work_struct* work);
bool schedule_work_on(int cpu, work_struct* work);
bool schedule_delayed_work(delayed_work* dwork, unsigned long delay);
bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay);
void delayed_work_timer_fn(unsigned long data);

// Waits by sleeping, so it can't be called from interrupt context, and an item that flushes itself
// would wait forever.
bool flush_work(work_struct* work);
bool flush_delayed_work(delayed_work* dwork);
void flush_workqueue(workqueue_struct* wq);
void flush_scheduled_work(void);
void drain_workqueue(workqueue_struct* wq);
bool cancel_work_sync(work_struct* work);
// Doesn't wait for a function that has already started. Before freeing the record, use
// cancel_delayed_work_sync, which does.
bool cancel_delayed_work(delayed_work* dwork);
bool cancel_delayed_work_sync(delayed_work* dwork);

workqueue_struct* __alloc_workqueue_key(const char* fmt, unsigned int flags, int max_active,
                                        void* key, const char* lock_name, ...)
    __attribute__((format(printf, 1, 6)));
void destroy_workqueue(workqueue_struct* wq);
void workqueue_set_max_active(workqueue_struct* wq, int max_active);
bool workqueue_congested(unsigned int cpu, workqueue_struct* wq);
unsigned int work_busy(work_struct* work);
bool keventd_up(void);
int schedule_on_each_cpu(work_func_t func);
long work_on_cpu(unsigned int cpu, long (*fn)(void*), void* arg);
// Returns 0 when the function was run at once and 1 when it was queued; in the second case the
// execute_work must outlive the call.
int execute_in_process_context(work_func_t fn, execute_work* ew);
bool current_is_workqueue_rescuer(void);
}

// Bits of the data word.
enum {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_DELAYED_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    WORK_STRUCT_COLOR_SHIFT = 4,
    WORK_STRUCT_COLOR_BITS = 4,

    WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_DELAYED = 1 << WORK_STRUCT_DELAYED_BIT,
    WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
    WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,

    // Fifteen flush colours; the sixteenth value marks items that no flush
    // counts.
    WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1,
    WORK_NO_COLOR = WORK_NR_COLORS,

    // The "any CPU" marker: one past the last CPU.
    WORK_CPU_UNBOUND = NR_CPUS,

    // Four flag bits and four colour bits make eight, so a pointer kept in the data word must be
    // aligned to 256 bytes for its low bits to be free.
    WORK_STRUCT_FLAG_BITS = WORK_STRUCT_COLOR_SHIFT + WORK_STRUCT_COLOR_BITS,

    // Off-queue: a cancel with wait is running, and the last pool's id.
    WORK_OFFQ_CANCELING = 1 << WORK_STRUCT_FLAG_BITS,
    // The pool id starts at bit 9, above the cancel bit, which leaves 23 bits. The all-ones id
    // 0x7fffff means none; shifted by 9 it gives 0xfffffe00, with every flag clear. Bit 8 means
    // cancelling only while WORK_STRUCT_PWQ is clear, since otherwise it belongs to the pointer.
    WORK_OFFQ_POOL_SHIFT = WORK_STRUCT_FLAG_BITS + 1,
    WORK_OFFQ_POOL_BITS = 32 - WORK_OFFQ_POOL_SHIFT,
    WORK_OFFQ_POOL_NONE = (1 << WORK_OFFQ_POOL_BITS) - 1,
};

#define WORK_STRUCT_FLAG_MASK ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
// A work item that belongs to no pool yet.
#define WORK_STRUCT_NO_POOL ((unsigned long)WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)
static_assert(WORK_STRUCT_NO_POOL == 0xfffffe00UL);

// Bits of work_busy's answer.
#define WORK_BUSY_PENDING 1
#define WORK_BUSY_RUNNING 2

// Workqueue flags.
enum {
    WQ_NON_REENTRANT = 1 << 0,
    WQ_UNBOUND = 1 << 1,
    WQ_FREEZABLE = 1 << 2,
    // Gives the queue a rescuer thread, so its items still progress when no new worker can be
    // created. Queues that memory reclaim depends on need it.
    WQ_MEM_RECLAIM = 1 << 3,
    WQ_HIGHPRI = 1 << 4,
    WQ_CPU_INTENSIVE = 1 << 5,
    WQ_DRAINING = 1 << 6,
    WQ_RESCUER = 1 << 7,

    WQ_MAX_ACTIVE = 512,
    WQ_MAX_UNBOUND_PER_CPU = 4,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

#define __WORK_INITIALIZER(n, f)                                              \
    {.data = {(long)WORK_STRUCT_NO_POOL}, .entry = LIST_HEAD_INIT((n).entry), .func = (f)}

// The static counterpart of INIT_DELAYED_WORK. The timer's data is the address of the whole
// delayed_work, which is what the timer handler gets back as its argument.
#define __DELAYED_WORK_INITIALIZER(n, f)                                      \
    {                                                                         \
        .work = __WORK_INITIALIZER((n).work, (f)),                            \
        .timer = {.entry = {.next = nullptr, .prev = LIST_POISON2},           \
                  .expires = 0,                                               \
                  .base = &boot_tvec_bases_irqsafe,                           \
                  .function = delayed_work_timer_fn,                          \
                  .data = (unsigned long)&(n),                                \
                  .slack = -1},                                               \
        .wq = nullptr, .cpu = 0,                                              \
    }

#define DECLARE_WORK(n, f) work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f) delayed_work n = __DELAYED_WORK_INITIALIZER(n, f)

// Overwrites the state without looking at it. On an item that is still queued, this would lose the
// pending bit and cut its list links, so use it only on idle items. PREPARE_WORK replaces the
// function alone.
static inline void INIT_WORK(work_struct* work, work_func_t func)
{
    work->data.counter = (long)WORK_STRUCT_NO_POOL;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
#define INIT_WORK_ONSTACK(work, func) INIT_WORK((work), (func))
#define PREPARE_WORK(work, f) ((work)->func = (f))

static inline void INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    init_timer_key(&dwork->timer, TIMER_IRQSAFE, nullptr, nullptr);
    dwork->timer.function = delayed_work_timer_fn;
    dwork->timer.data = (unsigned long)dwork;
}
#define INIT_DELAYED_WORK_ONSTACK(dwork, func) INIT_DELAYED_WORK((dwork), (func))

// Differs from INIT_DELAYED_WORK only in the deferrable flag: the timer doesn't wake an idle CPU,
// so the work may run well after its delay.
static inline void INIT_DEFERRABLE_WORK(delayed_work* dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    init_timer_key(&dwork->timer, TIMER_IRQSAFE | TIMER_DEFERRABLE, nullptr, nullptr);
    dwork->timer.function = delayed_work_timer_fn;
    dwork->timer.data = (unsigned long)dwork;
}

// Valid only for an item that is embedded in a delayed_work; the type can't show this for a plain
// work_struct.
static inline delayed_work* to_delayed_work(work_struct* work)
{
    return container_of(work, delayed_work, work);
}

// A snapshot of one bit, which may change right after the read. It says nothing about a function
// that is running; work_busy reports both.
static inline bool work_pending(const work_struct* work)
{
    return atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}
static inline bool delayed_work_pending(const delayed_work* dwork) { return work_pending(&dwork->work); }

#define alloc_workqueue(fmt, flags, max_active, ...)                          \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
// Unbound with a limit of one active item, so items run one at a time in queueing order.
#define alloc_ordered_workqueue(fmt, flags, ...)                              \
    alloc_workqueue(fmt, WQ_UNBOUND | (flags), 1, ##__VA_ARGS__)
// The limit of one applies per CPU, so items queued on different CPUs can run together. Passing
// the name through "%s" keeps a percent sign in it from being read as a format.
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name)                                      \
    alloc_workqueue("%s", WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_workqueue("%s", WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
