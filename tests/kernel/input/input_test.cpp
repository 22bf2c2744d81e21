// The input core's internals on devices registered in the kernel: event
// disposition and fuzz, the default keymap and a held key losing its
// mapping, filters and grabs between handlers, the announcement texts,
// multi-touch slots and force-feedback owners.
#include <drelm/errno.h>
#include <drelm/input.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../../../drivers/input/input-core.h"

namespace {

// Checks the input core from inside the kernel by registering test devices and handlers and
// comparing what arrives with what was sent. A handler records each event in a fixed array, and
// its handler structure is embedded in the recorder so that callbacks can find their own record
// from the handle. Each test using recorders registers them before its device, so connection
// happens during device registration, and unregisters the device first, so the forced releases are
// still recorded. The multi-touch and force-feedback tests use no recorder and read the device
// state or count driver callbacks instead.
struct seen_event {
    u16 type, code;
    int value;
};

// A handler that records what reaches it; optionally a filter that
// swallows one key code.
struct recorder {
    input_handler handler;
    // Set on connect and cleared on disconnect. There is room for one handle, so a recorder
    // follows one test device at a time.
    input_handle* handle;
    seen_event events[128];
    int n;
    int swallow;
};

recorder* owner_of(input_handler* h) { return container_of(h, recorder, handler); }

// Once 128 events are stored, later ones are dropped and n stays at 128. Tests therefore reset n
// to 0 just before the step they examine.
void rec_event(input_handle* handle, unsigned int type, unsigned int code, int value)
{
    recorder* r = owner_of(handle->handler);
    if (r->n < 128)
        r->events[r->n++] = {(u16)type, (u16)code, value};
}

bool rec_filter(input_handle* handle, unsigned int type, unsigned int code, int)
{
    return type == EV_KEY && (int)code == owner_of(handle->handler)->swallow;
}

// The handle is allocated here and belongs to the recorder until rec_disconnect frees it. It is
// registered before it is opened, and disconnect undoes the two in reverse order.
int rec_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    // Only the devices made by these tests.
    if (!dev->name || strncmp(dev->name, "ktest", 5))
        return -ENODEV;
    auto* handle = (input_handle*)kzalloc(sizeof(input_handle), GFP_KERNEL);
    handle->dev = dev;
    handle->handler = handler;
    handle->name = handler->name;
    input_register_handle(handle);
    input_open_device(handle);
    owner_of(handler)->handle = handle;
    return 0;
}

void rec_disconnect(input_handle* handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    owner_of(handle->handler)->handle = nullptr;
    kfree(handle);
}

const input_device_id all_ids[] = {{.driver_info = 1}, {}};

// Clears the whole recorder, handle pointer included, so it must run before the handler is
// registered and not while a device is connected.
void init_recorder(recorder* r, const char* name, bool filter)
{
    memset(r, 0, sizeof(*r));
    r->handler.event = rec_event;
    r->handler.connect = rec_connect;
    r->handler.disconnect = rec_disconnect;
    r->handler.name = name;
    r->handler.id_table = all_ids;
    if (filter)
        r->handler.filter = rec_filter;
    // No key code equals -1, so a filter swallows nothing until its test picks a code.
    r->swallow = -1;
}

// Counts exact matches of type, code and value, so an expected result of 1 also catches an event
// delivered twice.
int count(const recorder* r, u16 type, u16 code, int value)
{
    int n = 0;
    for (int i = 0; i < r->n; i++)
        n += r->events[i].type == type && r->events[i].code == code && r->events[i].value == value;
    return n;
}

input_dev* keyboard(const char* name)
{
    input_dev* dev = input_allocate_device();
    dev->name = name;
    dev->id = {BUS_HOST, 1, 1, 0x100};
    input_set_capability(dev, EV_KEY, 30);
    input_set_capability(dev, EV_KEY, 48);
    input_set_capability(dev, EV_KEY, 116);
    return dev;
}

