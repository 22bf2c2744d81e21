// The queue table, queue ownership and access, scheduling of cells on a
// queue's priority queues, the dispatch pass that hands due cells on, and
// the queue control events of the system timer port.
#include "seq_queue.h"
#include "seq_clientmgr.h"
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Slots of the queue table. A queue's slot index is also its number, null marks a free slot, and
// queue_list_lock guards both the slots and num_queues.
snd_seq_queue* queue_list[SNDRV_SEQ_MAX_QUEUES];
DEFINE_SPINLOCK(queue_list_lock);
int num_queues;

// Takes the lowest free slot and stores its index in q->queue under the same lock, so a queue
// found through the table already knows its number. Returns -1 when every slot is taken, and the
// queue then still belongs to the caller.
int queue_list_add(snd_seq_queue* q)
{
    spin_lock_irqsave_guard g(&queue_list_lock);
    for (int i = 0; i < SNDRV_SEQ_MAX_QUEUES; i++) {
        if (!queue_list[i]) {
            queue_list[i] = q;
            q->queue = i;
            num_queues++;
            return i;
        }
    }
    return -1;
}

// Takes the client's queue off the list, marking it busy so that no
// control request runs while it goes.
snd_seq_queue* queue_list_remove(int id, int client)
{
    // The id is used as an index unchecked, so callers must pass one within the table. The list
    // lock is taken first and the owner lock inside it. The inner lock can be a plain spin_lock
    // because interrupts are already off.
    spin_lock_irqsave_guard g(&queue_list_lock);
    snd_seq_queue* q = queue_list[id];
    if (!q)
        return nullptr;
    spin_lock(&q->owner_lock);
    if (q->owner == client) {
        // klocked stays set after the removal. A non-owner that got the queue from queueptr
        // earlier is then refused by queue_access_lock.
        q->klocked = true;
        spin_unlock(&q->owner_lock);
        queue_list[id] = nullptr;
        num_queues--;
        return q;
    }
    spin_unlock(&q->owner_lock);
    return nullptr;
}

snd_seq_queue* queue_new(int owner, int locked)
{
    auto* q = (snd_seq_queue*)kzalloc(sizeof(snd_seq_queue), GFP_KERNEL);
    if (!q)
        return nullptr;
    spin_lock_init(&q->owner_lock);
    spin_lock_init(&q->check_lock);
    mutex_init(&q->timer_mutex);
    snd_use_lock_init(&q->use_lock);
    // No slot yet; queue_list_add gives the real number.
    q->queue = -1;
    q->tickq = snd_seq_prioq_new();
    q->timeq = snd_seq_prioq_new();
    q->timer = snd_seq_timer_new();
    // One test covers all three allocations, so a partial failure releases whatever was made
    // before the queue itself goes.
    if (!q->tickq || !q->timeq || !q->timer) {
        snd_seq_prioq_delete(&q->tickq);
        snd_seq_prioq_delete(&q->timeq);
        snd_seq_timer_delete(&q->timer);
        kfree(q);
        return nullptr;
    }
    q->owner = owner;
    q->locked = locked;
    return q;
}

// The queue must be off the table, or never have been on it, before this runs. Otherwise queueptr
// could hand out new references while the code waits for the old ones to drain.
void queue_delete(snd_seq_queue* q)
{
    // Stopping comes before closing because snd_seq_timer_stop needs the timer instance that the
    // close detaches.
    snd_seq_timer_stop(q->timer);
    snd_seq_timer_close(q);
    // Waits until the holders from queueptr have called queuefree. This can take time, so no
    // spinlock may be held here, and a caller holding its own reference would wait for itself.
    snd_use_lock_sync_helper(&q->use_lock);
    // A request that still held the queue (another client starting to use
    // it, a new timer set by the owner) may have opened the timer again.
    snd_seq_timer_close(q);
    snd_seq_prioq_delete(&q->tickq);
    snd_seq_prioq_delete(&q->timeq);
    snd_seq_timer_delete(&q->timer);
    kfree(q);
}

// The owner always gets in, even while klocked is set; other clients need both locked and klocked
// clear. This is a busy mark and not a full mutual exclusion. A successful call must be paired
// with queue_access_unlock.
bool queue_access_lock(snd_seq_queue* q, int client)
{
    spin_lock_irqsave_guard g(&q->owner_lock);
    bool ok = q->owner == client || (!q->locked && !q->klocked);
    if (ok)
        q->klocked = true;
    return ok;
}

