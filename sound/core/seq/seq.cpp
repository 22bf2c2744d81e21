// The sequencer node ("seq"): each open file is a user client; writes send
// events, reads receive them, and requests manage the client, its ports,
// subscriptions and queues.  The same request table serves kernel
// clients.  Also the sequencer's start-up and its /proc/asound/seq files.
#include "seq_clientmgr.h"
#include "seq_queue.h"
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

// Feeds two entrances into one set of request handlers: snd_seq_ioctl copies a record in from user
// memory, finds the handler in ioctl_handlers and copies the result back, while
// snd_seq_ioctl_locked hands a kernel caller's record straight to the handler. Handlers look up
// clients, ports and queues by number and hold them until the matching unlock or free, so early
// returns have to give back what was taken. Events use two stores per client: writes fill cells of
// the output pool under pool_sem, and reads drain the input FIFO under its use lock. Opening puts
// the client in f_private, where the other file operations find it. Start-up registers the node
// only after the client data and the queues are set up.
constexpr int SNDRV_SEQ_DEFAULT_EVENTS = 500;
constexpr int SNDRV_SEQ_DEFAULT_CLIENT_EVENTS = 200;
constexpr int SNDRV_SEQ_LFLG_INPUT = 1, SNDRV_SEQ_LFLG_OUTPUT = 2;
constexpr int EVENT_SIZE = (int)sizeof(snd_seq_event);

// Request number fields (direction in the top three bits).
constexpr unsigned IOC_READ = 2, IOC_WRITE = 4;
// The whole field is returned, so a request that goes both ways gives IOC_READ | IOC_WRITE, which
// is 6; callers test single bits of it.
constexpr unsigned ioc_dir(unsigned cmd) { return cmd >> 29; }
// The size is the 13 bits below the direction. For 0xc0bc0000 the shift leaves 0xc0bc, the mask
// drops the direction bits, and the result is 0xbc, or 188 bytes.
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }

// Turns the open mode into a set of direction bits that can be tested one at a time.
int file_flags(file* f)
{
    // The access mode is a field with one value per mode, so it is compared as a whole and not
    // tested bit by bit.
    switch (f->f_flags & O_ACCMODE) {
    case O_WRONLY:
        return SNDRV_SEQ_LFLG_OUTPUT;
    case O_RDONLY:
        return SNDRV_SEQ_LFLG_INPUT;
    default:
        return SNDRV_SEQ_LFLG_INPUT | SNDRV_SEQ_LFLG_OUTPUT;
    }
}

// Copies a name from a record, which need not be terminated.
void copy_name(char* dst, const char* src, size_t size)
{
    // The search stops at size - 1, which leaves room for the terminator. With a size of 64, a
    // source without a terminator gives 63 characters and a zero in the last byte. The source must
    // have at least size - 1 readable bytes unless it ends sooner.
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Read under the FIFO lock, so that a cell added after a waiter queued
// itself is either seen here or finds the waiter to wake.
bool fifo_has_cells(snd_seq_fifo* f)
{
    spin_lock_irqsave_guard g(&f->lock);
    return f->cells > 0;
}

// ---- Requests ----

int seq_ioctl_system_info(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_system_info*)arg;
    // Fields not set below go back as zero instead of carrying over what the caller had in the
    // record.
    memset(info, 0, sizeof(*info));
    info->queues = SNDRV_SEQ_MAX_QUEUES;
    info->clients = SNDRV_SEQ_MAX_CLIENTS;
    info->ports = 256;
    info->channels = 256;
    info->cur_clients = snd_seq_client_count();
    info->cur_queues = snd_seq_queue_get_cur_queues();
    return 0;
}

// Checks whether the caller's layout can work with this kernel, and stores nothing. The named
// client is looked up only to prove that it exists. With an 8-byte long, a cpu_mode of 8 passes
// and 16 gives -EINVAL, as does a nonzero big_endian.
int seq_ioctl_running_mode(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_running_info*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(info->client);
    if (!cptr)
        return -ENOENT;
    int err = (info->big_endian != 0 || info->cpu_mode > sizeof(long)) ? -EINVAL : 0;
    snd_seq_client_unlock(cptr);
    return err;
}

// Works for any client number, not just the caller's own. The lookup holds the client, so it
// cannot go away while its details are copied.
int seq_ioctl_get_client_info(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_client_info*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(info->client);
    if (!cptr)
        return -ENOENT;
    get_client_info(cptr, info);
    snd_seq_client_unlock(cptr);
    return 0;
}

// A client may change only itself, and its type is fixed: a record with another type is refused
// before anything is stored. An empty name keeps the current one, so the other settings can be
// changed without knowing the name.
int seq_ioctl_set_client_info(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_client_info*)arg;
    if (client->number != info->client)
        return -EPERM;
    if (client->type != info->type)
        return -EINVAL;
    if (info->name[0])
        copy_name(client->name, info->name, sizeof(client->name));
    client->filter = info->filter;
    client->event_lost = info->event_lost;
    memcpy(client->event_filter, info->event_filter, 32);
    return 0;
}

// Creates a port on the caller's own client, fills it from the record and announces it. The
// broadcast comes last, so that listeners who react to it find the port already described.
int seq_ioctl_create_port(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_port_info*)arg;
    if (info->addr.client != client->number)
        return -EPERM;
    // The port number in the record counts only with the GIVEN_PORT flag; otherwise -1 stands for
    // no chosen number, and the number really used is returned through info->addr.
    int port_idx = (info->flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) ? info->addr.port : -1;
    snd_seq_client_port* port = snd_seq_create_port(client, port_idx);
    if (!port)
        return -ENOMEM;
    // A record from user space must not install kernel function pointers. The port exists already
    // at this point, so it is deleted again before the request fails.
    if (client->type == SNDRV_SEQ_CLIENT_USER && info->kernel) {
        snd_seq_delete_port(client, port->addr.port);
        return -EINVAL;
    }
    if (client->type == SNDRV_SEQ_CLIENT_KERNEL && info->kernel) {
        snd_seq_port_callback* callback = info->kernel;
        if (callback->owner)
            port->owner = callback->owner;
        port->private_data = callback->private_data;
        port->private_free = callback->private_free;
        port->callback_all = callback->callback_all;
        port->event_input = callback->event_input;
        // The callbacks split by side: subscribe and unsubscribe go with c_src, use and unuse with
        // c_dest. seq_ioctl_query_subs lists the same two groups as the read and the write side.
        port->c_src.open = callback->subscribe;
        port->c_src.close = callback->unsubscribe;
        port->c_dest.open = callback->use;
        port->c_dest.close = callback->unuse;
    }
    // The record takes the address of the created port, since the caller may have left the number
    // open.
    info->addr = port->addr;
    snd_seq_set_port_info(port, info);
    snd_seq_system_broadcast(port->addr.client, port->addr.port, SNDRV_SEQ_EVENT_PORT_START);
    return 0;
}

