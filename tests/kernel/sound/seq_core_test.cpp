// The sequencer's inner mechanisms: priority-queue ordering, cell pools and
// chained variable data, the input FIFO, the queue timer's clocks, kernel
// clients forwarding events, a note-off kept out of a pool being replaced,
// and the sequencer-device registry with its requests for back-end modules.
#include "../../../sound/core/seq/seq_clientmgr.h"
#include "../../../sound/core/seq/seq_queue.h"
#include "../proc/proc_test_util.h"
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/kthread.h>
#include <drelm/path.h>
#include <drelm/sched.h>
#include <drelm/timer.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

snd_seq_event tick_event(u32 tick, bool prior, u8 tag)
{
    snd_seq_event ev = {};
    ev.type = SNDRV_SEQ_EVENT_NOTEON;
    ev.flags = prior ? SNDRV_SEQ_PRIORITY_HIGH : 0;
    ev.time.tick = tick;
    ev.tag = (s8)tag;
    return ev;
}

KTEST_STAGE(KTEST_LATE, snd_seq, prioq_orders_by_time_priority_and_arrival)
{
    struct row {
        u32 tick;
        bool prior;
    };
    // Arrival order is the tag; the expected output order follows.
    constexpr row in[] = {{10, false}, {10, true}, {10, false}, {5, false}, {20, false}, {5, true}, {0, false}};
    constexpr u8 want[] = {6, 5, 3, 1, 0, 2, 4};
    snd_seq_pool* pool = snd_seq_pool_new(16);
    KASSERT_TRUE(pool);
    KASSERT_EQ(snd_seq_pool_init(pool), 0);
    snd_seq_prioq* q = snd_seq_prioq_new();
    KASSERT_TRUE(q);
    for (u8 k = 0; k < sizeof(in) / sizeof(in[0]); k++) {
        snd_seq_event ev = tick_event(in[k].tick, in[k].prior, k);
        snd_seq_event_cell* cell;
        KASSERT_EQ(snd_seq_event_dup(pool, &ev, &cell, 1), 0);
        KEXPECT_EQ(snd_seq_prioq_cell_in(q, cell), 0);
    }
    KEXPECT_EQ(snd_seq_prioq_avail(q), 7);
    // Only what is due comes out.
    snd_seq_timestamp due = {};
    due.tick = 4;
    snd_seq_event_cell* first = snd_seq_prioq_cell_out(q, &due);
    KASSERT_TRUE(first);
    KEXPECT_EQ(first->event.tag, 6);
    KEXPECT_TRUE(snd_seq_prioq_cell_out(q, &due) == nullptr);
    snd_seq_cell_free(first);
    for (u8 k = 1; k < sizeof(want); k++) {
        snd_seq_event_cell* cell = snd_seq_prioq_cell_out(q);
        KASSERT_TRUE(cell);
        KEXPECT_EQ((u8)cell->event.tag, want[k]);
        snd_seq_cell_free(cell);
    }
    KEXPECT_TRUE(snd_seq_prioq_cell_out(q) == nullptr);
    snd_seq_prioq_delete(&q);
    KEXPECT_EQ(atomic_read(&pool->counter), 0);
    snd_seq_pool_delete(&pool);
}