void queue_access_unlock(snd_seq_queue* q)
{
    spin_lock_irqsave_guard g(&q->owner_lock);
    q->klocked = false;
}

// The caller holds timer_mutex, which protects the non-atomic bitmap operations and the count. The
// count moves only when the client's bit really changes, so a repeated use or leave by one client
// does not skew it.
void queue_use(snd_seq_queue* q, int client, int use)
{
    if (use) {
        if (!__test_and_set_bit(client, q->clients_bitmap))
            q->clients++;
    } else {
        if (__test_and_clear_bit(client, q->clients_bitmap))
            q->clients--;
    }
    if (q->clients) {
        // Defaults go in before the open because snd_seq_timer_open picks the sound timer from the
        // core_id they set. With further clients the open finds an instance already there, returns
        // -EBUSY and leaves it alone.
        if (use && q->clients == 1)
            snd_seq_timer_defaults(q->timer);
        snd_seq_timer_open(q);
    } else {
        snd_seq_timer_close(q);
    }
}

void queue_broadcast_event(snd_seq_queue* q, snd_seq_event* ev, int atomic, int hop)
{
    // Works on a copy, so the sender's event keeps its own header. Type and queue parameters carry
    // over, while the stamp becomes the queue's absolute tick after the change and the source
    // becomes the system timer port.
    snd_seq_event sev = *ev;
    sev.flags = SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS;
    sev.time.tick = q->timer->tick.cur_tick;
    sev.queue = (u8)q->queue;
    sev.data.queue.queue = (u8)q->queue;
    sev.source.client = SNDRV_SEQ_CLIENT_SYSTEM;
    sev.source.port = SNDRV_SEQ_PORT_SYSTEM_TIMER;
    sev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
    snd_seq_kernel_client_dispatch(SNDRV_SEQ_CLIENT_SYSTEM, &sev, atomic, hop);
}

// Runs between queue_access_lock and queue_access_unlock in snd_seq_control_queue. Start,
// continue, position and skew are announced only when the timer accepted them; stop and tempo are
// announced whatever the timer call returned. Other event types fall through without effect.
void queue_process_event(snd_seq_queue* q, snd_seq_event* ev, int atomic, int hop)
{
    switch (ev->type) {
    case SNDRV_SEQ_EVENT_START:
        // The sender's own waiting cells are dealt with before the start sets both clocks back to
        // zero, since their stamps refer to the previous run.
        snd_seq_prioq_leave(q->tickq, ev->source.client, 1);
        snd_seq_prioq_leave(q->timeq, ev->source.client, 1);
        if (!snd_seq_timer_start(q->timer))
            queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_CONTINUE:
        if (!snd_seq_timer_continue(q->timer))
            queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_STOP:
        snd_seq_timer_stop(q->timer);
        queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_TEMPO:
        snd_seq_timer_set_tempo(q->timer, ev->data.queue.param.value);
        queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_SETPOS_TICK:
        if (snd_seq_timer_set_position_tick(q->timer, ev->data.queue.param.time.tick) == 0)
            queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_SETPOS_TIME:
        if (snd_seq_timer_set_position_time(q->timer, ev->data.queue.param.time.time) == 0)
            queue_broadcast_event(q, ev, atomic, hop);
        break;
    case SNDRV_SEQ_EVENT_QUEUE_SKEW:
        if (snd_seq_timer_set_skew(q->timer, ev->data.queue.param.skew.value, ev->data.queue.param.skew.base) == 0)
            queue_broadcast_event(q, ev, atomic, hop);
        break;
    }
}

// Every queue in number order, each with its use lock held for the call.
template <class Fn>
void for_each_queue(Fn fn)
{
    // The use lock counts holders and does not block them, so fn may sleep;
    // snd_seq_queue_client_leave takes a mutex inside it. A return within fn only skips to the
    // next queue, and queuefree still runs.
    for (int i = 0; i < SNDRV_SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q)
            continue;
        fn(q);
        queuefree(q);
    }
}

}  // namespace