// The exit is announced only once the port is gone; a failed deletion sends nothing and its error
// goes back unchanged.
int seq_ioctl_delete_port(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_port_info*)arg;
    if (info->addr.client != client->number)
        return -EPERM;
    int err = snd_seq_delete_port(client, info->addr.port);
    if (err >= 0)
        snd_seq_system_broadcast(client->number, info->addr.port, SNDRV_SEQ_EVENT_PORT_EXIT);
    return err;
}

// Reads a port of any client. The client is held first, because the port is looked up inside it,
// and the two are released in the opposite order.
int seq_ioctl_get_port_info(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_port_info*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(info->addr.client);
    if (!cptr)
        return -ENXIO;
    snd_seq_client_port* port = snd_seq_port_use_ptr(cptr, info->addr.port);
    if (!port) {
        snd_seq_client_unlock(cptr);
        return -ENOENT;
    }
    snd_seq_get_port_info(port, info);
    snd_seq_port_unlock(port);
    snd_seq_client_unlock(cptr);
    return 0;
}

// The client check limits changes to the caller's own ports. The port stays held while the record
// is applied, so a deletion cannot pull it away halfway.
int seq_ioctl_set_port_info(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_port_info*)arg;
    if (info->addr.client != client->number)
        return -EPERM;
    snd_seq_client_port* port = snd_seq_port_use_ptr(client, info->addr.port);
    if (port) {
        snd_seq_set_port_info(port, info);
        snd_seq_port_unlock(port);
    }
    return 0;
}

// The two clients and ports of a subscription request, locked for its
// duration.
struct [[nodiscard]] subs_ends {
    // A pointer is non-null only while its object is held, and the destructor relies on that to
    // undo a search that stopped halfway.
    snd_seq_client* receiver = nullptr;
    snd_seq_client* sender = nullptr;
    snd_seq_client_port* sport = nullptr;
    snd_seq_client_port* dport = nullptr;

    subs_ends() = default;
    // A copy would release the same four holds a second time.
    subs_ends(const subs_ends&) = delete;
    subs_ends& operator=(const subs_ends&) = delete;

    // Takes the clients before their ports and stops at the first one missing. On false, whatever
    // was found stays held until the object is destroyed, so callers can simply return. If both
    // ends are on one client, that client is held twice and later released twice.
    bool find(const snd_seq_port_subscribe* subs)
    {
        receiver = snd_seq_client_use_ptr(subs->dest.client);
        if (!receiver)
            return false;
        sender = snd_seq_client_use_ptr(subs->sender.client);
        if (!sender)
            return false;
        sport = snd_seq_port_use_ptr(sender, subs->sender.port);
        if (!sport)
            return false;
        dport = snd_seq_port_use_ptr(receiver, subs->dest.port);
        return dport != nullptr;
    }

    // Ports are released before the clients they belong to, so a port is not touched after its
    // client has been let go.
    ~subs_ends()
    {
        if (sport)
            snd_seq_port_unlock(sport);
        if (dport)
            snd_seq_port_unlock(dport);
        if (sender)
            snd_seq_client_unlock(sender);
        if (receiver)
            snd_seq_client_unlock(receiver);
    }
};

// Both ends stay held by e through the permission check, the connection and the notice, and are
// released on whichever return is taken. The caller need not be one of the two ends;
// check_subscription_permission decides whether it may connect them.
int seq_ioctl_subscribe_port(snd_seq_client* client, void* arg)
{
    auto* subs = (snd_seq_port_subscribe*)arg;
    subs_ends e;
    if (!e.find(subs))
        return -EINVAL;
    if (check_subscription_permission(client, e.sport, e.dport, subs) < 0)
        return -EPERM;
    int result = snd_seq_port_connect(client, e.sender, e.sport, e.receiver, e.dport, subs);
    // Only a result of zero is announced, so subscribers do not hear of a connection that was not
    // made.
    if (!result)
        snd_seq_client_notify_subscription(SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0, subs, SNDRV_SEQ_EVENT_PORT_SUBSCRIBED);
    return result;
}

// Mirrors seq_ioctl_subscribe_port, with the same permission check, but a missing client or port
// gives -ENXIO here instead of -EINVAL.
int seq_ioctl_unsubscribe_port(snd_seq_client* client, void* arg)
{
    auto* subs = (snd_seq_port_subscribe*)arg;
    subs_ends e;
    if (!e.find(subs))
        return -ENXIO;
    if (check_subscription_permission(client, e.sport, e.dport, subs) < 0)
        return -EPERM;
    int result = snd_seq_port_disconnect(client, e.sender, e.sport, e.receiver, e.dport, subs);
    if (!result)
        snd_seq_client_notify_subscription(SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0, subs, SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED);
    return result;
}

// Allocates a queue owned by the caller and returns its number, lock state and owner in the
// record.
int seq_ioctl_create_queue(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_queue_info*)arg;
    int result = snd_seq_queue_alloc(client->number, info->locked & 1, info->flags);
    if (result < 0)
        return result;
    // The allocation returns only a number, so the queue has to be looked up again to hold it, and
    // that lookup can fail.
    snd_seq_queue* q = queueptr(result);
    if (!q)
        return -EINVAL;
    info->queue = q->queue;
    info->locked = q->locked;
    info->owner = q->owner;
    // An unnamed queue is named after its number, for example Queue-3 for queue 3. The name is
    // written into the record first, so the caller and the queue get the same one.
    if (!info->name[0])
        snprintf(info->name, sizeof(info->name), "Queue-%d", q->queue);
    copy_name(q->name, info->name, sizeof(q->name));
    queuefree(q);
    return 0;
}

