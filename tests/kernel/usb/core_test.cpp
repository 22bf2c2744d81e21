// The USB core on a software host controller: configuration parsing with
// malformed descriptors, string descriptors and their repairs, URB
// submission checks and anchors, quirk and id matching, configuration
// choice, bus time, the root hub's answers, and a device enumerated,
// described in sysfs and unplugged again.
#include <drelm/errno.h>
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/scatterlist.h>
#include <drelm/workqueue.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../../../drivers/usb/core/usb.h"
#include "../klog.h"
#include "softhcd.h"

namespace {

// Tests the USB core against a controller and devices that exist only in memory, so a test decides
// byte by byte what a device answers. A test describes the device in a kt_model and then either
// hangs it on a bare device, which skips enumeration, or plugs it into the controller's port and
// waits for the hub thread to configure it. Results are read from return codes, from the
// usb_device, from the model's counters and from the kernel log after a mark. One controller with
// a single port serves all the tests, so a plugged device must be gone before the next is plugged.
// A model keeps pointers to its descriptor bytes, which therefore have to outlive the device.
usb_hcd* hcd;

// Creates the controller on the first call and hands out the same one from then on. When creation
// fails the pointer stays null, so the next call tries again.
usb_hcd* the_hcd()
{
    if (!hcd)
        hcd = kt_hcd_create();
    return hcd;
}

// A high-speed device of vendor 1234, product 5678, one configuration.
u8 devdesc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};

// Patches a device descriptor in place, low byte first as USB has it: vendor 0x0971 becomes 0x71,
// 0x09. Byte 17 is the number of configurations the device claims, which need not match what the
// model holds.
void set_ids(u8* d, u16 vendor, u16 product, u8 nconfigs)
{
    d[8] = vendor & 0xff, d[9] = vendor >> 8, d[10] = product & 0xff, d[11] = product >> 8, d[17] = nconfigs;
}

// A configuration built descriptor by descriptor; wTotalLength and
// bNumInterfaces are filled when it is finished unless given.
struct cfg_builder {
    // A whole set has to fit in here, as raw() appends without checking the room. The largest set
    // in these tests, with 31 endpoints, takes 9 + 9 + 31 * 7 = 235 bytes.
    u8 b[1024];
    unsigned n = 0;
    // Must be the first call on a builder, because total() patches bytes 2 and 3 of the buffer.
    // The interface count is stored as given and never counted, so a case can announce two
    // interfaces and deliver one. Power is in units of 2 mA, so 50 means 100 mA.
    cfg_builder& config(u8 nintf, u8 value = 1, u8 power = 50)
    {
        u8 d[] = {9, 2, 0, 0, nintf, value, 0, 0x80, power};
        return raw(d, 9);
    }
    // `len` is both the length byte and the number of bytes appended, so a length of 5 gives a
    // descriptor that is too short but leaves the next one where the parser looks for it. It may
    // not exceed the 9 bytes of `d`.
    cfg_builder& intf(u8 num, u8 alt, u8 neps, u8 cls = 0xff, u8 sub = 0, u8 proto = 0, u8 len = 9)
    {
        u8 d[9] = {len, 4, num, alt, neps, cls, sub, proto, 0};
        return raw(d, len);
    }
    // The packet size goes in low byte first: 512 is stored as 0x00, 0x02. The two spare zero
    // bytes are only sent when a length of 8 or 9 is asked for.
    cfg_builder& ep(u8 addr, u8 attr, u16 maxp, u8 interval, u8 len = 7)
    {
        u8 d[9] = {len, 5, addr, attr, (u8)(maxp & 0xff), (u8)(maxp >> 8), interval, 0, 0};
        return raw(d, len);
    }
    cfg_builder& raw(const u8* d, unsigned len)
    {
        memcpy(b + n, d, len);
        n += len;
        return *this;
    }
    // Records the size reached so far, so it comes last; anything appended later lies beyond the
    // announced length. One interface with two endpoints gives 9 + 9 + 2 * 7 = 32.
    cfg_builder& total()
    {
        b[2] = n & 0xff;
        b[3] = n >> 8;
        return *this;
    }
};

// The device is returned even when parsing failed, and the caller has to drop it in either case.
struct parsed {
    int ret;
    usb_device* udev;
};

// Everything but the device descriptor starts as zero: no configurations, no strings and no
// misbehaviour switched on. The descriptor is not copied, so a test can change its bytes between
// two devices made from one model.
kt_model model_for(const u8* desc)
{
    kt_model m = {};
    m.device_desc = desc;
    return m;
}

// Parses the configurations of a model on a bare device.
parsed parse(kt_model* m, int speed = USB_SPEED_HIGH, u32 quirks = 0)
{
    m->speed = speed;
    usb_device* udev = kt_bare_device(the_hcd(), m);
    // Quirks have to be in place before the descriptors are fetched, or the parser would not see
    // them.
    udev->quirks = quirks;
    int ret = usb_get_configuration(udev);
    return {ret, udev};
}

// Looks at the parsed settings without a configuration being active. `i` is a position, not an
// interface number: the interface numbered 5 in the table below is found at index 0.
usb_interface_cache* cache(usb_device* udev, int cfg, int i) { return udev->config[cfg].intf_cache[i]; }

} // namespace

KTEST_STAGE(KTEST_LATE, usb_config, good_configuration_is_stored_whole)
{
    cfg_builder c;
    c.config(1).intf(0, 0, 2, 8, 6, 0x50).ep(0x81, 2, 512, 0).ep(0x02, 2, 512, 0).total();
    u8 desc[18];
    memcpy(desc, devdesc, 18);
    kt_model m = model_for(desc);
    m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
    parsed p = parse(&m);
    KEXPECT_EQ(p.ret, 0);
    KEXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
    KEXPECT_EQ(p.udev->config[0].desc.wTotalLength, c.n);
    KEXPECT_EQ(p.udev->config[0].desc.bNumInterfaces, 1);
    usb_host_interface* alt = &cache(p.udev, 0, 0)->altsetting[0];
    KEXPECT_EQ(alt->desc.bNumEndpoints, 2);
    KEXPECT_EQ(alt->endpoint[0].desc.bEndpointAddress, 0x81);
    KEXPECT_EQ(alt->endpoint[1].desc.wMaxPacketSize, 512);
    // The raw bytes are kept beside the parsed structures and must equal what the device sent,
    // whereas the parsed copies may carry repairs.
    KEXPECT_MEMEQ(p.udev->rawdescriptors[0], c.b, c.n);
    kt_drop_bare_device(p.udev);
}

