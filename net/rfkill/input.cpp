// Kill-switch keys: the radio keys toggle the soft block of one radio type,
// the kill-all switch powers every radio off and, switched back on, runs the
// master operation.  Requests are carried out by a work item at most once
// per 200 ms, except the power-off, which never waits.
#include "rfkill.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/input.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rfkill."

namespace {

// These values are the user's interface through master_switch_mode, so they must keep their
// numbers. They say what switching the kill-all switch back on does: lift the lock only, restore
// the saved states, or unblock everything.
enum rfkill_input_master_mode {
    RFKILL_INPUT_MASTER_UNLOCK = 0,
    RFKILL_INPUT_MASTER_RESTORE = 1,
    RFKILL_INPUT_MASTER_UNBLOCKALL = 2,
    NUM_RFKILL_INPUT_MASTER_MODES,
};

enum rfkill_sched_op {
    RFKILL_GLOBAL_OP_EPO = 0,
    RFKILL_GLOBAL_OP_RESTORE,
    RFKILL_GLOBAL_OP_UNLOCK,
    RFKILL_GLOBAL_OP_UNBLOCK,
};

constexpr unsigned int RFKILL_OPS_DELAY_MS = 200;

constinit unsigned int rfkill_master_switch_mode = RFKILL_INPUT_MASTER_UNBLOCKALL;
// Boot parameter only: the mode is read once at start-up.
module_param_named(master_switch_mode, rfkill_master_switch_mode, uint, 0);

constinit rfkill_sched_op rfkill_master_switch_op = RFKILL_GLOBAL_OP_UNBLOCK;
// The pending request, guarded by rfkill_op_lock. There is room for one global operation: a newer
// one replaces one not yet started.
constinit rfkill_sched_op rfkill_op = RFKILL_GLOBAL_OP_EPO;
constinit bool rfkill_op_pending = false;
// One bit per radio type: "pending" says that the type has a key request, "state" whether the
// presses add up to a change. Two quick presses flip the state bit twice and cancel out.
constinit unsigned long rfkill_sw_pending[BITS_TO_LONGS(NUM_RFKILL_TYPES)] = {};
constinit unsigned long rfkill_sw_state[BITS_TO_LONGS(NUM_RFKILL_TYPES)] = {};
constinit unsigned long rfkill_last_scheduled = 0;
DEFINE_SPINLOCK(rfkill_op_lock);

constinit delayed_work rfkill_op_work = {};

// Returns the full delay, not the remainder. A request 50 ms after the last scheduling waits
// another 200 ms; one arriving after more than 200 ms runs at once. time_after keeps the
// comparison right when jiffies wraps.
unsigned long rfkill_ratelimit(unsigned long last)
{
    unsigned long delay = msecs_to_jiffies(RFKILL_OPS_DELAY_MS);
    return time_after(jiffies, last + delay) ? 0 : delay;
}

void rfkill_schedule_ratelimited(void)
{
    // If the work is already queued this returns false and the time stays as it was; the queued
    // run will serve the new request too.
    if (schedule_delayed_work(&rfkill_op_work, rfkill_ratelimit(rfkill_last_scheduled)))
        rfkill_last_scheduled = jiffies;
}

// Called without rfkill_op_lock, since the core functions take a mutex and may sleep.
void __rfkill_handle_global_op(rfkill_sched_op op)
{
    switch (op) {
    case RFKILL_GLOBAL_OP_EPO:
        rfkill_epo();
        break;
    case RFKILL_GLOBAL_OP_RESTORE:
        rfkill_restore_states();
        break;
    case RFKILL_GLOBAL_OP_UNLOCK:
        rfkill_remove_epo_lock();
        break;
    case RFKILL_GLOBAL_OP_UNBLOCK:
        // The lock must go first, because rfkill_switch_all ignores requests while it is active.
        rfkill_remove_epo_lock();
        for (int i = 0; i < NUM_RFKILL_TYPES; i++)
            rfkill_switch_all((rfkill_type)i, false);
        break;
    default:
        // An unknown operation falls back to the restrictive side: radios off.
        rfkill_epo();
        WARN(1, "Unknown requested operation %d! rfkill Emergency Power Off activated\n", op);
        break;
    }
}

// Without "complement" the current global state is applied again, which brings switches that have
// drifted from it back in line.
void __rfkill_handle_normal_op(rfkill_type type, bool complement)
{
    bool blocked = rfkill_get_global_sw_state(type);
    if (complement)
        blocked = !blocked;
    rfkill_switch_all(type, blocked);
}

// Takes requests under the spinlock and carries them out without it, since the core may sleep.
// Each request is cleared before the lock is dropped, so one arriving meanwhile is not lost: a new
// global operation makes the loop run again.
void rfkill_op_handler(work_struct*)
{
    spin_lock_irq(&rfkill_op_lock);
    do {
        if (rfkill_op_pending) {
            rfkill_sched_op op = rfkill_op;
            rfkill_op_pending = false;
            // A global operation overrides the key requests gathered before it.
            memset(rfkill_sw_pending, 0, sizeof(rfkill_sw_pending));
            spin_unlock_irq(&rfkill_op_lock);
            __rfkill_handle_global_op(op);
            spin_lock_irq(&rfkill_op_lock);
            // An emergency power-off may have arrived meanwhile: it goes
            // first, ahead of any key toggles.
        }
        if (!rfkill_is_epo_lock_active()) {
            for (int i = 0; i < NUM_RFKILL_TYPES; i++) {
                if (__test_and_clear_bit(i, rfkill_sw_pending)) {
                    bool c = __test_and_clear_bit(i, rfkill_sw_state);
                    spin_unlock_irq(&rfkill_op_lock);
                    __rfkill_handle_normal_op((rfkill_type)i, c);
                    spin_lock_irq(&rfkill_op_lock);
                }
            }
        }
    } while (rfkill_op_pending);
    spin_unlock_irq(&rfkill_op_lock);
}

// May be called with interrupts already off, as rfkill_start does, hence the irqsave form of the
// lock.
void rfkill_schedule_global_op(rfkill_sched_op op)
{
    spin_lock_irqsave_guard g(&rfkill_op_lock);
    rfkill_op = op;
    rfkill_op_pending = true;
    if (op == RFKILL_GLOBAL_OP_EPO && !rfkill_is_epo_lock_active()) {
        // The power-off never waits for the rate limit.
        mod_delayed_work(system_wq, &rfkill_op_work, 0);
        rfkill_last_scheduled = jiffies;
    } else {
        rfkill_schedule_ratelimited();
    }
}

void rfkill_schedule_toggle(rfkill_type type)
{
    // An early way out that needs no mutex, as key events arrive where sleeping is not allowed.
    if (rfkill_is_epo_lock_active())
        return;
    spin_lock_irqsave_guard g(&rfkill_op_lock);
    // A waiting global operation makes a toggle pointless, so the key press is dropped.
    if (!rfkill_op_pending) {
        __set_bit(type, rfkill_sw_pending);
        __change_bit(type, rfkill_sw_state);
        rfkill_schedule_ratelimited();
    }
}

// A non-zero switch value means radios allowed and runs the configured master operation; zero cuts
// them off.
void rfkill_schedule_evsw_rfkillall(int state)
{
    if (state)
        rfkill_schedule_global_op(rfkill_master_switch_op);
    else
        rfkill_schedule_global_op(RFKILL_GLOBAL_OP_EPO);
}

void rfkill_event(input_handle*, unsigned int type, unsigned int code, int data)
{
    // Only the press counts: a release carries 0 and autorepeat 2, and reacting to those would
    // toggle the radio again.
    if (type == EV_KEY && data == 1) {
        switch (code) {
        case KEY_WLAN:
            rfkill_schedule_toggle(RFKILL_TYPE_WLAN);
            break;
        case KEY_BLUETOOTH:
            rfkill_schedule_toggle(RFKILL_TYPE_BLUETOOTH);
            break;
        case KEY_UWB:
            rfkill_schedule_toggle(RFKILL_TYPE_UWB);
            break;
        case KEY_WIMAX:
            rfkill_schedule_toggle(RFKILL_TYPE_WIMAX);
            break;
        case KEY_RFKILL:
            rfkill_schedule_toggle(RFKILL_TYPE_ALL);
            break;
        }
    } else if (type == EV_SW && code == SW_RFKILL_ALL) {
        rfkill_schedule_evsw_rfkillall(data);
    }
}

// The handle must be registered before it is opened. Each failure undoes the steps already taken,
// so no handle is left behind.
int rfkill_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    input_handle* handle = (input_handle*)kzalloc(sizeof(input_handle), GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "rfkill";

    int error = input_register_handle(handle);
    if (error) {
        kfree(handle);
        return error;
    }
    error = input_open_device(handle);
    if (error) {
        input_unregister_handle(handle);
        kfree(handle);
        return error;
    }
    return 0;
}

void rfkill_start(input_handle* handle)
{
    // A kill-all switch found in the off position powers the radios off at
    // once.
    input_dev* dev = handle->dev;
    // Holding the event lock keeps the switch from changing between reading it and queuing the
    // request. rfkill_op_lock nests inside it.
    spin_lock_irq(&dev->event_lock);
    if (test_bit(EV_SW, dev->evbit) && test_bit(SW_RFKILL_ALL, dev->swbit))
        rfkill_schedule_evsw_rfkillall(test_bit(SW_RFKILL_ALL, dev->sw));
    spin_unlock_irq(&dev->event_lock);
}

// Closing first stops the flow of events, so the handle is no longer in use when it is freed.
void rfkill_disconnect(input_handle* handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// Builds a row matching devices that report key events and have this key. Bits are split into word
// and mask: EV_KEY is 1, so word 0 gets mask 2.
constexpr input_device_id key_row(unsigned int key)
{
    input_device_id id = {};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT;
    id.evbit[BIT_WORD(EV_KEY)] = BIT_MASK(EV_KEY);
    id.keybit[BIT_WORD(key)] = BIT_MASK(key);
    return id;
}

constexpr input_device_id switch_row(unsigned int sw)
{
    input_device_id id = {};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_SWBIT;
    id.evbit[BIT_WORD(EV_SW)] = BIT_MASK(EV_SW);
    id.swbit[BIT_WORD(sw)] = BIT_MASK(sw);
    return id;
}

// One matching row is enough for a device to be connected. The empty row ends the table.
constexpr input_device_id rfkill_ids[] = {
    key_row(KEY_WLAN), key_row(KEY_BLUETOOTH), key_row(KEY_UWB), key_row(KEY_WIMAX), key_row(KEY_RFKILL),
    switch_row(SW_RFKILL_ALL), {},
};

input_handler rfkill_handler = {
    .private_ = nullptr,
    .event = rfkill_event,
    .events = nullptr,
    .filter = nullptr,
    .match = nullptr,
    .connect = rfkill_connect,
    .disconnect = rfkill_disconnect,
    .start = rfkill_start,
    .legacy_minors = false,
    .minor = 0,
    .name = "rfkill",
    .id_table = rfkill_ids,
    .h_list = {},
    .node = {},
};

}  // namespace

extern "C" {

int __init rfkill_handler_init(void)
{
    switch (rfkill_master_switch_mode) {
    case RFKILL_INPUT_MASTER_UNBLOCKALL:
        rfkill_master_switch_op = RFKILL_GLOBAL_OP_UNBLOCK;
        break;
    case RFKILL_INPUT_MASTER_RESTORE:
        rfkill_master_switch_op = RFKILL_GLOBAL_OP_RESTORE;
        break;
    case RFKILL_INPUT_MASTER_UNLOCK:
        rfkill_master_switch_op = RFKILL_GLOBAL_OP_UNLOCK;
        break;
    default:
        // The error reaches rfkill_init, so a mode outside 0 to 2 makes the whole subsystem fail
        // to start.
        return -EINVAL;
    }
    INIT_DELAYED_WORK(&rfkill_op_work, rfkill_op_handler);
    // The first request is not held back by the rate limit.
    rfkill_last_scheduled = jiffies - msecs_to_jiffies(RFKILL_OPS_DELAY_MS) - 1;
    // Comes last, because registering connects devices already present, and rfkill_start may queue
    // the work straight away.
    return input_register_handler(&rfkill_handler);
}

void rfkill_handler_exit(void)
{
    // Unregistering first cuts off the source of requests; otherwise a key press could queue the
    // work again after it was cancelled.
    input_unregister_handler(&rfkill_handler);
    cancel_delayed_work_sync(&rfkill_op_work);
}
}
