// Softirqs and tasklets: per-CPU deferred work run at interrupt exit, when
// bottom halves are re-enabled, or in the per-CPU ksoftirqd threads.
#include <drelm/softirq.h>
#include <drelm/bottom_half.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/notifier.h>
#include <drelm/sched.h>
#include <drelm/smp.h>
#include <drelm/smpboot.h>
#include <drelm/tick.h>
#include <drelm/rcupdate.h>
#include <drelm/interrupt.h>
#include <drelm/cpu.h>
#include <drelm/irq.h>

extern "C" {
irq_cpustat_t irq_stat[NR_CPUS];

const char* const softirq_to_name[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

}

static softirq_action softirq_vec[NR_SOFTIRQS];
static DEFINE_PER_CPU(task_struct*, ksoftirqd);
static unsigned int softirq_counts[NR_CPUS][NR_SOFTIRQS];

struct tasklet_head {
    tasklet_struct* head;
    tasklet_struct** tail;
};
static tasklet_head tasklet_vec[NR_CPUS];
static tasklet_head tasklet_hi_vec[NR_CPUS];

#define MAX_SOFTIRQ_TIME_MS 2
#define MAX_SOFTIRQ_RESTART 10

static void wakeup_softirqd(void)
{
    task_struct* tsk = __get_cpu_var(ksoftirqd);
    if (tsk && tsk->run_state != TASK_RUNNING)
        wake_up_process(tsk);
}

static void warn_once_at(bool* done, int line)
{
    if (!*done) {
        *done = true;
        warn_slowpath_null("kernel/softirq", line);
    }
}

extern "C" {

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return softirq_counts[cpu][irq]; }

void open_softirq(int nr, void (*action)(softirq_action*)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr) { local_softirq_pending() |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // From thread context nobody will pass an interrupt exit soon.
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void local_bh_disable(void) { add_preempt_count(SOFTIRQ_DISABLE_OFFSET); }

void __local_bh_enable(unsigned int cnt)
{
    static bool warned_hardirq, warned_irqs_off;
    if (in_irq())
        warn_once_at(&warned_hardirq, 138);
    if (!irqs_disabled())
        warn_once_at(&warned_irqs_off, 139);
    sub_preempt_count(cnt);
}

void _local_bh_enable(void) { __local_bh_enable(SOFTIRQ_DISABLE_OFFSET); }

static void _local_bh_enable_ip(unsigned long)
{
    static bool warned;
    if (in_irq() || irqs_disabled())
        warn_once_at(&warned, 160);
    // Leave one level of preemption disabled while pending work runs.
    sub_preempt_count(SOFTIRQ_DISABLE_OFFSET - 1);
    if (unlikely(!in_interrupt() && local_softirq_pending()))
        do_softirq();
    sub_preempt_count(1);
}

void local_bh_enable(void) { _local_bh_enable_ip(_RET_IP_); }
void local_bh_enable_ip(unsigned long ip) { _local_bh_enable_ip(ip); }

void __do_softirq(void)
{
    unsigned long end = jiffies + msecs_to_jiffies(MAX_SOFTIRQ_TIME_MS);
    int max_restart = MAX_SOFTIRQ_RESTART;
    unsigned long old_flags = current->task_flags;
    current->task_flags &= ~TSKF_MEMALLOC;

    u32 pending = local_softirq_pending();
    add_preempt_count(SOFTIRQ_OFFSET);
    int cpu = smp_processor_id();

restart:
    local_softirq_pending() = 0;
    local_irq_enable();
    {
        softirq_action* h = softirq_vec;
        for (u32 p = pending; p; h++, p >>= 1) {
            if (!(p & 1))
                continue;
            unsigned int vec_nr = h - softirq_vec;
            int prev_count = preempt_count();
            softirq_counts[cpu][vec_nr]++;
            h->action(h);
            if (unlikely(prev_count != preempt_count())) {
                printk(KERN_ERR "huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
                       vec_nr, softirq_to_name[vec_nr], (void*)h->action, prev_count, preempt_count());
                preempt_count_ref() = prev_count;
            }
            rcu_bh_qs(cpu);
        }
    }
    local_irq_disable();

    pending = local_softirq_pending();
    if (pending) {
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            goto restart;
        wakeup_softirqd();
    }

    __local_bh_enable(SOFTIRQ_OFFSET);
    current->task_flags = (current->task_flags & ~TSKF_MEMALLOC) | (old_flags & TSKF_MEMALLOC);
}

void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (local_softirq_pending())
        __do_softirq();
    local_irq_restore(flags);
}

void irq_enter(void)
{
    rcu_irq_enter();
    if (is_idle_task(current) && !in_interrupt()) {
        // Catching up the tick must not run softirqs before the handler.
        local_bh_disable();
        tick_check_idle(smp_processor_id());
        _local_bh_enable();
    }
    add_preempt_count(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
    local_irq_disable();
    sub_preempt_count(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending()) {
        if (force_irqthreads)
            wakeup_softirqd();
        else
            __do_softirq();
    }
    rcu_irq_exit();
}

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

static void tasklet_enqueue(tasklet_head* vec, tasklet_struct* t)
{
    tasklet_head* q = &vec[smp_processor_id()];
    t->next = nullptr;
    *q->tail = t;
    q->tail = &t->next;
}

void __tasklet_schedule(tasklet_struct* t)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_enqueue(tasklet_vec, t);
    raise_softirq_irqoff(TASKLET_SOFTIRQ);
    local_irq_restore(flags);
}

void __tasklet_hi_schedule(tasklet_struct* t)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_enqueue(tasklet_hi_vec, t);
    raise_softirq_irqoff(HI_SOFTIRQ);
    local_irq_restore(flags);
}

