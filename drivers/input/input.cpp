// The input core: devices, handlers and the handles binding them, event
// disposition and batching, autorepeat, keymaps and the minors of the
// handlers' character devices.
#include "input-core.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/idr.h>
#include <drelm/jiffies.h>
#include <drelm/random.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/traps.h>

extern "C" {
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
DEFINE_MUTEX(input_mutex);
}

namespace {

DEFINE_IDA(input_ida);
atomic_t input_no = ATOMIC_INIT(-1);

enum : unsigned int {
    INPUT_IGNORE_EVENT = 0,
    INPUT_PASS_TO_HANDLERS = 1,
    INPUT_PASS_TO_DEVICE = 2,
    INPUT_SLOT = 4,
    INPUT_FLUSH = 8,
    INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE,
};

const input_value input_value_sync = {EV_SYN, SYN_REPORT, 1};

inline bool is_event_supported(unsigned int code, const unsigned long* bm, unsigned int max)
{
    return code <= max && test_bit(code, bm);
}

int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
    if (fuzz) {
        if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
            return old_val;
        if (value > old_val - fuzz && value < old_val + fuzz)
            return (old_val * 3 + value) / 4;
        if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
            return (old_val + value) / 2;
    }
    return value;
}

void input_start_autorepeat(input_dev* dev, int code)
{
    if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] &&
        dev->timer.data) {
        dev->repeat_key = code;
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_DELAY]));
    }
}

void input_stop_autorepeat(input_dev* dev) { del_timer(&dev->timer); }

// Offers a batch to one handle: its filter may swallow values (the rest is
// compacted in place); the remainder goes to the handler whole.  Returns
// what is left for the handles after it.
unsigned int input_to_handler(input_handle* handle, input_value* vals, unsigned int count)
{
    input_handler* handler = handle->handler;
    input_value* end = vals;

    for (input_value* v = vals; v != vals + count; v++) {
        if (handler->filter && handler->filter(handle, v->type, v->code, v->value))
            continue;
        if (end != v)
            *end = *v;
        end++;
    }
    count = end - vals;
    if (!count)
        return 0;
    if (handler->events) {
        handler->events(handle, vals, count);
    } else if (handler->event) {
        for (input_value* v = vals; v != end; v++)
            handler->event(handle, v->type, v->code, v->value);
    }
    return count;
}

// Delivers a batch to the grabbing handle or to every open handle; runs
// under the event lock.
void input_pass_values(input_dev* dev, input_value* vals, unsigned int count)
{
    if (!count)
        return;

    rcu_read_lock();
    input_handle* handle = rcu_dereference(dev->grab);
    if (handle) {
        count = input_to_handler(handle, vals, count);
    } else {
        list_for_each_entry_rcu(handle, &dev->h_list, d_node)
        {
            if (handle->open) {
                count = input_to_handler(handle, vals, count);
                if (!count)
                    break;
            }
        }
    }
    rcu_read_unlock();

    add_input_randomness(vals->type, vals->code, vals->value);

    if (test_bit(EV_REP, dev->evbit) && test_bit(EV_KEY, dev->evbit)) {
        for (input_value* v = vals; v != vals + count; v++) {
            if (v->type == EV_KEY && v->value != 2) {
                if (v->value)
                    input_start_autorepeat(dev, v->code);
                else
                    input_stop_autorepeat(dev);
            }
        }
    }
}

void input_pass_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    input_value vals[] = {{(u16)type, (u16)code, value}};
    input_pass_values(dev, vals, 1);
}

unsigned int input_handle_abs_event(input_dev* dev, unsigned int code, int* pval)
{
    input_mt* mt = dev->mt;

    if (code == ABS_MT_SLOT) {
        if (mt && *pval >= 0 && *pval < mt->num_slots)
            mt->slot = *pval;
        return INPUT_IGNORE_EVENT;
    }

    bool is_mt_field = input_is_mt_value(code);
    int* pold;
    if (!is_mt_field) {
        pold = &dev->absinfo[code].value;
    } else if (mt) {
        pold = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
    } else {
        // Without slot state the per-contact axes pass unfiltered.
        return INPUT_PASS_TO_HANDLERS;
    }

    *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
    if (*pold == *pval)
        return INPUT_IGNORE_EVENT;
    *pold = *pval;

    if (is_mt_field && mt) {
        input_alloc_absinfo(dev);
        if (dev->absinfo && mt->slot != dev->absinfo[ABS_MT_SLOT].value) {
            dev->absinfo[ABS_MT_SLOT].value = mt->slot;
            return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
        }
    }
    return INPUT_PASS_TO_HANDLERS;
}

