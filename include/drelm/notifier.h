// Notifier chains: priority-ordered lists of callbacks called when an event
// happens.  The chain kinds differ only in their locking.
#pragma once

#include <drelm/errno.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <drelm/srcu.h>

extern "C" {
struct notifier_block;

typedef int (*notifier_fn_t)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
    notifier_fn_t notifier_call;
    notifier_block* next;
    int priority;
};

// Callbacks run without the lock; readers are safe by the ordered
// publication of the links.
struct atomic_notifier_head {
    spinlock_t lock;
    notifier_block* head;
};

// Callbacks may sleep.
struct blocking_notifier_head {
    rw_semaphore rwsem;
    notifier_block* head;
};

// The caller provides all locking.
struct raw_notifier_head {
    notifier_block* head;
};

// Callbacks may sleep; removal waits only for this chain's own readers.
struct srcu_notifier_head {
    mutex mutex;
    srcu_struct srcu;
    notifier_block* head;
};

struct pt_regs;

// What the trap code tells the die chain.
struct die_args {
    pt_regs* regs;
    const char* str;
    long err;
    int trapnr;
    int signr;
};

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v);
int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls);

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v);
int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls);

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v);
int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v, int nr_to_call,
                               int* nr_calls);
int srcu_init_notifier_head(srcu_notifier_head* nh);

int register_die_notifier(notifier_block* nb);
int unregister_die_notifier(notifier_block* nb);
int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig);

extern atomic_notifier_head panic_notifier_list;

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v);
int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v, int nr_to_call,
                              int* nr_calls);
}

#define ATOMIC_NOTIFIER_INIT(name) {{}, nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_head* nh)
{
    spin_lock_init(&nh->lock);
    nh->head = nullptr;
}
static inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_head* nh) { nh->head = nullptr; }

// Callback results.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// An error number carried in a callback result, and back.
static inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