extern "C" {

int snd_seq_queues_init(void) { return 0; }

// Empties the table whoever owns the queues. Each slot is cleared under the list lock, but
// queue_delete runs after the lock is dropped because it waits for users.
void snd_seq_queues_delete(void)
{
    for (int i = 0; i < SNDRV_SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q;
        {
            spin_lock_irqsave_guard g(&queue_list_lock);
            q = queue_list[i];
            if (q) {
                queue_list[i] = nullptr;
                num_queues--;
            }
        }
        if (q)
            queue_delete(q);
    }
}

// Read without the lock, so the count is a snapshot that may be out of date once returned.
int snd_seq_queue_get_cur_queues(void) { return num_queues; }

int snd_seq_queue_alloc(int client, int locked, unsigned int info_flags)
{
    snd_seq_queue* q = queue_new(client, locked);
    if (!q)
        return -ENOMEM;
    // Set before the queue enters the table, where other callers can find it.
    q->info_flags = info_flags;
    // A full table is reported as -ENOMEM, the same as a failed allocation.
    if (queue_list_add(q) < 0) {
        queue_delete(q);
        return -ENOMEM;
    }
    // Makes the creating client the first user, which loads the timer defaults and opens the
    // timer.
    snd_seq_queue_use(q->queue, client, 1);
    return q->queue;
}

// Only the owner can delete. A foreign queue and an empty slot both give -EINVAL, as
// queue_list_remove does not tell them apart.
int snd_seq_queue_delete(int client, int queueid)
{
    if (queueid < 0 || queueid >= SNDRV_SEQ_MAX_QUEUES)
        return -EINVAL;
    snd_seq_queue* q = queue_list_remove(queueid, client);
    if (!q)
        return -EINVAL;
    queue_delete(q);
    return 0;
}

snd_seq_queue* queueptr(int queueid)
{
    if (queueid < 0 || queueid >= SNDRV_SEQ_MAX_QUEUES)
        return nullptr;
    spin_lock_irqsave_guard g(&queue_list_lock);
    snd_seq_queue* q = queue_list[queueid];
    // The reference is taken while the list lock still pins the slot. Removal needs the same lock,
    // so a queue is either already gone here or counted before queue_delete starts to wait.
    if (q)
        snd_use_lock_use(&q->use_lock);
    return q;
}

snd_seq_queue* snd_seq_queue_find_name(const char* name)
{
    for (int i = 0; i < SNDRV_SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q)
            continue;
        // A match is returned with its use lock still held, and the caller must drop it with
        // queuefree. With equal names the lowest queue number wins.
        if (strncmp(q->name, name, sizeof(q->name)) == 0)
            return q;
        queuefree(q);
    }
    return nullptr;
}

// Lets one pass run at a time per queue. A call that finds a pass running, from the timer
// interrupt or from an enqueue, sets check_again and returns, and the running pass then goes round
// once more on its behalf. Cells are dispatched with check_lock released, so a dispatch that leads
// back here does not deadlock.
void snd_seq_check_queue(snd_seq_queue* q, int atomic, int hop)
{
    if (!q)
        return;
    {
        spin_lock_irqsave_guard g(&q->check_lock);
        if (q->check_blocked) {
            q->check_again = true;
            return;
        }
        q->check_blocked = true;
    }
    for (;;) {
        snd_seq_timestamp now;
        // Each clock is read once ahead of its loop. The loop therefore has a fixed limit and
        // cannot chase a clock that moves on while cells go out.
        now.tick = snd_seq_timer_get_cur_tick(q->timer);
        while (snd_seq_event_cell* cell = snd_seq_prioq_cell_out(q->tickq, &now))
            snd_seq_dispatch_event(cell, atomic, hop);
        now.time = snd_seq_timer_get_cur_time(q->timer);
        while (snd_seq_event_cell* cell = snd_seq_prioq_cell_out(q->timeq, &now))
            snd_seq_dispatch_event(cell, atomic, hop);
        // Testing check_again and clearing check_blocked happen under one hold of the lock. A
        // request arriving at this moment either is seen here or finds the queue unblocked and
        // runs its own pass.
        spin_lock_irqsave_guard g(&q->check_lock);
        if (!q->check_again) {
            q->check_blocked = false;
            return;
        }
        q->check_again = false;
    }
}