KTEST_STAGE(KTEST_LATE, input, disposition_and_fuzz)
{
    // Static storage keeps the event array, 128 entries of 8 bytes, off the kernel stack.
    static recorder r;
    init_recorder(&r, "ktest-rec", false);
    KASSERT_EQ(input_register_handler(&r.handler), 0);

    input_dev* dev = keyboard("ktest-disposition");
    input_set_capability(dev, EV_REL, REL_X);
    // The fuzz of 8 makes bands around the last value: a change under 4 is dropped, under 8 the
    // old value weighs three to one, under 16 the two are averaged, and a larger one passes
    // unchanged.
    input_set_abs_params(dev, ABS_X, 0, 1000, 8, 0);
    __set_bit(EV_ABS, dev->evbit);
    input_set_capability(dev, EV_SW, 0);
    // An unknown type changes nothing.
    input_set_capability(dev, 9, 1);
    KEXPECT_FALSE(test_bit(9, dev->evbit));
    KASSERT_EQ(input_register_device(dev), 0);
    KASSERT_TRUE(r.handle);
    // Estimate: one axis, one relative axis, plus 7 and the slot term.
    KEXPECT_EQ(dev->hint_events_per_packet, 10u);
    // Two more than the estimate: 10 + 2.
    KEXPECT_EQ(dev->max_vals, 12u);

    // The rows run in order and depend on the state left by earlier ones. The second press of 30
    // is dropped because the key is already down, while value 2 passes as a repeat. Switch value 5
    // turns the switch on and arrives as 5, so the following 1 is no change. Key 31 and the LED
    // were never declared.
    struct {
        u16 type, code;
        int value;
        int delivered;  // value seen by the handler, or -999 for none
    } const steps[] = {
        {EV_KEY, 30, 1, 1},    {EV_KEY, 30, 1, -999}, {EV_KEY, 30, 2, 2},   {EV_KEY, 48, 0, -999},
        {EV_KEY, 31, 1, -999}, {EV_REL, REL_X, 0, -999}, {EV_REL, REL_X, -4, -4},
        {EV_ABS, ABS_X, 500, 500}, {EV_ABS, ABS_X, 503, -999},  // within fuzz / 2
        {EV_ABS, ABS_X, 506, 501},                               // (3 * 500 + 506) / 4
        {EV_ABS, ABS_X, 512, 506},                               // (501 + 512) / 2
        {EV_ABS, ABS_X, 900, 900}, {EV_SW, 0, 5, 5},          {EV_SW, 0, 1, -999},
        {EV_LED, 0, 1, -999},
    };
    for (const auto& s : steps) {
        r.n = 0;
        input_event(dev, s.type, s.code, s.value);
        input_sync(dev);
        // When the event is dropped, the sync after it must not arrive either, hence no events at
        // all. Otherwise exactly the event and its sync are recorded.
        if (s.delivered == -999) {
            if (!KEXPECT_EQ(r.n, 0))
                ktest_fail(__ktest, __FILE__, __LINE__, "event %u/%u/%d", s.type, s.code, s.value);
        } else {
            KEXPECT_EQ(r.n, 2);
            KEXPECT_EQ(r.events[0].value, s.delivered);
            KEXPECT_EQ(r.events[1].type, EV_SYN);
        }
    }
    // What was passed on is what the axis reads back.
    KEXPECT_EQ(dev->absinfo[ABS_X].value, 900);

    // Unregistering with a key held releases it first.
    r.n = 0;
    input_unregister_device(dev);
    // Key 30 has been down since the first table row. The sync that follows a forced release
    // carries value 1, where input_sync sends 0.
    KEXPECT_EQ(count(&r, EV_KEY, 30, 0), 1);
    KEXPECT_EQ(count(&r, EV_SYN, SYN_REPORT, 1), 1);
    input_unregister_handler(&r.handler);
}