// Malformed configuration sets, each with what the parser must make of it.
KTEST_STAGE(KTEST_LATE, usb_config, malformed_sets_are_repaired_or_refused)
{
    // One malformed set: `build` writes the bytes, `ret` and `message` are what the parser must
    // return and log, and `check` looks at the repaired result. `check` runs only after a
    // successful parse and may be null.
    struct parse_case {
        const char* name;
        int speed;
        void (*build)(cfg_builder& c);
        int ret;
        const char* message;
        bool (*check)(usb_device* udev);
    };
    // The default intervals agree across speeds. At high speed 9 stands for 2^(9-1) = 256
    // microframes of 125 us, which is 32 ms, and at full speed 32 stands for 32 frames of 1 ms.
    static const parse_case cases[] = {
        {"short interface descriptor is skipped", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(2).intf(0, 0, 0).intf(1, 0, 0, 0xff, 0, 0, 5).total(); }, 0,
         "has an invalid interface descriptor of length 5",
         [](usb_device* u) { return u->config[0].desc.bNumInterfaces == 1; }},
        {"duplicate altsetting keeps the first", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 1).ep(0x81, 2, 512, 0).intf(0, 0, 0).total(); }, 0,
         "Duplicate descriptor for config 1 interface 0 altsetting 0",
         [](usb_device* u) {
             // The first setting has one endpoint and its duplicate has none, so the endpoint
             // count tells which of the two survived.
             return cache(u, 0, 0)->num_altsetting == 1 && cache(u, 0, 0)->altsetting[0].desc.bNumEndpoints == 1;
         }},
        {"gap in setting numbers", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 0).intf(0, 2, 0).total(); }, 0,
         "config 1 interface 0 has no altsetting 1", [](usb_device* u) { return cache(u, 0, 0)->num_altsetting == 2; }},
        {"high-speed interrupt interval 32", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 1).ep(0x81, 3, 8, 32).total(); }, 0,
         "endpoint 0x81 has an invalid bInterval 32, changing to 9",
         [](usb_device* u) { return cache(u, 0, 0)->altsetting[0].endpoint[0].desc.bInterval == 9; }},
        {"high-speed interrupt interval 0", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 1).ep(0x81, 3, 8, 0).total(); }, 0,
         "has an invalid bInterval 0, changing to 9",
         [](usb_device* u) { return cache(u, 0, 0)->altsetting[0].endpoint[0].desc.bInterval == 9; }},
        {"full-speed interrupt interval 0", USB_SPEED_FULL,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 1).ep(0x81, 3, 8, 0).total(); }, 0,
         "has an invalid bInterval 0, changing to 32",
         [](usb_device* u) { return cache(u, 0, 0)->altsetting[0].endpoint[0].desc.bInterval == 32; }},
        {"low-speed bulk becomes interrupt", USB_SPEED_LOW,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 1).ep(0x81, 2, 64, 0).total(); }, 0,
         "endpoint 0x81 is Bulk; changing to Interrupt",
         [](usb_device* u) {
             // Low speed has no bulk transfers, so type 2 turns into type 3. The interval of 0
             // becomes 1 and the packet size of 64 is cut to the low-speed limit of 8.
             usb_endpoint_descriptor* d = &cache(u, 0, 0)->altsetting[0].endpoint[0].desc;
             return d->bmAttributes == 3 && d->bInterval == 1 && d->wMaxPacketSize == 8;
         }},
        {"endpoint number 0 is skipped", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(0, 0, 2).ep(0x80, 2, 512, 0).ep(0x81, 2, 512, 0).total(); }, 0,
         "has an invalid endpoint with address 0x80, skipping",
         [](usb_device* u) {
             // The interface announces two endpoints. Once 0x80 is dropped the count must follow,
             // and 0x81 moves up to index 0, so that no empty slot is left in the array.
             usb_host_interface* a = &cache(u, 0, 0)->altsetting[0];
             return a->desc.bNumEndpoints == 1 && a->endpoint[0].desc.bEndpointAddress == 0x81;
         }},
        {"31 endpoints keep 30", USB_SPEED_HIGH,
         [](cfg_builder& c) {
             c.config(1).intf(0, 0, 31);
             // Indexes 0 to 14 give the OUT addresses 0x01 to 0x0f and 15 to 29 the IN addresses
             // 0x81 to 0x8f. That uses up all 30 possible addresses, so index 30 has to repeat
             // 0x81.
             for (int i = 0; i < 31; i++)
                 c.ep((u8)((i % 15 + 1) | (i >= 15 ? 0x80 : 0)), 2, 512, 0);
             c.total();
         },
         0, "too many endpoints for config 1 interface 0 altsetting 0: 31, using maximum allowed: 30",
         [](usb_device* u) { return cache(u, 0, 0)->altsetting[0].desc.bNumEndpoints == 30; }},
        {"trailing byte is cut", USB_SPEED_HIGH,
         [](cfg_builder& c) {
             // A descriptor needs at least a length and a type byte, so a single byte cannot be
             // one. The announced total of 19 is reduced to 18.
             u8 one = 0;
             c.config(1).intf(0, 0, 0).raw(&one, 1).total();
         },
         0, "config 1 descriptor has 1 excess byte, ignoring",
         [](usb_device* u) { return u->config[0].desc.wTotalLength == 18; }},
        {"descriptor longer than the rest cuts the set", USB_SPEED_HIGH,
         [](cfg_builder& c) {
             // This descriptor claims 40 bytes where only 4 are left. Parsing stops before it, and
             // the total shrinks from 22 to the 18 bytes of good descriptors.
             u8 bad[] = {40, 0x24, 0, 0};
             c.config(1).intf(0, 0, 0).raw(bad, 4).total();
         },
         0, "has an invalid descriptor of length 40, skipping remainder of the config",
         [](usb_device* u) { return u->config[0].desc.wTotalLength == 18; }},
        {"interface number out of range", USB_SPEED_HIGH,
         [](cfg_builder& c) { c.config(1).intf(5, 0, 0).total(); }, 0,
         "config 1 has an invalid interface number: 5 but max is 0",
         [](usb_device* u) { return cache(u, 0, 0)->altsetting[0].desc.bInterfaceNumber == 5; }},
        {"no interfaces", USB_SPEED_HIGH, [](cfg_builder& c) { c.config(0).total(); }, 0,
         "config 1 has no interfaces?", [](usb_device* u) { return u->config[0].desc.bNumInterfaces == 0; }},
        {"configuration type wrong", USB_SPEED_HIGH,
         [](cfg_builder& c) {
             c.config(1).intf(0, 0, 0).total();
             // Patched after total(), so the length is right and only the type is wrong.
             c.b[1] = 7;
         },
         -ENODATA, "unable to read config index 0 descriptor/start: -61", nullptr},
        {"configuration longer than the data", USB_SPEED_HIGH,
         [](cfg_builder& c) {
             c.config(1).total();
             // The descriptor claims to be 200 bytes long in a set of 9, which leaves nothing to
             // parse, so this one is refused instead of repaired.
             c.b[0] = 200;
         },
         -EINVAL, "invalid descriptor for config index 0", nullptr},
    };
    for (const parse_case& pc : cases) {
        cfg_builder c;
        pc.build(c);
        kt_model m = model_for(devdesc);
        m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
        // Marked afresh for each case, so that a message logged by an earlier one cannot satisfy
        // this one.
        u64 mark = klog_mark();
        parsed p = parse(&m, pc.speed);
        // The expectation returns whether it held, which lets the loop name the failing case and
        // go on with the rest.
        if (!KEXPECT_EQ(p.ret, pc.ret))
            printk("  case: %s\n", pc.name);
        if (!KEXPECT_TRUE(klog_has(mark, pc.message)))
            printk("  case: %s\n", pc.name);
        if (pc.check && p.ret == 0 && !KEXPECT_TRUE(pc.check(p.udev)))
            printk("  case: %s\n", pc.name);
        kt_drop_bare_device(p.udev);
    }
}

