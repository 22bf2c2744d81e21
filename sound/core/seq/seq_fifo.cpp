// The input FIFO of a user client: events delivered to it are copied into
// its own pool, so that a slow reader never holds the senders' cells.
#include "seq_memory.h"
#include <drelm/errno.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

namespace {

// Takes every cell off the queue; the FIFO lock is held.  The caller
// frees the chain once the lock is dropped.
snd_seq_event_cell* fifo_cell_out(snd_seq_fifo* f)
{
    snd_seq_event_cell* cell = f->head;
    if (cell) {
        f->head = cell->next;
        if (f->tail == cell)
            f->tail = nullptr;
        cell->next = nullptr;
        f->cells--;
    }
    return cell;
}

}  // namespace

extern "C" {

snd_seq_fifo* snd_seq_fifo_new(int poolsize)
{
    auto* f = (snd_seq_fifo*)kzalloc(sizeof(snd_seq_fifo), GFP_KERNEL);
    if (!f)
        return nullptr;
    f->pool = snd_seq_pool_new(poolsize);
    if (!f->pool) {
        kfree(f);
        return nullptr;
    }
    if (snd_seq_pool_init(f->pool) < 0) {
        snd_seq_pool_delete(&f->pool);
        kfree(f);
        return nullptr;
    }
    spin_lock_init(&f->lock);
    snd_use_lock_init(&f->use_lock);
    init_waitqueue_head(&f->input_sleep);
    atomic_set(&f->overflow, 0);
    return f;
}

void snd_seq_fifo_delete(snd_seq_fifo** fifo)
{
    snd_seq_fifo* f = *fifo;
    *fifo = nullptr;
    if (!f)
        return;
    if (f->pool)
        snd_seq_fifo_clear(f);
    if (waitqueue_active(&f->input_sleep))
        wake_up(&f->input_sleep);
    snd_seq_pool_delete(&f->pool);
    kfree(f);
}

void snd_seq_fifo_clear(snd_seq_fifo* f)
{
    atomic_set(&f->overflow, 0);
    snd_use_lock_sync_helper(&f->use_lock);
    unsigned long flags;
    spin_lock_irqsave(&f->lock, flags);
    snd_seq_event_cell* cell;
    while ((cell = fifo_cell_out(f)) != nullptr) {
        spin_unlock_irqrestore(&f->lock, flags);
        snd_seq_cell_free(cell);
        spin_lock_irqsave(&f->lock, flags);
    }
    spin_unlock_irqrestore(&f->lock, flags);
}

int snd_seq_fifo_event_in(snd_seq_fifo* f, snd_seq_event* event)
{
    if (!f)
        return -EINVAL;
    snd_use_lock_use(&f->use_lock);
    snd_seq_event_cell* cell;
    int err = snd_seq_event_dup(f->pool, event, &cell, 1);
    if (err < 0) {
        if (err == -ENOMEM)
            atomic_inc(&f->overflow);
        snd_use_lock_free(&f->use_lock);
        return err;
    }
    bool stale;
    {
        spin_lock_irqsave_guard g(&f->lock);
        // A resize may have swapped the pool while the event was copied.
        stale = cell->pool != f->pool;
        if (!stale) {
            if (f->tail)
                f->tail->next = cell;
            f->tail = cell;
            if (!f->head)
                f->head = cell;
            cell->next = nullptr;
            f->cells++;
        }
    }
    if (stale) {
        snd_seq_cell_free(cell);
        snd_use_lock_free(&f->use_lock);
        return -EAGAIN;
    }
    if (waitqueue_active(&f->input_sleep))
        wake_up(&f->input_sleep);
    snd_use_lock_free(&f->use_lock);
    return 0;
}

int snd_seq_fifo_cell_out(snd_seq_fifo* f, snd_seq_event_cell** cellp, int nonblock)
{
    *cellp = nullptr;
    if (!f)
        return -EINVAL;
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    spin_lock_irqsave_guard g(&f->lock);
    snd_seq_event_cell* cell;
    while ((cell = fifo_cell_out(f)) == nullptr) {
        if (nonblock)
            return -EAGAIN;
        set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&f->input_sleep, &wait);
        spin_unlock_irq(&f->lock);
        schedule();
        spin_lock_irq(&f->lock);
        remove_wait_queue(&f->input_sleep, &wait);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    *cellp = cell;
    return 0;
}

void snd_seq_fifo_cell_putback(snd_seq_fifo* f, snd_seq_event_cell* cell)
{
    if (!cell)
        return;
    {
        spin_lock_irqsave_guard g(&f->lock);
        // After a resize the cell belongs to the old pool, which goes
        // with the rest of the old contents.
        if (cell->pool == f->pool) {
            cell->next = f->head;
            f->head = cell;
            if (!f->tail)
                f->tail = cell;
            f->cells++;
            return;
        }
    }
    snd_seq_cell_free(cell);
}

int snd_seq_fifo_poll_wait(snd_seq_fifo* f, file* file, poll_table* wait)
{
    poll_wait(file, &f->input_sleep, wait);
    return f->cells > 0;
}

int snd_seq_fifo_resize(snd_seq_fifo* f, int poolsize)
{
    if (!f || !f->pool)
        return -EINVAL;
    snd_seq_pool* newpool = snd_seq_pool_new(poolsize);
    if (!newpool)
        return -ENOMEM;
    if (snd_seq_pool_init(newpool) < 0) {
        snd_seq_pool_delete(&newpool);
        return -ENOMEM;
    }
    snd_seq_pool* oldpool;
    snd_seq_event_cell* oldhead;
    {
        spin_lock_irqsave_guard g(&f->lock);
        oldpool = f->pool;
        oldhead = f->head;
        f->pool = newpool;
        f->head = nullptr;
        f->tail = nullptr;
        f->cells = 0;
    }
    // Writers still copying into the old pool finish before it goes.
    snd_use_lock_sync_helper(&f->use_lock);
    while (oldhead) {
        snd_seq_event_cell* next = oldhead->next;
        snd_seq_cell_free(oldhead);
        oldhead = next;
    }
    snd_seq_pool_delete(&oldpool);
    return 0;
}

}  // extern "C"
