// The radio kill-switch core: the registered switches, their soft and hard
// blocks, the global soft state per radio type, the emergency power-off,
// and the "rfkill" device class with its attributes, uevents and LED
// trigger.
#include "rfkill.h"

#include <drelm/bug.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/timer.h>

#undef MODULE_PARAM_PREFIX
// Parameters of this file and of the key handler share this prefix, so on the command line they
// read "rfkill.default_state" and "rfkill.master_switch_mode", whatever the module itself is
// called.
#define MODULE_PARAM_PREFIX "rfkill."

namespace {

// One slot per radio type, true meaning blocked. "cur" is what rfkill_sync_work applies to a newly
// registered switch; "sav" holds the value that rfkill_epo puts aside and rfkill_restore_states
// brings back.
struct global_state {
    bool cur, sav;
};

constinit global_state rfkill_global_states[NUM_RFKILL_TYPES] = {};
// While set, rfkill_switch_all does nothing. It is written under rfkill_global_mutex but read
// without it by rfkill_is_epo_lock_active.
constinit bool rfkill_epo_lock_active = false;
// The sense is opposite to the global states: 1 means radios start unblocked, 0 means they start
// blocked. rfkill_init inverts it once, and mode 0444 leaves it readable but not writable
// afterwards.
constinit unsigned int rfkill_default_state = 1;
constinit u32 rfkill_next_idx = 0;

module_param_named(default_state, rfkill_default_state, uint, 0444);

// Indexed by rfkill_type, so the order must follow that enum. The null entry is not reached
// through a switch, because rfkill_alloc refuses RFKILL_TYPE_ALL.
constexpr const char* rfkill_type_names[NUM_RFKILL_TYPES] = {
    nullptr, "wlan", "bluetooth", "ultrawideband", "wimax", "wwan", "gps", "fm",
};

rfkill* to_rfkill(device* d) { return container_of(d, rfkill, dev); }

bool blocked_in(unsigned long state) { return state & RFKILL_BLOCK_ANY; }

// Call this without holding rfkill->lock: rfkill_blocked takes that lock itself, and a nested
// attempt would deadlock. The state setters therefore close their locked scope first.
void rfkill_led_trigger_event(rfkill* rfkill)
{
    if (!rfkill->registered)
        return;
    led_trigger_event(&rfkill->led_trigger, rfkill_blocked(rfkill) ? LED_OFF : LED_FULL);
}

// An LED bound to the trigger shows the switch's state at once, also when
// the binding comes from the trigger's own registration, before the switch
// counts as registered.
void rfkill_led_trigger_activate(led_classdev* led)
{
    rfkill* r = container_of(led->trigger, rfkill, led_trigger);
    led_set_brightness(led, rfkill_blocked(r) ? LED_OFF : LED_FULL);
}

int rfkill_led_trigger_register(rfkill* rfkill)
{
    // The name is fixed here. Without one from the driver the device name is used, so dev_set_name
    // must have run before.
    rfkill->led_trigger.name = rfkill->ledtrigname ? rfkill->ledtrigname : dev_name(&rfkill->dev);
    rfkill->led_trigger.activate = rfkill_led_trigger_activate;
    return led_trigger_register(&rfkill->led_trigger);
}

// Tells both audiences of a change, uevent listeners and readers of the event device. Before
// registration there is nothing to announce.
void rfkill_event(rfkill* rfkill)
{
    if (!rfkill->registered)
        return;
    kobject_uevent(&rfkill->dev.kobj, KOBJ_CHANGE);
    rfkill_send_events(rfkill, RFKILL_OP_CHANGE);
}

// The soft state as the driver last reported it: during a block change the
// report goes to the saved bit so that a failing set_block restores it.
bool set_sw_bit(rfkill* rfkill, bool blocked)
{
    bool prev = rfkill->state & RFKILL_BLOCK_SW;
    unsigned long bit = (rfkill->state & RFKILL_BLOCK_SW_SETCALL) ? RFKILL_BLOCK_SW_PREV : RFKILL_BLOCK_SW;
    if (blocked)
        rfkill->state |= bit;
    else
        rfkill->state &= ~bit;
    return prev;
}

// Folds both blocks into one value, the hard block winning: a switch blocked both ways reads as
// hard blocked, and its soft block shows only once the hard one is gone.
int user_state_from(unsigned long state)
{
    if (state & RFKILL_BLOCK_HW)
        return RFKILL_USER_STATE_HARD_BLOCKED;
    if (state & RFKILL_BLOCK_SW)
        return RFKILL_USER_STATE_SOFT_BLOCKED;
    return RFKILL_USER_STATE_UNBLOCKED;
}

unsigned long read_state(rfkill* rfkill)
{
    spin_lock_irqsave_guard g(&rfkill->lock);
    return rfkill->state;
}

// Runs the driver's poll and then queues itself again, so polling goes on until the work is
// cancelled. Rounding the delay lets the wake-up coincide with other timers.
void rfkill_poll(work_struct* work)
{
    rfkill* r = container_of(work, rfkill, poll_work.work);
    r->ops->poll(r, r->data);
    schedule_delayed_work(&r->poll_work,
                          round_jiffies_relative(msecs_to_jiffies(RFKILL_POLL_INTERVAL_MS)));
}

// The state setters may run where sleeping is not allowed, so they queue this work instead of
// taking the mutex and sending the event themselves.
void rfkill_uevent_work(work_struct* work)
{
    rfkill* r = container_of(work, rfkill, uevent_work);
    mutex_guard g(&rfkill_global_mutex);
    rfkill_event(r);
}

// Brings a newly registered switch in line with its type's global state. The state is read when
// the work runs, so a change made since registration is honoured.
void rfkill_sync_work(work_struct* work)
{
    rfkill* r = container_of(work, rfkill, sync_work);
    mutex_guard g(&rfkill_global_mutex);
    rfkill_set_block(r, rfkill_global_states[r->type].cur);
}

// Sysfs attributes.

ssize_t name_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%s\n", to_rfkill(dev)->name); }

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", rfkill_type_names[to_rfkill(dev)->type]);
}