KTEST_STAGE(KTEST_LATE, input, default_keymap)
{
    static recorder r;
    init_recorder(&r, "ktest-keymap", false);
    KASSERT_EQ(input_register_handler(&r.handler), 0);

    // The device keeps a pointer to this array and input_set_keycode writes into it, so it must
    // outlive the registration. Key 30 appears twice on purpose for the remapping step below.
    static u16 table[4] = {30, 48, 30, 0};
    input_dev* dev = input_allocate_device();
    dev->name = "ktest-keymap";
    __set_bit(EV_KEY, dev->evbit);
    dev->keycode = table;
    dev->keycodesize = sizeof(table[0]);
    dev->keycodemax = 4;
    __set_bit(30, dev->keybit);
    __set_bit(48, dev->keybit);
    KASSERT_EQ(input_register_device(dev), 0);

    input_keymap_entry ke = {};
    // The scancode is read as a little-endian number of len bytes, here 1, and the entry found is
    // reported back in index. A length of 3 is refused, and so is scancode 4, one past the last of
    // the four entries.
    ke.len = 4;
    ke.scancode[0] = 1;
    KEXPECT_EQ(input_get_keycode(dev, &ke), 0);
    KEXPECT_EQ(ke.keycode, 48u);
    KEXPECT_EQ(ke.index, 1);
    ke.len = 3;
    KEXPECT_EQ(input_get_keycode(dev, &ke), -EINVAL);
    ke.len = 1;
    ke.scancode[0] = 4;
    KEXPECT_EQ(input_get_keycode(dev, &ke), -EINVAL);
    // With this flag the lookup uses index and ignores the scancode. The flag stays set for all
    // the remapping calls that follow.
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    ke.index = 2;
    KEXPECT_EQ(input_get_keycode(dev, &ke), 0);
    KEXPECT_EQ(ke.keycode, 30u);

    // KEY_MAX is 767, so 768 is the first code out of range.
    ke.keycode = 768;
    KEXPECT_EQ(input_set_keycode(dev, &ke), -EINVAL);
    // Entry 0 moves from 30 to 31: 30 stays declared through entry 2.
    ke.index = 0;
    ke.keycode = 31;
    KEXPECT_EQ(input_set_keycode(dev, &ke), 0);
    KEXPECT_TRUE(test_bit(30, dev->keybit) && test_bit(31, dev->keybit));

    // Replacing a held key's last mapping releases it.
    input_event(dev, EV_KEY, 48, 1);
    input_sync(dev);
    r.n = 0;
    // Entry 1 was the only one holding 48, so its capability bit goes too, and the held key must
    // be released before it can no longer be reported.
    ke.index = 1;
    ke.keycode = 50;
    KEXPECT_EQ(input_set_keycode(dev, &ke), 0);
    KEXPECT_FALSE(test_bit(48, dev->keybit));
    KEXPECT_FALSE(test_bit(48, dev->key));
    KEXPECT_EQ(count(&r, EV_KEY, 48, 0), 1);
    KEXPECT_EQ(count(&r, EV_SYN, SYN_REPORT, 1), 1);
    // A byte table cannot hold a key above 255.
    static u8 small[2] = {1, 2};
    dev->keycode = small;
    dev->keycodesize = 1;
    dev->keycodemax = 2;
    ke.index = 0;
    // 300 is a valid key code but needs more than 8 bits, so it is the entry width that refuses
    // it.
    ke.keycode = 300;
    KEXPECT_EQ(input_set_keycode(dev, &ke), -EINVAL);
    input_unregister_device(dev);
    input_unregister_handler(&r.handler);
}