unsigned int input_get_disposition(input_dev* dev, unsigned int type, unsigned int code, int* pval)
{
    int value = *pval;
    unsigned int disposition = INPUT_IGNORE_EVENT;

    switch (type) {
    case EV_SYN:
        switch (code) {
        case SYN_CONFIG:
            disposition = INPUT_PASS_TO_ALL;
            break;
        case SYN_REPORT:
            disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
            break;
        case SYN_MT_REPORT:
            disposition = INPUT_PASS_TO_HANDLERS;
            break;
        }
        break;
    case EV_KEY:
        if (is_event_supported(code, dev->keybit, KEY_MAX)) {
            if (value == 2) {
                disposition = INPUT_PASS_TO_HANDLERS;
            } else if (!!test_bit(code, dev->key) != !!value) {
                __change_bit(code, dev->key);
                disposition = INPUT_PASS_TO_HANDLERS;
            }
        }
        break;
    case EV_SW:
        if (is_event_supported(code, dev->swbit, SW_MAX) && !!test_bit(code, dev->sw) != !!value) {
            __change_bit(code, dev->sw);
            disposition = INPUT_PASS_TO_HANDLERS;
        }
        break;
    case EV_ABS:
        if (is_event_supported(code, dev->absbit, ABS_MAX) && dev->absinfo)
            disposition = input_handle_abs_event(dev, code, pval);
        break;
    case EV_REL:
        if (is_event_supported(code, dev->relbit, REL_MAX) && value)
            disposition = INPUT_PASS_TO_HANDLERS;
        break;
    case EV_MSC:
        if (is_event_supported(code, dev->mscbit, MSC_MAX))
            disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_LED:
        if (is_event_supported(code, dev->ledbit, LED_MAX) && !!test_bit(code, dev->led) != !!value) {
            __change_bit(code, dev->led);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_SND:
        if (is_event_supported(code, dev->sndbit, SND_MAX)) {
            if (!!test_bit(code, dev->snd) != !!value)
                __change_bit(code, dev->snd);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_REP:
        if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
            dev->rep[code] = value;
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_FF:
        if (value >= 0)
            disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_PWR:
        disposition = INPUT_PASS_TO_ALL;
        break;
    }
    return disposition;
}

void input_handle_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    unsigned int disposition = input_get_disposition(dev, type, code, &value);

    if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
        dev->event(dev, type, code, value);

    if (!dev->vals)
        return;

    if (disposition & INPUT_PASS_TO_HANDLERS) {
        if (disposition & INPUT_SLOT) {
            input_value* v = &dev->vals[dev->num_vals++];
            v->type = EV_ABS;
            v->code = ABS_MT_SLOT;
            v->value = dev->mt->slot;
        }
        input_value* v = &dev->vals[dev->num_vals++];
        v->type = type;
        v->code = code;
        v->value = value;
    }

    if (disposition & INPUT_FLUSH) {
        if (dev->num_vals >= 2)
            input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        dev->vals[dev->num_vals++] = input_value_sync;
        input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

void input_repeat_key(unsigned long data)
{
    input_dev* dev = (input_dev*)data;
    unsigned long flags;

    spin_lock_irqsave(&dev->event_lock, flags);
    if (test_bit(dev->repeat_key, dev->key) &&
        is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
        input_value vals[] = {{EV_KEY, (u16)dev->repeat_key, 2}, input_value_sync};
        input_pass_values(dev, vals, 2);
        if (dev->rep[REP_PERIOD])
            mod_timer(&dev->timer, jiffies + msecs_to_jiffies(dev->rep[REP_PERIOD]));
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// Releases every held key, one packet per key, then a closing report.
void input_dev_release_keys(input_dev* dev)
{
    if (!test_bit(EV_KEY, dev->evbit))
        return;
    bool need_sync = false;
    for (unsigned int code = 0; code <= KEY_MAX; code++) {
        if (is_event_supported(code, dev->keybit, KEY_MAX) && __test_and_clear_bit(code, dev->key)) {
            input_pass_event(dev, EV_KEY, code, 0);
            need_sync = true;
        }
    }
    if (need_sync)
        input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
}

// The first row of the handler's table the device satisfies, or none.
bool bitmap_subset_upto(const unsigned long* need, const unsigned long* have, unsigned int max)
{
    for (unsigned int i = 0; i < max; i++)
        if (test_bit(i, need) && !test_bit(i, have))
            return false;
    return true;
}

bool id_row_empty(const input_device_id* id) { return !id->flags && !id->driver_info; }

const input_device_id* input_match_device(input_handler* handler, input_dev* dev)
{
    for (const input_device_id* id = handler->id_table; !id_row_empty(id); id++) {
        if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
            continue;
        if (!bitmap_subset_upto(id->evbit, dev->evbit, EV_MAX) ||
            !bitmap_subset_upto(id->keybit, dev->keybit, KEY_MAX) ||
            !bitmap_subset_upto(id->relbit, dev->relbit, REL_MAX) ||
            !bitmap_subset_upto(id->absbit, dev->absbit, ABS_MAX) ||
            !bitmap_subset_upto(id->mscbit, dev->mscbit, MSC_MAX) ||
            !bitmap_subset_upto(id->ledbit, dev->ledbit, LED_MAX) ||
            !bitmap_subset_upto(id->sndbit, dev->sndbit, SND_MAX) ||
            !bitmap_subset_upto(id->ffbit, dev->ffbit, FF_MAX) ||
            !bitmap_subset_upto(id->swbit, dev->swbit, SW_MAX))
            continue;
        if (!handler->match || handler->match(handler, dev))
            return id;
    }
    return nullptr;
}

int input_attach_handler(input_dev* dev, input_handler* handler)
{
    const input_device_id* id = input_match_device(handler, dev);
    if (!id)
        return -ENODEV;
    int error = handler->connect(handler, dev, id);
    if (error && error != -ENODEV)
        pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
               kobject_name(&dev->dev.kobj), error);
    return error;
}

void input_cleanse_bitmasks(input_dev* dev)
{
    struct {
        unsigned int type;
        unsigned long* bits;
        unsigned int words;
    } const masks[] = {
        {EV_KEY, dev->keybit, BITS_TO_LONGS(KEY_CNT)}, {EV_REL, dev->relbit, BITS_TO_LONGS(REL_CNT)},
        {EV_ABS, dev->absbit, BITS_TO_LONGS(ABS_CNT)}, {EV_MSC, dev->mscbit, BITS_TO_LONGS(MSC_CNT)},
        {EV_LED, dev->ledbit, BITS_TO_LONGS(LED_CNT)}, {EV_SND, dev->sndbit, BITS_TO_LONGS(SND_CNT)},
        {EV_FF, dev->ffbit, BITS_TO_LONGS(FF_CNT)},    {EV_SW, dev->swbit, BITS_TO_LONGS(SW_CNT)},
    };
    for (const auto& m : masks)
        if (!test_bit(m.type, dev->evbit))
            memset(m.bits, 0, m.words * sizeof(long));
}

unsigned int input_estimate_events_per_packet(input_dev* dev)
{
    unsigned int mt_slots;
    if (dev->mt) {
        mt_slots = dev->mt->num_slots;
    } else if (test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
        int span = dev->absinfo[ABS_MT_TRACKING_ID].maximum - dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = span < 2 ? 2 : span > 32 ? 32 : span;
    } else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
        mt_slots = 2;
    } else {
        mt_slots = 0;
    }

    unsigned int events = mt_slots + 1;
    if (test_bit(EV_ABS, dev->evbit))
        for (unsigned int i = 0; i <= ABS_MAX; i++)
            if (test_bit(i, dev->absbit))
                events += input_is_mt_axis(i) ? mt_slots : 1;
    if (test_bit(EV_REL, dev->evbit))
        for (unsigned int i = 0; i <= REL_MAX; i++)
            if (test_bit(i, dev->relbit))
                events++;
    return events + 7;
}

// The keymap slot an entry names, by index or by scancode.
static int keymap_entry_index(input_dev* dev, const input_keymap_entry* ke, unsigned int* index)
{
    if (!dev->keycodesize)
        return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, index);
        if (error)
            return error;
    }
    return *index >= dev->keycodemax ? -EINVAL : 0;
}

unsigned int keycode_at(input_dev* dev, unsigned int i)
{
    switch (dev->keycodesize) {
    case 1:
        return ((u8*)dev->keycode)[i];
    case 2:
        return ((u16*)dev->keycode)[i];
    default:
        return ((u32*)dev->keycode)[i];
    }
}

int input_default_getkeycode(input_dev* dev, input_keymap_entry* ke)
{
    unsigned int index;
    int error = keymap_entry_index(dev, ke, &index);
    if (error)
        return error;
    ke->keycode = keycode_at(dev, index);
    ke->index = index;
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

int input_default_setkeycode(input_dev* dev, const input_keymap_entry* ke, unsigned int* old_keycode)
{
    unsigned int index;
    int error = keymap_entry_index(dev, ke, &index);
    if (error)
        return error;
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
        return -EINVAL;

    *old_keycode = keycode_at(dev, index);
    switch (dev->keycodesize) {
    case 1:
        ((u8*)dev->keycode)[index] = ke->keycode;
        break;
    case 2:
        ((u16*)dev->keycode)[index] = ke->keycode;
        break;
    default:
        ((u32*)dev->keycode)[index] = ke->keycode;
        break;
    }

    if (*old_keycode <= KEY_MAX)
        __clear_bit(*old_keycode, dev->keybit);
    if (ke->keycode <= KEY_MAX)
        __set_bit(ke->keycode, dev->keybit);
    for (unsigned int i = 0; i < dev->keycodemax && *old_keycode <= KEY_MAX; i++) {
        if (keycode_at(dev, i) == *old_keycode) {
            __set_bit(*old_keycode, dev->keybit);
            break;
        }
    }
    return 0;
}

// Managed devices: one record drops the device when the owner goes, the
// other unregisters it.
struct input_devres {
    input_dev* input;
};

int devm_input_device_match(device*, void* res, void* data)
{
    return ((input_devres*)res)->input == data;
}

void devm_input_device_release(device*, void* res)
{
    input_dev* input = ((input_devres*)res)->input;
    put_device(&input->dev);
}

void __input_unregister_device(input_dev* dev)
{
    mutex_lock(&dev->mutex);
    dev->going_away = true;
    mutex_unlock(&dev->mutex);

    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_dev_release_keys(dev);
    for (input_handle* handle : list_entries(&dev->h_list, &input_handle::d_node))
        handle->open = 0;
    spin_unlock_irqrestore(&dev->event_lock, flags);

    mutex_lock(&input_mutex);
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &dev->h_list)
    {
        input_handle* handle = list_entry(pos, input_handle, d_node);
        handle->handler->disconnect(handle);
    }
    WARN_ON(!list_empty(&dev->h_list));
    del_timer_sync(&dev->timer);
    list_del_init(&dev->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    device_del(&dev->dev);
}

void devm_input_device_unregister(device*, void* res)
{
    __input_unregister_device(((input_devres*)res)->input);
}

}  // namespace

extern "C" {

void input_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_handle_event(dev, type, code, value);
    spin_unlock_irqrestore(&dev->event_lock, flags);
}
EXPORT_SYMBOL(input_event);

void input_inject_event(input_handle* handle, unsigned int type, unsigned int code, int value)
{
    input_dev* dev = handle->dev;
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    rcu_read_lock();
    input_handle* grab = rcu_dereference(dev->grab);
    if (!grab || grab == handle)
        input_handle_event(dev, type, code, value);
    rcu_read_unlock();
    spin_unlock_irqrestore(&dev->event_lock, flags);
}
EXPORT_SYMBOL(input_inject_event);

void input_alloc_absinfo(input_dev* dev)
{
    if (!dev->absinfo)
        dev->absinfo = (input_absinfo*)kcalloc(ABS_CNT, sizeof(input_absinfo), GFP_KERNEL);
    WARN(!dev->absinfo, "%s(): kcalloc() failed?\n", __func__);
}
EXPORT_SYMBOL(input_alloc_absinfo);

void input_set_abs_params(input_dev* dev, unsigned int axis, int min, int max, int fuzz, int flat)
{
    input_alloc_absinfo(dev);
    if (!dev->absinfo)
        return;
    input_absinfo* absinfo = &dev->absinfo[axis];
    absinfo->minimum = min;
    absinfo->maximum = max;
    absinfo->fuzz = fuzz;
    absinfo->flat = flat;
    __set_bit(axis, dev->absbit);
}
EXPORT_SYMBOL(input_set_abs_params);

void input_set_capability(input_dev* dev, unsigned int type, unsigned int code)
{
    switch (type) {
    case EV_KEY:
        __set_bit(code, dev->keybit);
        break;
    case EV_REL:
        __set_bit(code, dev->relbit);
        break;
    case EV_ABS:
        input_alloc_absinfo(dev);
        if (!dev->absinfo)
            return;
        __set_bit(code, dev->absbit);
        break;
    case EV_MSC:
        __set_bit(code, dev->mscbit);
        break;
    case EV_SW:
        __set_bit(code, dev->swbit);
        break;
    case EV_LED:
        __set_bit(code, dev->ledbit);
        break;
    case EV_SND:
        __set_bit(code, dev->sndbit);
        break;
    case EV_FF:
        __set_bit(code, dev->ffbit);
        break;
    case EV_PWR:
        break;
    default:
        pr_err("input: %s: unknown type %u (code %u)\n", __func__, type, code);
        dump_stack();
        return;
    }
    __set_bit(type, dev->evbit);
}
EXPORT_SYMBOL(input_set_capability);

int input_scancode_to_scalar(const input_keymap_entry* ke, unsigned int* scancode)
{
    switch (ke->len) {
    case 1:
        *scancode = ke->scancode[0];
        break;
    case 2:
        *scancode = ke->scancode[0] | ke->scancode[1] << 8;
        break;
    case 4:
        *scancode = ke->scancode[0] | ke->scancode[1] << 8 | ke->scancode[2] << 16 |
                    (unsigned int)ke->scancode[3] << 24;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(input_scancode_to_scalar);

int input_get_keycode(input_dev* dev, input_keymap_entry* ke)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    int retval = dev->getkeycode(dev, ke);
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return retval;
}
EXPORT_SYMBOL(input_get_keycode);

int input_set_keycode(input_dev* dev, const input_keymap_entry* ke)
{
    if (ke->keycode > KEY_MAX)
        return -EINVAL;

    unsigned long flags;
    unsigned int old_keycode;
    spin_lock_irqsave(&dev->event_lock, flags);
    int error = dev->setkeycode(dev, ke, &old_keycode);
    if (!error) {
        __clear_bit(KEY_RESERVED, dev->keybit);
        // A held key that lost its last mapping is released now, or its
        // release would never be reported.
        if (test_bit(EV_KEY, dev->evbit) &&
            (old_keycode > KEY_MAX || !test_bit(old_keycode, dev->keybit)) &&
            old_keycode <= KEY_MAX && __test_and_clear_bit(old_keycode, dev->key)) {
            input_value vals[] = {{EV_KEY, (u16)old_keycode, 0}, input_value_sync};
            input_pass_values(dev, vals, 2);
        }
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return error;
}
EXPORT_SYMBOL(input_set_keycode);

void input_reset_device(input_dev* dev)
{
    mutex_lock(&dev->mutex);
    if (dev->users) {
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        if (dev->event) {
            if (test_bit(EV_LED, dev->evbit))
                for (unsigned int code = 0; code < LED_MAX; code++)
                    if (test_bit(code, dev->ledbit))
                        dev->event(dev, EV_LED, code, test_bit(code, dev->led));
            if (test_bit(EV_SND, dev->evbit))
                for (unsigned int code = 0; code < SND_MAX; code++)
                    if (test_bit(code, dev->sndbit))
                        dev->event(dev, EV_SND, code, test_bit(code, dev->snd));
            if (test_bit(EV_REP, dev->evbit)) {
                dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
                dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
            }
        }
        input_dev_release_keys(dev);
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_reset_device);

void input_dev_release(device* d)
{
    input_dev* dev = to_input_dev(d);
    input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
}

input_dev* input_allocate_device(void)
{
    input_dev* dev = (input_dev*)kzalloc(sizeof(input_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    dev->dev.type = &input_dev_type;
    dev->dev.dev_class = &input_class;
    device_initialize(&dev->dev);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->event_lock);
    init_timer(&dev->timer);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    return dev;
}
EXPORT_SYMBOL(input_allocate_device);

input_dev* devm_input_allocate_device(device* owner)
{
    input_devres* devres =
        (input_devres*)devres_alloc(devm_input_device_release, sizeof(input_devres), GFP_KERNEL);
    if (!devres)
        return nullptr;
    input_dev* input = input_allocate_device();
    if (!input) {
        devres_free(devres);
        return nullptr;
    }
    input->dev.parent = owner;
    input->devres_managed = true;
    devres->input = input;
    devres_add(owner, devres);
    return input;
}
EXPORT_SYMBOL(devm_input_allocate_device);

void input_free_device(input_dev* dev)
{
    if (!dev)
        return;
    if (dev->devres_managed)
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
    put_device(&dev->dev);
}
EXPORT_SYMBOL(input_free_device);

int input_register_device(input_dev* dev)
{
    input_devres* devres = nullptr;
    if (dev->devres_managed) {
        devres = (input_devres*)devres_alloc(devm_input_device_unregister, sizeof(input_devres),
                                             GFP_KERNEL);
        if (!devres)
            return -ENOMEM;
        devres->input = dev;
    }

    __set_bit(EV_SYN, dev->evbit);
    __clear_bit(KEY_RESERVED, dev->keybit);
    input_cleanse_bitmasks(dev);

    unsigned int packet_size = input_estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet_size)
        dev->hint_events_per_packet = packet_size;
    dev->max_vals = dev->hint_events_per_packet + 2;
    dev->vals = (input_value*)kcalloc(dev->max_vals, sizeof(input_value), GFP_KERNEL);
    int error;
    if (!dev->vals) {
        error = -ENOMEM;
        goto err_devres_free;
    }

    // Autorepeat belongs to the core unless the driver set the parameters.
    if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
        dev->timer.data = (unsigned long)dev;
        dev->timer.function = input_repeat_key;
        dev->rep[REP_DELAY] = 250;
        dev->rep[REP_PERIOD] = 33;
    }
    if (!dev->getkeycode)
        dev->getkeycode = input_default_getkeycode;
    if (!dev->setkeycode)
        dev->setkeycode = input_default_setkeycode;

    dev_set_name(&dev->dev, "input%ld", (long)(unsigned int)atomic_inc_return(&input_no));
    error = device_add(&dev->dev);
    if (error)
        goto err_free_vals;

    {
        char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
        pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device",
                path ? path : "N/A");
        kfree(path);
    }

    error = mutex_lock_interruptible(&input_mutex);
    if (error)
        goto err_device_del;
    list_add_tail(&dev->node, &input_dev_list);
    for (input_handler* handler : list_entries(&input_handler_list, &input_handler::node))
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    if (dev->devres_managed)
        devres_add(dev->dev.parent, devres);
    return 0;

err_device_del:
    device_del(&dev->dev);
err_free_vals:
    kfree(dev->vals);
    dev->vals = nullptr;
err_devres_free:
    devres_free(devres);
    return error;
}
EXPORT_SYMBOL(input_register_device);

void input_unregister_device(input_dev* dev)
{
    if (dev->devres_managed) {
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister, devm_input_device_match,
                               dev));
        __input_unregister_device(dev);
        // The last reference belongs to the owner's release record.
    } else {
        __input_unregister_device(dev);
        put_device(&dev->dev);
    }
}
EXPORT_SYMBOL(input_unregister_device);

