// Multi-touch slots: contacts reported as numbered slots with tracking ids,
// assignment of new contacts to slots by least squared distance, and a
// single pointer emulated from the slots.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/input.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int TRKID_MAX = 0xffff;
constexpr int TRKID_SGN = (TRKID_MAX + 1) >> 1;

inline int mt_get(const struct input_mt_slot* slot, unsigned int code) { return slot->abs[code - ABS_MT_FIRST]; }
inline bool input_mt_is_active(const struct input_mt_slot* slot) { return mt_get(slot, ABS_MT_TRACKING_ID) >= 0; }
inline bool input_mt_is_used(const input_mt* mt, const struct input_mt_slot* slot) { return slot->frame == mt->frame; }

void copy_abs(input_dev* dev, unsigned int dst, unsigned int src)
{
    if (dev->absinfo && test_bit(src, dev->absbit)) {
        dev->absinfo[dst] = dev->absinfo[src];
        dev->absinfo[dst].fuzz = 0;
        __set_bit(dst, dev->absbit);
    }
}

// One reduction step over a line of the cost matrix; returns whether it
// changed anything that could still matter.
int adjust_dual(int* begin, int step, int* end, int eq)
{
    int f = *begin;
    int* p = begin + step;
    // A line of one entry has no second smallest.
    int s = p == end ? f + 1 : *p;
    for (; p != end; p += step) {
        if (*p < f) {
            s = f;
            f = *p;
        } else if (*p < s) {
            s = *p;
        }
    }

    int c = (f + s + 1) / 2;
    if (c == 0 || (c > 0 && !eq))
        return 0;
    if (s < 0)
        c *= 2;
    for (p = begin; p != end; p += step)
        *p -= c;
    return (c < s && s <= 0) || (f >= 0 && f < c);
}

void find_reduced_matrix(int* w, int nr, int nc, int nrc)
{
    for (int k = 0; k < nrc; k++) {
        for (int i = 0; i < nr; i++)
            adjust_dual(w + i, nr, w + i + nrc, nr <= nc);
        int sum = 0;
        for (int i = 0; i < nrc; i += nr)
            sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr);
        if (!sum)
            break;
    }
}

}  // namespace

extern "C" {

int input_mt_init_slots(input_dev* dev, unsigned int num_slots, unsigned int flags)
{
    if (!num_slots)
        return 0;
    if (dev->mt)
        return dev->mt->num_slots != (int)num_slots ? -EINVAL : 0;
    // A slot count from user space must not wrap the allocation size.
    if (num_slots > (0xffffffffu - sizeof(input_mt)) / sizeof(struct input_mt_slot))
        return -ENOMEM;

    input_mt* mt = (input_mt*)kzalloc(sizeof(input_mt) + num_slots * sizeof(struct input_mt_slot), GFP_KERNEL);
    if (!mt)
        return -ENOMEM;
    mt->num_slots = num_slots;
    mt->flags = flags;
    input_set_abs_params(dev, ABS_MT_SLOT, 0, num_slots - 1, 0, 0);
    input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);

    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        __set_bit(EV_KEY, dev->evbit);
        __set_bit(BTN_TOUCH, dev->keybit);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        __set_bit(BTN_TOOL_FINGER, dev->keybit);
        __set_bit(BTN_TOOL_DOUBLETAP, dev->keybit);
        if (num_slots >= 3)
            __set_bit(BTN_TOOL_TRIPLETAP, dev->keybit);
        if (num_slots >= 4)
            __set_bit(BTN_TOOL_QUADTAP, dev->keybit);
        if (num_slots >= 5)
            __set_bit(BTN_TOOL_QUINTTAP, dev->keybit);
        __set_bit(INPUT_PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT)
        __set_bit(INPUT_PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        unsigned long long n2 = (unsigned long long)num_slots * num_slots;
        if (n2 >= (1ull << 30)) {
            kfree(mt);
            return -ENOMEM;
        }
        mt->red = (int*)kcalloc(n2, sizeof(*mt->red), GFP_KERNEL);
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }

    for (unsigned int i = 0; i < num_slots; i++)
        mt->slots[i].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] = -1;
    dev->mt = mt;
    return 0;
}
EXPORT_SYMBOL(input_mt_init_slots);

void input_mt_destroy_slots(input_dev* dev)
{
    if (dev->mt) {
        kfree(dev->mt->red);
        kfree(dev->mt);
    }
    dev->mt = nullptr;
}
EXPORT_SYMBOL(input_mt_destroy_slots);

void input_mt_report_slot_state(input_dev* dev, unsigned int tool_type, bool active)
{
    input_mt* mt = dev->mt;
    if (!mt)
        return;
    struct input_mt_slot* slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;

    if (!active) {
        input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        return;
    }
    int id = mt_get(slot, ABS_MT_TRACKING_ID);
    if (id < 0 || mt_get(slot, ABS_MT_TOOL_TYPE) != (int)tool_type)
        id = mt->trkid++ & TRKID_MAX;
    input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
    input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, tool_type);
}
EXPORT_SYMBOL(input_mt_report_slot_state);