KTEST_STAGE(KTEST_LATE, usb_config, configuration_count_limits_and_stalls)
{
    cfg_builder c;
    c.config(1).intf(0, 0, 0).total();
    u8 desc[18];
    memcpy(desc, devdesc, 18);

    // Nine configurations keep eight.
    desc[17] = 9;
    kt_model m = model_for(desc);
    // All eight slots share the same bytes, since only the number of configurations matters here.
    // The ninth is never fetched, because the count is cut first.
    for (int i = 0; i < 8; i++)
        m.configs[i] = c.b, m.config_len[i] = c.n;
    m.nconfigs = 8;
    u64 mark = klog_mark();
    parsed p = parse(&m);
    KEXPECT_EQ(p.ret, 0);
    KEXPECT_EQ(p.udev->descriptor.bNumConfigurations, 8);
    KEXPECT_TRUE(klog_has(mark, "too many configurations: 9, using maximum allowed: 8"));
    kt_drop_bare_device(p.udev);

    // A stall at index 1 keeps the first configuration.
    desc[17] = 3;
    // The device now claims three configurations while the model has one, so the request for index
    // 1 fails. The count must drop to what was read, leaving no entries without data.
    m.nconfigs = 1;
    mark = klog_mark();
    p = parse(&m);
    KEXPECT_EQ(p.ret, 0);
    KEXPECT_EQ(p.udev->descriptor.bNumConfigurations, 1);
    KEXPECT_TRUE(klog_has(mark, "chopping to 1 config(s)"));
    kt_drop_bare_device(p.udev);

    // No configurations at all.
    desc[17] = 0;
    mark = klog_mark();
    p = parse(&m);
    KEXPECT_EQ(p.ret, -EINVAL);
    KEXPECT_TRUE(klog_has(mark, "no configurations"));
    kt_drop_bare_device(p.udev);
}

KTEST_STAGE(KTEST_LATE, usb_config, descriptors_file_reads_across_pieces)
{
    cfg_builder c;
    c.config(1).intf(0, 0, 1).ep(0x81, 2, 512, 0).total();
    kt_model m = model_for(devdesc);
    m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
    parsed p = parse(&m);
    KASSERT_EQ(p.ret, 0);
    char buf[64];
    // The file is the 18-byte device descriptor followed by the 25 bytes of the configuration.
    // Reading 20 bytes at 10 takes the last 8 of the first and the first 12 of the second.
    KEXPECT_EQ(usb_descriptors_read(p.udev, buf, 10, 20), 20);
    KEXPECT_MEMEQ(buf, devdesc + 10, 8);
    KEXPECT_MEMEQ(buf + 8, c.b, 12);
    // Offset 43 is exactly the end and reads as end of file, while offset 40 leaves 3 bytes, so
    // the length is clipped and no error is given.
    KEXPECT_EQ(usb_descriptors_read(p.udev, buf, 18 + c.n, 20), 0);
    KEXPECT_EQ(usb_descriptors_read(p.udev, buf, 18 + c.n - 3, 20), 3);
    kt_drop_bare_device(p.udev);
}

KTEST_STAGE(KTEST_LATE, usb_strings, conversion_language_and_repairs)
{
    kt_model m = model_for(devdesc);
    m.strings[1] = "Drelm stick";
    usb_device* udev = kt_bare_device(the_hcd(), &m);
    char buf[64];

    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), 11);
    KEXPECT_STREQ(buf, "Drelm stick");
    // The first string request also fetched the language table and stored its first entry in the
    // device, so later requests can skip that step.
    KEXPECT_EQ(udev->string_langid, 0x0409);
    // A 1-byte buffer holds only the terminator.
    KEXPECT_EQ(usb_string(udev, 1, buf, 1), 0);
    KEXPECT_STREQ(buf, "");
    // Index 0 is the language table and not a string, hence the refusal. In a descriptor it means
    // "no string", which is why the caching call below returns null for it.
    KEXPECT_EQ(usb_string(udev, 0, buf, sizeof(buf)), -EINVAL);
    // The copy belongs to the caller, who has to free it.
    char* cached = usb_cache_string(udev, 1);
    KEXPECT_STREQ(cached, "Drelm stick");
    kfree(cached);
    KEXPECT_TRUE(usb_cache_string(udev, 0) == nullptr);
    kt_drop_bare_device(udev);

    // A zeroed header before printable text: the text is still read.
    m.zero_header_strings = true;
    udev = kt_bare_device(the_hcd(), &m);
    // The language is set by hand so that the call goes straight to string 1 without reading the
    // table first.
    udev->have_langid = 1, udev->string_langid = 0x0409;
    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), 11);
    KEXPECT_STREQ(buf, "Drelm stick");
    kt_drop_bare_device(udev);
    m.zero_header_strings = false;

    // A 2-byte language table: English is assumed, with the message.
    static const u8 short_table[] = {2, 3};
    m.string0 = short_table, m.string0_len = 2;
    // Language and failure are remembered per device, so each variant needs a new bare device to
    // start without them.
    udev = kt_bare_device(the_hcd(), &m);
    u64 mark = klog_mark();
    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), 11);
    KEXPECT_TRUE(klog_has(mark, "string descriptor 0 malformed (err = 2), defaulting to 0x0409"));
    kt_drop_bare_device(udev);
    m.string0 = nullptr;

    // A stalled language table: never asked for strings again.
    m.stall_strings = true;
    udev = kt_bare_device(the_hcd(), &m);
    mark = klog_mark();
    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), -EPIPE);
    KEXPECT_TRUE(klog_has(mark, "string descriptor 0 read error: -32"));
    int before = m.control_requests;
    // The second call must fail from memory: the model's request counter stays where it was, so
    // nothing went out to the device.
    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), -EPIPE);
    KEXPECT_EQ(m.control_requests, before);
    kt_drop_bare_device(udev);
    m.stall_strings = false;

    // The 255-byte request is left out for devices with the quirk.
    udev = kt_bare_device(the_hcd(), &m);
    udev->quirks = USB_QUIRK_STRING_FETCH_255;
    // The earlier devices on this model may have made such requests, so the counter starts over
    // here.
    m.string_requests_255 = 0;
    KEXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), 11);
    KEXPECT_EQ(m.string_requests_255, 0);
    kt_drop_bare_device(udev);
}

KTEST_STAGE(KTEST_LATE, usb_messages, control_timeout_kills_the_urb)
{
    kt_model m = model_for(devdesc);
    usb_device* udev = kt_bare_device(the_hcd(), &m);
    m.hold_control = true;
    u8 buf[18];
    // The value 0x100 asks for descriptor type 1 (device) with index 0. The model sits on the
    // request, so the 50 ms limit expires and the call has to take the URB back before it returns,
    // as `buf` lives on this stack.
    KEXPECT_EQ(usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x100, 0,
                               buf, 18, 50),
               -ETIMEDOUT);
    m.hold_control = false;
    // The endpoint queue is empty again and the device answers.
    KEXPECT_TRUE(list_empty(&udev->ep0.urb_list));
    KEXPECT_EQ(usb_get_descriptor(udev, USB_DT_DEVICE, 0, buf, 18), 18);
    kt_drop_bare_device(udev);
}

