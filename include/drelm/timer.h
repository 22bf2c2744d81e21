// Jiffies timers: callbacks run from the TIMER softirq of the CPU whose
// wheel holds the timer, at a given value of the jiffies counter.
#pragma once

#include <limits.h>
#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/jiffies.h>

extern "C" {
struct tvec_base;

struct timer_list {
    // next is null exactly while the timer is not pending.
    list_head entry;
    unsigned long expires;
    // The owning wheel with the flag bits below in its two low bits; a null
    // pointer part means the timer is moving between CPUs.
    tvec_base* base;
    void (*function)(unsigned long);
    unsigned long data;
    int slack;
};
static_assert(sizeof(timer_list) == 28);

extern tvec_base boot_tvec_bases;

void init_timer_key(timer_list* timer, unsigned int flags, const char* name, void* key);
void set_timer_slack(timer_list* timer, int slack_hz);
int mod_timer(timer_list* timer, unsigned long expires);
int mod_timer_pending(timer_list* timer, unsigned long expires);
int mod_timer_pinned(timer_list* timer, unsigned long expires);
void add_timer(timer_list* timer);
void add_timer_on(timer_list* timer, int cpu);
int del_timer(timer_list* timer);
int try_to_del_timer_sync(timer_list* timer);
int del_timer_sync(timer_list* timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

void update_process_times(int user_tick);
void run_local_timers(void);
void init_timers(void);
}

// The timer's callback runs with interrupts still disabled.
#define TIMER_DEFERRABLE 0x1LU
#define TIMER_IRQSAFE 0x2LU
#define TIMER_FLAG_MASK 0x3LU

// The endless timeout of schedule_timeout.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

#define TIMER_INITIALIZER(_function, _expires, _data)                         \
    {                                                                         \
        .entry = {.next = nullptr, .prev = LIST_POISON2},                     \
        .expires = (_expires), .base = &boot_tvec_bases,                      \
        .function = (_function), .data = (_data), .slack = -1,                \
    }

#define DEFINE_TIMER(_name, _function, _expires, _data)                       \
    timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

static inline void init_timer(timer_list* timer) { init_timer_key(timer, 0, nullptr, nullptr); }
static inline void init_timer_deferrable(timer_list* timer)
{
    init_timer_key(timer, TIMER_DEFERRABLE, nullptr, nullptr);
}
static inline void init_timer_on_stack(timer_list* timer) { init_timer(timer); }
static inline void destroy_timer_on_stack(timer_list*) {}

static inline void setup_timer(timer_list* timer, void (*function)(unsigned long),
                               unsigned long data)
{
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}

static inline void setup_timer_on_stack(timer_list* timer, void (*function)(unsigned long),
                                        unsigned long data)
{
    setup_timer(timer, function, data);
}

static inline void setup_deferrable_timer_on_stack(timer_list* timer,
                                                   void (*function)(unsigned long),
                                                   unsigned long data)
{
    init_timer_deferrable(timer);
    timer->function = function;
    timer->data = data;
}

static inline int timer_pending(const timer_list* timer) { return timer->entry.next != nullptr; }

#define del_singleshot_timer_sync(t) del_timer_sync(t)