int seq_ioctl_delete_queue(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_queue_info*)arg;
    return snd_seq_queue_delete(client->number, info->queue);
}

// The queue number in the record is the search key, so the lookup must come before the memset that
// wipes it; the number is then put back from the queue.
int seq_ioctl_get_queue_info(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_queue_info*)arg;
    snd_seq_queue* q = queueptr(info->queue);
    if (!q)
        return -EINVAL;
    memset(info, 0, sizeof(*info));
    info->queue = q->queue;
    info->owner = q->owner;
    info->locked = q->locked;
    strlcpy(info->name, q->name, sizeof(info->name));
    queuefree(q);
    return 0;
}

// Changes the lock state and the name of a queue. The owner named in the record must be the
// caller, so a queue cannot be given to another client this way.
int seq_ioctl_set_queue_info(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_queue_info*)arg;
    if (info->owner != client->number)
        return -EINVAL;
    if (!snd_seq_queue_check_access(info->queue, client->number))
        return -EPERM;
    if (snd_seq_queue_set_owner(info->queue, client->number, info->locked & 1) < 0)
        return -EPERM;
    // Locking a queue also marks the caller as a user of it.
    if (info->locked & 1)
        snd_seq_queue_use(info->queue, client->number, 1);
    snd_seq_queue* q = queueptr(info->queue);
    if (!q)
        return -EINVAL;
    // The queue was not held between the access check and this lookup, so its owner is compared
    // again before the name is changed.
    if (q->owner != client->number) {
        queuefree(q);
        return -EPERM;
    }
    copy_name(q->name, info->name, sizeof(q->name));
    queuefree(q);
    return 0;
}

int seq_ioctl_get_named_queue(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_queue_info*)arg;
    // The name in the record may fill its array without a terminator, and the search needs a
    // proper string, so it works on a terminated local copy.
    char name[sizeof(info->name)];
    copy_name(name, info->name, sizeof(name));
    snd_seq_queue* q = snd_seq_queue_find_name(name);
    if (!q)
        return -EINVAL;
    info->queue = q->queue;
    info->owner = q->owner;
    info->locked = q->locked;
    queuefree(q);
    return 0;
}

// Like the other queue queries, reads the queue number before clearing the record. The queue is
// held until the last field is copied, which also keeps its timer and its two event queues
// reachable.
int seq_ioctl_get_queue_status(snd_seq_client*, void* arg)
{
    auto* status = (snd_seq_queue_status*)arg;
    snd_seq_queue* q = queueptr(status->queue);
    if (!q)
        return -EINVAL;
    memset(status, 0, sizeof(*status));
    status->queue = q->queue;
    snd_seq_timer* tmr = q->timer;
    // Waiting events are split between a queue ordered by tick and one ordered by time, so 3 in
    // the first and 2 in the second are reported as 5.
    status->events = snd_seq_prioq_avail(q->tickq) + snd_seq_prioq_avail(q->timeq);
    status->time = snd_seq_timer_get_cur_time(tmr);
    status->tick = snd_seq_timer_get_cur_tick(tmr);
    status->running = tmr->running;
    status->flags = (int)q->flags;
    queuefree(q);
    return 0;
}

int seq_ioctl_get_queue_tempo(snd_seq_client*, void* arg)
{
    auto* tempo = (snd_seq_queue_tempo*)arg;
    snd_seq_queue* q = queueptr(tempo->queue);
    if (!q)
        return -EINVAL;
    memset(tempo, 0, sizeof(*tempo));
    tempo->queue = q->queue;
    snd_seq_timer* tmr = q->timer;
    tempo->tempo = tmr->tempo;
    tempo->ppq = tmr->ppq;
    tempo->skew_value = tmr->skew;
    tempo->skew_base = tmr->skew_base;
    queuefree(q);
    return 0;
}

// Shares snd_seq_set_queue_tempo with kernel callers, so the access check is made there. Positive
// results are folded to 0.
int seq_ioctl_set_queue_tempo(snd_seq_client* client, void* arg)
{
    int result = snd_seq_set_queue_tempo(client->number, (snd_seq_queue_tempo*)arg);
    return result < 0 ? result : 0;
}

int seq_ioctl_get_queue_timer(snd_seq_client*, void* arg)
{
    auto* timer = (snd_seq_queue_timer*)arg;
    snd_seq_queue* q = queueptr(timer->queue);
    if (!q)
        return -EINVAL;
    // seq_ioctl_set_queue_timer changes the type, id and resolution under this mutex, so holding
    // it here gives three values that belong together. A signal during the wait has to drop the
    // queue as well.
    if (mutex_lock_interruptible(&q->timer_mutex)) {
        queuefree(q);
        return -ERESTARTSYS;
    }
    snd_seq_timer* tmr = q->timer;
    memset(timer, 0, sizeof(*timer));
    timer->queue = q->queue;
    timer->type = tmr->type;
    // The id and resolution are filled in only for a sound core timer; for another type they stay
    // zero from the memset.
    if (tmr->type == SNDRV_SEQ_TIMER_SOUND_CORE) {
        timer->id = tmr->core_id;
        timer->resolution = (u32)tmr->preferred_resolution;
    }
    mutex_unlock(&q->timer_mutex);
    queuefree(q);
    return 0;
}