// Turns a relative stamp into an absolute one, files the cell by its stamp type and runs a
// dispatch pass at once, so a cell that is already due does not wait for the next timer interrupt.
int snd_seq_enqueue_event(snd_seq_event_cell* cell, int atomic, int hop)
{
    if (!cell)
        return -EINVAL;
    snd_seq_queue* q = queueptr(cell->event.queue);
    if (!q)
        return -EINVAL;
    snd_seq_event* ev = &cell->event;
    if (snd_seq_ev_is_relative(ev)) {
        if (snd_seq_ev_is_real(ev)) {
            // A sender's nanoseconds may hold whole seconds.
            snd_seq_real_time cur = q->timer->cur_time;
            snd_seq_real_time* t = &ev->time.time;
            // The whole seconds must be taken out of tv_nsec before the next line reduces it. For
            // example, 0 s 1500000000 ns at queue time 2 s 700000000 ns gives 3 s and 1200000000
            // ns, and the carry below makes that 4 s 200000000 ns.
            t->tv_sec += cur.tv_sec + t->tv_nsec / 1000000000u;
            t->tv_nsec = t->tv_nsec % 1000000000u + cur.tv_nsec;
            if (t->tv_nsec >= 1000000000u) {
                t->tv_nsec -= 1000000000u;
                t->tv_sec++;
            }
        } else {
            ev->time.tick += q->timer->tick.cur_tick;
        }
        // Marked absolute, so that the current clock is not added a second time if the stamp is
        // looked at again.
        ev->flags &= ~SNDRV_SEQ_TIME_MODE_MASK;
        ev->flags |= SNDRV_SEQ_TIME_MODE_ABS;
    }
    int err = snd_seq_prioq_cell_in(snd_seq_ev_is_real(ev) ? q->timeq : q->tickq, cell);
    // On failure no pass runs and this function does not free the cell.
    if (err < 0) {
        queuefree(q);
        return err;
    }
    snd_seq_check_queue(q, atomic, hop);
    queuefree(q);
    return 0;
}

// Answers 1 or 0, and a missing queue counts as no access. It applies the test of
// queue_access_lock without setting klocked, so the answer can change right after the return.
int snd_seq_queue_check_access(int queueid, int client)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return 0;
    int access_ok;
    {
        spin_lock_irqsave_guard g(&q->owner_lock);
        access_ok = q->owner == client || (!q->locked && !q->klocked);
    }
    queuefree(q);
    return access_ok;
}

// An unlocked queue can be taken over by any client, while a locked one can be changed by its
// owner only.
int snd_seq_queue_set_owner(int queueid, int client, int locked)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    if (!queue_access_lock(q, client)) {
        queuefree(q);
        return -EPERM;
    }
    q->locked = locked ? true : false;
    q->owner = client;
    queue_access_unlock(q);
    queuefree(q);
    return 0;
}

int snd_seq_queue_timer_open(int queueid)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    int result = snd_seq_timer_open(q);
    // The defaults restore the timer type and id, and also tempo and ppq, before the single second
    // try.
    if (result < 0) {
        snd_seq_timer_defaults(q->timer);
        result = snd_seq_timer_open(q);
    }
    queuefree(q);
    return result;
}

int snd_seq_queue_timer_close(int queueid)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    snd_seq_timer_close(q);
    queuefree(q);
    return 0;
}

int snd_seq_queue_timer_set_tempo(int queueid, int client, snd_seq_queue_tempo* info)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    if (!queue_access_lock(q, client)) {
        queuefree(q);
        return -EPERM;
    }
    // Tempo, ppq and skew are applied in turn and the first failure ends the chain without undoing
    // earlier steps. A new ppq on a running timer gives -EBUSY with the new tempo already in
    // force. A skew_base of 0 leaves the skew as it was.
    int result = snd_seq_timer_set_tempo(q->timer, (int)info->tempo);
    if (result >= 0)
        result = snd_seq_timer_set_ppq(q->timer, info->ppq);
    if (result >= 0 && info->skew_base > 0)
        result = snd_seq_timer_set_skew(q->timer, info->skew_value, info->skew_base);
    queue_access_unlock(q);
    queuefree(q);
    return result;
}

int snd_seq_queue_use(int queueid, int client, int use)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    {
        // Serialises changes to the user bitmap and the timer opens and closes that follow from
        // them.
        mutex_guard g(&q->timer_mutex);
        queue_use(q, client, use);
    }
    queuefree(q);
    return 0;
}

int snd_seq_queue_is_used(int queueid, int client)
{
    snd_seq_queue* q = queueptr(queueid);
    if (!q)
        return -EINVAL;
    int result = test_bit(client, q->clients_bitmap) ? 1 : 0;
    queuefree(q);
    return result;
}

