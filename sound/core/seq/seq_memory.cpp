// Event cells and their pools.  A pool is filled once and hands out cells
// from its free list, so that delivery in interrupt context never
// allocates; variable-length data travels in a chain of further cells.
#include "seq_memory.h"
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>

namespace {

constexpr int CELL_DATA = (int)sizeof(snd_seq_event);
constexpr int POOL_DONE_TRIES = 5000;

// Puts one cell back on the free list; the pool lock is held.
void free_cell(snd_seq_pool* pool, snd_seq_event_cell* cell)
{
    cell->next = pool->free;
    pool->free = cell;
    atomic_dec(&pool->counter);
}

int snd_seq_cell_alloc(snd_seq_pool* pool, snd_seq_event_cell** cellp, int nonblock)
{
    *cellp = nullptr;
    if (!pool)
        return -EINVAL;
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    spin_lock_irqsave_guard g(&pool->lock);
    if (!pool->ptr)
        return -EINVAL;
    while (!pool->free && !nonblock && !pool->closing) {
        set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&pool->output_sleep, &wait);
        spin_unlock_irq(&pool->lock);
        schedule();
        spin_lock_irq(&pool->lock);
        remove_wait_queue(&pool->output_sleep, &wait);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    if (pool->closing || !pool->ptr)
        return -ENOMEM;
    snd_seq_event_cell* cell = pool->free;
    if (!cell) {
        pool->event_alloc_failures++;
        return -EAGAIN;
    }
    pool->free = cell->next;
    int used = atomic_inc_return(&pool->counter);
    if (used > pool->max_used)
        pool->max_used = used;
    pool->event_alloc_success++;
    cell->next = nullptr;
    *cellp = cell;
    return 0;
}

int seq_copy_in_kernel(void* ptr, void* src, int size)
{
    auto** bufp = (char**)ptr;
    memcpy(*bufp, src, size);
    *bufp += size;
    return 0;
}

int seq_copy_in_user(void* ptr, void* src, int size)
{
    auto** bufp = (char**)ptr;
    if (copy_to_user(*bufp, src, size))
        return -EFAULT;
    *bufp += size;
    return 0;
}

}  // namespace