KTEST_STAGE(KTEST_LATE, snd_seq, prioq_removal_by_filter)
{
    // Five queued events of client 7 (one of client 8); each row removes
    // those matching its mode and leaves a bit mask of the survivors.
    struct event_row {
        u8 client, type, channel, dest_port;
        u32 tick;
        s8 tag;
    };
    constexpr event_row events[] = {
        {7, SNDRV_SEQ_EVENT_NOTEON, 1, 0, 10, 0},     {7, SNDRV_SEQ_EVENT_NOTEOFF, 1, 0, 20, 0},
        {7, SNDRV_SEQ_EVENT_NOTEON, 2, 1, 30, 5},     {7, SNDRV_SEQ_EVENT_SYSEX, 0, 1, 40, 5},
        {7, SNDRV_SEQ_EVENT_CONTROLLER, 2, 0, 50, 0}, {8, SNDRV_SEQ_EVENT_NOTEON, 1, 0, 10, 0},
    };
    struct removal_row {
        u32 mode;
        u32 tick;
        u8 port, channel;
        int type;
        s8 tag;
        unsigned survivors;
    };
    constexpr u32 TICK = SNDRV_SEQ_REMOVE_TIME_TICK;
    constexpr removal_row rows[] = {
        {0, 0, 0, 0, 0, 0, 0x20},
        {SNDRV_SEQ_REMOVE_DEST, 0, 1, 0, 0, 0, 0x33},
        {SNDRV_SEQ_REMOVE_DEST_CHANNEL, 0, 0, 2, 0, 0, 0x2b},
        {SNDRV_SEQ_REMOVE_TIME_BEFORE | TICK, 30, 0, 0, 0, 0, 0x3c},
        {SNDRV_SEQ_REMOVE_TIME_AFTER | TICK, 30, 0, 0, 0, 0, 0x23},
        {SNDRV_SEQ_REMOVE_TIME_BEFORE | SNDRV_SEQ_REMOVE_TIME_AFTER | TICK, 30, 0, 0, 0, 0, 0x3f},
        {SNDRV_SEQ_REMOVE_EVENT_TYPE, 0, 0, 0, SNDRV_SEQ_EVENT_NOTEON, 0, 0x3a},
        {SNDRV_SEQ_REMOVE_IGNORE_OFF, 0, 0, 0, 0, 0, 0x22},
        {SNDRV_SEQ_REMOVE_TAG_MATCH, 0, 0, 0, 0, 5, 0x33},
    };
    snd_seq_pool* pool = snd_seq_pool_new(8);
    KASSERT_TRUE(pool);
    KASSERT_EQ(snd_seq_pool_init(pool), 0);
    for (const removal_row& r : rows) {
        snd_seq_prioq* q = snd_seq_prioq_new();
        KASSERT_TRUE(q);
        for (u8 k = 0; k < sizeof(events) / sizeof(events[0]); k++) {
            snd_seq_event ev = tick_event(events[k].tick, false, k);
            ev.type = events[k].type;
            ev.source.client = events[k].client;
            ev.dest.port = events[k].dest_port;
            ev.data.note.channel = events[k].channel;
            ev.tag = events[k].tag;
            if (ev.type == SNDRV_SEQ_EVENT_SYSEX) {
                ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
                ev.data.ext.len = 0;
            }
            snd_seq_event_cell* cell;
            KASSERT_EQ(snd_seq_event_dup(pool, &ev, &cell, 1), 0);
            KASSERT_EQ(snd_seq_prioq_cell_in(q, cell), 0);
        }
        snd_seq_remove_events info = {};
        info.remove_mode = r.mode;
        info.time.tick = r.tick;
        info.dest.port = r.port;
        info.channel = r.channel;
        info.type = r.type;
        info.tag = r.tag;
        snd_seq_prioq_remove_events(q, 7, &info);
        // Survivors are known by sender and tick.
        unsigned survivors = 0;
        while (snd_seq_event_cell* cell = snd_seq_prioq_cell_out(q)) {
            survivors |= cell->event.source.client == 8 ? 0x20u : 1u << (cell->event.time.tick / 10 - 1);
            snd_seq_cell_free(cell);
        }
        KEXPECT_EQ(survivors, r.survivors);
        snd_seq_prioq_delete(&q);
    }
    KEXPECT_EQ(atomic_read(&pool->counter), 0);
    snd_seq_pool_delete(&pool);
}

