// Workqueues: worker pools and their threads, work items and queueing.
//
// Each CPU has a normal and a high-priority pool; two more pools serve the
// unbound queues.  A pool keeps one worker running per CPU: the scheduler
// tells it when a running worker blocks, and only then is another woken.
#include "workqueue_internal.h"
#include "time/warn_at.h"
#include <drelm/bug.h>
#include <drelm/cpu.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/hardirq.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/barrier.h>
#include <drelm/printk.h>



DEFINE_SPINLOCK(workqueue_lock);
LIST_HEAD(workqueues);

static DEFINE_PER_CPU_SHARED_ALIGNED(worker_pool[NR_STD_WORKER_POOLS], cpu_std_worker_pools);
static worker_pool unbound_std_worker_pools[NR_STD_WORKER_POOLS];

static DEFINE_MUTEX(worker_pool_idr_mutex);
static idr worker_pool_idr;

extern "C" {
workqueue_struct* system_wq;
workqueue_struct* system_highpri_wq;
workqueue_struct* system_long_wq;
workqueue_struct* system_unbound_wq;
workqueue_struct* system_freezable_wq;
}

static worker_pool* std_worker_pools(int cpu)
{
    if (cpu != WORK_CPU_UNBOUND)
        return per_cpu(cpu_std_worker_pools, cpu);
    return unbound_std_worker_pools;
}

static int std_worker_pool_pri(worker_pool* pool) { return pool - std_worker_pools(pool->cpu); }

static worker_pool* get_std_worker_pool(int cpu, bool highpri) { return &std_worker_pools(cpu)[highpri]; }

#define for_each_std_worker_pool(pool, cpu)                                   \
    for ((pool) = &std_worker_pools(cpu)[0]; (pool) < &std_worker_pools(cpu)[NR_STD_WORKER_POOLS]; \
         (pool)++)

// ---------------------------------------------------------------------------
// Links of a workqueue to its pools.

int pwq_cpu_first(const workqueue_struct* wq)
{
    if (wq->flags & WQ_UNBOUND)
        return WORK_CPU_UNBOUND;
    return cpumask_first(cpu_possible_mask);
}

int pwq_cpu_next(int cpu, const workqueue_struct* wq)
{
    if (wq->flags & WQ_UNBOUND)
        return WORK_CPU_UNBOUND + 1;
    int next = cpumask_next(cpu, cpu_possible_mask);
    return next < nr_cpu_ids ? next : WORK_CPU_UNBOUND + 1;
}

int pwq_cpu_end(const workqueue_struct*) { return WORK_CPU_UNBOUND + 1; }