ssize_t index_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", to_rfkill(dev)->idx); }

ssize_t persistent_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", to_rfkill(dev)->persistent);
}

ssize_t hard_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", (read_state(to_rfkill(dev)) & RFKILL_BLOCK_HW) ? 1 : 0);
}

ssize_t soft_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", (read_state(to_rfkill(dev)) & RFKILL_BLOCK_SW) ? 1 : 0);
}

ssize_t state_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", user_state_from(read_state(to_rfkill(dev))));
}

ssize_t claim_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", 0); }

ssize_t claim_store(device*, device_attribute*, const char*, size_t) { return -EOPNOTSUPP; }

// Both writable block attributes take 0 or 1; "blocked_when" is the value
// that blocks.
template <unsigned long blocked_when>
ssize_t block_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long v;
    int err = kstrtoul(buf, 0, &v);
    if (err)
        return err;
    if (v > 1)
        return -EINVAL;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_set_block(to_rfkill(dev), v == blocked_when);
    return count;
}

device_attribute rfkill_dev_attrs[] = {
    __ATTR(name, 0444, name_show, nullptr),
    __ATTR(type, 0444, type_show, nullptr),
    __ATTR(index, 0444, index_show, nullptr),
    __ATTR(persistent, 0444, persistent_show, nullptr),
    __ATTR(state, 0644, state_show, block_store<0>),
    __ATTR(claim, 0644, claim_show, claim_store),
    __ATTR(soft, 0644, soft_show, block_store<1>),
    __ATTR(hard, 0444, hard_show, nullptr),
    __ATTR_NULL,
};

// Runs when the last device reference is dropped. The switch embeds its device, so this frees the
// whole structure.
void rfkill_release(device* dev) { kfree(to_rfkill(dev)); }

int rfkill_dev_uevent(device* dev, kobj_uevent_env* env)
{
    rfkill* r = to_rfkill(dev);
    int error = add_uevent_var(env, "RFKILL_NAME=%s", r->name);
    if (error)
        return error;
    error = add_uevent_var(env, "RFKILL_TYPE=%s", rfkill_type_names[r->type]);
    if (error)
        return error;
    return add_uevent_var(env, "RFKILL_STATE=%d", user_state_from(read_state(r)));
}