KTEST_STAGE(KTEST_LATE, input, filters_grabs_and_texts)
{
    static recorder plain, filter;
    init_recorder(&plain, "ktest-plain", false);
    init_recorder(&filter, "ktest-filter", true);
    filter.swallow = 48;
    KASSERT_EQ(input_register_handler(&plain.handler), 0);
    // The filter is registered after the plain handler, so seeing events first comes from being a
    // filter and not from registration order.
    KASSERT_EQ(input_register_handler(&filter.handler), 0);

    input_dev* dev = keyboard("ktest-filters");
    KASSERT_EQ(input_register_device(dev), 0);
    input_event(dev, EV_KEY, 48, 1);
    input_event(dev, EV_KEY, 30, 1);
    input_sync(dev);
    // The filter saw the batch first and kept 48 from the plain handler.
    KEXPECT_EQ(count(&plain, EV_KEY, 48, 1), 0);
    KEXPECT_EQ(count(&plain, EV_KEY, 30, 1), 1);
    KEXPECT_EQ(count(&filter, EV_KEY, 30, 1), 1);

    // A grab sends everything to one handle; injection through another
    // handle is dropped.
    KEXPECT_EQ(input_grab_device(plain.handle), 0);
    KEXPECT_EQ(input_grab_device(filter.handle), -EBUSY);
    plain.n = filter.n = 0;
    // The injected press must be dropped before it changes the key state. Had 116 been marked as
    // down, the same press sent by the device below would be discarded as a duplicate.
    input_inject_event(filter.handle, EV_KEY, 116, 1);
    input_inject_event(filter.handle, EV_SYN, SYN_REPORT, 0);
    KEXPECT_EQ(plain.n + filter.n, 0);
    input_event(dev, EV_KEY, 116, 1);
    input_sync(dev);
    KEXPECT_EQ(count(&plain, EV_KEY, 116, 1), 1);
    // The grab bypasses the filter as well, so it records nothing.
    KEXPECT_EQ(filter.n, 0);
    input_release_device(plain.handle);

    // Capability bitmaps print from the highest non-zero word down.
    static char text[256];
    // The returned length leaves out the terminator, which is added here. The words are 32 bits
    // wide: 116 is bit 20 of word 3 (100000), word 2 is empty, 48 is bit 16 of word 1 (10000) and
    // 30 is bit 30 of word 0 (40000000).
    int len = input_bits_to_string(text, sizeof(text), dev->keybit, KEY_MAX);
    text[len] = 0;
    KEXPECT_STREQ(text, "100000 0 10000 40000000");

    // The module alias lists keys from 113 only.
    input_dev* power = input_allocate_device();
    power->id = {0x19, 1, 1, 0x100};
    __set_bit(EV_SYN, power->evbit);
    __set_bit(EV_KEY, power->evbit);
    __set_bit(116, power->keybit);
    __set_bit(30, power->keybit);
    len = input_print_modalias(text, sizeof(text), power, false);
    // The event types 0 and 1 follow the e, and key 116 appears in hex as 74. Key 30 is left out
    // because it is below 113. The trailing letters are the remaining bitmaps, all empty.
    KEXPECT_STREQ(text, "input:b0019v0001p0001e0100-e0,1,k74,ramlsfw");
    // A bitmap text that does not fit is measured, not cut silently.
    KEXPECT_GT(input_print_modalias(text, 8, power, false), 8);
    input_free_device(power);

    // The range holds two minors, 200 and 201, so a third request fails unless dynamic numbers are
    // allowed, which start at 256. All three are given back so that later users find them free.
    KEXPECT_EQ(input_get_new_minor(200, 2, false), 200);
    KEXPECT_EQ(input_get_new_minor(200, 2, false), 201);
    KEXPECT_LT(input_get_new_minor(200, 2, false), 0);
    int dynamic = input_get_new_minor(200, 2, true);
    KEXPECT_GE(dynamic, 256);
    input_free_minor(dynamic);
    input_free_minor(200);
    input_free_minor(201);

    input_unregister_device(dev);
    input_unregister_handler(&filter.handler);
    input_unregister_handler(&plain.handler);
}

