// The remote-control core inside the kernel: keymap copies (sorting,
// duplicates, sizes, growth to the limit and shrinking), the built-in
// keymaps, key-down/key-up timing, and the raw layer's FIFO limit, edge
// and filter helpers, idle mode and late decoder registration.
#include <asm/delay.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/media/rc-core.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "../../../drivers/media/rc/rc-core-priv.h"

namespace {

// The device pointer is kept so that count_of can tell apart the events of several receivers; it
// is compared, not followed.
struct seen_event {
    input_dev* dev;
    u16 type, code;
    int value;
};
// One log shared by all tests in this file. Once 512 events are stored, further ones are dropped,
// so a test that counts events sets nseen to 0 first.
seen_event seen[512];
int nseen;

void capture_events(input_handle* handle, const input_value* vals, unsigned int count)
{
    // Sync events are left out, since they only close a group of events and would use up room in
    // the log.
    for (unsigned i = 0; i < count && nseen < 512; i++)
        if (vals[i].type != EV_SYN)
            seen[nseen++] = {handle->dev, vals[i].type, vals[i].code, vals[i].value};
}

// Called by the input core for a matching device. The handle must be opened as well as registered,
// because the core passes events to open handles only.
int capture_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    auto* handle = (input_handle*)kzalloc(sizeof(input_handle), GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "ktest-rc-capture";
    input_register_handle(handle);
    input_open_device(handle);
    return 0;
}

// Undoes the connect step in reverse order; the handle is freed last, once the input core no
// longer has it in its lists.
void capture_disconnect(input_handle* handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// No match flags are set, so every input device matches. The non-zero driver_info keeps this entry
// from being taken for the empty one that ends the table.
const input_device_id capture_ids[] = {{.driver_info = 1}, {}};
input_handler capture_handler = {
    .events = capture_events,
    .connect = capture_connect,
    .disconnect = capture_disconnect,
    .name = "ktest-rc-capture",
    .id_table = capture_ids,
};
// Set by the first make() and never cleared: the capture handler stays registered for the later
// tests, and a second registration is avoided.
bool capturing;

// Each comparison adds 0 or 1 to the count. Values are compared as int, so a scancode such as
// 0x800f040c turns negative on both sides and still matches.
int count_of(input_dev* dev, u16 type, u16 code, int value)
{
    int n = 0;
    for (int i = 0; i < nseen; i++)
        n += seen[i].dev == dev && seen[i].type == type && seen[i].code == code && seen[i].value == value;
    return n;
}

// Returns a registered receiver that the caller must end with rc_unregister_device, or null. The
// capture handler goes in first, so the log covers the new device from its start.
rc_dev* make(const char* map, rc_driver_type type = RC_DRIVER_SCANCODE)
{
    if (!capturing) {
        input_register_handler(&capture_handler);
        capturing = true;
    }
    rc_dev* dev = rc_allocate_device();
    if (!dev)
        return nullptr;
    dev->driver_type = type;
    dev->input_name = "ktest receiver";
    dev->driver_name = "ktest-rc";
    dev->map_name = map;
    if (rc_register_device(dev)) {
        // A receiver that failed to register still belongs to the caller, so it is freed here
        // rather than unregistered.
        rc_free_device(dev);
        return nullptr;
    }
    return dev;
}

// Out of order on purpose, with scancode 2 listed twice: the later keycode, 32, has to replace 46
// in the device's copy.
const rc_map_table unsorted[] = {{3, 30}, {1, 48}, {2, 46}, {2, 32}};
rc_map_list unsorted_map = RC_MAP_LIST(unsorted, RC_TYPE_NEC, "ktest-unsorted");
rc_map_table hundred[100];
rc_map_list hundred_map = RC_MAP_LIST(hundred, RC_TYPE_UNKNOWN, "ktest-hundred");

// Goes through the input layer, as a keymap change from user space would. With flags left at 0 the
// entry is found by its scancode, not by index. KEY_UNKNOWN as keycode deletes the entry.
int set_key(rc_dev* dev, u32 scancode, u32 keycode)
{
    input_keymap_entry ke = {};
    ke.len = 4;
    memcpy(ke.scancode, &scancode, 4);
    ke.keycode = keycode;
    return input_set_keycode(dev->input_dev, &ke);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rc, keymap_copies)
{
    rc_map_register(&unsorted_map);
    // Scancodes run downwards from 1000 to 901, so every insertion into the sorted copy lands in
    // front of the earlier ones.
    for (int i = 0; i < 100; i++)
        hundred[i] = {(u32)(1000 - i), (u32)(2 + i % 10)};
    rc_map_register(&hundred_map);

    rc_dev* dev = make("ktest-unsorted");
    KASSERT_TRUE(dev);
    KEXPECT_EQ(dev->rc_map.len, 3u);
    KEXPECT_EQ(dev->rc_map.scan[0].scancode, 1u);
    KEXPECT_EQ(dev->rc_map.scan[1].scancode, 2u);
    KEXPECT_EQ(dev->rc_map.scan[1].keycode, 32u);
    KEXPECT_EQ(dev->rc_map.scan[2].scancode, 3u);
    // alloc counts bytes: four listed entries of 8 bytes make 32, even though the duplicate leaves
    // only three in use.
    KEXPECT_EQ(dev->rc_map.alloc, 32u);
    // The device's copy holds the protocol as a bit mask, here 1 << 10, while a map fetched by
    // name holds the plain number, such as 17 below.
    KEXPECT_EQ(dev->rc_map.rc_type, 0x400u);
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 2), 32u);
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 4), 0u);
    rc_unregister_device(dev);

    dev = make("ktest-hundred");
    KASSERT_TRUE(dev);
    // 100 entries need 800 bytes, rounded up to the power of two 1024, which gives 1024 / 8 = 128
    // slots.
    KEXPECT_EQ(dev->rc_map.alloc, 1024u);
    KEXPECT_EQ(dev->rc_map.size, 128u);
    KEXPECT_EQ(dev->rc_map.len, 100u);
    rc_unregister_device(dev);

    // The built-in keymaps.
    rc_map* mce = rc_map_get("rc-rc6-mce");
    KASSERT_TRUE(mce);
    KEXPECT_EQ(mce->size, 63u);
    KEXPECT_EQ(mce->rc_type, 17u);
    dev = make("rc-rc6-mce");
    KASSERT_TRUE(dev);
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 0x800f040c), 142u);
    // Differs only in bit 0x8000 from 0x800f0410, which key_timing uses as a mapped key: the
    // lookup wants the exact scancode and masks nothing.
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 0x800f8410), 0u);
    rc_unregister_device(dev);
    dev = make("rc-it913x-v2");
    KASSERT_TRUE(dev);
    KEXPECT_EQ(dev->rc_map.len, 46u);
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 0x866b18), 403u);
    rc_unregister_device(dev);
    dev = make("rc-dirc");
    KASSERT_TRUE(dev);
    KEXPECT_EQ(dev->rc_map.len, 0u);
    // An empty keymap still gets one slot of 8 bytes, from which table_growth_and_shrinking
    // starts.
    KEXPECT_EQ(dev->rc_map.alloc, 8u);
    rc_unregister_device(dev);
    // Map names are case-sensitive. An unknown name does not fail the registration but falls back
    // to "rc-empty", which does hold a key.
    dev = make("RC-RC6-MCE");
    KASSERT_TRUE(dev);
    KEXPECT_STREQ(dev->rc_map.name, "rc-empty");
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 0x2a), 152u);
    rc_unregister_device(dev);

    // Every listed keymap is registered, with its entry count.
    static const struct {
        const char* name;
        u32 proto, entries;
    } maps[] = {{"rc-adstech-dvb-t-pci", 0, 44}, {"rc-dib0700-rc5", 3, 180}, {"rc-hauppauge", 3, 172},
                {"rc-streamzap", 5, 35},         {"rc-imon-mce", 17, 74},    {"rc-winfast-usbii-deluxe", 0, 28}};
    for (const auto& m : maps) {
        rc_map* map = rc_map_get(m.name);
        KASSERT_TRUE(map);
        KEXPECT_EQ(map->size, m.entries);
        KEXPECT_EQ(map->rc_type, m.proto);
    }

    // No map name, or a receiver without any usable keymap.
    rc_dev* bare = rc_allocate_device();
    KASSERT_TRUE(bare);
    KEXPECT_EQ(rc_register_device(bare), -EINVAL);
    KEXPECT_EQ(rc_register_device(nullptr), -EINVAL);
    rc_free_device(bare);
    rc_map_unregister(&unsorted_map);
    rc_map_unregister(&hundred_map);
}