int input_register_handler(input_handler* handler)
{
    int error = mutex_lock_interruptible(&input_mutex);
    if (error)
        return error;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    for (input_dev* dev : list_entries(&input_dev_list, &input_dev::node))
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    return 0;
}
EXPORT_SYMBOL(input_register_handler);

void input_unregister_handler(input_handler* handler)
{
    mutex_lock(&input_mutex);
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &handler->h_list)
    {
        input_handle* handle = list_entry(pos, input_handle, h_node);
        handler->disconnect(handle);
    }
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
}
EXPORT_SYMBOL(input_unregister_handler);

int input_handler_for_each_handle(input_handler* handler, void* data,
                                  int (*fn)(input_handle* handle, void* data))
{
    int retval = 0;
    rcu_read_lock();
    input_handle* handle;
    list_for_each_entry_rcu(handle, &handler->h_list, h_node)
    {
        retval = fn(handle, data);
        if (retval)
            break;
    }
    rcu_read_unlock();
    return retval;
}
EXPORT_SYMBOL(input_handler_for_each_handle);

int input_register_handle(input_handle* handle)
{
    input_handler* handler = handle->handler;
    input_dev* dev = handle->dev;

    int error = mutex_lock_interruptible(&dev->mutex);
    if (error)
        return error;
    // Filters see events before the plain handlers.
    if (handler->filter)
        list_add_rcu(&handle->d_node, &dev->h_list);
    else
        list_add_tail_rcu(&handle->d_node, &dev->h_list);
    mutex_unlock(&dev->mutex);

    list_add_tail_rcu(&handle->h_node, &handler->h_list);
    if (handler->start)
        handler->start(handle);
    return 0;
}
EXPORT_SYMBOL(input_register_handle);

