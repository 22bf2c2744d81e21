// Workqueues: waiting for work.  Flushing one item, flushing a whole queue
// by flush colours, cancelling, re-arming delayed items, draining and
// destroying queues, and the run-and-wait helpers.
#include "workqueue_internal.h"
#include <drelm/bug.h>
#include <drelm/cpu.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/kthread.h>
#include <asm/barrier.h>

namespace {

// Queued right behind an item (or at the front of the worker running it);
// its completion tells the flusher that the item has finished.
struct wq_barrier {
    work_struct work;
    completion done;
};

struct work_for_cpu {
    work_struct work;
    long (*fn)(void*);
    void* arg;
    long ret;
};

}  // namespace

static void wq_barrier_func(work_struct* work)
{
    wq_barrier* barr = container_of(work, wq_barrier, work);
    complete(&barr->done);
}

// Inserts a barrier after target (or at the front of the worker's scheduled
// list when target is running).  Pool lock held.
static void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_struct* target, worker* w)
{
    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    __set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long*)&barr->work.data.counter);
    init_completion(&barr->done);

    list_head* head;
    unsigned int linked = 0;
    if (w) {
        head = w->scheduled.next;
    } else {
        unsigned long* bits = (unsigned long*)&target->data.counter;
        head = target->entry.next;
        // The worker that runs target runs the barrier right after it.
        linked = *bits & WORK_STRUCT_LINKED;
        __set_bit(WORK_STRUCT_LINKED_BIT, bits);
    }
    insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

static bool start_flush_work(work_struct* work, wq_barrier* barr)
{
    worker_pool* pool = get_work_pool(work);
    if (!pool)
        return false;

    spin_lock_irq(&pool->lock);
    pool_workqueue* pwq = get_work_pwq(work);
    worker* w = nullptr;
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        w = find_worker_executing_work(pool, work);
        if (!w)
            goto already_gone;
        pwq = w->current_pwq;
    }
    insert_wq_barrier(pwq, barr, work, w);
    spin_unlock_irq(&pool->lock);
    return true;

already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

// Takes an item off wherever it is pending.  Answers 1 (it was pending and
// is now ours), 0 (it was idle and is now ours), -EAGAIN (being queued on
// the other CPU: retry) or -ENOENT (another cancel owns it).  Interrupts
// stay disabled in *flags on 0 and 1.
static int try_to_grab_pending(work_struct* work, bool is_dwork, unsigned long* flags)
{
    local_irq_save(*flags);

    if (is_dwork) {
        delayed_work* dwork = to_delayed_work(work);
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }

    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long*)&work->data.counter))
        return 0;

    {
        worker_pool* pool = get_work_pool(work);
        if (pool) {
            spin_lock(&pool->lock);
            pool_workqueue* pwq = get_work_pwq(work);
            if (pwq && pwq->pool == pool) {
                // A delayed item is activated first so that the count of
                // active items stays right when it is taken away.
                if (atomic_long_read(&work->data) & WORK_STRUCT_DELAYED)
                    pwq_activate_delayed_work(work);
                list_del_init(&work->entry);
                pwq_dec_nr_in_flight(get_work_pwq(work), get_work_color(work));
                set_work_pool_and_keep_pending(work, pool->id);
                spin_unlock(&pool->lock);
                return 1;
            }
            spin_unlock(&pool->lock);
        }
    }

    local_irq_restore(*flags);
    unsigned long data = atomic_long_read(&work->data);
    if (!(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING))
        return -ENOENT;
    cpu_relax();
    return -EAGAIN;
}

static bool __cancel_work_timer(work_struct* work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        // Another cancel runs: wait for its item to finish, then retry.
        if (unlikely(ret == -ENOENT))
            flush_work(work);
    } while (unlikely(ret < 0));

    mark_work_canceling(work);
    local_irq_restore(flags);

    flush_work(work);
    clear_work_data(work);
    return ret;
}

