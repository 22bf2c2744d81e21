// Softirqs: ten fixed per-CPU deferred-work vectors, lower numbers first;
// and tasklets, which two of them run.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/cpumask.h>
#include <drelm/bitops.h>
#include <drelm/list.h>
#include <drelm/hardirq.h>
#include <drelm/hrtimer.h>
#include <asm/atomic.h>

enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS,
};

extern "C" {
struct softirq_action {
    void (*action)(softirq_action* h);
};

struct irq_cpustat_t {
    unsigned int __softirq_pending;
} __aligned(32);

extern irq_cpustat_t irq_stat[NR_CPUS];
extern const char* const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(softirq_action*));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
void softirq_init(void);
void __local_bh_enable(unsigned int cnt);
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);

// Tasklets: deferred functions, each serialised with itself across CPUs.
enum {
    TASKLET_STATE_SCHED = 0,
    TASKLET_STATE_RUN = 1,
};

struct tasklet_struct {
    tasklet_struct* next;
    unsigned long state;
    atomic_t count;
    void (*func)(unsigned long);
    unsigned long data;
};

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct* t);
void __tasklet_hi_schedule(tasklet_struct* t);
void __tasklet_hi_schedule_first(tasklet_struct* t);
void tasklet_kill(tasklet_struct* t);

struct tasklet_hrtimer {
    hrtimer timer;
    tasklet_struct tasklet;
    enum hrtimer_restart (*function)(hrtimer*);
};

void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, enum hrtimer_restart (*function)(hrtimer*),
                          clockid_t which_clock, enum hrtimer_mode mode);

struct call_single_data;
// Remote requests wait on their CPU's list of their softirq; the softirq's
// handler takes them off.
extern list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];
void send_remote_softirq(call_single_data* cp, int cpu, int softirq);
void __send_remote_softirq(call_single_data* cp, int cpu, int this_cpu, int softirq);
}

#define local_softirq_pending() (irq_stat[smp_processor_id()].__softirq_pending)

#define DECLARE_TASKLET(name, func, data) tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data)                            \
    tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), func, data}

static inline void tasklet_schedule(tasklet_struct* t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(tasklet_struct* t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}

static inline void tasklet_hi_schedule_first(tasklet_struct* t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule_first(t);
}

static inline void tasklet_disable_nosync(tasklet_struct* t)
{
    atomic_inc(&t->count);
    smp_mb__after_atomic();
}

static inline void tasklet_unlock_wait(tasklet_struct* t)
{
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        barrier();
}

static inline void tasklet_disable(tasklet_struct* t)
{
    tasklet_disable_nosync(t);
    tasklet_unlock_wait(t);
    smp_mb();
}

static inline void tasklet_enable(tasklet_struct* t)
{
    smp_mb__before_atomic();
    atomic_dec(&t->count);
}

static inline void tasklet_hrtimer_cancel(tasklet_hrtimer* ttimer)
{
    hrtimer_cancel(&ttimer->timer);
    tasklet_kill(&ttimer->tasklet);
}