KTEST_STAGE(KTEST_LATE, snd_seq, pool_cells_and_chained_data)
{
    snd_seq_pool* pool = snd_seq_pool_new(6);
    KASSERT_TRUE(pool);
    KASSERT_EQ(snd_seq_pool_init(pool), 0);
    KEXPECT_EQ(pool->room, 3);
    char data[100];
    for (int k = 0; k < 100; k++)
        data[k] = (char)k;
    snd_seq_event ev = {};
    ev.type = SNDRV_SEQ_EVENT_SYSEX;
    ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    ev.data.ext.len = 100;
    ev.data.ext.ptr = data;
    // 100 bytes take a head and four chained cells.
    snd_seq_event_cell* cell;
    KASSERT_EQ(snd_seq_event_dup(pool, &ev, &cell, 1), 0);
    KEXPECT_EQ(atomic_read(&pool->counter), 5);
    KEXPECT_EQ(cell->event.data.ext.len, 100u | SNDRV_SEQ_EXT_CHAINED);
    char out[112];
    memset(out, 0x55, sizeof(out));
    KEXPECT_EQ(snd_seq_expand_var_event(&cell->event, sizeof(out), out, 1, 28), 112);
    KEXPECT_EQ(memcmp(out, data, 100), 0);
    KEXPECT_EQ(snd_seq_expand_var_event(&cell->event, 111, out, 1, 28), -EAGAIN);
    // One cell is left: a second copy fails without waiting.
    snd_seq_event_cell* other;
    KEXPECT_EQ(snd_seq_event_dup(pool, &ev, &other, 1), -EAGAIN);
    KEXPECT_EQ(atomic_read(&pool->counter), 5);
    snd_seq_cell_free(cell);
    KEXPECT_EQ(atomic_read(&pool->counter), 0);
    // Data needing as many cells as the pool holds never fits.
    ev.data.ext.len = 6 * 28;
    KEXPECT_EQ(snd_seq_event_dup(pool, &ev, &other, 1), -ENOMEM);
    // A 30-byte block expands to 56 bytes with 28-byte alignment.
    ev.data.ext.len = 30;
    KEXPECT_EQ(snd_seq_expand_var_event(&ev, 56, out, 1, 28), 56);
    KEXPECT_EQ(snd_seq_expand_var_event(&ev, 55, out, 1, 28), -EAGAIN);
    ev.flags = 0;
    KEXPECT_EQ(snd_seq_expand_var_event(&ev, 56, out, 1, 28), -EINVAL);
    KEXPECT_GE(pool->event_alloc_failures, 1);
    snd_seq_pool_delete(&pool);
    KEXPECT_TRUE(pool == nullptr);
}

KTEST_STAGE(KTEST_LATE, snd_seq, fifo_overflow_and_putback)
{
    snd_seq_fifo* f = snd_seq_fifo_new(2);
    KASSERT_TRUE(f);
    snd_seq_event a = tick_event(1, false, 1), b = tick_event(2, false, 2), c = tick_event(3, false, 3);
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &a), 0);
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &b), 0);
    // Exhausted: EAGAIN, not an overflow.
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &c), -EAGAIN);
    KEXPECT_EQ(atomic_read(&f->overflow), 0);
    snd_seq_event_cell* cell;
    KASSERT_EQ(snd_seq_fifo_cell_out(f, &cell, 1), 0);
    KEXPECT_EQ(cell->event.tag, 1);
    snd_seq_fifo_cell_putback(f, cell);
    KASSERT_EQ(snd_seq_fifo_cell_out(f, &cell, 1), 0);
    KEXPECT_EQ(cell->event.tag, 1);
    snd_seq_cell_free(cell);
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &c), 0);
    KASSERT_EQ(snd_seq_fifo_cell_out(f, &cell, 1), 0);
    KEXPECT_EQ(cell->event.tag, 2);
    // A cell put back into an emptied FIFO comes first, then later arrivals.
    snd_seq_event_cell* last;
    KASSERT_EQ(snd_seq_fifo_cell_out(f, &last, 1), 0);
    snd_seq_fifo_cell_putback(f, cell);
    KEXPECT_EQ(snd_seq_fifo_cell_out(f, &cell, 1), 0);
    KEXPECT_EQ(cell->event.tag, 2);
    snd_seq_cell_free(cell);
    KEXPECT_EQ(snd_seq_fifo_cell_out(f, &cell, 1), -EAGAIN);
    snd_seq_cell_free(last);
    // Too much data for the pool: ENOMEM, counted as an overflow.
    snd_seq_event big = {};
    big.type = SNDRV_SEQ_EVENT_SYSEX;
    big.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    char data[60] = {};
    big.data.ext.len = sizeof(data);
    big.data.ext.ptr = data;
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &big), -ENOMEM);
    KEXPECT_EQ(atomic_read(&f->overflow), 1);
    KEXPECT_EQ(snd_seq_fifo_resize(f, 8), 0);
    KEXPECT_EQ(snd_seq_fifo_event_in(f, &big), 0);
    KEXPECT_EQ(f->cells, 1);
    snd_seq_fifo_delete(&f);
}

