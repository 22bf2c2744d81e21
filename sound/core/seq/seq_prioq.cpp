// Priority queues of cells in time order.  Equal times keep their arrival
// order; a high-priority cell goes before the cells of its time.
#include "seq_queue.h"
#include <drelm/errno.h>
#include <drelm/printk.h>
#include <drelm/slab.h>

namespace {

constexpr int PRIOQ_MAX_WALK = 10000;

// Whether a is at or after b.
bool time_ge(const snd_seq_event* a, const snd_seq_timestamp& b, bool real)
{
    if (!real)
        return a->time.tick >= b.tick;
    if (a->time.time.tv_sec != b.time.tv_sec)
        return a->time.time.tv_sec > b.time.tv_sec;
    return a->time.time.tv_nsec >= b.time.tv_nsec;
}

// Whether a is strictly after b.
bool time_gt(const snd_seq_event* a, const snd_seq_timestamp& b, bool real)
{
    if (!real)
        return a->time.tick > b.tick;
    if (a->time.time.tv_sec != b.time.tv_sec)
        return a->time.time.tv_sec > b.time.tv_sec;
    return a->time.time.tv_nsec > b.time.tv_nsec;
}

bool time_nonzero(const snd_seq_event* ev)
{
    if (snd_seq_ev_is_real(ev))
        return ev->time.time.tv_sec || ev->time.time.tv_nsec;
    return ev->time.tick != 0;
}

// Whether a cell falls under a removal request (besides its sender).
bool prioq_remove_match(const snd_seq_remove_events* info, const snd_seq_event* ev)
{
    if (info->remove_mode & SNDRV_SEQ_REMOVE_DEST) {
        if (ev->dest.client != info->dest.client || ev->dest.port != info->dest.port)
            return false;
    }
    if (info->remove_mode & SNDRV_SEQ_REMOVE_DEST_CHANNEL) {
        if (!snd_seq_ev_is_channel_type(ev->type) || ev->data.note.channel != info->channel)
            return false;
    }
    bool tick = info->remove_mode & SNDRV_SEQ_REMOVE_TIME_TICK;
    if (info->remove_mode & SNDRV_SEQ_REMOVE_TIME_AFTER) {
        if (!time_ge(ev, info->time, !tick))
            return false;
    }
    if (info->remove_mode & SNDRV_SEQ_REMOVE_TIME_BEFORE) {
        if (time_ge(ev, info->time, !tick))
            return false;
    }
    if ((info->remove_mode & SNDRV_SEQ_REMOVE_EVENT_TYPE) && ev->type != info->type)
        return false;
    if ((info->remove_mode & SNDRV_SEQ_REMOVE_IGNORE_OFF) && ev->type == SNDRV_SEQ_EVENT_NOTEOFF)
        return false;
    if ((info->remove_mode & SNDRV_SEQ_REMOVE_TAG_MATCH) && ev->tag != info->tag)
        return false;
    return true;
}

// Unlinks every cell the predicate selects and frees them once the lock
// is dropped.
template <class Pred>
void prioq_unlink_if(snd_seq_prioq* f, Pred pred)
{
    snd_seq_event_cell* freelist = nullptr;
    {
        spin_lock_irqsave_guard g(&f->lock);
        snd_seq_event_cell* prev = nullptr;
        snd_seq_event_cell* cell = f->head;
        while (cell) {
            snd_seq_event_cell* next = cell->next;
            if (pred(&cell->event)) {
                if (prev)
                    prev->next = next;
                else
                    f->head = next;
                if (f->tail == cell)
                    f->tail = prev;
                f->cells--;
                cell->next = freelist;
                freelist = cell;
            } else {
                prev = cell;
            }
            cell = next;
        }
    }
    while (freelist) {
        snd_seq_event_cell* next = freelist->next;
        freelist->next = nullptr;
        snd_seq_cell_free(freelist);
        freelist = next;
    }
}

}  // namespace

extern "C" {

snd_seq_prioq* snd_seq_prioq_new(void)
{
    auto* f = (snd_seq_prioq*)kzalloc(sizeof(snd_seq_prioq), GFP_KERNEL);
    if (!f)
        return nullptr;
    spin_lock_init(&f->lock);
    return f;
}

void snd_seq_prioq_delete(snd_seq_prioq** fifo)
{
    snd_seq_prioq* f = *fifo;
    *fifo = nullptr;
    if (!f)
        return;
    while (f->cells > 0) {
        snd_seq_event_cell* cell = snd_seq_prioq_cell_out(f);
        if (!cell)
            break;
        snd_seq_cell_free(cell);
    }
    kfree(f);
}

int snd_seq_prioq_cell_in(snd_seq_prioq* f, snd_seq_event_cell* cell)
{
    if (!f || !cell)
        return -EINVAL;
    bool prior = snd_seq_ev_is_prior(&cell->event);
    bool real = snd_seq_ev_is_real(&cell->event);
    const snd_seq_timestamp& t = cell->event.time;
    spin_lock_irqsave_guard g(&f->lock);
    // A pool on its way out takes no cell back: its owner clears the
    // queues of its cells once it has marked the pool, under this lock.
    if (cell->pool && cell->pool->closing)
        return -ENOMEM;
    if (f->tail && !prior && time_ge(&cell->event, f->tail->event.time, real)) {
        f->tail->next = cell;
        f->tail = cell;
        cell->next = nullptr;
        f->cells++;
        return 0;
    }
    // A normal cell goes after every cell of an earlier or equal time, a
    // high-priority one before the first cell of an equal or later time.
    snd_seq_event_cell* prev = nullptr;
    snd_seq_event_cell* cur = f->head;
    int count = 0;
    while (cur) {
        bool stop = prior ? time_ge(&cur->event, t, real) : time_gt(&cur->event, t, real);
        if (stop)
            break;
        prev = cur;
        cur = cur->next;
        if (++count > PRIOQ_MAX_WALK) {
            printk(KERN_ERR "cannot find a pointer.. infinite loop?\n");
            return -EINVAL;
        }
    }
    if (prev)
        prev->next = cell;
    else
        f->head = cell;
    cell->next = cur;
    if (!cur)
        f->tail = cell;
    f->cells++;
    return 0;
}

snd_seq_event_cell* snd_seq_prioq_cell_out(snd_seq_prioq* f, const snd_seq_timestamp* due_by)
{
    if (!f)
        return nullptr;
    spin_lock_irqsave_guard g(&f->lock);
    snd_seq_event_cell* cell = f->head;
    if (!cell)
        return nullptr;
    if (due_by && time_gt(&cell->event, *due_by, snd_seq_ev_is_real(&cell->event)))
        return nullptr;
    f->head = cell->next;
    if (f->tail == cell)
        f->tail = nullptr;
    cell->next = nullptr;
    f->cells--;
    return cell;
}

snd_seq_event_cell* snd_seq_prioq_cell_peek(snd_seq_prioq* f) { return f ? f->head : nullptr; }

int snd_seq_prioq_avail(snd_seq_prioq* f) { return f ? f->cells : 0; }

void snd_seq_prioq_leave(snd_seq_prioq* f, int client, int timestamp)
{
    prioq_unlink_if(f, [&](const snd_seq_event* ev) {
        return ev->source.client == client || ev->dest.client == client || (timestamp && time_nonzero(ev));
    });
}

void snd_seq_prioq_remove_events(snd_seq_prioq* f, int client, snd_seq_remove_events* info)
{
    prioq_unlink_if(
        f, [&](const snd_seq_event* ev) { return ev->source.client == client && prioq_remove_match(info, ev); });
}

}  // extern "C"