namespace {

// Lives on the submitter's stack, so the submitter must wait for `done` before it leaves the scope
// or reuses the structure.
struct sub_result {
    completion done;
    int status;
};

void note_done(urb* u)
{
    auto* r = (sub_result*)u->context;
    // The status is saved before the completion is signalled, because the waiter may free the URB
    // as soon as it wakes.
    r->status = u->status;
    complete(&r->done);
}

// A bare device in the configured state with one interrupt IN endpoint.
usb_host_endpoint int_ep;

// Puts the device in the configured state by hand, without any SET_CONFIGURATION, and gives it one
// interrupt endpoint. That endpoint is a single global which each call wipes, so the previous
// device must have been dropped before another is made.
usb_device* configured_bare(kt_model* m, int speed)
{
    m->speed = speed;
    usb_device* udev = kt_bare_device(the_hcd(), m);
    udev->state = USB_STATE_CONFIGURED;
    memset(&int_ep, 0, sizeof(int_ep));
    INIT_LIST_HEAD(&int_ep.urb_list);
    int_ep.desc = {7, 5, 0x81, 3, 8, 1, 0, 0};
    // Installs the endpoint in the device's table, where submission looks it up by the pipe's
    // number and direction. Its URB list has to be initialised by then.
    usb_enable_endpoint(udev, &int_ep, true);
    return udev;
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_urb, submission_checks_and_interval_rounding)
{
    // `stored` is the interval the URB must hold after submission; it is compared only when `ret`
    // is 0.
    struct interval_case {
        int speed;
        int interval;
        int ret;
        int stored;
    };
    // Intervals are rounded down to a power of two: 255 becomes 128, 10 becomes 8, and 9 becomes
    // 8. Full speed ends at 255, so 256 is refused, while high speed cuts 10000 to 8192 instead of
    // refusing it. Zero and negative values are invalid.
    static const interval_case cases[] = {
        {USB_SPEED_FULL, 256, -EINVAL, 0}, {USB_SPEED_FULL, 255, 0, 128}, {USB_SPEED_FULL, 10, 0, 8},
        {USB_SPEED_HIGH, 10000, 0, 8192},  {USB_SPEED_HIGH, 9, 0, 8},     {USB_SPEED_HIGH, 0, -EINVAL, 0},
        {USB_SPEED_HIGH, -3, -EINVAL, 0},
    };
    kt_model m = model_for(devdesc);
    u8 buf[8];
    for (const interval_case& ic : cases) {
        usb_device* udev = configured_bare(&m, ic.speed);
        urb* u = usb_alloc_urb(0, GFP_KERNEL);
        sub_result r;
        init_completion(&r.done);
        usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 1), buf, 8, note_done, &r, 1);
        // Set after the fill helper, which at high speed takes its last argument as an exponent
        // and would not store the raw number under test.
        u->interval = ic.interval;
        int ret = usb_submit_urb(u, GFP_KERNEL);
        if (!KEXPECT_EQ(ret, ic.ret))
            printk("  speed %d interval %d\n", ic.speed, ic.interval);
        if (ret == 0) {
            KEXPECT_EQ(u->interval, ic.stored);
            // The URB, its buffer and `r` are still in use until the callback has run, so an
            // accepted URB is waited for before it is freed.
            wait_for_completion(&r.done);
            KEXPECT_EQ(r.status, 0);
        }
        usb_free_urb(u);
        kt_drop_bare_device(udev);
    }

    usb_device* udev = configured_bare(&m, USB_SPEED_HIGH);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    // No completion routine: refused before anything else.
    usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 8, nullptr, nullptr);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);
    // An endpoint that is not installed.
    usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 5), buf, 8, note_done, nullptr);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOENT);
    // A control URB without a setup packet.
    usb_fill_control_urb(u, udev, usb_rcvctrlpipe(udev, 0), nullptr, buf, 8, note_done, nullptr);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOEXEC);
    // An IN request with wLength 0 is an OUT transfer.
    sub_result r;
    init_completion(&r.done);
    usb_ctrlrequest setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 0};
    usb_fill_control_urb(u, udev, usb_rcvctrlpipe(udev, 0), (unsigned char*)&setup, buf, 0, note_done, &r);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    // The setup packet says IN, but without a data stage there is nothing to read. Submission goes
    // by the length and clears the direction flag.
    KEXPECT_FALSE(u->transfer_flags & URB_DIR_IN);
    wait_for_completion(&r.done);
    // Unlinking a never-submitted URB with a device set.
    urb* fresh = usb_alloc_urb(0, GFP_KERNEL);
    // The device pointer tells this case apart from an URB without a device. The URB has no
    // endpoint yet, so unlinking finds nothing in flight.
    fresh->dev = udev;
    KEXPECT_EQ(usb_unlink_urb(fresh), -EIDRM);
    // Killing it returns at once.
    usb_kill_urb(fresh);
    usb_free_urb(fresh);
    // A device below the configured state takes only control URBs.
    udev->state = USB_STATE_ADDRESS;
    // The interrupt endpoint is still installed, so only the lowered state can be the cause of the
    // refusal.
    usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 1), buf, 8, note_done, &r, 1);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENODEV);
    usb_free_urb(u);
    kt_drop_bare_device(udev);
}

KTEST_STAGE(KTEST_LATE, usb_urb, anchors_poison_and_release)
{
    kt_model m = model_for(devdesc);
    usb_device* udev = configured_bare(&m, USB_SPEED_HIGH);
    usb_anchor anchor;
    init_usb_anchor(&anchor);
    u8 buf[8];

    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    sub_result r;
    init_completion(&r.done);
    usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 1), buf, 8, note_done, &r, 1);
    usb_anchor_urb(u, &anchor);
    KEXPECT_FALSE(usb_anchor_empty(&anchor));
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    // No delay is needed before looking at the anchor, because give-back takes the URB off it
    // before it calls the completion routine.
    wait_for_completion(&r.done);
    // Give-back took it off the anchor.
    KEXPECT_TRUE(usb_anchor_empty(&anchor));
    // A non-zero result means the anchor was empty before the time ran out; zero would be a
    // timeout.
    KEXPECT_NE(usb_wait_anchor_empty_timeout(&anchor, 10), 0);

    // A poisoned anchor refuses every URB anchored to it.
    usb_poison_anchored_urbs(&anchor);
    usb_anchor_urb(u, &anchor);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EPERM);
    // The URB is still anchored after its refused submission, so lifting the poison covers it too
    // and the same URB can be submitted again.
    usb_unpoison_anchored_urbs(&anchor);
    init_completion(&r.done);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    wait_for_completion(&r.done);

    // Scuttling drops the anchor's references without cancelling.
    usb_anchor_urb(u, &anchor);
    usb_scuttle_anchored_urbs(&anchor);
    KEXPECT_TRUE(usb_anchor_empty(&anchor));
    KEXPECT_TRUE(u->anchor == nullptr);
    usb_anchor_urb(u, &anchor);
    // The URB comes back with a reference for the caller. The free that follows drops only that
    // one, and `u` keeps its own until the end of the test.
    urb* got = usb_get_from_anchor(&anchor);
    KEXPECT_TRUE(got == u);
    usb_free_urb(got);

    // A buffer the URB owns goes with it.
    urb* owner = usb_alloc_urb(0, GFP_KERNEL);
    // The buffer is released by kfree together with the last reference, so it has to come from
    // kmalloc and must not be freed here as well.
    owner->transfer_buffer = kmalloc(64, GFP_KERNEL);
    owner->transfer_flags = URB_FREE_BUFFER;
    usb_free_urb(owner);
    usb_free_urb(u);
    kt_drop_bare_device(udev);
}