KTEST_STAGE(KTEST_LATE, snd_seq, queue_timer_clocks)
{
    int qn = snd_seq_queue_alloc(0, 0, 0);
    KASSERT_TRUE(qn >= 0);
    snd_seq_queue* q = queueptr(qn);
    KASSERT_TRUE(q);
    snd_seq_timer* tmr = q->timer;
    KEXPECT_EQ(tmr->tick.resolution, 5208333u);
    KASSERT_TRUE(tmr->timeri != nullptr);
    // Driven by hand: 1 ms per callback, the first tick on the sixth.
    tmr->running = true;
    for (int k = 1; k <= 6; k++) {
        tmr->timeri->callback(tmr->timeri, 1000000, 1);
        KEXPECT_EQ(tmr->cur_time.tv_nsec, (u32)k * 1000000u);
        KEXPECT_EQ(tmr->tick.cur_tick, k < 6 ? 0u : 1u);
    }
    tmr->running = false;
    KEXPECT_EQ(snd_seq_timer_set_ppq(tmr, 0), -EINVAL);
    tmr->running = true;
    KEXPECT_EQ(snd_seq_timer_set_ppq(tmr, 48), -EBUSY);
    tmr->running = false;
    KEXPECT_EQ(snd_seq_timer_set_tempo(tmr, 2000000), 0);
    KEXPECT_EQ(tmr->tick.resolution, 20833333u);
    KEXPECT_EQ(snd_seq_timer_set_skew(tmr, 0x8000, 0x8000), -EINVAL);

    // A relative real-time event at 0.8 s queued at 1.5 s lands at 2.3 s.
    snd_seq_real_time at = {1, 500000000};
    snd_seq_timer_set_position_time(tmr, at);
    snd_seq_pool* pool = snd_seq_pool_new(4);
    KASSERT_TRUE(pool);
    KASSERT_EQ(snd_seq_pool_init(pool), 0);
    snd_seq_event ev = {};
    ev.type = SNDRV_SEQ_EVENT_NOTEON;
    ev.flags = SNDRV_SEQ_TIME_STAMP_REAL | SNDRV_SEQ_TIME_MODE_REL;
    ev.queue = (u8)qn;
    ev.source.client = 200;  // nobody: dropped if it were due
    ev.time.time.tv_nsec = 800000000;
    snd_seq_event_cell* cell;
    KASSERT_EQ(snd_seq_event_dup(pool, &ev, &cell, 1), 0);
    KEXPECT_EQ(snd_seq_enqueue_event(cell, 0, 0), 0);
    snd_seq_event_cell* head = snd_seq_prioq_cell_peek(q->timeq);
    KASSERT_TRUE(head);
    KEXPECT_EQ(head->event.time.time.tv_sec, 2u);
    KEXPECT_EQ(head->event.time.time.tv_nsec, 300000000u);
    KEXPECT_EQ(head->event.flags & SNDRV_SEQ_TIME_MODE_MASK, 0);
    queuefree(q);
    KEXPECT_EQ(snd_seq_queue_delete(1, qn), -EINVAL);
    KEXPECT_EQ(snd_seq_queue_delete(0, qn), 0);
    KEXPECT_EQ(atomic_read(&pool->counter), 0);
    snd_seq_pool_delete(&pool);
}