KTEST_STAGE(KTEST_LATE, rc, table_growth_and_shrinking)
{
    rc_dev* dev = make("rc-dirc");
    KASSERT_TRUE(dev);
    // The table doubles whenever it is full, so 512 entries of 8 bytes fill exactly 4096 bytes.
    for (u32 i = 0; i < 512; i++)
        KASSERT_EQ(set_key(dev, 0x10000 + i, 2 + i % 100), 0);
    KEXPECT_EQ(dev->rc_map.alloc, 4096u);
    // The 513th entry finds no free slot and doubles the table to 8192 bytes, the limit.
    KASSERT_EQ(set_key(dev, 0x20000, 5), 0);
    KEXPECT_EQ(dev->rc_map.alloc, 8192u);
    // Adds 511 more keys, which fills all 1024 slots; the next new scancode is then refused and
    // the length stays as it was.
    for (u32 i = 513; i < 1024; i++)
        KASSERT_EQ(set_key(dev, 0x20000 + i, 5), 0);
    KEXPECT_EQ(dev->rc_map.len, 1024u);
    KEXPECT_EQ(set_key(dev, 0x30000, 5), -ENOMEM);
    KEXPECT_EQ(dev->rc_map.len, 1024u);
    // Replacing a key of a full table keeps it; deleting shrinks it once
    // fewer than a third of the slots are in use.
    KEXPECT_EQ(set_key(dev, 0x10000, 7), 0);
    for (u32 i = 0; i < 512; i++)
        KASSERT_EQ(set_key(dev, 0x10000 + i, KEY_UNKNOWN), 0);
    // Deletes 188 more, leaving 1024 - 512 - 188 = 324. The table halves at 341 entries, as 341 *
    // 3 is below 1024; with 512 slots, 324 * 3 = 972 is too many to halve again.
    for (u32 i = 513; i < 701; i++)
        KASSERT_EQ(set_key(dev, 0x20000 + i, KEY_UNKNOWN), 0);
    KEXPECT_EQ(dev->rc_map.len, 324u);
    KEXPECT_EQ(dev->rc_map.alloc, 4096u);
    KEXPECT_EQ(rc_g_keycode_from_table(dev, 0x20000 + 1023), 5u);
    // Asking by index past the end.
    input_keymap_entry ke = {};
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    // Valid indexes are 0 to 323, so this is the first one past the end.
    ke.index = 324;
    KEXPECT_EQ(input_get_keycode(dev->input_dev, &ke), -EINVAL);
    ke.index = 0;
    KEXPECT_EQ(input_get_keycode(dev->input_dev, &ke), 0);
    KEXPECT_EQ(ke.len, 4);
    rc_unregister_device(dev);
}