KTEST_STAGE(KTEST_LATE, usb_match, quirks_ids_and_bus_time)
{
    u8 desc[18];
    memcpy(desc, devdesc, 18);
    set_ids(desc, 0x0971, 0x2000, 1);
    cfg_builder c;
    c.config(1).intf(0, 0, 0, 0x0e, 1, 0).total();
    kt_model m = model_for(desc);
    m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
    parsed p = parse(&m);
    // A bare device has not been through enumeration, so the quirk lookup is called by hand. It
    // reads only the ids, which must therefore be in the descriptor before the device is made.
    usb_detect_quirks(p.udev);
    KEXPECT_EQ(p.udev->quirks, USB_QUIRK_NO_SET_INTF);
    KEXPECT_TRUE(p.udev->persist_enabled);
    kt_drop_bare_device(p.udev);

    // The camera quirk needs the vendor and a video-control interface.
    set_ids(desc, 0x046d, 0x0999, 1);
    p = parse(&m);
    usb_detect_quirks(p.udev);
    KEXPECT_EQ(p.udev->quirks, 0u);
    // This second lookup walks the parsed interfaces, here class 0x0e with subclass 1, so it needs
    // the configuration read first. It adds to the quirks already found, which is why both calls
    // are checked.
    usb_detect_interface_quirks(p.udev);
    KEXPECT_EQ(p.udev->quirks, USB_QUIRK_RESET_RESUME);
    kt_drop_bare_device(p.udev);

    // Id rows against a device.
    set_ids(desc, 0x1234, 0x5678, 1);
    desc[12] = 0x00, desc[13] = 0x01;  // bcdDevice 0x0100
    // This model has no configurations, because matching a device row needs nothing but the device
    // descriptor.
    kt_model m2 = model_for(desc);
    usb_device* udev = kt_bare_device(the_hcd(), &m2);
    struct id_case {
        usb_device_id id;
        int match;
    };
    // Only fields whose flag is set are compared, and all of them must agree. The release range
    // includes both ends: 0x0100 to 0x0100 takes release 0x0100, and 0x0101 to 0x0200 does not.
    const id_case ids[] = {
        {{.match_flags = USB_DEVICE_ID_MATCH_VENDOR, .idVendor = 0x1234}, 1},
        {{.match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = 0x1234, .idProduct = 0x5679}, 0},
        {{.match_flags = USB_DEVICE_ID_MATCH_DEV_RANGE, .bcdDevice_lo = 0x0100, .bcdDevice_hi = 0x0100}, 1},
        {{.match_flags = USB_DEVICE_ID_MATCH_DEV_RANGE, .bcdDevice_lo = 0x0101, .bcdDevice_hi = 0x0200}, 0},
        {{.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = 0}, 1},
    };
    for (const id_case& ic : ids)
        KEXPECT_EQ(usb_match_device(udev, &ic.id), ic.match);

    // Interface rules: a vendor-specific device refuses rows without a
    // vendor that test the interface.
    usb_host_interface setting = {};
    setting.desc = {9, 4, 0, 0, 0, 8, 6, 0x50, 0};
    usb_device_id by_class = {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 8};
    KEXPECT_EQ(usb_match_one_id_intf(udev, &setting, &by_class), 1);
    // Class 0xff makes the interface classes the vendor's own business, so class 8 no longer means
    // storage. The row below becomes valid again once it also names the vendor.
    udev->descriptor.bDeviceClass = 0xff;
    KEXPECT_EQ(usb_match_one_id_intf(udev, &setting, &by_class), 0);
    by_class.match_flags |= USB_DEVICE_ID_MATCH_VENDOR;
    by_class.idVendor = 0x1234;
    KEXPECT_EQ(usb_match_one_id_intf(udev, &setting, &by_class), 1);
    kt_drop_bare_device(udev);

    // In nanoseconds: 64 bytes take 7 * 8 * 64 / 6 = 597 bit times with stuffing. Then (55 * 8 *
    // 2083 + 2083 * (3 + 597)) / 1000 = 2166, and 5 for the host's delay give 2171.
    KEXPECT_EQ(usb_calc_bus_time(USB_SPEED_HIGH, 1, 0, 64), 2171);
    // An empty isochronous IN transfer costs 8354 * 31 / 1000 = 258 for its bits. The fixed 8268
    // are 7268 for the IN overhead and 1000 for the host's delay.
    KEXPECT_EQ(usb_calc_bus_time(USB_SPEED_FULL, 1, 1, 0), 258 + 8268);
    KEXPECT_EQ(usb_calc_bus_time(USB_SPEED_SUPER, 1, 0, 64), -1);
}

KTEST_STAGE(KTEST_LATE, usb_match, configuration_choice)
{
    u8 desc[18];
    memcpy(desc, devdesc, 18);
    // `chosen` is a configuration value and not an index: the first configuration has value 1, the
    // second value 2, and -1 means that none is usable.
    struct choice_case {
        const char* name;
        u8 dev_class;
        u8 cls0, sub0, proto0;  // first configuration's first interface
        u8 cls1;                // second configuration's, 0 for none
        u8 power0;              // bMaxPower of the first, units of 2 mA
        int chosen;
        const char* message;
    };
    // A first configuration with RNDIS is kept only as a fallback. A standard class in the second
    // beats it, a vendor-specific one does not. In the power rows 251 units are 502 mA, just over
    // the 500 mA the bus is given below.
    static const choice_case cases[] = {
        {"rndis first, cdc second", 0, 2, 2, 0xff, 2, 50, 2, nullptr},
        {"rndis first, vendor second", 0, 2, 2, 0xff, 0xff, 50, 1, nullptr},
        {"vendor device takes the first", 0xff, 8, 6, 0x50, 8, 50, 1, nullptr},
        {"one configuration over the power", 0, 8, 6, 0x50, 0, 251, -1,
         "rejected 1 configuration due to insufficient available bus power"},
        {"the same, the warning", 0, 8, 6, 0x50, 0, 251, -1, "no configuration chosen from 1 choice"},
    };
    for (const choice_case& cc : cases) {
        cfg_builder c0, c1;
        c0.config(1, 1, cc.power0).intf(0, 0, 0, cc.cls0, cc.sub0, cc.proto0).total();
        // Built in any case, but with `cls1` 0 the counts below stop at one, so the device never
        // shows it.
        c1.config(1, 2).intf(0, 0, 0, cc.cls1).total();
        desc[4] = cc.dev_class;
        desc[17] = cc.cls1 ? 2 : 1;
        kt_model m = model_for(desc);
        m.configs[0] = c0.b, m.config_len[0] = c0.n;
        m.configs[1] = c1.b, m.config_len[1] = c1.n;
        m.nconfigs = desc[17];
        parsed p = parse(&m);
        // Nothing sets the power budget of a bare device, so it is given here, after parsing and
        // before the choice that depends on it.
        p.udev->bus_mA = 500;
        u64 mark = klog_mark();
        if (!KEXPECT_EQ(usb_choose_configuration(p.udev), cc.chosen))
            printk("  case: %s\n", cc.name);
        if (cc.message && !KEXPECT_TRUE(klog_has(mark, cc.message)))
            printk("  case: %s\n", cc.name);
        kt_drop_bare_device(p.udev);
    }
}