int hops_seen;
int self_client, self_port;

// Sends every event on to its own port again.
int forward_input(snd_seq_event* ev, int, void*, int atomic, int hop)
{
    hops_seen = hop;
    snd_seq_event next = *ev;
    next.dest.client = (u8)self_client;
    next.dest.port = (u8)self_port;
    return snd_seq_kernel_client_dispatch(self_client, &next, atomic, hop);
}

KTEST_STAGE(KTEST_LATE, snd_seq, kernel_clients_stop_forwarding_loops)
{
    self_client = snd_seq_create_kernel_client(nullptr, 5, "ktest %d", 5);
    KASSERT_TRUE(self_client >= 0);
    KEXPECT_EQ(snd_seq_create_kernel_client(nullptr, 5, "again"), -EBUSY);
    KEXPECT_EQ(snd_seq_create_kernel_client(nullptr, 16, "bad"), -EINVAL);
    snd_seq_port_callback cb = {};
    cb.event_input = forward_input;
    self_port = snd_seq_event_port_attach(self_client, &cb, SNDRV_SEQ_PORT_CAP_WRITE, 0, 16, 0, nullptr);
    KASSERT_TRUE(self_port >= 0);
    snd_seq_port_info pi = {};
    pi.addr.client = (u8)self_client;
    pi.addr.port = (u8)self_port;
    KEXPECT_EQ(snd_seq_kernel_client_ctl(self_client, SNDRV_SEQ_IOCTL_GET_PORT_INFO, &pi), 0);
    KEXPECT_STREQ(pi.name, "Unamed port");
    KEXPECT_EQ(pi.midi_channels, 16);
    snd_seq_event ev = {};
    ev.type = SNDRV_SEQ_EVENT_NOTEON;
    ev.dest.client = (u8)self_client;
    ev.dest.port = (u8)self_port;
    KEXPECT_EQ(snd_seq_kernel_client_dispatch(self_client, &ev, 0, 0), -EMLINK);
    KEXPECT_EQ(hops_seen, 9);
    // The kernel's own error events are refused from clients.
    ev.type = SNDRV_SEQ_EVENT_KERNEL_ERROR;
    KEXPECT_EQ(snd_seq_kernel_client_enqueue(self_client, &ev, 0, 0), -EINVAL);
    ev.type = SNDRV_SEQ_EVENT_NONE;
    KEXPECT_EQ(snd_seq_kernel_client_enqueue(self_client, &ev, 0, 0), 0);
    KEXPECT_EQ(snd_seq_event_port_detach(self_client, self_port), 0);
    KEXPECT_EQ(snd_seq_event_port_detach(self_client, self_port), -ENOENT);
    KEXPECT_EQ(snd_seq_delete_kernel_client(self_client), 0);
    KEXPECT_EQ(snd_seq_delete_kernel_client(self_client), -EINVAL);
    KEXPECT_EQ(snd_seq_kernel_client_ctl(self_client, SNDRV_SEQ_IOCTL_GET_PORT_INFO, &pi), -ENXIO);
}

// Takes the note-on while, as on another CPU, the sender's pool is being
// replaced: marked closing and its cells taken off the queues.
int replace_sender_pool(snd_seq_event* ev, int, void*, int, int)
{
    snd_seq_client* sender = snd_seq_client_use_ptr(ev->source.client);
    if (sender) {
        snd_seq_pool_set_closing(sender->pool, 1);
        snd_seq_queue_client_leave_cells(sender->number);
        snd_seq_client_unlock(sender);
    }
    return 0;
}

