// The client table and event delivery: directly to one port, to the
// subscribers of a source port, or through a queue whose dispatch pass
// hands due cells back here; and the interface kernel clients use.
#include "seq_clientmgr.h"
#include "seq_queue.h"
// moduleparam.h is included further down, so the prefix has to be set before it for
// seq_client_load to be registered under "snd_seq.".
#define MODULE_PARAM_PREFIX "snd_seq."
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kmod.h>
#include <drelm/moduleparam.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

// Held while a kernel client is created and while a client is freed. Where both locks are needed
// it is taken first, with clients_lock inside it.
mutex register_mutex = __MUTEX_INITIALIZER(register_mutex);

namespace {

constexpr int SNDRV_SEQ_LFLG_INPUT = 1, SNDRV_SEQ_LFLG_OUTPUT = 2;
constexpr int CLIENT_LOAD_SLOTS = 15;

// Number of registered clients now, and the highest that number has been. After three
// registrations and one removal cur is 2 and peak stays 3.
struct client_usage_t {
    int cur;
    int peak;
};

// Read and written together with clienttablock under clients_lock. Null and false means the number
// is free, a pointer and false means a live client, null and true means a client is being torn
// down and its number must not be reused yet.
snd_seq_client* clienttab[SNDRV_SEQ_MAX_CLIENTS];
bool clienttablock[SNDRV_SEQ_MAX_CLIENTS];
DEFINE_SPINLOCK(clients_lock);
client_usage_t client_usage;
// One-shot flags: a number or card is asked for at most once through these, so repeated lookups of
// a missing client do not keep starting module loads.
bool client_requested[SNDRV_SEQ_GLOBAL_CLIENTS];
bool card_requested[SNDRV_CARDS];

// The list ends at the first negative entry: with 3, -1, 5 only client 3 counts. Every slot needs
// an explicit -1, because a slot left out of the initializer would be 0, which is a valid client
// number.
int seq_client_load[CLIENT_LOAD_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

void usage_alloc()
{
    client_usage.cur++;
    if (client_usage.cur > client_usage.peak)
        client_usage.peak = client_usage.cur;
}

void usage_free() { client_usage.cur--; }

// Takes neither lock nor reference. The pointer stays good only while the caller holds
// clients_lock or otherwise keeps the client from being freed.
snd_seq_client* clientptr(int clientid)
{
    if (clientid < 0 || clientid >= SNDRV_SEQ_MAX_CLIENTS)
        return nullptr;
    return clienttab[clientid];
}

// Finds a client and pins it, without trying to load a module. The caller drops the reference with
// snd_seq_client_unlock.
snd_seq_client* lookup_locked(int clientid)
{
    // The reference is taken under the lock that seq_free_client uses to clear the entry. A client
    // found here is therefore counted before the teardown starts waiting for its users.
    spin_lock_irqsave_guard g(&clients_lock);
    snd_seq_client* client = clientptr(clientid);
    if (client)
        snd_use_lock_use(&client->use_lock);
    return client;
}

// Stamps the event with the current time of the given queue, as real time or as ticks, and sets
// the matching flag. It also overwrites event->queue. If the queue does not exist the event is
// left untouched.
void update_timestamp_of_queue(snd_seq_event* event, int queue, int real_time)
{
    snd_seq_queue* q = queueptr(queue);
    if (!q)
        return;
    event->queue = (u8)queue;
    event->flags &= ~SNDRV_SEQ_TIME_STAMP_MASK;
    if (real_time) {
        event->time.time = snd_seq_timer_get_cur_time(q->timer);
        event->flags |= SNDRV_SEQ_TIME_STAMP_REAL;
    } else {
        event->time.tick = snd_seq_timer_get_cur_tick(q->timer);
        event->flags |= SNDRV_SEQ_TIME_STAMP_TICK;
    }
    // Gives back the reference that queueptr took.
    queuefree(q);
}

// Returns the destination client with a reference held, or null if it is missing, takes no input
// or filters this type out.
snd_seq_client* get_event_dest_client(snd_seq_event* event)
{
    snd_seq_client* dest = snd_seq_client_use_ptr(event->dest.client);
    if (!dest)
        return nullptr;
    if (!dest->accept_input)
        goto not_accepted;
    // The bitmap counts only when the client has switched filtering on; without that flag every
    // type passes.
    if ((dest->filter & SNDRV_SEQ_FILTER_USE_EVENT) && !test_bit(event->type, dest->event_filter))
        goto not_accepted;
    return dest;
not_accepted:
    snd_seq_client_unlock(dest);
    return nullptr;
}

// Delivers to the one destination of the event, without bouncing a failure.
int deliver_single_unbounced(snd_seq_event* event, int atomic, int hop)
{
    int result = 0;
    // Read before the timestamping below, which replaces event->queue and with it the answer to
    // whether the event was direct.
    bool direct = snd_seq_ev_is_direct(event);
    snd_seq_client* dest = get_event_dest_client(event);
    // Null until the port is found, so the common exit can tell which references it has to drop.
    snd_seq_client_port* dest_port = nullptr;
    if (!dest) {
        result = -ENOENT;
        goto out;
    }
    dest_port = snd_seq_port_use_ptr(dest, event->dest.port);
    if (!dest_port) {
        result = -ENOENT;
        goto out;
    }
    if (!(dest_port->capability & SNDRV_SEQ_PORT_CAP_WRITE)) {
        result = -EPERM;
        goto out;
    }
    // Writes into the caller's event. Callers that use the event again afterwards need their own
    // copy.
    if (dest_port->timestamping)
        update_timestamp_of_queue(event, dest_port->time_queue, dest_port->time_real);
    switch (dest->type) {
    case SNDRV_SEQ_CLIENT_USER:
        // A user client gets the event through its input fifo; without a fifo there is nowhere to
        // put it.
        result = dest->user.fifo ? snd_seq_fifo_event_in(dest->user.fifo, event) : -ENOENT;
        break;
    case SNDRV_SEQ_CLIENT_KERNEL:
        // A kernel client is called right here, in the caller's context. The handler gets atomic
        // to know whether it may sleep, and hop to pass on if it sends events in turn.
        if (dest_port->event_input)
            result = dest_port->event_input(event, direct, dest_port->private_data, atomic, hop);
        else
            result = -ENOENT;
        break;
    default:
        result = -ENOENT;
        break;
    }
out:
    if (dest_port)
        snd_seq_port_unlock(dest_port);
    if (dest)
        snd_seq_client_unlock(dest);
    return result;
}

// Returns 0 when the sender has not asked for bounces or takes no input, so the original failure
// is then dropped. Otherwise the result is that of delivering the error event.
int bounce_error_event(snd_seq_client* client, snd_seq_event* event, int err, int atomic, int hop)
{
    if (!client || !(client->filter & SNDRV_SEQ_FILTER_BOUNCE) || !client->accept_input)
        return 0;
    snd_seq_event bounce_ev = {};
    bounce_ev.type = SNDRV_SEQ_EVENT_KERNEL_ERROR;
    bounce_ev.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
    bounce_ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
    bounce_ev.source.client = SNDRV_SEQ_CLIENT_SYSTEM;
    bounce_ev.source.port = SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE;
    bounce_ev.dest.client = (u8)client->number;
    bounce_ev.dest.port = event->source.port;
    bounce_ev.data.quote.origin = event->dest;
    bounce_ev.data.quote.event = event;
    // The error travels as a positive number: -ENOENT, which is -2, is sent as 2.
    bounce_ev.data.quote.value = (u16)-err;
    // Uses the unbounced call, so an error event that cannot be delivered does not produce another
    // one; it is only counted in event_lost.
    int result = deliver_single_unbounced(&bounce_ev, atomic, hop + 1);
    if (result < 0)
        client->event_lost++;
    return result;
}

// A failed queued event goes back to its sender as an error event.
int snd_seq_deliver_single_event(snd_seq_client* client, snd_seq_event* event, int atomic, int hop)
{
    // Evaluated before delivery, since delivery may change event->queue. The sender of a direct
    // event is still in the call and gets the error as the return value; for a queued event that
    // call is long over.
    bool direct = snd_seq_ev_is_direct(event);
    int result = deliver_single_unbounced(event, atomic, hop);
    if (result < 0 && !direct)
        result = bounce_error_event(client, event, result, atomic, hop);
    return result;
}

int deliver_to_subscribers(snd_seq_client* client, snd_seq_event* event, int atomic, int hop)
{
    snd_seq_client_port* src_port = snd_seq_port_use_ptr(client, event->source.port);
    if (!src_port)
        return -EINVAL;
    // Each delivery changes the destination and possibly the queue, time and flags. The copy is
    // put back before the next subscriber and before returning, so each one starts from the
    // original event.
    snd_seq_event event_saved = *event;
    snd_seq_port_subs_info* grp = &src_port->c_src;
    unsigned long flags = 0;
    // The list has a spinning lock for atomic callers and a sleeping one for the rest. Readers
    // hold just one of them, so code that changes the list must hold both. The lock stays held
    // across the deliveries, so in atomic mode receivers run with interrupts off and must not
    // sleep.
    if (atomic)
        read_lock_irqsave(&grp->list_lock, flags);
    else
        down_read(&grp->list_mutex);
    int err = 0, num_ev = 0;
    for (snd_seq_subscribers* subs : list_entries(&grp->list_head, &snd_seq_subscribers::src_list)) {
        event->dest = subs->info.dest;
        if (subs->info.flags & SNDRV_SEQ_PORT_SUBS_TIMESTAMP)
            update_timestamp_of_queue(event, subs->info.queue, subs->info.flags & SNDRV_SEQ_PORT_SUBS_TIME_REAL);
        err = snd_seq_deliver_single_event(client, event, atomic, hop);
        if (err < 0)
            break;
        num_ev++;
        *event = event_saved;
    }
    if (atomic)
        read_unlock_irqrestore(&grp->list_lock, flags);
    else
        up_read(&grp->list_mutex);
    *event = event_saved;
    snd_seq_port_unlock(src_port);
    // With three subscribers served the result is 3, and with none it is 0, which is not an error.
    return err < 0 ? err : num_ev;
}

// Kernel-client enqueue shared by the blocking and non-blocking calls.
int kernel_client_enqueue(int client, snd_seq_event* ev, file* f, int blocking, int atomic, int hop)
{
    // An empty event is accepted and dropped before anything else is looked at.
    if (ev->type == SNDRV_SEQ_EVENT_NONE)
        return 0;
    // This type is reserved for the error events built in bounce_error_event, so a client cannot
    // send one itself.
    if (ev->type == SNDRV_SEQ_EVENT_KERNEL_ERROR)
        return -EINVAL;
    // Overwrites whatever the caller filled in, so an event always carries the number of the
    // client it was sent through.
    ev->source.client = (u8)client;
    if (check_event_type_and_length(ev))
        return -EINVAL;
    snd_seq_client* cptr = snd_seq_client_use_ptr(client);
    if (!cptr)
        return -EINVAL;
    int result;
    if (!cptr->accept_output)
        result = -EPERM;
    else
        result = snd_seq_client_enqueue_event(cptr, ev, f, blocking, atomic, hop);
    snd_seq_client_unlock(cptr);
    return result;
}

// Prints one line such as "Connecting To: 128:0, 129:1[r:0]", where r or t tells real time from
// ticks and the number after it is the queue. An empty list prints nothing, not even the heading.
void snd_seq_info_dump_subscribers(snd_info_buffer* buffer, snd_seq_port_subs_info* group, int is_src, const char* msg)
{
    down_read(&group->list_mutex);
    if (list_empty(&group->list_head)) {
        up_read(&group->list_mutex);
        return;
    }
    snd_iprintf(buffer, "%s", msg);
    int count = 0;
    list_head* p;
    list_for_each(p, &group->list_head)
    {
        // A subscription is linked into two lists, one at each end, so the member used to get back
        // to the entry must match the list being walked.
        snd_seq_subscribers* s = is_src ? list_entry(p, snd_seq_subscribers, src_list)
                                        : list_entry(p, snd_seq_subscribers, dest_list);
        if (count++)
            snd_iprintf(buffer, ", ");
        snd_seq_addr a = is_src ? s->info.dest : s->info.sender;
        snd_iprintf(buffer, "%d:%d", a.client, a.port);
        if (s->info.flags & SNDRV_SEQ_PORT_SUBS_TIMESTAMP)
            snd_iprintf(buffer, "[%c:%d]", (s->info.flags & SNDRV_SEQ_PORT_SUBS_TIME_REAL) ? 'r' : 't', s->info.queue);
        if (group->exclusive)
            snd_iprintf(buffer, "[ex]");
    }
    up_read(&group->list_mutex);
    snd_iprintf(buffer, "\n");
}

// Gives '-' without the basic capability, the lower-case letter with it alone, and the upper-case
// letter when subscribing is allowed too. A port that can be read but not subscribed to shows 'r'.
char flag_char(unsigned cap, unsigned bit, unsigned subs_bit, char upper, char lower)
{
    if (!(cap & bit))
        return '-';
    return (cap & subs_bit) ? upper : lower;
}

void snd_seq_info_dump_ports(snd_info_buffer* buffer, snd_seq_client* client)
{
    mutex_guard g(&client->ports_mutex);
    for (snd_seq_client_port* p : list_entries(&client->ports_list_head, &snd_seq_client_port::list)) {
        snd_iprintf(buffer, "  Port %3d : \"%s\" (%c%c%c%c)\n", p->addr.port, p->name,
                    flag_char(p->capability, SNDRV_SEQ_PORT_CAP_READ, SNDRV_SEQ_PORT_CAP_SUBS_READ, 'R', 'r'),
                    flag_char(p->capability, SNDRV_SEQ_PORT_CAP_WRITE, SNDRV_SEQ_PORT_CAP_SUBS_WRITE, 'W', 'w'),
                    (p->capability & SNDRV_SEQ_PORT_CAP_NO_EXPORT) ? '-' : 'e',
                    (p->capability & SNDRV_SEQ_PORT_CAP_DUPLEX) ? 'X' : '-');
        snd_seq_info_dump_subscribers(buffer, &p->c_src, 1, "    Connecting To: ");
        snd_seq_info_dump_subscribers(buffer, &p->c_dest, 0, "    Connected From: ");
    }
}

}  // namespace

// No counter is passed for the number of values given, which is why readers of the array rely on
// the negative end mark. The mode makes it read-only at run time.
module_param_array(seq_client_load, int, nullptr, 0444);

extern "C" {

// Forgets every entry without freeing anything, so it has to run before the first client is
// created.
int client_init_data(void)
{
    spin_lock_irqsave_guard g(&clients_lock);
    for (int c = 0; c < SNDRV_SEQ_MAX_CLIENTS; c++) {
        clienttab[c] = nullptr;
        clienttablock[c] = false;
    }
    return 0;
}

// Counts a client that was not made by snd_seq_create_kernel_client, which does its own counting.
// seq_free_client takes the count back for both types.
void snd_seq_client_count_user(void) { usage_alloc(); }

int snd_seq_client_count(void) { return client_usage.cur; }

// Undoes seq_create_client1 and frees the client itself. It neither lowers client_usage nor waits
// for users, so it is meant for a client that has not been counted and that nobody else holds.
void seq_abandon_client(snd_seq_client* client)
{
    {
        spin_lock_irqsave_guard g(&clients_lock);
        clienttablock[client->number] = false;
        clienttab[client->number] = nullptr;
    }
    snd_seq_pool_delete(&client->pool);
    kfree(client);
}

// Looks a client up and pins it, trying to load the module or card behind a missing number and
// then looking again. On success the caller must call snd_seq_client_unlock.
snd_seq_client* snd_seq_client_use_ptr(int clientid)
{
    if (clientid < 0 || clientid >= SNDRV_SEQ_MAX_CLIENTS)
        return nullptr;
    {
        spin_lock_irqsave_guard g(&clients_lock);
        snd_seq_client* client = clientptr(clientid);
        if (client) {
            snd_use_lock_use(&client->use_lock);
            return client;
        }
        // The number is being torn down, so loading a module for it now would be pointless.
        if (clienttablock[clientid])
            return nullptr;
    }
    // Loading modules sleeps. That is also why the block above ends, and releases the spinlock,
    // before this point.
    if (in_interrupt())
        return nullptr;
    if (clientid < SNDRV_SEQ_GLOBAL_CLIENTS) {
        if (!client_requested[clientid]) {
            // Set before the request, so a lookup of the same number made while the module loads
            // does not ask for it again.
            client_requested[clientid] = true;
            for (int idx = 0; idx < CLIENT_LOAD_SLOTS; idx++) {
                if (seq_client_load[idx] < 0)
                    break;
                if (seq_client_load[idx] == clientid) {
                    request_module("snd-seq-client-%i", clientid);
                    break;
                }
            }
        }
    } else if (clientid < SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN) {
        // Reverses the numbering in snd_seq_create_kernel_client: GLOBAL_CLIENTS + 2 *
        // CLIENTS_PER_CARD + 1 gives card 2.
        int card = (clientid - SNDRV_SEQ_GLOBAL_CLIENTS) / SNDRV_SEQ_CLIENTS_PER_CARD;
        if (card < snd_ecards_limit && card < SNDRV_CARDS) {
            if (!card_requested[card]) {
                card_requested[card] = true;
                snd_request_card(card);
            }
            snd_seq_device_load_drivers();
        }
    }
    // A second lookup, as loading may have registered the client. Dynamic numbers get here without
    // any load attempt.
    return lookup_locked(clientid);
}

// Allocates a client and enters it in the table. A negative index picks the first free dynamic
// number; any other index gets exactly that number or fails, with no fallback. Null covers both
// lack of memory and a taken number.
snd_seq_client* seq_create_client1(int client_index, int poolsize)
{
    auto* client = (snd_seq_client*)kzalloc(sizeof(snd_seq_client), GFP_KERNEL);
    if (!client)
        return nullptr;
    client->pool = snd_seq_pool_new(poolsize);
    if (!client->pool) {
        kfree(client);
        return nullptr;
    }
    // The type stays NONE until the caller sets it. Together with the zeroed accept flags this
    // keeps events away from a client that is only half set up.
    client->type = SNDRV_SEQ_CLIENT_NONE;
    snd_use_lock_init(&client->use_lock);
    rwlock_init(&client->ports_lock);
    mutex_init(&client->ports_mutex);
    init_rwsem(&client->pool_sem);
    INIT_LIST_HEAD(&client->ports_list_head);
    {
        // Other CPUs can find the client as soon as it is in the table, so its locks and port list
        // are initialized before this. Search and assignment share one lock hold, so two creators
        // cannot get the same number.
        spin_lock_irqsave_guard g(&clients_lock);
        if (client_index < 0) {
            for (int c = SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN; c < SNDRV_SEQ_MAX_CLIENTS; c++) {
                if (clienttab[c] || clienttablock[c])
                    continue;
                clienttab[client->number = c] = client;
                return client;
            }
        } else if (client_index < SNDRV_SEQ_MAX_CLIENTS && !clienttab[client_index] && !clienttablock[client_index]) {
            clienttab[client->number = client_index] = client;
            return client;
        }
    }
    snd_seq_pool_delete(&client->pool);
    kfree(client);
    return nullptr;
}

static_assert(SNDRV_SEQ_LFLG_INPUT == 1 && SNDRV_SEQ_LFLG_OUTPUT == 2);

// Takes the client out of service but leaves the structure itself to the caller, because the
// broadcast at the end still reads client->number.
void seq_free_client(snd_seq_client* client)
{
    {
        mutex_guard g(&register_mutex);
        switch (client->type) {
        case SNDRV_SEQ_CLIENT_NONE:
            printk(KERN_WARNING "Seq: Trying to free unused client %d\n", client->number);
            break;
        case SNDRV_SEQ_CLIENT_USER:
        case SNDRV_SEQ_CLIENT_KERNEL: {
            snd_seq_delete_all_ports(client);
            // A note being dispatched on another CPU cannot put its
            // note-off back on a queue once the cells have been cleared.
            snd_seq_pool_set_closing(client->pool, 1);
            snd_seq_queue_client_leave(client->number);
            {
                // From here no new reference can be taken, while the lock flag keeps the number
                // from being given to another client.
                spin_lock_irqsave_guard lg(&clients_lock);
                clienttablock[client->number] = true;
                clienttab[client->number] = nullptr;
            }
            // Waits for those who found the client earlier to let go. It has to follow the
            // clearing of the entry, or new users could keep arriving.
            snd_use_lock_sync_helper(&client->use_lock);
            // Works by number, so it must come before the number is released; otherwise it could
            // hit a new client with the same one.
            snd_seq_queue_client_termination(client->number);
            if (client->pool)
                snd_seq_pool_delete(&client->pool);
            {
                spin_lock_irqsave_guard lg(&clients_lock);
                // Only now may seq_create_client1 hand the number out again.
                clienttablock[client->number] = false;
            }
            usage_free();
            break;
        }
        default:
            printk(KERN_ERR "Seq: Trying to free client %d with undefined type = %d\n", client->number, client->type);
        }
    }
    snd_seq_system_broadcast(client->number, 0, SNDRV_SEQ_EVENT_CLIENT_EXIT);
}

// Returns 0 if the length flag of the event fits its type, otherwise -EINVAL.
int check_event_type_and_length(snd_seq_event* ev)
{
    switch (snd_seq_ev_length_type(ev)) {
    case SNDRV_SEQ_EVENT_LENGTH_FIXED:
        if (snd_seq_ev_is_variable_type(ev->type))
            return -EINVAL;
        break;
    case SNDRV_SEQ_EVENT_LENGTH_VARIABLE:
        if (!snd_seq_ev_is_variable_type(ev->type) || (ev->data.ext.len & ~SNDRV_SEQ_EXT_MASK) == ~SNDRV_SEQ_EXT_MASK)
            return -EINVAL;
        break;
    case SNDRV_SEQ_EVENT_LENGTH_VARUSR:
        // This kind of event may only be delivered at once, never put on a queue.
        if (!snd_seq_ev_is_direct(ev))
            return -EINVAL;
        break;
    }
    return 0;
}

// Entry for delivery to one port or to all subscribers of the source port.
int snd_seq_deliver_event(snd_seq_client* client, snd_seq_event* event, int atomic, int hop)
{
    // Counts how often an event has been passed on, so that clients forwarding to each other in a
    // ring come to an end. A call with hop at SNDRV_SEQ_MAX_HOPS - 1 already fails with -EMLINK.
    hop++;
    if (hop >= SNDRV_SEQ_MAX_HOPS)
        return -EMLINK;
    if (event->queue == SNDRV_SEQ_ADDRESS_SUBSCRIBERS || event->dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
        return deliver_to_subscribers(client, event, atomic, hop);
    return snd_seq_deliver_single_event(client, event, atomic, hop);
}

// Delivers a due cell and takes over its ownership: on every path the cell is either freed or back
// on a queue. For a note the result is that of the note-on.
int snd_seq_dispatch_event(snd_seq_event_cell* cell, int atomic, int hop)
{
    snd_seq_client* client = snd_seq_client_use_ptr(cell->event.source.client);
    if (!client) {
        snd_seq_cell_free(cell);
        return -EINVAL;
    }
    int result;
    if (cell->event.type == SNDRV_SEQ_EVENT_NOTE) {
        // The note-on goes out as a copy, since delivery may rewrite the destination and the time.
        // The cell keeps its own due time, from which the note-off is worked out below.
        snd_seq_event tmpev = cell->event;
        tmpev.type = SNDRV_SEQ_EVENT_NOTEON;
        result = snd_seq_deliver_event(client, &tmpev, atomic, hop);
        // The cell comes back as the note-off, due after the duration.
        snd_seq_event* ev = &cell->event;
        ev->type = SNDRV_SEQ_EVENT_NOTEOFF;
        ev->flags |= SNDRV_SEQ_PRIORITY_HIGH;
        u32 duration = ev->data.note.duration;
        if (snd_seq_ev_is_real(ev)) {
            // The duration is in milliseconds here. Starting at 10 s and 700000000 ns, 2500 adds
            // 500000000 ns, making 1200000000; the seconds grow by 2 plus a carry of 1 to 13, and
            // 200000000 ns remain. The carry must be taken before the remainder.
            ev->time.time.tv_nsec += 1000000u * (duration % 1000);
            ev->time.time.tv_sec += duration / 1000 + ev->time.time.tv_nsec / 1000000000u;
            ev->time.time.tv_nsec %= 1000000000u;
        } else {
            ev->time.tick += duration;
        }
        ev->data.note.velocity = ev->data.note.off_velocity;
        if (snd_seq_enqueue_event(cell, atomic, hop) < 0)
            snd_seq_cell_free(cell);
    } else {
        result = snd_seq_deliver_event(client, &cell->event, atomic, hop);
        snd_seq_cell_free(cell);
    }
    snd_seq_client_unlock(client);
    return result;
}

// Sends a direct event at once and copies any other into a cell for its queue. The caller must
// hold a reference to the client.
int snd_seq_client_enqueue_event(snd_seq_client* client, snd_seq_event* event, file* f, int blocking, int atomic,
                                 int hop)
{
    // Addressing the subscribers through the queue field means immediate delivery, so it is
    // rewritten as a direct event with the subscribers as destination.
    if (event->queue == SNDRV_SEQ_ADDRESS_SUBSCRIBERS) {
        event->dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        event->queue = SNDRV_SEQ_QUEUE_DIRECT;
    } else if (event->dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS) {
        // Only checks that the source port exists, so that a wrong port is reported now and not
        // when the event falls due. Delivery looks the port up again.
        snd_seq_client_port* src_port = snd_seq_port_use_ptr(client, event->source.port);
        if (!src_port)
            return -EINVAL;
        snd_seq_port_unlock(src_port);
    }
    if (snd_seq_ev_is_direct(event)) {
        // A note needs a queue to schedule its note-off, so it cannot be sent directly.
        if (event->type == SNDRV_SEQ_EVENT_NOTE)
            return -EINVAL;
        return snd_seq_deliver_event(client, event, atomic, hop);
    }
    if (snd_seq_queue_is_used(event->queue, client->number) <= 0)
        return -EINVAL;
    if (!snd_seq_total_cells(client->pool))
        return -ENXIO;
    (void)f;
    snd_seq_event_cell* cell;
    // The last argument asks not to wait for a free cell. An atomic caller never waits, even if it
    // came through the blocking call.
    int err = snd_seq_event_dup(client->pool, event, &cell, !blocking || atomic);
    if (err < 0)
        return err;
    err = snd_seq_enqueue_event(cell, atomic, hop);
    // A cell that was not queued still belongs to this function; once queued it is no longer
    // touched here.
    if (err < 0) {
        snd_seq_cell_free(cell);
        return err;
    }
    return 0;
}

void get_client_info(snd_seq_client* cptr, snd_seq_client_info* info)
{
    info->client = cptr->number;
    info->type = cptr->type;
    strcpy(info->name, cptr->name);
    info->filter = cptr->filter;
    info->event_lost = cptr->event_lost;
    memcpy(info->event_filter, cptr->event_filter, 32);
    info->num_ports = cptr->num_ports;
    memset(info->reserved, 0, sizeof(info->reserved));
}

void snd_seq_info_clients_read(snd_info_entry*, snd_info_buffer* buffer)
{
    snd_iprintf(buffer, "Client info\n");
    snd_iprintf(buffer, "  cur  clients : %d\n", client_usage.cur);
    snd_iprintf(buffer, "  peak clients : %d\n", client_usage.peak);
    snd_iprintf(buffer, "  max  clients : %d\n", SNDRV_SEQ_MAX_CLIENTS);
    snd_iprintf(buffer, "\n");
    for (int c = 0; c < SNDRV_SEQ_MAX_CLIENTS; c++) {
        // Uses the plain lookup so that reading the listing does not load modules for empty
        // numbers. It holds a reference and not the spinlock, because printing the ports takes a
        // mutex.
        snd_seq_client* client = lookup_locked(c);
        if (!client)
            continue;
        if (client->type == SNDRV_SEQ_CLIENT_USER || client->type == SNDRV_SEQ_CLIENT_KERNEL) {
            snd_iprintf(buffer, "Client %3d : \"%s\" [%s]\n", c, client->name,
                        client->type == SNDRV_SEQ_CLIENT_USER ? "User" : "Kernel");
            snd_seq_info_dump_ports(buffer, client);
            if (snd_seq_total_cells(client->pool) > 0) {
                snd_iprintf(buffer, "  Output pool :\n");
                snd_seq_info_pool(buffer, client->pool, "    ");
            }
            if (client->type == SNDRV_SEQ_CLIENT_USER && client->user.fifo) {
                snd_seq_fifo_with_pool(client->user.fifo, [&](snd_seq_pool* pool) {
                    if (!pool)
                        return;
                    snd_iprintf(buffer, "  Input pool :\n");
                    snd_seq_info_pool(buffer, pool, "    ");
                });
            }
        }
        snd_seq_client_unlock(client);
    }
}

// ---- Kernel clients ----

int snd_seq_create_kernel_client(snd_card* card, int client_index, const char* name_fmt, ...)
{
    if (card && client_index >= SNDRV_SEQ_CLIENTS_PER_CARD)
        return -EINVAL;
    if (!card && client_index >= SNDRV_SEQ_GLOBAL_CLIENTS)
        return -EINVAL;
    if (client_index < 0)
        return -EINVAL;
    if (mutex_lock_interruptible(&register_mutex))
        return -ERESTARTSYS;
    if (card) {
        // Index 1 on card 2 becomes GLOBAL_CLIENTS + 2 * CLIENTS_PER_CARD + 1. A card whose range
        // would reach into the dynamic numbers gets any free dynamic number through -1.
        client_index += SNDRV_SEQ_GLOBAL_CLIENTS + card->number * SNDRV_SEQ_CLIENTS_PER_CARD;
        if (client_index >= SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN)
            client_index = -1;
    }
    snd_seq_client* client = seq_create_client1(client_index, 0);
    if (!client) {
        mutex_unlock(&register_mutex);
        return -EBUSY;
    }
    usage_alloc();
    client->accept_input = true;
    client->accept_output = true;
    va_list args;
    va_start(args, name_fmt);
    vscnprintf(client->name, sizeof(client->name), name_fmt, args);
    va_end(args);
    client->type = SNDRV_SEQ_CLIENT_KERNEL;
    mutex_unlock(&register_mutex);
    // Sent once name and type are set, so a listener that looks the client up finds it complete.
    snd_seq_system_broadcast(client->number, 0, SNDRV_SEQ_EVENT_CLIENT_START);
    return client->number;
}
EXPORT_SYMBOL(snd_seq_create_kernel_client);

int snd_seq_delete_kernel_client(int client)
{
    snd_seq_client* ptr = clientptr(client);
    if (!ptr)
        return -EINVAL;
    seq_free_client(ptr);
    // seq_free_client has waited for all counted users and sent the exit event, so the memory can
    // go now.
    kfree(ptr);
    return 0;
}
EXPORT_SYMBOL(snd_seq_delete_kernel_client);

int snd_seq_kernel_client_enqueue(int client, snd_seq_event* ev, int atomic, int hop)
{
    return kernel_client_enqueue(client, ev, nullptr, 0, atomic, hop);
}
EXPORT_SYMBOL(snd_seq_kernel_client_enqueue);

int snd_seq_kernel_client_enqueue_blocking(int client, snd_seq_event* ev, file* f, int atomic, int hop)
{
    return kernel_client_enqueue(client, ev, f, 1, atomic, hop);
}
EXPORT_SYMBOL(snd_seq_kernel_client_enqueue_blocking);

// Delivers in the caller's context without using a queue, whatever ev->queue held before. The
// queue and source fields of the caller's event are overwritten.
int snd_seq_kernel_client_dispatch(int client, snd_seq_event* ev, int atomic, int hop)
{
    ev->queue = SNDRV_SEQ_QUEUE_DIRECT;
    ev->source.client = (u8)client;
    if (check_event_type_and_length(ev))
        return -EINVAL;
    snd_seq_client* cptr = snd_seq_client_use_ptr(client);
    if (!cptr)
        return -EINVAL;
    int result = cptr->accept_output ? snd_seq_deliver_event(cptr, ev, atomic, hop) : -EPERM;
    snd_seq_client_unlock(cptr);
    return result;
}
EXPORT_SYMBOL(snd_seq_kernel_client_dispatch);

// Runs a control command on behalf of the client. No reference is taken, so the caller must keep
// the client registered for the whole call.
int snd_seq_kernel_client_ctl(int clientid, unsigned int cmd, void* arg)
{
    snd_seq_client* client = clientptr(clientid);
    if (!client)
        return -ENXIO;
    return (int)snd_seq_ioctl_locked(client, cmd, arg);
}
EXPORT_SYMBOL(snd_seq_kernel_client_ctl);

int snd_seq_kernel_client_write_poll(int clientid, file* f, poll_table* wait)
{
    snd_seq_client* client = clientptr(clientid);
    if (!client)
        return -ENXIO;
    // A pool without cells has nothing to wait for, so the poll table is not used.
    if (!snd_seq_total_cells(client->pool))
        return 1;
    return snd_seq_pool_poll_wait(client->pool, f, wait);
}
EXPORT_SYMBOL(snd_seq_kernel_client_write_poll);

}  // extern "C"