KTEST_STAGE(KTEST_LATE, usb_roothub, descriptors_and_strings)
{
    usb_hcd* h = the_hcd();
    KASSERT_TRUE(h != nullptr);
    usb_device* rh = h->self.root_hub;
    u8 buf[64];

    KEXPECT_STREQ(rh->product, "KT Host Controller");
    KEXPECT_STREQ(rh->manufacturer, "Drelm 3.9.6 kt_hcd");
    KEXPECT_STREQ(rh->serial, "kt_usb");
    KEXPECT_EQ(rh->descriptor.idVendor, 0xd7e1);
    KEXPECT_EQ(rh->descriptor.idProduct, 0x0002);
    // The release is the kernel's version in BCD: 3.9 becomes 0x0309.
    KEXPECT_EQ(rh->descriptor.bcdDevice, 0x0309);
    KEXPECT_EQ(rh->maxchild, 1);
    char name[16];
    snprintf(name, sizeof(name), "usb%d", h->self.busnum);
    KEXPECT_STREQ(dev_name(&rh->dev), name);
    KEXPECT_STREQ(rh->devpath, "0");

    // An 8-byte device descriptor read; string 3 in 2 bytes; string 4 stalls.
    KEXPECT_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0, buf, 8,
                               1000),
               8);
    // Byte 7 of a device descriptor is the packet size of endpoint 0, the last byte an 8-byte read
    // delivers.
    KEXPECT_EQ(buf[7], 64);
    KEXPECT_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0303, 0x0409,
                               buf, 2, 1000),
               2);
    // String 3 is the manufacturer with its 18 characters. The length byte gives the full size, 2
    // * 18 + 2 = 38, even though only 2 bytes were asked for.
    KEXPECT_EQ(buf[0], 2 * (18 + 1));
    KEXPECT_EQ(buf[1], 3);
    KEXPECT_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0304, 0x0409,
                               buf, 64, 1000),
               -EPIPE);
    KEXPECT_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0200, 0, buf, 9,
                               1000),
               9);
    // Byte 7 of the configuration descriptor holds the attributes: bit 7 must always be set, and
    // bit 6 says self-powered.
    KEXPECT_EQ(buf[7] & 0xc0, 0xc0);
}

KTEST_STAGE(KTEST_LATE, usb_enumeration, plug_describe_unplug)
{
    usb_hcd* h = the_hcd();
    KASSERT_TRUE(h != nullptr);
    // Static, like the descriptor and the model, because the controller goes on reading them while
    // the device is plugged, even if an assertion ends the test early.
    static cfg_builder c;
    // The builder keeps its contents between runs, so the bytes are written from the start again.
    c.n = 0;
    c.config(1, 1, 50).intf(0, 0, 2, 0xff, 0, 0).ep(0x81, 2, 512, 0).ep(0x02, 2, 512, 0).total();
    static u8 desc[18];
    memcpy(desc, devdesc, 18);
    static kt_model m = {};
    m = model_for(desc);
    m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
    m.strings[1] = "KT Maker", m.strings[2] = "KT Gadget", m.strings[3] = "0001";

    u64 mark = klog_mark();
    kt_plug(h, &m);
    usb_device* udev = kt_wait_child(h, true, 5000);
    KASSERT_TRUE(udev != nullptr);
    KEXPECT_TRUE(klog_has(mark, "new high-speed USB device number 2 using"));
    KEXPECT_STREQ(udev->devpath, "1");
    KEXPECT_EQ(udev->route, 0u);
    // The root hub holds address 1 on its bus, so the first device gets 2.
    KEXPECT_EQ(udev->devnum, 2);
    KEXPECT_EQ(m.address, 2);
    KEXPECT_EQ(m.configuration, 1);
    KEXPECT_STREQ(udev->product, "KT Gadget");
    KEXPECT_STREQ(udev->manufacturer, "KT Maker");
    KEXPECT_STREQ(udev->serial, "0001");
    // Each bus has 128 minors and device numbers start at 1. Device 2 on bus 5, for instance, has
    // minor 4 * 128 + 1 = 513.
    KEXPECT_EQ((int)MINOR(udev->dev.devt), (h->self.busnum - 1) * 128 + 1);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KASSERT_TRUE(intf != nullptr);
    char name[24];
    // The name reads as bus, port, configuration value and interface number, such as "5-1:1.0".
    snprintf(name, sizeof(name), "%d-1:1.0", h->self.busnum);
    KEXPECT_STREQ(dev_name(&intf->dev), name);
    KEXPECT_TRUE(intf->cur_altsetting->endpoint[0].ep_dev != nullptr);
    KEXPECT_TRUE(usb_ifnum_to_if(udev, 1) == nullptr);

    // A bulk round trip through the synchronous call.
    u8 out[16] = "loopback data";
    u8 in[16] = {};
    int actual = 0;
    KEXPECT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), out, 16, &actual, 1000), 0);
    KEXPECT_EQ(actual, 16);
    KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), in, 16, &actual, 1000), 0);
    KEXPECT_MEMEQ(in, out, 16);
    // The synchronous call looks up the endpoint itself and answers -EINVAL for one that is
    // missing, where a direct submission gives -ENOENT.
    KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 7), in, 16, &actual, 1000), -EINVAL);

    // Unconfiguring and configuring again through the core.
    usb_lock_device(udev);
    // An unknown value must be refused before the current configuration is torn down, so the
    // device stays configured.
    KEXPECT_EQ(usb_set_configuration(udev, 5), -EINVAL);
    KEXPECT_TRUE(udev->actconfig != nullptr);
    // -1 means no configuration: the device is sent value 0 and falls back to the address state.
    KEXPECT_EQ(usb_set_configuration(udev, -1), 0);
    KEXPECT_EQ(udev->state, USB_STATE_ADDRESS);
    KEXPECT_EQ(m.configuration, 0);
    KEXPECT_EQ(usb_set_configuration(udev, 1), 0);
    KEXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
    // One setting and quirk 0x04: the halts are cleared instead.
    udev->quirks |= USB_QUIRK_NO_SET_INTF;
    // The setting has two endpoints, so two halts must be cleared, and the count of SET_INTERFACE
    // requests must not move.
    int clears = m.clear_halt_count, sets = m.set_interface_count;
    KEXPECT_EQ(usb_set_interface(udev, 0, 0), 0);
    KEXPECT_EQ(m.clear_halt_count, clears + 2);
    KEXPECT_EQ(m.set_interface_count, sets);
    KEXPECT_EQ(usb_set_interface(udev, 0, 3), -EINVAL);
    usb_unlock_device(udev);

    // Port claims.
    usb_device* rh = h->self.root_hub;
    // The owner is only compared as an address and never read through, so any two distinct objects
    // will do for the owner and the stranger.
    auto* owner = (dev_state*)&m;
    KEXPECT_EQ(usb_hub_claim_port(rh, 1, owner), 0);
    KEXPECT_EQ(usb_hub_claim_port(rh, 1, owner), -EBUSY);
    KEXPECT_EQ(usb_hub_release_port(rh, 1, (dev_state*)&c), -ENOENT);
    KEXPECT_EQ(usb_hub_claim_port(rh, 2, owner), -EINVAL);
    KEXPECT_EQ(usb_hub_release_port(rh, 1, owner), 0);

    // A reset keeps a device whose descriptors and serial number read back
    // the same; a serial number that grew behind the same beginning is
    // another device, enumerated afresh.
    usb_lock_device(udev);
    KEXPECT_EQ(usb_reset_device(udev), 0);
    usb_unlock_device(udev);
    KEXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
    KEXPECT_EQ(m.configuration, 1);
    // Only the model changes. The device still has "0001" cached from enumeration, so the reset
    // has to compare lengths as well as the common beginning to notice the difference.
    m.strings[3] = "00012";
    mark = klog_mark();
    usb_lock_device(udev);
    KEXPECT_EQ(usb_reset_device(udev), -ENODEV);
    usb_unlock_device(udev);
    KEXPECT_TRUE(klog_has(mark, "device firmware changed"));
    // The old device is being replaced, so its pointer must not be used after the failed reset and
    // the new child is fetched from the hub.
    udev = kt_wait_child(h, true, 5000);
    KASSERT_TRUE(udev != nullptr);
    KEXPECT_TRUE(klog_has(mark, "USB disconnect, device number 2"));
    KEXPECT_STREQ(udev->serial, "00012");

    mark = klog_mark();
    kt_unplug(h);
    KEXPECT_TRUE(kt_wait_child(h, false, 5000) == nullptr);
    // The device found after the reset took the next number, 3, and did not reuse 2.
    KEXPECT_TRUE(klog_has(mark, "USB disconnect, device number 3"));
}