extern "C" {

void snd_use_lock_sync_helper(snd_use_lock_t* lockp, const char* file, int line)
{
    if (atomic_read(lockp) < 0) {
        printk(KERN_WARNING "seq_lock: lock trouble [counter = %d] in %s:%d\n", atomic_read(lockp), file, line);
        return;
    }
    for (int tries = 0; atomic_read(lockp) > 0; tries++) {
        if (tries >= POOL_DONE_TRIES) {
            printk(KERN_WARNING "seq_lock: timeout [%d left] in %s:%d\n", atomic_read(lockp), file, line);
            return;
        }
        schedule_timeout_uninterruptible(1);
    }
}
EXPORT_SYMBOL(snd_use_lock_sync_helper);

int snd_seq_dump_var_event(const snd_seq_event* event, snd_seq_dump_func_t func, void* private_data)
{
    if (!snd_seq_ev_is_variable(event))
        return -EINVAL;
    int len = event->data.ext.len & ~SNDRV_SEQ_EXT_MASK;
    if (len == 0)
        return 0;
    if (event->data.ext.len & SNDRV_SEQ_EXT_USRPTR) {
        char buf[32];
        const char* p = (const char*)event->data.ext.ptr;
        while (len > 0) {
            int size = len < (int)sizeof(buf) ? len : (int)sizeof(buf);
            if (copy_from_user(buf, p, size))
                return -EFAULT;
            int err = func(private_data, buf, size);
            if (err < 0)
                return err;
            p += size;
            len -= size;
        }
        return 0;
    }
    if (!(event->data.ext.len & SNDRV_SEQ_EXT_CHAINED)) {
        int err = func(private_data, event->data.ext.ptr, len);
        return err < 0 ? err : 0;
    }
    for (auto* cell = (snd_seq_event_cell*)event->data.ext.ptr; cell && len > 0; cell = cell->next) {
        int size = len < CELL_DATA ? len : CELL_DATA;
        int err = func(private_data, &cell->event, size);
        if (err < 0)
            return err;
        len -= size;
    }
    return 0;
}
EXPORT_SYMBOL(snd_seq_dump_var_event);

int snd_seq_expand_var_event(const snd_seq_event* event, int count, char* buf, int in_kernel, int size_aligned)
{
    if (!snd_seq_ev_is_variable(event))
        return -EINVAL;
    int len = event->data.ext.len & ~SNDRV_SEQ_EXT_MASK;
    int newlen = len;
    if (size_aligned > 0)
        newlen = (len + size_aligned - 1) / size_aligned * size_aligned;
    if (count < newlen)
        return -EAGAIN;
    if (event->data.ext.len & SNDRV_SEQ_EXT_USRPTR) {
        if (!in_kernel)
            return -EINVAL;
        if (copy_from_user(buf, event->data.ext.ptr, len))
            return -EFAULT;
        return newlen;
    }
    int err = snd_seq_dump_var_event(event, in_kernel ? seq_copy_in_kernel : seq_copy_in_user, &buf);
    return err < 0 ? err : newlen;
}
EXPORT_SYMBOL(snd_seq_expand_var_event);

void snd_seq_cell_free(snd_seq_event_cell* cell)
{
    snd_seq_pool* pool = cell->pool;
    if (!pool)
        return;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    bool chained = snd_seq_ev_is_variable(&cell->event) && (cell->event.data.ext.len & SNDRV_SEQ_EXT_CHAINED);
    auto* cur = chained ? (snd_seq_event_cell*)cell->event.data.ext.ptr : nullptr;
    free_cell(pool, cell);
    while (cur) {
        snd_seq_event_cell* next = cur->next;
        free_cell(pool, cur);
        cur = next;
    }
    if (waitqueue_active(&pool->output_sleep) && snd_seq_unused_cells(pool) >= pool->room)
        wake_up(&pool->output_sleep);
    spin_unlock_irqrestore(&pool->lock, flags);
}

int snd_seq_event_dup(snd_seq_pool* pool, snd_seq_event* event, snd_seq_event_cell** cellp, int nonblock)
{
    *cellp = nullptr;
    if (!pool)
        return -EINVAL;
    int ncells = 0;
    u32 extlen = 0;
    if (snd_seq_ev_is_variable(event)) {
        extlen = event->data.ext.len & ~SNDRV_SEQ_EXT_MASK;
        ncells = (int)((extlen + CELL_DATA - 1) / CELL_DATA);
    }
    if (ncells >= pool->total_elements)
        return -ENOMEM;
    snd_seq_event_cell* cell;
    int err = snd_seq_cell_alloc(pool, &cell, nonblock);
    if (err < 0)
        return err;
    cell->event = *event;
    if (snd_seq_ev_is_variable(event)) {
        bool is_chained = event->data.ext.len & SNDRV_SEQ_EXT_CHAINED;
        bool is_usrptr = event->data.ext.len & SNDRV_SEQ_EXT_USRPTR;
        auto* src = (snd_seq_event_cell*)event->data.ext.ptr;
        auto* buf = (const char*)event->data.ext.ptr;
        int len = (int)extlen;
        cell->event.data.ext.len = extlen | SNDRV_SEQ_EXT_CHAINED;
        cell->event.data.ext.ptr = nullptr;
        snd_seq_event_cell* tail = nullptr;
        while (ncells-- > 0) {
            int size = len < CELL_DATA ? len : CELL_DATA;
            snd_seq_event_cell* tmp;
            err = snd_seq_cell_alloc(pool, &tmp, nonblock);
            if (err < 0)
                break;
            if (!cell->event.data.ext.ptr)
                cell->event.data.ext.ptr = tmp;
            if (tail)
                tail->next = tmp;
            tail = tmp;
            if (is_chained && src) {
                tmp->event = src->event;
                src = src->next;
            } else if (is_usrptr) {
                if (copy_from_user(&tmp->event, buf, size)) {
                    err = -EFAULT;
                    break;
                }
            } else {
                memcpy(&tmp->event, buf, size);
            }
            buf += size;
            len -= size;
        }
        if (err < 0) {
            snd_seq_cell_free(cell);
            return err;
        }
    }
    *cellp = cell;
    return 0;
}

int snd_seq_pool_poll_wait(snd_seq_pool* pool, file* f, poll_table* wait)
{
    poll_wait(f, &pool->output_sleep, wait);
    return snd_seq_unused_cells(pool) >= pool->room;
}

int snd_seq_pool_init(snd_seq_pool* pool)
{
    if (!pool)
        return -EINVAL;
    if (pool->ptr)
        return 0;
    auto* cells = (snd_seq_event_cell*)vmalloc(sizeof(snd_seq_event_cell) * (unsigned long)pool->size);
    if (!cells)
        return -ENOMEM;
    spin_lock_irqsave_guard g(&pool->lock);
    if (pool->ptr) {
        vfree(cells);
        return 0;
    }
    pool->ptr = cells;
    pool->free = nullptr;
    for (int cell = 0; cell < pool->size; cell++) {
        snd_seq_event_cell* c = pool->ptr + cell;
        c->pool = pool;
        c->next = pool->free;
        pool->free = c;
    }
    pool->room = (pool->size + 1) / 2;
    pool->max_used = 0;
    pool->total_elements = pool->size;
    return 0;
}

void snd_seq_pool_set_closing(snd_seq_pool* pool, int closing)
{
    if (!pool)
        return;
    {
        spin_lock_irqsave_guard g(&pool->lock);
        pool->closing = closing;
    }
    if (closing && waitqueue_active(&pool->output_sleep))
        wake_up(&pool->output_sleep);
}

int snd_seq_pool_done(snd_seq_pool* pool)
{
    if (!pool)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    pool->closing = 1;
    spin_unlock_irqrestore(&pool->lock, flags);
    if (waitqueue_active(&pool->output_sleep))
        wake_up(&pool->output_sleep);
    int tries = 0;
    while (atomic_read(&pool->counter) > 0) {
        if (tries++ >= POOL_DONE_TRIES) {
            printk(KERN_WARNING "%s timeout: %d cells remain\n", __func__, atomic_read(&pool->counter));
            break;
        }
        schedule_timeout_uninterruptible(1);
    }
    spin_lock_irqsave(&pool->lock, flags);
    snd_seq_event_cell* ptr = pool->ptr;
    pool->ptr = nullptr;
    pool->free = nullptr;
    pool->total_elements = 0;
    spin_unlock_irqrestore(&pool->lock, flags);
    vfree(ptr);
    spin_lock_irqsave(&pool->lock, flags);
    pool->closing = 0;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

snd_seq_pool* snd_seq_pool_new(int poolsize)
{
    auto* pool = (snd_seq_pool*)kzalloc(sizeof(snd_seq_pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->output_sleep);
    atomic_set(&pool->counter, 0);
    pool->size = poolsize;
    return pool;
}

int snd_seq_pool_delete(snd_seq_pool** ppool)
{
    snd_seq_pool* pool = *ppool;
    *ppool = nullptr;
    if (!pool)
        return 0;
    snd_seq_pool_done(pool);
    kfree(pool);
    return 0;
}

void snd_seq_info_pool(snd_info_buffer* buffer, snd_seq_pool* pool, const char* space)
{
    if (!pool)
        return;
    snd_iprintf(buffer, "%sPool size          : %d\n", space, snd_seq_total_cells(pool));
    snd_iprintf(buffer, "%sCells in use       : %d\n", space, atomic_read(&pool->counter));
    snd_iprintf(buffer, "%sPeak cells in use  : %d\n", space, pool->max_used);
    snd_iprintf(buffer, "%sAlloc success      : %d\n", space, pool->event_alloc_success);
    snd_iprintf(buffer, "%sAlloc failures     : %d\n", space, pool->event_alloc_failures);
}

}  // extern "C"