KTEST_STAGE(KTEST_LATE, input, multitouch_slots)
{
    input_dev* dev = input_allocate_device();
    dev->name = "ktest-mt";
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 100, 0, 0);
    input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 100, 0, 0);
    __set_bit(EV_ABS, dev->evbit);
    KEXPECT_EQ(input_mt_init_slots(dev, 3, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED | INPUT_MT_TRACK), 0);
    // Asking again for the same number of slots succeeds, but a different number is refused once
    // the slots exist.
    KEXPECT_EQ(input_mt_init_slots(dev, 3, 0), 0);
    KEXPECT_EQ(input_mt_init_slots(dev, 4, 0), -EINVAL);
    KEXPECT_TRUE(test_bit(BTN_TOUCH, dev->keybit) && test_bit(BTN_TOOL_FINGER, dev->keybit));
    // Three slots allow at most three fingers, so the tool bits stop at triple tap.
    KEXPECT_TRUE(test_bit(BTN_TOOL_DOUBLETAP, dev->keybit) && test_bit(BTN_TOOL_TRIPLETAP, dev->keybit));
    KEXPECT_FALSE(test_bit(BTN_TOOL_QUADTAP, dev->keybit) || test_bit(BTN_TOOL_QUINTTAP, dev->keybit));
    KEXPECT_TRUE(test_bit(INPUT_PROP_POINTER, dev->propbit));
    // The single-touch axis takes its range from the multi-touch position axis.
    KEXPECT_EQ(dev->absinfo[ABS_X].maximum, 100);
    KASSERT_EQ(input_register_device(dev), 0);
    // The estimate counts the slots per per-contact axis.
    KEXPECT_EQ(dev->hint_events_per_packet, 3u + 1 + 3 * 4 + 2 + 7);

    // Two contacts, then one of them vanishes from the next frame.
    for (int s = 0; s < 2; s++) {
        input_mt_slot(dev, s);
        input_mt_report_slot_state(dev, 0, true);
        input_report_abs(dev, ABS_MT_POSITION_X, 10 + 50 * s);
        input_report_abs(dev, ABS_MT_POSITION_Y, 10);
    }
    // Closes the frame: slots not reported since the last call are dropped and the single-touch
    // values are derived. It must come before input_sync so that these land in the same packet.
    input_mt_sync_frame(dev);
    input_sync(dev);
    KEXPECT_EQ(dev->mt->slots[0].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], 0);
    KEXPECT_EQ(dev->mt->slots[1].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], 1);
    KEXPECT_TRUE(test_bit(BTN_TOOL_DOUBLETAP, dev->key));
    KEXPECT_EQ(dev->absinfo[ABS_X].value, 10);  // the oldest contact

    // A slot re-reported with another tool type gets a new id.
    input_mt_slot(dev, 0);
    input_mt_report_slot_state(dev, 1, true);
    input_mt_sync_frame(dev);
    input_sync(dev);
    KEXPECT_EQ(dev->mt->slots[0].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], 2);
    // Slot 1 was not reported in this frame, so it lost its contact and its id became -1.
    KEXPECT_EQ(dev->mt->slots[1].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], -1);

    // Assignment: new positions near the active slot 0 keep it, the other
    // takes the first free slot.
    input_mt_pos pos[2] = {{80, 10}, {11, 10}};
    int slots[2];
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, pos, 2), 0);
    KEXPECT_EQ(slots[1], 0);
    KEXPECT_EQ(slots[0], 1);
    input_mt_pos many[4] = {};
    // Four positions exceed the three slots and are refused before anything is written, as the
    // result array has room for only two.
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, many, 4), -EINVAL);
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, many, 0), 0);
    // No active slot has key 77, so the first inactive one is handed out, and slot 0 is still in
    // use.
    KEXPECT_EQ(input_mt_get_slot_by_key(dev, 77), 1);

    // With two active contacts a single new position goes to the nearer
    // one, whichever row holds the smaller cost.
    input_mt_slot(dev, 0);
    input_mt_report_slot_state(dev, 1, true);
    input_mt_slot(dev, 1);
    input_mt_report_slot_state(dev, 0, true);
    // Only X is reported, because slot 1 still holds the Y of 10 from the first frame. The
    // contacts now stand at X 10 and X 60.
    input_report_abs(dev, ABS_MT_POSITION_X, 60);
    input_mt_sync_frame(dev);
    input_sync(dev);
    const struct {
        input_mt_pos pos;
        int slot;
    } nearest[] = {{{11, 10}, 0}, {{59, 10}, 1}, {{9, 10}, 0}, {{70, 10}, 1}};
    for (const auto& c : nearest) {
        // Starts at a value that is no valid result, so an assignment that writes nothing is
        // noticed.
        int slot = -2;
        KEXPECT_EQ(input_mt_assign_slots(dev, &slot, &c.pos, 1), 0);
        KEXPECT_EQ(slot, c.slot);
    }
    input_unregister_device(dev);
}