pool_workqueue* get_pwq(int cpu, workqueue_struct* wq)
{
    if (!(wq->flags & WQ_UNBOUND)) {
        if (likely(cpu < nr_cpu_ids))
            return per_cpu_ptr(wq->pwqs.pcpu, cpu);
    } else if (likely(cpu == WORK_CPU_UNBOUND)) {
        return wq->pwqs.single;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The data word of a work item.

int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }

int get_work_color(work_struct* work)
{
    return (atomic_long_read(&work->data) >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1);
}

int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

static void set_work_data(work_struct* work, unsigned long data, unsigned long flags)
{
    atomic_long_set(&work->data, (long)(data | flags));
}

static void set_work_pwq(pool_workqueue* pwq, work_struct* work, unsigned long extra_flags)
{
    set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

void set_work_pool_and_keep_pending(work_struct* work, int pool_id)
{
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

void set_work_pool_and_clear_pending(work_struct* work, int pool_id)
{
    // Everything the item's owner wrote before queueing is visible to
    // whoever queues it again once the pending bit is seen clear.
    smp_wmb();
    BUG_ON(!work_pending(work));
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
}

void clear_work_data(work_struct* work)
{
    smp_wmb();
    set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

pool_workqueue* get_work_pwq(work_struct* work)
{
    unsigned long data = atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return (pool_workqueue*)(data & WORK_STRUCT_WQ_DATA_MASK);
    return nullptr;
}

worker_pool* get_work_pool(work_struct* work)
{
    unsigned long data = atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return ((pool_workqueue*)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
    int pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    auto* pool = static_cast<worker_pool*>(idr_find(&worker_pool_idr, pool_id));
    WARN_ONCE_AT(!pool, "kernel/workqueue", 602);
    return pool;
}

int get_work_pool_id(work_struct* work)
{
    unsigned long data = atomic_long_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return ((pool_workqueue*)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
    return data >> WORK_OFFQ_POOL_SHIFT;
}

void mark_work_canceling(work_struct* work)
{
    unsigned long pool_id = get_work_pool_id(work);
    set_work_data(work, (pool_id << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

static bool test_and_set_pending(work_struct* work)
{
    return test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long*)&work->data.counter);
}

// ---------------------------------------------------------------------------
// Pool state.

static bool __need_more_worker(worker_pool* pool) { return !atomic_read(&pool->nr_running); }

static bool need_more_worker(worker_pool* pool)
{
    return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(worker_pool* pool) { return pool->nr_idle; }

static bool keep_working(worker_pool* pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(worker_pool* pool)
{
    return need_more_worker(pool) && !may_start_working(pool);
}

static bool need_to_manage_workers(worker_pool* pool)
{
    return need_to_create_worker(pool) || (pool->flags & POOL_MANAGE_WORKERS);
}

static bool too_many_workers(worker_pool* pool)
{
    bool managing = pool->flags & POOL_MANAGING_WORKERS;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

static worker* first_worker(worker_pool* pool)
{
    if (unlikely(list_empty(&pool->idle_list)))
        return nullptr;
    return list_first_entry(&pool->idle_list, worker, entry);
}

static void wake_up_worker(worker_pool* pool)
{
    worker* w = first_worker(pool);
    if (likely(w))
        wake_up_process(w->task);
}

static unsigned int busy_hash_bucket(const work_struct* work)
{
    return ((unsigned long)work * 0x9e370001UL) >> (32 - BUSY_WORKER_HASH_ORDER);
}

worker* find_worker_executing_work(worker_pool* pool, work_struct* work)
{
    worker* w;
    hlist_for_each_entry(w, &pool->busy_hash[busy_hash_bucket(work)], hentry)
    {
        if (w->current_work == work && w->current_func == work->func)
            return w;
    }
    return nullptr;
}

// The worker record of the running task, when it is a worker.
worker* current_wq_worker(void)
{
    if (current->task_flags & TSKF_WQ_WORKER)
        return static_cast<worker*>(kthread_data(current));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Scheduler hooks.  They run under the run-queue lock of the worker's CPU,
// where the pool lock cannot be taken: they touch only nr_running and read
// the lists.

extern "C" void wq_worker_waking_up(task_struct* task, unsigned int cpu)
{
    worker* w = static_cast<worker*>(kthread_data(task));
    if (!(w->flags & WORKER_NOT_RUNNING)) {
        WARN_ONCE_AT(cpu != w->pool->cpu, "kernel/workqueue", 752);
        atomic_inc(&w->pool->nr_running);
    }
}

extern "C" task_struct* wq_worker_sleeping(task_struct* task, unsigned int cpu)
{
    worker* w = static_cast<worker*>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING)
        return nullptr;
    worker_pool* pool = w->pool;
    BUG_ON(cpu != (unsigned int)smp_processor_id());
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
        worker* to_wakeup = first_worker(pool);
        return to_wakeup ? to_wakeup->task : nullptr;
    }
    return nullptr;
}

static void worker_set_flags(worker* w, unsigned int flags, bool wakeup)
{
    worker_pool* pool = w->pool;
    WARN_ONCE_AT(w->task != current, "kernel/workqueue", 826);
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING)) {
        if (wakeup) {
            if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
                wake_up_worker(pool);
        } else {
            atomic_dec(&pool->nr_running);
        }
    }
    w->flags |= flags;
}

static void worker_clr_flags(worker* w, unsigned int flags)
{
    worker_pool* pool = w->pool;
    unsigned int oflags = w->flags;
    WARN_ONCE_AT(w->task != current, "kernel/workqueue", 861);
    w->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(w->flags & WORKER_NOT_RUNNING))
            atomic_inc(&pool->nr_running);
}

// ---------------------------------------------------------------------------
// Queueing.

// Moves an item and every item linked behind it; *nextp gets the item
// after the chain.
static void move_linked_works(work_struct* work, list_head* head, work_struct** nextp)
{
    for (;;) {
        work_struct* n = list_entry(work->entry.next, work_struct, entry);
        list_move_tail(&work->entry, head);
        if (!(atomic_long_read(&work->data) & WORK_STRUCT_LINKED)) {
            if (nextp)
                *nextp = n;
            return;
        }
        work = n;
    }
}

void pwq_activate_delayed_work(work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    clear_bit(WORK_STRUCT_DELAYED_BIT, (unsigned long*)&work->data.counter);
    pwq->nr_active++;
}

static void pwq_activate_first_delayed(pool_workqueue* pwq)
{
    work_struct* work = list_first_entry(&pwq->delayed_works, work_struct, entry);
    pwq_activate_delayed_work(work);
}

void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color)
{
    if (color == WORK_NO_COLOR)
        return;
    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_delayed(pwq);

    // A flush waits on this colour here: is this the last item of it?
    if (likely(pwq->flush_color != color))
        return;
    if (pwq->nr_in_flight[color])
        return;
    pwq->flush_color = -1;
    if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
        complete(&pwq->wq->first_flusher->done);
}

void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, unsigned int extra_flags)
{
    worker_pool* pool = pwq->pool;
    BUG_ON(!work_pending(work));
    set_work_pwq(pwq, work, extra_flags);
    list_add_tail(&work->entry, head);
    // The worker must see the item on the list before nr_running is read.
    smp_mb();
    if (__need_more_worker(pool))
        wake_up_worker(pool);
}

// Whether the running task is a worker executing an item of wq, the only
// queueing a draining workqueue accepts.
static bool is_chained_work(workqueue_struct* wq)
{
    worker* w = current_wq_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

void __queue_work(int cpu, workqueue_struct* wq, work_struct* work)
{
    pool_workqueue* pwq;
    list_head* worklist;
    unsigned int work_flags;
    unsigned int req_cpu = cpu;

    WARN_ONCE_AT(!irqs_disabled(), "kernel/workqueue", 1189);

    if (unlikely(wq->flags & WQ_DRAINING) && WARN_ONCE_AT(!is_chained_work(wq), "kernel/workqueue", 1195))
        return;

    if (!(wq->flags & WQ_UNBOUND)) {
        if (cpu == WORK_CPU_UNBOUND)
            cpu = smp_processor_id();
        // An item still running in another pool of this queue waits there,
        // so that it never runs twice at once.
        worker_pool* pool = get_std_worker_pool(cpu, wq->flags & WQ_HIGHPRI);
        worker_pool* last_pool = get_work_pool(work);
        if (last_pool && last_pool != pool) {
            spin_lock(&last_pool->lock);
            worker* w = find_worker_executing_work(last_pool, work);
            if (w && w->current_pwq->wq == wq) {
                pwq = get_pwq(last_pool->cpu, wq);
            } else {
                spin_unlock(&last_pool->lock);
                spin_lock(&pool->lock);
                pwq = get_pwq(cpu, wq);
            }
        } else {
            spin_lock(&pool->lock);
            pwq = get_pwq(cpu, wq);
        }
    } else {
        pwq = get_pwq(WORK_CPU_UNBOUND, wq);
        spin_lock(&pwq->pool->lock);
    }
    (void)req_cpu;

    if (WARN_AT(!list_empty(&work->entry), "kernel/workqueue", 1239)) {
        spin_unlock(&pwq->pool->lock);
        return;
    }

    pwq->nr_in_flight[pwq->work_color]++;
    work_flags = work_color_to_flags(pwq->work_color);

    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
    } else {
        work_flags |= WORK_STRUCT_DELAYED;
        worklist = &pwq->delayed_works;
    }
    insert_work(pwq, work, worklist, work_flags);
    spin_unlock(&pwq->pool->lock);
}

extern "C" {

bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_pending(work)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_work(workqueue_struct* wq, work_struct* work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }

void delayed_work_timer_fn(unsigned long data)
{
    auto* dwork = (delayed_work*)data;
    // The timer is interrupt-safe: its function runs with interrupts off.
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

}  // extern "C"

void __queue_delayed_work(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay)
{
    timer_list* timer = &dwork->timer;
    work_struct* work = &dwork->work;

    WARN_ONCE_AT(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork,
                 "kernel/workqueue", 1321);
    WARN_ONCE_AT(timer_pending(timer), "kernel/workqueue", 1323);
    WARN_ONCE_AT(!list_empty(&work->entry), "kernel/workqueue", 1324);

    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (unlikely(cpu != WORK_CPU_UNBOUND))
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
}

extern "C" {

bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_pending(&dwork->work)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_delayed_work(workqueue_struct* wq, delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

bool schedule_work_on(int cpu, work_struct* work) { return queue_work_on(cpu, system_wq, work); }
bool schedule_work(work_struct* work) { return queue_work(system_wq, work); }

bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

bool schedule_delayed_work(delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}

bool keventd_up(void) { return system_wq != nullptr; }

int execute_in_process_context(work_func_t fn, execute_work* ew)
{
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Workers.

static void worker_enter_idle(worker* w)
{
    worker_pool* pool = w->pool;
    BUG_ON(w->flags & WORKER_IDLE);
    BUG_ON(!list_empty(&w->entry) && (w->entry.next && w->entry.prev));

    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    list_add(&w->entry, &pool->idle_list);

    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

    WARN_ONCE_AT(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                     atomic_read(&pool->nr_running),
                 "kernel/workqueue", 1483);
}

static void worker_leave_idle(worker* w)
{
    worker_pool* pool = w->pool;
    BUG_ON(!(w->flags & WORKER_IDLE));
    worker_clr_flags(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

// Puts the task on the pool's CPU while the pool is associated; returns
// with the pool lock held, true when the task now runs bound there.
static bool worker_maybe_bind_and_lock(task_struct* task, worker_pool* pool)
{
    for (;;) {
        if (!(pool->flags & POOL_DISASSOCIATED))
            set_cpus_allowed_ptr(task, get_cpu_mask(pool->cpu));
        spin_lock_irq(&pool->lock);
        if (pool->flags & POOL_DISASSOCIATED)
            return false;
        if (task_cpu(task) == pool->cpu && cpumask_equal(&current->cpus_allowed, get_cpu_mask(pool->cpu)))
            return true;
        spin_unlock_irq(&pool->lock);
        _cond_resched();
    }
}

static void busy_worker_rebind_fn(work_struct* work)
{
    worker* w = container_of(work, worker, rebind_work);
    if (worker_maybe_bind_and_lock(w->task, w->pool))
        worker_clr_flags(w, WORKER_UNBOUND);
    spin_unlock_irq(&w->pool->lock);
}

static worker* alloc_worker(void)
{
    auto* w = static_cast<worker*>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_WORK(&w->rebind_work, busy_worker_rebind_fn);
        w->flags = WORKER_PREP;
    }
    return w;
}

static int worker_thread(void* arg);

static worker* create_worker(worker_pool* pool)
{
    const char* pri = std_worker_pool_pri(pool) ? "H" : "";
    worker* w = nullptr;
    int id = -1;

    spin_lock_irq(&pool->lock);
    while (ida_get_new_above(&pool->worker_ida, 0, &id)) {
        spin_unlock_irq(&pool->lock);
        if (!ida_pre_get(&pool->worker_ida, GFP_KERNEL))
            goto fail;
        spin_lock_irq(&pool->lock);
    }
    spin_unlock_irq(&pool->lock);

    w = alloc_worker();
    if (!w)
        goto fail;
    w->pool = pool;
    w->id = id;

    if (pool->cpu != WORK_CPU_UNBOUND)
        w->task = kthread_create_on_node(worker_thread, w, -1, "kworker/%u:%d%s", pool->cpu, id, pri);
    else
        w->task = kthread_create_on_node(worker_thread, w, -1, "kworker/u:%d%s", id, pri);
    if (IS_ERR(w->task))
        goto fail;

    if (std_worker_pool_pri(pool))
        set_user_nice(w->task, HIGHPRI_NICE_LEVEL);

    // A pool whose CPU is not up yet cannot bind its workers; they carry
    // the unbound flag until the CPU comes online and they rebind.
    if (pool->flags & POOL_DISASSOCIATED) {
        w->task->task_flags |= TSKF_THREAD_BOUND;
        w->flags |= WORKER_UNBOUND;
    } else {
        kthread_bind(w->task, pool->cpu);
    }
    return w;

fail:
    if (id >= 0) {
        spin_lock_irq(&pool->lock);
        ida_remove(&pool->worker_ida, id);
        spin_unlock_irq(&pool->lock);
    }
    kfree(w);
    return nullptr;
}

static void start_worker(worker* w)
{
    w->flags |= WORKER_STARTED;
    w->pool->nr_workers++;
    worker_enter_idle(w);
    wake_up_process(w->task);
}

static void destroy_worker(worker* w)
{
    worker_pool* pool = w->pool;
    int id = w->id;

    BUG_ON(w->current_work);
    BUG_ON(!list_empty(&w->scheduled));

    if (w->flags & WORKER_STARTED)
        pool->nr_workers--;
    if (w->flags & WORKER_IDLE)
        pool->nr_idle--;

    list_del_init(&w->entry);
    w->flags |= WORKER_DIE;

    spin_unlock_irq(&pool->lock);
    kthread_stop(w->task);
    kfree(w);
    spin_lock_irq(&pool->lock);
    ida_remove(&pool->worker_ida, id);
}

static void idle_worker_timeout(unsigned long data)
{
    auto* pool = (worker_pool*)data;
    spin_lock_irq(&pool->lock);
    if (too_many_workers(pool)) {
        worker* w = list_last_entry(&pool->idle_list, worker, entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
        } else {
            pool->flags |= POOL_MANAGE_WORKERS;
            wake_up_worker(pool);
        }
    }
    spin_unlock_irq(&pool->lock);
}

static void send_mayday(work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    workqueue_struct* wq = pwq->wq;
    if (!(wq->flags & WQ_RESCUER))
        return;
    // The unbound pools call for help through bit 0.
    unsigned int cpu = pwq->pool->cpu;
    if (cpu == WORK_CPU_UNBOUND)
        cpu = 0;
    if (!test_and_set_bit(cpu, &wq->mayday_mask))
        wake_up_process(wq->rescuer->task);
}

static void pool_mayday_timeout(unsigned long data)
{
    auto* pool = (worker_pool*)data;
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool)) {
        work_struct* work;
        list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Creates a worker when the pool needs one, retrying while it keeps
// failing and calling the rescuers meanwhile.  Drops the pool lock.
static bool maybe_create_worker(worker_pool* pool)
{
    if (!need_to_create_worker(pool))
        return false;
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

    for (;;) {
        worker* w = create_worker(pool);
        if (w) {
            del_timer_sync(&pool->mayday_timer);
            spin_lock_irq(&pool->lock);
            start_worker(w);
            BUG_ON(need_to_create_worker(pool));
            return true;
        }
        if (!need_to_create_worker(pool))
            break;
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }

    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool))
        goto restart;
    return true;
}

static bool maybe_destroy_workers(worker_pool* pool)
{
    bool ret = false;
    while (too_many_workers(pool)) {
        worker* w = list_last_entry(&pool->idle_list, worker, entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(w);
        ret = true;
    }
    return ret;
}

static bool manage_workers(worker* w)
{
    worker_pool* pool = w->pool;
    bool ret = false;

    if (pool->flags & POOL_MANAGING_WORKERS)
        return ret;
    pool->flags |= POOL_MANAGING_WORKERS;

    // The manager role excludes rebinding at CPU online; waiting for that
    // may have moved the worker, so it checks where it runs again.
    if (unlikely(!mutex_trylock(&pool->assoc_mutex))) {
        spin_unlock_irq(&pool->lock);
        mutex_lock(&pool->assoc_mutex);
        if (worker_maybe_bind_and_lock(w->task, pool))
            w->flags &= ~WORKER_UNBOUND;
        else
            w->flags |= WORKER_UNBOUND;
        ret = true;
    }

    pool->flags &= ~POOL_MANAGE_WORKERS;
    ret |= maybe_destroy_workers(pool);
    ret |= maybe_create_worker(pool);

    pool->flags &= ~POOL_MANAGING_WORKERS;
    mutex_unlock(&pool->assoc_mutex);
    return ret;
}

// Runs one item; called and returns with the pool lock held, which is
// dropped while the item's function runs.
static void process_one_work(worker* w, work_struct* work)
{
    pool_workqueue* pwq = get_work_pwq(work);
    worker_pool* pool = w->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    WARN_ONCE_AT(!(w->flags & WORKER_UNBOUND) && !(pool->flags & POOL_DISASSOCIATED) &&
                     (unsigned int)smp_processor_id() != pool->cpu,
                 "kernel/workqueue", 2105);

    // The same item already runs in this pool: it runs again after that,
    // in the same worker.
    worker* collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    hlist_add_head(&w->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    int work_color = get_work_color(work);
    list_del_init(&work->entry);

    if (unlikely(cpu_intensive))
        worker_set_flags(w, WORKER_CPU_INTENSIVE, true);
    // Unbound pools are not limited by concurrency: wake the next worker.
    if ((w->flags & WORKER_UNBOUND) && need_more_worker(pool))
        wake_up_worker(pool);

    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    w->current_func(work);

    if (unlikely(preempt_count() & ~PREEMPT_ACTIVE)) {
        printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
                        "     last function: %pf\n",
               current->exe_name, preempt_count(), task_pid_nr(current), (void*)w->current_func);
        dump_stack();
    }

    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(w, WORKER_CPU_INTENSIVE);
    hlist_del_init(&w->hentry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(worker* w)
{
    while (!list_empty(&w->scheduled)) {
        work_struct* work = list_first_entry(&w->scheduled, work_struct, entry);
        process_one_work(w, work);
    }
}

static int worker_thread(void* arg)
{
    auto* w = static_cast<worker*>(arg);
    worker_pool* pool = w->pool;

    w->task->task_flags |= TSKF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);

    // Taken off the idle list by someone else: told to die or to rebind.
    if (unlikely(list_empty(&w->entry))) {
        spin_unlock_irq(&pool->lock);
        if (w->flags & WORKER_DIE) {
            w->task->task_flags &= ~TSKF_WQ_WORKER;
            return 0;
        }
        if (worker_maybe_bind_and_lock(w->task, pool))
            worker_clr_flags(w, WORKER_UNBOUND);
        list_add(&w->entry, &pool->idle_list);
        spin_unlock_irq(&pool->lock);
        goto woke_up;
    }

    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    if (unlikely(!may_start_working(pool)) && manage_workers(w))
        goto recheck;

    BUG_ON(!list_empty(&w->scheduled));
    worker_clr_flags(w, WORKER_PREP);

    do {
        work_struct* work = list_first_entry(&pool->worklist, work_struct, entry);
        if (likely(!(atomic_long_read(&work->data) & WORK_STRUCT_LINKED))) {
            process_one_work(w, work);
            if (unlikely(!list_empty(&w->scheduled)))
                process_scheduled_works(w);
        } else {
            move_linked_works(work, &w->scheduled, nullptr);
            process_scheduled_works(w);
        }
    } while (keep_working(pool));

    worker_set_flags(w, WORKER_PREP, false);
sleep:
    if (unlikely(need_to_manage_workers(pool)) && manage_workers(w))
        goto recheck;

    worker_enter_idle(w);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

static int rescuer_thread(void* arg)
{
    auto* rescuer = static_cast<worker*>(arg);
    workqueue_struct* wq = rescuer->rescue_wq;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    // The rescuer keeps its preparing flag and never counts as running.
    rescuer->task->task_flags |= TSKF_WQ_WORKER;
repeat:
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
        __set_current_state(TASK_RUNNING);
        rescuer->task->task_flags &= ~TSKF_WQ_WORKER;
        return 0;
    }

    for (unsigned int cpu = 0; cpu < BITS_PER_LONG; cpu++) {
        if (!test_bit(cpu, &wq->mayday_mask))
            continue;
        unsigned int tcpu = (wq->flags & WQ_UNBOUND) ? (unsigned int)WORK_CPU_UNBOUND : cpu;
        __set_current_state(TASK_RUNNING);
        clear_bit(cpu, &wq->mayday_mask);

        pool_workqueue* pwq = get_pwq(tcpu, wq);
        worker_pool* pool = pwq->pool;
        rescuer->pool = pool;
        worker_maybe_bind_and_lock(rescuer->task, pool);

        BUG_ON(!list_empty(&rescuer->scheduled));
        work_struct *work, *n;
        list_for_each_entry_safe(work, n, &pool->worklist, entry)
        {
            if (get_work_pwq(work) == pwq)
                move_linked_works(work, &rescuer->scheduled, &n);
        }
        process_scheduled_works(rescuer);

        if (keep_working(pool))
            wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }

    WARN_ONCE_AT(!(rescuer->flags & WORKER_NOT_RUNNING), "kernel/workqueue", 2388);
    schedule();
    goto repeat;
}

extern "C" bool current_is_workqueue_rescuer(void)
{
    worker* w = current_wq_worker();
    return w && w->rescue_wq;
}

// ---------------------------------------------------------------------------
// Creating workqueues.

static int wq_clamp_max_active(int max_active, unsigned int flags, const char* name)
{
    int lim = flags & WQ_UNBOUND ? max(WQ_MAX_UNBOUND_PER_CPU * (int)num_possible_cpus(), (int)WQ_MAX_ACTIVE)
                                 : (int)WQ_MAX_ACTIVE;
    if (max_active < 1 || max_active > lim)
        printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, clamping "
                            "between %d and %d\n",
               max_active, name, 1, lim);
    return clamp(max_active, 1, lim);
}

static int alloc_pwqs(workqueue_struct* wq)
{
    if (!(wq->flags & WQ_UNBOUND)) {
        wq->pwqs.pcpu = static_cast<pool_workqueue*>(__alloc_percpu(sizeof(pool_workqueue), alignof(pool_workqueue)));
        return wq->pwqs.pcpu ? 0 : -ENOMEM;
    }
    // The raw allocation's address sits just behind the aligned record.
    size_t size = sizeof(pool_workqueue) + alignof(pool_workqueue) - 1 + sizeof(void*);
    void* raw = kzalloc(size, GFP_KERNEL);
    if (!raw)
        return -ENOMEM;
    auto* pwq = reinterpret_cast<pool_workqueue*>(ALIGN((unsigned long)raw, alignof(pool_workqueue)));
    *reinterpret_cast<void**>(pwq + 1) = raw;
    wq->pwqs.single = pwq;
    return 0;
}

static void free_pwqs(workqueue_struct* wq)
{
    if (!(wq->flags & WQ_UNBOUND))
        free_percpu(wq->pwqs.pcpu);
    else if (wq->pwqs.single)
        kfree(*reinterpret_cast<void**>(wq->pwqs.single + 1));
}

extern "C" workqueue_struct* __alloc_workqueue_key(const char* fmt, unsigned int flags, int max_active,
                                                   void*, const char* lock_name, ...)
{
    va_list args;
    va_start(args, lock_name);
    int namelen = vsnprintf(nullptr, 0, fmt, args) + 1;
    va_end(args);

    auto* wq = static_cast<workqueue_struct*>(kzalloc(sizeof(workqueue_struct) + namelen, GFP_KERNEL));
    if (!wq)
        return nullptr;
    va_start(args, lock_name);
    vsnprintf(wq->name, namelen, fmt, args);
    va_end(args);

    if (flags & WQ_MEM_RECLAIM)
        flags |= WQ_RESCUER;
    max_active = max_active ?: (int)WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->flush_mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_pwqs(wq) < 0)
        goto err;

    int cpu;
    for_each_pwq_cpu(cpu, wq)
    {
        pool_workqueue* pwq = get_pwq(cpu, wq);
        BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
        pwq->pool = get_std_worker_pool(cpu, flags & WQ_HIGHPRI);
        pwq->wq = wq;
        pwq->flush_color = -1;
        pwq->max_active = max_active;
        INIT_LIST_HEAD(&pwq->delayed_works);
    }

    if (flags & WQ_RESCUER) {
        wq->mayday_mask = 0;
        worker* rescuer = alloc_worker();
        wq->rescuer = rescuer;
        if (!rescuer)
            goto err;
        rescuer->rescue_wq = wq;
        rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, -1, "%s", wq->name);
        if (IS_ERR(rescuer->task))
            goto err;
        rescuer->task->task_flags |= TSKF_THREAD_BOUND;
        wake_up_process(rescuer->task);
    }

    spin_lock(&workqueue_lock);
    list_add(&wq->list, &workqueues);
    spin_unlock(&workqueue_lock);
    return wq;

err:
    free_pwqs(wq);
    kfree(wq->rescuer);
    kfree(wq);
    return nullptr;
}

extern "C" {

void workqueue_set_max_active(workqueue_struct* wq, int max_active)
{
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    spin_lock(&workqueue_lock);
    wq->saved_max_active = max_active;
    int cpu;
    for_each_pwq_cpu(cpu, wq)
    {
        pool_workqueue* pwq = get_pwq(cpu, wq);
        worker_pool* pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        pwq->max_active = max_active;
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        spin_unlock_irq(&pool->lock);
    }
    spin_unlock(&workqueue_lock);
}

bool workqueue_congested(unsigned int cpu, workqueue_struct* wq)
{
    // An unbound queue has one pool for every CPU.
    pool_workqueue* pwq = get_pwq((wq->flags & WQ_UNBOUND) ? WORK_CPU_UNBOUND : cpu, wq);
    return pwq && !list_empty(&pwq->delayed_works);
}

unsigned int work_busy(work_struct* work)
{
    unsigned int ret = 0;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    worker_pool* pool = get_work_pool(work);
    if (pool) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    return ret;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// CPU bring-up.

// A CPU came online: its pools become associated, and every worker moves
// onto the CPU.  Idle workers do it when woken off the idle list; busy ones
// run their rebind item right after their current item.
static void rebind_workers(worker_pool* pool)
{
    worker* w;
    while (!list_empty(&pool->idle_list)) {
        w = list_first_entry(&pool->idle_list, worker, entry);
        list_del_init(&w->entry);
        wake_up_process(w->task);
    }

    for (unsigned int i = 0; i < BUSY_WORKER_HASH_SIZE; i++) {
        hlist_for_each_entry(w, &pool->busy_hash[i], hentry)
        {
            work_struct* rebind_work = &w->rebind_work;
            if (test_and_set_pending(rebind_work))
                continue;
            workqueue_struct* wq = std_worker_pool_pri(pool) ? system_highpri_wq : system_wq;
            insert_work(get_pwq(pool->cpu, wq), rebind_work, w->scheduled.next,
                        work_color_to_flags(WORK_NO_COLOR));
        }
    }
}

static int workqueue_cpu_up_callback(notifier_block*, unsigned long action, void* hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    worker_pool* pool;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        for_each_std_worker_pool(pool, cpu)
        {
            if (pool->nr_workers)
                continue;
            worker* w = create_worker(pool);
            if (!w)
                return NOTIFY_BAD;
            spin_lock_irq(&pool->lock);
            start_worker(w);
            spin_unlock_irq(&pool->lock);
        }
        break;
    case CPU_DOWN_FAILED:
    case CPU_ONLINE:
        for_each_std_worker_pool(pool, cpu)
        {
            mutex_lock(&pool->assoc_mutex);
            spin_lock_irq(&pool->lock);
            pool->flags &= ~POOL_DISASSOCIATED;
            rebind_workers(pool);
            spin_unlock_irq(&pool->lock);
            mutex_unlock(&pool->assoc_mutex);
        }
        break;
    }
    return NOTIFY_OK;
}

static notifier_block workqueue_cpu_up_callback_nb = {workqueue_cpu_up_callback, nullptr,
                                                      CPU_PRI_WORKQUEUE_UP};

static void init_worker_pool(worker_pool* pool, unsigned int cpu)
{
    spin_lock_init(&pool->lock);
    pool->cpu = cpu;
    pool->flags |= POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto& b : pool->busy_hash)
        INIT_HLIST_HEAD(&b);
    init_timer_deferrable(&pool->idle_timer);
    pool->idle_timer.function = idle_worker_timeout;
    pool->idle_timer.data = (unsigned long)pool;
    setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);
    mutex_init(&pool->assoc_mutex);
    ida_init(&pool->worker_ida);

    mutex_lock(&worker_pool_idr_mutex);
    pool->id = idr_alloc(&worker_pool_idr, pool, 0, 0, GFP_KERNEL);
    mutex_unlock(&worker_pool_idr_mutex);
    BUG_ON(pool->id < 0);
}

static void start_first_worker(worker_pool* pool)
{
    worker* w = create_worker(pool);
    BUG_ON(!w);
    spin_lock_irq(&pool->lock);
    start_worker(w);
    spin_unlock_irq(&pool->lock);
}

static int __init init_workqueues(void)
{
    // Work items keep the pool id in the bits above the flags.
    BUILD_BUG_ON((1L << (32 - WORK_OFFQ_POOL_SHIFT)) - 1 != WORK_OFFQ_POOL_NONE);

    register_cpu_notifier(&workqueue_cpu_up_callback_nb);
    idr_init(&worker_pool_idr);

    worker_pool* pool;
    int cpu;
    for_each_possible_cpu(cpu)
    {
        for_each_std_worker_pool(pool, cpu) init_worker_pool(pool, cpu);
    }
    for_each_std_worker_pool(pool, WORK_CPU_UNBOUND) init_worker_pool(pool, WORK_CPU_UNBOUND);

    for_each_online_cpu(cpu)
    {
        for_each_std_worker_pool(pool, cpu)
        {
            pool->flags &= ~POOL_DISASSOCIATED;
            start_first_worker(pool);
        }
    }
    for_each_std_worker_pool(pool, WORK_CPU_UNBOUND) start_first_worker(pool);

    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq);
    return 0;
}
early_initcall(init_workqueues);