// Points a queue at another sound timer. Only the sound core type can be chosen, and the caller
// needs access to the queue.
int seq_ioctl_set_queue_timer(snd_seq_client* client, void* arg)
{
    auto* timer = (snd_seq_queue_timer*)arg;
    if (timer->type != SNDRV_SEQ_TIMER_SOUND_CORE)
        return -EINVAL;
    if (!snd_seq_queue_check_access(timer->queue, client->number))
        return -EPERM;
    snd_seq_queue* q = queueptr(timer->queue);
    if (!q)
        return -ENXIO;
    if (mutex_lock_interruptible(&q->timer_mutex)) {
        queuefree(q);
        return -ERESTARTSYS;
    }
    snd_seq_timer* tmr = q->timer;
    // The running timer is closed before its settings change and opened again after, all under
    // timer_mutex, so that it is not open with one source and described by another. The result of
    // the opening is the result of the request.
    snd_seq_queue_timer_close(timer->queue);
    tmr->type = timer->type;
    tmr->core_id = timer->id;
    tmr->preferred_resolution = timer->resolution;
    int result = snd_seq_queue_timer_open(timer->queue);
    mutex_unlock(&q->timer_mutex);
    queuefree(q);
    return result;
}

int seq_ioctl_get_queue_client(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_queue_client*)arg;
    // A negative answer means the queue could not be checked, so it becomes an error and does not
    // reach the record as a usage value.
    int used = snd_seq_queue_is_used(info->queue, client->number);
    if (used < 0)
        return -EINVAL;
    info->used = used;
    info->client = client->number;
    return 0;
}

int seq_ioctl_set_queue_client(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_queue_client*)arg;
    // A negative value leaves the usage as it is and turns the request into a plain query. In both
    // cases the record is refilled with the state now in force.
    if (info->used >= 0) {
        int err = snd_seq_queue_use(info->queue, client->number, info->used);
        if (err < 0)
            return err;
    }
    return seq_ioctl_get_queue_client(client, arg);
}

int seq_ioctl_get_client_pool(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_client_pool*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(info->client);
    if (!cptr)
        return -ENOENT;
    // The client number has been used by now, so the record can be cleared and rebuilt from the
    // client.
    memset(info, 0, sizeof(*info));
    info->client = cptr->number;
    info->output_pool = (u32)cptr->pool->size;
    info->output_room = (u32)cptr->pool->room;
    info->output_free = (u32)snd_seq_unused_cells(cptr->pool);
    if (cptr->type == SNDRV_SEQ_CLIENT_USER) {
        info->input_pool = (u32)cptr->user.fifo_pool_size;
        // Without an input FIFO the whole pool counts as free. With one, the callback below
        // replaces this figure by the count of unused cells in the pool the FIFO has at that
        // moment.
        info->input_free = info->input_pool;
        if (cptr->user.fifo)
            snd_seq_fifo_with_pool(cptr->user.fifo,
                                   [&](snd_seq_pool* pool) { info->input_free = (u32)snd_seq_unused_cells(pool); });
    }
    snd_seq_client_unlock(cptr);
    return 0;
}

// Gives the output pool a new size; the pool semaphore is held for writing.
int resize_output_pool(snd_seq_client* client, int size)
{
    // A pool that has no cells yet needs no teardown, only a new size. Otherwise it is marked
    // closing, then the client's events are taken out of the queues so that their cells come back,
    // and only then is the pool emptied.
    if (snd_seq_total_cells(client->pool) > 0) {
        snd_seq_pool_set_closing(client->pool, 1);
        snd_seq_queue_client_leave_cells(client->number);
        snd_seq_pool_done(client->pool);
    }
    // The size is set before the initialisation, which allocates for it. A failure there is handed
    // to the caller.
    client->pool->size = size;
    return snd_seq_pool_init(client->pool);
}

// Tells whether the request asks for real work on the output pool. Sizes outside 1 to
// SNDRV_SEQ_MAX_EVENTS are ignored. For a pool of size 500, a request for 500 counts as a change
// while no cells are allocated, and as none afterwards.
bool output_pool_change(snd_seq_client* client, const snd_seq_client_pool* info)
{
    return info->output_pool >= 1 && info->output_pool <= SNDRV_SEQ_MAX_EVENTS &&
           ((int)info->output_pool != client->pool->size || !snd_seq_total_cells(client->pool));
}

// Applies the output size, the input size and the output room one after the other, each only if it
// passes its own test. Values that do not pass are skipped without an error, so the record is
// refilled at the end to show the caller what is in force. A step that fails leaves the earlier
// ones in place.
int seq_ioctl_set_client_pool(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_client_pool*)arg;
    if (client->number != info->client)
        return -EINVAL;
    if (output_pool_change(client, info)) {
        // Writers waiting for a cell of the pool being replaced give up,
        // so that they let go of it; the others finish with it first.
        // Nothing else here needs the writers out of the way.
        if (snd_seq_total_cells(client->pool) > 0)
            snd_seq_pool_set_closing(client->pool, 1);
        down_write(&client->pool_sem);
        // The first test ran without the semaphore, so another thread may have made the same
        // change in the meantime; testing again avoids a needless teardown of the new pool.
        int err = output_pool_change(client, info) ? resize_output_pool(client, (int)info->output_pool) : 0;
        // Cleared even when the second test found nothing to do or the resize failed, because the
        // flag was raised before the semaphore was taken. Left set, it would keep turning writers
        // away.
        snd_seq_pool_set_closing(client->pool, 0);
        up_write(&client->pool_sem);
        if (err < 0)
            return err;
    }
    if (client->type == SNDRV_SEQ_CLIENT_USER && client->user.fifo && info->input_pool >= 1 &&
        info->input_pool <= SNDRV_SEQ_MAX_EVENTS && (int)info->input_pool != client->user.fifo_pool_size) {
        int err = snd_seq_fifo_resize(client->user.fifo, (int)info->input_pool);
        if (err < 0)
            return err;
        // Stored only after the resize has succeeded, so that seq_ioctl_get_client_pool does not
        // report a size the FIFO never got.
        client->user.fifo_pool_size = (int)info->input_pool;
    }
    if (info->output_room >= 1 && (int)info->output_room <= client->pool->size)
        client->pool->room = (int)info->output_room;
    return seq_ioctl_get_client_pool(client, arg);
}

// The input and output bits are independent and may both be set. Input is emptied as a whole,
// while for output the record is passed on to select which of this client's queued events go.
int seq_ioctl_remove_events(snd_seq_client* client, void* arg)
{
    auto* info = (snd_seq_remove_events*)arg;
    if (info->remove_mode & SNDRV_SEQ_REMOVE_INPUT) {
        if (client->type == SNDRV_SEQ_CLIENT_USER && client->user.fifo)
            snd_seq_fifo_clear(client->user.fifo);
    }
    if (info->remove_mode & SNDRV_SEQ_REMOVE_OUTPUT)
        snd_seq_queue_remove_cells(client->number, info);
    return 0;
}