KTEST_STAGE(KTEST_LATE, rc, key_timing)
{
    rc_dev* dev = make("rc-rc6-mce");
    KASSERT_TRUE(dev);
    input_dev* in = dev->input_dev;
    KEXPECT_EQ(in->rep[REP_DELAY], 500);
    KEXPECT_EQ(in->rep[REP_PERIOD], 125);
    nseen = 0;
    rc_keydown(dev, 0x800f040c, 0);
    msleep(100);
    // The same scancode and toggle count as a held key: the scancode is reported again, but there
    // is no second press, and the release is put off.
    rc_keydown(dev, 0x800f040c, 0);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 1), 1);
    KEXPECT_EQ(count_of(in, EV_MSC, MSC_SCAN, 0x800f040c), 2);
    // Now 300 ms after the first keydown but only 200 ms after the second. A release timed from
    // the first would already have come; it falls due between 200 and 300 ms after the latest.
    msleep(200);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 0), 0);
    msleep(100);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 0), 1);
    KEXPECT_FALSE(dev->keypressed);

    nseen = 0;
    rc_keydown(dev, 0x800f040c, 0);
    // A changed toggle means the button was let go and pressed again, so a release comes between
    // the two presses.
    rc_keydown(dev, 0x800f040c, 1);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 1), 2);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 0), 1);
    // A scancode without a key releases the held one and presses nothing.
    rc_keydown(dev, 0x1234, 0);
    KEXPECT_EQ(count_of(in, EV_KEY, 142, 0), 2);
    KEXPECT_EQ(count_of(in, EV_MSC, MSC_SCAN, 0x1234), 1);
    KEXPECT_FALSE(dev->keypressed);
    // Without time-out the key stays until released (once the time-out
    // armed by the earlier presses has run out).
    msleep(300);
    rc_keydown_notimeout(dev, 0x800f0410, 0);
    msleep(300);
    KEXPECT_TRUE(dev->keypressed);
    rc_keyup(dev);
    KEXPECT_EQ(count_of(in, EV_KEY, 115, 0), 1);
    rc_unregister_device(dev);
}