namespace {

// A device plugged on the software controller's port, configured through
// the hub thread; unplugged when the fixture goes.
struct [[nodiscard]] plugged {
    // The descriptor, the configuration and the model live in the object itself. A test fills `c`,
    // and may adjust `m`, before it calls plug().
    u8 desc[18];
    cfg_builder c;
    kt_model m;
    usb_device* udev = nullptr;
    plugged() : m{} {}
    usb_device* plug()
    {
        memcpy(desc, devdesc, 18);
        m.device_desc = desc;
        m.configs[0] = c.b, m.config_len[0] = c.n, m.nconfigs = 1;
        kt_plug(the_hcd(), &m);
        udev = kt_wait_child(the_hcd(), true, 5000);
        return udev;
    }
    // Waiting for the child to go is as important as the unplug: the model points into `desc` and
    // `c`, which end with this object. It also leaves the port free for the next device.
    ~plugged()
    {
        if (udev) {
            kt_unplug(the_hcd());
            kt_wait_child(the_hcd(), false, 5000);
        }
    }
};

// One interface with a bulk IN endpoint 1 and a bulk OUT endpoint 2.
void bulk_pair(cfg_builder& c, u8 value = 1)
{
    c.config(1, value, 50).intf(0, 0, 2, 0xff, 0, 0).ep(0x81, 2, 512, 0).ep(0x02, 2, 512, 0).total();
}

// Fills entry i of a list of n with bytes 'a' + i; the buffers are slab
// memory so that the list's pages are real.
struct [[nodiscard]] sg_list {
    scatterlist sg[5];
    // Zeroed so that the destructor can free all five slots, whatever `n` was; kfree takes null.
    // `n` must not exceed five.
    u8* buf[5] = {};
    sg_list(int n, unsigned len)
    {
        sg_init_table(sg, n);
        for (int i = 0; i < n; i++) {
            buf[i] = (u8*)kmalloc(len, GFP_KERNEL);
            memset(buf[i], 'a' + i, len);
            sg_set_buf(&sg[i], buf[i], len);
        }
    }
    // The buffers go at the end of the scope, so the request using them must have finished by
    // then.
    ~sg_list()
    {
        for (u8* b : buf)
            kfree(b);
    }
};

struct sg_waiter {
    usb_sg_request* io;
    completion done;
};

// Waits in place of the test, so that the test can cancel the request meanwhile. The completion
// tells it when the thread has stopped using `io`.
int sg_wait_thread(void* data)
{
    auto* w = (sg_waiter*)data;
    usb_sg_wait(w->io);
    complete(&w->done);
    return 0;
}

// Counts the URBs the controller has not given back yet, by walking the list round to its head; an
// empty list gives 0.
int queued(usb_host_endpoint* ep)
{
    int n = 0;
    for (list_head* p = ep->urb_list.next; p != &ep->urb_list; p = p->next)
        n++;
    return n;
}

} // namespace

// How a request is cut into URBs, with and without scatter-gather support
// in the controller, and the pipes refused.
KTEST_STAGE(KTEST_LATE, usb_sg, requests_are_cut_into_urbs)
{
    plugged p;
    bulk_pair(p.c);
    usb_device* udev = p.plug();
    KASSERT_TRUE(udev != nullptr);
    usb_sg_request io;
    // Zero means the controller takes no scatter-gather lists, so each entry needs an URB of its
    // own.
    KEXPECT_EQ(udev->bus->sg_tablesize, 0u);

    {
        // Four pages' worth with a total of 6000 bytes: two URBs, only the
        // last interrupting, and an IN request refuses short reads.
        sg_list l(4, 4096);
        // 6000 bytes are the whole first entry and 1904 of the second. The other two entries get
        // no URB, and the count is cut to match.
        KASSERT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, l.sg, 4, 6000, GFP_KERNEL), 0);
        KEXPECT_EQ(io.entries, 2);
        KEXPECT_EQ(io.count, 2);
        KEXPECT_EQ(io.urbs[0]->transfer_buffer_length, 4096u);
        KEXPECT_EQ(io.urbs[1]->transfer_buffer_length, 1904u);
        KEXPECT_EQ(io.urbs[0]->transfer_flags, (unsigned)(URB_NO_INTERRUPT | URB_SHORT_NOT_OK));
        KEXPECT_EQ(io.urbs[1]->transfer_flags, (unsigned)URB_SHORT_NOT_OK);
        KEXPECT_EQ(io.urbs[0]->transfer_buffer, (void*)l.buf[0]);
        // The model answers IN with as much as it holds: fill it first.
        p.m.bulk_len = sizeof(p.m.bulk_data);
        usb_sg_wait(&io);
        // Each URB is short (512 of 4096 bytes) and short reads fail.
        KEXPECT_EQ(io.status, -EREMOTEIO);
        // Only the first URB's 512 bytes count: its failure ends the request, and what the second
        // one did is not added.
        KEXPECT_EQ(io.bytes, 512u);
        KEXPECT_TRUE(io.dev == nullptr);
    }
    {
        // Out: all the data goes.
        sg_list l(4, 4096);
        KASSERT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, l.sg, 4, 6000, GFP_KERNEL), 0);
        usb_sg_wait(&io);
        KEXPECT_EQ(io.status, 0);
        KEXPECT_EQ(io.bytes, 6000u);
    }
    {
        // A controller that takes lists: one URB for the whole list.
        udev->bus->sg_tablesize = 4;
        sg_list l(4, 100);
        // A length of 0 stands for the whole list, here 4 * 100 = 400 bytes.
        KASSERT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, l.sg, 4, 0, GFP_KERNEL), 0);
        KEXPECT_EQ(io.entries, 1);
        KEXPECT_EQ(io.urbs[0]->num_sgs, 4);
        KEXPECT_EQ(io.urbs[0]->transfer_buffer_length, 400u);
        KEXPECT_TRUE(io.urbs[0]->transfer_buffer == nullptr);
        KEXPECT_EQ(io.urbs[0]->transfer_flags, 0u);
        usb_sg_wait(&io);
        KEXPECT_EQ(io.status, 0);
        KEXPECT_EQ(io.bytes, 400u);
        // The first byte comes from entry 0 and byte 399 from entry 3, which shows that the
        // entries were gathered in order.
        KEXPECT_EQ(p.m.bulk_data[0], 'a');
        KEXPECT_EQ(p.m.bulk_data[399], 'd');
        // The field belongs to the shared controller's bus, so it is put back for the requests and
        // tests that follow.
        udev->bus->sg_tablesize = 0;
    }

    sg_list l(1, 64);
    // Control and isochronous pipes are refused, and so are an empty list and a missing one. A
    // refused request is not waited for.
    KEXPECT_EQ(usb_sg_init(&io, udev, usb_sndctrlpipe(udev, 0), 0, l.sg, 1, 0, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(usb_sg_init(&io, udev, usb_sndisocpipe(udev, 2), 0, l.sg, 1, 0, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, l.sg, 0, 0, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, nullptr, 1, 0, GFP_KERNEL), -EINVAL);
}

// A stall part-way stops the rest; a cancel stops everything once; the
// first failure is the one reported.
KTEST_STAGE(KTEST_LATE, usb_sg, failures_and_cancels)
{
    plugged p;
    bulk_pair(p.c);
    usb_device* udev = p.plug();
    KASSERT_TRUE(udev != nullptr);
    usb_sg_request io;

    {
        // The second of five URBs stalls after moving 100 bytes: the three
        // after it are unlinked, never answered.
        sg_list l(5, 1024);
        // The model counts bulk URBs from here, so a stall position of 2 means the second one of
        // this request.
        p.m.bulk_urbs = 0;
        p.m.stall_bulk_at = 2;
        p.m.stall_actual = 100;
        KASSERT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, l.sg, 5, 0, GFP_KERNEL), 0);
        usb_sg_wait(&io);
        KEXPECT_EQ(io.status, -EPIPE);
        // The partial count of the stalled URB is included: 1024 from the first and 100 from the
        // second.
        KEXPECT_EQ(io.bytes, 1024u + 100);
        KEXPECT_EQ(p.m.bulk_urbs, 2);
        KEXPECT_EQ(queued(udev->ep_out[2]), 0);
        // Cancelling a request that failed keeps its failure.
        usb_sg_cancel(&io);
        KEXPECT_EQ(io.status, -EPIPE);
        p.m.stall_bulk_at = 0;
    }
    {
        // Held in the controller, cancelled twice from here while another
        // thread waits for it.
        sg_list l(3, 256);
        p.m.bulk_urbs = 0;
        p.m.hold_bulk = true;
        KASSERT_EQ(usb_sg_init(&io, udev, usb_sndbulkpipe(udev, 2), 0, l.sg, 3, 0, GFP_KERNEL), 0);
        // Static because the thread may still signal it after this function has returned, should
        // the wait below run out of time.
        static sg_waiter w;
        w.io = &io;
        init_completion(&w.done);
        KASSERT_FALSE(IS_ERR(kthread_run(sg_wait_thread, &w, "kt-sg-wait")));
        // Gives the thread up to 500 rounds of about 1 ms to submit all three URBs. Cancelling
        // earlier would test a request that is only partly queued.
        for (int t = 0; t < 500 && queued(udev->ep_out[2]) < 3; t++)
            msleep(1);
        KEXPECT_EQ(queued(udev->ep_out[2]), 3);
        u64 mark = klog_mark();
        usb_sg_cancel(&io);
        usb_sg_cancel(&io);
        // `io` and the list are on this stack, so the thread has to be done with them before the
        // block ends.
        KEXPECT_EQ(wait_for_completion_timeout(&w.done, msecs_to_jiffies(2000)) > 0, true);
        KEXPECT_EQ(io.status, -ECONNRESET);
        KEXPECT_EQ(io.bytes, 0u);
        KEXPECT_EQ(p.m.bulk_urbs, 0);
        KEXPECT_FALSE(klog_has(mark, "unlink -->"));
        kt_release_bulk(the_hcd());
    }
}