int seq_ioctl_get_subscription(snd_seq_client*, void* arg)
{
    auto* subs = (snd_seq_port_subscribe*)arg;
    snd_seq_client* sender = snd_seq_client_use_ptr(subs->sender.client);
    if (!sender)
        return -EINVAL;
    snd_seq_client_port* sport = snd_seq_port_use_ptr(sender, subs->sender.port);
    if (!sport) {
        snd_seq_client_unlock(sender);
        return -EINVAL;
    }
    // The record is both the question and the answer, so the destination is copied out before the
    // lookup writes its result over it.
    snd_seq_addr dest = subs->dest;
    int result = snd_seq_port_get_subscription(&sport->c_src, &dest, subs);
    snd_seq_port_unlock(sport);
    snd_seq_client_unlock(sender);
    return result;
}

// Returns one subscription of a port, chosen by its position in the list, so a caller can step
// through them by raising the index until it gets -ENOENT.
int seq_ioctl_query_subs(snd_seq_client*, void* arg)
{
    auto* subs = (snd_seq_query_subs*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(subs->root.client);
    if (!cptr)
        return -ENXIO;
    snd_seq_client_port* port = snd_seq_port_use_ptr(cptr, subs->root.port);
    if (!port) {
        snd_seq_client_unlock(cptr);
        return -ENXIO;
    }
    // Stays the answer if the query type is neither read nor write; a valid type with no entry at
    // the index gives -ENOENT instead.
    int result = -ENXIO;
    snd_seq_port_subs_info* group = nullptr;
    if (subs->type == SNDRV_SEQ_QUERY_SUBS_READ)
        group = &port->c_src;
    else if (subs->type == SNDRV_SEQ_QUERY_SUBS_WRITE)
        group = &port->c_dest;
    if (group) {
        bool is_src = group == &port->c_src;
        // Keeps the list and its count steady during the walk, since a subscriber removed in the
        // middle would break the links being followed.
        down_read(&group->list_mutex);
        subs->num_subs = (int)group->count;
        result = -ENOENT;
        int i = 0;
        list_head* p;
        list_for_each(p, &group->list_head)
        {
            // The position is counted by walking. For index 2, the entries at positions 0 and 1
            // are skipped and the third is copied.
            if (i++ != subs->index)
                continue;
            // A subscriber has separate links for the source's list and the destination's list, so
            // the link has to match the list being walked. The address reported is the one at the
            // other end: the destination for a source list, the sender for a destination list.
            snd_seq_subscribers* s = is_src ? list_entry(p, snd_seq_subscribers, src_list)
                                            : list_entry(p, snd_seq_subscribers, dest_list);
            subs->addr = is_src ? s->info.dest : s->info.sender;
            subs->flags = s->info.flags;
            subs->queue = s->info.queue;
            result = 0;
            break;
        }
        up_read(&group->list_mutex);
    }
    snd_seq_port_unlock(port);
    snd_seq_client_unlock(cptr);
    return result;
}

// Steps to the next client in use after the one given. A negative number starts the search at 0,
// so -1 can return client 0, while 0 starts at 1. A number at or past the limit is left as it is,
// the loop does not run, and the answer is -ENOENT.
int seq_ioctl_query_next_client(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_client_info*)arg;
    if (info->client < 0)
        info->client = 0;
    else if (info->client < SNDRV_SEQ_MAX_CLIENTS)
        info->client++;
    snd_seq_client* cptr = nullptr;
    for (; info->client < SNDRV_SEQ_MAX_CLIENTS; info->client++) {
        cptr = snd_seq_client_use_ptr(info->client);
        if (cptr)
            break;
    }
    if (!cptr)
        return -ENOENT;
    get_client_info(cptr, info);
    snd_seq_client_unlock(cptr);
    return 0;
}

int seq_ioctl_query_next_port(snd_seq_client*, void* arg)
{
    auto* info = (snd_seq_port_info*)arg;
    snd_seq_client* cptr = snd_seq_client_use_ptr(info->addr.client);
    if (!cptr)
        return -ENXIO;
    // The search begins one past the given port, so passing back the last result moves on instead
    // of finding the same port again.
    info->addr.port++;
    snd_seq_client_port* port = snd_seq_port_query_nearest(cptr, info);
    if (!port) {
        snd_seq_client_unlock(cptr);
        return -ENOENT;
    }
    // The port found may have a higher number than the one searched for, so its real address is
    // stored for the caller and for the next step.
    info->addr = port->addr;
    snd_seq_get_port_info(port, info);
    snd_seq_port_unlock(port);
    snd_seq_client_unlock(cptr);
    return 0;
}

// One row of the request table. The handler gets the client that makes the request and a record in
// kernel memory, which it uses for both input and output.
struct seq_ioctl_entry {
    unsigned int cmd;
    int (*func)(snd_seq_client* client, void* arg);
    bool answers;  // a request that writes its record back though it only reads it
};