KTEST_STAGE(KTEST_LATE, rc, raw_fifo_edges_and_filter)
{
    rc_dev* dev = make("rc-rc6-mce", RC_DRIVER_IR_RAW);
    KASSERT_TRUE(dev);
    KASSERT_TRUE(dev->raw);
    // Without a wake-up the thread leaves the FIFO alone: 630 fit.
    msleep(10);
    ir_raw_event ev = {};
    ev.duration = 100000;
    int stored = 0;
    // The level flips after each stored event. The bound of 1000 only ends the loop should the
    // FIFO never report being full.
    while (ir_raw_event_store(dev, &ev) == 0 && stored < 1000)
        stored++, ev.pulse = !ev.pulse;
    KEXPECT_EQ(stored, 630);
    KEXPECT_EQ(ir_raw_event_store(dev, &ev), -ENOMEM);
    ir_raw_event_handle(dev);
    msleep(50);
    // The wake-up lets the thread drain the FIFO; prev_ev then holds the last event it handled.
    KEXPECT_EQ(kfifo_len(&dev->raw->kfifo), 0u);
    KEXPECT_EQ(dev->raw->prev_ev.duration, 100000u);

    // Edge mode: the first edge stores a reset; the next one 1 ms later a
    // timing of the earlier level; a gap past 500 ms a reset again.
    KEXPECT_EQ(ir_raw_event_store_edge(dev, IR_PULSE), 0);
    udelay(1000);
    // The argument names the level that begins, while the stored timing is that of the level just
    // ended: a pulse of about 1 ms, in nanoseconds.
    KEXPECT_EQ(ir_raw_event_store_edge(dev, IR_SPACE), 0);
    ir_raw_event_handle(dev);
    msleep(20);
    KEXPECT_EQ(dev->raw->prev_ev.pulse, 1u);
    KEXPECT_GE(dev->raw->prev_ev.duration, 1000000u);
    KEXPECT_LT(dev->raw->prev_ev.duration, 1100000u);
    msleep(600);
    KEXPECT_EQ(ir_raw_event_store_edge(dev, IR_PULSE), 0);
    // No ir_raw_event_handle call is needed here, since storing a reset wakes the thread by
    // itself.
    msleep(20);
    KEXPECT_EQ(dev->raw->prev_ev.reset, 1u);

    // The filter merges equal levels and enters idle mode after the
    // time-out; spaces are then ignored until a pulse.
    dev->timeout = 100000000;
    ir_raw_event p = {};
    p.pulse = 1;
    p.duration = 500000;
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &p), 1);
    p.duration = 300000;
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &p), 1);
    ir_raw_event s = {};
    s.duration = 60000000;
    // The change of level pushes out the merged pulse of 500000 + 300000 ns. The space itself is
    // held back, and its 60 ms are below the 100 ms time-out.
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &s), 1);
    ir_raw_event_handle(dev);
    msleep(20);
    KEXPECT_EQ(dev->raw->prev_ev.pulse, 1u);
    KEXPECT_EQ(dev->raw->prev_ev.duration, 800000u);
    KEXPECT_FALSE(dev->idle);
    // The held space grows to 120 ms and passes the time-out, so it is stored at once with the
    // timeout flag and the receiver goes idle.
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &s), 1);
    KEXPECT_TRUE(dev->idle);
    ir_raw_event_handle(dev);
    msleep(20);
    KEXPECT_EQ(dev->raw->prev_ev.timeout, 1u);
    KEXPECT_EQ(dev->raw->prev_ev.duration, 120000000u);
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &s), 0);
    KEXPECT_EQ(ir_raw_event_store_with_filter(dev, &p), 1);
    KEXPECT_FALSE(dev->idle);
    rc_unregister_device(dev);

    // A scancode receiver has no raw state.
    rc_dev* sc = make("rc-empty");
    KASSERT_TRUE(sc);
    KEXPECT_EQ(ir_raw_event_store(sc, &ev), -EINVAL);
    KEXPECT_EQ(ir_raw_event_store_edge(sc, IR_PULSE), -EINVAL);
    KEXPECT_EQ(ir_raw_event_store_with_filter(sc, &ev), -EINVAL);
    // These two return nothing to check; the test is that they cope with a receiver whose raw
    // pointer is null.
    ir_raw_event_handle(sc);
    ir_raw_event_set_idle(sc, true);
    rc_unregister_device(sc);
}

