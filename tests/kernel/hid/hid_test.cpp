// HID devices end to end on a test transport: real-world report
// descriptors (boot keyboard and mouse, a consumer-control remote, a
// gamepad, a multi-touch panel) parsed, mapped to input devices and fed
// reports whose events a capturing input handler records; malformed
// descriptors refused cleanly; report packing, value checks, resolution
// and the bus's ignore rules and group scan.
#include <drelm/errno.h>
#include <drelm/hid.h>
#include <drelm/hidraw.h>
#include <drelm/poll.h>
#include <drelm/syscalls.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../fs/fs_test_util.h"

namespace {

// Input events seen by the capturing handler.
struct seen_event {
    input_dev* dev;
    u16 type, code;
    int value;
};
// Filled by capture_events and emptied by feed, which sets nseen to 0 before each report. The
// counts therefore cover one report, and events raised while a device is being added do not linger
// in them.
seen_event seen[256];
int nseen;

void capture_events(input_handle* handle, const input_value* vals, unsigned int count)
{
    // Events beyond the 256th are dropped without a word, so a count taken after a very large
    // burst may be too low.
    for (unsigned i = 0; i < count && nseen < 256; i++)
        seen[nseen++] = {handle->dev, vals[i].type, vals[i].code, vals[i].value};
}

int capture_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    auto* handle = (input_handle*)kzalloc(sizeof(input_handle), GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    // Both links must be in place before the handle is registered, and registration comes before
    // opening. capture_disconnect undoes this in reverse, closing and unregistering before it
    // frees the handle allocated here.
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "ktest-capture";
    input_register_handle(handle);
    input_open_device(handle);
    return 0;
}

void capture_disconnect(input_handle* handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// The first entry sets no match flags, so it restricts nothing and the handler attaches to each
// input device. Its nonzero driver_info tells it apart from the empty entry that ends the table.
const input_device_id capture_ids[] = {{.driver_info = 1}, {}};
input_handler capture_handler = {
    .events = capture_events,
    .connect = capture_connect,
    .disconnect = capture_disconnect,
    .name = "ktest-capture",
    .id_table = capture_ids,
};

// Events of one kind seen since the last reset, in order, without the
// synchronisation reports.
int count_of(u16 type, u16 code, int value)
{
    int n = 0;
    // The device is not compared, so events from another attached device would count too.
    // Synchronisation events are counted like others when asked for: the keyboard test looks for
    // one EV_SYN.
    for (int i = 0; i < nseen; i++)
        n += seen[i].type == type && seen[i].code == code && seen[i].value == value;
    return n;
}

// The test transport: the descriptor to hand over comes from here.
const u8* transport_desc;
unsigned transport_len;
// Opens not yet closed, over all devices on this transport. Tests compare it with an earlier
// reading, since the input side may hold a device open as well.
int transport_opens;

// Reads the globals at the moment of the call, so add_device has to set them before it adds the
// device. Two devices cannot be added at the same time with different descriptors.
int t_parse(hid_device* hdev) { return hid_parse_report(hdev, transport_desc, transport_len); }
int t_start(hid_device*) { return 0; }
void t_stop(hid_device*) {}
int t_open(hid_device*) { return ++transport_opens, 0; }
void t_close(hid_device*) { --transport_opens; }
// Accepts output events such as LED changes and drops them, so the input side sees success without
// a real device.
int t_output(input_dev*, unsigned int, unsigned int, int) { return 0; }

const hid_ll_driver test_transport = {
    .start = t_start,
    .stop = t_stop,
    .open = t_open,
    .close = t_close,
    .hidinput_input_event = t_output,
    .parse = t_parse,
};

// A driver with no probe hook takes the bus's generic path.
const hid_device_id any_device[] = {{HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0}, {}};
hid_driver generic_driver = {
    .name = "ktest-hid-generic",
    .id_table = any_device,
};
// The tests may run in any order, and each one that adds devices calls setup first. This flag
// keeps the handler and the driver from being registered twice; both then stay registered for the
// later tests.
bool registered;

void setup()
{
    if (registered)
        return;
    input_register_handler(&capture_handler);
    hid_register_driver(&generic_driver);
    registered = true;
}

// Returns a device that is already bound and that the caller must destroy, or null when allocation
// or adding fails. On a failed add the half-built device is destroyed here, so the caller has
// nothing to undo.
hid_device* add_device(const u8* desc, unsigned len, u16 bus, u32 vendor, u32 product, const char* name)
{
    hid_device* hdev = hid_allocate_device();
    if (IS_ERR(hdev))
        return nullptr;
    // The identity must be complete before the add, because the bus rules and the group scan go by
    // it: bus_rules shows one vendor and product ending in different groups on two buses.
    hdev->bus = bus;
    hdev->vendor = vendor;
    hdev->product = product;
    hdev->version = 0x0111;
    hdev->ll_driver = &test_transport;
    strcpy(hdev->name, name);
    strcpy(hdev->phys, "ktest/input0");
    transport_desc = desc;
    transport_len = len;
    if (hid_add_device(hdev)) {
        hid_destroy_device(hdev);
        return nullptr;
    }
    return hdev;
}

input_dev* first_input(hid_device* hdev)
{
    // Taking the first entry of an empty list would yield a pointer computed from the list head
    // itself, so a device with no inputs is reported as null.
    if (list_empty(&hdev->inputs))
        return nullptr;
    return list_first_entry(&hdev->inputs, hid_input, list)->input;
}

int feed(hid_device* hdev, std::initializer_list<u8> bytes)
{
    // The bytes are copied because the report call takes a writable buffer. There is room for 64,
    // and the loop does not check, so a longer list would overrun it.
    u8 buf[64];
    int n = 0;
    for (u8 b : bytes)
        buf[n++] = b;
    // Cleared just before the report goes in, so that count_of sees this report's events and no
    // earlier ones. An empty list sends length 0, which the keyboard test expects to be refused
    // with -1.
    nseen = 0;
    return hid_input_report(hdev, HID_INPUT_REPORT, buf, n, 1);
}

// Descriptors as the HID class definition's examples write them.
const u8 boot_keyboard[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};

const u8 boot_mouse[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01,
                         0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                         0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f,
                         0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0};

// A remote: report 1 an array of consumer usages, report 2 volume and
// play buttons as bits.
const u8 consumer_remote[] = {0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xff,
                              0x03, 0x19, 0x00, 0x2a, 0xff, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00,
                              0x85, 0x02, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x04, 0x09, 0xe9,
                              0x09, 0xea, 0x09, 0xe2, 0x09, 0xcd, 0x81, 0x02, 0x95, 0x04, 0x81, 0x01,
                              0xc0};

// Sixteen buttons, a hat switch in degrees and four axes.
const u8 gamepad[] = {0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x35, 0x00, 0x45, 0x01,
                      0x75, 0x01, 0x95, 0x10, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x81, 0x02, 0x05, 0x01,
                      0x25, 0x07, 0x46, 0x3b, 0x01, 0x75, 0x04, 0x95, 0x01, 0x65, 0x14, 0x09, 0x39, 0x81,
                      0x42, 0x65, 0x00, 0x95, 0x01, 0x81, 0x01, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00, 0x09,
                      0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xc0};

// One finger's part of the panel report. It takes 48 bits, so two fingers and the final 8-bit item
// make the 104 bits listed in real_descriptors. There is no trailing comma, since the uses supply
// it.
#define FINGER                                                                                            \
    0x05, 0x0d, 0x09, 0x22, 0xa1, 0x02, 0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, \
        0x02, 0x75, 0x07, 0x81, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x05, 0x01, 0x26,   \
        0xff, 0x0f, 0x75, 0x10, 0x09, 0x30, 0x81, 0x02, 0x09, 0x31, 0x81, 0x02, 0xc0
const u8 touch_panel[] = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x85, 0x01, FINGER, FINGER,
                          0x05, 0x0d, 0x09, 0x54, 0x25, 0x7f, 0x95, 0x01, 0x75, 0x08, 0x81, 0x02, 0xc0};

struct real_descriptor {
    const char* name;
    const u8* bytes;
    unsigned len;
    // The size is in bits and leaves out the report id: the remote's first report is 16 bits long,
    // yet it is fed as three bytes, the id and two of data.
    unsigned input_reports, output_reports, first_input_bits, collections, applications;
};

const real_descriptor real_descriptors[] = {
    {"keyboard", boot_keyboard, sizeof(boot_keyboard), 1, 1, 64, 1, 1},
    {"mouse", boot_mouse, sizeof(boot_mouse), 1, 0, 24, 2, 1},
    {"remote", consumer_remote, sizeof(consumer_remote), 2, 0, 16, 1, 1},
    {"gamepad", gamepad, sizeof(gamepad), 1, 0, 56, 1, 1},
    {"touch panel", touch_panel, sizeof(touch_panel), 1, 0, 104, 3, 1},
};

// Walks until it is back at the head, so an empty list gives 0. It takes no lock and suits lists
// that nothing else is changing.
unsigned list_length(list_head* head)
{
    unsigned n = 0;
    for (list_head* p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// A device that is parsed but not added: hid_open_report works on the bytes stored here, with no
// transport, driver or input device involved. This lets the parser be tested alone, even on
// descriptors that an add would refuse.
hid_device* bare_device(const u8* desc, unsigned len)
{
    hid_device* hdev = hid_allocate_device();
    if (IS_ERR(hdev))
        return nullptr;
    dev_set_name(&hdev->dev, "ktest-bare");
    // The empty descriptor still asks for one byte, so that the buffer is a real allocation while
    // dev_rsize stays 0 and tells the parser that nothing is there.
    hdev->dev_rdesc = (u8*)kmalloc(len ? len : 1, GFP_KERNEL);
    memcpy(hdev->dev_rdesc, desc, len);
    hdev->dev_rsize = len;
    return hdev;
}

KTEST_STAGE(KTEST_LATE, hid, real_descriptors_parse)
{
    for (const real_descriptor& d : real_descriptors) {
        hid_device* hdev = bare_device(d.bytes, d.len);
        KASSERT_TRUE(hdev);
        int ret = hid_open_report(hdev);
        // The check returns whether it held, and the extra message names the table row, which the
        // line number alone would not show inside a loop.
        if (!KEXPECT_EQ(ret, 0))
            ktest_fail(__ktest, __FILE__, __LINE__, "descriptor %s", d.name);
        KEXPECT_EQ(list_length(&hdev->report_enum[HID_INPUT_REPORT].report_list), d.input_reports);
        KEXPECT_EQ(list_length(&hdev->report_enum[HID_OUTPUT_REPORT].report_list), d.output_reports);
        // This needs a nonempty list, which holds because each row of the table expects at least
        // one input report.
        hid_report* first = list_first_entry(&hdev->report_enum[HID_INPUT_REPORT].report_list, hid_report, list);
        KEXPECT_EQ(first->size, d.first_input_bits);
        KEXPECT_EQ(hdev->maxcollection, d.collections);
        KEXPECT_EQ(hdev->maxapplication, d.applications);
        KEXPECT_TRUE(hdev->status & HID_STAT_PARSED);
        hid_destroy_device(hdev);
    }
}

struct malformed {
    const char* name;
    u8 bytes[24];
    // Stored apart from the array because zero bytes are valid items' data and the array is padded
    // with zeros, so its end cannot be found by looking.
    unsigned len;
};

// Several rows sit one step past a limit: 0x81 is 129, and 0x01, 0x30 read low byte first is
// 0x3001, or 12289. parser_edges covers the other side, where 128 and 12288 still pass.
const malformed malformed_descriptors[] = {
    {"empty", {}, 0},
    {"item cut short", {0x05, 0x01, 0x26, 0xff}, 4},
    {"long item", {0x05, 0x01, 0xfe, 0x02, 0x10, 0x00, 0x00}, 7},
    {"long item prefix 0xf0", {0xf0}, 1},
    {"unbalanced collection", {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0xa1, 0x00, 0xc0}, 9},
    {"end without collection", {0xc0}, 1},
    {"fifth nested collection", {0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00}, 10},
    {"report size 129", {0x75, 0x81}, 2},
    {"report count 12289", {0x96, 0x01, 0x30}, 3},
    {"report id 0", {0x85, 0x00}, 2},
    {"report id 256", {0x86, 0x00, 0x01}, 3},
    {"fifth push", {0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, 5},
    {"pop of empty stack", {0xb4}, 1},
    {"unknown global tag", {0xc4}, 1},
    {"nested delimiters", {0xa9, 0x01, 0xa9, 0x01}, 4},
    {"bogus close delimiter", {0xa9, 0x00}, 2},
    {"unbalanced delimiter", {0x09, 0x01, 0x81, 0x02, 0xa9, 0x01}, 6},
    {"too many usages", {0x05, 0x01, 0x19, 0x00, 0x2a, 0x00, 0x30}, 7},
    {"logical range inverted", {0x09, 0x30, 0x15, 0x10, 0x25, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 12},
    {"huge usage maximum", {0x1b, 0x00, 0x00, 0x00, 0x00, 0x2b, 0xff, 0xff, 0xff, 0xff, 0x81, 0x02}, 12},
};

KTEST_STAGE(KTEST_LATE, hid, malformed_descriptors_refused)
{
    for (const malformed& m : malformed_descriptors) {
        hid_device* hdev = bare_device(m.bytes, m.len);
        KASSERT_TRUE(hdev);
        if (!KEXPECT_EQ(hid_open_report(hdev), -EINVAL))
            ktest_fail(__ktest, __FILE__, __LINE__, "descriptor %s", m.name);
        // Nothing of the failed parse is left behind.
        KEXPECT_FALSE(hdev->status & HID_STAT_PARSED);
        // The parser must drop its own working copy and the collection table on failure, so that
        // destroying the device afterwards does not meet half-built state.
        KEXPECT_TRUE(hdev->rdesc == nullptr && hdev->collection == nullptr);
        KEXPECT_TRUE(list_empty(&hdev->report_enum[HID_INPUT_REPORT].report_list));
        hid_destroy_device(hdev);
    }
}

KTEST_STAGE(KTEST_LATE, hid, parser_edges)
{
    // Limits that still pass, the repeated last usage, padding, signed
    // limits and unit exponents.
    const u8 limits[] = {0x75, 0x80, 0x96, 0x00, 0x30, 0x75, 0x01, 0x95, 0x04, 0x05, 0x01, 0x09, 0x30,
                         0x09, 0x31, 0x15, 0xff, 0x25, 0xff, 0x55, 0x0f, 0x81, 0x02, 0x55, 0x10,
                         0x95, 0x03, 0x81, 0x01, 0x19, 0x01, 0x2a, 0x00, 0x30, 0x95, 0x01, 0x81, 0x02};
    hid_device* hdev = bare_device(limits, sizeof(limits));
    KASSERT_TRUE(hdev);
    KASSERT_EQ(hid_open_report(hdev), 0);
    // Reports without an id are filed under 0.
    hid_report* r = hdev->report_enum[HID_INPUT_REPORT].report_id_hash[0];
    KASSERT_TRUE(r);
    KEXPECT_EQ(r->maxfield, 2u);
    hid_field* f = r->field[0];
    // Four values were declared but only two usages, so the last one, 0x00010031, is repeated for
    // the values at index 2 and 3.
    KEXPECT_EQ(f->maxusage, 4u);
    KEXPECT_EQ(f->usage[2].hid, 0x00010031u);
    KEXPECT_EQ(f->usage[3].hid, 0x00010031u);
    KEXPECT_EQ(f->logical_minimum, -1);
    KEXPECT_EQ(f->logical_maximum, -1);
    // The exponent byte 0x0f is a signed four-bit number, so it reads as -1. The 0x10 given later
    // does not fit in four bits and is taken as it stands, giving the 16 checked below.
    KEXPECT_EQ(f->unit_exponent, -1);
    // The padding item advanced the report without a field.
    KEXPECT_EQ(r->field[1]->report_offset, 7u);
    KEXPECT_EQ(r->field[1]->maxusage, 12288u);
    KEXPECT_EQ(r->field[1]->unit_exponent, 16);
    hid_destroy_device(hdev);

    // A 257th field is dropped; the parse still succeeds.
    static u8 fields[4 + 257 * 4];
    int n = 0;
    for (u8 b : {0x75, 0x01, 0x95, 0x01})
        fields[n++] = b;
    // Each round adds one field of a single bit, so the number of fields and the size in bits
    // would be equal if none were dropped.
    for (int i = 0; i < 257; i++)
        for (u8 b : {0x09, 0x30, 0x81, 0x02})
            fields[n++] = b;
    hdev = bare_device(fields, n);
    KASSERT_TRUE(hdev);
    KEXPECT_EQ(hid_open_report(hdev), 0);
    r = hdev->report_enum[HID_INPUT_REPORT].report_id_hash[0];
    KEXPECT_EQ(r->maxfield, 256u);
    // The dropped field still takes up its bit, so the size is 257 with 256 fields. Otherwise the
    // report would look shorter than what the device sends.
    KEXPECT_EQ(r->size, 257u);
    hid_destroy_device(hdev);
}

KTEST_STAGE(KTEST_LATE, hid, boot_keyboard_end_to_end)
{
    setup();
    hid_device* hdev = add_device(boot_keyboard, sizeof(boot_keyboard), BUS_USB, 0x1234, 0x0001, "Test Kbd");
    KASSERT_TRUE(hdev);
    KEXPECT_EQ(hdev->group, (u16)HID_GROUP_GENERIC);
    // Both listeners must attach: the input side for key events and the raw node for whole
    // reports.
    KEXPECT_EQ(hdev->claimed, (unsigned)(HID_CLAIMED_INPUT | HID_CLAIMED_HIDRAW));
    input_dev* in = first_input(hdev);
    KASSERT_TRUE(in);
    KEXPECT_TRUE(test_bit(EV_REP, in->evbit) && test_bit(EV_LED, in->evbit) && test_bit(EV_MSC, in->evbit));
    KEXPECT_TRUE(test_bit(29, in->keybit) && test_bit(126, in->keybit));  // left control, right meta
    KEXPECT_TRUE(test_bit(30, in->keybit) && test_bit(58, in->keybit));   // A, caps lock
    // Usages with no key behind them must not be entered as key 0.
    KEXPECT_FALSE(test_bit(0, in->keybit));
    // Five LEDs, bits 0 to 4, give 0x1f.
    KEXPECT_EQ(in->ledbit[0], 0x1fu);
    KEXPECT_TRUE(hidinput_get_led_field(hdev) != nullptr);

    // The first byte holds the modifiers as bits, and 0x02 is the second of them. The bytes from
    // the third on list the usages held down, here 4 and 5, which map to keys 30 and 48.
    KEXPECT_EQ(feed(hdev, {0x02, 0, 0x04, 0x05, 0, 0, 0, 0}), 0);
    KEXPECT_EQ(count_of(EV_KEY, 42, 1), 1);  // left shift from the modifier bits
    KEXPECT_EQ(count_of(EV_KEY, 30, 1), 1);
    KEXPECT_EQ(count_of(EV_KEY, 48, 1), 1);
    KEXPECT_EQ(count_of(EV_MSC, MSC_SCAN, 0x00070004), 1);
    KEXPECT_EQ(count_of(EV_SYN, SYN_REPORT, 0), 1);
    KEXPECT_EQ(hid_check_keys_pressed(hdev), 1);

    // {4, 5} to {5, 6}: a release of 4 and a press of 6, nothing for 5.
    KEXPECT_EQ(feed(hdev, {0x02, 0, 0x05, 0x06, 0, 0, 0, 0}), 0);
    KEXPECT_EQ(count_of(EV_KEY, 30, 0), 1);
    KEXPECT_EQ(count_of(EV_KEY, 46, 1), 1);
    KEXPECT_EQ(count_of(EV_KEY, 48, 0) + count_of(EV_KEY, 48, 1), 0);

    // Error roll-over changes nothing, not even the stored values.
    KEXPECT_EQ(feed(hdev, {0x02, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}), 0);
    // Field 0 holds the modifier bits and field 1 the array of held usages. The array must still
    // hold 5 from the report before, because the next report is compared with what is stored.
    hid_field* array = hdev->report_enum[HID_INPUT_REPORT].report_id_hash[0]->field[1];
    KEXPECT_EQ(array->value[0], 5);
    KEXPECT_EQ(count_of(EV_KEY, 48, 0), 0);

    // A short report reads its missing bytes as zero: everything released.
    KEXPECT_EQ(feed(hdev, {0x00, 0}), 0);
    KEXPECT_EQ(count_of(EV_KEY, 42, 0), 1);
    KEXPECT_EQ(count_of(EV_KEY, 48, 0), 1);
    KEXPECT_EQ(count_of(EV_KEY, 46, 0), 1);
    KEXPECT_EQ(hid_check_keys_pressed(hdev), 0);
    KEXPECT_EQ(feed(hdev, {}), -1);

    // The keymap of the input device is the usage table.
    input_keymap_entry ke = {};
    // A scancode here is the full 32-bit usage, page in the upper half, so the length is 4 bytes.
    ke.len = 4;
    u32 usage = 0x00070004;
    memcpy(ke.scancode, &usage, 4);
    KEXPECT_EQ(input_get_keycode(in, &ke), 0);
    KEXPECT_EQ(ke.keycode, 30u);
    ke.keycode = 31;
    KEXPECT_EQ(input_set_keycode(in, &ke), 0);
    // No other usage maps to key 30, so its bit goes away with the remapping. Bits are dropped
    // only when the last usage holding the key is gone, as the next remapping shows.
    KEXPECT_FALSE(test_bit(30, in->keybit));
    KEXPECT_TRUE(test_bit(31, in->keybit));
    ke.keycode = 44;
    usage = 0x00070016;  // S, which had 31
    memcpy(ke.scancode, &usage, 4);
    KEXPECT_EQ(input_set_keycode(in, &ke), 0);
    KEXPECT_TRUE(test_bit(31, in->keybit));  // still held by usage 0x04
    usage = 0x00099999;
    memcpy(ke.scancode, &usage, 4);
    KEXPECT_EQ(input_get_keycode(in, &ke), -EINVAL);
    // With this flag the entry is picked by its position and the scancode, still the unknown usage
    // from above, is ignored. Position 0 is the first usage of the first field, left control.
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    ke.index = 0;
    KEXPECT_EQ(input_get_keycode(in, &ke), 0);
    KEXPECT_EQ(ke.keycode, 29u);

    hid_destroy_device(hdev);
}

KTEST_STAGE(KTEST_LATE, hid, mouse_remote_gamepad_panel)
{
    setup();
    hid_device* mouse = add_device(boot_mouse, sizeof(boot_mouse), BUS_BLUETOOTH, 0x1234, 0x0002, "Mouse");
    KASSERT_TRUE(mouse);
    input_dev* in = first_input(mouse);
    KASSERT_TRUE(in);
    KEXPECT_TRUE(test_bit(BTN_MOUSE, in->keybit) && test_bit(BTN_MOUSE + 2, in->keybit));
    // Bits 0 and 1, REL_X and REL_Y, and no other relative axis.
    KEXPECT_EQ(in->relbit[0], 3u);
    // The last byte is signed: 0xfb is 251, and 251 - 256 gives the -5 expected for REL_Y.
    KEXPECT_EQ(feed(mouse, {0x01, 0x05, 0xfb}), 0);
    KEXPECT_EQ(count_of(EV_KEY, BTN_MOUSE, 1), 1);
    KEXPECT_EQ(count_of(EV_REL, REL_X, 5), 1);
    KEXPECT_EQ(count_of(EV_REL, REL_Y, -5), 1);
    hid_destroy_device(mouse);

    hid_device* remote = add_device(consumer_remote, sizeof(consumer_remote), BUS_USB, 0x1234, 3, "Remote");
    KASSERT_TRUE(remote);
    in = first_input(remote);
    KASSERT_TRUE(in);
    KEXPECT_TRUE(test_bit(KEY_VOLUMEUP, in->keybit) && test_bit(113, in->keybit) && test_bit(164, in->keybit));
    // Both reports' 0xE9 usages share the exact code.
    hid_field* bits = remote->report_enum[HID_INPUT_REPORT].report_id_hash[2]->field[0];
    KEXPECT_EQ(bits->usage[0].code, (u16)KEY_VOLUMEUP);
    hid_field* array = remote->report_enum[HID_INPUT_REPORT].report_id_hash[1]->field[0];
    // This array's usages start at 0, so the index is the usage number itself.
    KEXPECT_EQ(array->usage[0xe9].code, (u16)KEY_VOLUMEUP);
    KEXPECT_EQ(feed(remote, {0x01, 0xe9, 0x00}), 0);
    KEXPECT_EQ(count_of(EV_KEY, KEY_VOLUMEUP, 1), 1);
    // Report 2 carries its buttons as single bits; 0x08 sets bit 3, the fourth usage, which maps
    // to key 164.
    KEXPECT_EQ(feed(remote, {0x02, 0x08}), 0);
    KEXPECT_EQ(count_of(EV_KEY, 164, 1), 1);
    KEXPECT_EQ(feed(remote, {0x07, 0x00}), -1);  // no report 7
    KEXPECT_EQ(nseen, 0);
    hid_destroy_device(remote);

    hid_device* pad = add_device(gamepad, sizeof(gamepad), BUS_USB, 0x1234, 4, "Pad");
    KASSERT_TRUE(pad);
    in = first_input(pad);
    KASSERT_TRUE(in);
    KEXPECT_TRUE(test_bit(BTN_GAMEPAD, in->keybit) && test_bit(BTN_GAMEPAD + 15, in->keybit));
    KEXPECT_TRUE(test_bit(ABS_HAT0X, in->absbit) && test_bit(ABS_HAT0X + 1, in->absbit));
    // The single hat value is split into two axes that each run from -1 to 1.
    KEXPECT_EQ(in->absinfo[ABS_HAT0X].minimum, -1);
    // The axis runs from 0 to 255, and a sixteenth of that, rounded down, is 15.
    KEXPECT_EQ(in->absinfo[ABS_X].flat, 15);
    KEXPECT_TRUE(test_bit(5, in->absbit));  // Rz
    // The first two bytes are the sixteen buttons, the third the hat. Hat value 2 is a quarter
    // turn from the top, so the X axis goes to 1. The 0x10 after it is the X axis.
    KEXPECT_EQ(feed(pad, {0x01, 0x00, 0x02, 0x10, 0x80, 0x80, 0x80}), 0);
    KEXPECT_EQ(count_of(EV_KEY, BTN_GAMEPAD, 1), 1);
    KEXPECT_EQ(count_of(EV_ABS, ABS_HAT0X, 1), 1);
    KEXPECT_EQ(count_of(EV_ABS, ABS_X, 0x10), 1);
    // A hat value outside the logical range centres the hat.
    KEXPECT_EQ(feed(pad, {0x01, 0x00, 0x08, 0x10, 0x80, 0x80, 0x80}), 0);
    // The event appears because the report before left the hat at 1; a value that has not changed
    // would not be passed on.
    KEXPECT_EQ(count_of(EV_ABS, ABS_HAT0X, 0), 1);
    hid_destroy_device(pad);

    hid_device* panel = add_device(touch_panel, sizeof(touch_panel), BUS_USB, 0x1234, 5, "Panel");
    KASSERT_TRUE(panel);
    KEXPECT_EQ(panel->group, (u16)HID_GROUP_MULTITOUCH);
    in = first_input(panel);
    KASSERT_TRUE(in);
    KEXPECT_TRUE(test_bit(BTN_TOUCH, in->keybit) && test_bit(ABS_X, in->absbit) && test_bit(ABS_Y, in->absbit));
    KEXPECT_EQ(in->absinfo[ABS_X].maximum, 4095);
    // After the id come two fingers of six bytes each and one last byte, 14 in all. X is sent low
    // byte first, so 0x10, 0x00 reads as 16.
    KEXPECT_EQ(feed(panel, {0x01, 0x01, 0x00, 0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0x01}), 0);
    KEXPECT_EQ(count_of(EV_KEY, BTN_TOUCH, 1), 1);
    KEXPECT_EQ(count_of(EV_ABS, ABS_X, 16), 1);
    hid_destroy_device(panel);
}

KTEST_STAGE(KTEST_LATE, hid, packing_and_values)
{
    static hid_report report;
    static hid_device dev;
    report.device = &dev;
    // Values are clamped to what the field's width can hold, not to the logical limits. With a
    // negative minimum, -200 in 8 bits becomes -128, or 0x80, although the minimum is -127. With a
    // minimum of 0 the field is unsigned, so 200 passes despite the maximum of 127.
    struct {
        s32 logical_minimum;
        unsigned size;
        s32 value;
        u8 packed;
    } const cases[] = {
        {-127, 8, -200, 0x80}, {-127, 8, 200, 0x7f}, {-127, 8, -1, 0xff}, {-8, 4, -3, 0x0d}, {0, 8, 200, 200},
    };
    for (const auto& c : cases) {
        static u8 storage[sizeof(hid_field) + sizeof(s32)];
        memset(storage, 0, sizeof(storage));
        auto* f = (hid_field*)storage;
        // The values sit directly behind the field in one block, and the pointer has to be set by
        // hand because no parser built this field.
        f->value = (s32*)(f + 1);
        f->report = &report;
        f->report_count = 1;
        f->report_size = c.size;
        f->logical_minimum = c.logical_minimum;
        f->logical_maximum = 127;
        f->value[0] = c.value;
        report.field[0] = f;
        report.maxfield = 1;
        report.size = c.size;
        report.id = 0;
        // The filler shows how far the packing writes: one byte of data changes out[0] and must
        // leave out[1] alone. Id 0 means no id byte, so the data starts at the front.
        u8 out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        hid_output_report(&report, out);
        KEXPECT_EQ(out[0], c.packed);
        KEXPECT_EQ(out[1], 0xaa);
    }

    static u8 storage[sizeof(hid_field) + 2 * sizeof(s32)];
    auto* f = (hid_field*)storage;
    f->value = (s32*)(f + 1);
    f->report = &report;
    f->report_count = 2;
    f->report_size = 8;
    f->logical_minimum = -127;
    // Here a value that does not fit is refused instead of clamped: 200 is beyond 127, while -128
    // fits in 8 signed bits and passes below the logical minimum. Index 2 is refused because the
    // field has values 0 and 1.
    KEXPECT_EQ(hid_set_field(f, 0, 200), -1);
    KEXPECT_EQ(hid_set_field(f, 0, -128), 0);
    KEXPECT_EQ(hid_set_field(f, 2, 1), -1);
    f->report_size = 32;
    KEXPECT_EQ(hid_set_field(f, 1, 0x7fffffff), 0);

    // A numbered report packs its id first.
    report.id = 3;
    f->report_count = 1;
    f->report_size = 8;
    f->value[0] = 5;
    report.field[0] = f;
    report.size = 8;
    u8 out[3] = {};
    hid_output_report(&report, out);
    KEXPECT_EQ(out[0], 3);
    KEXPECT_EQ(out[1], 5);

    // A report whose fields hold no bits (report count 0) packs its id
    // and nothing else.
    f->report_count = 0;
    report.size = 0;
    u8 empty[3] = {0, 0xaa, 0xaa};
    hid_output_report(&report, empty);
    KEXPECT_EQ(empty[0], 3);
    KEXPECT_EQ(empty[1], 0xaa);
    KEXPECT_EQ(empty[2], 0xaa);

    KEXPECT_EQ(hid_snto32(0xff, 8), -1);
    // In 5 bits the sign bit is 0x10, so 0x10 is 16 - 32 = -16, while 0x0f has it clear and stays
    // 15.
    KEXPECT_EQ(hid_snto32(0x10, 5), -16);
    KEXPECT_EQ(hid_snto32(0x0f, 5), 15);
}

KTEST_STAGE(KTEST_LATE, hid, axis_resolution)
{
    struct {
        // Resolution is the logical range over the physical one, scaled by ten to the exponent and
        // converted to units per millimetre, or per radian for angles. In the first row 100 times
        // 0.01 cm is 10 mm, and 4095 / 10 rounds to 410. Four inches are 101.6 mm, giving 40, and
        // 180 steps over 180 degrees give 57 per radian.
        s32 lmin, lmax, pmin, pmax, exponent;
        unsigned unit;
        u16 code;
        s32 res;
    } const cases[] = {
        {0, 4095, 0, 100, -2, 0x11, ABS_X, 410},
        {0, 4095, 0, 4, 0, 0x13, ABS_X, 40},
        {0, 4095, 0, 4, 0, 0x13, ABS_MT_POSITION_Y, 40},
        {0, 4095, 0, 0, 0, 0x11, ABS_X, 0},
        {0, 4095, 0, 100, -2, 0x111, ABS_X, 0},
        {0, 4095, 0, 100, -2, 0x12, ABS_X, 0},
        {-90, 90, -90, 90, 0, 0x14, 3, 57},
        {0, 100, 0, 100, 0, 0x12, ABS_TILT_X, 1},
        {0, 100, 0, 100, 0, 0x11, ABS_PRESSURE, 0},
        {0, 0x7fffffff, 0, 1, -9, 0x11, ABS_X, 0},
    };
    // A result of 0 means that no resolution is known: an empty physical range, a unit that does
    // not suit the axis, an axis kind without resolution, or a scale too large for the result.
    for (const auto& c : cases) {
        hid_field f = {};
        f.logical_minimum = c.lmin;
        f.logical_maximum = c.lmax;
        f.physical_minimum = c.pmin;
        f.physical_maximum = c.pmax;
        f.unit_exponent = c.exponent;
        f.unit = c.unit;
        KEXPECT_EQ(hidinput_calc_abs_res(&f, c.code), c.res);
    }
}

KTEST_STAGE(KTEST_LATE, hid, bus_rules)
{
    struct {
        u16 bus;
        u32 vendor, product;
        // Rows that share a vendor and product differ in one other property, which shows what the
        // rule depends on: the device type in the first pair, the bus in another.
        // HID_QUIRK_NO_IGNORE wins over both the list and HID_QUIRK_IGNORE.
        unsigned type, quirks;
        bool ignored;
    } const cases[] = {
        {BUS_USB, 0x05ac, 0x020e, HID_TYPE_USBMOUSE, 0, true},
        {BUS_USB, 0x05ac, 0x020e, HID_TYPE_OTHER, 0, false},
        {BUS_USB, 0x046d, 0xc120, 0, 0, true},
        {BUS_USB, 0x056a, 0x1234, 0, 0, true},
        {BUS_BLUETOOTH, 0x0458, 0x0058, 0, 0, true},
        {BUS_USB, 0x0458, 0x0058, 0, 0, false},
        {BUS_USB, 0x0c45, 0x1010, HID_TYPE_USBNONE, 0, true},
        {BUS_USB, 0x1234, 0x0001, 0, HID_QUIRK_IGNORE, true},
        {BUS_USB, 0x046d, 0xc120, 0, HID_QUIRK_IGNORE | HID_QUIRK_NO_IGNORE, false},
    };
    for (const auto& c : cases) {
        static hid_device d;
        // The one object serves all rows, so it is cleared first; quirks left from an earlier row
        // would otherwise decide the next.
        memset(&d, 0, sizeof(d));
        d.bus = c.bus;
        d.vendor = c.vendor;
        d.product = c.product;
        d.type = c.type;
        d.quirks = c.quirks;
        KEXPECT_EQ(hid_ignore(&d), c.ignored);
    }

    // A device with a dedicated driver keeps group 0; the scan finds the
    // contact identifier of another.
    setup();
    const u8 contact[] = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
    hid_device* special = add_device(contact, sizeof(contact), BUS_USB, 0x046d, 0xc52b, "Special");
    KASSERT_TRUE(special);
    KEXPECT_EQ(special->group, (u16)HID_GROUP_ANY);
    hid_destroy_device(special);
    // The same descriptor, vendor and product on another bus: the dedicated driver no longer
    // applies, so the scan runs and finds the contact identifier.
    hid_device* bt = add_device(contact, sizeof(contact), BUS_BLUETOOTH, 0x046d, 0xc52b, "Bt");
    KASSERT_TRUE(bt);
    KEXPECT_EQ(bt->group, (u16)HID_GROUP_MULTITOUCH);
    hid_destroy_device(bt);

    // A device with no input application is still bound: its only
    // listener is the raw node.
    const u8 vendor_only[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
    hid_device* lonely = add_device(vendor_only, sizeof(vendor_only), BUS_USB, 0x1234, 9, "Lonely");
    KASSERT_TRUE(lonely);
    KEXPECT_TRUE(lonely->driver != nullptr);
    KEXPECT_EQ(lonely->claimed, (unsigned)HID_CLAIMED_HIDRAW);
    // The report's content does not matter here, so the first descriptor byte stands in for it.
    // Success shows that a report is accepted with only the raw node listening.
    KEXPECT_EQ(hid_input_report(lonely, HID_INPUT_REPORT, (u8*)vendor_only, 1, 1), 0);
    hid_destroy_device(lonely);

    // A second add of the same device is refused.
    hid_device* twice = add_device(boot_mouse, sizeof(boot_mouse), BUS_USB, 0x1234, 10, "Twice");
    KASSERT_TRUE(twice);
    // The refusal must leave the first registration intact, so the device is destroyed once, as
    // usual.
    KEXPECT_EQ(hid_add_device(twice), -EBUSY);
    hid_destroy_device(twice);
}

// ---- Raw HID nodes ----

int raw_out_calls;
// Takes feature reports whole and other reports only when their first byte is 0. Refused reports
// are counted as well, so raw_out_calls tells how often the node reached the transport at all.
int raw_output(hid_device*, u8* buf, size_t count, unsigned char type)
{
    raw_out_calls++;
    return type == HID_FEATURE_REPORT ? (int)count : buf[0] == 0 ? (int)count : -EIO;
}
// Fills the whole buffer with the report number but claims three bytes, so a caller can check both
// that the number arrived and that the returned length is passed on.
int raw_get(hid_device*, unsigned char number, u8* buf, size_t count, unsigned char)
{
    memset(buf, number, count);
    return 3;
}

// The node of a device's raw minor, made in the root directory.
long open_raw(hid_device* hdev, int flags)
{
    auto* raw = (hidraw*)hdev->hidraw;
    // Removes a node left by an earlier test, which would make the mknod fail. The result is
    // ignored because usually there is none.
    sys_unlink("/kt-hidraw");
    long err = sys_mknod("/kt-hidraw", S_IFCHR | 0600, new_encode_dev(raw->dev->devt));
    if (err)
        return err;
    // Returns a descriptor, or a negative error from either call. The caller closes it and unlinks
    // the node.
    return sys_open("/kt-hidraw", flags, 0);
}

int poll_now(pollfd* p)
{
    // A zero timeout makes the poll return at once with the number of ready descriptors, 0 or 1
    // here.
    timespec zero = {};
    return do_sys_poll(p, 1, &zero);
}

// Builds a request number: direction from bit 29, size from bit 16, the family letter and the
// number. hidioc(2, 4, 8) is 0x40084804. A size of 8192 or more would spill into the direction.
unsigned hidioc(unsigned dir, unsigned nr, unsigned size) { return dir << 29 | size << 16 | 'H' << 8 | nr; }

KTEST_STAGE(KTEST_LATE, hidraw, reports_reach_readers)
{
    setup();
    kernel_ds_guard ds;
    hid_device* hdev = add_device(boot_keyboard, sizeof(boot_keyboard), BUS_USB, 0x1234, 0x5678,
                                  "KT Raw Keyboard");
    KASSERT_TRUE(hdev);
    KASSERT_TRUE(hdev->claimed & HID_CLAIMED_HIDRAW);
    // Read after the device is added, so any open made by the input side is already in it and only
    // the raw node's own open is measured.
    int opens = transport_opens;
    // Non-blocking, so that an empty queue gives -EAGAIN; the loop below relies on this to end and
    // would otherwise wait for ever.
    long fd = open_raw(hdev, O_RDWR | O_NONBLOCK);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(transport_opens, opens + 1);
    static u8 buf[64];
    KEXPECT_EQ(sys_read(fd, (char*)buf, sizeof(buf)), -EAGAIN);

    // A reader that does not read keeps the first 63 reports.
    for (int i = 0; i < 70; i++)
        feed(hdev, {0, 0, (u8)i, 0, 0, 0, 0, 0});
    int got = 0;
    // The third byte of each report is its sequence number. Reading 0 to 62 in order shows that
    // the newest reports were dropped when the queue was full, not the oldest.
    while (sys_read(fd, (char*)buf, sizeof(buf)) == 8) {
        if (buf[2] != got)
            ktest_fail(__ktest, __FILE__, __LINE__, "report %d read as %d", got, buf[2]);
        got++;
    }
    KEXPECT_EQ(got, 63);

    // A short buffer takes the head of one report; the rest of it is gone.
    feed(hdev, {1, 2, 3, 4, 5, 6, 7, 8});
    feed(hdev, {9, 9, 9, 9, 9, 9, 9, 9});
    KEXPECT_EQ(sys_read(fd, (char*)buf, 4), 4);
    KEXPECT_EQ(buf[3], 4);
    KEXPECT_EQ(sys_read(fd, (char*)buf, sizeof(buf)), 8);
    KEXPECT_EQ(buf[0], 9);

    // A report longer than its descriptor's reaches the reader whole.
    u8 longer[40];
    memset(longer, 0x5a, sizeof(longer));
    hid_input_report(hdev, HID_INPUT_REPORT, longer, sizeof(longer), 1);
    KEXPECT_EQ(sys_read(fd, (char*)buf, sizeof(buf)), 40);

    pollfd p = {(int)fd, POLLIN, 0};
    KEXPECT_EQ(poll_now(&p), 0);
    // This report is left unread on purpose, so that one is still queued when the device goes away
    // below.
    feed(hdev, {0, 0, 4, 0, 0, 0, 0, 0});
    KEXPECT_EQ(poll_now(&p), 1);
    KEXPECT_TRUE(p.revents & POLLIN);

    // Unplugged: queued reports still come, then -EIO, error and hang-up.
    hid_destroy_device(hdev);
    KEXPECT_EQ(sys_read(fd, (char*)buf, sizeof(buf)), 8);
    KEXPECT_EQ(sys_read(fd, (char*)buf, sizeof(buf)), -EIO);
    KEXPECT_EQ(poll_now(&p), 1);
    // Error and hang-up are reported although only POLLIN was asked for. The open file outlives
    // the device, and it is closed only after these checks.
    KEXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
    KEXPECT_EQ(sys_open("/kt-hidraw", O_RDONLY, 0), -ENODEV);
    sys_close(fd);
    fs_settle();
    sys_unlink("/kt-hidraw");
}

KTEST_STAGE(KTEST_LATE, hidraw, requests_and_writes)
{
    setup();
    kernel_ds_guard ds;
    hid_device* hdev = add_device(boot_mouse, sizeof(boot_mouse), BUS_USB, 0x1234, 0x9abc,
                                  "KT Raw Mouse12");
    KASSERT_TRUE(hdev);
    long fd = open_raw(hdev, O_RDWR);
    KASSERT_TRUE(fd >= 0);

    int size = -1;
    KEXPECT_EQ(sys_ioctl(fd, HIDIOCGRDESCSIZE, (unsigned long)&size), 0);
    KEXPECT_EQ(size, (int)sizeof(boot_mouse));
    static hidraw_report_descriptor desc;
    desc = {};
    desc.size = 4096;
    // A size of 4096 is refused outright, before any copying; the smaller request below gets just
    // the bytes it asked for.
    KEXPECT_EQ(sys_ioctl(fd, HIDIOCGRDESC, (unsigned long)&desc), -EINVAL);
    desc.size = 10;
    KEXPECT_EQ(sys_ioctl(fd, HIDIOCGRDESC, (unsigned long)&desc), 0);
    KEXPECT_MEMEQ(desc.value, boot_mouse, 10);
    KEXPECT_EQ(desc.value[10], 0);
    hidraw_devinfo info = {};
    KEXPECT_EQ(sys_ioctl(fd, HIDIOCGRAWINFO, (unsigned long)&info), 0);
    KEXPECT_EQ(info.bustype, (u32)BUS_USB);
    // 0x9abc has its top bit set, so the cast keeps the comparison right even where the field is a
    // signed 16-bit number.
    KEXPECT_EQ((u16)info.product, 0x9abc);

    char name[64];
    memset(name, 'x', sizeof(name));
    // The size in the request limits the copy: 8 bytes end at the M with no terminator, and the x
    // after it is untouched. With room enough the result counts the terminator, 14 + 1 = 15, and
    // likewise 12 + 1 = 13 for the path.
    KEXPECT_EQ(sys_ioctl(fd, hidioc(2, 4, 8), (unsigned long)name), 8);
    KEXPECT_EQ(name[7], 'M');
    KEXPECT_EQ(name[8], 'x');
    KEXPECT_EQ(sys_ioctl(fd, hidioc(2, 4, 64), (unsigned long)name), 15);
    KEXPECT_STREQ(name, "KT Raw Mouse12");
    KEXPECT_EQ(sys_ioctl(fd, hidioc(2, 5, 64), (unsigned long)name), 13);
    KEXPECT_STREQ(name, "ktest/input0");
    // Unknown read requests of the family, other directions, other families.
    struct { unsigned cmd; long want; } bad[] = {
        {hidioc(2, 9, 4), -ENOTTY}, {hidioc(4, 4, 8), -EINVAL}, {hidioc(6, 5, 8), -EINVAL},
        {0x40044501u, -EINVAL}, {hidioc(1, 1, 0), -EINVAL}};
    // An unknown number in the right family and direction gives -ENOTTY, the rest -EINVAL.
    // 0x40044501 has 0x45 where hidioc puts the letter H, 0x48, so it belongs to another family.
    for (auto& b : bad)
        if (sys_ioctl(fd, b.cmd, (unsigned long)name) != b.want)
            ktest_fail(__ktest, __FILE__, __LINE__, "request %#x", b.cmd);
    // The address 4 is not mapped, so the copy must fail cleanly.
    KEXPECT_EQ(sys_ioctl(fd, hidioc(2, 4, 8), 4), -EFAULT);

    // Writes and feature reports need the transport's hooks.
    static u8 out[4100];
    memset(out, 0, sizeof(out));
    KEXPECT_EQ(sys_write(fd, (const char*)out, 2), -ENODEV);
    KEXPECT_EQ(sys_ioctl(fd, hidioc(3, 7, 8), (unsigned long)out), -ENODEV);
    // The hooks are set on the live device while the file is open, so the same descriptor that
    // just got -ENODEV now reaches them.
    hdev->hid_output_raw_report = raw_output;
    hdev->hid_get_raw_report = raw_get;
    raw_out_calls = 0;
    KEXPECT_EQ(sys_write(fd, (const char*)out, 1), -EINVAL);
    KEXPECT_EQ(sys_write(fd, (const char*)out, 4097), -EINVAL);
    // Both lengths are turned away before the transport is called: 1 byte is too short and 4097 is
    // one over the largest, 4096, which passes below.
    KEXPECT_EQ(raw_out_calls, 0);
    KEXPECT_EQ(sys_write(fd, (const char*)out, 2), 2);
    KEXPECT_EQ(sys_write(fd, (const char*)out, 4096), 4096);
    KEXPECT_EQ(sys_ioctl(fd, hidioc(3, 6, 5), (unsigned long)out), 5);
    // Two writes and one feature report went through.
    KEXPECT_EQ(raw_out_calls, 3);
    // The first byte of the buffer picks the report to fetch. raw_get fills the buffer with that
    // number, so the 7 in out[2], which was 0 before, shows that the answer was copied back.
    out[0] = 7;
    KEXPECT_EQ(sys_ioctl(fd, hidioc(3, 7, 8), (unsigned long)out), 3);
    KEXPECT_EQ(out[2], 7);
    KEXPECT_EQ(sys_ioctl(fd, hidioc(3, 7, 1), (unsigned long)out), -EINVAL);
    KEXPECT_EQ(sys_ioctl(fd, hidioc(3, 7, 4097), (unsigned long)out), -EINVAL);

    sys_close(fd);
    fs_settle();
    hid_destroy_device(hdev);
    sys_unlink("/kt-hidraw");
}

}  // namespace