// Marks the client's queues busy and stops their clocks, but leaves them in the table;
// snd_seq_queue_client_leave takes them out.
void snd_seq_queue_client_termination(int client)
{
    for_each_queue([&](snd_seq_queue* q) {
        if (q->owner != client)
            return;
        {
            spin_lock_irqsave_guard g(&q->owner_lock);
            q->klocked = true;
        }
        if (q->timer->running)
            snd_seq_timer_stop(q->timer);
        snd_seq_timer_reset(q->timer);
    });
}

void snd_seq_queue_client_leave(int client)
{
    // The client's own queues go first, so the walk below meets only queues that outlive it.
    for (int i = 0; i < SNDRV_SEQ_MAX_QUEUES; i++) {
        if (snd_seq_queue* q = queue_list_remove(i, client))
            queue_delete(q);
    }
    // The client's cells go from every queue, used or not: its pool is
    // about to be freed.
    for_each_queue([&](snd_seq_queue* q) {
        snd_seq_prioq_leave(q->tickq, client, 0);
        snd_seq_prioq_leave(q->timeq, client, 0);
        if (test_bit(client, q->clients_bitmap)) {
            mutex_guard g(&q->timer_mutex);
            queue_use(q, client, 0);
        }
    });
}

void snd_seq_queue_client_leave_cells(int client)
{
    for_each_queue([&](snd_seq_queue* q) {
        snd_seq_prioq_leave(q->tickq, client, 0);
        snd_seq_prioq_leave(q->timeq, client, 0);
    });
}

void snd_seq_queue_remove_cells(int client, snd_seq_remove_events* info)
{
    for_each_queue([&](snd_seq_queue* q) {
        // Queues the client does not use are skipped. With SNDRV_SEQ_REMOVE_DEST set, the removal
        // is also confined to the one queue named in info.
        if (!test_bit(client, q->clients_bitmap))
            return;
        if ((info->remove_mode & SNDRV_SEQ_REMOVE_DEST) && q->queue != info->queue)
            return;
        snd_seq_prioq_remove_events(q->tickq, client, info);
        snd_seq_prioq_remove_events(q->timeq, client, info);
    });
}

// The target queue comes from the event's data, and the right to control it is judged by the
// event's source client. Once access is granted the result is 0, even if the timer refused the
// request.
int snd_seq_control_queue(snd_seq_event* ev, int atomic, int hop)
{
    snd_seq_queue* q = queueptr(ev->data.queue.queue);
    if (!q)
        return -EINVAL;
    if (!queue_access_lock(q, ev->source.client)) {
        queuefree(q);
        return -EPERM;
    }
    queue_process_event(q, ev, atomic, hop);
    queue_access_unlock(q);
    queuefree(q);
    return 0;
}

void snd_seq_info_queues_read(snd_info_entry*, snd_info_buffer* buffer)
{
    for_each_queue([&](snd_seq_queue* q) {
        snd_seq_timer* tmr = q->timer;
        // Tempo is in microseconds per quarter note, so 500000 gives 60000000 / 500000 = 120. The
        // test keeps a zero tempo from dividing.
        int bpm = tmr->tempo ? (int)(60000000u / tmr->tempo) : 0;
        snd_iprintf(buffer, "queue %d: [%s]\n", q->queue, q->name);
        snd_iprintf(buffer, "owned by client    : %d\n", q->owner);
        snd_iprintf(buffer, "lock status        : %s\n", q->locked ? "Locked" : "Free");
        snd_iprintf(buffer, "queued time events : %d\n", snd_seq_prioq_avail(q->timeq));
        snd_iprintf(buffer, "queued tick events : %d\n", snd_seq_prioq_avail(q->tickq));
        snd_iprintf(buffer, "timer state        : %s\n", tmr->running ? "Running" : "Stopped");
        snd_iprintf(buffer, "timer PPQ          : %d\n", tmr->ppq);
        snd_iprintf(buffer, "current tempo      : %d\n", tmr->tempo);
        snd_iprintf(buffer, "current BPM        : %d\n", bpm);
        snd_iprintf(buffer, "current time       : %d.%09d s\n", tmr->cur_time.tv_sec, tmr->cur_time.tv_nsec);
        snd_iprintf(buffer, "current tick       : %d\n", tmr->tick.cur_tick);
        snd_iprintf(buffer, "\n");
    });
}

}  // extern "C"