namespace {
int late_registers;
// Counts its calls, one for each raw receiver present when the handler is registered; the 0
// reports success.
int late_register(rc_dev*) { return ++late_registers, 0; }
int late_decode(rc_dev*, ir_raw_event) { return 0; }
ir_raw_handler late_handler = {.protocols = RC_BIT_DIRC, .decode = late_decode, .raw_register = late_register};
}  // namespace

KTEST_STAGE(KTEST_LATE, rc, late_decoder_and_names)
{
    rc_dev* a = make("rc-empty", RC_DRIVER_IR_RAW);
    rc_dev* b = make("rc-empty", RC_DRIVER_IR_RAW);
    KASSERT_TRUE(a && b);
    // Holds only while no other receiver is registered between the two.
    KEXPECT_EQ(b->devno, a->devno + 1);
    char name[16];
    snprintf(name, sizeof(name), "rc%lu", a->devno);
    KEXPECT_STREQ(dev_name(&a->dev), name);
    // Each raw receiver has its MCE keyboard device.
    KEXPECT_TRUE(a->raw->mce_kbd.idev);
    KEXPECT_EQ(ir_raw_get_allowed_protocols(), 0x3fff8ULL & ~0x4ULL);
    ir_raw_handler_register(&late_handler);
    // Both a and b existed before the handler, and each was offered to it.
    KEXPECT_EQ(late_registers, 2);
    KEXPECT_EQ(ir_raw_get_allowed_protocols() & RC_BIT_DIRC, RC_BIT_DIRC);
    ir_raw_handler_unregister(&late_handler);
    KEXPECT_EQ(ir_raw_get_allowed_protocols() & RC_BIT_DIRC, 0ULL);
    // Read now, because b may be freed once it is unregistered.
    unsigned long next = b->devno + 1;
    rc_unregister_device(a);
    rc_unregister_device(b);
    // Numbers are never reused.
    rc_dev* c = make("rc-empty");
    KASSERT_TRUE(c);
    KEXPECT_EQ(c->devno, next);
    // A reference held past unregistration (an open attribute file) keeps
    // the record.
    get_device(&c->dev);
    rc_unregister_device(c);
    KEXPECT_EQ(c->devno, next);
    KEXPECT_FALSE(c->input_dev);
    // Its memory is not handed to the next receiver while it is held.
    rc_dev* d = make("rc-empty");
    KASSERT_TRUE(d);
    KEXPECT_NE(d, c);
    KEXPECT_EQ(c->devno, next);
    rc_unregister_device(d);
    // Drops the last reference, which frees the record.
    put_device(&c->dev);
}