// Requests are matched by their full number, so the order has no meaning. The two rows marked true
// end in the matching get handler, and their refilled record must reach the caller although the
// number does not say so.
constexpr seq_ioctl_entry ioctl_handlers[] = {
    {SNDRV_SEQ_IOCTL_SYSTEM_INFO, seq_ioctl_system_info, false},
    {SNDRV_SEQ_IOCTL_RUNNING_MODE, seq_ioctl_running_mode, false},
    {SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, seq_ioctl_get_client_info, false},
    {SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, seq_ioctl_set_client_info, false},
    {SNDRV_SEQ_IOCTL_CREATE_PORT, seq_ioctl_create_port, false},
    {SNDRV_SEQ_IOCTL_DELETE_PORT, seq_ioctl_delete_port, false},
    {SNDRV_SEQ_IOCTL_GET_PORT_INFO, seq_ioctl_get_port_info, false},
    {SNDRV_SEQ_IOCTL_SET_PORT_INFO, seq_ioctl_set_port_info, false},
    {SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, seq_ioctl_subscribe_port, false},
    {SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT, seq_ioctl_unsubscribe_port, false},
    {SNDRV_SEQ_IOCTL_CREATE_QUEUE, seq_ioctl_create_queue, false},
    {SNDRV_SEQ_IOCTL_DELETE_QUEUE, seq_ioctl_delete_queue, false},
    {SNDRV_SEQ_IOCTL_GET_QUEUE_INFO, seq_ioctl_get_queue_info, false},
    {SNDRV_SEQ_IOCTL_SET_QUEUE_INFO, seq_ioctl_set_queue_info, false},
    {SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE, seq_ioctl_get_named_queue, false},
    {SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, seq_ioctl_get_queue_status, false},
    {SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, seq_ioctl_get_queue_tempo, false},
    {SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, seq_ioctl_set_queue_tempo, false},
    {SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER, seq_ioctl_get_queue_timer, false},
    {SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER, seq_ioctl_set_queue_timer, false},
    {SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT, seq_ioctl_get_queue_client, false},
    {SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, seq_ioctl_set_queue_client, true},
    {SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, seq_ioctl_get_client_pool, false},
    {SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, seq_ioctl_set_client_pool, true},
    {SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION, seq_ioctl_get_subscription, false},
    {SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, seq_ioctl_query_next_client, false},
    {SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, seq_ioctl_query_next_port, false},
    {SNDRV_SEQ_IOCTL_REMOVE_EVENTS, seq_ioctl_remove_events, false},
    {SNDRV_SEQ_IOCTL_QUERY_SUBS, seq_ioctl_query_subs, false},
};
// Catches a row lost or added by accident; a deliberate change to the table has to change this
// count too.
static_assert(sizeof(ioctl_handlers) / sizeof(ioctl_handlers[0]) == 29);

// Compares the whole number, direction and size included, so a known request sent with another
// record size is not found. snd_seq_ioctl depends on this when it takes the copy size from the
// number.
const seq_ioctl_entry* find_ioctl(unsigned int cmd)
{
    for (const seq_ioctl_entry& e : ioctl_handlers)
        if (e.cmd == cmd)
            return &e;
    return nullptr;
}

// Gives snd_seq_ioctl one stack buffer with the size and alignment for whichever record a handler
// expects. A handler with a new record type needs a member here.
union seq_ioctl_arg {
    snd_seq_system_info system_info;
    snd_seq_running_info running_info;
    snd_seq_client_info client_info;
    snd_seq_port_info port_info;
    snd_seq_port_subscribe port_subscribe;
    snd_seq_queue_info queue_info;
    snd_seq_queue_status queue_status;
    snd_seq_queue_tempo queue_tempo;
    snd_seq_queue_timer queue_timer;
    snd_seq_queue_client queue_client;
    snd_seq_client_pool client_pool;
    snd_seq_remove_events remove_events;
    snd_seq_query_subs query_subs;
};

// ---- File operations ----

int snd_seq_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    if (mutex_lock_interruptible(&register_mutex))
        return -ERESTARTSYS;
    snd_seq_client* client = seq_create_client1(-1, SNDRV_SEQ_DEFAULT_EVENTS);
    if (!client) {
        mutex_unlock(&register_mutex);
        return -ENOMEM;
    }
    int mode = file_flags(f);
    client->accept_input = mode & SNDRV_SEQ_LFLG_INPUT;
    client->accept_output = mode & SNDRV_SEQ_LFLG_OUTPUT;
    client->user.fifo_pool_size = SNDRV_SEQ_DEFAULT_CLIENT_EVENTS;
    // Only a file opened for reading gets a FIFO, so user.fifo is null for a write-only client,
    // and other code tests for that.
    if (client->accept_input) {
        client->user.fifo = snd_seq_fifo_new(client->user.fifo_pool_size);
        if (!client->user.fifo) {
            seq_abandon_client(client);
            mutex_unlock(&register_mutex);
            return -ENOMEM;
        }
    }
    // Counted after the last step that can fail, so no error path has to take the count back.
    snd_seq_client_count_user();
    client->type = SNDRV_SEQ_CLIENT_USER;
    mutex_unlock(&register_mutex);
    client->user.f = f;
    f->f_private = client;
    snprintf(client->name, sizeof(client->name), "Client-%d", client->number);
    // Sent when the client has its type, name and file, so that a listener who queries it at once
    // sees it complete.
    snd_seq_system_broadcast(client->number, 0, SNDRV_SEQ_EVENT_CLIENT_START);
    return 0;
}

// Takes the client out of service first, then deletes its FIFO, and frees the client last, because
// the FIFO pointer is kept inside it.
int snd_seq_release(inode*, file* f)
{
    auto* client = (snd_seq_client*)f->f_private;
    if (client) {
        f->f_private = nullptr;
        seq_free_client(client);
        if (client->user.fifo)
            snd_seq_fifo_delete(&client->user.fifo);
        kfree(client);
    }
    return 0;
}