// Arms the links of wq for a flush of flush_color and/or moves them to
// work_color.  Returns whether any link has items to wait for.
static bool flush_workqueue_prep_pwqs(workqueue_struct* wq, int flush_color, int work_color)
{
    bool wait = false;
    if (flush_color >= 0) {
        BUG_ON(atomic_read(&wq->nr_pwqs_to_flush));
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }

    int cpu;
    for_each_pwq_cpu(cpu, wq)
    {
        pool_workqueue* pwq = get_pwq(cpu, wq);
        worker_pool* pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            BUG_ON(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            BUG_ON(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }

    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

extern "C" {

bool flush_work(work_struct* work)
{
    wq_barrier barr;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_delayed_work(delayed_work* dwork)
{
    local_irq_disable();
    if (del_timer_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

void flush_workqueue(workqueue_struct* wq)
{
    wq_flusher this_flusher = {LIST_HEAD_INIT(this_flusher.list), -1, {}};
    init_completion(&this_flusher.done);

    mutex_lock(&wq->flush_mutex);
    int next_color = work_next_color(wq->work_color);

    if (next_color != wq->flush_color) {
        // A colour is free: close the current one.
        BUG_ON(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;

        if (!wq->first_flusher) {
            BUG_ON(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // Nothing to flush: done.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                goto out_unlock;
            }
        } else {
            BUG_ON(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // Every colour is in use: wait for one to free.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    mutex_unlock(&wq->flush_mutex);

    wait_for_completion(&this_flusher.done);

    // Only the first flusher goes on: it hands the role to the next one.
    if (wq->first_flusher != &this_flusher)
        return;

    mutex_lock(&wq->flush_mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    wq->first_flusher = nullptr;
    BUG_ON(!list_empty(&this_flusher.list));
    BUG_ON(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        wq_flusher *next, *tmp;
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list)
        {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        BUG_ON(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));

        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // A colour is free now: the overflowed flushers take the
            // current colour and a new one opens.
            list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }

        if (list_empty(&wq->flusher_queue)) {
            BUG_ON(wq->flush_color != wq->work_color);
            break;
        }

        BUG_ON(wq->flush_color == wq->work_color);
        BUG_ON(wq->flush_color != next->flush_color);

        list_del_init(&next->list);
        wq->first_flusher = next;
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // Nothing of that colour either: finish it at once.
        wq->first_flusher = nullptr;
    }

out_unlock:
    mutex_unlock(&wq->flush_mutex);
}

void flush_scheduled_work(void) { flush_workqueue(system_wq); }

void drain_workqueue(workqueue_struct* wq)
{
    unsigned int flush_cnt = 0;

    spin_lock(&workqueue_lock);
    if (!wq->nr_drainers++)
        wq->flags |= WQ_DRAINING;
    spin_unlock(&workqueue_lock);
reflush:
    flush_workqueue(wq);

    int cpu;
    for_each_pwq_cpu(cpu, wq)
    {
        pool_workqueue* pwq = get_pwq(cpu, wq);
        spin_lock_irq(&pwq->pool->lock);
        bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
        spin_unlock_irq(&pwq->pool->lock);
        if (drained)
            continue;
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            printk(KERN_WARNING "workqueue %s: flush on destruction isn't complete after %u tries\n",
                   wq->name, flush_cnt);
        goto reflush;
    }

    spin_lock(&workqueue_lock);
    if (!--wq->nr_drainers)
        wq->flags &= ~WQ_DRAINING;
    spin_unlock(&workqueue_lock);
}

bool cancel_work_sync(work_struct* work) { return __cancel_work_timer(work, false); }

bool cancel_delayed_work_sync(delayed_work* dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(delayed_work* dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));

    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT: a cancel is in progress; the item stays with it.
    return ret;
}

bool mod_delayed_work(workqueue_struct* wq, delayed_work* dwork, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

void destroy_workqueue(workqueue_struct* wq)
{
    drain_workqueue(wq);

    spin_lock(&workqueue_lock);
    list_del(&wq->list);
    spin_unlock(&workqueue_lock);

    int cpu;
    for_each_pwq_cpu(cpu, wq)
    {
        pool_workqueue* pwq = get_pwq(cpu, wq);
        for (int i = 0; i < WORK_NR_COLORS; i++)
            BUG_ON(pwq->nr_in_flight[i]);
        BUG_ON(pwq->nr_active);
        BUG_ON(!list_empty(&pwq->delayed_works));
    }

    if (wq->flags & WQ_RESCUER) {
        kthread_stop(wq->rescuer->task);
        kfree(wq->rescuer);
    }

    if (!(wq->flags & WQ_UNBOUND))
        free_percpu(wq->pwqs.pcpu);
    else
        kfree(*reinterpret_cast<void**>(wq->pwqs.single + 1));
    kfree(wq);
}

int schedule_on_each_cpu(work_func_t func)
{
    work_struct __percpu* works = alloc_percpu(work_struct);
    if (!works)
        return -ENOMEM;

    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu)
    {
        work_struct* work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on(cpu, work);
    }
    for_each_online_cpu(cpu) flush_work(per_cpu_ptr(works, cpu));
    put_online_cpus();
    free_percpu(works);
    return 0;
}

}  // extern "C"

static void work_for_cpu_fn(work_struct* work)
{
    work_for_cpu* wfc = container_of(work, work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

extern "C" long work_on_cpu(unsigned int cpu, long (*fn)(void*), void* arg)
{
    work_for_cpu wfc = {{}, fn, arg, 0};
    INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    return wfc.ret;
}