KTEST_STAGE(KTEST_LATE, snd_seq, note_off_stays_out_of_a_pool_being_replaced)
{
    int client = snd_seq_create_kernel_client(nullptr, 6, "ktest notes");
    KASSERT_TRUE(client >= 0);
    snd_seq_port_callback cb = {};
    cb.event_input = replace_sender_pool;
    int port = snd_seq_event_port_attach(client, &cb, SNDRV_SEQ_PORT_CAP_WRITE, 0, 0, 0, nullptr);
    KASSERT_TRUE(port >= 0);
    snd_seq_client_pool cp = {};
    cp.client = client;
    cp.output_pool = 4;
    KASSERT_EQ(snd_seq_kernel_client_ctl(client, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &cp), 0);
    int qn = snd_seq_queue_alloc(client, 0, 0);
    KASSERT_TRUE(qn >= 0);
    // Due at once: its note-off would come back at tick 10.
    snd_seq_event ev = {};
    ev.type = SNDRV_SEQ_EVENT_NOTE;
    ev.queue = (u8)qn;
    ev.dest.client = (u8)client;
    ev.dest.port = (u8)port;
    ev.data.note.duration = 10;
    KEXPECT_EQ(snd_seq_kernel_client_enqueue(client, &ev, 0, 0), 0);
    snd_seq_queue* q = queueptr(qn);
    KASSERT_TRUE(q);
    KEXPECT_EQ(snd_seq_prioq_avail(q->tickq), 0);
    queuefree(q);
    snd_seq_client* self = snd_seq_client_use_ptr(client);
    KASSERT_TRUE(self);
    KEXPECT_EQ(atomic_read(&self->pool->counter), 0);
    snd_seq_pool_set_closing(self->pool, 0);
    snd_seq_client_unlock(self);
    KEXPECT_EQ(snd_seq_queue_delete(client, qn), 0);
    KEXPECT_EQ(snd_seq_delete_kernel_client(client), 0);
}

int inits, frees;
int count_init(snd_seq_device*)
{
    inits++;
    return 0;
}
int count_free(snd_seq_device*)
{
    frees++;
    return 0;
}

KTEST_STAGE(KTEST_LATE, snd_seq, device_registry_pairs_devices_with_drivers)
{
    snd_card* card;
    KASSERT_EQ(snd_card_create(-1, "seqktest", nullptr, 0, &card), 0);
    snd_seq_device* dev;
    KASSERT_EQ(snd_seq_device_new(card, 0, "ktest-synth", 8, &dev), 0);
    KEXPECT_EQ(snd_seq_device_new(nullptr, 0, "ktest-synth", 8, &dev), -EINVAL);
    KASSERT_EQ(snd_seq_device_new(card, 0, "ktest-synth", 8, &dev), 0);
    snd_seq_dev_ops ops = {count_init, count_free};
    KEXPECT_EQ(snd_seq_device_register_driver("ktest-synth", nullptr, 8), -EINVAL);
    // A driver picks up the free devices of its id at once; the card's
    // registration does not hand them over again.
    KEXPECT_EQ(snd_seq_device_register_driver("ktest-synth", &ops, 8), 0);
    KEXPECT_EQ(inits, 2);
    KEXPECT_EQ(snd_seq_device_register_driver("ktest-synth", &ops, 8), -EBUSY);
    KASSERT_EQ(snd_card_register(card), 0);
    KEXPECT_EQ(inits, 2);
    KEXPECT_EQ(dev->status, SNDRV_SEQ_DEVICE_REGISTERED);
    KEXPECT_EQ(snd_seq_device_unregister_driver("ktest-synth"), 0);
    KEXPECT_EQ(frees, 2);
    KEXPECT_EQ(dev->status, SNDRV_SEQ_DEVICE_FREE);
    KEXPECT_EQ(snd_seq_device_unregister_driver("ktest-synth"), -EBUSY);
    KEXPECT_EQ(snd_seq_device_unregister_driver("ktest-nothing"), -ENXIO);
    // A driver of another argument size leaves the devices free.
    KEXPECT_EQ(snd_seq_device_register_driver("ktest-synth", &ops, 4), 0);
    KEXPECT_EQ(inits, 2);
    KEXPECT_EQ(dev->status, SNDRV_SEQ_DEVICE_FREE);
    KEXPECT_EQ(snd_seq_device_unregister_driver("ktest-synth"), 0);
    KEXPECT_EQ(snd_card_free(card), 0);
    KEXPECT_EQ(frees, 2);
}