void input_unregister_handle(input_handle* handle)
{
    input_dev* dev = handle->dev;
    list_del_rcu(&handle->h_node);
    mutex_lock(&dev->mutex);
    list_del_rcu(&handle->d_node);
    mutex_unlock(&dev->mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

int input_grab_device(input_handle* handle)
{
    input_dev* dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->grab)
        retval = -EBUSY;
    else
        rcu_assign_pointer(dev->grab, handle);
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_grab_device);

static void __input_release_device(input_handle* handle)
{
    input_dev* dev = handle->dev;
    if (dev->grab != handle)
        return;
    rcu_assign_pointer(dev->grab, (input_handle*)nullptr);
    synchronize_rcu();
    for (input_handle* h : list_entries(&dev->h_list, &input_handle::d_node))
        if (h->open && h->handler->start)
            h->handler->start(h);
}

void input_release_device(input_handle* handle)
{
    input_dev* dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_release_device);

int input_open_device(input_handle* handle)
{
    input_dev* dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->going_away) {
        retval = -ENODEV;
        goto out;
    }
    handle->open++;
    if (!dev->users++ && dev->open)
        retval = dev->open(dev);
    if (retval) {
        dev->users--;
        if (!--handle->open)
            synchronize_rcu();
    }
out:
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_open_device);

void input_close_device(input_handle* handle)
{
    input_dev* dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    if (!--dev->users && dev->close)
        dev->close(dev);
    if (!--handle->open)
        synchronize_rcu();
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_close_device);

int input_flush_device(input_handle* handle, file* f)
{
    input_dev* dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->flush)
        retval = dev->flush(dev, f);
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_flush_device);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
    if (legacy_base >= 0) {
        int minor = ida_simple_get(&input_ida, legacy_base, legacy_base + legacy_num, GFP_KERNEL);
        if (minor >= 0 || !allow_dynamic)
            return minor;
    }
    return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES, GFP_KERNEL);
}
EXPORT_SYMBOL(input_get_new_minor);

void input_free_minor(unsigned int minor) { ida_simple_remove(&input_ida, minor); }
EXPORT_SYMBOL(input_free_minor);

}  // extern "C"
