// High-resolution timers: callbacks at a ktime on the monotonic, realtime or
// boottime clock, kept per CPU in three time-ordered queues.
#pragma once

#include <drelm/types.h>
#include <drelm/ktime.h>
#include <drelm/spinlock.h>
#include <drelm/timerqueue.h>
#include <drelm/percpu-defs.h>

extern "C" {
struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;
struct task_struct;
struct restart_block;

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_ABS_PINNED = 0x02,
    HRTIMER_MODE_REL_PINNED = 0x03,
};

enum hrtimer_restart {
    HRTIMER_NORESTART,
    HRTIMER_RESTART,
};

// State bits; both may be set when a callback re-armed its own timer.
#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_CALLBACK 0x02

struct hrtimer {
    timerqueue_node node;  // the tree node and the hard expiry
    ktime_t _softexpires;
    enum hrtimer_restart (*function)(hrtimer*);
    hrtimer_clock_base* base;
    unsigned long state;
};
static_assert(sizeof(hrtimer) == 48);

struct hrtimer_sleeper {
    hrtimer timer;
    task_struct* task;
};

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
    hrtimer_cpu_base* cpu_base;
    int index;
    clockid_t clockid;
    timerqueue_head active;
    ktime_t resolution;
    ktime_t (*get_time)(void);
    ktime_t softirq_time;
    ktime_t offset;
};

struct hrtimer_cpu_base {
    raw_spinlock_t lock;
    unsigned int active_bases;
    unsigned int clock_was_set;
    ktime_t expires_next;
    int hres_active;
    int hang_detected;
    unsigned long nr_events;
    unsigned long nr_retries;
    unsigned long nr_hangs;
    ktime_t max_hang_time;
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

DECLARE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);

void hrtimer_init(hrtimer* timer, clockid_t which_clock, enum hrtimer_mode mode);
int hrtimer_start(hrtimer* timer, ktime_t tim, const enum hrtimer_mode mode);
int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long range_ns,
                           const enum hrtimer_mode mode);
int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup);
int hrtimer_cancel(hrtimer* timer);
int hrtimer_try_to_cancel(hrtimer* timer);
ktime_t hrtimer_get_remaining(const hrtimer* timer);
int hrtimer_get_res(const clockid_t which_clock, timespec* tp);
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* tsk);
int schedule_hrtimeout_range(ktime_t* expires, unsigned long delta, const enum hrtimer_mode mode);
int schedule_hrtimeout_range_clock(ktime_t* expires, unsigned long delta,
                                   const enum hrtimer_mode mode, int clock);
int schedule_hrtimeout(ktime_t* expires, const enum hrtimer_mode mode);

long hrtimer_nanosleep(timespec* rqtp, timespec* rmtp, const enum hrtimer_mode mode,
                       const clockid_t clockid);
long hrtimer_nanosleep_restart(restart_block* restart_block);
long sys_nanosleep(timespec* rqtp, timespec* rmtp);

void hrtimer_interrupt(clock_event_device* dev);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_peek_ahead_timers(void);
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
void hrtimers_init(void);

extern int hrtimer_hres_enabled;
}

static inline void hrtimer_set_expires(hrtimer* timer, ktime_t time)
{
    timer->node.expires = time;
    timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range_ns(hrtimer* timer, ktime_t time, unsigned long delta)
{
    timer->_softexpires = time;
    timer->node.expires = ktime_add_safe(time, ns_to_ktime(delta));
}

static inline void hrtimer_set_expires_tv64(hrtimer* timer, s64 tv64)
{
    timer->node.expires.tv64 = tv64;
    timer->_softexpires.tv64 = tv64;
}

static inline void hrtimer_add_expires(hrtimer* timer, ktime_t time)
{
    timer->node.expires = ktime_add_safe(timer->node.expires, time);
    timer->_softexpires = ktime_add_safe(timer->_softexpires, time);
}

static inline void hrtimer_add_expires_ns(hrtimer* timer, u64 ns)
{
    timer->node.expires = ktime_add_ns(timer->node.expires, ns);
    timer->_softexpires = ktime_add_ns(timer->_softexpires, ns);
}

static inline ktime_t hrtimer_get_expires(const hrtimer* timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer* timer) { return timer->_softexpires; }
static inline s64 hrtimer_get_expires_tv64(const hrtimer* timer) { return timer->node.expires.tv64; }
static inline s64 hrtimer_get_softexpires_tv64(const hrtimer* timer) { return timer->_softexpires.tv64; }
static inline s64 hrtimer_get_expires_ns(const hrtimer* timer) { return ktime_to_ns(timer->node.expires); }

static inline ktime_t hrtimer_expires_remaining(const hrtimer* timer)
{
    return ktime_sub(timer->node.expires, timer->base->get_time());
}

static inline ktime_t hrtimer_cb_get_time(hrtimer* timer) { return timer->base->get_time(); }

static inline int hrtimer_active(const hrtimer* timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline int hrtimer_is_queued(const hrtimer* timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
static inline int hrtimer_callback_running(const hrtimer* timer) { return timer->state & HRTIMER_STATE_CALLBACK; }

static inline int hrtimer_restart(hrtimer* timer)
{
    return hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer),
                                  (unsigned long)ktime_to_ns(ktime_sub(hrtimer_get_expires(timer),
                                                                       hrtimer_get_softexpires(timer))),
                                  HRTIMER_MODE_ABS);
}

static inline int hrtimer_start_expires(hrtimer* timer, enum hrtimer_mode mode)
{
    ktime_t soft = hrtimer_get_softexpires(timer);
    ktime_t hard = hrtimer_get_expires(timer);
    unsigned long delta = (unsigned long)ktime_to_ns(ktime_sub(hard, soft));
    return hrtimer_start_range_ns(timer, soft, delta, mode);
}

static inline u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval)
{
    return hrtimer_forward(timer, timer->base->get_time(), interval);
}

static inline void destroy_hrtimer_on_stack(hrtimer*) {}
#define hrtimer_init_on_stack hrtimer_init