int uploads, erases, plays;
int ff_upload(input_dev*, ff_effect*, ff_effect*) { return uploads++, 0; }
int ff_erase(input_dev*, int) { return erases++, 0; }
int ff_playback(input_dev*, int, int) { return plays++, 0; }

KTEST_STAGE(KTEST_LATE, input, force_feedback_owners)
{
    input_dev* dev = input_allocate_device();
    dev->name = "ktest-ff";
    __set_bit(FF_PERIODIC, dev->ffbit);
    __set_bit(FF_SINE, dev->ffbit);
    KEXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
    KASSERT_EQ(input_ff_create(dev, 2), 0);
    // input_ff_create allocates dev->ff, so the callbacks can only be set after it.
    dev->ff->upload = ff_upload;
    dev->ff->erase = ff_erase;
    dev->ff->playback = ff_playback;
    // Rumble was not declared by the device. The core adds it because it can be emulated with a
    // periodic effect.
    KEXPECT_TRUE(test_bit(FF_RUMBLE, dev->ffbit));
    KASSERT_EQ(input_register_device(dev), 0);

    // These serve only as owner identities to compare. They point to no real file and must never
    // be dereferenced.
    file* a = (file*)1;
    file* b = (file*)2;
    ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    KEXPECT_EQ(input_ff_upload(dev, &e, a), 0);
    KEXPECT_EQ(e.id, 0);
    // The rumble effect is converted in place to a periodic one, so the later uploads of e send
    // the converted effect.
    KEXPECT_EQ(e.type, FF_PERIODIC);
    KEXPECT_EQ(e.u.periodic.period, 50);
    // An id of -1 asks for a new effect, and the id chosen is written back, so it has to be reset
    // before each new upload.
    e.id = -1;
    KEXPECT_EQ(input_ff_upload(dev, &e, b), 0);
    e.id = -1;
    KEXPECT_EQ(input_ff_upload(dev, &e, b), -ENOSPC);
    e.id = 0;
    KEXPECT_EQ(input_ff_upload(dev, &e, b), -EACCES);
    KEXPECT_EQ(input_ff_erase(dev, 0, b), -EACCES);
    KEXPECT_EQ(input_ff_erase(dev, 5, b), -EINVAL);
    e.type = FF_CONSTANT;
    e.id = -1;
    // Both effect slots are taken, so -EINVAL rather than -ENOSPC shows that the unsupported type
    // is rejected before a slot is looked for.
    KEXPECT_EQ(input_ff_upload(dev, &e, a), -EINVAL);
    // Closing a file erases exactly its effects.
    erases = 0;
    KEXPECT_EQ(flush_effects(dev, b), 0);
    KEXPECT_EQ(erases, 1);
    KEXPECT_TRUE(dev->ff->effect_owners[0] == a && dev->ff->effect_owners[1] == nullptr);
    plays = 0;
    input_event(dev, EV_FF, 0, 1);
    input_event(dev, EV_FF, 1, 1);  // free slot
    KEXPECT_EQ(plays, 1);
    // The size 40 is refused before the null user pointer is read.
    KEXPECT_EQ(input_ff_effect_from_user(nullptr, 40, &e), -EINVAL);
    input_unregister_device(dev);
}

}  // namespace