// Delivers as many whole events as fit in the buffer. A blocking read waits only for the first
// event and then returns what is there; a buffer smaller than one event gives 0.
ssize_t snd_seq_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* client = (snd_seq_client*)f->f_private;
    if (!(file_flags(f) & SNDRV_SEQ_LFLG_INPUT))
        return -ENXIO;
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    snd_seq_fifo* fifo = client->user.fifo;
    if (!client->accept_input || !fifo)
        return -ENXIO;
    // After an overflow events are missing, so the remainder is dropped and the reader gets
    // -ENOSPC once, instead of a stream with an unseen gap.
    if (atomic_read(&fifo->overflow) > 0) {
        snd_seq_fifo_clear(fifo);
        return -ENOSPC;
    }
    snd_seq_event_cell* cell = nullptr;
    ssize_t result = 0;
    int err = 0;
    bool nonblock = f->f_flags & O_NONBLOCK;
    snd_use_lock_use(&fifo->use_lock);
    while (count >= (size_t)EVENT_SIZE) {
        err = snd_seq_fifo_cell_out(fifo, &cell, 1);
        if (err == -EAGAIN && !nonblock && result == 0) {
            // Wait without the use lock: a clear or a resize of the FIFO
            // waits for its users, and this one holds no cell yet.
            snd_use_lock_free(&fifo->use_lock);
            err = wait_event_interruptible(fifo->input_sleep, fifo_has_cells(fifo));
            // Taken again before the error test, because the loop's exit path releases it whether
            // or not the wait was interrupted.
            snd_use_lock_use(&fifo->use_lock);
            if (err < 0)
                break;
            continue;
        }
        if (err < 0)
            break;
        if (snd_seq_ev_is_variable(&cell->event)) {
            // The length word also carries flag bits that mean something only inside the kernel.
            // They are removed in a copy, so the cell keeps them for the expansion below and for a
            // possible return to the FIFO.
            snd_seq_event tmpev = cell->event;
            tmpev.data.ext.len &= ~SNDRV_SEQ_EXT_MASK;
            if (copy_to_user(buf, &tmpev, EVENT_SIZE)) {
                err = -EFAULT;
                break;
            }
            size_t room = count - EVENT_SIZE;
            // The data goes right behind the event header. The room is capped at the largest int,
            // since the length is passed as one. On success err holds the bytes used, so the event
            // takes EVENT_SIZE + err of the buffer.
            err = snd_seq_expand_var_event(&cell->event, room > 0x7fffffff ? 0x7fffffff : (int)room, buf + EVENT_SIZE,
                                           0, EVENT_SIZE);
            if (err < 0)
                break;
            result += EVENT_SIZE + err;
            buf += EVENT_SIZE + err;
            count -= EVENT_SIZE + err;
        } else {
            if (copy_to_user(buf, &cell->event, EVENT_SIZE)) {
                err = -EFAULT;
                break;
            }
            result += EVENT_SIZE;
            buf += EVENT_SIZE;
            count -= EVENT_SIZE;
        }
        snd_seq_cell_free(cell);
        // Marks that no cell is held, so the error path below does not put a freed cell back.
        cell = nullptr;
    }
    // A cell still held here was taken but not delivered in full, so it returns to the FIFO for a
    // later read. Running out of events after at least one was delivered is a normal end and not
    // an error.
    if (err < 0) {
        if (cell)
            snd_seq_fifo_cell_putback(fifo, cell);
        if (err == -EAGAIN && result > 0)
            err = 0;
    }
    snd_use_lock_free(&fifo->use_lock);
    return err < 0 ? err : result;
}

// Sends the events in the buffer one after another until less than a whole header is left. A
// variable event is followed directly by its data, so each step moves on by the header plus that
// length.
ssize_t snd_seq_write(file* f, const char* buf, size_t count, loff_t*)
{
    auto* client = (snd_seq_client*)f->f_private;
    if (!(file_flags(f) & SNDRV_SEQ_LFLG_OUTPUT))
        return -ENXIO;
    if (!client->accept_output || !client->pool)
        return -ENXIO;
    // Held for the whole write, so seq_ioctl_set_client_pool cannot replace the pool while its
    // cells are being taken.
    rwsem_read_guard g(&client->pool_sem);
    // The cells are allocated on the first write, so a client that never sends does not use memory
    // for them.
    if (client->pool->size > 0 && !snd_seq_total_cells(client->pool)) {
        if (snd_seq_pool_init(client->pool) < 0)
            return -ENOMEM;
    }
    ssize_t written = 0;
    // The answer when the buffer is too short for even one event.
    int err = -EINVAL;
    while (count >= (size_t)EVENT_SIZE) {
        snd_seq_event event;
        size_t len = EVENT_SIZE;
        if (copy_from_user(&event, buf, len)) {
            err = -EFAULT;
            break;
        }
        // Whatever source client the caller wrote is replaced by its own number, so an event
        // cannot claim to come from another client.
        event.source.client = (u8)client->number;
        if (check_event_type_and_length(&event)) {
            err = -EINVAL;
            break;
        }
        // An event of type NONE is not sent, but its bytes still count as written, so the caller
        // moves past it.
        if (event.type != SNDRV_SEQ_EVENT_NONE) {
            if (snd_seq_ev_is_reserved_type(event.type)) {
                err = -EINVAL;
                break;
            }
            if (snd_seq_ev_is_variable(&event)) {
                u32 extlen = event.data.ext.len & ~SNDRV_SEQ_EXT_MASK;
                // The data must lie within this write. If the buffer holds one header and 10
                // bytes, a length of 10 passes and 11 is refused.
                if ((size_t)extlen + len > count) {
                    err = -EINVAL;
                    break;
                }
                // The flags and the pointer given by the caller are thrown away: the data is taken
                // from the buffer just behind the header and marked as a user address, so that it
                // is read as user memory.
                event.data.ext.len = extlen | SNDRV_SEQ_EXT_USRPTR;
                event.data.ext.ptr = (char*)buf + EVENT_SIZE;
                len += extlen;
            }
            err = snd_seq_client_enqueue_event(client, &event, f, !(f->f_flags & O_NONBLOCK), 0, 0);
            if (err < 0)
                break;
        }
        count -= len;
        buf += len;
        written += (ssize_t)len;
    }
    // If some events were sent, their byte count is returned and the error is left out. The caller
    // can tell from the short count where to go on.
    return written ? written : err;
}

// Reports readiness only for the directions the file was opened with.
unsigned int snd_seq_poll(file* f, poll_table* wait)
{
    auto* client = (snd_seq_client*)f->f_private;
    unsigned int mask = 0;
    int flags = file_flags(f);
    if ((flags & SNDRV_SEQ_LFLG_INPUT) && client->user.fifo) {
        if (snd_seq_fifo_poll_wait(client->user.fifo, f, wait))
            mask |= POLLIN | POLLRDNORM;
    }
    if (flags & SNDRV_SEQ_LFLG_OUTPUT) {
        // A pool without cells counts as writable, because the next write allocates it; there
        // would be nothing to wake a waiter before that.
        if (!snd_seq_total_cells(client->pool) || snd_seq_pool_poll_wait(client->pool, f, wait))
            mask |= POLLOUT;
    }
    return mask;
}