// Polling is stopped, waiting for a running poll to end, before the flag makes rfkill_set_block
// ignore requests.
int rfkill_suspend(device* dev, pm_message_t)
{
    rfkill* r = to_rfkill(dev);
    rfkill_pause_polling(r);
    r->suspended = true;
    return 0;
}

int rfkill_resume(device* dev)
{
    rfkill* r = to_rfkill(dev);
    // This has to come before rfkill_set_block, which returns at once while the flag is set.
    r->suspended = false;
    // A switch that does not keep its soft state by itself gets the recorded one written to the
    // hardware again. A persistent one is left as it is.
    if (!r->persistent)
        rfkill_set_block(r, read_state(r) & RFKILL_BLOCK_SW);
    rfkill_resume_polling(r);
    return 0;
}

device_class rfkill_class = {
    .name = "rfkill",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_attrs = rfkill_dev_attrs,
    .dev_bin_attrs = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = rfkill_dev_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = rfkill_release,
    .suspend = rfkill_suspend,
    .resume = rfkill_resume,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

}  // namespace

extern "C" {

DEFINE_MUTEX(rfkill_global_mutex);
LIST_HEAD(rfkill_list);
atomic_t rfkill_input_disabled = ATOMIC_INIT(0);

// Asks the driver for a new soft state in three steps: record the old and the wanted state under
// the lock, call the driver without it, then settle the result under the lock. The spinlock can't
// be held across the call, because the driver may report back through rfkill_set_sw_state, which
// takes it.
void rfkill_set_block(rfkill* rfkill, bool blocked)
{
    if (rfkill->suspended)
        return;

    // The driver may report the hard state here, which set_block then sees.
    if (rfkill->ops->query)
        rfkill->ops->query(rfkill, rfkill->data);

    bool prev;
    {
        spin_lock_irqsave_guard g(&rfkill->lock);
        prev = rfkill->state & RFKILL_BLOCK_SW;
        // The old soft state is saved before the new one overwrites it, and
        // RFKILL_BLOCK_SW_SETCALL then steers driver reports to the saved bit. Both steps share
        // one locked section, so no report can land between them.
        if (prev)
            rfkill->state |= RFKILL_BLOCK_SW_PREV;
        else
            rfkill->state &= ~RFKILL_BLOCK_SW_PREV;
        if (blocked)
            rfkill->state |= RFKILL_BLOCK_SW;
        else
            rfkill->state &= ~RFKILL_BLOCK_SW;
        rfkill->state |= RFKILL_BLOCK_SW_SETCALL;
    }

    int err = rfkill->ops->set_block(rfkill->data, blocked);

    bool curr;
    {
        spin_lock_irqsave_guard g(&rfkill->lock);
        // Example: an unblocked switch is asked to block and the driver fails. The saved bit is
        // clear, so the soft bit is cleared again, curr equals prev and no event is sent. Had the
        // driver reported "blocked" during the call, the saved bit would be set and the soft block
        // would stay. On success the saved bit is simply dropped.
        if (err) {
            // What the driver reported during the call (into the saved bit)
            // is the state that stands.
            if (rfkill->state & RFKILL_BLOCK_SW_PREV)
                rfkill->state |= RFKILL_BLOCK_SW;
            else
                rfkill->state &= ~RFKILL_BLOCK_SW;
        }
        rfkill->state &= ~(RFKILL_BLOCK_SW_SETCALL | RFKILL_BLOCK_SW_PREV);
        curr = rfkill->state & RFKILL_BLOCK_SW;
    }

    rfkill_led_trigger_event(rfkill);
    if (rfkill->registered && prev != curr)
        rfkill_event(rfkill);
}

// Changes only the recorded state. Switches already registered are not touched; those synchronised
// later pick it up.
void rfkill_global_set_sw(rfkill_type type, bool blocked) { rfkill_global_states[type].cur = blocked; }

// The caller holds rfkill_global_mutex, which guards the list and the global states, and has
// already looked at the emergency lock, which is not tested here.
void __rfkill_switch_all(rfkill_type type, bool blocked)
{
    rfkill_global_states[type].cur = blocked;
    for (rfkill* r : list_entries(&rfkill_list, &rfkill::node))
        if (r->type == type || type == RFKILL_TYPE_ALL)
            rfkill_set_block(r, blocked);
}

// The entry for key requests. It gives way when input handling is disabled, and the emergency lock
// is tested under the mutex, so a power-off can't slip in between the test and the change.
void rfkill_switch_all(rfkill_type type, bool blocked)
{
    if (atomic_read(&rfkill_input_disabled))
        return;
    mutex_guard g(&rfkill_global_mutex);
    if (!rfkill_epo_lock_active)
        __rfkill_switch_all(type, blocked);
}

void rfkill_epo(void)
{
    if (atomic_read(&rfkill_input_disabled))
        return;
    mutex_guard g(&rfkill_global_mutex);
    // From here until the lock is lifted rfkill_switch_all is ignored, so key requests can't turn
    // a radio back on.
    rfkill_epo_lock_active = true;
    for (rfkill* r : list_entries(&rfkill_list, &rfkill::node))
        rfkill_set_block(r, true);
    // Besides keeping the old values for rfkill_restore_states, setting every "cur" to blocked
    // makes a switch registered during the emergency come up blocked through its sync work.
    for (global_state& s : rfkill_global_states) {
        s.sav = s.cur;
        s.cur = true;
    }
}

void rfkill_restore_states(void)
{
    if (atomic_read(&rfkill_input_disabled))
        return;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_epo_lock_active = false;
    for (int i = 0; i < NUM_RFKILL_TYPES; i++)
        __rfkill_switch_all((rfkill_type)i, rfkill_global_states[i].sav);
}

// Lifts the lock only. The radios stay blocked and the global states stay as rfkill_epo left them
// until something switches them.
void rfkill_remove_epo_lock(void)
{
    if (atomic_read(&rfkill_input_disabled))
        return;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_epo_lock_active = false;
}

// Reads the flag without the mutex, which makes it usable where sleeping is not allowed. The
// answer may be out of date at once; rfkill_switch_all tests again under the mutex.
bool rfkill_is_epo_lock_active(void) { return rfkill_epo_lock_active; }

bool rfkill_get_global_sw_state(rfkill_type type) { return rfkill_global_states[type].cur; }

bool rfkill_blocked(rfkill* rfkill) { return blocked_in(read_state(rfkill)); }

// Records the hard state the driver found; the driver is not called back. The result is computed
// from the new state under the same lock and takes in the other block bits, so clearing the hard
// block can still return true.
bool rfkill_set_hw_state(rfkill* rfkill, bool blocked)
{
    BUG_ON(!rfkill);
    bool prev, ret;
    {
        spin_lock_irqsave_guard g(&rfkill->lock);
        prev = rfkill->state & RFKILL_BLOCK_HW;
        if (blocked)
            rfkill->state |= RFKILL_BLOCK_HW;
        else
            rfkill->state &= ~RFKILL_BLOCK_HW;
        ret = blocked_in(rfkill->state);
    }
    rfkill_led_trigger_event(rfkill);
    if (rfkill->registered && prev != blocked)
        schedule_work(&rfkill->uevent_work);
    return ret;
}

// Records a soft state that the hardware changed by itself. The result is the effective block:
// reporting false while the hard block is set returns true.
bool rfkill_set_sw_state(rfkill* rfkill, bool blocked)
{
    BUG_ON(!rfkill);
    bool prev, hwblock;
    {
        spin_lock_irqsave_guard g(&rfkill->lock);
        prev = set_sw_bit(rfkill, blocked);
        hwblock = rfkill->state & RFKILL_BLOCK_HW;
        blocked = blocked || hwblock;
    }
    if (!rfkill->registered)
        return blocked;
    // Under a hard block the combined user state stays "hard blocked" whatever the soft bit does,
    // so no uevent is queued.
    if (prev != blocked && !hwblock)
        schedule_work(&rfkill->uevent_work);
    rfkill_led_trigger_event(rfkill);
    return blocked;
}

// For use before registration only, which the BUG_ON enforces. Marking the switch persistent makes
// rfkill_register spread its state to the type instead of overwriting it.
void rfkill_init_sw_state(rfkill* rfkill, bool blocked)
{
    BUG_ON(!rfkill);
    BUG_ON(rfkill->registered);
    spin_lock_irqsave_guard g(&rfkill->lock);
    set_sw_bit(rfkill, blocked);
    rfkill->persistent = true;
}

// Updates both blocks in one locked section, so no reader sees one new and one old value, and at
// most one uevent is queued.
void rfkill_set_states(rfkill* rfkill, bool sw, bool hw)
{
    BUG_ON(!rfkill);
    bool swprev, hwprev;
    {
        spin_lock_irqsave_guard g(&rfkill->lock);
        swprev = set_sw_bit(rfkill, sw);
        hwprev = rfkill->state & RFKILL_BLOCK_HW;
        if (hw)
            rfkill->state |= RFKILL_BLOCK_HW;
        else
            rfkill->state &= ~RFKILL_BLOCK_HW;
    }
    // A state given before registration counts as the device's own, just as with
    // rfkill_init_sw_state.
    if (!rfkill->registered) {
        rfkill->persistent = true;
        return;
    }
    if (swprev != sw || hwprev != hw)
        schedule_work(&rfkill->uevent_work);
    rfkill_led_trigger_event(rfkill);
}

// Builds an unregistered, unblocked switch, or returns null on bad arguments or lack of memory.
// "set_block" is mandatory, "query" and "poll" are optional. The name, ops and data pointers are
// stored, not copied, so they must outlive the switch.
rfkill* rfkill_alloc(const char* name, device* parent, rfkill_type type, const rfkill_ops* ops, void* ops_data)
{
    if (WARN_ON(!ops) || WARN_ON(!ops->set_block) || WARN_ON(!name))
        return nullptr;
    if (WARN_ON(type == RFKILL_TYPE_ALL || type >= NUM_RFKILL_TYPES))
        return nullptr;

    rfkill* r = (rfkill*)kzalloc(sizeof(rfkill), GFP_KERNEL);
    if (!r)
        return nullptr;
    spin_lock_init(&r->lock);
    INIT_LIST_HEAD(&r->node);
    r->type = type;
    r->name = name;
    r->ops = ops;
    r->data = ops_data;
    r->dev.dev_class = &rfkill_class;
    r->dev.parent = parent;
    // From here the device reference count owns the memory: it is given up through rfkill_destroy,
    // not by a direct kfree.
    device_initialize(&r->dev);
    return r;
}

// Makes the switch visible and settles which state wins, its own or the global one. The mutex is
// held throughout, so list walkers and block changes from sysfs wait until setup has finished or
// been undone.
int rfkill_register(rfkill* rfkill)
{
    BUG_ON(!rfkill);
    mutex_lock(&rfkill_global_mutex);
    if (rfkill->registered) {
        mutex_unlock(&rfkill_global_mutex);
        return -EALREADY;
    }

    // An index is used up even if registration then fails, so numbers may have gaps. The first
    // switch becomes "rfkill0".
    rfkill->idx = rfkill_next_idx++;
    dev_set_name(&rfkill->dev, "rfkill%lu", (unsigned long)rfkill->idx);
    list_add_tail(&rfkill->node, &rfkill_list);

    int error = device_add(&rfkill->dev);
    if (error) {
        list_del_init(&rfkill->node);
        mutex_unlock(&rfkill_global_mutex);
        return error;
    }
    error = rfkill_led_trigger_register(rfkill);
    if (error) {
        device_del(&rfkill->dev);
        list_del_init(&rfkill->node);
        mutex_unlock(&rfkill_global_mutex);
        return error;
    }

    rfkill->registered = true;
    INIT_DELAYED_WORK(&rfkill->poll_work, rfkill_poll);
    INIT_WORK(&rfkill->uevent_work, rfkill_uevent_work);
    INIT_WORK(&rfkill->sync_work, rfkill_sync_work);

    if (rfkill->ops->poll)
        schedule_delayed_work(&rfkill->poll_work,
                              round_jiffies_relative(msecs_to_jiffies(RFKILL_POLL_INTERVAL_MS)));

    // A non-persistent switch, or any switch during an emergency, takes the global state; the work
    // waits for the mutex held here. Otherwise the switch's own state becomes that of its type: a
    // persistent WLAN switch arriving soft-blocked blocks the other WLAN switches too.
    if (!rfkill->persistent || rfkill_epo_lock_active) {
        schedule_work(&rfkill->sync_work);
    } else if (!atomic_read(&rfkill_input_disabled)) {
        bool soft_blocked = read_state(rfkill) & RFKILL_BLOCK_SW;
        __rfkill_switch_all(rfkill->type, soft_blocked);
    }

    rfkill_send_events(rfkill, RFKILL_OP_ADD);
    mutex_unlock(&rfkill_global_mutex);
    return 0;
}

void rfkill_unregister(rfkill* rfkill)
{
    BUG_ON(!rfkill);
    // Polling stops first, because a poll may report a state change and so queue the uevent work
    // cancelled next.
    if (rfkill->ops->poll)
        cancel_delayed_work_sync(&rfkill->poll_work);
    cancel_work_sync(&rfkill->uevent_work);
    cancel_work_sync(&rfkill->sync_work);

    // Cleared before the device goes, so that later state reports queue no uevent.
    rfkill->registered = false;
    device_del(&rfkill->dev);

    {
        mutex_guard g(&rfkill_global_mutex);
        rfkill_send_events(rfkill, RFKILL_OP_DEL);
        list_del_init(&rfkill->node);
    }
    led_trigger_unregister(&rfkill->led_trigger);
}

// Drops the caller's reference and accepts null. The memory goes only when the last holder lets
// go.
void rfkill_destroy(rfkill* rfkill)
{
    if (rfkill)
        put_device(&rfkill->dev);
}

void rfkill_pause_polling(rfkill* rfkill)
{
    BUG_ON(!rfkill);
    if (!rfkill->ops->poll)
        return;
    cancel_delayed_work_sync(&rfkill->poll_work);
}

void rfkill_resume_polling(rfkill* rfkill)
{
    BUG_ON(!rfkill);
    if (!rfkill->ops->poll)
        return;
    // A zero delay polls at once, so changes missed during the pause are noticed without waiting
    // for a full interval.
    mod_delayed_work(system_wq, &rfkill->poll_work, 0);
}

// Takes effect only before rfkill_register, which picks the trigger name. The string is not copied
// and must stay valid.
void rfkill_set_led_trigger_name(rfkill* rfkill, const char* name)
{
    BUG_ON(!rfkill);
    rfkill->ledtrigname = name;
}

const char* rfkill_get_led_trigger_name(rfkill* rfkill)
{
    BUG_ON(!rfkill);
    return rfkill->led_trigger.name;
}

void rfkill_fill_event(rfkill_user_event* ev, rfkill* rfkill, rfkill_operation op)
{
    ev->idx = rfkill->idx;
    ev->type = rfkill->type;
    ev->op = op;
    spin_lock_irqsave_guard g(&rfkill->lock);
    ev->hard = !!(rfkill->state & RFKILL_BLOCK_HW);
    // While a block change is under way, either the old or the wanted state counts as blocked.
    // Unblocking a blocked switch therefore still reports soft = 1 until the driver has returned.
    ev->soft = !!(rfkill->state & (RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV));
}

static int __init rfkill_init(void)
{
    // This precedes every registration, so the first switch already finds the wanted default.
    for (global_state& s : rfkill_global_states)
        s.cur = !rfkill_default_state;

    int error = class_register(&rfkill_class);
    if (error)
        return error;
    error = rfkill_dev_init();
    if (error) {
        class_unregister(&rfkill_class);
        return error;
    }
    error = rfkill_handler_init();
    if (error) {
        rfkill_dev_exit();
        class_unregister(&rfkill_class);
        return error;
    }
    return 0;
}
subsys_initcall(rfkill_init);

static void rfkill_exit(void)
{
    // Goes in the reverse order of rfkill_init, keys first, so no request arrives while the rest
    // is taken down.
    rfkill_handler_exit();
    rfkill_dev_exit();
    class_unregister(&rfkill_class);
}
module_exit(rfkill_exit);

}  // extern "C"