void __tasklet_hi_schedule_first(tasklet_struct* t)
{
    BUG_ON(!irqs_disabled());
    tasklet_head* q = &tasklet_hi_vec[smp_processor_id()];
    t->next = q->head;
    if (!q->head)
        q->tail = &t->next;
    q->head = t;
    __raise_softirq_irqoff(HI_SOFTIRQ);
}

}  // extern "C"

static void tasklet_run_queue(tasklet_head* vec, unsigned int nr)
{
    local_irq_disable();
    tasklet_head* q = &vec[smp_processor_id()];
    tasklet_struct* list = q->head;
    q->head = nullptr;
    q->tail = &q->head;
    local_irq_enable();

    while (list) {
        tasklet_struct* t = list;
        list = list->next;
        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
                    BUG();
                t->func(t->data);
                clear_bit(TASKLET_STATE_RUN, &t->state);
                continue;
            }
            clear_bit(TASKLET_STATE_RUN, &t->state);
        }
        // Running on the other CPU or disabled: try again later.
        local_irq_disable();
        tasklet_enqueue(vec, t);
        __raise_softirq_irqoff(nr);
        local_irq_enable();
    }
}

static void tasklet_action(softirq_action*) { tasklet_run_queue(tasklet_vec, TASKLET_SOFTIRQ); }
static void tasklet_hi_action(softirq_action*) { tasklet_run_queue(tasklet_hi_vec, HI_SOFTIRQ); }

extern "C" {

void tasklet_kill(tasklet_struct* t)
{
    if (in_interrupt())
        printk("Attempt to kill tasklet from interrupt\n");
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do {
            yield();
        } while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    tasklet_unlock_wait(t);
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

}  // extern "C"

static enum hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer* timer)
{
    tasklet_hrtimer* ttimer = container_of(timer, tasklet_hrtimer, timer);
    tasklet_hi_schedule(&ttimer->tasklet);
    return HRTIMER_NORESTART;
}

static void __tasklet_hrtimer_trampoline(unsigned long data)
{
    auto* ttimer = reinterpret_cast<tasklet_hrtimer*>(data);
    if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART) {
        hrtimer* t = &ttimer->timer;
        ktime_t soft = hrtimer_get_softexpires(t);
        hrtimer_start_range_ns(t, soft, ktime_to_ns(ktime_sub(hrtimer_get_expires(t), soft)),
                               HRTIMER_MODE_ABS);
    }
}

extern "C" {

void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, enum hrtimer_restart (*function)(hrtimer*),
                          clockid_t which_clock, enum hrtimer_mode mode)
{
    hrtimer_init(&ttimer->timer, which_clock, mode);
    ttimer->timer.function = __hrtimer_tasklet_trampoline;
    tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, (unsigned long)ttimer);
    ttimer->function = function;
}

list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];

// Queues a remote-softirq request on this CPU's list of its softirq and
// raises the softirq when the list was empty: its handler takes the
// requests off.
static void __local_trigger(call_single_data* cp, int softirq)
{
    list_head* head = &softirq_work_list[smp_processor_id()][softirq];
    list_add_tail(&cp->list, head);
    if (head->next == &cp->list)
        raise_softirq_irqoff(softirq);
}

// Runs on the target CPU from the cross-CPU call interrupt.
static void remote_softirq_receive(void* data)
{
    call_single_data* cp = static_cast<call_single_data*>(data);
    unsigned long flags;
    local_irq_save(flags);
    __local_trigger(cp, cp->priv);
    local_irq_restore(flags);
}

void __send_remote_softirq(call_single_data* cp, int cpu, int this_cpu, int softirq)
{
    if (cpu == this_cpu || !cpu_online(cpu)) {
        __local_trigger(cp, softirq);
        return;
    }
    cp->func = remote_softirq_receive;
    cp->info = cp;
    cp->flags = 0;
    cp->priv = softirq;
    __smp_call_function_single(cpu, cp, 0);
}

void send_remote_softirq(call_single_data* cp, int cpu, int softirq)
{
    unsigned long flags;
    local_irq_save(flags);
    __send_remote_softirq(cp, cpu, smp_processor_id(), softirq);
    local_irq_restore(flags);
}

void __init softirq_init(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        tasklet_vec[cpu].head = nullptr;
        tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
        tasklet_hi_vec[cpu].head = nullptr;
        tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
        for (auto& l : softirq_work_list[cpu])
            INIT_LIST_HEAD(&l);
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

int arch_probe_nr_irqs(void) { return 0; }

}  // extern "C"

static int ksoftirqd_should_run(unsigned int cpu) { return irq_stat[cpu].__softirq_pending != 0; }

static void run_ksoftirqd(unsigned int cpu)
{
    local_irq_disable();
    if (local_softirq_pending()) {
        __do_softirq();
        rcu_note_context_switch(cpu);
        local_irq_enable();
        _cond_resched();
        return;
    }
    local_irq_enable();
}

// The per-CPU "ksoftirqd/%u" threads run softirqs that interrupt exit left
// pending because they kept coming back.

static smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

// CPUs never go down here, so the notifier has nothing to move.
static int cpu_callback(notifier_block*, unsigned long, void*) { return NOTIFY_OK; }
static notifier_block cpu_nfb = {cpu_callback, nullptr, 0};

static int __init spawn_ksoftirqd(void)
{
    register_cpu_notifier(&cpu_nfb);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);