int load_drivers_thread(void* data)
{
    snd_seq_device_load_drivers();
    complete(static_cast<completion*>(data));
    return 0;
}

int sweep_init(snd_seq_device*) { return 0; }

// Registering and unregistering a driver frees every entry that has no
// driver, no devices and no user.
void sweep_registry()
{
    snd_seq_dev_ops ops = {sweep_init, sweep_init};
    if (!snd_seq_device_register_driver("ktest-sweep", &ops, 0))
        snd_seq_device_unregister_driver("ktest-sweep");
}

// Asking for the modules of driverless entries walks the registry with its
// lock dropped around each request; the entry after the one asked for may
// be freed meanwhile, and the walk must go on from the entry it holds.
KTEST_STAGE(KTEST_LATE, snd_seq, module_requests_go_on_past_a_freed_entry)
{
    proc_mount_guard pm("/kt_seq_proc");
    KASSERT_EQ(pm.err, 0);
    constexpr const char* knob = "/kt_seq_proc/sys/kernel/modprobe";
    static char old_path[256];
    KASSERT_TRUE(proc_read(knob, old_path, sizeof(old_path)) > 0);
    // Entries left by others are asked for first, with no helper to run.
    sweep_registry();
    KASSERT_EQ(proc_write(knob, "\n", 1), 1L);
    snd_seq_device_load_drivers();

    // The helper looks its program up in a directory whose lock the test
    // holds: the request waits there with the registry unlocked.
    {
        kernel_ds_guard ds;
        sys_mkdir("/kt_seq_mp", 0755);
    }
    path dir;
    KASSERT_EQ(kern_path("/kt_seq_mp", 0, &dir), 0);
    inode* di = dir.dentry->d_inode;
    const char* prog = "/kt_seq_mp/modprobe\n";
    KEXPECT_EQ(proc_write(knob, prog, strlen(prog)), (long)strlen(prog));

    snd_card* card;
    KASSERT_EQ(snd_card_create(-1, "seqktwalk", nullptr, 0, &card), 0);
    snd_seq_device* gone;
    // Entries are walked in the order they came.
    KASSERT_EQ(snd_seq_device_new(card, 0, "ktest-held", 0, nullptr), 0);
    KASSERT_EQ(snd_seq_device_new(card, 1, "ktest-gone", 0, &gone), 0);

    static completion done;
    init_completion(&done);
    mutex_lock(&di->i_mutex);
    KASSERT_FALSE(IS_ERR(kthread_run(load_drivers_thread, &done, "kt-seqload")));
    for (int tries = 0; list_empty(&di->i_mutex.wait_list) && tries < 2000; tries++)
        msleep(1);
    KEXPECT_FALSE(list_empty(&di->i_mutex.wait_list));
    // The request for the first entry waits: the second one goes.
    KEXPECT_EQ(snd_device_free(card, gone), 0);
    sweep_registry();
    mutex_unlock(&di->i_mutex);
    wait_for_completion(&done);

    proc_write(knob, old_path, strlen(old_path));
    path_put(&dir);
    {
        kernel_ds_guard ds;
        sys_rmdir("/kt_seq_mp");
    }
    KEXPECT_EQ(snd_card_free(card), 0);
    sweep_registry();
}

}  // namespace