void input_mt_report_finger_count(input_dev* dev, int count)
{
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}
EXPORT_SYMBOL(input_mt_report_finger_count);

void input_mt_report_pointer_emulation(input_dev* dev, bool use_count)
{
    input_mt* mt = dev->mt;
    if (!mt)
        return;

    struct input_mt_slot* oldest = nullptr;
    int oldid = mt->trkid;
    int count = 0;
    for (int i = 0; i < mt->num_slots; ++i) {
        struct input_mt_slot* ps = &mt->slots[i];
        int id = mt_get(ps, ABS_MT_TRACKING_ID);
        if (id < 0)
            continue;
        if ((id - oldid) & TRKID_SGN) {
            oldest = ps;
            oldid = id;
        }
        count++;
    }

    input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
    if (use_count)
        input_mt_report_finger_count(dev, count);

    if (oldest) {
        input_event(dev, EV_ABS, ABS_X, mt_get(oldest, ABS_MT_POSITION_X));
        input_event(dev, EV_ABS, ABS_Y, mt_get(oldest, ABS_MT_POSITION_Y));
        if (test_bit(ABS_MT_PRESSURE, dev->absbit))
            input_event(dev, EV_ABS, ABS_PRESSURE, mt_get(oldest, ABS_MT_PRESSURE));
    } else if (test_bit(ABS_MT_PRESSURE, dev->absbit)) {
        input_event(dev, EV_ABS, ABS_PRESSURE, 0);
    }
}
EXPORT_SYMBOL(input_mt_report_pointer_emulation);

void input_mt_sync_frame(input_dev* dev)
{
    input_mt* mt = dev->mt;
    if (!mt)
        return;

    if (mt->flags & INPUT_MT_DROP_UNUSED) {
        for (int i = 0; i < mt->num_slots; i++) {
            if (input_mt_is_used(mt, &mt->slots[i]))
                continue;
            input_mt_slot(dev, i);
            input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        }
    }
    input_mt_report_pointer_emulation(dev, mt->flags & INPUT_MT_POINTER);
    mt->frame++;
}
EXPORT_SYMBOL(input_mt_sync_frame);

int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int num_pos)
{
    input_mt* mt = dev->mt;
    if (!mt || !mt->red)
        return -ENXIO;
    if (num_pos > mt->num_slots)
        return -EINVAL;
    if (num_pos < 1)
        return 0;

    int* w = mt->red;
    int nrc = 0;
    for (int s = 0; s < mt->num_slots; s++) {
        struct input_mt_slot* ps = &mt->slots[s];
        if (!input_mt_is_active(ps))
            continue;
        int x = mt_get(ps, ABS_MT_POSITION_X);
        int y = mt_get(ps, ABS_MT_POSITION_Y);
        for (int i = 0; i < num_pos; i++) {
            int dx = x - pos[i].x, dy = y - pos[i].y;
            *w++ = dx * dx + dy * dy;
            nrc++;
        }
    }
    // Columns are positions, rows active slots.
    find_reduced_matrix(mt->red, num_pos, nrc / num_pos, nrc);

    for (int i = 0; i < num_pos; i++)
        slots[i] = -1;
    w = mt->red;
    for (int s = 0; s < mt->num_slots; s++) {
        if (!input_mt_is_active(&mt->slots[s]))
            continue;
        for (int i = 0; i < num_pos; i++, w++)
            if (*w < 0)
                slots[i] = s;
    }

    int s = 0;
    for (int j = 0; j < num_pos; j++) {
        if (slots[j] >= 0)
            continue;
        for (; s < mt->num_slots; s++) {
            if (input_mt_is_active(&mt->slots[s]))
                continue;
            bool taken = false;
            for (int k = 0; k < num_pos; k++)
                taken |= slots[k] == s;
            if (taken)
                continue;
            slots[j] = s++;
            break;
        }
    }
    return 0;
}
EXPORT_SYMBOL(input_mt_assign_slots);

int input_mt_get_slot_by_key(input_dev* dev, int key)
{
    input_mt* mt = dev->mt;
    if (!mt)
        return -1;
    for (int s = 0; s < mt->num_slots; s++)
        if (input_mt_is_active(&mt->slots[s]) && mt->slots[s].key == (unsigned int)key)
            return s;
    for (int s = 0; s < mt->num_slots; s++) {
        if (!input_mt_is_active(&mt->slots[s])) {
            mt->slots[s].key = key;
            return s;
        }
    }
    return -1;
}
EXPORT_SYMBOL(input_mt_get_slot_by_key);

}  // extern "C"