// Runs a request from user space on a kernel copy of its record, so handlers do not touch user
// memory through arg.
long snd_seq_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* client = (snd_seq_client*)f->f_private;
    if (!client)
        return -ENXIO;
    void* argp = (void*)arg;
    if (!argp)
        return -EFAULT;
    // These two answer with a plain int and need no record, so they are handled ahead of the
    // table.
    switch (cmd) {
    case SNDRV_SEQ_IOCTL_PVERSION:
        return put_user(SNDRV_SEQ_VERSION, (int*)argp) ? -EFAULT : 0;
    case SNDRV_SEQ_IOCTL_CLIENT_ID:
        return put_user(client->number, (int*)argp) ? -EFAULT : 0;
    }
    const seq_ioctl_entry* e = find_ioctl(cmd);
    if (!e)
        return -ENOTTY;
    seq_ioctl_arg buf;
    // The number has matched a table row exactly, so this size belongs to a known request and is
    // not freely chosen by the caller.
    size_t size = ioc_size(cmd);
    static_assert(sizeof(seq_ioctl_arg) >= 188);
    // Cleared because a request that only reads copies nothing in, and its answer would otherwise
    // carry old stack contents to the user.
    memset(&buf, 0, sizeof(buf));
    if ((ioc_dir(cmd) & IOC_WRITE) && copy_from_user(&buf, argp, size))
        return -EFAULT;
    long err = e->func(client, &buf);
    // Nothing is copied back after an error, so the user's record stays as it was, even if the
    // handler had begun to change its copy.
    if (err >= 0 && ((ioc_dir(cmd) & IOC_READ) || e->answers) && copy_to_user(argp, &buf, size))
        return -EFAULT;
    return err;
}

const file_operations snd_seq_f_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = snd_seq_read,
    .write = snd_seq_write,
    .poll = snd_seq_poll,
    .unlocked_ioctl = snd_seq_ioctl,
    .open = snd_seq_open,
    .release = snd_seq_release,
};

// The entries are kept for snd_seq_info_done to free. One is null if its file could not be
// created.
snd_info_entry* queues_entry;
snd_info_entry* clients_entry;
snd_info_entry* timer_entry;

snd_info_entry* create_info_entry(const char* name, void (*read)(snd_info_entry*, snd_info_buffer*))
{
    snd_info_entry* entry = snd_info_create_module_entry(THIS_MODULE, name, snd_seq_root);
    if (!entry)
        return nullptr;
    entry->content = SNDRV_INFO_CONTENT_TEXT;
    // The read function is set before the entry is registered, because the file can be opened from
    // then on.
    entry->c.text.read = read;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}

// Each step runs only if the ones before it succeeded, and the first error is returned. The
// autoload lock covers the whole sequence and is released on failure too.
int adsa_seq_init(void)
{
    snd_seq_autoload_lock();
    int err = client_init_data();
    if (err >= 0)
        err = snd_seq_queues_init();
    if (err >= 0)
        err = snd_sequencer_device_init();
    if (err >= 0)
        err = snd_seq_info_init();
    if (err >= 0)
        err = snd_seq_system_client_init();
    snd_seq_autoload_unlock();
    return err;
}
device_initcall(adsa_seq_init);

void adsa_seq_exit(void)
{
    // The system client was started last and goes first, while the queues are still there.
    snd_seq_system_client_done();
    snd_seq_info_done();
    snd_seq_queues_delete();
    snd_sequencer_device_done();
}
module_exit(adsa_seq_exit);

}  // namespace

extern "C" {

// The entrance for kernel clients. The record is already in kernel memory, so the handler works on
// it in place and takes no copy. Unlike in snd_seq_ioctl, the caller can therefore see changes
// after an error: a failed search for the next client still leaves the raised number in the
// record.
long snd_seq_ioctl_locked(snd_seq_client* client, unsigned int cmd, void* arg)
{
    if (!arg)
        return -EFAULT;
    switch (cmd) {
    case SNDRV_SEQ_IOCTL_PVERSION:
        *(int*)arg = SNDRV_SEQ_VERSION;
        return 0;
    case SNDRV_SEQ_IOCTL_CLIENT_ID:
        *(int*)arg = client->number;
        return 0;
    }
    const seq_ioctl_entry* e = find_ioctl(cmd);
    if (!e)
        return -ENOTTY;
    return e->func(client, arg);
}

// Used by both the tempo request and other kernel code, so the check that the client may control
// the queue is made here, ahead of the change.
int snd_seq_set_queue_tempo(int client, snd_seq_queue_tempo* tempo)
{
    if (!snd_seq_queue_check_access(tempo->queue, client))
        return -EPERM;
    return snd_seq_queue_timer_set_tempo(tempo->queue, client, tempo);
}
EXPORT_SYMBOL(snd_seq_set_queue_tempo);

// From this registration on the node can be opened, which is why adsa_seq_init sets up the client
// data and the queues first.
int snd_sequencer_device_init(void)
{
    if (mutex_lock_interruptible(&register_mutex))
        return -ERESTARTSYS;
    int err = snd_register_device(SNDRV_DEVICE_TYPE_SEQUENCER, nullptr, 0, &snd_seq_f_ops, nullptr, "seq");
    mutex_unlock(&register_mutex);
    return err;
}

void snd_sequencer_device_done(void) { snd_unregister_device(SNDRV_DEVICE_TYPE_SEQUENCER, nullptr, 0); }

// The files only give information, so one that cannot be created leaves a null entry and start-up
// goes on; the result is 0 in either case.
int snd_seq_info_init(void)
{
    queues_entry = create_info_entry("queues", snd_seq_info_queues_read);
    clients_entry = create_info_entry("clients", snd_seq_info_clients_read);
    timer_entry = create_info_entry("timer", snd_seq_info_timer_read);
    return 0;
}

void snd_seq_info_done(void)
{
    snd_info_free_entry(queues_entry);
    snd_info_free_entry(clients_entry);
    snd_info_free_entry(timer_entry);
    // Reset so that no pointer to a freed entry stays behind.
    queues_entry = clients_entry = timer_entry = nullptr;
}

}  // extern "C"