// Configuration and setting changes: a configuration of value 0, the
// current setting chosen again, a device that refuses SET_INTERFACE, and
// a deferred change overtaken by a direct one.
KTEST_STAGE(KTEST_LATE, usb_config, settings_and_deferred_changes)
{
    {
        plugged p;
        bulk_pair(p.c, 0);
        // The core never sends -1, so finding 0 there later proves that the device really received
        // a request for configuration 0.
        p.m.configuration = -1;
        u64 mark = klog_mark();
        usb_device* udev = p.plug();
        KASSERT_TRUE(udev != nullptr);
        KEXPECT_TRUE(klog_has(mark, "config 0 descriptor??"));
        KEXPECT_EQ(p.m.configuration, 0);
        KEXPECT_TRUE(udev->actconfig != nullptr);
    }

    // The first device had to leave its scope before this one, as the controller has a single
    // port.
    plugged p;
    // Interface 0 with two settings, each with the bulk pair.
    p.c.config(1, 1, 50)
        .intf(0, 0, 2, 0xff, 0, 0).ep(0x81, 2, 512, 0).ep(0x02, 2, 512, 0)
        .intf(0, 1, 2, 0xff, 0, 0).ep(0x81, 2, 64, 0).ep(0x02, 2, 64, 0)
        .total();
    usb_device* udev = p.plug();
    KASSERT_TRUE(udev != nullptr);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KASSERT_TRUE(intf != nullptr);

    // The current setting again: the toggles start over, the endpoint
    // devices stay.
    usb_lock_device(udev);
    // Both toggles are set to 1 by hand, IN on endpoint 1 and OUT on endpoint 2, so that a return
    // to 0 can only come from choosing the setting again.
    usb_settoggle(udev, 1, 0, 1);
    usb_settoggle(udev, 2, 1, 1);
    ep_device* in_dev = udev->ep_in[1]->ep_dev;
    int sets = p.m.set_interface_count;
    KEXPECT_EQ(usb_set_interface(udev, 0, 0), 0);
    KEXPECT_EQ(p.m.set_interface_count, sets + 1);
    KEXPECT_EQ(usb_gettoggle(udev, 1, 0), 0);
    KEXPECT_EQ(usb_gettoggle(udev, 2, 1), 0);
    KEXPECT_TRUE(udev->ep_in[1]->ep_dev == in_dev);

    // Another setting installs its endpoints.
    KEXPECT_EQ(usb_set_interface(udev, 0, 1), 0);
    KEXPECT_EQ(intf->cur_altsetting->desc.bAlternateSetting, 1);
    // The two settings use the same addresses with different packet sizes, 512 and 64, so the size
    // shows which setting's endpoints are installed.
    KEXPECT_EQ(udev->ep_in[1]->desc.wMaxPacketSize, 64);

    // Without SET_INTERFACE and with two settings there is no way to
    // change: the old setting stays.
    udev->quirks |= USB_QUIRK_NO_SET_INTF;
    sets = p.m.set_interface_count;
    KEXPECT_EQ(usb_set_interface(udev, 0, 0), -EPIPE);
    KEXPECT_EQ(p.m.set_interface_count, sets);
    KEXPECT_EQ(intf->cur_altsetting->desc.bAlternateSetting, 1);
    udev->quirks &= ~USB_QUIRK_NO_SET_INTF;

    // A deferred unconfigure queued while the lock is held is dropped by
    // the direct configuration that follows it.
    KEXPECT_EQ(usb_driver_set_configuration(udev, -1), 0);
    KEXPECT_EQ(usb_set_configuration(udev, 1), 0);
    usb_unlock_device(udev);
    // Lets the queued work run to its end first, or the checks below could pass simply because it
    // had not started.
    flush_scheduled_work();
    KEXPECT_TRUE(udev->actconfig != nullptr);
    KEXPECT_EQ(udev->state, USB_STATE_CONFIGURED);
    KEXPECT_EQ(p.m.configuration, 1);
}
