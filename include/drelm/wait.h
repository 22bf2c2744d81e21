// Wait queues: places where threads sleep until a condition changes.
#pragma once

#include <drelm/list.h>
#include <drelm/spinlock.h>

extern "C" {
struct task_struct;
struct wait_queue;

typedef int (*wait_queue_func_t)(wait_queue* entry, unsigned mode, int wake_flags, void* key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue {
    unsigned int flags;
    void* private_;
    wait_queue_func_t func;
    list_head task_list;
};
typedef wait_queue wait_queue_t;

struct wait_queue_head {
    spinlock_t lock;
    list_head task_list;
};
typedef wait_queue_head wait_queue_head_t;

// The key of a bit wait: bit n of the word array lives in word n/32 at position n mod 32.
struct bit_wait_key {
    void* flags;
    int bit_nr;
};

struct bit_wait_entry {
    bit_wait_key key;
    wait_queue wait;
};

void __init_waitqueue_head(wait_queue_head* q, const char* name, void* key);
void add_wait_queue(wait_queue_head* q, wait_queue* wait);
void add_wait_queue_exclusive(wait_queue_head* q, wait_queue* wait);
void remove_wait_queue(wait_queue_head* q, wait_queue* wait);
void prepare_to_wait(wait_queue_head* q, wait_queue* wait, int state);
void prepare_to_wait_exclusive(wait_queue_head* q, wait_queue* wait, int state);
void finish_wait(wait_queue_head* q, wait_queue* wait);
void abort_exclusive_wait(wait_queue_head* q, wait_queue* wait, unsigned mode, void* key);
int autoremove_wake_function(wait_queue* wait, unsigned mode, int sync, void* key);
int wake_bit_function(wait_queue* wait, unsigned mode, int sync, void* key);
int default_wake_function(wait_queue* wait, unsigned mode, int wake_flags, void* key);

void __wake_up(wait_queue_head* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_locked(wait_queue_head* q, unsigned mode, int nr_exclusive);
void __wake_up_locked_key(wait_queue_head* q, unsigned mode, void* key);
void __wake_up_sync_key(wait_queue_head* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync(wait_queue_head* q, unsigned mode, int nr_exclusive);

wait_queue_head* bit_waitqueue(void* word, int bit);
void __wake_up_bit(wait_queue_head* q, void* word, int bit);
void wake_up_bit(void* word, int bit);
int __wait_on_bit(wait_queue_head* q, bit_wait_entry* w, int (*action)(void*), unsigned mode);
int __wait_on_bit_lock(wait_queue_head* q, bit_wait_entry* w, int (*action)(void*), unsigned mode);
int out_of_line_wait_on_bit(void* word, int bit, int (*action)(void*), unsigned mode);
int out_of_line_wait_on_bit_lock(void* word, int bit, int (*action)(void*), unsigned mode);

void sleep_on(wait_queue_head* q);
long sleep_on_timeout(wait_queue_head* q, long timeout);
void interruptible_sleep_on(wait_queue_head* q);
long interruptible_sleep_on_timeout(wait_queue_head* q, long timeout);
}

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{}, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

static inline void init_waitqueue_entry(wait_queue* q, task_struct* p)
{
    q->flags = 0;
    q->private_ = p;
    q->func = default_wake_function;
    INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue* q, wait_queue_func_t func)
{
    q->flags = 0;
    q->private_ = nullptr;
    q->func = func;
    INIT_LIST_HEAD(&q->task_list);
}

static inline int waitqueue_active(wait_queue_head* q) { return !list_empty(&q->task_list); }

static inline void __add_wait_queue(wait_queue_head* head, wait_queue* n)
{
    list_add(&n->task_list, &head->task_list);
}
static inline void __add_wait_queue_tail(wait_queue_head* head, wait_queue* n)
{
    list_add_tail(&n->task_list, &head->task_list);
}
static inline void __remove_wait_queue(wait_queue_head*, wait_queue* old)
{
    list_del(&old->task_list);
}

// A wait entry for the current task whose wake-up also unlinks it.
#define DEFINE_WAIT_FUNC(name, function)                                      \
    wait_queue name = {                                                       \
        0, current, function, {&(name).task_list, &(name).task_list}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk)                                          \
    wait_queue name = {0, tsk, default_wake_function, {nullptr, nullptr}}

#define TASK_NORMAL_MODE 3
#define wake_up(x) __wake_up(x, 3, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, 3, nr, nullptr)
#define wake_up_all(x) __wake_up(x, 3, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), 3, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), 3, 0)
#define wake_up_interruptible(x) __wake_up(x, 1, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, 1, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, 1, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), 1, 1)
#define wake_up_poll(x, m) __wake_up(x, 3, 1, (void*)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, 1, 1, (void*)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), 1, 1, (void*)(unsigned long)(m))

// Sleep until cond is true; the condition is tested after the task state is
// set, so a wake-up between the test and the sleep is not lost.
#define __wait_event_common(wq, condition, state, ret, sleep)                 \
    do {                                                                      \
        DEFINE_WAIT(__wait);                                                  \
        for (;;) {                                                            \
            prepare_to_wait(&(wq), &__wait, state);                           \
            if (condition)                                                    \
                break;                                                        \
            if ((state) != TASK_UNINTERRUPTIBLE && signal_pending_state(state, current)) { \
                ret = -ERESTARTSYS;                                           \
                break;                                                        \
            }                                                                 \
            sleep;                                                            \
        }                                                                     \
        finish_wait(&(wq), &__wait);                                          \
    } while (0)

#define wait_event(wq, condition)                                             \
    do {                                                                      \
        if (condition)                                                        \
            break;                                                            \
        long __unused_ret = 0;                                                \
        __wait_event_common(wq, condition, TASK_UNINTERRUPTIBLE, __unused_ret, schedule()); \
        (void)__unused_ret;                                                   \
    } while (0)

#define wait_event_interruptible(wq, condition)                               \
    ({                                                                        \
        int __ret = 0;                                                        \
        if (!(condition))                                                     \
            __wait_event_common(wq, condition, TASK_INTERRUPTIBLE, __ret, schedule()); \
        __ret;                                                                \
    })

#define wait_event_killable(wq, condition)                                    \
    ({                                                                        \
        int __ret = 0;                                                        \
        if (!(condition))                                                     \
            __wait_event_common(wq, condition, TASK_KILLABLE, __ret, schedule()); \
        __ret;                                                                \
    })

#define __wait_event_timeout_common(wq, condition, state, timeout)            \
    ({                                                                        \
        long __ret = timeout;                                                 \
        if (!(condition)) {                                                   \
            DEFINE_WAIT(__wait);                                              \
            for (;;) {                                                        \
                prepare_to_wait(&(wq), &__wait, state);                       \
                if (condition)                                                \
                    break;                                                    \
                if ((state) != TASK_UNINTERRUPTIBLE && signal_pending_state(state, current)) { \
                    __ret = -ERESTARTSYS;                                     \
                    break;                                                    \
                }                                                             \
                __ret = schedule_timeout(__ret);                              \
                if (!__ret)                                                   \
                    break;                                                    \
            }                                                                 \
            if (!__ret && (condition))                                        \
                __ret = 1;                                                    \
            finish_wait(&(wq), &__wait);                                      \
        }                                                                     \
        __ret;                                                                \
    })

#define wait_event_timeout(wq, condition, timeout)                            \
    __wait_event_timeout_common(wq, condition, TASK_UNINTERRUPTIBLE, timeout)
#define wait_event_interruptible_timeout(wq, condition, timeout)              \
    __wait_event_timeout_common(wq, condition, TASK_INTERRUPTIBLE, timeout)
